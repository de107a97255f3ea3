// Wire field copies, EBCDIC conversions, the logon record and the version calls.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "cpic/cpic_fixture.h"
#include "cpic/cpic_internal.h"

using cpictest::U16;
using cpictest::U8;
using cpictest::U8n;

namespace {

TEST(CpicWireFields, UcToNet) {
    struct Case {
        std::u16string src;
        int dst_size;
        unsigned char zt, sab;
        int rc, written;
        std::string bytes;
    } cases[] = {
        {u"GW1       ", 8, 0, 1, 0, 3, "GW1"},
        {u"GW1       ", 8, 1, 1, 0, 4, std::string("GW1\0", 4)},
        {u"GW1       ", 8, 0, 0, 32, 8, "GW1     "},  // no flag: blanks are text
        {u"GW1", 8, 0, 0, 0, 3, "GW1"},               // a short text leaves the field's rest alone
        {u"GW1", 8, 0, 1, 0, 3, "GW1"},
        {u"ABCDEFGHIJ", 8, 1, 0, 32, 8, std::string("ABCDEFG\0", 8)},
        {std::u16string(u"AB\0CD", 5), 8, 1, 0, 0, 3, std::string("AB\0", 3)},
        {std::u16string(u"AB\0CD", 5), 8, 0, 1, 0, 2, "AB"},                      // a NUL ends it too
        {std::u16string(u"AB\0 D", 5), 8, 0, 0, 0, 5, std::string("AB\0 D", 5)},  // no flag: NULs are text
        {u"\u00e4x", 8, 0, 0, 0, 3, "\xc3\xa4x"},
        {u"", 8, 0, 0, 0, 0, ""},      // nothing to copy is no error
        {u"GW1", 0, 0, 0, 32, 0, ""},  // a field of no room is full, not invalid
    };
    for (const Case& c : cases) {
        unsigned char dst[16];
        std::memset(dst, 0x55, sizeof dst);
        int written = -1;
        EXPECT_EQ(StCpyUcToNet(dst, &written, c.dst_size, c.src.data(), int(c.src.size()), c.zt, c.sab),
                  c.rc);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(dst), size_t(written)), c.bytes);
        // Never blank-padded, never past the field.
        for (int i = written; i <= c.dst_size; ++i) EXPECT_EQ(dst[i], 0x55) << i;
    }
    // Missing fields and negative sizes are invalid calls that write nothing.
    const VUN_UTF16 text[] = u"GW1";
    unsigned char field[8] = {};
    VUN_UTF16 units[8] = {};
    int out = -1;
    for (int rc :
         {StCpyUcToNet(nullptr, &out, 8, text, 3, 0, 0), StCpyUcToNet(field, &out, 8, nullptr, 3, 0, 0),
          StCpyUcToNet(field, &out, -1, text, 3, 0, 0), StCpyUcToNet(field, &out, 8, text, -1, 0, 0),
          StCpyNetToUc(nullptr, &out, 8, field, 3, 0, 0), StCpyNetToUc(units, &out, 8, nullptr, 3, 0, 0),
          StCpyNetToUc(units, &out, -1, field, 3, 0, 0), StCpyNetToUc(units, &out, 8, field, -1, 0, 0)})
        EXPECT_EQ(rc, 2048);
    EXPECT_EQ(out, -1);
    // A lone surrogate is refused and nothing is reported written.
    const VUN_UTF16 bad[] = {u'A', 0xD800, u'B'};
    unsigned char dst[8];
    int written = -1;
    EXPECT_EQ(StCpyUcToNet(dst, &written, 8, bad, 3, 0, 0), 2048);
    EXPECT_EQ(written, -1);
}

