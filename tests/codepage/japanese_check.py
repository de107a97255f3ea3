"""The Japanese conversions against Python's codecs: every JIS X 0208
character through the pair functions, and random mixed texts through the
string converters, decoded by euc_jp, shift_jis and iso2022_jp. Then the
fast character length against the character boundaries of Python's
incremental decoders.
Usage: japanese_check.py TOOL"""
import codecs
import random
import subprocess
import sys


def run(tool, lines):
    out = subprocess.run([tool], input="".join(f"{f} {b.hex().upper()}\n" for f, b in lines),
                         capture_output=True, text=True, check=True).stdout.splitlines()
    assert len(out) == len(lines), (len(out), len(lines))
    res = []
    for line in out:
        rc, data, inlen = line.split(" ")
        res.append((int(rc), bytes.fromhex(data), int(inlen)))
    return res


def main():
    tool = sys.argv[1]
    chars = []
    for a in range(0xA1, 0xFF):
        for b in range(0xA1, 0xFF):
            try:
                s = bytes([a, b]).decode("euc_jp")
            except UnicodeDecodeError:
                continue
            if len(s) == 1:
                chars.append(s)
    assert len(chars) == 6879, len(chars)

    # Pair functions: each character's EUC, Shift_JIS and JIS forms.
    lines, want = [], []
    for c in chars:
        euc, sj = c.encode("euc_jp"), c.encode("shift_jis")
        jis = c.encode("iso2022_jp")[3:5]
        for f, src, dst in (("sjis_jis", sj, jis), ("jis_sjis", jis, sj), ("sjis_euc", sj, euc),
                            ("euc_sjis", euc, sj)):
            lines.append((f, src))
            want.append(dst)
        if sj[0] <= 0x9F:
            for f, src, dst in (("sjisl1_jis", sj, jis), ("jis_sjisl1", jis, sj), ("sjisl1_euc", sj, euc),
                                ("euc_sjisl1", euc, sj)):
                lines.append((f, src))
                want.append(dst)
    bad = [(l, w, r[1]) for l, w, r in zip(lines, want, run(tool, lines)) if r[1] != w]
    assert not bad, bad[:5]

    # Mixed texts: ASCII (with controls), half-width katakana, kanji.
    rnd = random.Random(35)
    ascii_ = [chr(c) for c in range(0x20, 0x7F) if c not in (0x5C, 0x7E)] + ["\n", "\t", "\r"]
    kana = [chr(c) for c in range(0xFF61, 0xFFA0)]
    texts = []
    for _ in range(300):
        n = rnd.randrange(0, 40)
        texts.append("".join(rnd.choice(rnd.choice((ascii_, kana, chars, chars))) for _ in range(n)))
    lines, checks = [], []
    for t in texts:
        sj, euc = t.encode("shift_jis"), t.encode("euc_jp")
        lines += [("str_sjis_euc", sj), ("str_euc_sjis", euc)]
        checks += [("euc_jp", t), ("shift_jis", t)]
        nokana = "".join(c for c in t if c not in kana)
        iso = nokana.encode("iso2022_jp")
        lines += [("str_jis_sjis", iso), ("str_jis_euc", iso)]
        checks += [("shift_jis", nokana), ("euc_jp", nokana)]
        # Into JIS: 0x5C and 0x7E would read as JIS-Roman; the texts hold neither.
        lines += [("str_sjis_jis", nokana.encode("shift_jis")), ("str_euc_jis", nokana.encode("euc_jp"))]
        checks += [("iso2022_jp", nokana), ("iso2022_jp", nokana)]
    for (f, src), (codec, text), (rc, out, _) in zip(lines, checks, run(tool, lines)):
        assert rc == 0, (f, src)
        assert out.decode(codec) == text, (f, src.hex(), out.hex())
    # JIS-Roman: 0x5C and 0x7E after ESC ( J read as yen and overline.
    (rc, out, _), = run(tool, [("str_sjis_jis", b"\x5c\x7e\x88\x9f")])
    assert out.decode("iso2022_jp") == "\u00a5\u203e\u4e9c", out
    # Python's incremental iso2022_jp decoder fed the JIS output byte by byte.
    dec = codecs.getincrementaldecoder("iso2022_jp")()
    (rc, out, _), = run(tool, [("str_euc_jis", "日本 語 abc".encode("euc_jp"))])
    assert "".join(dec.decode(bytes([b])) for b in out) + dec.decode(b"", final=True) == "日本 語 abc"
    fast_lengths(tool, rnd)
    split_runs(tool, rnd, chars)
    print(len(chars), "characters,", len(texts), "texts")


