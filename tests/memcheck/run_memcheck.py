#!/usr/bin/env python3
"""Runs a few small end-to-end cases under valgrind's memcheck; fails on any memory error or leak."""

import hashlib
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from driver import argument_parser, programs  # noqa: E402

# Any error, and any block still allocated at exit, reachable or not, ends the run with this status; only the
# C++ runtime's pool for exceptions is suppressed.
HERE = os.path.dirname(os.path.abspath(__file__))
SUPPRESSIONS = [os.path.join(HERE, "cxx-runtime.supp")]
MEMCHECK = ["valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full", "--show-leak-kinds=all",
            "--errors-for-leak-kinds=all", "--track-fds=no"] + [f"--suppressions={path}" for path in SUPPRESSIONS]


def main():
    under_test = programs(argument_parser().parse_args())
    corvane, tildry = under_test["corvane"], under_test["tildry"]

    data = {"small": b"abc", "boundary": bytes(range(256)) * 8192 + b"!"}
    with tempfile.TemporaryDirectory(prefix="memcheck-") as folder:
        for name, content in data.items():
            with open(os.path.join(folder, name), "wb") as handle:
                handle.write(content)
        sums = "".join(f"{hashlib.md5(content).hexdigest()} *{name}\n" for name, content in data.items())
        with open(os.path.join(folder, "sums"), "w") as handle:
            handle.write(sums + "not a checksum line\n" + f"{hashlib.md5(b'').hexdigest()} *missing\n")
        runs = [
            ([corvane, "small", "boundary", "missing"], b"",
             "".join(f"{hashlib.sha1(content).hexdigest()} *{name}\n" for name, content in data.items())),
            ([tildry, "-c", "sums"], b"", "small: OK\nboundary: OK\nmissing: FAILED open\n"),
            ([corvane, "-l"], b"small\n/proc/self/mem\n", f"{hashlib.sha1(b'abc').hexdigest()} *small\n"),
        ]
        failed = False
        for command, stdin, expected in runs:
            done = subprocess.run(MEMCHECK + command, cwd=folder, input=stdin, capture_output=True, timeout=600)
            # An open failure can overtake the results of files before it, so lines are compared unordered.
            if done.returncode == 99 or sorted(done.stdout.decode().splitlines()) != sorted(expected.splitlines()):
                failed = True
                print(f"FAIL {' '.join(command[1:])} (status {done.returncode})")
                print(done.stdout.decode(errors="replace"))
                print(done.stderr.decode(errors="replace"))
            else:
                print(f"clean {os.path.basename(command[0])} {' '.join(command[1:])}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
