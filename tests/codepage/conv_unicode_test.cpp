// The Unicode methods: every scalar value through UTF-8, UTF-16 and UTF-32
// in both orders against glibc's iconv, the converters' refusals and
// substitutes, misaligned buffers, the byte swaps and 7-bit ASCII.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "codepage/cache.h"
#include "codepage/conv.h"
#include "codepage/cp_error.h"
#include "codepage/cptest_cache.h"
#include "codepage/cptest_run.h"
#include "runtime/utfconv.h"

namespace {

using cptest::activated;
using cptest::Bytes;
using cptest::convert;
using cptest::hexOf;
using cptest::Iconv;
using cptest::lastError;
using cptest::RunCase;
using cptest::runCases;
using cptest::Settings;

// Each test activates a converter for a pair of code pages, in most cases checks which method was
// picked for it, runs bytes through and compares the output, the return code and the input
// consumed. The exhaustive tests build their input in memory and hold the result against iconv or
// against bytes encoded by hand, while the table-driven ones spell out every expected byte. Tests
// that care about pointers, alignment or fill call duviCConvert directly. Reports are read through
// lastError after the call that raised them, so another failing call in between would spoil the
// check. The last test also swaps the error hook and must put the standard one back.
class ConvUnicode : public cptest::StartedCacheTest {};

// Every scalar value, controls included, as UTF-8.
Bytes allScalars() {
    // The result holds 1,112,064 characters in 4,382,592 bytes: 128 of one byte, 1,920 of two,
    // 61,440 of three and 1,048,576 of four.
    Bytes b;
    for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are not scalar values and have no valid UTF-8 form, so iconv would refuse the
        // whole input if they were left in.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (c < 0x80) {
            b.push_back(static_cast<uint8_t>(c));
        } else if (c < 0x800) {
            // The shift binds tighter than the bitwise or, so the start byte is 0xC0 | (c >> 6).
            // U+00E9 gives C0|03 = C3 and 80|29 = A9.
            b.insert(b.end(), {uint8_t(0xC0 | c >> 6), uint8_t(0x80 | (c & 0x3F))});
        } else if (c < 0x10000) {
            // Twelve bits go into two follow-up bytes and the top four into the start byte: U+20AC
            // gives E0|2 = E2, 80|02 = 82 and 80|2C = AC.
            b.insert(b.end(),
                     {uint8_t(0xE0 | c >> 12), uint8_t(0x80 | (c >> 6 & 0x3F)), uint8_t(0x80 | (c & 0x3F))});
        } else {
            // Three follow-up bytes take eighteen bits: U+1F600 gives F0, 80|1F = 9F, 80|18 = 98
            // and 80.
            b.insert(b.end(), {uint8_t(0xF0 | c >> 18), uint8_t(0x80 | (c >> 12 & 0x3F)),
                               uint8_t(0x80 | (c >> 6 & 0x3F)), uint8_t(0x80 | (c & 0x3F))});
        }
    }
    return b;
}

// UTF-8 to each form and back, both equal to iconv's (which is also the
// check that the UTF-8 we built is what iconv builds).
TEST_F(ConvUnicode, EveryScalarValueThroughEveryForm) {
    const Bytes utf8 = allScalars();
    struct Form {
        const char* page;
        const char* name;
        int in, out;  // the methods from and to UTF-8
    };
    for (const Form& f : {Form{"4103", "UTF-16LE", VUNCCM_U8_to_U6, VUNCCM_U6_to_U8},
                          Form{"4102", "UTF-16BE", VUNCCM_U8_to_U6sw, VUNCCM_U6sw_to_U8},
                          Form{"4105", "UTF-32LE", VUNCCM_U8_to_U4, VUNCCM_U4_to_U8},
                          Form{"4104", "UTF-32BE", VUNCCM_U8_to_U4sw, VUNCCM_U4sw_to_U8}}) {
        SCOPED_TRACE(f.page);
        CPTEST_REQUIRE_ICONV(f.name, "UTF-8");
        Iconv enc(f.name, "UTF-8");
        Bytes want;
        // This must hold before going on, because iconv's result serves below as the expected
        // bytes, as the room to offer and as the input of the way back.
        ASSERT_TRUE(enc.run(utf8, want));
        duviCObj_t to = activated("4110", f.page);
        EXPECT_EQ(to.method, f.in);
        // The room is exactly the size of the expected result. A converter that wants a spare
        // byte, or that reports a full output although the input is used up, fails here.
        const auto r = convert(to, utf8, want.size());
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(r.out == want);
        EXPECT_EQ(to.noof_subst, 0u);
        duviCObj_t back = activated(f.page, "4110");
        EXPECT_EQ(back.method, f.out);
        // The way back starts from iconv's bytes and not from r.out, so a mistake in one direction
        // cannot be cancelled by the same mistake in the other.
        const auto b = convert(back, want, utf8.size());
        EXPECT_EQ(b.rc, 0);
        EXPECT_TRUE(b.out == utf8);
    }
}

