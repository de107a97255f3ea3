package demo;

import com.vun.conn.rfc.driver.CpicDriver;
import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.util.zip.CRC32;

/**
 * What travels between the demo's client and server, and the conversation steps both sides share. A request is
 * one byte naming the road (0 plain, 1 LZH, 2 LZ4), the original length (4 bytes) and the body; the answer is the
 * CRC-32 of the original (8 bytes) that the server computed after decompressing, then the request as it came.
 */
final class Wire {
    static final byte PLAIN = 0;
    static final byte LZH = 1;
    static final byte LZ4 = 2;
    /** The most one send carries. */
    static final int PIECE = 28000;
    /** The status that passes the turn to the receiver. */
    static final int SEND_RECEIVED = 1;

    private Wire() {}

    static byte[] request(byte road, int length, byte[] body) {
        return ByteBuffer.allocate(5 + body.length).put(road).putInt(length).put(body).array();
    }

    static long crc(byte[] data) {
        CRC32 c = new CRC32();
        c.update(data);
        return c.getValue();
    }

    /** A message in pieces; 0, or the first send's code. */
    static int send(byte[] conv, byte[] message) {
        byte[] piece = new byte[PIECE];
        for (int pos = 0; pos < message.length; pos += PIECE) {
            int n = Math.min(PIECE, message.length - pos);
            System.arraycopy(message, pos, piece, 0, n);
            int rc = CpicDriver.nativeCMSEND(conv, piece, n);
            if (rc != 0) return rc;
        }
        return 0;
    }

    /**
     * Receives until the partner passes the turn, each receive waiting at most timeoutMs; the message, or null
     * with the code in rc[0] (-1 when a receive ran out).
     */
    static byte[] receive(byte[] conv, int timeoutMs, int[] rc) {
        ByteArrayOutputStream all = new ByteArrayOutputStream();
        byte[] buffer = new byte[PIECE];
        int[] result = new int[3];
        for (;;) {
            rc[0] = CpicDriver.nativeCpic_coxread(conv, timeoutMs, buffer, result);
            if (rc[0] != 0) return null;
            all.write(buffer, 0, result[2]);
            if (result[1] == SEND_RECEIVED) return all.toByteArray();
        }
    }
}
