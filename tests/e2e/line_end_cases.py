"""Cases for line ends and names: redirected output, CR LF and text mode in list and checksum input, long names."""

from core_cases import usage
from harness import Case, digest, digest_line


def unknown_line(tool, label, text):
    return f"{tool}: unknown format line in {label}: ".encode() + text


def cases(version):
    one, two = b"first\r\nfile\n", b"second file"
    found = []
    for tool in ("corvane", "tildry"):
        lines = digest_line(tool, "a", one) + digest_line(tool, "b", two)
        crlf_sums = lines.replace(b"\n", b"\r\n")
        bare_digits = digest(tool, one).encode() + b"\r\n"
        algorithm = {"corvane": "SHA-1", "tildry": "MD5"}[tool]

        def nothing_in(label):
            return f"{tool}: {label}: no {algorithm} checksum line\n".encode()
        found += [
            Case(f"{tool} redirected digest lines end in LF only", tool, ["a", "b"], files={"a": one, "b": two},
                 stdout_path="out", stdout=lines),
            Case(f"{tool} redirected help ends lines in LF only", tool, ["--HELP"], stdout_path="out",
                 stdout=usage(tool, version)),
            Case(f"{tool} redirected verdicts end in LF only", tool, ["-c", "sums"],
                 files={"a": one, "b": two, "sums": lines}, stdout_path="out", stdout=b"a: OK\nb: OK\n"),
            Case(f"{tool} checksum file with CR LF", tool, ["-C", "sums"],
                 files={"a": one, "b": two, "sums": crlf_sums}, stdout=b"a: OK\nb: OK\n"),
            Case(f"{tool} checksum lines with CR LF from standard input", tool, ["-c"],
                 files={"a": one, "b": two}, stdin=crlf_sums, stdout=b"a: OK\nb: OK\n"),
            Case(f"{tool} list file with CR LF", tool, ["-L", "list"],
                 files={"a": one, "b": two, "list": b"a\r\n\r\nb\r\n"}, stdout=lines),
            Case(f"{tool} list with CR LF from standard input", tool, ["-l", "-"],
                 files={"a": one, "b": two}, stdin=b"a\r\nb\r\n", stdout=lines),
            # Digits and CR LF alone: as read in text mode the CR is gone, so the line is one character short
            # and is reported with its line end. Either way nothing is left to verify.
            Case(f"{tool} digits and CR LF alone", tool, ["-c", "sums"], files={"sums": bare_digits},
                 stderr=unknown_line(tool, "sums", bare_digits[:-2]) + nothing_in("sums"), status=1,
                 windows={"stderr": unknown_line(tool, "sums", bare_digits) + nothing_in("sums").replace(b"\n", b"\r\n")}),
            Case(f"{tool} digits and CR LF alone from standard input", tool, ["-c"], stdin=bare_digits,
                 stderr=unknown_line(tool, "stdin", bare_digits[:-2]) + nothing_in("stdin"), status=1,
                 windows={"stderr": unknown_line(tool, "stdin", bare_digits)
                          + nothing_in("stdin").replace(b"\n", b"\r\n")}),
        ]
    # In text mode a Ctrl-Z ends the input, as Windows text files have it.
    sums = digest_line("corvane", "a", one) + b"\x1a" + digest_line("corvane", "b", two)
    # A relative name of 260 characters, and one of 261, each inside folders so that no part exceeds 255.
    folders = "/".join(["d" * 60] * 4) + "/"
    name_260, name_261 = folders + "f" * (260 - len(folders)), folders + "f" * (261 - len(folders))
    found += [
        Case("text ends at Ctrl-Z on Windows", "corvane", ["-c", "sums"], files={"a": one, "b": two, "sums": sums},
             stdout=b"a: OK\n", stderr=unknown_line("corvane", "sums", sums[sums.index(b"\x1a"):]),
             windows={"stderr": b""}),
        Case("text ends at Ctrl-Z on Windows, from standard input", "corvane", ["-l"], files={"a": one},
             stdin=b"a\n\x1ab\n", stdout=digest_line("corvane", "a", one),
             stderr=b"corvane: \x1ab: No such file or directory\n", status=1, windows={"stderr": b"", "status": 0}),
        Case("names with spaces are taken whole", "tildry", [" a  b c"], files={" a  b c": two},
             stdout=digest_line("tildry", " a  b c", two)),
        # Windows refuses "*" as an invalid name, which its C runtime calls an invalid argument.
        Case("wildcards are names, not patterns", "corvane", ["*"], files={"a": one},
             stderr=b"corvane: *: No such file or directory\n", status=1,
             windows={"stderr": b"corvane: *: Invalid argument\r\n"}),
        # The programs declare themselves long-path aware, so Windows 10 and 11 with long paths enabled open
        # both names. Wine ignores that declaration; its limit of 260 characters is that of the narrow calls,
        # and the programs give it every name through the wide ones, which take both.
        Case("a name of 260 characters opens under wine, its full path longer", "corvane", [name_260],
             files={name_260: two}, stdout=digest_line("corvane", name_260, two)),
        Case("a name of 261 characters opens under wine through the wide calls", "corvane", [name_261],
             files={name_261: two}, stdout=digest_line("corvane", name_261, two)),
    ]
    return found
