#!/bin/sh
# Runs every fuzz target of a fuzz build at once, each for a set time, from
# its seeds and the corpus it kept from earlier runs. Fails when any target
# finds a crash, a leak or an out-of-memory (the input is kept in the
# target's artifacts folder), and prints each target's final figures.
#
#   fuzz/run.sh BUILD SECONDS [extra libFuzzer options...]
set -eu
build=$1
seconds=$2
shift 2
source_dir=$(cd "$(dirname "$0")" && pwd)
work="$build/fuzz-runs"
mkdir -p "$work"
"$build/fuzz/fuzz_seeds" "$work/seeds"

targets=$(find "$build/fuzz" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x | sort)
[ -n "$targets" ] || { echo "no fuzz targets in $build/fuzz" >&2; exit 1; }
pids=""
for t in $targets; do
    name=$(basename "$t")
    mkdir -p "$work/corpus/$name" "$work/seeds/$name" "$work/artifacts/$name"
    seeds="$work/seeds/$name"
    [ -d "$source_dir/seeds/$name" ] && seeds="$seeds $source_dir/seeds/$name"
    # Seeds only read; new inputs go into the kept corpus.
    # shellcheck disable=SC2086
    "$t" -max_total_time="$seconds" -rss_limit_mb=1024 -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/$name/" "$@" "$work/corpus/$name" $seeds \
        >"$work/$name.log" 2>&1 &
    pids="$pids $!:$name"
done

failed=""
for entry in $pids; do
    pid=${entry%%:*}
    name=${entry#*:}
    if wait "$pid"; then
        echo "== $name: $(grep -E '^Done ' "$work/$name.log" | tail -1)"
        echo "   $(grep -E '^#[0-9]+.*cov: ' "$work/$name.log" | tail -1)"
        grep -E '^stat::peak_rss_mb' "$work/$name.log" | sed 's/^/   /'
    else
        echo "== $name FAILED; the end of $work/$name.log:" >&2
        tail -n 60 "$work/$name.log" >&2
        failed="$failed $name"
    fi
done
[ -z "$failed" ] || { echo "fuzzing found faults in:$failed" >&2; exit 1; }
