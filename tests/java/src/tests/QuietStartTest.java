package tests;

import com.vun.i18n.cp.ConverterJNI;
import java.nio.charset.StandardCharsets;
import java.util.List;

/**
 * A Java application's first conversion starts the code-page cache from the built-in data: a child JVM that loads
 * the library and converts one string writes the string and nothing else, and nothing on standard error.
 */
public final class QuietStartTest {
    private QuietStartTest() {}

    static void child() {
        System.loadLibrary("vunhux3");
        int[] rc = {-1, -1};
        byte[] o = ConverterJNI.ConvertInit("1100".toCharArray(), "4103".toCharArray(), true, rc);
        String s = ConverterJNI.ConvertXToC(o, "Gr\u00FC\u00DFe".getBytes(StandardCharsets.ISO_8859_1), rc);
        ConverterJNI.ConvertFinish(o);
        System.out.print(s.equals("Gr\u00FC\u00DFe") && rc[0] == 0 ? "converted" : "rc " + rc[0]);
    }

    public static void main(String[] args) throws Exception {
        if (args.length > 0) {
            child();
            return;
        }
        List<String> cmd = Check.javaCommand("tests.QuietStartTest");
        cmd.add("child");
        Process p = new ProcessBuilder(cmd).start();
        p.getOutputStream().close();
        byte[] out = p.getInputStream().readAllBytes();
        String err = new String(p.getErrorStream().readAllBytes(), StandardCharsets.UTF_8);
        Check.equal(p.waitFor(), 0, "child exit");
        String said = new String(out, StandardCharsets.UTF_8);
        Check.that(said.equals("converted"), "the child's conversion: " + said);
        Check.that(err.isEmpty(), "standard error at start: " + err);
        Check.finish("QuietStartTest");
    }
}
