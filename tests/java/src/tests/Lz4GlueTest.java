package tests;

import com.vun.conn.rfc.engine.cbrfc.compress.CbRfcLZ4Compression;
import com.vun.conn.rfc.engine.cbrfc.decompress.CbRfcLZ4Decompression;
import com.vun.conn.rfc.engine.cbrfc.util.CbRfcUtilCompression;
import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * The LZ4 block-stream natives in a real JVM: the dictionary rule on small hand-made blocks, streams of every
 * corpus against the lz4 command in both directions, the failure rules, bad input, and threads.
 */
public final class Lz4GlueTest {
    static final int BOUND = 1052704;
    static final int MIB = 1048576;

    static int compress(ByteBuffer c, int n) {
        return CbRfcLZ4Compression.LZ4_compress_fast_continue(c, n);
    }

    static int decompress(ByteBuffer d, int m, int k) {
        return CbRfcLZ4Decompression.LZ4_decompress_safe_usingDict(d, m, k);
    }

    /** A literal-only block: token, length bytes, the literals. */
    static byte[] literalBlock(byte[] data) {
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        int n = data.length;
        if (n < 15) {
            b.write(n << 4);
        } else {
            b.write(0xF0);
            int rest = n - 15;
            for (; rest >= 255; rest -= 255) b.write(0xFF);
            b.write(rest);
        }
        b.write(data, 0, n);
        return b.toByteArray();
    }

    /** A stream cut into blocks and compressed through the natives, the arrays used in turn. */
    static List<byte[]> compressStream(byte[] data, int blockSize) {
        byte[][] in = {new byte[blockSize], new byte[blockSize]};
        byte[] out = new byte[CbRfcUtilCompression.getCompBufferSize()];
        ByteBuffer c = CbRfcLZ4Compression.createCompressor(in[0], in[1], out);
        Check.that(c != null, "createCompressor");
        List<byte[]> blocks = new ArrayList<>();
        int index = 0;
        for (int pos = 0; pos < data.length; pos += blockSize, index ^= 1) {
            int n = Math.min(blockSize, data.length - pos);
            System.arraycopy(data, pos, in[index], 0, n);
            Arrays.fill(in[index ^ 1], (byte) 0x5A);  // the other array is free to change
            int r = compress(c, n);
            if (r <= 0) {
                Check.that(false, "block at " + pos + " compressed to " + r);
                break;
            }
            blocks.add(Arrays.copyOf(out, r));
        }
        CbRfcLZ4Compression.deleteCompressor(c);
        return blocks;
    }

    /** Blocks through the decompression natives; m is the original size of each block. */
    static byte[] decompressStream(List<byte[]> blocks, int[] sizes, int maxBlock) {
        byte[][] out = {new byte[maxBlock], new byte[maxBlock]};
        byte[] in = new byte[BOUND];
        ByteBuffer d = CbRfcLZ4Decompression.createDecompressor(out[0], out[1], in);
        ByteArrayOutputStream all = new ByteArrayOutputStream();
        int index = 0;
        for (int i = 0; i < blocks.size(); i++, index ^= 1) {
            byte[] b = blocks.get(i);
            System.arraycopy(b, 0, in, 0, b.length);
            int r = decompress(d, sizes[i], b.length);
            if (r != sizes[i]) {
                Check.that(false, "block " + i + " decompressed to " + r + ", want " + sizes[i]);
                break;
            }
            all.write(out[index], 0, r);
        }
        CbRfcLZ4Decompression.deleteDecompressor(d);
        return all.toByteArray();
    }

    static int[] blockSizes(int length, int blockSize) {
        int[] sizes = new int[(length + blockSize - 1) / blockSize];
        for (int i = 0; i < sizes.length; i++) sizes[i] = Math.min(blockSize, length - i * blockSize);
        return sizes;
    }

    static void littleEndian(ByteArrayOutputStream b, int v) {
        for (int i = 0; i < 4; i++) b.write(v >>> (8 * i));
    }

