"""The tests of a build as CTest lists them (`ctest -N`, JSON)."""
import json
import subprocess


def listed(ctest, build):
    out = subprocess.run([ctest, "--test-dir", build, "-N", "--show-only=json-v1"], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)["tests"]


def verdict(bad, failed, passed):
    """Prints each bad line, then failed (when any) or passed; the exit code."""
    for line in bad:
        print(line)
    print(failed if bad else passed)
    return 1 if bad else 0
