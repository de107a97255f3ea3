package tests;

import com.vun.conn.rfc.driver.CpicDriver;
import java.nio.charset.StandardCharsets;

/**
 * The SNC natives from a real JVM: their argument rules, a conversation without SNC through the test gateway, and
 * the ACL key of a name, which starts the SNC layer.
 */
public final class DriverSncTest {
    private DriverSncTest() {}

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");
        Check.equal(CpicDriver.INIT(), 0, "INIT");
        byte[] key = new byte[64];
        int[] keyLength = new int[1];

        // Ids that cannot be used: each native's own failure value.
        for (byte[] conv : new byte[][] {null, new byte[7], new byte[0]}) {
            String c = conv == null ? "null id" : conv.length + "-byte id";
            Check.equal(CpicDriver.nativeSncMode(conv), 1, "mode, " + c);
            Check.that(CpicDriver.nativeSncPartnerName(conv) == null, "partner name, " + c);
            Check.equal(CpicDriver.nativeSncPartnerAclKey(conv, key), -1, "ACL key, " + c);
        }
        Check.equal(CpicDriver.nativeSncPartnerAclKey(new byte[8], null), -1, "ACL key into a null array");
        // A conversation nobody has: the query fails.
        byte[] unknown = "NOSUCHID".getBytes(StandardCharsets.US_ASCII);
        Check.equal(CpicDriver.nativeSncMode(unknown), 0, "mode of an unknown conversation");
        Check.that(CpicDriver.nativeSncPartnerName(unknown) == null, "partner name of an unknown conversation");
        Check.equal(CpicDriver.nativeSncPartnerAclKey(unknown, key), -1, "ACL key of an unknown conversation");

        // The conversion's arrays and lengths: 28 before any SNC call.
        Check.equal(CpicDriver.CMNAMETOACLKEY(null, "p:CN=x", null, 0, keyLength, 0), 28, "null key array");
        Check.equal(CpicDriver.CMNAMETOACLKEY(null, "p:CN=x", key, 65, keyLength, 0), 28, "length past the array");
        Check.equal(CpicDriver.CMNAMETOACLKEY(null, "p:CN=x", key, -1, keyLength, 0), 28, "negative length");
        Check.equal(CpicDriver.CMNAMETOACLKEY(null, "p:CN=x", key, 64, null, 0), 28, "null length array");
        Check.equal(CpicDriver.CMNAMETOACLKEY(null, "p:CN=x", key, 64, new int[0], 0), 28, "empty length array");
        Check.equal(CpicDriver.CMNAMETOACLKEY(null, null, key, 64, keyLength, 0), 28, "null name");
        Check.equal(CpicDriver.CMNAMETOACLKEY(null, "n".repeat(257), key, 64, keyLength, 0), 28,
                    "name of 257 characters");

        // Without a security mechanism the layer refuses; with one the key fits the array.
        keyLength[0] = 77;
        int result = CpicDriver.CMNAMETOACLKEY(null, "p:CN=x", key, 64, keyLength, 0);
        if (result == 0) {
            Check.that(keyLength[0] > 0 && keyLength[0] <= 64, "key length " + keyLength[0]);
        } else {
            Check.equal(result, 20, "conversion without security");
            Check.equal(keyLength[0], 77, "key length untouched after a failure");
            Check.that(CpicDriver.VUN_CMPERR() != null, "error text of the failed conversion");
        }

        try (Gateway gw = new Gateway()) {
            byte[] conv = new byte[8];
            Check.equal(DriverClientTest.init(conv, gw, "SNCTP"), 0, "initialise without SNC");
            Check.equal(CpicDriver.nativeSncMode(conv), 0, "mode of a conversation without SNC");
            Check.that(CpicDriver.nativeSncPartnerName(conv) == null, "partner name without SNC");
            String text = CpicDriver.VUN_CMPERR();
            Check.that(text != null && text.contains("SNC disabled"), "error text " + text);
            byte[] untouched = new byte[16];
            java.util.Arrays.fill(untouched, (byte) 0x5A);
            Check.equal(CpicDriver.nativeSncPartnerAclKey(conv, untouched), -1, "ACL key without SNC");
            Check.that(untouched[0] == 0x5A && untouched[15] == 0x5A, "key array untouched");
            Check.equal(CpicDriver.nativeCMDEAL(conv), 0, "deallocate");
        }
        Check.finish("DriverSncTest");
    }
}
