package tests;

import com.vun.i18n.cp.ConverterJNI;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.function.Supplier;

/**
 * The ConverterJNI natives in a real JVM: object creation and its failures, the return-code array, the
 * conversion calls on a direct pair and on failed and finished objects, the version calls and the error text,
 * and every bad argument (nothing written, no exception, a clear code).
 */
public final class ConverterNativesTest {
    static final int OBJ = 172;

    static char[] cp(String s) {
        return s.toCharArray();
    }

    static int word(byte[] obj, int at) {
        return (obj[at] & 255) | (obj[at + 1] & 255) << 8 | (obj[at + 2] & 255) << 16 | (obj[at + 3] & 255) << 24;
    }

    static String code(byte[] obj, int at) {
        return new String(obj, at, 8, StandardCharsets.UTF_16LE);
    }

    static byte[] init(String in, String out, int[] rc) {
        return ConverterJNI.ConvertInit(cp(in), cp(out), true, rc);
    }

    static byte[] utf16(String s) {
        return s.getBytes(StandardCharsets.UTF_16LE);
    }

    static void objects() {
        int[] rc = {-1, -1};
        byte[] o = init("1160", "0000", rc);
        Check.that(Arrays.equals(rc, new int[] {0, 0}), "1160->0000 rc " + Arrays.toString(rc));
        Check.equal(o.length, OBJ, "object length");
        Check.equal(word(o, 60), 4, "1160->4103 method tab");
        Check.that(code(o, 4).equals("1160") && code(o, 12).equals("4103"), "codes " + code(o, 4) + code(o, 12));
        o = init("0000", "1160", rc);
        Check.that(rc[0] == 0 && code(o, 4).equals("4103"), "0000 as source is 4103");
        o = init("4103", "4103", rc);
        Check.equal(word(o, 60), 2, "4103->4103 direct");

        rc = new int[] {-1, -1};
        o = ConverterJNI.ConvertInit(cp("110"), cp("4103"), true, rc);
        Check.that(o != null && o.length == OBJ && Arrays.equals(o, new byte[OBJ]), "3-character page: zero object");
        Check.that(Arrays.equals(rc, new int[] {16, 0}), "3-character page rc " + Arrays.toString(rc));
        o = init("9999", "4103", rc);
        Check.that(Arrays.equals(rc, new int[] {2048, 0}), "unknown page rc " + Arrays.toString(rc));
        Check.that(Arrays.equals(o, new byte[OBJ]), "unknown page: zero object");
        String text = ConverterJNI.GetLastError();
        Check.that(text.contains("in character code \"9999\" unknown"), "error text: " + text);
        Check.that(text.length() <= 1024, "error text length " + text.length());

        // A return-code array of one element receives the code only.
        int[] one = {-1};
        init("4103", "4103", one);
        Check.equal(one[0], 0, "rc of one element");
        ConverterJNI.ConvertXToC(new byte[OBJ], new byte[] {0x41, 0}, one);
        Check.equal(one[0], 2048, "rc of one element, failed object");

        // Every conversion on a failed or finished object fails with 2048.
        byte[] finished = init("4103", "4103", rc);
        ConverterJNI.ConvertFinish(finished);
        Check.equal(word(finished, 60), 1, "finished object is deactivated");
        for (byte[] bad : List.of(new byte[OBJ], finished)) {
            String w = word(bad, 60) == 1 ? "finished" : "failed";
            int[] r = {-1, -1};
            ConverterJNI.ConvertXToC(bad, utf16("ab"), r);
            Check.equal(r[0], 2048, w + " XToC");
            r[0] = -1;
            ConverterJNI.ConvertCToX(bad, "ab", r);
            Check.equal(r[0], 2048, w + " CToX");
            r[0] = -1;
            ConverterJNI.ConvertXToX(bad, utf16("ab"), r);
            Check.equal(r[0], 2048, w + " XToX");
            r[0] = -1;
            ConverterJNI.ConvertXToCArrR(bad, utf16("ab"), 0, 4, new char[4], 0, 4, r);
            Check.equal(r[0], 2048, w + " XToCArrR");
            r[0] = -1;
            ConverterJNI.ConvertCToXArrR(bad, "ab".toCharArray(), 0, 2, new byte[4], 0, 4, r);
            Check.equal(r[0], 2048, w + " CToXArrR");
        }
    }

