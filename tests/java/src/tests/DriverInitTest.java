package tests;

import com.vun.conn.rfc.driver.CpicDriver;
import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;

/**
 * The load routine's trace file, the INIT native and the trace-level natives' own file. Each start needs a fresh
 * process, so every case runs a child (DriverInitChild, DriverTraceBitChild) in a JVM of its own with its own
 * environment and working directory.
 */
public final class DriverInitTest {
    private DriverInitTest() {}

    record Run(long pid, int exit, String output, Path cwd) {}

    static Run child(String trace, String traceDir, int threads) throws IOException, InterruptedException {
        return child("tests.DriverInitChild", trace, traceDir, Integer.toString(threads));
    }

    static Run child(String mainClass, String trace, String traceDir, String... args)
        throws IOException, InterruptedException {
        Path cwd = Check.tempDir("driverinit");
        List<String> cmd = Check.javaCommand(mainClass);
        cmd.addAll(List.of(args));
        ProcessBuilder pb = new ProcessBuilder(cmd).directory(cwd.toFile()).redirectErrorStream(true);
        Map<String, String> env = pb.environment();
        for (String name : new String[] {"HUXNATIVE_TRACE", "HUXNATIVE_TRACE_DIR", "CPIC_TRACE", "CPIC_TRACE_DIR"}) {
            env.remove(name);
        }
        if (trace != null) env.put("HUXNATIVE_TRACE", trace);
        if (traceDir != null) env.put("HUXNATIVE_TRACE_DIR", traceDir);
        Process p = pb.start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        int exit = p.waitFor();
        Check.that(!out.contains("WARNING in native method") && !out.contains("FATAL ERROR")
                       && !out.contains("Sanitizer") && !out.contains("runtime error"),
                   "JNI clean in " + mainClass + " with HUXNATIVE_TRACE=" + trace + ": " + out);
        Check.equal(exit, 0, mainClass + " exit with HUXNATIVE_TRACE=" + trace + " (" + out + ")");
        return new Run(p.pid(), exit, out, cwd);
    }

    static List<Path> traceFiles(Path dir) throws IOException {
        try (Stream<Path> s = Files.list(dir)) {
            return s.filter(f -> f.getFileName().toString().startsWith("HUXNATIVE_")).toList();
        }
    }

    static int count(String text, String line) {
        int n = 0;
        for (int at = text.indexOf(line); at >= 0; at = text.indexOf(line, at + 1)) n++;
        return n;
    }

    static String traceOf(Run r, Path dir) throws IOException {
        Path f = dir.resolve("HUXNATIVE_" + r.pid() + ".trc");
        Check.that(Files.isRegularFile(f), "trace file " + f);
        return Files.isRegularFile(f) ? Files.readString(f, StandardCharsets.ISO_8859_1) : "";
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");

        // No trace asked for: no file.
        for (String level : new String[] {null, "0", "-1", "abc"}) {
            Run r = child(level, null, 1);
            Check.that(r.output().contains("INIT 0 0"), "INIT results with " + level + ": " + r.output());
            Check.equal(traceFiles(r.cwd()).size(), 0, "trace files with HUXNATIVE_TRACE=" + level);
        }

        // Level 2 in the working directory; eight first calls at once run the start once.
        Run two = child("2", null, 8);
        Check.that(two.output().contains("INIT 0 0 0 0 0 0 0 0 0"), "INIT from 8 threads: " + two.output());
        String t = traceOf(two, two.cwd());
        for (String line : new String[] {"DORU> Initialize the Thread library", "DORU> Initialize the DUVI library",
                                         "DORU> Initialize the CPIC library", "DORU> Initialize the critical section [",
                                         "DORU> Initialization completed successfully"}) {
            Check.equal(count(t, line), 1, "once in the level-2 trace: " + line);
        }
        Check.equal(count(t, "DORU> Initialization has already been done"), 8, "later INIT calls");
        String after = t.substring(t.indexOf("DORU> Initialization completed successfully"));
        Check.equal(count(after, "DORU> "), 9, "later INIT calls write only their one line");

        // Level 1 opens the file but writes no start lines; level 5 writes them.
        Run one = child("1", null, 1);
        Check.equal(count(traceOf(one, one.cwd()), "DORU> Initialize"), 0, "start lines at level 1");
        Run five = child("5", null, 1);
        Check.that(traceOf(five, five.cwd()).contains("DORU> Initialization completed successfully"),
                   "start lines at level 5");

        // A directory puts the file there; an empty one counts as unset.
        Path dir = Check.tempDir("driverinitdir");
        Run there = child("2", dir.toString(), 1);
        traceOf(there, dir);
        Check.equal(traceFiles(there.cwd()).size(), 0, "no trace file in the working directory");
        Run empty = child("2", "", 1);
        traceOf(empty, empty.cwd());

        // A path that does not fit opens no file at all, not a cut one.
        String longDir = dir + File.separator + "d".repeat(1100);
        Run tooLong = child("2", longDir, 1);
        Check.equal(traceFiles(dir).size(), 1, "no file for a path that does not fit");
        Check.that(tooLong.output().contains("HUXNATIVE_TRACE_DIR too long"), "message: " + tooLong.output());

        // The trace-level natives' own file, in the child's empty working directory.
        Run bit = child("tests.DriverTraceBitChild", null, null);
        Check.that(bit.output().contains("DriverTraceBitChild: all checks passed"), "trace bit: " + bit.output());
        Check.that(!bit.output().contains("DORU>"), "no bridge line on standard error: " + bit.output());

        // Starting CPI-C in this process leaves the exit status of its other children alone.
        List<Process> kids = new ArrayList<>();
        for (int i = 0; i < 20; i++) kids.add(new ProcessBuilder("sh", "-c", "exit 7").start());
        Check.equal(CpicDriver.INIT(), 0, "INIT in the test JVM");
        for (Process k : kids) Check.equal(k.waitFor(), 7, "exit code of a Java child around INIT");

        Check.finish("DriverInitTest");
    }
}
