#!/usr/bin/env python3
"""Checks the version information and the application manifest of the Windows programs, read straight from the
files: the PE headers, the resource tree, the version resource and the manifest, with nothing but the standard
library."""

import argparse
import os
import struct
import sys
import xml.etree.ElementTree as ElementTree

from package_support import project_version, verdict

RT_VERSION = 16
RT_MANIFEST = 24
FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SETTINGS_2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"


class Image:
    """The sections of a PE32+ file, enough to turn relative virtual addresses into file offsets."""

    def __init__(self, data):
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        section_count, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        if struct.unpack_from("<H", data, optional)[0] != 0x20B:
            raise ValueError("not a PE32+ (64-bit) image")
        self.data = data
        self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * index) for index in range(16)]
        self.sections = [struct.unpack_from("<8sIIII", data, optional + optional_size + 40 * index)
                         for index in range(section_count)]

    def offset(self, rva):
        for _name, virtual_size, address, raw_size, raw_offset in self.sections:
            if address <= rva < address + max(virtual_size, raw_size):
                return raw_offset + rva - address
        raise ValueError(f"address {rva:#x} lies in no section")

    def resources(self):
        """Every resource as {(type, name, language): bytes}; names given as strings stay strings."""
        root_rva, _size = self.directories[2]
        if root_rva == 0:
            return {}
        root = self.offset(root_rva)
        found = {}

        def walk(directory, path):
            named, numbered = struct.unpack_from("<12xHH", self.data, root + directory)
            for index in range(named + numbered):
                key, target = struct.unpack_from("<II", self.data, root + directory + 16 + 8 * index)
                if key & 0x80000000:
                    length = struct.unpack_from("<H", self.data, root + (key & 0x7FFFFFFF))[0]
                    start = root + (key & 0x7FFFFFFF) + 2
                    key = self.data[start:start + 2 * length].decode("utf-16-le")
                if target & 0x80000000:
                    walk(target & 0x7FFFFFFF, path + (key,))
                else:
                    data_rva, size = struct.unpack_from("<II", self.data, root + target)
                    start = self.offset(data_rva)
                    found[path + (key,)] = self.data[start:start + size]

        walk(0, ())
        return found


def version_info(block):
    """The fixed file information's four-part file and product versions and the string table of a version
    resource: (file version, product version, {key: value})."""

    def node(at):
        length, value_length, kind = struct.unpack_from("<HHH", block, at)
        key_end = at + 6
        while block[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = block[at + 6:key_end].decode("utf-16-le")
        value = (key_end + 2 + 3) & ~3
        # Text values count their length in UTF-16 units, binary ones in bytes.
        value_bytes = value_length * 2 if kind == 1 else value_length
        children = (value + value_bytes + 3) & ~3
        return key, block[value:value + value_bytes], children, at + length

    def children_of(start, end):
        while start < end:
            key, value, children, following = node(start)
            yield key, value, children, following
            start = (following + 3) & ~3

    key, fixed, children, end = node(0)
    if key != "VS_VERSION_INFO" or len(fixed) < 52:
        raise ValueError(f"not a version resource: {key!r}")
    signature, _structure, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if signature != FIXED_FILE_INFO_SIGNATURE:
        raise ValueError("the fixed file information lacks its signature")

    def four_parts(most, least):
        return (most >> 16, most & 0xFFFF, least >> 16, least & 0xFFFF)

    strings = {}
    for key, _value, grand_children, following in children_of(children, end):
        if key != "StringFileInfo":
            continue
        for _table, _none, entries, table_end in children_of(grand_children, following):
            for name, text, _nothing, _after in children_of(entries, table_end):
                strings[name] = text.decode("utf-16-le").rstrip("\0")
    return four_parts(file_ms, file_ls), four_parts(product_ms, product_ls), strings


def manifest_settings(text):
    """What a manifest tells Windows: the execution level, the supported systems, long path awareness and an
    active code page, as a dictionary."""
    root = ElementTree.fromstring(text)
    if root.tag != f"{ASM_V1}assembly":
        raise ValueError(f"the manifest's root is {root.tag}")
    levels = [element.get("level") for element in root.iter(f"{ASM_V3}requestedExecutionLevel")]
    systems = [element.get("Id", "").lower() for element in root.iter(f"{COMPATIBILITY}supportedOS")]
    long_paths = [element.text.strip() for element in root.iter(f"{SETTINGS_2016}longPathAware")]
    code_pages = [element.text.strip() for element in root.iter(f"{SETTINGS_2019}activeCodePage")]
    return {"execution levels": levels, "supported systems": systems, "long path aware": long_paths,
            "active code pages": code_pages}


def problems_of_resources(path, tool, version, description):
    """What is wrong with the version information and the manifest of one program, as a list of sentences."""
    name = os.path.basename(path)
    with open(path, "rb") as program:
        resources = Image(program.read()).resources()
    problems = []
    versions = [data for (kind, *_rest), data in resources.items() if kind == RT_VERSION]
    manifests = [(rest, data) for (kind, *rest), data in resources.items() if kind == RT_MANIFEST]
    if len(versions) != 1:
        problems.append(f"{name}: {len(versions)} version resources, expected one")
    else:
        file_version, product_version, strings = version_info(versions[0])
        parts = tuple(int(part) for part in version.split(".")) + (0,) * (4 - len(version.split(".")))
        for label, found in (("file version", file_version), ("product version", product_version)):
            if found != parts:
                problems.append(f"{name}: {label} {'.'.join(map(str, found))}, expected {'.'.join(map(str, parts))}")
        expected_strings = {"FileVersion": version, "ProductVersion": version, "ProductName": "corvane and tildry",
                            "FileDescription": description, "OriginalFilename": f"{tool}.exe",
                            "InternalName": tool}
        for key, value in expected_strings.items():
            if strings.get(key) != value:
                problems.append(f"{name}: version string {key} is {strings.get(key)!r}, expected {value!r}")
    # Windows reads a program's own manifest from resource 1.
    if [rest[0] for rest, _data in manifests] != [1]:
        problems.append(f"{name}: manifest resources {[rest for rest, _data in manifests]}, expected one, number 1")
    else:
        settings = manifest_settings(manifests[0][1])
        expected_settings = {"execution levels": ["asInvoker"], "supported systems": [WINDOWS_10_AND_11],
                             "long path aware": ["true"], "active code pages": ["UTF-8"]}
        for key, value in expected_settings.items():
            if settings[key] != value:
                problems.append(f"{name}: manifest {key} {settings[key]}, expected {value}")
    return problems


DESCRIPTIONS = {"corvane": "SHA-1 file digests", "tildry": "MD5 file digests"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the cross build folder with corvane.exe and tildry.exe")
    options = parser.parse_args()
    version = project_version(options.build)
    problems = []
    for tool, description in DESCRIPTIONS.items():
        problems += problems_of_resources(os.path.join(options.build, f"{tool}.exe"), tool, version, description)
    return verdict(problems, f"corvane.exe, tildry.exe: version {version} and the manifest's settings as expected")


if __name__ == "__main__":
    sys.exit(main())
