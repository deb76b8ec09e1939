#!/usr/bin/env python3
"""Randomized downloads: kelvra-flash against kelvra-devsim over pseudo-terminals.

Every run draws an image size and a device behaviour (NAKs, noise, flash delays, a cancel,
a hang-up, a restart mid-download, a silent line, a missing image) and checks the outcome: a "Download OK" means
the device holds exactly the image bytes padded with 0xFF; every other ending is reported
with its own exit status; no run outlives its bound and no process is left behind.

    tools/soak.py --runs 2000 --build build [--seed N]
"""
import argparse
import collections
import os
import pty
import random
import subprocess
import sys
import tempfile
import time
import tty

RUN_LIMIT_S = 60  # no single run may take longer than this


def padded(image):
    return image + b"\xff" * (-len(image) % 1024)


def start_devsim(devsim, args):
    proc = subprocess.Popen([devsim] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    path = proc.stdout.readline().decode().strip()
    return proc, path


def stop(proc):
    """Ends a process we no longer need; True if it had to be killed."""
    if proc.poll() is not None:
        return False
    proc.terminate()
    try:
        proc.wait(5)
        return False
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return True


def one_run(rng, build, tmp):
    flash = os.path.join(build, "kelvra-flash")
    devsim = os.path.join(build, "kelvra-devsim")
    scenario = rng.choices(
        ["plain", "naks", "noise", "flash-delay", "mixed", "cancel", "hangup", "restart", "silent",
         "no-image"],
        weights=[3, 3, 2, 2, 4, 2, 2, 2, 1, 1])[0]
    size = rng.choice([1, 1023, 1024, 1025, 2048]) if rng.random() < 0.15 else rng.randint(1, 300 * 1024)
    blocks = (size + 1023) // 1024
    image = rng.randbytes(size)
    img_path = os.path.join(tmp, "image.kvx")
    out_path = os.path.join(tmp, "received.bin")
    for p in (img_path, out_path):
        if os.path.exists(p):
            os.unlink(p)
    with open(img_path, "wb") as f:
        f.write(image)
    # An image built earlier: a file changed a moment ago is left to settle before it is flashed.
    hour_ago = time.time() - 3600
    os.utime(img_path, (hour_ago, hour_ago))

    dev_args = ["--once", "--out", out_path]
    expect_status, expect_text = 0, "Download OK"
    if scenario == "naks":
        dev_args += ["--nak-every", str(rng.randint(1, 6))]
    elif scenario == "noise":
        dev_args += ["--noise"]
    elif scenario == "flash-delay":
        dev_args += ["--flash-ms", str(rng.randint(0, 2))]
    elif scenario == "mixed":
        if rng.random() < 0.7:
            dev_args += ["--nak-every", str(rng.randint(1, 6))]
        if rng.random() < 0.7:
            dev_args += ["--noise"]
        if rng.random() < 0.3:
            dev_args += ["--flash-ms", "1"]
    elif scenario == "cancel":
        at = rng.randint(1, blocks + 2)
        dev_args += ["--cancel-after", str(at)]
        if at <= blocks:
            expect_status, expect_text = 1, "DOWNLOAD CANCELED"
    elif scenario == "hangup":
        at = rng.randint(1, blocks + 2)
        dev_args += ["--hangup-after", str(at)]
        if at <= blocks:
            expect_status, expect_text = 3, None

    flash_extra = []
    if scenario == "restart":
        at = rng.randint(1, blocks + 1)
        retries = rng.choice([0, 1])
        dev_args += ["--reset-after", str(at)]
        flash_extra = ["--retries", str(retries)]
        if at <= blocks and retries == 0:
            expect_status, expect_text = 1, None

    problems = []
    started = time.monotonic()
    dev = None
    master = slave = None
    try:
        if scenario == "silent":
            master, slave = pty.openpty()
            tty.setraw(slave)
            port = os.ttyname(slave)
            expect_status, expect_text = 5, None
            flash_args = ["-t", "0.5", "-p", port, img_path]
        elif scenario == "no-image":
            os.unlink(img_path)
            expect_status, expect_text = 4, None
            flash_args = ["-p", "ttyKELVRA-never-opened", img_path]
        else:
            dev, port = start_devsim(devsim, dev_args)
            if not port:
                problems.append("devsim printed no port")
                return scenario, size, problems, time.monotonic() - started
            flash_args = flash_extra + ["-t", "10", "-p", port, img_path]
        try:
            res = subprocess.run([flash] + flash_args, capture_output=True, timeout=RUN_LIMIT_S)
        except subprocess.TimeoutExpired:
            problems.append(f"kelvra-flash still running after {RUN_LIMIT_S} s")
            return scenario, size, problems, time.monotonic() - started
        out = res.stdout.decode(errors="replace")
        err = res.stderr.decode(errors="replace")
        if res.returncode != expect_status:
            problems.append(f"exit {res.returncode}, expected {expect_status}: {err.strip()[:200]}")
        if expect_text and expect_text not in out.splitlines():
            problems.append(f"no '{expect_text}' line in {out!r}")
        if expect_status == 0:
            if "Download OK" not in out:
                problems.append("no Download OK")
            try:
                dev.wait(10)
            except subprocess.TimeoutExpired:
                problems.append("device did not finish after Download OK")
            else:  # its stderr reaches its end only once it has exited
                if dev.returncode != 0:
                    problems.append(f"device exit {dev.returncode}: {dev.stderr.read().decode()[:200]}")
            got = open(out_path, "rb").read() if os.path.exists(out_path) else None
            if got != padded(image):
                problems.append(f"device holds {len(got) if got is not None else 'nothing'} bytes "
                                f"that differ from the {size}-byte image")
        elif "Download OK" in out:
            problems.append("Download OK reported for a download that could not complete")
        if expect_status == 3 and "connection lost" not in err:
            problems.append(f"hang-up not reported as a lost connection: {err.strip()[:200]}")
        if expect_status == 1 and scenario == "restart" and "device restarted" not in err:
            problems.append(f"restart not reported: {err.strip()[:200]}")
        if expect_status == 5 and "no answer" not in err:
            problems.append(f"timeout not reported: {err.strip()[:200]}")
    finally:
        if dev is not None and stop(dev):
            problems.append("devsim had to be killed")
        for fd in (master, slave):
            if fd is not None:
                os.close(fd)
    return scenario, size, problems, time.monotonic() - started


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--build", default="build")
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    print(f"soak: {args.runs} runs, seed {seed}", flush=True)

    table = collections.OrderedDict()
    failures = []
    total_time = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        for i in range(args.runs):
            scenario, size, problems, secs = one_run(rng, args.build, tmp)
            total_time += secs
            row = table.setdefault(scenario, [0, 0, 0.0])
            row[0 if not problems else 1] += 1
            row[2] += secs
            if problems:
                failures.append((i, scenario, size, problems))
                print(f"run {i} ({scenario}, {size} bytes) FAILED: " + "; ".join(problems), flush=True)

    print(f"{'scenario':<12} {'runs':>5} {'passed':>7} {'failed':>7} {'mean s':>7}")
    for scenario, (ok, bad, secs) in table.items():
        print(f"{scenario:<12} {ok + bad:>5} {ok:>7} {bad:>7} {secs / (ok + bad):>7.2f}")
    passed = args.runs - len(failures)
    print(f"soak: {passed} passed, {len(failures)} failed (seed {seed}, {total_time:.0f} s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
