// File functions: round trips checked with compress(1), zlib and cmp, the
// buffer and option rules, every failure path releasing what it took.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cs_helpers.h"

namespace {

using namespace cstest;

// Drives CsFileCompress, CsFileDecompress and CsVerifyFiles on real files and checks return codes,
// output bytes and clean-up. Paths are widened to UTF-16 one char at a time, which is right for
// ASCII only, so test file names must stay ASCII. Tests write their sources to one shared folder,
// make the calls and compare the results, with compress(1), cmp or zlib as outside judges where
// the format allows. The fixture counts open descriptors before a test, and ExpectReleased
// compares with that count and probes the handle table.
std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The count includes ".", ".." and the descriptor opendir itself holds. These extras are the same
// on every call, so only the difference between two counts means anything.
int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

// After any call the next handle is 302 again and no descriptor is left open.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override { fds_ = OpenDescriptors(); }
    // A handle still held by a file function would make the table give out a number other than
    // 302. The probe handle is closed again so the next check starts from the same state.
    void ExpectReleased() {
        int h;
        ASSERT_EQ(CsRGetHandle(&h), 0);
        EXPECT_EQ(h, 302);
        CsRCloseHandle(h);
        EXPECT_EQ(OpenDescriptors(), fds_);
    }
    // The folder outlives a single test, so a name used twice, such as "src", refers to the same
    // file. Tests therefore write their sources before using them.
    std::string Path(const std::string& name) { return TempDir() + "/" + name; }
    int fds_ = 0;
};

TEST_F(FilesTest, RoundTripWithoutRecordIsLzc) {
    Bytes data = TextData(300000, 71);
    WriteFile(Path("plain"), data);
    // A null record selects plain LZC, which byte 4 of the header shows as 0x11.
    ASSERT_EQ(CsFileCompress(U(Path("plain")).c_str(), U(Path("plain.cs")).c_str(), nullptr),
              CS_END_OF_STREAM);
    Bytes s = ReadFile(Path("plain.cs"));
    ASSERT_GE(s.size(), 8u);
    EXPECT_EQ(s[4], 0x11);
    // The file minus its first 5 bytes is a .Z file.
    WriteFile(Path("plain.Z"), Bytes(s.begin() + 5, s.end()));
    // compress(1) must read our output unaided, so an error shared by our encoder and decoder
    // can't hide here.
    ASSERT_EQ(RunCmd("compress -d -c < " + Path("plain.Z") + " > " + Path("plain.out")), 0);
    EXPECT_EQ(ReadFile(Path("plain.out")), data);
    ASSERT_EQ(CsFileDecompress(U(Path("plain.cs")).c_str(), U(Path("plain.back")).c_str(), nullptr),
              CS_END_OF_STREAM);
    EXPECT_EQ(CsVerifyFiles(U(Path("plain")).c_str(), U(Path("plain.back")).c_str()), 0);
    EXPECT_EQ(RunCmd("cmp -s " + Path("plain") + " " + Path("plain.back")), 0);
    ExpectReleased();
}

// The options' high digit ends up as the LZH level in byte 7 and the low digit shows in byte 4:
// 0x92 gives 0x12 and 9, 0x2A gives 0x1A and 2. -1 takes the defaults, LZH at level 2. With 8 the
// stream is block-mode LZC, and byte 7 belongs to the .Z header instead of holding a level.
TEST_F(FilesTest, RecordChoosesOptionsAndBuffers) {
    Bytes data = TextData(40000, 72);
    WriteFile(Path("rec"), data);
    struct Case {
        int options, inBuf, outBuf;
        unsigned char byte4, byte7;
    };
    for (Case c : {Case{-1, 50, 50, 0x12, 2},
                   {0x92, 51, 51, 0x12, 9},
                   {0x2A, 4128, 2080, 0x1A, 2},
                   {8, 51, 100, 0x19, 0x8D}}) {
        CS_FILE_INFO info{c.options, c.inBuf, c.outBuf, 0, 0, 0};
        ASSERT_EQ(CsFileCompress(U(Path("rec")).c_str(), U(Path("rec.cs")).c_str(), &info), CS_END_OF_STREAM);
        Bytes s = ReadFile(Path("rec.cs"));
        EXPECT_EQ(s[4], c.byte4);
        EXPECT_EQ(s[7], c.byte7);
        // The counts cover whole files: the 8-byte header is part of bytesWritten here and of
        // bytesRead on the way back.
        EXPECT_EQ(info.bytesRead, static_cast<int>(data.size()));
        EXPECT_EQ(info.bytesWritten, static_cast<int>(s.size()));
        // Only 0x12 is one unbroken deflate stream. In 0x1A the block prefixes sit between the
        // codec bytes, and 0x19 is LZC.
        if (c.byte4 == 0x12) {
            Bytes got;
            ASSERT_TRUE(ZlibInflateLzh(s, &got));
            EXPECT_EQ(got, data);
        }
        // Options are 0 for all four kinds, so the algorithm and block mode have to come from the
        // stream's header.
        CS_FILE_INFO back{0, c.inBuf, c.outBuf, 0, 0, 0};
        ASSERT_EQ(CsFileDecompress(U(Path("rec.cs")).c_str(), U(Path("rec.back")).c_str(), &back),
                  CS_END_OF_STREAM);
        EXPECT_EQ(back.bytesRead, static_cast<int>(s.size()));
        EXPECT_EQ(back.bytesWritten, static_cast<int>(data.size()));
        EXPECT_EQ(CsVerifyFiles(U(Path("rec")).c_str(), U(Path("rec.back")).c_str()), 0);
    }
    ExpectReleased();
}

