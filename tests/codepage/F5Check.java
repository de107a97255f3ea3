// Compares built-in pages, dumped through the test resolver, with the JDK's
// charsets (decoders and encoders with REPORT actions): every sequence a page
// or the charset decodes, every character either encodes. A difference fails
// unless reference_differences.txt lists it (lines "jdk PAGE KEY OURS THEIRS
// REASON"); a listed one that no longer differs fails too. 8200's Shift-JIS
// maps, turned into JIS by the formula below, must be what ISO-2022-JP writes
// between ESC $ B and ESC ( B. The Unicode pages are compared through the
// engine's code-point encoder on every scalar value.
//
//   java F5Check.java F5DUMP DIFFERENCES_FILE
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.Charset;
import java.nio.charset.CharsetDecoder;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;

public class F5Check {
    // page, charset, the charset's repertoire goes beyond one byte
    record Case(String page, String charset, boolean multi) {}

    static final List<Case> CASES = List.of(
        // pages that equal a published standard
        new Case("0120", "IBM500", false), new Case("1100", "ISO-8859-1", false),
        new Case("1180", "ISO-8859-1", false), new Case("1401", "ISO-8859-2", false),
        new Case("1900", "ISO-8859-4", false), new Case("1500", "ISO-8859-5", false),
        new Case("1610", "ISO-8859-9", false), new Case("1404", "windows-1250", false),
        new Case("1504", "windows-1251", false), new Case("1160", "windows-1252", false),
        new Case("1704", "windows-1253", false), new Case("1614", "windows-1254", false),
        new Case("8704", "windows-1256", false), new Case("1904", "windows-1257", false),
        new Case("1407", "x-MacCentralEurope", false), new Case("1408", "x-MacCentralEurope", false),
        new Case("1101", "US-ASCII", false), new Case("8008", "windows-31j", true),
        new Case("8402", "GB18030", true),
        // pages that follow a published page; glibc lacks 0860, 1607 and 1707
        new Case("0100", "IBM273", false), new Case("0410", "IBM870", false),
        new Case("0500", "x-IBM1025", false), new Case("0610", "IBM1026", false),
        new Case("0700", "x-IBM875", false), new Case("0800", "IBM424", false),
        new Case("0860", "IBM-Thai", false), new Case("1103", "IBM850", false),
        new Case("1127", "x-MacRoman", false), new Case("1403", "IBM852", false),
        new Case("1409", "x-MacRomania", false), new Case("1410", "x-MacCroatian", false),
        new Case("1503", "IBM866", false), new Case("1507", "x-MacCyrillic", false),
        new Case("1508", "x-MacCyrillic", false), new Case("1600", "ISO-8859-3", false),
        new Case("1603", "IBM857", false), new Case("1607", "x-MacTurkish", false),
        new Case("1700", "ISO-8859-7", false), new Case("1703", "IBM869", false),
        new Case("1707", "x-MacGreek", false), new Case("1800", "ISO-8859-8", false),
        new Case("1810", "ISO-8859-8", false), new Case("1804", "windows-1255", false),
        new Case("1824", "windows-1255", false), new Case("8700", "ISO-8859-6", false),
        new Case("8600", "TIS-620", false), new Case("8604", "x-windows-874", false),
        new Case("8607", "x-windows-874", false), new Case("8000", "windows-31j", true),
        new Case("8300", "x-windows-950", true), new Case("8308", "x-windows-950", true),
        new Case("8400", "GBK", true), new Case("8408", "GBK", true),
        new Case("8450", "GB2312", true), new Case("8500", "x-windows-949", true),
        new Case("8508", "x-windows-949", true));

    // The Unicode pages hold only controls as maps; the engine's code-point
    // encoder ("f5dump encode") is compared on every scalar value instead.
    // It reads the loaded tables whatever the run: measured once, in the run
    // on the resolver's tables.
    static final List<Case> UNICODE = System.getenv("VUN_F5DUMP_LOADED") != null ? List.of() : List.of(
        new Case("4102", "UTF-16BE", true), new Case("4103", "UTF-16LE", true),
        new Case("4104", "UTF-32BE", true), new Case("4105", "UTF-32LE", true),
        new Case("4110", "UTF-8", true));

    static String tool;
    static final HexFormat HEX = HexFormat.of().withUpperCase();

