package tests;

import static tests.JdkCharsets.decode;
import static tests.JdkCharsets.decoder;
import static tests.JdkCharsets.encode;
import static tests.JdkCharsets.encoder;

import com.vun.i18n.cp.ConverterJNI;
import java.nio.charset.Charset;
import java.nio.charset.CharsetDecoder;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.HexFormat;
import java.util.List;
import java.util.Random;
import java.util.Set;

/**
 * Conversions through the natives against the JDK's charsets: every byte and every BMP code point of the standard
 * single-byte pages, random texts, input split across calls, object write-back, and threads converting while the
 * cache is reorganised. Outputs also go to files that Python and iconv(1) read back.
 */
public final class ConverterRoundTripTest {
    record Page(String page, String charset) {}

    static final List<Page> SINGLE = List.of(
        new Page("0120", "IBM500"), new Page("1100", "ISO-8859-1"), new Page("1160", "windows-1252"),
        new Page("1401", "ISO-8859-2"), new Page("1404", "windows-1250"), new Page("1500", "ISO-8859-5"),
        new Page("1504", "windows-1251"), new Page("1610", "ISO-8859-9"), new Page("1614", "windows-1254"),
        new Page("1704", "windows-1253"), new Page("1900", "ISO-8859-4"), new Page("1904", "windows-1257"),
        new Page("8704", "windows-1256"));
    static final HexFormat HEX = HexFormat.of().withUpperCase();
    static Set<String> allowed = new HashSet<>();

    static void readDifferences() throws Exception {
        Path p = Path.of(System.getProperty("vun.source"), "tests/codepage/reference_differences.txt");
        for (String l : Files.readAllLines(p)) {
            String[] f = l.split(" ");
            if (f.length >= 3 && f[0].equals("jdk")) allowed.add(f[1] + " " + f[2]);
        }
    }

    static byte[] object(String in, String out, boolean subst) {
        int[] rc = {-1, -1};
        byte[] o = ConverterJNI.ConvertInit(in.toCharArray(), out.toCharArray(), subst, rc);
        Check.equal(rc[0], 0, "ConvertInit " + in + "->" + out);
        return o;
    }

    /** Every byte to UTF-16 and every BMP code point back, one call each, against the JDK. */
    static void exhaustive(Page p) {
        CharsetDecoder d = decoder(p.charset);
        CharsetEncoder e = encoder(p.charset);
        byte subst = (byte) (p.page.startsWith("0") ? 0x7B : 0x23);
        byte[] toC = object(p.page, "4103", true), toX = object("4103", p.page, true);
        int[] rc = {-1, -1};
        int differ = 0;
        for (int b = 0; b < 256; b++) {
            byte[] in = {(byte) b};
            String got = ConverterJNI.ConvertXToC(toC, in, rc);
            int want = decode(d, in);
            String key = p.page + " " + HEX.toHexDigits((byte) b);
            String wantText = want < 0 ? "#" : new String(Character.toChars(want));
            if (!got.equals(wantText) && !allowed.contains(key) && differ++ < 5)
                Check.that(false, key + ": " + got + " not " + wantText + " (rc " + rc[0] + ")");
        }
        for (int c = 0; c < 0x10000; c++) {
            if (Character.isSurrogate((char) c)) continue;
            byte[] got = ConverterJNI.ConvertCToX(toX, String.valueOf((char) c), rc);
            byte[] want = encode(e, d, c);
            if (want == null) want = new byte[] {subst};
            String key = p.page + " " + String.format("U+%04X", c);
            if (!Arrays.equals(got, want) && !allowed.contains(key) && differ++ < 5)
                Check.that(false, key + ": " + HEX.formatHex(got) + " not " + HEX.formatHex(want) + " (rc " + rc[0] + ")");
        }
    }

    static int word(byte[] obj, int at) {
        return (obj[at] & 255) | (obj[at + 1] & 255) << 8 | (obj[at + 2] & 255) << 16 | (obj[at + 3] & 255) << 24;
    }

