package tests;

import com.vun.conn.rfc.driver.CpicDriver;
import com.vun.conn.rfc.driver.LG;

/**
 * The text Java reads (VUN_CMPERR) after a logon-group native failed with a code that the message-server client gave
 * and the layer handed back unchanged: the client's component and text for that code, never the logon-group layer's
 * text of the same number.
 */
public final class LgErrorTextTest {
    private LgErrorTextTest() {}

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");
        Check.equal(CpicDriver.INIT(), 0, "INIT");
        try (MessageServer ms = new MessageServer()) {
            String serv = Integer.toString(ms.port);
            // The system ID request (opcode 78) answered by a wake-up message (-5), or not within the natives'
            // ten seconds (-2).
            String[][] cases = {{"[{\"wakeup\": 3}]", "-5", "SNC not active"},
                                {"{\"ignore\": true}", "-2", "out of memory"}};
            for (String[] c : cases) {
                ms.command("on", "\"match\": {\"opcode\": 78}, \"count\": 1, \"reply\": " + c[0]);
                Object[] sid = new Object[1];
                Check.equal(LG.nativeGetSID("127.0.0.1", serv, sid), Integer.parseInt(c[1]), "system ID " + c[1]);
                String text = CpicDriver.VUN_CMPERR();
                Check.that(text.contains("COMPONENT   MS (message handling interface, multithreaded)")
                               && text.contains("RC          " + c[1] + "\n")
                               && text.contains("ERROR       internal error (this retcode should be handled by")
                               && !text.contains(c[2]),
                           "the client's text for " + c[1] + ":\n" + text);
            }
            Object[] sid = new Object[1];
            Check.equal(LG.nativeGetSID("127.0.0.1", serv, sid), 0, "then the system ID");
        }
        Check.finish("LgErrorTextTest");
    }
}
