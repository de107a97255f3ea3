package tests;

import static tests.JdkCharsets.decode;
import static tests.JdkCharsets.decoder;
import static tests.JdkCharsets.encode;
import static tests.JdkCharsets.encoder;

import com.vun.i18n.cp.ConverterJNI;
import java.nio.charset.CharsetDecoder;
import java.nio.charset.CharsetEncoder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.HashSet;
import java.util.HexFormat;
import java.util.List;
import java.util.Random;
import java.util.Set;

/**
 * The exported conversion tables against the JDK's charsets: single-byte pages to and from UTF-16 over every
 * byte and every BMP code point, UTF-16 to double-byte pages over every code point; converters made of the tables
 * against the conversion natives; shortcut types; settings without a shortcut, wrong sizes and bad arguments.
 */
public final class ConverterTablesTest {
    record Page(String page, String charset) {}

    static final List<Page> SINGLE = List.of(
        new Page("0120", "IBM500"), new Page("1100", "ISO-8859-1"), new Page("1101", "US-ASCII"),
        new Page("1160", "windows-1252"), new Page("1401", "ISO-8859-2"), new Page("1404", "windows-1250"),
        new Page("1500", "ISO-8859-5"), new Page("1504", "windows-1251"), new Page("1610", "ISO-8859-9"),
        new Page("1614", "windows-1254"), new Page("1704", "windows-1253"), new Page("1900", "ISO-8859-4"),
        new Page("1904", "windows-1257"), new Page("8704", "windows-1256"));
    static final List<Page> DOUBLE = List.of(new Page("8008", "windows-31j"), new Page("8300", "x-windows-950"),
                                             new Page("8500", "x-windows-949"));
    static final HexFormat HEX = HexFormat.of().withUpperCase();

    /** "jdk PAGE KEY" of the committed list of measured differences. */
    static Set<String> allowed = new HashSet<>();

    static void readDifferences() throws Exception {
        Path p = Path.of(System.getProperty("vun.source"), "tests/codepage/reference_differences.txt");
        for (String l : Files.readAllLines(p)) {
            String[] f = l.split(" ");
            if (f.length >= 3 && f[0].equals("jdk")) allowed.add(f[1] + " " + f[2]);
        }
    }

    static int[] rc() {
        return new int[] {-1, -1};
    }

    static byte[] object(String in, String out) {
        int[] rc = rc();
        byte[] o = ConverterJNI.ConvertInit(in.toCharArray(), out.toCharArray(), true, rc);
        Check.equal(rc[0], 0, "ConvertInit " + in + "->" + out);
        return o;
    }

    static String u(int cp) {
        return String.format("U+%04X", cp);
    }

    static void singleByte(Page p) {
        CharsetDecoder d = decoder(p.charset);
        CharsetEncoder e = encoder(p.charset);
        boolean ebcdic = p.page.startsWith("0");
        char subst = '#';
        byte substByte = (byte) (ebcdic ? 0x7B : 0x23);

        // Page to UTF-16: the JDK's characters, '#' where the page has none. A table that cannot
        // express a byte stops with 2048 at that byte, which must be one without a character.
        char[] tab = new char[256];
        int code = ConverterJNI.GetSb2UcTab(object(p.page, "4103"), tab);
        int stop = 256;
        if (code == 2048) {
            java.util.regex.Matcher m = java.util.regex.Pattern.compile("len=1,data=([0-9a-f]{2})")
                                            .matcher(ConverterJNI.GetLastError());
            Check.that(m.find(), p.page + " GetSb2UcTab 2048 names its byte");
            stop = m.find(0) ? Integer.parseInt(m.group(1), 16) : 0;
            Check.that(decode(d, new byte[] {(byte) stop}) < 0,
                       p.page + " GetSb2UcTab stopped at byte " + Integer.toHexString(stop) + ", which has a character");
        } else {
            Check.equal(code, 0, p.page + " GetSb2UcTab");
        }
        int differ = 0;
        for (int b = 0; b < stop; b++) {
            int want = decode(d, new byte[] {(byte) b});
            if (want < 0) want = subst;
            String key = p.page + " " + HEX.toHexDigits((byte) b);
            if (tab[b] != want && !allowed.contains(key) && differ++ < 5)
                Check.that(false, p.page + " byte " + HEX.toHexDigits((byte) b) + ": " + u(tab[b]) + " not " + u(want));
        }

        int[] rc = rc();
        byte[] uc = ConverterJNI.GetUc2SbTab(object("4103", p.page), rc);
        Check.that(uc != null && rc[0] == 0, p.page + " GetUc2SbTab rc " + rc[0]);
        if (uc == null) return;
        int highest = -1;
        differ = 0;
        for (int c = 0; c < 0x10000; c++) {
            byte[] b = encode(e, d, c);
            boolean one = b != null && b.length == 1;
            boolean listed = allowed.contains(p.page + " " + u(c));
            if (one && !listed) highest = c;
            if (c >= uc.length) {
                if (one && !listed && differ++ < 5) Check.that(false, p.page + " " + u(c) + " past the table");
                continue;
            }
            byte want = one ? b[0] : substByte;
            if (uc[c] != want && !listed && differ++ < 5)
                Check.that(false, p.page + " " + u(c) + ": " + HEX.toHexDigits(uc[c]) + " not " + HEX.toHexDigits(want));
        }
        Check.that(uc.length >= highest + 1 && uc.length <= 0x10000, p.page + " table length " + uc.length);
        // The table ends at the highest code point with a byte of its own.
        Check.that(uc.length == 0 || uc[uc.length - 1] != substByte, p.page + " table ends in the substitute");
    }

