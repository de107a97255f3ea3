// Local execution of admin blocks: reply layout, handler sets and the more
// flag, statistics and hooks, the EBCDIC header of a foreign peer, the reply
// capacity, and blocks that must be refused. Blocks are laid out byte by byte
// here rather than by the block writer wherever the header is under test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "admin/admin_internal.h"
#include "support/trace_file.h"

namespace {

// Clears the whole record first, so that ser and errcode are 0, then fills the body with one
// repeated byte by which a test can tell whose body it is looking at.
AD_RECORD_EXT Ext(unsigned char opcode, unsigned char ex = 0, unsigned char fill = ' ') {
    AD_RECORD_EXT r;
    std::memset(&r, 0, sizeof r);
    r.opcode = opcode;
    r.ex = ex;
    std::memset(r.body, fill, sizeof r.body);
    return r;
}

// A request block as a peer would send it.
std::vector<unsigned char> RawBlock(const std::vector<AD_RECORD_EXT>& recs, const char* count = nullptr,
                                    const char* size = "        104", unsigned char version = 1) {
    // The header is 36 bytes: eye-catcher with its terminator at 0, version at 12, block type at
    // 13, record size as text at 14 and record count as text at 25. Records of 104 bytes follow,
    // so one record makes a block of 140.
    std::vector<unsigned char> b(AD_HEAD_LEN + recs.size() * AD_REC_EXT_LEN);
    std::memcpy(b.data(), "AD-EYECATCH", 12);
    b[12] = version;
    b[13] = AD_REQUEST;
    std::memcpy(b.data() + 14, size, 11);
    // Eleven right-aligned digits and the terminator just fit; the terminator is not copied into
    // the block.
    char n[12];
    std::snprintf(n, sizeof n, "%11zu", recs.size());
    // Exactly 11 characters are copied, so a count passed in must be padded to that width. It may
    // disagree with the records really present, which is how the refusal cases are built.
    std::memcpy(b.data() + 25, count != nullptr ? count : n, 11);
    for (size_t i = 0; i < recs.size(); i++)
        std::memcpy(b.data() + AD_HEAD_LEN + i * AD_REC_EXT_LEN, &recs[i], AD_REC_EXT_LEN);
    return b;
}

// Result of one execution. The bytes are a copy, because the library reuses its reply buffer for
// the next block. After a failure they stay empty, so a test must check rc before calling Count or
// Rec.
struct Reply {
    int rc = 0;
    int len = -1;
    std::vector<unsigned char> bytes;
    int Count() const { return AdUtf8ToNum(reinterpret_cast<const AD_BLOCK*>(bytes.data())->recCount, 11); }
    // Does no bounds check: i must be below Count(). Record 1, for example, starts at 36 + 104 =
    // 140.
    const AD_RECORD_EXT& Rec(int i) const {
        return *reinterpret_cast<const AD_RECORD_EXT*>(bytes.data() + AD_HEAD_LEN + i * AD_REC_EXT_LEN);
    }
};

// Runs a block and copies out the reply. A negative len stands for the whole block, so tests of a
// negative length must call the library directly. Mode 3 reaches handlers defined with
// AdDefOpcode, modes 1 and 2 those defined with AdDefOpcodeSec.
Reply Exec(std::vector<unsigned char>& block, int mode = 3, unsigned char foreign = 0, int len = -1) {
    Reply r;
    AD_BLOCK* out = nullptr;
    r.rc = AdExecBlkConvSec(reinterpret_cast<AD_BLOCK*>(block.data()), len < 0 ? int(block.size()) : len,
                            &out, &r.len, foreign, mode);
    if (r.rc == 0)
        r.bytes.assign(reinterpret_cast<unsigned char*>(out), reinterpret_cast<unsigned char*>(out) + r.len);
    return r;
}

// Answers one record with three replies: calls 0 and 1 set the flag to 2, which asks for another
// call, and call 2 sets 3, which ends the record. The counter outlives the test, so a record has
// to run to its end for the next one to start at 'a'.
int Twice(const VUN_UTF16*, VUN_UTF16* out, unsigned char* more) {
    static int calls = 0;
    out[0] = u'a' + calls % 3;
    *more = ++calls % 3 == 0 ? 3 : 2;
    return 0;
}
// Fails with -1, which the one-byte errcode of the reply shows as 255.
int MinusOne(const VUN_UTF16*, VUN_UTF16*, unsigned char* more) {
    *more = 3;
    return -1;
}
// Gives two replies per record without keeping state: the first call finds the flag at 1 and asks
// for more with 2, the second finds another value and ends with 3.
int TwoReplies(const VUN_UTF16*, VUN_UTF16*, unsigned char* more) {
    *more = *more == 1 ? 2 : 3;
    return 0;
}
// Leaves the more flag as it came, which also ends the record after one call.
int Plain(const VUN_UTF16*, VUN_UTF16*, unsigned char*) { return 0; }

// Body passed to the latest Record call. Each call overwrites it, so after a block of several
// records it shows the last one handled.
std::vector<VUN_UTF16> seen;
// Takes the extra int parameter that handlers defined through AdDefOpcodeSec have, and copies all
// 100 units of the body, since the pointer belongs to the caller.
int Record(const VUN_UTF16* in, VUN_UTF16*, unsigned char*, int) {
    seen.assign(in, in + AD_BODY_LEN);
    return 0;
}

TEST(AdExecBlk, EmptyTableAnswersSelfIdentAndRefusesTheRest) {
    AdClearOpcodes();
    std::vector<unsigned char> block = RawBlock({Ext(AD_SELFIDENT), Ext(AD_PROFILE)});
    Reply r = Exec(block);
    ASSERT_EQ(r.rc, 0);
    // The header and two records: 36 + 2 * 104 = 244.
    EXPECT_EQ(r.len, 244);
    EXPECT_EQ(r.bytes[13], AD_REPLY);
    EXPECT_EQ(r.Count(), 2);
    const unsigned char expect[2][2] = {{AD_SELFIDENT, 0}, {AD_PROFILE, 1}};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.Rec(i).opcode, expect[i][0]);
        EXPECT_EQ(r.Rec(i).errcode, expect[i][1]);
        // Both answers are marked as executed, the failed one too, so a block sent round again is
        // not run twice.
        EXPECT_EQ(r.Rec(i).ex, 1);
        EXPECT_EQ(r.Rec(i).ser, 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Rec(i).body), 100), std::string(100, ' '));
    }
    // The same through the second set and its spelling of the missing-handler line.
    vuntest::TraceFile trace(2);
    r = Exec(block, 1);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.Rec(1).errcode, 1);
    EXPECT_NE(trace.Text().find("AdIExecBlkConv: Opcode SELFIDENT expected (1, AD_PROFILE)"),
              std::string::npos);
}

