// Hex dumps into a real trace file, the EBCDIC tables against ICU, hiding.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "thread_start.h"
#include "trace_support.h"

using namespace trace_test;

namespace {

using process_test::kThreaded;

std::string RunTool(const std::string& command, const std::string& input) {
    TempDir dir;
    std::string in = dir.File("in"), out = dir.File("out");
    std::ofstream(in, std::ios::binary) << input;
    if (std::system((command + " < '" + in + "' > '" + out + "'").c_str()) != 0) return "";
    return ReadFile(out);
}

// Test data made by Python's codecs, never by the library's converters.
std::string Encode(const std::string& text, const std::string& codec) {
    return RunTool(
        "python3 -c \"import sys; sys.stdout.buffer.write(sys.stdin.buffer.read().decode('latin-1')"
        ".encode('" +
            codec + "'))\"",
        text);
}

class DpHexTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kThreaded);
        path_ = OpenTrace(dir_);
        thr_ = ThrPrefix();
    }
    void TearDown() override { ResetTrace(); }

    // The dump's data lines, without prefix, address and offset: hex column and characters.
    std::vector<std::string> Lines() {
        std::vector<std::string> out;
        std::istringstream in(Body(path_));
        std::string line;
        while (std::getline(in, line)) {
            size_t bar = line.find('|');
            if (bar == std::string::npos) continue;
            out.push_back(line.substr(bar - 36));  // 4 x (8 hex digits + blank)
        }
        return out;
    }
    std::vector<std::string> Dump(const std::string& data, int charset = 0) {
        int hiding = CTrcGetHiding();
        path_ = OpenTrace(dir_, "d" + std::to_string(n_++) + ".trc");
        CTrcSetHiding(hiding);
        PrBinAll(tf.load(), u"title", data.data(), static_cast<int>(data.size()), charset);
        return Lines();
    }

    TempDir dir_;
    std::string path_, thr_;
    int n_ = 0;
};

TEST_F(DpHexTest, LayoutAndLineCounts) {
    std::string data = "ABCDEFGHIJKLMNOPQRST";  // 20 bytes
    PrBinAll(tf.load(), u"my title", data.data(), 20, 0);
    std::string body = Body(path_);
    std::string ruler(72, '-');
    char addr1[32], addr2[32];
    snprintf(addr1, sizeof addr1, "%lx", reinterpret_cast<unsigned long>(data.data()));
    snprintf(addr2, sizeof addr2, "%lx", reinterpret_cast<unsigned long>(data.data() + 16));
    EXPECT_EQ(body, thr_ + "Address   Offset  my title\n" + thr_ + ruler + "\n" + thr_ + addr1 +
                        "  000000  41424344 45464748 494a4b4c 4d4e4f50 |ABCDEFGHIJKLMNOP|\n" + thr_ + addr2 +
                        "  000016  51525354" + std::string(27, ' ') + " |QRST            |\n" + thr_ + ruler +
                        "\n");
    EXPECT_EQ(Dump(std::string(16, 'a')).size(), 1u);
    auto two = Dump(std::string(17, 'a'));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1], "61" + std::string(34, ' ') + "|a               |");
    // Character set 3 writes nothing at all, nor do a null pointer or length 0.
    path_ = OpenTrace(dir_, "none.trc");
    PrBinAll(tf.load(), u"t", "x", 1, 3);
    PrBinAll(tf.load(), u"t", nullptr, 1, 0);
    PrBinAll(tf.load(), u"t", "x", 0, 0);
    EXPECT_EQ(Body(path_), "");
}

TEST_F(DpHexTest, CharacterColumn) {
    EXPECT_EQ(Dump("AB\n")[0].substr(36), "|AB.             |");
    // Only 32 to 126 are shown as themselves.
    EXPECT_EQ(Dump("\x1F\x20\x7E\x7F")[0].substr(36), "|. ~.            |");
    EXPECT_EQ(Dump("\xC1\xC2", 1)[0].substr(36), "|AB              |");
    EXPECT_EQ(Dump("AB", 2)[0].substr(36), "|..              |");  // EBCDIC bytes 0xC1 0xC2
    // A raw prefix is shown without conversion.
    path_ = OpenTrace(dir_, "raw.trc");
    DpPrintBin(tf.load(), u"t", "AB\xC1\xC2", 4, 1, 1, 2);
    EXPECT_EQ(Lines()[0].substr(36), "|ABAB            |");
    // Write flag 0 builds the lines and writes nothing.
    path_ = OpenTrace(dir_, "quiet.trc");
    DpPrintBin(tf.load(), u"t", "AB", 2, 0, 0, 0);
    EXPECT_EQ(Body(path_), "");
}

