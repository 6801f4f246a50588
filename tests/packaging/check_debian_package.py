#!/usr/bin/env python3
"""Builds the Debian package from the build tree, checks its files and fields, installs it, runs both programs from
it and removes it again, leaving nothing behind.

The package is installed into a scratch root with its own dpkg database, never on the machine itself, so that the
check changes nothing outside its scratch folder, as root or not.
"""

import argparse
import gzip
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

from check_package_manifests import problems_of_checksum_file
from package_support import TOOLS, problems_of_known_digests, run, skip, write_known_file

PACKAGE = "corvane"
SHARED_DIRECTORIES = ("usr", "usr/bin", "usr/share", "usr/share/doc", "usr/share/man", "usr/share/man/man1")
DOC = f"usr/share/doc/{PACKAGE}"
FIELDS = {"Package", "Version", "Architecture", "Maintainer", "Installed-Size", "Depends", "Section", "Priority",
          "Description"}
LONGEST_DESCRIPTION_LINE = 80


def expected_entries():
    """Every entry of the package (path without the leading "./") with its mode and owner."""
    directory, program, data = ("drwxr-xr-x", "root/root"), ("-rwxr-xr-x", "root/root"), ("-rw-r--r--", "root/root")
    entries = {path: directory for path in SHARED_DIRECTORIES + (DOC,)}
    for tool in TOOLS:
        entries[f"usr/bin/{tool}"] = program
        entries[f"usr/share/man/man1/{tool}.1.gz"] = data
    entries[f"{DOC}/copyright"] = data
    entries[f"{DOC}/changelog.gz"] = data
    return entries


def own_paths():
    """What the package brings and removal must take away again: everything but the directories others share."""
    return sorted(set(expected_entries()) - set(SHARED_DIRECTORIES))


