"""Cases for names beyond ASCII, on the command line and in list and checksum files as users bring them: UTF-8,
UTF-8 and UTF-16 behind byte-order marks, the old Windows code page; and checksum files that verify nothing."""

from harness import Case, digest, digest_line

TOOLS = ("corvane", "tildry")
ALGORITHMS = {"corvane": "SHA-1", "tildry": "MD5"}

# CJK, an emoji (a surrogate pair in UTF-16), a fullwidth letter, Greek with a blank and Latin-1.
NAMES = ["\u6d4b\u8bd5.txt", "\U0001F600.txt", "\uff41.txt", "\u03a9mega \u00fc.bin", "caf\u00e9.txt"]
# What a code page's "best fit" makes of some of them: other names, which must never be opened in their place.
BEST_FIT_TWINS = {"\uff41.txt": "a.txt", "\u03a9mega \u00fc.bin": "Omega \u00fc.bin", "caf\u00e9.txt": "cafe.txt"}


def contents():
    files = {name: f"content of {name}\n".encode() for name in NAMES}
    files.update({twin: f"the twin {twin}\n".encode() for twin in BEST_FIT_TWINS.values()})
    return files


def utf16(text, mark_and_order):
    """UTF-16 text behind its mark, CR LF line ends as Windows writes them."""
    text = text.replace("\n", "\r\n")
    return b"\xff\xfe" + text.encode("utf-16-le") if mark_and_order == "le" else b"\xfe\xff" + text.encode("utf-16-be")


def no_line(tool, label):
    return f"{tool}: {label}: no {ALGORITHMS[tool]} checksum line\n".encode()


def cases():
    files = contents()
    found = []
    for tool in TOOLS:
        lines = b"".join(digest_line(tool, name, files[name]) for name in NAMES)
        verdicts = b"".join(f"{name}: OK\n".encode() for name in NAMES)
        listed = "".join(name + "\n" for name in NAMES)
        sums = lines.decode()
        found += [
            Case(f"{tool} names in many scripts on the command line, each hashed as itself", tool, NAMES,
                 files=files, stdout=lines),
            Case(f"{tool} a UTF-8 list made on Linux", tool, ["-l", "list"], files={**files, "list": listed.encode()},
                 stdout=lines),
            Case(f"{tool} a UTF-8 checksum file made on Linux", tool, ["-c", "sums"],
                 files={**files, "sums": lines}, stdout=verdicts),
            Case(f"{tool} a list behind the UTF-8 mark", tool, ["-l", "list"],
                 files={**files, "list": b"\xef\xbb\xbf" + listed.encode()}, stdout=lines),
            Case(f"{tool} a checksum file behind the UTF-8 mark", tool, ["-c", "sums"],
                 files={**files, "sums": b"\xef\xbb\xbf" + lines}, stdout=verdicts),
            Case(f"{tool} a UTF-16LE list with its mark", tool, ["-l", "list"],
                 files={**files, "list": utf16(listed, "le")}, stdout=lines),
            Case(f"{tool} a UTF-16LE checksum file with its mark, as PowerShell 5.1 writes one", tool, ["-c", "sums"],
                 files={**files, "sums": utf16(sums, "le")}, stdout=verdicts),
            Case(f"{tool} a UTF-16BE checksum file with its mark, from standard input", tool, ["-c"],
                 files=files, stdin=utf16(sums, "be"), stdout=verdicts),
            Case(f"{tool} an empty standard input verifies nothing", tool, ["-c"], stderr=no_line(tool, "stdin"),
                 status=1),
        ]
    # The best-fit twin must never stand in for a name that is missing.
    for name, twin in BEST_FIT_TWINS.items():
        found.append(Case(f"a missing {name!r} is missing, though {twin!r} is there", "corvane", [name],
                          files={twin: b"twin"}, stderr=f"corvane: {name}: No such file or directory\n".encode(),
                          status=1))

    # Names in the old Windows code page (1252 here, wine's for a UTF-8 locale): Windows opens them by the
    # characters that code page gives them and echoes their bytes; on POSIX they are other bytes, other names.
    old_names = ["caf\u00e9.txt", "\u03a9mega \u00fc.bin"]
    in_1252 = [name.encode("cp1252", errors="ignore") for name in old_names]
    in_1252[1] = "Omega \u00fc.bin".encode("cp1252")  # Greek has no place in 1252: a Latin-1 name then
    old_files = {"caf\u00e9.txt": b"cafe", "Omega \u00fc.bin": b"omega"}
    old_data = [b"cafe", b"omega"]
    old_sums = b"".join(f"{digest('corvane', data)} *".encode() + name + b"\r\n" for name, data in zip(in_1252, old_data))
    found += [
        Case("a list in the old code page", "corvane", ["-l", "list"],
             files={**old_files, "list": b"".join(name + b"\r\n" for name in in_1252)},
             stderr=b"".join(b"corvane: " + name + b": No such file or directory\n" for name in in_1252), status=1,
             windows={"stdout": b"".join(f"{digest('corvane', data)} *".encode() + name + b"\n"
                                         for name, data in zip(in_1252, old_data)),
                      "stderr": b"", "status": 0}),
        Case("a checksum file in the old code page", "corvane", ["-c", "sums"],
             files={**old_files, "sums": old_sums},
             stdout=b"".join(name + b": FAILED open\n" for name in in_1252),
             stderr=b"corvane: WARNING: 2 of 2 listed files could not be opened\n", status=1,
             windows={"stdout": b"".join(name + b": OK\n" for name in in_1252), "stderr": b"", "status": 0}),
    ]

    # Nothing verified is no success; one good line keeps the verdicts' rule.
    md5_lines = digest_line("tildry", "a", b"a")
    sha1_line = digest_line("corvane", "a", b"a")
    found += [
        Case("lines of another digest verify nothing", "corvane", ["-c", "downloaded.md5"],
             files={"a": b"a", "downloaded.md5": md5_lines},
             stderr=b"corvane: unknown format line in downloaded.md5: " + md5_lines + no_line("corvane", "downloaded.md5"),
             status=1),
        Case("a UTF-16 checksum file of another digest verifies nothing", "corvane", ["-c", "sums"],
             files={"a": b"a", "sums": utf16(md5_lines.decode(), "le")},
             stderr=b"corvane: unknown format line in sums: " + md5_lines[:-1] + b"\r\n" + no_line("corvane", "sums"),
             status=1,
             windows={"stderr": b"corvane: unknown format line in sums: " + md5_lines.replace(b"\n", b"\r\n")
                      + no_line("corvane", "sums").replace(b"\n", b"\r\n")}),
        Case("an empty checksum file beside a good one still fails the run", "corvane", ["-c", "empty", "sums"],
             files={"a": b"a", "empty": b"", "sums": sha1_line}, stdout=b"a: OK\n",
             stderr=no_line("corvane", "empty"), status=1),
        Case("one good line among others of unknown format keeps the verdicts' status", "corvane", ["-c", "sums"],
             files={"a": b"a", "sums": md5_lines + sha1_line}, stdout=b"a: OK\n",
             stderr=b"corvane: unknown format line in sums: " + md5_lines),
    ]
    return found
