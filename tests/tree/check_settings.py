#!/usr/bin/env python3
"""Fails unless the settings table of README.md (section "Using it from
Java") names exactly the environment variables and start arguments that the
library's sources read: every name read is in the table, and every name in
the table is read.

A name counts as read where it is the literal first argument of a function
that reads the environment (or, for start arguments, the program's argument
list). Where a name is built or handed on at run time, the call must be one of
the INDIRECT sites below, which say what it reads; any other call without a
literal fails, so a new setting cannot slip past the table."""
import pathlib
import re
import sys

sys.dont_write_bytecode = True  # no cache files in the source tree
from ctest_tests import verdict  # noqa: E402

# Functions whose first argument names one environment variable.
ENV_READERS = ["getenv", "secure_getenv", "getenvU16", "getenvU", "vun_env_read8", "STIGetenv"]
# Wrappers of them, by the files they read through (elsewhere the name means another thing).
ENV_WRAPPERS = {
    "Env": ["src/cpic/globals.cpp", "src/tls/layer_config.cpp"],
    "Env8": ["src/tls/library_loading.cpp"],
    "envSet": ["src/runtime/icuload.cpp"],
    "envText": ["src/runtime/icuload.cpp"],
    "isSetFlatConverter": ["src/codepage/flat_converter.cpp"],
    "get": ["src/process/clock.cpp"],
}
# Profile parameters: read from the environment variable whose name is the
# parameter's with '/' as '_'. The SNC layer's take the area "snc" first.
PARAM_READERS = ["vungparam", "SncPvungparam"]
# Start arguments "NAME=value".
ARG_READERS = ["StSearchPar"]

# Calls whose name is not a literal: (file, start of the call, names read
# there; each name's fixed part must appear in the file). Forwarders that
# only hand their caller's name on read nothing of their own.
INDIRECT = [
    ("src/runtime/u16env.h", "getenvU16(name)", []),
    ("src/runtime/u16env.cpp", "getenv(name)", []),
    ("src/runtime/u16env.cpp", "getenv(cname)", []),
    ("src/runtime/vunparam.cpp", "getenvU16(buf)", []),
    ("src/runtime/icuload.cpp", "vun_env_read8(name", []),
    ("src/process/clock.cpp", "getenvU16(name.c_str())", []),
    ("src/cpic/globals.cpp", "getenvU16(name)", []),
    ("src/cpic/globals.cpp", "STIGetenv(name)", []),
    ("src/cpic/snc_conversation.cpp", "STIGetenv(name)", []),
    ("src/cpic/snc_conversation.cpp", "StSearchPar(key", []),
    ("src/codepage/flat_converter.cpp", "getenvU16(name)", []),
    ("src/tls/layer_config.cpp", "getenvU16(name)", []),
    ("src/tls/layer_config.cpp", "Env(list_name)", ["VUNSSL_CLIENT_SNI_BLOCKLIST", "VUNSSL_CLIENT_SNI_BLACKLIST"]),
    ("src/tls/layer_config.cpp", "getenvU16(variable)", ["VUNSSL_CIPHERSUITES", "VUNSSL_CLIENT_CIPHERSUITES"]),
    ("src/tls/library_loading.cpp", "vun_env_read8(name", []),
    ("src/snc/snc_start.cpp", "std::getenv(variable)", ["SNC_LIB_64", "SNC_LIB", "SNC_LIB_64_<n>", "SNC_LIB_<n>"]),
    ("src/snc/snc_start.cpp", "SncPvungparam(full)", []),
    ("src/snc/snc_start.cpp", 'SncIProfileParam("snc", param, "",', ["snc_gssapi_lib", "snc_gssapi_lib_<n>"]),
    ("src/snc/snc_start.cpp", 'SncIProfileParam("snc", name,', []),
    ("src/snc/snc_start.cpp", 'SncIProfileParam("snc", param, "void"',
     ["snc_identity_as", "snc_identity_gw", "snc_identity_ms", "snc_identity_lpd", "snc_identity_as_<n>",
      "snc_identity_gw_<n>", "snc_identity_ms_<n>", "snc_identity_lpd_<n>"]),
]
# Code built only into a test variant of a library.
TEST_ONLY = re.compile(r"#ifdef VUNCRYPTO_TEST_KNOBS\n.*?#endif", re.S)
# The table: rows whose first cell holds the names in backticks, the second
# whether they are environment variables, start arguments or both.
SECTION = "## Using it from Java"


