package demo;

import com.vun.conn.rfc.driver.CpicDriver;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * What the library is for, the way a user of the Java connector meets it: the test gateway on loopback, a
 * registered server and a client exchanging calls through it, the data compressed on the way and text converted
 * between code pages, then a short report. A step whose natives the library does not have yet says so in one line;
 * nothing is imitated. Exit status 0 only when every check of every available step held.
 *
 * <p>Usage: demo.Demo [--calls N]; the source tree (for the test gateway) comes from -Dvun.source.
 */
public final class Demo {
    private static final long SEED = 20261213L;
    private static final List<String> failures = new ArrayList<>();

    private Demo() {}

    static void step(int n, String name, String text) {
        System.out.printf("[%d] %-20s %s%n", n, name, text);
    }

    static void notYet(int n, String name, String why) {
        step(n, name, "not available yet: " + why);
    }

    static void fail(String what) {
        failures.add(what);
        System.out.println("    FAILED: " + what);
    }

    /** The library's text for the last failure on this thread. */
    static String errorText() {
        String text = CpicDriver.VUN_CMPERR();
        return text == null ? "(no text)" : text.replaceAll("\\s+", " ").trim();
    }

    static String hex(byte[] b) {
        StringBuilder s = new StringBuilder();
        for (byte x : b) s.append(String.format("%02x", x & 0xff));
        return s.toString();
    }

    static String mb(double bytes) {
        return String.format("%.1f MB", bytes / 1e6);
    }

    /** Opens and closes one conversation through the gateway: the road every call takes. */
    static void gatewayStep(TestGateway gw) {
        byte[] conv = new byte[8];
        int rc = CpicDriver.nativeVUN_CMINIT4(conv, "", "DEMO", "DEMOSERVER", "127.0.0.1", Integer.toString(gw.port),
                                              "I", 0, 0, 0, 0, null, null, null);
        if (rc != 0) {
            fail("initialise through the gateway returned " + rc + ": " + errorText());
            return;
        }
        rc = CpicDriver.nativeCMALLC(conv);
        if (rc != 0) {
            fail("allocate returned " + rc + ": " + errorText());
            CpicDriver.nativeCMDEAL(conv);
            return;
        }
        rc = CpicDriver.nativeCMDEAL(conv);
        if (rc != 0) {
            fail("deallocate returned " + rc + ": " + errorText());
            return;
        }
        step(1, "test gateway", "listening on 127.0.0.1:" + gw.port + " (process " + gw.pid() + "); conversation "
                                    + hex(conv) + " initialised, allocated and deallocated");
    }

    /** One codec's totals over the large payloads. */
    static final class CodecRun {
        final String name;
        long in;
        long out;
        long compressNanos;
        long decompressNanos;

        CodecRun(String name) {
            this.name = name;
        }

        String line() {
            return String.format("%s: %s -> %s (ratio %.2f), compress %.0f MB/s, decompress %.0f MB/s", name, mb(in),
                                 mb(out), (double) in / Math.max(1, out), in / 1e6 / Math.max(1e-9, compressNanos / 1e9),
                                 in / 1e6 / Math.max(1e-9, decompressNanos / 1e9));
        }
    }

    interface Codec {
        byte[] compress(byte[] data) throws Codecs.Failure;

        byte[] decompress(byte[] stream, int length) throws Codecs.Failure;
    }

    static void roundTrip(CodecRun run, Codec codec, int index, byte[] data) {
        try {
            long t0 = System.nanoTime();
            byte[] packed = codec.compress(data);
            long t1 = System.nanoTime();
            byte[] back = codec.decompress(packed, data.length);
            long t2 = System.nanoTime();
            run.in += data.length;
            run.out += packed.length;
            run.compressNanos += t1 - t0;
            run.decompressNanos += t2 - t1;
            if (!Arrays.equals(back, data)) fail(run.name + " round trip of payload " + index + " differs");
        } catch (Codecs.Failure e) {
            fail(run.name + " on payload " + index + ": " + e.getMessage());
        }
    }

