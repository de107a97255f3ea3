// A conversation's own trace, its local removal and its distributed-trace
// identifiers, against the Python test gateway.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cpic/conversation.h"
#include "cpic/conversation_fixture.h"
#include "cpic/cpic_fixture.h"
#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "ni/api/ni_calls.h"
#include "ni/ni.h"

namespace {

using convtest::CurrentConversations;
using convtest::VunRc;

// Checks how one conversation traces to a stream of its own, how it is deleted locally, and how
// its distributed-trace identifiers reach both the caller's record and the trace text. Each test
// opens conversations through the fixture, looks up their slots with STISearchConv, and compares
// the slot's fields, the trace text and the gateway's records with what the calls return. Slurp
// rewinds the stream, so it returns the text since the stream's start and not just the newest
// lines. It reads up to end of file, which leaves the position where the library's next trace line
// is appended. Tests therefore search the text for a line or compare its end.
std::string Slurp(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    int c;
    while ((c = std::fgetc(f)) != EOF) out += static_cast<char>(c);
    return out;
}

class ConversationTrace : public convtest::ConversationTest {
protected:
    // Fills the caller's 8-byte id, which has no terminating zero; code that prints it must bound
    // the length. gtest's ASSERT macros need a void function, so the id comes back through the
    // argument.
    void open(unsigned char* id) {
        ASSERT_EQ(init(nullptr, u"LU", u"TP", 'I', nullptr, u"127.0.0.1", nullptr, id), 0);
    }
};

TEST_F(ConversationTrace, OwnLevelAndStream) {
    unsigned char a[8], b[8];
    open(a);
    open(b);
    // The second conversation is the control: its level and stream, and the process-wide level,
    // are saved here and must be unchanged after the first one gets its own.
    CONV_PROTO* other = STISearchConv(b, 0, 0);
    int other_level = other->trace_level.load();
    FILE* other_file = other->trace_file.load();
    int cpic_level = cpic_tl.load();
    FILE* stream = std::tmpfile();
    int rc = -1;
    // The new level and stream already apply to the call that sets them, so its own banner and id
    // line are expected in this stream.
    ASSERT_EQ(VUN_CMSETCONVTRACE(a, 3, stream, &rc), 0);
    std::string text = Slurp(stream);
    EXPECT_NE(text.find("*************** VUN_CMSETCONVTRACE ***************"), std::string::npos);
    EXPECT_NE(text.find("VUN_CMSETCONVTRACE: conversation_ID: " + std::string(reinterpret_cast<char*>(a), 8)),
              std::string::npos);
    EXPECT_EQ(other->trace_level.load(), other_level);
    EXPECT_EQ(other->trace_file.load(), other_file);
    EXPECT_EQ(cpic_tl.load(), cpic_level);

    int level = -1;
    FILE* got = nullptr;
    EXPECT_EQ(VUN_CMGETCONVTRACE(a, &level, &got, &rc), 0);
    EXPECT_EQ(level, 3);
    EXPECT_EQ(got, stream);
    // Both output pointers are optional; with neither given the call still succeeds.
    EXPECT_EQ(VUN_CMGETCONVTRACE(a, nullptr, nullptr, &rc), 0);
    // Each pointer given alone gets its own value.
    level = -1;
    // Level was put back to -1 first, so the 3 left by the earlier call cannot satisfy the check.
    EXPECT_EQ(VUN_CMGETCONVTRACE(a, &level, nullptr, &rc), 0);
    EXPECT_EQ(level, 3);
    got = nullptr;
    EXPECT_EQ(VUN_CMGETCONVTRACE(a, nullptr, &got, &rc), 0);
    EXPECT_EQ(got, stream);
    // The trace's %p writes the address in hex without a prefix.
    char fp[160];
    // The %.8s stops after the id's eight bytes, since the array has no terminator.
    std::snprintf(fp, sizeof fp, "VUN_CMGETCONVTRACE: conversation_ID: %.8s, trace=3, fp=%lx\n",
                  reinterpret_cast<char*>(a),
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(stream)));
    text = Slurp(stream);
    EXPECT_NE(text.find("*************** VUN_CMGETCONVTRACE ***************\n"), std::string::npos) << text;
    EXPECT_NE(text.find(fp), std::string::npos) << fp << text;

