#!/usr/bin/env python3
"""End-to-end faults served by a real file system (FUSE, and ext4 on a read-only loop device over it): files
without positions, files that end before their size or grow past it, the reads a file costs, and a read that
fails part-way through a file, after which the page cache must hold exactly what it held before.
Exits 77 (skipped), with one line saying why, where the machine cannot give FUSE, a loop device or root."""

import hashlib
import os
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import faultfs  # noqa: E402
import pagecache  # noqa: E402
from driver import argument_parser, programs, skip  # noqa: E402

MiB = 1 << 20
ProgramTimeout = 120
Attempts = 10
# Longer than a drop of the whole page cache takes on a busy machine.
DropWalkAllowance = 2
Algorithms = {"corvane": hashlib.sha1, "tildry": hashlib.md5}


def pattern(size, seed):
    block = hashlib.sha256(f"{seed}".encode()).digest() * 2048
    return (block * (size // len(block) + 1))[:size]


def digest_line(tool, name, data):
    return f"{Algorithms[tool](data).hexdigest()} *{name}\n".encode()


@dataclass
class ServedCase:
    """A program run over files that fault_fs serves with `options`; `reads_past_size` counts, per file, the
    reads the server must see at or beyond the size it reports (None: not checked)."""
    name: str
    tool: str
    args: list
    files: dict
    options: list = field(default_factory=list)
    stdout: bytes = b""
    stderr: bytes = b""
    status: int = 0
    reported_sizes: dict = field(default_factory=dict)
    reads_past_size: dict = field(default_factory=dict)


def served_cases():
    stream = pattern(3 * MiB + 7, 1)
    ends_early = pattern(5 * MiB + 3, 2)
    grown = pattern(3000, 3)
    plain = pattern(70, 4)
    cases = [
        ServedCase("a file opened as a stream, without positions to read at", "corvane", ["stream"],
                   {"stream": stream}, ["--nonseekable", "stream"], stdout=digest_line("corvane", "stream", stream)),
        ServedCase("a stream verified", "tildry", ["-c", "sums"],
                   {"stream": stream, "sums": digest_line("tildry", "stream", stream)}, ["--nonseekable", "stream"],
                   stdout=b"stream: OK\n"),
        ServedCase("a file that ends before the size it reports, between good ones", "corvane",
                   ["plain", "short", "plain"], {"plain": plain, "short": ends_early},
                   ["--size", f"short:{8 * MiB}"],
                   stdout=digest_line("corvane", "plain", plain) * 2,
                   stderr=b"corvane: short: File read error\n", status=1),
        ServedCase("a file that ends before the size it reports, verified", "tildry", ["-c", "sums"],
                   {"short": ends_early, "sums": digest_line("tildry", "short", ends_early)},
                   ["--size", f"short:{8 * MiB}"], stdout=b"short: FAILED read\n",
                   stderr=b"tildry: WARNING: 1 of 1 listed files could not be read\n", status=1),
        ServedCase("a file grown past the size it reports is read to its end", "corvane", ["grown"],
                   {"grown": grown}, ["--direct", "grown", "--size", "grown:1000"],
                   stdout=digest_line("corvane", "grown", grown),
                   reported_sizes={"grown": 1000}, reads_past_size={"grown": 1}),
    ]
    # Every read reaches the server. A short read that reaches the size ends the file with no read to confirm
    # it; a read that fills its chunk exactly at the size cannot know that the file has not grown, and asks.
    for size, confirming in ((1, 0), (3000, 0), (4096, 0), (MiB + 1, 0), (2 * MiB + 5, 0), (5 * MiB + 1, 0),
                             (4 * MiB, 1)):
        data = pattern(size, size)
        cases.append(ServedCase(f"a file of {size} bytes costs no read past its end but {confirming}", "corvane",
                                ["file"], {"file": data}, ["--direct", "file"],
                                stdout=digest_line("corvane", "file", data), reads_past_size={"file": confirming}))
    return cases


def run_program(programs, tool, args, cwd):
    return subprocess.run([programs[tool]] + args, cwd=cwd, capture_output=True, timeout=ProgramTimeout)


def check_run(result, stdout, stderr, status):
    problems = []
    if result.stdout != stdout:
        problems.append(f"stdout {result.stdout[:300]!r}, expected {stdout[:300]!r}")
    if result.stderr != stderr:
        problems.append(f"stderr {result.stderr!r}, expected {stderr!r}")
    if result.returncode != status:
        problems.append(f"status {result.returncode}, expected {status}")
    return problems


def run_served_case(server, programs, case):
    with tempfile.TemporaryDirectory() as source:
        for name, data in case.files.items():
            with open(os.path.join(source, name), "wb") as file:
                file.write(data)
        with faultfs.FaultFs(server, source, case.options) as mount:
            problems = check_run(run_program(programs, case.tool, case.args, mount.root), case.stdout, case.stderr,
                                 case.status)
            for name, expected in case.reads_past_size.items():
                size = case.reported_sizes.get(name, len(case.files[name]))
                past = [read for read in mount.reads(name) if read[0] >= size]
                if len(past) != expected:
                    problems.append(f"{name}: {len(past)} reads at or past {size}, expected {expected}: {past}")
    return problems


FileSize = 64 * MiB
BadOffset = 10 * MiB
BadLength = 64 * 1024
# What is cached before the run: [start, end) byte ranges of the 64 MiB file whose bytes from 10 MiB on, for
# 64 KiB, fail.
CachedBefore = {
    "nothing cached": [],
    "everything cached but the bad range": [(0, BadOffset), (BadOffset + BadLength, FileSize)],
    "the half beyond the bad range cached": [(FileSize // 2, FileSize)],
    "the half holding the bad range cached": [(0, BadOffset), (BadOffset + BadLength, FileSize // 2)],
}


def run_residency_case(programs, path, ranges):
    """Sets up the cache, runs the program into the failure and compares residency before and after. Another
    process dropping the page cache meanwhile (a benchmark's cold run, say) cannot add pages but takes some
    away, over seconds on a busy machine. Such an attempt is made again: the kernel counts each drop once it
    has finished, and a canary file beside the one read, cached whole and never read by the program, loses
    pages too when a drop passes over the file system."""
    canary = os.path.join(os.path.dirname(path), "canary")
    evictions = []
    for _ in range(Attempts):
        drops = pagecache.page_cache_drops()
        pagecache.evict(path)
        pagecache.load(path, [(start, end - start) for start, end in ranges])
        pagecache.load(canary, [(0, os.path.getsize(canary))])
        before = pagecache.resident_pages(path)
        name = os.path.basename(path)
        result = run_program(programs, "corvane", [name], os.path.dirname(path))
        after = pagecache.resident_pages(path)
        canary_whole = len(pagecache.resident_pages(canary)) * pagecache.PageSize == os.path.getsize(canary)
        expected_pages = sum(end - start for start, end in ranges) // pagecache.PageSize
        if len(before) != expected_pages or not canary_whole:
            continue
        evicted = sorted(before - after)
        if evicted:
            time.sleep(DropWalkAllowance)
        if pagecache.page_cache_drops() != drops:
            continue
        problems = check_run(result, b"", f"corvane: {name}: File read error\n".encode(), 1)
        left = sorted(after - before)
        if left:
            problems.append(f"{len(left)} pages left in the cache that were not there, from page {left[0]}")
        if evicted and not problems:
            # The system reclaims idle pages by itself (DAMON's pageout, here a few dozen pages now and then
            # under load), which no canary shows: it takes pages of its choosing. An eviction by the program
            # happens in every attempt; one by the system rarely twice.
            evictions.append(f"{len(evicted)} cached pages evicted, from page {evicted[0]}")
            continue
        return problems
    if len(evictions) == Attempts:
        return [f"in every attempt: {evictions[-1]}"]
    return [f"in each of {Attempts} attempts another process dropped the page cache or the cache could not be "
            "set up as asked"]


def residency_cases(server, programs, work):
    """The same cases on the two read paths: ext4, where the kernel drops pages behind each read, and a FUSE
    file, which the residency snapshot taken at open looks after."""
    data = pattern(FileSize, 5)
    image = os.path.join(work, "ext4.img")
    canary = pattern(MiB, 6)
    faultfs.make_ext4_image(image, {"data": data, "canary": canary}, 96)
    bad_in_image = faultfs.image_ranges(image, "data", BadOffset, BadLength)
    image_options = [option for start, length in bad_in_image for option in ("--bad", f"ext4.img:{start}:{length}")]
    direct_source = os.path.join(work, "direct")
    os.makedirs(direct_source, exist_ok=True)
    for name, content in (("data", data), ("canary", canary)):
        with open(os.path.join(direct_source, name), "wb") as file:
            file.write(content)
    outcomes = []
    with faultfs.FaultFs(server, image, image_options, log=False) as served:
        with faultfs.ReadOnlyExt4(served.path("ext4.img")) as ext4:
            for label, ranges in CachedBefore.items():
                outcomes.append((f"read failure on ext4 (kernel drop-behind), {label}",
                                 guarded(lambda ranges=ranges: run_residency_case(programs, ext4.path("data"),
                                                                                  ranges))))
    with faultfs.FaultFs(server, direct_source, ["--bad", f"data:{BadOffset}:{BadLength}"], log=False) as served:
        for label, ranges in CachedBefore.items():
            outcomes.append((f"read failure on FUSE (snapshot), {label}",
                             guarded(lambda ranges=ranges: run_residency_case(programs, served.path("data"), ranges))))
    return outcomes


def guarded(run):
    try:
        return run()
    except subprocess.TimeoutExpired as timeout:
        return [f"timed out after {timeout.timeout} s"]


def main():
    parser = argument_parser()
    parser.add_argument("--work-dir", required=True, help="where the FUSE server is built")
    options = parser.parse_args()
    under_test = programs(options)
    try:
        faultfs.ensure_tools()
        server = faultfs.build_server(options.work_dir)
        outcomes = []
        for case in served_cases():
            outcomes.append((case.name, guarded(lambda case=case: run_served_case(server, under_test, case))))
        with tempfile.TemporaryDirectory(dir=options.work_dir) as work:
            outcomes += residency_cases(server, under_test, work)
    except faultfs.Unavailable as reason:
        return skip(str(reason))
    failed = 0
    for name, problems in outcomes:
        print(f"{'FAIL' if problems else 'ok  '} {name}")
        for problem in problems:
            print(f"       {problem}")
        failed += bool(problems)
    print(f"{len(outcomes) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
