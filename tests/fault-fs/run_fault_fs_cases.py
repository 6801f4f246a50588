#!/usr/bin/env python3
"""End-to-end faults served by a real file system (FUSE, and ext4 on a read-only loop device over it): files
without positions, files that end before their size or grow past it, the reads a file costs, and a read that
fails part-way through a file, after which the page cache must hold exactly what it held before; opens and
reads held at a gate, and list files cut off by a failed read; and on overlayfs and ext4, cold files read
twice, under a low descriptor limit, or by a run ended by a signal, after which no page of them may stay.
Cold files on ext4 also meet, on both read paths (io_uring, and with it refused when --without-io-uring is
given): a signal while their first reads are in flight, descriptors run out at a file's turn, a change after
their first read was made ahead, and a device or FIFO at its turn while later big files hold pieces.
Exits 77 (skipped), with one line saying why, where the machine cannot give FUSE, overlayfs, a loop device or
root."""

import fcntl
import hashlib
import itertools
import os
import random
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty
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


def digest(tool, data):
    return Algorithms[tool](data).hexdigest()


def digest_line(tool, name, data):
    return f"{digest(tool, data)} *{name}\n".encode()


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
    return cases + list_cut_off_cases()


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


GateWait = 10


def wait_for(condition, seconds=GateWait):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def list_cut_off_cases():
    """A list or checksum file whose read fails in the middle of a line: the lines before it are used, the
    cut-off one names nothing (the file `victim`, which its first bytes name, is there to be hashed wrongly)."""
    plain = pattern(70, 7)
    victim = pattern(90, 8)
    cases = []
    for tool, option in (("corvane", "-l"), ("tildry", "-c")):
        line = f"{'' if option == '-l' else digest(tool, plain) + ' *'}plain\n".encode()
        cut = line.replace(b"plain", b"victim-backup-2019.tar")
        # The first read (4096 bytes, every read reaching the server) ends just after "victim".
        before_cut = 4096 - (len(cut) - len(b"-backup-2019.tar\n"))
        count, padding = divmod(before_cut, len(line))
        if option == "-l":
            listing = line * count + b"\n" * padding
            expected = digest_line(tool, "plain", plain) * count
        else:
            listing = line.replace(b" *", b" " * (1 + padding) + b"*") + line * (count - 1)
            expected = b"plain: OK\n" * count
        listing += cut + line
        assert listing[4090:4096] == b"victim"
        cases.append(ServedCase(f"{tool} {option}: a read failing in the middle of a line uses no part of it",
                                tool, [option, "list"], {"list": listing, "plain": plain, "victim": victim},
                                ["--direct", "list", "--bad", "list:4096:4096"], stdout=expected,
                                stderr=f"{tool}: list: File read error\n".encode(), status=1))
    return cases


def work_list(tool, option, files):
    """The list (`-l`) or checksum file (`-c`) naming `files` (name -> content) in order, and the line each
    file's result must be."""
    if option == "-l":
        listing = "".join(f"{name}\n" for name in files).encode()
        return listing, [digest_line(tool, name, data) for name, data in files.items()]
    listing = b"".join(digest_line(tool, name, data) for name, data in files.items())
    return listing, [f"{name}: OK\n".encode() for name in files]


def write_files(folder, files, sync=False):
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as file:
            file.write(data)
    if sync:
        os.sync()


def read_available(descriptor, into):
    while select.select([descriptor], [], [], 0)[0]:
        try:
            chunk = os.read(descriptor, 65536)
        except OSError:  # the terminal's other end has closed
            return False
        if not chunk:
            return False
        into += chunk
    return True