    static void wrongSizes() {
        byte[] o = object("1160", "4103");
        char[] small = new char[255];
        Arrays.fill(small, 'Z');
        Check.equal(ConverterJNI.GetSb2UcTab(o, small), 1, "GetSb2UcTab of 255");
        Check.that(new String(small).chars().allMatch(c -> c == 'Z'), "GetSb2UcTab of 255 left untouched");
        // The natives' own reports (source 'J') show in the box without details.
        Check.that(ConverterJNI.GetLastError().contains("stranger"), "size error reported");
        Check.equal(ConverterJNI.GetSb2UcTab(o, new char[257]), 1, "GetSb2UcTab of 257");

        int[] rc = rc();
        char[] index = new char[65535];
        Arrays.fill(index, 'Z');
        Check.that(ConverterJNI.GetUc2DbTab(object("4103", "8008"), index, rc) == null && rc[0] == 1,
                   "GetUc2DbTab of 65535: null, rc 1 (" + rc[0] + ")");
        Check.that(new String(index).chars().allMatch(c -> c == 'Z'), "GetUc2DbTab of 65535 left untouched");
        rc = rc();
        Check.that(ConverterJNI.GetDb2UcTab(object("8008", "4103"), new byte[256], new char[255], new char[256], rc)
                       == null && rc[0] == 1,
                   "GetDb2UcTab of a 255 value table");
        // Settings that allow no shortcut: 16.
        rc = rc();
        Check.that(ConverterJNI.GetUc2SbTab(object("1160", "4103"), rc) != null && rc[0] == 16,
                   "GetUc2SbTab on a page-to-UTF-16 object: 16, got " + rc[0]);
        Check.equal(ConverterJNI.GetSb2UcTab(object("4103", "1160"), new char[256]), 16,
                    "GetSb2UcTab on a UTF-16-to-page object");
        // Bad arguments: 16, nothing written.
        Check.equal(ConverterJNI.GetSb2UcTab(null, new char[256]), 16, "GetSb2UcTab null object");
        Check.equal(ConverterJNI.GetSb2UcTab(new byte[171], new char[256]), 16, "GetSb2UcTab short object");
        Check.equal(ConverterJNI.GetSb2UcTab(o, null), 16, "GetSb2UcTab null table");
        rc = rc();
        Check.that(ConverterJNI.GetDb2UcTab(o, null, new char[256], new char[256], rc) == null && rc[0] == 16,
                   "GetDb2UcTab null length table");
        rc = new int[3];
        Check.that(ConverterJNI.GetUc2SbTab(o, rc) == null && rc[0] == 16 && rc[1] == 0, "GetUc2SbTab rc of 3");
        Check.that(ConverterJNI.GetUc2DbTab(o, new char[65536], new int[0]) == null, "GetUc2DbTab rc of 0");
    }

    static void doubleByte(Page p) {
        CharsetDecoder d = decoder(p.charset);
        CharsetEncoder e = encoder(p.charset);
        char[] index = new char[65536];
        int[] rc = rc();
        char[] pages = ConverterJNI.GetUc2DbTab(object("4103", p.page), index, rc);
        Check.that(pages != null && rc[0] == 0, p.page + " GetUc2DbTab rc " + rc[0]);
        if (pages == null) return;
        int differ = 0;
        for (int c = 0; c < 0x110000; c++) {
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            int v;
            if (c < 0x10000) {
                v = index[c];
            } else {
                int page = index[0xD800 + ((c - 0x10000) >> 10)];
                if (page >= pages.length / 1024) continue;  // a shared page of unconvertible groups
                v = pages[page * 1024 + (c & 0x3FF)];
            }
            byte[] b = encode(e, d, c);
            int want = b == null ? -1 : b.length == 1 ? b[0] & 255 : (b[0] & 255) << 8 | (b[1] & 255);
            if (want < 0) continue;
            if (v != want && !allowed.contains(p.page + " " + u(c)) && differ++ < 5)
                Check.that(false, p.page + " " + u(c) + ": " + Integer.toHexString(v) + " not " + Integer.toHexString(want));
        }
    }

