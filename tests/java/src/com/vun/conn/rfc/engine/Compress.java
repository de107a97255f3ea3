package com.vun.conn.rfc.engine;

/** Compression handles and stream calls on byte arrays; results go to res: read, written, result. */
public final class Compress {
    private Compress() {}

    public static native int CsRGetHandle();

    public static native int CsRInitCompress(int handle, byte[] out, int streamLen, int unused);

    public static native void CsRCloseHandle(int handle);

    public static native int CsRCompress(int handle, int streamLen, byte[] in, int inOff, int inLen, byte[] out,
                                         int outOff, int outLen, int options, int[] res);

    public static native int CsRInitDecompress(int handle, byte[] header);

    public static native int CsRDecompress(int handle, byte[] in, int inOff, int inLen, byte[] out, int outLen,
                                           int options, int[] res);
}
