package demo;

import com.vun.i18n.cp.ConverterJNI;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * A short multilingual text through three code pages of the library's data set with the converter natives:
 * characters to the page's bytes and back, checked character for character, then repeated for the throughput.
 */
final class Codepages {
    /** One script, the page that holds it, and the JDK's name of that page for the byte check. */
    record Sample(String script, String page, String charset, String text) {}

    static final List<Sample> SAMPLES = List.of(
        new Sample("Latin-1", "1100", "ISO-8859-1", "Grüße aus Köln: à la carte, naïve Äpfel, señor ¿qué? ½ × ¾"),
        new Sample("Cyrillic", "1500", "ISO-8859-5", "Съешь же ещё этих мягких французских булок, да выпей чаю."),
        new Sample("Japanese", "8000", "windows-31j", "日本語のテキスト：いろはにほへと、カタカナとｶﾀｶﾅ、漢字。"));
    /** How long each page's timing loop runs. */
    private static final long TIMED_NANOS = 200_000_000L;

    private Codepages() {}

    /** One page's outcome: the line for the step and the figures for the report. */
    record Result(Sample sample, String failure, long chars, long nanos) {
        double charsPerSecond() {
            return chars / Math.max(1e-9, nanos / 1e9);
        }
    }

    /** The library's text for the last failure on this thread, on one line. */
    static String lastError() {
        String text = ConverterJNI.GetLastError();
        return text == null ? "(no text)" : text.replaceAll("\\s+", " ").trim();
    }

    static byte[] open(String in, String out) throws Codecs.Failure {
        int[] rc = {-1, -1};
        byte[] obj = ConverterJNI.ConvertInit(in.toCharArray(), out.toCharArray(), false, rc);
        if (rc[0] != 0) throw new Codecs.Failure("ConvertInit " + in + "->" + out + " returned " + rc[0] + ": " + lastError());
        return obj;
    }

    /** The text to the page and back: the bytes must be the JDK's, the characters the text's. */
    static Result roundTrip(Sample s) {
        byte[] toPage = null, fromPage = null;
        try {
            toPage = open("4103", s.page);
            fromPage = open(s.page, "4103");
            int[] rc = {-1, -1};
            byte[] bytes = ConverterJNI.ConvertCToX(toPage, s.text, rc);
            if (rc[0] != 0 || rc[1] != s.text.length())
                return new Result(s, "ConvertCToX returned " + rc[0] + ": " + lastError(), 0, 0);
            if (!Arrays.equals(bytes, s.text.getBytes(java.nio.charset.Charset.forName(s.charset))))
                return new Result(s, "the bytes of " + s.page + " differ from the JDK's " + s.charset, 0, 0);
            String back = ConverterJNI.ConvertXToC(fromPage, bytes, rc);
            if (rc[0] != 0 || rc[1] != bytes.length || !back.equals(s.text))
                return new Result(s, "ConvertXToC returned " + rc[0] + " and " + back.length() + " characters: " + lastError(), 0, 0);
            // The throughput: the same round trip for a while.
            long chars = 0, t0 = System.nanoTime(), t;
            do {
                for (int i = 0; i < 100; i++) {
                    byte[] b = ConverterJNI.ConvertCToX(toPage, s.text, rc);
                    if (rc[0] != 0) return new Result(s, "ConvertCToX returned " + rc[0] + " in the timing loop", 0, 0);
                    if (ConverterJNI.ConvertXToC(fromPage, b, rc).length() != s.text.length() || rc[0] != 0)
                        return new Result(s, "ConvertXToC returned " + rc[0] + " in the timing loop", 0, 0);
                    chars += 2L * s.text.length();
                }
                t = System.nanoTime() - t0;
            } while (t < TIMED_NANOS);
            return new Result(s, null, chars, t);
        } catch (Codecs.Failure e) {
            return new Result(s, e.getMessage(), 0, 0);
        } finally {
            if (toPage != null) ConverterJNI.ConvertFinish(toPage);
            if (fromPage != null) ConverterJNI.ConvertFinish(fromPage);
        }
    }

    static List<Result> run() {
        List<Result> results = new ArrayList<>();
        for (Sample s : SAMPLES) results.add(roundTrip(s));
        return results;
    }
}
