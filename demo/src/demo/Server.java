package demo;

import com.vun.conn.rfc.driver.CpicDriver;
import java.nio.ByteBuffer;
import java.util.Arrays;

/**
 * The registered server, a JVM of its own: registers "VUNDEMO" at the gateway, waits for the client's
 * conversation, and answers each request with the CRC-32 of its original data (decompressed first when it came
 * compressed) followed by the request as it came. It ends when the client deallocates.
 *
 * <p>Usage: demo.Server PORT. Prints "ready" once registered, "done N" at the end; exit 0 only when every request
 * was answered.
 */
public final class Server {
    static final String TP = "VUNDEMO";

    private Server() {}

    /** Listens until the handle is handed out; false after about timeoutMs. */
    static boolean waitFor(int handle, int timeoutMs) {
        int[] next = new int[1];
        for (long end = System.nanoTime() + timeoutMs * 1_000_000L; System.nanoTime() < end;) {
            if (CpicDriver.nativeVUN_CMLISTEN(500) != 0) continue;
            for (next[0] = 0; next[0] != -1;) {
                if (CpicDriver.nativeVUN_CMGETNEXTHDL(next) != 0) return false;
                if (next[0] == handle) return true;
            }
        }
        return false;
    }

    static void die(String what) {
        System.out.println("server: " + what + ": " + CpicDriver.VUN_CMPERR());
        System.exit(1);
    }

    /** Bytes restored, time taken and the part of it inside the natives, per compressed road. */
    static final long[] restored = new long[3];
    static final long[] nanos = new long[3];
    static final long[] nativeNanos = new long[3];
    /** The connection's codecs, kept across requests as the client keeps its own. */
    static final Codecs codecs = new Codecs();

    /** The original data of a request. */
    static byte[] original(byte[] request) throws Codecs.Failure {
        ByteBuffer b = ByteBuffer.wrap(request);
        byte road = b.get();
        int length = b.getInt();
        byte[] body = Arrays.copyOfRange(request, 5, request.length);
        if (road != Wire.LZH && road != Wire.LZ4) return body;
        long inside = codecs.nativeNanos;
        long t0 = System.nanoTime();
        byte[] data = road == Wire.LZH ? codecs.lzhDecompress(body, length) : codecs.lz4Decompress(body, length);
        nanos[road] += System.nanoTime() - t0;
        nativeNanos[road] += codecs.nativeNanos - inside;
        restored[road] += data.length;
        return data;
    }

    public static void main(String[] args) throws Exception {
        String port = args[0];
        System.loadLibrary("vunhux3");
        if (CpicDriver.INIT() != 0) die("INIT");
        int[] handle = {-1};
        if (CpicDriver.nativeVUN_CMREGTP3(TP, "127.0.0.1", port, handle, null, null, (byte) 0, false) != 0) {
            die("register");
        }
        byte[] conv = new byte[8];
        if (CpicDriver.nativeVUN_CMACCPTP3(conv, handle[0], -2) != 0) die("arm the registration");
        System.out.println("ready");
        System.out.flush();
        if (!waitFor(handle[0], 60000)) die("no conversation came");
        int rc = CpicDriver.nativeVUN_CMACCPTP3(conv, handle[0], 10);
        if (rc != 0) die("accept returned " + rc);
        int answered = 0;
        int[] code = {0};
        for (;;) {
            byte[] request = Wire.receive(conv, 0, code);
            if (request == null) break;
            byte[] data;
            try {
                data = original(request);
            } catch (Codecs.Failure e) {
                die("request " + answered + ": " + e.getMessage());
                return;
            }
            byte[] answer = ByteBuffer.allocate(8 + request.length).putLong(Wire.crc(data)).put(request).array();
            rc = Wire.send(conv, answer);
            if (rc != 0) die("send returned " + rc);
            // The next receive request leaves with the answer; its reply comes through the select set.
            rc = CpicDriver.nativeVUN_CMLISTEN3(conv);
            if (rc != 0) die("listen3 returned " + rc);
            answered++;
            if (!waitFor(handle[0], 600000)) die("request " + answered + " never came");
        }
        CpicDriver.nativeVUN_CMUNREGTP3(handle[0]);
        codecs.close();
        System.out.printf("server: done %d lzh %d %d %d lz4 %d %d %d%n", answered, restored[Wire.LZH],
                          nanos[Wire.LZH], nativeNanos[Wire.LZH], restored[Wire.LZ4], nanos[Wire.LZ4],
                          nativeNanos[Wire.LZ4]);
        System.exit(code[0] == 18 ? 0 : 1);
    }
}
