// The conversion run: buffer checks, dispatch, direct, the fill modes, the
// exits with their reports, and the preamble's re-activation.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codepage/cache.h"
#include "codepage/conv.h"
#include "codepage/conv_internal.h"
#include "codepage/conv_run.h"
#include "codepage/cptest_cache.h"
#include "codepage/cptest_capture.h"
#include "codepage/cptest_conv.h"

namespace {

using Bytes = std::vector<uint8_t>;
using cptest::lastError;
using U16 = std::u16string;

// Checks conversion runs by their return code, by how far both cursors moved and by the error they
// leave behind. The ConvRun tests take an activated object from 4103 to 4103, whose method is the
// direct one, change single fields and call duviCConvert, mostly through run, which guards the end
// of the output. The ConvRunTables tests activate a table object, fill a duviRun by hand with
// start and call the preamble and the exits themselves, so a run can be put at a chosen position.
// lastError shows the latest report, so it is read right after the call it belongs to.
duviCObj_t directObject() {
    duviCObj_t o = rscpeci_empty_ccc_info_s;
    memcpy(o.incode, u"4103", 8);
    memcpy(o.outcode, u"4103", 8);
    EXPECT_EQ(duviCActivate(&o), 0);
    EXPECT_EQ(o.method, VUNCCM_direct);
    return o;
}

struct Result {
    int rc;
    ptrdiff_t written, consumed;
    Bytes out;
};

// The object is taken by reference because a run may change it, for example its shift state, and
// some tests look at that afterwards. Bytes of the returned output that the run did not write
// still hold the fill value.
Result run(duviCObj_t& o, const Bytes& in, size_t room, uint8_t fill = 0xEE) {
    std::vector<uint8_t> out(room + 1, fill);  // one guard byte
    unsigned char* op = out.data();
    const unsigned char* ip = in.data();
    Result r;
    // The end passed is room bytes in, so the guard byte lies just behind what the run may write.
    r.rc = duviCConvert(&o, &op, out.data() + room, &ip, in.data() + in.size());
    r.written = op - out.data();
    r.consumed = ip - in.data();
    EXPECT_EQ(out[room], fill) << "wrote past the output end";
    out.resize(room);
    r.out = out;
    return r;
}

class ConvRun : public cptest::CacheTest {};

TEST_F(ConvRun, DirectAndItsFillModes) {
    // Two letters and three blanks in two-byte units. With room for 4 bytes just blanks are left
    // over; with room for 2 the letter b is left as well.
    const Bytes ten = {'a', 0, 'b', 0, ' ', 0, ' ', 0, ' ', 0};
    struct Case {
        const char* what;
        Bytes in;
        size_t room;
        int fill;
        uint8_t inSpace0, outSpace0;
        int inSpaceLen, outSpaceLen;
        int rc;
        ptrdiff_t written, consumed;
        Bytes out;  // empty: not checked
    };
    // Mode 1 fills the remaining output with nulls and mode 2 with spaces. Modes 3 and 4 also
    // accept input that does not fit if the rest is blanks: 10 bytes into 4 then count as fully
    // consumed. Spaces must fit the remaining room evenly: 3 bytes written of 8 leave 5, which
    // four-byte spaces cannot fill, so the result is 512 and the output cursor stays at 3. With a
    // space length of 0 nothing is filled and the run still succeeds.
    const std::vector<Case> cases = {
        {"exact", {1, 2, 3}, 3, 0, 0, 0, 0, 0, 0, 3, 3, {1, 2, 3}},
        {"room left, no fill", {1, 2}, 4, 0, 0, 0, 0, 0, 0, 2, 2, {1, 2, 0xEE, 0xEE}},
        {"10 into 4", ten, 4, 0, 0x20, 0, 2, 0, 32, 4, 4, {'a', 0, 'b', 0}},
        {"10 into 4, the rest blanks", ten, 4, 3, 0x20, 0, 2, 0, 0, 4, 10, {'a', 0, 'b', 0}},
        {"10 into 4, the rest blanks, fill 4", ten, 4, 4, 0x20, 0, 2, 0, 0, 4, 10, {'a', 0, 'b', 0}},
        {"10 into 4, rest not blanks", ten, 2, 3, 0x20, 0, 2, 0, 32, 2, 2, {}},
        {"10 into 4, blank of length 3", ten, 4, 3, 0x20, 0, 3, 0, 32, 4, 4, {}},
        {"nulls", {1, 2, 3, 4}, 10, 1, 0, 0, 0, 0, 0, 10, 4, {1, 2, 3, 4, 0, 0, 0, 0, 0, 0}},
        {"one-byte spaces", {1}, 4, 2, 0, 0x40, 0, 1, 0, 4, 1, {1, 0x40, 0x40, 0x40}},
        {"two-byte spaces", {1, 2}, 6, 2, 0, 0x20, 0, 2, 0, 6, 2, {1, 2, 0x20, 0, 0x20, 0}},
        {"two-byte spaces, odd rest", {1, 2, 3}, 6, 2, 0, 0x20, 0, 2, 512, 3, 3, {1, 2, 3, 0xEE, 0xEE, 0xEE}},
        {"four-byte spaces, rest of 5", {1, 2, 3}, 8, 3, 0, 0x20, 0, 4, 512, 3, 3, {}},
        {"spaces of unknown length", {1}, 3, 2, 0, 0x20, 0, 0, 0, 1, 1, {1, 0xEE, 0xEE}},
    };
    for (const Case& c : cases) {
        duviCObj_t o = directObject();
        o.fill_rest = c.fill;
        o.in_space[0] = c.inSpace0;
        o.in_space_len = c.inSpaceLen;
        o.out_space[0] = c.outSpace0;
        o.out_space_len = c.outSpaceLen;
        rscpce_clear_error();
        Result r = run(o, c.in, c.room);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(r.written, c.written) << c.what;
        EXPECT_EQ(r.consumed, c.consumed) << c.what;
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out) << c.what;
        }
    }
}

