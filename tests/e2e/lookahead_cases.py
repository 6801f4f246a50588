"""Cases for the files prepared ahead of their turn: a descriptor limit below the look-ahead's reach still
hashes every file, in order, as if they were read one after the other."""

from harness import Case, digest_line

FileCount = 300


def cases():
    result = []
    for tool in ("corvane", "tildry"):
        files = {f"d/f{index:03}": f"content {index}\n".encode() * (index % 7) for index in range(FileCount)}
        names = sorted(files)
        listing = "".join(f"{name}\n" for name in names).encode()
        every_line = b"".join(digest_line(tool, name, files[name]) for name in names)
        # Room for standard streams, the list and a few files: the look-ahead meets the limit at once.
        result.append(Case(f"{tool}: a descriptor limit below the look-ahead fails no file", tool, ["-l", "list"],
                           stdout=every_line, files={**files, "list": listing}, open_files_limit=10,
                           posix_only=True))
    return result
