package tests;

import com.vun.conn.rfc.driver.CpicDriver;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.stream.Stream;

/**
 * Run by DriverInitTest in an empty working directory, without a load-time trace: the trace-level bit of value 4
 * opens the bridge's own file there, and the levels reach the real CPI-C trace.
 */
public final class DriverTraceBitChild {
    private DriverTraceBitChild() {}

    static final Path OWN = Path.of("dev_hux_native.trc").toAbsolutePath();
    static final String REFUSED_20 =
        "DORU> Java_com_vun_conn_rfc_driver_CpicDriver_nativeChangeCpicTraceLevel VUN_CMCHANGETRACELEVEL returned 20";
    static final String NO_ID = "DORU> Java_com_vun_conn_rfc_driver_CpicDriver_nativeCMALLC conv_id == NULL";

    static boolean heldOpen() throws IOException {
        try (Stream<Path> fds = Files.list(Path.of("/proc/self/fd"))) {
            return fds.anyMatch(fd -> {
                try {
                    return Files.readSymbolicLink(fd).equals(OWN);
                } catch (IOException | UnsupportedOperationException e) {
                    return false;
                }
            });
        }
    }

    static String own() throws IOException {
        return Files.readString(OWN, StandardCharsets.ISO_8859_1);
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");
        Check.equal(CpicDriver.INIT(), 0, "INIT");

        // No CPI-C trace file: CPI-C refuses level 2 with 20, and the new own file carries the refusal.
        Check.equal(CpicDriver.nativeChangeCpicTraceLevel(6), 20, "level 6 without a CPI-C file");
        Check.that(heldOpen(), "own file open after level 6");
        Check.equal(CpicDriver.nativeChangeCpicTraceLevel(6), 20, "level 6 again");
        Check.equal(CpicDriver.nativeCMALLC(null), 1, "refused id while the own file is open");
        // The other trace natives' refusals by CPI-C go there too while no CPI-C trace runs.
        Check.equal(CpicDriver.nativeGetCpicTrace(), 20, "CPI-C level before a CPI-C trace");
        Check.equal(CpicDriver.nativeChangeCpicTraceFile("other.trc"), 20, "file change before a CPI-C trace");
        // Without the bit the file is closed before CPI-C answers, so this refusal is no longer written.
        Check.equal(CpicDriver.nativeChangeCpicTraceLevel(2), 20, "level 2 closes the own file");
        Check.that(!heldOpen(), "own file closed after level 2");
        Check.equal(CpicDriver.nativeCMALLC(null), 1, "refused id after the close");
        String first = own();
        Check.equal(DriverInitTest.count(first, REFUSED_20), 2, "refusals in the own file: " + first);
        Check.equal(DriverInitTest.count(first, NO_ID), 1, "refused ids in the own file: " + first);
        for (String line : new String[] {"nativeGetCpicTrace VUN_CMGETTRACE returned 20",
                                         "nativeChangeCpicTraceFile VUN_CMCHANGETRACEFILE returned 20"}) {
            Check.equal(DriverInitTest.count(first, "DORU> Java_com_vun_conn_rfc_driver_CpicDriver_" + line), 1,
                        line + " in the own file: " + first);
        }

        // With a CPI-C trace file the level reaches CPI-C: 9 as it is (refused), 7 as 3.
        Check.equal(CpicDriver.nativeSetCpicTrace(1, "cpic.trc"), 0, "CPI-C trace at level 1");
        Check.equal(CpicDriver.nativeGetCpicTrace(), 1, "CPI-C level 1");
        Check.equal(CpicDriver.nativeChangeCpicTraceLevel(9), 19, "level 9");
        Check.equal(CpicDriver.nativeGetCpicTrace(), 1, "CPI-C level after 9");
        Check.equal(CpicDriver.nativeChangeCpicTraceLevel(7), 0, "level 7");
        Check.equal(CpicDriver.nativeGetCpicTrace(), 3, "CPI-C level after 7");
        Check.that(heldOpen(), "own file open again after level 7");
        Check.equal(CpicDriver.nativeCMALLC(null), 1, "refused id in the emptied own file");
        Check.equal(CpicDriver.nativeChangeCpicTraceLevel(3), 0, "level 3 closes the own file again");
        Check.that(!heldOpen(), "own file closed after level 3");
        Check.equal(CpicDriver.nativeGetCpicTrace(), 3, "CPI-C level after 3");
        String second = own();
        Check.equal(DriverInitTest.count(second, REFUSED_20), 0, "the reopened file starts empty: " + second);
        Check.equal(DriverInitTest.count(second, NO_ID), 1, "refused ids in the reopened file: " + second);
        Check.that(Files.isRegularFile(Path.of("cpic.trc")), "CPI-C trace file beside it");
        Check.finish("DriverTraceBitChild");
    }
}
