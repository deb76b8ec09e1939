#!/usr/bin/env bash
# Retakes the README's screenshot of the station window: eight slots mid-shift under Xvfb
# (six devices flashing at the line's pace, one that cancels, one slot without an adapter).
#   tools/screenshot_station.sh [BUILD] [OUT]   (default build, docs/station-window.png)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(readlink -f "${1:-$here/../build}")
out=$(realpath -m "${2:-$here/../docs/station-window.png}")
mkdir -p "$(dirname "$out")"
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

head -c 65536 /dev/urandom >"$work/fw.kvx"
touch -d "1 hour ago" "$work/fw.kvx"
"$build/kelvra-devsim" --count 6 --link "$work/ttyUSB" --uid 0123456789AB0001 --pace --once --discard \
    >/dev/null 2>&1 &
pids+=($!)
"$build/kelvra-devsim" --link "$work/ttyUSB6" --uid 0123456789AB0007 --pace --once --cancel-after 9 \
    >/dev/null 2>&1 &
pids+=($!)
for i in 0 1 2 3 4 5 6; do
    for _ in $(seq 100); do [ -e "$work/ttyUSB$i" ] && break; sleep 0.05; done
done
Xvfb :77 -screen 0 1366x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
sleep 1
ports=()
for i in 0 1 2 3 4 5 6 7; do ports+=("$work/ttyUSB$i"); done
DISPLAY=:77 QT_QPA_PLATFORM=xcb "$build/bench_stationwindow" --screenshot "$out" --after 3500 \
    "$work/fw.kvx" "${ports[@]}" >/dev/null || true
[ -s "$out" ] && echo "$out" || { echo "screenshot_station: no screenshot taken" >&2; exit 1; }
