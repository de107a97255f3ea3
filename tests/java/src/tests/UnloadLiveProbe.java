package tests;

import com.vun.conn.rfc.driver.CpicDriver;
import com.vun.conn.rfc.driver.LG;
import com.vun.i18n.cp.ConverterJNI;
import java.nio.file.Path;
import java.util.Arrays;

/**
 * Runs inside a throw-away class loader on a thread that outlives it: loads the library and calls natives of
 * several layers, so that the thread holds per-thread records of each: a trace file, a conversion, a
 * logon-group lookup through the admin codec, the ACL key of a name through the SNC layer and a conversation.
 */
public final class UnloadLiveProbe {
    private UnloadLiveProbe() {}

    static char[] cp(String code) { return code.toCharArray(); }

    /** Null when every call did what it should, else what failed. */
    public static String run(String workDir) throws Exception {
        System.loadLibrary("vunhux3");
        if (CpicDriver.INIT() != 0) return "INIT";
        String trace = Path.of(workDir, "unload_live.trc").toString();
        if (CpicDriver.nativeSetCpicTrace(1, trace) != 0) return "trace on";

        int[] rc = {-1, -1};
        byte[] toLatin = ConverterJNI.ConvertInit(cp("4103"), cp("1100"), true, rc);
        if (rc[0] != 0) return "converter to 1100 rc " + Arrays.toString(rc);
        byte[] latin = ConverterJNI.ConvertCToX(toLatin, "unload \u00e9", rc);
        if (rc[0] != 0 || latin == null || latin.length != 8 || latin[7] != (byte) 0xE9)
            return "conversion to 1100 rc " + Arrays.toString(rc);
        byte[] fromLatin = ConverterJNI.ConvertInit(cp("1100"), cp("4103"), true, rc);
        if (rc[0] != 0) return "converter from 1100 rc " + Arrays.toString(rc);
        String back = ConverterJNI.ConvertXToC(fromLatin, latin, rc);
        if (!"unload \u00e9".equals(back)) return "conversion back: " + back;
        ConverterJNI.ConvertFinish(toLatin);
        ConverterJNI.ConvertFinish(fromLatin);

        try (Gateway gw = new Gateway(); MessageServer ms = new MessageServer()) {
            String serv = Integer.toString(ms.port);
            ms.command("set",
                "\"servers\": [{\"name\": \"app_unload\", \"host\": \"localhost\", \"serv\": "
                    + "\"vunsrv\", \"msgtypes\": 1, \"ipv4\": \"127.0.0.1\", \"servno\": " + (gw.port - 100) + "}]");
            ms.command("storage",
                "\"intg\": [[\"app_unload\", [0,0,0,0,0,0,0,0,1073741824,0]]], \"groups\": "
                    + "[{\"name\": \"UNLOAD\", \"id\": 2, \"type\": 201, \"port\": 3201, "
                    + "\"logon_reread\": 100}]");
            byte[] host = new byte[1024];
            int[] port = new int[1];
            int lg = LG.nativeGet_MS_Host("UNLOAD", "127.0.0.1", serv, host, port);
            if (lg != 0 || port[0] != gw.port) return "logon group rc " + lg + ", port " + port[0];

            byte[] conv = new byte[8];
            String gwserv = Integer.toString(gw.port);
            int init = CpicDriver.nativeVUN_CMINIT4(conv, "", "LU", "UNLOADTP", "127.0.0.1", gwserv, "I", 0, 0, 0, 0,
                                                    null, null, null);
            if (init != 0) return "conversation init " + init;
            if (CpicDriver.nativeCMALLC(conv) != 0) return "allocate";
            if (CpicDriver.nativeCMDEAL(conv) != 0) return "deallocate";
        }

        byte[] key = new byte[256];
        int[] keyLength = new int[1];
        int snc =
            CpicDriver.CMNAMETOACLKEY("libgssapi_krb5.so.2", "p:unload@UNLOAD.TEST", key, key.length, keyLength, 0);
        if (snc != 0 || keyLength[0] <= 0) return "ACL key of a name rc " + snc;

        if (CpicDriver.nativeSetCpicTrace(0, trace) != 0) return "trace off";
        return null;
    }
}
