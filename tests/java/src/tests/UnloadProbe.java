package tests;

import com.vun.conn.rfc.driver.CpicDriver;

/** Runs inside a throw-away class loader: loads the library, starts it and opens one conversation. */
public final class UnloadProbe {
    private UnloadProbe() {}

    /** 0 when the library started and a conversation went through the test gateway. */
    public static int run() throws Exception {
        System.loadLibrary("vunhux3");
        if (CpicDriver.INIT() != 0) return 1;
        try (Gateway gw = new Gateway()) {
            byte[] conv = new byte[8];
            if (CpicDriver.nativeVUN_CMINIT4(conv, "", "LU", "UNLOADTP", "127.0.0.1", Integer.toString(gw.port), "I",
                                             0, 0, 0, 0, null, null, null)
                != 0) {
                return 2;
            }
            if (CpicDriver.nativeCMALLC(conv) != 0) return 3;
            if (CpicDriver.nativeCMDEAL(conv) != 0) return 4;
        }
        return 0;
    }
}
