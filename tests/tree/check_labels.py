#!/usr/bin/env python3
"""Fails unless every CTest test of a build carries exactly one of the labels
fast and slow, so that `ctest -LE slow` and `ctest -L slow` together run each
test once."""
import sys

sys.dont_write_bytecode = True  # no cache files in the source tree
from ctest_tests import listed, verdict  # noqa: E402


def main():
    ctest, build = sys.argv[1], sys.argv[2]
    tests = listed(ctest, build)
    bad = []
    for t in tests:
        labels = []
        for p in t.get("properties", []):
            if p["name"] == "LABELS":
                labels = p["value"]
        if sum(label in ("fast", "slow") for label in labels) != 1:
            bad.append(f"{t['name']}: labels {labels or 'none'}")
    return verdict(bad, f"{len(bad)} of {len(tests)} tests lack exactly one of fast and slow: add GoogleTest "
                   "programs with vun_gtest_program (tests/CMakeLists.txt), other tests with add_test in a "
                   "folder's extra.cmake", f"{len(tests)} tests, each fast or slow")

if __name__ == "__main__":
    sys.exit(main())