    /** Every large payload of the mix through LZH level 2 and through LZ4, and back. */
    static CodecRun[] compressionStep(List<byte[]> payloads) {
        CodecRun lzh = new CodecRun("LZH level 2");
        CodecRun lz4 = new CodecRun("LZ4");
        List<Integer> large = new ArrayList<>();
        for (int i = 0; i < payloads.size(); i++) {
            if (payloads.get(i).length >= Payloads.LARGE) large.add(i);
        }
        Progress progress = new Progress("compressing large payloads", large.size());
        int done = 0;
        for (int i : large) {
            roundTrip(lzh, new Codec() {
                public byte[] compress(byte[] d) throws Codecs.Failure {
                    return Codecs.lzhCompress(d);
                }

                public byte[] decompress(byte[] s, int n) throws Codecs.Failure {
                    return Codecs.lzhDecompress(s, n);
                }
            }, i, payloads.get(i));
            roundTrip(lz4, new Codec() {
                public byte[] compress(byte[] d) throws Codecs.Failure {
                    return Codecs.lz4Compress(d);
                }

                public byte[] decompress(byte[] s, int n) throws Codecs.Failure {
                    return Codecs.lz4Decompress(s, n);
                }
            }, i, payloads.get(i));
            progress.update(++done);
        }
        step(4, "compression", large.size() + " payloads of " + Payloads.LARGE / 1024 + " KiB or more, one run each");
        System.out.println("    " + lzh.line());
        System.out.println("    " + lz4.line());
        return new CodecRun[] {lzh, lz4};
    }

    public static void main(String[] args) throws Exception {
        int calls = 1000;
        for (int i = 0; i < args.length; i++) {
            if (args[i].equals("--calls") && i + 1 < args.length) {
                calls = Integer.parseInt(args[++i]);
            } else {
                System.err.println("usage: demo.Demo [--calls N]");
                System.exit(2);
            }
        }
        if (calls < 1 || calls > 100_000) {
            System.err.println("--calls takes 1 to 100000");
            System.exit(2);
        }
        Path source = Path.of(System.getProperty("vun.source", "."));
        Path work = Files.createTempDirectory("vundemo");

        System.loadLibrary("vunhux3");
        System.out.println("libvunhux3 demo: a Java client and a registered server through the test gateway on "
                           + "loopback, " + calls + " calls");
        int rc = CpicDriver.INIT();
        if (rc != 0) {
            fail("INIT returned " + rc);
            finish(calls, null, null);
        }
        // Errors of the CPI-C layer go to a trace file of this run's own.
        Path trace = work.resolve("cpic_demo.trc");
        rc = CpicDriver.nativeSetCpicTrace(1, trace.toString());
        if (rc != 0) fail("trace file " + trace + ": " + rc);

        try (TestGateway gw = new TestGateway(source)) {
            gatewayStep(gw);
            notYet(2, "registered server", "the registered-server natives (register, listen, accept) are not built");
            notYet(3, calls + " calls", "the receive natives are not built, so no answer can come back");
        }
        List<byte[]> payloads = Payloads.mix(calls, SEED);
        CodecRun[] compression = compressionStep(payloads);
        notYet(5, "code pages", "the converter natives (ConverterJNI) are not built");
        notYet(6, "logon groups", "the logon-group natives (LG) are not built");
        finish(calls, compression, trace);
    }

    static void finish(int calls, CodecRun[] compression, Path trace) {
        System.out.println("report");
        System.out.printf("  %-14s %s%n", "calls", "not available yet (" + calls + " requested)");
        System.out.printf("  %-14s %s%n", "bytes moved", "not available yet");
        System.out.printf("  %-14s %s%n", "round trip", "not available yet");
        if (compression != null) {
            for (CodecRun run : compression) System.out.printf("  %-14s %s%n", "compression", run.line());
        }
        System.out.printf("  %-14s %s%n", "conversion", "not available yet");
        System.out.printf("  %-14s %s%n", "trace file", trace == null ? "none" : trace);
        if (failures.isEmpty()) {
            System.out.printf("  %-14s %s%n", "result", "every available check passed");
            System.exit(0);
        }
        System.out.printf("  %-14s %s%n", "result", failures.size() + " checks failed; first: " + failures.get(0));
        System.exit(1);
    }
}
