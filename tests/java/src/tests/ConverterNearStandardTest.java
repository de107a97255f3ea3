package tests;

import static tests.JdkCharsets.decoder;
import static tests.JdkCharsets.encode;
import static tests.JdkCharsets.encoder;

import com.vun.i18n.cp.ConverterJNI;
import java.nio.ByteBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.Charset;
import java.nio.charset.CharsetDecoder;
import java.nio.charset.CharsetEncoder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.HexFormat;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;

/**
 * Pages that follow a published page only nearly, through the natives against the JDK's nearest charset: the
 * single-byte ones over every byte and BMP code point with the measured differences of reference_differences.txt,
 * 8340 and 8341 over every byte pair and code point against Big5-HKSCS with the "range" lines of chinese_differences.txt.
 * A difference nobody listed fails, and so does a listed one that no longer occurs.
 */
public final class ConverterNearStandardTest {
    record Page(String page, String charset) {}

    static final List<Page> SINGLE = List.of(
        new Page("0100", "IBM273"), new Page("0410", "IBM870"), new Page("0500", "x-IBM1025"),
        new Page("0610", "IBM1026"), new Page("0700", "x-IBM875"), new Page("0800", "IBM424"),
        new Page("0860", "IBM-Thai"), new Page("1103", "IBM850"), new Page("1127", "x-MacRoman"),
        new Page("1180", "ISO-8859-1"), new Page("1403", "IBM852"), new Page("1407", "x-MacCentralEurope"),
        new Page("1408", "x-MacCentralEurope"), new Page("1409", "x-MacRomania"), new Page("1410", "x-MacCroatian"),
        new Page("1503", "IBM866"), new Page("1507", "x-MacCyrillic"), new Page("1508", "x-MacCyrillic"),
        new Page("1600", "ISO-8859-3"), new Page("1603", "IBM857"), new Page("1607", "x-MacTurkish"),
        new Page("1700", "ISO-8859-7"), new Page("1703", "IBM869"), new Page("1707", "x-MacGreek"),
        new Page("1800", "ISO-8859-8"), new Page("1804", "windows-1255"), new Page("1810", "ISO-8859-8"),
        new Page("1824", "windows-1255"), new Page("8600", "TIS-620"), new Page("8604", "x-windows-874"),
        new Page("8607", "x-windows-874"), new Page("8700", "ISO-8859-6"));
    static final HexFormat HEX = HexFormat.of().withUpperCase();
    static final Path SOURCE = Path.of(System.getProperty("vun.source"));

    static byte[] object(String in, String out, boolean subst) {
        int[] rc = {-1, -1};
        byte[] o = ConverterJNI.ConvertInit(in.toCharArray(), out.toCharArray(), subst, rc);
        Check.equal(rc[0], 0, "ConvertInit " + in + "->" + out);
        return o;
    }

    static String cp(int c) {
        return String.format("U+%04X", c);
    }

    /** The one character of s, or -1. */
    static int single(String s) {
        return s != null && s.codePointCount(0, s.length()) == 1 ? s.codePointAt(0) : -1;
    }

    static String jdkDecode(CharsetDecoder d, byte[] b) {
        try {
            String s = d.decode(ByteBuffer.wrap(b)).toString();
            return s.isEmpty() ? null : s;
        } catch (CharacterCodingException e) {
            return null;
        }
    }

    /** Reports the differences of one comparison against the listed ones, both ways. */
    static void compare(String what, Set<String> got, Set<String> listed) {
        for (String d : got)
            if (!listed.contains(d)) Check.that(false, what + " unlisted: " + d);
        for (String d : listed)
            if (!got.contains(d)) Check.that(false, what + " listed but equal now: " + d);
    }