    /** An LZ4 frame of dependent 1 MiB blocks without checksums around our blocks. */
    static byte[] frame(List<byte[]> blocks, byte[] data, int blockSize) {
        ByteArrayOutputStream f = new ByteArrayOutputStream();
        f.writeBytes(new byte[] {0x04, 0x22, 0x4D, 0x18, 0x40, 0x60, (byte) 0x96});
        for (int i = 0; i < blocks.size(); i++) {
            byte[] b = blocks.get(i);
            int n = Math.min(blockSize, data.length - i * blockSize);
            if (b.length >= n) {  // did not shrink: stored raw
                littleEndian(f, n | 0x80000000);
                f.write(data, i * blockSize, n);
            } else {
                littleEndian(f, b.length);
                f.writeBytes(b);
            }
        }
        littleEndian(f, 0);
        return f.toByteArray();
    }

    static void dictionaryRule() {
        byte[][] out = {new byte[100000], new byte[100000]};
        byte[] in = new byte[BOUND];
        ByteBuffer d = CbRfcLZ4Decompression.createDecompressor(out[0], out[1], in);
        byte[] first = literalBlock("0123456789".getBytes());
        Check.equal(first.length, 11, "literal block size");
        System.arraycopy(first, 0, in, 0, first.length);
        Check.equal(decompress(d, 10, first.length), 10, "first block");
        Arrays.fill(out[1], (byte) 0x55);
        byte[] match = {0x06, 0x0A, 0x00, 0x50, 'a', 'b', 'c', 'd', 'e'};
        System.arraycopy(match, 0, in, 0, match.length);
        Check.equal(decompress(d, 64, match.length), 15, "block against a 10-byte dictionary");
        Check.that(new String(out[1], 0, 15).equals("0123456789abcde"), "decoded with the dictionary");
        Check.equal(out[1][15], 0x55, "only the result's bytes reach Java");
        CbRfcLZ4Decompression.deleteDecompressor(d);

        d = CbRfcLZ4Decompression.createDecompressor(out[0], out[1], in);
        first = literalBlock("123456789".getBytes());
        System.arraycopy(first, 0, in, 0, first.length);
        Check.equal(decompress(d, 9, first.length), 9, "9-byte block");
        System.arraycopy(match, 0, in, 0, match.length);
        Check.equal(decompress(d, 15, match.length), -4, "9 bytes of dictionary are too few");
        CbRfcLZ4Decompression.deleteDecompressor(d);

        // The dictionary is the last 65,536 bytes of a 70,000-byte block.
        out = new byte[][] {new byte[70000], new byte[70000]};
        d = CbRfcLZ4Decompression.createDecompressor(out[0], out[1], in);
        byte[] big = Check.random(70000, 3);
        byte[] lit = literalBlock(big);
        Check.equal(lit.length, 1 + 274 + 1 + 70000, "long literal block");
        Check.equal(lit[275], 0x73, "last length byte");
        System.arraycopy(lit, 0, in, 0, lit.length);
        Check.equal(decompress(d, 70000, lit.length), 70000, "long literal block decodes");
        byte[] far = {0x06, (byte) 0xFF, (byte) 0xFF, 0x50, 'v', 'w', 'x', 'y', 'z'};
        System.arraycopy(far, 0, in, 0, far.length);
        Check.equal(decompress(d, 15, far.length), 15, "offset 65,535");
        Check.bytes(out[1], 0, big, 70000 - 65535, 10, "match 65,535 bytes before the end");
        CbRfcLZ4Decompression.deleteDecompressor(d);
    }

    static void randomPair() {
        byte[] block = Check.random(100, 42);
        byte[][] in = {block.clone(), block.clone()};
        byte[] out = new byte[BOUND];
        ByteBuffer c = CbRfcLZ4Compression.createCompressor(in[0], in[1], out);
        int a = compress(c, 100);
        byte[] first = Arrays.copyOf(out, Math.max(a, 0));
        int b = compress(c, 100);
        byte[] second = Arrays.copyOf(out, Math.max(b, 0));
        Check.equal(a, 102, "first random block");
        Check.equal(b, 10, "equal second block");
        CbRfcLZ4Compression.deleteCompressor(c);

        byte[][] dout = {new byte[100], new byte[100]};
        byte[] din = new byte[BOUND];
        ByteBuffer alone = CbRfcLZ4Decompression.createDecompressor(dout[0], dout[1], din);
        System.arraycopy(second, 0, din, 0, second.length);
        Check.equal(decompress(alone, 100, second.length), -5, "second block without the first");
        CbRfcLZ4Decompression.deleteDecompressor(alone);
        List<byte[]> blocks = List.of(first, second);
        byte[] back = decompressStream(blocks, new int[] {100, 100}, 100);
        Check.that(back.length == 200, "pair decodes");
        Check.bytes(back, 100, block, 0, 100, "second block after the first");
    }