// UCS-2: every BMP unit stands alone, surrogates too, both ways.
TEST_F(ConvUnicode, Ucs2EveryUnit) {
    Bytes units, utf8;
    // The counter has to be wider than 16 bits, or it would wrap after 0xFFFF and the loop would
    // not end.
    for (uint32_t u = 0; u <= 0xFFFF; ++u) {
        // Page 4101 takes the low byte first, so 0x20AC is stored as AC 20.
        units.insert(units.end(), {uint8_t(u), uint8_t(u >> 8)});
        // The three-byte branch makes no exception for surrogates: D800 becomes ED A0 80, which
        // strict UTF-8 forbids but the UCS-2 methods have to write and read back.
        if (u < 0x80)
            utf8.push_back(static_cast<uint8_t>(u));
        else if (u < 0x800)
            utf8.insert(utf8.end(), {uint8_t(0xC0 | u >> 6), uint8_t(0x80 | (u & 0x3F))});
        else
            utf8.insert(utf8.end(), {uint8_t(0xE0 | u >> 12), uint8_t(0x80 | (u >> 6 & 0x3F)),
                                     uint8_t(0x80 | (u & 0x3F))});
    }
    duviCObj_t to = activated("4101", "4110");
    EXPECT_EQ(to.method, VUNCCM_U2_to_U8);
    const auto r = convert(to, units, utf8.size());
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.out == utf8);
    duviCObj_t back = activated("4110", "4101");
    EXPECT_EQ(back.method, VUNCCM_U8_to_U2);
    const auto b = convert(back, utf8, units.size());
    EXPECT_EQ(b.rc, 0);
    EXPECT_TRUE(b.out == units);
}

// The writers: units alone or paired, cut, refused; a substitute per
// refused unit.
TEST_F(ConvUnicode, WritersRefuseAndSubstitute) {
    // With miss 0 a refused character ends the run with 2048 instead of being replaced by '#'.
    // With ctrl 0 the writers refuse control characters.
    const Settings stop{.miss = 0}, noControls{.ctrl = 0}, noControlsStop{.miss = 0, .ctrl = 0};
    // A case lists its name, input, settings, return code, output, input bytes consumed and
    // substitutes, with the output room as an optional last number. The codes are 0 for done, 32
    // for no room, 512 for input that ends inside a character and 2048 for a stop. After the last
    // three, the consumed count ends before the character that could not be handled: five input
    // bytes give two units, 4 consumed and 512.
    runCases("4101", "4110", VUNCCM_U2_to_U8,
             {
                 {"three units",
                  {0x41, 0, 0xE9, 0, 0xAC, 0x20},
                  {},
                  0,
                  {0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC},
                  6,
                  0},
                 {"a surrogate alone", {0x00, 0xD8, 0x41, 0}, {}, 0, {0xED, 0xA0, 0x80, 0x41}, 4, 0},
                 {"five bytes", {0x41, 0, 0x42, 0, 0x43}, {}, 512, {0x41, 0x42}, 4, 0},
                 {"a control refused", {0x41, 0, 0x09, 0, 0x42, 0}, noControls, 0, {0x41, '#', 0x42}, 6, 1},
                 {"a control stops", {0x41, 0, 0x09, 0, 0x42, 0}, noControlsStop, 2048, {0x41}, 2, 0},
                 // Only 0 refuses controls here.
                 {"a control kept by 2", {0x09, 0}, {.ctrl = 2}, 0, {0x09}, 2, 0},
                 {"no room", {0xAC, 0x20}, {}, 32, {}, 0, 0, 2},
             });
    // D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600, hence F0 9F 98 80. A high surrogate
    // followed by A costs one substitute and the A is still converted. At the end of the input the
    // same high surrogate gives 512 and stays unconsumed, since its partner may come with the next
    // call.
    runCases("4103", "4110", VUNCCM_U6_to_U8,
             {
                 {"pair", {0x3D, 0xD8, 0x00, 0xDE}, {}, 0, {0xF0, 0x9F, 0x98, 0x80}, 4, 0},
                 {"high, then A", {0x00, 0xD8, 0x41, 0}, {}, 0, {'#', 0x41}, 4, 1},
                 {"lone low", {0x00, 0xDC}, {}, 0, {'#'}, 2, 1},
                 {"high refused", {0x41, 0, 0x00, 0xD8, 0x41, 0}, stop, 2048, {0x41}, 2, 0},
                 {"high at the end", {0x41, 0, 0x3D, 0xD8}, {}, 512, {0x41}, 2, 0},
             });
    // The six-byte form carries 31 bits, so 7FFFFFFF is the largest value that can be written: its
    // top bit goes into the start byte as FC|1 = FD. 80000000 needs a 32nd bit and is substituted.
    runCases("4105", "4110", VUNCCM_U4_to_U8,
             {
                 {"31 bits", {0xFF, 0xFF, 0xFF, 0x7F}, {}, 0, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}, 4, 0},
                 {"32 bits refused", {0x41, 0, 0, 0, 0, 0, 0, 0x80}, {}, 0, {0x41, '#'}, 8, 1},
             });
    duviCObj_t o = activated("4101", "4110", noControlsStop);
    convert(o, {0x41, 0, 0x09, 0}, 8);
    // The report shows the refused unit as its raw input bytes in input order, 09 00, and not as
    // the value 0009.
    EXPECT_EQ(lastError().par1, u"len=2,data=0900");
    // The byte after the last whole unit lies past the input end the exit sees.
    duviCObj_t cut = activated("4101", "4110");
    convert(cut, {0x41, 0, 0x42, 0, 0x43}, 8);
    EXPECT_EQ(lastError().text, u"input character broken");
    EXPECT_EQ(lastError().par1, u"len=0,data=");
    // Only the start of par2 is compared; the rest of it is left open here.
    EXPECT_EQ(lastError().par2.substr(0, 3), u"&4&");
}