    static void directPair() {
        int[] rc = {-1, -1};
        byte[] o = init("4103", "4103", rc);
        String s = "Grüße, Мир, 日本 \uD83D\uDE00";
        byte[] b = utf16(s);
        Check.that(ConverterJNI.ConvertXToC(o, b, rc).equals(s), "XToC direct");
        Check.that(Arrays.equals(rc, new int[] {0, b.length}), "XToC rc " + Arrays.toString(rc));
        Check.that(ConverterJNI.ConvertXToC(o, new byte[0], rc).isEmpty() && Arrays.equals(rc, new int[] {0, 0}),
                   "XToC empty input");
        Check.that(Arrays.equals(ConverterJNI.ConvertCToX(o, s, rc), b), "CToX direct");
        Check.that(Arrays.equals(rc, new int[] {0, s.length()}), "CToX consumed counts characters");
        Check.that(Arrays.equals(ConverterJNI.ConvertXToX(o, b, rc), b), "XToX direct");
        Check.that(Arrays.equals(rc, new int[] {0, b.length}), "XToX consumed counts bytes");
        // An odd last byte is neither a character nor consumed.
        String odd = ConverterJNI.ConvertXToC(o, Arrays.copyOf(b, 5), rc);
        Check.that(odd.equals(s.substring(0, 2)) && Arrays.equals(rc, new int[] {512, 4}),
                   "odd tail: " + odd.length() + " " + Arrays.toString(rc));

        // A small output region takes what fits; continuing from rc[1] completes the text.
        char[] out = new char[40];
        Arrays.fill(out, '~');
        int n = ConverterJNI.ConvertXToCArr(o, b, 0, b.length, out, 3, 7);
        Check.equal(n, 4, "XToCArr into 4 characters");
        Check.that(new String(out, 3, 4).equals(s.substring(0, 4)) && out[2] == '~' && out[7] == '~',
                   "XToCArr region");
        n = ConverterJNI.ConvertXToCArrR(o, b, 0, b.length, out, 3, 7, rc);
        Check.that(n == 4 && Arrays.equals(rc, new int[] {32, 8}), "XToCArrR full: " + n + Arrays.toString(rc));
        int m = ConverterJNI.ConvertXToCArrR(o, b, rc[1], b.length, out, 7, 40, rc);
        Check.that(rc[0] == 0 && new String(out, 3, 4 + m).equals(s), "XToCArrR continued");
        byte[] bytes = new byte[b.length + 4];
        n = ConverterJNI.ConvertCToXArrR(o, s.toCharArray(), 1, s.length(), bytes, 2, 8, rc);
        Check.that(n == 6 && Arrays.equals(rc, new int[] {32, 3}), "CToXArrR consumed characters " + Arrays.toString(rc));
        Check.bytes(bytes, 2, b, 2, 6, "CToXArrR bytes");
        Check.equal(ConverterJNI.ConvertCToXArr(o, s.toCharArray(), 0, 0, bytes, 0, 0), 0, "CToXArr empty");
        // Empty regions, at the very end of their arrays, convert nothing and succeed.
        n = ConverterJNI.ConvertXToCArrR(o, b, b.length, b.length, out, out.length, out.length, rc);
        Check.that(n == 0 && Arrays.equals(rc, new int[] {0, 0}), "XToCArrR empty regions " + Arrays.toString(rc));
        n = ConverterJNI.ConvertCToXArrR(o, s.toCharArray(), s.length(), s.length(), bytes, bytes.length,
                                         bytes.length, rc);
        Check.that(n == 0 && Arrays.equals(rc, new int[] {0, 0}), "CToXArrR empty regions " + Arrays.toString(rc));
    }

    static void versions() {
        Check.that(ConverterJNI.GetVersion().equals("3.1.0"), "version");
        Check.that(new String(ConverterJNI.GetSystemCodePage()).equals("4103"), "system code page");
        int[][] yes = {{3, 1}, {2, 9}, {3, 0}, {-1, 99}};
        int[][] no = {{3, 2}, {4, 0}};
        for (int[] v : yes) Check.that(ConverterJNI.CheckRequiredVersion(v[0], v[1]), "version " + v[0] + "." + v[1]);
        for (int[] v : no) Check.that(!ConverterJNI.CheckRequiredVersion(v[0], v[1]), "version " + v[0] + "." + v[1]);
    }

    /** One bad call: the arrays it may not write past, the result it must give. */
    record Bad(String what, Supplier<Object> call, int[] rc, int want, Object[] untouched) {}

    static final byte FILL = 0x5a;

    static byte[] filled(int n) {
        byte[] b = new byte[n];
        Arrays.fill(b, FILL);
        return b;
    }

    static char[] filledChars(int n) {
        char[] c = new char[n];
        Arrays.fill(c, 'Z');
        return c;
    }

    static boolean intact(Object a) {
        if (a instanceof byte[] b) {
            for (byte x : b) if (x != FILL) return false;
        } else if (a instanceof char[] c) {
            for (char x : c) if (x != 'Z') return false;
        }
        return true;
    }