    // Below level 2 neither call writes a line, also not the prologue's.
    FILE* quiet = std::tmpfile();
    // The setting must still be stored and read back at level 1; only the trace lines are missing.
    ASSERT_EQ(VUN_CMSETCONVTRACE(a, 1, quiet, &rc), 0);
    EXPECT_EQ(VUN_CMGETCONVTRACE(a, &level, &got, &rc), 0);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(got, quiet);
    EXPECT_EQ(Slurp(quiet), "");
    std::fclose(quiet);
    // Without a stream the lines go to standard error.
    testing::internal::CaptureStderr();
    // The result is kept and asserted only after the capture has ended; an ASSERT that failed in
    // between would leave the test with standard error still captured.
    const int set = VUN_CMSETCONVTRACE(a, 2, nullptr, &rc);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(set, 0);
    EXPECT_NE(
        err.find("VUN_CMSETCONVTRACE: conversation_ID: " + std::string(reinterpret_cast<char*>(a), 8) + "\n"),
        std::string::npos)
        << err;
    ASSERT_EQ(VUN_CMSETCONVTRACE(a, 3, stream, &rc), 0);

    // The slot's I/O functions trace each write and read into its stream.
    CONV_PROTO* slot = STISearchConv(a, 0, 0);
    // The handle is part of the expected trace lines, so it is taken from the slot before the
    // allocate. The allocate is expected to write 80 bytes to the gateway and read 80 back.
    const NI_HDL hdl = slot->gw_hdl;
    ASSERT_EQ(STALLC(a, &rc), CM_OK);
    text = Slurp(stream);
    char line[128];
    std::snprintf(line, sizeof line, "STINiWrite(%d,", hdl);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find("STINiWrite ok, written = 80\n"), std::string::npos) << text;
    std::snprintf(line, sizeof line, "STINiRead(%d,", hdl);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find("STINiRead ok, readlen = 80\n"), std::string::npos) << text;

    // The process values go back into every slot.
    cpictest::TempDir dir;
    const std::string path = dir.file("conv_trace");
    // Widens the path byte by byte, which gives correct UTF-16 only for ASCII characters.
    std::u16string name(path.begin(), path.end());
    // Slot a had level 3 and its own stream until here; the process-wide call replaces both, so
    // the slot ends at level 1 with the process's file.
    ASSERT_EQ(VUN_CMTRACE(1, name.c_str()), 0);
    EXPECT_EQ(STISearchConv(a, 0, 0)->trace_level.load(), 1);
    EXPECT_EQ(STISearchConv(a, 0, 0)->trace_file.load(), cpic_tf.load());
    // Closes the process trace file while its directory still exists; dir removes the directory
    // when the test's scope ends.
    VUN_CMCLOSETRACEFILE(u"test");
    releaseAll();
    std::fclose(stream);
}