def build_package(cpack, build, out):
    done = run([cpack, "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out], timeout=240)
    packages = [name for name in os.listdir(out) if name.endswith(".deb")]
    if done.returncode != 0 or len(packages) != 1:
        raise RuntimeError(f"cpack made {packages} with status {done.returncode}:\n"
                           f"{done.stdout.decode(errors='replace')}{done.stderr.decode(errors='replace')}")
    return os.path.join(out, packages[0])


def output_of(command, **options):
    done = run(command, **options)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: status {done.returncode}\n{done.stderr.decode(errors='replace')}")
    return done.stdout.decode()


def problems_of_contents(deb):
    listed = {}
    for line in output_of(["dpkg-deb", "-c", deb]).splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        listed[path.removeprefix("./").removesuffix("/")] = (mode, owner)
    expected = expected_entries()
    return [f"package entry {path}: {listed.get(path, 'missing')}, expected {expected.get(path, 'none')}"
            for path in sorted(set(listed) | set(expected)) if listed.get(path) != expected.get(path)]


def control_fields(deb):
    fields, name = {}, None
    for line in output_of(["dpkg-deb", "-f", deb]).splitlines():
        if not line:
            continue
        if line.startswith(" ") and name:
            fields[name] += "\n" + line
        else:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def owner_of(library):
    """The package that holds library, whichever name it has under the merged /usr (/lib is /usr/lib)."""
    real = os.path.realpath(library)
    for candidate in dict.fromkeys([library, real, re.sub(r"^/usr/", "/", real), "/usr" + real]):
        done = run(["dpkg", "-S", candidate])
        if done.returncode == 0:
            return done.stdout.decode().split(":")[0]
    raise RuntimeError(f"no package holds {library}")


def packages_needed_by(programs):
    """The packages holding the shared libraries the programs load, as the system's own loader resolves them."""
    packages = set()
    for program in programs:
        for line in output_of(["ldd", program]).splitlines():
            found = re.search(r"(/\S+) \(0x", line)
            if found:
                packages.add(owner_of(found.group(1)))
    return packages


def problems_of_fields(deb, version, architecture, extracted):
    fields = control_fields(deb)
    problems = [f"control fields {sorted(set(fields) - FIELDS)} unexpected, {sorted(FIELDS - set(fields))} missing"
                ] if set(fields) != FIELDS else []
    for name, expected in (("Package", PACKAGE), ("Version", version), ("Architecture", architecture),
                           ("Section", "utils"), ("Priority", "optional")):
        if fields.get(name) != expected:
            problems.append(f"{name}: {fields.get(name)!r}, expected {expected!r}")
    if not re.fullmatch(r"[^<>]+ <[^<>@\s]+@[^<>@\s]+>", fields.get("Maintainer", "")):
        problems.append(f"Maintainer is not a name and an address: {fields.get('Maintainer')!r}")
    if not fields.get("Installed-Size", "").isdigit():
        problems.append(f"Installed-Size: {fields.get('Installed-Size')!r}")

    # Worked out from the programs, so exactly the packages of the libraries they load, each with a lower bound.
    depends = [entry.strip() for entry in fields.get("Depends", "").split(",")]
    needed = packages_needed_by([os.path.join(extracted, "usr/bin", tool) for tool in TOOLS])
    if {entry.split()[0] for entry in depends} != needed or not all(re.fullmatch(r"\S+ \(>= \S+\)", entry)
                                                                   for entry in depends):
        problems.append(f"Depends: {fields.get('Depends')!r}; the programs load libraries of {sorted(needed)}")
    # The package always reads through io_uring where the system allows it.
    if "liburing2" not in needed:
        problems.append(f"the programs are built without liburing (Depends: {fields.get('Depends')!r}); "
                        "install liburing-dev and configure again")

    synopsis, *extended = fields.get("Description", "").split("\n")
    if not synopsis or not extended or any(len(line) > LONGEST_DESCRIPTION_LINE for line in [synopsis, *extended]):
        problems.append(f"Description needs a synopsis and an extended description in lines of at most "
                        f"{LONGEST_DESCRIPTION_LINE} characters:\n{fields.get('Description')}")
    return problems


def read_bytes(path):
    with open(path, "rb") as file:
        return file.read()


def problems_of_documents(extracted, pages, source):
    """The compressed files must hold what the tree holds, compressed without a name or time stamp."""
    problems = []
    compressed = {f"usr/share/man/man1/{tool}.1.gz": os.path.join(pages, f"{tool}.1") for tool in TOOLS}
    compressed[f"{DOC}/changelog.gz"] = os.path.join(source, "packaging", "changelog")
    for packed, original in compressed.items():
        if not os.path.isfile(os.path.join(extracted, packed)):
            continue  # reported with the package's entries
        data = read_bytes(os.path.join(extracted, packed))
        flags, stamp = data[3], int.from_bytes(data[4:8], "little")
        if gzip.decompress(data) != read_bytes(original) or flags != 0 or stamp != 0:
            problems.append(f"{packed} is not {original} compressed plainly (flags {flags}, time {stamp})")
    packed, original = os.path.join(extracted, DOC, "copyright"), os.path.join(source, "packaging", "copyright")
    if os.path.isfile(packed) and read_bytes(packed) != read_bytes(original):
        problems.append(f"{DOC}/copyright differs from packaging/copyright")
    return problems


def run_dpkg(command, **options):
    """Runs dpkg to its end even when this script is told to end, or killed: dpkg stopped part-way leaves its
    database half done. Only a dpkg that hangs is killed. Its output goes to files, which outlive this script."""
    with tempfile.TemporaryFile() as output, tempfile.TemporaryFile() as errors:
        process = subprocess.Popen(command, stdout=output, stderr=errors, start_new_session=True, **options)
        try:
            process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            raise
        except BaseException:
            process.wait(timeout=120)
            raise
        output.seek(0)
        errors.seek(0)
        return subprocess.CompletedProcess(command, process.returncode, output.read(), errors.read())


class ScratchRoot:
    """A folder with a dpkg database of its own; the libraries the package depends on are not in it."""

    def __init__(self, folder):
        self.root = folder
        self.admin = os.path.join(folder, "var", "lib", "dpkg")
        for part in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(self.admin, part))
        open(os.path.join(self.admin, "status"), "w").close()
        self.man_path = ["-M", os.path.join(folder, "usr", "share", "man")]

    def dpkg(self, *arguments):
        # dpkg insists on finding ldconfig and start-stop-daemon, which a user's PATH may leave out.
        path = os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
        return run_dpkg(["dpkg", f"--root={self.root}", "--force-not-root", "--force-depends",
                         f"--log={os.path.join(self.root, 'dpkg.log')}", *arguments], env={**os.environ, "PATH": path})

    def dpkg_query(self, *arguments):
        return run(["dpkg-query", f"--admindir={self.admin}", *arguments])

    def program(self, tool):
        return [os.path.join(self.root, "usr", "bin", tool)]


def present(target):
    return {path for path in expected_entries() if os.path.lexists(os.path.join(target.root, path))}


def is_installed(target):
    done = target.dpkg_query("-W", "-f=${db:Status-Abbrev}", PACKAGE)
    return done.returncode == 0 and not done.stdout.decode().startswith("un")


def problems_of_manual_page(target):
    """`man corvane` must find the installed page and render it; None when man is not installed."""
    if shutil.which("man") is None:
        return None
    environment = {**os.environ, "MANPAGER": "cat", "MANWIDTH": "100", "LC_ALL": "C.UTF-8"}
    found = run(["man", *target.man_path, "-a", "-w", PACKAGE], env=environment)
    page = os.path.join(target.root, "usr/share/man/man1", f"{PACKAGE}.1.gz")
    shown = run(["man", *target.man_path, PACKAGE], env=environment)
    problems = []
    if page not in found.stdout.decode().split():
        problems.append(f"man -w {PACKAGE} finds {found.stdout!r}, not {page}")
    if shown.returncode != 0 or f"{PACKAGE} - print or check SHA-1 digests of files" not in shown.stdout.decode():
        problems.append(f"man {PACKAGE}: status {shown.returncode}\n{shown.stdout[:400]!r}{shown.stderr!r}")
    return problems


def problems_of_installation(target, deb, known_folder):
    """Installs, checks and removes the package, attempting a removal whatever fails on the way. Gives the problems
    and whether `man` could be checked."""
    before = present(target)
    problems = []
    try:
        # Triggers (man-db's index of manual pages, some seconds) run once, at the removal; `man` finds the page
        # without the index.
        done = target.dpkg("--no-triggers", "-i", deb)
        if done.returncode != 0:
            return [f"dpkg -i: status {done.returncode}\n{done.stderr.decode(errors='replace')}"], True
        problems += [f"not installed: /{path}" for path in sorted(set(expected_entries()) - present(target))]
        listed = target.dpkg_query("-L", PACKAGE).stdout.decode().split()
        if set(listed) - {"/."} != {f"/{path}" for path in expected_entries()}:
            problems.append(f"dpkg -L {PACKAGE} lists {listed}")
        path = {**os.environ, "PATH": os.path.join(target.root, "usr", "bin") + ":/bin"}
        problems += problems_of_known_digests(target.program, known_folder, env=path)
        manual = problems_of_manual_page(target)
        problems += manual or []
        done = target.dpkg("-r", PACKAGE)
        if done.returncode != 0:
            problems.append(f"dpkg -r: status {done.returncode}\n{done.stderr.decode(errors='replace')}")
        if present(target) != before or is_installed(target):
            problems.append(f"left behind after dpkg -r: {sorted(present(target) - before)}, "
                            f"still installed: {is_installed(target)}")
        return problems, manual is not None
    finally:
        if is_installed(target):
            print(f"purging {PACKAGE}, which a failed check left installed")
            target.dpkg("--purge", PACKAGE)


def end_on_signal(signal_number, _frame):
    raise SystemExit(f"ended by signal {signal_number}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True, help="the project version, which the package must carry")
    parser.add_argument("--source", required=True, help="the source tree, for the files the package copies")
    options = parser.parse_args()
    # An ending forced from outside still runs the removal in the finally clauses.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, end_on_signal)

    if shutil.which("dpkg-shlibdeps") is None:
        return skip("dpkg-shlibdeps is not installed, so the Debian package cannot be built (package dpkg-dev; "
                    "tools/install-test-tools installs it)", required_in_ci=True)
    scratch = tempfile.mkdtemp(prefix="debian-package-")
    os.chmod(scratch, 0o755)  # man runs its helpers as a user of their own, which must reach the pages
    try:
        architecture = output_of(["dpkg", "--print-architecture"]).strip()
        deb = build_package(options.cpack, options.build, os.path.join(scratch, "out"))
        problems = []
        if os.path.basename(deb) != f"{PACKAGE}_{options.version}_{architecture}.deb":
            problems.append(f"package file {os.path.basename(deb)}")
        problems += problems_of_contents(deb)
        problems += problems_of_checksum_file(deb)[0]
        extracted = os.path.join(scratch, "extracted")
        output_of(["dpkg-deb", "-x", deb, extracted])
        problems += problems_of_fields(deb, options.version, architecture, extracted)
        problems += problems_of_documents(extracted, os.path.join(options.build, "man"), options.source)

        known_folder = os.path.join(scratch, "known")
        os.mkdir(known_folder)
        write_known_file(known_folder)
        installed, manual_checked = problems_of_installation(ScratchRoot(os.path.join(scratch, "root")), deb,
                                                             known_folder)
        problems += installed
        for problem in problems:
            print(problem)
        if problems:
            return 1
        if not manual_checked:
            return skip("man is not installed, so `man corvane` cannot be checked (package man-db; "
                        "tools/install-test-tools installs it)", required_in_ci=True)
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
