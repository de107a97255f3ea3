package tests;

import com.vun.conn.rfc.driver.CpicDriver;
import com.vun.conn.rfc.driver.LG;
import java.util.Arrays;

/**
 * The group natives asked again and again for the same group, the later answers coming from the layer's group cache,
 * with host and SNC lookups between them: every answer equals the first. EMPTY is load-balanced but none of the
 * servers is its member, so its favourite server answers; FEW has members without SNC names, so its SNC lookups fall
 * to the favourite server, which has one.
 */
public final class LgCacheTest {
    private LgCacheTest() {}

    /** A server of group 2 (mask bit 30) or of none, with its integer record. */
    static String intg(String name, boolean member) {
        return "[\"" + name + "\", [0,0,0,0,0,0,0,0," + (member ? 1073741824 : 1) + ",0]]";
    }

    /** The answer of a host native as one text: result, host, port and SNC name. */
    static String hostAnswer(boolean snc, String group, String serv) {
        byte[] host = new byte[1024];
        byte[] name = new byte[256];
        int[] port = new int[1];
        int rc = snc ? LG.nativeGet_MS_SNC_Host(group, "127.0.0.1", serv, null, name, host, port)
                     : LG.nativeGet_MS_Host(group, "127.0.0.1", serv, host, port);
        return rc + " " + LgHostTest.text(host) + ":" + port[0] + " [" + LgHostTest.text(name) + "]";
    }

    /** The answer of the servers native: result and the rows' key=value pairs. */
    static String serversAnswer(String group, String serv) {
        Object[] result = new Object[1];
        int rc = LG.nativeGetAsForLG("127.0.0.1", serv, group, result);
        if (rc != 0) return Integer.toString(rc);
        StringBuilder b = new StringBuilder("0");
        for (String[][] row : (String[][][]) result[0]) {
            b.append(" {");
            for (String[] pair : row) b.append(pair[0]).append('=').append(pair[1]).append(';');
            b.append('}');
        }
        return b.toString();
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");
        Check.equal(CpicDriver.INIT(), 0, "INIT");
        try (MessageServer ms = new MessageServer()) {
            String serv = Integer.toString(ms.port);
            ms.command("set", "\"servers\": [" + LgHostTest.server("app_a", 3200) + ", "
                                  + LgHostTest.server("app_b", 3210) + ", " + LgHostTest.server("app_c", 3220) + "]");
            ms.command("storage", "\"intg\": [" + intg("app_a", false) + ", " + intg("app_b", true) + ", "
                                      + intg("app_c", true) + "], \"groups\": [" + LgHostTest.group("EMPTY", 3, 201, 3201)
                                      + ", " + LgHostTest.group("FEW", 2, 201, 3201) + "]");
            ms.command("set", "\"keys\": {\"default\": null, \"by_addr\": {\"127.0.0.1:3201\": \"p:CN=fav\"}}, "
                                  + "\"names\": {\"by_addr\": {\"127.0.0.1:3201\": \"app_fav\"}}");

            String[] first = {hostAnswer(false, "EMPTY", serv), hostAnswer(true, "EMPTY", serv),
                              serversAnswer("EMPTY", serv), hostAnswer(true, "FEW", serv)};
            String[] want = {"0 127.0.0.1:3301 []", "0 127.0.0.1:3301 [p:CN=fav]", "-14", "0 127.0.0.1:3301 [p:CN=fav]"};
            Check.that(Arrays.equals(first, want), "first answers: " + Arrays.toString(first));
            String members = serversAnswer("FEW", serv);
            Check.that(members.contains("asname=app_b;") && members.contains("asname=app_c;")
                           && !members.contains("app_fav"),
                       "FEW's members with their own names: " + members);
            for (int i = 1; i <= 4; i++) {
                // Each in another order, so that each follows each other kind of lookup.
                for (int k = 0; k < first.length; k++) {
                    int which = (k + i) % first.length;
                    String again = switch (which) {
                        case 0 -> hostAnswer(false, "EMPTY", serv);
                        case 1 -> hostAnswer(true, "EMPTY", serv);
                        case 2 -> serversAnswer("EMPTY", serv);
                        default -> hostAnswer(true, "FEW", serv);
                    };
                    Check.that(again.equals(first[which]), "round " + i + ", lookup " + which + ": " + again);
                }
                String member = hostAnswer(false, "FEW", serv);
                Check.that(member.equals("0 127.0.0.1:3310 []") || member.equals("0 127.0.0.1:3320 []"),
                           "round " + i + ", FEW's member: " + member);
                Check.that(serversAnswer("FEW", serv).equals(members), "round " + i + ", FEW's members");
            }
        }
        Check.finish("LgCacheTest");
    }
}
