"""Setting the page cache before a run (cold, hot, half) and measuring what a run left in it."""

import os
import re
import shutil
import subprocess

import pagecache


def resident_per_file(paths):
    """Bytes of each file held in the page cache."""
    return pagecache.resident_bytes(paths)


def resident_share(paths, total_bytes):
    per_file = resident_per_file(paths)
    return None if per_file is None else sum(per_file) / (total_bytes or 1)


def can_drop_all_caches():
    return pagecache.can_drop_all_caches()


def make_cold(paths, drop_all, keep_warm):
    """Takes the files out of the page cache; `keep_warm` (the programs and their libraries) is read back in, so
    that a cold run measures the data, not the loading of the programs."""
    if drop_all:
        pagecache.drop_all_caches()
        make_hot(keep_warm)
        return
    # Without root only the files' own pages can go; their metadata stays cached.
    for path in paths:
        pagecache.evict(path)


def make_hot(paths):
    pagecache.read_whole(paths)


def load_range(path, offset, length):
    """Brings exactly [offset, offset + length) into the page cache (read-ahead off)."""
    pagecache.load(path, [(offset, length)])


def program_files(commands):
    """The executables and the shared libraries they load."""
    files = set()
    for command in commands:
        files.add(os.path.realpath(command))
        if shutil.which("ldd") is None:
            continue
        linked = subprocess.run(["ldd", command], capture_output=True, text=True).stdout
        files.update(os.path.realpath(path) for path in re.findall(r"(/\S+) \(0x", linked))
    return sorted(path for path in files if os.path.isfile(path))
