package demo;

import com.vun.conn.rfc.engine.Compress;
import com.vun.conn.rfc.engine.cbrfc.compress.CbRfcLZ4Compression;
import com.vun.conn.rfc.engine.cbrfc.decompress.CbRfcLZ4Decompression;
import com.vun.conn.rfc.engine.cbrfc.util.CbRfcUtilCompression;
import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.util.Arrays;

/**
 * Whole payloads through the library's compression natives, the way the connector's main road drives them: LZH at
 * level 2 in 4,128-byte input and 2,080-byte output slices, and LZ4 in blocks of up to 1 MiB that alternate between
 * two input arrays. A failure is an exception naming the call and its result.
 */
final class Codecs {
    private static final int C_IN = 4128;
    private static final int C_OUT = 2080;
    private static final int D_IN = 2080;
    private static final int D_OUT = 4128;
    private static final int HEAD = 8;
    static final int LZ4_BLOCK = 1 << 20;

    private Codecs() {}

    static final class Failure extends Exception {
        private static final long serialVersionUID = 1L;

        Failure(String what) {
            super(what);
        }
    }

    static byte[] lzhCompress(byte[] data) throws Failure {
        int h = Compress.CsRGetHandle();
        if (h < 0) throw new Failure("CsRGetHandle returned " + h);
        try {
            ByteArrayOutputStream s = new ByteArrayOutputStream(data.length / 2 + HEAD);
            byte[] head = new byte[HEAD];
            int rc = Compress.CsRInitCompress(h, head, data.length, 0);
            if (rc != 0) throw new Failure("CsRInitCompress returned " + rc);
            s.writeBytes(head);
            byte[] in = new byte[C_IN];
            byte[] out = new byte[C_OUT];
            int[] res = new int[3];
            for (int pos = 0;;) {
                int n = Math.min(C_IN, data.length - pos);
                System.arraycopy(data, pos, in, 0, n);
                rc = Compress.CsRCompress(h, data.length, in, 0, n, out, 0, C_OUT, 0, res);
                if (rc != 0 || res[2] < 0) throw new Failure("CsRCompress returned " + rc + ", result " + res[2]);
                pos += res[0];
                s.write(out, 0, res[1]);
                if (res[2] == 1) return s.toByteArray();
            }
        } finally {
            Compress.CsRCloseHandle(h);
        }
    }

    static byte[] lzhDecompress(byte[] stream, int length) throws Failure {
        int h = Compress.CsRGetHandle();
        if (h < 0) throw new Failure("CsRGetHandle returned " + h);
        try {
            int rc = Compress.CsRInitDecompress(h, Arrays.copyOf(stream, HEAD));
            if (rc != 0) throw new Failure("CsRInitDecompress returned " + rc);
            ByteArrayOutputStream data = new ByteArrayOutputStream(length);
            byte[] in = new byte[D_IN];
            byte[] out = new byte[D_OUT];
            int[] res = new int[3];
            for (int pos = HEAD;;) {
                int n = Math.min(D_IN, stream.length - pos);
                System.arraycopy(stream, pos, in, 0, n);
                rc = Compress.CsRDecompress(h, in, 0, n, out, D_OUT, 0, res);
                if (rc != 0 || res[2] < 0) throw new Failure("CsRDecompress returned " + rc + ", result " + res[2]);
                pos += res[0];
                data.write(out, 0, res[1]);
                if (res[2] == 1) return data.toByteArray();
                if (res[0] == 0 && res[1] == 0) throw new Failure("CsRDecompress made no progress");
            }
        } finally {
            Compress.CsRCloseHandle(h);
        }
    }

    /** LZ4 blocks, each written as its compressed length (4 bytes, big-endian) and its bytes. */
    static byte[] lz4Compress(byte[] data) throws Failure {
        byte[][] in = {new byte[LZ4_BLOCK], new byte[LZ4_BLOCK]};
        byte[] out = new byte[CbRfcUtilCompression.getCompBufferSize()];
        ByteBuffer c = CbRfcLZ4Compression.createCompressor(in[0], in[1], out);
        if (c == null) throw new Failure("createCompressor returned null");
        try {
            ByteArrayOutputStream s = new ByteArrayOutputStream(data.length / 2 + 16);
            int index = 0;
            for (int pos = 0; pos < data.length; pos += LZ4_BLOCK, index ^= 1) {
                int n = Math.min(LZ4_BLOCK, data.length - pos);
                System.arraycopy(data, pos, in[index], 0, n);
                int r = CbRfcLZ4Compression.LZ4_compress_fast_continue(c, n);
                if (r <= 0) throw new Failure("LZ4_compress_fast_continue returned " + r);
                s.writeBytes(ByteBuffer.allocate(4).putInt(r).array());
                s.write(out, 0, r);
            }
            return s.toByteArray();
        } finally {
            CbRfcLZ4Compression.deleteCompressor(c);
        }
    }

    static byte[] lz4Decompress(byte[] stream, int length) throws Failure {
        byte[][] out = {new byte[LZ4_BLOCK], new byte[LZ4_BLOCK]};
        byte[] in = new byte[CbRfcUtilCompression.getCompBufferSize()];
        ByteBuffer d = CbRfcLZ4Decompression.createDecompressor(out[0], out[1], in);
        if (d == null) throw new Failure("createDecompressor returned null");
        try {
            byte[] data = new byte[length];
            ByteBuffer s = ByteBuffer.wrap(stream);
            int index = 0;
            for (int pos = 0; pos < length; pos += LZ4_BLOCK, index ^= 1) {
                int k = s.getInt();
                if (k <= 0 || k > in.length || k > s.remaining()) throw new Failure("LZ4 block length " + k);
                s.get(in, 0, k);
                int m = Math.min(LZ4_BLOCK, length - pos);
                int r = CbRfcLZ4Decompression.LZ4_decompress_safe_usingDict(d, m, k);
                if (r != m) throw new Failure("LZ4_decompress_safe_usingDict returned " + r + ", want " + m);
                System.arraycopy(out[index], 0, data, pos, m);
            }
            return data;
        } finally {
            CbRfcLZ4Decompression.deleteDecompressor(d);
        }
    }
}
