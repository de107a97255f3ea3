package tests;

import com.vun.conn.rfc.driver.CpicDriver;
import com.vun.conn.rfc.driver.LG;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * A logon group's SNC name used as it is meant: the test message server names the group's server
 * "p:host/localhost@SNC.TEST", nativeGet_MS_SNC_Host hands it to Java with the server's host and port, and a
 * privacy-protected conversation opened there with that partner name meets a server registered at the test
 * gateway's relay, both ends with real GSS-API contexts of the throw-away realm that krb5_realm_run made around
 * this program.
 */
public final class LgSncKrb5Test {
    private LgSncKrb5Test() {}

    static final String GROUP = "KRB5_LG";
    static final int PRIVACY = 3;

    public static void main(String[] args) throws Exception {
        if (System.getenv("KRB5_CONFIG") == null) {
            System.out.println("LgSncKrb5Test runs inside krb5_realm_run, which makes the realm");
            System.exit(1);
        }
        System.loadLibrary("vunhux3");
        Check.equal(CpicDriver.INIT(), 0, "INIT");
        try (Gateway gw = new Gateway(); MessageServer ms = new MessageServer()) {
            gw.command("set", "\"relay\": true");
            // The group's one member is the gateway (its service the gateway port less 100), known to the
            // message server by the service's SNC name.
            ms.command("set", "\"servers\": [" + LgHostTest.server("app_krb5", gw.port - 100) + "]");
            ms.command("set", "\"keys\": {\"default\": null, \"by_addr\": {\"127.0.0.1:" + (gw.port - 100) + "\": \"p:"
                                  + DriverSncKrb5Test.SERVICE + "\"}}");
            ms.command("storage", "\"intg\": [" + LgHostTest.member("app_krb5") + "], \"groups\": ["
                                      + LgHostTest.group(GROUP, 2, 201, 3201) + "]");

            byte[] snc = new byte[256];
            byte[] host = new byte[1024];
            int[] port = new int[1];
            Check.equal(LG.nativeGet_MS_SNC_Host(GROUP, "127.0.0.1", Integer.toString(ms.port), null, snc, host, port),
                        0, "SNC lookup of the group");
            String partner = LgHostTest.text(snc);
            Check.that(partner.equals("p:" + DriverSncKrb5Test.SERVICE), "the served SNC name: " + partner);
            String resolvedHost = LgHostTest.text(host);
            Check.equal(port[0], gw.port, "the member's gateway port");

            // The registered server accepts as the service; the client takes host, port and partner from the group.
            CountDownLatch armed = new CountDownLatch(1);
            Thread server = new Thread(
                () -> DriverSncKrb5Test.serve(Integer.toString(gw.port), PRIVACY, armed::countDown));
            server.start();
            Check.that(armed.await(30, TimeUnit.SECONDS), "the server thread armed its registration");

            byte[] conv = new byte[8];
            Check.equal(CpicDriver.nativeVUN_CMINIT4(conv, "", "JAVALU", DriverSncKrb5Test.tpName(PRIVACY),
                                                     resolvedHost, Integer.toString(port[0]), "I", 0, 0, 1, PRIVACY,
                                                     null, partner, DriverSncKrb5Test.LIB),
                        0, "initialise at the group's server with its SNC name (" + CpicDriver.VUN_CMPERR() + ")");
            Check.equal(CpicDriver.nativeCMALLC(conv), 0, "allocate (" + CpicDriver.VUN_CMPERR() + ")");
            byte[] data = "LG-KRB5-PRIVATE-MARKER".getBytes(StandardCharsets.US_ASCII);
            Check.equal(CpicDriver.nativeCMSEND(conv, data, data.length), 0, "send");
            int[] rc = {0};
            byte[] echo = DriverServerTest.receiveTurn(conv, 15000, rc);
            Check.that(echo != null && Arrays.equals(echo, data), "echo (rc " + rc[0] + ", " + CpicDriver.VUN_CMPERR()
                                                                      + ")");
            DriverSncKrb5Test.checkPartner(conv, DriverSncKrb5Test.SERVICE, "client");
            Check.equal(CpicDriver.nativeCMDEAL(conv), 0, "deallocate");
            server.join(30000);
            Check.that(!server.isAlive(), "the server thread ended");

            // At privacy the marker never crosses the gateway readable.
            String records = gw.command("records", "\"match\": {\"kind\": \"appc\"}");
            Check.that(!records.contains(Gateway.hex(data, 0, data.length)), "marker hidden at the gateway");
        }
        Check.finish("LgSncKrb5Test");
    }
}
