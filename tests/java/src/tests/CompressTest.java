package tests;

import com.vun.conn.rfc.engine.Compress;
import java.io.ByteArrayOutputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.zip.CRC32;
import java.util.zip.Inflater;

/**
 * The Compress natives in a real JVM: handles, stream starts, every corpus through the main road's chunking
 * with LZH, LZC and CRC block mode, checked by the JDK's inflater and CRC-32 and by compress(1) and gzip; bad
 * arguments interleaved with valid streams; threads.
 */
public final class CompressTest {
    static final int C_IN = 4128;
    static final int C_OUT = 2080;
    static final int D_IN = 2080;
    static final int D_OUT = 4128;
    static final int LZH = 0x02 | (2 << 4);
    static final int START = 0x01;
    static final int CRC = 0x08;

    /** A stream hook: called before each valid call with the arrays it uses. */
    interface Meddler {
        void before(int handle, byte[] in, byte[] out, int[] res);
    }

    /**
     * Compresses with the main road's chunking: 4,128 in, 2,080 out per call. options 0 starts LZH level 2
     * through CsRInitCompress, anything else through CsRCompress. off shifts the ranges inside the arrays.
     */
    static byte[] compress(byte[] data, int options, int off, Meddler meddler) {
        int h = Compress.CsRGetHandle();
        Check.that(h >= 302 && h <= 1299, "handle " + h);
        ByteArrayOutputStream s = new ByteArrayOutputStream();
        byte[] in = new byte[C_IN];
        byte[] out = new byte[C_OUT + 10];
        int[] res = new int[3];
        boolean first = options != 0;
        if (options == 0) {
            byte[] head = new byte[8];
            Check.equal(Compress.CsRInitCompress(h, head, data.length, 0), 0, "CsRInitCompress");
            s.writeBytes(head);
        }
        int pos = 0;
        for (int calls = 0;; calls++) {
            int n = Math.min(C_IN - off, data.length - pos);
            System.arraycopy(data, pos, in, off, n);
            if (meddler != null) meddler.before(h, in, out, res);
            int rc = Compress.CsRCompress(h, data.length, in, off, n, out, off, C_OUT - off, first ? options : 0, res);
            first = false;
            if (rc != 0 || res[2] < 0 || calls > 10 * data.length + 100) {
                Check.that(false, "compress call " + calls + ": " + rc + ", result " + res[2]);
                break;
            }
            pos += res[0];
            s.write(out, off, res[1]);
            if (res[2] == 1) break;
        }
        Compress.CsRCloseHandle(h);
        return s.toByteArray();
    }

    /** Decompresses with the main road's chunking: 2,080 in, 4,128 out per call. */
    static byte[] decompress(byte[] s, int off, Meddler meddler) {
        int h = Compress.CsRGetHandle();
        ByteArrayOutputStream data = new ByteArrayOutputStream();
        Check.equal(Compress.CsRInitDecompress(h, Arrays.copyOf(s, 8)), 0, "CsRInitDecompress");
        byte[] in = new byte[D_IN];
        byte[] out = new byte[D_OUT];
        int[] res = new int[3];
        int pos = 8;
        for (int calls = 0;; calls++) {
            int n = Math.min(D_IN - off, s.length - pos);
            System.arraycopy(s, pos, in, off, n);
            if (meddler != null) meddler.before(h, in, out, res);
            int rc = Compress.CsRDecompress(h, in, off, n, out, D_OUT, 0, res);
            if (rc != 0 || res[2] < 0 || calls > 10 * s.length + 100) {
                Check.that(false, "decompress call " + calls + ": " + rc + ", result " + res[2]);
                break;
            }
            pos += res[0];
            data.write(out, 0, res[1]);
            if (res[2] == 1) break;
        }
        Compress.CsRCloseHandle(h);
        return data.toByteArray();
    }

    /** The deflate data of an LZH stream: its bits from byte 8 on, the preamble bits shifted out. */
    static byte[] deflateBits(byte[] s) {
        int skip = 2 + (s[8] & 3);
        byte[] t = new byte[s.length - 8];
        for (int i = 8; i < s.length; i++) {
            int next = i + 1 < s.length ? s[i + 1] & 0xFF : 0;
            t[i - 8] = (byte) (((s[i] & 0xFF) >>> skip) | (next << (8 - skip)));
        }
        return t;
    }

