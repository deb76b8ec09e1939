#!/usr/bin/env bash
# The README's picture of kelvra-monitor: the simulated telemetry device on a pseudo-terminal,
# the monitor on it under Xvfb for a few seconds, the window saved as PNG.
#   tools/screenshot_monitor.sh BUILD_DIR [OUT.png]     (needs xvfb; the build's monitorshot)
set -euo pipefail
build=$(readlink -f "${1:-build}")
out=${2:-$(dirname "$(readlink -f "$0")")/../docs/monitor.png}
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

"$build/kelvra-devsim" --telemetry --link "$work/ttyKELVRA" --rate 200 --seed 3 \
    --threshold-ms 1500 --data-ms 400 >/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -e "$work/ttyKELVRA" ] && break; sleep 0.1; done

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

mkdir -p "$(dirname "$out")"
DISPLAY=$display QT_QPA_PLATFORM=xcb "$build/monitorshot" "$work/ttyKELVRA" 8 "$out"
echo "screenshot: $out"
