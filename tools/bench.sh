#!/usr/bin/env bash
# The benchmarks; each prints its figures.   tools/bench.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
here=$(dirname "$(readlink -f "$0")")

echo "== engine alone"
"$build/bench_engine"
echo
echo "== round trip over a pty"
"$build/bench_roundtrip"
echo
echo "== memory and start-up"
python3 "$here/bench.py" --build "$build"
echo
echo "== station mode at scale"
python3 "$here/bench_station.py" --build "$build"
echo
echo "== serial numbers: the cost of one per device"
"$build/bench_serials" 1000
echo
echo "== records view and CSV export over 100000 records"
"$build/bench_records" 100000
echo "== telemetry monitor: repaints over an hour of a full line, memory, CPU while live"
"$build/bench_monitor" "$build/kelvra-devsim" "$build/kelvra-monitor" "${MONITOR_LIVE_SECONDS:-60}"
echo
echo "== against a peer: sx -k (XMODEM-1K, lrzsz)"
"$build/bench_peer" "$build/kelvra-flash"