    /** A failed block keeps the index and restarts the stream. */
    static void failureRules() {
        byte[][] in = {new byte[100], new byte[100]};
        byte[] out = new byte[50];
        ByteBuffer c = CbRfcLZ4Compression.createCompressor(in[0], in[1], out);
        Check.that(compress(c, 100) > 0, "zeros fit into 50 bytes");
        in[1] = Check.random(100, 9);
        System.arraycopy(in[1], 0, in[1], 0, 100);
        byte[] random = Check.random(100, 9);
        CbRfcLZ4Compression.deleteCompressor(c);

        byte[] zeros = new byte[100];
        byte[][] arrays = {zeros.clone(), random.clone()};
        c = CbRfcLZ4Compression.createCompressor(arrays[0], arrays[1], out);
        Check.that(compress(c, 100) > 0, "first block (array 0)");
        Check.equal(compress(c, 100), -1, "random block (array 1) does not fit 50 bytes");
        Arrays.fill(arrays[0], (byte) 1);  // would be read if the index had flipped
        Arrays.fill(arrays[1], (byte) 0);
        int r = compress(c, 100);
        Check.that(r > 0, "retry from array 1");
        // Independent of the first block: a fresh decompressor decodes it.
        byte[][] dout = {new byte[100], new byte[100]};
        byte[] din = new byte[BOUND];
        ByteBuffer d = CbRfcLZ4Decompression.createDecompressor(dout[0], dout[1], din);
        System.arraycopy(out, 0, din, 0, Math.max(r, 0));
        Check.equal(decompress(d, 100, r), 100, "block after a failure decodes alone");
        Check.bytes(dout[0], 0, zeros, 0, 100, "it holds array 1's bytes");
        CbRfcLZ4Compression.deleteCompressor(c);
        CbRfcLZ4Decompression.deleteDecompressor(d);
    }

    /** Every corpus at every block size, through the natives and through lz4 -d. */
    static void streams(Path dir) throws Exception {
        List<byte[]> corpora = Check.corpora();
        for (int blockSize : new int[] {MIB, 65536, 4096, 100}) {
            for (int ci = 0; ci < corpora.size(); ci++) {
                byte[] data = corpora.get(ci);
                if (blockSize == 100 && data.length > 600000) data = Arrays.copyOf(data, 600000);
                String what = "corpus " + ci + " in " + blockSize + "-byte blocks";
                List<byte[]> blocks = compressStream(data, blockSize);
                byte[] back = decompressStream(blocks, blockSizes(data.length, blockSize), blockSize);
                Check.that(Arrays.equals(back, data), what + ": natives give the data back");
                Path framed = dir.resolve("blocks.lz4");
                Path plain = dir.resolve("blocks.out");
                Files.write(framed, frame(blocks, data, blockSize));
                Check.equal(Check.run(plain, "lz4", "-d", "-c", framed.toString()), 0, what + ": lz4 -d");
                Check.that(Arrays.equals(Files.readAllBytes(plain), data), what + ": lz4 -d gives the data back");
                Files.write(plain, data);
                Check.equal(Check.run(null, System.getProperty("vun.lz4check"), framed.toString(), plain.toString(),
                                      Integer.toString(blockSize)), 0, what + ": liblz4 with the dictionary rule");
            }
        }
    }

