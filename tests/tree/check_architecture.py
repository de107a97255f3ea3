#!/usr/bin/env python3
"""Fails when docs/ARCHITECTURE.md names a file or path that the tree does not
have, or leaves a folder of src/ undescribed. Usage: check_architecture.py ROOT"""
import os
import re
import sys


def main():
    root = os.path.abspath(sys.argv[1])
    with open(os.path.join(root, "docs", "ARCHITECTURE.md"), encoding="utf-8") as f:
        text = re.sub(r"```.*?```", "", f.read(), flags=re.S).replace("\n  ", " ")
    names = set()
    for base, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build")]
        names.update(files)
    faults = []
    for token in sorted(set(re.findall(r"`([^`\n]+)`", text))):
        if " " in token or "<" in token or "*" in token:
            continue
        if "/" in token:
            if not os.path.exists(os.path.join(root, token)):
                faults.append(f"names {token}, which does not exist")
        elif re.fullmatch(r"[A-Za-z0-9_.-]+\.(cpp|h|c|py|sh|cmake|map|java|txt|inc)", token):
            if token not in names:
                faults.append(f"names {token}, which no folder holds")
    src = os.path.join(root, "src")
    for base, dirs, _ in os.walk(src):
        for d in dirs:
            rel = os.path.relpath(os.path.join(base, d), root)
            if f"`{rel}/`" not in text:
                faults.append(f"does not describe {rel}/")
    for fault in faults:
        print(f"docs/ARCHITECTURE.md {fault}")
    if faults:
        return 1
    print("docs/ARCHITECTURE.md matches the tree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