    /** Which calls copy the object back, and when. */
    static void writeBack() {
        int[] rc = {-1, -1};
        byte[] o = object("1160", "4103", true);
        // A stale object is re-activated by the run and comes back current.
        byte[] stale = o.clone();
        stale[0]--;
        Check.that(ConverterJNI.ConvertXToC(stale, "abc".getBytes(StandardCharsets.US_ASCII), rc).equals("abc"),
                   "stale object converts");
        Check.that(Arrays.equals(stale, o), "stale object comes back re-activated");
        // Counting substitutions alone changes nothing that goes back.
        byte[] counted = object("4103", "1160", true);
        byte[] before = counted.clone();
        ConverterJNI.ConvertCToXArrR(counted, "\u0100\u0101".toCharArray(), 0, 2, new byte[4], 0, 4, rc);
        Check.that(rc[0] == 0 && Arrays.equals(counted, before), "a region run that only substituted writes nothing back");
        ConverterJNI.ConvertCToX(counted, "\u0100", rc);
        Check.equal(word(counted, 28), 1, "ConvertCToX writes back: its substitution counted");
        ConverterJNI.ConvertXToX(counted, new byte[] {0x41, 0}, rc);
        Check.equal(word(counted, 28), 1, "ConvertXToX writes back");
        ConverterJNI.ConvertFinish(counted);
        Check.equal(word(counted, 60), 1, "ConvertFinish writes back");
    }

    /** An object whose ISO-2022 state a region call changed goes back to Java; one unchanged does not. */
    static void shiftedObject() {
        int[] rc = {-1, -1};
        byte[] o = object("4103", "8200", true);
        byte[] before = o.clone();
        byte[] out = new byte[16];
        int n = ConverterJNI.ConvertCToXArrR(o, "\u4E9C".toCharArray(), 0, 1, out, 0, out.length, rc);
        Check.that(rc[0] == 0 && n >= 5 && Arrays.equals(Arrays.copyOf(out, 5), new byte[] {0x1B, 0x24, 0x42, 0x30, 0x21}),
                   "8200 bytes " + HEX.formatHex(out, 0, n));
        Check.that(!Arrays.equals(Arrays.copyOfRange(o, 164, 168), Arrays.copyOfRange(before, 164, 168)),
                   "the ISO-2022 state went back to Java");
        byte[] after = o.clone();
        ConverterJNI.ConvertCToXArrR(o, "\u5516".toCharArray(), 0, 1, out, 0, out.length, rc);
        Check.that(rc[0] == 0 && Arrays.equals(o, after), "an unchanged state leaves the array as it was");
    }

    /** XToX into four bytes a character needs a second round of the growing loop. */
    static void growingRounds() {
        int[] rc = {-1, -1};
        byte[] o = object("1100", "4105", true);
        byte[] in = new byte[3000];
        for (int i = 0; i < in.length; i++) in[i] = (byte) (0x20 + i % 0xDF);
        byte[] out = ConverterJNI.ConvertXToX(o, in, rc);
        Check.that(rc[0] == 0 && rc[1] == in.length, "1100->4105 rc " + Arrays.toString(rc));
        String back = new String(out, Charset.forName("UTF-32LE"));
        Check.that(back.equals(new String(in, StandardCharsets.ISO_8859_1)), "1100->4105 text");
    }

    /** A random text of characters the page holds (one-way encodings left out), and the JDK's bytes of it. */
    static String randomText(String page, CharsetEncoder e, CharsetDecoder d, Random rng, int n) {
        StringBuilder sb = new StringBuilder();
        while (sb.length() < n) {
            int c = rng.nextInt(4) == 0 ? 0x20 + rng.nextInt(0x5F) : rng.nextInt(0x10000);
            if (Character.isSurrogate((char) c) || allowed.contains(page + String.format(" U+%04X", c))) continue;
            if (encode(e, d, c) != null) sb.append((char) c);
        }
        return sb.toString();
    }

