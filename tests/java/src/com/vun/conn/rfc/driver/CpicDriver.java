package com.vun.conn.rfc.driver;

/** The natives of the CPI-C driver that libvunhux3.so exports. */
public final class CpicDriver {
    private CpicDriver() {}

    public static native int INIT();

    public static native String[] nativeLaunchVunGui(String optionValue, String rfcValue, String systemId, int flag);
}
