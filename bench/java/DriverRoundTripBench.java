import com.vun.conn.rfc.driver.CpicDriver;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Send-and-receive round trips through the test gateway's relay: a Java client and registered server on the
 * natives, then, in the same run and through the same gateway, the C++ peer (bench/driver/cpic_roundtrip_peer.cpp)
 * doing the same on the CPI-C library directly. Median of 2,000 round trips after 200 of warm-up, at 1 KB and
 * 28,000 bytes. Aim: Java adds at most 10%.
 *
 * Run: java -Djava.library.path=BUILD/src -Dvun.source=SOURCE -Dvun.peer=BUILD/bench/cpic_roundtrip_peer
 * -cp BUILD/java/classes:BUILD/bench/java DriverRoundTripBench
 */
public final class DriverRoundTripBench {
    private DriverRoundTripBench() {}

    static final int COUNT = 2000;
    static final int WARM_UP = 200;

    static byte[] receiveTurn(byte[] conv, byte[] buffer, int[] result) {
        java.io.ByteArrayOutputStream all = new java.io.ByteArrayOutputStream();
        for (;;) {
            if (CpicDriver.nativeCpic_coxread(conv, 0, buffer, result) != 0) return null;
            all.write(buffer, 0, result[2]);
            if (result[1] == 1) return all.toByteArray();
        }
    }

    static boolean waitFor(int handle) {
        int[] next = new int[1];
        for (int round = 0; round < 200; round++) {
            if (CpicDriver.nativeVUN_CMLISTEN(200) != 0) continue;
            for (next[0] = 0; next[0] != -1;) {
                if (CpicDriver.nativeVUN_CMGETNEXTHDL(next) != 0) return false;
                if (next[0] == handle) return true;
            }
        }
        return false;
    }

    static double java(String port, String tp, int size) throws Exception {
        int[] handle = {-1};
        if (CpicDriver.nativeVUN_CMREGTP3(tp, "127.0.0.1", port, handle, null, null, (byte) 0, false) != 0) {
            throw new IllegalStateException("register");
        }
        Thread server = new Thread(() -> {
            byte[] conv = new byte[8];
            byte[] buffer = new byte[28000];
            int[] result = new int[3];
            if (CpicDriver.nativeVUN_CMACCPTP3(conv, handle[0], -2) != 0 || !waitFor(handle[0])
                || CpicDriver.nativeVUN_CMACCPTP3(conv, handle[0], 10) != 0) {
                return;
            }
            for (byte[] request = receiveTurn(conv, buffer, result); request != null;
                 request = receiveTurn(conv, buffer, result)) {
                if (CpicDriver.nativeCMSEND(conv, request, request.length) != 0
                    || CpicDriver.nativeVUN_CMLISTEN3(conv) != 0 || !waitFor(handle[0])) {
                    return;
                }
            }
        });
        server.start();
        byte[] conv = new byte[8];
        if (CpicDriver.nativeVUN_CMINIT4(conv, "", "LU", tp, "127.0.0.1", port, "I", 0, 0, 0, 0, null, null, null) != 0
            || CpicDriver.nativeCMALLC(conv) != 0) {
            throw new IllegalStateException("client");
        }
        byte[] request = new byte[size];
        Arrays.fill(request, (byte) 0x5A);
        byte[] buffer = new byte[28000];
        int[] result = new int[3];
        double[] times = new double[COUNT];
        for (int i = 0; i < WARM_UP + COUNT; i++) {
            long t0 = System.nanoTime();
            if (CpicDriver.nativeCMSEND(conv, request, size) != 0) throw new IllegalStateException("send");
            byte[] answer = receiveTurn(conv, buffer, result);
            if (answer == null || !Arrays.equals(answer, request)) throw new IllegalStateException("answer");
            if (i >= WARM_UP) times[i - WARM_UP] = (System.nanoTime() - t0) / 1e3;
        }
        CpicDriver.nativeCMDEAL(conv);
        server.join();
        CpicDriver.nativeVUN_CMUNREGTP3(handle[0]);
        Arrays.sort(times);
        return times[COUNT / 2];
    }

    static double cpp(String port, String tp, int size) throws Exception {
        Process p = new ProcessBuilder(System.getProperty("vun.peer"), port, tp, Integer.toString(size),
                                       Integer.toString(COUNT))
                        .redirectError(ProcessBuilder.Redirect.INHERIT)
                        .start();
        String line = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        if (p.waitFor() != 0 || !line.startsWith("cpp ")) throw new IllegalStateException("peer: " + line);
        return Double.parseDouble(line.split(" ")[2]);
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");
        if (CpicDriver.INIT() != 0) throw new IllegalStateException("INIT");
        Process gw = new ProcessBuilder("python3", System.getProperty("vun.source") + "/tests/peers/testgw/testgw.py")
                         .redirectError(ProcessBuilder.Redirect.INHERIT)
                         .start();
        BufferedReader out = new BufferedReader(new InputStreamReader(gw.getInputStream(), StandardCharsets.UTF_8));
        Matcher m = Pattern.compile("\"tcp4\": (\\d+)").matcher(out.readLine());
        if (!m.find()) throw new IllegalStateException("gateway");
        String port = m.group(1);
        Writer in = new OutputStreamWriter(gw.getOutputStream(), StandardCharsets.UTF_8);
        in.write("{\"cmd\": \"set\", \"relay\": true, \"id\": 1}\n");
        in.flush();
        out.readLine();
        for (int size : new int[] {1024, 28000}) {
            double j = java(port, "JAVARTT" + size, size);
            double c = cpp(port, "CPPRTT" + size, size);
            System.out.printf("round trip %6d bytes: Java %8.1f us  C++ %8.1f us  Java/C++ %.2fx%n", size, j, c, j / c);
        }
        gw.destroy();
    }
}