    /** Random texts to the page and back, against the JDK; the bytes also read back by Python and iconv. */
    static void randomTexts(Path dir) throws Exception {
        record Oracle(String page, String charset, String python, String iconv) {}
        List<Oracle> pages = List.of(new Oracle("1160", "windows-1252", "cp1252", "CP1252"),
                                     new Oracle("1500", "ISO-8859-5", "iso8859_5", "ISO-8859-5"),
                                     new Oracle("0120", "IBM500", "cp500", "IBM500"),
                                     new Oracle("8008", "windows-31j", "cp932", "CP932"),
                                     new Oracle("4110", "UTF-8", "utf-8", "UTF-8"));
        Random rng = new Random(36);
        for (Oracle o : pages) {
            CharsetEncoder e = encoder(o.charset);
            CharsetDecoder d = decoder(o.charset);
            byte[] toX = object("4103", o.page, true), toC = object(o.page, "4103", true);
            StringBuilder all = new StringBuilder();
            java.io.ByteArrayOutputStream bytes = new java.io.ByteArrayOutputStream();
            for (int i = 0; i < 40; i++) {
                String text = o.page.equals("4110") ? randomUnicode(rng, 1 + rng.nextInt(300))
                                                : randomText(o.page, e, d, rng, 1 + rng.nextInt(300));
                int[] rc = {-1, -1};
                byte[] x = ConverterJNI.ConvertCToX(toX, text, rc);
                Check.that(rc[0] == 0 && rc[1] == text.length(), o.page + " CToX rc " + Arrays.toString(rc));
                Check.that(Arrays.equals(x, text.getBytes(Charset.forName(o.charset))), o.page + " bytes as the JDK's");
                Check.that(ConverterJNI.ConvertXToC(toC, x, rc).equals(text) && rc[1] == x.length, o.page + " round trip");
                all.append(text);
                bytes.writeBytes(x);
            }
            Path file = dir.resolve(o.page + ".bin"), want = dir.resolve(o.page + ".utf8");
            Files.write(file, bytes.toByteArray());
            Files.writeString(want, all.toString(), StandardCharsets.UTF_8);
            Path byIconv = dir.resolve(o.page + ".iconv");
            Check.equal(Check.run(byIconv, "iconv", "-f", o.iconv, "-t", "UTF-8", file.toString()), 0, o.page + " iconv");
            Check.that(Arrays.equals(Files.readAllBytes(byIconv), Files.readAllBytes(want)), o.page + " iconv reads our bytes");
            int py = Check.run(null, "python3", "-c",
                               "import sys; a = open(sys.argv[1], 'rb').read().decode(sys.argv[3]); "
                                   + "sys.exit(a != open(sys.argv[2], encoding='utf-8', newline='').read())",
                               file.toString(), want.toString(), o.python);
            Check.equal(py, 0, o.page + " Python reads our bytes");
        }
    }

    /** Random Unicode text, a third of it beyond the BMP. */
    static String randomUnicode(Random rng, int n) {
        StringBuilder sb = new StringBuilder();
        while (sb.length() < n) {
            int c = rng.nextInt(3) == 0 ? 0x10000 + rng.nextInt(0x100000) : rng.nextInt(0x10000);
            if (c >= 0x10000 || !Character.isSurrogate((char) c)) sb.appendCodePoint(c);
        }
        return sb.toString();
    }

    /**
     * Input split across ConvertXToCArrR calls on character boundaries reaches the same text as one call; a piece
     * cut inside a character becomes one '#' with rc 0 and the piece consumed, with or without substitution.
     */
    static void splitInput() {
        Random rng = new Random(7);
        for (String page : List.of("8008", "8401", "4110")) {
            String cs = page.equals("8008") ? "windows-31j" : page.equals("8401") ? "GB18030" : "UTF-8";
            CharsetEncoder e = encoder(cs);
            CharsetDecoder d = decoder(cs);
            String text = page.equals("4110") ? randomUnicode(rng, 400) : randomText(page, e, d, rng, 400);
            byte[] all = text.getBytes(Charset.forName(cs));
            // Character boundaries, from the JDK's own encoding of each character.
            List<Integer> bounds = new ArrayList<>();
            int at = 0;
            for (int i = 0; i < text.length(); i = text.offsetByCodePoints(i, 1)) {
                bounds.add(at);
                at += text.substring(i, text.offsetByCodePoints(i, 1)).getBytes(Charset.forName(cs)).length;
            }
            bounds.add(at);
            byte[] o = object(page, "4103", true);
            char[] out = new char[text.length() + 8];
            int[] rc = {-1, -1};
            int written = 0, from = 0;
            while (from < all.length) {
                int to = bounds.get(Math.min(bounds.size() - 1, bounds.indexOf(from) + 1 + rng.nextInt(5)));
                written += ConverterJNI.ConvertXToCArrR(o, all, from, to, out, written, out.length, rc);
                Check.that(rc[0] == 0 && rc[1] == to - from, page + " piece [" + from + "," + to + ") rc " + Arrays.toString(rc));
                from += rc[1];
                if (rc[1] == 0) break;
            }
            Check.that(new String(out, 0, written).equals(text), page + " pieces make the text");
            // A piece cut inside a character.
            int cut = -1;
            for (int i = 0; i + 1 < bounds.size() && cut < 0; i++)
                if (bounds.get(i + 1) - bounds.get(i) > 1) cut = bounds.get(i) + 1;
            for (boolean subst : new boolean[] {true, false}) {
                byte[] obj = object(page, "4103", subst);
                int n = ConverterJNI.ConvertXToCArrR(obj, all, 0, cut, out, 0, out.length, rc);
                Check.that(rc[0] == 0 && rc[1] == cut && out[n - 1] == '#',
                           page + " cut inside a character, subst " + subst + ": rc " + Arrays.toString(rc) + " last " + out[n - 1]);
            }
        }
    }

