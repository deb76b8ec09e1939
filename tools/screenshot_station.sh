#!/usr/bin/env bash
# Retakes the README's screenshot of the station window: a line mid-shift under Xvfb (devices
# flashing at the line's pace, devices flashed and back in their bootloader, devices that
# cancel, one slot without an adapter).
#   tools/screenshot_station.sh [BUILD] [OUT] [SLOTS] [WIDTHxHEIGHT]
#   (default build, docs/station-window.png, 8 slots, 1366x768; ABORTED=1: the line aborted
#   mid-shift and stopped; SERIAL=1: records kept in a store that gives each device its serial
#   number, shown on its tile)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(readlink -f "${1:-$here/../build}")
out=$(realpath -m "${2:-$here/../docs/station-window.png}")
slots=${3:-8}
size=${4:-1366x768}
mkdir -p "$(dirname "$out")"
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

# A quarter flashed at once and back (done, to be taken off), an eighth canceling, the rest
# at the line's pace, and the last slot empty.
done_n=$(( slots / 4 ))
cancel_n=$(( slots / 8 > 0 ? slots / 8 : 1 ))
paced_n=$(( slots - 1 - done_n - cancel_n ))
head -c 131072 /dev/urandom >"$work/fw.kvx"
touch -d "1 hour ago" "$work/fw.kvx"
start_devsim() { # PREFIX COUNT UID-PREFIX ARGS...
    local prefix=$1 count=$2 uid=$3
    shift 3
    [ "$count" -gt 0 ] || return 0
    "$build/kelvra-devsim" --count "$count" --link "$work/$prefix" --uid "${uid}00000000001" "$@" \
        >/dev/null 2>&1 &
    pids+=($!)
}
start_devsim done "$done_n" 0A1B2 --restart-ms 800
start_devsim paced "$paced_n" 0C3D4 --pace --once --discard
start_devsim cancel "$cancel_n" 0E5F6 --cancel-after 9 --restart-ms 100000
ports=()
for i in $(seq 0 $((done_n - 1))); do ports+=("$work/done$i"); done
for i in $(seq 0 $((cancel_n - 1))); do ports+=("$work/cancel$i"); done
for i in $(seq 0 $((paced_n - 1))); do ports+=("$work/paced$i"); done
for p in "${ports[@]}"; do
    for _ in $(seq 200); do [ -e "$p" ] && break; sleep 0.05; done
done
ports+=("$work/empty")
display=:$(( 70 + RANDOM % 20 ))
Xvfb "$display" -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
sleep 1
serial=()
if [ -n "${SERIAL:-}" ]; then
    serial=(--record "$work/line.db" --serial "pool=board,offset=0x100,format=le32,range=100000-199999")
fi
DISPLAY=$display QT_QPA_PLATFORM=xcb "$build/bench_stationwindow" --screenshot "$out" \
    --after "${AFTER_MS:-5000}" ${ABORTED:+--aborted} "${serial[@]}" "$work/fw.kvx" "${ports[@]}" \
    >/dev/null || true
[ -s "$out" ] && echo "$out" || { echo "screenshot_station: no screenshot taken" >&2; exit 1; }
