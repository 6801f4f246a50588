"""The page cache as tests and the benchmark see and set it: which pages of a file are resident, dropping and
loading them, and whether anything dropped the whole cache meanwhile."""

import ctypes
import os
import time

PageSize = os.sysconf("SC_PAGE_SIZE")
CachestatSystemCall = 451  # x86-64; older kernels answer ENOSYS

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
_libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
_libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_ubyte)]
_MapFailed = ctypes.c_void_p(-1).value


class _CachestatRange(ctypes.Structure):
    _fields_ = [("off", ctypes.c_uint64), ("len", ctypes.c_uint64)]


class _CachestatCounts(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64) for name in
                ("nr_cache", "nr_dirty", "nr_writeback", "nr_evicted", "nr_recently_evicted")]


def resident_pages(path, looks=3):
    """The indexes of the file's pages that are in the page cache. Mapping the file faults nothing in. A page
    the kernel is moving (compaction) shows as absent for a moment, so a few looks are taken together."""
    pages = frozenset()
    for look in range(looks):
        if look:
            time.sleep(0.01)
        pages |= _resident_now(path)
    return pages


def _resident_now(path):
    size = os.path.getsize(path)
    if size == 0:
        return frozenset()
    descriptor = os.open(path, os.O_RDONLY)
    try:
        mapping = _libc.mmap(None, size, 1, 1, descriptor, 0)  # PROT_READ, MAP_SHARED
        if mapping in (None, _MapFailed):
            raise OSError(ctypes.get_errno(), "mmap")
        pages = (size + PageSize - 1) // PageSize
        vector = (ctypes.c_ubyte * pages)()
        try:
            if _libc.mincore(mapping, size, vector) != 0:
                raise OSError(ctypes.get_errno(), "mincore")
        finally:
            _libc.munmap(mapping, size)
        return frozenset(page for page in range(pages) if vector[page] & 1)
    finally:
        os.close(descriptor)


def resident_bytes(paths):
    """Bytes of each file held in the page cache, in one quick look each: cachestat where the kernel has it, else
    mincore on a mapping of the file."""
    result = []
    for path in paths:
        descriptor = os.open(path, os.O_RDONLY)
        try:
            counts = _CachestatCounts()
            if _libc.syscall(CachestatSystemCall, descriptor, ctypes.byref(_CachestatRange(0, 0)),
                             ctypes.byref(counts), 0) != 0:
                return [len(_resident_now(path)) * PageSize for path in paths]
            result.append(counts.nr_cache * PageSize)
        finally:
            os.close(descriptor)
    return result


def page_cache_drops():
    """How many times the whole page cache has been dropped (/proc/sys/vm/drop_caches) since boot."""
    with open("/proc/vmstat") as counters:
        for line in counters:
            key, value = line.split()
            if key == "drop_pagecache":
                return int(value)
    return 0


def can_drop_all_caches():
    return os.access("/proc/sys/vm/drop_caches", os.W_OK)


def drop_all_caches():
    """Writes dirty pages back and drops the whole page cache, for every process on the machine (root only)."""
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as control:
        control.write("3\n")


def evict(path):
    """Drops every page of the file from the page cache."""
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(descriptor, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(descriptor)


def load(path, ranges):
    """Reads exactly the byte ranges [(offset, length)] into the page cache, without read-ahead."""
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(descriptor, 0, 0, os.POSIX_FADV_RANDOM)
        for offset, length in ranges:
            done = 0
            while done < length:
                count = len(os.pread(descriptor, min(1 << 20, length - done), offset + done))
                if count == 0:
                    break
                done += count
    finally:
        os.close(descriptor)


def read_whole(paths, piece=2 * 1024 * 1024):
    """Reads the files through the page cache, so that they are resident (as far as memory allows)."""
    for path in paths:
        with open(path, "rb", buffering=0) as source:
            while source.read(piece):
                pass
