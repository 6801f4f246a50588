"""The machine's limits for the large file: the in-memory hash ceiling and the disk's read bandwidth."""

import mmap
import os
import statistics
import subprocess
import time

from runbench.cache import make_cold
from runbench.common import ChunkSize, log

def _read_pass_seconds(path, open_flags, drop_behind):
    """One timed pass of 2 MiB reads over the file into page-aligned memory, nothing hashed; with `drop_behind`,
    sequential read-ahead, and each chunk dropped from the cache after it is read."""
    buffer = mmap.mmap(-1, ChunkSize)
    fd = os.open(path, os.O_RDONLY | open_flags)
    if drop_behind:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_SEQUENTIAL)
    offset = 0
    start = time.perf_counter()
    while True:
        count = os.preadv(fd, [buffer], offset)
        if drop_behind:
            os.posix_fadvise(fd, offset, count, os.POSIX_FADV_DONTNEED)
        offset += count
        if count < ChunkSize:
            break
    seconds = time.perf_counter() - start
    os.close(fd)
    buffer.close()
    return seconds


def direct_read_seconds(path):
    """One pass of 2 MiB O_DIRECT reads over the file."""
    return _read_pass_seconds(path, os.O_DIRECT, drop_behind=False)


def buffered_drop_read_seconds(path):
    """One pass of 2 MiB buffered reads with sequential read-ahead, each chunk dropped from the cache after."""
    return _read_pass_seconds(path, 0, drop_behind=True)


def hash_ceiling_seconds(program, megabytes):
    """Seconds per GiB for each algorithm, hashing 2 MiB buffers in memory through the programs' hash service."""
    output = subprocess.run([program, str(megabytes)], capture_output=True, text=True, check=True).stdout
    result = {}
    for line in output.splitlines():
        name, total, seconds = line.split()
        result[name] = float(seconds) * (1 << 30) / int(total)
    return result


def measure_limits(workloads, options, context):
    """The hash ceiling of each algorithm and the disk's direct read time, for the large file."""
    log("measuring the hash ceiling and the direct read bandwidth")
    large = workloads["large"].names[0]
    ceilings = {"sha1": [], "md5": []}
    direct, buffered_cold = [], []
    for _ in range(options.repeats):
        for name, seconds in hash_ceiling_seconds(os.path.join(options.build_dir, "bench", "hash_ceiling"),
                                                  min(options.large_mib, 1024)).items():
            ceilings[name].append(seconds * options.large_mib / 1024)
        direct.append(direct_read_seconds(large))
        make_cold([large], context["drop_all"], context["keep_warm"])
        buffered_cold.append(buffered_drop_read_seconds(large))
    device = device_read_seconds(options, large)
    return {"hash": {name: statistics.median(values) for name, values in ceilings.items()},
            "direct": statistics.median(direct), "buffered": statistics.median(buffered_cold),
            "device": statistics.median(device) if device else None}


DeviceReads, DeviceDepth = 10000, 64


def device_read_seconds(options, large):
    """What the disk gives the small cold rows at best: random 4 KiB O_DIRECT reads of the large file, many in
    flight; nothing where the build has no io_uring helper."""
    program = os.path.join(options.build_dir, "bench", "device_reads")
    if not os.access(program, os.X_OK):
        return []
    runs = []
    for _ in range(options.repeats):
        done = subprocess.run([program, large, str(DeviceReads), str(DeviceDepth)], capture_output=True, text=True)
        if done.returncode == 0:
            runs.append(float(done.stdout))
    return runs
