#!/usr/bin/env python3
"""Checks the Windows zip that CPack made in a cross build: exactly the two programs, the README and the licence in
one folder, programs that need only Windows' own libraries and carry their version information and manifest, and
that the unpacked programs hash a known file under wine."""

import argparse
import os
import re
import shutil
import sys
import tempfile
import zipfile

from check_windows_resources import DESCRIPTIONS, problems_of_resources
from package_support import (TOOLS, problems_of_known_digests, project_version, run, verdict, windows_zip,
                             write_known_file)

LICENCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "LICENSE")
# What every Windows machine has; anything else would have to ship in the zip.
SYSTEM_LIBRARIES = {"kernel32.dll", "advapi32.dll", "msvcrt.dll"}


def problems_of_readme(text, version):
    problems = []
    if text.count(b"\n") != text.count(b"\r\n") or not text.endswith(b"\r\n"):
        problems.append("README.txt does not end every line with CR LF")
    first_line = text.split(b"\r\n")[0]
    if version.encode() not in first_line:
        problems.append(f"the first line of README.txt does not name version {version}: {first_line!r}")
    return problems


def problems_of_licence(text):
    with open(LICENCE, "rb") as licence:
        expected = licence.read().replace(b"\n", b"\r\n")
    return [] if text == expected else ["LICENSE.txt is not the source tree's LICENSE with CR LF line ends"]


def problems_of_imports(objdump, program):
    done = run([objdump, "-p", program])
    libraries = {name.lower() for name in re.findall(r"DLL Name: (\S+)", done.stdout.decode())}
    if done.returncode != 0 or not libraries or libraries - SYSTEM_LIBRARIES:
        return [f"{os.path.basename(program)} needs {sorted(libraries - SYSTEM_LIBRARIES)} beyond Windows' own "
                f"libraries (objdump status {done.returncode})"]
    return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the cross build folder, where CPack left the zip")
    parser.add_argument("--runner", required=True, help="the wine loader")
    parser.add_argument("--objdump", default="x86_64-w64-mingw32-objdump")
    options = parser.parse_args()

    version = project_version(options.build)
    folder, package = windows_zip(options.build)
    if not os.path.isfile(package):
        print(f"no package {package}")
        return 1
    expected = {f"{folder}/{tool}.exe" for tool in TOOLS} | {f"{folder}/README.txt", f"{folder}/LICENSE.txt"}
    with zipfile.ZipFile(package) as archive:
        names = set(archive.namelist())
        problems = [f"zip entries: {sorted(names - expected)} unexpected, {sorted(expected - names)} missing"
                    ] if names != expected else []
        if f"{folder}/README.txt" in names:
            problems += problems_of_readme(archive.read(f"{folder}/README.txt"), version)
        if f"{folder}/LICENSE.txt" in names:
            problems += problems_of_licence(archive.read(f"{folder}/LICENSE.txt"))
        # Inside the build folder, so that the programs run under wine from a place the wine prefix can see.
        unpacked = tempfile.mkdtemp(prefix="zip-", dir=os.path.abspath(options.build))
        try:
            archive.extractall(unpacked)
            programs = os.path.join(unpacked, folder)
            for tool in TOOLS:
                program = os.path.join(programs, f"{tool}.exe")
                if os.path.isfile(program):
                    problems += problems_of_imports(options.objdump, program)
                    problems += problems_of_resources(program, tool, version, DESCRIPTIONS[tool])
            write_known_file(unpacked)
            problems += problems_of_known_digests(
                lambda tool: [options.runner, os.path.join(programs, f"{tool}.exe")], unpacked)
        finally:
            shutil.rmtree(unpacked, ignore_errors=True)
    return verdict(problems, f"{os.path.basename(package)}: {len(names)} files as expected; the unpacked programs hash correctly")


if __name__ == "__main__":
    sys.exit(main())