TEST_F(ConversationTrace, DeleteSendsNothing) {
    unsigned char id[8];
    open(id);
    // The record of the opening message gives the gateway's number for this connection, which the
    // later checks use to pick out its records.
    auto reply = gw_->expect(R"("kind": "appc", "dir": "out", "function": 1)");
    ASSERT_TRUE(reply.has_value());
    std::string conn = std::to_string(reply->num("conn"));
    int convs = CurrentConversations();
    int rc = -1;
    FILE* stream = std::tmpfile();
    // The result pointer may be null here; the return value alone carries the result.
    ASSERT_EQ(VUN_CMSETCONVTRACE(id, 2, stream, nullptr), 0);
    EXPECT_EQ(VUN_CMDELETE(id, &rc), 0);
    // The slot keeps its stream through the reset: the last line comes after it.
    const std::string text = Slurp(stream);
    const std::string idtext(reinterpret_cast<char*>(id), 8);
    // The added empty std::string turns the literals into std::string, because the elements of a
    // braced list in a range-for must share one type.
    for (const std::string& want :
         {"*************** VUN_CMDELETE ***************\n" + std::string(),
          "VUN_CMDELETE: conversation_ID: " + idtext + "\n", "VUN_CMDELETE: ok\n" + std::string()})
        EXPECT_NE(text.find(want), std::string::npos) << want << text;
    std::fclose(stream);
    // Waiting for the close comes before counting function 11 records: once the connection's end
    // is recorded, a count of zero means that none came before it.
    EXPECT_TRUE(gw_->expect(R"("kind": "close", "conn": )" + conn).has_value());
    EXPECT_EQ(gw_->records(R"("kind": "appc", "dir": "in", "function": 11, "conn": )" + conn).size(), 0u);
    EXPECT_EQ(CurrentConversations(), convs - 1);
    // The slot is gone, so the same id now gives 19, as an unknown id does.
    EXPECT_EQ(VUN_CMDELETE(id, &rc), 19);

    // Without a connection it still frees the slot.
    open(id);
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    // The test keeps the real handle, because the slot is about to lose it and the delete cannot
    // close it; the test closes it itself below.
    NI_HDL hdl = slot->gw_hdl;
    slot->gw_hdl = -1;
    EXPECT_EQ(VUN_CMDELETE(id, &rc), 0);
    EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
    NiCloseHandle(hdl);

    // Handle 0 is the table's first entry in its eighth use. A closed entry
    // is handed out next: cycle that one up to there, then connect.
    std::vector<NITAB*> held;
    NITAB* first = nullptr;
    while (first == nullptr) {
        NITAB* h = nullptr;
        if (NiICreateHandle(&h, NI_HDL_CONN, nullptr) != 0) break;
        // A handle holds the table index above its low three bits, which count the entry's uses.
        // Handles of other entries stay open in held, so that the search moves on to further
        // entries until index 0 turns up.
        if (h->mHdl >> 3 == 0)
            first = h;
        else
            held.push_back(h);
    }
    // The others are closed before the first entry, so that the first entry is the one closed last
    // and is handed out next.
    for (NITAB* h : held) NiICloseHandle(h, 0, 0);
    ASSERT_NE(first, nullptr);
    // Each close and create raises the use count by one: from 3 it takes four rounds, 4, 5, 6, 7.
    // After the last close the count wraps from 7 to 0, so the next connection gets index 0 with
    // count 0, which is handle 0.
    while ((first->mHdl & 7) != 7) {
        NiICloseHandle(first, 0, 0);
        first = nullptr;
        ASSERT_EQ(NiICreateHandle(&first, NI_HDL_CONN, nullptr), 0);
    }
    NiICloseHandle(first, 0, 0);
    open(id);
    slot = STISearchConv(id, 0, 0);
    // The rest of the test depends on this value: handle 0 is a real connection, and the delete
    // must close it and not take it for a missing one.
    ASSERT_EQ(slot->gw_hdl, 0);
    reply = gw_->expect(R"("kind": "appc", "dir": "out", "function": 1)");
    ASSERT_TRUE(reply.has_value());
    conn = std::to_string(reply->num("conn"));
    EXPECT_EQ(VUN_CMDELETE(id, &rc), 0);
    EXPECT_EQ(NiIHdlToEntry(0), nullptr);
    EXPECT_TRUE(gw_->expect(R"("kind": "close", "conn": )" + conn).has_value());
    // Runs only if the delete left the handle open, so that a failed check does not leave the
    // connection behind.
    if (NiIHdlToEntry(0) != nullptr) NiCloseHandle(0);
}