TEST_F(ConvRun, ReportsOfTheExitsAreExact) {
    duviCObj_t o = directObject();
    const Bytes ten(10, 'x');
    run(o, ten, 4);
    auto e = lastError();
    EXPECT_EQ(e.code, 32);
    EXPECT_EQ(e.text, u"convert output buffer overflow");
    EXPECT_EQ(e.id, u"F39");
    EXPECT_EQ(e.location, 20);
    EXPECT_EQ(e.par1, u"inlen&10&outlen&4&");

    // A truncating fill without a usable blank: still output full.
    o.fill_rest = 3;
    o.in_space_len = 3;
    EXPECT_EQ(run(o, ten, 4).rc, 32);
    EXPECT_EQ(lastError().location, 20);

    o = directObject();
    o.fill_rest = 2;
    o.out_space_len = 4;
    o.out_space[0] = 0x20;
    // One byte written into four leaves three, too few for a four-byte space. That remainder is
    // what par1 reports.
    EXPECT_EQ(run(o, {1}, 4).rc, 512);
    e = lastError();
    EXPECT_EQ(e.text, u"spaces don't fit into rest");
    EXPECT_EQ(e.location, 235);
    EXPECT_EQ(e.par1, u"3");

    VUN_UTF16 text[48];
    const unsigned char twelve[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAB, 0xCD};
    // The length in the text is the full 12, but just the first ten bytes are shown: 12 characters
    // of prefix and 20 digits make the returned 32. For zero bytes the prefix alone remains, 11
    // characters.
    EXPECT_EQ(show_bytes(text, twelve, 12), 32);
    EXPECT_EQ(U16(text), u"len=12,data=00010203040506070809");
    EXPECT_EQ(show_bytes(text, twelve + 10, 2), 15);
    EXPECT_EQ(U16(text), u"len=2,data=abcd");
    EXPECT_EQ(show_bytes(text, twelve, 0), 11);
}

