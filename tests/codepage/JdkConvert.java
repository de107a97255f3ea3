// The JDK's conversion between two charsets as an oracle of page-to-page runs.
//
//   java JdkConvert.java < lines    each line "FROM TO HEX": the bytes decoded
//       by charset FROM and encoded by charset TO. Prints one line per input
//       line: "-" when FROM refuses the bytes, else the bytes written in hex,
//       with "23" ('#') for each character TO cannot encode. Only round-trip
//       encodings count: bytes that TO decodes to another character are a
//       fallback, and a fallback counts as no encoding.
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
import java.util.HashMap;
import java.util.HexFormat;
import java.util.Map;

public class JdkConvert {
    static final Map<String, CharsetDecoder> DECODERS = new HashMap<>();
    static final Map<String, CharsetEncoder> ENCODERS = new HashMap<>();

    static CharsetDecoder decoder(String cs) {
        return DECODERS.computeIfAbsent(cs, n -> Charset.forName(n).newDecoder()
            .onMalformedInput(CodingErrorAction.REPORT).onUnmappableCharacter(CodingErrorAction.REPORT));
    }

    static CharsetEncoder encoder(String cs) {
        return ENCODERS.computeIfAbsent(cs, n -> Charset.forName(n).newEncoder()
            .onMalformedInput(CodingErrorAction.REPORT).onUnmappableCharacter(CodingErrorAction.REPORT));
    }

    static String decode(String cs, byte[] b) throws CharacterCodingException {
        return decoder(cs).reset().decode(ByteBuffer.wrap(b)).toString();
    }

    // The bytes of one character, or '#' when there are none that read back.
    static byte[] encodeOne(String cs, String ch) {
        try {
            ByteBuffer b = encoder(cs).reset().encode(CharBuffer.wrap(ch));
            byte[] out = new byte[b.remaining()];
            b.get(out);
            return decode(cs, out).equals(ch) ? out : new byte[] {0x23};
        } catch (CharacterCodingException e) {
            return new byte[] {0x23};
        }
    }

    public static void main(String[] args) throws IOException {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII));
        StringBuilder out = new StringBuilder();
        HexFormat hex = HexFormat.of().withUpperCase();
        for (String line; (line = in.readLine()) != null;) {
            String[] f = line.split(" ");
            String text;
            try {
                text = decode(f[0], hex.parseHex(f[2]));
            } catch (CharacterCodingException e) {
                out.append("-\n");
                continue;
            }
            for (int k = 0; k < text.length(); k += Character.charCount(text.codePointAt(k)))
                out.append(hex.formatHex(encodeOne(f[1], new String(Character.toChars(text.codePointAt(k))))));
            out.append('\n');
        }
        System.out.print(out);
    }
}
