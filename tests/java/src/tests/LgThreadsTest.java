package tests;

import com.vun.conn.rfc.driver.CpicDriver;
import com.vun.conn.rfc.driver.LG;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Eight Java threads on the five logon-group natives at once against one test message server: every answer is one the
 * server's data allow (the layer serialises its traffic; the host lookups run one at a time).
 */
public final class LgThreadsTest {
    private LgThreadsTest() {}

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");
        Check.equal(CpicDriver.INIT(), 0, "INIT");
        try (MessageServer ms = new MessageServer()) {
            String serv = Integer.toString(ms.port);
            ms.command("set", "\"servers\": [" + LgHostTest.server("app_a", 3200) + ", " + LgHostTest.server("app_b", 3210)
                                  + "]");
            ms.command("storage", "\"intg\": [" + LgHostTest.member("app_a") + ", " + LgHostTest.member("app_b")
                                      + "], \"groups\": [" + LgHostTest.group("LB_GROUP", 2, 201, 3201) + ", "
                                      + LgHostTest.group("PLAIN", 0, 0, 3205) + "]");
            ms.command("set", "\"keys\": {\"by_addr\": {\"127.0.0.1:3200\": \"p:CN=app_a\", "
                                  + "\"127.0.0.1:3210\": \"p:CN=app_b\"}}");
            AtomicInteger wrong = new AtomicInteger();
            List<Thread> threads = new ArrayList<>();
            for (int t = 0; t < 8; t++) {
                final int id = t;
                threads.add(new Thread(() -> {
                    byte[] host = new byte[1024];
                    int[] port = new int[1];
                    for (int i = 0; i < 15; i++) {
                        switch ((id + i) % 6) {
                            case 0 -> {
                                int rc = LG.nativeGet_MS_Host("LB_GROUP", "127.0.0.1", serv, host, port);
                                if (rc != 0 || (port[0] != 3300 && port[0] != 3310)) wrong.incrementAndGet();
                            }
                            case 1 -> {
                                int rc = LG.nativeGet_MS_Host("PLAIN", "127.0.0.1", serv, host, port);
                                if (rc != 0 || port[0] != 3305 || !LgHostTest.text(host).equals("127.0.0.1"))
                                    wrong.incrementAndGet();
                            }
                            case 2 -> {
                                Object[] result = new Object[1];
                                int rc = LG.nativeGetAsForLG("127.0.0.1", serv, "LB_GROUP", result);
                                if (rc != 0 || ((String[][][]) result[0]).length != 2) wrong.incrementAndGet();
                            }
                            case 3 -> {
                                byte[] snc = new byte[256];
                                int rc = LG.nativeGet_MS_SNC_Host("LB_GROUP", "127.0.0.1", serv, null, snc, host, port);
                                String name = LgHostTest.text(snc);
                                if (rc != 0 || !name.equals("p:CN=" + (port[0] == 3300 ? "app_a" : "app_b")))
                                    wrong.incrementAndGet();
                            }
                            case 4 -> {
                                Object[] sid = new Object[1];
                                if (LG.nativeGetSID("127.0.0.1", serv, sid) != 0 || !"TST".equals(sid[0]))
                                    wrong.incrementAndGet();
                            }
                            default -> {
                                Object[] lists = new Object[2];
                                int rc = LG.nativeLgApplSrvInfo_Host("127.0.0.1", serv, lists);
                                if (rc != 0 || ((String[][][]) lists[0]).length != 2
                                    || ((String[][][]) lists[1]).length != 2)
                                    wrong.incrementAndGet();
                            }
                        }
                    }
                }));
            }
            for (Thread th : threads) th.start();
            for (Thread th : threads) th.join();
            Check.equal(wrong.get(), 0, "answers the server's data do not allow");
        }
        Check.finish("LgThreadsTest");
    }
}