    /** The JDK's raw inflater on an LZH stream; the bytes the deflate data took go to used[0]. */
    static byte[] inflate(byte[] s, int length, int[] used) throws Exception {
        byte[] t = deflateBits(s);
        Inflater z = new Inflater(true);
        z.setInput(t);
        byte[] out = new byte[length + 1];
        int n = 0;
        while (!z.finished() && n < out.length) {
            int k = z.inflate(out, n, out.length - n);
            if (k == 0 && (z.needsInput() || z.needsDictionary())) break;
            n += k;
        }
        Check.that(z.finished(), "inflater reached the end");
        used[0] = t.length - z.getRemaining();
        z.end();
        return Arrays.copyOf(out, n);
    }

    /** gzip -dc on an LZH stream re-wrapped as a gzip member: header, deflate data, CRC-32 and length. */
    static void gzipTool(byte[] s, byte[] data, int used, Path dir, String what) throws Exception {
        ByteArrayOutputStream gz = new ByteArrayOutputStream();
        gz.writeBytes(new byte[] {0x1F, (byte) 0x8B, 8, 0, 0, 0, 0, 0, 0, 3});
        gz.write(deflateBits(s), 0, used);
        CRC32 crc = new CRC32();
        crc.update(data);
        for (long v : new long[] {crc.getValue(), data.length}) {
            for (int i = 0; i < 4; i++) gz.write((int) (v >>> (8 * i)));
        }
        Path file = dir.resolve("stream.gz");
        Path plain = dir.resolve("stream.out");
        Files.write(file, gz.toByteArray());
        int rc = Check.run(plain, "gzip", "-dc", file.toString());
        Check.that(rc == 0 && Arrays.equals(Files.readAllBytes(plain), data), what + ": gzip -dc");
    }

    static int le(byte[] b, int p) {
        return (b[p] & 0xFF) | (b[p + 1] & 0xFF) << 8 | (b[p + 2] & 0xFF) << 16 | (b[p + 3] & 0xFF) << 24;
    }

    /** Takes a CRC block stream apart with the JDK's CRC-32: the plain stream inside, or null. */
    static byte[] deframe(byte[] s, byte[] original) {
        ByteArrayOutputStream plain = new ByteArrayOutputStream();
        plain.write(s, 0, 8);
        CRC32 running = new CRC32();
        running.update(s, 0, 8);
        int pos = 8;
        while (s.length - pos > 8) {
            int len = le(s, pos);
            int want = le(s, pos + 4);
            if (len <= 0 || pos + 8 + len > s.length) return null;
            running.update(s, pos + 8, len);
            if ((int) ~running.getValue() != want) return null;
            plain.write(s, pos + 8, len);
            pos += 8 + len;
        }
        if (s.length - pos != 8) return null;
        CRC32 whole = new CRC32();
        whole.update(original);
        if (le(s, pos) != original.length || le(s, pos + 4) != (int) ~whole.getValue()) return null;
        return plain.toByteArray();
    }

    /** compress -d and gzip -dc on an LZC stream without its 5-byte prefix. */
    static void lzcTools(byte[] s, byte[] data, Path dir, String what) throws Exception {
        Path z = dir.resolve("stream.Z");
        Path plain = dir.resolve("stream.out");
        Files.write(z, Arrays.copyOfRange(s, 5, s.length));
        for (String tool : new String[] {"compress -d -c", "gzip -dc"}) {
            String[] cmd = (tool + " " + z).split(" ");
            int rc = Check.run(plain, cmd);
            Check.that(rc == 0 && Arrays.equals(Files.readAllBytes(plain), data), what + ": " + tool);
        }
    }

    static void firstHandles() {
        Check.equal(Compress.CsRGetHandle(), 302, "first handle of the process");
        int last = 302;
        for (int i = 1; i < 998; i++) last = Compress.CsRGetHandle();
        Check.equal(last, 1299, "the 998th handle");
        Check.equal(Compress.CsRGetHandle(), -85, "no free handle");
        for (int h = 302; h <= 1299; h++) Compress.CsRCloseHandle(h);
        // Closing twice, or outside the range, does nothing.
        int a = Compress.CsRGetHandle();
        int b = Compress.CsRGetHandle();
        Compress.CsRCloseHandle(a);
        Compress.CsRCloseHandle(a);
        Compress.CsRCloseHandle(299);
        Compress.CsRCloseHandle(1300);
        Compress.CsRCloseHandle(Integer.MIN_VALUE);
        Check.equal(Compress.CsRInitCompress(b, new byte[8], 10, 0), 0, "the other handle lives on");
        Check.equal(Compress.CsRGetHandle(), a, "the closed handle is the lowest free one");
        Compress.CsRCloseHandle(a);
        Compress.CsRCloseHandle(b);
    }