    /**
     * Every byte to UTF-16 and the BMP back, one call each way; entries in the form "PAGE KEY OURS THEIRS" of
     * reference_differences.txt, where the JDK's one-way encodings count as none.
     */
    static Set<String> singleByteDifferences(Page p) {
        CharsetDecoder d = decoder(p.charset);
        CharsetEncoder e = encoder(p.charset);
        Set<String> diffs = new TreeSet<>();
        int[] rc = {-1, -1};
        byte[] all = new byte[256];
        for (int b = 0; b < 256; b++) all[b] = (byte) b;
        String text = ConverterJNI.ConvertXToC(object(p.page, "4103", true), all, rc);
        Check.that(rc[0] == 0 && text.length() == 256, p.page + " every byte: rc " + rc[0] + ", " + text.length());
        if (text.length() != 256) return diffs;
        byte[] strict = object(p.page, "4103", false);
        Set<Integer> chars = new TreeSet<>();
        for (int b = 0; b < 256; b++) {
            byte[] in = {(byte) b};
            int ours = text.charAt(b);
            // '#' is the substitute: ask again without substitution whether the byte has a character.
            if (ours == '#') ours = single(ConverterJNI.ConvertXToC(strict, in, rc)) == '#' && rc[0] == 0 ? '#' : -1;
            int theirs = single(jdkDecode(d, in));
            if (ours >= 0) chars.add(ours);
            if (theirs >= 0) chars.add(theirs);
            if (ours != theirs)
                diffs.add(p.page + " " + HEX.toHexDigits((byte) b) + " " + (ours < 0 ? "-" : cp(ours)) + " "
                          + (theirs < 0 ? "-" : cp(theirs)));
        }
        StringBuilder bmp = new StringBuilder();
        for (int c = 0; c < 0x10000; c++)
            if (!Character.isSurrogate((char) c)) bmp.append((char) c);
        byte[] x = ConverterJNI.ConvertCToX(object("4103", p.page, true), bmp.toString(), rc);
        Check.that(rc[0] == 0 && x.length == bmp.length(), p.page + " the BMP: rc " + rc[0] + ", " + x.length);
        if (x.length != bmp.length()) return diffs;
        // The substitute is the page's '#' (0x7B in most EBCDIC pages, 0xEC in 0610).
        byte subst = x['#'];
        for (int i = 0; i < x.length; i++) {
            int c = bmp.charAt(i);
            String ours = x[i] == subst && c != '#' ? "-" : HEX.toHexDigits(x[i]);
            byte[] t = encode(e, d, c);
            String theirs = t == null ? "-" : HEX.formatHex(t);
            // As in the tables' comparison: characters either side holds.
            if (!ours.equals(theirs) && (chars.contains(c) || !ours.equals("-")))
                diffs.add(p.page + " " + cp(c) + " " + ours + " " + theirs);
        }
        return diffs;
    }

    static void nearStandardSingleByte() throws Exception {
        Set<String> listed = new HashSet<>();
        for (String l : Files.readAllLines(SOURCE.resolve("tests/codepage/reference_differences.txt"))) {
            String[] w = l.trim().split("\\s+");
            if (w.length >= 5 && w[0].equals("jdk")) listed.add(String.join(" ", w[1], w[2], w[3], w[4]));
        }
        for (Page p : SINGLE) {
            Set<String> mine = new HashSet<>();
            for (String l : listed)
                if (l.startsWith(p.page + " ")) mine.add(l);
            compare(p.page + " against " + p.charset, singleByteDifferences(p), mine);
        }
    }

    /** A "range" line of chinese_differences.txt: so many differences of one kind between two keys. */
    record Range(String page, String dir, int from, int to, int count, String ours, String theirs) {}

    /** One measured difference: direction, key (bytes or code point), the kinds of both results. */
    record Diff(String dir, int key, String ours, String theirs) {}

    static int key(String dir, String text) {
        return Integer.parseInt(dir.equals("enc") ? text.substring(2) : text, 16);
    }

    static String keyText(Diff d) {
        return d.dir.equals("enc") ? cp(d.key) : String.format(d.key > 0xFF ? "%04X" : "%02X", d.key);
    }

    /** "-" none, "pua" a private-use character, "char" another text. */
    static String textKind(String s) {
        if (s == null) return "-";
        int c = single(s);
        return c >= 0xE000 && c <= 0xF8FF ? "pua" : "char";
    }

