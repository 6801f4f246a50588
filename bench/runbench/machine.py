"""The machine a run measures: its description, its load, and busy loops that add load."""

import contextlib
import glob
import os
import platform
import subprocess
import sys

def filesystem_type(folder):
    return subprocess.run(["stat", "-f", "-c", "%T", folder], capture_output=True, text=True, check=True).stdout.strip()


def describe_machine(folder):
    model = "unknown CPU"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as info:
        memory = int(info.readline().split()[1]) / (1 << 20)
    device = subprocess.run(["df", "--output=source", folder], capture_output=True, text=True).stdout.split()[-1]
    return (f"{model}, {os.cpu_count()} logical CPUs, {memory:.0f} GiB RAM, Linux {platform.release()}; "
            f"data on {device} ({filesystem_type(folder)}) at {folder}")


def usable_cpus():
    """The CPUs this process may run on (its affinity mask), which its children inherit."""
    return len(os.sched_getaffinity(0))


def load_average():
    with open("/proc/loadavg") as source:
        return " ".join(source.read().split()[:3])


def start_load(count):
    """Busy loops that run beside the measurement, one process each, at normal priority."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


def stop_load(loops):
    for loop in loops:
        loop.kill()
        loop.wait()


# Proactive reclaim schemes the kernel runs (DAMON): one that pages out cached pages it finds idle takes them from a
# half-cached row's files while a run reads the other half, which the "cached kept" verdict would count as the run's.
DamonStates = "/sys/kernel/mm/damon/admin/kdamonds/*/state"


@contextlib.contextmanager
def machine_reclaim_paused():
    """Stops the machine's DAMON schemes that run (root only) and starts them again, as they were set, afterwards.
    Yields how many were paused."""
    paused = []
    for state in glob.glob(DamonStates):
        try:
            with open(state) as current:
                if current.read().strip() != "on":
                    continue
            with open(state, "w") as control:
                control.write("off")
            paused.append(state)
        except OSError:
            continue
    try:
        yield len(paused)
    finally:
        for state in paused:
            with open(state, "w") as control:
                control.write("on")