// The readers: refused sequences cost the start byte or the whole sequence
// as the converters say; UCS-4 takes forms above U+10FFFF; encoded
// surrogates pass; an odd output room leaves its last byte alone, the fill
// included.
TEST_F(ConvUnicode, ReadersRefuseAndSubstitute) {
    const Settings stop{.miss = 0};
    // C3 wants a follow-up byte and 28 is none, so only C3 is replaced and 28 is read again as a
    // character. E0 80 AF is complete but overlong for 2F, so all three bytes cost one substitute.
    // F0 9F 98 80 is valid but needs two units, which UCS-2 lacks, and also costs one. Five bytes
    // of room hold two units, so the third character stays unread.
    runCases("4110", "4101", VUNCCM_U8_to_U2,
             {
                 {"bad follow-up", {0xC3, 0x28}, {}, 0, {'#', 0, 0x28, 0}, 2, 1},
                 {"bad follow-up stops", {0xC3, 0x28}, stop, 2048, {}, 0, 0},
                 {"beyond UCS-2", {0xF0, 0x9F, 0x98, 0x80}, {}, 0, {'#', 0}, 4, 1},
                 {"overlong slash", {0xE0, 0x80, 0xAF}, {}, 0, {'#', 0}, 3, 1},
                 {"odd room", {0x41, 0x42, 0x43}, {}, 32, {0x41, 0, 0x42, 0}, 2, 0, 5},
                 {"cut", {0x41, 0xE2, 0x82}, {}, 512, {0x41, 0}, 1, 0},
                 // Only 1 keeps controls here.
                 {"a control refused by 2", {0x41, 0x09}, {.ctrl = 2}, 0, {0x41, 0, '#', 0}, 2, 1},
                 {"a control kept by 1", {0x41, 0x09}, {.ctrl = 1}, 0, {0x41, 0, 0x09, 0}, 2, 0},
             });
    // A pair is written whole or not at all: with two bytes of room nothing is written and none of
    // the four input bytes is consumed. F4 90 80 80 decodes to (4 << 18) + (0x10 << 12) =
    // 0x110000, one more than a pair can express, and is substituted.
    runCases("4110", "4103", VUNCCM_U8_to_U6,
             {
                 {"pair without room", {0xF0, 0x9F, 0x98, 0x80}, {}, 32, {}, 0, 0, 2},
                 {"encoded surrogate kept", {0xED, 0xA0, 0x80}, {}, 0, {0x00, 0xD8}, 3, 0},
                 {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, {}, 0, {'#', 0}, 4, 1},
             });
    // UCS-4 takes every value a form of up to six bytes holds.
    runCases(
        "4110", "4105", VUNCCM_U8_to_U4,
        {
            {"U+10FFFF", {0xF4, 0x8F, 0xBF, 0xBF}, {}, 0, {0xFF, 0xFF, 0x10, 0}, 4, 0},
            {"U+110000", {0xF4, 0x90, 0x80, 0x80, 0x41}, {}, 0, {0, 0, 0x11, 0, 0x41, 0, 0, 0}, 5, 0},
            {"five bytes", {0xF8, 0x88, 0x80, 0x80, 0x80}, {}, 0, {0, 0, 0x20, 0}, 5, 0},
            {"six bytes, 31 bits",
             {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF},
             {},
             0,
             {0xFF, 0xFF, 0xFF, 0x7F},
             6,
             0},
            {"FE refused", {0x41, 0xFE, 0x42}, {}, 0, {0x41, 0, 0, 0, '#', 0, 0, 0, 0x42, 0, 0, 0}, 3, 1},
            {"FE stops", {0x41, 0xFE, 0x42}, stop, 2048, {0x41, 0, 0, 0}, 1, 0},
            {"six bytes cut", {0x41, 0xFD, 0xBF, 0xBF}, {}, 512, {0x41, 0, 0, 0}, 1, 0},
            {"no room for the fifth", {0x41, 0xF4, 0x90, 0x80, 0x80}, {}, 32, {0x41, 0, 0, 0}, 1, 0, 7},
        });
    runCases("4110", "4104", VUNCCM_U8_to_U4sw,
             {
                 {"U+110000", {0xF4, 0x90, 0x80, 0x80}, {}, 0, {0, 0x11, 0, 0}, 4, 0},
             });
    // Five bytes of room filled with two-byte blanks: the fifth is left.
    for (const auto& [from, to] : {std::pair{"4110", "4101"}, {"4110", "4103"}, {"1101", "4103"}}) {
        duviCObj_t o = activated(from, to);
        // The fill turns the room left after the text into blanks of two bytes each. Of five
        // bytes, 41 00 is text, 20 00 is one blank, and the fifth keeps its EE marker.
        o.fill_rest = 2;
        const Bytes in{0x41};
        std::vector<uint8_t> out(5, 0xEE);
        const unsigned char* ip = in.data();
        unsigned char* op = out.data();
        EXPECT_EQ(duviCConvert(&o, &op, out.data() + 5, &ip, in.data() + 1), 0) << to;
        // The output pointer moves past the blank as well, to offset 4, and does not stop at
        // offset 2 behind the text.
        EXPECT_EQ(op, out.data() + 4) << to;
        EXPECT_EQ(hexOf(Bytes(out.begin(), out.end())), hexOf({0x41, 0, 0x20, 0, 0xEE})) << to;
    }
}

