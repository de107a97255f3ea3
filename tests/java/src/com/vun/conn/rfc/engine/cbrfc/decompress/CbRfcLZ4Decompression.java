package com.vun.conn.rfc.engine.cbrfc.decompress;

import java.nio.ByteBuffer;

/** LZ4 block decompression: blocks from in, into out0 and out1 in turn. */
public final class CbRfcLZ4Decompression {
    private CbRfcLZ4Decompression() {}

    public static native ByteBuffer createDecompressor(byte[] out0, byte[] out1, byte[] in);

    public static native int LZ4_decompress_safe_usingDict(ByteBuffer obj, int outLen, int inLen);

    public static native void deleteDecompressor(ByteBuffer obj);
}
