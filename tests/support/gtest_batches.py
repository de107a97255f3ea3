#!/usr/bin/env python3
"""Registers a GoogleTest program's cases with CTest, several cases to a process.

Run after the program is linked: lists its cases (--gtest_list_tests) and
writes a CTest file that adds one test per batch of cases. Starting a test
process costs far more than most cases (the sanitizer run time alone takes a
good part of a second to start), so each batch runs its cases in one process,
given by --gtest_filter, and GoogleTest names a failing case in the output.

A batch holds cases of one kind only (fast or slow, reference or not), so that
CTest's labels still select them, and the cases of one suite stay together. A
batch is named for the program and its first suite ("ms_tests/MsClientProps",
"ms_tests/MsClientProps_2" for a suite's second batch). Cases that need a
process of their own (--alone) are tests of their own under their GoogleTest
name (Suite.Case), as is every case when the batch size is 1.
"""
import argparse
import fnmatch
import subprocess
import sys


# A case alone is reported as skipped when GoogleTest says so.
SKIPPED = r"\[  SKIPPED \]"


def patterns(gtest_filter):
    """The positive patterns of a gtest filter ("A.*:*B*"); none for an empty one."""
    return [p for p in (gtest_filter or "").split(":") if p]


def matches(name, pats):
    return any(fnmatch.fnmatchcase(name, p) for p in pats)


def listed(exe, workdir, timeout):
    """The program's case names, in its own order ("Suite.Case")."""
    out = subprocess.run([exe, "--gtest_list_tests"], cwd=workdir, timeout=timeout, check=True,
                         capture_output=True, text=True).stdout
    names = []
    suite = None
    for line in out.splitlines():
        if not line.strip() or "gtest_main.cc" in line:
            continue
        if not line.startswith(" "):
            # "Suite.", or "Suite/0.  # TypeParam = int" for a typed suite
            suite = line.split("#")[0].strip().rstrip(".")
        else:
            names.append(f"{suite}.{line.split('#')[0].strip()}")
    return names


def cmake_arg(text):
    """A CMake bracket argument holding text as it is."""
    eq = "="
    while f"]{eq}]" in text:
        eq += "="
    return f"[{eq}[{text}]{eq}]"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--exe", required=True)
    ap.add_argument("--target", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--batch", type=int, default=16, help="cases per process (1: each case alone)")
    ap.add_argument("--slow-batch", type=int, default=4, help="slow cases per process")
    ap.add_argument("--slow", default="", help="gtest filter of the slow cases")
    ap.add_argument("--all-slow", action="store_true")
    ap.add_argument("--reference", default="", help="gtest filter of the reference cases")
    ap.add_argument("--skip-reference", action="store_true", help="leave the reference cases out")
    ap.add_argument("--alone", default="", help="gtest filter of the cases that need a process of their own")
    ap.add_argument("--label", action="append", default=[], help="a label of every case (threads)")
    ap.add_argument("--timeout", type=int, default=300, help="seconds for a case alone")
    ap.add_argument("--case-timeout", type=int, default=30, help="seconds more for each further case of a batch")
    ap.add_argument("--list-timeout", type=int, default=60)
    a = ap.parse_args()

    slow, reference, alone = patterns(a.slow), patterns(a.reference), patterns(a.alone)
    # (speed, reference) -> runs of cases to batch, each run one suite's cases
    groups = {}
    singles = []
    for name in listed(a.exe, a.workdir, a.list_timeout):
        is_ref = matches(name, reference)
        if is_ref and a.skip_reference:
            continue
        speed = "slow" if a.all_slow or matches(name, slow) else "fast"
        kind = (speed, is_ref)
        if matches(name, alone) or a.batch <= 1:
            singles.append((name, kind))
            continue
        suite = name.rsplit(".", 1)[0]
        runs = groups.setdefault(kind, [])
        if runs and runs[-1][0] == suite:
            runs[-1][1].append(name)
        else:
            runs.append((suite, [name]))

    tests = []  # (ctest name, cases, kind)
    seen = {}  # suite -> batches named for it, across kinds: a suite may hold fast and slow cases
    for name, kind in singles:
        tests.append((name, [name], kind))
    for kind, runs in groups.items():
        size = a.slow_batch if kind[0] == "slow" else a.batch
        batch, first = [], None
        for suite, cases in runs:
            for case in cases:
                if len(batch) == size:
                    tests.append((first, batch, kind))
                    batch, first = [], None
                if first is None:
                    seen[suite] = seen.get(suite, 0) + 1
                    n = seen[suite]
                    first = f"{a.target}/{suite}" + (f"_{n}" if n > 1 else "")
                batch.append(case)
        if batch:
            tests.append((first, batch, kind))

    lines = []
    lists = {"fast": [], "slow": []}
    for name, cases, (speed, is_ref) in tests:
        labels = [speed] + a.label + (["reference"] if is_ref else [])
        test = cmake_arg(name)
        lines.append(f"add_test({test} {cmake_arg(a.exe)} {cmake_arg('--gtest_filter=' + ':'.join(cases))})")
        props = [f"WORKING_DIRECTORY {cmake_arg(a.workdir)}", f"LABELS {cmake_arg(';'.join(labels))}"]
        if len(cases) == 1:
            props += [f"TIMEOUT {a.timeout}", f"SKIP_REGULAR_EXPRESSION {cmake_arg(SKIPPED)}"]
        else:
            props.append(f"TIMEOUT {a.timeout + a.case_timeout * (len(cases) - 1)}")
        lines.append(f"set_tests_properties({test} PROPERTIES {' '.join(props)})")
        lists[speed].append(name)
    # Other folders' CTest code may name a program's tests by speed ("snc_tests_slow").
    for speed, names in lists.items():
        lines.append(f"set({a.target}_{speed} {cmake_arg(';'.join(names))})")
    with open(a.out, "w", encoding="utf-8") as f:
        f.write("# Written by gtest_batches.py after the program was linked.\n")
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
