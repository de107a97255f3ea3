package tests;

import com.vun.conn.rfc.driver.CpicDriver;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.stream.Stream;

/**
 * The GUI client launcher with fake programs written as shell scripts. VUNGUI is read from the environment, so
 * the launches run in a second JVM whose VUNGUI is a symbolic link that each case points at another script.
 */
public final class GuiLauncherTest {
    private GuiLauncherTest() {}

    static final String CANT = "Can't start VUNGUI for Java";

    static String[] launch(String option, String rfc, String sid) {
        return CpicDriver.nativeLaunchVunGui(option, rfc, sid, 0);
    }

    static void answer(String[] r, int index, String text, String what) {
        Check.that(r != null, what + ": an array");
        if (r == null) return;
        Check.equal(r.length, 2, what + ": two elements");
        Check.that(r[1 - index] == null, what + ": element " + (1 - index) + " null, got " + r[1 - index]);
        Check.that(text.equals(r[index]), what + ": element " + index + " '" + r[index] + "', want '" + text + "'");
    }

    static void refused(String[] r, String why, String what) {
        Check.that(r != null && r[0] == null && r[1] != null && r[1].startsWith(CANT + ": " + why),
                   what + ": refused, got " + (r == null ? null : r[1]));
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");
        if (args.length > 0) {
            if (args[1].equals("default")) {
                answer(launch("opt1", "RFC1", "XYZ"), 1, CANT, "default path at trace level 2");
            } else {
                child(Path.of(args[0]));
            }
            Check.finish("GuiLauncherTest child");
        }
        // Without VUNGUI the program is looked for under /usr/vun/<SID>, where it does not exist here.
        answer(launch("opt", "RFC1", "XYZ"), 1, CANT, "default path, no program");
        refused(launch("opt", "RFC1", "../x"), "system id", "system id with a path in it");
        refused(launch("opt", "RFC1", ""), "system id", "empty system id");
        Check.that(launch("opt", "R".repeat(33), "XYZ") == null, "RFC value of 33 characters gives null");
        Check.that(launch("opt", "R".repeat(32), "XYZ") != null, "RFC value of 32 characters fits");
        Check.that(launch("opt", "RFC1", "S".repeat(33)) == null, "system id of 33 characters gives null");
        answer(launch("opt", "RFC1", "S".repeat(32)), 1, CANT, "system id of 32 characters fits");
        Check.that(launch("o".repeat(1025), "RFC1", "XYZ") == null, "option value of 1,025 characters gives null");
        answer(launch("o".repeat(1024), "RFC1", "XYZ"), 1, CANT, "option value of 1,024 characters fits");
        Check.that(launch(null, "RFC1", "XYZ") == null, "null option value gives null");
        Check.that(launch("opt", null, "XYZ") == null, "null RFC value gives null");
        Check.that(launch("opt", "RFC1", null) == null, "null system id gives null");

        Path dir = Check.tempDir("vungui");
        String trace = secondJvm(dir, "scripts", dir.resolve("gui"));
        Check.that(trace.contains("Starting VUNGUI: " + dir.resolve("gui") + " (5 arguments)"), "start line");
        Check.that(!trace.contains("SECRET42") && !trace.contains("opt1"), "no connect string or arguments traced");
        String gui = dir.resolve("gui").toString();
        for (String l : new String[] {"Got the path to VUNGUI from the environment variable VUNGUI: " + gui + "\n",
                                      "Path to VUNGUI: " + gui + "\n", "VUNGUI ConnectString: 13 units\n",
                                      "VUNGUI Error: bad logon\n", "*** ERROR => VUNGUI Error: bad logon [",
                                      "*** ERROR => Failed to start VUNGUI: " + gui + " ["}) {
            Check.that(trace.contains(l), "trace line " + l);
        }
        // Without VUNGUI the start line names the program under /usr/vun/<SID>.
        Path plain = Check.tempDir("vungui");
        String line = "Starting VUNGUI: /usr/vun/XYZ/SYS/exe/run/vungui (5 arguments)";
        String plainTrace = secondJvm(plain, "default", null);
        Check.that(plainTrace.contains(line), "start line of the default path");
        Check.that(plainTrace.contains("Failed to get the path to VUNGUI from environment variable VUNGUI\n"),
                   "no VUNGUI line");
        Check.finish("GuiLauncherTest");
    }

