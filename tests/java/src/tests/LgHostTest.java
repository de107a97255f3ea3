package tests;

import com.vun.conn.rfc.driver.CpicDriver;
import com.vun.conn.rfc.driver.LG;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * Logon-group lookups from Java through the real library against the test message server: the host and port of a
 * group, "ANY", the argument rules, the servers of a group as rows, and a conversation opened at exactly the host and
 * port a group resolved to; a host name beyond ASCII and SNC names at the array's bound.
 */
public final class LgHostTest {
    private LgHostTest() {}

    static String text(byte[] b) {
        int n = 0;
        while (n < b.length && b[n] != 0) n++;
        return new String(b, 0, n, StandardCharsets.UTF_8);
    }

    static boolean zerosFrom(byte[] b, int from) {
        for (int i = from; i < b.length; i++) if (b[i] != 0) return false;
        return true;
    }

    static String server(String name, int servno) {
        return "{\"name\": \"" + name + "\", \"host\": \"localhost\", \"serv\": \"vunsrv\", \"msgtypes\": 1, "
            + "\"ipv4\": \"127.0.0.1\", \"servno\": " + servno + "}";
    }

    static String group(String name, int id, int type, int port) {
        return "{\"name\": \"" + name + "\", \"id\": " + id + ", \"type\": " + type + ", \"port\": " + port
            + ", \"logon_reread\": 100}";
    }