def run_blocked_open_case(server, programs, tool, option, runner=(), local=None):
    """A FUSE file, then f002 (or, with `local`, every file of that folder on the local disk, made cold first),
    then a FUSE file whose open waits until the test lets it go on, then f004: the results of the files before
    it are on the terminal while its open waits, and every result comes, in order, once it returns. With local
    files the server keeps name entries as FUSE does by default, so an open right after a look of the name is
    served from the thread that opens."""
    served = {name: pattern(100 + index, index) for index, name in enumerate(("f001", "f002", "slow", "f004"))}
    server_options = []
    if local is None:
        files = served
    else:
        served.pop("f002")
        local_files = {os.path.join(local.folder, name): data for name, data in local.files.items()}
        files = {"f001": served["f001"], **local_files, "slow": served["slow"], "f004": served["f004"]}
        server_options = ["--entry-timeout", "1"]
    listing, lines = work_list(tool, option, files)
    before_slow = list(files).index("slow")
    with tempfile.TemporaryDirectory() as source:
        write_files(source, {**served, "list": listing})
        gate = os.path.join(source, "..", os.path.basename(source) + ".open")
        if local is not None and not make_cold(local.folder, list(local.files)):
            return ["the local files could not be made cold"]
        with faultfs.FaultFs(server, source, ["--gate-open", f"slow:{gate}"] + server_options) as mount:
            # A terminal, where standard output is written line by line, as a user watching would see it.
            terminal, program_side = os.openpty()
            tty.setraw(program_side)
            process = subprocess.Popen(list(runner) + [programs[tool], option, "list"], cwd=mount.root,
                                       stdout=program_side, stderr=subprocess.PIPE)
            os.close(program_side)
            shown = bytearray()
            problems = []
            try:
                early = b"".join(lines[:before_slow])
                if not wait_for(lambda: read_available(terminal, shown) and bytes(shown).startswith(early)
                                and mount.opened("slow")):
                    problems.append(f"while the open of slow waited ({mount.opened('slow')}), the terminal showed "
                                    f"{shown.count(10)} of the {before_slow} results before it: "
                                    f"{bytes(shown)[:300]!r}")
            finally:
                open(gate, "w").close()
                try:
                    process.wait(timeout=ProgramTimeout)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
                    problems.append(f"timed out after {ProgramTimeout} s")
                read_available(terminal, shown)
                os.close(terminal)
                stderr = process.stderr.read()
                process.stderr.close()
                os.unlink(gate)
            problems += check_run(subprocess.CompletedProcess([], process.returncode, bytes(shown), stderr),
                                  b"".join(lines), b"", 0)
    return problems


def end_gated_run(process, gate, problems):
    """Lets what waits at `gate` go on and waits for the program: its standard output and standard error."""
    open(gate, "w").close()
    try:
        stdout, stderr = process.communicate(timeout=ProgramTimeout)
    except subprocess.TimeoutExpired:
        process.kill()
        stdout, stderr = process.communicate()
        problems.append(f"timed out after {ProgramTimeout} s")
    os.unlink(gate)
    return stdout, stderr