TEST(AdExecBlk, MoreFlagResultsAndExecutedRecords) {
    AdClearOpcodes();
    ASSERT_EQ(AdDefOpcode(AD_WPSTAT, Twice), 0);
    ASSERT_EQ(AdDefOpcode(AD_QUEUE, MinusOne), 0);
    std::vector<unsigned char> block = RawBlock({Ext(AD_WPSTAT), Ext(AD_QUEUE), Ext(AD_QUEUE, 1)});
    Reply r = Exec(block);
    ASSERT_EQ(r.rc, 0);
    // Three replies from Twice, one from MinusOne and none for the last record, whose ex is
    // already 1.
    ASSERT_EQ(r.Count(), 4);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(r.Rec(i).opcode, AD_WPSTAT);
        // The serial number counts the replies to one request record, starting at 0.
        EXPECT_EQ(r.Rec(i).ser, i);
        EXPECT_EQ(r.Rec(i).errcode, 0);
    }
    EXPECT_EQ(r.Rec(3).opcode, AD_QUEUE);
    EXPECT_EQ(r.Rec(3).errcode, 255);
    EXPECT_EQ(r.Rec(3).ex, 1);

    // Records already executed, and opcodes without a table entry, give no reply.
    std::vector<unsigned char> done = RawBlock({Ext(AD_QUEUE, 1), Ext(100), Ext(255), Ext(AD_WPSTAT, 7)});
    r = Exec(done);
    ASSERT_EQ(r.rc, 0);
    // A reply without records is still a success and consists of the 36-byte header. Here ex 7
    // counts as executed just as ex 1 does.
    EXPECT_EQ(r.len, 36);
    EXPECT_EQ(r.Count(), 0);
}

