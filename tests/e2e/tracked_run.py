"""Runs one command and accounts for every process it leaves behind.

    python tracked_run.py [--pty] [--wait-files N --marker-dir DIR --signal NAME --to group|runner] -- CMD...

This process is a child subreaper (importing e2e_support makes it one), so whatever the command starts and abandons (a worker
whose runner died, a test's own child) is re-parented here instead of to init: the processes found
among this helper's children afterwards are exactly the command's leftovers, without looking at any
other process of the machine.

With --signal, once DIR holds N files (tests write them when they are running), the signal goes to
the command's process group (--to group: what a terminal's Ctrl-C does) or to the command alone.
With --pty the command runs on a pseudo-terminal as its foreground process group.

Prints one JSON object: "exit" (the exit code, or minus the signal), "output" (everything the command
wrote), "leftovers" (command lines of processes still alive a few seconds after it ended; they are
killed before this helper exits).
"""

from __future__ import annotations

import argparse
import json
import os
import pty
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from e2e_support import children_left  # noqa: E402  (importing it makes this process a subreaper)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--pty", action="store_true")
    parser.add_argument("--wait-files", type=int, default=0)
    parser.add_argument("--marker-dir")
    parser.add_argument("--signal")
    parser.add_argument("--to", choices=["group", "runner"], default="runner")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command

    exit_code, output = run(command, args)
    names = leftovers()
    json.dump({"exit": exit_code, "output": output, "leftovers": names}, sys.stdout)
    return 0


def leftovers(settle: float = 5.0) -> list[str]:
    """The processes still alive a moment after the command ended (a worker killed by its parent's
    death is not gone at once); they are killed before this helper exits."""
    deadline = time.monotonic() + settle
    while True:
        alive = children_left()
        if not alive or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    for line in alive:
        try:
            os.kill(int(line.split()[0]), signal.SIGKILL)
        except ProcessLookupError:
            pass
    return [line.split(" ", 1)[1] if " " in line else line for line in alive]


def run(command: list[str], args: argparse.Namespace) -> tuple[int, str]:
    if args.pty:
        pid, fd = pty.fork()
        if pid == 0:
            os.execvp(command[0], command)
    else:
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        pid, fd = proc.pid, proc.stdout.fileno()

    # Both ways make the command the leader of a new process group.
    output = bytearray()
    deadline = time.monotonic() + args.timeout
    signalled = args.signal is None
    status = None
    drain_until = None
    while True:
        if not signalled and len(list(Path(args.marker_dir).iterdir())) >= args.wait_files:
            sig = getattr(signal, f"SIG{args.signal}")
            if args.to == "group":
                os.killpg(pid, sig)
            else:
                os.kill(pid, sig)
            signalled = True
        if status is None and time.monotonic() > deadline:
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            output += b"\n[tracked_run: timed out]\n"
            deadline = float("inf")
        if status is None:
            ended, st = os.waitpid(pid, os.WNOHANG)
            if ended:
                status = st
                drain_until = time.monotonic() + 1.0
        # After the command ended its output is read until it falls silent: a leftover process
        # may hold the stream open for ever.
        if drain_until is not None and time.monotonic() > drain_until:
            break
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # a pseudo-terminal reports its end as EIO
                chunk = b""
            if chunk:
                output += chunk
            elif status is not None:
                break
            else:
                time.sleep(0.05)

    return os.waitstatus_to_exitcode(status), output.decode(errors="replace")


if __name__ == "__main__":
    sys.exit(main())
