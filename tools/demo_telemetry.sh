#!/usr/bin/env bash
# The telemetry monitor on a simulated device: kelvra-devsim --telemetry on a pseudo-terminal,
# kelvra-monitor on it. Without a display, kelvra-telemetry prints the frames for a while instead.
#   tools/demo_telemetry.sh BUILD_DIR [devsim options, e.g. --rate max]
set -euo pipefail
build=${1:-build}
shift || true
work=$(mktemp -d)
devsim_pid=
cleanup() {
    [ -n "$devsim_pid" ] && kill "$devsim_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "demo: starting the simulated telemetry device ($*)"
"$build/kelvra-devsim" --telemetry --link "$work/ttyKELVRA" "$@" >"$work/devsim.log" 2>&1 &
devsim_pid=$!
for _ in $(seq 50); do [ -e "$work/ttyKELVRA" ] && break; sleep 0.1; done
[ -e "$work/ttyKELVRA" ] || { echo "demo: the simulator did not start:"; cat "$work/devsim.log"; exit 1; }

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || [ -n "${QT_QPA_PLATFORM:-}" ]; then
    echo "demo: kelvra-monitor -p $work/ttyKELVRA (close the window to end)"
    "$build/kelvra-monitor" -p "$work/ttyKELVRA"
else
    echo "demo: no display; kelvra-telemetry --timestamps -p $work/ttyKELVRA for 5 s"
    echo "demo: (on a desktop, or under xvfb-run, this starts kelvra-monitor)"
    timeout 5 "$build/kelvra-telemetry" --timestamps -p "$work/ttyKELVRA" || true
fi