def calls(text, names):
    """(first arguments' text, call text) for each call of the functions;
    declarations, definitions and mentions inside texts are left out."""
    pattern = re.compile(r"(?<![\w>])(?:\.|std::)?(?:" + "|".join(names) + r")\(([^()]*)")
    for m in pattern.finditer(text):
        before = text[text.rfind("\n", 0, m.start()) + 1:m.start()].rstrip()
        declared = before and (before[-1] in "*&" or before[-1].isalnum() or before[-1] == "_")
        if m.group(1).startswith(")") or before.count('"') % 2 == 1 or (declared and
                                                                        not before.endswith("return")):
            continue
        yield m.group(1), text[m.start():m.start() + 100]


def literal(arg, index=0):
    """The index-th argument when it is a string literal, else None."""
    parts = re.findall(r'\s*(u?"[^"]*"|[^,]+)', arg)
    if index >= len(parts):
        return None
    m = re.fullmatch(r'\s*u?"([^"]*)"\s*', parts[index])
    return m.group(1) if m else None


def param_env(name):
    return name.replace("/", "_")


def read_names(src):
    env, args, problems, seen = set(), set(), [], set()

    def unknown(path, call):
        for i, (f, start, _) in enumerate(INDIRECT):
            if f == path and call.startswith(start):
                seen.add(i)
                return
        problems.append(f"{path}: {call.splitlines()[0]}: no literal name; say what it reads in INDIRECT")

    for file in sorted(src.rglob("*")):
        if file.suffix not in (".cpp", ".h"):
            continue
        path = "src/" + file.relative_to(src).as_posix()
        text = TEST_ONLY.sub("", file.read_text(errors="replace"))
        readers = ENV_READERS + [w for w, files in ENV_WRAPPERS.items() if path in files]
        kinds = [(env, readers, 0, lambda n: n), (env, PARAM_READERS, 0, param_env),
                 (env, ["SncIProfileParam"], 1, lambda n: "snc_" + param_env(n)),
                 (env, ["QopParam"], 0, lambda n: "snc_" + param_env(n)),
                 (args, ARG_READERS, 0, lambda n: n.rstrip("="))]
        for into, functions, index, name_of in kinds:
            for arg, call in calls(text, functions):
                name = literal(arg, index)
                if name is None:
                    unknown(path, call)
                else:
                    into.add(name_of(name))
        # Setting(slot, name, from the arguments, from the environment too)
        for arg, call in calls(text, ["Setting"]):
            m = re.match(r'\s*slot,\s*u"(\w+)",\s*\w+,\s*(true|false)', arg)
            if m is None:
                unknown(path, call)
                continue
            args.add(m.group(1))
            if m.group(2) == "true":
                env.add(m.group(1))
    for i, (f, start, names) in enumerate(INDIRECT):
        if i not in seen:
            problems.append(f"INDIRECT: {f}: {start} is no call there any more")
            continue
        text = param_env((src.parent / f).read_text().replace("%s", "").replace("%.40s", ""))
        for n in names:
            if n.split("<")[0].rstrip("_").removeprefix("snc_") not in text:
                problems.append(f"INDIRECT: {f}: {n} is not built there")
            env.add(n)
    return env, args, problems


def table_names(readme):
    text = readme.read_text()
    if SECTION not in text:
        return None
    env, args = set(), set()
    for line in text.split(SECTION, 1)[1].split("\n## ", 1)[0].splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not line.startswith("|") or len(cells) < 3 or not cells[0].startswith("`"):
            continue
        for n in re.findall(r"`([^`]+)`", cells[0]):
            if "environment" in cells[1]:
                env.add(n)
            if "argument" in cells[1]:
                args.add(n)
    return env, args


def main():
    root = pathlib.Path(sys.argv[1])
    env, args, problems = read_names(root / "src")
    table = table_names(root / "README.md")
    if table is None:
        print(f"README.md has no section '{SECTION}'")
        return 1
    for what, read, listed in (("environment variable", env, table[0]), ("start argument", args, table[1])):
        problems += [f"{what} {n} is read but not in the README's table" for n in sorted(read - listed)]
        problems += [f"{what} {n} is in the README's table but not read" for n in sorted(listed - read)]
    return verdict(problems, f"{len(problems)} disagreements between the sources and the README's settings table",
                   f"{len(env)} environment variables and {len(args)} start arguments, each in the README's table")


if __name__ == "__main__":
    sys.exit(main())
