package com.vun.conn.rfc.driver;

/**
 * The logon-group natives of libvunhux3.so: which application server (host, port, SNC name) a logon group of a
 * message server should use, and the servers of a group. Results: 0; 1 for an argument that cannot be used or a
 * result that does not fit; 2 for a pending exception; the logon-group layer's negative codes.
 */
public final class LG {
    private LG() {}

    /** host: the UTF-8 host name, zeros after it; port[0]: the server's gateway port. "ANY": the first group. */
    public static native int nativeGet_MS_Host(String group, String mshost, String msserv, byte[] host, int[] port);

    /** As nativeGet_MS_Host, with the server's SNC name (its bytes only) in sncName; unused is never read. */
    public static native int nativeGet_MS_SNC_Host(String group, String mshost, String msserv, Object unused,
                                                   byte[] sncName, byte[] host, int[] port);

    /** result[0]: the group's servers in their load-balancing order as String[n][6][2]. */
    public static native int nativeGetAsForLG(String mshost, String msserv, String lgName, Object[] result);

    /** result[0]: the groups as String[n][4][2], result[1]: the servers as String[m][5][2] (gateway ports). */
    public static native int nativeLgApplSrvInfo_Host(String mshost, String msserv, Object[] result);

    /** result[0]: the system ID, at most 8 characters. */
    public static native int nativeGetSID(String mshost, String msserv, Object[] result);

    // Not exported by the library: the JVM cannot bind these.
    public static native int nativeGet_MS(String group, String mshost, String msserv, byte[] addr, int[] port);

    public static native int nativeGet_MS_SNC(String group, String mshost, String msserv, Object unused,
                                              byte[] sncName, byte[] addr, int[] port);

    public static native int nativeLgApplSrvInfo(String mshost, String msserv, Object[] result);
}
