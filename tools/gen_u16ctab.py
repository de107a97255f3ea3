#!/usr/bin/env python3
"""Writes src/runtime/u16ctab_data.inc: the Unicode 3.1 class bitmaps and simple case
tables of the Basic Multilingual Plane.

Default input (no Unicode 3.1 data file is packaged anywhere we can install from):
  - assigned set: ICU's u_charAge in (0.0, 3.1];
  - general category: Python's frozen Unicode 3.2 view, with the handful of
    category changes between 3.1 and 3.2 taken back;
  - case pairs: ICU's u_tolower/u_toupper, kept when both ends are assigned in 3.1,
    plus U+03F2 -> U+03A3, which Unicode 4.0 moved to the new U+03F9.
With --unicodedata FILE the published UnicodeData-3.1.0.txt is read instead.

The ICU library name and symbol suffix come from the ICU headers (uvernum.h).
"""
import argparse
import ctypes
import re
import sys

BMP = 0x10000

# Category changes from Unicode 3.1 to 3.2 in the BMP, undone on the 3.2 data.
CATEGORY_3_1 = {
    0x0B83: "Mn",  # not a letter in 3.1
    0x17D7: "Mn",
    0x17DC: "Mn",
    0x180B: "Cf",
    0x180C: "Cf",
    0x180D: "Cf",
    0x06DD: "Me",  # not a format character in 3.1
}
UPPER_3_1 = {0x03F2: 0x03A3}

CLASSES = [
    ("kAlnum", {"Lu", "Ll", "Lt", "Lm", "Lo", "Nd", "Nl", "No"}),
    ("kAlpha", {"Lu", "Ll", "Lt", "Lm", "Lo"}),
    ("kLower", {"Ll"}),
    ("kPrint", None),  # every assigned code point but Cc, Cf, Cs, Co
    ("kUpper", {"Lu"}),
]
NOT_PRINT = {"Cc", "Cf", "Cs", "Co", "Cn"}


def icu_version(uvernum):
    text = open(uvernum, encoding="utf-8").read()
    major = re.search(r"#define U_ICU_VERSION_MAJOR_NUM\s+(\d+)", text).group(1)
    suffix = re.search(r"#define U_ICU_VERSION_SUFFIX\s+(\S+)", text).group(1)
    return major, suffix


def from_icu(uvernum):
    import unicodedata

    major, suffix = icu_version(uvernum)
    icu = ctypes.CDLL(f"libicuuc.so.{major}")
    char_age = getattr(icu, "u_charAge" + suffix)
    char_age.restype = None
    char_age.argtypes = [ctypes.c_int32, ctypes.c_ubyte * 4]
    lower_of = getattr(icu, "u_tolower" + suffix)
    upper_of = getattr(icu, "u_toupper" + suffix)
    for f in (lower_of, upper_of):
        f.restype = ctypes.c_int32
        f.argtypes = [ctypes.c_int32]

    category = {}
    for cp in range(BMP):
        v = (ctypes.c_ubyte * 4)()
        char_age(cp, v)
        if tuple(v) != (0, 0, 0, 0) and (v[0], v[1]) <= (3, 1):
            category[cp] = unicodedata.ucd_3_2_0.category(chr(cp))
    category.update(CATEGORY_3_1)

    lower, upper = {}, {}
    for cp in range(0x80, BMP):
        if cp not in category:
            continue
        lo, up = lower_of(cp), upper_of(cp)
        if lo != cp and lo in category:
            lower[cp] = lo
        if up != cp and up in category:
            upper[cp] = up
    upper.update(UPPER_3_1)
    return category, lower, upper


def from_unicodedata(path):
    category, lower, upper = {}, {}, {}
    first = None
    for line in open(path, encoding="ascii"):
        f = line.rstrip("\n").split(";")
        if len(f) < 15:
            continue
        cp = int(f[0], 16)
        if f[1].endswith(", First>"):
            first = cp
            continue
        start = first if f[1].endswith(", Last>") else cp
        first = None
        for c in range(start, min(cp, BMP - 1) + 1):
            category[c] = f[2]
        if cp >= BMP or cp < 0x80:
            continue
        for field, table in ((f[13], lower), (f[12], upper)):
            if field and int(field, 16) < BMP:
                table[cp] = int(field, 16)
    return category, lower, upper