TEST_F(ConvRun, MethodsWithoutConversionLeaveTheCursors) {
    duviCObj_t o = directObject();
    memcpy(o.incode, u"1100", 8);
    // Negative and far too large numbers are in the list as well and must end in the same refusal.
    // The method is set by hand without a new activation, so the number reaches the dispatch as it
    // is.
    for (int m : {0, 1, 3, 43, 44, 45, 47, 50, -1, 1000}) {
        o.method = m;
        Result r = run(o, {1, 2, 3}, 8);
        EXPECT_EQ(r.rc, 2048) << m;
        EXPECT_EQ(r.written, 0);
        EXPECT_EQ(r.consumed, 0);
        auto e = lastError();
        EXPECT_EQ(e.text, u"unsupported table/NLS codepages pair");
        EXPECT_EQ(e.location, 68);
        EXPECT_EQ(e.par2, u"&1100->4103&");
    }
    // 45 has a name although it is refused, and the report carries the name.
    o.method = 45;
    run(o, {1}, 1);
    EXPECT_EQ(lastError().par1, u"tab_i1b_o1s");
}

// Each call is wrong in one respect, and the cursors are compared with their starting values
// between the calls to show that a refusal leaves them alone.
TEST_F(ConvRun, BadCallsAreRefusedBeforeAnythingMoves) {
    duviCObj_t o = directObject();
    // The first half serves as output and the second as input, so the buffers do not overlap and
    // the overlap check cannot be what refuses a call.
    unsigned char buf[16] = {};
    unsigned char* out = buf;
    const unsigned char* in = buf + 8;
    EXPECT_EQ(duviCConvert(nullptr, &out, buf + 4, &in, buf + 12), 2048);
    EXPECT_EQ(lastError().location, 18);
    EXPECT_EQ(lastError().text, u"missing char code param");
    EXPECT_EQ(duviCConvert(&o, nullptr, buf + 4, &in, buf + 12), 16);
    EXPECT_EQ(duviCConvert(&o, &out, buf + 4, nullptr, buf + 12), 16);
    EXPECT_EQ(duviCConvert(&o, &out, buf + 4, &in, buf + 7), 16) << "input end before its start";
    EXPECT_EQ(duviCConvert(&o, &out, buf, &in, buf + 12), 32) << "no room";
    EXPECT_EQ(in, buf + 8);
    // Lengths beyond 2 GiB: refused without touching the buffers.
    auto far =
        reinterpret_cast<const unsigned char*>(reinterpret_cast<uintptr_t>(in) + uintptr_t{INT32_MAX} + 1);
    EXPECT_EQ(duviCConvert(&o, &out, buf + 4, &in, far), 16);
    // Built from integers because the address lies far outside buf. INT32_MAX + 1 is the first
    // length that no longer fits a signed 32-bit value.
    auto farOut =
        reinterpret_cast<unsigned char*>(reinterpret_cast<uintptr_t>(out) + uintptr_t{INT32_MAX} + 1);
    EXPECT_EQ(duviCConvert(&o, &out, farOut, &in, buf + 12), 16);
    EXPECT_EQ(out, buf);
    EXPECT_EQ(in, buf + 8);
    unsigned char* nullOut = nullptr;
    const unsigned char* nullIn = nullptr;
    EXPECT_EQ(duviCConvert(&o, &nullOut, nullptr, &nullIn, nullptr), 0) << "empty buffers are fine";
}

