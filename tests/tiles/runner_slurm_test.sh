#!/bin/bash
# The whole tiled path on a real single-node Slurm that the test starts, and
# on this machine through `tiles run --all`; both merged results must be the
# same bytes (deterministic mode).
#   runner_slurm_test.sh VANTREL
# Everything lives in a temporary folder: a munge daemon with its own key and
# socket, slurmctld and slurmd on free ports with their configuration, state
# and logs, and the two plans (in folders whose names hold a space and a
# quote). The daemons are stopped by the process ids the test started, after
# the test's jobs are cancelled, also when the test itself is killed; a
# failure prints their logs. Exit status 77 (skipped) says why Slurm cannot
# be started here.
set -euo pipefail

vantrel=$(realpath "$1")
skipped=77

skip() {
    echo "SKIPPED: $*"
    exit "$skipped"
}
for tool in munged munge unmunge slurmctld slurmd sbatch scontrol sinfo squeue scancel; do
    command -v "$tool" >/dev/null ||
        skip "$tool is not installed (scripts/ensure-packages.sh installs slurm-wlm and munge)"
done
[[ $(id -u) == 0 ]] || skip "slurmd must run as root to start the jobs"

# Limits of the steps, in seconds.
start_limit=60
run_limit=1200
command_limit=60

scratch=$(realpath "$(mktemp -d "${TMPDIR:-/tmp}/vantrel-slurm-test.XXXXXX")")
chmod 755 "$scratch"
pids=()
failed=1

# The jobs' end before the daemons', within 30 s: a daemon stopped under a
# running job leaves its job step behind.
cancel_jobs() {
    local end=$((SECONDS + 30))
    timeout 20 scancel --quiet --user=root 2>/dev/null || true
    while ((SECONDS < end)); do
        [[ -z $(timeout 10 squeue --noheader --user=root 2>/dev/null) ]] && break
        sleep 0.2
    done
}

# The daemons run in sessions of their own, so that a signal to the test's
# process group (Ctrl-C, a time limit) cannot end them before their jobs. The
# cleanup below stops them; should the test be killed outright, this
# watchdog, in a session of its own too, stops the daemons that the folder
# still lists, by their process ids, and removes the folder.
setsid bash -c '
    while kill -0 "$1" 2>/dev/null; do sleep 1; done
    [[ -f $2/daemons ]] || exit 0
    export SLURM_CONF=$2/slurm/slurm.conf
    '"$(declare -f cancel_jobs)"'
    [[ -f $SLURM_CONF ]] && cancel_jobs
    while read -r pid; do kill "$pid"; done <"$2/daemons"
    sleep 5
    while read -r pid; do kill -KILL "$pid"; done <"$2/daemons"
    rm -rf "$2"' watchdog "$$" "$scratch" </dev/null >/dev/null 2>&1 &

# Starts a daemon in its own session (setsid does not fork here: the shell's
# background child leads no process group), so $! is the daemon's id.
start_daemon() { # output command...
    local output=$1
    shift
    setsid "$@" </dev/null >"$output" 2>&1 &
    pids+=($!)
    printf '%s\n' "${pids[@]}" >"$scratch/daemons"
}