    /** The members of group 2 (mask bit 30) with their integer records. */
    static String member(String name) {
        return "[\"" + name + "\", [0,0,0,0,0,0,0,0,1073741824,0]]";
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");
        Check.equal(CpicDriver.INIT(), 0, "INIT");
        try (Gateway gw = new Gateway(); MessageServer ms = new MessageServer()) {
            String serv = Integer.toString(ms.port);
            // The group's one member is the gateway: its service is the gateway port less 100.
            ms.command("set", "\"servers\": [" + server("app_gw", gw.port - 100) + "]");
            ms.command("storage", "\"intg\": [" + member("app_gw") + "], \"groups\": ["
                                      + group("LB_GROUP", 2, 201, 3201) + ", " + group("PLAIN", 0, 0, 3201) + "]");

            byte[] host = new byte[1024];
            Arrays.fill(host, (byte) 7);
            int[] port = new int[1];
            Check.equal(LG.nativeGet_MS_Host("PLAIN", "127.0.0.1", serv, host, port), 0, "plain group");
            Check.that(text(host).equals("127.0.0.1") && zerosFrom(host, 9), "host name, zeros to 1024");
            Check.equal(port[0], 3301, "favourite server's gateway port");

            Check.equal(LG.nativeGet_MS_Host("LB_GROUP", "127.0.0.1", serv, host, port), 0, "load-balanced group");
            Check.equal(port[0], gw.port, "the member's gateway port");
            String resolvedHost = text(host);
            int resolvedPort = port[0];

            // "ANY" and "any" take the first group; other spellings are group names.
            for (String any : new String[] {"ANY", "any"}) {
                Check.equal(LG.nativeGet_MS_Host(any, "127.0.0.1", serv, host, port), 0, any);
                Check.equal(port[0], gw.port, any + " resolves the first group");
            }
            for (String name : new String[] {"Any", "ANY1", "ANY "})
                Check.equal(LG.nativeGet_MS_Host(name, "127.0.0.1", serv, host, port), -6, name + " is a group name");
            Check.equal(LG.nativeGet_MS_SNC_Host("ANY", "127.0.0.1", serv, null, new byte[256], host, port), -6,
                        "the SNC lookup takes ANY as a group name");

            // Arguments: a 99-character group reaches the layer, 100 do not fit; null strings and arrays.
            Check.equal(LG.nativeGet_MS_Host("G".repeat(99), "127.0.0.1", serv, host, port), -6, "99 characters");
            Check.equal(LG.nativeGet_MS_Host("G".repeat(100), "127.0.0.1", serv, host, port), 1, "100 characters");
            Check.equal(LG.nativeGet_MS_Host(null, "127.0.0.1", serv, host, port), 1, "null group");
            Check.equal(LG.nativeGet_MS_Host("PLAIN", null, serv, host, port), 1, "null host");
            Check.equal(LG.nativeGet_MS_Host("PLAIN", "127.0.0.1", null, host, port), 1, "null service");
            Check.equal(LG.nativeGet_MS_Host("PLAIN", "127.0.0.1", serv, null, port), 1, "null host array");
            Check.equal(LG.nativeGet_MS_Host("PLAIN", "127.0.0.1", serv, host, null), 1, "null port array");
            byte[] shortHost = new byte[4];
            Check.equal(LG.nativeGet_MS_Host("PLAIN", "127.0.0.1", serv, shortHost, port), 0, "short host array");
            Check.that(new String(shortHost, StandardCharsets.UTF_8).equals("127."), "its length of the name");

            // The servers of a group as rows.
            Object[] result = new Object[1];
            Check.equal(LG.nativeGetAsForLG("127.0.0.1", serv, "LB_GROUP", result), 0, "servers of a group");
            String[][][] rows = (String[][][]) result[0];
            Check.equal(rows.length, 1, "one member");
            String[] keys = {"asname", "hname", "hadrstr", "sname", "snrstr", "vunserv"};
            String[] values = {"app_gw", "localhost", "127.0.0.1", "vunsrv", Integer.toString(gw.port - 100), "DIA "};
            for (int i = 0; i < keys.length; i++) {
                Check.that(rows[0][i][0].equals(keys[i]) && rows[0][i][1].equals(values[i]),
                           "row " + i + ": " + rows[0][i][0] + "=" + rows[0][i][1]);
            }
            Check.equal(LG.nativeGetAsForLG("127.0.0.1", serv, "PLAIN", result), -14, "no load balancing");
            Check.equal(LG.nativeGetAsForLG("127.0.0.1", serv, "LB_GROUP", new Object[0]), 1, "empty result array");
            Check.equal(LG.nativeGetAsForLG(null, serv, "LB_GROUP", result), 1, "null host");
            Check.equal(LG.nativeGetAsForLG("127.0.0.1", serv, null, result), 1, "null group");
            try {
                LG.nativeGetAsForLG("127.0.0.1", serv, "LB_GROUP", new Integer[1]);
                Check.that(false, "a result array of the wrong type raises");
            } catch (ArrayStoreException expected) {
                // the JVM's exception, left pending by the native
            }

            // The system ID: 8 characters whole; a result array of another length.
            Object[] sid = new Object[1];
            Check.equal(LG.nativeGetSID("127.0.0.1", serv, sid), 0, "system ID");
            Check.that("TST".equals(sid[0]), "system ID TST: " + sid[0]);
            ms.command("set", "\"sid\": {\"sid\": \"ABCDEFGH\"}");
            Check.equal(LG.nativeGetSID("127.0.0.1", serv, sid), 0, "8-character system ID");
            Check.that("ABCDEFGH".equals(sid[0]), "all 8 characters: " + sid[0]);
            Check.equal(LG.nativeGetSID("127.0.0.1", serv, new Object[2]), 1, "result of length 2");
            Check.equal(LG.nativeGetSID(null, serv, sid), 1, "null host");

            // Groups and servers for RFC callers; this server sends no host names: built from the
            // layer's lists with gateway ports and the SNC names of their servers.
            ms.command("set", "\"keys\": {\"default\": null, \"by_addr\": {\"127.0.0.1:" + (gw.port - 100)
                                  + "\": \"p:CN=app_gw\"}}");
            Object[] lists = new Object[2];
            Check.equal(LG.nativeLgApplSrvInfo_Host("127.0.0.1", serv, lists), 0, "groups and servers");
            String[][][] groupRows = (String[][][]) lists[0];
            String[][][] serverRows = (String[][][]) lists[1];
            Check.equal(groupRows.length, 2, "two groups");
            Check.equal(serverRows.length, 1, "one server");
            String[] gkeys = {"group", "hostname", "port", "snc"};
            for (int i = 0; i < gkeys.length; i++) Check.that(groupRows[1][i][0].equals(gkeys[i]), "group key " + i);
            Check.that(groupRows[1][0][1].equals("PLAIN") && groupRows[1][2][1].equals("3301"),
                       "PLAIN at its favourite server's gateway port: " + groupRows[1][2][1]);
            String[] skeys = {"asname", "hostname", "port", "vunserv", "snc"};
            for (int i = 0; i < skeys.length; i++) Check.that(serverRows[0][i][0].equals(skeys[i]), "server key " + i);
            Check.that(serverRows[0][2][1].equals(Integer.toString(gw.port)), "server's gateway port");
            Check.that(serverRows[0][4][1].equals("p:CN=app_gw"), "server's SNC name: " + serverRows[0][4][1]);
            for (int n : new int[] {1, 3})
                Check.equal(LG.nativeLgApplSrvInfo_Host("127.0.0.1", serv, new Object[n]), 1, "result of length " + n);

            // The SNC lookup: the member's name, only its bytes into the array.
            byte[] snc = new byte[64];
            Arrays.fill(snc, (byte) 9);
            Check.equal(LG.nativeGet_MS_SNC_Host("LB_GROUP", "127.0.0.1", serv, null, snc, host, port), 0, "SNC lookup");
            Check.that(new String(snc, 0, 11, StandardCharsets.UTF_8).equals("p:CN=app_gw") && snc[11] == 9,
                       "SNC name's bytes, the rest untouched");
            Check.equal(port[0], gw.port, "SNC lookup's port");
            // The favourite server has no SNC name: -10.
            Check.equal(LG.nativeGet_MS_SNC_Host("PLAIN", "127.0.0.1", serv, null, snc, host, port), -10,
                        "no SNC name for the group");

            // A conversation opened exactly where the group pointed.
            byte[] conv = new byte[8];
            Check.equal(CpicDriver.nativeVUN_CMINIT4(conv, "", "JAVALU", "LGTP", resolvedHost,
                                                     Integer.toString(resolvedPort), "I", 0, 0, 0, 0, null, null, null),
                        0, "initialise at the resolved server");
            Check.equal(CpicDriver.nativeCMALLC(conv), 0, "allocate at the resolved server");
            Check.that(gw.expect("\"kind\": \"appc\", \"dir\": \"in\", \"function\": 5", 5000) != null,
                       "allocate request at the gateway");
            Check.equal(CpicDriver.nativeCMDEAL(conv), 0, "deallocate");

            // A server that sends host names, one beyond ASCII: one byte a character on the wire,
            // its UTF-8 in the array. Each group below is new, so read afresh.
            String wide = "h\u00f4te-\u00fc.example";
            ms.command("set", "\"support_mask\": 1, \"fqn\": {\"hosts\": {\"app_gw\": "
                                  + "\"h\\u00f4te-\\u00fc.example\"}}");
            ms.command("storage", "\"groups\": [" + group("WIDE", 2, 201, 3201) + ", " + group("SNC255", 2, 201, 3201)
                                      + ", " + group("SNC256", 2, 201, 3201) + "]");
            Arrays.fill(host, (byte) 7);
            Check.equal(LG.nativeGet_MS_Host("WIDE", "127.0.0.1", serv, host, port), 0, "host name beyond ASCII");
            int wideLen = wide.getBytes(StandardCharsets.UTF_8).length;
            Check.that(new String(host, 0, wideLen, StandardCharsets.UTF_8).equals(wide) && zerosFrom(host, wideLen),
                       "its UTF-8, zeros to 1024: " + text(host));
            Check.equal(port[0], gw.port, "its port");

            // SNC names up to 255 bytes fit the native's 256 with the terminator; 256 do not.
            String addr = "127.0.0.1:" + (gw.port - 100);
            String name255 = "p:CN=" + "s".repeat(250);
            ms.command("set", "\"keys\": {\"by_addr\": {\"" + addr + "\": \"" + name255 + "\"}}");
            byte[] longSnc = new byte[300];
            Arrays.fill(longSnc, (byte) 9);
            Check.equal(LG.nativeGet_MS_SNC_Host("SNC255", "127.0.0.1", serv, null, longSnc, host, port), 0,
                        "255-byte SNC name");
            Check.that(new String(longSnc, 0, 255, StandardCharsets.UTF_8).equals(name255) && longSnc[255] == 9,
                       "its 255 bytes, the rest untouched");
            ms.command("set", "\"keys\": {\"by_addr\": {\"" + addr + "\": \"" + name255 + "s\"}}");
            Check.equal(LG.nativeGet_MS_SNC_Host("SNC256", "127.0.0.1", serv, null, longSnc, host, port), 1,
                        "256-byte SNC name");
        }
        try (MessageServer empty = new MessageServer()) {
            byte[] host = new byte[1024];
            int[] port = new int[1];
            Check.equal(LG.nativeGet_MS_Host("ANY", "127.0.0.1", Integer.toString(empty.port), host, port), -9,
                        "ANY without groups");
        }
        Check.finish("LgHostTest");
    }
}