TEST_F(ConvRun, OverlappingBuffersGoThroughTheCopy) {
    duviCObj_t o = directObject();
    cptest::CaptureWriters capture;
    struct Case {
        size_t len;
        ptrdiff_t shift;  // output start minus input start
        int rc;
    };
    // Up to 512 bytes, overlapping buffers are converted; from 513 on they are refused. The shifts
    // of 511, 599 and -599 leave an overlap of one single byte, the hardest case for the check to
    // notice.
    for (const Case& c : std::vector<Case>{{512, 0, 0},
                                           {513, 0, 16},
                                           {100, 3, 0},
                                           {100, -3, 0},
                                           {512, 511, 0},
                                           {600, 599, 16},
                                           {600, -599, 16}}) {
        std::vector<uint8_t> area(2000);
        // Multiplying by 7 gives a pattern that repeats after 256 bytes, so data moved by any of
        // the shifts used here would not match by chance.
        for (size_t i = 0; i < area.size(); ++i) area[i] = static_cast<uint8_t>(i * 7);
        const std::vector<uint8_t> before = area;
        // Starting at 700 keeps every case inside the area: the lowest output starts at 101 and
        // the highest ends at 1899.
        const unsigned char* in = area.data() + 700;
        unsigned char* out = area.data() + 700 + c.shift;
        const unsigned char* inStart = in;
        unsigned char* outStart = out;
        const int rc = duviCConvert(&o, &out, outStart + c.len, &in, inStart + c.len);
        EXPECT_EQ(rc, c.rc) << c.len << " " << c.shift;
        if (rc == 0) {
            EXPECT_EQ(in, inStart + c.len);
            EXPECT_EQ(out, outStart + c.len);
            // Compared with the saved copy, because the output may have overwritten part of the
            // input in place.
            EXPECT_TRUE(std::equal(outStart, outStart + c.len, before.begin() + 700))
                << c.len << " " << c.shift;
        } else {
            EXPECT_EQ(area, before) << "nothing moved";
            EXPECT_EQ(in, inStart);
            EXPECT_EQ(lastError().text, u"overlapping buffers");
            EXPECT_EQ(lastError().location, 140);
        }
    }
    bool traced = false;
    for (const U16& l : cptest::CaptureWriters::lines(1))
        traced = traced ||
                 (l.substr(0, 14) == u"rscpc.c/140/((" || l.find(u"): overlapping buffers at ") != U16::npos);
    EXPECT_TRUE(traced);
}

// With broken 2 the input side keeps its last-used set after the run; with 0 and 1 it goes back to
// 0. The output side keeps its set in either case. Three ways of ending are tried: normal, output
// full, and a truncating fill.
TEST_F(ConvRun, OnlyRestartableObjectsKeepTheInputShift) {
    for (int broken : {0, 1, 2}) {
        duviCObj_t o = directObject();
        o.broken = broken;
        set_in_last_2022_used(&o, 3);
        set_out_last_2022_used(&o, 2);
        run(o, {1, 2}, 4);
        EXPECT_EQ(in_last_2022_used(&o), broken == 2 ? 3u : 0u) << broken;
        EXPECT_EQ(out_last_2022_used(&o), 2u);
        // Set again because the run before may just have cleared it.
        set_in_last_2022_used(&o, 3);
        run(o, {1, 2}, 1);  // through the output-full exit
        EXPECT_EQ(in_last_2022_used(&o), broken == 2 ? 3u : 0u) << broken;
        // The rest only blanks of a truncating fill: complete, and the same.
        o.fill_rest = 3;
        o.in_space[0] = 0x20;
        o.in_space_len = 1;
        set_in_last_2022_used(&o, 3);
        EXPECT_EQ(run(o, {1, 0x20, 0x20}, 1).rc, 0) << broken;
        EXPECT_EQ(in_last_2022_used(&o), broken == 2 ? 3u : 0u) << broken;
    }
}

// ---- the exits and the preamble on an activated table object