TEST(CpicWireFields, NetToUc) {
    const unsigned char four[8] = {'A', 'B', 'C', 'D', 0, 0, 0, 0};
    VUN_UTF16 dst[16];
    int written = -1;
    EXPECT_EQ(StCpyNetToUc(dst, &written, 16, four, 8, 0, 0), 0);
    EXPECT_EQ(written, 7);  // only the last zero unit is not counted
    EXPECT_EQ(U8n(dst, 4), "ABCD");
    EXPECT_EQ(StCpyNetToUc(dst, &written, 16, four, 8, 1, 0), 0);
    EXPECT_EQ(written, 4);
    EXPECT_EQ(dst[4], 0);

    const unsigned char ten[] = "0123456789";
    VUN_UTF16 small[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(StCpyNetToUc(small, &written, 4, ten, 10, 1, 0), 32);
    EXPECT_EQ(written, 3);
    EXPECT_EQ(U8(small), "012");
    EXPECT_EQ(small[4], 9);

    const unsigned char blank[] = "HOST  X";
    EXPECT_EQ(StCpyNetToUc(dst, &written, 16, blank, 7, 1, 1), 0);
    EXPECT_EQ(U8(dst), "HOST");
    // A blank ends the text without a terminator too, and nothing follows it.
    dst[4] = 9;
    EXPECT_EQ(StCpyNetToUc(dst, &written, 16, blank, 7, 0, 1), 0);
    EXPECT_EQ(written, 4);
    EXPECT_EQ(U8n(dst, 4), "HOST");
    EXPECT_EQ(dst[4], 9);
    const unsigned char invalid[] = {'A', 0xFF, 'B'};
    EXPECT_EQ(StCpyNetToUc(dst, &written, 16, invalid, 3, 1, 0), 0);
    EXPECT_EQ(dst[1], 0xFFFD);

    // Nothing to copy, or a field of no room, is not an invalid call.
    written = -1;
    EXPECT_EQ(StCpyNetToUc(dst, &written, 16, ten, 0, 0, 0), 0);
    EXPECT_EQ(written, 0);
    small[0] = 9;
    EXPECT_EQ(StCpyNetToUc(small, &written, 0, ten, 10, 0, 0), 32);
    EXPECT_EQ(small[0], 9);
}

// Without a flag a field of 65535 bytes is text to its end, zero bytes
// included, in the copy and in the ring alike.
TEST(CpicWireFields, LongestFieldWithoutFlags) {
    std::vector<unsigned char> field(65535, 'x');
    field[3] = 0;
    std::vector<VUN_UTF16> dst(65536, 9);
    int written = -1;
    EXPECT_EQ(StCpyNetToUc(dst.data(), &written, 65536, field.data(), 65535, 0, 0), 0);
    EXPECT_EQ(written, 65535);
    EXPECT_EQ(dst[3], 0);
    EXPECT_EQ(dst[65534], u'x');
    EXPECT_EQ(dst[65535], 9);
    const VUN_UTF16* ring = StConvNetToUc(field.data(), 65535, 0, 0);
    EXPECT_EQ(std::u16string(ring + 3, 2), std::u16string(u"\0x", 2));
    EXPECT_EQ(ring[65534], u'x');
    EXPECT_EQ(U8(StConvNetToUc(field.data(), 65535, 1, 0)), "xxx");
}

// Each thread has its own ring: a result stays valid for nine further calls
// on its thread, whatever other threads do.
TEST(CpicWireFields, RingPerThread) {
    const unsigned char field[8] = {'G', 'W', 'H', 'O', 'S', 'T', ' ', ' '};
    const VUN_UTF16* first = StConvNetToUc(field, 8, 1, 1);
    EXPECT_EQ(U8(first), "GWHOST");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            std::string mine(size_t(100 + 300 * t), char('a' + t));
            for (int i = 0; i < 100; ++i) {
                const VUN_UTF16* r = StConvNetToUc(reinterpret_cast<const unsigned char*>(mine.data()),
                                                   int(mine.size()) - i, 1, 0);
                ASSERT_EQ(U8(r), mine.substr(0, mine.size() - size_t(i)));
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int i = 0; i < 9; ++i) StConvNetToUc(field, 2, 1, 0);
    EXPECT_EQ(U8(first), "GWHOST");
    EXPECT_EQ(U8n(StConvNetToUc(field, 3, 0, 0), 3), "GWH");  // not terminated without the flag
    // A character cut at the end of the field leaves the text before it.
    const unsigned char cut[] = {'A', 'B', 0xC3};
    EXPECT_EQ(U8(StConvNetToUc(cut, 3, 1, 0)), "AB");
    EXPECT_EQ(U8(StConvNetToUc(nullptr, 3, 1, 0)), "");
    EXPECT_EQ(U8(StConvNetToUc(field, -1, 1, 0)), "");
}

// size bytes of address space whose 2 MiB pieces all map the same 2 MiB of
// memory filled with fill, except the last, which has its own filled with
// last_fill: a gigabyte buffer at the cost of two pieces, whose end shows
// what reached it.
class FoldedBuffer {
public:
    static constexpr size_t kPiece = size_t(2) << 20;
    FoldedBuffer(size_t size, unsigned char fill, unsigned char last_fill) : size_(size) {
        if (!Piece(fd_, fill) || !Piece(last_fd_, last_fill)) return;
        void* all = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (all == MAP_FAILED) return;
        base_ = static_cast<unsigned char*>(all);
        for (size_t at = 0; at < size_; at += kPiece) {
            const int fd = at + kPiece < size_ ? fd_ : last_fd_;
            if (mmap(base_ + at, kPiece, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) ==
                MAP_FAILED) {
                munmap(base_, size_);
                base_ = nullptr;
                return;
            }
        }
    }
    ~FoldedBuffer() {
        if (base_ != nullptr) munmap(base_, size_);
        for (int fd : {fd_, last_fd_})
            if (fd >= 0) close(fd);
    }
    FoldedBuffer(const FoldedBuffer&) = delete;
    FoldedBuffer& operator=(const FoldedBuffer&) = delete;
    unsigned char* data() const { return base_; }

private:
    static bool Piece(int& fd, unsigned char fill) {
        fd = memfd_create("cpic_folded", 0);
        if (fd < 0 || ftruncate(fd, kPiece) != 0) return false;
        void* one = mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (one == MAP_FAILED) return false;
        std::memset(one, fill, kPiece);
        munmap(one, kPiece);
        return true;
    }
    size_t size_;
    int fd_ = -1;
    int last_fd_ = -1;
    unsigned char* base_ = nullptr;
};

// The longest EBCDIC input whose UTF-16 byte count is still an int is
// converted whole; one byte more is refused before anything is read.
TEST(CpicWireFields, EbcdicInAtItsLengthLimit) {
    const int limit = INT32_MAX / 2;
    FoldedBuffer in(size_t(1) << 30, 0xC1, 0xC2);  // EBCDIC 'A', the last piece 'B'
    FoldedBuffer out(size_t(2) << 30, 0, 0);
    ASSERT_NE(in.data(), nullptr);
    ASSERT_NE(out.data(), nullptr);
    auto* units = reinterpret_cast<VUN_UTF16*>(out.data());
    int n = limit, out_len = -1, rc = -1;
    EXPECT_EQ(VUN_CMCNVI_UC(in.data(), &n, units, &out_len, &rc), CM_OK);
    EXPECT_EQ(rc, CM_OK);
    EXPECT_EQ(out_len, 2 * limit);
    EXPECT_EQ(units[limit - 1], u'B');  // the input's last byte, in the output's own last piece
    EXPECT_EQ(units[limit], 0);
    units[0] = 0;
    n = limit + 1;
    out_len = -1;
    EXPECT_EQ(VUN_CMCNVI_UC(in.data(), &n, units, &out_len, &rc), CM_PARAMETER_ERROR);
    EXPECT_EQ(out_len, -1);
    EXPECT_EQ(units[0], 0);
}

TEST(CpicWireFields, EbcdicCalls) {
    std::u16string in = u"Hallo W\u20acX";
    int in_len = int(in.size() * 2) + 1;  // an odd last byte is not converted
    unsigned char out[32] = {};
    int out_len = -1, rc = -1;
    EXPECT_EQ(VUN_CMCNVO_UC(in.data(), &in_len, out, &out_len, &rc), 0);
    EXPECT_EQ(out_len, int(in.size()));
    std::vector<unsigned char> want = cpictest::Ibm500("Hallo W#X");
    EXPECT_EQ(std::vector<unsigned char>(out, out + out_len), want);

    VUN_UTF16 back[32];
    int n = out_len;
    EXPECT_EQ(VUN_CMCNVI_UC(out, &n, back, &out_len, &rc), 0);
    EXPECT_EQ(out_len, 2 * n);
    EXPECT_EQ(U8n(back, n), "Hallo W#X");
    EXPECT_EQ(VUN_CMCNVO_UC(nullptr, &in_len, out, &out_len, &rc), CM_PARAMETER_ERROR);
    EXPECT_EQ(rc, CM_PARAMETER_ERROR);
    EXPECT_EQ(VUN_CMCNVI_UC(out, nullptr, back, &out_len, &rc), CM_PARAMETER_ERROR);
    EXPECT_EQ(VUN_CMCNVO_UC(in.data(), nullptr, out, &out_len, &rc), CM_PARAMETER_ERROR);
    EXPECT_EQ(VUN_CMCNVO_UC(in.data(), &in_len, nullptr, &out_len, &rc), CM_PARAMETER_ERROR);
    EXPECT_EQ(VUN_CMCNVI_UC(nullptr, &n, back, &out_len, &rc), CM_PARAMETER_ERROR);
    EXPECT_EQ(VUN_CMCNVI_UC(out, &n, nullptr, &out_len, &rc), CM_PARAMETER_ERROR);
    int none = 0;
    out_len = -1;
    EXPECT_EQ(VUN_CMCNVO_UC(in.data(), &none, out, &out_len, &rc), 0);
    EXPECT_EQ(out_len, 0);
    out_len = -1;
    EXPECT_EQ(VUN_CMCNVI_UC(out, &none, back, &out_len, &rc), 0);
    EXPECT_EQ(out_len, 0);
    int negative = -2;
    EXPECT_EQ(VUN_CMCNVI_UC(out, &negative, back, &out_len, &rc), CM_PARAMETER_ERROR);
    int past_output_limit = INT32_MAX / 2 + 1;  // twice as many bytes out is no int
    EXPECT_EQ(VUN_CMCNVI_UC(out, &past_output_limit, back, &out_len, &rc), CM_PARAMETER_ERROR);
    {
        cpictest::CpicTraceFile trace(2);
        rc = -1;
        EXPECT_EQ(VUN_CMREPCHAR_UC(u'?', &rc), 0);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(trace.Text().find("VUN_CMREPCHAR_UC: set default replace character to ?\n"),
                  std::string::npos)
            << trace.Text();
    }
    {
        cpictest::CpicTraceFile trace(1);
        EXPECT_EQ(VUN_CMREPCHAR_UC(u'?', &rc), 0);
        EXPECT_EQ(trace.Text(), "");
    }
    EXPECT_EQ(VUN_CMREPCHAR_UC(u'#', nullptr), 0);
}

std::vector<unsigned char> LogonReference(const std::string& t1, const std::string& t2, char c1,
                                          const std::string& t3, const std::string& t4, const std::string& t5,
                                          char c2, const std::string& t6, const std::string& t7) {
    std::string text = t1 + t2 + c1 + "   " + t3 + t4 + t5 + c2 + " " + t6 + t7;
    return cpictest::Ibm500(text);
}

TEST(CpicLogon, RecordFieldsAndCase) {
    std::u16string user = u"abcdefghijklmnopqrst";  // 20 letters, 12 fit
    int length = 0, rc = -1;
    unsigned char* rec = VUN_CMLOGON2(nullptr, &length, u"ab", u"cdefg", u'x', u"u1", user.c_str(), u"pw",
                                      u'y', u"de", u"\u0100mixed", &rc);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(length, 75);
    std::vector<unsigned char> want = LogonReference("AB  ", "CDEF", 'x', "u1 ", "abcdefghijkl", "pw      ",
                                                     'y', "de      ", "#mixed                        ");
    ASSERT_EQ(want.size(), 75u);
    EXPECT_EQ(std::vector<unsigned char>(rec, rec + 75), want);

    unsigned char own[80];
    length = 80;
    unsigned char* upper = VUN_CMLOGON(own, &length, u"ab", u"cdefg", u'x', u"u1", user.c_str(), u"pw", u'y',
                                       u"de", u"\u0100mixed", &rc);
    EXPECT_EQ(upper, own);
    want = LogonReference("AB  ", "CDEF", 'x', "U1 ", "ABCDEFGHIJKL", "PW      ", 'y', "DE      ",
                          "#MIXED                        ");
    EXPECT_EQ(std::vector<unsigned char>(own, own + 75), want);
}

// Upper-casing comes before the narrowing: a letter whose capital lies past
// Latin-1 becomes '#' where it is upper-cased and stays itself where it is
// not; a single character above 255 becomes '#' too.
TEST(CpicLogon, CapitalsPastLatin1) {
    int length = 0, rc = -1;
    unsigned char* rec = VUN_CMLOGON2(nullptr, &length, u"\u00ffa", u"b", u'\u0101', u"\u00ff", u"c", u"d",
                                      u'\u00ff', u"e", u"f", &rc);
    ASSERT_NE(rec, nullptr);
    // The texts as UTF-8 for the reference converter: "\xc3\xbf" is the y with diaeresis.
    const std::string want = std::string("#A  B   #   ") + "\xc3\xbf  " + "c           " + "d       " +
                             "\xc3\xbf " + "e       " + "f" + std::string(29, ' ');
    EXPECT_EQ(std::vector<unsigned char>(rec, rec + 75), cpictest::Ibm500(want));
}

// Each text one unit longer than its field: the field is filled whole and
// the extra unit is dropped.
TEST(CpicLogon, EveryFieldFilledWhole) {
    int length = 0, rc = -1;
    unsigned char* rec =
        VUN_CMLOGON2(nullptr, &length, u"abcde", u"fghij", u'x', u"u123", u"klmnopqrstuvw", u"pw345678z",
                     u'y', u"de345678z", u"0123456789abcdefghijklmnopqrstZ", &rc);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(length, 75);
    const std::vector<unsigned char> want =
        LogonReference("ABCD", "FGHI", 'x', "u12", "klmnopqrstuv", "pw345678", 'y', "de345678",
                       "0123456789abcdefghijklmnopqrst");
    ASSERT_EQ(want.size(), 75u);
    EXPECT_EQ(std::vector<unsigned char>(rec, rec + 75), want);
}

// Texts longer than their fields next to empty ones: the empty fields stay
// blank and nothing is written past the record in the caller's buffer.
TEST(CpicLogon, EmptyFieldsNextToLongTexts) {
    struct Row {
        const char16_t* t[7];
        std::vector<unsigned char> want;
    } rows[] = {
        {{u"abcde", u"", u"u123", u"", u"pw345678z", u"de345678z", u""},
         LogonReference("ABCD", "    ", 'x', "u12", std::string(12, ' '), "pw345678", 'y', "de345678",
                        std::string(30, ' '))},
        {{u"", u"fghij", u"", u"klmnopqrstuvw", u"", u"", u"0123456789abcdefghijklmnopqrstZ"},
         LogonReference("    ", "FGHI", 'x', "   ", "klmnopqrstuv", std::string(8, ' '), 'y',
                        std::string(8, ' '), "0123456789abcdefghijklmnopqrst")},
    };
    for (const Row& r : rows) {
        unsigned char own[80];
        std::memset(own, 0x55, sizeof own);
        int length = 80, rc = -1;
        ASSERT_EQ(VUN_CMLOGON2(own, &length, r.t[0], r.t[1], u'x', r.t[2], r.t[3], r.t[4], u'y', r.t[5],
                               r.t[6], &rc),
                  own);
        EXPECT_EQ(std::vector<unsigned char>(own, own + 75), r.want);
        for (int i = 75; i < 80; ++i) EXPECT_EQ(own[i], 0x55) << i;
    }
}

TEST(CpicLogon, Failures) {
    ErrClear();
    cpictest::CpicTraceFile trace(2);
    unsigned char small[74];
    int length = 74, rc = 0;
    EXPECT_EQ(VUN_CMLOGON(small, &length, u"a", u"b", u'c', u"d", u"e", u"f", u'g', u"h", u"i", &rc),
              nullptr);
    EXPECT_EQ(rc, CM_PRODUCT_SPECIFIC_ERROR);
    int vun = 0;
    VUN_CMERRNO(&vun);
    EXPECT_EQ(vun, 450);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_ERROR)), "no memory available (75 bytes)");
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_SYSCALL)), "VUN_CMLOGON");
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_COMPONENT)), "CPIC with Unicode");
    EXPECT_NE(trace.Text().find("no memory available (75 bytes)"), std::string::npos) << trace.Text();
    // The second builder names the first in its record too.
    ErrClear();
    length = 74;
    EXPECT_EQ(VUN_CMLOGON2(small, &length, u"a", u"b", u'c', u"d", u"e", u"f", u'g', u"h", u"i", &rc),
              nullptr);
    EXPECT_EQ(rc, CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(length, 74);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_SYSCALL)), "VUN_CMLOGON");
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_ERROR)), "no memory available (75 bytes)");
    EXPECT_EQ(VUN_CMLOGON2(nullptr, &length, u"a", nullptr, u'c', u"d", u"e", u"f", u'g', u"h", u"i", &rc),
              nullptr);
    EXPECT_EQ(rc, CM_PARAMETER_ERROR);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_ERROR)),
              "illegal parameter value ( function=VUN_CMLOGON / parameter=text / value=<NULL> )");
    EXPECT_EQ(VUN_CMLOGON(nullptr, nullptr, u"a", u"b", u'c', u"d", u"e", u"f", u'g', u"h", u"i", &rc),
              nullptr);
    EXPECT_EQ(rc, CM_PARAMETER_ERROR);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_ERROR)),
              "illegal parameter value ( function=VUN_CMLOGON / parameter=length / value=<NULL> )");
    unsigned char exact[75];  // a buffer of the record's own length is enough
    length = 75;
    EXPECT_EQ(VUN_CMLOGON(exact, &length, u"a", u"b", u'c', u"d", u"e", u"f", u'g', u"h", u"i", &rc), exact);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(length, 75);
    ErrClear();
}