def run_waiting_opens_side_by_side_case(server, programs, tool, option):
    """A FUSE file, then six whose opens wait until the test lets them go on, then one more: the six opens reach
    the server while none has returned, as opens waiting on a slow network server should, each on a kernel worker
    of its own; every result then comes, in order."""
    waiting = [f"s{index}" for index in range(1, 7)]
    names = ["f001"] + waiting + ["f008"]
    files = {name: pattern(200 + index, 30 + index) for index, name in enumerate(names)}
    listing, lines = work_list(tool, option, files)
    with tempfile.TemporaryDirectory() as source:
        write_files(source, {**files, "list": listing})
        gate = os.path.join(source, "..", os.path.basename(source) + ".open")
        gates = [argument for name in waiting for argument in ("--gate-open", f"{name}:{gate}")]
        with faultfs.FaultFs(server, source, gates) as mount:
            process = subprocess.Popen([programs[tool], option, "list"], cwd=mount.root, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
            problems = []
            try:
                if not wait_for(lambda: all(mount.opened(name) for name in waiting)):
                    begun = [name for name in waiting if mount.opened(name)]
                    problems.append(f"while their opens waited, only {len(begun)} of the {len(waiting)} had reached "
                                    f"the server: {begun}")
            finally:
                stdout, stderr = end_gated_run(process, gate, problems)
            problems += check_run(subprocess.CompletedProcess([], process.returncode, stdout, stderr),
                                  b"".join(lines), b"", 0)
    return problems


def run_truncated_before_turn_case(server, programs, tool, option, new_length):
    """Small files, a file whose open waits until the test lets it go on, then app.log, which is cut to
    `new_length` bytes once it is prepared ahead and before its turn comes: it is hashed as it is then. The open
    waits, not the reading: the reader waits for an open at a file's turn while later files are prepared, so
    app.log is opened ahead whatever the timing, where a read at that turn would hold the reader before it."""
    files = {f"s{index}": pattern(200 + index, 10 + index) for index in range(8)}
    files["big"] = pattern(8 * MiB, 20)
    app_log = pattern(300_000, 21)
    files["app.log"] = app_log
    # A checksum file lists the content app.log will have at its turn.
    listing, lines = work_list(tool, option, {**files, "app.log": app_log[:new_length]})
    expected = b"".join(lines)
    with tempfile.TemporaryDirectory() as source:
        write_files(source, {**files, "list": listing})
        gate = os.path.join(source, "..", os.path.basename(source) + ".open")
        with faultfs.FaultFs(server, source, ["--gate-open", f"big:{gate}"]) as mount:
            process = subprocess.Popen([programs[tool], option, "list"], cwd=mount.root, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
            problems = []
            try:
                if wait_for(lambda: mount.opened("app.log")):
                    os.truncate(os.path.join(source, "app.log"), new_length)
                else:
                    problems.append("app.log was not opened while the open of big waited")
            finally:
                stdout, stderr = end_gated_run(process, gate, problems)
            problems += check_run(subprocess.CompletedProcess([], process.returncode, stdout, stderr), expected, b"",
                                  0)
    return problems


# Whether the reader has started the waiting open before it hands on the files before it depends on timing.
BlockedOpenRepeats = 3


def repeated(run, repeats):
    for repeat in range(repeats):
        problems = run()
        if problems:
            return [f"run {repeat + 1} of {repeats}: {problem}" for problem in problems]
    return []


@dataclass
class LocalFiles:
    """Files on the local disk the tests run on (name -> content), in `folder`."""
    folder: str
    files: dict


def gated_cases(server, programs, paths, work, only):
    runs = []
    # 20 files before the one whose open waits, as few as the reader may reach at the start of a run; 200, more
    # than it keeps in flight, so that the open is started while the files before it are still being read.
    locals_before = []
    for count in (20, 200):
        local = LocalFiles(os.path.join(os.path.abspath(work), f"local-{count}"),
                           {f"l{index:03}": pattern(3000 + 97 * index, 60 + index) for index in range(count)})
        os.makedirs(local.folder)
        write_files(local.folder, local.files, sync=True)
        locals_before.append(local)
    for tool, option in (("corvane", "-l"), ("tildry", "-c")):
        for path, runner in paths:
            runs.append((f"{tool} {option} ({path}): a later file whose open waits holds back no earlier result",
                         lambda tool=tool, option=option, runner=runner:
                         run_blocked_open_case(server, programs, tool, option, runner)))
            for local in locals_before:
                runs.append((f"{tool} {option} ({path}): a FUSE file whose open waits, its name looked at just "
                             f"before, holds back none of {len(local.files)} cold local files before it, "
                             f"{BlockedOpenRepeats} runs",
                             lambda tool=tool, option=option, runner=runner, local=local: repeated(
                                 lambda: run_blocked_open_case(server, programs, tool, option, runner, local),
                                 BlockedOpenRepeats)))
        runs.append((f"{tool} {option}: opens that wait on a server are asked side by side",
                     lambda tool=tool, option=option: run_waiting_opens_side_by_side_case(server, programs, tool,
                                                                                          option)))
        for new_length, how in ((0, "emptied"), (1000, "cut short")):
            runs.append((f"{tool} {option}: a file {how} before its turn is hashed as it is then",
                         lambda tool=tool, option=option, new_length=new_length:
                         run_truncated_before_turn_case(server, programs, tool, option, new_length)))
    return [(name, guarded(run)) for name, run in runs if only in name]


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


ColdAttempts = 3
# Enough cold files that a run is still reading when the signal comes, after its first block of output.
SignalledFileCount = 3000
# The give-back that left pages did so in about one run of seven.
LowLimitRepeats = 200
CopiesRepeats = 10


def make_cold(folder, names):
    """Drops the files' pages; false when some stay (written back too late, say)."""
    for _ in range(ColdAttempts):
        for name in names:
            pagecache.evict(os.path.join(folder, name))
        if not any(pagecache.resident_pages(os.path.join(folder, name), looks=1) for name in names):
            return True
        time.sleep(0.2)
    return False


def pages_left(folder, names):
    """Problems for the files that hold pages after a run over them cold. Another process dropping the page
    cache meanwhile only takes pages away, so it cannot make this fail. One look each: a page that the kernel
    is moving shows absent for a moment, which could hide a page left, never show one that is not."""
    left = {name: len(pagecache.resident_pages(os.path.join(folder, name), looks=1)) for name in names}
    left = {name: pages for name, pages in left.items() if pages}
    if not left:
        return []
    shown = ", ".join(f"{name} {pages}" for name, pages in list(left.items())[:5])
    return [f"{len(left)} of {len(names)} cold files keep pages afterwards: {shown}"]


def run_cold(programs, tool, args, cwd, lower, names, stdout, repeats=1, open_files=None, runner=(), stderr=b"",
             status=0):
    """Runs the program over files made cold before each run: exact output, and no page left behind."""
    command = list(runner) + [programs[tool]] + args
    if open_files is not None:
        command = ["prlimit", f"--nofile={open_files}", "--"] + command
    for repeat in range(repeats):
        if not make_cold(lower, names):
            return ["the files could not be made cold"]
        result = subprocess.run(command, cwd=cwd, capture_output=True, timeout=ProgramTimeout)
        problems = check_run(result, stdout, stderr, status) + pages_left(lower, names)
        if problems:
            return [f"run {repeat + 1} of {repeats}: {problem}" for problem in problems]
    return []


def started_with_default(how, command, **options):
    """Starts `command` with the signal `how` at its default action. A signal ignored here would stay ignored in
    the program, as the program leaves it: SIGINT where a shell without job control started these cases in the
    background, SIGHUP under nohup."""
    before = signal.signal(how, signal.SIG_DFL)
    try:
        return subprocess.Popen(command, **options)
    finally:
        signal.signal(how, before)


def run_signalled(programs, tool, cwd, lower, names, how):
    """Ends a run over cold files by a signal once its first block of output is out: SIGPIPE as when its
    output goes to `head -c 100`, or a signal sent to it. It ends by that signal, and no file keeps pages."""
    if not make_cold(lower, names):
        return ["the files could not be made cold"]
    process = started_with_default(how, [programs[tool], "-l", "list-many"], cwd=cwd, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
    try:
        process.stdout.read(100)
        if how == signal.SIGPIPE:
            process.stdout.close()
        else:
            process.send_signal(how)
        process.wait(timeout=ProgramTimeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return [f"timed out after {ProgramTimeout} s"]
    finally:
        if not process.stdout.closed:
            process.stdout.close()
    problems = [] if process.returncode == -how else [f"status {process.returncode}, expected {-how}"]
    return problems + pages_left(lower, names)


def page_cache_cases(programs, work, only):
    """Cold files read through overlayfs, where reads keep the residency snapshot's way, and on the ext4 the
    tests are built on, where the kernel drops pages behind each read: the page cache afterwards holds none of
    their pages, whatever the run meets."""
    runs = []
    tool = "corvane"
    lower = os.path.join(work, "lower")
    os.makedirs(lower)
    one = pattern(10_000, 30)
    small = {f"f{index:03}": pattern(3000 + 11 * index, 40 + index) for index in range(100)}
    many = {f"s{index:04}": pattern(4096, 200 + index) for index in range(SignalledFileCount)}
    # Written back before they are made cold: dirty pages cannot be dropped.
    write_files(lower, {"a": one, **small, **many}, sync=True)
    for link in range(8):
        os.link(os.path.join(lower, "a"), os.path.join(lower, f"link{link}"))
    listings = {"same": "a\n" * 8, "links": "".join(f"link{link}\n" for link in range(8)),
                "small": "".join(f"{name}\n" for name in small), "many": "".join(f"{name}\n" for name in many)}
    for name, listing in listings.items():
        with open(os.path.join(lower, f"list-{name}"), "w") as file:
            file.write(listing)
    small_lines = b"".join(digest_line(tool, name, data) for name, data in small.items())
    with faultfs.Overlay(lower) as overlay:
        runs += [
            ("overlayfs: one cold file named 8 times keeps none of its pages",
             lambda: run_cold(programs, tool, ["-l", "list-same"], overlay.root, lower, ["a"],
                              digest_line(tool, "a", one) * 8, repeats=CopiesRepeats)),
            ("overlayfs: 8 hard links to one cold file keep none of its pages",
             lambda: run_cold(programs, tool, ["-l", "list-links"], overlay.root, lower, ["a"],
                              b"".join(digest_line(tool, f"link{link}", one) for link in range(8)),
                              repeats=CopiesRepeats)),
        ]
        # A sanitizer's runtime checks memory through a pipe of its own: with every descriptor taken it reports
        # errors that are not there.
        if "ASAN_OPTIONS" not in os.environ:
            runs.append((f"overlayfs: 100 cold small files under a limit of 10 descriptors keep no pages, "
                         f"{LowLimitRepeats} runs",
                         lambda: run_cold(programs, tool, ["-l", "list-small"], overlay.root, lower, list(small),
                                          small_lines, repeats=LowLimitRepeats, open_files=10)))
        for how in (signal.SIGPIPE, signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            runs.append((f"overlayfs: a run ended by {how.name} keeps no pages of the files it prepared",
                         lambda how=how: run_signalled(programs, tool, overlay.root, lower, list(many), how)))
        for how in (signal.SIGPIPE, signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            runs.append((f"ext4: a run ended by {how.name} keeps no pages of the files it prepared",
                         lambda how=how: run_signalled(programs, tool, lower, lower, list(many), how)))
        return [(name, guarded(run)) for name, run in runs if only in name]


# A run ended by a signal while the first reads of many cold files are in flight.
SignalSmallFiles = 3000
SignalBigFiles = 20
SignalRuns = 12
# A run that ends before its signal is not counted; it may take this many attempts to get SignalRuns.
SignalAttempts = 3 * SignalRuns
SignalDelay = (0.020, 0.070)
# How long a run may take to end once signalled: giving back what it holds, nothing waited for (the handler waits
# 100 ms at most for the reader and sweeps twice 10 ms apart). A bound on the behaviour, well under a second, not a
# measure of its speed: under ASan with every core busy one run took 0.57 s.
SignalEndBound = 0.9
# A pipe this small fills after a few hundred verdicts, so the run is still reading when its reader goes.
SmallPipe = 4096
# Where a limit makes the reader run out depends on the descriptors the program starts with; every limit in
# this range meets it somewhere, the lowest before the first file.
DescriptorLimits = range(10, 41)
ChangedRepeats = 3
# Files before the gate: the first tells the reader the run is cold, the others go to a worker with t.
EarlierFiles = 4
StreamBlock = MiB
StreamBlocks = 100


def blocked_on_fifo(pid):
    """Whether a thread of the process waits in the open of a FIFO for a writer."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return False
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/wchan") as wchan:
                if wchan.read() == "wait_for_partner":
                    return True
        except OSError:
            pass
    return False


def end_process(process):
    if process.poll() is None:
        process.kill()
    process.wait()


def run_signal_during_first_reads(programs, runner, folder, names, how, seed):
    """Signals a run over the cold tree at a random moment 20-70 ms in, with first reads in flight (SIGPIPE: the
    reader of its verdicts reads a little then goes, as `| head -1` does). Each run must end by that signal soon
    after it and leave no page of any file."""
    generator = random.Random(seed)
    problems = []
    counted = 0
    for attempt in range(SignalAttempts):
        if counted == SignalRuns:
            break
        if not make_cold(folder, names):
            return ["the files could not be made cold"]
        delay = generator.uniform(*SignalDelay)
        if how == signal.SIGPIPE:
            read_end, write_end = os.pipe()
            fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, SmallPipe)
            process = subprocess.Popen(list(runner) + [programs["corvane"], "-c", "sums-signal"], cwd=folder,
                                       stdout=write_end, stderr=subprocess.DEVNULL)
            os.close(write_end)
            time.sleep(delay)
            if not select.select([read_end], [], [], ProgramTimeout)[0]:
                os.close(read_end)
                end_process(process)
                return problems + [f"run {attempt + 1}: no verdict after {ProgramTimeout} s"]
            os.read(read_end, 100)
            sent = time.monotonic()
            os.close(read_end)
        else:
            process = started_with_default(how, list(runner) + [programs["corvane"], "-l", "list-signal"],
                                           cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(delay)
            if process.poll() is not None:
                continue
            sent = time.monotonic()
            process.send_signal(how)
        try:
            process.wait(timeout=ProgramTimeout)
        except subprocess.TimeoutExpired:
            end_process(process)
            return problems + [f"run {attempt + 1}: still running {ProgramTimeout} s after {how.name}"]
        took = time.monotonic() - sent
        if process.returncode == 0 and how != signal.SIGPIPE:
            continue  # it ended before the signal was sent
        counted += 1
        label = f"run {attempt + 1} ({how.name} at {delay * 1000:.0f} ms)"
        if process.returncode != -how:
            problems.append(f"{label}: status {process.returncode}, expected {-how}")
        if took > SignalEndBound:
            problems.append(f"{label}: ended {took:.2f} s after the signal")
        problems += [f"{label}: {problem}" for problem in pages_left(folder, names)]
    if counted < SignalRuns:
        problems.append(f"only {counted} of {SignalAttempts} runs were still running when signalled")
    return problems


def run_changed_before_turn(programs, runner, tool, option, folder, old, change, new, cached=False):
    """`w0 w1 w2 w3 gate t`: the w files and t cold (or `cached`), gate a FIFO whose open holds the run at its
    turn. The first file of a run is read at its turn and tells the reader whether the run is cold; the files after
    it go to a worker in a batch, which opens, reads and hashes them out of their turn, through a ring of its own
    where it has one, and waits at the gate itself, t read before the gate's turn has come. Once the run waits
    there, t is changed, then the gate is let through. t's digest, and its verdict, must be those of what t holds
    at its turn. Gives the problems."""
    earlier = {f"w{index}": pattern(MiB + 5, 70 + index) for index in range(EarlierFiles)}
    for name in list(earlier) + ["t", "gate", "sums"]:
        if os.path.lexists(os.path.join(folder, name)):
            os.unlink(os.path.join(folder, name))
    gate_data = b"let through\n"
    write_files(folder, {**earlier, "t": old}, sync=True)
    os.mkfifo(os.path.join(folder, "gate"))
    files = {**earlier, "gate": gate_data, "t": new}
    if option == "-c":
        write_files(folder, {"sums": b"".join(digest_line(tool, name, data) for name, data in files.items())})
        args, expected = ["-c", "sums"], b"".join(f"{name}: OK\n".encode() for name in files)
    else:
        args, expected = list(files), b"".join(digest_line(tool, name, data) for name, data in files.items())
    if cached:
        for name in list(earlier) + ["t"]:
            with open(os.path.join(folder, name), "rb") as read:
                read.read()
    elif not make_cold(folder, list(earlier) + ["t"]):
        return ["the files could not be made cold"], False
    process = subprocess.Popen(list(runner) + [programs[tool]] + args, cwd=folder, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    target = os.path.join(folder, "t")
    try:
        if not wait_for(lambda: blocked_on_fifo(process.pid)):
            end_process(process)
            return [f"the run did not wait at the gate (status {process.returncode})"]
        change(target)
        # Opening a FIFO for reading and writing never waits; the reader waiting at its open goes on.
        gate = os.open(os.path.join(folder, "gate"), os.O_RDWR)
        os.write(gate, gate_data)
        os.close(gate)
        stdout, stderr = process.communicate(timeout=ProgramTimeout)
    except subprocess.TimeoutExpired:
        end_process(process)
        return [f"timed out after {ProgramTimeout} s"]
    finally:
        if process.poll() is None:
            end_process(process)
        for stream in (process.stdout, process.stderr):
            stream.close()
    return check_run(subprocess.CompletedProcess([], process.returncode, stdout, stderr), expected, b"", 0)


def run_changed_case(run):
    """Runs a changed-before-its-turn run ChangedRepeats times; every run must be right."""
    for attempt in range(ChangedRepeats):
        problems = run()
        if problems:
            return [f"run {attempt + 1}: {problem}" for problem in problems]
    return []


def run_under_limits(programs, tool, args, folder, names, stdout, runner, stderr):
    """The same cold run under each descriptor limit of DescriptorLimits: the names opened at their turn (a
    device, a missing name, a folder) fail for their own reasons only, and only those two fail."""
    for limit in DescriptorLimits:
        problems = run_cold(programs, tool, args, folder, folder, names, stdout, open_files=limit, runner=runner,
                            stderr=stderr, status=1)
        if problems:
            return [f"under a limit of {limit}: {problem}" for problem in problems]
    return []


def replace_content(content):
    def change(path):
        with open(path, "wb") as file:
            file.write(content)
    return change


def overwrite_in_place(content):
    def change(path):
        descriptor = os.open(path, os.O_WRONLY)
        try:
            os.pwrite(descriptor, content, 0)
        finally:
            os.close(descriptor)
    return change


def append_content(content):
    def change(path):
        with open(path, "ab") as file:
            file.write(content)
    return change


def changed_rows():
    """(how t changes, its content before, the change, its content after)."""
    zeros = bytes(2 * MiB + 1)
    xs = b"x" * len(zeros)
    before = pattern(3000, 71)
    more = pattern(1000, 72)
    return [
        ("rewritten with new content of the same length", b"old content\n", replace_content(b"new content\n"),
         b"new content\n"),
        ("2 MiB + 1 byte of zeros overwritten in place", zeros, overwrite_in_place(xs), xs),
        ("appended to", before, append_content(more), before + more),
        ("truncated shorter", before, lambda path: os.truncate(path, 1000), before[:1000]),
    ]


def stream_into(fifo, block, count, problems):
    try:
        with open(fifo, "wb") as stream:
            for _ in range(count):
                stream.write(block)
    except BrokenPipeError:
        problems.append("the FIFO's reader went before its end")


def run_stream_at_its_turn(programs, runner, tool, folder, before, after, stdout):
    """Cold files `before`, then the FIFO `stream`, fed 100 MiB by the test once the program opens it at its
    turn, then cold files `after`: exact output, no page left behind."""
    names = before + after
    if not make_cold(folder, names):
        return ["the files could not be made cold"]
    fifo = os.path.join(folder, "stream")
    problems = []
    writer = threading.Thread(target=stream_into, args=(fifo, pattern(StreamBlock, 80), StreamBlocks, problems),
                              daemon=True)
    writer.start()
    try:
        result = subprocess.run(list(runner) + [programs[tool]] + before + ["stream"] + after, cwd=folder,
                                capture_output=True, timeout=ProgramTimeout)
    finally:
        if writer.is_alive():
            # The program never opened the FIFO: an open for reading lets the writer's open go on and fail.
            releaser = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            writer.join(timeout=10)
            os.close(releaser)
    return problems + check_run(result, stdout, b"", 0) + pages_left(folder, names)


def ring_cases(programs, paths, work, only):
    """Cold files on the local disk, on both read paths: a signal with first reads in flight, descriptors run
    out at a file's turn, a file changed after its first read was made ahead, and lists where the file at its
    turn needs chunks while the files after it hold pieces."""
    folder = os.path.join(work, "ring")
    os.makedirs(folder)
    small = {f"s{index:04}": pattern(2048, 1000 + index) for index in range(SignalSmallFiles)}
    big = {f"g{index:02}": pattern(3 * MiB + 7, 500 + index) for index in range(SignalBigFiles)}
    signal_order = []
    step = SignalSmallFiles // SignalBigFiles
    for index, name in enumerate(small):
        signal_order.append(name)
        if index % step == step // 2:
            signal_order.append(f"g{index // step:02}")
    signal_files = {**small, **big}
    counted = [f"c{index:02}" for index in range(30)]
    counted_files = {name: pattern(4096 + 7 * index, 300 + index) for index, name in enumerate(counted)}
    pair_big = pattern(2 * MiB + 1, 90)
    distinct_big = {f"b{index:02}": pattern(2 * MiB + 1, 100 + index) for index in range(20)}
    trailing = {f"q{index:03}": pattern(500 + index, 700 + index) for index in range(200)}
    write_files(folder, {**signal_files, **counted_files, "big": pair_big, **distinct_big, **trailing}, sync=True)
    os.mkdir(os.path.join(folder, "sub"))
    os.mkfifo(os.path.join(folder, "stream"))
    with open(os.path.join(folder, "list-signal"), "w") as listing:
        listing.write("".join(f"{name}\n" for name in signal_order))
    write_files(folder, {"sums-signal": b"".join(digest_line("corvane", name, signal_files[name])
                                                 for name in signal_order)}, sync=True)
    # Every tenth file is followed by /dev/null, opened at its turn, and the list ends in two names that fail.
    descriptor_order = []
    for index, name in enumerate(counted):
        descriptor_order.append(name)
        if index % 10 == 9:
            descriptor_order.append("/dev/null")
    contents = {**counted_files, "/dev/null": b""}
    sums = b"".join(digest_line("corvane", name, contents[name]) for name in descriptor_order)
    sums += digest_line("corvane", "missing", b"") + digest_line("corvane", "sub", b"")
    write_files(folder, {"sums-descriptors": sums,
                         "list-descriptors": "".join(f"{name}\n" for name in
                                                     descriptor_order + ["missing", "sub"]).encode()})
    stream_digest = Algorithms["corvane"]()
    for _ in range(StreamBlocks):
        stream_digest.update(pattern(StreamBlock, 80))
    stream_line = f"{stream_digest.hexdigest()} *stream\n".encode()

    runs = []
    for path, runner in paths:
        for how in (signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
            runs.append((f"ext4 ({path}): {how.name} with first reads of 3,000 small and 20 large cold files in "
                         f"flight ends the run at once and keeps no pages, {SignalRuns} runs",
                         lambda runner=runner, how=how: run_signal_during_first_reads(
                             programs, runner, folder, signal_order, how, seed=how * 7 + len(runner))))
        # A sanitizer's runtime needs descriptors of its own.
        if "ASAN_OPTIONS" not in os.environ:
            verdicts = b"".join(f"{name}: OK\n".encode() for name in descriptor_order)
            runs.append((f"ext4 ({path}): under every limit of {DescriptorLimits.start} to {DescriptorLimits.stop - 1} "
                         "descriptors, names opened at their turn fail only for their own reasons (corvane -c)",
                         lambda runner=runner, verdicts=verdicts: run_under_limits(
                             programs, "corvane", ["-c", "sums-descriptors"], folder, counted,
                             verdicts + b"missing: FAILED open\nsub: FAILED open\n", runner,
                             f"corvane: WARNING: 2 of {len(descriptor_order) + 2} listed files could not be "
                             "opened\n".encode())))
            lines = b"".join(digest_line("tildry", name, contents[name]) for name in descriptor_order)
            runs.append((f"ext4 ({path}): under every limit of {DescriptorLimits.start} to {DescriptorLimits.stop - 1} "
                         "descriptors, names opened at their turn fail only for their own reasons (tildry -l)",
                         lambda runner=runner, lines=lines: run_under_limits(
                             programs, "tildry", ["-l", "list-descriptors"], folder, counted, lines, runner,
                             b"tildry: missing: No such file or directory\ntildry: sub: Is a directory\n")))
        for tool in ("corvane", "tildry"):
            runs.append((f"ext4 ({path}): {tool} big /dev/null, 20 times, a cold big file of 2 MiB + 1 byte, ends",
                         lambda runner=runner, tool=tool: run_cold(
                             programs, tool, ["big", "/dev/null"] * 20, folder, folder, ["big"],
                             (digest_line(tool, "big", pair_big) + digest_line(tool, "/dev/null", b"")) * 20,
                             runner=runner)))
        runs.append((f"ext4 ({path}): 20 cold big files, a FIFO streaming 100 MiB at its turn, then 200 cold "
                     "small files, ends",
                     lambda runner=runner: run_stream_at_its_turn(
                         programs, runner, "corvane", folder, list(distinct_big), list(trailing),
                         b"".join(digest_line("corvane", name, data) for name, data in distinct_big.items())
                         + stream_line
                         + b"".join(digest_line("corvane", name, data) for name, data in trailing.items()))))
        for label, old, change, new in changed_rows():
            for (tool, option), cached in itertools.product((("corvane", ""), ("tildry", "-c")), (False, True)):
                changed = os.path.join(work, f"changed-{len(runs)}")
                os.makedirs(changed)
                runs.append((f"ext4 ({path}): {tool}{' ' + option if option else ''} w0-w3 gate t"
                             f"{' cached' if cached else ''}, t {label} while a worker waits at the gate, is read as "
                             "it is at its turn",
                             lambda runner=runner, tool=tool, option=option, changed=changed, old=old,
                             change=change, new=new, cached=cached: run_changed_case(
                                 lambda: run_changed_before_turn(programs, runner, tool, option, changed, old,
                                                                 change, new, cached=cached))))
    return [(name, guarded(run)) for name, run in runs if only in name]


def guarded(run):
    try:
        return run()
    except subprocess.TimeoutExpired as timeout:
        return [f"timed out after {timeout.timeout} s"]


def main():
    parser = argument_parser()
    parser.add_argument("--work-dir", required=True, help="where the FUSE server is built")
    parser.add_argument("--only", default="", help="run only the cases whose name contains this text")
    parser.add_argument("--without-io-uring", help="the program that starts another with io_uring refused: the "
                        "cases that concern both read paths are run through it too")
    options = parser.parse_args()
    under_test = programs(options)
    paths = [("ring", [])]
    if options.without_io_uring:
        paths.append(("refused", [os.path.abspath(options.without_io_uring)]))
    try:
        faultfs.ensure_tools()
        server = faultfs.build_server(options.work_dir)
        outcomes = []
        for case in served_cases():
            if options.only in case.name:
                outcomes.append((case.name, guarded(lambda case=case: run_served_case(server, under_test, case))))
        with tempfile.TemporaryDirectory(dir=options.work_dir) as work:
            outcomes += gated_cases(server, under_test, paths, work, options.only)
        with tempfile.TemporaryDirectory(dir=options.work_dir) as work:
            outcomes += page_cache_cases(under_test, work, options.only)
        with tempfile.TemporaryDirectory(dir=options.work_dir) as work:
            outcomes += ring_cases(under_test, paths, work, options.only)
        if not options.only:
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
