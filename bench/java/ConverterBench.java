import com.vun.i18n.cp.ConverterJNI;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.Charset;
import java.nio.charset.CharsetDecoder;
import java.nio.charset.CharsetEncoder;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;

/**
 * The converter natives beside the JDK's charsets in the same JVM: ConvertXToC and ConvertCToX at 16 B to 1 MiB
 * against new String(bytes, cs) and getBytes(cs); ConvertXToCArrR into a reused char[] against
 * CharsetDecoder.decode into a CharBuffer; the table exports of 8008 against the JDK coding the whole BMP;
 * ConvertInit warm against Charset.forName().newDecoder(); and conversion latency (p50, p99) while another thread
 * makes the cache reorganise, against the same without. Each row: warm-up, then the best of five runs.
 * Aims: within 2x at 64 B, faster from 4 KiB; the region call at least the decoder's speed from 4 KiB; table
 * exports under 20 ms; ConvertInit within 5x; p99 under 10x p50 while reorganising.
 *
 * Measured pinned to one core at load 18-31 (ratio our time / the JDK's): 1160 CToX at 4 KiB, 64 KiB and
 * 1 MiB went from 2.3x, 4.1x and 2.0x to 1.1-1.2x, 0.9-1.2x and 1.0-1.2x once UTF-16 into single-byte pages
 * kept the T3 block of the last unit; XToC of 1160 stays 1.5-1.7x at 4 KiB and 1.3-3.4x at 64 KiB: the VM's
 * NewString zeroes, scans and compresses the characters into a Latin-1 string, where new String(bytes, cs)
 * writes the Latin-1 bytes once. At 16 and 64 B each native makes eight to ten JNI calls (array lengths,
 * region copies, the result, rc) at 10-15 ns each, besides the VM's allocation of the result; warm
 * ConvertInit makes eight (176-198 ns against 11-17 ns for the JDK's cached charset lookup).
 *
 * Run: java -Djava.library.path=BUILD/src -cp BUILD/java/classes:BUILD/bench/java ConverterBench
 */
public final class ConverterBench {
    private ConverterBench() {}

    static volatile Object sink;

    interface Run {
        void run();
    }

    /** Best nanoseconds of one run of `times` calls, after a warm-up. */
    static double best(Run r, int times) {
        for (int i = 0; i < times; i++) r.run();
        long best = Long.MAX_VALUE;
        for (int k = 0; k < 5; k++) {
            long t = System.nanoTime();
            for (int i = 0; i < times; i++) r.run();
            best = Math.min(best, System.nanoTime() - t);
        }
        return (double) best / times;
    }

    static byte[] object(String in, String out) {
        int[] rc = {-1, -1};
        byte[] o = ConverterJNI.ConvertInit(in.toCharArray(), out.toCharArray(), true, rc);
        return rc[0] == 0 ? o : null;
    }

    static String text(Charset cs, int bytes, long seed) {
        CharsetEncoder e = cs.newEncoder();
        Random rng = new Random(seed);
        StringBuilder sb = new StringBuilder();
        int length = 0;
        while (length < bytes) {
            char c = (char) (rng.nextInt(3) == 0 ? 0x20 + rng.nextInt(0x5F) : rng.nextInt(0x3100));
            if (Character.isSurrogate(c) || !e.canEncode(c)) continue;
            sb.append(c);
            length += String.valueOf(c).getBytes(cs).length;
        }
        return sb.toString();
    }

    static void sizes(String page, String charset) {
        Charset cs = Charset.forName(charset);
        byte[] toC = object(page, "4103"), toX = object("4103", page);
        if (toC == null || toX == null) {
            System.out.println(page + ": no converter");
            return;
        }
        int[] rc = {0, 0};
        for (int size : new int[] {16, 64, 400, 4096, 65536, 1 << 20}) {
            String s = text(cs, size, size);
            byte[] b = s.getBytes(cs);
            int times = Math.max(20, 4_000_000 / Math.max(1, b.length));
            double xc = best(() -> ConverterJNI.ConvertXToC(toC, b, rc), times);
            double jdkDecode = best(() -> new String(b, cs), times);
            double cx = best(() -> ConverterJNI.ConvertCToX(toX, s, rc), times);
            double jdkEncode = best(() -> s.getBytes(cs), times);
            System.out.printf("%s %7d B  XToC %8.0f ns (%6.0f MB/s) new String %8.0f ns  %.2fx | CToX %8.0f ns  getBytes %8.0f ns  %.2fx%n",
                              page, b.length, xc, b.length / xc * 1e3, jdkDecode, xc / jdkDecode, cx, jdkEncode,
                              cx / jdkEncode);
            if (size == 4096 || size == 65536) {
                char[] out = new char[s.length() + 16];
                CharsetDecoder d = cs.newDecoder();
                CharBuffer cb = CharBuffer.wrap(out);
                double arr = best(() -> ConverterJNI.ConvertXToCArrR(toC, b, 0, b.length, out, 0, out.length, rc), times);
                double dec = best(() -> {
                    d.reset();
                    cb.clear();
                    d.decode(ByteBuffer.wrap(b), cb, false);
                }, times);
                System.out.printf("%s %7d B  XToCArrR %8.0f ns  CharsetDecoder.decode %8.0f ns  %.2fx%n", page,
                                  b.length, arr, dec, arr / dec);
            }
        }
    }

