package com.vun.i18n.cp;

/**
 * Converter objects (172-byte arrays), conversions between bytes of a code page ("X") and Java characters ("C"),
 * and the tables of the pairs that Java converts itself. rc receives {return code, input consumed}.
 */
public final class ConverterJNI {
    private ConverterJNI() {}

    public static native byte[] ConvertInit(char[] inCp, char[] outCp, boolean subst, int[] rc);

    public static native void ConvertFinish(byte[] obj);

    public static native String ConvertXToC(byte[] obj, byte[] in, int[] rc);

    public static native int ConvertXToCArr(byte[] obj, byte[] in, int inStart, int inEnd, char[] out, int outStart,
                                            int outEnd);

    public static native int ConvertXToCArrR(byte[] obj, byte[] in, int inStart, int inEnd, char[] out,
                                             int outStart, int outEnd, int[] rc);

    public static native byte[] ConvertCToX(byte[] obj, String in, int[] rc);

    public static native int ConvertCToXArr(byte[] obj, char[] in, int inStart, int inEnd, byte[] out, int outStart,
                                            int outEnd);

    public static native int ConvertCToXArrR(byte[] obj, char[] in, int inStart, int inEnd, byte[] out,
                                             int outStart, int outEnd, int[] rc);

    public static native byte[] ConvertXToX(byte[] obj, byte[] in, int[] rc);

    public static native String GetLastError();

    public static native char[] GetSystemCodePage();

    public static native boolean CheckRequiredVersion(int major, int minor);

    public static native String GetVersion();

    public static native int GetShortcutType(byte[] obj);

    public static native int GetSb2UcTab(byte[] obj, char[] acSb2UcTab);

    public static native byte[] GetUc2SbTab(byte[] obj, int[] rc);

    public static native int[] GetDb2UcTab(byte[] obj, byte[] abLeadByte2LengthTab, char[] acLeadByte2ValueTab,
                                           char[] acBrokenDb2UcTab, int[] rc);

    public static native char[] GetUc2DbTab(byte[] obj, char[] anUc2ValueTab, int[] rc);
}