TEST_F(ConversationTrace, DistributedTraceIdentifiers) {
    unsigned char id[8];
    open(id);
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    std::memset(slot->dt_block + dtblock::kRootId, 0x41, 16);
    GwPutInt32(slot->dt_block + dtblock::kCounter, 77);
    // The block's 77 and the slot's 5 differ so that the checks can tell which counter was used
    // where.
    slot->dt_counter = 5;
    FILE* stream = std::tmpfile();
    ASSERT_EQ(VUN_CMSETCONVTRACE(id, 2, stream, nullptr), 0);
    DISTRIBUTED_TRACING_1 dt{};
    int rc = -1;
    ASSERT_EQ(VUN_CMGETDT(id, &dt, &rc), 0);
    std::memset(slot->dt_block + dtblock::kConnId, 0xA5, 16);
    ASSERT_EQ(VUN_CMGETDT(id, &dt, &rc), 0);
    // The text shows the block's counter, the record the slot's.
    const std::string idtext(reinterpret_cast<char*>(id), 8);
    const std::string text = Slurp(stream);
    for (const std::string& want :
         {"*************** VUN_CMGETDT ***************\n" + std::string(),
          "VUN_CMGETDT: conversation_ID: " + idtext + "\n",
          "VUN_CMGETDT: "
          "{root-id=41414141414141414141414141414141}_{conn-id=A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5}_77\n" +
              std::string(),
          "VUN_CMGETDT: ok\n" + std::string()})
        EXPECT_NE(text.find(want), std::string::npos) << want << text;
    for (unsigned char byte : dt.root_id) EXPECT_EQ(byte, 0x41);
    EXPECT_EQ(dt.counter, 5);
    EXPECT_EQ(dt.version, slot->dt_block[0]);
    // Each byte in its place, the counter signed and at its longest (the
    // text's whole room); the prologue's start line follows an empty line in
    // the conversation's stream.
    for (int i = 0; i < 16; ++i) {
        // Every byte differs from its neighbours (10 to 1F rising, F0 to E1 falling), so a
        // shifted, swapped or reversed byte shows up.
        slot->dt_block[dtblock::kRootId + i] = static_cast<unsigned char>(0x10 + i);
        slot->dt_block[dtblock::kConnId + i] = static_cast<unsigned char>(0xF0 - i);
    }
    // INT_MIN prints as 11 characters, the longest a 32-bit value can be. The whole text is then 9
    // + 32 + 11 + 32 + 2 + 11 = 97 characters.
    GwPutInt32(slot->dt_block + dtblock::kCounter, INT_MIN);
    FILE* ids = std::tmpfile();
    ASSERT_EQ(VUN_CMSETCONVTRACE(id, 2, ids, nullptr), 0);
    ASSERT_EQ(VUN_CMGETDT(id, &dt, &rc), 0);
    const std::string ids_text =
        "{root-id=101112131415161718191A1B1C1D1E1F}_{conn-id=F0EFEEEDECEBEAE9E8E7E6E5E4E3E2E1}_-2147483648";
    std::vector<std::string> lines;
    {
        std::istringstream in(Slurp(ids));
        for (std::string line; std::getline(in, line);) {
            // Drops the thread tag, which varies between runs: "[Thr 12] x" becomes "x".
            if (line.rfind("[Thr ", 0) == 0) line.erase(0, line.find("] ") + 2);
            lines.push_back(line);
        }
    }
    const std::vector<std::string> want_lines = {"",
                                                 "VUN_CMGETDT:START: " + ids_text,
                                                 "*************** VUN_CMGETDT ***************",
                                                 "VUN_CMGETDT: conversation_ID: " + idtext,
                                                 "VUN_CMGETDT: " + ids_text,
                                                 "",
                                                 "VUN_CMGETDT: ok"};
    // The comparison below steps back seven lines from the end, so there must be at least that
    // many. Only the end is compared because the set call's own lines come first in the stream.
    ASSERT_GE(lines.size(), want_lines.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - long(want_lines.size()), lines.end()), want_lines);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(dt.root_id[i], 0x10 + i) << i;
        EXPECT_EQ(dt.connection_id[i], 0xF0 - i) << i;
    }
    // Below level 2 nothing, the start line neither.
    ASSERT_EQ(VUN_CMSETCONVTRACE(id, 1, ids, nullptr), 0);
    // The stream still holds the earlier level 2 lines, so the check is that its size stays the
    // same, not that it is empty.
    const size_t before = Slurp(ids).size();
    ASSERT_EQ(VUN_CMGETDT(id, &dt, &rc), 0);
    EXPECT_EQ(Slurp(ids).size(), before);
    std::fclose(ids);
    ASSERT_EQ(VUN_CMSETCONVTRACE(id, 2, stream, nullptr), 0);
    // The creator id up to its first zero byte, as UTF-8; one of 8 characters
    // leaves no room for the terminator and gives an empty field, as does a
    // character cut off by the field's end (a byte that begins none is U+FFFD).
    struct Creator {
        std::string block;
        std::u16string field;
    };
    // "ABCDEFGH" needs all 8 units and leaves none for the terminator, while four two-byte
    // characters also fill the 8 bytes but need only 4 units and fit. The literal with an inner
    // zero needs its explicit length, and the euro sign's literal is split because B, C, D and E
    // would otherwise be read as more hex digits.
    for (const Creator& c :
         {Creator{"CPIC", u"CPIC"}, Creator{"ABCDEFG", u"ABCDEFG"}, Creator{"ABCDEFGH", u""},
          Creator{std::string("AB\0DEFGH", 8), u"AB"}, Creator{"", u""}, Creator{"J\xC3\xB6rg", u"J\u00f6rg"},
          Creator{"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", u"\u00e9\u00e9\u00e9\u00e9"},
          Creator{"\xE2\x82\xAC"
                  "BCDE",
                  u"\u20acBCDE"},
          Creator{"ABC\xC3", u""}, Creator{"A\xFF", u"A\ufffd"}}) {
        // Clears the whole field first, since a shorter case would otherwise end in bytes of the
        // one before.
        std::memset(slot->dt_block + dtblock::kCreator, 0, dtblock::kCreatorLen);
        std::memcpy(slot->dt_block + dtblock::kCreator, c.block.data(), c.block.size());
        std::memset(slot->dt_block + dtblock::kConnId, 0x5A, 16);
        // The 0x33 filling shows whether the call really wrote the record: an empty creator must
        // be stored as a zero, not merely left alone.
        std::memset(&dt, 0x33, sizeof dt);
        ASSERT_EQ(VUN_CMGETDT(id, &dt, &rc), 0) << c.block;
        // The search for the zero is bounded to the field's 8 units, so a missing terminator gives
        // a wrong string and not a read past the field.
        EXPECT_EQ(std::u16string(dt.creator_id, std::find(dt.creator_id, dt.creator_id + 8, u'\0')), c.field)
            << c.block;
        for (unsigned char byte : dt.connection_id) EXPECT_EQ(byte, 0x5A) << c.block;
    }
    // The record is checked before the conversation is looked up.
    const unsigned char unknown[8] = {'N', 'O', 'S', 'U', 'C', 'H', 'I', 'D'};
    // Both ids must give 769. An unknown id with a valid record gives 473, as PrologueRefusals
    // expects, so the same 769 for both shows which check comes first.
    for (const unsigned char* which : {static_cast<const unsigned char*>(id), unknown}) {
        // This error line is looked for in the process-wide trace, not in the conversation's
        // stream; the object restores the old trace at the end of each round.
        cpictest::CpicTraceFile trace(2);
        EXPECT_EQ(VUN_CMGETDT(which, nullptr, &rc), 19);
        EXPECT_EQ(rc, 19);
        EXPECT_EQ(VunRc(), 769);
        EXPECT_NE(trace.Text().find("function=VUN_CMGETDT / parameter=dt"), std::string::npos)
            << trace.Text();
    }
    {
        cpictest::CpicTraceFile trace(1);
        EXPECT_EQ(VUN_CMGETDT(id, nullptr, &rc), 19);
        EXPECT_EQ(VunRc(), 769);
        EXPECT_EQ(trace.Text(), "");
    }
    // The slot still traces into stream, so the conversations are released before it is closed.
    releaseAll();
    std::fclose(stream);
}

