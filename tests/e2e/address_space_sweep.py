#!/usr/bin/env python3
"""Runs both programs under every address-space limit from the smallest they start with to 64 MiB, in 1 MiB
steps: each run hashes its file or ends with "Not enough memory." and status 255, never in silence, and once a
limit lets a run hash, every larger one does too. Exits 77 (skipped) when the programs cannot start under
64 MiB, as sanitizer builds cannot."""

import hashlib
import os
import resource
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from driver import argument_parser, programs, skip  # noqa: E402

MiB = 1 << 20
LargestLimit = 64 * MiB
PerRunTimeout = 20


def run_limited(command, limit, folder):
    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    try:
        return subprocess.run(command, cwd=folder, capture_output=True, timeout=PerRunTimeout,
                              preexec_fn=limit_address_space)
    except OSError:
        # The system could not even load the program under this limit.
        return None


def starts(program, limit, folder):
    """Whether the program loads and prints its usage text, which needs no pool, under the limit."""
    result = run_limited([program], limit, folder)
    return result is not None and result.returncode == 0 and b"Version" in result.stdout


def sweep(tool, program, folder):
    content = b"abc" * 1000
    with open(os.path.join(folder, "data"), "wb") as file:
        file.write(content)
    algorithm = hashlib.sha1 if tool == "corvane" else hashlib.md5
    digest_line = f"{algorithm(content).hexdigest()} *data\n".encode()

    smallest = next((limit for limit in range(MiB, LargestLimit + 1, MiB) if starts(program, limit, folder)), None)
    if smallest is None:
        return None
    failures = []
    hashed_below = None
    for limit in range(smallest, LargestLimit + 1, MiB):
        result = run_limited([program, "data"], limit, folder)
        label = f"{tool} at {limit // MiB} MiB"
        if result is None:
            failures.append(f"{label}: did not start, although it started at {smallest // MiB} MiB")
        elif result.returncode == 0 and result.stdout == digest_line and result.stderr == b"":
            hashed_below = hashed_below or limit
        elif result.returncode == 255 and result.stdout == b"" and result.stderr == b"Not enough memory.\n":
            if hashed_below is not None:
                failures.append(f"{label}: not enough memory, although {hashed_below // MiB} MiB was enough")
        else:
            failures.append(f"{label}: status {result.returncode}, stdout {result.stdout!r}, "
                            f"stderr {result.stderr!r}")
    if hashed_below is None:
        failures.append(f"{tool}: no limit up to {LargestLimit // MiB} MiB let it hash a file")
    return failures


def main():
    options = argument_parser().parse_args()
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        for tool, program in programs(options).items():
            found = sweep(tool, program, folder)
            if found is None:
                return skip(f"{tool} does not start under {LargestLimit // MiB} MiB of address space "
                            "(a sanitizer build reserves more)")
            failures += found
    for failure in failures:
        print(failure)
    print(f"{'FAILED' if failures else 'passed'}: address-space sweep of both programs")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
