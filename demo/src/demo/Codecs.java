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
 * two input arrays. One object serves one side of a connection: like the connector, it keeps its arrays and its LZ4
 * compressor and decompressor across payloads (the LZ4 streams run on from payload to payload, so the peer's object
 * must see the same payloads in the same order), and it adds up the time spent inside the native calls apart from
 * the Java-side copies around them. A failure is an exception naming the call and its result.
 */
final class Codecs implements AutoCloseable {
    private static final int C_IN = 4128;
    private static final int C_OUT = 2080;
    private static final int D_IN = 2080;
    private static final int D_OUT = 4128;
    private static final int HEAD = 8;
    static final int LZ4_BLOCK = 1 << 20;

    static final class Failure extends Exception {
        private static final long serialVersionUID = 1L;

        Failure(String what) {
            super(what);
        }
    }

    /** Nanoseconds spent inside native calls since the object was made. */
    long nativeNanos;

    private final byte[] lzhIn = new byte[C_IN];
    private final byte[] lzhOut = new byte[C_OUT];
    private final byte[] lzhDIn = new byte[D_IN];
    private final byte[] lzhDOut = new byte[D_OUT];
    private final int[] res = new int[3];
    private byte[][] lz4In;
    private byte[] lz4Out;
    private ByteBuffer compressor;
    private int compressIndex;
    private byte[][] lz4DOut;
    private byte[] lz4DIn;
    private ByteBuffer decompressor;
    private int decompressIndex;

    byte[] lzhCompress(byte[] data) throws Failure {
        long t0 = System.nanoTime();
        int h = Compress.CsRGetHandle();
        nativeNanos += System.nanoTime() - t0;
        if (h < 0) throw new Failure("CsRGetHandle returned " + h);
        try {
            ByteArrayOutputStream s = new ByteArrayOutputStream(data.length / 2 + HEAD);
            byte[] head = new byte[HEAD];
            t0 = System.nanoTime();
            int rc = Compress.CsRInitCompress(h, head, data.length, 0);
            nativeNanos += System.nanoTime() - t0;
            if (rc != 0) throw new Failure("CsRInitCompress returned " + rc);
            s.writeBytes(head);
            for (int pos = 0;;) {
                int n = Math.min(C_IN, data.length - pos);
                System.arraycopy(data, pos, lzhIn, 0, n);
                t0 = System.nanoTime();
                rc = Compress.CsRCompress(h, data.length, lzhIn, 0, n, lzhOut, 0, C_OUT, 0, res);
                nativeNanos += System.nanoTime() - t0;
                if (rc != 0 || res[2] < 0) throw new Failure("CsRCompress returned " + rc + ", result " + res[2]);
                pos += res[0];
                s.write(lzhOut, 0, res[1]);
                if (res[2] == 1) return s.toByteArray();
            }
        } finally {
            t0 = System.nanoTime();
            Compress.CsRCloseHandle(h);
            nativeNanos += System.nanoTime() - t0;
        }
    }

    byte[] lzhDecompress(byte[] stream, int length) throws Failure {
        long t0 = System.nanoTime();
        int h = Compress.CsRGetHandle();
        nativeNanos += System.nanoTime() - t0;
        if (h < 0) throw new Failure("CsRGetHandle returned " + h);
        try {
            byte[] head = Arrays.copyOf(stream, HEAD);
            t0 = System.nanoTime();
            int rc = Compress.CsRInitDecompress(h, head);
            nativeNanos += System.nanoTime() - t0;
            if (rc != 0) throw new Failure("CsRInitDecompress returned " + rc);
            ByteArrayOutputStream data = new ByteArrayOutputStream(length);
            for (int pos = HEAD;;) {
                int n = Math.min(D_IN, stream.length - pos);
                System.arraycopy(stream, pos, lzhDIn, 0, n);
                t0 = System.nanoTime();
                rc = Compress.CsRDecompress(h, lzhDIn, 0, n, lzhDOut, D_OUT, 0, res);
                nativeNanos += System.nanoTime() - t0;
                if (rc != 0 || res[2] < 0) throw new Failure("CsRDecompress returned " + rc + ", result " + res[2]);
                pos += res[0];
                data.write(lzhDOut, 0, res[1]);
                if (res[2] == 1) return data.toByteArray();
                if (res[0] == 0 && res[1] == 0) throw new Failure("CsRDecompress made no progress");
            }
        } finally {
            t0 = System.nanoTime();
            Compress.CsRCloseHandle(h);
            nativeNanos += System.nanoTime() - t0;
        }
    }