// The record built into the thread's own buffer is freed at thread end.
TEST(CpicLogon, PerThreadBuffers) {
    std::vector<unsigned char> letters = cpictest::Ibm500("ABCDEFGH");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &letters] {
            VUN_UTF16 name[2] = {VUN_UTF16(u'A' + t), 0};
            int length = 0, rc = 0;
            unsigned char* rec =
                VUN_CMLOGON(nullptr, &length, name, name, u'x', name, name, name, u'y', name, name, &rc);
            ASSERT_NE(rec, nullptr);
            for (int i = 0; i < 100; ++i) {
                VUN_CMLOGON(nullptr, &length, name, name, u'x', name, name, name, u'y', name, name, &rc);
                ASSERT_EQ(rec[0], letters[size_t(t)]);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(CpicTrcFree(nullptr), 0);
}

// Without the key (never made, or deleted at process exit) there is nothing
// to free; the next logon makes it again.
TEST(CpicLogon, KeyDeletedAtExitIsMadeAgain) {
    int length = 0, rc = -1;
    ASSERT_NE(VUN_CMLOGON(nullptr, &length, u"a", u"b", u'c', u"d", u"e", u"f", u'g', u"h", u"i", &rc),
              nullptr);
    EXPECT_EQ(CpicTrcFree(nullptr), 0);
    EXPECT_EQ(CpicTrcFree(nullptr), 0);  // the thread has none left
    // Freed by its pointer, the thread's record is gone from the thread too.
    unsigned char* own =
        VUN_CMLOGON(nullptr, &length, u"a", u"b", u'c', u"d", u"e", u"f", u'g', u"h", u"i", &rc);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(CpicTrcFree(own), 0);
    EXPECT_EQ(CpicTrcFree(nullptr), 0);
    CpicTrcProcExit();
    EXPECT_EQ(CpicTrcFree(nullptr), -1);
    // While the thread library has no key left, the key cannot be made again:
    // 450 for the record, and no record.
    ErrClear();
    std::vector<THR_KEY> taken;
    for (THR_KEY k = -1; ThrKeyGet(&k, nullptr) == 0; k = -1) taken.push_back(k);
    rc = -1;
    EXPECT_EQ(VUN_CMLOGON(nullptr, &length, u"a", u"b", u'c', u"d", u"e", u"f", u'g', u"h", u"i", &rc),
              nullptr);
    for (THR_KEY& k : taken) ThrKeyDel(&k);
    EXPECT_FALSE(taken.empty());
    EXPECT_EQ(rc, CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_ERROR)), "no memory available (75 bytes)");
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_SYSCALL)), "VUN_CMLOGON");
    EXPECT_EQ(CpicTrcFree(nullptr), -1);
    ErrClear();
    ASSERT_NE(VUN_CMLOGON2(nullptr, &length, u"a", u"b", u'c', u"d", u"e", u"f", u'g', u"h", u"i", &rc),
              nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(CpicTrcFree(nullptr), 0);
}

