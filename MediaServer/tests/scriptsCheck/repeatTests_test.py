#!/usr/bin/env python3
"""scripts/repeatTests.sh with a load copy, stopped the ways a user stops it
(Ctrl-C to the terminal's process group, a hang-up when the terminal closes,
a TERM to the script): the script and everything it started end, the load
copy's loop among them.

    repeatTests_test.py SCRIPT
"""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

SCRIPT = sys.argv[1]


def session_processes(sid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the command: state, ppid, pgrp, session.
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append(int(entry))
    return found


def fake_build(path):
    # A configured build folder as ctest sees it, whose one test takes a while.
    os.makedirs(path)
    with open(os.path.join(path, "CTestTestfile.cmake"), "w") as f:
        f.write("add_test(Wait [==[/bin/sleep]==] 2)\n")


def run_case(name, how, work, problems):
    main = os.path.join(work, name, "main")
    load = os.path.join(work, name, "load")
    logs = os.path.join(work, name, "logs")
    fake_build(main)
    fake_build(load)
    out = open(os.path.join(work, name, "output.log"), "w")
    env = dict(os.environ, JOBS="1")
    proc = subprocess.Popen(["bash", SCRIPT, "-n", "1000", "--load", load, "--logs", logs, main],
                            stdout=out, stderr=subprocess.STDOUT, start_new_session=True, env=env)
    sid = proc.pid
    try:
        deadline = time.monotonic() + 60
        while not (os.path.exists(os.path.join(logs, "run-1.log")) and
                   os.path.exists(os.path.join(logs, "load-1.log"))):
            if time.monotonic() > deadline or proc.poll() is not None:
                problems.append("%s: the runs did not start" % name)
                return
            time.sleep(0.1)
        time.sleep(0.5)
        how(proc)
        try:
            code = proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            problems.append("%s: the script still runs 60 s after the signal" % name)
            return
        if code != 130:
            problems.append("%s: the script ended with %s, not 130" % (name, code))
        deadline = time.monotonic() + 30
        while session_processes(sid) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = session_processes(sid)
        if left:
            problems.append("%s: still running 30 s after the script ended: %s" % (name, " ".join(
                open("/proc/%d/cmdline" % p).read().replace("\0", " ") for p in left)))
    finally:
        for pid in session_processes(sid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        out.close()


def main():
    cases = {
        "ctrl-c": lambda proc: os.killpg(proc.pid, signal.SIGINT),
        "hang-up": lambda proc: os.killpg(proc.pid, signal.SIGHUP),
        "term": lambda proc: os.kill(proc.pid, signal.SIGTERM),
    }
    problems = []
    with tempfile.TemporaryDirectory(prefix="kestrova_repeat") as work:
        threads = [threading.Thread(target=run_case, args=(name, how, work, problems)) for name, how in cases.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if problems:
            for name in cases:
                path = os.path.join(work, name, "output.log")
                if os.path.exists(path):
                    print("--- %s output" % name)
                    print(open(path).read()[-2000:])
    for p in problems:
        print("FAILED:", p)
    if not problems:
        print("ok: %s" % ", ".join(cases))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