    /** Frames the lz4 command made, walked block by block through the decompression natives. */
    static void lz4Frames(Path dir) throws Exception {
        byte[] data = Check.text(3 * MIB + 777, 11);
        Path src = dir.resolve("text.bin");
        Files.write(src, data);
        for (String[] opts : new String[][] {{"-BD", "-B4"}, {"-BD", "-B5"}, {"-BD", "-B6"}, {"-BI", "-B6"},
                                              {"-BD", "-B4", "--content-size", "-BX"}}) {
            Path framed = dir.resolve("text.lz4");
            List<String> cmd = new ArrayList<>(List.of("lz4", "-q", "-f"));
            cmd.addAll(List.of(opts));
            cmd.add(src.toString());
            cmd.add(framed.toString());
            Check.equal(Check.run(null, cmd.toArray(new String[0])), 0, "lz4 " + String.join(" ", opts));
            byte[] f = Files.readAllBytes(framed);
            int flg = f[4] & 0xFF;
            int bd = f[5] & 0xFF;
            int maxBlock = 1 << (8 + 2 * ((bd >> 4) & 7));
            int pos = 7 + ((flg & 0x08) != 0 ? 8 : 0) + ((flg & 0x01) != 0 ? 4 : 0);
            List<byte[]> blocks = new ArrayList<>();
            for (;;) {
                int size = (f[pos] & 0xFF) | (f[pos + 1] & 0xFF) << 8 | (f[pos + 2] & 0xFF) << 16 | (f[pos + 3] & 0xFF) << 24;
                pos += 4;
                if (size == 0) break;
                Check.that(size > 0, "text blocks are all compressed");
                size &= 0x7FFFFFFF;
                blocks.add(Arrays.copyOfRange(f, pos, pos + size));
                pos += size + ((flg & 0x10) != 0 ? 4 : 0);
            }
            String what = "lz4 " + String.join(" ", opts) + " frame, " + blocks.size() + " blocks";
            Check.equal(blocks.size(), (data.length + maxBlock - 1) / maxBlock, what + ": block count");
            byte[] back = decompressStream(blocks, blockSizes(data.length, maxBlock), maxBlock);
            Check.that(Arrays.equals(back, data), what + ": natives give the file back");
        }
    }

    static void corruption() {
        byte[] data = Check.text(300000, 5);
        List<byte[]> blocks = compressStream(data, 100000);
        byte[][] out = {new byte[100000], new byte[100000]};
        byte[] in = new byte[BOUND];
        ByteBuffer d = CbRfcLZ4Decompression.createDecompressor(out[0], out[1], in);
        System.arraycopy(blocks.get(0), 0, in, 0, blocks.get(0).length);
        Check.equal(decompress(d, 100000, blocks.get(0).length), 100000, "first block");
        byte[] second = blocks.get(1);
        int negatives = 0;
        for (int at = 0; at < second.length; at += 97) {
            byte[] bad = second.clone();
            bad[at] ^= (byte) 0xA5;
            Arrays.fill(out[1], (byte) 0x33);
            System.arraycopy(bad, 0, in, 0, bad.length);
            int r = decompress(d, 100000, bad.length);
            if (r < 0) {
                negatives++;
                Check.that(out[1][0] == 0x33 && out[1][99999] == 0x33, "a failed block copies nothing (flip at " + at + ")");
            } else {
                // It decoded to something (a changed offset can even point at equal text):
                // start over so that the dictionary is right again.
                CbRfcLZ4Decompression.deleteDecompressor(d);
                d = CbRfcLZ4Decompression.createDecompressor(out[0], out[1], in);
                System.arraycopy(blocks.get(0), 0, in, 0, blocks.get(0).length);
                decompress(d, 100000, blocks.get(0).length);
            }
        }
        Check.that(negatives > 0, "flipped bytes are caught");
        System.arraycopy(second, 0, in, 0, second.length);
        Check.equal(decompress(d, 100000, second.length), 100000, "the whole block after failures");
        Check.bytes(out[1], 0, data, 100000, 100000, "decoded against the kept dictionary");
        CbRfcLZ4Decompression.deleteDecompressor(d);
    }

