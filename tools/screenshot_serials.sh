#!/usr/bin/env bash
# Pictures of a line with serial numbers under Xvfb, the screen's size: Setup with its
# serial numbers line, the records view with its Serial column and the pool's use (and with
# the records of one number chosen), and the station window with each tile's number.
#   tools/screenshot_serials.sh [BUILD] [OUTDIR] [WIDTHxHEIGHT]
#   (default build, ./serial-shots, 1366x768; needs the build's benchmarks: KELVRA_BENCH)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(readlink -f "${1:-$here/../build}")
outdir=$(realpath -m "${2:-serial-shots}")
size=${3:-1366x768}
mkdir -p "$outdir"
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
display=:$(( 70 + RANDOM % 20 ))
Xvfb "$display" -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
sleep 1
shot() { # WHAT ARG NAME
    DISPLAY=$display QT_QPA_PLATFORM=xcb "$build/stationshot" "$1" "$2" "$outdir/$3-$size.png"
    echo "$outdir/$3-$size.png"
}
mkdir -p "$work/setup"
shot setup "$work/setup" setup
shot records "$work/records.db" records
shot records-filter "$work/filtered.db" records-filter
SERIAL=1 "$here/screenshot_station.sh" "$build" "$outdir/station-$size.png" 8 "$size"
