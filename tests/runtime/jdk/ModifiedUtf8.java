import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;

/**
 * Reads one string a line as hex UTF-16 units separated by blanks and prints
 * what DataOutputStream.writeUTF makes of it, as hex bytes without the
 * two-byte length.
 */
public final class ModifiedUtf8 {
    public static void main(String[] args) throws IOException {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII));
        StringBuilder out = new StringBuilder();
        for (String line; (line = in.readLine()) != null;) {
            StringBuilder s = new StringBuilder();
            for (String unit : line.trim().split(" +")) {
                if (!unit.isEmpty()) s.append((char) Integer.parseInt(unit, 16));
            }
            ByteArrayOutputStream bytes = new ByteArrayOutputStream();
            new DataOutputStream(bytes).writeUTF(s.toString());
            byte[] b = bytes.toByteArray();
            for (int i = 2; i < b.length; ++i) {
                if (i > 2) out.append(' ');
                out.append(String.format("%02x", b[i] & 0xff));
            }
            out.append('\n');
        }
        System.out.print(out);
    }
}
