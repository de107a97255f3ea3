package com.vun.conn.rfc.driver;

/** The natives of the CPI-C driver that libvunhux3.so exports, and four it must not export. */
public final class CpicDriver {
    private CpicDriver() {}

    public static native int INIT();

    // Client conversations and process-wide settings.
    public static native int nativeVUN_CMINIT4(byte[] conv, String dest, String lu, String tp, String gwhost,
                                               String gwserv, String protocol, int streaming, int trace, int sncMode,
                                               int qop, String sncMyName, String sncPartnerName, String sncLib);

    public static native int nativeVUN_CMINIT3(byte[] conv, String dest, String lu, String tp, String gwhost,
                                               String gwserv, String protocol, int trace, int sncMode, int qop,
                                               String sncMyName, String sncPartnerName, String sncLib);

    public static native int nativeCMALLC(byte[] conv);

    public static native int nativeCMSEND(byte[] conv, byte[] data, int length);

    public static native int nativeCMDEAL(byte[] conv);

    public static native int nativeVUN_CMKEEPALIVE(byte[] conv, int timeout);

    public static native int nativeCMSPLN(byte[] conv, String partnerLuName);

    public static native int nativeVUN_CMSETLOCALADDR(String address, int[] niRc);

    public static native int nativeVUN_CMCONNECTTIMEOUT(int ms);

    public static native int setBufferSize(int bytes);

    public static native int nativeVUN_CMMAXCONV(int slots);

    // Traces, error texts and utilities.
    public static native String VUN_CMPERR();

    public static native int nativeChangeCpicTraceFile(String path);

    public static native int nativeChangeCpicTraceLevel(int level);

    public static native int nativeSetCpicTrace(int level, String path);

    public static native int nativeGetCpicTrace();

    public static native int nativeSetCpicTraceFileSize(int mb);

    public static native int nativeSetAcceptRemoteTrace(int on);

    public static native String getTraceFileName();

    public static native int nativeCpicGetVersion(int[] numbers);

    public static native int nativeCreateUUID(byte[] uuid);

    public static native int nativeSetDNSCacheTTL(int s);

    public static native int nativeGetDNSCacheTTL();

    public static native int nativeSetDNSNegativeCacheTTL(int s);

    public static native int nativeGetDNSNegativeCacheTTL();

    // The GUI client.
    public static native String[] nativeLaunchVunGui(String optionValue, String rfcValue, String systemId, int flag);
}
