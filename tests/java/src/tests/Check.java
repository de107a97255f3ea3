package tests;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Random;
import java.util.stream.Stream;

/** Shared steps of the Java test programs: checks that count failures, test data, external commands. */
final class Check {
    private static int failures;

    private Check() {}

    static synchronized void that(boolean ok, String what) {
        if (!ok) {
            failures++;
            System.out.println("FAILED: " + what);
        }
    }

    static void equal(long got, long want, String what) {
        that(got == want, what + ": got " + got + ", want " + want);
    }

    static void bytes(byte[] got, int gotOff, byte[] want, int wantOff, int n, String what) {
        for (int i = 0; i < n; i++) {
            if (got[gotOff + i] != want[wantOff + i]) {
                that(false, what + ": first difference at " + i);
                return;
            }
        }
    }

    /** Ends the program: exit 0 only when every check held. */
    static void finish(String name) {
        if (failures == 0) {
            System.out.println(name + ": all checks passed");
            System.exit(0);
        }
        System.out.println(name + ": " + failures + " checks failed");
        System.exit(1);
    }

    static byte[] random(int n, long seed) {
        byte[] b = new byte[n];
        new Random(seed).nextBytes(b);
        return b;
    }

    /** Text-like bytes: words from a small list, so matches reach far back. */
    static byte[] text(int n, long seed) {
        String[] words = {"compress ", "stream ", "block ", "handle ", "dictionary ", "int ", "return ", "const ",
                          "unsigned ", "char* ", "{\n", "}\n", "(void);\n", "0x7f, ", "#include <", "vector>\n"};
        Random rng = new Random(seed);
        byte[] b = new byte[n];
        int pos = 0;
        while (pos < n) {
            byte[] w = words[rng.nextInt(words.length)].getBytes();
            int k = Math.min(w.length, n - pos);
            System.arraycopy(w, 0, b, pos, k);
            pos += k;
        }
        return b;
    }

    /** The corpora every stream test runs through. */
    static List<byte[]> corpora() {
        List<byte[]> all = new ArrayList<>();
        all.add(text(3 * 1048576 + 12345, 1));
        all.add(random(1200000, 2));
        all.add(new byte[300000]);
        all.add(new byte[0]);
        byte[] binary = new byte[500000];  // structured binary: counters and small words
        for (int i = 0; i < binary.length; i++) binary[i] = (byte) ((i % 7 == 0) ? i >> 8 : (i * 31) >> 3);
        all.add(binary);
        return all;
    }

    /** Runs a command; its exit code, with its output kept in out when not null. */
    static int run(Path out, String... command) throws IOException, InterruptedException {
        ProcessBuilder pb = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT);
        if (out != null) pb.redirectOutput(out.toFile());
        else pb.redirectOutput(ProcessBuilder.Redirect.DISCARD);
        return pb.start().waitFor();
    }

    /** The command that runs a main class in a fresh JVM like this one, with -Xcheck:jni. */
    static List<String> javaCommand(String mainClass) {
        List<String> cmd = new ArrayList<>();
        cmd.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        cmd.add("-Xcheck:jni");
        cmd.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        cmd.add("-Dvun.source=" + System.getProperty("vun.source"));
        cmd.add("-cp");
        cmd.add(System.getProperty("java.class.path"));
        cmd.add(mainClass);
        return cmd;
    }

    static Path tempDir() throws IOException {
        return tempDir("vunjava");
    }

    /**
     * A fresh folder under $TMPDIR (where ./dev test collects what a run leaves), else java.io.tmpdir; removed
     * with its contents when this JVM exits, also after a failed check or an exception.
     */
    static Path tempDir(String prefix) throws IOException {
        String root = System.getenv("TMPDIR");
        Path dir = root == null || root.isEmpty() ? Files.createTempDirectory(prefix)
                                                  : Files.createTempDirectory(Path.of(root), prefix);
        synchronized (TEMP_DIRS) {
            if (TEMP_DIRS.isEmpty()) Runtime.getRuntime().addShutdownHook(new Thread(Check::removeTempDirs));
            TEMP_DIRS.add(dir);
        }
        return dir;
    }

    private static final List<Path> TEMP_DIRS = new ArrayList<>();

    // Symbolic links are removed, not followed.
    private static void removeTempDirs() {
        synchronized (TEMP_DIRS) {
            for (Path dir : TEMP_DIRS) {
                try (Stream<Path> all = Files.walk(dir)) {
                    all.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
                } catch (IOException | UncheckedIOException e) {
                    System.out.println("temporary folder " + dir + " not removed: " + e);
                }
            }
        }
    }
}
