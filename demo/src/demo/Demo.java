package demo;

import com.vun.conn.rfc.driver.CpicDriver;
import com.vun.conn.rfc.driver.LG;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * What the library is for, the way a user of the Java connector meets it: the test gateway on loopback, a
 * registered server (a JVM of its own) and this client exchanging calls through it, the large payloads compressed
 * on the way, then a short report. A step whose natives the library does not have yet says so in one line; nothing
 * is imitated. Exit status 0 only when every check of every available step held.
 *
 * <p>Usage: demo.Demo [--calls N] [--kill-server-after N]; the source tree (for the test gateway) comes from
 * -Dvun.source.
 */
public final class Demo {
    private static final long SEED = 20261213L;
    /** How long one receive may wait for its answer. */
    private static final int RECEIVE_TIMEOUT_MS = 30000;
    private static final List<String> failures = new ArrayList<>();

    private Demo() {}

    static void step(int n, String name, String text) {
        System.out.printf("[%d] %-20s %s%n", n, name, text);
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

    static String mb(double bytes) {
        return String.format("%.1f MB", bytes / 1e6);
    }

    /**
     * One codec's totals: bytes in and out; the client's compression time, whole and inside the natives; the
     * server's restore time, whole and inside the natives; and the warm pass's native times.
     */
    static final class CodecRun {
        final String name;
        long payloads;
        long in;
        long out;
        long compressNanos;
        long compressNativeNanos;
        long restored;
        long restoreNanos;
        long restoreNativeNanos;
        long warmBytes;
        long warmCompressNanos;
        long warmDecompressNanos;

        CodecRun(String name) {
            this.name = name;
        }

        static String rate(long bytes, long nanos) {
            return bytes == 0 || nanos <= 0 ? "n/a" : String.format("%.0f MB/s", bytes / 1e6 / (nanos / 1e9));
        }

        String line() {
            return String.format("%s: %d payloads, %s -> %s (ratio %.2f), compress %s (natives %s), decompress %s "
                                     + "(natives %s); warm natives: compress %s, decompress %s",
                                 name, payloads, mb(in), mb(out), (double) in / Math.max(1, out),
                                 rate(in, compressNanos), rate(in, compressNativeNanos),
                                 rate(restored, restoreNanos), rate(restored, restoreNativeNanos),
                                 rate(warmBytes, warmCompressNanos), rate(warmBytes, warmDecompressNanos));
        }
    }

    /** What the figures of a codec line include. */
    static final String CODEC_LEGEND =
        "(compress, decompress: each payload's whole Java method, array copies included, the LZ4 objects and all "
        + "arrays kept across payloads; natives: the time inside the native calls alone; warm: the same payloads "
        + "compressed and decompressed once more after the calls, objects kept, natives alone)";

    /**
     * The large payloads of the calls once more through one pair of kept codecs, compressed and decompressed in
     * turn; the first pass warms the code and the objects, the second is timed. False when a payload does not come
     * back equal.
     */
    static boolean warm(int count, CodecRun lzh, CodecRun lz4) {
        List<byte[]> large = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            byte[] data = Payloads.get(i, SEED);
            if (data.length >= Payloads.LARGE) large.add(data);
        }
        try (Codecs c = new Codecs()) {
            for (int pass = 0; pass < 2; pass++) {
                for (int j = 0; j < large.size(); j++) {
                    byte[] data = large.get(j);
                    CodecRun run = j % 2 == 0 ? lzh : lz4;
                    long t0 = c.nativeNanos;
                    byte[] body = run == lzh ? c.lzhCompress(data) : c.lz4Compress(data);
                    long t1 = c.nativeNanos;
                    byte[] back = run == lzh ? c.lzhDecompress(body, data.length) : c.lz4Decompress(body, data.length);
                    if (!Arrays.equals(back, data)) return false;
                    if (pass == 1) {
                        run.warmBytes += data.length;
                        run.warmCompressNanos += t1 - t0;
                        run.warmDecompressNanos += c.nativeNanos - t1;
                    }
                }
            }
        } catch (Codecs.Failure e) {
            return false;
        }
        return true;
    }

    /** The server JVM, its output lines handed over as they come. */
    static final class ServerProcess implements AutoCloseable {
        final Process process;
        final BlockingQueue<String> lines = new LinkedBlockingQueue<>();

