"""Runs the built programs as a user would, each case in a fresh folder, and compares exact bytes."""

import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from driver import argument_parser, programs  # noqa: E402,F401

MiB = 1 << 20
# The longest one case may run; the heaviest take a few seconds, even on a busy machine.
CaseTimeout = 60
TOOL_ALGORITHMS = {"corvane": hashlib.sha1, "tildry": hashlib.md5}


def digest(tool, data):
    return TOOL_ALGORITHMS[tool](data).hexdigest()


def digest_line(tool, name, data):
    return f"{digest(tool, data)} *{name}\n".encode()


@dataclass
class Case:
    name: str
    tool: str
    args: list
    stdout: bytes = b""
    stderr: bytes = b""
    status: int = 0
    files: dict = field(default_factory=dict)  # relative path -> bytes, or None for a folder
    stdin: bytes = b""
    posix_only: bool = False  # needs POSIX paths or devices
    stdout_path: str = None  # redirect standard output to this file (read back when relative) or device
    # Where a Windows build rightly differs: "stdout", "stderr" or "status" to expect instead. Without an entry
    # its standard output is the same, and its standard error, which stays in text mode, ends lines in CR LF.
    stdout_closed: bool = False  # start the program with its standard output closed
    open_files_limit: int = None  # start the program with at most this many file descriptors
    windows: dict = field(default_factory=dict)
    timeout: float = CaseTimeout
    # Lines in the order they must appear, as (True for standard error, bytes): when set, the case is run a
    # second time with both streams sent to one pipe, and that pipe must hold exactly these lines in order.
    merged: list = None
    modes: dict = field(default_factory=dict)  # relative path -> permission bits set after writing it
    unprivileged: bool = False  # run as an ordinary user, so that permissions hold even under root
    runs: int = 1  # the same case, run this many times, must give the same bytes every time

    def expected(self, windows):
        """The standard output, standard error and status that the build for this platform must give."""
        if not windows:
            return self.stdout, self.stderr, self.status
        return (self.windows.get("stdout", self.stdout),
                self.windows.get("stderr", self.stderr.replace(b"\n", b"\r\n")),
                self.windows.get("status", self.status))

    def expected_merged(self, windows):
        """Both streams as one pipe must show them; standard error stays in text mode on Windows."""
        return b"".join(line.replace(b"\n", b"\r\n") if windows and to_stderr else line
                        for to_stderr, line in self.merged)


@dataclass
class Programs:
    paths: dict  # tool name -> program path
    runner: list  # command prefix, e.g. a wine loader
    windows: bool
    cold: bool = False  # every file of a case's folder is dropped from the page cache before each run


