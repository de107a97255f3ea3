package tests;

import com.vun.conn.rfc.driver.CpicDriver;
import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReferenceArray;
import java.util.stream.Stream;

/**
 * A registered server and a client, both from Java through the real library, meeting at the test gateway's relay:
 * registration and counts, listen, the next handle, accept, receive, send and deallocate on both sides, the
 * listen3 road, accept time-outs, unregistration; listen waiting while another thread registers; the four natives
 * that must stay unbound; and a JVM that exits while a thread waits in listen.
 */
public final class DriverServerTest {
    private DriverServerTest() {}

    static final int SEND_RECEIVED = 1;

    /** Receives until the partner passes the turn; the data, or null with the code in rc[0]. */
    static byte[] receiveTurn(byte[] conv, int[] rc) {
        return receiveTurn(conv, 0, rc);
    }

    /** The same, each receive waiting at most timeoutMs (0: no limit). */
    static byte[] receiveTurn(byte[] conv, int timeoutMs, int[] rc) {
        ByteArrayOutputStream all = new ByteArrayOutputStream();
        byte[] buffer = new byte[28000];
        int[] result = new int[3];
        for (int i = 0; i < 200; i++) {
            rc[0] = CpicDriver.nativeCpic_coxread(conv, timeoutMs, buffer, result);
            if (rc[0] != 0) return null;
            all.write(buffer, 0, result[2]);
            if (result[1] == SEND_RECEIVED) return all.toByteArray();
        }
        rc[0] = -2;
        return null;
    }

    /** Listens until the handle is handed out, at most about ten seconds. */
    static boolean waitFor(int handle) {
        int[] next = new int[1];
        for (int round = 0; round < 50; round++) {
            if (CpicDriver.nativeVUN_CMLISTEN(200) != 0) continue;
            for (next[0] = 0; next[0] != -1;) {
                if (CpicDriver.nativeVUN_CMGETNEXTHDL(next) != 0) return false;
                if (next[0] == handle) return true;
            }
        }
        return false;
    }

    static int register(String tp, Gateway gw, int[] handle) {
        return CpicDriver.nativeVUN_CMREGTP3(tp, "127.0.0.1", Integer.toString(gw.port), handle, null, null, (byte) 0,
                                             false);
    }

    static void unbound() {
        byte[] conv = new byte[8];
        Runnable[] calls = {
            () -> CpicDriver.nativeCoxclose(conv, 0, true, false),
            () -> CpicDriver.nativeCoxabort(conv, 0, true, false),
            () -> CpicDriver.nativeVUN_CMREGTP2("TP", "h", "s", new int[1], null, null, (byte) 0, false),
            () -> CpicDriver.nativeVUN_CMACCPTP(conv, 0, 0),
        };
        for (int i = 0; i < calls.length; i++) {
            try {
                calls[i].run();
                Check.that(false, "hidden native " + i + " was bound");
            } catch (UnsatisfiedLinkError expected) {
                // as it must be
            }
        }
    }