        ServerProcess(int port) throws IOException {
            List<String> cmd = new ArrayList<>();
            cmd.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
            cmd.add("-Xcheck:jni");
            cmd.add("-Djava.library.path=" + System.getProperty("java.library.path"));
            cmd.add("-cp");
            cmd.add(System.getProperty("java.class.path"));
            cmd.add("demo.Server");
            cmd.add(Integer.toString(port));
            process = new ProcessBuilder(cmd).redirectErrorStream(true).start();
            Thread reader = new Thread(() -> {
                try (BufferedReader r = new BufferedReader(
                         new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
                    for (String line = r.readLine(); line != null; line = r.readLine()) lines.add(line);
                } catch (IOException e) {
                    // the server is gone
                }
                lines.add("(server output ended)");
            });
            reader.setDaemon(true);
            reader.start();
        }

        /** The first line starting with prefix within the time, or null; other lines are shown. */
        String await(String prefix, long ms) throws InterruptedException {
            for (long end = System.nanoTime() + ms * 1_000_000L; System.nanoTime() < end;) {
                String line = lines.poll(100, TimeUnit.MILLISECONDS);
                if (line == null) continue;
                if (line.startsWith(prefix)) return line;
                if (line.startsWith("(server output ended)")) return null;
                if (!line.startsWith("Syslog:")) System.out.println("    server says: " + line);
            }
            return null;
        }

        @Override
        public void close() {
            process.destroyForcibly();
        }
    }

    /** The client's side of all calls; the round-trip times of the calls that came back verified. */
    static List<Long> calls(String host, int port, ServerProcess server, int count, int killAfter, CodecRun lzh,
                            CodecRun lz4, long[] moved, Codecs codecs) {
        List<Long> times = new ArrayList<>(count);
        byte[] conv = new byte[8];
        int rc = CpicDriver.nativeVUN_CMINIT4(conv, "", "DEMO", Server.TP, host, Integer.toString(port), "I", 0, 0, 0,
                                              0, null, null, null);
        if (rc != 0) {
            fail("initialise returned " + rc + ": " + errorText());
            return times;
        }
        rc = CpicDriver.nativeCMALLC(conv);
        if (rc != 0) {
            fail("allocate returned " + rc + ": " + errorText());
            CpicDriver.nativeCMDEAL(conv);
            return times;
        }
        Progress progress = new Progress("calls", count);
        int large = 0;
        int[] code = {0};
        for (int i = 0; i < count; i++) {
            if (i == killAfter) {
                server.process.destroyForcibly();
                System.out.println("    (server killed after " + i + " calls)");
            }
            byte[] data = Payloads.get(i, SEED);
            byte[] request;
            try {
                if (data.length < Payloads.LARGE) {
                    request = Wire.request(Wire.PLAIN, data.length, data);
                } else {
                    CodecRun run = large++ % 2 == 0 ? lzh : lz4;
                    long inside = codecs.nativeNanos;
                    long t0 = System.nanoTime();
                    byte[] body = run == lzh ? codecs.lzhCompress(data) : codecs.lz4Compress(data);
                    run.compressNanos += System.nanoTime() - t0;
                    run.compressNativeNanos += codecs.nativeNanos - inside;
                    run.payloads++;
                    run.in += data.length;
                    run.out += body.length;
                    request = Wire.request(run == lzh ? Wire.LZH : Wire.LZ4, data.length, body);
                }
            } catch (Codecs.Failure e) {
                fail("call " + (i + 1) + ": " + e.getMessage());
                break;
            }
            long t0 = System.nanoTime();
            rc = Wire.send(conv, request);
            byte[] answer = rc == 0 ? Wire.receive(conv, RECEIVE_TIMEOUT_MS, code) : null;
            if (rc == 0) rc = code[0];
            if (answer == null) {
                String why = rc == -1 ? "no answer within " + RECEIVE_TIMEOUT_MS + " ms"
                             : rc == 18 ? "returned 18 (the partner ended the conversation)"
                                        : "returned " + rc;
                fail("call " + (i + 1) + " of " + count + " (" + data.length + " bytes): " + why + ": " + errorText());
                break;
            }
            times.add(System.nanoTime() - t0);
            moved[0] += request.length + answer.length;
            ByteBuffer b = ByteBuffer.wrap(answer);
            if (answer.length != 8 + request.length || b.getLong() != Wire.crc(data)
                || !Arrays.equals(answer, 8, answer.length, request, 0, request.length)) {
                fail("call " + (i + 1) + ": the answer does not match (checksum or echo)");
                break;
            }
            progress.update(i + 1);
        }
        rc = CpicDriver.nativeCMDEAL(conv);
        if (rc != 0 && failures.isEmpty()) fail("deallocate returned " + rc + ": " + errorText());
        return times;
    }

