#!/usr/bin/env python3
"""Station mode at scale: 1, 8, 32 and 128 paced simulated devices flashed at once.

For each size, one kelvra-devsim plays all devices (--count, each paced at 115200 baud) and one
kelvra-flash --station flashes a 64 KiB image into every one. Printed: each device's throughput
as a share of the solo throughput measured in the same run (the slowest device counts), and
the flasher's CPU time, per device-second and as a share of one core.

    tools/bench_station.py --build build [--sizes 1,8,32,128]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

IMAGE = 64 * 1024
ENV = dict(os.environ)


def run(build, tmp, n, image, window=False, serial=False):
    prefix = os.path.join(tmp, f"ttyS{n}{'w' if window else 's' if serial else 'x'}")
    dev = subprocess.Popen([os.path.join(build, "kelvra-devsim"), "--count", str(n), "--link", prefix,
                            "--pace", "--once", "--discard"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 30
    while not all(os.path.lexists(f"{prefix}{i}") for i in range(n)):
        if time.monotonic() > deadline:
            sys.exit("bench: the simulated devices did not appear")
        time.sleep(0.05)
    if window:
        return run_window(build, dev, prefix, n, image)
    args = [os.path.join(build, "kelvra-flash"), "--station", "--json", "--count", str(n), "-t", "30"]
    if serial:
        # Each device its own number, from a store of its own, written into its image.
        store = os.path.join(tmp, f"serials{n}.db")
        args += ["--record", store, "--journal", store + ".journal", "--spool", store + ".spool",
                 "--serial", f"pool=bench,offset=256,format=le32,range=1-1000000,lease={2 * n}"]
    for i in range(n):
        args += ["-p", f"{prefix}{i}"]
    start = time.monotonic()
    flash = subprocess.Popen(args + [image], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
    out = flash.stdout.read()
    _, status, usage = os.wait4(flash.pid, 0)
    wall = time.monotonic() - start
    _, _, dev_usage = os.wait4(dev.pid, 0)
    dev.returncode = 0
    done = [e for e in map(json.loads, out.decode().splitlines()) if e.get("event") == "done"]
    bad = [e for e in done if e["result"] != "ok"]
    if os.waitstatus_to_exitcode(status) != 0 or len(done) != n or bad:
        sys.exit(f"bench: {n} devices: {bad or flash.stderr.read().decode()[:300]}")
    if serial and len({e.get("serial") for e in done}) != n:
        sys.exit(f"bench: {n} devices with serial numbers: not {n} distinct numbers")
    seconds = [e["seconds"] for e in done]
    return seconds, usage.ru_utime + usage.ru_stime, wall, dev_usage.ru_utime + dev_usage.ru_stime


def run_window(build, dev, prefix, n, image):
    """The same devices flashed from the station window (bench_stationwindow, offscreen)."""
    env = dict(ENV, QT_QPA_PLATFORM="offscreen")
    args = [os.path.join(build, "bench_stationwindow"), image] + [f"{prefix}{i}" for i in range(n)]
    start = time.monotonic()
    win = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out = win.stdout.read()
    _, status, usage = os.wait4(win.pid, 0)
    wall = time.monotonic() - start
    _, _, dev_usage = os.wait4(dev.pid, 0)
    dev.returncode = 0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"bench: window, {n} devices: {out.decode()[:300]} {win.stderr.read().decode()[:300]}")
    result = json.loads(out)
    # Its own CPU from the start of the station, not the window's start-up.
    return result["seconds"], result["cpu"], result["wall"], dev_usage.ru_utime + dev_usage.ru_stime


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--sizes", default="1,8,32,128")
    ap.add_argument("--window", type=int, default=128,
                    help="devices flashed from the station window as well (0: none)")
    ap.add_argument("--serial", type=int, default=128,
                    help="devices flashed with a serial number each as well (0: none)")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "image.kvx")
        with open(image, "wb") as f:
            f.write(os.urandom(IMAGE))
        os.utime(image, (time.time() - 3600,) * 2)  # built earlier: nothing to settle
        solo, _, _, _ = run(args.build, tmp, 1, image)
        solo_rate = IMAGE / solo[0]
        print(f"solo: {solo[0]:.2f} s for 64 KiB, {solo_rate / 1024:.2f} KiB/s")
        print(f"{'devices':>7} {'slowest':>8} {'median':>8} {'share of solo':>14} "
              f"{'CPU ms/dev-s':>13} {'CPU % core':>11} {'simulator % core':>17}")
        for n in sizes:
            seconds, cpu, wall, sim_cpu = run(args.build, tmp, n, image)
            seconds.sort()
            slowest, median = seconds[-1], seconds[len(seconds) // 2]
            share = solo[0] / slowest
            print(f"{n:>7} {slowest:>7.2f}s {median:>7.2f}s {share * 100:>13.1f}% "
                  f"{cpu * 1000 / sum(seconds):>13.3f} {cpu * 100 / wall:>10.2f}% {sim_cpu * 100 / wall:>16.1f}%")
        print("goals at 128 devices: every device >= 99% of solo; flasher CPU <= 5% of one core")
        if args.serial:
            n = args.serial
            plain_seconds, plain_cpu, plain_wall, _ = run(args.build, tmp, n, image)
            ser_seconds, ser_cpu, ser_wall, _ = run(args.build, tmp, n, image, serial=True)
            print(f"{n} devices with serial numbers (SQLite store) against without, in this run:")
            for name, secs, cpu, wall in (("without", plain_seconds, plain_cpu, plain_wall),
                                          ("with numbers", ser_seconds, ser_cpu, ser_wall)):
                print(f"  {name:<13} slowest {max(secs):.2f} s, {solo[0] / max(secs) * 100:.1f}% of solo; "
                      f"whole batch {wall:.2f} s; CPU {cpu:.2f} s, {cpu * 100 / wall:.2f}% of one core")
            print(f"  batch with numbers / without: {ser_wall / plain_wall:.3f} (goal: every device >= 99% of solo)")
        if args.window:
            n = args.window
            cli_seconds, cli_cpu, cli_wall, _ = run(args.build, tmp, n, image)
            win_seconds, win_cpu, win_wall, _ = run(args.build, tmp, n, image, window=True)
            print(f"station window against kelvra-flash --station, {n} devices each, in this run:")
            for name, secs, cpu, wall in (("kelvra-flash --station", cli_seconds, cli_cpu, cli_wall),
                                          ("kelvra-station window", win_seconds, win_cpu, win_wall)):
                print(f"  {name:<24} slowest {max(secs):.2f} s, {solo[0] / max(secs) * 100:.1f}% of solo; "
                      f"CPU {cpu:.2f} s, {cpu * 100 / wall:.2f}% of one core")
            print(f"  window CPU / flasher CPU: {win_cpu / cli_cpu:.2f} (goal: at most 2; every device >= 99% of solo)")


if __name__ == "__main__":
    main()
