package tests;

import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.Charset;
import java.nio.charset.CharsetDecoder;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.CodingErrorAction;

/** The JDK's charsets as the converter tests' oracle: strict coders and one character at a time. */
final class JdkCharsets {
    private JdkCharsets() {}

    static CharsetDecoder decoder(String cs) {
        return Charset.forName(cs).newDecoder().onMalformedInput(CodingErrorAction.REPORT)
            .onUnmappableCharacter(CodingErrorAction.REPORT);
    }

    static CharsetEncoder encoder(String cs) {
        return Charset.forName(cs).newEncoder().onMalformedInput(CodingErrorAction.REPORT)
            .onUnmappableCharacter(CodingErrorAction.REPORT);
    }

    /** The one character the bytes decode to, or -1. */
    static int decode(CharsetDecoder d, byte[] b) {
        try {
            String s = d.decode(ByteBuffer.wrap(b)).toString();
            return s.codePointCount(0, s.length()) == 1 ? s.codePointAt(0) : -1;
        } catch (CharacterCodingException e) {
            return -1;
        }
    }

    /** The bytes of cp, or null; one-way encodings (bytes that decode to another character) count as none. */
    static byte[] encode(CharsetEncoder e, CharsetDecoder d, int cp) {
        if (cp <= 0xFFFF && (Character.isSurrogate((char) cp) || !e.canEncode((char) cp))) return null;
        try {
            ByteBuffer b = e.encode(CharBuffer.wrap(Character.toChars(cp)));
            byte[] out = new byte[b.remaining()];
            b.get(out);
            return decode(d, out) == cp ? out : null;
        } catch (CharacterCodingException x) {
            return null;
        }
    }
}