// A misaligned side of up to 1024 bytes goes through the local buffer with
// the result of an aligned call; a longer one is refused, nothing moved.
TEST_F(ConvUnicode, MisalignedBuffers) {
    // 1024 is the longest misaligned side that is still converted and 1025 the shortest that is
    // refused; 2 is a single unit.
    for (size_t len : {2u, 1024u, 1025u, 5000u}) {
        SCOPED_TRACE(len);
        const bool refused = len > 1024;
        Bytes units;
        for (size_t i = 0; units.size() < len; ++i) {
            // Every seventh position starts a surrogate pair, so pairs also have to survive the
            // copying. For these lengths the last unit kept has index 0, 511 or 2499, all
            // multiples of 7, so no pair is cut at the end. Another length could cut one, and the
            // aligned call would then return 512.
            const uint32_t u = i % 7 == 3 ? 0xD83D : i % 7 == 4 ? 0xDE00 : 0x41 + i % 500;
            units.insert(units.end(), {uint8_t(u), uint8_t(u >> 8)});
        }
        // For 1025 the units are rounded down to 1024 bytes, while the calls below still name a
        // misaligned side of 1025.
        units.resize(len / 2 * 2);
        duviCObj_t w = activated("4103", "4110");
        const auto aligned = convert(w, units, len * 2);
        ASSERT_EQ(aligned.rc, 0);
        // The storage of a vector starts at an aligned address, so beginning one byte into it
        // makes the address odd; the extra byte pays for that offset.
        std::vector<uint8_t> odd(len + 1), out(len * 2 + 1);
        memcpy(odd.data() + 1, units.data(), units.size());
        const unsigned char* ip = odd.data() + 1;
        unsigned char* op = out.data();
        EXPECT_EQ(duviCConvert(&w, &op, out.data() + len * 2, &ip, odd.data() + 1 + len), refused ? 16 : 0);
        EXPECT_EQ(ip, refused ? odd.data() + 1 : odd.data() + 1 + len);
        EXPECT_TRUE(Bytes(out.data(), op) == (refused ? Bytes{} : aligned.out));
        if (refused) {
            // The first parameter of the report is the misaligned address in lower-case hex,
            // followed by an ampersand.
            char address[32];
            snprintf(address, sizeof address, "%lx&",
                     static_cast<unsigned long>(reinterpret_cast<uintptr_t>(odd.data() + 1)));
            EXPECT_EQ(lastError().text, u"Unicode requires aligned addresses");
            EXPECT_EQ(lastError().id, u"CP7");
            EXPECT_EQ(lastError().location, 157);
            EXPECT_EQ(cptest::narrow(lastError().par1), address);
        }

        duviCObj_t r = activated("4110", "4103");
        // One byte before the room makes the output address odd, and one byte behind it keeps the
        // EE marker that shows a write past the end.
        std::vector<uint8_t> back(len + 2, 0xEE);
        ip = aligned.out.data();
        op = back.data() + 1;
        // Here the room counts and not the bytes needed: for 1025 the result would take only 1024
        // bytes, yet the call is refused.
        EXPECT_EQ(duviCConvert(&r, &op, back.data() + 1 + len, &ip, aligned.out.data() + aligned.out.size()),
                  refused ? 16 : 0);
        EXPECT_TRUE(Bytes(back.data() + 1, op) == (refused ? Bytes{} : units));
        EXPECT_EQ(ip, refused ? aligned.out.data() : aligned.out.data() + aligned.out.size());
        EXPECT_EQ(back[len + 1], 0xEE);
        if (refused) {
            EXPECT_EQ(lastError().location, 159);
        }
    }
}