    static void starts() {
        int h = Compress.CsRGetHandle();
        byte[] out = new byte[16];
        Arrays.fill(out, (byte) 0x77);
        Check.equal(Compress.CsRInitCompress(h, out, 1000, 0), 0, "start with 1,000");
        byte[] want = {(byte) 0xE8, 0x03, 0x00, 0x00, 0x12, 0x1F, (byte) 0x9D, 0x02};
        Check.bytes(out, 0, want, 0, 8, "header of a 1,000-byte LZH stream");
        for (int i = 8; i < 16; i++) Check.equal(out[i], 0x77, "byte " + i + " kept");
        Check.equal(Compress.CsRInitCompress(h, null, 1000, 0), 1, "null out");
        Check.equal(Compress.CsRInitCompress(h, out, -1, 0), -13, "stream length -1");
        Compress.CsRCloseHandle(h);

        // A header array too short starts nothing: the next call finds no stream.
        h = Compress.CsRGetHandle();
        byte[] seven = new byte[7];
        Check.equal(Compress.CsRInitCompress(h, seven, 1000, 0), 1, "7-byte out");
        Check.equal(seven[0], 0, "nothing written");
        int[] res = new int[3];
        Check.equal(Compress.CsRCompress(h, 1000, new byte[10], 0, 10, new byte[100], 0, 100, 0, res), 0, "call");
        Check.equal(res[2], -71, "no stream was started");
        Compress.CsRCloseHandle(h);

        h = Compress.CsRGetHandle();
        byte[] bad = {(byte) 0xE8, 0x03, 0, 0, 0x12, 0x1F, (byte) 0x9E, 0x02};
        Check.equal(Compress.CsRInitDecompress(h, bad), -50, "bytes 5 and 6 not 1F 9D");
        Check.equal(Compress.CsRInitDecompress(h, null), -1, "null header");
        Check.equal(Compress.CsRInitDecompress(h, new byte[7]), -1, "7-byte header");
        Compress.CsRCloseHandle(h);
    }

    /** Out length 0 after an output-full result: -2 for LZH, -10 for LZC. */
    static void zeroOutAfterFull() {
        byte[] data = Check.text(20000, 12);
        for (int options : new int[] {0, START}) {
            byte[] s = compress(data, options, 0, null);
            int h = Compress.CsRGetHandle();
            Compress.CsRInitDecompress(h, Arrays.copyOf(s, 8));
            byte[] in = Arrays.copyOfRange(s, 8, Math.min(s.length, 8 + D_IN));
            byte[] out = new byte[D_OUT];
            int[] res = new int[3];
            Check.equal(Compress.CsRDecompress(h, in, 0, in.length, out, 100, 0, res), 0, "small out");
            Check.equal(res[2], 2, "output full");
            Check.equal(Compress.CsRDecompress(h, in, res[0], in.length - res[0], out, 0, 0, res), 0, "out length 0");
            Check.equal(res[2], options == 0 ? -2 : -10, "out length 0 after output full");
            Compress.CsRCloseHandle(h);
        }
    }

    static void streams(Path dir) throws Exception {
        List<byte[]> corpora = Check.corpora();
        int[] optionSets = {0, START, START | LZH | CRC, START | CRC};
        String[] names = {"LZH", "LZC", "LZH blocks", "LZC blocks"};
        for (int ci = 0; ci < corpora.size(); ci++) {
            byte[] data = corpora.get(ci);
            if (data.length > 1200000) data = Arrays.copyOf(data, 1200000);
            for (int o = 0; o < optionSets.length; o++) {
                String what = names[o] + " of corpus " + ci;
                int off = (ci + o) % 3 == 0 ? 0 : 17 * o;
                if (data.length == 0 && (optionSets[o] & 0x02) == 0 && optionSets[o] != 0) {
                    // LZC streams hold at least one byte.
                    int h = Compress.CsRGetHandle();
                    int[] res = new int[3];
                    Compress.CsRCompress(h, 0, new byte[1], 0, 0, new byte[C_OUT], 0, C_OUT, optionSets[o], res);
                    Check.equal(res[2], -13, what + ": empty LZC stream");
                    Compress.CsRCloseHandle(h);
                    continue;
                }
                byte[] s = compress(data, optionSets[o], off, null);
                Check.that(Arrays.equals(decompress(s, off, null), data), what + ": natives give the data back");
                byte[] plain = s;
                if ((optionSets[o] & CRC) != 0) {
                    plain = deframe(s, data);
                    Check.that(plain != null, what + ": blocks and CRCs");
                    if (plain == null) continue;
                }
                if ((optionSets[o] & 0x02) != 0 || optionSets[o] == 0) {
                    int[] used = new int[1];
                    Check.that(Arrays.equals(inflate(plain, data.length, used), data), what + ": JDK inflater");
                    gzipTool(plain, data, used[0], dir, what);
                } else {
                    lzcTools(plain, data, dir, what);
                }
            }
        }
    }

