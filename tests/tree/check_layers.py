#!/usr/bin/env python3
"""Fails when a file under src/ includes a header of a folder its layer may not
call: a layer calls only down (docs/ARCHITECTURE.md). Usage: check_layers.py SRC"""
import os
import re
import sys

# Each folder of src/ and the folders (or single headers) its files may include
# besides their own. A new folder gets a line here and a paragraph in
# docs/ARCHITECTURE.md.
BELOW = {
    "runtime": [],
    "process": ["runtime"],
    "compress": ["process", "runtime"],
    "codepage": ["process", "runtime"],
    # The name layer sits below the NI core, which reaches it through
    # names_cache.h, but it is built on the NI core's codes, texts, trace
    # reference, socket interface and platform look-ups, all still in src/ni/:
    # these headers and no more.
    "names": ["process", "runtime", "ni/ni.h", "ni/nicodes.h", "ni/nitext.h", "ni/si.h", "ni/nip.h", "ni/traffic_control.h"],
    "ni": ["names", "process", "runtime"],
    "tls": ["ni", "names", "process", "runtime"],
    "snc": ["process", "runtime"],
    "cpic": ["ni", "names", "snc", "tls", "codepage", "compress", "process", "runtime"],
    "admin": ["ni", "names", "codepage", "process", "runtime"],
    "ms": ["admin", "tls", "ni", "names", "process", "runtime"],
    "lg": ["ms", "admin", "ni", "names", "process", "runtime"],
    # A shared library of its own over OpenSSL: it shares one header with the
    # TLS layer and nothing else.
    "vuncrypto": ["tls/cryptolib.h"],
    "jni": ["*"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def allowed(folder, target):
    for entry in BELOW[folder]:
        if entry == "*" or entry == target.split("/")[0] or entry == target:
            return True
    return False


def main():
    src = os.path.abspath(sys.argv[1])
    folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    faults = []
    for folder in folders:
        if folder not in BELOW:
            faults.append(f"{os.path.basename(src)}/{folder}/: no layer: add it to the table in {os.path.basename(__file__)}")
            continue
        for root, _, files in os.walk(os.path.join(src, folder)):
            for name in sorted(files):
                if not name.endswith((".h", ".c", ".cpp", ".inc")):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        # "../x/y.h" and "x/y.h" both name folder x of src/.
                        target = os.path.relpath(os.path.normpath(os.path.join(root, m.group(1))), src)
                        if target.startswith(".."):
                            continue
                        if "/" not in m.group(1) and os.path.exists(os.path.join(root, m.group(1))):
                            continue  # beside the file
                        if not m.group(1).startswith("."):
                            target = m.group(1)
                        if "/" not in target or target.split("/")[0] == folder:
                            continue
                        if target.split("/")[0] not in folders and target.split("/")[0] not in BELOW:
                            continue  # generated or outside src/
                        if not allowed(folder, target):
                            rel = os.path.relpath(path, os.path.dirname(src))
                            faults.append(f"{rel}:{number}: {folder} includes {target}, a layer above it")
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"{len(folders)} folders of {src}: every include goes down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
