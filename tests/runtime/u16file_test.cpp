// UTF-16 text on UTF-8 streams: the strict decoder as a table, pairs at the
// end of the room, the writer against ICU, short writes through cookie
// streams, the fgetcU16 limiter with a fake clock, and what reports show.
#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/u16file.h"
#include "runtime/u16trace.h"
#include "support/temp_dir.h"
#include "support/trace_capture.h"

namespace {

using vuntest::TraceCapture;
using Bytes = std::string;

// A read stream over a copy of the bytes; closed on destruction.
class MemIn {
public:
    explicit MemIn(const Bytes& b) : data_(b) {
        f_ = data_.empty() ? fopen("/dev/null", "r") : fmemopen(data_.data(), data_.size(), "r");
    }
    ~MemIn() { fclose(f_); }
    FILE* get() { return f_; }

private:
    Bytes data_;
    FILE* f_;
};

// A write stream collecting bytes in memory.
class MemOut {
public:
    MemOut() { f_ = open_memstream(&buf_, &len_); }
    ~MemOut() {
        if (f_) fclose(f_);
        free(buf_);
    }
    FILE* get() { return f_; }
    Bytes bytes() {
        fflush(f_);
        return Bytes(buf_, len_);
    }

private:
    char* buf_ = nullptr;
    size_t len_ = 0;
    FILE* f_;
};

struct Read {
    int c;
    int error;
    Bytes record;  // the bad bytes, for invalid input
};

std::vector<Read> decodeAll(const Bytes& in) {
    MemIn f(in);
    std::vector<Read> out;
    for (;;) {
        unsigned char rec[5] = {0, 0, 0, 0, 0};
        int err = -7;
        int c = getc_unlockedU16_errno(f.get(), rec, &err);
        if (c == -1) break;
        out.push_back({c, err, err ? Bytes(reinterpret_cast<char*>(rec + 1), rec[0]) : Bytes()});
    }
    return out;
}

TEST(FileRead, DecoderTable) {
    struct Case {
        Bytes in;
        std::vector<Read> want;
    } cases[] = {
        {"A", {{'A', 0, ""}}},
        {"\xE2\x82\xAC", {{0x20AC, 0, ""}}},
        {"\xF0\x90\x80\x80", {{0x10000, 0, ""}}},
        {"\xF4\x8F\xBF\xBF", {{0x10FFFF, 0, ""}}},
        {"\xE2\x28\xA1", {{'#', EILSEQ, "\xE2\x28"}, {'#', EILSEQ, "\xA1"}}},
        {"\xF4\x90\x80\x80", {{'#', EILSEQ, "\xF4\x90\x80\x80"}}},
        {"\xE2\x82", {{'#', EILSEQ, "\xE2\x82"}}},
        {"\xC3", {{'#', EILSEQ, "\xC3"}}},
        {"\xC3"
         "A",
         {{'#', EILSEQ,
           "\xC3"
           "A"}}},
        {"\xF0\x90", {{'#', EILSEQ, "\xF0\x90"}}},
        {"\xF0\x90\x80", {{'#', EILSEQ, "\xF0\x90\x80"}}},
        {"\xF0\x90\x80"
         "b",
         {{'#', EILSEQ,
           "\xF0\x90\x80"
           "b"}}},
        {"\xFF"
         "a",
         {{'#', EILSEQ, "\xFF"}, {'a', 0, ""}}},
        {"\x80", {{'#', EILSEQ, "\x80"}}},
        // the last lead of four bytes, and the first byte that leads nothing
        {"\xF7\xBF\xBF\xBF", {{'#', EILSEQ, "\xF7\xBF\xBF\xBF"}}},
        {"\xF8"
         "A",
         {{'#', EILSEQ, "\xF8"}, {'A', 0, ""}}},
        // over-long forms and encoded surrogates are refused whole
        {Bytes("\xC0\x80", 2), {{'#', EILSEQ, Bytes("\xC0\x80", 2)}}},
        {"\xC0\xAF", {{'#', EILSEQ, "\xC0\xAF"}}},
        {"\xE0\x80\xAF", {{'#', EILSEQ, "\xE0\x80\xAF"}}},
        {"\xF0\x80\x80\xAF", {{'#', EILSEQ, "\xF0\x80\x80\xAF"}}},
        {"\xED\xA0\x80", {{'#', EILSEQ, "\xED\xA0\x80"}}},
        {"\xED\x9F\xBF", {{0xD7FF, 0, ""}}},
        // each length at its smallest value and the over-long form just below it
        {"\xC1\xBF", {{'#', EILSEQ, "\xC1\xBF"}}},
        {"\xC2\x80", {{0x80, 0, ""}}},
        {"\xE0\x9F\xBF", {{'#', EILSEQ, "\xE0\x9F\xBF"}}},
        {"\xE0\xA0\x80", {{0x800, 0, ""}}},
        {"\xF0\x8F\xBF\xBF", {{'#', EILSEQ, "\xF0\x8F\xBF\xBF"}}},
        // the last encoded surrogate and the unit after the range
        {"\xED\xBF\xBF", {{'#', EILSEQ, "\xED\xBF\xBF"}}},
        {"\xEE\x80\x80", {{0xE000, 0, ""}}},
        // the last byte that leads nothing, before a continuation byte
        {"\xBF\x80", {{'#', EILSEQ, "\xBF"}, {'#', EILSEQ, "\x80"}}},
    };
    for (const auto& c : cases) {
        auto got = decodeAll(c.in);
        ASSERT_EQ(got.size(), c.want.size()) << testing::PrintToString(c.in);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].c, c.want[i].c) << testing::PrintToString(c.in) << " #" << i;
            EXPECT_EQ(got[i].error, c.want[i].error) << testing::PrintToString(c.in) << " #" << i;
            EXPECT_EQ(got[i].record, c.want[i].record) << testing::PrintToString(c.in) << " #" << i;
        }
    }
}