    /** Refused calls between valid ones: each returns -1, writes nothing, and the stream goes on. */
    static void badCallsInterleaved() {
        Random rng = new Random(77);
        byte[] data = Check.text(200000, 13);
        int[] counts = new int[1];
        Meddler compressMeddler = (h, in, out, res) -> {
            for (int k = 0; k < 3; k++) {
                byte[] outBefore = out.clone();
                int[] resBefore = res.clone();
                int rc = badCompress(rng, h, in, out, res);
                Check.equal(rc, -1, "refused compress call");
                Check.that(Arrays.equals(out, outBefore) && Arrays.equals(res, resBefore), "refusal wrote nothing");
                counts[0]++;
            }
        };
        byte[] s = compress(data, START | LZH, 0, compressMeddler);
        Meddler decompressMeddler = (h, in, out, res) -> {
            for (int k = 0; k < 3; k++) {
                byte[] outBefore = out.clone();
                int[] resBefore = res.clone();
                int rc = badDecompress(rng, h, in, out, res);
                Check.equal(rc, -1, "refused decompress call");
                Check.that(Arrays.equals(out, outBefore) && Arrays.equals(res, resBefore), "refusal wrote nothing");
                counts[0]++;
            }
        };
        Check.that(Arrays.equals(decompress(s, 0, decompressMeddler), data), "stream with refused calls decodes");
        Check.that(counts[0] > 100, "refused calls made");
    }

    static int badCompress(Random rng, int h, byte[] in, byte[] out, int[] res) {
        int len = data(rng);
        switch (rng.nextInt(12)) {
            case 0: return Compress.CsRCompress(h, 1, null, 0, 10, out, 0, 10, 0, res);
            case 1: return Compress.CsRCompress(h, 1, in, 0, 10, null, 0, 10, 0, res);
            case 2: return Compress.CsRCompress(h, 1, in, 0, 10, out, 0, 10, 0, null);
            case 3: return Compress.CsRCompress(h, 1, in, 0, 10, out, 0, 10, 0, new int[2]);
            case 4: return Compress.CsRCompress(h, 1, in, -1, 10, out, 0, 10, 0, res);
            case 5: return Compress.CsRCompress(h, 1, in, 0, -len, out, 0, 10, 0, res);
            case 6: return Compress.CsRCompress(h, 1, in, C_IN - len + 1, len, out, 0, 10, 0, res);
            case 7: return Compress.CsRCompress(h, 1, in, Integer.MAX_VALUE, len, out, 0, 10, 0, res);
            case 8: return Compress.CsRCompress(h, 1, in, 0, 10, out, -len, 10, 0, res);
            case 9: return Compress.CsRCompress(h, 1, in, 0, 10, out, 0, C_OUT + 1, 0, res);
            case 10: return Compress.CsRCompress(h, 1, in, 0, 10, out, len, Integer.MAX_VALUE - len + 1, 0, res);
            default: return Compress.CsRCompress(h, 1, new byte[5], 0, 6, out, 0, 10, 0, res);
        }
    }

    static int badDecompress(Random rng, int h, byte[] in, byte[] out, int[] res) {
        int len = data(rng);
        switch (rng.nextInt(11)) {
            case 0: return Compress.CsRDecompress(h, null, 0, 10, out, 10, 0, res);
            case 1: return Compress.CsRDecompress(h, in, 0, 10, null, 10, 0, res);
            case 2: return Compress.CsRDecompress(h, in, 0, 10, out, 10, 0, null);
            case 3: return Compress.CsRDecompress(h, in, 0, 10, out, 10, 0, new int[1]);
            case 4: return Compress.CsRDecompress(h, in, -len, 10, out, 10, 0, res);
            case 5: return Compress.CsRDecompress(h, in, 0, -1, out, 10, 0, res);
            case 6: return Compress.CsRDecompress(h, in, D_IN - len + 1, len, out, 10, 0, res);
            case 7: return Compress.CsRDecompress(h, in, len, Integer.MAX_VALUE, out, 10, 0, res);
            case 8: return Compress.CsRDecompress(h, in, 0, 10, out, -len, 0, res);
            case 9: return Compress.CsRDecompress(h, in, 0, 10, out, D_OUT + 1, 0, res);
            default: return Compress.CsRDecompress(h, in, 0, 10, new byte[9], 10, 0, res);
        }
    }

