package tests;

import java.lang.ref.WeakReference;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;

/**
 * The library unloaded with its class loader while a thread that called it lives on, as a pool thread does: a
 * thread that called natives of several layers stays alive while its loader is dropped, yet the library
 * leaves the process's maps; the same thread loads it again through a fresh loader and calls the same
 * natives; and when the thread ends at last, nothing of the unmapped library runs (the JVM would die of it).
 */
public final class UnloadLiveThreadTest {
    private UnloadLiveThreadTest() {}

    /** Loads the probe in a throw-away loader and runs it; only its result leaves the loader. */
    static String round(String workDir, AtomicReference<WeakReference<ClassLoader>> loader) throws Exception {
        URL classes =
            Path.of(System.getProperty("java.class.path").split(java.io.File.pathSeparator)[0]).toUri().toURL();
        try (URLClassLoader l = new URLClassLoader(new URL[] {classes}, ClassLoader.getPlatformClassLoader())) {
            loader.set(new WeakReference<>(l));
            Method run = l.loadClass("tests.UnloadLiveProbe").getMethod("run", String.class);
            return (String) run.invoke(null, workDir);
        }
    }

    /** The calling thread's entry in /proc: it vanishes when the thread has ended. */
    static Path ownTask() throws Exception {
        return Path.of("/proc/self/task").resolve(Files.readSymbolicLink(Path.of("/proc/thread-self")).getFileName());
    }

    /** Collects until the library leaves the maps; false after a generous bound. */
    static boolean unmapped(WeakReference<ClassLoader> loader) throws Exception {
        // Class unloading waits for collections the JVM schedules itself: on a loaded machine that took more
        // than half a minute.
        long end = System.nanoTime() + 90_000_000_000L;
        while (System.nanoTime() < end) {
            System.gc();
            Thread.sleep(50);
            if (!UnloadTest.mapped()) return true;
        }
        System.out.print(UnloadTest.why(loader));
        return false;
    }

    public static void main(String[] args) throws Exception {
        // As in UnloadTest: HotSpot's log of the unloaded library's name trips AddressSanitizer.
        String preload = System.getenv("LD_PRELOAD");
        if (preload != null && preload.contains("libasan")) {
            System.out.println("UnloadLiveThreadTest: skipped under AddressSanitizer");
            Check.finish("UnloadLiveThreadTest");
        }
        String workDir = Files.createTempDirectory("unload_live").toString();
        ExecutorService pool = Executors.newSingleThreadExecutor();
        Path task = pool.submit(UnloadLiveThreadTest::ownTask).get();
        for (int i = 1; i <= 2; i++) {
            AtomicReference<WeakReference<ClassLoader>> loader = new AtomicReference<>(new WeakReference<>(null));
            String failed = pool.submit(() -> round(workDir, loader)).get();
            Check.that(failed == null, "round " + i + ": " + failed);
            Check.that(Files.exists(task), "round " + i + ": the calling thread lives on");
            Check.that(unmapped(loader.get()), "round " + i + ": library unloaded while its calling thread lives");
        }
        // The thread ends only now, after the library has gone.
        pool.shutdown();
        Check.that(pool.awaitTermination(60, TimeUnit.SECONDS), "pool thread ends");
        long ends = System.nanoTime() + 60_000_000_000L;
        while (Files.exists(task) && System.nanoTime() < ends) Thread.sleep(10);
        Check.that(!Files.exists(task), "the calling thread ended");
        try (var files = Files.list(Path.of(workDir))) {
            for (Path f : (Iterable<Path>) files::iterator) Files.delete(f);
        }
        Files.delete(Path.of(workDir));
        Check.finish("UnloadLiveThreadTest");
    }
}