    /** Every single byte, every pair of a lead byte and any byte, every code point; written keeps ours per code point. */
    static List<Diff> hkscsDifferences(String page, int[] written) {
        CharsetDecoder d = decoder("Big5-HKSCS");
        CharsetEncoder e = encoder("Big5-HKSCS");
        byte[] toC = object(page, "4103", false), toX = object("4103", page, false);
        int[] rc = {-1, -1};
        List<Diff> diffs = new ArrayList<>();
        for (int k = 0; k < 0xFF00; k++) {
            if (k > 0xFF && k < 0x8100) k = 0x8100;
            byte[] in = k > 0xFF ? new byte[] {(byte) (k >> 8), (byte) k} : new byte[] {(byte) k};
            String got = ConverterJNI.ConvertXToC(toC, in, rc);
            String ours = rc[0] == 0 && rc[1] == in.length ? got : null;
            String theirs = jdkDecode(d, in);
            // A lead byte alone is input that ends inside a character: '#' with rc 0, as pinned elsewhere.
            if (k >= 0x81 && k <= 0xFE && theirs == null && "#".equals(ours)) continue;
            if (ours == null ? theirs != null : !ours.equals(theirs))
                diffs.add(new Diff("dec", k, textKind(ours), textKind(theirs)));
        }
        // One call each for the BMP and plane 2, where the characters are; the other planes in one text.
        StringBuilder rest = new StringBuilder();
        for (int c = 0; c < 0x110000; c++) {
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            written[c] = -1;
            if (c >= 0x10000 && (c < 0x20000 || c > 0x2FFFF)) {
                rest.appendCodePoint(c);
                continue;
            }
            byte[] got = ConverterJNI.ConvertCToX(toX, new String(Character.toChars(c)), rc);
            byte[] theirs = encode(e, d, c);
            boolean ours = rc[0] == 0;
            written[c] = !ours ? -1 : got.length == 1 ? got[0] & 255 : (got[0] & 255) << 8 | (got[1] & 255);
            if (ours != (theirs != null) || (ours && !java.util.Arrays.equals(got, theirs)))
                diffs.add(new Diff("enc", c, ours ? "bytes" : "-", theirs != null ? "bytes" : "-"));
        }
        int n = rest.codePointCount(0, rest.length());
        byte[] none = new byte[n];
        java.util.Arrays.fill(none, (byte) '#');
        byte[] got = ConverterJNI.ConvertCToX(object("4103", page, true), rest.toString(), rc);
        Check.that(rc[0] == 0 && java.util.Arrays.equals(got, none), page + ": planes 1 and 3 to 16 hold no character");
        // The JDK replaces each character it cannot write by its '?'.
        java.util.Arrays.fill(none, (byte) '?');
        Check.that(java.util.Arrays.equals(rest.toString().getBytes(Charset.forName("Big5-HKSCS")), none),
                   "the JDK holds no character in planes 1 and 3 to 16");
        return diffs;
    }

    static void hkscs() throws Exception {
        List<Range> ranges = new ArrayList<>();
        for (String l : Files.readAllLines(SOURCE.resolve("tests/codepage/chinese_differences.txt"))) {
            String[] w = l.trim().split("\\s+");
            if (w.length < 9 || !w[0].equals("range")) continue;
            ranges.add(new Range(w[1], w[2], key(w[2], w[3]), key(w[2], w[4]), Integer.parseInt(w[5]), w[6], w[7]));
        }
        for (String page : List.of("8340", "8341")) {
            int[] seen = new int[ranges.size()];
            List<Diff> unlisted = new ArrayList<>();
            int[] written = new int[0x110000];
            for (Diff d : hkscsDifferences(page, written)) {
                int r = 0;
                while (r < ranges.size() && !covers(ranges.get(r), page, d)) r++;
                if (r < ranges.size()) seen[r]++;
                else unlisted.add(d);
            }
            // Unlisted differences as the lines that would list them: runs of one kind.
            for (int i = 0; i < unlisted.size(); ) {
                Diff a = unlisted.get(i);
                int j = i;
                while (j + 1 < unlisted.size() && sameKind(unlisted.get(j + 1), a)) j++;
                Check.that(false, "unlisted: " + page + " " + a.dir + " " + keyText(a) + " " + keyText(unlisted.get(j))
                                      + " " + (j - i + 1) + " " + a.ours + " " + a.theirs);
                i = j + 1;
            }
            exportedLikeConverted(page, written);
            for (int r = 0; r < ranges.size(); r++) {
                Range g = ranges.get(r);
                if (g.page.equals(page))
                    Check.that(seen[r] == g.count, page + " " + g.dir + " range " + Integer.toHexString(g.from) + "-"
                                                       + Integer.toHexString(g.to) + ": " + seen[r] + " differences, listed " + g.count);
            }
        }
    }

