import com.vun.conn.rfc.engine.Compress;
import com.vun.conn.rfc.engine.cbrfc.compress.CbRfcLZ4Compression;
import com.vun.conn.rfc.engine.cbrfc.decompress.CbRfcLZ4Decompression;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import java.util.zip.DataFormatException;
import java.util.zip.Deflater;
import java.util.zip.Inflater;

/**
 * Throughput of the compression natives beside the JDK in the same JVM: the Compress natives against
 * Deflater(2, raw) and Inflater(raw) with the main road's chunking (4,128 in / 2,080 out, then 2,080 in /
 * 4,128 out), and the LZ4 glue at 1 MiB and 4 KiB blocks through objects kept across runs, as a connection
 * keeps them (its C++ anchor is compress_bench's BM_Lz4Direct* rows). Each row: three warm-up runs, then the
 * best of seven. Numbers and conditions: docs/decisions/jni.md, "Natives measured".
 *
 * Run: java -Djava.library.path=BUILD/src -cp BUILD/java/classes:BUILD/bench/java NativesBench [corpus-file]
 * Without a file, C and C++ headers under /usr/include up to 6 MB.
 */
public final class NativesBench {
    interface Run {
        long once() throws Exception;  // bytes of output, to keep the work alive
    }

    static void row(String name, int bytes, Run run) throws Exception {
        for (int i = 0; i < 3; i++) run.once();
        long best = Long.MAX_VALUE;
        long size = 0;
        for (int i = 0; i < 7; i++) {
            long t = System.nanoTime();
            size = run.once();
            best = Math.min(best, System.nanoTime() - t);
        }
        System.out.printf("%-34s %9.1f MB/s  %7.2f ms  out %d%n", name, bytes / (best / 1e9) / 1e6, best / 1e6, size);
    }

    static byte[] corpus(String[] args) throws IOException {
        if (args.length > 0) return Files.readAllBytes(Paths.get(args[0]));
        ByteArrayOutputStream all = new ByteArrayOutputStream();
        try (Stream<Path> files = Files.walk(Paths.get("/usr/include"))) {
            List<Path> headers = files.filter(p -> p.toString().endsWith(".h")).sorted().collect(Collectors.toList());
            for (Path p : headers) {
                if (all.size() >= 6_000_000) break;
                all.writeBytes(Files.readAllBytes(p));
            }
        }
        return Arrays.copyOf(all.toByteArray(), Math.min(all.size(), 6_000_000));
    }

    static byte[] nativesCompress(byte[] data) {
        int h = Compress.CsRGetHandle();
        ByteArrayOutputStream s = new ByteArrayOutputStream(data.length / 2);
        byte[] head = new byte[8];
        Compress.CsRInitCompress(h, head, data.length, 0);
        s.writeBytes(head);
        byte[] in = new byte[4128];
        byte[] out = new byte[2080];
        int[] res = new int[3];
        int pos = 0;
        do {
            int n = Math.min(4128, data.length - pos);
            System.arraycopy(data, pos, in, 0, n);
            Compress.CsRCompress(h, data.length, in, 0, n, out, 0, 2080, 0, res);
            pos += res[0];
            s.write(out, 0, res[1]);
        } while (res[2] != 1 && res[2] >= 0);
        Compress.CsRCloseHandle(h);
        return s.toByteArray();
    }

    static long nativesDecompress(byte[] s, byte[] target) {
        int h = Compress.CsRGetHandle();
        Compress.CsRInitDecompress(h, s);
        byte[] in = new byte[2080];
        byte[] out = new byte[4128];
        int[] res = new int[3];
        int pos = 8;
        int total = 0;
        do {
            int n = Math.min(2080, s.length - pos);
            System.arraycopy(s, pos, in, 0, n);
            Compress.CsRDecompress(h, in, 0, n, out, 4128, 0, res);
            pos += res[0];
            System.arraycopy(out, 0, target, total, res[1]);
            total += res[1];
        } while (res[2] != 1 && res[2] >= 0);
        Compress.CsRCloseHandle(h);
        return total;
    }

