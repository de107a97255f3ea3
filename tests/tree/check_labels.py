#!/usr/bin/env python3
"""Fails unless every CTest test of a build carries exactly one of the labels
fast and slow, so that `ctest -LE slow` and `ctest -L slow` together run each
test once."""
import json
import subprocess
import sys


def main():
    ctest, build = sys.argv[1], sys.argv[2]
    out = subprocess.run([ctest, "--test-dir", build, "-N", "--show-only=json-v1"], check=True,
                         capture_output=True, text=True).stdout
    tests = json.loads(out)["tests"]
    bad = []
    for t in tests:
        labels = []
        for p in t.get("properties", []):
            if p["name"] == "LABELS":
                labels = p["value"]
        if sum(label in ("fast", "slow") for label in labels) != 1:
            bad.append(f"{t['name']}: labels {labels or 'none'}")
    for line in bad:
        print(line)
    if bad:
        print(f"{len(bad)} of {len(tests)} tests lack exactly one of fast and slow: add GoogleTest programs with "
              "vun_gtest_program (tests/CMakeLists.txt), other tests with add_test in a folder's extra.cmake")
        return 1
    print(f"{len(tests)} tests, each fast or slow")
    return 0


if __name__ == "__main__":
    sys.exit(main())
