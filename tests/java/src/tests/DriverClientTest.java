package tests;

import com.vun.conn.rfc.driver.CpicDriver;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.concurrent.atomic.AtomicReference;

/**
 * Client conversations from Java through the real library to the test gateway on loopback: initialise, allocate,
 * an error reply and its text, deallocate; the process-wide settings and utility natives around them.
 */
public final class DriverClientTest {
    private DriverClientTest() {}

    static int init(byte[] conv, Gateway gw, String tp) {
        return CpicDriver.nativeVUN_CMINIT4(conv, "", "JAVALU", tp, "127.0.0.1", Integer.toString(gw.port), "I", 0, 0, 0, 0,
                                            null, null, null);
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");

        // Before anything started: no CPI-C trace yet, no host cache.
        Check.equal(CpicDriver.nativeGetCpicTrace(), 20, "trace level before any CPI-C trace");
        Check.equal(CpicDriver.nativeSetDNSCacheTTL(86400), -24, "host-cache life time before NI started");
        Check.equal(CpicDriver.nativeGetDNSNegativeCacheTTL(), -24, "negative life time before NI started");
        Check.equal(CpicDriver.nativeSetDNSNegativeCacheTTL(0), -24, "negative life time set before NI started");
        Check.equal(CpicDriver.nativeGetDNSCacheTTL(), -24, "life time read before NI started");
        Check.equal(CpicDriver.INIT(), 0, "INIT");

        try (Gateway gw = new Gateway()) {
            // Initialise: the id is the one the gateway chose.
            byte[] conv = new byte[8];
            Check.equal(init(conv, gw, "JAVATP"), 0, "initialise");
            String reply = gw.expect("\"kind\": \"appc\", \"dir\": \"out\", \"function\": 1", 5000);
            Check.that(reply != null, "initialise reply recorded");
            String hex = reply != null ? Gateway.text(reply, "hex") : "";
            Check.that(hex.length() >= 96 && hex.substring(80, 96).equals(Gateway.hex(conv, 0, 8)),
                       "conversation id " + Gateway.hex(conv, 0, 8) + " is the gateway's");
            String request = gw.expect("\"kind\": \"appc\", \"dir\": \"in\", \"function\": 1", 5000);
            Check.that(request != null && request.contains("JAVATP"), "TP name in the request");

            Check.equal(CpicDriver.nativeCMALLC(conv), 0, "allocate");
            Check.that(gw.expect("\"kind\": \"appc\", \"dir\": \"in\", \"function\": 5", 5000) != null,
                       "allocate request");
            // Keep-alive: an NI liveness check the gateway answers.
            Check.equal(CpicDriver.nativeVUN_CMKEEPALIVE(conv, 2000), 0, "keep-alive");
            Check.that(gw.expect("\"kind\": \"probe\", \"dir\": \"in\"", 5000) != null, "NI check at the gateway");

            // 28,000 bytes arrive as they were; the second send lets the first leave.
            byte[] data = new byte[28000];
            for (int i = 0; i < data.length; i++) data[i] = (byte) (i * 31 + (i >> 8));
            Check.equal(CpicDriver.nativeCMSEND(conv, data, data.length), 0, "send 28,000 bytes");
            Check.equal(CpicDriver.nativeCMSEND(conv, data, 10), 0, "send 10 bytes");
            String sent = gw.expect("\"kind\": \"appc\", \"dir\": \"in\", \"function\": [7, 8], "
                                        + "\"len\": {\"ge\": 28000}", 5000);
            String sentHex = sent != null ? Gateway.text(sent, "hex") : "";
            Check.that(sentHex.length() == 2 * (80 + 28000) && sentHex.substring(160).equals(Gateway.hex(data, 0, 28000)),
                       "28,000 bytes at the gateway, byte for byte");
            Check.equal(CpicDriver.nativeCMSEND(conv, data, 28001), 1, "length past the array");

            // A receive gets the queued data and the result triple.
            gw.command("queue", "\"text\": \"scripted answer\", \"data_received\": 2, \"status_received\": 1");
            byte[] buffer = new byte[28000];
            int[] result = {-1, -1, -1};
            Check.equal(CpicDriver.nativeCpic_coxread(conv, 0, buffer, result), 0, "receive");
            Check.that(Arrays.equals(result, new int[] {2, 1, 15}), "result triple " + Arrays.toString(result));
            Check.that(new String(buffer, 0, 15, StandardCharsets.US_ASCII).equals("scripted answer"),
                       "received data");
            // A held reply: -1 after the time-out, the result as it was; the repeated receive waits for it.
            Check.equal(CpicDriver.nativeCMSEND(conv, data, 100), 0, "send before the held reply");
            Arrays.fill(result, -7);
            long t0 = System.nanoTime();
            Check.equal(CpicDriver.nativeCpic_coxread(conv, 300, buffer, result), -1, "receive runs out");
            long waited = (System.nanoTime() - t0) / 1_000_000;
            // The wait below counts whole milliseconds and may end up to one early.
            Check.that(waited >= 299, "ran out after " + waited + " ms");
            Check.that(Arrays.equals(result, new int[] {-7, -7, -7}), "result untouched by the time-out");
            Thread late = new Thread(() -> {
                try {
                    Thread.sleep(200);
                    gw.command("queue", "\"text\": \"late\", \"data_received\": 2, \"status_received\": 1");
                } catch (Exception e) {
                    Check.that(false, "queue the late reply: " + e);
                }
            });
            late.start();
            Check.equal(CpicDriver.nativeCpic_coxread(conv, 0, buffer, result), 0, "repeated receive");
            late.join();
            Check.that(result[2] == 4 && new String(buffer, 0, 4, StandardCharsets.US_ASCII).equals("late"),
                       "late reply");
            int[] flush = new int[3];
            Check.equal(CpicDriver.nativeRflushCMRCV(conv, buffer, 28001, flush), 1, "requested past the buffer");
            // A negative length is the receive's own parameter error, with its text.
            Arrays.fill(flush, -7);
            Check.equal(CpicDriver.nativeRflushCMRCV(conv, buffer, -1, flush), 19, "negative requested length");
            Check.that(Arrays.equals(flush, new int[3]), "outputs of the refused receive " + Arrays.toString(flush));
            String refusal = CpicDriver.VUN_CMPERR();
            Check.that(refusal != null && refusal.contains("requested_length"), "its error text: " + refusal);
            Check.equal(CpicDriver.nativeCMSPLN(conv, "PARTNERLU"), 0, "partner LU name");

            // Deallocate: the gateway sees DEALLOCATE, then the close.
            gw.command("set", "\"after_deallocate\": \"close\"");
            Check.equal(CpicDriver.nativeCMDEAL(conv), 0, "deallocate");
            String deal = gw.expect("\"kind\": \"appc\", \"dir\": \"in\", \"function\": 11", 5000);
            Check.that(deal != null, "DEALLOCATE at the gateway");
            String conn = deal != null ? Long.toString(Gateway.number(deal, "conn")) : "0";
            Check.that(gw.expect("\"kind\": \"close\", \"conn\": " + conn, 5000) != null, "then the close");
            Check.equal(CpicDriver.nativeCMALLC(conv), 19, "allocate on a released id");

            // An error reply: its code, and the gateway's text on this thread only.
            byte[] failing = new byte[8];
            Check.equal(init(failing, gw, "FAILTP"), 0, "second initialise");
            gw.command("inject", "\"on\": 5, \"count\": 1, \"fault\": {\"appc_rc\": 20, \"vun_rc\": 236, "
                                     + "\"err_info\": {\"component\": \"GATEWAY\", \"error\": \"partner said no\"}}");
            Check.equal(CpicDriver.nativeCMALLC(failing), 20, "allocate answered with an error");
            String text = CpicDriver.VUN_CMPERR();
            Check.that(text != null && text.contains("partner said no"), "error text on this thread: " + text);
            AtomicReference<String> other = new AtomicReference<>();
            Thread t = new Thread(() -> other.set(CpicDriver.VUN_CMPERR()));
            t.start();
            t.join();
            Check.that("no VUN ErrInfo available".equals(other.get()), "another thread's text: " + other.get());

            // A receive that ran out, cancelled.
            byte[] cancelled = new byte[8];
            Check.equal(init(cancelled, gw, "CANCELTP"), 0, "initialise for cancel");
            Check.equal(CpicDriver.nativeCMALLC(cancelled), 0, "allocate for cancel");
            Check.equal(CpicDriver.nativeCpic_coxread(cancelled, 200, new byte[100], new int[3]), -1,
                        "receive runs out before cancel");
            int cancelRc = CpicDriver.nativeVUN_CMCANCEL(cancelled, 1);
            Check.that(gw.expect("\"kind\": \"appc\", \"dir\": \"in\", \"function\": \"VUN_CANCEL\"", 5000) != null,
                       "cancel at the gateway (rc " + cancelRc + ")");
            Check.equal(cancelRc, 0, "cancel");
            CpicDriver.nativeCMDEAL(cancelled);

            // A receive refused before the allocate keeps the time-out it set on the conversation; a later receive
            // without one of its own runs into it: -1, and the result array stays as it was.
            byte[] kept = new byte[8];
            Check.equal(init(kept, gw, "KEPTTP"), 0, "initialise for the kept time-out");
            int[] keptResult = {-5, -5, -5};
            Check.equal(CpicDriver.nativeCpic_coxread(kept, 300, new byte[100], keptResult), 25,
                        "receive before the allocate: state check");
            // The allocate waits for its answer as long as that time-out too; on a busy machine it is repeated.
            int allocated = 10001;
            for (int i = 0; i < 100 && allocated == 10001; i++) allocated = CpicDriver.nativeCMALLC(kept);
            Check.equal(allocated, 0, "allocate after the refused receive");
            Arrays.fill(keptResult, -6);
            Check.equal(CpicDriver.nativeCpic_coxread(kept, 0, new byte[100], keptResult), -1,
                        "receive runs into the kept time-out");
            Check.that(Arrays.equals(keptResult, new int[] {-6, -6, -6}),
                       "result untouched by the kept time-out " + Arrays.toString(keptResult));
            Check.equal(CpicDriver.nativeCMDEAL(kept), 0, "deallocate after the kept time-out");

            // Settings: the local address, the connect time-out, the slot count.
            int[] niRc = {-1};
            Check.equal(CpicDriver.nativeVUN_CMSETLOCALADDR("", niRc), 19, "empty local address");
            Check.equal(niRc[0], 2, "its NI code");
            Check.equal(CpicDriver.nativeVUN_CMSETLOCALADDR("127.0.0.1", niRc), 0, "loopback as local address");
            Check.equal(CpicDriver.nativeVUN_CMSETLOCALADDR("x".repeat(1025), niRc), 1, "address too long to take");
            Check.equal(CpicDriver.nativeVUN_CMCONNECTTIMEOUT(5000), 0, "connect time-out");
            Check.equal(CpicDriver.nativeVUN_CMCONNECTTIMEOUT(-5), 20, "negative connect time-out");
            Check.equal(CpicDriver.setBufferSize(65536), 0, "socket buffer size");
            byte[] third = new byte[8];
            Check.equal(init(third, gw, "THIRDTP"), 0, "initialise from 127.0.0.1");
            Check.equal(CpicDriver.nativeCMDEAL(third), 0, "deallocate the third");

            // The initialise without a streaming argument asks for streaming; its other arguments keep their places.
            gw.command("forget", "");
            byte[] streamed = new byte[8];
            Check.equal(CpicDriver.nativeVUN_CMINIT3(streamed, "", "STREAMLU", "STREAMTP", "127.0.0.1",
                                                     Integer.toString(gw.port), "I", 0, 0, 0, null, null, null),
                        0, "initialise with INIT3");
            String streamedRequest = gw.expect("\"kind\": \"appc\", \"dir\": \"in\", \"function\": 1, "
                                                   + "\"long_tp\": \"STREAMTP\", \"long_lu\": \"STREAMLU\", "
                                                   + "\"streaming\": 1", 5000);
            Check.that(streamedRequest != null, "INIT3's request asks for streaming");
            String streamedReply = gw.expect("\"kind\": \"appc\", \"dir\": \"out\", \"function\": 1", 5000);
            String streamedHex = streamedReply != null ? Gateway.text(streamedReply, "hex") : "";
            Check.that(streamedHex.length() >= 96 && streamedHex.substring(80, 96).equals(Gateway.hex(streamed, 0, 8)),
                       "INIT3's conversation id " + Gateway.hex(streamed, 0, 8) + " is the gateway's");
            Check.equal(CpicDriver.nativeCMALLC(streamed), 0, "allocate after INIT3");
            Check.equal(CpicDriver.nativeCMDEAL(streamed), 0, "deallocate after INIT3");
        }

        // NI runs by now: the host-cache life times are NI's.
        Check.equal(CpicDriver.nativeSetDNSCacheTTL(86400), 0, "life time 86400");
        Check.equal(CpicDriver.nativeSetDNSCacheTTL(86401), -8, "life time 86401");
        Check.equal(CpicDriver.nativeGetDNSCacheTTL(), 86400, "life time read back");
        Check.equal(CpicDriver.nativeSetDNSNegativeCacheTTL(0), 0, "negative life time 0");
        Check.equal(CpicDriver.nativeSetDNSNegativeCacheTTL(-1), -8, "negative life time -1");
        Check.equal(CpicDriver.nativeSetDNSNegativeCacheTTL(86401), -8, "negative life time 86401");
        Check.equal(CpicDriver.nativeSetDNSNegativeCacheTTL(86400), 0, "negative life time 86400");
        Check.equal(CpicDriver.nativeGetDNSNegativeCacheTTL(), 86400, "negative life time 86400 read back");
        Check.equal(CpicDriver.nativeSetDNSNegativeCacheTTL(0), 0, "negative life time 0 again");
        Check.equal(CpicDriver.nativeGetDNSNegativeCacheTTL(), 0, "negative life time read back");

        // Version numbers, trace-file name (the thread number as "%05d": a negative
        // one has its sign within the five places), UUIDs.
        int[] numbers = new int[2];
        Check.equal(CpicDriver.nativeCpicGetVersion(numbers), 0, "version");
        Check.that(numbers[0] == 753 && numbers[1] == 1425, "version numbers");
        String name = CpicDriver.getTraceFileName();
        Check.that(name != null && name.matches("doru\\d{5,}_(\\d{5,}|-\\d{4,})\\.trc")
                       && name.startsWith(String.format("doru%05d_", ProcessHandle.current().pid())),
                   "trace-file name " + name);
        byte[] uuid = new byte[16];
        Check.equal(CpicDriver.nativeCreateUUID(uuid), 0, "UUID");
        Check.that(!java.util.Arrays.equals(uuid, new byte[16]), "UUID written");
        Check.equal(CpicDriver.nativeCreateUUID(new byte[15]), 6, "15-byte UUID array");

        Check.finish("DriverClientTest");
    }
}
