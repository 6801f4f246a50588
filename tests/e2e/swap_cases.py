#!/usr/bin/env python3
"""Runs the programs over names that another process keeps giving to one or the other of two files of different
sizes, each by one rename: every name must be hashed as one whole file or the other, never be a read error."""

import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading

from harness import CaseTimeout, program_options, programs

Names = 300
Rounds = 10


def main():
    options = program_options()
    runner = options.runner.split() if options.runner else []
    large = random.Random(1).randbytes(100 * 1024)
    small = random.Random(2).randbytes(50 * 1024)
    failed = 0
    for tool, program in programs(options).items():
        algorithm = getattr(hashlib, {"corvane": "sha1", "tildry": "md5"}[tool])
        digests = {algorithm(large).hexdigest(), algorithm(small).hexdigest()}
        folder = tempfile.mkdtemp(prefix="swap-")
        try:
            names = [f"n{index:03}" for index in range(Names)]
            sources = [os.path.join(folder, "large"), os.path.join(folder, "small")]
            for path, data in zip(sources, (large, small)):
                with open(path, "wb") as handle:
                    handle.write(data)
            for index, name in enumerate(names):
                os.link(sources[index % 2], os.path.join(folder, name))
            stop = threading.Event()
            swaps = [0]

            def swap():
                # Each round gives every name the file it did not have: a rename between two links of one file
                # would leave both.
                for round_number in range(1, 1 << 30):
                    for index, name in enumerate(names):
                        if stop.is_set():
                            return
                        spare = os.path.join(folder, name + ".spare")
                        os.link(sources[(index + round_number) % 2], spare)
                        os.rename(spare, os.path.join(folder, name))
                        swaps[0] += 1

            swapper = threading.Thread(target=swap)
            swapper.start()
            try:
                run = subprocess.run(runner + [os.path.abspath(program), "-l"], cwd=folder,
                                     input="".join(name + "\n" for name in names * Rounds).encode(),
                                     capture_output=True, timeout=CaseTimeout)
            finally:
                stop.set()
                swapper.join()
            lines = run.stdout.decode(errors="replace").splitlines()
            wrong = [line for line in lines if line.split(" *")[0] not in digests]
            problems = []
            if run.returncode != 0:
                problems.append(f"status {run.returncode}")
            if run.stderr:
                errors = run.stderr.splitlines()
                problems.append(f"{len(errors)} messages, the first {errors[:3]}")
            if len(lines) != Names * Rounds or wrong:
                problems.append(f"{len(lines)} lines of {Names * Rounds}, {len(wrong)} of another digest")
            if swaps[0] < Names:
                problems.append(f"only {swaps[0]} renames during the run")
            verdict = "FAIL" if problems else "ok  "
            print(f"{verdict} {tool}: {Names * Rounds} names, {swaps[0]} renames meanwhile" +
                  "".join(f"\n     {problem}" for problem in problems))
            failed += 1 if problems else 0
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
