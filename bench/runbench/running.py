"""Running the programs: timing each process's wall and CPU time and peak memory, and splitting long argument
lists the way one exec can take them."""

import fcntl
import os
import shlex
import subprocess
import time
from dataclasses import dataclass

from runbench.common import RepoRoot, log

GnuTime = "/usr/bin/time"


def install_tools():
    """Installs what the benchmark runs (GNU time, the peer) where this runs as root, as on a fresh CI machine."""
    if os.geteuid() == 0:
        log("installing what the benchmark needs")
        subprocess.run([os.path.join(RepoRoot, "tools", "install-test-tools"), "bench"], stdout=subprocess.DEVNULL)


def ensure_gnu_time():
    """GNU time reports the peak resident set of the program alone; a child of this Python process would report
    the interpreter's own peak, inherited across exec."""
    if not os.access(GnuTime, os.X_OK):
        install_tools()
    return os.access(GnuTime, os.X_OK)


@dataclass
class Run:
    wall: float = 0.0           # seconds
    cpu: float = 0.0            # user + system seconds of the program (and of GNU time around it, about 1 ms)
    peak_kib: int = None        # largest resident set of any of its processes
    status: int = 0             # the largest exit status of its processes
    processes: int = 0
    stdout: bytes = b""
    stderr: bytes = b""


def read_all(fd):
    os.lseek(fd, 0, os.SEEK_SET)
    with open(fd, "rb", closefd=True) as source:
        return source.read()


def appending_memfd(name):
    """A file in memory for a child's output. Appending, because processes sharing it (the per-file peer's) would
    otherwise lose lines: a memfd's offset, unlike a regular file's, is not updated atomically with each write,
    so two writes at once can land at the same offset."""
    fd = os.memfd_create(name)
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_APPEND)
    return fd


def run_process(command, measure_memory, into):
    """Runs one process, adds its wall and CPU time to `into`, and appends its output. CPU comes from wait4 of
    the child, so it counts the program alone, not this interpreter."""
    stdout, stderr = appending_memfd("stdout"), appending_memfd("stderr")
    report = os.memfd_create("rss") if measure_memory else None
    if measure_memory:
        command = [GnuTime, "-f", "%M", "-o", f"/proc/self/fd/{report}"] + command
    start = time.perf_counter()
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                             pass_fds=(report,) if measure_memory else ())
    _, status, usage = os.wait4(child.pid, 0)
    into.wall += time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    into.cpu += usage.ru_utime + usage.ru_stime
    into.status = max(into.status, child.returncode)
    into.processes += 1
    into.stdout += read_all(stdout)
    into.stderr += read_all(stderr)
    if measure_memory:
        # GNU time writes "Command exited with non-zero status N" before the figure when the program fails.
        peak = int(read_all(report).split()[-1])
        into.peak_kib = max(into.peak_kib or 0, peak)


def timed_run(commands, measure_memory):
    """Runs the commands one after the other, as one measurement: their times summed, their outputs joined."""
    result = Run()
    for command in commands:
        run_process(command, measure_memory, result)
    return result


def argument_budget(smoke):
    """Bytes of arguments one exec accepts here, less the environment, GNU time's own arguments and a margin; a
    smoke run takes far fewer, so that it goes through splitting the peer's names too."""
    environment = sum(len(key) + len(value) + 2 + 8 for key, value in os.environ.items())
    budget = os.sysconf("SC_ARG_MAX") - environment - 4096
    return min(budget, 8 * 1024) if smoke else budget


def split_for_exec(prefix, names, budget):
    """The peer's command lines for all `names`: as few as the argument limit allows, one when they fit."""
    fixed = sum(len(os.fsencode(part)) + 1 + 8 for part in prefix)
    commands, current, size = [], [], fixed
    for name in names:
        cost = len(os.fsencode(name)) + 1 + 8
        if current and size + cost > budget:
            commands.append(prefix + current)
            current, size = [], fixed
        current.append(name)
        size += cost
    commands.append(prefix + current)
    return commands


def per_file_command(prefix, names, processes):
    """What a user types to hash many large files on every core: one process per name, `processes` at once, the
    names fed to xargs one a line by printf. Its CPU time includes every process it started, as xargs waits for
    them all; its output lines come in the order the processes finish."""
    script = f"printf '%s\\n' \"$@\" | xargs -P {processes} -n 1 {shlex.join(prefix)}"
    return ["sh", "-c", script, "sh"] + list(names)