TEST(FileRead, FgetcGivesUnitsAndErrno) {
    TraceCapture quiet(U16_TRACE_NONE);
    MemIn f("\xEF\xBF\xBF\xE2\x82\xAC\xF0\x90\x80\x80\xE2\x28!");
    errno = 0;
    EXPECT_EQ(fgetcU16(f.get()), 0xFFFF);  // the last unit that is a character by itself
    EXPECT_EQ(fgetcU16(f.get()), 0x20AC);
    EXPECT_EQ(fgetcU16(f.get()), 0xFFFD);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(fgetcU16(f.get()), '#');
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(fgetcU16(f.get()), '!');
    EXPECT_EQ(fgetcU16(f.get()), -1);
}

// A pair that meets the last unit of room waits for the next call, unless
// it is the first character of the call: then its high unit is stored and the
// character consumed, so that reading in the smallest steps still moves on.
TEST(FileRead, FgetsKeepsPairsWholeAndAlwaysMovesOn) {
    TraceCapture quiet(U16_TRACE_NONE);
    MemIn f(
        "\xF0\x90\x80\x80"
        "a\xF0\x9F\x98\x80"
        "b\ny");
    VUN_UTF16 buf[8];
    buf[0] = 0x5555;
    ASSERT_EQ(fgetsU16(buf, 1, f.get()), buf);  // room for the terminator only
    EXPECT_EQ(buf[0], 0);
    ASSERT_EQ(fgetsU16(buf, 2, f.get()), buf);
    EXPECT_EQ(std::u16string(buf), u"\xD800");
    ASSERT_EQ(fgetsU16(buf, 3, f.get()), buf);
    EXPECT_EQ(std::u16string(buf), u"a");  // the pair does not fit after it
    ASSERT_EQ(fgetsU16(buf, 3, f.get()), buf);
    EXPECT_EQ(std::u16string(buf), u"\U0001F600");
    ASSERT_EQ(fgetsU16(buf, 8, f.get()), buf);
    EXPECT_EQ(std::u16string(buf), u"b\n");
    ASSERT_EQ(fgetsU16(buf, 8, f.get()), buf);
    EXPECT_EQ(std::u16string(buf), u"y");
    buf[0] = 0x5555;
    EXPECT_EQ(fgetsU16(buf, 8, f.get()), nullptr);
    EXPECT_EQ(buf[0], 0x5555);  // untouched at the end

    MemIn pairs("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
    int lines = 0;
    while (lines < 10 && fgetsU16(buf, 2, pairs.get()) != nullptr) {
        EXPECT_EQ(buf[0], 0xD83D);
        ++lines;
    }
    EXPECT_EQ(lines, 3);

    // The lead byte decides at the last unit of room: a four-byte lead waits
    // for the next call, any other is read; a pair fits two units exactly.
    struct Edge {
        Bytes in;
        int size;
        std::u16string first, second;
    } edges[] = {
        {"a\xEF\xBF\xBF", 3, u"a\uFFFF", u""},         {"a\xF0\x9F\x98\x80", 3, u"a", u"\U0001F600"},
        {"a\xF7\xBF\xBF\xBF", 3, u"a", u"#"},          {"a\xF8", 3, u"a#", u""},
        {"a\xF0\x9F\x98\x80", 4, u"a\U0001F600", u""},
    };
    for (const auto& e : edges) {
        MemIn in(e.in);
        VUN_UTF16 line[8];
        ASSERT_EQ(fgetsU16(line, e.size, in.get()), line) << testing::PrintToString(e.in);
        EXPECT_EQ(std::u16string(line), e.first) << testing::PrintToString(e.in) << " size " << e.size;
        VUN_UTF16* rest = fgetsU16(line, 8, in.get());
        EXPECT_EQ(rest ? std::u16string(line) : u"", e.second) << testing::PrintToString(e.in);
        EXPECT_EQ(rest == nullptr, e.second.empty()) << testing::PrintToString(e.in);
    }

    // No room at all: nothing is read or written.
    MemIn none("z");
    buf[0] = 0x5555;
    EXPECT_EQ(fgetsU16(buf, 0, none.get()), nullptr);
    EXPECT_EQ(buf[0], 0x5555);
    EXPECT_EQ(fgetcU16(none.get()), u'z');
}

TEST(FileRead, FreadCountsCompleteItems) {
    TraceCapture quiet(U16_TRACE_NONE);
    MemIn f("abc");
    VUN_UTF16 buf[4] = {0, 0, 0, 0};
    EXPECT_EQ(freadU16(buf, 2, 2, f.get()), 1u);
    EXPECT_EQ(std::u16string(buf, 3), u"abc");
    // A pair meeting the last unit takes it with its high unit and is consumed.
    MemIn g("\xF0\x9F\x98\x80z");
    EXPECT_EQ(freadU16(buf, 1, 1, g.get()), 1u);
    EXPECT_EQ(buf[0], 0xD83D);
    EXPECT_EQ(freadU16(buf, 1, 3, g.get()), 1u);
    EXPECT_EQ(buf[0], u'z');
    MemIn h(
        "a\xF0\x9F\x98\x80"
        "bc");
    EXPECT_EQ(freadU16(buf, 2, 1, h.get()), 1u);
    EXPECT_EQ(std::u16string(buf, 2), u"a\xD83D");
    EXPECT_EQ(freadU16(buf, 2, 1, h.get()), 1u);
    EXPECT_EQ(std::u16string(buf, 2), u"bc");
    EXPECT_EQ(freadU16(buf, 0, 3, h.get()), 0u);
}

TEST(FileRead, StandardInputLines) {
    vuntest::TempFile file("vun_stdin_");
    const char* path = file.path().c_str();
    const char text[] = "h\xC3\xA4llo\n\xF0\x9F\x98\x80\nx\xF0\x9F\x98\x80\nlast";
    ASSERT_EQ(write(file.fd(), text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    file.Close();
    EXPECT_EXIT(
        {
            u16_trace_level = 0;
            if (!freopen(path, "r", stdin)) _exit(2);
            VUN_UTF16 u[8];
            char b[8];
            bool ok = gets_sU16(u, 0) == nullptr;
            ok = ok && gets_sU16(u, 8) == u && std::u16string(u) == u"h\u00e4llo";
            ok = ok && gets_sU16(u, 2) == u && std::u16string(u) == u"\xD83D";  // the first: cut, consumed
            ok = ok && gets_sRFB(b, 3) == b && std::string(b) == "";            // the newline after the pair
            ok = ok && gets_sU16(u, 3) == u && std::u16string(u) == u"x";       // pair left for the next call
            ok = ok && gets_sU16(u, 3) == u && std::u16string(u) == u"\U0001F600";
            ok = ok && gets_sRFB(b, 3) == b && std::string(b) == "";
            ok = ok && gets_sRFB(b, 3) == b && std::string(b) == "la";
            ok = ok && gets_sRFB(b, 8) == b && std::string(b) == "st";
            ok = ok && gets_sU16(u, 8) == nullptr && u[0] == 0;
            b[0] = 'x';
            ok = ok && gets_sRFB(b, 8) == nullptr && b[0] == 0;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A read stream that gives its bytes, then fails.
struct Failing {
    Bytes data;
    bool given = false;
};

ssize_t failingRead(void* cookie, char* buf, size_t n) {
    auto* f = static_cast<Failing*>(cookie);
    if (f->given || n < f->data.size()) {
        errno = EIO;
        return -1;
    }
    f->given = true;
    std::memcpy(buf, f->data.data(), f->data.size());
    return static_cast<ssize_t>(f->data.size());
}

FILE* failingStream(Failing* f) {
    cookie_io_functions_t io = {failingRead, nullptr, nullptr, nullptr};
    return fopencookie(f, "r", io);
}

// A read error after some units: the line readers give NULL, fgetsU16 with
// the units terminated, the standard-input readers with an empty buffer.
TEST(FileRead, ReadErrorGivesNull) {
    Failing in{"ab"};
    FILE* f = failingStream(&in);
    VUN_UTF16 buf[8];
    EXPECT_EQ(fgetsU16(buf, 8, f), nullptr);
    EXPECT_EQ(std::u16string(buf), u"ab");
    fclose(f);
    EXPECT_EXIT(
        {
            Failing a{"ab"};
            Failing b{"cd"};
            VUN_UTF16 u[8] = {u'#'};
            char c[8] = "#";
            stdin = failingStream(&a);
            bool ok = gets_sU16(u, 8) == nullptr && u[0] == 0;
            stdin = failingStream(&b);
            ok = ok && gets_sRFB(c, 8) == nullptr && c[0] == 0;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Random scalar values of every plane, as ICU encodes them.
std::u16string randomText(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> plane(0, 3);
    std::u16string s;
    while (s.size() < n) {
        uint32_t c;
        switch (plane(rng)) {
            case 0:
                c = rng() % 0x80;
                break;
            case 1:
                c = 0x80 + rng() % 0x780;
                break;
            case 2:
                c = 0x800 + rng() % 0xF800;
                break;
            default:
                c = 0x10000 + rng() % 0x100000;
                break;
        }
        if ((c >= 0xD800 && c <= 0xDFFF) || c == 0) continue;
        if (c > 0xFFFF) {
            s += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            s += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            s += static_cast<char16_t>(c);
        }
    }
    return s;
}

Bytes icuToUtf8(const std::u16string& s) {
    int32_t need = 0;
    UErrorCode ec = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &need, s.data(), static_cast<int32_t>(s.size()), &ec);
    Bytes out(static_cast<size_t>(need), '\0');
    ec = U_ZERO_ERROR;
    u_strToUTF8(out.data(), need, &need, s.data(), static_cast<int32_t>(s.size()), &ec);
    EXPECT_TRUE(U_SUCCESS(ec));
    return out;
}

TEST(FileWrite, AgreesWithIcuInBothDirections) {
    // Every scalar value once, then random text, written and read back.
    std::u16string all;
    for (uint32_t c = 1; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (c > 0xFFFF) {
            all += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            all += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            all += static_cast<char16_t>(c);
        }
    }
    for (const auto& text : {all, randomText(5000, 1), randomText(777, 2)}) {
        MemOut out;
        EXPECT_EQ(fwriteU16(text.data(), 1, text.size(), out.get()), text.size());
        Bytes utf8 = out.bytes();
        ASSERT_EQ(utf8, icuToUtf8(text));

        MemIn in(utf8);
        std::vector<VUN_UTF16> back(text.size() + 1);
        EXPECT_EQ(freadU16(back.data(), 1, text.size(), in.get()), text.size());
        EXPECT_EQ(std::u16string(back.data(), text.size()), text);
    }
}

TEST(FileWrite, SurrogatesAndUnits) {
    struct Case {
        std::u16string in;
        Bytes out;
    } cases[] = {
        {u"\xD800\xDC00", "\xF0\x90\x80\x80"},
        {u"\xDC00\xD800", "##"},
        {u"\xD800", "#"},
        {u"a\xD800"
         "b",
         "a#b"},
        {u"\x7F\x80\x7FF\x800\xFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
    };
    for (const auto& c : cases) {
        MemOut out;
        size_t bytes = 99;
        EXPECT_EQ(u16_fwriteU16(c.in.data(), 1, c.in.size(), out.get(), &bytes), c.in.size());
        EXPECT_EQ(out.bytes(), c.out);
        EXPECT_EQ(bytes, c.out.size());
    }
    MemOut one;
    EXPECT_EQ(putc_unlockedU16(0x1D800, one.get()), 0x1D800);  // only the low 16 bits count
    EXPECT_EQ(fputcU16(0x20AC, one.get()), 0x20AC);
    EXPECT_EQ(one.bytes(), "\xED\xA0\x80\xE2\x82\xAC");
}

// A stream that accepts `room` bytes in all, then refuses; it notes the size
// of every write handed to it.
struct Limited {
    size_t room;
    Bytes got;
    std::vector<size_t> writes;
};

ssize_t limitedWrite(void* cookie, const char* buf, size_t n) {
    auto* l = static_cast<Limited*>(cookie);
    l->writes.push_back(n);
    size_t k = std::min(n, l->room);
    l->got.append(buf, k);
    l->room -= k;
    if (k == 0) errno = ENOSPC;  // glibc takes -1 from an unbuffered cookie stream as success
    return static_cast<ssize_t>(k);
}

FILE* limitedStream(Limited* l) {
    cookie_io_functions_t io = {nullptr, limitedWrite, nullptr, nullptr};
    FILE* f = fopencookie(l, "w", io);
    setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

// Standard output takes the two letters but not the newline.
[[noreturn]] void putsWithNewlineRefused() {
    Limited out{2, {}, {}};
    stdout = limitedStream(&out);
    _exit(putsU16(u"ab") == -1 && out.got == "ab" ? 0 : 1);
}

TEST(FileWrite, ShortWritesCountConservatively) {
    struct Case {
        size_t room;
        std::u16string text;
        size_t item;
        long want;  // fwrite_unlockedU16 with the fail flag set
        size_t bytes;
    } cases[] = {
        {4, u"abcdef", 2, 0, 4},  // 4 / 3 = 1 unit written: no whole item
        {6, u"abcdef", 2, 3, 6},
        {0, u"abcdef", 1, -1, 99},  // nothing written: -1, byte count left alone
        {2000, std::u16string(600, u'\x20AC'), 1, 600, 1800},
        // a whole first buffer (507 bytes, 169 units), then 93 bytes: 31 units more
        {600, std::u16string(600, u'\x20AC'), 1, 200, 600},
        // The count goes by thirds of the bytes whatever the units were: the
        // first buffer of one-byte units holds 507 of them.
        {480, std::u16string(1000, u'a'), 1, 160, 480},
        {600, std::u16string(1000, u'a'), 1, 538, 600},
        {508, std::u16string(1000, u'a'), 1, 507, 508},
        {507, std::u16string(1000, u'a'), 1, -1, 99},  // a whole buffer, then one that wrote nothing
        // two-byte units: a first buffer of 508 bytes
        {509, std::u16string(300, u'\xE9'), 1, 254, 509},
        {300, std::u16string(300, u'\xE9'), 1, 100, 300},
        // a pair after 168 three-byte units makes the first buffer 508 bytes
        {509, std::u16string(168, u'\x20AC') + u"\U0001F600" + std::u16string(100, u'a'), 1, 170, 509},
        {507, std::u16string(168, u'\x20AC') + u"\U0001F600" + std::u16string(100, u'a'), 1, 169, 507},
    };
    for (const auto& c : cases) {
        Limited l{c.room, {}, {}};
        FILE* f = limitedStream(&l);
        size_t bytes = 99;
        long r = fwrite_unlockedU16(c.text.data(), c.item, c.text.size() / c.item, f, &bytes, 1);
        fclose(f);
        EXPECT_EQ(r, c.want) << c.room;
        EXPECT_EQ(bytes, c.bytes) << c.room;
    }
    // The buffer goes out once it holds more than 506 bytes, and at the end.
    struct Chunks {
        std::u16string text;
        std::vector<size_t> writes;
    } chunks[] = {
        {std::u16string(1000, u'a'), {507, 493}},
        {std::u16string(506, u'a'), {506}},
        {std::u16string(507, u'a'), {507}},
        {std::u16string(168, u'\x20AC') + u"\U0001F600" + std::u16string(100, u'a'), {508, 100}},
        {std::u16string(169, u'\x20AC') + u"\U0001F600", {507, 4}},
    };
    for (const auto& c : chunks) {
        Limited l{100000, {}, {}};
        FILE* f = limitedStream(&l);
        EXPECT_EQ(fwriteU16(c.text.data(), 1, c.text.size(), f), c.text.size());
        fclose(f);
        EXPECT_EQ(l.writes, c.writes) << c.text.size();
    }
    Limited none{0, {}, {}};
    FILE* f = limitedStream(&none);
    EXPECT_EQ(fputsU16(u"abc", f), -1);
    EXPECT_EQ(fputsU16(u"", f), 0);
    size_t zero = 99;
    EXPECT_EQ(u16_fwriteU16(u"abc", 1, 0, f, &zero), 0u);  // nothing to write: no bytes
    EXPECT_EQ(zero, 0u);
    EXPECT_EQ(fwriteU16(u"abc", 1, 3, f), 0u);  // the flag is off: a count, not -1
    EXPECT_EQ(fputcU16('a', f), -1);
    fclose(f);
    // One byte of three taken: -1, and that byte stays written.
    Limited one{1, {}, {}};
    f = limitedStream(&one);
    EXPECT_EQ(fputcU16(0x20AC, f), -1);
    fclose(f);
    EXPECT_EQ(one.got, "\xE2");
    // A short write that wrote something: fputsU16 gives the bytes written.
    Limited two{2, {}, {}};
    f = limitedStream(&two);
    EXPECT_EQ(fputsU16(u"abc", f), 2);
    fclose(f);
    // putsU16 whose newline is refused: -1.
    EXPECT_EXIT(putsWithNewlineRefused(), testing::ExitedWithCode(0), "");
}

TEST(FileWrite, PutsAddsNewline) {
    testing::internal::CaptureStdout();
    int r = putsU16(u"ab");
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 3);
    EXPECT_EQ(out, "ab\n");
    MemOut o;
    EXPECT_EQ(fputsU16(u"\x20AC!", o.get()), 4);
    EXPECT_EQ(o.bytes(), "\xE2\x82\xAC!");
}

int64_t g_now = 1000000;
int64_t fakeClock() { return g_now; }

TEST(FileReport, FgetcLimiterWithFakeClock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh limiter
    EXPECT_EXIT(
        {
            u16_set_fgetcU_clock(fakeClock);
            TraceCapture cap(U16_TRACE_MEDIUM);
            MemIn f(Bytes(300, '\xFF'));
            for (int i = 0; i < 99; ++i) fgetcU16(f.get());
            bool ok = cap.count("Invalid UTF-8 encountered by fgetcU16 (fileno 0x") == 99;
            fgetcU16(f.get());  // the 100th
            ok = ok && cap.count(
                           "Too many invalid UTF-8 in fgetcU16, no more error message will be written "
                           "for 3600 seconds\n--- Unicode interface ------ End of message ------") == 1;
            g_now += 3600;
            fgetcU16(f.get());  // not later than the interval: silent
            g_now += 1;
            fgetcU16(f.get());  // 101st after the interval: reset
            ok = ok &&
                 cap.count(
                     "fgetcU16 error counter reset\n--- Unicode interface ------ End of message ------") == 1;
            fgetcU16(f.get());
            ok = ok && cap.count("Invalid UTF-8 encountered by fgetcU16") == 100;
            // From 0 again: 99 full reports, then the notice on the 100th.
            for (int i = 0; i < 98; ++i) fgetcU16(f.get());
            ok = ok && cap.count("Too many invalid UTF-8") == 1;
            fgetcU16(f.get());
            ok = ok && cap.count("Too many invalid UTF-8") == 2;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Each reader names itself and, but for standard input, the descriptor; a
// character above U+FFFF is reported by fgetcU16; freadU16 reports only when
// the stream ended in the call that met invalid input.
TEST(FileReport, ReadersNameThemselvesAndTheirDescriptor) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh limiter
    vuntest::TempFile file("vun_report_"), line("vun_stdin_");
    const Bytes text =
        "\xF0\x90\x80\x80\xFF"
        "a\xFF\n"
        "b\xFF"
        "cd\xFFz";
    ASSERT_EQ(write(file.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(write(line.fd(), "q\xFF\n", 3), 3);
    file.Close();
    line.Close();
    const std::string path = file.path(), linePath = line.path();
    EXPECT_EXIT(
        {
            TraceCapture cap(U16_TRACE_MEDIUM);
            FILE* f = fopen(path.c_str(), "r");
            char tag[32];
            std::snprintf(tag, sizeof tag, " (fileno 0x%x)", static_cast<unsigned>(fileno(f)));
            VUN_UTF16 buf[8];
            bool ok = fgetcU16(f) == 0xFFFD && cap.count(" f0 90 80 80 ") == 1;  // its own bytes
            ok = ok && fgetcU16(f) == '#';
            ok = ok && cap.count(std::string("Invalid UTF-8 encountered by fgetcU16") + tag) == 2;
            ok = ok && fgetsU16(buf, 8, f) == buf && std::u16string(buf) == u"a#\n";
            ok = ok && cap.count(std::string("Invalid UTF-8 encountered by fgetsU16") + tag) == 1;
            ok = ok && freadU16(buf, 1, 2, f) == 2 && freadU16(buf, 1, 2, f) == 2;  // b#, cd
            ok = ok && cap.count("encountered by freadU16") == 0;
            ok = ok && freadU16(buf, 1, 8, f) == 2 && std::u16string(buf, 2) == u"#z";
            ok = ok && cap.count(std::string("Invalid UTF-8 encountered by freadU16") + tag) == 1;
            fclose(f);
            if (!freopen(linePath.c_str(), "r", stdin)) _exit(2);
            ok = ok && gets_sU16(buf, 8) == buf && std::u16string(buf) == u"q#";
            ok = ok && cap.count("Invalid UTF-8 encountered by getsU16") == 1;
            ok = ok && cap.count("by getsU16 (fileno") == 0;
            // The threadsafe style runs the test again in the child, which
            // made its own two files; _exit skips their destructors.
            unlink(path.c_str());
            unlink(linePath.c_str());
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The single-character reader reports from level low on, and counts nothing
// when the trace is off.
TEST(FileReport, FgetcReportsFromLevelLow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh limiter
    EXPECT_EXIT(
        {
            bool ok;
            {
                TraceCapture off(U16_TRACE_NONE);
                MemIn f(Bytes(150, '\xFF'));
                for (int i = 0; i < 150; ++i) fgetcU16(f.get());
                ok = off.calls().empty();
            }
            TraceCapture low(U16_TRACE_LOW);
            MemIn g("\xFF");
            fgetcU16(g.get());
            ok = ok && low.count("Invalid UTF-8 encountered by fgetcU16") == 1;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(FileReport, FileDumpOnlyAtHighAndStreamNotConsumed) {
    vuntest::TempFile file("vun_dump_");
    const char* path = file.path().c_str();
    const char text[] = "\xFFpassword=hunter2\n";
    ASSERT_EQ(write(file.fd(), text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    file.Close();
    setenv("NLSUI_FILE_TRACE", "1", 1);
    for (int level : {U16_TRACE_MEDIUM, U16_TRACE_HIGH}) {
        TraceCapture cap(level);
        FILE* f = fopen(path, "r");
        EXPECT_EQ(fgetcU16(f), '#');
        EXPECT_EQ(fgetcU16(f), 'p');  // the dump read nothing away
        fclose(f);
        bool shown = cap.text().find("|password=hunter2") != std::string::npos;
        EXPECT_EQ(shown, level == U16_TRACE_HIGH) << cap.text();
        EXPECT_NE(cap.text().find(" ff "), std::string::npos);
    }
    unsetenv("NLSUI_FILE_TRACE");
}

TEST(FileReport, LineReportsShowNoTextBelowHigh) {
    MemIn f("user=x password=s3cr3t\xE2\x28 more\n");
    VUN_UTF16 buf[64];
    testing::internal::CaptureStderr();
    ASSERT_NE(fgetsU16(buf, 64, f.get()), nullptr);  // default sink and level
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Invalid UTF-8 encountered by fgetsU16"), std::string::npos);
    EXPECT_NE(err.find(" e2 28"), std::string::npos);
    EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
    EXPECT_EQ(err.find("0073 0033"), std::string::npos) << err;
    EXPECT_EQ(std::u16string(buf), u"user=x password=s3cr3t# more\n");
}

}  // namespace
