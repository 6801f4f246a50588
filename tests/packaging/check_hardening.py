#!/usr/bin/env python3
"""Checks that built programs carry the protections the build turns on, as the system's own tools read them:
readelf for Linux programs (PIE, full RELRO, a stack that cannot run code, stack protection, fortified calls and
branch targets marked for control-flow protection), objdump -p for Windows programs (ASLR with high entropy and
its relocations, DEP)."""

import argparse
import re
import sys

from package_support import run, verdict

# The checked variants glibc's fortified headers call in place of the plain functions.
FORTIFIED_SYMBOL = re.compile(r"^__\w+_(chk|2)$")
PE_FLAGS = ("HIGH_ENTROPY_VA", "DYNAMIC_BASE", "NX_COMPAT")


def output_of(command):
    done = run(command)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: status {done.returncode}: {done.stderr.decode(errors='replace')}")
    return done.stdout.decode(errors="replace")


def problems_of_elf(readelf, objdump, program, fortified, branch_targets):
    headers = output_of([readelf, "-W", "--file-header", "--program-headers", "--dynamic", program])
    imported = {line.split()[7].split("@")[0]
                for line in output_of([readelf, "-W", "--dyn-syms", program]).splitlines()
                if len(line.split()) >= 8 and line.split()[6] == "UND"}
    problems = []
    if not re.search(r"Type:\s+DYN ", headers) or not re.search(r"\(FLAGS_1\).*\bPIE\b", headers):
        problems.append("not a position-independent executable")
    if not re.search(r"\(FLAGS\).*\bBIND_NOW\b", headers) and not re.search(r"\(FLAGS_1\).*\bNOW\b", headers):
        problems.append("symbols are not bound at start (no BIND_NOW): RELRO is partial")
    if not re.search(r"^\s*GNU_RELRO\b", headers, re.MULTILINE):
        problems.append("no GNU_RELRO segment")
    stack = re.search(r"^\s*GNU_STACK\b.*\s(R?W?E?)\s+0x\w+$", headers, re.MULTILINE)
    if not stack or "E" in stack.group(1):
        problems.append(f"the stack may run code (GNU_STACK {stack.group(1) if stack else 'missing'})")
    if "__stack_chk_fail" not in imported:
        problems.append("no stack protection (__stack_chk_fail is not called)")
    if fortified and not any(FORTIFIED_SYMBOL.match(symbol) for symbol in imported):
        problems.append("no fortified call (no __*_chk or __*_2 symbol is imported)")
    if branch_targets:
        entry = output_of([objdump, "-d", "--disassemble=main", program])
        first = re.search(r"<main>:\n\s*\w+:\s+(?:\w\w )+\s*(\w+)", entry)
        if not first or first.group(1) != "endbr64":
            problems.append(f"main does not start with endbr64 but {first.group(1) if first else 'nothing'}: "
                            "no control-flow protection")
    return problems


def problems_of_pe(objdump, program):
    headers = output_of([objdump, "-p", program])
    flags = re.search(r"^DllCharacteristics\s+(\w+)\n((?:\t+\w+\n)*)", headers, re.MULTILINE)
    present = set(flags.group(2).split()) if flags else set()
    problems = [f"DllCharacteristics lacks {flag}" for flag in PE_FLAGS if flag not in present]
    # Without base relocations the loader cannot move the image, whatever DYNAMIC_BASE says.
    relocations = re.search(r"^Entry 5 \w+ (\w+) Base Relocation Directory", headers, re.MULTILINE)
    if not relocations or int(relocations.group(1), 16) == 0:
        problems.append("no base relocations, so the image cannot be moved")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("programs", nargs="+")
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--objdump", default="objdump", help="for Windows programs, the cross build's objdump")
    parser.add_argument("--fortified", action="store_true", help="the programs were built with _FORTIFY_SOURCE")
    parser.add_argument("--branch-targets", action="store_true", help="the programs were built with -fcf-protection")
    options = parser.parse_args()
    problems = []
    for program in options.programs:
        with open(program, "rb") as image:
            magic = image.read(4)
        if magic == b"\x7fELF":
            found = problems_of_elf(options.readelf, options.objdump, program, options.fortified,
                                    options.branch_targets)
        elif magic[:2] == b"MZ":
            found = problems_of_pe(options.objdump, program)
        else:
            found = ["neither an ELF nor a PE file"]
        problems += [f"{program}: {problem}" for problem in found]
    return verdict(problems, f"{len(options.programs)} programs hardened as expected")


if __name__ == "__main__":
    sys.exit(main())