    static void tables() {
        byte[] toC = object("8008", "4103"), toX = object("4103", "8008");
        Charset cs = Charset.forName("windows-31j");
        int[] rc = {0, 0};
        char[] index = new char[65536];
        double uc2db = best(() -> ConverterJNI.GetUc2DbTab(toX, index, rc), 20);
        byte[] len = new byte[256];
        char[] val = new char[256], broken = new char[256];
        double db2uc = best(() -> ConverterJNI.GetDb2UcTab(toC, len, val, broken, rc), 20);
        StringBuilder bmp = new StringBuilder();
        for (char c = 0; c < 0xFFFF; c++)
            if (!Character.isSurrogate(c)) bmp.append(c);
        String all = bmp.toString();
        double jdkEncode = best(() -> all.getBytes(cs), 20);
        byte[] pairs = new byte[2 * 0x7F * 0xBF];
        for (int i = 0, k = 0; i < 0x7F; i++)
            for (int j = 0; j < 0xBF; j++) {
                pairs[k++] = (byte) (0x81 + i);
                pairs[k++] = (byte) (0x40 + j);
            }
        double jdkDecode = best(() -> new String(pairs, cs), 20);
        System.out.printf("8008 GetUc2DbTab %.2f ms (JDK encoding the BMP %.2f ms); GetDb2UcTab %.2f ms (rc %d; JDK "
                              + "decoding every pair %.2f ms)%n",
                          uc2db / 1e6, jdkEncode / 1e6, db2uc / 1e6, rc[0], jdkDecode / 1e6);
    }

    static void init() {
        long t = System.nanoTime();
        object("1504", "4103");
        long cold = System.nanoTime() - t;
        // Both results kept, so that the JIT cannot drop the JDK's allocation.
        double warm = best(() -> sink = object("1160", "4103"), 20000);
        double jdk = best(() -> sink = Charset.forName("windows-1252").newDecoder(), 20000);
        System.out.printf("ConvertInit cold %.1f us, warm %.0f ns; Charset.forName().newDecoder() %.0f ns  %.2fx%n",
                          cold / 1e3, warm, jdk, warm / jdk);
    }

    /** p50 and p99 of one 400-byte conversion, with or without a thread that makes the cache reorganise. */
    static void underReorganisation() throws Exception {
        List<String> pages = new ArrayList<>();
        for (int i = 0; i < 10000; i++) {
            String p = String.format("%04d", i);
            if (object(p, "4103") != null) pages.add(p);
        }
        byte[] toC = object("1160", "4103");
        byte[] b = text(Charset.forName("windows-1252"), 400, 1).getBytes(Charset.forName("windows-1252"));
        int[] rc = {0, 0};
        for (boolean reorganise : new boolean[] {false, true}) {
            java.util.concurrent.atomic.AtomicBoolean stop = new java.util.concurrent.atomic.AtomicBoolean();
            Thread other = new Thread(() -> {
                while (reorganise && !stop.get())
                    for (String p : pages) object("4103", p);
            });
            other.start();
            long[] t = new long[200_000];
            for (int i = 0; i < t.length; i++) {
                long t0 = System.nanoTime();
                ConverterJNI.ConvertXToC(toC, b, rc);
                t[i] = System.nanoTime() - t0;
            }
            stop.set(true);
            other.join();
            Arrays.sort(t);
            System.out.printf("400 B XToC %s: p50 %d ns, p99 %d ns%n",
                              reorganise ? "while another thread reorganises" : "alone", t[t.length / 2],
                              t[t.length * 99 / 100]);
        }
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");
        sizes("1160", "windows-1252");
        sizes("8008", "windows-31j");
        sizes("4110", "UTF-8");
        tables();
        init();
        underReorganisation();
    }
}
