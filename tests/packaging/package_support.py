"""What the packaging checks share: the programs, the known file and its digest lines, and running commands."""

import hashlib
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from driver import SKIPPED, TOOLS, skip  # noqa: E402,F401

ALGORITHMS = {"corvane": "sha1", "tildry": "md5"}
KNOWN_NAME = "abc.txt"
KNOWN_CONTENT = b"abc"


def expected_line(tool):
    return f"{hashlib.new(ALGORITHMS[tool], KNOWN_CONTENT).hexdigest()} *{KNOWN_NAME}\n".encode()


def write_known_file(folder):
    with open(os.path.join(folder, KNOWN_NAME), "wb") as known:
        known.write(KNOWN_CONTENT)


def problems_of_known_digests(command_of_tool, folder, **options):
    """Runs each program on the known file in folder; command_of_tool(tool) gives the command that starts it."""
    problems = []
    for tool in TOOLS:
        done = run([*command_of_tool(tool), KNOWN_NAME], cwd=folder, **options)
        if (done.returncode, done.stdout, done.stderr) != (0, expected_line(tool), b""):
            problems.append(f"{tool} {KNOWN_NAME}: status {done.returncode}, output {done.stdout!r}, "
                            f"errors {done.stderr!r}; expected {expected_line(tool)!r}")
    return problems


def run(command, timeout=60, **options):
    """Runs a command and captures its output; a hang ends as an exception naming the command."""
    return subprocess.run(command, capture_output=True, timeout=timeout, **options)


def project_version(build):
    """The version that project() gave the build in this folder."""
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", cache.read(), re.MULTILINE).group(1)


def windows_zip(build):
    """The Windows zip CPack leaves in the cross build folder: the folder its files are under, and its path."""
    folder = f"corvane-{project_version(build)}-win64"
    return folder, os.path.join(build, f"{folder}.zip")


def verdict(problems, summary):
    """Prints each problem, or the summary when there is none; returns the status a check ends with."""
    for problem in problems:
        print(problem)
    if not problems:
        print(summary)
    return 1 if problems else 0