    /** Runs a child mode in a second JVM at trace level 2 in dir, VUNGUI as given (null: unset); its trace. */
    static String secondJvm(Path dir, String mode, Path gui) throws Exception {
        List<String> cmd = List.of(Path.of(System.getProperty("java.home"), "bin", "java").toString(), "-Xcheck:jni",
                                   "-Djava.library.path=" + System.getProperty("java.library.path"), "-cp",
                                   System.getProperty("java.class.path"), "tests.GuiLauncherTest", dir.toString(), mode);
        ProcessBuilder pb = new ProcessBuilder(cmd).directory(dir.toFile()).redirectErrorStream(true);
        Map<String, String> env = pb.environment();
        if (gui != null) env.put("VUNGUI", gui.toString());
        else env.remove("VUNGUI");
        env.put("HUXNATIVE_TRACE", "2");
        env.remove("HUXNATIVE_TRACE_DIR");
        Process p = pb.start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        int exit = p.waitFor();
        System.out.print(out);
        Check.equal(exit, 0, mode + ": launches in the second JVM");
        Check.that(!out.contains("WARNING in native method") && !out.contains("Sanitizer")
                   && !out.contains("runtime error"), mode + ": second JVM clean");
        return Files.readString(dir.resolve("HUXNATIVE_" + p.pid() + ".trc"), StandardCharsets.ISO_8859_1);
    }

    static Path script(Path dir, String name, String body, String mode) throws IOException {
        Path f = dir.resolve(name);
        Files.writeString(f, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + dir.resolve("argv") + "'\n" + body + "\n");
        Files.setPosixFilePermissions(f, PosixFilePermissions.fromString(mode));
        return f;
    }

    static void point(Path link, Path target) throws IOException {
        Files.deleteIfExists(link);
        Files.createSymbolicLink(link, target);
    }

    /** A program body: writes its pid to pid<n>, answers RFC_OK text, lives until the file gate<n> exists. */
    static String gated(Path dir, String n, String text) {
        return "echo $$ > '" + dir.resolve("pid" + n) + "'; echo 'RFC_OK " + text + "'; while [ ! -e '"
            + dir.resolve("gate" + n) + "' ]; do sleep 0.05; done";
    }

    static void open(Path gate) throws IOException {
        if (!Files.exists(gate)) Files.createFile(gate);
    }

    /** Whether the process pid has ended: gone, or a zombie waiting to be reaped. */
    static boolean ended(long pid) {
        try {
            String stat = Files.readString(Path.of("/proc", Long.toString(pid), "stat"));
            return stat.substring(stat.lastIndexOf(')') + 2).startsWith("Z");
        } catch (IOException gone) {
            return true;
        }
    }

    /** A launch whose program lives until gate exists; fails the check if it has not returned after a minute. */
    static String[] launchUnlessItWaits(Path gate) throws Exception {
        FutureTask<String[]> task = new FutureTask<>(() -> launch("opt1", "RFC1", "XYZ"));
        new Thread(task).start();
        try {
            return task.get(60, TimeUnit.SECONDS);
        } catch (TimeoutException waited) {
            open(gate);  // lets the program end so that the launch returns
            Check.that(false, "the launch waited for the program's end");
            return task.get();
        }
    }

    static List<String> argv(Path dir) throws IOException {
        Path f = dir.resolve("argv");
        return Files.exists(f) ? Files.readAllLines(f) : List.of();
    }

    static long zombies() throws IOException {
        long me = ProcessHandle.current().pid();
        long n = 0;
        try (Stream<Path> all = Files.list(Path.of("/proc"))) {
            for (Path d : (Iterable<Path>) all::iterator) {
                if (!d.getFileName().toString().chars().allMatch(Character::isDigit)) continue;
                String stat;
                try {
                    stat = Files.readString(d.resolve("stat"));
                } catch (IOException gone) {
                    continue;
                }
                String[] f = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
                if (f[0].equals("Z") && Long.parseLong(f[1]) == me) n++;
            }
        }
        return n;
    }