    static void badArguments() {
        byte[] good = init("4103", "4103", new int[2]);
        byte[] in = utf16("abcdef");
        List<Bad> cases = new ArrayList<>();
        for (int len : new int[] {0, 171, 173}) {
            byte[] obj = filled(len);
            int[] rc = {-1, -1};
            cases.add(new Bad("XToC object of " + len, () -> ConverterJNI.ConvertXToC(obj, in, rc), rc, 16,
                              new Object[] {obj}));
            byte[] out = filled(8);
            int[] rc2 = {-1, -1};
            cases.add(new Bad("CToXArrR object of " + len,
                              () -> ConverterJNI.ConvertCToXArrR(obj, "ab".toCharArray(), 0, 2, out, 0, 8, rc2), rc2,
                              16, new Object[] {obj, out}));
            cases.add(new Bad("Finish object of " + len, () -> {
                ConverterJNI.ConvertFinish(obj);
                return null;
            }, null, 0, new Object[] {obj}));
        }
        int[] rc = {-1, -1};
        cases.add(new Bad("XToC null object", () -> ConverterJNI.ConvertXToC(null, in, rc), rc, 16, new Object[0]));
        int[] rc2 = {-1, -1};
        cases.add(new Bad("XToC null input", () -> ConverterJNI.ConvertXToC(good, null, rc2), rc2, 16, new Object[0]));
        int[] rc3 = {-1, -1};
        cases.add(new Bad("CToX null string", () -> ConverterJNI.ConvertCToX(good, null, rc3), rc3, 16, new Object[0]));
        int[] rc4 = {-1, -1};
        cases.add(new Bad("XToX null input", () -> ConverterJNI.ConvertXToX(good, null, rc4), rc4, 16, new Object[0]));
        int[] rc5 = {-1, -1};
        cases.add(new Bad("Init null page", () -> ConverterJNI.ConvertInit(null, cp("4103"), true, rc5), rc5, 16,
                          new Object[0]));
        // Code pages of one character less and one more than four, on either side.
        for (String page : new String[] {"410", "41030"}) {
            int[] r1 = {-1, -1}, r2 = {-1, -1};
            cases.add(new Bad("Init source " + page,
                              () -> ConverterJNI.ConvertInit(page.toCharArray(), cp("4103"), true, r1), r1, 16,
                              new Object[0]));
            cases.add(new Bad("Init target " + page,
                              () -> ConverterJNI.ConvertInit(cp("4103"), page.toCharArray(), true, r2), r2, 16,
                              new Object[0]));
        }
        // Regions: start after end, negative, beyond the array; input and output sides.
        int[][] regions = {{3, 2}, {-1, 2}, {0, 13}, {12, 13}, {-5, -1}, {Integer.MAX_VALUE, Integer.MAX_VALUE}};
        for (int[] r : regions) {
            char[] outC = filledChars(12);
            byte[] outB = filled(12);
            int[] a = {-1, -1}, b = {-1, -1}, c = {-1, -1}, d = {-1, -1};
            String at = " [" + r[0] + "," + r[1] + ")";
            cases.add(new Bad("XToCArrR input" + at,
                              () -> ConverterJNI.ConvertXToCArrR(good, filled(12), r[0], r[1], outC, 0, 12, a), a, 16,
                              new Object[] {outC}));
            cases.add(new Bad("XToCArrR output" + at,
                              () -> ConverterJNI.ConvertXToCArrR(good, in, 0, 12, outC, r[0], r[1], b), b, 16,
                              new Object[] {outC}));
            cases.add(new Bad("CToXArrR input" + at,
                              () -> ConverterJNI.ConvertCToXArrR(good, filledChars(12), r[0], r[1], outB, 0, 12, c), c,
                              16, new Object[] {outB}));
            cases.add(new Bad("CToXArrR output" + at,
                              () -> ConverterJNI.ConvertCToXArrR(good, "abc".toCharArray(), 0, 3, outB, r[0], r[1], d),
                              d, 16, new Object[] {outB}));
            cases.add(new Bad("XToCArr output" + at,
                              () -> ConverterJNI.ConvertXToCArr(good, in, 0, 12, outC, r[0], r[1]), null, 0,
                              new Object[] {outC}));
        }
        // Null arrays in the region natives.
        char[] outC = filledChars(4);
        int[] e = {-1, -1}, f = {-1, -1};
        cases.add(new Bad("XToCArrR null input", () -> ConverterJNI.ConvertXToCArrR(good, null, 0, 0, outC, 0, 4, e), e,
                          16, new Object[] {outC}));
        cases.add(new Bad("CToXArrR null output",
                          () -> ConverterJNI.ConvertCToXArrR(good, "ab".toCharArray(), 0, 2, null, 0, 0, f), f, 16,
                          new Object[0]));
        // Return-code arrays of 0 and 3 elements: nothing runs; 3 elements get the code in element 0.
        for (int len : new int[] {0, 3}) {
            int[] r = new int[len];
            Arrays.fill(r, -1);
            char[] o2 = filledChars(12);
            cases.add(new Bad("XToCArrR rc of " + len,
                              () -> ConverterJNI.ConvertXToCArrR(good, in, 0, 12, o2, 0, 12, r), len == 3 ? r : null,
                              16, new Object[] {o2}));
            int[] r2 = new int[len];
            Arrays.fill(r2, -1);
            cases.add(new Bad("XToC rc of " + len, () -> ConverterJNI.ConvertXToC(good, in, r2), len == 3 ? r2 : null,
                              16, new Object[0]));
            int[] r3 = new int[len];
            Arrays.fill(r3, -1);
            cases.add(new Bad("Init rc of " + len, () -> ConverterJNI.ConvertInit(cp("4103"), cp("4103"), true, r3),
                              len == 3 ? r3 : null, 16, new Object[0]));
        }
        for (Bad c : cases) {
            Object result;
            try {
                result = c.call.get();
            } catch (Throwable t) {
                Check.that(false, c.what + ": threw " + t);
                continue;
            }
            if (c.rc != null) {
                Check.equal(c.rc[0], c.want, c.what + " rc[0]");
                for (int i = 1; i < c.rc.length; i++)
                    Check.that(c.rc[i] == -1 || (i == 1 && c.rc.length == 2 && c.rc[1] == 0), c.what + " rc[" + i + "]");
            }
            if (result instanceof Integer n) Check.equal(n, 0, c.what + " result");
            if (result instanceof String s) Check.that(s.isEmpty(), c.what + " result");
            if (result instanceof byte[] b) Check.that(b.length == 0 || Arrays.equals(b, new byte[OBJ]), c.what + " result");
            for (Object a : c.untouched) Check.that(intact(a), c.what + ": an array was written");
        }
    }