    static void exitWhileListening() throws Exception {
        Path cwd = Check.tempDir("driverexit");
        Process p = new ProcessBuilder(Check.javaCommand("tests.DriverExitChild")).directory(cwd.toFile()).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        Check.equal(p.waitFor(), 0, "exit code with a thread in listen (" + out + ")");
        Check.that(out.contains("listening"), "the child listened: " + out);
        try (Stream<Path> files = Files.list(cwd)) {
            Check.equal(files.filter(f -> f.getFileName().toString().startsWith("hs_err")).count(), 0,
                        "no hs_err file");
        }
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");
        Check.equal(CpicDriver.INIT(), 0, "INIT");
        unbound();

        try (Gateway gw = new Gateway()) {
            gw.command("set", "\"relay\": true");
            int[] handle = {-1};
            Check.equal(register("JAVASERVER", gw, handle), 0, "register");
            Check.that(handle[0] >= 0, "handle " + handle[0]);
            // The gateway's count answer, field by field; an array of 2 takes total and init only.
            String port = Integer.toString(gw.port);
            gw.command("connect", "\"count\": [3, 2, 1, 0], \"once\": true");
            int[] counts = {-1, -1, -1, -1, -1};
            Check.equal(CpicDriver.nativeVUN_CMNOREGTP("JAVASERVER", "127.0.0.1", port, counts), 0,
                        "count registrations");
            Check.that(Arrays.equals(counts, new int[] {3, 2, 1, 0, -1}), "counts " + Arrays.toString(counts));
            gw.command("connect", "\"count\": [5, 4, 3, 2], \"once\": true");
            int[] two = {-1, -1};
            Check.equal(CpicDriver.nativeVUN_CMNOREGTP("JAVASERVER", "127.0.0.1", port, two), 0, "count into two");
            Check.that(Arrays.equals(two, new int[] {5, 4}), "two counts " + Arrays.toString(two));

            // Nothing offered yet: the accept runs out and leaves the id as it was.
            byte[] conv = new byte[8];
            Arrays.fill(conv, (byte) 7);
            Check.equal(CpicDriver.nativeVUN_CMACCPTP3(conv, handle[0], 1), 10001, "accept with nothing offered");
            Check.that(Arrays.equals(conv, new byte[] {7, 7, 7, 7, 7, 7, 7, 7}), "id unchanged by a time-out");

            // The server side: arm, listen, accept, then echo each request with its length in front.
            AtomicInteger serverFailures = new AtomicInteger();
            List<String> serverNotes = new ArrayList<>();
            // What the server saw of each request, for the client's report of a wrong answer.
            AtomicReferenceArray<String> seen = new AtomicReferenceArray<>(20);
            byte[] serverConv = new byte[8];
            Thread server = new Thread(() -> {
                Check.equal(CpicDriver.nativeVUN_CMACCPTP3(serverConv, handle[0], -2), 0, "arm the registration");
                if (!waitFor(handle[0])) {
                    Check.that(false, "listen never named the registration");
                    return;
                }
                Check.equal(CpicDriver.nativeVUN_CMACCPTP3(serverConv, handle[0], 5), 0, "accept");
                int[] rc = {0};
                for (int n = 0;; n++) {
                    byte[] request = receiveTurn(serverConv, rc);
                    if (request == null) {
                        Check.equal(rc[0], 18, "server's last receive: the client deallocated");
                        break;
                    }
                    if (n < seen.length()) seen.set(n, difference(request, request(n)));
                    byte[] answer = echo(request);
                    for (int pos = 0; pos < answer.length; pos += 28000) {
                        int k = Math.min(28000, answer.length - pos);
                        byte[] piece = Arrays.copyOfRange(answer, pos, pos + k);
                        if (CpicDriver.nativeCMSEND(serverConv, piece, k) != 0) serverFailures.incrementAndGet();
                    }
                    // The next receive request leaves now; its answer comes through the select set.
                    Check.equal(CpicDriver.nativeVUN_CMLISTEN3(serverConv), 0, "listen3 after answer " + n);
                    if (!waitFor(handle[0])) {
                        Check.that(false, "request " + (n + 1) + " never made the handle ready");
                        break;
                    }
                }
                serverNotes.add("done");
            });
            server.start();

            byte[] client = new byte[8];
            Check.equal(CpicDriver.nativeVUN_CMINIT4(client, "", "JAVALU", "JAVASERVER", "127.0.0.1",
                                                     Integer.toString(gw.port), "I", 0, 0, 0, 0, null, null, null),
                        0, "client initialise");
            Check.equal(CpicDriver.nativeCMALLC(client), 0, "client allocate");
            int intact = 0;
            int[] rc = {0};
            for (int n = 0; n < 20; n++) {
                byte[] request = request(n);
                for (int pos = 0; pos < request.length; pos += 28000) {
                    int k = Math.min(28000, request.length - pos);
                    Check.equal(CpicDriver.nativeCMSEND(client, Arrays.copyOfRange(request, pos, pos + k), k), 0,
                                "client send " + n);
                }
                byte[] answer = receiveTurn(client, rc);
                if (answer != null && Arrays.equals(answer, echo(request))) intact++;
                else Check.that(false, "answer " + n + ": rc " + rc[0] + (answer == null ? "" : ", answer "
                                + difference(answer, echo(request)) + ", request as the server saw it "
                                + seen.get(n)));
            }
            Check.equal(intact, 20, "answers intact");
            Check.equal(CpicDriver.nativeCMDEAL(client), 0, "client deallocate");
            server.join(30000);
            Check.that(!server.isAlive() && serverNotes.contains("done"), "server finished");
            Check.equal(serverFailures.get(), 0, "server sends");

            // One thread waits in listen while another registers a second program.
            int[] second = {-1};
            Thread listener = new Thread(() -> CpicDriver.nativeVUN_CMLISTEN(2000));
            listener.start();
            Thread.sleep(100);
            Check.equal(register("JAVASERVER2", gw, second), 0, "register while another thread listens");
            listener.join();
            Check.that(second[0] >= 0 && second[0] != handle[0], "second handle " + second[0]);
            Check.equal(CpicDriver.nativeVUN_CMUNREGTP3(second[0]), 0, "unregister the second");
            Check.equal(CpicDriver.nativeVUN_CMUNREGTP3(handle[0]), 0, "unregister");

            // A refused registration leaves the handle array alone.
            int[] kept = {-42};
            Check.equal(CpicDriver.nativeVUN_CMREGTP3("BAD*NAME", "127.0.0.1", Integer.toString(gw.port), kept, null,
                                                      null, (byte) 0, false),
                        1, "registration refused");
            Check.equal(kept[0], -42, "handle array untouched");
        }
        exitWhileListening();
        Check.finish("DriverServerTest");
    }

    /** Request n of the client: its length steps through one, two and three pieces of 28000. */
    static byte[] request(int n) {
        return Check.random(1 + n * 3001 % 60000, 100 + n);
    }

    /** "intact", or how got differs from want: both lengths and the first differing offset. */
    static String difference(byte[] got, byte[] want) {
        int at = Arrays.mismatch(got, want);
        return at < 0 ? "intact" : "length " + got.length + " (want " + want.length + "), first difference at " + at;
    }

    /** The answer to a request: its length (4 bytes, big-endian), then the request. */
    static byte[] echo(byte[] request) {
        byte[] answer = new byte[request.length + 4];
        answer[0] = (byte) (request.length >>> 24);
        answer[1] = (byte) (request.length >>> 16);
        answer[2] = (byte) (request.length >>> 8);
        answer[3] = (byte) request.length;
        System.arraycopy(request, 0, answer, 4, request.length);
        return answer;
    }
}