# The last lines of every log of the daemons and of the jobs.
dump_logs() {
    local log
    for log in "$scratch"/munge/out "$scratch"/slurm/ctld.log "$scratch"/slurm/d.log \
        "$scratch"/slurm/*.out "$scratch"/*plan*/logs/*.log; do
        [[ -f $log ]] || continue
        echo "---- $log" >&2
        tail -n 60 "$log" >&2
    done
}

# Stops a daemon the test started: SIGTERM, then SIGKILL after 15 s.
stop_pid() {
    local pid=$1 i
    kill "$pid" 2>/dev/null || return 0
    for ((i = 0; i < 150; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    local i
    [[ $failed == 0 ]] || dump_logs
    [[ -n ${SLURM_CONF-} && ${#pids[@]} -ge 2 ]] && cancel_jobs
    # The daemons in the reverse order of their start.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        stop_pid "${pids[i]}"
    done
    rm -rf "$scratch"
}
trap cleanup EXIT
# A signal ends the test through its cleanup.
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# No Slurm of the surroundings (a test run inside a job) reaches this one.
while read -r name; do unset "$name"; done < <(env | sed -n 's/^\(SLURM_[A-Z_]*\)=.*/\1/p')
unset SBATCH_PARTITION SBATCH_ACCOUNT SBATCH_TIMELIMIT

# ---- munge, with its own key and socket ----
mkdir -m 755 "$scratch/munge"
head -c 1024 /dev/urandom >"$scratch/munge/key"
chmod 400 "$scratch/munge/key"
socket=$scratch/munge/socket
start_daemon "$scratch/munge/out" munged --foreground --force --key-file="$scratch/munge/key" \
    --socket="$socket" --pid-file="$scratch/munge/pid" --seed-file="$scratch/munge/seed" \
    --log-file="$scratch/munge/log"
for ((i = 0; i < start_limit * 10; i++)); do
    [[ -S $socket ]] && break
    kill -0 "${pids[0]}" 2>/dev/null || { cat "$scratch/munge/out" >&2; fail "munged ended"; }
    sleep 0.1
done
munge --socket="$socket" --no-input | unmunge --socket="$socket" | grep -q "Success" ||
    { cat "$scratch/munge/out" >&2; fail "munge does not answer on $socket"; }

# ---- slurmctld and slurmd on two free ports ----
listening() { # the ports this machine listens on, in hex
    awk '$4 == "0A" {split($2, a, ":"); print a[2]}' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
free_port() {
    local port taken
    taken=$(listening)
    while true; do
        port=$((20000 + RANDOM % 40000))
        grep -qix "$(printf '%04X' "$port")" <<<"$taken" || break
    done
    echo "$port"
}

mkdir -p "$scratch/slurm/state" "$scratch/slurm/spool"
export SLURM_CONF=$scratch/slurm/slurm.conf
start_slurm() {
    local ctld_port d_port
    ctld_port=$(free_port)
    d_port=$(free_port)
    [[ $d_port != "$ctld_port" ]] || d_port=$((ctld_port + 1))
    cat >"$SLURM_CONF" <<EOF
ClusterName=vantreltest
SlurmctldHost=localhost
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$scratch/slurm/state
SlurmdSpoolDir=$scratch/slurm/spool
SlurmctldPidFile=$scratch/slurm/ctld.pid
SlurmdPidFile=$scratch/slurm/d.pid
SlurmctldLogFile=$scratch/slurm/ctld.log
SlurmdLogFile=$scratch/slurm/d.log
SlurmctldPort=$ctld_port
SlurmdPort=$d_port
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
MailProg=/bin/true
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MinJobAge=3600
KillWait=5
NodeName=localhost CPUs=4 State=UNKNOWN
PartitionName=tests Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
    start_daemon "$scratch/slurm/ctld.out" slurmctld -D -i -f "$SLURM_CONF"
    start_daemon "$scratch/slurm/d.out" slurmd -D -N localhost -f "$SLURM_CONF"
    local i state
    for ((i = 0; i < start_limit * 5; i++)); do
        state=$(timeout 10 sinfo --noheader --nodes=localhost --format=%t 2>/dev/null || true)
        [[ $state == idle ]] && return 0
        kill -0 "${pids[-2]}" 2>/dev/null && kill -0 "${pids[-1]}" 2>/dev/null || return 1
        sleep 0.2
    done
    return 1
}
# A port taken between its choice and the daemons' start: once more on
# others.
if ! start_slurm; then
    stop_pid "${pids[-1]}"
    stop_pid "${pids[-2]}"
    unset 'pids[-1]' 'pids[-1]'
    printf '%s\n' "${pids[@]}" >"$scratch/daemons"
    start_slurm || fail "the Slurm node did not become idle within ${start_limit} s"
fi

# ---- the plans: the same area, settings and seed ----
plan_args=(--demo --size 1024 --tile 256 --halo 64 --deterministic --set seed=7 --quiet)
slurm_plan="$scratch/slurm plan 'a'"
local_plan="$scratch/local plan 'b'"
timeout "$run_limit" "$vantrel" tiles plan "${plan_args[@]}" --out "$slurm_plan" ||
    fail "tiles plan (Slurm)"
timeout "$run_limit" "$vantrel" tiles plan "${plan_args[@]}" --out "$local_plan" ||
    fail "tiles plan (local)"

# ---- through Slurm ----
said=$(timeout "$command_limit" "$vantrel" tiles slurm "$slurm_plan" --cpus-per-task 2 \
    --time 30:00 --cog) || fail "tiles slurm: $said"
echo "$said"
tiles_job=$(sed -n 's/^tiles job \([0-9]*\)$/\1/p' <<<"$said")
merge_job=$(sed -n 's/^merge job \([0-9]*\)$/\1/p' <<<"$said")
[[ -n $tiles_job && -n $merge_job ]] || fail "tiles slurm printed no job ids"
grep -qx "#SBATCH --array=0-15" "$slurm_plan/slurm/tiles.sbatch" || fail "the array is not 0-15"

# The job's state: PENDING, RUNNING, COMPLETED, FAILED, CANCELLED, ...
job_state() {
    timeout "$command_limit" scontrol --oneliner show job "$1" |
        sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p' | sort -u | tr '\n' ' '
}
wait_for_job() { # job what
    local state="" i
    for ((i = 0; i < run_limit; i++)); do
        state=$(job_state "$1")
        case $state in
        *PENDING* | *RUNNING* | *CONFIGURING* | *COMPLETING* | "") sleep 1 ;;
        *) break ;;
        esac
    done
    [[ $state == "COMPLETED " ]] ||
        fail "the $2 (job $1) ended as \"$state\" or did not end within ${run_limit} s"
}
wait_for_job "$merge_job" "merge job"
[[ $(job_state "$tiles_job") == "COMPLETED " ]] || fail "a task of the tiles' array did not complete"
for i in $(seq 0 15); do
    log=$(printf '%s/logs/tile-%04d.log' "$slurm_plan" "$i")
    [[ -f $log ]] || fail "no log of tile $i at $log"
