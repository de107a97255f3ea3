// The JDK's charsets as an oracle of the conversion methods.
//
//   java JdkCodec.java decode CHARSET < sequences   one hex byte sequence per
//       input line; prints the code points it decodes to (hex, blank
//       separated), or "-" when the decoder reports it (REPORT actions)
//   java JdkCodec.java encode CHARSET < utf16le     prints the bytes of the
//       whole text, '#' (in the charset) for each character it cannot encode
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
import java.util.HexFormat;

public class JdkCodec {
    public static void main(String[] args) throws IOException {
        Charset cs = Charset.forName(args[1]);
        if (args[0].equals("decode")) {
            CharsetDecoder dec = cs.newDecoder()
                .onMalformedInput(CodingErrorAction.REPORT)
                .onUnmappableCharacter(CodingErrorAction.REPORT);
            BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII));
            StringBuilder out = new StringBuilder();
            for (String line; (line = in.readLine()) != null;) {
                try {
                    String s = dec.reset().decode(ByteBuffer.wrap(HexFormat.of().parseHex(line))).toString();
                    StringBuilder cps = new StringBuilder();
                    s.codePoints().forEach(c -> cps.append(cps.length() > 0 ? " " : "").append(Integer.toHexString(c)));
                    out.append(cps).append('\n');
                } catch (CharacterCodingException e) {
                    out.append("-\n");
                }
            }
            System.out.print(out);
        } else {
            byte[] text = System.in.readAllBytes();
            CharsetEncoder enc = cs.newEncoder()
                .onMalformedInput(CodingErrorAction.REPLACE)
                .onUnmappableCharacter(CodingErrorAction.REPLACE)
                .replaceWith("#".getBytes(cs));
            ByteBuffer b = enc.encode(CharBuffer.wrap(new String(text, StandardCharsets.UTF_16LE)));
            byte[] bytes = new byte[b.remaining()];
            b.get(bytes);
            System.out.write(bytes);
            System.out.flush();
        }
    }
}