    static void badInput() {
        byte[] a = new byte[100];
        byte[] big = new byte[BOUND + 10];
        Check.that(CbRfcLZ4Compression.createCompressor(null, a, a) == null, "createCompressor null in0");
        Check.that(CbRfcLZ4Compression.createCompressor(a, null, a) == null, "createCompressor null in1");
        Check.that(CbRfcLZ4Compression.createCompressor(a, a, null) == null, "createCompressor null out");
        Check.that(CbRfcLZ4Decompression.createDecompressor(null, a, a) == null, "createDecompressor null out0");
        Check.that(CbRfcLZ4Decompression.createDecompressor(a, null, a) == null, "createDecompressor null out1");
        Check.that(CbRfcLZ4Decompression.createDecompressor(a, a, null) == null, "createDecompressor null in");

        byte[] in0 = Check.text(MIB + 10, 4);
        byte[] in1 = Check.text(MIB + 10, 5);
        byte[] out = new byte[BOUND];
        ByteBuffer c = CbRfcLZ4Compression.createCompressor(in0, in1, out);
        byte[][] dout = {new byte[MIB], new byte[MIB]};
        ByteBuffer d = CbRfcLZ4Decompression.createDecompressor(dout[0], dout[1], big);
        ByteBuffer gone = CbRfcLZ4Compression.createCompressor(a, a, a);
        CbRfcLZ4Compression.deleteCompressor(gone);
        ByteBuffer[] foreign = {null, ByteBuffer.allocate(0), ByteBuffer.allocate(16), ByteBuffer.allocateDirect(0),
                                ByteBuffer.allocateDirect(16), gone, d};
        for (ByteBuffer f : foreign) {
            Check.equal(compress(f, 10), -1, "compress refuses " + f);
            CbRfcLZ4Compression.deleteCompressor(f == d ? null : f);
        }
        CbRfcLZ4Compression.deleteCompressor(gone);  // a second delete does nothing
        CbRfcLZ4Decompression.deleteDecompressor(c);  // the wrong kind does nothing
        for (ByteBuffer f : new ByteBuffer[] {null, ByteBuffer.allocateDirect(0), gone, c}) {
            Check.equal(decompress(f, 10, 10), -1, "decompress refuses " + f);
            CbRfcLZ4Decompression.deleteDecompressor(f == c ? null : f);
        }
        // Lengths: refused before anything moves; the stream goes on unharmed.
        List<byte[]> blocks = new ArrayList<>();
        List<Integer> sizes = new ArrayList<>();
        int[] lengths = {-1, Integer.MIN_VALUE, MIB + 1, MIB + 10, Integer.MAX_VALUE};
        for (int n : lengths) {
            Arrays.fill(out, 0, 16, (byte) 0x44);
            Check.equal(compress(c, n), -1, "compress length " + n);
            Check.equal(out[0], 0x44, "a refused length writes nothing");
        }
        for (int i = 0; i < 2; i++) {
            int n = i == 0 ? MIB : 5000;
            int r = compress(c, n);
            Check.that(r > 0, "valid block after refusals");
            blocks.add(Arrays.copyOf(out, Math.max(r, 0)));
            sizes.add(n);
            for (int bad : lengths) compress(c, bad);
        }
        byte[] want = new byte[MIB + 5000];
        System.arraycopy(in0, 0, want, 0, MIB);
        System.arraycopy(in1, 0, want, MIB, 5000);
        // Decompression bounds: k beyond the limit or the array, m negative or beyond the selected array.
        System.arraycopy(blocks.get(0), 0, big, 0, blocks.get(0).length);
        int k0 = blocks.get(0).length;
        int[][] refused = {{MIB, -1}, {MIB, BOUND + 1}, {MIB, BOUND + 10}, {MIB, Integer.MAX_VALUE}, {-1, k0},
                           {MIB + 1, k0}, {Integer.MIN_VALUE, k0}};
        for (int[] mk : refused) {
            dout[0][0] = 0x21;
            Check.equal(decompress(d, mk[0], mk[1]), -1, "decompress m " + mk[0] + " k " + mk[1]);
            Check.equal(dout[0][0], 0x21, "a refused call copies nothing");
        }
        Check.equal(decompress(d, MIB, k0), MIB, "first block after refusals");
        System.arraycopy(blocks.get(1), 0, big, 0, blocks.get(1).length);
        for (int[] mk : refused) decompress(d, mk[0], mk[1]);
        Check.equal(decompress(d, 5000, blocks.get(1).length), 5000, "second block after refusals");
        Check.bytes(dout[0], 0, want, 0, MIB, "first block intact");
        Check.bytes(dout[1], 0, want, MIB, 5000, "second block intact");

        // A short output array: LZ4 fails inside its bounds.
        byte[] tiny = new byte[10];
        ByteBuffer s = CbRfcLZ4Compression.createCompressor(Check.random(1000, 1), Check.random(1000, 2), tiny);
        Check.equal(compress(s, 1000), -1, "1,000 random bytes into 10");
        Check.equal(compress(s, 0), 1, "an empty block fits");
        CbRfcLZ4Compression.deleteCompressor(s);
        CbRfcLZ4Compression.deleteCompressor(c);
        CbRfcLZ4Decompression.deleteDecompressor(d);
        Check.equal(compress(c, 10), -1, "deleted compressor");
        Check.equal(decompress(d, 10, 10), -1, "deleted decompressor");
    }

