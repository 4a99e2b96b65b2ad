#!/bin/sh
# The demo terrain at SIZE cells as one run and as tiles of SIZE/4 (16 tiles)
# with a halo of SIZE/32, one tile job after another on THREADS threads:
# wall time of each step and the peak memory of each process (GNU time).
# Usage: bench/tiles/tiled_vs_whole.sh PROGRAM [SIZE [THREADS]]
set -eu
program=$1
size=${2:-4096}
threads=${3:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
measure() { # label, command...
    label=$1
    shift
    /usr/bin/time -f "$label %e s %M KiB" "$@" 2>>"$work/times" >/dev/null
    tail -n 1 "$work/times"
}
measure "whole-run" "$program" erode --quiet --deterministic --threads "$threads" \
    --set heightmap_resolution="$size" --out "$work/whole"
measure "plan+coarse-pass" "$program" tiles plan --quiet --demo --deterministic \
    --threads "$threads" --size "$size" --tile $((size / 4)) --halo $((size / 32)) \
    --out "$work/plan"
i=0
while [ $i -lt 16 ]; do
    measure "tile-$i" "$program" tiles run "$work/plan" --tile $i --quiet --threads "$threads"
    i=$((i + 1))
done
measure "merge" "$program" tiles merge "$work/plan" --quiet --cog
