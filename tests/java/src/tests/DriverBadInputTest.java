package tests;

import com.vun.conn.rfc.driver.CpicDriver;
import java.util.Arrays;

/**
 * Every argument rule of the CpicDriver natives from a real JVM: null and short arrays, lengths outside their
 * arrays, texts that do not fit. Each refusal comes back as the native's failure value, with no Java exception and
 * (in the sanitizer build, which preloads the sanitizers) no heap report. Nothing here reaches a gateway.
 */
public final class DriverBadInputTest {
    private DriverBadInputTest() {}

    interface Native {
        int call();
    }

    static void refused(String what, int want, Native n) {
        try {
            Check.equal(n.call(), want, what);
        } catch (RuntimeException | Error e) {
            Check.that(false, what + " threw " + e);
        }
    }

    public static void main(String[] args) {
        System.loadLibrary("vunhux3");
        Check.equal(CpicDriver.INIT(), 0, "INIT");
        byte[] shortId = new byte[7];
        byte[] id = new byte[8];
        byte[] data = new byte[16];
        int[] three = new int[3];
        for (byte[] conv : new byte[][] {null, shortId, new byte[0]}) {
            String c = conv == null ? "null id" : conv.length + "-byte id";
            refused("CMINIT4 " + c, 1, () -> CpicDriver.nativeVUN_CMINIT4(conv, "", "LU", "TP", "127.0.0.1", "1", "I", 0,
                                                                         0, 0, 0, null, null, null));
            refused("CMINIT3 " + c, 1, () -> CpicDriver.nativeVUN_CMINIT3(conv, "", "LU", "TP", "127.0.0.1", "1", "I", 0,
                                                                         0, 0, null, null, null));
            refused("CMALLC " + c, 1, () -> CpicDriver.nativeCMALLC(conv));
            refused("CMSEND " + c, 1, () -> CpicDriver.nativeCMSEND(conv, data, 1));
            refused("coxread " + c, 1, () -> CpicDriver.nativeCpic_coxread(conv, 0, data, three));
            refused("RflushCMRCV " + c, 1, () -> CpicDriver.nativeRflushCMRCV(conv, data, 1, three));
            refused("CMDEAL " + c, 1, () -> CpicDriver.nativeCMDEAL(conv));
            refused("CMCANCEL " + c, 1, () -> CpicDriver.nativeVUN_CMCANCEL(conv, 0));
            refused("CMKEEPALIVE " + c, -1, () -> CpicDriver.nativeVUN_CMKEEPALIVE(conv, 1));
            refused("CMSPLN " + c, 1, () -> CpicDriver.nativeCMSPLN(conv, "LU"));
            refused("CMACCPTP3 " + c, 1, () -> CpicDriver.nativeVUN_CMACCPTP3(conv, 1, 1));
            refused("CMLISTEN3 " + c, 1, () -> CpicDriver.nativeVUN_CMLISTEN3(conv));
            refused("SncMode " + c, 1, () -> CpicDriver.nativeSncMode(conv));
            refused("SncPartnerAclKey " + c, -1, () -> CpicDriver.nativeSncPartnerAclKey(conv, new byte[16]));
            Check.that(CpicDriver.nativeSncPartnerName(conv) == null, "SncPartnerName " + c);
        }
        for (int length : new int[] {-1, 17, Integer.MAX_VALUE, Integer.MIN_VALUE}) {
            refused("CMSEND length " + length, 1, () -> CpicDriver.nativeCMSEND(id, data, length));
        }
        for (int length : new int[] {17, Integer.MAX_VALUE}) {
            refused("RflushCMRCV length " + length, 1, () -> CpicDriver.nativeRflushCMRCV(id, data, length, three));
        }
        // A negative length goes to the receive, which knows no such conversation.
        for (int length : new int[] {-1, Integer.MIN_VALUE}) {
            refused("RflushCMRCV length " + length, 19, () -> CpicDriver.nativeRflushCMRCV(id, data, length, three));
        }
        refused("CMSEND null data", 1, () -> CpicDriver.nativeCMSEND(id, null, 0));
        refused("RflushCMRCV null buffer", 1, () -> CpicDriver.nativeRflushCMRCV(id, null, 0, three));
        refused("coxread null buffer", 1, () -> CpicDriver.nativeCpic_coxread(id, 0, null, three));
        for (int[] result : new int[][] {null, new int[0], new int[2]}) {
            String r = result == null ? "null" : result.length + "-element";
            refused("coxread " + r + " result", 1, () -> CpicDriver.nativeCpic_coxread(id, 0, data, result));
            refused("RflushCMRCV " + r + " result", 1, () -> CpicDriver.nativeRflushCMRCV(id, data, 1, result));
        }
        for (int[] one : new int[][] {null, new int[0]}) {
            String r = one == null ? "null" : "empty";
            refused("CMSETLOCALADDR " + r + " niRc", 1, () -> CpicDriver.nativeVUN_CMSETLOCALADDR("localhost", one));
            refused("CMREGTP3 " + r + " handle", 1, () -> CpicDriver.nativeVUN_CMREGTP3("TP", "127.0.0.1", "1", one,
                                                                                     null, null, (byte) 0, false));
            refused("CMGETNEXTHDL " + r + " handle", 1, () -> CpicDriver.nativeVUN_CMGETNEXTHDL(one));
        }
        refused("CMINIT4 qop 256", 1, () -> CpicDriver.nativeVUN_CMINIT4(id, "", "LU", "TP", "127.0.0.1", "1", "I", 0,
                                                                        0, 1, 256, null, "p:CN=x", null));
        refused("CMINIT4 null partner", 1, () -> CpicDriver.nativeVUN_CMINIT4(id, "", "LU", "TP", "127.0.0.1", "1", "I",
                                                                             0, 0, 1, 0, null, null, null));
        refused("CMINIT4 host of 1,025", 1, () -> CpicDriver.nativeVUN_CMINIT4(id, "", "LU", "TP", "h".repeat(1025), "1",
                                                                              "I", 0, 0, 0, 0, null, null, null));
        refused("CMSPLN of 2,048", 32, () -> CpicDriver.nativeCMSPLN(id, "L".repeat(2048)));
        refused("CMNOREGTP null TP", 1, () -> CpicDriver.nativeVUN_CMNOREGTP(null, "h", "s", new int[4]));
        byte[] fifteen = new byte[15];
        Arrays.fill(fifteen, (byte) 5);
        refused("CreateUUID 15 bytes", 6, () -> CpicDriver.nativeCreateUUID(fifteen));
        Check.that(Arrays.equals(fifteen, new byte[] {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}), "15 bytes kept");
        refused("CreateUUID null", 6, () -> CpicDriver.nativeCreateUUID(null));
        refused("CpicGetVersion null", 1, () -> CpicDriver.nativeCpicGetVersion(null));
        refused("SetCpicTrace null path", 1, () -> CpicDriver.nativeSetCpicTrace(1, null));
        refused("ChangeCpicTraceFile too long", 32, () -> CpicDriver.nativeChangeCpicTraceFile("f".repeat(2049)));
        Check.that(Arrays.equals(id, new byte[8]), "the id was never written");

        // Process settings: the call's own code for a value outside its range, 0 inside it.
        Check.equal(CpicDriver.nativeVUN_CMMAXCONV(1024000), 19, "CMMAXCONV above its limit");
        Check.equal(CpicDriver.nativeVUN_CMMAXCONV(300), 0, "CMMAXCONV 300");
        Check.equal(CpicDriver.nativeVUN_CMSETPING(0, 0, 9, 0), 19, "CMSETPING period 9");
        Check.equal(CpicDriver.nativeVUN_CMSETPING(0, 0, 60, -1), 19, "CMSETPING negative time-out");
        Check.equal(CpicDriver.nativeVUN_CMSETPING(0, 0, 60, 0), 0, "CMSETPING period 60");
        Check.equal(CpicDriver.nativeVUN_CMSETPING2(1, 1, 9, 60, 0), 19, "CMSETPING2 reply time-out 9");
        Check.equal(CpicDriver.nativeVUN_CMSETPING2(1, 1, 30, 60, 0), 0, "CMSETPING2 reply time-out 30");
        Check.equal(CpicDriver.nativeVUN_CMSETPING2(0, 0, 0, 60, 0), 0, "CMSETPING2 without pings");
        Check.equal(CpicDriver.nativeSetCpicTraceFileSize(0), 19, "trace file size 0");
        Check.equal(CpicDriver.nativeSetCpicTraceFileSize(2048), 19, "trace file size 2048");
        Check.equal(CpicDriver.nativeSetCpicTraceFileSize(2047), 0, "trace file size 2047");
        Check.equal(CpicDriver.nativeSetAcceptRemoteTrace(1), 0, "accept remote trace");
        Check.equal(CpicDriver.nativeSetAcceptRemoteTrace(0), 0, "refuse remote trace");
        Check.finish("DriverBadInputTest");
    }
}