TEST(AdExecBlk, ExecutingTheReplyBufferCopiesItFirst) {
    AdClearOpcodes();
    std::vector<unsigned char> block = RawBlock({Ext(AD_SELFIDENT), Ext(AD_PROFILE)});
    AD_BLOCK* out = nullptr;
    int len = 0;
    ASSERT_EQ(AdExecBlk(reinterpret_cast<AD_BLOCK*>(block.data()), int(block.size()), &out, &len), 0);
    std::vector<unsigned char> first(reinterpret_cast<unsigned char*>(out),
                                     reinterpret_cast<unsigned char*>(out) + len);
    // Executed again: every record carries ex 1, so the reply is empty.
    vuntest::TraceFile trace(2);
    AD_BLOCK* again = nullptr;
    int againLen = 0;
    ASSERT_EQ(AdExecBlk(out, len, &again, &againLen), 0);
    // Both replies live in the same buffer, so the second execution overwrites its own input;
    // without the copy taken first the records would be lost while being read.
    EXPECT_EQ(again, out);
    EXPECT_EQ(againLen, 36);
    EXPECT_NE(trace.Text().find("bufin == scratch_out, copy data to scratch_in"), std::string::npos);
    // A length beyond the buffer would walk past the copy.
    int scratch = 0;
    // The limit is asked of the library, so that one byte more is just too long whatever the
    // buffer's size.
    AdSizeInfo(nullptr, &scratch);
    EXPECT_EQ(AdExecBlk(out, scratch + 1, &again, &againLen), ADEHEAD_DESTROYED);
    EXPECT_EQ(AdExecBlk(out, -1, &again, &againLen), ADEHEAD_DESTROYED);
}

// Hook calls by kind, 0 for begin and 1 for end, and by opcode. A test has to clear them before it
// counts.
int hookCalls[2][256];
int Begin(unsigned char op) { return ++hookCalls[0][op]; }
int End(unsigned char op) { return ++hookCalls[1][op]; }

TEST(AdExecBlk, StatisticsCountersAndHooks) {
    AdClearOpcodes();
    ASSERT_EQ(AdDefOpcode(AD_WPSTAT, Plain), 0);
    std::vector<AD_RECORD_EXT> recs(250, Ext(AD_WPSTAT));
    std::vector<unsigned char> block = RawBlock(recs);
    AdActivateStat();
    for (int i = 0; i < 4000; i++) ASSERT_EQ(Exec(block).rc, 0);  // 1,000,000 records
    AdDeactivateStat();
    ASSERT_EQ(Exec(block).rc, 0);  // not counted
    // Starting from 7 shows that the zeros below were really written.
    int out[2] = {7, 7};
    EXPECT_EQ(AdAccessOpcode(AD_WPSTAT, 2, out), 0);
    // 250 records in 4000 runs make 1,000,000, read back as 0 in the first number and 1 in the
    // second: the first has wrapped and carried over. The run after deactivation would have left
    // 250 in the first.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 1);
    // Code 1 resets the counters, as the following read with code 2 shows.
    EXPECT_EQ(AdAccessOpcode(AD_WPSTAT, 1, out), 0);
    EXPECT_EQ(AdAccessOpcode(AD_WPSTAT, 2, out), 0);
    EXPECT_EQ(out[0] + out[1], 0);
    out[0] = out[1] = 7;
    // An unknown code fails for an opcode that has a handler, but both numbers are set to 0 all
    // the same.
    EXPECT_EQ(AdAccessOpcode(AD_WPSTAT, 3, out), -1);
    EXPECT_EQ(out[0] + out[1], 0);
    EXPECT_EQ(AdAccessOpcode(100, 2, out), -1);
    EXPECT_EQ(AdAccessOpcode(AD_QUEUE, 3, out), 0);  // no handler: nothing to say
    EXPECT_EQ(AdAccessOpcode(AD_WPSTAT, 2, nullptr), -1);

    std::memset(hookCalls, 0, sizeof hookCalls);
    ASSERT_EQ(AdRegisterExtStat(Begin, 0), 0);
    ASSERT_EQ(AdRegisterExtStat(End, 1), 0);
    EXPECT_EQ(AdRegisterExtStat(Begin, 2), -1);
    std::vector<unsigned char> two = RawBlock({Ext(AD_WPSTAT), Ext(AD_QUEUE), Ext(AD_QUEUE, 1)});
    ASSERT_EQ(Exec(two).rc, 0);
    EXPECT_EQ(hookCalls[0][AD_WPSTAT], 1);
    EXPECT_EQ(hookCalls[1][AD_WPSTAT], 1);
    EXPECT_EQ(hookCalls[0][AD_QUEUE], 1);  // executed without a handler; the executed one not at all
    EXPECT_EQ(hookCalls[1][AD_QUEUE], 1);
    AdRegisterExtStat(nullptr, 0);
    AdRegisterExtStat(nullptr, 1);
}

