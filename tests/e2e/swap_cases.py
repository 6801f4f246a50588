#!/usr/bin/env python3
"""Runs the programs over names that another process keeps giving to one or the other of two files of different
sizes, each by one rename: every name must be hashed as one whole file or the other, never be a read error."""

import hashlib
import itertools
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from harness import CaseTimeout, program_options, programs

# Sizes of the two files, how many names and how many times the list names each: small files, whose first read
# is the whole file, and large ones, whose first read is one piece of many.
SIZES = [(100 * 1024, 50 * 1024, 300, 10), (3 << 20, 5 << 19, 16, 8)]


def main():
    options = program_options()
    runner = options.runner.split() if options.runner else []
    failed = 0
    for (large_size, small_size, names_count, rounds), (tool, program) in itertools.product(
            SIZES, programs(options).items()):
        large = random.Random(1).randbytes(large_size)
        small = random.Random(2).randbytes(small_size)
        algorithm = getattr(hashlib, {"corvane": "sha1", "tildry": "md5"}[tool])
        digests = {algorithm(large).hexdigest(), algorithm(small).hexdigest()}
        folder = tempfile.mkdtemp(prefix="swap-")
        try:
            names = [f"n{index:03}" for index in range(names_count)]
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
                # Renaming under way, so that the run cannot end before it begins on a machine slow to start it.
                while swaps[0] < names_count and swapper.is_alive():
                    time.sleep(0.001)
                run = subprocess.run(runner + [os.path.abspath(program), "-l"], cwd=folder,
                                     input="".join(name + "\n" for name in names * rounds).encode(),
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
            if len(lines) != names_count * rounds or wrong:
                problems.append(f"{len(lines)} lines of {names_count * rounds}, {len(wrong)} of another digest")
            verdict = "FAIL" if problems else "ok  "
            print(f"{verdict} {tool}, {large_size:,} and {small_size:,} bytes: {names_count * rounds} names, "
                  f"{swaps[0]} renames meanwhile" +
                  "".join(f"\n     {problem}" for problem in problems))
            failed += 1 if problems else 0
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
