#!/usr/bin/env python3
"""Runs the built programs with standard output or standard error on a pseudo-terminal: names and lines shown
safely there and byte for byte elsewhere, and the progress line drawn, erased and kept off scripts' streams."""

import errno
import fcntl
import hashlib
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import traceback
import tty

from harness import program_options, programs as programs_named

TOOL_ALGORITHMS = {"corvane": hashlib.sha1, "tildry": hashlib.md5}
MiB = 1 << 20
# The longest one run may take; the slowest is held up on purpose for a few seconds.
RunTimeout = 60
# How long a case waits for the progress line to show a figure before it fails.
ProgressTimeout = 20

# Names that would drive a terminal shown as they are, and what a terminal must show instead.
HOSTILE_NAMES = [
    "up\x1b[1A\x1b[2Kerased",
    "title\x1b]0;owned\x07",
    "cr\rOK",
    "bs\b\bbell\x07",
    "del\x7f",
    "c1\u009b2J\u0085next",
]
ORDINARY_NAMES = ["caf\u00e9 na\u00efve", "\u4e2d\u6587\u540d", "tab-free plain"]


def shown(text):
    """The terminal's view of `text`, bytes or str: each control character as one '?'."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    return "".join("?" if ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f else c for c in text).encode(
        "utf-8", "surrogateescape")


def digest(tool, data):
    return TOOL_ALGORITHMS[tool](data).hexdigest().encode()


class Terminal:
    """One pseudo-terminal in raw mode, so that the bytes a program writes arrive as they are."""

    def __init__(self, columns=80):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        self.received = bytearray()

    def release_slave(self):
        if self.slave is not None:
            os.close(self.slave)
            self.slave = None

    def read_available(self, wait):
        """Reads what has arrived within `wait` seconds; False once every writer has closed the terminal."""
        ready, _, _ = select.select([self.master], [], [], wait)
        if not ready:
            return True
        try:
            data = os.read(self.master, 65536)
        except OSError as error:
            if error.errno == errno.EIO:
                return False
            raise
        self.received += data
        return bool(data)

    def close(self):
        self.release_slave()
        os.close(self.master)


class Run:
    """One program run in `folder`; each of `stdout` and `stderr` is a Terminal or a file path."""

    def __init__(self, command, folder, stdout, stderr, stdin=b""):
        self.terminals = [stream for stream in (stdout, stderr) if isinstance(stream, Terminal)]
        sinks = [stream.slave if isinstance(stream, Terminal) else open(stream, "wb") for stream in (stdout, stderr)]
        stdin_path = os.path.join(folder, ".stdin")
        with open(stdin_path, "wb") as handle:
            handle.write(stdin)
        with open(stdin_path, "rb") as source:
            self.process = subprocess.Popen(command, cwd=folder, stdin=source, stdout=sinks[0], stderr=sinks[1],
                                            start_new_session=True)
        for sink, stream in zip(sinks, (stdout, stderr)):
            if not isinstance(stream, Terminal):
                sink.close()
        for terminal in set(self.terminals):
            terminal.release_slave()
        self.deadline = time.monotonic() + RunTimeout

    def pump(self, until=lambda: False, timeout=None):
        """Reads the terminals until `until()` holds, the program has ended and closed them, or `timeout` (the
        run's own limit at most) has passed; returns whether `until()` held."""
        limit = min(self.deadline, time.monotonic() + timeout) if timeout else self.deadline
        open_terminals = list(set(self.terminals))
        while time.monotonic() < limit:
            if until():
                return True
            if not open_terminals:
                if self.process.poll() is not None:
                    return until()
                time.sleep(0.01)
                continue
            open_terminals = [terminal for terminal in open_terminals if terminal.read_available(0.05)]
        return until()

    def finish(self):
        """Waits for the end; returns the status byte, or raises after ending a run that took too long."""
        self.pump()
        try:
            return self.process.wait(timeout=max(0.1, self.deadline - time.monotonic())) & 0xFF
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
            raise AssertionError(f"timed out after {RunTimeout} s")


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


def write(path, data):
    with open(path, "wb") as handle:
        handle.write(data)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def check_equal(actual, expected, what):
    if actual != expected:
        clip = (lambda value: value[:900]) if isinstance(actual, (bytes, list)) else (lambda value: value)
        raise AssertionError(f"{what}:\n     got {clip(actual)!r}\n   expected {clip(expected)!r}")


class Folder:
    """A fresh folder for a case, with a sibling folder for the streams that are not a terminal."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="terminal-")
        self.work = os.path.join(self.root, "work")
        self.streams = os.path.join(self.root, "streams")
        os.makedirs(self.work)
        os.makedirs(self.streams)

    def file(self, name, data):
        write(os.path.join(self.work.encode(), name if isinstance(name, bytes) else name.encode()), data)

    def stream(self, name):
        return os.path.join(self.streams, name)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *error):
        self.remove()


def run_every_way(command, folder, stdin=b"", view=bytes):
    """Runs the same command three times: each stream alone on a terminal, then both on files. Returns what
    each stream got in each way: the bytes of a file, `view` of what reached the terminal."""
    results = {}
    for way in ("stdout on terminal", "stderr on terminal", "no terminal"):
        terminal = Terminal()
        try:
            stdout = terminal if way == "stdout on terminal" else folder.stream("out")
            stderr = terminal if way == "stderr on terminal" else folder.stream("err")
            status = Run(command, folder.work, stdout, stderr, stdin).finish()
            results[way] = (status,
                            view(bytes(terminal.received)) if stdout is terminal else read(stdout),
                            view(bytes(terminal.received)) if stderr is terminal else read(stderr))
        finally:
            terminal.close()
    return results


def check_every_way(results, status, stdout, stderr):
    """Today's exact bytes where a stream is no terminal, the shown form where it is one."""
    for way, (got_status, got_stdout, got_stderr) in results.items():
        check_equal(got_status, status, f"{way}: status")
        check_equal(got_stdout, shown_lines(stdout) if way == "stdout on terminal" else stdout, f"{way}: stdout")
        check_equal(got_stderr, shown_lines(stderr) if way == "stderr on terminal" else stderr, f"{way}: stderr")


def shown_lines(data):
    """Every line of `data` shown on a terminal, its own line end (LF, or CR LF) kept."""
    lines = re.findall(rb"[^\n]*\n|[^\n]+$", data)
    result = b""
    for line in lines:
        end = b"\r\n" if line.endswith(b"\r\n") else b"\n" if line.endswith(b"\n") else b""
        result += shown(line[:len(line) - len(end)]) + end
    return result


def write_named_files(folder, names, content):
    """Writes one file under each name, `content(index)` its bytes; returns each name with its bytes."""
    files = [(name, content(index)) for index, name in enumerate(names)]
    for name, data in files:
        folder.file(name, data)
    return files


def digest_lines(tool, files):
    return b"".join(digest(tool, data) + b" *" + name.encode() + b"\n" for name, data in files)


def case_names_on_the_command_line(tool, program):
    with Folder() as folder:
        files = write_named_files(folder, HOSTILE_NAMES + ORDINARY_NAMES, lambda index: f"content {index}\n".encode())
        missing = ["missing\x1b[2Jz", "gone\rOK"]
        results = run_every_way([program] + [name for name, _ in files] + missing, folder)
        stdout = digest_lines(tool, files)
        stderr = b"".join(f"{tool}: {name}: No such file or directory\n".encode() for name in missing)
        check_every_way(results, 1, stdout, stderr)
        # Ordinary UTF-8 names look the same on the terminal as anywhere.
        for name in ORDINARY_NAMES:
            check(b"*" + name.encode() + b"\n" in results["stdout on terminal"][1], f"{name!r} changed on a terminal")


def case_names_from_a_list(tool, program):
    with Folder() as folder:
        files = write_named_files(folder, HOSTILE_NAMES, lambda index: bytes([index]) * 100)
        list_lines = [name.encode() for name in HOSTILE_NAMES] + [b"a\0b", b"tab\there\x1b[0m"]
        folder.file("names", b"\r\n".join(list_lines) + b"\r\n")
        results = run_every_way([program, "-l", "names", "list\x1b[2J"], folder)
        stdout = digest_lines(tool, files)
        stderr = (f"{tool}: list\x1b[2J: No such file or directory\n".encode() +
                  f"{tool}: a\0b: No such file or directory\n".encode() +
                  f"{tool}: tab\there\x1b[0m: No such file or directory\n".encode())
        check_every_way(results, 1, stdout, stderr)


def case_names_from_a_checksum_file(tool, program):
    with Folder() as folder:
        width = len(digest(tool, b""))
        files = write_named_files(folder, HOSTILE_NAMES, lambda index: bytes([index]) * 10)
        # The second file's expected digest is wrong.
        lines = [b"0" * width + b" *a\0b\n"] + digest_lines(tool, files).splitlines(True)
        lines[2] = b"f" * width + lines[2][width:]
        # Too short, and a bad digit: shown with their own line ends; digits and blanks only: shown without.
        malformed = [b"short\x1b[2J\n", b"g" * width + b"  bad\x07digit\r\n", b"0" * width + b" \t\n"]
        sums = "sums\x1b]0;t\x07"
        folder.file(sums, b"".join(lines[:3] + malformed + lines[3:]))
        results = run_every_way([program, "-c", sums], folder)
        stdout = b"a\0b: FAILED open\n" + b"".join(
            name.encode() + (b": FAILED\n" if index == 1 else b": OK\n") for index, name in enumerate(HOSTILE_NAMES))
        stderr = (b"".join(f"{tool}: unknown format line in {sums}: ".encode() + line for line in malformed[:2]) +
                  f"{tool}: unknown format line in {sums}: ".encode() + b"0" * width + b" \t" +
                  f"{tool}: WARNING: 1 of {len(HOSTILE_NAMES) + 1} listed files could not be opened\n".encode() +
                  f"{tool}: WARNING: 1 of {len(HOSTILE_NAMES)} computed checksum did NOT match\n".encode())
        check_every_way(results, 1, stdout, stderr)


def case_names_from_standard_input(tool, program):
    with Folder() as folder:
        folder.file("bell\x07", b"x")
        results = run_every_way([program, "-l"], folder, stdin=b"bell\x07\nnone\x1b[H\n")
        check_every_way(results, 1, digest(tool, b"x") + b" *bell\x07\n",
                        f"{tool}: none\x1b[H: No such file or directory\n".encode())


# What the status-line machinery writes: a carriage return and the line, or blanks between carriage returns.
STATUS_LINE = re.compile(rb"\r(?P<line>[a-z]+: [0-9,]+ of [0-9,]+ files [^\r\n]*)")
PROGRESS = re.compile(rb"(?P<tool>[a-z]+): (?P<done>[0-9,]+) of (?P<total>[0-9,]+) files \((?P<percent>\d+) %\), "
                      rb"(?P<bytes>[0-9.]+ [KMGT]?i?B), [0-9.]+ [KMGT]?i?B/s, \d+:\d\d")


def screen(data, columns):
    """The lines a terminal shows after `data`, a line feed taken as the terminal's usual carriage return and
    line feed; any other control character fails the case, since nothing else may reach the terminal."""
    lines = [bytearray()]
    column = 0
    for byte in data:
        if byte == 0x0D:
            column = 0
        elif byte == 0x0A:
            lines.append(bytearray())
            column = 0
        elif byte < 0x20 or byte == 0x7F:
            raise AssertionError(f"control byte {byte:#x} reached the terminal: {data[-300:]!r}")
        else:
            if column == columns:
                lines.append(bytearray())
                column = 0
            line = lines[-1]
            line[column:column + 1] = bytes([byte])
            column += 1
    return [bytes(line).rstrip(b" ") for line in lines]


class FifoFeeder(threading.Thread):
    """Writes the named pipes one after another: opens each (which waits for the program to open it), writes
    its bytes, and closes it once told to go on."""

    def __init__(self, paths, contents):
        super().__init__(daemon=True)
        self.paths = paths
        self.contents = contents
        self.go_on = [threading.Event() for _ in paths]
        self.error = None

    def run(self):
        try:
            for path, content, go_on in zip(self.paths, self.contents, self.go_on):
                with open(path, "wb") as pipe:
                    pipe.write(content)
                    pipe.flush()
                    go_on.wait(RunTimeout)
        except OSError as error:
            self.error = error

    def release_all(self):
        for event in self.go_on:
            event.set()


def progress_folder(tool):
    """Two small files, a pipe, a missing name, a small file and a pipe: the pipes hold a run up where the test
    wants it. Returns the folder, the pipes' paths and contents, and the standard output and error without a
    terminal."""
    folder = Folder()
    folder.file("a", b"a" * 10)
    folder.file("b", b"b" * 20)
    folder.file("c", b"c" * 30)
    pipes = [os.path.join(folder.work, name) for name in ("pipe1", "pipe2")]
    for path in pipes:
        os.mkfifo(path)
    contents = [b"1" * (2 * MiB + 100), b"2" * (2 * MiB + 50)]
    folder.file("names", b"a\nb\npipe1\nmissing\nc\npipe2\n")
    stdout = (digest(tool, b"a" * 10) + b" *a\n" + digest(tool, b"b" * 20) + b" *b\n" +
              digest(tool, contents[0]) + b" *pipe1\n" + digest(tool, b"c" * 30) + b" *c\n" +
              digest(tool, contents[1]) + b" *pipe2\n")
    stderr = f"{tool}: missing: No such file or directory\n".encode()
    return folder, pipes, contents, stdout, stderr


def drawn_lines(data):
    return [match.group("line") for match in STATUS_LINE.finditer(data)]


def case_progress_while_results_go_to_a_file(tool, program):
    columns = 50
    folder, pipes, contents, stdout, stderr = progress_folder(tool)
    terminal = Terminal(columns)
    feeder = FifoFeeder(pipes, contents)
    try:
        feeder.start()
        run = Run([program, "-l", "names"], folder.work, folder.stream("out"), terminal)

        # While the reader waits for the rest of a pipe, the line still moves on the printer's own clock and
        # holds the files done and the bytes hashed so far: the first 2 MiB chunk of the pipe.
        for step, prefix in enumerate([f"{tool}: 2 of 6 files (33 %), 2.00 MiB", f"{tool}: 5 of 6 files (83 %), 4.00 MiB"]):
            seen = run.pump(lambda: any(line.startswith(prefix.encode()) for line in drawn_lines(bytes(terminal.received))),
                            timeout=ProgressTimeout)
            check(seen, f"no line {prefix!r}: {bytes(terminal.received)[-400:]!r}")
            feeder.go_on[step].set()
        status = run.finish()
        check(feeder.error is None, f"feeding the pipes: {feeder.error}")
        received = bytes(terminal.received)
        lines = drawn_lines(received)
        check(len(lines) >= 2, f"too few lines drawn: {received!r}")
        for line in lines:
            # Cut one column short of the terminal's width, so that it never wraps.
            check(len(line) <= columns - 1, f"line longer than {columns - 1} columns: {line!r}")
            check(line.startswith(f"{tool}: ".encode()) and b" of 6 files (" in line, f"unexpected line {line!r}")
        uncut = [line for line in lines if PROGRESS.fullmatch(line)]
        check(not uncut, f"a line was drawn uncut at {columns} columns: {uncut}")
        # The terminal ends showing exactly what it shows without the line: the message, alone on its line.
        check_equal(screen(received, columns), screen(stderr, columns), "the terminal at the end")
        check_equal(status, 1, "status")
        check_equal(read(folder.stream("out")), stdout, "standard output")
    finally:
        feeder.release_all()
        terminal.close()
        folder.remove()


def case_progress_counts_in_full(tool, program):
    folder, pipes, contents, stdout, _ = progress_folder(tool)
    terminal = Terminal(200)
    feeder = FifoFeeder(pipes, contents)
    try:
        feeder.start()
        run = Run([program, "-l", "names"], folder.work, folder.stream("out"), terminal)
        wanted = [f"{tool}: 2 of 6 files (33 %), 2.00 MiB, ".encode(), f"{tool}: 5 of 6 files (83 %), 4.00 MiB, ".encode()]
        for step, prefix in enumerate(wanted):
            seen = run.pump(lambda: any(line.startswith(prefix) and PROGRESS.fullmatch(line)
                                        for line in drawn_lines(bytes(terminal.received))), timeout=ProgressTimeout)
            check(seen, f"no line {prefix!r}...: {bytes(terminal.received)[-400:]!r}")
            feeder.go_on[step].set()
        check_equal(run.finish(), 1, "status")
        check_equal(read(folder.stream("out")), stdout, "standard output")
    finally:
        feeder.release_all()
        terminal.close()
        folder.remove()


def run_held_up(program, folder, pipes, contents, stdout, stderr):
    """Runs over the progress folder, its first pipe held open long enough for the run to last well over the
    second after which a line would be drawn."""
    feeder = FifoFeeder(pipes, contents)
    feeder.start()
    try:
        run = Run([program, "-l", "names"], folder.work, stdout, stderr)
        run.pump(timeout=1.6)
        feeder.release_all()
        return run.finish()
    finally:
        feeder.release_all()


def case_no_progress_without_a_separate_terminal(tool, program):
    """Standard error not a terminal, or standard output on that same terminal: nothing is drawn."""
    folder, pipes, contents, stdout, stderr = progress_folder(tool)
    try:
        status = run_held_up(program, folder, pipes, contents, folder.stream("out"), folder.stream("err"))
        check_equal(status, 1, "stderr to a file: status")
        check_equal(read(folder.stream("err")), stderr, "stderr to a file")
        check_equal(read(folder.stream("out")), stdout, "stderr to a file: stdout")

        terminal = Terminal()
        try:
            status = run_held_up(program, folder, pipes, contents, terminal, terminal)
            received = bytes(terminal.received)
        finally:
            terminal.close()
        check_equal(status, 1, "both on one terminal: status")
        check(b"\r" not in received and b" files (" not in received, f"a line was drawn: {received!r}")
        expected = stdout.replace(b" *pipe1\n", b" *pipe1\n" + stderr)
        check_equal(received, expected, "both on one terminal")
    finally:
        folder.remove()


def case_progress_on_a_terminal_of_its_own(tool, program):
    """Standard output on another terminal than standard error: the line is drawn on standard error's."""
    folder, pipes, contents, stdout, stderr = progress_folder(tool)
    output, errors = Terminal(), Terminal()
    try:
        status = run_held_up(program, folder, pipes, contents, output, errors)
        check_equal(status, 1, "status")
        check_equal(bytes(output.received), stdout, "the output terminal")
        check(drawn_lines(bytes(errors.received)), f"no line drawn: {bytes(errors.received)!r}")
        check_equal(screen(bytes(errors.received), 80), screen(stderr, 80), "the error terminal at the end")
    finally:
        output.close()
        errors.close()
        folder.remove()


def case_progress_never_overwrites_an_open_message(tool, program):
    """A checksum line of digits and blanks only is echoed without a line end; a line drawn with a carriage
    return after it would overwrite that message and blank it. The terminal must end as a file shows it."""
    folder, pipes, contents, _, _ = progress_folder(tool)
    terminal = Terminal()
    try:
        width = len(digest(tool, b""))
        folder.file("sums", b"0" * width + b"  \n" + digest(tool, contents[0]) + b" *pipe1\n")
        feeder = FifoFeeder(pipes[:1], contents[:1])
        feeder.start()
        try:
            run = Run([program, "-c", "sums"], folder.work, folder.stream("out"), terminal)
            run.pump(timeout=1.6)
        finally:
            feeder.release_all()
        check_equal(run.finish(), 0, "status")
        check_equal(read(folder.stream("out")), b"pipe1: OK\n", "standard output")
        message = f"{tool}: unknown format line in sums: ".encode() + b"0" * width + b"  "
        check_equal(screen(bytes(terminal.received), 80), screen(message, 80), "the terminal at the end")
    finally:
        terminal.close()
        folder.remove()


# ---- the Windows console, under wine ------------------------------------------------------------------------
# Wine shows a Windows program's console on the pseudo-terminal through a console host of its own, which draws
# the console's text with escape sequences of its own: the cases compare the screen it leaves, not bytes.

CONSOLE_SEQUENCE = re.compile(rb"\x1b\[([0-9;?]*)([A-Za-z])")


def console_screen(data, columns=80, rows_at_return=None):
    """The lines shown after `data`, written by wine's console host. The text of the cursor's row is added to
    `rows_at_return` at every carriage return. A sequence the host is not known to write fails the case: a
    raw one the program wrote would be among them."""
    lines = [bytearray()]
    row = column = 0
    index = 0
    while index < len(data):
        byte = data[index]
        while len(lines) <= row:
            lines.append(bytearray())
        line = lines[row]
        if byte == 0x1B:
            match = CONSOLE_SEQUENCE.match(data, index)
            check(match is not None, f"unknown escape at {data[index:index + 20]!r}")
            numbers = [int(number) for number in match.group(1).lstrip(b"?").split(b";") if number]
            final = match.group(2)
            if final == b"C":
                column += numbers[0] if numbers else 1
            elif final == b"K":
                del line[column:]
            elif final == b"H":
                row, column = (numbers[0] - 1 if numbers else 0), (numbers[1] - 1 if len(numbers) > 1 else 0)
            elif final in (b"l", b"h", b"m"):
                pass  # cursor shown or hidden, colours
            else:
                raise AssertionError(f"unexpected sequence {match.group(0)!r}")
            index = match.end()
            continue
        if byte == 0x0D:
            if rows_at_return is not None:
                rows_at_return.append(bytes(line).rstrip(b" "))
            column = 0
        elif byte == 0x0A:
            row += 1
            column = 0
        elif byte < 0x20 or byte == 0x7F:
            raise AssertionError(f"control byte {byte:#x} reached the terminal: {data[max(0, index - 100):index + 20]!r}")
        else:
            if column >= columns:
                row += 1
                column = 0
                continue
            if len(line) < column:
                line.extend(b" " * (column - len(line)))
            line[column:column + 1] = bytes([byte])
            column += 1
        index += 1
    shown_lines_left = [bytes(line).rstrip(b" ") for line in lines]
    while shown_lines_left and not shown_lines_left[-1]:
        shown_lines_left.pop()
    return shown_lines_left


def check_windows_every_way(results, status, stdout, stderr):
    """Files get the exact bytes (standard error in text mode); the console shows the '?' form."""
    for way, (got_status, got_stdout, got_stderr) in results.items():
        check_equal(got_status, status, f"{way}: status")
        if way == "stdout on terminal":
            check_equal(got_stdout, console_screen(shown_lines(stdout)), f"{way}: the console")
        else:
            check_equal(got_stdout, stdout, f"{way}: stdout")
        if way == "stderr on terminal":
            check_equal(got_stderr, console_screen(shown_lines(stderr)), f"{way}: the console")
        else:
            check_equal(got_stderr, stderr.replace(b"\n", b"\r\n"), f"{way}: stderr")


def windows_case_echoed_lines_and_names(tool, command):
    with Folder() as folder:
        width = len(digest(tool, b""))
        folder.file("plain", b"plain\n")
        malformed = [b"short\x1b]0;t\x07\n", b"g" * width + b"  x\x07y\n"]
        sums = (b"0" * width + b" *bad\x1b[2Jname\n" + malformed[0] + malformed[1] +
                digest(tool, b"plain\n") + b" *plain\n")
        folder.file("sums", sums)
        results = run_every_way(command + ["-c", "sums"], folder, view=console_screen)
        check_windows_every_way(
            results, 1, b"bad\x1b[2Jname: FAILED open\nplain: OK\n",
            b"".join(f"{tool}: unknown format line in sums: ".encode() + line for line in malformed) +
            f"{tool}: WARNING: 1 of 2 listed files could not be opened\n".encode())


def windows_case_names_beyond_ascii_on_the_console(tool, command):
    """The console is given characters: names in UTF-8 and a name from a checksum file in the old code page (1252
    here) are shown as what they are, where files get their bytes. Wine's console shows each half of a surrogate
    pair as U+FFFD, so an emoji has no place here; the end-to-end table holds those."""
    with Folder() as folder:
        names = ["\u6d4b\u8bd5.txt", "\uff41.txt", "\u03a9mega \u00fc.bin", "caf\u00e9.txt"]
        for name in names:
            folder.file(name, name.encode())
        folder.file("na\u00efve.txt", b"old")
        sums = b"".join(digest(tool, name.encode()) + b" *" + name.encode() + b"\n" for name in names)
        sums += digest(tool, b"old") + b" *na\xefve.txt\n"
        sums += digest(tool, b"") + " *gone\x1b[2J\u00e9\n\u03a9 junk\n".encode()
        folder.file("sums", sums)
        results = run_every_way(command + ["-c", "sums"], folder, view=console_screen)
        stdout = b"".join(name.encode() + b": OK\n" for name in names) + b"na\xefve.txt: OK\n" + \
            "gone\x1b[2J\u00e9: FAILED open\n".encode()
        stderr = f"{tool}: unknown format line in sums: \u03a9 junk\n".encode() + \
            f"{tool}: WARNING: 1 of 6 listed files could not be opened\n".encode()
        on_console = stdout.replace(b"na\xefve", "na\u00efve".encode())
        for way, (got_status, got_stdout, got_stderr) in results.items():
            check_equal(got_status, 1, f"{way}: status")
            check_equal(got_stdout, console_screen(shown_lines(on_console)) if way == "stdout on terminal" else stdout,
                        f"{way}: stdout")
            check_equal(got_stderr, console_screen(shown_lines(stderr)) if way == "stderr on terminal"
                        else stderr.replace(b"\n", b"\r\n"), f"{way}: stderr")


def zeros_digest(tool, size):
    hasher = TOOL_ALGORITHMS[tool]()
    block = bytes(64 * MiB)
    for offset in range(0, size, len(block)):
        hasher.update(block[:min(len(block), size - offset)])
    return hasher.hexdigest().encode()


def windows_case_progress_on_the_console(tool, command):
    """A large sparse file, which takes wine a few seconds to hash, then a missing name and a small file: the line
    is drawn on the console while the large file is hashed, cut to the width, erased before the message and at
    the end; never with standard error on a file, nor with both streams on the console."""
    columns = 40
    size = 1536 * MiB
    with Folder() as folder:
        with open(os.path.join(folder.work, "large"), "wb") as handle:
            handle.truncate(size)
        folder.file("small", b"small\n")
        arguments = command + ["large", "missing", "small"]
        stdout = zeros_digest(tool, size) + b" *large\n" + digest(tool, b"small\n") + b" *small\n"
        message = f"{tool}: missing: No such file or directory".encode()

        terminal = Terminal(columns)
        try:
            started = time.monotonic()
            status = Run(arguments, folder.work, folder.stream("out"), terminal).finish()
            lasted = time.monotonic() - started
            rows = []
            final = console_screen(bytes(terminal.received), columns, rows)
        finally:
            terminal.close()
        check_equal(status, 1, f"status (the console's last bytes: {bytes(terminal.received)[-400:]!r})")
        check_equal(read(folder.stream("out")), stdout, "standard output")
        check_equal(final, console_screen(message + b"\n", columns), "the console at the end")
        drawn = [row for row in rows if re.match(rb"[a-z]+: [0-9,]+ of ", row)]
        for row in drawn:
            check(len(row) <= columns - 1, f"line longer than {columns - 1} columns: {row!r}")
            check(re.match(rb"[a-z]+: [0-3] of 3 files \(\d+ %\), [0-9.]+ [KMG]?i?B", row), f"unexpected line {row!r}")
            check(not PROGRESS.fullmatch(row), f"a line was drawn uncut at {columns} columns: {row!r}")
        if not drawn:
            # The line is due a second into hashing; a run this short cannot be judged.
            check(lasted < 3, f"nothing drawn in a run of {lasted:.1f} s: {bytes(terminal.received)[-300:]!r}")
            print(f"     note: a run of {lasted:.1f} s drew no line; too short to judge")

        status = Run(arguments, folder.work, folder.stream("out"), folder.stream("err")).finish()
        check_equal((status, read(folder.stream("err"))), (1, message + b"\r\n"), "stderr to a file")
        terminal = Terminal(columns)
        try:
            status = Run(arguments, folder.work, terminal, terminal).finish()
            received = bytes(terminal.received)
            rows = []
            final = console_screen(received, columns, rows)
        finally:
            terminal.close()
        # The console's last lines say why a run ended otherwise.
        check_equal(status, 1, f"both on the console: status (the console's last bytes: {received[-400:]!r})")
        check(not [row for row in rows if b" files (" in row], "a line was drawn with both streams on the console")
        lines = stdout.splitlines(True)
        check_equal(final, console_screen(lines[0] + message + b"\n" + lines[1], columns), "both on the console")


WINDOWS_CASES = [
    windows_case_echoed_lines_and_names,
    windows_case_names_beyond_ascii_on_the_console,
    windows_case_progress_on_the_console,
]

CASES = [
    case_names_on_the_command_line,
    case_names_from_a_list,
    case_names_from_a_checksum_file,
    case_names_from_standard_input,
    case_progress_while_results_go_to_a_file,
    case_progress_counts_in_full,
    case_no_progress_without_a_separate_terminal,
    case_progress_on_a_terminal_of_its_own,
    case_progress_never_overwrites_an_open_message,
]


def main():
    options = program_options()
    runner = options.runner.split() if options.runner else []
    programs = programs_named(options)
    failed = passed = 0
    for case in WINDOWS_CASES if options.windows else CASES:
        for tool, program in programs.items():
            name = f"{case.__name__.split('case_', 1)[1]} ({tool})"
            if options.only not in name:
                continue
            started = time.monotonic()
            try:
                case(tool, runner + [program] if options.windows else program)
                passed += 1
            except Exception as error:  # every failure is reported under the case's name, and the rest go on
                failed += 1
                print(f"FAIL {name}: {error}")
                if not isinstance(error, AssertionError):
                    traceback.print_exc()
            else:
                print(f"ok   {name} ({time.monotonic() - started:.1f} s)")
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
