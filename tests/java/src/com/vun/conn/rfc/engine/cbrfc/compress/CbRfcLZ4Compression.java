package com.vun.conn.rfc.engine.cbrfc.compress;

import java.nio.ByteBuffer;

/** LZ4 block compression: blocks from in0 and in1 in turn, each into out. */
public final class CbRfcLZ4Compression {
    private CbRfcLZ4Compression() {}

    public static native ByteBuffer createCompressor(byte[] in0, byte[] in1, byte[] out);

    public static native int LZ4_compress_fast_continue(ByteBuffer obj, int length);

    public static native void deleteCompressor(ByteBuffer obj);
}
