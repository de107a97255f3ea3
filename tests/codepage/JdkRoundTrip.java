// The JDK's charset as an oracle of both directions, one character at a time.
//
//   java JdkRoundTrip.java CHARSET < utf16le
//
// For each code point of the text: one byte n, the n bytes the encoder gives
// for it alone (n 0 when it reports the character), then the code point the
// decoder reads from those bytes as 4 bytes little-endian (0xFFFFFFFF when
// it reports them or reads other than one code point). REPORT actions.
import java.io.BufferedOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.Charset;
import java.nio.charset.CharsetDecoder;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.CoderResult;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;

public class JdkRoundTrip {
    public static void main(String[] args) throws IOException {
        Charset cs = Charset.forName(args[0]);
        CharsetEncoder enc = cs.newEncoder()
            .onMalformedInput(CodingErrorAction.REPORT)
            .onUnmappableCharacter(CodingErrorAction.REPORT);
        CharsetDecoder dec = cs.newDecoder()
            .onMalformedInput(CodingErrorAction.REPORT)
            .onUnmappableCharacter(CodingErrorAction.REPORT);
        String text = new String(System.in.readAllBytes(), StandardCharsets.UTF_16LE);
        BufferedOutputStream out = new BufferedOutputStream(System.out, 1 << 16);
        ByteBuffer bytes = ByteBuffer.allocate(32);
        CharBuffer chars = CharBuffer.allocate(8);
        for (int i = 0; i < text.length();) {
            int cp = text.codePointAt(i);
            int n = Character.charCount(cp);
            bytes.clear();
            enc.reset();
            CoderResult r = enc.encode(CharBuffer.wrap(text, i, i + n), bytes, true);
            if (!r.isError()) r = enc.flush(bytes);
            i += n;
            bytes.flip();
            if (r.isError()) bytes.limit(0);
            out.write(bytes.remaining());
            out.write(bytes.array(), 0, bytes.remaining());
            int back = -1;
            if (bytes.hasRemaining()) {
                chars.clear();
                dec.reset();
                CoderResult d = dec.decode(bytes, chars, true);
                if (!d.isError()) d = dec.flush(chars);
                chars.flip();
                if (!d.isError() && !bytes.hasRemaining() && chars.length() > 0
                        && Character.charCount(Character.codePointAt(chars, 0)) == chars.length())
                    back = Character.codePointAt(chars, 0);
            }
            for (int k = 0; k < 4; ++k) out.write(back >>> (8 * k));
        }
        out.flush();
    }
}
