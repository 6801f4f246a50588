"""Cases for list files, checksum files and verification."""

from harness import Case, digest, digest_line


def cases():
    good, other = b"good content", b"other content"
    found = []
    for tool in ("corvane", "tildry"):
        sums = digest_line(tool, "a", good) + digest_line(tool, "b", good)
        found += [
            Case(f"{tool} round trip through -c", tool, ["-c", "sums"], files={"a": good, "b": good, "sums": sums},
                 stdout=b"a: OK\nb: OK\n"),
            Case(f"{tool} one match and one mismatch", tool, ["-c", "sums"],
                 files={"a": good, "b": other, "sums": sums}, stdout=b"a: OK\nb: FAILED\n",
                 stderr=f"{tool}: WARNING: 1 of 2 computed checksum did NOT match\n".encode(), status=1),
        ]
    expected = digest("corvane", good)
    found += [
        Case("a match, a missing and an unreadable file", "corvane", ["-c", "sums"], posix_only=True,
             files={"a": good, "sums": f"{expected} *gone\n{expected} *a\n{expected} */proc/self/mem\n".encode()},
             stdout=b"gone: FAILED open\na: OK\n/proc/self/mem: FAILED read\n",
             stderr=b"corvane: WARNING: 1 of 3 listed files could not be opened\n"
                    b"corvane: WARNING: 2 of 3 listed files could not be read\n", status=1),
        Case("every verified file missing", "corvane", ["-c", "sums"],
             files={"sums": f"{expected} *x\n{expected} *y\n".encode()},
             stdout=b"x: FAILED open\ny: FAILED open\n",
             stderr=b"corvane: WARNING: 2 of 2 listed files could not be opened\n", status=1),
        Case("an empty work list", "corvane", ["-l", "empty"], files={"empty": b""}),
    ]
    return found