def check(category):
    """Facts the hand-written lists of the runtime rely on."""
    cntrl = sorted(c for c, k in category.items() if k in ("Cc", "Cf")) + [0x2028, 0x2029]
    want = (list(range(0x00, 0x20)) + list(range(0x7F, 0xA0)) + [0x070F] + list(range(0x180B, 0x180F)) +
            list(range(0x200C, 0x2010)) + list(range(0x2028, 0x202F)) + list(range(0x206A, 0x2070)) +
            [0xFEFF] + list(range(0xFFF9, 0xFFFC)))
    if sorted(cntrl) != want:
        sys.exit("Cc/Cf characters differ from the iscntrlU16 list")
    spaces = sorted(c for c, k in category.items() if k == "Zs")
    if spaces != [0x20, 0xA0, 0x1680] + list(range(0x2000, 0x200C)) + [0x202F, 0x3000]:
        sys.exit("Zs characters differ from the isspaceU16 list")


def bitmap(category, members):
    words = [0] * (BMP // 32)
    for cp, k in category.items():
        if (k not in NOT_PRINT) if members is None else (k in members):
            words[cp >> 5] |= 1 << (cp & 31)
    return words


def two_level(table):
    """Index of 256 block numbers; block 0 maps nothing; entries hold the image, 0 for none."""
    blocks, index = [[0] * 256], []
    for hi in range(256):
        block = [table.get(hi << 8 | lo, 0) for lo in range(256)]
        if any(block):
            index.append(len(blocks))
            blocks.append(block)
        else:
            index.append(0)
    return index, blocks


def rows(values, width, per_line, indent="    "):
    out = []
    for i in range(0, len(values), per_line):
        out.append(indent + ", ".join(f"0x{v:0{width}X}" for v in values[i:i + per_line]) + ",")
    return out


def render(category, lower, upper):
    out = ["// Generated by tools/gen_u16ctab.py; do not edit.",
           "// Unicode 3.1 character classes and simple case mappings of U+0000..U+FFFF.",
           f"// Mapped code points: {len(lower)} to lower case, {len(upper)} to upper case.", ""]
    for name, members in CLASSES:
        words = bitmap(category, members)
        count = sum(bin(w).count("1") for w in words)
        out.append(f"// {count} members")
        out.append(f"constexpr uint32_t {name}[2048] = {{")
        out += rows(words, 8, 8)
        out.append("};")
        out.append("")
    for name, table in (("kToLower", lower), ("kToUpper", upper)):
        index, blocks = two_level(table)
        out.append(f"constexpr uint8_t {name}Index[256] = {{")
        out += rows(index, 2, 16)
        out.append("};")
        out.append(f"constexpr uint16_t {name}Blocks[{len(blocks)}][256] = {{")
        for block in blocks:
            out.append("    {")
            out += rows(block, 4, 12, "        ")
            out.append("    },")
        out.append("};")
        out.append("")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-o", "--output", default="-", help="output file (default: standard output)")
    ap.add_argument("--uvernum", default="/usr/include/unicode/uvernum.h", help="ICU version header")
    ap.add_argument("--unicodedata", help="read UnicodeData-3.1.0.txt instead of ICU and Python")
    args = ap.parse_args()
    if args.unicodedata:
        category, lower, upper = from_unicodedata(args.unicodedata)
    else:
        category, lower, upper = from_icu(args.uvernum)
    check(category)
    text = render(category, lower, upper)
    if args.output == "-":
        sys.stdout.write(text)
    else:
        with open(args.output, "w", encoding="ascii") as f:
            f.write(text)


if __name__ == "__main__":
    main()
