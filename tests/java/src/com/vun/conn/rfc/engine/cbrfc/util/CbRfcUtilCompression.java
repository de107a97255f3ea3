package com.vun.conn.rfc.engine.cbrfc.util;

/** Size of the output array a compressed LZ4 block of 1 MiB needs. */
public final class CbRfcUtilCompression {
    private CbRfcUtilCompression() {}

    public static native int getCompBufferSize();
}