    /** Eight threads with objects of their own, one more deleting foreign, deleted and busy objects. */
    static void threads() throws Exception {
        AtomicBoolean stop = new AtomicBoolean(false);
        byte[] data = Check.text(400000, 8);
        Thread[] workers = new Thread[8];
        for (int t = 0; t < workers.length; t++) {
            final int blockSize = t % 2 == 0 ? 4096 : 65536;
            workers[t] = new Thread(() -> {
                for (int round = 0; round < 6; round++) {
                    List<byte[]> blocks = compressStream(data, blockSize);
                    byte[] back = decompressStream(blocks, blockSizes(data.length, blockSize), blockSize);
                    Check.that(Arrays.equals(back, data), "thread stream " + blockSize);
                }
            });
        }
        // Objects in use by one thread while another deletes them: the delete waits for the call.
        byte[] vin = Check.text(MIB, 6);
        byte[] vout = new byte[BOUND];
        ByteBuffer victim = CbRfcLZ4Compression.createCompressor(vin, vin, vout);
        AtomicBoolean deleted = new AtomicBoolean(false);
        Thread user = new Thread(() -> {
            boolean refusedSeen = false;
            while (!stop.get()) {
                boolean wasDeleted = deleted.get();
                int r = compress(victim, MIB);
                if (wasDeleted) Check.equal(r, -1, "a deleted object is refused");
                if (r == -1) refusedSeen = true;
                else Check.that(!refusedSeen || !deleted.get(), "no success after the delete");
            }
        });
        Thread deleter = new Thread(() -> {
            byte[] x = new byte[64];
            for (int i = 0; i < 2000; i++) {
                ByteBuffer mine = CbRfcLZ4Compression.createCompressor(x, x, x);
                ByteBuffer theirs = CbRfcLZ4Decompression.createDecompressor(x, x, x);
                CbRfcLZ4Compression.deleteCompressor(mine);
                CbRfcLZ4Compression.deleteCompressor(mine);
                CbRfcLZ4Decompression.deleteDecompressor(mine);
                CbRfcLZ4Compression.deleteCompressor(theirs);
                CbRfcLZ4Compression.deleteCompressor(ByteBuffer.allocateDirect(0));
                CbRfcLZ4Decompression.deleteDecompressor(ByteBuffer.allocate(8));
                CbRfcLZ4Decompression.deleteDecompressor(null);
                Check.equal(compress(mine, 10), -1, "deleted object from another thread");
                CbRfcLZ4Decompression.deleteDecompressor(theirs);
                if (i == 500) {
                    CbRfcLZ4Compression.deleteCompressor(victim);
                    deleted.set(true);
                }
            }
        });
        user.start();
        deleter.start();
        for (Thread w : workers) w.start();
        for (Thread w : workers) w.join();
        deleter.join();
        stop.set(true);
        user.join();
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");
        Check.that(System.getProperty("vun.lz4check") != null, "the harness names the liblz4 checker");
        Check.equal(CbRfcUtilCompression.getCompBufferSize(), 1052704, "getCompBufferSize");
        Path dir = Check.tempDir();
        dictionaryRule();
        randomPair();
        failureRules();
        corruption();
        badInput();
        streams(dir);
        lz4Frames(dir);
        threads();
        for (Path p : Files.list(dir).toArray(Path[]::new)) Files.delete(p);
        Check.finish("Lz4GlueTest");
    }
}
