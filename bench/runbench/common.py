"""What every part of the benchmark uses: the chunk size, where the tree is, and logging."""

import os
import sys

ChunkSize = 2 * 1024 * 1024
RepoRoot = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MemoryFolders = {"tmpfs", "ramfs"}
MissingMessage = b"No such file or directory"


def log(text):
    print(text, file=sys.stderr, flush=True)