TEST_F(FilesTest, Failures) {
    Bytes data = TextData(5000, 73);
    WriteFile(Path("src"), data);
    WriteFile(Path("empty"), {});
    EXPECT_EQ(CsFileCompress(U(Path("empty")).c_str(), U(Path("empty.cs")).c_str(), nullptr),
              CS_E_FILE_EMPTY);
    // The destination is opened before the empty source is refused, so a file of size 0 remains.
    struct stat st {};
    ASSERT_EQ(stat(Path("empty.cs").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    ExpectReleased();
    EXPECT_EQ(CsFileCompress(U(Path("missing")).c_str(), U(Path("x.cs")).c_str(), nullptr),
              CS_E_FILE_OPEN_SRC);
    EXPECT_EQ(CsFileCompress(U(Path("src")).c_str(), U(Path("no/such/dir/x.cs")).c_str(), nullptr),
              CS_E_FILE_OPEN_DST);
    // The source is long enough to hold a header, but its text isn't a valid one. The 3-byte file
    // below gets the same code for being shorter than a header.
    EXPECT_EQ(CsFileDecompress(U(Path("src")).c_str(), U(Path("x.out")).c_str(), nullptr), CS_E_FILE_HEADER);
    // Sources beyond an int stream length are refused before anything is written.
    WriteFile(Path("huge"), {});
    // truncate grows the file as a hole, so no 2 GB are written. The size is 2147483658, 11 more
    // than the largest int.
    ASSERT_EQ(truncate(Path("huge").c_str(), 0x80000000LL + 10), 0);
    EXPECT_EQ(CsFileCompress(U(Path("huge")).c_str(), U(Path("huge.cs")).c_str(), nullptr), CS_E_STREAM_LEN);
    EXPECT_EQ(ReadFile(Path("huge.cs")).size(), 0u);
    unlink(Path("huge").c_str());
    WriteFile(Path("short"), {1, 2, 3});
    EXPECT_EQ(CsFileDecompress(U(Path("short")).c_str(), U(Path("x.out")).c_str(), nullptr),
              CS_E_FILE_HEADER);
    ExpectReleased();
}

// A destination that takes no bytes (/dev/full) ends each direction with -103,
// whether the short write comes at the stream's end or in its middle.
TEST_F(FilesTest, ShortWritesAreReported) {
    WriteFile(Path("small"), TextData(5000, 75));
    WriteFile(Path("large"), TextData(300000, 76));
    ASSERT_EQ(CsFileCompress(U(Path("large")).c_str(), U(Path("large.cs")).c_str(), nullptr),
              CS_END_OF_STREAM);
    // Opening /dev/full succeeds and each write to it fails for lack of space, so the error must
    // come from the write and not from the open.
    const std::u16string full = u"/dev/full";
    struct Case {
        const char* what;
        int (*call)(const VUN_UTF16*, const VUN_UTF16*, CS_FILE_INFO*);
        std::string source;
    } cases[] = {
        {"compress, flushed at the end", CsFileCompress, Path("small")},
        {"compress, a full output buffer", CsFileCompress, Path("large")},
        {"decompress", CsFileDecompress, Path("large.cs")},
    };
    for (const Case& c : cases) {
        // A fresh record for each case, because the calls write their counts into it.
        CS_FILE_INFO info{-1, 0, 0, 0, 0, 0};
        EXPECT_EQ(c.call(U(c.source).c_str(), full.c_str(), &info), CS_E_FILE_WRITE) << c.what;
        ExpectReleased();
    }
}

// With every handle taken, a file function gets none (-105) and leaves no file open.
TEST_F(FilesTest, NoHandleLeft) {
    WriteFile(Path("src"), TextData(100, 77));
    std::vector<int> held;
    int h = 0;
    while (CsRGetHandle(&h) == 0) held.push_back(h);
    // A failed CsRGetHandle leaves its error code in h, which also shows that the loop ended
    // because the table was full. The file functions report their own code instead.
    ASSERT_EQ(h, CS_E_NO_FREE_HANDLE);
    EXPECT_EQ(CsFileCompress(U(Path("src")).c_str(), U(Path("src.cs")).c_str(), nullptr),
              CS_E_FILE_NO_HANDLE);
    EXPECT_EQ(CsFileDecompress(U(Path("src")).c_str(), U(Path("src.out")).c_str(), nullptr),
              CS_E_FILE_NO_HANDLE);
    // The handles must go back before ExpectReleased, which needs 302 to be free.
    for (int each : held) CsRCloseHandle(each);
    ExpectReleased();
}

// A destination that is a symbolic link is refused, and its target stays as it was.
TEST_F(FilesTest, DestinationLinksAreNotFollowed) {
    WriteFile(Path("victim"), ToBytes("keep me"));
    WriteFile(Path("lsrc"), TextData(100));
    // symlink fails if the name already exists, so a leftover link is removed first.
    unlink(Path("link").c_str());
    ASSERT_EQ(symlink(Path("victim").c_str(), Path("link").c_str()), 0);
    EXPECT_EQ(CsFileCompress(U(Path("lsrc")).c_str(), U(Path("link")).c_str(), nullptr), CS_E_FILE_OPEN_DST);
    EXPECT_EQ(ReadFile(Path("victim")), ToBytes("keep me"));
    ExpectReleased();
}

// Truncated files end with -3 in both algorithms instead of looping.
TEST_F(FilesTest, TruncatedSourcesEnd) {
    Bytes data = TextData(30000, 74);
    WriteFile(Path("t"), data);
    for (int options : {-1, 0, 0x2A, 0x08}) {
        CS_FILE_INFO info{options, 0, 0, 0, 0, 0};
        ASSERT_EQ(CsFileCompress(U(Path("t")).c_str(), U(Path("t.cs")).c_str(), &info), CS_END_OF_STREAM);
        Bytes s = ReadFile(Path("t.cs"));
        // 40 bytes are more than the 8-byte trailer of a block-mode stream, so the cut goes past
        // it into what comes before.
        s.resize(s.size() - 40);
        WriteFile(Path("t.cut"), s);
        int rc = CsFileDecompress(U(Path("t.cut")).c_str(), U(Path("t.out")).c_str(), nullptr);
        // Either code is accepted, since a cut block-mode stream may also show up as a CRC
        // mismatch.
        EXPECT_TRUE(rc == CS_E_IN_EXPECTED || rc == CS_E_CRC_MISMATCH) << options << " " << rc;
    }
    ExpectReleased();
}

TEST_F(FilesTest, VerifyComparesBytes) {
    Bytes a = RandomData(20000, 75);
    Bytes b = a;
    WriteFile(Path("va"), a);
    WriteFile(Path("vb"), b);
    EXPECT_EQ(CsVerifyFiles(U(Path("va")).c_str(), U(Path("vb")).c_str()), 0);
    // Two different invalid UTF-8 bytes would decode to the same '#'.
    b[100] = 0xFE;
    a[100] = 0xFF;
    WriteFile(Path("va"), a);
    WriteFile(Path("vb"), b);
    EXPECT_EQ(CsVerifyFiles(U(Path("va")).c_str(), U(Path("vb")).c_str()), CS_E_FILES_DIFFER);
    b.pop_back();
    WriteFile(Path("vb"), b);
    EXPECT_EQ(CsVerifyFiles(U(Path("va")).c_str(), U(Path("vb")).c_str()), CS_E_FILES_DIFFER);
    // The code tells which path failed: the first counts as the source, the second as the
    // destination.
    EXPECT_EQ(CsVerifyFiles(U(Path("nope")).c_str(), U(Path("vb")).c_str()), CS_E_FILE_OPEN_SRC);
    EXPECT_EQ(CsVerifyFiles(U(Path("va")).c_str(), U(Path("nope")).c_str()), CS_E_FILE_OPEN_DST);
    ExpectReleased();
}

}  // namespace