// Where each member reports a misaligned side of 1025 bytes: the input of
// the writers, the output of the readers and of A7_to_U6.
TEST_F(ConvUnicode, MisalignedSideLocations) {
    struct Case {
        int method;
        bool outputSide;
        int location;
    } cases[] = {
        {VUNCCM_U2_to_U8, false, 136},   {VUNCCM_U2sw_to_U8, false, 138}, {VUNCCM_U8_to_U2, true, 137},
        {VUNCCM_U8_to_U2sw, true, 231},  {VUNCCM_U4_to_U8, false, 156},   {VUNCCM_U4sw_to_U8, false, 160},
        {VUNCCM_U8_to_U4, true, 158},    {VUNCCM_U8_to_U4sw, true, 241},  {VUNCCM_U6_to_U8, false, 157},
        {VUNCCM_U6sw_to_U8, false, 161}, {VUNCCM_U8_to_U6, true, 159},    {VUNCCM_U8_to_U6sw, true, 242},
        {VUNCCM_A7_to_U6, true, 310},
    };
    for (const Case& c : cases) {
        duviCObj_t o = activated("4103", "4110");
        // Setting the method by hand lets one pair of pages reach every member, so the table needs
        // no page names.
        o.method = c.method;
        // 1025 bytes on the misaligned side, 1024 on the other.
        std::vector<uint8_t> in(1026, 0x41), out(1026, 0xEE);
        const unsigned char* ip = in.data() + (c.outputSide ? 0 : 1);
        unsigned char* op = out.data() + (c.outputSide ? 1 : 0);
        // The misaligned side gets 1025 bytes and the aligned one 1024, so only the side under
        // test can cause the refusal.
        const unsigned char* const inEnd = ip + (c.outputSide ? 1024 : 1025);
        EXPECT_EQ(duviCConvert(&o, &op, op + (c.outputSide ? 1025 : 1024), &ip, inEnd), 16) << c.location;
        EXPECT_EQ(ip, in.data() + (c.outputSide ? 0 : 1)) << c.location;
        EXPECT_EQ(lastError().location, c.location);
        EXPECT_EQ(lastError().text, u"Unicode requires aligned addresses") << c.location;
        // 1024 bytes on that side convert.
        std::vector<uint8_t> room(4097, 0xEE);
        ip = in.data() + (c.outputSide ? 0 : 1);
        op = room.data() + (c.outputSide ? 1 : 0);
        // The room suffices for every method. A writer reads 512 units of 4141 at three bytes
        // each, or 256 values of 41414141 at six bytes each, 1536 bytes either way, and equal
        // bytes make the byte order irrelevant. A reader turns 256 letters into at most 1024
        // bytes, just the room it is given.
        EXPECT_EQ(
            duviCConvert(&o, &op, op + (c.outputSide ? 1024 : 4096), &ip, ip + (c.outputSide ? 256 : 1024)),
            0)
            << c.location;
    }
}

