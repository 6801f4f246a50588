"""Results in work-list order, whatever became of each file, on each stream and on both streams merged."""

import random

from harness import MiB, Case, digest, digest_line

TOOLS = ("corvane", "tildry")
# Still being hashed when the reader comes to the names after it, whose failures must wait behind it.
LargeSize = 40 * MiB


def stdout_line(text):
    return (False, text)


def stderr_line(text):
    return (True, text)


def ordered_case(name, tool, args, lines, status, **options):
    return Case(name, tool, args, status=status, merged=lines,
                stdout=b"".join(text for to_stderr, text in lines if not to_stderr),
                stderr=b"".join(text for to_stderr, text in lines if to_stderr), runs=3, **options)


def cases(windows):
    generator = random.Random(18)
    large = generator.randbytes(LargeSize)
    small = b"small\n"
    secret = b"not for everyone\n"
    files = {"large": large, "adir": None, "small": small, "secret": secret}
    # Under wine the program runs as the user who owns every file: permissions cannot be taken away there.
    names = ["large", "missing", "adir", "small"] if windows else ["large", "missing", "adir", "secret", "small"]
    reasons = {"missing": "No such file or directory", "adir": "Is a directory", "secret": "Permission denied"}
    options = {"files": files, "modes": {"secret": 0o000}, "unprivileged": not windows}
    found = []
    for tool in TOOLS:
        printed = []
        verdicts = []
        for name in names:
            if name in reasons:
                printed.append(stderr_line(f"{tool}: {name}: {reasons[name]}\n".encode()))
                verdicts.append(stdout_line(f"{name}: FAILED open\n".encode()))
            else:
                printed.append(stdout_line(digest_line(tool, name, files[name])))
                verdicts.append(stdout_line(f"{name}: OK\n".encode()))
        failures = len(reasons) - (1 if windows else 0)
        verdicts.append(stderr_line(
            f"{tool}: WARNING: {failures} of {len(names)} listed files could not be opened\n".encode()))
        sums = "".join(f"{digest(tool, files.get(name) or b'')} *{name}\n" for name in names).encode()
        listing = "".join(f"{name}\n" for name in names).encode()
        found += [
            ordered_case(f"{tool} prints results in order, failures included", tool, names, printed, 1,
                         **options),
            ordered_case(f"{tool} prints results of a list in order, failures included", tool, ["-l", "list"],
                         printed, 1, **{**options, "files": {**files, "list": listing}}),
            ordered_case(f"{tool} verifies in order, failures included, the summary last", tool, ["-c", "sums"],
                         verdicts, 1, **{**options, "files": {**files, "sums": sums}}),
        ]
    return found