class ConvRunTables : public cptest::CacheTest {
protected:
    void SetUp() override {
        ASSERT_EQ(rscpi_init(-1), 0);
        o = cptest::objectFor("1100", "4103", 0);
        ASSERT_EQ(duviCActivate(&o), 0);
        ASSERT_EQ(o.method, VUNCCM_tab);
    }
    // Puts a run at its very beginning. The input is copied into the fixture because callers pass
    // temporaries and the run keeps pointers into it. Another start replaces that copy, so an
    // earlier duviRun must not be used after it.
    void start(duviRun& r, const Bytes& in, unsigned char* out, size_t room) {
        input = in;
        inCursor = input.data();
        outCursor = out;
        r.obj = &o;
        r.outCursor = &outCursor;
        r.inCursor = &inCursor;
        r.outStart = r.outPos = out;
        r.outEnd = out + room;
        r.inStart = r.inPos = r.charStart = input.data();
        r.inEnd = input.data() + input.size();
        r.inLen = static_cast<ptrdiff_t>(input.size());
        r.outRoom = static_cast<ptrdiff_t>(room);
    }
    duviCObj_t o;
    Bytes input;
    const unsigned char* inCursor = nullptr;
    unsigned char* outCursor = nullptr;
};

TEST_F(ConvRunTables, IncompleteInputStopsOrSubstitutes) {
    unsigned char buf[8];
    {
        duviRun r;
        start(r, {'a', 'b', 0x81}, buf, 8);
        // Stands for a reader that took 0x81 as the beginning of a character and then met the end
        // of the input. charStart marks where that character began, and the input cursor has to
        // return there so that the character is not counted as consumed.
        r.inPos = r.inEnd;
        r.charStart = r.inStart + 2;
        EXPECT_EQ(duvi_run_incomplete(r), 512);
        auto e = lastError();
        EXPECT_EQ(e.text, u"input character broken");
        EXPECT_EQ(e.location, 65);
        EXPECT_EQ(e.par1, u"len=1,data=81");
        EXPECT_EQ(e.par2, u"&2&1100&4103&");
        EXPECT_EQ(inCursor, input.data() + 2);
    }
    // This setting turns the stop into a substitution: the broken character is consumed, counted
    // in noof_subst and replaced.
    o.broken = 1;
    {
        duviRun r;
        start(r, {'a', 0x81}, buf, 8);
        r.outPos = buf + 2;
        r.inPos = r.inEnd;
        r.charStart = r.inStart + 1;
        EXPECT_EQ(duvi_run_incomplete(r), 0);
        EXPECT_EQ(outCursor, buf + 4);
        // 0x23 is 35, the substitute the template object carries, written as one little-endian
        // UTF-16 unit for 4103.
        EXPECT_EQ(Bytes(buf + 2, buf + 4), (Bytes{0x23, 0}));
        EXPECT_EQ(inCursor, input.data() + 2);
        EXPECT_EQ(o.noof_subst, 1u);
    }
}

TEST_F(ConvRunTables, NotConvertibleAndRollbackExits) {
    unsigned char buf[8];
    {
        duviRun r;
        start(r, {'a', 0xFF, 'b'}, buf, 8);
        r.outPos = buf + 2;
        // charStart and inPos enclose exactly the byte FF, which is what the report shows. The
        // input cursor stops in front of it, while the output cursor keeps what was written for
        // the character before.
        r.charStart = r.inStart + 1;
        r.inPos = r.inStart + 2;
        EXPECT_EQ(duvi_run_not_convertible(r), 2048);
        auto e = lastError();
        EXPECT_EQ(e.text, u"character not convertable");
        EXPECT_EQ(e.location, 21);
        EXPECT_EQ(e.par1, u"len=1,data=ff");
        EXPECT_EQ(e.par2, u"&1100&4103&");
        EXPECT_EQ(inCursor, input.data() + 1);
        EXPECT_EQ(outCursor, buf + 2);
    }
    {
        duviRun r;
        start(r, {'a'}, buf, 8);
        // The run already carries a rollback code. The error exit must return that code, and it
        // reports the location it was given with its sign reversed.
        r.code = RSCPEROLLBACK;
        EXPECT_EQ(duvi_run_error(r, 1234), RSCPEROLLBACK);
        EXPECT_EQ(lastError().text, u"Tryed to ignore a rollback");
        EXPECT_EQ(lastError().location, -1234);
        EXPECT_EQ(lastError().code, RSCPEROLLBACK);
    }
}

