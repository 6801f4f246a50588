"""Cases for the command line, digest printing, per-file failures and exit statuses."""

import random

from harness import MiB, Case, digest_line

TOOLS = ("corvane", "tildry")
LABELS = {"corvane": "SHA1", "tildry": "MD5"}


def usage(tool, version):
    label = LABELS[tool]
    return (
        f"[ {tool} ] Version {version} - print or check {label} checksums.\n"
        "\n"
        f"To calculate and print {label} value of files:\n"
        "\n"
        f"  % {tool} [-b] file [file2 ...]\n"
        "\n"
        "   Reading from stdin is not supported.\n"
        "   Each input file is processed as a binary file. (A text mode option, -t, is\n"
        "   not supported, and -b option is always specified.)\n"
        "\n"
        "Same as previous case, but to feed filename list with a text file:\n"
        "\n"
        f"  % {tool} -l [list-file list-file2 ...]\n"
        "\n"
        "   The list-files must be one-filename-per-one-line style.\n"
        "   If no list-file specified or '-' specified, stdin is used for input.\n"
        "\n"
        "To check hash file:\n"
        "\n"
        f"  % {tool} -c [checksum-file checksum-file2 ...]\n"
        "\n"
        "   The checksum-files must hold one digest line per file.\n"
        "   If no checksum-file specified or '-' specified, stdin is used for input.\n"
        "\n"
        "To print this message:\n"
        "\n"
        f"  % {tool} --help\n"
        "\n"
        "Exit with status 0      => no error occurred.\n"
        "                 1      => some open/read/hash-check failed.\n"
        "                 others => some error occurred.\n"
    ).encode()


def missing(tool, name):
    return f"{tool}: {name}: No such file or directory\n".encode()


# The FIPS 180 and RFC 1321 example messages.
TEST_VECTORS = [
    b"",
    b"a",
    b"abc",
    b"message digest",
    b"abcdefghijklmnopqrstuvwxyz",
    b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
    b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
    b"1234567890" * 8,
]

# Sizes around the 2 MiB chunk boundaries, where the last-chunk rule decides.
BOUNDARY_SIZES = [0, 1, 2 * MiB - 1, 2 * MiB, 2 * MiB + 1, 4 * MiB, 32 * MiB + 7]


def cases(version):
    generator = random.Random(20261220)
    found = []
    for tool in TOOLS:
        found += [
            # The usage of a bare call goes out before standard output is switched to binary mode.
            Case(f"{tool} no arguments prints usage", tool, [], stdout=usage(tool, version),
                 windows={"stdout": usage(tool, version).replace(b"\n", b"\r\n")}),
            Case(f"{tool} -b alone does nothing", tool, ["-b"]),
            Case(f"{tool} -B file", tool, ["-B", "a"], files={"a": b"abc"}, stdout=digest_line(tool, "a", b"abc")),
            Case(f"{tool} missing file", tool, ["nope"], stderr=missing(tool, "nope"), status=1),
            Case(f"{tool} directory fails at open", tool, ["sub"], files={"sub": None},
                 stderr=f"{tool}: sub: Is a directory\n".encode(), status=1),
        ]
        for spelling in ("--help", "--HELP", "--Help"):
            found.append(Case(f"{tool} {spelling} prints usage", tool, [spelling, "a"], stdout=usage(tool, version)))
        for index, vector in enumerate(TEST_VECTORS):
            found.append(Case(f"{tool} test vector {index}", tool, ["v"], files={"v": vector},
                              stdout=digest_line(tool, "v", vector)))
        sized = {f"s{size}": generator.randbytes(size) for size in BOUNDARY_SIZES}
        found.append(Case(f"{tool} files around chunk boundaries", tool, list(sized), files=sized,
                          stdout=b"".join(digest_line(tool, name, data) for name, data in sized.items())))

    many = {f"f{index:03}": generator.randbytes(generator.choice([0, 1, 100, 5000])) for index in range(200)}
    order = sorted(many, key=lambda _: generator.random())
    found += [
        Case("many files keep their order", "corvane", order, files=many,
             stdout=b"".join(digest_line("corvane", name, many[name]) for name in order)),
        Case("later options are names", "corvane", ["a", "--help", "-c"], files={"a": b"x"},
             stdout=digest_line("corvane", "a", b"x"),
             stderr=missing("corvane", "--help") + missing("corvane", "-c"), status=1),
        Case("dash is a plain name that is missing", "corvane", ["-"], stderr=missing("corvane", "-"), status=1),
        Case("dash is a plain name of a file", "tildry", ["-"], files={"-": b"dash"},
             stdout=digest_line("tildry", "-", b"dash")),
        # Windows names cannot hold control characters such as the tab.
        Case("names with blanks are taken whole", "corvane", ["a b\tc"], files={"a b\tc": b"blank"},
             stdout=digest_line("corvane", "a b\tc", b"blank"),
             windows={"stdout": b"", "stderr": b"corvane: a b\tc: Invalid argument\r\n", "status": 1}),
        Case("a missing file among good ones fails the run", "tildry", ["a", "nope", "b"],
             files={"a": b"1", "b": b"2"},
             stdout=digest_line("tildry", "a", b"1") + digest_line("tildry", "b", b"2"),
             stderr=missing("tildry", "nope"), status=1),
        Case("a file that opens but cannot be read", "corvane", ["/proc/self/mem"],
             stderr=b"corvane: /proc/self/mem: File read error\n", status=1, posix_only=True),
        # The device is opened by the test, so a Windows build run under wine meets it as well.
        Case("a full standard output is a fatal error", "corvane", ["a"], files={"a": b"x"},
             stdout_path="/dev/full", stderr=b"corvane: write error on standard output\n", status=-1),
        Case("usage on a full standard output", "tildry", ["--help"], stdout_path="/dev/full",
             stderr=b"tildry: write error on standard output\n", status=-1),
    ]
    return found