    /**
     * Step 2: a message server whose load-balanced group DEMO_LG has the gateway as its one server (its service is
     * the gateway port less 100); the group resolved through the LG natives. The host and port it gives, or null.
     */
    static String[] logonGroups(Path source, TestGateway gw) throws IOException {
        String group = "DEMO_LG";
        try (TestMessageServer ms = new TestMessageServer(source)) {
            String serv = Integer.toString(ms.port);
            boolean loaded = ms.command("set", "\"storage\": {\"on\": true, \"mode\": 2}, \"sid\": {\"sid\": \"DMO\"}, "
                                                   + "\"servers\": [{\"name\": \"demo_gw\", \"host\": \"localhost\", "
                                                   + "\"serv\": \"demogw\", \"msgtypes\": 1, \"ipv4\": \"127.0.0.1\", "
                                                   + "\"servno\": " + (gw.port - 100) + "}]")
                             && ms.command("storage", "\"intg\": [[\"demo_gw\", [0,0,0,0,0,0,0,0,-2147483648,0]]], "
                                                          + "\"groups\": [{\"name\": \"" + group
                                                          + "\", \"id\": 1, \"type\": 201}]");
            if (!loaded) {
                fail("the test message server did not take the group");
                return null;
            }
            Object[] sid = new Object[1];
            int rc = LG.nativeGetSID("127.0.0.1", serv, sid);
            if (rc != 0) {
                fail("the system ID: " + rc);
                return null;
            }
            Object[] lists = new Object[2];
            rc = LG.nativeLgApplSrvInfo_Host("127.0.0.1", serv, lists);
            if (rc != 0) {
                fail("the groups and servers: " + rc);
                return null;
            }
            byte[] host = new byte[1024];
            int[] port = new int[1];
            rc = LG.nativeGet_MS_Host(group, "127.0.0.1", serv, host, port);
            if (rc != 0) {
                fail("the group " + group + ": " + rc);
                return null;
            }
            int n = 0;
            while (n < host.length && host[n] != 0) n++;
            String resolved = new String(host, 0, n, StandardCharsets.UTF_8);
            step(2, "logon groups", "group " + group + " at message server 127.0.0.1:" + ms.port + " (SID " + sid[0]
                                        + ", " + ((Object[]) lists[0]).length + " group, "
                                        + ((Object[]) lists[1]).length + " server) resolved to " + resolved + ":"
                                        + port[0]);
            return new String[] {resolved, Integer.toString(port[0])};
        }
    }

    static long percentile(List<Long> sorted, double p) {
        return sorted.get(Math.min(sorted.size() - 1, (int) Math.ceil(p * sorted.size()) - 1));
    }