TEST(CpicVersions, ReleaseAndBuild) {
    VUN_UTF16 buf[32];
    EXPECT_EQ(VUN_CMGETRELEASE(buf, 2), 0);
    EXPECT_EQ(U8(buf), "7");
    EXPECT_EQ(VUN_CMGETRELEASE(buf, 32), 0);
    EXPECT_EQ(U8(buf), "753");
    EXPECT_EQ(VUN_CMBUILDVERSION(buf, 8), 0);
    EXPECT_EQ(U8(buf), "753.202");
    EXPECT_EQ(VUN_CMBUILDVERSION(buf, 32), 0);
    EXPECT_EQ(U8(buf), "753.2024.07.29");
    EXPECT_EQ(VUN_CMBUILDVERSION(nullptr, 8), CM_PROGRAM_PARAMETER_CHECK);
    EXPECT_EQ(VUN_CMGETRELEASE(buf, 0), CM_PROGRAM_PARAMETER_CHECK);
    EXPECT_EQ(VUN_CMGETRELEASE(nullptr, 8), CM_PROGRAM_PARAMETER_CHECK);
    EXPECT_EQ(VUN_CMBUILDVERSION(buf, 0), CM_PROGRAM_PARAMETER_CHECK);
    // A buffer of one unit holds the terminator alone.
    buf[0] = u'x';
    EXPECT_EQ(VUN_CMBUILDVERSION(buf, 1), 0);
    EXPECT_EQ(buf[0], 0);
    buf[0] = u'x';
    EXPECT_EQ(VUN_CMGETRELEASE(buf, 1), 0);
    EXPECT_EQ(buf[0], 0);
    // Every unit from the release to the last is zero.
    for (VUN_UTF16& u : buf) u = u'x';
    EXPECT_EQ(VUN_CMGETRELEASE(buf, 6), 0);
    EXPECT_EQ(std::u16string(buf, 7), std::u16string(u"753\0\0\0x", 7));
}

