#!/usr/bin/env bash
# Flashes a sample image into a simulated device and checks what the device received.
#   tools/demo.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
devsim_pid=
cleanup() {
    [ -n "$devsim_pid" ] && kill "$devsim_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

size=$((48 * 1024 + 300))
echo "demo: a ${size}-byte sample image"
head -c "$size" /dev/urandom >"$work/sample.kvx"
touch -d "1 hour ago" "$work/sample.kvx" # built earlier: nothing to settle

echo "demo: starting the simulated bootloader (paced at 115200 baud, a NAK every 10th block)"
"$build/kelvra-devsim" --link "$work/ttyKELVRA" --once --pace --nak-every 10 \
    --out "$work/received.bin" >"$work/devsim.log" 2>&1 &
devsim_pid=$!
for _ in $(seq 50); do [ -e "$work/ttyKELVRA" ] && break; sleep 0.1; done

echo "demo: kelvra-flash -p $work/ttyKELVRA sample.kvx"
"$build/kelvra-flash" -p "$work/ttyKELVRA" "$work/sample.kvx"
wait "$devsim_pid" || { echo "demo: the device reported a problem:"; cat "$work/devsim.log"; exit 1; }
devsim_pid=
echo "demo: device says: $(cat "$work/devsim.log")"

# The device holds whole 1024-byte blocks: the image, then 0xFF up to the block end.
pad=$(( (1024 - size % 1024) % 1024 ))
{ cat "$work/sample.kvx"; head -c "$pad" /dev/zero | tr '\0' '\377'; } >"$work/expected.bin"
if cmp -s "$work/expected.bin" "$work/received.bin"; then
    echo "demo: verified: the device received exactly the image ($size bytes + $pad bytes of 0xFF padding)"
else
    echo "demo: MISMATCH between the image and what the device received" >&2
    exit 1
fi