    static int data(Random rng) {
        return 1 + rng.nextInt(2000);
    }

    /** The limits at the limit and one past it. */
    static void limits() {
        int h = Compress.CsRGetHandle();
        int[] res = new int[3];
        byte[] big = new byte[C_IN + 100];
        byte[] out = new byte[C_OUT + 100];
        Check.equal(Compress.CsRInitCompress(h, new byte[8], C_IN + 1, 0), 0, "start");
        Check.equal(Compress.CsRCompress(h, C_IN + 1, big, 0, C_IN + 1, out, 0, C_OUT, 0, res), -1, "4,129 in");
        Check.equal(Compress.CsRCompress(h, C_IN + 1, big, 1, C_IN, out, 0, C_OUT, 0, res), -1, "1 + 4,128 in");
        Check.equal(Compress.CsRCompress(h, C_IN + 1, big, 0, C_IN, out, 0, C_OUT + 1, 0, res), -1, "2,081 out");
        Check.equal(Compress.CsRCompress(h, C_IN + 1, big, 0, C_IN, out, 1, C_OUT, 0, res), -1, "1 + 2,080 out");
        Check.equal(Compress.CsRCompress(h, C_IN + 1, big, 0, C_IN, out, 0, C_OUT, 0, res), 0, "4,128 in, 2,080 out");
        Check.equal(res[0], C_IN, "all 4,128 read");
        Compress.CsRCloseHandle(h);
        h = Compress.CsRGetHandle();
        byte[] s = compress(Check.text(200000, 3), START, 0, null);
        Compress.CsRInitDecompress(h, s);
        byte[] body = Arrays.copyOfRange(s, 8, s.length);
        byte[] dout = new byte[D_OUT + 100];
        Check.equal(Compress.CsRDecompress(h, body, 0, D_IN + 1, dout, D_OUT, 0, res), -1, "2,081 in");
        Check.equal(Compress.CsRDecompress(h, body, 1, D_IN, dout, D_OUT, 0, res), -1, "1 + 2,080 in");
        Check.equal(Compress.CsRDecompress(h, body, 0, D_IN, dout, D_OUT + 1, 0, res), -1, "4,129 out");
        Check.equal(Compress.CsRDecompress(h, body, 0, D_IN, dout, D_OUT, 0, res), 0, "2,080 in, 4,128 out");
        Check.equal(res[2], 2, "output full after 4,128 bytes");
        Check.equal(res[1], D_OUT, "4,128 written");
        Compress.CsRCloseHandle(h);
    }

    static void threads() throws Exception {
        Thread[] workers = new Thread[8];
        for (int t = 0; t < workers.length; t++) {
            final int options = new int[] {0, START, START | LZH | CRC, START | CRC}[t % 4];
            final byte[] data = Check.text(150000 + 1000 * t, 20 + t);
            workers[t] = new Thread(() -> {
                for (int round = 0; round < 4; round++) {
                    byte[] s = compress(data, options, t(round), null);
                    Check.that(Arrays.equals(decompress(s, t(round), null), data), "thread stream " + options);
                }
            });
        }
        Thread closer = new Thread(() -> {
            for (int i = 0; i < 5000; i++) {
                Compress.CsRCloseHandle(299);
                Compress.CsRCloseHandle(1300);
                Compress.CsRCloseHandle(-1);
                // A second close of a handle could meet the slot handed to another thread: only once here.
                int h = Compress.CsRGetHandle();
                Compress.CsRCloseHandle(h);
            }
        });
        for (Thread w : workers) w.start();
        closer.start();
        for (Thread w : workers) w.join();
        closer.join();
    }

    static int t(int round) {
        return round % 2 == 0 ? 0 : 33;
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");
        firstHandles();
        starts();
        zeroOutAfterFull();
        limits();
        Path dir = Check.tempDir();
        streams(dir);
        badCallsInterleaved();
        threads();
        for (Path p : Files.list(dir).toArray(Path[]::new)) Files.delete(p);
        Check.finish("CompressTest");
    }
}
