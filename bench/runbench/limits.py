"""The machine's limits for the large files: the in-memory hash ceiling and the read bandwidth of the disk and of
the page cache."""

import mmap
import os
import statistics
import subprocess
import threading
import time

from runbench.cache import make_cold, make_hot
from runbench.common import ChunkSize, log
from runbench.machine import usable_cpus

def _read_all(path, open_flags, drop_behind, buffer):
    """2 MiB reads over the whole file into `buffer`, nothing hashed; with `drop_behind`, sequential read-ahead,
    and each chunk dropped from the cache after it is read."""
    fd = os.open(path, os.O_RDONLY | open_flags)
    if drop_behind:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_SEQUENTIAL)
    offset = 0
    while True:
        count = os.preadv(fd, [buffer], offset)
        if drop_behind:
            os.posix_fadvise(fd, offset, count, os.POSIX_FADV_DONTNEED)
        offset += count
        if count < ChunkSize:
            break
    os.close(fd)


def _read_pass_seconds(path, open_flags, drop_behind):
    """One timed pass over the file into page-aligned memory (see _read_all)."""
    buffer = mmap.mmap(-1, ChunkSize)
    start = time.perf_counter()
    _read_all(path, open_flags, drop_behind, buffer)
    seconds = time.perf_counter() - start
    buffer.close()
    return seconds


def read_at_once_seconds(paths, threads, open_flags=0, drop_behind=False):
    """Seconds for `threads` threads to read all the files, each thread its share of whole files one after the
    other in 2 MiB reads into memory of its own, nothing hashed. The reads run without the interpreter's lock."""
    shares = [paths[index::threads] for index in range(threads)]
    buffers = [mmap.mmap(-1, ChunkSize) for _ in range(threads)]
    failures = []

    def read_share(share, buffer):
        try:
            for path in share:
                _read_all(path, open_flags, drop_behind, buffer)
        except OSError as error:
            failures.append(error)

    workers = [threading.Thread(target=read_share, args=(share, buffer)) for share, buffer in zip(shares, buffers)]
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    seconds = time.perf_counter() - start
    for buffer in buffers:
        buffer.close()
    if failures:
        raise failures[0]
    return seconds


def direct_read_seconds(path):
    """One pass of 2 MiB O_DIRECT reads over the file."""
    return _read_pass_seconds(path, os.O_DIRECT, drop_behind=False)


def buffered_drop_read_seconds(path):
    """One pass of 2 MiB buffered reads with sequential read-ahead, each chunk dropped from the cache after."""
    return _read_pass_seconds(path, 0, drop_behind=True)


def hash_ceiling_seconds(program, megabytes, threads=1, algorithm=None):
    """Seconds per GiB for each algorithm (or `algorithm` alone), hashing 2 MiB buffers in memory through the
    programs' hash service; with several threads, each hashing `megabytes` at the same time, per GiB of all they
    hashed."""
    only = [algorithm] if algorithm else []
    output = subprocess.run([program, str(megabytes), str(threads)] + only, capture_output=True, text=True,
                            check=True).stdout
    result = {}
    for line in output.splitlines():
        name, total, seconds = line.split()
        result[name] = float(seconds) * (1 << 30) / int(total)
    return result


def measure_limits(workloads, options, context):
    """The hash ceiling of each algorithm (seconds per GiB, one core); for the large file the disk's direct read
    time; for the many large files their read times, all read at once, and the hash ceiling of as many cores
    hashing at once."""
    log("measuring the hash ceiling and the read bandwidth")
    ceiling = os.path.join(options.build_dir, "bench", "hash_ceiling")
    large = workloads["large"].names[0] if "large" in workloads else None
    many = workloads["many"].files if "many" in workloads else []
    readers = min(len(many), usable_cpus())
    per_gib = {"sha1": [], "md5": []}
    per_gib_at_once = {"sha1": [], "md5": []}
    direct, buffered_cold = [], []
    many_reads = {"cold": [], "buffered": [], "hot": []}
    megabytes = min(max(options.large_mib if large else 0, (options.many_mib * options.many_count) if many else 0),
                    1024)
    for _ in range(options.repeats):
        for name, seconds in hash_ceiling_seconds(ceiling, megabytes).items():
            per_gib[name].append(seconds)
        if large:
            direct.append(direct_read_seconds(large))
            make_cold([large], context["drop_all"], context["keep_warm"])
            buffered_cold.append(buffered_drop_read_seconds(large))
        if many:
            for name, seconds in hash_ceiling_seconds(ceiling, options.many_mib, readers).items():
                per_gib_at_once[name].append(seconds)
            many_reads["cold"].append(read_at_once_seconds(many, readers, os.O_DIRECT))
            make_cold(many, context["drop_all"], context["keep_warm"])
            many_reads["buffered"].append(read_at_once_seconds(many, readers, drop_behind=True))
            make_hot(many)
            many_reads["hot"].append(read_at_once_seconds(many, readers))
    limits = {"hash_per_gib": {name: statistics.median(values) for name, values in per_gib.items()}}
    if large:
        device = device_read_seconds(options, large)
        limits.update({"hash": {name: seconds * options.large_mib / 1024
                                for name, seconds in limits["hash_per_gib"].items()},
                       "direct": statistics.median(direct), "buffered": statistics.median(buffered_cold),
                       "device": statistics.median(device) if device else None})
    if many:
        limits["many"] = {"readers": readers,
                          "hash_per_gib_at_once": {name: statistics.median(values)
                                                   for name, values in per_gib_at_once.items()},
                          "reads": {kind: statistics.median(values) for kind, values in many_reads.items()}}
    return limits


def large_limit(limits, large_mib, algorithm, per_gib=None):
    """The least time the large file can take: max(its hash time, its direct read time), in seconds; the hash rate
    `per_gib` seconds per GiB, or the one measured before the rows."""
    per_gib = per_gib or limits["hash_per_gib"][algorithm]
    return max(per_gib * large_mib / 1024, limits["direct"])


def many_limit(limits, workload, state, algorithm, per_gib=None):
    """The least time the many large files can take: max(their read time, bytes / (min(files, CPUs) x one core's
    hash rate)), as (limit, read time, hash time) in seconds; the hash rate `per_gib` seconds per GiB, or the one
    measured before the rows. Read time: cold, all the files read at once, the faster of 2 MiB O_DIRECT reads and
    buffered reads with read-ahead, each chunk dropped after (with several files at once the kernel's read-ahead
    keeps more of the disk busy than one direct read per file); cached, the same with buffered reads of the cached
    pages."""
    many = limits["many"]
    reads = many["reads"]
    read = min(reads["cold"], reads["buffered"]) if state == "cold" else reads["hot"]
    per_gib = per_gib or limits["hash_per_gib"][algorithm]
    hashing = workload.total_bytes / (1 << 30) * per_gib / many["readers"]
    return max(read, hashing), read, hashing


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