// The four calls end in the prologue for a missing or unknown id, after an
// interrupted call and before an accepted conversation's first receive,
// storing the result; the conversation stays.
TEST_F(ConversationTrace, PrologueRefusals) {
    unsigned char id[8];
    open(id);
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    const unsigned char unknown[8] = {'N', 'O', 'S', 'U', 'C', 'H', 'I', 'D'};
    FILE* stream = std::tmpfile();
    DISTRIBUTED_TRACING_1 dt{};
    // Wraps the four calls in one signature so that the loop puts each through the same refusals.
    // The set call passes a level and a stream of its own, which would show in the slot if it got
    // past the prologue.
    const std::function<int(const unsigned char*, int*)> calls[] = {
        [&](const unsigned char* which, int* rc) { return VUN_CMSETCONVTRACE(which, 2, stream, rc); },
        [&](const unsigned char* which, int* rc) {
            int level = -1;
            FILE* f = nullptr;
            return VUN_CMGETCONVTRACE(which, &level, &f, rc);
        },
        [&](const unsigned char* which, int* rc) { return VUN_CMDELETE(which, rc); },
        [&](const unsigned char* which, int* rc) { return VUN_CMGETDT(which, &dt, rc); },
    };
    const int level = slot->trace_level.load();
    FILE* const file = slot->trace_file.load();
    for (size_t i = 0; i < std::size(calls); ++i) {
        SCOPED_TRACE(i);
        // Both cases return 19, so only the code from VunRc tells a missing id (769) from an
        // unknown one (473).
        for (const auto& [which, rc_want, vunrc] :
             {std::tuple<const unsigned char*, int, int>{nullptr, 19, 769}, {unknown, 19, 473}}) {
            int rc = -1;
            EXPECT_EQ(calls[i](which, &rc), rc_want);
            EXPECT_EQ(rc, rc_want);
            EXPECT_EQ(VunRc(), vunrc);
        }
        // Puts the slot into the state of an interrupted receive by hand; both fields go back to 0
        // afterwards, or the next check would meet this refusal instead of its own.
        slot->timeout_count = 1;
        slot->interrupted_func = CPIC_F_CMRCV;
        int rc = -1;
        EXPECT_EQ(calls[i](id, &rc), CM_PRODUCT_SPECIFIC_ERROR);
        EXPECT_EQ(rc, CM_PRODUCT_SPECIFIC_ERROR);
        slot->timeout_count = 0;
        slot->interrupted_func = 0;
        // An accepted conversation whose partner speaks first: 25 with 471.
        const int first = slot->first_call_state;
        slot->first_call_state = 2;
        rc = -1;
        EXPECT_EQ(calls[i](id, &rc), CM_PROGRAM_STATE_CHECK);
        EXPECT_EQ(rc, CM_PROGRAM_STATE_CHECK);
        EXPECT_EQ(VunRc(), 471);
        slot->first_call_state = first;
        // Finding the same slot again shows that the refused delete did not free it, and the two
        // checks after it that the refused set call changed nothing.
        EXPECT_EQ(STISearchConv(id, 0, 0), slot);
        EXPECT_EQ(slot->trace_level.load(), level);
        EXPECT_EQ(slot->trace_file.load(), file);
    }
    releaseAll();
    std::fclose(stream);
}

}  // namespace
