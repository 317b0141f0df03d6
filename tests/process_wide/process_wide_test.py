#!/usr/bin/env python3
"""Holds the programs' writable objects of static storage to the one list.

Usage: process_wide_test.py LIST ARCHIVE_OR_OBJECT...

Every object the compiler put in writable data (.data, .bss and their
thread-local kin; not what is read-only once relocated) in the layers'
libraries and the programs' own objects must be named in LIST, with the
reason it is process-wide; every entry of LIST must still exist. What the
sanitizers and the compiler add is no state of ours and is left out.
"""
import os
import re
import subprocess
import sys

WRITABLE = re.compile(r"^\.(data|bss|tdata|tbss)(\.|$)")
READ_ONLY_AFTER_RELOCATION = re.compile(r"^\.data\.rel\.ro(\.|$)")
NOT_OURS = re.compile(
    r"__odr_asan|__asan|__ubsan|__sancov|guard variable|typeinfo|vtable|DW\.ref|"
    r"^std::|^__gnu_cxx::|^\.L|^_GLOBAL__|^__")


def short_name(symbol):
    """The object's name as the list writes it: without the namespaces."""
    for prefix in ("(anonymous namespace)::", "platform::", "neb::"):
        symbol = symbol.replace(prefix, "")
    # A function-local static is named by its function, without parameters.
    while True:
        shorter = re.sub(r"\([^()]*\)::", "()::", symbol)
        if shorter == symbol:
            return symbol
        symbol = shorter


def folder_of(path):
    """The layer folder a library or object file was built from."""
    parts = os.path.normpath(path).split(os.sep)
    if path.endswith(".a"):
        return parts[-2]
    return parts[parts.index("src") + 1]


def objects_of(path):
    """(source, name) of every writable object of static storage in path."""
    out = subprocess.run(["nm", "-C", "--defined-only", "-f", "sysv", path],
                         check=True, capture_output=True, text=True).stdout
    member = os.path.basename(path)
    found = set()
    for line in out.splitlines():
        header = re.match(r"^Symbols from .*?(?:\[(.*)\])?:$", line)
        if header:
            member = header.group(1) or member
            continue
        fields = [f.strip() for f in line.split("|")]
        if len(fields) < 7:
            continue
        name, section = fields[0], fields[6]
        if not WRITABLE.match(section) or READ_ONLY_AFTER_RELOCATION.match(section):
            continue
        if NOT_OURS.search(name):
            continue
        source = folder_of(path) + "/" + re.sub(r"\.o$", "", member)
        found.add((source, short_name(name)))
    return found


def listed(path):
    """(source, name) -> reason of every entry of the list."""
    entries = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            fields = re.split(r"\s{2,}", line.strip(), maxsplit=2)
            if len(fields) < 3 or not fields[2].strip():
                sys.exit(f"{path}:{number}: an entry is SOURCE  NAME  REASON: {line!r}")
            entries[(fields[0], fields[1])] = fields[2]
    return entries


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    entries = listed(sys.argv[1])
    found = set()
    for path in sys.argv[2:]:
        found |= objects_of(path)
    unlisted = sorted(found - entries.keys())
    gone = sorted(entries.keys() - found)
    for source, name in unlisted:
        print(f"process-wide but not listed: {source}  {name}")
    for source, name in gone:
        print(f"listed but no longer there: {source}  {name}")
    if unlisted or gone:
        print(f"(the list is {sys.argv[1]})")
        return 1
    print(f"{len(found)} process-wide objects, each listed with its reason")
    return 0


if __name__ == "__main__":
    sys.exit(main())
