// Compares the flat tables that join 0860 (glibc's iconv has no IBM-838)
// with the JDK: byte b of the source page decoded by the source's charset
// and encoded by the target's, SUB where either fails. A byte may differ only
// where reference_differences.txt lists a JDK difference of one of the two
// pages in that byte or in its character (as we or the JDK read it).
//
//   java FlatCheck.java F5DUMP DIFFERENCES_FILE
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.Charset;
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

public class FlatCheck {
    static final Map<String, String> CHARSETS = Map.of(
        "0860", "IBM-Thai", "8600", "TIS-620", "8604", "x-windows-874", "1101", "US-ASCII");
    static final HexFormat HEX = HexFormat.of().withUpperCase();

    static List<String[]> run(String tool, String... args) throws IOException, InterruptedException {
        List<String> cmd = new ArrayList<>(List.of(tool));
        cmd.addAll(List.of(args));
        Process p = new ProcessBuilder(cmd).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        List<String[]> lines = new ArrayList<>();
        try (BufferedReader r = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.US_ASCII))) {
            for (String l; (l = r.readLine()) != null; ) lines.add(l.split(" "));
        }
        if (p.waitFor() != 0) throw new IOException("f5dump " + String.join(" ", args) + " failed");
        return lines;
    }

    static Integer decode(Charset cs, int b) {
        try {
            String s = cs.newDecoder().onMalformedInput(CodingErrorAction.REPORT)
                           .onUnmappableCharacter(CodingErrorAction.REPORT)
                           .decode(ByteBuffer.wrap(new byte[] {(byte) b})).toString();
            return s.codePointCount(0, s.length()) == 1 ? s.codePointAt(0) : null;
        } catch (CharacterCodingException e) {
            return null;
        }
    }

    static Integer encode(Charset cs, Integer cp) {
        if (cp == null) return null;
        try {
            ByteBuffer b = cs.newEncoder().onMalformedInput(CodingErrorAction.REPORT)
                               .onUnmappableCharacter(CodingErrorAction.REPORT)
                               .encode(CharBuffer.wrap(Character.toChars(cp)));
            return b.remaining() == 1 ? b.get() & 0xFF : null;
        } catch (CharacterCodingException e) {
            return null;
        }
    }

    public static void main(String[] args) throws Exception {
        String tool = args[0];
        // Words of the listed JDK differences, per page.
        Map<String, Set<String>> listed = new HashMap<>();
        for (String line : Files.readAllLines(Path.of(args[1]))) {
            String[] w = line.split(" ");
            if (w.length < 5 || !w[0].equals("jdk")) continue;
            Set<String> s = listed.computeIfAbsent(w[1], k -> new HashSet<>());
            s.add(w[2]);
            s.add(w[3]);
            s.add(w[4]);
        }
        for (String cs : CHARSETS.values()) {
            if (!Charset.isSupported(cs)) {
                System.out.println("SKIPPED: the JDK has no charset " + cs);
                System.exit(System.getenv("VUN_CI") != null ? 1 : 77);
            }
        }
        boolean failed = false;
        int tables = 0;
        for (String[] t : run(tool, "flat", "tables")) {
            String src = t[1], dst = t[2];
            if (!src.equals("0860") && !dst.equals("0860")) continue;
            if (!CHARSETS.containsKey(src) || !CHARSETS.containsKey(dst)) {
                System.out.println("no charset for " + src + " or " + dst);
                failed = true;
                continue;
            }
            Map<String, Integer> ours = new HashMap<>();
            for (String[] l : run(tool, src, "1")) ours.put(l[1], Integer.parseInt(l[2], 16));
            Charset from = Charset.forName(CHARSETS.get(src)), to = Charset.forName(CHARSETS.get(dst));
            int sub = dst.startsWith("0") ? 0x3F : 0x1A;
            byte[] table = HEX.parseHex(t[3]);
            Set<String> known = new HashSet<>(listed.getOrDefault(src, Set.of()));
            known.addAll(listed.getOrDefault(dst, Set.of()));
            int differ = 0;
            for (int b = 0; b < 256; ++b) {
                Integer cp = decode(from, b), out = encode(to, cp);
                int theirs = out == null ? sub : out;
                if ((table[b] & 0xFF) == theirs) continue;
                String key = HEX.formatHex(new byte[] {(byte) b});
                Integer mine = ours.get(key);
                boolean explained = listed.getOrDefault(src, Set.of()).contains(key)
                    || (cp != null && known.contains(String.format("U+%04X", cp)))
                    || (mine != null && known.contains(String.format("U+%04X", mine)));
                ++differ;
                if (!explained) {
                    System.out.printf("  unexplained: t_%s_to_%s byte %s ours %02X jdk %02X%n", src, dst, key,
                                      table[b] & 0xFF, theirs);
                    failed = true;
                }
            }
            System.out.printf("REPORT t_%s_to_%s: %d bytes differ from the JDK%n",
                              src, dst, differ);
            ++tables;
        }
        if (tables < 5) {
            System.out.println("expected the five tables that join 0860, found " + tables);
            failed = true;
        }
        System.exit(failed ? 1 : 0);
    }
}