TEST(CpicVersions, FullVersionOnStdout) {
    struct Case {
        const char* value;
        bool printed;
    } cases[] = {{nullptr, false}, {"0", false},  {"x1", false}, {"007", true}, {"1", true},
                 {"9", true},      {"09", true},  {"0a", false},   // decimal: "09" is 9, "0a" is 0
                 {"+5", false},    {" 5", false}, {"-1", false}};  // a sign or a blank is no digit
    for (const Case& c : cases) {
        if (c.value != nullptr) {
            setenv("GET_FULL_VERSION", c.value, 1);
        } else {
            unsetenv("GET_FULL_VERSION");
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(VUN_CMGETVERSION(), 3);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("753.2024.07.29") != std::string::npos, c.printed)
            << (c.value ? c.value : "unset");
        // One line, or nothing at all.
        EXPECT_EQ(out.find('\n'), c.printed ? out.size() - 1 : std::string::npos) << out;
    }
    unsetenv("GET_FULL_VERSION");
}

TEST(CpicVersions, SetTimeoutAndStrCopy) {
    int t = -1;
    EXPECT_EQ(CMSetTimeout(&t), CM_PARAMETER_ERROR);
    t = 0;
    EXPECT_EQ(CMSetTimeout(&t), 0);
    t = 5000;
    EXPECT_EQ(CMSetTimeout(&t), 0);
    EXPECT_EQ(CMSetTimeout(nullptr), CM_PRODUCT_SPECIFIC_ERROR);
    VUN_UTF16 dst[16];
    StrCopy(dst, u"HOST NAME", 15);
    EXPECT_EQ(U8(dst), "HOST");
    StrCopy(dst, u"ABCDEF", 3);
    EXPECT_EQ(U8(dst), "ABC");
    StrCopy(dst, u"ABCDEF", 0);
    EXPECT_EQ(dst[0], 0);
    for (VUN_UTF16& u : dst) u = u'x';
    StrCopy(dst, std::u16string(u"AB\0CD", 5).c_str(), 5);
    EXPECT_EQ(std::u16string(dst, 4), std::u16string(u"AB\0x", 4));
}

}  // namespace