TEST(DpHexTables, AgainstIcu) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    std::string e2a = RunTool("uconv -f ibm-273 -t iso-8859-1", all);
    ASSERT_EQ(e2a.size(), 256u);
    for (int b = 0; b < 256; ++b) {
        auto expect = static_cast<unsigned char>(e2a[b]);
        if (b < 0x40) expect = b == 0x05 ? 0x09 : b == 0x25 ? 0x0A : 0x20;
        if (b == 0x9D || b == 0xCA || b == 0xFF) expect = 0x20;
        if (b == 0x8E) expect = 0xDE;  // swapped against ICU
        if (b == 0xAE) expect = 0xFE;
        if (b == 0xBC) expect = 0xAF;
        EXPECT_EQ(ct_ebcdic_to_ascii[b], expect) << b;
        EXPECT_EQ(PrToAscii(static_cast<unsigned char>(b)), expect);
    }
    std::string a2e = RunTool("uconv -f iso-8859-1 -t ibm-273", all);
    ASSERT_EQ(a2e.size(), 256u);
    for (int b = 0; b < 256; ++b) {
        auto expect = static_cast<unsigned char>(a2e[b]);
        if ((b < 0x20 && b != 0x09) || (b >= 0x7F && b <= 0x9F) || b == 0xAD || b == 0xB8) expect = 0x40;
        if (b == 0x09) expect = 0x05;
        if (b == 0xAF) expect = 0xBC;
        if (b == 0xDE) expect = 0x8E;
        if (b == 0xFE) expect = 0xAE;
        EXPECT_EQ(ct_ascii_to_ebcdic[b], expect) << b;
        EXPECT_EQ(PrToEbcdic(static_cast<unsigned char>(b)), expect);
    }
    EXPECT_EQ(PrEcho(0x99), 0x99);
}

TEST_F(DpHexTest, HidingSecrets) {
    // "password=abc&x": the pattern shows, "=abc&" is hidden, the final letter shows again.
    EXPECT_EQ(Dump("password=abc&x")[0], "70617373 776f7264 xxxxxxxx xx78     |password.....x  |");
    CTrcSetHiding(0);
    EXPECT_EQ(Dump("password=abc&x")[0], "70617373 776f7264 3d616263 2678     |password=abc&x  |");
    CTrcSetHiding(1);
    // A pattern at the very end starts nothing; without an end marker the rest stays hidden.
    EXPECT_EQ(Dump("xxpassword")[0].substr(36), "|xxpassword      |");
    auto rest = Dump("Password: s3cret and more text here");
    EXPECT_EQ(rest[0].substr(36), "|Password........|");
    EXPECT_EQ(rest[1].substr(36), "|................|");
    // Other spellings and the newline marker.
    auto auth = Dump("AUTHORIZATION=k\nz");
    EXPECT_EQ(auth[0].substr(36), "|AUTHORIZATION...|");
    EXPECT_EQ(auth[1].substr(36), "|z               |");
    EXPECT_EQ(Dump("Cookie: JSESSIONID=ab;c")[0].substr(36), "|Cookie: JSESSION|");
    EXPECT_EQ(Dump("Cookie: JSESSIONID=ab;c")[1].substr(36), "|ID=...c         |");
    EXPECT_EQ(Dump("lbsession=ab;c")[0].substr(36), "|lbsession=...c  |");  // the last row
}

TEST_F(DpHexTest, HidingInUtf16AndEbcdic) {
    for (const char* codec : {"utf-16-le", "utf-16-be"}) {
        std::string data = Encode("password=ab&z", codec);
        ASSERT_EQ(data.size(), 26u);
        auto lines = Dump(data);
        ASSERT_EQ(lines.size(), 2u);
        // 16 pattern bytes show; "=ab&" (8 bytes) is hidden; "z" shows again.
        EXPECT_EQ(lines[1].substr(0, 22),
                  std::string("xxxxxxxx xxxxxxxx ") + (std::string(codec) == "utf-16-le" ? "7a00" : "007a"))
            << codec;
    }
    std::string ebcdic = Encode("Password=ab&z", "cp273");
    auto lines = Dump(ebcdic, 1);
    EXPECT_EQ(lines[0].substr(36), "|Password....z   |");
    // Any letter of a name in either case, also where no row spells it so.
    EXPECT_EQ(Dump(Encode("authorizAtion=k&z", "cp273"), 1)[0].substr(36), "|authorizAtion...|");
    EXPECT_EQ(Dump(Encode("AUTHORIZATIOn=k&z", "cp273"), 1)[0].substr(36), "|AUTHORIZATIOn...|");
    // The same bytes dumped as 8-bit text carry no EBCDIC match.
    EXPECT_EQ(Dump(ebcdic, 0)[0].find("xx"), std::string::npos);
}

TEST_F(DpHexTest, NoFileSwitchInsideADump) {
    static int hook_calls = 0;
    long header = static_cast<long>(ReadFile(path_).size());
    DpTrcSetFileSizeHook(header + 1, [](TRACE_HANDLE, long) { ++hook_calls; });
    std::string data(64, 'q');
    PrBinAll(tf.load(), u"t", data.data(), 64, 0);
    EXPECT_EQ(hook_calls, 0);
    EXPECT_EQ(Body(path_).find("maximum file size"), std::string::npos);
    DpLock();
    DpTrcNoThr(tf, u"after\n");
    DpUnlock();
    EXPECT_EQ(hook_calls, 1);
}

TEST(DpHexPointers, PerThreadBuffer) {
    const VUN_UTF16* a = PrPtrToStr(reinterpret_cast<void*>(0xabc));
    EXPECT_EQ(std::u16string(a), u"abc");
    std::thread([&] {
        const VUN_UTF16* b = PrPtrToStr(reinterpret_cast<void*>(0xdef));
        EXPECT_NE(a, b);
        EXPECT_EQ(std::u16string(b), u"def");
    }).join();
    EXPECT_EQ(std::u16string(a), u"abc");
}

}  // namespace
