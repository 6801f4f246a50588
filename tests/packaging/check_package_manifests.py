#!/usr/bin/env python3
"""Checks what the packaging step writes beside the Windows zip: its SHA-256 file, and the Scoop and winget
manifests, each naming the zip by its version, its address and its digest, and the programs it holds."""

import argparse
import hashlib
import json
import os
import re
import sys
import zipfile

from package_support import TOOLS, project_version, verdict, windows_zip

WINGET_IDENTIFIER = "Corvane.Corvane"
WINGET_MANIFEST_VERSION = "1.6.0"


def problems_of_checksum_file(package):
    """`<package>.sha256`: the package's digest in upper-case hexadecimal, as Get-FileHash shows it, and its name."""
    path = package + ".sha256"
    if not os.path.isfile(path):
        return [f"no {os.path.basename(path)}"], None
    with open(package, "rb") as data:
        digest = hashlib.sha256(data.read()).hexdigest()
    with open(path, "rb") as text:
        content = text.read()
    expected = f"{digest.upper()}  {os.path.basename(package)}\n".encode()
    return ([] if content == expected else [f"{os.path.basename(path)} holds {content!r}, expected {expected!r}"]), digest


def yaml_fields(text):
    """The fields of a winget manifest as this build writes them: `key: value` lines at the top, and lists of
    mappings (`- key: value` and indented `key: value` lines) under a key with no value of its own."""
    fields = {}
    current = None
    for line in text.splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        item = re.fullmatch(r"(- |  )(\w+): (.*)", line)
        if item and current is not None:
            if item.group(1) == "- ":
                fields[current].append({})
            fields[current][-1][item.group(2)] = item.group(3)
            continue
        top = re.fullmatch(r"(\w+):(?: (.*))?", line)
        if not top:
            raise ValueError(f"a line this check does not read: {line!r}")
        current = top.group(1) if top.group(2) is None else None
        fields[top.group(1)] = [] if top.group(2) is None else top.group(2)
    return fields


def problems_of_scoop(build, version, digest, folder, url):
    path = os.path.join(build, "scoop", "corvane.json")
    if not os.path.isfile(path):
        return [f"no Scoop manifest {path}"]
    with open(path) as text:
        manifest = json.load(text)
    problems = []
    build_64 = manifest.get("architecture", {}).get("64bit", {})
    expected = {"version": version, "license": "MIT"}
    for key, value in expected.items():
        if manifest.get(key) != value:
            problems.append(f"Scoop manifest: {key} {manifest.get(key)!r}, expected {value!r}")
    for key, value in {"url": url, "hash": digest, "extract_dir": folder}.items():
        if build_64.get(key) != value:
            problems.append(f"Scoop manifest: 64bit {key} {build_64.get(key)!r}, expected {value!r}")
    if sorted(manifest.get("bin", [])) != sorted(f"{tool}.exe" for tool in TOOLS):
        problems.append(f"Scoop manifest: bin {manifest.get('bin')}")
    if not manifest.get("description") or not str(manifest.get("homepage", "")).startswith("https://"):
        problems.append("Scoop manifest: no description or no https home page")
    return problems


def problems_of_winget(build, version, digest, folder, url, entries):
    directory = os.path.join(build, "winget", "manifests", "c", *WINGET_IDENTIFIER.split("."), version)
    kinds = {"version": "", "installer": ".installer", "defaultLocale": ".locale.en-US"}
    manifests = {}
    problems = []
    for kind, suffix in kinds.items():
        path = os.path.join(directory, f"{WINGET_IDENTIFIER}{suffix}.yaml")
        if not os.path.isfile(path):
            problems.append(f"no winget {kind} manifest {path}")
            continue
        with open(path, encoding="utf-8") as text:
            manifests[kind] = yaml_fields(text.read())
        for key, value in {"PackageIdentifier": WINGET_IDENTIFIER, "PackageVersion": version, "ManifestType": kind,
                           "ManifestVersion": WINGET_MANIFEST_VERSION}.items():
            if manifests[kind].get(key) != value:
                problems.append(f"winget {kind} manifest: {key} {manifests[kind].get(key)!r}, expected {value!r}")
    installer = manifests.get("installer", {})
    for key, value in {"InstallerType": "zip", "NestedInstallerType": "portable"}.items():
        if installer.get(key) != value:
            problems.append(f"winget installer manifest: {key} {installer.get(key)!r}, expected {value!r}")
    expected_installers = [{"Architecture": "x64", "InstallerUrl": url, "InstallerSha256": digest.upper()}]
    if installer.get("Installers") != expected_installers:
        problems.append(f"winget installer manifest: Installers {installer.get('Installers')}, "
                        f"expected {expected_installers}")
    nested = installer.get("NestedInstallerFiles", [])
    expected_nested = [{"RelativeFilePath": f"{folder}\\{tool}.exe", "PortableCommandAlias": tool} for tool in TOOLS]
    if sorted(nested, key=str) != sorted(expected_nested, key=str):
        problems.append(f"winget installer manifest: NestedInstallerFiles {nested}, expected {expected_nested}")
    for file in nested:
        if file.get("RelativeFilePath", "").replace("\\", "/") not in entries:
            problems.append(f"winget installer manifest names {file.get('RelativeFilePath')}, which the zip lacks")
    locale = manifests.get("defaultLocale", {})
    for key in ("PackageLocale", "Publisher", "PackageName", "License", "ShortDescription"):
        if not locale.get(key):
            problems.append(f"winget defaultLocale manifest: no {key}")
    if manifests.get("version", {}).get("DefaultLocale") != locale.get("PackageLocale"):
        problems.append("winget version manifest: its DefaultLocale is not the locale manifest's")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the cross build folder, where CPack left the zip")
    options = parser.parse_args()
    version = project_version(options.build)
    folder, package = windows_zip(options.build)
    if not os.path.isfile(package):
        print(f"no package {package}")
        return 1
    with open(os.path.join(options.build, "CMakeCache.txt")) as cache:
        base = re.search(r"^PACKAGE_DOWNLOAD_URL:STRING=(.+)$", cache.read(), re.MULTILINE).group(1)
    url = f"{base}/{folder}.zip"
    with zipfile.ZipFile(package) as archive:
        entries = set(archive.namelist())
    problems, digest = problems_of_checksum_file(package)
    if digest is not None:
        problems += problems_of_scoop(options.build, version, digest, folder, url)
        problems += problems_of_winget(options.build, version, digest, folder, url, entries)
    return verdict(problems, f"{folder}.zip: its SHA-256, the Scoop manifest and the winget manifests name it rightly")


if __name__ == "__main__":
    sys.exit(main())
