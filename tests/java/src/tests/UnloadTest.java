package tests;

import java.lang.ref.WeakReference;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.atomic.AtomicReference;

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

    /** What holds the library when it stays: is its loader collected, which threads live, the maps lines. */
    static String why(WeakReference<ClassLoader> loader) throws Exception {
        StringBuilder s = new StringBuilder();
        s.append("class loader ").append(loader.get() == null ? "collected" : "still reachable").append("\n");
        for (String line : Files.readAllLines(Path.of("/proc/self/maps"))) {
            if (line.contains("libvunhux3.so")) s.append(line).append("\n");
        }
        try (var tasks = Files.list(Path.of("/proc/self/task"))) {
            for (Path task : (Iterable<Path>) tasks::iterator) {
                s.append("thread ").append(task.getFileName()).append(' ');
                s.append(Files.readString(task.resolve("comm")).strip()).append("\n");
            }
        }
        return s.toString();
    }

    static int round(AtomicReference<WeakReference<ClassLoader>> held) throws Exception {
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
            // On a thread that ends (UnloadLiveThreadTest keeps its calling thread alive).
            int[] result = {-1};
            AtomicReference<WeakReference<ClassLoader>> held = new AtomicReference<>(new WeakReference<>(null));
            AtomicReference<Path> task = new AtomicReference<>(Path.of("/proc/self/task/0"));  // no such task
            Thread t = new Thread(() -> {
                try {
                    task.set(Path.of("/proc/self/task")
                                 .resolve(Files.readSymbolicLink(Path.of("/proc/thread-self")).getFileName()));
                    result[0] = round(held);
                } catch (Exception e) {
                    Check.that(false, "round: " + e);
                }
            });
            t.start();
            t.join();
            Check.equal(result[0], 0, "round " + i + ": start and conversation");
            // join returns before the native thread has run its exit: each round starts when nothing of the
            // last one's thread is left.
            long ends = System.nanoTime() + 60_000_000_000L;
            while (Files.exists(task.get()) && System.nanoTime() < ends) Thread.sleep(10);
            Check.that(!Files.exists(task.get()), "round " + i + ": its thread ended");
            boolean gone = false;
            // Class unloading waits for collections the JVM schedules itself: on a loaded machine that took
            // more than half a minute.
            long end = System.nanoTime() + 60_000_000_000L;
            while (!gone && System.nanoTime() < end) {
                System.gc();
                Thread.sleep(50);
                gone = !mapped();
            }
            if (!gone) System.out.print(why(held.get()));
            Check.that(gone, "round " + i + ": library unloaded with its class loader");
        }
        Check.finish("UnloadTest");
    }
}