    public static void main(String[] args) throws Exception {
        int count = 1000;
        int killAfter = -1;
        for (int i = 0; i < args.length; i++) {
            if (args[i].equals("--calls") && i + 1 < args.length) {
                count = Integer.parseInt(args[++i]);
            } else if (args[i].equals("--kill-server-after") && i + 1 < args.length) {
                killAfter = Integer.parseInt(args[++i]);
            } else {
                System.err.println("usage: demo.Demo [--calls N] [--kill-server-after N]");
                System.exit(2);
            }
        }
        if (count < 1 || count > 100_000) {
            System.err.println("--calls takes 1 to 100000");
            System.exit(2);
        }
        Path source = Path.of(System.getProperty("vun.source", "."));
        Path work = Files.createTempDirectory("vundemo");

        System.loadLibrary("vunhux3");
        System.out.println("libvunhux3 demo: a Java client and a registered server through the test gateway on "
                           + "loopback, " + count + " calls");
        int rc = CpicDriver.INIT();
        if (rc != 0) {
            fail("INIT returned " + rc);
            finish(count, 0, List.of(), new CodecRun[0], List.of(), null);
        }
        // Errors of the CPI-C layer go to a trace file of this run's own.
        Path trace = work.resolve("cpic_demo.trc");
        rc = CpicDriver.nativeSetCpicTrace(1, trace.toString());
        if (rc != 0) fail("trace file " + trace + ": " + rc);

        CodecRun lzh = new CodecRun("LZH level 2");
        CodecRun lz4 = new CodecRun("LZ4");
        long[] moved = {0};
        List<Long> times = List.of();
        try (TestGateway gw = new TestGateway(source)) {
            gw.command("set", "\"relay\": true");
            step(1, "test gateway", "listening on 127.0.0.1:" + gw.port + " (process " + gw.pid() + "), relay on");
            // The calls' conversation goes where the logon group pointed.
            String[] target = logonGroups(source, gw);
            try (ServerProcess server = target == null ? null : new ServerProcess(gw.port)) {
                if (server == null) {
                    // nothing to call: the logon group was not resolved (its failure is counted)
                } else if (server.await("ready", 60000) == null) {
                    fail("the server did not register");
                } else {
                    step(3, "registered server", "program " + Server.TP + " registered (process "
                                                     + server.process.pid() + ")");
                    step(4, count + " calls", "payloads of " + Payloads.MIN + " B to " + Payloads.MAX / 1024
                                                  + " KiB, every answer checked");
                    try (Codecs codecs = new Codecs()) {
                        times = calls(target[0], Integer.parseInt(target[1]), server, count, killAfter, lzh, lz4, moved,
                                      codecs);
                    }
                    String done = failures.isEmpty() ? server.await("server: done", 60000) : null;
                    if (done != null) {
                        String[] f = done.split(" ");
                        lzh.restored = Long.parseLong(f[4]);
                        lzh.restoreNanos = Long.parseLong(f[5]);
                        lzh.restoreNativeNanos = Long.parseLong(f[6]);
                        lz4.restored = Long.parseLong(f[8]);
                        lz4.restoreNanos = Long.parseLong(f[9]);
                        lz4.restoreNativeNanos = Long.parseLong(f[10]);
                        if (!server.process.waitFor(10, TimeUnit.SECONDS) || server.process.exitValue() != 0) {
                            fail("the server did not end cleanly");
                        }
                    } else if (failures.isEmpty()) {
                        fail("the server did not finish");
                    }
                }
            }
        }
        if (failures.isEmpty() && !warm(count, lzh, lz4)) fail("the warm pass did not restore a payload equal");
        step(5, "compression", "large payloads (" + Payloads.LARGE / 1024
                                   + " KiB or more) compressed by the client, restored by the server, one run");
        System.out.println("    " + lzh.line());
        System.out.println("    " + lz4.line());
        System.out.println("    " + CODEC_LEGEND);
        List<Codepages.Result> conversions = codePages();
        finish(count, moved[0], times, new CodecRun[] {lzh, lz4}, conversions, trace);
    }

    /** Step 6: each sample to its code page and back through the converter natives. */
    static List<Codepages.Result> codePages() {
        step(6, "code pages", "a multilingual text to three code pages and back through ConverterJNI");
        List<Codepages.Result> results = Codepages.run();
        for (Codepages.Result r : results) {
            Codepages.Sample s = r.sample();
            if (r.failure() != null) {
                fail(s.script() + " through " + s.page() + ": " + r.failure());
            } else {
                System.out.printf("    %-8s %s (%s): %d characters, round trip exact, %.1f M characters/s%n",
                                  s.script(), s.page(), s.charset(), s.text().length(), r.charsPerSecond() / 1e6);
            }
        }
        return results;
    }

    static void finish(int count, long moved, List<Long> times, CodecRun[] compression,
                       List<Codepages.Result> conversions, Path trace) {
        System.out.println("report");
        System.out.printf("  %-14s %d of %d made and verified%n", "calls", times.size(), count);
        System.out.printf("  %-14s %s%n", "bytes moved", mb(moved));
        if (!times.isEmpty()) {
            List<Long> sorted = new ArrayList<>(times);
            sorted.sort(null);
            System.out.printf("  %-14s median %.2f ms, p99 %.2f ms%n", "round trip", percentile(sorted, 0.5) / 1e6,
                              percentile(sorted, 0.99) / 1e6);
        }
        for (CodecRun run : compression) System.out.printf("  %-14s %s%n", "compression", run.line());
        if (conversions.isEmpty()) System.out.printf("  %-14s %s%n", "conversion", "not run");
        for (Codepages.Result r : conversions) {
            String text = r.failure() != null ? "FAILED" : String.format("round trip exact, %.1f M characters/s",
                                                                        r.charsPerSecond() / 1e6);
            System.out.printf("  %-14s %s %s: %s%n", "conversion", r.sample().script(), r.sample().page(), text);
        }
        System.out.printf("  %-14s %s%n", "trace file", trace == null ? "none" : trace);
        if (failures.isEmpty() && times.size() == count) {
            System.out.printf("  %-14s %s%n", "result", "all " + count + " calls verified");
            System.exit(0);
        }
        String first = failures.isEmpty() ? "not every call was made" : failures.get(0);
        System.out.printf("  %-14s %s%n", "result", "FAILED: " + first);
        System.exit(1);
    }
}