    static List<String[]> run(String... args) throws IOException, InterruptedException {
        List<String> cmd = new ArrayList<>();
        cmd.add(tool);
        cmd.addAll(List.of(args));
        Process p = new ProcessBuilder(cmd).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        List<String[]> lines = new ArrayList<>();
        try (BufferedReader r = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.US_ASCII))) {
            for (String l; (l = r.readLine()) != null; ) lines.add(l.split(" "));
        }
        if (p.waitFor() != 0) throw new IOException("f5dump " + String.join(" ", args) + " failed");
        return lines;
    }

    static String cpText(Integer cp) { return cp == null ? "-" : String.format("U+%04X", cp); }
    static String bytesText(byte[] b) { return b == null ? "-" : HEX.formatHex(b); }

    static Integer decode(CharsetDecoder d, byte[] seq) {
        try {
            CharBuffer c = d.decode(ByteBuffer.wrap(seq));
            String s = c.toString();
            return s.codePointCount(0, s.length()) == 1 ? s.codePointAt(0) : null;
        } catch (CharacterCodingException e) {
            return null;
        }
    }

    static byte[] encode(CharsetEncoder e, int cp) {
        if (cp <= 0xFFFF && !e.canEncode((char) cp)) return null;  // without an exception per miss
        try {
            ByteBuffer b = e.encode(CharBuffer.wrap(Character.toChars(cp)));
            byte[] out = new byte[b.remaining()];
            b.get(out);
            return out;
        } catch (CharacterCodingException x) {
            return null;
        }
    }

    static Set<String> measure(Case c, Charset cs, List<String[]> dumped) throws Exception {
        CharsetDecoder d = cs.newDecoder().onMalformedInput(CodingErrorAction.REPORT)
                               .onUnmappableCharacter(CodingErrorAction.REPORT);
        CharsetEncoder e = cs.newEncoder().onMalformedInput(CodingErrorAction.REPORT)
                               .onUnmappableCharacter(CodingErrorAction.REPORT);
        Map<String, Integer> dec = new HashMap<>();
        Map<Integer, byte[]> enc = new HashMap<>();
        for (String[] l : dumped) {
            int cp = Integer.parseInt(l[2], 16);
            if (!l[0].equals("O")) dec.put(l[1], cp);
            if (!l[0].equals("I")) enc.put(cp, HEX.parseHex(l[1]));
        }
        Set<String> seqs = new HashSet<>(dec.keySet());
        for (int b = 0; b < 256; ++b) seqs.add(HEX.toHexDigits((byte) b));
        if (c.multi())
            for (int b1 = 0x81; b1 <= 0xFE; ++b1)
                for (int b2 = 0x40; b2 <= 0xFE; ++b2) seqs.add(HEX.toHexDigits((byte) b1) + HEX.toHexDigits((byte) b2));
        Set<String> diffs = new TreeSet<>();
        Set<Integer> chars = new HashSet<>(enc.keySet());
        for (String s : seqs) {
            Integer ours = dec.get(s), theirs = decode(d, HEX.parseHex(s));
            if (theirs != null && !c.multi()) chars.add(theirs);
            // Multi-byte pages are compared on the charset's repertoire.
            if (c.multi() && theirs == null) continue;
            if (!java.util.Objects.equals(ours, theirs))
                diffs.add(String.join(" ", c.page(), s, cpText(ours), cpText(theirs)));
        }
        // Multi-byte charsets: every character they may hold (only GB 18030
        // goes beyond the BMP).
        int last = !c.multi() ? -1 : c.charset().equals("GB18030") ? 0x10FFFF : 0xFFFF;
        for (int cp = 0; cp <= last; ++cp)
            if (cp < 0xD800 || cp > 0xDFFF) compareEncoded(c, d, e, enc, cp, diffs);
        for (int cp : chars)
            if (cp > last) compareEncoded(c, d, e, enc, cp, diffs);
        return diffs;
    }

    // The charset's one-way encodings (bytes that decode to another
    // character) are fallbacks, which the data set does not use either.
    static void compareEncoded(Case c, CharsetDecoder d, CharsetEncoder e, Map<Integer, byte[]> enc, int cp,
                               Set<String> diffs) {
        byte[] ours = enc.get(cp), theirs = encode(e, cp);
        if (theirs != null && !Integer.valueOf(cp).equals(decode(d, theirs))) theirs = null;
        if (c.multi() && theirs == null) return;
        if (!java.util.Arrays.equals(ours, theirs))
            diffs.add(String.join(" ", c.page(), cpText(cp), bytesText(ours), bytesText(theirs)));
    }

    static void compareUnicode(Case c, CharsetEncoder e, int cp, String ours, Set<String> diffs) {
        if (cp >= 0xD800 && cp <= 0xDFFF) return;
        String theirs = bytesText(encode(e, cp));
        if (ours == null) ours = "-";
        if (!ours.equals(theirs)) diffs.add(String.join(" ", c.page(), cpText(cp), ours, theirs));
    }

    // Streamed in code-point order: the dump has a line per encoded value.
    static Set<String> measureEncoder(Case c) throws Exception {
        CharsetEncoder e = Charset.forName(c.charset()).newEncoder()
                               .onMalformedInput(CodingErrorAction.REPORT)
                               .onUnmappableCharacter(CodingErrorAction.REPORT);
        Set<String> diffs = new TreeSet<>();
        Process p = new ProcessBuilder(tool, "encode", c.page()).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        int cp = 0;
        try (BufferedReader r = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.US_ASCII))) {
            for (String l; (l = r.readLine()) != null; ) {
                String[] w = l.split(" ");
                int at = Integer.parseInt(w[2], 16);
                for (; cp < at; ++cp) compareUnicode(c, e, cp, null, diffs);
                compareUnicode(c, e, cp++, w[1], diffs);
            }
        }
        if (p.waitFor() != 0) throw new IOException("f5dump encode " + c.page() + " failed");
        for (; cp <= 0x10FFFF; ++cp) compareUnicode(c, e, cp, null, diffs);
        return diffs;
    }

    // Shift-JIS to JIS X 0208 row and cell (lead bytes up to 0xEF).
    static byte[] sjisToJis(int s1, int s2) {
        int adj = s1 < 0xA0 ? 0x70 : 0xB0;
        int j1 = (s1 - adj) * 2 - (s2 < 0x9F ? 1 : 0);
        int j2 = s2 < 0x9F ? s2 - 0x1F - (s2 > 0x7F ? 1 : 0) : s2 - 0x7E;
        return new byte[] {(byte) j1, (byte) j2};
    }

    static Set<String> measureJis() throws Exception {
        CharsetEncoder e = Charset.forName("ISO-2022-JP").newEncoder()
                               .onMalformedInput(CodingErrorAction.REPORT)
                               .onUnmappableCharacter(CodingErrorAction.REPORT);
        Set<String> diffs = new TreeSet<>();
        for (String map : List.of("SJ1S1", "SJ1", "SJ2")) {
            for (String[] l : run("map", map)) {
                byte[] sj = HEX.parseHex(l[1]);
                int cp = Integer.parseInt(l[2], 16);
                if ((sj[0] & 0xFF) > 0xEF) continue;
                byte[] jis = sjisToJis(sj[0] & 0xFF, sj[1] & 0xFF);
                byte[] want = {0x1B, 0x24, 0x42, jis[0], jis[1], 0x1B, 0x28, 0x42};
                byte[] theirs = encode(e, cp);
                if (!java.util.Arrays.equals(want, theirs))
                    diffs.add(String.join(" ", "8200", cpText(cp), bytesText(jis), bytesText(theirs)));
            }
        }
        return diffs;
    }

    public static void main(String[] args) throws Exception {
        tool = args[0];
        Map<String, Set<String>> want = new HashMap<>();
        for (String l : Files.readAllLines(Path.of(args[1]), StandardCharsets.US_ASCII)) {
            String[] w = l.trim().split("\\s+");
            if (w.length < 5 || !w[0].equals("jdk")) continue;
            want.computeIfAbsent(w[1], k -> new TreeSet<>()).add(String.join(" ", w[1], w[2], w[3], w[4]));
        }
        boolean failed = false;
        List<String> missing = new ArrayList<>();
        Map<String, Set<String>> got = new HashMap<>();
        // Variant 1 of every page (base, controls and user-defined blocks, up
        // to U+10FFFF), dumped side by side.
        ExecutorService pool = Executors.newFixedThreadPool(4);
        Map<String, Future<List<String[]>>> dumps = new HashMap<>();
        for (Case c : CASES) dumps.computeIfAbsent(c.page(), p -> pool.submit(() -> run(p, "1")));
        Map<String, Future<Set<String>>> encoders = new HashMap<>();
        for (Case c : UNICODE) encoders.put(c.page(), pool.submit(() -> measureEncoder(c)));
        pool.shutdown();
        for (Case c : CASES) {
            if (!Charset.isSupported(c.charset())) {
                missing.add(c.charset());
                System.out.println("SKIPPED " + c.page() + ": the JDK has no charset " + c.charset());
                continue;
            }
            got.put(c.page(), measure(c, Charset.forName(c.charset()), dumps.get(c.page()).get()));
        }
        for (Case c : UNICODE) got.put(c.page(), encoders.get(c.page()).get());
        if (Charset.isSupported("ISO-2022-JP")) got.put("8200", measureJis());
        else missing.add("ISO-2022-JP");
        for (var entry : new TreeSet<>(got.keySet())) {
            Set<String> g = got.get(entry), w = want.getOrDefault(entry, Set.of());
            System.out.printf("REPORT %s: %d differences (%d listed)%n", entry, g.size(), w.size());
            for (String d : g)
                if (!w.contains(d)) { System.out.println("  unlisted: jdk " + d); failed = true; }
            for (String d : w)
                if (!g.contains(d)) { System.out.println("  listed but equal now: jdk " + d); failed = true; }
        }
        if (failed) System.exit(1);
        // A missing reference is a loud skip here and a failure in CI.
        if (!missing.isEmpty()) System.exit(System.getenv("VUN_CI") != null ? 1 : 77);
    }
}
