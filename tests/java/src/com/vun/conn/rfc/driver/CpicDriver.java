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

    public static native int nativeCpic_coxread(byte[] conv, int timeout, byte[] buffer, int[] result);

    public static native int nativeRflushCMRCV(byte[] conv, byte[] buffer, int length, int[] result);

    public static native int nativeCMDEAL(byte[] conv);

    public static native int nativeVUN_CMCANCEL(byte[] conv, int cancelType);

    public static native int nativeVUN_CMKEEPALIVE(byte[] conv, int timeout);

    public static native int nativeCMSPLN(byte[] conv, String partnerLuName);

    public static native int nativeVUN_CMSETLOCALADDR(String address, int[] niRc);

    public static native int nativeVUN_CMCONNECTTIMEOUT(int ms);

    public static native int setBufferSize(int bytes);

    public static native int nativeVUN_CMMAXCONV(int slots);

    public static native int nativeVUN_CMSETPING(int ping, int reply, int period, int pingTimeout);

    public static native int nativeVUN_CMSETPING2(int ping, int reply, int replyTimeout, int period, int pingTimeout);

    // Registered servers.
    public static native int nativeVUN_CMREGTP3(String tp, String gwhost, String gwserv, int[] handle,
                                                String sncMyName, String sncLib, byte qop, boolean snc);

    public static native int nativeVUN_CMUNREGTP3(int handle);

    public static native int nativeVUN_CMLISTEN(int timeoutMs);

    public static native int nativeVUN_CMGETNEXTHDL(int[] handle);

    public static native int nativeVUN_CMACCPTP3(byte[] conv, int handle, int timeout);

    public static native int nativeVUN_CMLISTEN3(byte[] conv);

    public static native int nativeVUN_CMNOREGTP(String tp, String gwhost, String gwserv, int[] counts);

    // Traces, error texts and utilities.
    public static native String VUN_CMPERR();

    public static native int nativeChangeCpicTraceFile(String path);

    public static native int nativeChangeCpicTraceLevel(int level);

    public static native int nativeSetCpicTrace(int level, String path);

    public static native int nativeGetCpicTrace();

    public static native int nativeSetCpicTraceFileSize(int mb);

    public static native int nativeSetAcceptRemoteTrace(int on);

    public static native String getTraceFileName();

    // SNC: the mode, partner name and partner ACL key of a conversation; the ACL key of a name.
    public static native int nativeSncMode(byte[] conv);

    public static native String nativeSncPartnerName(byte[] conv);

    public static native int nativeSncPartnerAclKey(byte[] conv, byte[] key);

    public static native int CMNAMETOACLKEY(String sncLib, String name, byte[] key, int keyBufferLength, int[] keyLength,
                                            int rc);

    public static native int nativeCpicGetVersion(int[] numbers);

    public static native int nativeCreateUUID(byte[] uuid);

    public static native int nativeSetDNSCacheTTL(int s);

    public static native int nativeGetDNSCacheTTL();

    public static native int nativeSetDNSNegativeCacheTTL(int s);

    public static native int nativeGetDNSNegativeCacheTTL();

    // In the library but not exported: a call raises UnsatisfiedLinkError.
    public static native void nativeCoxclose(byte[] conv, int handle, boolean noDeallocate, boolean unregister);

    public static native void nativeCoxabort(byte[] conv, int handle, boolean noDeallocate, boolean unregister);

    public static native int nativeVUN_CMREGTP2(String tp, String gwhost, String gwserv, int[] handle,
                                                String sncMyName, String sncLib, byte qop, boolean snc);

    public static native int nativeVUN_CMACCPTP(byte[] conv, int handle, int timeout);

    // The GUI client.
    public static native String[] nativeLaunchVunGui(String optionValue, String rfcValue, String systemId, int flag);
}