    /** A child JVM in an empty directory with DUVI_CATCH_INIT set survives the cache start. */
    // The Java side of an object must be made of 2-byte units: the output for
    // X to C, the input for C to X. A direct pair is judged by its page, the
    // internal 16-bit page 4000 among the 2-byte ones.
    static void sidesOfTwoByteUnits() {
        record Side(String in, String out, int xToC, int cToX) {}
        for (Side c : List.of(new Side("4000", "4000", 0, 0), new Side("4103", "4103", 0, 0),
                              new Side("1160", "4102", 0, 16), new Side("4102", "1160", 16, 0),
                              new Side("1160", "1160", 16, 16))) {
            String pair = c.in() + "->" + c.out();
            int[] rc = {-1, -1};
            byte[] o = init(c.in(), c.out(), rc);
            Check.equal(rc[0], 0, pair + " init");
            int[] x = {-1, -1};
            ConverterJNI.ConvertXToC(o, new byte[] {0x41, 0x42}, x);
            Check.equal(x[0], c.xToC(), pair + " XToC");
            int[] y = {-1, -1};
            ConverterJNI.ConvertCToX(o, "A", y);
            Check.equal(y[0], c.cToX(), pair + " CToX");
        }
    }

    static void catchInitIgnored() throws Exception {
        Path dir = Check.tempDir();
        Path victim = dir.resolve("dev_duvi");
        java.nio.file.Files.writeString(victim, "x");
        List<String> cmd = Check.javaCommand("tests.ConverterNativesTest");
        cmd.add("child");
        ProcessBuilder pb = new ProcessBuilder(cmd).directory(dir.toFile()).redirectErrorStream(true);
        pb.environment().put("DUVI_CATCH_INIT", "a");
        Process p = pb.start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        int rc = p.waitFor();
        Check.that(rc == 0 && out.contains("child converted"), "child with DUVI_CATCH_INIT=a: exit " + rc + "\n" + out);
        Check.that(!out.contains("WARNING in native method"), "child JNI warnings");
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");
        if (args.length == 1 && args[0].equals("child")) {
            int[] rc = {-1, -1};
            byte[] o = init("1160", "4103", rc);
            System.out.println(rc[0] == 0 && word(o, 60) == 4 ? "child converted" : "child failed " + rc[0]);
            System.exit(rc[0]);
        }
        versions();
        objects();
        directPair();
        sidesOfTwoByteUnits();
        badArguments();
        catchInitIgnored();
        Check.finish("ConverterNativesTest");
    }
}
