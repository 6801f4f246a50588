"""Cases for list files, checksum files and verification."""

from harness import Case, digest, digest_line

TOOLS = ("corvane", "tildry")


def missing(tool, name):
    return f"{tool}: {name}: No such file or directory\n".encode()


def unknown(tool, label, text):
    return f"{tool}: unknown format line in {label}: ".encode() + text


def cases():
    good, other = b"good content", b"other content"
    found = []
    for tool in TOOLS:
        hexed = digest(tool, good).encode()
        # Names that the digest line's format must carry back unchanged: runs of blanks, a folder; on POSIX
        # also a leading asterisk, a tab and a trailing blank, which Windows names cannot hold.
        portable = {"a": good, "with  two spaces": b"", "sub/c": b"c" * 5000}
        posix = {**portable, "*star": b"star", "tab\tname ": other}
        for names, posix_only in ((portable, False), (posix, True)):
            sums = b"".join(digest_line(tool, name, data) for name, data in names.items())
            found.append(Case(f"{tool} round trip of its own digest lines through -c ({len(names)} names)", tool,
                              ["-c", "sums"], files={**names, "sums": sums}, posix_only=posix_only,
                              stdout=b"".join(f"{name}: OK\n".encode() for name in names)))
        sums = b"".join(digest_line(tool, name, data) for name, data in portable.items())
        verdicts = b"".join(f"{name}: OK\n".encode() for name in portable)
        listed = b"".join(name.encode() + b"\n" for name in portable)
        found += [
            Case(f"{tool} -l with no list file reads standard input", tool, ["-l"], files=portable, stdin=listed,
                 stdout=sums),
            Case(f"{tool} -l - reads standard input", tool, ["-l", "-"], files=portable, stdin=listed,
                 stdout=sums),
            Case(f"{tool} -c with no checksum file reads standard input", tool, ["-c"], files=portable,
                 stdin=sums, stdout=verdicts),
            Case(f"{tool} -c - reads standard input", tool, ["-c", "-"], files=portable, stdin=sums,
                 stdout=verdicts),
            Case(f"{tool} unknown format lines on standard input are labelled stdin", tool, ["-c"],
                 files={"a": good}, stdin=hexed + b"\n" + hexed + b" *a\n" + hexed + b" \r\n",
                 stdout=b"a: OK\n",
                 stderr=unknown(tool, "stdin", hexed + b"\n") + unknown(tool, "stdin", hexed + b" ")),
            Case(f"{tool} one match and one mismatch", tool, ["-c", "sums"],
                 files={"a": good, "b": other, "sums": digest_line(tool, "a", good) + digest_line(tool, "b", good)},
                 stdout=b"a: OK\nb: FAILED\n",
                 stderr=f"{tool}: WARNING: 1 of 2 computed checksum did NOT match\n".encode(), status=1),
            Case(f"{tool} a mistyped checksum file fails the run", tool, ["-c", "sums.txt"], files={"sums": sums},
                 stderr=missing(tool, "sums.txt"), status=1),
        ]

    expected = digest("corvane", good)

    def line_of(name):
        return f"{expected} *{name}\n".encode()

    bad_digit = b"x" + line_of("a")[1:]
    long_name = "n" * 10000
    # A real name of about 4,000 bytes: nested folders, each name well under the system's limit.
    deep_folder = "/".join(["d" * 200] * 19)
    deep_name = deep_folder + "/file"
    found += [
        Case("lines in other accepted layouts verify", "corvane", ["-c", "sums"],
             files={"a": good, "b b": good, "c": good, "d": other,
                    "sums": f"{expected.upper()}  a\r\n{expected}\t\tb b\r\n{expected}c\n{expected} *d".encode()},
             stdout=b"a: OK\nb b: OK\nc: OK\nd: FAILED\n",
             stderr=b"corvane: WARNING: 1 of 4 computed checksum did NOT match\n", status=1),
        Case("malformed lines are reported once each and leave the status alone", "corvane", ["-c", "sums"],
             files={"a": good, "sums": b"\n" + bad_digit + line_of("a") + expected.encode() + b"z"},
             stdout=b"a: OK\n",
             stderr=unknown("corvane", "sums", b"\n") + unknown("corvane", "sums", bad_digit)
                    + unknown("corvane", "sums", expected.encode() + b"z")),
        Case("a lone asterisk is an empty name that fails to open", "corvane", ["-c", "sums"],
             files={"sums": f"{expected} *\n".encode()}, stdout=b": FAILED open\n",
             stderr=b"corvane: WARNING: 1 of 1 listed files could not be opened\n", status=1),
        Case("list files and standard input in the order given, one list missing", "corvane",
             ["-l", "first", "gone", "-", "second"],
             files={"a": b"1", "b": b"2", "c": b"3", " a": b"4", "first": b"a\n\n a\r\n",
                    "second": b"c"},
             stdin=b"b\r\n",
             stdout=digest_line("corvane", "a", b"1") + digest_line("corvane", " a", b"4")
                    + digest_line("corvane", "b", b"2") + digest_line("corvane", "c", b"3"),
             stderr=missing("corvane", "gone"), status=1),
        Case("checksum files in the order given, one missing", "tildry", ["-c", "one", "gone", "two"],
             files={"a": b"1", "b": b"2",
                    "one": digest_line("tildry", "a", b"1"), "two": digest_line("tildry", "b", b"2")},
             stdout=b"a: OK\nb: OK\n", stderr=missing("tildry", "gone"), status=1),
        Case("the only list file missing fails the run", "tildry", ["-l", "gone"],
             stderr=missing("tildry", "gone"), status=1),
        Case("a checksum file that is a folder is called one", "corvane", ["-c", "sub", "sums"],
             files={"sub": None, "a": good, "sums": line_of("a")}, stdout=b"a: OK\n",
             stderr=b"corvane: sub: Is a directory\n", status=1),
        Case("a list file that may not be read is called so", "tildry", ["-l", "list", "other"], posix_only=True,
             files={"list": b"a\n", "other": b"a\n", "a": good}, modes={"list": 0o000}, unprivileged=True,
             stdout=digest_line("tildry", "a", good), stderr=b"tildry: list: Permission denied\n", status=1),
        Case("a list line of 10,000 characters is one name", "corvane", ["-l", "list"],
             files={"list": long_name.encode() + b"\n" + b"n\n", "n": b"short"},
             stdout=digest_line("corvane", "n", b"short"),
             stderr=f"corvane: {long_name}: File name too long\n".encode(), status=1,
             windows={"stderr": missing("corvane", long_name).replace(b"\n", b"\r\n")}),
        Case("a checksum line of 10,000 characters is one name", "corvane", ["-c", "sums"],
             files={"sums": line_of(long_name) + line_of("n"), "n": good},
             stdout=f"{long_name}: FAILED open\nn: OK\n".encode(),
             stderr=b"corvane: WARNING: 1 of 2 listed files could not be opened\n", status=1),
        Case("a checksum line naming 4,000 bytes verifies that file", "corvane", ["-c", "sums"],
             posix_only=True, files={deep_name: good, "sums": line_of(deep_name)},
             stdout=f"{deep_name}: OK\n".encode()),
        Case("a list line of 4,000 bytes names one file", "tildry", ["-l", "list"], posix_only=True,
             files={deep_name: good, "list": deep_name.encode() + b"\n"},
             stdout=digest_line("tildry", deep_name, good)),
        Case("a NUL in a list line never names the shorter file", "corvane", ["-l", "list"],
             files={"a": good, "list": b"a\0b\n"}, stderr=missing("corvane", "a\0b"), status=1),
        Case("a NUL in a checksum line's name never verifies the shorter file", "corvane", ["-c", "sums"],
             files={"a": good, "sums": line_of("a\0b")}, stdout=b"a\0b: FAILED open\n",
             stderr=b"corvane: WARNING: 1 of 1 listed files could not be opened\n", status=1),
        Case("a NUL among the digits makes the line of unknown format", "corvane", ["-c", "sums"],
             files={"a": good, "sums": expected[:7].encode() + b"\0" + line_of("a")[8:] + line_of("a")},
             stdout=b"a: OK\n",
             stderr=unknown("corvane", "sums", expected[:7].encode() + b"\0" + line_of("a")[8:])),
        Case("a match, a missing and an unreadable file", "corvane", ["-c", "sums"], posix_only=True,
             files={"a": good, "sums": line_of("gone") + line_of("a") + line_of("/proc/self/mem")},
             stdout=b"gone: FAILED open\na: OK\n/proc/self/mem: FAILED read\n",
             stderr=b"corvane: WARNING: 1 of 3 listed files could not be opened\n"
                    b"corvane: WARNING: 2 of 3 listed files could not be read\n", status=1),
        Case("every verified file missing", "corvane", ["-c", "sums"],
             files={"sums": line_of("x") + line_of("y")},
             stdout=b"x: FAILED open\ny: FAILED open\n",
             stderr=b"corvane: WARNING: 2 of 2 listed files could not be opened\n", status=1),
        Case("an empty work list", "corvane", ["-l", "empty"], files={"empty": b""}),
        Case("a checksum file of malformed lines only verifies nothing, and says so", "tildry", ["-c", "sums"],
             files={"sums": b"no\n"}, stderr=unknown("tildry", "sums", b"no\n") + b"tildry: sums: no MD5 checksum line\n",
             status=1),
    ]
    return found
