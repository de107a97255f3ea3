package demo;

import java.nio.charset.StandardCharsets;
import java.util.SplittableRandom;

/**
 * The requests the demo sends: sizes spread evenly on a log scale from 100 bytes to 1 MiB, every third one a
 * table of fixed-width records (which compresses well), the rest random bytes (which does not). Seeded, so every
 * run sends the same mix.
 */
final class Payloads {
    static final int MIN = 100;
    static final int MAX = 1 << 20;
    /** From this size on a payload counts as large and travels compressed. */
    static final int LARGE = 64 * 1024;

    private Payloads() {}

    /** Payload i of the mix, made when it is needed. */
    static byte[] get(int i, long seed) {
        SplittableRandom rng = new SplittableRandom(seed + 0x9E3779B97F4A7C15L * i);
        double span = Math.log((double) MAX / MIN);
        int size = (int) Math.min(MAX, Math.round(MIN * Math.exp(rng.nextDouble() * span)));
        return i % 3 == 0 ? table(size, rng) : random(size, rng);
    }

    static byte[] random(int size, SplittableRandom rng) {
        byte[] b = new byte[size];
        for (int i = 0; i < size; i++) b[i] = (byte) rng.nextInt(256);
        return b;
    }

    /** Rows of a customer table: number, name, city, amount, status, each field padded to its width. */
    static byte[] table(int size, SplittableRandom rng) {
        String[] names = {"MUELLER", "SCHMIDT", "NOVAK", "ROSSI", "GARCIA", "TANAKA", "IVANOVA", "DUBOIS"};
        String[] cities = {"BERGEN", "PRAGUE", "TURIN", "SEVILLE", "OSAKA", "KAZAN", "LYON", "LINZ"};
        StringBuilder rows = new StringBuilder(size + 80);
        for (long row = 1; rows.length() < size; row++) {
            rows.append(String.format("%010d%-12s%-12s%12.2f%-4s", row, names[rng.nextInt(names.length)],
                                      cities[rng.nextInt(cities.length)], rng.nextInt(1_000_000) / 100.0,
                                      rng.nextInt(10) == 0 ? "HOLD" : "OPEN"));
        }
        byte[] b = rows.toString().getBytes(StandardCharsets.US_ASCII);
        return java.util.Arrays.copyOf(b, size);
    }
}
