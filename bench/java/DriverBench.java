import com.vun.conn.rfc.driver.CpicDriver;

/**
 * The bridge's cost per call: nativeCMSEND and nativeCpic_coxread at 1 KB and 28,000 bytes against two anchors
 * with the same arguments in the same JVM, a native that does nothing and one that copies the same bytes with
 * region calls. The natives run from libvunhux3_bridge_bench.so, the real bridge with its send and receive calls
 * answered at once (bench/driver/bridge_fake.cpp), so only the bridge is measured. Each row: warm-up, then the
 * best of seven runs of 200,000 calls. Aim: within 1.2x of the region-copy anchor.
 *
 * Run: java -Djava.library.path=BUILD/bench -cp BUILD/java/classes:BUILD/bench/java DriverBench
 */
public final class DriverBench {
    private DriverBench() {}

    static final class Anchors {
        private Anchors() {}

        static native int emptySend(byte[] conv, byte[] data, int length);

        static native int regionSend(byte[] conv, byte[] data, int length);

        static native int emptyRead(byte[] conv, int timeout, byte[] buffer, int[] result);

        static native int regionRead(byte[] conv, int timeout, byte[] buffer, int[] result);
    }

    interface Call {
        int run();
    }

    static final int CALLS = 200_000;

    static double nsPerCall(Call call) {
        return nsPerCall(call, CALLS);
    }

    /** A warm-up of n calls, then the best of seven runs of n calls: nanoseconds a call. */
    static double nsPerCall(Call call, int n) {
        for (int i = 0; i < n; i++) call.run();
        long best = Long.MAX_VALUE;
        for (int r = 0; r < 7; r++) {
            long t = System.nanoTime();
            int sum = 0;
            for (int i = 0; i < n; i++) sum += call.run();
            best = Math.min(best, System.nanoTime() - t);
            if (sum == -1) System.out.println();
        }
        return (double) best / n;
    }

    static void row(String name, Call bridge, Call empty, Call region) {
        double b = nsPerCall(bridge);
        double e = nsPerCall(empty);
        double c = nsPerCall(region);
        System.out.printf("%-28s bridge %7.1f ns  empty %6.1f ns  region copy %7.1f ns  bridge/region %.2fx%n", name,
                          b, e, c, b / c);
    }

    public static void main(String[] args) {
        System.loadLibrary("vunhux3_bridge_bench");
        byte[] conv = new byte[8];
        int[] result = new int[3];
        for (int size : new int[] {1024, 28000}) {
            byte[] data = new byte[size];
            row("nativeCMSEND " + size, () -> CpicDriver.nativeCMSEND(conv, data, size),
                () -> Anchors.emptySend(conv, data, size), () -> Anchors.regionSend(conv, data, size));
            row("nativeCpic_coxread " + size, () -> CpicDriver.nativeCpic_coxread(conv, 0, data, result),
                () -> Anchors.emptyRead(conv, 0, data, result), () -> Anchors.regionRead(conv, 0, data, result));
        }
    }
}
