#!/usr/bin/env bash
# The README's picture of kelvra-monitor: two simulated telemetry devices on pseudo-terminals
# (the second one goes away for two seconds and comes back, leaving a gap), the monitor on
# both under Xvfb for a few seconds, the window saved as PNG.
#   tools/screenshot_monitor.sh BUILD_DIR [OUT.png] [WIDTHxHEIGHT]
#   (needs xvfb; the build's monitorshot; the size defaults to 1366x768)
set -euo pipefail
build=$(readlink -f "${1:-build}")
out=${2:-$(dirname "$(readlink -f "$0")")/../docs/monitor.png}
size=${3:-1366x768}
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

sim() { # sim NAME SEED
    "$build/kelvra-devsim" --telemetry --link "$work/$1" --rate 200 --seed "$2" \
        --threshold-ms 1500 --data-ms 400 >/dev/null &
    pids+=($!)
    for _ in $(seq 50); do [ -e "$work/$1" ] && break; sleep 0.1; done
}
sim ttyLEFT 3
sim ttyRIGHT 4
right=$!

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 "${size}x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

mkdir -p "$(dirname "$out")"
DISPLAY=$display QT_QPA_PLATFORM=xcb "$build/monitorshot" 9 "$out" "$size" \
    "$work/ttyLEFT=left" "$work/ttyRIGHT=right" &
shot=$!
sleep 4
kill "$right"
sleep 2
sim ttyRIGHT 4
wait "$shot"
echo "screenshot: $out"
