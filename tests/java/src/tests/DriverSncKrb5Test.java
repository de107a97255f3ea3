package tests;

import com.vun.conn.rfc.driver.CpicDriver;
import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * SNC-protected conversations from Java with MIT Kerberos: a client and a registered server meet at the test
 * gateway's relay, each with real GSS-API contexts of the throw-away realm that krb5_realm_run made around this
 * program; at privacy the server runs in a second JVM, at integrity on a thread of this one. At integrity the data
 * cross the gateway readable inside the SNC records, at privacy never; the SNC queries name the partner on both
 * ends, and its ACL key is the one the name conversion gives.
 */
public final class DriverSncKrb5Test {
    private DriverSncKrb5Test() {}

    static final String LIB = "libgssapi_krb5.so.2";
    static final String SERVICE = "host/localhost@SNC.TEST";
    // The initiator's default identity: the first principal of the client keytab.
    static final String CLIENT = "alice@SNC.TEST";
    static final int DEALLOCATED_NORMAL = 18;

    /** The exported form of a Kerberos principal: token 04 01, the mechanism's OID, the name's length, the name. */
    static byte[] exportedName(String principal) {
        byte[] oid = {0x06, 0x09, 0x2A, (byte) 0x86, 0x48, (byte) 0x86, (byte) 0xF7, 0x12, 0x01, 0x02, 0x02};
        byte[] name = principal.getBytes(StandardCharsets.US_ASCII);
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        b.writeBytes(new byte[] {0x04, 0x01, 0x00, (byte) oid.length});
        b.writeBytes(oid);
        for (int shift = 24; shift >= 0; shift -= 8) b.write(name.length >>> shift);
        b.writeBytes(name);
        return b.toByteArray();
    }

    /** What the SNC queries say of a conversation's partner, which must be `principal`. */
    static void checkPartner(byte[] conv, String principal, String side) {
        Check.equal(CpicDriver.nativeSncMode(conv), 1, side + ": SNC mode");
        String partner = CpicDriver.nativeSncPartnerName(conv);
        Check.that(partner != null && partner.contains(principal), side + ": partner name " + partner);
        byte[] key = new byte[256];
        int n = CpicDriver.nativeSncPartnerAclKey(conv, key);
        byte[] exported = exportedName(principal);
        Check.equal(n, 2 + exported.length, side + ": partner's ACL key length");
        if (n != 2 + exported.length) return;
        Check.bytes(key, 2, exported, 0, exported.length, side + ": partner's ACL key after the mechanism id");
        // The name conversion gives the same key.
        byte[] named = new byte[256];
        int[] namedLength = new int[1];
        Check.equal(CpicDriver.CMNAMETOACLKEY(LIB, "p:" + principal, named, named.length, namedLength, 0), 0,
                    side + ": ACL key of the partner's name");
        Check.equal(namedLength[0], n, side + ": length of the named key");
        Check.bytes(key, 0, named, 0, n, side + ": the named key is the partner's");
        // One byte short: no key, the key array as it was.
        byte[] small = new byte[n - 1];
        Arrays.fill(small, (byte) 0x5A);
        Check.equal(CpicDriver.nativeSncPartnerAclKey(conv, small), -1, side + ": ACL key into one byte too few");
        Check.that(small[0] == 0x5A && small[n - 2] == 0x5A, side + ": short key array untouched");
    }

    static String tpName(int qop) {
        return qop == 2 ? "KRB5INTEGRITY" : "KRB5PRIVACY";
    }

    static String level(int qop) {
        return qop == 2 ? "integrity" : "privacy";
    }

    /** The server's part: register with SNC, arm, say so, accept, echo every turn, check the client, unregister. */
    static void serve(String port, int qop, Runnable armed) {
        final String what = level(qop) + ", server";
        int[] handle = {-1};
        Check.equal(CpicDriver.nativeVUN_CMREGTP3(tpName(qop), "127.0.0.1", port, handle, "p:" + SERVICE, LIB,
                                                  (byte) qop, true),
                    0, what + ": register with SNC");
        byte[] conv = new byte[8];
        Check.equal(CpicDriver.nativeVUN_CMACCPTP3(conv, handle[0], -2), 0, what + ": arm the registration");
        armed.run();
        Check.equal(CpicDriver.nativeVUN_CMACCPTP3(conv, handle[0], 10), 0,
                    what + ": accept (" + CpicDriver.VUN_CMPERR() + ")");
        int[] rc = {0};
        for (int turn = 0;; turn++) {
            byte[] request = DriverServerTest.receiveTurn(conv, 15000, rc);
            if (request == null) break;
            // The contexts stand once the first data came.
            if (turn == 0) checkPartner(conv, CLIENT, what);
            Check.equal(CpicDriver.nativeCMSEND(conv, request, request.length), 0, what + ": send");
        }
        Check.equal(rc[0], DEALLOCATED_NORMAL, what + ": last receive");
        Check.equal(CpicDriver.nativeVUN_CMUNREGTP3(handle[0]), 0, what + ": unregister");
    }

