#!/usr/bin/env python3
"""Runs both programs under every address-space limit from the smallest they start with to 64 MiB, in 1 MiB
steps: each run hashes its file or ends with "Not enough memory." and status 255, never in silence, and once a
limit lets a run hash, every larger one does too. The same holds for work lists of 200,000 and 1,000,000
missing names, which take memory of their own before the pool and the threads take theirs, over coarser steps
of the limit, and for a list of 10,000 cached small files, which workers hash side by side, each with a stack
of its own. Exits 77 (skipped) when the programs cannot start under 64 MiB, as sanitizer builds cannot."""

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
# Work lists of many names and the limits they run under: steps that cross the range where the names leave
# too little for the pool and the threads, with the limits at which such runs once ended in silence.
ManyNameSweeps = [
    (200_000, ("corvane", "tildry"), sorted(set(range(16, 68, 4)) | {42, 43, 58, 59})),
    (1_000_000, ("corvane",), [48, 64, 80, 96, 112, 130, 144, 160]),
]
ManyNamesRunTimeout = 120


def run_limited(command, limit, folder, timeout=PerRunTimeout):
    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    try:
        return subprocess.run(command, cwd=folder, capture_output=True, timeout=timeout,
                              preexec_fn=limit_address_space)
    except OSError:
        # The system could not even load the program under this limit.
        return None


def outcome(result, ran):
    """"ran" when `ran(result)` holds, "no memory" for the one message of memory run out, None otherwise."""
    if ran(result):
        return "ran"
    if result.returncode == 255 and result.stdout == b"" and result.stderr == b"Not enough memory.\n":
        return "no memory"
    return None


class RisingLimits:
    """The runs of one sweep, judged as the limit rises: each does its work or ends with "Not enough memory."
    alone, and once a limit let it do its work, every larger one does too."""

    def __init__(self):
        self.failures = []
        self.enough_mib = None

    def judge(self, label, limit_mib, result, ran, described):
        found = outcome(result, ran)
        if found == "ran":
            self.enough_mib = self.enough_mib or limit_mib
        elif found == "no memory":
            if self.enough_mib is not None:
                self.failures.append(f"{label}: not enough memory, although {self.enough_mib} MiB was enough")
        else:
            self.failures.append(f"{label}: status {result.returncode}, {described(result)}")


def starts(program, limit, folder):
    """Whether the program loads and prints its usage text, which needs no pool, under the limit."""
    result = run_limited([program], limit, folder)
    return result is not None and result.returncode == 0 and b"Version" in result.stdout


def smallest_start(program, folder):
    """The smallest limit the program starts under, in 1 MiB steps up to LargestLimit; None when none."""
    return next((limit for limit in range(MiB, LargestLimit + 1, MiB) if starts(program, limit, folder)), None)


def sweep(tool, program, folder, smallest):
    content = b"abc" * 1000
    with open(os.path.join(folder, "data"), "wb") as file:
        file.write(content)
    algorithm = hashlib.sha1 if tool == "corvane" else hashlib.md5
    digest_line = f"{algorithm(content).hexdigest()} *data\n".encode()
    runs = RisingLimits()
    for limit in range(smallest, LargestLimit + 1, MiB):
        result = run_limited([program, "data"], limit, folder)
        label = f"{tool} at {limit // MiB} MiB"
        if result is None:
            runs.failures.append(f"{label}: did not start, although it started at {smallest // MiB} MiB")
            continue
        runs.judge(label, limit // MiB, result,
                   lambda run: run.returncode == 0 and run.stdout == digest_line and run.stderr == b"",
                   lambda run: f"stdout {run.stdout!r}, stderr {run.stderr!r}")
    if runs.enough_mib is None:
        runs.failures.append(f"{tool}: no limit up to {LargestLimit // MiB} MiB let it hash a file")
    return runs.failures


def sweep_cached_files(tool, program, folder, smallest, count=10000):
    """A list of small cached files, which starts workers, under each limit: every digest line, or "Not enough
    memory." alone, never the first lines and then the message."""
    files = os.path.join(folder, "cached")
    os.makedirs(files, exist_ok=True)
    algorithm = hashlib.sha1 if tool == "corvane" else hashlib.md5
    lines = []
    for index in range(count):
        name = os.path.join("cached", f"f{index:05}")
        content = hashlib.sha256(str(index).encode()).digest() * 128
        with open(os.path.join(folder, name), "wb") as file:
            file.write(content)
        lines.append(f"{algorithm(content).hexdigest()} *{name}\n")
    listing = os.path.join(folder, "cached-list")
    with open(listing, "w") as file:
        file.write("".join(f"cached/f{index:05}\n" for index in range(count)))
    expected = "".join(lines).encode()
    runs = RisingLimits()
    for limit in range(smallest, LargestLimit + 1, MiB):
        for index in range(count):
            with open(os.path.join(folder, "cached", f"f{index:05}"), "rb") as file:
                file.read()
        result = run_limited([program, "-l", listing], limit, folder)
        if result is None:
            continue
        runs.judge(f"{tool} over {count} cached files at {limit // MiB} MiB", limit // MiB, result,
                   lambda run: run.returncode == 0 and run.stdout == expected and run.stderr == b"",
                   lambda run: f"{len(run.stdout)} bytes of stdout, stderr {run.stderr[-200:]!r}")
    if runs.enough_mib is None:
        runs.failures.append(f"{tool} over {count} cached files: no limit up to {LargestLimit // MiB} MiB let it run")
    return runs.failures


def sweep_many_names(tool, program, folder, count, limits):
    """The run over `count` missing names under each limit: every name reported, or "Not enough memory."."""
    listing = os.path.join(folder, f"names-{count}")
    names = [f"missing-{index:07}" for index in range(count)]
    if not os.path.exists(listing):
        with open(listing, "w") as file:
            file.write("".join(f"{name}\n" for name in names))
    reported = "".join(f"{tool}: {name}: No such file or directory\n" for name in names).encode()
    runs = RisingLimits()
    for limit_mib in limits:
        label = f"{tool} over {count} names at {limit_mib} MiB"
        try:
            result = run_limited([program, "-l", listing], limit_mib * MiB, folder, ManyNamesRunTimeout)
        except subprocess.TimeoutExpired:
            runs.failures.append(f"{label}: timed out after {ManyNamesRunTimeout} s")
            continue
        if result is None:
            continue
        runs.judge(label, limit_mib, result,
                   lambda run: run.returncode == 1 and run.stdout == b"" and run.stderr == reported,
                   lambda run: f"stdout {run.stdout[:200]!r}, {len(run.stderr)} bytes of stderr beginning "
                               f"{run.stderr[:200]!r}")
    if runs.enough_mib is None:
        runs.failures.append(f"{tool} over {count} names: no limit up to {limits[-1]} MiB let it run")
    return runs.failures


def main():
    options = argument_parser().parse_args()
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        for tool, program in programs(options).items():
            smallest = smallest_start(program, folder)
            if smallest is None:
                return skip(f"{tool} does not start under {LargestLimit // MiB} MiB of address space "
                            "(a sanitizer build reserves more)")
            failures += sweep(tool, program, folder, smallest)
            failures += sweep_cached_files(tool, program, folder, smallest)
        for count, tools, limits in ManyNameSweeps:
            for tool in tools:
                program = os.path.abspath(options.corvane if tool == "corvane" else options.tildry)
                failures += sweep_many_names(tool, program, folder, count, limits)
    for failure in failures:
        print(failure)
    print(f"{'FAILED' if failures else 'passed'}: address-space sweep of both programs")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
