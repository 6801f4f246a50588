#!/usr/bin/env python3
"""Installs the build into a temporary prefix, checks the four installed files and renders both manual pages."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from package_support import TOOLS, skip


def installed_files(prefix):
    programs = [os.path.join(prefix, "bin", tool) for tool in TOOLS]
    pages = [os.path.join(prefix, "share", "man", "man1", f"{tool}.1") for tool in TOOLS]
    return programs, pages


def problems_of_install(prefix):
    programs, pages = installed_files(prefix)
    problems = [f"missing {path}" for path in programs + pages if not os.path.isfile(path)]
    problems += [f"not executable: {path}" for path in programs
                 if os.path.isfile(path) and not os.access(path, os.X_OK)]
    return problems


def problems_of_rendering(page):
    problems = []
    # The default device and a terminal one: each may warn about different things.
    for device in ([], ["-Tutf8"]):
        done = subprocess.run(["groff", "-man", "-ww", "-z", *device, page], capture_output=True)
        if done.returncode != 0 or done.stdout or done.stderr:
            problems.append(f"groff {' '.join(device)} on {page}: status {done.returncode}\n"
                            f"{done.stdout.decode(errors='replace')}{done.stderr.decode(errors='replace')}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build", required=True)
    options = parser.parse_args()

    prefix = tempfile.mkdtemp(prefix="install-")
    try:
        done = subprocess.run([options.cmake, "--install", options.build, "--prefix", prefix],
                              capture_output=True, text=True)
        if done.returncode != 0:
            print(f"cmake --install failed:\n{done.stdout}{done.stderr}")
            return 1
        problems = problems_of_install(prefix)
        if shutil.which("groff") is None:
            if os.environ.get("CI") == "true":
                problems.append("groff is not installed, so the manual pages cannot be checked")
            elif not problems:
                return skip("groff is not installed (tools/install-test-tools installs it)")
        else:
            for page in installed_files(prefix)[1]:
                if os.path.isfile(page):
                    problems += problems_of_rendering(page)
        for problem in problems:
            print(problem)
        return 1 if problems else 0
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
