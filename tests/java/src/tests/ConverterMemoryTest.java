package tests;

import com.vun.i18n.cp.ConverterJNI;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.List;

/**
 * The natives when the JVM cannot create their result: a child JVM with a 48 MB heap asks for strings and arrays
 * larger than what is left of it. Each call returns normally with rc {1, 0} ("Out of memory"), an empty result and
 * no exception; the same objects convert again afterwards.
 */
public final class ConverterMemoryTest {
    static final int MB = 1 << 20;

    static byte[] object(String in, String out) {
        int[] rc = {-1, -1};
        byte[] o = ConverterJNI.ConvertInit(in.toCharArray(), out.toCharArray(), true, rc);
        Check.equal(rc[0], 0, "ConvertInit " + in + "->" + out);
        return o;
    }

    static void outOfMemory(String what, Object result, int[] rc) {
        boolean empty = result instanceof String s ? s.isEmpty() : ((byte[]) result).length == 0;
        Check.that(rc[0] == 1 && rc[1] == 0 && empty, what + ": rc " + Arrays.toString(rc) + ", empty " + empty);
        Check.that(!ConverterJNI.GetLastError().isEmpty(), what + ": the error is on the thread's stack");
    }

    static void child() {
        int[] rc = {-1, -1};
        // 20 MB of Cyrillic bytes would be a string of 40 MB.
        byte[] toC = object("1500", "4103");
        byte[] cyrillic = new byte[20 * MB];
        Arrays.fill(cyrillic, (byte) 0xD6);
        String s = ConverterJNI.ConvertXToC(toC, cyrillic, rc);
        outOfMemory("ConvertXToC of 20 MB", s, rc);
        cyrillic = null;

        // 10 M characters (20 MB) would be 40 MB of UTF-32; the object goes back all the same.
        byte[] toX = object("4103", "4105");
        byte[] before = toX.clone();
        String text = "\u0416".repeat(10 * MB);
        byte[] x = ConverterJNI.ConvertCToX(toX, text, rc);
        outOfMemory("ConvertCToX of 10 M characters", x, rc);
        Check.that(Arrays.equals(toX, before), "ConvertCToX: the object went back unchanged");
        text = null;

        // 12 MB of Latin-1 would be 48 MB of UTF-32.
        byte[] xx = object("1100", "4105");
        byte[] latin = new byte[12 * MB];
        Arrays.fill(latin, (byte) 'a');
        outOfMemory("ConvertXToX of 12 MB", ConverterJNI.ConvertXToX(xx, latin, rc), rc);
        latin = null;

        // An rc array of one element receives the code alone.
        int[] one = {-1};
        byte[] big = new byte[20 * MB];
        Arrays.fill(big, (byte) 0xD6);
        Check.that(ConverterJNI.ConvertXToC(toC, big, one).isEmpty() && one[0] == 1, "rc of one: " + one[0]);
        big = null;

        // The same objects convert once there is room again.
        rc = new int[] {-1, -1};
        Check.that(ConverterJNI.ConvertXToC(toC, new byte[] {(byte) 0xD6}, rc).equals("\u0436") && rc[0] == 0,
                   "1500 converts again");
        byte[] four = ConverterJNI.ConvertCToX(toX, "\u0416", rc);
        Check.that(rc[0] == 0 && Arrays.equals(four, new byte[] {0x16, 0x04, 0, 0}), "4105 converts again");
        Check.that(new String(ConverterJNI.ConvertXToX(xx, "ab".getBytes(StandardCharsets.ISO_8859_1), rc),
                              java.nio.charset.Charset.forName("UTF-32LE"))
                       .equals("ab"),
                   "1100->4105 converts again");
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");
        if (args.length == 1 && args[0].equals("child")) {
            child();
            Check.finish("ConverterMemoryTest child");
        }
        List<String> cmd = Check.javaCommand("tests.ConverterMemoryTest");
        cmd.add(1, "-Xmx48m");
        cmd.add("child");
        ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true);
        Process p = pb.start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        int code = p.waitFor();
        System.out.print(out);
        Check.that(code == 0, "the child with a 48 MB heap: exit " + code);
        Check.that(!out.contains("WARNING in native method") && !out.contains("OutOfMemoryError"),
                   "no JNI warning and no exception in the child");
        Check.finish("ConverterMemoryTest");
    }
}