TEST(AdExecBlk, ReplyCapacity) {
    AdClearOpcodes();
    ASSERT_EQ(AdDefOpcode(AD_WPSTAT, TwoReplies), 0);
    // Two replies each make 296 records, one below the limit of 297, so the block passes.
    std::vector<unsigned char> fits = RawBlock(std::vector<AD_RECORD_EXT>(148, Ext(AD_WPSTAT)));
    Reply r = Exec(fits);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.Count(), 296);
    // These would need 400 replies. The first reply to the 149th record is number 297 and takes
    // the last room; its second finds none, and the whole block fails rather than returning a
    // shortened reply.
    std::vector<unsigned char> full = RawBlock(std::vector<AD_RECORD_EXT>(200, Ext(AD_WPSTAT)));
    vuntest::TraceFile trace(2);
    // Marker values, never dereferenced: a failed call must leave both outputs as they were.
    AD_BLOCK* out = reinterpret_cast<AD_BLOCK*>(0x1);
    int len = -5;
    EXPECT_EQ(AdExecBlk(reinterpret_cast<AD_BLOCK*>(full.data()), int(full.size()), &out, &len),
              ADEBLKTOOLARGE);
    EXPECT_EQ(out, reinterpret_cast<AD_BLOCK*>(0x1));
    EXPECT_EQ(len, -5);
    // 297 records fill the 30,888 bytes behind the header exactly.
    EXPECT_NE(trace.Text().find(
                  "scratch area too small (30924, missing 104 bytes for next record), opcode AD_WPSTAT"),
              std::string::npos);
}

// Sends the body back unchanged in internal form, so that the conversion of the reply alone
// decides what a foreign peer receives.
int LgfavReply(const VUN_UTF16* in, VUN_UTF16* out, unsigned char* more, int) {
    std::memcpy(out, in, AD_BODY_LEN * 2);
    *more = 3;
    return 0;
}

TEST(AdExecBlk, ForeignHeaderAndLgfavTexts) {
    AdClearOpcodes();
    ASSERT_EQ(AdDefOpcodeSec(AD_RZL_STRG, LgfavReply), 0);
    // A short-text reply carrying a version-2 LGFAV, built in internal form.
    AD_RECORD rec;
    AdInitRec(&rec);
    rec.opcode = AD_RZL_STRG;
    auto* b = reinterpret_cast<unsigned char*>(rec.body);
    // The initialised body holds blanks; the binary fields need zeros where nothing is set below.
    std::memset(b, 0, 200);
    b[0] = 22;
    b[1] = 20;
    // Twenty units padded with blanks fill bytes 4 to 43. The eye-catcher's nine units follow at
    // 44 to 61, directly before the version byte at 62.
    const std::u16string name = u"GROUP               ";
    std::memcpy(b + 4, name.data(), 40);
    const std::u16string eye = u"LG_EYECAT";
    std::memcpy(b + 44, eye.data(), 18);
    b[62] = 2;
    const unsigned char raw[] = {127, 0, 0, 1, ' ', ' ', ' ', ' ', 0x0c, 0x80};
    std::memcpy(b + 63, raw, sizeof raw);
    const std::u16string rel = u"753 ";
    std::memcpy(b + 74, rel.data(), 8);
    b[82] = 3;
    b[83] = 202;
    AD_BLOCK* req = nullptr;
    int reqLen = 0;
    ASSERT_EQ(AdWriteRec(&rec, 1, &req, &reqLen), 0);
    // Copied out before the next AdWriteRec, which is given the same pointer to start another
    // block.
    std::vector<unsigned char> plain(reinterpret_cast<unsigned char*>(req),
                                     reinterpret_cast<unsigned char*>(req) + reqLen);
    plain.resize(plain.size());
    std::vector<unsigned char> foreign = plain;
    AdBlkConvertToForeign(reinterpret_cast<AD_BLOCK*>(foreign.data()));
    ASSERT_NE(foreign, plain);

    // Mode 2, because the handler was defined through AdDefOpcodeSec.
    Reply ascii = Exec(plain, 2, 0);
    Reply ebcdic = Exec(foreign, 2, 1);
    ASSERT_EQ(ascii.rc, 0);
    ASSERT_EQ(ebcdic.rc, 0);
    ASSERT_EQ(ascii.len, ebcdic.len);
    // The header's texts leave in EBCDIC; converted back they equal the plain reply's.
    EXPECT_NE(std::memcmp(ebcdic.bytes.data(), "AD-EYECATCH", 11), 0);
    std::vector<unsigned char> back = ebcdic.bytes;
    AdBlkConvertFromForeign(reinterpret_cast<AD_BLOCK*>(back.data()));
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 36, ascii.bytes.begin()));
    // In the record only the LGFAV's name, eye-catcher and release differ, as EBCDIC.
    const AD_RECORD_EXT& a = ascii.Rec(0);
    const AD_RECORD_EXT& e = ebcdic.Rec(0);
    for (int i = 0; i < 100; i++) {
        // With one byte per character the name takes 4 to 23, the eye-catcher 24 to 32 and the
        // release 44 to 47. All else is binary: the blanks inside raw must stay 0x20 and not
        // become 0x40.
        const bool text = (i >= 4 && i < 33) || (i >= 44 && i < 48);
        if (!text) {
            EXPECT_EQ(a.body[i], e.body[i]) << i;
        } else if (a.body[i] == ' ') {
            EXPECT_EQ(e.body[i], 0x40) << i;
        }
    }
    EXPECT_EQ(e.body[4], 0xC7);   // 'G'
    EXPECT_EQ(e.body[24], 0xD3);  // 'L'
    EXPECT_EQ(e.body[44], 0xF7);  // '7'
    EXPECT_EQ(a.body[24], 'L');

    // Another kind's reply to a foreign peer keeps its bytes.
    ASSERT_EQ(AdDefOpcode(AD_PROFILE, [](const VUN_UTF16* in, VUN_UTF16* out,
                                         unsigned char* more) { return AdEcho(in, out, more); }),
              0);
    AD_RECORD p;
    AdInitRec(&p);
    p.opcode = AD_PROFILE;
    const std::u16string param = u"rdisp/mshost";
    std::memcpy(p.body, param.data(), param.size() * 2);
    ASSERT_EQ(AdWriteRec(&p, 1, &req, &reqLen), 0);
    std::vector<unsigned char> pa(reinterpret_cast<unsigned char*>(req),
                                  reinterpret_cast<unsigned char*>(req) + reqLen);
    std::vector<unsigned char> pf = pa;
    AdBlkConvertToForeign(reinterpret_cast<AD_BLOCK*>(pf.data()));
    Reply ra = Exec(pa, 3, 0);
    Reply rf = Exec(pf, 3, 1);
    ASSERT_EQ(ra.rc, 0);
    ASSERT_EQ(rf.rc, 0);
    // Compared from byte 36 on, since the headers differ by their EBCDIC texts.
    EXPECT_TRUE(std::equal(ra.bytes.begin() + 36, ra.bytes.end(), rf.bytes.begin() + 36));
}