    /** Sixteen threads convert with their own objects while another thread makes the cache reorganise. */
    static void threads() throws Exception {
        List<String> all = new ArrayList<>();
        for (int i = 0; i < 10000; i++) {
            String p = String.format("%04d", i);
            int[] rc = {-1, -1};
            ConverterJNI.ConvertInit(p.toCharArray(), "4103".toCharArray(), true, rc);
            if (rc[0] == 0) all.add(p);
        }
        final long end = System.nanoTime() + 6_000_000_000L;
        java.util.concurrent.atomic.AtomicInteger generations = new java.util.concurrent.atomic.AtomicInteger();
        Thread invalidator = new Thread(() -> {
            int last = -1;
            while (System.nanoTime() < end) {
                for (String p : all) {
                    int[] rc = {-1, -1};
                    byte[] o = ConverterJNI.ConvertInit("4103".toCharArray(), p.toCharArray(), true, rc);
                    int ts = word(o, 0);
                    if (rc[0] == 0 && ts != last) {
                        last = ts;
                        generations.incrementAndGet();
                    }
                }
            }
        });
        List<Thread> workers = new ArrayList<>();
        java.util.concurrent.atomic.AtomicLong conversions = new java.util.concurrent.atomic.AtomicLong();
        for (int t = 0; t < 16; t++) {
            Page p = t < SINGLE.size() ? SINGLE.get(t) : new Page("8008", "windows-31j");
            final int seed = t;
            workers.add(new Thread(() -> {
                Random rng = new Random(seed);
                CharsetEncoder e = encoder(p.charset);
                CharsetDecoder d = decoder(p.charset);
                byte[] toX = object("4103", p.page, true), toC = object(p.page, "4103", true);
                int[] rc = {-1, -1};
                while (System.nanoTime() < end) {
                    String text = randomText(p.page, e, d, rng, 1 + rng.nextInt(200));
                    byte[] x = ConverterJNI.ConvertCToX(toX, text, rc);
                    if (rc[0] != 0 || !Arrays.equals(x, text.getBytes(Charset.forName(p.charset)))) {
                        Check.that(false, p.page + " thread: CToX rc " + rc[0] + ": " + ConverterJNI.GetLastError());
                        return;
                    }
                    String back = ConverterJNI.ConvertXToC(toC, x, rc);
                    if (rc[0] != 0 || !back.equals(text)) {
                        Check.that(false, p.page + " thread: XToC rc " + rc[0] + ": " + ConverterJNI.GetLastError());
                        return;
                    }
                    conversions.addAndGet(2);
                }
            }));
        }
        invalidator.start();
        for (Thread w : workers) w.start();
        for (Thread w : workers) w.join();
        invalidator.join();
        Check.that(generations.get() > 2, "the cache reorganised while the threads converted: " + generations.get());
        System.out.println("threads: " + conversions.get() + " conversions, " + generations.get() + " cache generations");
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");
        readDifferences();
        for (Page p : SINGLE) exhaustive(p);
        writeBack();
        shiftedObject();
        growingRounds();
        randomTexts(Check.tempDir());
        splitInput();
        threads();
        Check.finish("ConverterRoundTripTest");
    }
}
