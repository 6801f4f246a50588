"""Cases for bad inputs and a hostile standard output: list and checksum files that cannot be read, hold NUL
bytes, binary garbage or very long lines, a list of very many names, standard output closed."""

import random

from harness import Case, digest, digest_line

LongLine = 100_000
ManyNames = 100_000
# Each open costs wine about a third of a millisecond: the full list would take half a minute there, several
# on a busy machine, and the Windows leg must stay well inside its time.
ManyNamesUnderWine = 5_000


def missing(tool, name):
    return f"{tool}: ".encode() + name + b": No such file or directory\n"


def unknown(tool, label, line):
    return f"{tool}: unknown format line in {label}: ".encode() + line


def list_names(content):
    """The names a list holds: each line less its line feed and one carriage return, empty ones skipped."""
    names = []
    for line in content.split(b"\n"):
        line = line[:-1] if line.endswith(b"\r") else line
        if line:
            names.append(line)
    return names


def lines_as_read(content):
    """The lines of `content` split at line feeds only, each with its own line feed."""
    lines = [line + b"\n" for line in content.split(b"\n")]
    lines[-1] = lines[-1][:-1]
    return [line for line in lines if line]


def garbage(generator, size):
    return bytes(generator.randrange(256) for _ in range(size))


def cases(windows=False):
    generator = random.Random(6)
    found = []

    # Each unreadable input the same way in both readers; a directory opens as a stream and fails on reading.
    for option, kind in (("-l", "list"), ("-c", "checksum")):
        found += [
            Case(f"{kind} file that cannot be opened", "corvane", [option, "nothere"],
                 stderr=missing("corvane", b"nothere"), status=1),
            Case(f"{kind} file that is a directory", "tildry", [option, "d"], files={"d": None},
                 stderr=b"tildry: d: Is a directory\n", status=1, posix_only=True),
        ]
    found += [
        Case("list file that is empty", "corvane", ["-l", "empty"], files={"empty": b""}),
        # Nothing verified is no success.
        Case("checksum file that is empty", "corvane", ["-c", "empty"], files={"empty": b""},
             stderr=b"corvane: empty: no SHA-1 checksum line\n", status=1),
    ]

    sha = digest("corvane", b"q")
    list_garbage = garbage(generator, 4000)
    checksum_garbage = garbage(generator, 4000)
    long_name = b"n" * LongLine
    found += [
        Case("list with NUL bytes", "corvane", ["-l", "list"], files={"list": b"a\0b\n\0\nq\n", "q": b"q"},
             stdout=digest_line("corvane", "q", b"q"),
             stderr=missing("corvane", b"a\0b") + missing("corvane", b"\0"), status=1),
        Case("checksum file with NUL bytes", "corvane", ["-c", "sums"], files={"q": b"q",
             "sums": f"{sha} *a\0b\n{sha[:7]}\0{sha[8:]} *q\n{sha} *q\n".encode()},
             stdout=b"a\0b: FAILED open\nq: OK\n",
             stderr=unknown("corvane", "sums", f"{sha[:7]}\0{sha[8:]} *q\n".encode()) +
                    b"corvane: WARNING: 1 of 2 listed files could not be opened\n", status=1),
        # Windows text mode ends the input at a Ctrl-Z byte and folds CR LF, so garbage reads differently there.
        Case("list of binary garbage", "tildry", ["-l", "junk"], files={"junk": list_garbage}, posix_only=True,
             stderr=b"".join(missing("tildry", name) for name in list_names(list_garbage)), status=1),
        Case("checksum file of binary garbage", "tildry", ["-c", "junk"], files={"junk": checksum_garbage},
             posix_only=True,
             stderr=b"".join(unknown("tildry", "junk", line) for line in lines_as_read(checksum_garbage))
                    + b"tildry: junk: no MD5 checksum line\n", status=1),
        Case("list line of 100,000 characters", "corvane", ["-l", "list"], posix_only=True,
             files={"list": long_name + b"\nq\n", "q": b"q"}, stdout=digest_line("corvane", "q", b"q"),
             stderr=b"corvane: " + long_name + b": File name too long\n", status=1),
        Case("checksum lines of 100,000 characters", "corvane", ["-c", "sums"], posix_only=True,
             files={"q": b"q", "sums": f"{sha} *".encode() + long_name + b"\n" + long_name + f"\n{sha} *q\n".encode()},
             stdout=long_name + b": FAILED open\nq: OK\n",
             stderr=unknown("corvane", "sums", long_name + b"\n") +
                    b"corvane: WARNING: 1 of 2 listed files could not be opened\n", status=1),
    ]

    contents = {f"f{index:02}": garbage(generator, generator.choice([0, 1, 70, 3000])) for index in range(100)}
    names = [f"f{generator.randrange(100):02}" for _ in range(ManyNamesUnderWine if windows else ManyNames)]
    found += [
        # Cold, with io_uring refused, each of the names reads its file from the disk again (what a run reads
        # leaves the page cache): 16-19 s on a quiet machine, so the bound leaves room for a busy one.
        Case(f"a list of {len(names):,} names on standard input", "tildry", ["-l"], files=contents, timeout=240,
             stdin="".join(name + "\n" for name in names).encode(),
             stdout=b"".join(digest_line("tildry", name, contents[name]) for name in names)),
        Case("standard output closed", "corvane", ["a"], files={"a": b"x"}, stdout_closed=True,
             stderr=b"corvane: write error on standard output\n", status=-1, posix_only=True),
    ]
    return found
