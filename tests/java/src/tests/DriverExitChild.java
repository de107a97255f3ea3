package tests;

import com.vun.conn.rfc.driver.CpicDriver;

/** Returns from main while a daemon thread waits in listen: the JVM must exit 0 and cleanly. */
public final class DriverExitChild {
    private DriverExitChild() {}

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");
        if (CpicDriver.INIT() != 0) System.exit(3);
        try (Gateway gw = new Gateway()) {
            int[] handle = {-1};
            if (CpicDriver.nativeVUN_CMREGTP3("EXITTP", "127.0.0.1", Integer.toString(gw.port), handle, null, null,
                                              (byte) 0, false)
                != 0) {
                System.exit(4);
            }
            Thread waiter = new Thread(() -> CpicDriver.nativeVUN_CMLISTEN(60000));
            waiter.setDaemon(true);
            waiter.start();
            Thread.sleep(300);
            System.out.println("listening");
        }
    }
}