    static byte[] jdkDeflate(byte[] data) {
        Deflater z = new Deflater(2, true);
        ByteArrayOutputStream s = new ByteArrayOutputStream(data.length / 2);
        byte[] out = new byte[2080];
        for (int pos = 0; pos < data.length; pos += 4128) {
            z.setInput(data, pos, Math.min(4128, data.length - pos));
            while (!z.needsInput()) s.write(out, 0, z.deflate(out));
        }
        z.finish();
        while (!z.finished()) s.write(out, 0, z.deflate(out));
        z.end();
        return s.toByteArray();
    }

    static long jdkInflate(byte[] s, byte[] target) throws DataFormatException {
        Inflater z = new Inflater(true);
        byte[] out = new byte[4128];
        int total = 0;
        for (int pos = 0; pos < s.length && !z.finished(); pos += 2080) {
            z.setInput(s, pos, Math.min(2080, s.length - pos));
            while (!z.needsInput() && !z.finished()) {
                int n = z.inflate(out);
                System.arraycopy(out, 0, target, total, n);
                total += n;
            }
        }
        z.end();
        return total;
    }

    /** One long-lived compressor with its arrays, as a connection keeps it; each run streams the corpus. */
    static final class Lz4Compressor {
        final byte[][] in;
        final byte[] out = new byte[1052704];
        final ByteBuffer c;
        final int block;
        int index;

        Lz4Compressor(int block) {
            this.block = block;
            in = new byte[][] {new byte[block], new byte[block]};
            c = CbRfcLZ4Compression.createCompressor(in[0], in[1], out);
        }

        long stream(byte[] data, List<byte[]> keep) {
            long total = 0;
            for (int pos = 0; pos < data.length; pos += block, index ^= 1) {
                int n = Math.min(block, data.length - pos);
                System.arraycopy(data, pos, in[index], 0, n);
                int r = CbRfcLZ4Compression.LZ4_compress_fast_continue(c, n);
                total += r;
                if (keep != null) keep.add(Arrays.copyOf(out, r));
            }
            return total;
        }
    }

    /** One long-lived decompressor; each run feeds the same blocks again (the first needs no dictionary). */
    static final class Lz4Decompressor {
        final byte[][] out;
        final byte[] in = new byte[1052704];
        final ByteBuffer d;
        final int block;

        Lz4Decompressor(int block) {
            this.block = block;
            out = new byte[][] {new byte[block], new byte[block]};
            d = CbRfcLZ4Decompression.createDecompressor(out[0], out[1], in);
        }

        long stream(List<byte[]> blocks, int length) {
            long total = 0;
            int pos = 0;
            for (byte[] b : blocks) {
                System.arraycopy(b, 0, in, 0, b.length);
                int m = Math.min(block, length - pos);
                total += CbRfcLZ4Decompression.LZ4_decompress_safe_usingDict(d, m, b.length);
                pos += m;
            }
            return total;
        }
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");
        byte[] data = corpus(args);
        System.out.println("corpus: " + data.length + " bytes");
        byte[] ours = nativesCompress(data);
        byte[] jdk = jdkDeflate(data);
        byte[] target = new byte[data.length];
        row("Compress natives, LZH level 2", data.length, () -> nativesCompress(data).length);
        row("JDK Deflater(2, raw)", data.length, () -> jdkDeflate(data).length);
        row("Compress natives, decompress", data.length, () -> nativesDecompress(ours, target));
        row("JDK Inflater(raw)", data.length, () -> jdkInflate(jdk, target));
        for (int block : new int[] {1 << 20, 4096}) {
            List<byte[]> blocks = new ArrayList<>();
            new Lz4Compressor(block).stream(data, blocks);
            Lz4Compressor c = new Lz4Compressor(block);
            Lz4Decompressor d = new Lz4Decompressor(block);
            row("LZ4 glue compress, " + block, data.length, () -> c.stream(data, null));
            row("LZ4 glue decompress, " + block, data.length, () -> d.stream(blocks, data.length));
        }
    }
}