    /** The exported UTF-16 tables give, for every code point, the bytes ConvertCToX wrote ('#' for none). */
    static void exportedLikeConverted(String page, int[] written) {
        char[] index = new char[65536];
        int[] rc = {-1, -1};
        char[] pages = ConverterJNI.GetUc2DbTab(object("4103", page, true), index, rc);
        Check.that(pages != null && rc[0] == 0, page + " GetUc2DbTab rc " + rc[0]);
        if (pages == null) return;
        int differ = 0;
        for (int c = 0; c < 0x110000; c++) {
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            int v = '#';
            if (c < 0x10000) {
                v = index[c];
            } else {
                int at = index[0xD800 + ((c - 0x10000) >> 10)];
                if (at < pages.length / 1024) v = pages[at * 1024 + (c & 0x3FF)];
            }
            int want = written[c] < 0 ? '#' : written[c];
            if (v != want && differ++ < 5) Check.that(false, page + " exported " + cp(c) + ": " + Integer.toHexString(v)
                                                            + ", converted " + Integer.toHexString(want));
        }
    }

    /**
     * Real double-byte pages to UTF-16: every page has first bytes or pairs without a character (0x80 in 8008),
     * which the exported tables cannot express, so the export stops there with 2048 and names the byte. What it
     * filled before the stop decodes as ConvertXToC does.
     */
    static void doubleBytePagesToUtf16() {
        for (String page : List.of("8008", "8300", "8340", "8341", "8400", "8500")) {
            byte[] toC = object(page, "4103", false);
            byte[] length = new byte[256];
            char[] value = new char[256], broken = new char[256];
            int[] rc = {-1, -1};
            int[] pages = ConverterJNI.GetDb2UcTab(toC, length, value, broken, rc);
            String error = ConverterJNI.GetLastError();
            java.util.regex.Matcher m = java.util.regex.Pattern.compile("len=1,data=([0-9a-f]{2})").matcher(error);
            Check.that(pages != null && rc[0] == 2048 && m.find() && error.contains("kind of T1 entry 0"),
                       page + " GetDb2UcTab: rc " + rc[0] + "\n" + error);
            if (pages == null || !m.find(0)) continue;
            int stop = Integer.parseInt(m.group(1), 16);
            // Either the byte has no character (263), or it leads one whose trail byte has none (261).
            boolean lead = error.matches("(?s).*no: +261 .*");
            boolean none = lead ? length[stop] == 2 && java.util.stream.IntStream.range(0, 256).anyMatch(t -> {
                ConverterJNI.ConvertXToC(toC, new byte[] {(byte) stop, (byte) t}, rc);
                return rc[0] == 2048;
            }) : ConverterJNI.ConvertXToC(toC, new byte[] {(byte) stop}, rc).isEmpty() && rc[0] == 2048;
            Check.that(none, page + ": byte " + Integer.toHexString(stop) + (lead ? " leads a pair" : "") + " without a character");
            int differ = 0;
            for (int b = 0; b < stop; b++) {
                for (int t = 0; t < (length[b] == 2 ? 256 : 1); t++) {
                    byte[] in = length[b] == 2 ? new byte[] {(byte) b, (byte) t} : new byte[] {(byte) b};
                    String want = ConverterJNI.ConvertXToC(toC, in, rc);
                    boolean whole = rc[0] == 0 && rc[1] == in.length && want.length() == 1;
                    int got = length[b] == 2 ? pages[value[b] + t] : value[b];
                    boolean ok = length[b] == 1 ? whole && got == want.charAt(0)
                                                : length[b] == 2 && (whole ? got == want.charAt(0) : got == 0xFFFF || got > 0xFFFF);
                    if (!ok && differ++ < 5)
                        Check.that(false, page + " exported " + HEX.formatHex(in) + ": " + Integer.toHexString(got)
                                              + ", converted " + (whole ? cp(want.charAt(0)) : "none"));
                }
            }
        }
    }

    static boolean covers(Range g, String page, Diff d) {
        return g.page.equals(page) && g.dir.equals(d.dir) && d.key >= g.from && d.key <= g.to && g.ours.equals(d.ours)
            && g.theirs.equals(d.theirs);
    }

    static boolean sameKind(Diff a, Diff b) {
        return a.dir.equals(b.dir) && a.ours.equals(b.ours) && a.theirs.equals(b.theirs);
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");
        for (Page p : SINGLE)
            Check.that(Charset.isSupported(p.charset), "the JDK has " + p.charset);
        Check.that(Charset.isSupported("Big5-HKSCS"), "the JDK has Big5-HKSCS");
        hkscs();
        nearStandardSingleByte();
        doubleBytePagesToUtf16();
        Check.finish("ConverterNearStandardTest");
    }
}