    static void child(Path dir) throws Exception {
        Path link = dir.resolve("gui");
        String[][] cases = {
            {"echo 'RFC_OK conn=SECRET42'", "0", "conn=SECRET42"},
            {"echo RFC_OK", "0", ""},
            {"echo 'RFC_ERROR=bad logon'", "1", "bad logon"},
            {"exit 0", "1", CANT},
            {"echo hello", "1", ""},
            {"echo 'RFC_OK " + "x".repeat(1023) + "'", "0", "x".repeat(1023)},
            {"echo 'RFC_OK " + "x".repeat(1024) + "'", "0", ""},
            {"echo 'RFC_ERROR=" + "e".repeat(511) + "'", "1", "e".repeat(511)},
            {"echo 'RFC_ERROR=" + "e".repeat(512) + "'", "1", ""},
        };
        List<Process> javaKids = new ArrayList<>();
        for (int i = 0; i < 20; i++) javaKids.add(new ProcessBuilder("sh", "-c", "exit 7").start());
        for (int i = 0; i < cases.length; i++) {
            point(link, script(dir, "case" + i, cases[i][0], "rwx------"));
            answer(launch("opt1", "RFC1", "XYZ"), Integer.parseInt(cases[i][1]), cases[i][2], "answer " + cases[i][0]);
        }
        for (Process k : javaKids) Check.equal(k.waitFor(), 7, "exit code of a Java child around launches");

        // A connect string within its 1,023 units whose UTF-8 form passes 2,047 bytes makes no Java string: both
        // elements stay null.
        point(link, script(dir, "wide", "echo 'RFC_OK " + "\u20ac".repeat(682) + "a'", "rwx------"));
        answer(launch("opt1", "RFC1", "XYZ"), 0, "\u20ac".repeat(682) + "a", "connect string of 2,047 bytes");
        point(link, script(dir, "wider", "echo 'RFC_OK " + "\u20ac".repeat(682) + "ab'", "rwx------"));
        String[] wider = launch("opt1", "RFC1", "XYZ");
        Check.that(wider != null && wider.length == 2 && wider[0] == null && wider[1] == null,
                   "connect string of 2,048 bytes: both elements null");

        // The vector: path, -n, -b, -o, then the values split at blanks; no shell sees them.
        point(link, script(dir, "args", "echo RFC_OK", "rwx------"));
        answer(launch("opt1", "RFC1", "XYZ"), 0, "", "vector");
        Check.that(argv(dir).equals(List.of(link.toString(), "-n", "-b", "-o", "opt1", "/Rfc=RFC1")),
                   "vector " + argv(dir));
        answer(launch("-a b;$(touch pwned)", "R 1", "XYZ"), 0, "", "blanks");
        Check.that(argv(dir).equals(List.of(link.toString(), "-n", "-b", "-o", "-a", "b;$(touch", "pwned)", "/Rfc=R",
                                               "1")),
                   "split vector " + argv(dir));
        Check.that(!Files.exists(dir.resolve("pwned")), "no shell");
        // At most 18 arguments after the path: 14 words fill them, a 15th pushes "/Rfc=" out.
        for (int words = 14; words <= 15; words++) {
            List<String> want = new ArrayList<>(List.of(link.toString(), "-n", "-b", "-o"));
            StringBuilder option = new StringBuilder();
            for (int w = 1; w <= words; w++) {
                option.append(w == 1 ? "" : " ").append("w").append(w);
                want.add("w" + w);
            }
            if (words == 14) want.add("/Rfc=RFC1");
            answer(launch(option.toString(), "RFC1", "XYZ"), 0, "", words + " words");
            Check.that(argv(dir).equals(want), words + " words: vector " + argv(dir));
        }

        // Programs nobody else may have put there, values without control characters.
        Files.deleteIfExists(dir.resolve("argv"));
        point(link, script(dir, "groupwritable", "echo RFC_OK", "rwxrwx---"));
        refused(launch("opt1", "RFC1", "XYZ"), "VUNGUI", "group-writable program");
        point(link, dir.resolve("missing"));
        refused(launch("opt1", "RFC1", "XYZ"), "VUNGUI", "missing program");
        point(link, script(dir, "ctl", "echo RFC_OK", "rwx------"));
        refused(launch("a\nb", "RFC1", "XYZ"), "control character", "control character");
        Check.that(argv(dir).isEmpty(), "no refused program ran");

        // A file that cannot be executed: the start fails and no line comes back.
        Path bad = dir.resolve("notaprogram");
        Files.write(bad, new byte[] {0x7f, 'E', 'L', 'F', 0});
        Files.setPosixFilePermissions(bad, PosixFilePermissions.fromString("rwx------"));
        point(link, bad);
        answer(launch("opt1", "RFC1", "XYZ"), 1, CANT, "exec failure");

        // A program that lives on after its answer: the launch does not wait for it, and the next launch reaps
        // every child that has ended. Each program lives until the test makes its gate file, so a launch that
        // returns before the gate exists cannot have waited for the program's end.
        point(link, script(dir, "liveson", gated(dir, "1", "a"), "rwx------"));
        answer(launchUnlessItWaits(dir.resolve("gate1")), 0, "a", "answer before exit");
        open(dir.resolve("gate1"));
        long first = Long.parseLong(Files.readString(dir.resolve("pid1")).trim());
        for (int i = 0; i < 1200 && !ended(first); i++) Thread.sleep(50);
        Check.that(ended(first), "the first program ended");
        point(link, script(dir, "last", gated(dir, "2", "b"), "rwx------"));
        answer(launchUnlessItWaits(dir.resolve("gate2")), 0, "b", "last launch");
        Check.equal(zombies(), 0, "zombie children after the last launch");
        open(dir.resolve("gate2"));
    }
}
