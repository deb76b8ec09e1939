#!/usr/bin/env python3
"""Peak memory of kelvra-flash for a small and a huge image, and the dialog's start-up time."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def flash_peak_rss(build, size, tmp):
    """Flashes a sparse image of `size` bytes into the simulator; returns (peak KiB, seconds)."""
    image = os.path.join(tmp, f"image-{size}.kvx")
    with open(image, "wb") as f:
        f.truncate(size)
    os.utime(image, (time.time() - 3600,) * 2)  # built earlier: nothing to settle
    dev = subprocess.Popen([os.path.join(build, "kelvra-devsim"), "--once", "--discard"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    port = dev.stdout.readline().decode().strip()
    start = time.monotonic()
    proc = subprocess.Popen([os.path.join(build, "kelvra-flash"), "-q", "-t", "10", "-p", port, image],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    secs = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    dev.wait(30)
    os.unlink(image)
    if proc.returncode != 0 or dev.returncode != 0:
        sys.exit(f"bench: flashing {size} bytes failed: {proc.stderr.read().decode()}")
    return usage.ru_maxrss, secs


def startup_ms(build, runs=10):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    samples = []
    for _ in range(runs):
        t0 = time.monotonic_ns()
        out = subprocess.run([os.path.join(build, "bench_startup")], env=env, capture_output=True,
                             check=True).stdout
        samples.append((int(out.decode().strip()) - t0) / 1e6)
    return statistics.median(samples), min(samples)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default="build")
    ap.add_argument("--huge", type=int, default=1 << 30, help="bytes of the large image")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        small, _ = flash_peak_rss(args.build, 1024, tmp)
        big, secs = flash_peak_rss(args.build, args.huge, tmp)
    print(f"kelvra-flash peak resident size: {small} KiB for a 1 KiB image, "
          f"{big} KiB for a {args.huge >> 20} MiB image ({secs:.0f} s over a pty)")
    print(f"  difference: {(big - small) / 1024:.2f} MiB (goal: under 2 MiB)")
    median, best = startup_ms(args.build)
    print(f"dialog start-up to shown (offscreen): median {median:.0f} ms, best {best:.0f} ms of 10")


if __name__ == "__main__":
    main()
