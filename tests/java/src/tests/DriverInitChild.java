package tests;

import com.vun.conn.rfc.driver.CpicDriver;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;

/** Run by DriverInitTest in a JVM of its own: INIT from several threads at once, then once more. */
public final class DriverInitChild {
    private DriverInitChild() {}

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");
        int threads = Integer.parseInt(args[0]);
        int[] results = new int[threads];
        CountDownLatch start = new CountDownLatch(1);
        List<Thread> all = new ArrayList<>();
        for (int i = 0; i < threads; i++) {
            final int k = i;
            Thread t = new Thread(() -> {
                try {
                    start.await();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
                results[k] = CpicDriver.INIT();
            });
            t.start();
            all.add(t);
        }
        start.countDown();
        for (Thread t : all) t.join();
        StringBuilder out = new StringBuilder("INIT");
        for (int r : results) out.append(' ').append(r);
        out.append(' ').append(CpicDriver.INIT());
        System.out.println(out);
    }
}