# NLS majors of the code pages whose decoders Python has.
FAST = (("shift_jis", 3), ("gbk", 5), ("big5", 4), ("cp949", 6), ("gb18030", 29), ("utf-8", 12),
        ("utf-16-be", 13), ("utf-16-le", 16))


def fast_lengths(tool, rnd):
    ranges = ((0x20, 0x7F), (0x3041, 0x30FF), (0x4E00, 0x9FA5), (0xAC00, 0xD7A3), (0x10000, 0x2FFFF))
    for codec, major in FAST:
        text = []
        while len(text) < 2000:
            lo, hi = rnd.choice(ranges)
            c = chr(rnd.randrange(lo, hi))
            try:
                c.encode(codec)
            except UnicodeEncodeError:
                continue
            text.append(c)
        data = "".join(text).encode(codec)
        # Character starts: where the incremental decoder has just emitted.
        dec = codecs.getincrementaldecoder(codec)()
        starts, emitted = [0], 0
        for i in range(len(data)):
            emitted += len(dec.decode(data[i:i + 1]))
            if emitted == len(starts):
                starts.append(i + 1)
        assert starts[-1] == len(data) and len(starts) == len(text) + 1, codec
        lines = [(f"fast{major}", data[s:s + 8]) for s in starts[:-1]]
        for (rc, _, _), s, e in zip(run(tool, lines), starts, starts[1:]):
            assert rc == e - s, (codec, data[s:s + 8].hex(), rc, e - s)


def split_runs(tool, rnd, chars):
    """ISO-2022-JP text cut into pieces and converted call by call (broken 2)
    by 2022_tab into UTF-16LE and by mbconv_2022tab into Shift_JIS equals
    what Python's incremental decoder makes of the same pieces."""
    ascii_ = [chr(c) for c in range(0x20, 0x7F) if c not in (0x5C, 0x7E)] + ["\n"]
    # The pages follow CP932 where it names a JIS X 0208 cell otherwise (the
    # pound, cent and not signs, the wave dash, ...): those cells are left out.
    chars = [c for c in chars if c.encode("shift_jis").decode("cp932") == c]
    cases = []
    for n in range(200):
        text = "".join(rnd.choice(rnd.choice((ascii_, chars))) for _ in range(rnd.randrange(1, 30)))
        data = text.encode("iso2022_jp")
        k = rnd.randrange(1, 4)
        cuts = sorted(rnd.sample(range(1, len(data)), min(k, len(data) - 1))) if len(data) > 1 else []
        cases.append((text, data, cuts))
    text = "a日本b語"
    data = text.encode("iso2022_jp")
    cases += [(text, data, [cut]) for cut in range(len(data) + 1)]
    for page, codec in (("4103", "utf-16-le"), ("8008", "cp932")):
        lines = [(f"conv:8200:{page}:2:" + "/".join(map(str, cuts)), data) for _, data, cuts in cases]
        for (text, data, cuts), (rc, out, used) in zip(cases, run(tool, lines)):
            dec = codecs.getincrementaldecoder("iso2022_jp")()
            pieces = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]
            want = "".join(dec.decode(p) for p in pieces) + dec.decode(b"", final=True)
            assert want == text
            assert rc == 0 and used == len(data), (page, data.hex(), cuts, rc, used)
            assert out.decode(codec) == want, (page, data.hex(), cuts, out.hex())


main()