// Malformed UTF-8 against Python's decoder (ICU and the JDK count alike):
// the committed table lists how many substitutes each of them and each of
// our two UTF-8 roads writes, and why ours differ.
TEST_F(ConvUnicode, MalformedUtf8AsTheTableOfDifferencesSays) {
    std::ifstream f(std::string(VUN_SOURCE_DIR) + "/tests/codepage/utf8_malformed.txt");
    ASSERT_TRUE(f) << "utf8_malformed.txt";
    struct Row {
        Bytes bytes;
        int python, tab, reader;
        std::string hex;
    };
    std::vector<Row> rows;
    for (std::string line; std::getline(f, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        Row r;
        std::string word;
        // A row is hex bytes, a bar, then three counts with bars between them, so the first lone
        // bar ends the bytes.
        while (in >> word && word != "|")
            r.bytes.push_back(static_cast<uint8_t>(std::stoi(word, nullptr, 16)));
        char bar;
        in >> r.python >> bar >> r.tab >> bar >> r.reader;
        r.hex = line.substr(0, line.find(" |"));
        rows.push_back(r);
    }
    // Without this, a table that is empty or read wrongly would let the loops below pass without
    // checking anything.
    ASSERT_GT(rows.size(), 20u);
    // The script prints one line per argument: the number of U+FFFD characters in the decoded
    // bytes.
    std::string command =
        "python3 -c \"import sys\nfor h in sys.argv[1:]:\n"
        "    s = bytes.fromhex(h).decode('utf-8', errors='replace')\n"
        "    print(s.count(chr(0xFFFD)))\"";
    for (const Row& r : rows) {
        std::string h;
        for (uint8_t b : r.bytes) h += hexOf({b}).substr(0, 2);
        // Each argument ends in 41, matching the 'A' added to the converters' input below. All
        // rows go into one command, and Python answers in their order, so the loop that reads the
        // answers must walk the rows in the same order.
        command += " " + h + "41";
    }
    FILE* p = popen(command.c_str(), "r");
    ASSERT_TRUE(p);
    duviCObj_t tab = activated("4110", "8008");
    duviCObj_t reader = activated("4110", "4103");
    for (const Row& r : rows) {
        // If a line is missing, the count stays at -1 and cannot match a row by chance.
        int python = -1;
        EXPECT_EQ(fscanf(p, "%d", &python), 1);
        EXPECT_EQ(python, r.python) << r.hex << ": Python";
        Bytes in = r.bytes;
        in.push_back('A');
        const auto t = convert(tab, in, 64);
        EXPECT_EQ(t.rc, 0) << r.hex;
        // Substitutes are counted by their '#', so a row must not contain the byte 23 itself.
        EXPECT_EQ(std::count(t.out.begin(), t.out.end(), '#'), r.tab) << r.hex << ": tab";
        // The good letter at the end must survive, which shows that the malformed bytes before it
        // did not swallow it.
        EXPECT_TRUE(!t.out.empty() && t.out.back() == 'A') << r.hex;
        const auto u = convert(reader, in, 128);
        EXPECT_EQ(u.rc, 0) << r.hex;
        int hashes = 0;
        // Stepping by whole units counts only 23 00 at an even offset, not a 23 that happens to be
        // the high byte of another character.
        for (size_t i = 0; i + 1 < u.out.size(); i += 2) hashes += u.out[i] == '#' && u.out[i + 1] == 0;
        EXPECT_EQ(hashes, r.reader) << r.hex << ": U8_to_U6";
    }
    // Closing waits for Python and also fails the test if the script ended with an error.
    EXPECT_EQ(pclose(p), 0);
}

// Between two pages that differ only in byte order the converter reverses the bytes of each unit,
// two or four at a time. Only whole units are moved: bytes left over give 512 and a full output
// gives 32, and in both cases the consumed count stops after the last whole unit.
TEST_F(ConvUnicode, SwapsAndOddBytes) {
    struct Swap {
        const char* what;
        const char* in;
        const char* out;
        Bytes bytes;
        size_t room;
        int rc;
        Bytes written;
        ptrdiff_t consumed;
    };
    for (const Swap& s : std::vector<Swap>{
             {"U2", "4102", "4103", {0x41, 0, 0x42, 0}, 4, 0, {0, 0x41, 0, 0x42}, 4},
             {"U2 odd byte", "4102", "4103", {0x41, 0, 0x42, 0, 0x43}, 8, 512, {0, 0x41, 0, 0x42}, 4},
             {"U2 full", "4102", "4103", {0x41, 0, 0x42, 0, 0x43, 0}, 4, 32, {0, 0x41, 0, 0x42}, 4},
             {"U4", "4104", "4105", {1, 2, 3, 4}, 4, 0, {4, 3, 2, 1}, 4},
             {"U4 three left", "4104", "4105", {1, 2, 3, 4, 5, 6, 7}, 8, 512, {4, 3, 2, 1}, 4},
         }) {
        duviCObj_t o = activated(s.in, s.out);
        // The fourth digit of the source page picks the expected method: 4102 has two-byte units
        // and 4104 four-byte ones.
        ASSERT_EQ(o.method, s.in[3] == '2' ? VUNCCM_U2_swap : VUNCCM_U4_swap) << s.what;
        const auto r = convert(o, s.bytes, s.room);
        EXPECT_EQ(r.rc, s.rc) << s.what;
        EXPECT_EQ(hexOf(r.out), hexOf(s.written)) << s.what;
        EXPECT_EQ(r.consumed, s.consumed) << s.what;
        if (s.rc == 512) {
            EXPECT_EQ(lastError().text, u"Unicode and odd bytes");
            EXPECT_EQ(lastError().location, s.in[3] == '2' ? 98 : 99);
        }
    }
}

// 7-bit ASCII to UTF-16: a byte above 0x7F is substituted or stops the run
// with its value in the report.
TEST_F(ConvUnicode, AsciiWidened) {
    const Settings stop{.miss = 0};
    // 7F is the last byte accepted, even when misses stop the run, and 80 is the first refused.
    // Three bytes of room hold one unit, so the second letter stays unread and the result is 32.
    runCases("1101", "4103", VUNCCM_A7_to_U6,
             {
                 {"ASCII", {0x41, 0x7F}, {}, 0, {0x41, 0, 0x7F, 0}, 2, 0},
                 {"E9 substituted", {0x41, 0xE9}, {}, 0, {0x41, 0, '#', 0}, 2, 1},
                 {"E9 stops", {0x41, 0xE9, 0x42}, stop, 2048, {0x41, 0}, 1, 0},
                 {"80 stops", {0x41, 0x80}, stop, 2048, {0x41, 0}, 1, 0},
                 {"7F passes", {0x7F}, stop, 0, {0x7F, 0}, 1, 0},
                 {"odd room", {0x41, 0x42}, {}, 32, {0x41, 0}, 1, 0, 3},
             });
    runCases("1101", "4102", VUNCCM_A7_to_U6sw,
             {
                 {"ASCII", {0x41, 0x42}, {}, 0, {0, 0x41, 0, 0x42}, 2, 0},
                 {"odd room", {0x41, 0x42}, {}, 32, {0, 0x41}, 1, 0, 3},
             });
    duviCObj_t o = activated("1101", "4103", stop);
    convert(o, {0x41, 0xE9}, 8);
    const auto e = lastError();
    EXPECT_EQ(e.text, u"Input is not 7-bit");
    EXPECT_EQ(e.par1, u"0xE9");
    EXPECT_EQ(e.location, 311);
}

// Where "Input is not 7-bit" is reported: into a misaligned output, with
// room for every input byte or without, and from the high-byte-first method.
TEST_F(ConvUnicode, AsciiStopLocations) {
    // Three input bytes need six bytes of output. Rooms of 8 and 6 therefore report from one place
    // and a room of 4 from another, although the bad second byte is met before that room runs out.
    struct Case {
        const char* to;
        int method;
        size_t offset, room;
        int location;
    } cases[] = {
        {"4103", VUNCCM_A7_to_U6, 0, 8, 311},   {"4103", VUNCCM_A7_to_U6, 0, 6, 311},
        {"4103", VUNCCM_A7_to_U6, 0, 4, 312},   {"4103", VUNCCM_A7_to_U6, 1, 8, 309},
        {"4102", VUNCCM_A7_to_U6sw, 0, 8, 313},
    };
    for (const Case& c : cases) {
        duviCObj_t o = activated("1101", c.to, Settings{.miss = 0});
        ASSERT_EQ(o.method, c.method) << c.location;
        const Bytes in = {0x41, 0xE9, 0x42};
        std::vector<uint8_t> out(c.offset + c.room);
        unsigned char* op = out.data() + c.offset;
        const unsigned char* ip = in.data();
        EXPECT_EQ(duviCConvert(&o, &op, op + c.room, &ip, in.data() + in.size()), 2048) << c.location;
        // The A before the bad byte is converted and kept, one byte read and two written, and the
        // input pointer is left on E9 itself.
        EXPECT_EQ(ip, in.data() + 1) << c.location;
        EXPECT_EQ(op, out.data() + c.offset + 2) << c.location;
        EXPECT_EQ(lastError().location, c.location);
        EXPECT_EQ(lastError().par1, u"0xE9") << c.location;
    }
}

// The substitute's unit in either byte order, its high byte included.
TEST_F(ConvUnicode, AsciiSubstituteUnitInBothOrders) {
    for (const char* to : {"4103", "4102"}) {
        duviCObj_t o = activated("1101", to);
        // Both bytes of 20AC are non-zero and they differ, so a lost high byte or a wrong order
        // shows; '#' has a zero high byte and would hide some of that.
        duviCSetSubstU4(&o, 0x20AC);
        const auto r = convert(o, {0x41, 0xE9}, 8);
        EXPECT_EQ(r.rc, 0) << to;
        EXPECT_EQ(hexOf(r.out), to[3] == '3' ? hexOf({0x41, 0, 0xAC, 0x20}) : hexOf({0, 0x41, 0x20, 0xAC}))
            << to;
    }
}

// A converter whose error hook answers another class than it was given:
// the member's "other error" report with that class, nothing of the
// character consumed; an internal error (1) is recorded, never fatal.
int g_otherAnswer = 7;
// Stands in for the error hook: it changes only the answer for a character without conversion,
// passes other classes through and ignores the remaining arguments.
int otherClass(int errClass, VUN_UTF16, int, const VUN_UTF16*, int, int, const VUN_UTF16*, const VUN_UTF16*,
               const VUN_UTF16*, int, const VUN_UTF16*, int) {
    return errClass == RSCPENOCONV ? g_otherAnswer : errClass;
}

TEST_F(ConvUnicode, OtherConverterResultsAreReportedByTheMember) {
    // A control the writers refuse (ctrlcodes 0), a byte the readers refuse.
    const Bytes tab16{0x09, 0x00}, tab16sw{0x00, 0x09}, tab32{0x09, 0, 0, 0}, tab32sw{0, 0, 0, 0x09};
    const char16_t* const u2 = u"other error in UCS-2 to UTF-8 conversion";
    const char16_t* const u4 = u"other error in UCS-4 to UTF-8 conversion";
    const char16_t* const u6 = u"other error in UTF-16 to UTF-8 conversion";
    const char16_t* const r2 = u"other error in UTF-8 to UCS-2 conversion";
    const char16_t* const r4 = u"other error in UTF-8 to UCS-4 conversion";
    const char16_t* const r6 = u"other error in UTF-8 to UTF-16 conversion";
    struct Case {
        int method;
        Bytes in;
        int location;
        const char16_t* text;
    } cases[] = {
        {VUNCCM_U2_to_U8, tab16, 187, u2},  {VUNCCM_U2sw_to_U8, tab16sw, 191, u2},
        {VUNCCM_U4_to_U8, tab32, 203, u4},  {VUNCCM_U4sw_to_U8, tab32sw, 207, u4},
        {VUNCCM_U6_to_U8, tab16, 219, u6},  {VUNCCM_U6sw_to_U8, tab16sw, 223, u6},
        {VUNCCM_U8_to_U2, {0x80}, 195, r2}, {VUNCCM_U8_to_U2sw, {0x80}, 199, r2},
        {VUNCCM_U8_to_U4, {0x80}, 211, r4}, {VUNCCM_U8_to_U4sw, {0x80}, 215, r4},
        {VUNCCM_U8_to_U6, {0x80}, 183, r6}, {VUNCCM_U8_to_U6sw, {0x80}, 227, r6},
    };
    // Both answers differ from the 2048 that a refused character gives with miss 0, so a match
    // proves that the hook's answer came through.
    for (const int answer : {7, 1})
        for (const Case& c : cases) {
            g_otherAnswer = answer;
            // The table holds the very pointers declared above, so comparing addresses is enough
            // to tell writers from readers.
            const bool writer = c.text == u2 || c.text == u4 || c.text == u6;
            // The writers refuse the tab only with ctrl 0. The readers are given 80, a follow-up
            // byte without a start byte, which is refused whatever ctrl says.
            duviCObj_t o = activated("4103", "4110", Settings{.miss = 0, .ctrl = writer ? 0 : 1});
            o.method = c.method;
            // The hook is set only after activation and taken out right after the call, so it
            // affects this one conversion and neither the next activation nor later tests.
            duviSetHook_rscpe__error(&otherClass);
            const auto r = convert(o, c.in, 16);
            duviSetHook_rscpe__error(&rscpe__error);
            EXPECT_EQ(r.rc, answer) << c.location;
            EXPECT_EQ(r.consumed, 0) << c.location;
            const auto e = lastError();
            EXPECT_EQ(e.location, c.location);
            EXPECT_EQ(e.text, c.text) << c.location;
            EXPECT_EQ(e.code, answer) << c.location;
        }
    g_otherAnswer = 7;
}

}  // namespace
