package tests;

import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * The library unloaded with its class loader and loaded again: each round loads it in a throw-away
 * URLClassLoader, starts it and opens a conversation, drops the loader and collects until the library leaves the
 * process's maps (its unload routine then shut the layers down); the next round starts it afresh.
 */
public final class UnloadTest {
    private UnloadTest() {}

    static boolean mapped() throws Exception {
        return Files.readString(Path.of("/proc/self/maps")).contains("libvunhux3.so");
    }

    static int round() throws Exception {
        URL classes = Path.of(System.getProperty("java.class.path").split(java.io.File.pathSeparator)[0])
                          .toUri()
                          .toURL();
        try (URLClassLoader loader = new URLClassLoader(new URL[] {classes}, ClassLoader.getPlatformClassLoader())) {
            Method run = loader.loadClass("tests.UnloadProbe").getMethod("run");
            return (Integer) run.invoke(null);
        }
    }

    public static void main(String[] args) throws Exception {
        // HotSpot 17 logs the library's name after dlclose has freed it, which AddressSanitizer reports: the
        // unload itself is checked by the dlopen test there.
        String preload = System.getenv("LD_PRELOAD");
        if (preload != null && preload.contains("libasan")) {
            System.out.println("UnloadTest: skipped under AddressSanitizer");
            Check.finish("UnloadTest");
        }
        for (int i = 1; i <= 3; i++) {
            // On a thread that ends: the library's per-thread records keep it loaded while their thread lives.
            int[] result = {-1};
            Thread t = new Thread(() -> {
                try {
                    result[0] = round();
                } catch (Exception e) {
                    Check.that(false, "round: " + e);
                }
            });
            t.start();
            t.join();
            Check.equal(result[0], 0, "round " + i + ": start and conversation");
            boolean gone = false;
            // Class unloading waits for collections the JVM schedules itself: on a loaded machine that took
            // more than half a minute.
            long end = System.nanoTime() + 60_000_000_000L;
            while (!gone && System.nanoTime() < end) {
                System.gc();
                Thread.sleep(50);
                gone = !mapped();
            }
            Check.that(gone, "round " + i + ": library unloaded with its class loader");
        }
        Check.finish("UnloadTest");
    }
}