TEST_F(ConvRunTables, PreambleReactivatesStaleAndForeignObjects) {
    const uint32_t first = o.timestamp;
    // Moves the cache to a new generation, so the object's timestamp no longer matches and its
    // table numbers count as stale.
    ASSERT_EQ(rscpict3_invalidate_convert_tables(0, 0, u"test", 4, -1), 0);
    unsigned char buf[8];
    {
        duviRun r;
        start(r, {'a'}, buf, 8);
        ASSERT_EQ(duvi_run_preamble(r, false, 1, 2), 0);
        EXPECT_NE(o.timestamp, first);
        EXPECT_EQ(o.timestamp, duvi_current_generation());
        EXPECT_EQ(r.block, rscpmpGet());
        EXPECT_EQ(r.t1[static_cast<unsigned char>('a')] & kT1KindMask, kT1Code);
    }
    // Table numbers from elsewhere with the right generation: re-activated.
    const int32_t goodIn = o.in_no, goodOut = o.out_no;
    // A T1 number that is too large, a T2 offset near the largest 32-bit value, an odd T2 offset
    // although the entries are two bytes wide, and a negative number. The timestamp is current in
    // each case, so the numbers themselves have to be checked.
    for (auto [in, out] : {std::pair{60000, goodOut}, std::pair{goodIn, 0x7FFFFFF0},
                           std::pair{goodIn, goodOut + 1}, std::pair{-5, goodOut}}) {
        o.in_no = in;
        o.out_no = out;
        duviRun r;
        start(r, {'a'}, buf, 8);
        ASSERT_EQ(duvi_run_preamble(r, false, 1, 2), 0);
        EXPECT_EQ(o.in_no, goodIn);
        EXPECT_EQ(o.out_no, goodOut);
    }
    // A restartable object in a shifted state survives the re-activation.
    o.broken = 2;
    set_in_last_2022_used(&o, 1);
    ASSERT_EQ(rscpict3_invalidate_convert_tables(0, 0, u"test", 4, -1), 0);
    {
        duviRun r;
        start(r, {'a'}, buf, 8);
        EXPECT_EQ(duvi_run_preamble(r, false, 1, 2), 0);
        EXPECT_EQ(in_last_2022_used(&o), 1u);
    }
    // Tables missing.
    o.in_no = 0;
    duviRun r;
    start(r, {'a'}, buf, 8);
    // An input table number of 0 is refused, not repaired like the wrong numbers above. 77, the
    // first of the two locations passed in, is the one reported.
    EXPECT_EQ(duvi_run_preamble(r, false, 77, 78), 2048);
    EXPECT_EQ(lastError().location, 77);
    EXPECT_EQ(lastError().par1, u"0");
}

// With the second argument of the preamble set, the object's language is compared too. The object
// was activated for G, and the automatic language is E, so it is activated again although its
// tables are still current.
TEST_F(ConvRunTables, LanguageCheckMakesTheObjectStale) {
    duviCObj_t l = cptest::objectFor("6100", "4103", 0);
    duviCSwitchLangu(&l, u"G");
    ASSERT_EQ(duviCActivate(&l), 0);
    duviCSwitchLangAut(&l);  // the user's language ('E' by default) differs now
    // Copied into the fixture's object because start points the run at that one.
    o = l;
    unsigned char buf[8];
    duviRun r;
    start(r, {'a'}, buf, 8);
    ASSERT_EQ(duvi_run_preamble(r, true, 1, 2), 0);
    EXPECT_EQ(o.ccci_langu, u'E');
    // used_incode shows what the new activation settled on: code page 6110 for the language E,
    // while incode was given as 6100.
    EXPECT_EQ(U16(o.used_incode, 4), u"6110");
}

}  // namespace