    /** The client's part: initialise with SNC, two turns of data with a marker, check the server, deallocate. */
    static void client(Gateway gw, int qop) throws Exception {
        final String what = level(qop) + ", client";
        byte[] conv = new byte[8];
        Check.equal(CpicDriver.nativeVUN_CMINIT4(conv, "", "JAVALU", tpName(qop), "127.0.0.1",
                                                 Integer.toString(gw.port), "I", 0, 0, 1, qop, null, "p:" + SERVICE,
                                                 LIB),
                    0, what + ": initialise with SNC (" + CpicDriver.VUN_CMPERR() + ")");
        Check.equal(CpicDriver.nativeCMALLC(conv), 0, what + ": allocate (" + CpicDriver.VUN_CMPERR() + ")");
        byte[] data = new byte[4000];
        for (int i = 0; i < data.length; i++) data[i] = (byte) (i * 13);
        byte[] marker = ("JAVA-KRB5-MARKER-" + qop).getBytes(StandardCharsets.US_ASCII);
        System.arraycopy(marker, 0, data, 100, marker.length);
        int[] rc = {0};
        for (int turn = 0; turn < 2; turn++) {
            Check.equal(CpicDriver.nativeCMSEND(conv, data, data.length), 0, what + ": send " + turn);
            byte[] echo = DriverServerTest.receiveTurn(conv, 15000, rc);
            Check.that(echo != null && Arrays.equals(echo, data),
                       what + ": echo " + turn + " (rc " + rc[0] + ", " + CpicDriver.VUN_CMPERR() + ")");
        }
        checkPartner(conv, SERVICE, what);
        Check.equal(CpicDriver.nativeCMDEAL(conv), 0, what + ": deallocate");

        // The gateway relays SNC records: the marker readable at integrity only.
        String records = gw.command("records", "\"match\": {\"kind\": \"appc\"}");
        boolean shown = records.contains(Gateway.hex(marker, 0, marker.length));
        Check.that(shown == (qop == 2), what + ": marker " + (shown ? "readable" : "hidden") + " at the gateway");
    }

    /** Privacy with the server in a second JVM: each process starts its SNC layer itself. */
    static void twoProcesses(Gateway gw) throws Exception {
        List<String> cmd = Check.javaCommand("tests.DriverSncKrb5Test");
        cmd.add("server");
        cmd.add(Integer.toString(gw.port));
        Process p = new ProcessBuilder(cmd).redirectErrorStream(true).start();
        BufferedReader out = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8));
        boolean armed = false;
        String line;
        while (!armed && (line = out.readLine()) != null) {
            System.out.println("server JVM: " + line);
            armed = line.equals("armed");
        }
        Check.that(armed, "the server JVM armed its registration");
        if (armed) client(gw, 3);
        while ((line = out.readLine()) != null) System.out.println("server JVM: " + line);
        Check.equal(p.waitFor(), 0, "the server JVM's checks");
    }

    /** Integrity with both ends in this JVM, the server on a thread of its own. */
    static void oneProcess(Gateway gw) throws Exception {
        CountDownLatch armed = new CountDownLatch(1);
        Thread server = new Thread(() -> serve(Integer.toString(gw.port), 2, armed::countDown));
        server.start();
        Check.that(armed.await(10, TimeUnit.SECONDS), "the server thread armed its registration");
        client(gw, 2);
        server.join(30000);
        Check.that(!server.isAlive(), "the server thread ended");
    }

    public static void main(String[] args) throws Exception {
        if (System.getenv("KRB5_CONFIG") == null) {
            System.out.println("DriverSncKrb5Test runs inside krb5_realm_run, which makes the realm");
            System.exit(1);
        }
        System.loadLibrary("vunhux3");
        Check.equal(CpicDriver.INIT(), 0, "INIT");
        if (args.length == 2 && args[0].equals("server")) {
            serve(args[1], 3, () -> {
                System.out.println("armed");
                System.out.flush();
            });
            Check.finish("DriverSncKrb5Test server");
        }
        try (Gateway gw = new Gateway()) {
            gw.command("set", "\"relay\": true");
            twoProcesses(gw);
            oneProcess(gw);
        }
        Check.finish("DriverSncKrb5Test");
    }
}