def make_cold(folder):
    """Writes back and drops from the page cache every regular file under `folder`, so that a run reads them
    from the disk (on Linux, through the io_uring reader, which a cached run never starts)."""
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            if not os.path.isfile(path) or os.path.islink(path):
                continue
            descriptor = os.open(path, os.O_RDONLY)
            try:
                os.fsync(descriptor)
                os.posix_fadvise(descriptor, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(descriptor)


UnprivilegedId = 65534  # nobody


def start_as(case):
    """What the child does before the program starts: close standard output, or give up root."""
    def prepare():
        if case.stdout_closed:
            os.close(1)
        if case.unprivileged and os.geteuid() == 0:
            os.setgroups([])
            os.setgid(UnprivilegedId)
            os.setuid(UnprivilegedId)
    return prepare


def run_program(command, folder, case, merged=False):
    """Runs one case's command in `folder`; returns its status byte, standard output and standard error (with
    `merged`, both streams go to one pipe, returned as standard output). Raises subprocess.TimeoutExpired after
    ending the whole process group of a run that took too long."""
    stdout_sink = subprocess.PIPE
    sink = None
    if case.stdout_path:
        sink = open(os.path.join(folder, case.stdout_path), "wb")
        stdout_sink = sink
    # A session of its own, so that a run that hangs is ended with every process it started (a wine loader
    # leaves its program behind otherwise).
    process = subprocess.Popen(command, cwd=folder, stdin=subprocess.PIPE, stdout=stdout_sink,
                               stderr=subprocess.STDOUT if merged else subprocess.PIPE, start_new_session=True,
                               preexec_fn=start_as(case))
    try:
        stdout, stderr = process.communicate(case.stdin, timeout=case.timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        raise
    finally:
        if sink is not None:
            sink.close()
    stdout = stdout or b""
    stderr = stderr or b""
    if case.stdout_path and not os.path.isabs(case.stdout_path):
        with open(os.path.join(folder, case.stdout_path), "rb") as written:
            stdout = written.read()
    return process.returncode & 0xFF, stdout, stderr


def run_case(programs, case):
    folder = tempfile.mkdtemp(prefix="e2e-")
    try:
        if case.unprivileged:
            os.chmod(folder, 0o755)
        for relative, content in case.files.items():
            target = os.path.join(folder, relative)
            if content is None:
                os.makedirs(target, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as handle:
                handle.write(content)
        for relative, mode in case.modes.items():
            os.chmod(os.path.join(folder, relative), mode)
        command = programs.runner + [os.path.abspath(programs.paths[case.tool])] + case.args
        if case.open_files_limit is not None:
            command = ["prlimit", f"--nofile={case.open_files_limit}", "--"] + command
        expected_stdout, expected_stderr, expected_status = case.expected(programs.windows)
        problems = []
        for run in range(case.runs):
            prefix = f"run {run + 1}: " if case.runs > 1 else ""
            try:
                if programs.cold:
                    make_cold(folder)
                status, stdout, stderr = run_program(command, folder, case)
                if (programs.windows and status == 1 and not stdout and not stderr
                        and (expected_stdout or expected_stderr) and case.stdout_path is None):
                    # Wine under a heavy load has now and then ended a program it failed to start with status 1,
                    # the program having written nothing; the programs never end in failure without a message.
                    # That is so whatever status the case expects: one that expects 1 (a failure among its files)
                    # would otherwise take the empty run for its own.
                    print(f"note   {case.name}: {prefix}wine wrote nothing and ended with status {status}; run again")
                    status, stdout, stderr = run_program(command, folder, case)
                if case.merged is not None:
                    if programs.cold:
                        make_cold(folder)
                    _, merged, _ = run_program(command, folder, case, merged=True)
            except subprocess.TimeoutExpired:
                return problems + [f"{prefix}timed out after {case.timeout} s"]
            if status != expected_status & 0xFF:
                problems.append(f"{prefix}status {status}, expected {expected_status & 0xFF}")
            if stdout != expected_stdout:
                problems.append(f"{prefix}stdout {stdout[:600]!r}\n   expected {expected_stdout[:600]!r}")
            if stderr != expected_stderr:
                problems.append(f"{prefix}stderr {stderr[:600]!r}\n   expected {expected_stderr[:600]!r}")
            if case.merged is not None and merged != case.expected_merged(programs.windows):
                problems.append(f"{prefix}merged {merged[:600]!r}\n   expected "
                                f"{case.expected_merged(programs.windows)[:600]!r}")
        return problems
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run_all(programs, cases):
    failed = 0
    passed = 0
    skipped = 0
    durations = []
    for case in cases:
        if programs.windows and case.posix_only:
            skipped += 1
            continue
        # A sanitizer's runtime checks memory through a pipe of its own: with every descriptor taken it reports
        # errors that are not there.
        if case.open_files_limit is not None and "ASAN_OPTIONS" in os.environ:
            skipped += 1
            continue
        started = time.monotonic()
        problems = run_case(programs, case)
        durations.append((time.monotonic() - started, case.name))
        if problems:
            failed += 1
            print(f"FAIL {case.name}")
            for problem in problems:
                print(f"   {problem}")
        else:
            passed += 1
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    print("slowest: " + ", ".join(f"{name} {seconds:.1f} s" for seconds, name in sorted(durations)[-3:][::-1]))
    return failed == 0


def program_options(with_version=False):
    """The command line every runner of cases takes: the two programs, how to start them, which cases; and, where
    the cases need it, the version the programs were built as."""
    parser = argument_parser()
    parser.add_argument("--runner", default="", help="command that starts the programs, e.g. a wine loader")
    parser.add_argument("--windows", action="store_true", help="the programs are Windows builds")
    parser.add_argument("--only", default="", help="run only the cases whose name contains this text")
    if with_version:
        parser.add_argument("--version", required=True, help="the version the build gave the programs")
    parser.add_argument("--cold", action="store_true",
                        help="drop every file of a case from the page cache before each run (POSIX)")
    return parser.parse_args()