TEST(AdExecBlk, BadBlocksAreRefused) {
    AdClearOpcodes();
    AD_BLOCK* out = reinterpret_cast<AD_BLOCK*>(0x1);
    int len = -5;
    EXPECT_EQ(AdExecBlk(nullptr, 36, &out, &len), ADEINVAL);
    std::vector<unsigned char> good = RawBlock({Ext(AD_PROFILE)});
    EXPECT_EQ(AdExecBlk(reinterpret_cast<AD_BLOCK*>(good.data()), 140, nullptr, &len), ADEINVAL);
    EXPECT_EQ(AdExecBlk(reinterpret_cast<AD_BLOCK*>(good.data()), 140, &out, nullptr), ADEINVAL);

    // One refused block: the length claimed for it and a piece of the trace line that must name
    // the reason. The header figure in those lines is the count times 104, without the 36 header
    // bytes.
    struct Case {
        const char* what;
        std::vector<unsigned char> block;
        int len;
        const char* line;
    };
    std::vector<unsigned char> eye = good;
    eye[3] = 'x';
    // The wrapping count is 2^29 + 1: times 104 it leaves 104 in 32 bits, and with the header
    // exactly the 140 received, so a check in 32-bit arithmetic would accept it.
    const std::vector<Case> cases = {
        {"eye-catcher", eye, 140, "AdIExecBlkConv: header destroyed"},
        {"version 2", RawBlock({Ext(1)}, nullptr, "        104", 2), 140, "2 wrong version (1 expected)"},
        {"record size", RawBlock({Ext(1)}, nullptr, "        103"), 140, "103 wrong recsize (104 expected)"},
        {"count above len", RawBlock({Ext(1)}, "          2"), 140, "received len 140, header 208"},
        {"len short", good, 139, "received len 139, header 104"},
        {"count wraps", RawBlock({Ext(1)}, "  536870913"), 140, "received len 140"},
        {"count beyond int", RawBlock({Ext(1)}, "99999999999"), 140, "received len 140, header -104"},
        {"negative count", RawBlock({Ext(1)}, "         -1"), 140, "received len 140"},
        {"below a header", good, 35, "header destroyed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> b = c.block;
        // A new trace for each case, so that a line from an earlier refusal cannot satisfy the
        // search.
        vuntest::TraceFile trace(1);
        EXPECT_EQ(AdExecBlk(reinterpret_cast<AD_BLOCK*>(b.data()), c.len, &out, &len), ADEHEAD_DESTROYED);
        EXPECT_NE(trace.Text().find(c.line), std::string::npos) << trace.Text();
        EXPECT_EQ(out, reinterpret_cast<AD_BLOCK*>(0x1));
        EXPECT_EQ(len, -5);
    }
}

TEST(AdExecBlk, HandlersSeeOnlyTheirRecord) {
    AdClearOpcodes();
    // Opcode 30 has no conversion pair: its handler gets a cleared body, not
    // the bytes of the record before it.
    ASSERT_EQ(AdDefOpcodeSec(30, Record), 0);
    ASSERT_EQ(AdDefOpcodeSec(AD_ECHO, Record), 0);
    // The order matters: the echo record comes first and fills a body with 'z', which would show
    // up in the body of opcode 30 if it were not cleared in between.
    std::vector<unsigned char> block = RawBlock({Ext(AD_ECHO, 0, 'z'), Ext(30, 0, 'q')});
    ASSERT_EQ(Exec(block, 2).rc, 0);
    EXPECT_EQ(seen, std::vector<VUN_UTF16>(AD_BODY_LEN, 0));

    // A peer's self-identification of 100 units with no terminator is shown whole and no further.
    AD_RECORD_EXT self = Ext(AD_SELFIDENT, 0, 'S');
    block = RawBlock({self});
    vuntest::TraceFile trace(2);
    ASSERT_EQ(Exec(block, 3).rc, 0);
    const std::string text = trace.Text();
    const size_t at = text.find("AD_SELFIDENT: >");
    ASSERT_NE(at, std::string::npos);
    // 15 is the length of the text searched for, so this is the first character of the
    // identification. If the closing '<' were missing, npos would make the difference far too
    // large and the check would fail.
    const size_t from = at + 15;
    EXPECT_EQ(text.find('<', from) - from, 100u) << text;
}

// Once-per-process behaviour of the echo handlers, in a fresh process each.
int EchoScenario() {
    // Goes back as the exit status, which is how the parent process learns of a failure. The steps
    // below build on each other and must keep their order.
    int failures = 0;
    auto check = [&](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what);
            failures++;
        }
    };
    std::vector<unsigned char> block = RawBlock({Ext(AD_ECHO, 0, 'e')});
    Reply r = Exec(block);
    check(r.rc == 0 && r.Rec(0).errcode == 1, "no echo before the first definition");
    check(AdDefOpcode(100, Plain) == ADEINVAL, "opcode 100 refused");
    r = Exec(block);
    check(r.Rec(0).errcode == 1, "a refused definition installs no echo");
    // Defining a different opcode is enough: the first accepted definition in a set brings the
    // echo handler along.
    check(AdDefOpcode(AD_WPCONF, Plain) == 0, "define 5");
    r = Exec(block);
    check(r.rc == 0 && r.Rec(0).errcode == 0 && r.Rec(0).body[0] == 'e' && r.Rec(0).body[99] == 'e',
          "echo answers with the request body");
    r = Exec(block, 1);
    check(r.Rec(0).errcode == 1, "the second set has no echo yet");
    // The echo is installed before the definition itself takes effect, so the null handler given
    // for 14 wins and the record is answered with errcode 1.
    check(AdDefOpcodeSec(AD_ECHO, nullptr) == 0 && Exec(block, 1).Rec(0).errcode == 1,
          "a definition for 14 in the first call replaces the echo");
    AdClearOpcodes();
    check(Exec(block).Rec(0).errcode == 1, "cleared");
    // Clearing the table does not reset the memory of having installed the echo, so a later
    // definition does not bring it back.
    check(AdDefOpcode(AD_WPCONF, Plain) == 0 && Exec(block).Rec(0).errcode == 1, "echo not installed again");
    return failures;
}

TEST(AdExecBlkDeathTest, EchoInstalledOnceByTheFirstDefinition) {
    // The threadsafe style starts the program anew for the child, so definitions made by earlier
    // tests cannot have used up the one installation.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(EchoScenario()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
