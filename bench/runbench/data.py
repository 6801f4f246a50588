"""The rows' data: files written once into the data folder, the list files, the control files."""

import os
from dataclasses import dataclass, field

from runbench.cache import load_range, make_hot
from runbench.common import ChunkSize, log

def write_random(path, size):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    if size > ChunkSize:
        log(f"writing {path}")
    with open(path, "wb") as target:
        for _ in range(size // ChunkSize):
            target.write(os.urandom(ChunkSize))
        target.write(os.urandom(size % ChunkSize))


def generated_tree(top):
    """A small nested tree of files of many sizes, for smoke runs where no real tree may exist."""
    sizes = [0, 1, 100, 4095, 4096, 4097, 65536, ChunkSize + 1]
    for index in range(60):
        folder = os.path.join(top, f"d{index % 4}", f"e{index % 3}")
        os.makedirs(folder, exist_ok=True)
        write_random(os.path.join(folder, f"file{index:03d}.h"), sizes[index % len(sizes)])
    return top


def regular_files(top):
    """Every regular file under `top` (no symbolic links), in a stable order."""
    found = []
    for folder, subfolders, files in os.walk(top):
        subfolders.sort()
        for name in sorted(files):
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path) and os.access(path, os.R_OK):
                found.append(path)
    return found


@dataclass
class Workload:
    key: str                    # the name --rows selects it by
    description: str
    names: list                 # the names given to the programs, in order
    by_list: bool = True        # ours gets the names in a list file (-l), else as arguments
    missing: list = field(default_factory=list)
    missing_count_only: bool = False
    peer: bool = True
    per_file_peer: bool = False # the table's peer runs one process per file, several at once, beside the serial one
    half_cached: object = None  # brings the chosen half of the files into the cache
    list_file: str = None

    def __post_init__(self):
        self.missing_set = set(self.missing)
        self.files = [name for name in self.names if name not in self.missing_set]
        # In whole pages, as the page cache holds them.
        page = os.sysconf("SC_PAGE_SIZE")
        self.total_bytes = sum(-(-os.path.getsize(path) // page) * page for path in self.files)


def sized(count, unit):
    return f"{count:,} x {unit}"


def build_workloads(options, folder, chosen):
    """The rows' data, written once into `folder` (the tree excepted), only for the rows chosen."""
    wanted = {key for key, _ in chosen}
    workloads = {}
    small = []
    if wanted & {"small", "missing"}:
        os.makedirs(os.path.join(folder, "small"), exist_ok=True)
        small = [os.path.join(folder, "small", f"f{index:05d}") for index in range(options.small_count)]
        for path in small:
            write_random(path, 4096)
    if "large" in wanted:
        large = os.path.join(folder, f"large-{options.large_mib << 20}.bin")
        write_random(large, options.large_mib << 20)
        half = (os.path.getsize(large) // 2) // ChunkSize * ChunkSize + 4096 * 3
        workloads["large"] = Workload("large", f"one file of {options.large_mib} MiB, random bytes, given as an "
                                      "argument; half: its first half cached before the run",
                                      [large], by_list=False, half_cached=lambda files: load_range(files[0], 0, half))
    if "many" in wanted:
        os.makedirs(os.path.join(folder, "many"), exist_ok=True)
        names = [os.path.join(folder, "many", f"f{index}") for index in range(options.many_count)]
        for path in names:
            write_random(path, options.many_mib << 20)
        workloads["many"] = Workload("many", f"{sized(options.many_count, f'{options.many_mib} MiB')} files of random "
                                     "bytes; the peer is one process per file, as many at once as there are CPUs "
                                     "(printf '%s\\n' names | xargs -P CPUs -n 1 openssl dgst), measured beside the "
                                     "serial peer (one openssl dgst over every name): ours, per-file peer, serial "
                                     "peer, ours, ...", names, per_file_peer=True)
    if "small" in wanted:
        workloads["small"] = Workload("small", f"{sized(options.small_count, '4 KiB')} files; half: every other one "
                                      "cached before the run", small, half_cached=lambda files: make_hot(files[0::2]))
    if "tree" in wanted:
        top = options.tree or (generated_tree(os.path.join(folder, "tree")) if options.smoke else "/usr/include")
        if not os.path.isdir(top):
            raise SystemExit(f"run-bench: the tree {top} does not exist (choose one with --tree)")
        files = regular_files(top)
        total = sum(os.path.getsize(path) for path in files)
        workloads["tree"] = Workload("tree", f"every regular file under {top}: {len(files):,} files, "
                                     f"{total / 1e6:.0f} MB", files)
    if "missing" in wanted:
        names = [os.path.join(folder, "small", f"missing-f{index:05d}") if index % 10 == 9 else path
                 for index, path in enumerate(small)]
        workloads["missing"] = Workload("missing", f"the {options.small_count:,} small files' list with "
                                        "every tenth name replaced by one that does not exist", names,
                                        missing=names[9::10])
    if "mixed" in wanted:
        os.makedirs(os.path.join(folder, "mixed"), exist_ok=True)
        count = options.small_count // 2
        big_mib = [1, 3, 5] if options.smoke else [10, 25, 50, 100]
        names = []
        for index in range(count):
            slot = (index * (len(big_mib) + 1)) // count
            if index and slot != ((index - 1) * (len(big_mib) + 1)) // count:
                path = os.path.join(folder, "mixed", f"big{slot}-{big_mib[slot - 1]}MiB")
                write_random(path, big_mib[slot - 1] << 20)
                names.append(path)
            path = os.path.join(folder, "mixed", f"m{index:05d}")
            write_random(path, 4096)
            names.append(path)
        workloads["mixed"] = Workload("mixed", f"{sized(count, '4 KiB')} files with files of "
                                      f"{', '.join(map(str, big_mib))} MiB spread among them", names)
    if "names" in wanted:
        # Each name is 52 characters long and lies in a folder that does not exist.
        names = [f"/nonexistent-run-bench/{index:029d}" for index in range(options.names_count)]
        workloads["names"] = Workload("names", f"{options.names_count:,} names of 52 characters, all missing "
                                      "(ours only)", names, missing=names, missing_count_only=True, peer=False)
    os.sync()
    return workloads


def control_files(folder, smoke):
    """Files cached beside a half-cached run's own and never read by it: what they lose meanwhile, the system took."""
    os.makedirs(os.path.join(folder, "control"), exist_ok=True)
    paths = [os.path.join(folder, "control", f"c{index:04d}") for index in range(50 if smoke else 1000)]
    for path in paths:
        write_random(path, 4096)
    paths.append(os.path.join(folder, "control", "large"))
    write_random(paths[-1], (4 if smoke else 64) << 20)
    os.sync()
    return paths


def write_list_files(workloads, folder):
    for workload in workloads.values():
        if workload.by_list:
            workload.list_file = os.path.join(folder, f"{workload.key}.list")
            with open(workload.list_file, "wb") as target:
                target.write(b"".join(os.fsencode(name) + b"\n" for name in workload.names))


def list_folder(data_folder):
    """A folder in memory for the list files, so that dropping the caches costs ours nothing the peer, whose
    names arrive as arguments, does not pay too."""
    shared = "/dev/shm"
    base = shared if os.path.isdir(shared) and os.access(shared, os.W_OK) else data_folder
    folder = os.path.join(base, f"run-bench-{os.getpid()}")
    os.makedirs(folder)
    return folder
