#!/usr/bin/env python3
"""Fails when a CTest name of a build carries a printed parameter (raw bytes,
a pointer, GoogleTest's "GetParam() =" comment) or white space: such names
change from build to build, so `ctest -R` with a copied name and CTest's cost
history do not work for them. A parameterised suite names its cases with a
name generator in INSTANTIATE_TEST_SUITE_P. The GoogleTest cases a test runs
together (its --gtest_filter) are checked as names too."""
import re
import sys

sys.dont_write_bytecode = True  # no cache files in the source tree
from ctest_tests import listed, verdict  # noqa: E402

UNSTABLE = re.compile(r"object <|0x[0-9a-fA-F]|GetParam|\s")


def main():
    ctest, build = sys.argv[1], sys.argv[2]
    names = []
    for t in listed(ctest, build):
        names.append(t["name"])
        for arg in t.get("command", []):
            if arg.startswith("--gtest_filter="):
                names += [n for n in arg[len("--gtest_filter="):].split(":") if n != t["name"]]
    bad = [n for n in names if UNSTABLE.search(n)]
    return verdict(bad, f"{len(bad)} of {len(names)} test names carry a printed parameter or white space: give "
                   "the suite a name generator in INSTANTIATE_TEST_SUITE_P",
                   f"{len(names)} test names, none with a printed parameter")

if __name__ == "__main__":
    sys.exit(main())
