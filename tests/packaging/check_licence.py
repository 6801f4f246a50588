#!/usr/bin/env python3
"""Checks that the Debian copyright file is in the machine-readable format and says what LICENSE says: every file
under the MIT (Expat) licence, held by the holder LICENSE names, with LICENSE's own text."""

import argparse
import os
import re
import sys

from package_support import verdict

FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"


def paragraphs(text):
    """The paragraphs of a machine-readable copyright file as lists of (field, value); a continuation line keeps
    its text without the leading space, and a line holding only "." stands for an empty line."""
    found = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        fields = []
        for line in block.split("\n"):
            if line.startswith((" ", "\t")):
                if not fields:
                    raise ValueError(f"a continuation line before any field: {line!r}")
                continued = line[1:]
                fields[-1] = (fields[-1][0], fields[-1][1] + "\n" + ("" if continued.strip() == "." else continued))
            else:
                field, colon, value = line.partition(":")
                if not colon or not re.fullmatch(r"[A-Za-z][A-Za-z0-9-]*", field):
                    raise ValueError(f"not a field: {line!r}")
                fields.append((field, value.strip()))
        found.append(fields)
    return found


def licence_parts(text):
    """LICENSE's holder line (without "Copyright (c)") and its permission text."""
    title, holder, permission = text.strip("\n").split("\n\n", 2)
    if title != "MIT License" or not holder.startswith("Copyright (c) "):
        raise ValueError("LICENSE does not open with the MIT License's title and copyright line")
    return holder.removeprefix("Copyright (c) "), permission


def problems_of_copyright(copyright_text, licence_text):
    try:
        found = paragraphs(copyright_text)
        holder, permission = licence_parts(licence_text)
    except ValueError as error:
        return [str(error)]
    header, *rest = [dict(fields) for fields in found]
    problems = []
    if header.get("Format") != FORMAT:
        problems.append(f"the first paragraph's Format is {header.get('Format')!r}, expected {FORMAT}")
    files = [paragraph for paragraph in rest if "Files" in paragraph]
    texts = {paragraph["License"].split("\n", 1)[0]: paragraph["License"].partition("\n")[2]
             for paragraph in rest if "Files" not in paragraph and "License" in paragraph}
    everything = [paragraph for paragraph in files if paragraph["Files"] == "*"]
    if len(everything) != 1:
        problems.append(f"{len(everything)} paragraphs for Files: *, expected one")
    else:
        if everything[0].get("Copyright") != holder:
            problems.append(f"Files: * has Copyright {everything[0].get('Copyright')!r}, LICENSE names {holder!r}")
        if everything[0].get("License") != "Expat":
            problems.append(f"Files: * has License {everything[0].get('License')!r}, expected Expat (MIT)")
    if texts.get("Expat") != permission:
        problems.append("the Expat licence paragraph does not hold LICENSE's text"
                        if "Expat" in texts else "no stand-alone License: Expat paragraph with the licence's text")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, help="the source tree, with LICENSE and packaging/copyright")
    options = parser.parse_args()
    with open(os.path.join(options.source, "packaging", "copyright")) as copyright_file, \
            open(os.path.join(options.source, "LICENSE")) as licence_file:
        problems = problems_of_copyright(copyright_file.read(), licence_file.read())
    return verdict([f"packaging/copyright: {problem}" for problem in problems],
                   "packaging/copyright: machine-readable, every file under LICENSE's MIT licence and holder")


if __name__ == "__main__":
    sys.exit(main())