    /** LZ4 blocks, each written as its compressed length (4 bytes, big-endian) and its bytes. */
    byte[] lz4Compress(byte[] data) throws Failure {
        if (compressor == null) {
            lz4In = new byte[][] {new byte[LZ4_BLOCK], new byte[LZ4_BLOCK]};
            lz4Out = new byte[CbRfcUtilCompression.getCompBufferSize()];
            long t0 = System.nanoTime();
            compressor = CbRfcLZ4Compression.createCompressor(lz4In[0], lz4In[1], lz4Out);
            nativeNanos += System.nanoTime() - t0;
            if (compressor == null) throw new Failure("createCompressor returned null");
        }
        ByteArrayOutputStream s = new ByteArrayOutputStream(data.length / 2 + 16);
        for (int pos = 0; pos < data.length; pos += LZ4_BLOCK) {
            int n = Math.min(LZ4_BLOCK, data.length - pos);
            System.arraycopy(data, pos, lz4In[compressIndex], 0, n);
            long t0 = System.nanoTime();
            int r = CbRfcLZ4Compression.LZ4_compress_fast_continue(compressor, n);
            nativeNanos += System.nanoTime() - t0;
            if (r <= 0) throw new Failure("LZ4_compress_fast_continue returned " + r);
            compressIndex ^= 1;
            s.writeBytes(ByteBuffer.allocate(4).putInt(r).array());
            s.write(lz4Out, 0, r);
        }
        return s.toByteArray();
    }

    byte[] lz4Decompress(byte[] stream, int length) throws Failure {
        if (decompressor == null) {
            lz4DOut = new byte[][] {new byte[LZ4_BLOCK], new byte[LZ4_BLOCK]};
            lz4DIn = new byte[CbRfcUtilCompression.getCompBufferSize()];
            long t0 = System.nanoTime();
            decompressor = CbRfcLZ4Decompression.createDecompressor(lz4DOut[0], lz4DOut[1], lz4DIn);
            nativeNanos += System.nanoTime() - t0;
            if (decompressor == null) throw new Failure("createDecompressor returned null");
        }
        byte[] data = new byte[length];
        ByteBuffer s = ByteBuffer.wrap(stream);
        for (int pos = 0; pos < length; pos += LZ4_BLOCK) {
            int k = s.getInt();
            if (k <= 0 || k > lz4DIn.length || k > s.remaining()) throw new Failure("LZ4 block length " + k);
            s.get(lz4DIn, 0, k);
            int m = Math.min(LZ4_BLOCK, length - pos);
            long t0 = System.nanoTime();
            int r = CbRfcLZ4Decompression.LZ4_decompress_safe_usingDict(decompressor, m, k);
            nativeNanos += System.nanoTime() - t0;
            if (r != m) throw new Failure("LZ4_decompress_safe_usingDict returned " + r + ", want " + m);
            System.arraycopy(lz4DOut[decompressIndex], 0, data, pos, m);
            decompressIndex ^= 1;
        }
        return data;
    }

    @Override
    public void close() {
        if (compressor != null) CbRfcLZ4Compression.deleteCompressor(compressor);
        if (decompressor != null) CbRfcLZ4Decompression.deleteDecompressor(decompressor);
        compressor = decompressor = null;
    }
}