    /** The shortcut type of each kind of pair; 0 also for a bad object array. */
    static void shortcutTypes() {
        String[][] pairs = {{"1160", "4103", "1"}, {"4103", "1160", "3"}, {"8008", "4103", "2"}, {"4103", "8008", "4"},
                            {"4103", "4102", "5"}, {"4103", "4103", "6"}, {"4110", "4103", "0"}, {"1101", "4103", "1"},
                            {"0120", "4103", "1"}};
        for (String[] p : pairs)
            Check.equal(ConverterJNI.GetShortcutType(object(p[0], p[1])), Integer.parseInt(p[2]),
                        "shortcut type " + p[0] + "->" + p[1]);
        Check.equal(ConverterJNI.GetShortcutType(new byte[171]), 0, "shortcut type of a short object");
        Check.equal(ConverterJNI.GetShortcutType(null), 0, "shortcut type of null");
    }

    static String randomBmp(Random rng, int n) {
        StringBuilder sb = new StringBuilder();
        while (sb.length() < n) {
            char c = (char) (rng.nextBoolean() ? rng.nextInt(0x300) : rng.nextInt(0x10000));
            if (!Character.isSurrogate(c)) sb.append(c);
        }
        return sb.toString();
    }

    /** Converters made only of the exported tables convert random text as the conversion natives do. */
    static void tableConverters() {
        Random rng = new Random(3);
        for (Page p : SINGLE) {
            int[] rc = rc();
            byte[] toX = object("4103", p.page);
            byte[] uc = ConverterJNI.GetUc2SbTab(toX, rc);
            byte subst = (byte) (p.page.startsWith("0") ? 0x7B : 0x23);
            char[] tab = new char[256];
            byte[] toC = object(p.page, "4103");
            boolean decodes = ConverterJNI.GetSb2UcTab(toC, tab) == 0;
            for (int k = 0; k < 20; k++) {
                String text = randomBmp(rng, 200);
                byte[] mine = new byte[text.length()];
                for (int i = 0; i < mine.length; i++) mine[i] = text.charAt(i) < uc.length ? uc[text.charAt(i)] : subst;
                Check.that(Arrays.equals(mine, ConverterJNI.ConvertCToX(toX, text, rc)), p.page + " table encoder");
                if (!decodes) continue;
                char[] chars = new char[mine.length];
                for (int i = 0; i < mine.length; i++) chars[i] = tab[mine[i] & 255];
                Check.that(new String(chars).equals(ConverterJNI.ConvertXToC(toC, mine, rc)), p.page + " table decoder");
            }
        }
        for (Page p : DOUBLE) {
            int[] rc = rc();
            byte[] toX = object("4103", p.page);
            char[] index = new char[65536];
            char[] pages = ConverterJNI.GetUc2DbTab(toX, index, rc);
            for (int k = 0; k < 20; k++) {
                StringBuilder sb = new StringBuilder(randomBmp(rng, 150));
                for (int i = 0; i < 20; i++) sb.appendCodePoint(0x20000 + rng.nextInt(0x2000));
                String text = sb.toString();
                java.io.ByteArrayOutputStream mine = new java.io.ByteArrayOutputStream();
                for (int i = 0; i < text.length(); i = text.offsetByCodePoints(i, 1)) {
                    int cp = text.codePointAt(i), v;
                    if (cp < 0x10000) {
                        v = index[cp];
                    } else {
                        int page = index[0xD800 + ((cp - 0x10000) >> 10)];
                        v = page < pages.length / 1024 ? pages[page * 1024 + (cp & 0x3FF)] : 0x23;
                    }
                    if (v > 0xFF) mine.write(v >> 8);
                    mine.write(v & 0xFF);
                }
                Check.that(Arrays.equals(mine.toByteArray(), ConverterJNI.ConvertCToX(toX, text, rc)),
                           p.page + " table encoder");
            }
        }
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");
        readDifferences();
        for (Page p : SINGLE) singleByte(p);
        for (Page p : DOUBLE) doubleByte(p);
        wrongSizes();
        shortcutTypes();
        tableConverters();
        Check.finish("ConverterTablesTest");
    }
}