done
[[ -f $slurm_plan/logs/merge.log ]] || fail "no log of the merge"

# ---- on this machine ----
timeout "$run_limit" "$vantrel" tiles run "$local_plan" --all --jobs 2 --threads 2 --quiet \
    </dev/null || fail "tiles run --all"
timeout "$run_limit" "$vantrel" tiles merge "$local_plan" --cog --quiet || fail "tiles merge"

# ---- the same bytes ----
[[ -f $local_plan/merged/height.tif ]] || fail "the local merge wrote no merged/height.tif"
compared=0
while IFS= read -r -d '' file; do
    relative=${file#"$local_plan"/}
    cmp -s "$file" "$slurm_plan/$relative" ||
        fail "$relative differs between the local run and the Slurm run"
    compared=$((compared + 1))
done < <(find "$local_plan/tiles" "$local_plan/merged" -type f -print0)
[[ $compared == $(find "$slurm_plan/tiles" "$slurm_plan/merged" -type f | wc -l) ]] ||
    fail "the Slurm run wrote other files than the local run"

# A second submission finds every tile complete and submits only the merge.
said=$(timeout "$command_limit" "$vantrel" tiles slurm "$slurm_plan" --no-submit)
grep -q "every tile is complete" <<<"$said" || fail "a second tiles slurm: $said"
[[ ! -e $slurm_plan/slurm/tiles.sbatch ]] || fail "the finished array's script is left"
# With one tile missing, the array holds that tile alone.
rm "$slurm_plan/tiles/tile-0005.tif"
said=$(timeout "$command_limit" "$vantrel" tiles slurm "$slurm_plan" --no-submit)
grep -qx "#SBATCH --array=5" "$slurm_plan/slurm/tiles.sbatch" ||
    fail "the array of the one missing tile: $(grep array "$slurm_plan/slurm/tiles.sbatch")"

failed=0
echo "PASS: the plan ran through Slurm (jobs $tiles_job and $merge_job) and on this machine;" \
    "$compared files are the same bytes"
