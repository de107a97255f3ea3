// The conversation slot table: taking and resetting slots, the search, local
// ids, the slot count and the trace copies, with many threads at once.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "cpic/cpic_fixture.h"
#include "cpic/cpic_internal.h"
#include "cpic/registered_server.h"
#include "runtime/u16string.h"

using cpictest::CpicTraceFile;
using cpictest::RunScenario;
using cpictest::Slurp;
using cpictest::TempDir;
using cpictest::U16;
using cpictest::U8;

namespace {

// Casts without copying or measuring, so the argument must have at least eight characters and
// outlive the call. An id is a run of eight bytes and the terminator of the text is not part of
// it.
const unsigned char* Id(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

// Unpacks the atomic word into bytes and builds the string with an explicit length of 8, because
// the array has no terminator. Trailing blanks are kept, so a slot without an id compares equal to
// eight blanks.
std::string IdOf(const std::atomic<uint64_t>& bits) {
    unsigned char id[8];
    CpicIdLoad(bits, id);
    return std::string(reinterpret_cast<char*>(id), 8);
}

// The slot table is made once for the suite and shared by its tests, so a test has to give back
// the slots it took. Slots taken through Take are remembered in taken_ and reset in TearDown,
// which also runs when an ASSERT has left the test body early.
class CpicSlots : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ThrProcInit();
        int rc = -1;
        ASSERT_EQ(STInitGlobals(&rc, 0, nullptr, 0), 0);
        // Tests below count on exactly 200 slots: FullTable fills the table with 200 takes, and
        // TableMadeOnce uses 200 and 201 as the accepted and the refused count.
        ASSERT_EQ(conv_proto_count.load(), 200);
    }
    void TearDown() override {
        // Resets the slots directly instead of calling Release, which erases from taken_ and would
        // invalidate the iterator of this loop.
        for (CONV_PROTO* s : taken_) STIInitConvProto(s, 1);
        // A test that takes a slot past taken_ and forgets to reset it shows up here, before it
        // can disturb the slot numbers the next test expects.
        EXPECT_EQ(cpic_curr_conv, 0);
    }
    // Takes a free slot and, when an id is given, assigns it. Without an id the slot keeps its
    // eight blanks and a search passes it over. A failed take is recorded as a test failure but
    // does not stop the test, and a null slot is returned without being remembered, so TearDown
    // has no null to reset.
    CONV_PROTO* Take(const char* id = nullptr) {
        int index = -1;
        EXPECT_EQ(STIGetNewConv(u"test", &index), 0);
        CONV_PROTO* s = CpicSlot(index);
        if (s != nullptr) {
            taken_.push_back(s);
            if (id != nullptr) CpicSlotAssignId(s, Id(id));
        }
        return s;
    }
    // Resets a slot in the middle of a test. The slot must still be in taken_, since erasing the
    // end iterator is undefined; taking it off the list keeps TearDown from resetting it a second
    // time.
    void Release(CONV_PROTO* s) {
        STIInitConvProto(s, 1);
        taken_.erase(std::find(taken_.begin(), taken_.end(), s));
    }
    std::vector<CONV_PROTO*> taken_;
};

TEST_F(CpicSlots, FullTable) {
    CpicTraceFile trace(2);
    for (int i = 0; i < 200; ++i) Take();
    EXPECT_EQ(cpic_curr_conv, 200);
    // Clears the error record so that the number and text read below can only come from the
    // refused take.
    ErrClear();
    int index = -1;
    EXPECT_EQ(STIGetNewConv(u"test", &index), CM_PRODUCT_SPECIFIC_ERROR);
    // The refused take must not have counted itself: the count stays at 200 instead of going to
    // 201.
    EXPECT_EQ(cpic_curr_conv, 200);
    int vun = 0;
    VUN_CMERRNO(&vun);
    EXPECT_EQ(vun, 466);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_ERROR)), "max no of 200 conversations exceeded");
    std::string text = trace.Text();
    EXPECT_NE(text.find("ERROR       max no of 200 conversations exceeded"), std::string::npos);
    EXPECT_NE(text.find("test: new buffer state = BUFFER_EMPTY\n"), std::string::npos);
    EXPECT_NE(text.find("test: conv_proto entry 199 found and initialized\n"), std::string::npos);
    // Indexes run from 0 to 199, so a line about entry 200 would mean that the refused take went
    // on to set up a slot behind the table.
    EXPECT_EQ(text.find("conv_proto entry 200"), std::string::npos);
    EXPECT_GE(cpic_peak_conv, 200);
}

TEST_F(CpicSlots, NewSlotValues) {
    CONV_PROTO* s = Take();
    EXPECT_EQ(s->read_fn, STINiRead);
    EXPECT_EQ(U8(s->read_fn_name), "STINiRead");
    EXPECT_EQ(U8(s->write_fn_name), "STINiWrite");
    EXPECT_EQ(U8(s->close_fn_name), "STINiCloseHandle");
    int read = 5;
    // Calls through the stored pointer, as the code that reads would, and expects the default
    // reader to refuse these arguments with an error code.
    EXPECT_EQ(s->read_fn(3, nullptr, 0, 0, &read, 0), NIEINVAL);
    ASSERT_NE(s->snc_data, nullptr);
    EXPECT_EQ(s->snc_data->version, 1);
    EXPECT_EQ(s->snc_data->snc_mode, 2);
    EXPECT_EQ(s->snc_data->snc_role, 0);
    ASSERT_NE(s->dt_block, nullptr);  // its 45 bytes, zeroed until initialise or accept writes them
    // The number of zero bytes equals the block size only when no byte differs from zero.
    EXPECT_EQ(std::count(s->dt_block, s->dt_block + CPIC_DT_BLOCK_SIZE, 0), CPIC_DT_BLOCK_SIZE);
    EXPECT_EQ(s->gw_hdl, NI_INVALID_HDL);
    EXPECT_EQ(s->conn_idx, -1);
    EXPECT_EQ(s->reg_hook, -1);
    EXPECT_EQ(CpicSlot(conv_proto_count.load()), nullptr);  // one past the table
    EXPECT_EQ(s->hdr_version, 6);
    EXPECT_EQ(s->snc_active, 2);
    EXPECT_EQ(s->connect_timeout, cpic_connect_timeout.load());
    EXPECT_EQ(s->rcv_timeout, cpic_timeout.load());
    EXPECT_EQ(s->buffer_state, CPIC_BUFFER_EMPTY);
    EXPECT_EQ(IdOf(s->ext_conv_id_bits), "        ");
    // The pointer difference is defined only inside one array. It works here because the 200 slots
    // of this table lie in the first chunk, which holds 256.
    EXPECT_EQ(s->slot_index, int(s - CpicSlot(0)));
}

TEST_F(CpicSlots, ResetKeepsTraceAndRaisesGeneration) {
    CONV_PROTO* s = Take("RESET001");
    // The strings and the buffer are heap copies, because the slot owns what these fields point to
    // and the reset gives them up.
    s->gwhost = strdupU16(u"gwhost");
    s->gwserv = strdupU16(u"vungw00");
    s->sym_dest = strdupU16(u"DEST");
    s->reg_id = strdupU16(u"REG");
    s->buffer = static_cast<unsigned char*>(std::malloc(CPIC_BUFFER_SIZE));
    s->trace_level = 3;
    // The stream only serves as a recognisable pointer value to compare after the reset.
    FILE* stream = stderr;
    s->trace_file = stream;
    // Generation and index are read before the release, because the reset changes the first and
    // the second is needed to recognise the slot when it is taken again.
    uint32_t generation = s->generation.load();
    int index = s->slot_index;
    Release(s);
    EXPECT_EQ(s->generation.load(), generation + 1);
    EXPECT_EQ(s->gwhost, nullptr);
    EXPECT_EQ(s->buffer, nullptr);
    EXPECT_EQ(s->trace_level.load(), 3);
    EXPECT_EQ(s->trace_file.load(), stream);
    // The last argument lets the gateway id match too, so this shows that the reset slot is found
    // under neither of its ids.
    EXPECT_EQ(STISearchConv(Id("RESET001"), 0, 1), nullptr);
    CONV_PROTO* again = Take();
    EXPECT_EQ(again->slot_index, index);
    // Only the reset raises the generation, not the take: with 5 before the release it is 6
    // afterwards and still 6 for the next conversation. Whoever kept the 5 can tell that the slot
    // has changed hands.
    EXPECT_EQ(again->generation.load(), generation + 1);
    // A reset leaves level and stream alone, so the test has to put them back itself; otherwise
    // later tests would get this slot with level 3 and stderr.
    s->trace_level = 0;
    s->trace_file = nullptr;
}

// A fixed time, so that the start of the ping interval can be compared exactly.
time_t ResetClock() { return 4242; }

// A reset gives every field the value of the slot table, whatever a
// conversation left there; the ping interval starts at the time of the reset.
TEST_F(CpicSlots, ResetValues) {
    CONV_PROTO* s = Take("RESETVAL");
    // The slot owns its distributed-trace block and SNC record from the take.
    ASSERT_NE(s->dt_block, nullptr);
    ASSERT_NE(s->snc_data, nullptr);
    // Makes a heap block of its own on each call, for fields whose memory the slot owns.
    auto owned = [] { return static_cast<unsigned char*>(std::malloc(16)); };
    s->pieces_store = owned();
    s->gwhost = strdupU16(u"h");
    s->gwserv = strdupU16(u"s");
    s->sym_dest = strdupU16(u"d");
    s->reg_id = strdupU16(u"r");
    s->buffer = owned();
    // This points into the buffer and owns nothing. The reset has to clear both pointers while the
    // block behind them may be freed only once.
    s->local_data = s->buffer;
    CpicIdStore(s->gw_conv_id_bits, Id("GWRESETV"));
    // From here on fields get values that differ from the ones a reset gives, so a field the reset
    // forgot would be noticed. That is why reg_hook becomes 0, its reset value being -1, and
    // hdr_version becomes 2 instead of 6.
    s->allocated = s->interrupted_func = s->protocol = s->own_timeout = s->conn_broken = 1;
    s->hdr_version = 2;
    s->conn_idx = 7;
    s->hdr_len = s->async_count = s->timeout_count = s->first_call_state = 3;
    s->gw_hdl = s->io_hdl = 5;
    s->ping_written = 4;
    s->no_nicheck = 4;
    s->select_served = s->started_program = s->use_local_buffer = s->cancel_received = 1;
    s->rcv_timeout = s->partial_len = s->reg_state = s->held_len = s->offset = s->bytes_to_read = 9;
    s->reg_hook = 0;
    s->partner_codepage[0] = u'1';
    s->buffer_state = 99;
    // The address of the slot itself is a handy non-null value with no memory of its own to
    // release; user_data below gets the same.
    s->snc_ctx = s;
    s->snc_active = 1;
    s->saved_data_received = s->saved_status_received = s->saved_rts = s->saved_rc = 6;
    s->connect_timeout = s->trace_raw = s->trace_appchdr = s->ping_reply = s->ping_timeout = -9;
    s->accept_info = s->accept_info2 = s->trace_inherited = s->ping_pending = s->streaming =
        s->local_receive = 1;
    s->saved_trace_level = 3;
    s->ping = 9;
    s->select_request_time = s->ping_begin_interval = 77;
    s->unresponsive = s->unresponsive_reported = 1;
    s->select_status = s->dt_counter = 8;
    s->user_data = s;
    // The fixed clock is in place only around the release, so the later check for 4242 shows that
    // the reset itself read the time.
    CpicSetClockForTest(ResetClock);
    Release(s);
    CpicSetClockForTest(nullptr);
    // The slot can still be read after its release, because it is a place in the table and not
    // memory given back to the heap.
    EXPECT_EQ(IdOf(s->ext_conv_id_bits), "        ");
    EXPECT_EQ(IdOf(s->gw_conv_id_bits), "        ");
    EXPECT_EQ(s->in_use.load(), 0);
    // This is the slot's own position: the test takes one slot while the table is empty and gets
    // the first.
    EXPECT_EQ(s->slot_index, 0);
    // Widening to long long lets counters, flags, characters and times share one table. The name
    // beside the value tells in a failure which field kept its old content.
    const std::pair<const char*, long long> zeros[] = {
        {"allocated", s->allocated},
        {"interrupted_func", s->interrupted_func},
        {"protocol", s->protocol},
        {"own_timeout", s->own_timeout},
        {"conn_broken", s->conn_broken},
        {"hdr_len", s->hdr_len},
        {"async_count", s->async_count},
        {"timeout_count", s->timeout_count},
        {"first_call_state", s->first_call_state},
        {"ping_written", s->ping_written},
        {"no_nicheck", s->no_nicheck},
        {"select_served", s->select_served},
        {"rcv_timeout", s->rcv_timeout},
        {"partial_len", s->partial_len},
        {"reg_state", s->reg_state},
        {"started_program", s->started_program},
        {"partner_codepage[0]", s->partner_codepage[0]},
        {"held_len", s->held_len},
        {"offset", s->offset},
        {"bytes_to_read", s->bytes_to_read},
        {"saved_data_received", s->saved_data_received},
        {"saved_status_received", s->saved_status_received},
        {"saved_rts", s->saved_rts},
        {"saved_rc", s->saved_rc},
        {"use_local_buffer", s->use_local_buffer},
        {"cancel_received", s->cancel_received},
        {"accept_info", s->accept_info},
        {"accept_info2", s->accept_info2},
        {"saved_trace_level", s->saved_trace_level},
        {"trace_inherited", s->trace_inherited},
        {"select_request_time", s->select_request_time},
        {"ping_pending", s->ping_pending},
        {"unresponsive", s->unresponsive.load()},
        {"unresponsive_reported", s->unresponsive_reported.load()},
        {"select_status", s->select_status},
        {"streaming", s->streaming},
        {"local_receive", s->local_receive},
        {"dt_counter", s->dt_counter}};
    for (auto [field, value] : zeros) EXPECT_EQ(value, 0) << field;
    // The function pointers, their names, the SNC record and the trace block are null after a
    // reset although a taken slot has them, so the next take has to supply them again, as
    // NewSlotValues checks.
    const std::pair<const char*, const void*> nulls[] = {
        {"gwhost", s->gwhost},
        {"gwserv", s->gwserv},
        {"sym_dest", s->sym_dest},
        {"reg_id", s->reg_id},
        {"buffer", s->buffer},
        {"snc_data", s->snc_data},
        {"dt_block", s->dt_block},
        {"local_data", s->local_data},
        {"snc_ctx", s->snc_ctx},
        {"user_data", s->user_data},
        {"read_fn_name", s->read_fn_name},
        {"write_fn_name", s->write_fn_name},
        {"close_fn_name", s->close_fn_name},
        {"read_fn", reinterpret_cast<const void*>(s->read_fn)},
        {"write_fn", reinterpret_cast<const void*>(s->write_fn)},
        {"close_fn", reinterpret_cast<const void*>(s->close_fn)}};
    for (auto [field, value] : nulls) EXPECT_EQ(value, nullptr) << field;
    EXPECT_EQ(s->hdr_version, 6);
    EXPECT_EQ(s->conn_idx, -1);
    EXPECT_EQ(s->gw_hdl, NI_INVALID_HDL);
    EXPECT_EQ(s->io_hdl, NI_INVALID_HDL);
    EXPECT_EQ(s->reg_hook, -1);
    EXPECT_EQ(s->snc_active, 2);
    // Expected values that depend on process-wide settings are taken from those settings, not
    // written as numbers. Here buffering 1 gives an empty buffer and other values a disabled one.
    EXPECT_EQ(s->buffer_state, cpic_buffering == 1 ? CPIC_BUFFER_EMPTY : CPIC_BUFFER_DISABLED);
    EXPECT_EQ(s->connect_timeout, cpic_connect_timeout.load());
    EXPECT_EQ(s->trace_raw, cpic_trace_raw);
    EXPECT_EQ(s->trace_appchdr, cpic_trace_appchdr);
    EXPECT_EQ(s->ping, cpic_ping.load());
    EXPECT_EQ(s->ping_reply, cpic_ping_reply.load());
    EXPECT_EQ(s->ping_timeout, cpic_ping_timeout.load());
    EXPECT_EQ(s->ping_begin_interval, 4242);
}

TEST_F(CpicSlots, Search) {
    CpicTraceFile trace(2);
    CONV_PROTO* a = Take("AAAAAAAA");
    CONV_PROTO* b = Take("BBBBBBBB");
    CpicIdStore(b->gw_conv_id_bits, Id("GWBBBBBB"));
    // The second argument asks for an error record when nothing is found, the third lets the
    // gateway id match as well. The shortcut is the slot index kept in the calling thread's
    // record.
    EXPECT_EQ(STISearchConv(Id("BBBBBBBB"), 1, 0), b);  // the thread took b last
    EXPECT_NE(trace.Text().find("STISearchConv: found conv without search"), std::string::npos);
    EXPECT_EQ(STISearchConv(Id("GWBBBBBB"), 1, 1), b);
    EXPECT_NE(trace.Text().find("STISearchConv: found gwy conv without search\n"), std::string::npos);
    EXPECT_EQ(STISearchConv(Id("GWBBBBBB"), 0, 0), nullptr);  // the shortcut too holds to the ext id
    // A new thread starts with no slot index in its record, so its first search has to walk the
    // table even for ids the main thread finds at once.
    std::thread([&] {
        EXPECT_EQ(STISearchConv(Id("AAAAAAAA"), 1, 0), a);
        // A search by the conversation's own id alone makes the found slot this thread's current
        // one, which the next searches must leave as it is.
        EXPECT_EQ(STIGetGlob()->conv_index, a->slot_index);
        EXPECT_EQ(STISearchConv(Id("GWBBBBBB"), 1, 1), b);
        EXPECT_EQ(STIGetGlob()->conv_index, a->slot_index);  // also_gw leaves the shortcut
        EXPECT_EQ(STISearchConv(Id("BBBBBBBB"), 0, 1), b);
        EXPECT_EQ(STIGetGlob()->conv_index, a->slot_index);  // also when the ext id matched
        EXPECT_EQ(STISearchConv(Id("GWBBBBBB"), 0, 0), nullptr);
        EXPECT_TRUE(STICheckConv(Id("GWBBBBBB")));
    }).join();
    std::string text = trace.Text();
    EXPECT_NE(text.find("STISearchConv: found conv after search (" + std::to_string(a->slot_index) + ")"),
              std::string::npos);
    EXPECT_NE(text.find("STISearchConv: found gwy conv after search"), std::string::npos);
    ErrClear();
    const unsigned char unknown[8] = {'Z', 'Z', 'Z', 'Z', '1', '2', '3', '4'};  // no byte behind the id
    EXPECT_EQ(STISearchConv(unknown, 1, 0), nullptr);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_ERROR)), "no conversation found with id ZZZZ1234");
    EXPECT_NE(trace.Text().find("ERROR       no conversation found with id ZZZZ1234"), std::string::npos);
    ErrClear();
    EXPECT_EQ(STISearchConv(Id("ZZZZ1234"), 0, 0), nullptr);
    // With the second argument 0 a miss is an ordinary answer: null comes back and the error
    // record stays empty.
    EXPECT_FALSE(ErrIsAInfo());
    EXPECT_EQ(STISearchConv(nullptr, 1, 0), nullptr);
}

// A slot still being set up carries eight blanks: nobody finds it.
TEST_F(CpicSlots, UnassignedSlotNeverFound) {
    CONV_PROTO* s = Take();
    EXPECT_EQ(STISearchConv(Id("        "), 0, 1), nullptr);
    // Storing the bytes is not enough to make a slot visible. The same id is found only after
    // CpicSlotAssignId, so a search cannot meet a conversation whose setup is half done.
    CpicIdStore(s->ext_conv_id_bits, Id("HALFBUIL"));
    EXPECT_EQ(STISearchConv(Id("HALFBUIL"), 0, 1), nullptr);
    CpicSlotAssignId(s, Id("HALFBUIL"));
    EXPECT_EQ(STISearchConv(Id("HALFBUIL"), 0, 1), s);
    // Seven blanks and an X are a valid id, so the test for an unassigned slot has to look at all
    // eight bytes.
    CpicSlotAssignId(s, Id("       X"));  // blank but for its last byte
    EXPECT_EQ(STISearchConv(Id("       X"), 0, 1), s);
}

// The first byte steps on; past '9' (a letter too) it turns to '0'. A step
// that gives eight blanks is passed over: they are no conversation's id.
TEST_F(CpicSlots, LocalIdFirstByte) {
    // Gateway id and the local id expected from it. '1' steps to '2'; '9' steps to ':' and 'A' to
    // 'B', both past '9', so both give '0'. In the last row 0x1F steps to 0x20, a blank, which
    // would make eight blanks, so one more step gives '!'.
    struct Row {
        const char* gw;
        const char* made;
    } const rows[] = {{"12345678", "22345678"},
                      {"92345678", "02345678"},
                      {"ABCDEFGH", "0BCDEFGH"},
                      {"\x1F       ", "!       "}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.gw);
        CpicTraceFile trace(2);
        // The first slot carries the gateway id as its own id, which forces the second, with the
        // same gateway id, to get a local one.
        CONV_PROTO* a = Take(row.gw);
        CONV_PROTO* b = Take();
        CpicIdStore(b->gw_conv_id_bits, Id(row.gw));
        STIGenerateNewConvId(b);
        EXPECT_EQ(IdOf(b->ext_conv_id_bits), row.made);
        // The search leaves gateway ids out, so the hit proves that the generated id was also
        // assigned to the slot.
        EXPECT_EQ(STISearchConv(Id(row.made), 0, 0), b);
        EXPECT_NE(trace.Text().find("STIGenerateNewConvId: generate new conversation id " +
                                    std::string(row.gw) + " => " + row.made + "\n"),
                  std::string::npos)
            << trace.Text();
        // Both slots go back within the loop, so that ids from one row are not in use in the next.
        Release(b);
        Release(a);
    }
}

// What the hook between check and assignment saw, and the second thread it
// started for the same gateway id.
struct IdRace {
    CONV_PROTO* first = nullptr;
    CONV_PROTO* second = nullptr;
    bool table_lock_free = false;
    std::thread other;
    std::mutex m;
    std::condition_variable cv;
    bool other_done = false;
};
// Global because the hook is handed nothing but the slot and has no other way to reach the state
// of the test.
IdRace id_race;

// The flag is set only after the take has returned, so while the second thread is held back at the
// table lock other_done stays false.
void SecondTakesSameId() {
    CpicSlotTakeGwId(id_race.second, Id("12345678"), false, u"second");
    std::lock_guard<std::mutex> lock(id_race.m);
    id_race.other_done = true;
    id_race.cv.notify_all();
}

// Inside the first check-and-assign: the table lock must be held, and a
// second one for the same id must not get through before this one assigns.
// Waiting a moment for it is the only way to see it held back.
void BetweenCheckAndAssign(CONV_PROTO* slot) {
    // The second thread comes through this hook too when its own turn arrives. Without the return
    // it would assign a new thread to id_race.other while that is still joinable, which ends the
    // process.
    if (slot != id_race.first) return;
    // The lock is tried from a separate thread, because a recursive mutex would let its owner in
    // again and look free.
    std::thread probe([] {
        id_race.table_lock_free = pthread_mutex_trylock(&conv_proto_cs.mutex) == 0;
        if (id_race.table_lock_free) pthread_mutex_unlock(&conv_proto_cs.mutex);
    });
    probe.join();
    id_race.other = std::thread(SecondTakesSameId);
    std::unique_lock<std::mutex> lock(id_race.m);
    // The wait runs its full 100 ms when the second thread is held back and ends early when it got
    // through. Its result is not used; the ids the two slots end up with decide the test.
    id_race.cv.wait_for(lock, std::chrono::milliseconds(100), [] { return id_race.other_done; });
}

// A client and an accepted server of one process get the same gateway id
// through a relay: the second to check finds the first's id and takes a
// local one, also when both start before either assigns.
TEST_F(CpicSlots, GatewayIdCheckedAndAssignedInOneStep) {
    CpicTraceFile trace(2);
    id_race.first = Take();
    id_race.second = Take();
    CpicSetIdCheckedHookForTest(BetweenCheckAndAssign);
    EXPECT_FALSE(CpicSlotTakeGwId(id_race.first, Id("12345678"), false, u"first"));
    // The second thread may still be assigning after the first call has returned, so it is joined
    // before the hook is removed and the ids are read. Joining a thread that was never started
    // would throw, hence the check.
    if (id_race.other.joinable()) id_race.other.join();
    CpicSetIdCheckedHookForTest(nullptr);
    EXPECT_FALSE(id_race.table_lock_free);
    EXPECT_EQ(IdOf(id_race.first->ext_conv_id_bits), "12345678");
    EXPECT_EQ(IdOf(id_race.second->ext_conv_id_bits), "22345678");
    // Only the slot's own id moves on, from "12345678" to "22345678". The gateway id stays the one
    // the gateway knows, so both slots share it.
    EXPECT_EQ(IdOf(id_race.second->gw_conv_id_bits), "12345678");
    std::string text = trace.Text();
    EXPECT_NE(text.find("second: found duplicate conversation id\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("first: found duplicate conversation id\n"), std::string::npos) << text;
}

// A table that exists is never made again: a larger count is refused, one up
// to its size is taken as it is.
TEST_F(CpicSlots, TableMadeOnce) {
    CpicTraceFile trace(2);
    EXPECT_EQ(STIAllocConvMem(201), CM_RESOURCE_FAILURE_RETRY);
    EXPECT_EQ(STIAllocConvMem(200), CM_OK);
    // Neither the refused nor the accepted call may move the count.
    EXPECT_EQ(conv_proto_count.load(), 200);
    std::string text = trace.Text();
    EXPECT_NE(text.find("STIAllocConvMem: oops no_elem=201 > cpic_max_conv=200\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("STIAllocConvMem: already allocated (200)\n"), std::string::npos) << text;
}

// Every digit step of every position of "12345678" taken; their ids.
std::set<std::string> TakeEveryDigitStep(const std::function<void(const char*)>& take) {
    std::set<std::string> used;
    std::string base = "12345678";
    for (int pos = 0; pos < 8; ++pos) {
        for (char d = '0'; d <= '9'; ++d) {
            std::string id = base;
            id[size_t(pos)] = d;
            // The unchanged base turns up once at every position; insert reports it as new only
            // the first time, so no id is taken twice.
            if (used.insert(id).second) take(id.c_str());
        }
    }
    return used;
}

// Every digit step of every position taken: the counter form.
TEST_F(CpicSlots, LocalIdCounterForm) {
    std::set<std::string> used = TakeEveryDigitStep([this](const char* id) { Take(id); });
    // Eight positions with ten digits make 80 ids. The base is among them eight times but counts
    // once, which leaves 80 - 7 = 73.
    ASSERT_EQ(used.size(), 73u);
    CONV_PROTO* b = Take();
    CpicIdStore(b->gw_conv_id_bits, Id("12345678"));
    STIGenerateNewConvId(b);
    std::string made = IdOf(b->ext_conv_id_bits);
    EXPECT_EQ(used.count(made), 0u);
    for (char c : made) EXPECT_TRUE(c >= '0' && c <= '9') << made;
    // Only the leading zeros are checked, because earlier tests in this process may already have
    // moved the counter on from its start.
    EXPECT_EQ(made.substr(0, 4), "0000");
    // The next one takes the counter's next value, all eight digits its own.
    CONV_PROTO* c = Take();
    CpicIdStore(c->gw_conv_id_bits, Id("12345678"));
    STIGenerateNewConvId(c);
    // std::stol reads base 10 by default, so leading zeros do not turn the id into an octal
    // number.
    EXPECT_EQ(std::stol(IdOf(c->ext_conv_id_bits)), std::stol(made) + 1) << made;
}

// Past 99999999 the counter's first eight digits are tried; when that id is
// taken, the counter starts again from 0.
TEST_F(CpicSlots, LocalIdCounterPastEightDigits) {
    TakeEveryDigitStep([this](const char* id) { Take(id); });
    // From 99999999 the counter goes to 100000000, cut to "10000000". If that is taken it restarts
    // and gives "00000001". From 99999998 the next value 99999999 is taken in the third row, so
    // the one after it is cut to "10000000".
    struct Row {
        const char* name;
        int counter;        // the counter's last value
        const char* taken;  // an id in use besides the digit steps, or null
        const char* made;
    } const rows[] = {{"nine digits cut to eight", 99999999, nullptr, "10000000"},
                      {"cut id taken: from 0 again", 99999999, "10000000", "00000001"},
                      {"last eight-digit id taken: on to nine", 99999998, "99999999", "10000000"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CONV_PROTO* other = row.taken != nullptr ? Take(row.taken) : nullptr;
        // Set anew for each row, because the generation in the row before has moved the counter.
        // The first value tried is one above the value set here.
        CpicSetLocalIdCounterForTest(row.counter);
        CONV_PROTO* b = Take();
        CpicIdStore(b->gw_conv_id_bits, Id("12345678"));
        STIGenerateNewConvId(b);
        EXPECT_EQ(IdOf(b->ext_conv_id_bits), row.made);
        // Both slots are released before the next row: "10000000" is made in the first row, taken
        // as an obstacle in the second and made again in the third.
        Release(b);
        if (other != nullptr) Release(other);
    }
}

// A fresh process counts its local ids from 1.
TEST(CpicLocalId, FirstCounterId) {
    // Needs a process of its own, since other tests here use up counter values. The scenario
    // reports its results by name, and run looks them up.
    auto run = RunScenario({"local_id"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run["local_id"], "00000001");
}

// Positions 0 to 6 all taken: the last byte is tried too.
TEST_F(CpicSlots, LocalIdLastPosition) {
    std::set<std::string> used;
    // Stops before position 7, so that only a change of the last digit is still free: 64 different
    // ids are taken, and '8' steps to '9'.
    for (int pos = 0; pos < 7; ++pos) {
        for (char d = '0'; d <= '9'; ++d) {
            std::string id = "12345678";
            id[size_t(pos)] = d;
            if (used.insert(id).second) Take(id.c_str());
        }
    }
    CONV_PROTO* b = Take();
    CpicIdStore(b->gw_conv_id_bits, Id("12345678"));
    STIGenerateNewConvId(b);
    EXPECT_EQ(IdOf(b->ext_conv_id_bits), "12345679");
}

// Level and stream changes reach every slot; closing leaves none.
TEST_F(CpicSlots, TraceChangesReachEverySlot) {
    TempDir dir;
    CONV_PROTO* s = Take("TRACE001");
    std::u16string name = U16(dir.file("slots"));
    ASSERT_EQ(VUN_CMTRACE(2, name.c_str()), CM_OK);
    for (int i = 0; i < conv_proto_count.load(); ++i) {
        // ASSERT ends the test at the first slot that differs, instead of reporting the same
        // failure for up to 200 slots.
        ASSERT_EQ(CpicSlot(i)->trace_file.load(), cpic_tf.load());
        ASSERT_EQ(CpicSlot(i)->trace_level.load(), 2);
    }
    // The level the trace already has changes nothing: a conversation's own stays.
    s->trace_level = 1;
    EXPECT_EQ(VUN_CMCHANGETRACELEVEL(2), CM_OK);
    EXPECT_EQ(s->trace_level.load(), 1);
    // A real change of level goes to the whole table and also overwrites the level 1 this
    // conversation had for itself.
    EXPECT_EQ(VUN_CMCHANGETRACELEVEL(3), CM_OK);
    EXPECT_EQ(CpicSlot(199)->trace_level.load(), 3);
    EXPECT_EQ(s->trace_level.load(), 3);
    // Written before the file is changed, so the line belongs to the first file, which is kept as
    // slots.old when the same name is opened again.
    CpicSlotTrc(s, 3, u"slot line\n");
    ASSERT_EQ(VUN_CMCHANGETRACEFILE(name.c_str()), CM_OK);
    // The slots hold copies of the stream pointer, so a change of file has to replace them too, or
    // a slot would go on writing to the former stream.
    EXPECT_EQ(CpicSlot(17)->trace_file.load(), cpic_tf.load());
    EXPECT_EQ(VUN_CMCLOSETRACEFILE(u"test"), CM_OK);
    for (int i = 0; i < conv_proto_count.load(); ++i) {
        ASSERT_EQ(CpicSlot(i)->trace_file.load(), nullptr);
        ASSERT_EQ(CpicSlot(i)->trace_level.load(), 0);
    }
    EXPECT_EQ(tf.load(), nullptr);
    EXPECT_NE(Slurp(dir.file("slots.old")).find("slot line"), std::string::npos);
}

// Slot trace lines of eight threads across one rotation: none is lost.
TEST_F(CpicSlots, RotationLosesNoSlotLine) {
    TempDir dir;
    std::u16string name = U16(dir.file("rot"));
    ASSERT_EQ(VUN_CMTRACE(2, name.c_str()), CM_OK);
    ASSERT_EQ(VUN_CMSetTraceFileSize(1), CM_OK);
    // 8 threads with 1200 lines make 9600 lines of more than a hundred characters, enough to pass
    // the size limit. Only one former file is read below, so a second rotation would cost lines
    // and spoil the count.
    constexpr int kThreads = 8, kLines = 1200;
    std::vector<CONV_PROTO*> slots;
    // The slots are taken before the threads start, because Take appends to taken_ without a lock.
    for (int t = 0; t < kThreads; ++t) slots.push_back(Take());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &slots] {
            for (int i = 0; i < kLines; ++i)
                CpicSlotTrc(slots[size_t(t)], 2,
                            u"slot %d line %d ..............................................................."
                            u"......................................................\n",
                            t, i);
        });
    }
    for (auto& th : threads) th.join();
    // The file is closed before it is read, so that lines still in the stream's buffer are
    // counted.
    VUN_CMCLOSETRACEFILE(u"test");
    DpTrcRmFileSizeHook();
    std::string all = Slurp(dir.file("rot.old")) + Slurp(dir.file("rot"));
    int count = 0;
    for (size_t at = all.find("slot "); at != std::string::npos; at = all.find("slot ", at + 1))
        count += all.compare(at, 7, "slot li") == 0 ? 0 : 1;
    // Shows that a rotation took place; without one the full count would say nothing about lines
    // written while the files change.
    EXPECT_NE(Slurp(dir.file("rot.old")).find("maximum file size reached"), std::string::npos);
    EXPECT_EQ(count, kThreads * kLines);
}

// Sixteen threads take and reset slots; the count of open slots always
// equals the slots in use.
TEST_F(CpicSlots, TakeAndResetFromManyThreads) {
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::thread checker([&] {
        while (!stop) {
            // The sum over the slots and the counter are compared under the table lock, since a
            // take or reset between the two reads would look like a mismatch.
            ThrCSLock(&conv_proto_cs);
            int in_use = 0;
            for (int i = 0; i < conv_proto_count.load(); ++i) in_use += CpicSlot(i)->in_use.load();
            if (in_use != cpic_curr_conv) ++mismatches;
            ThrCSUnlock(&conv_proto_cs);
            // Gives the workers a chance at the lock, which this loop would otherwise take again
            // at once.
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 10000; ++i) {
                int index = -1;
                // Takes the slot directly, because taken_ has no lock for use from many threads.
                // Each thread holds one slot at a time, at most 16 of 200, so a refusal is a real
                // failure and not a full table.
                if (STIGetNewConv(u"stress", &index) != 0) {
                    ++failures;
                    continue;
                }
                CONV_PROTO* s = CpicSlot(index);
                char id[9];
                // One letter, two digits and five digits make the eight bytes of an id, with a
                // ninth for the terminator: thread 3 in round 42 gives "S0300042". The thread
                // number keeps the ids of different threads apart, so the search has exactly one
                // right answer.
                std::snprintf(id, sizeof id, "S%02d%05d", t, i % 100000);
                CpicSlotAssignId(s, Id(id));
                if (STISearchConv(Id(id), 0, 0) != s) ++failures;
                STIInitConvProto(s, 1);
            }
        });
    }
    for (auto& th : threads) th.join();
    // The checker is stopped only after the workers have finished, so it compares during the whole
    // run, and it is joined before its result is read.
    stop = true;
    checker.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(cpic_curr_conv, 0);
}

// One record per thread, freed at thread end (the leak check sees it).
TEST_F(CpicSlots, PerThreadRecords) {
    CPIC_GLOB* mine = STIGetGlob();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(STIGetGlob(), mine);
    std::vector<std::thread> threads;
    std::atomic<int> same{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            CPIC_GLOB* g = STIGetGlob();
            // A null record or one with a slot index already set counts as a failure too. The
            // records are compared only with that of the main thread, which lives on; those of the
            // workers may reuse each other's address once freed.
            if (g == mine || g == nullptr || g->conv_index != -1) ++same;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(same, 0);
}

// The slot-count call's lines ("[Thr n] " and an error line's location cut off).
std::vector<std::string> CountLines(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& line : cpictest::Lines(Slurp(path))) {
        size_t at = line.find("] ");
        std::string body = at == std::string::npos ? line : line.substr(at + 2);
        // Keeps lines with the call's name anywhere in them, as error lines begin with "***
        // ERROR", and lines that start with "test: " from a take. When the location marker is
        // missing, find gives npos and substr keeps the whole line.
        if (body.find("VUN_CMMAXCONV") != std::string::npos || body.rfind("test: ", 0) == 0)
            out.push_back(body.substr(0, body.find(" [kemocpic")));
    }
    return out;
}

TEST(CpicSlotCount, Lines) {
    const std::string m = "VUN_CMMAXCONV: ";
    const std::string e = "*** ERROR => VUN_CMMAXCONV: ";
    auto banner = [](const char* n) {
        return "*************** VUN_CMMAXCONV (" + std::string(n) + ") ***************";
    };
    TempDir dir;
    // The child process works through the arguments in order: three refused counts, one that makes
    // a table of a single slot, the same count again, a take, and a growth tried while that
    // conversation is open.
    auto first = RunScenario({"maxconv", "-1", "0", "1024000", "1", "1", "take", "2"},
                             {{"CPIC_TRACE", "2"}, {"CPIC_TRACE_DIR", dir.path().c_str()}});
    ASSERT_EQ(first.status, 0) << first.err;
    // Results are named after the count that was passed, not after its position. Zero is refused
    // with 19 just like the negative count, and its trace line reads "0 < 0".
    EXPECT_EQ(first["maxconv_0"], "19");
    EXPECT_EQ(first["maxconv_1"], "0");
    // Growing needs a table without open conversations. The take before it left one open, so 2 is
    // refused with 25 and the table keeps its single slot.
    EXPECT_EQ(first["maxconv_2"], "25");
    EXPECT_EQ(first["slots"], "1");
    EXPECT_EQ(first["initialized"], "1");
    std::vector<std::string> want = {banner("-1"),
                                     e + "-1 < 0",
                                     banner("0"),
                                     e + "0 < 0",
                                     banner("1024000"),
                                     e + "1024000 > 1023999",
                                     banner("1"),
                                     m + "allocated 1 conversation slots",
                                     m + "ok",
                                     banner("1"),
                                     m + "value lower than actual size (1)",
                                     "test: new buffer state = BUFFER_EMPTY",
                                     "test: conv_proto entry 0 found and initialized",
                                     banner("2"),
                                     m + "number of connection not 0 (1)"};
    EXPECT_EQ(CountLines(dir.file("CPICTRC" + first["pid"])), want);
    // A second directory keeps the trace of the next child process apart from the first.
    TempDir grown;
    // 256 fills the first chunk of slots, 257 starts the next.
    auto grow = RunScenario({"maxconv", "start", "256", "257", "1023999"},
                            {{"CPIC_TRACE", "2"}, {"CPIC_TRACE_DIR", grown.path().c_str()}});
    ASSERT_EQ(grow.status, 0) << grow.err;
    // 1023999 is the largest count accepted; the run above shows 1024000 being refused.
    EXPECT_EQ(grow["slots"], "1023999");
    EXPECT_EQ(grow["max"], "1023999");
    EXPECT_EQ(grow["unreset"], "0");  // the first new slot of each growth too
    // Every growth starts from the size the one before it reached, beginning with the 200 slots
    // made at the start.
    want = {banner("256"),     m + "reallocated 200 -> 256 conversation slots",     m + "ok",
            banner("257"),     m + "reallocated 256 -> 257 conversation slots",     m + "ok",
            banner("1023999"), m + "reallocated 257 -> 1023999 conversation slots", m + "ok"};
    EXPECT_EQ(CountLines(grown.file("CPICTRC" + grow["pid"])), want);
}

// A slot's first conversation starts with the process's send buffering and
// trace switches too, though the table was made before they were read.
TEST(CpicSlotCount, FirstTakeFollowsTheEnvironment) {
    auto run = RunScenario({"maxconv", "start", "take"},
                           {{"CPIC_BUFFERING", "0"}, {"CPIC_TRACE_RAW", "1"}, {"CPIC_TRACE_APPCHDR", "2"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run["take"], "0");
    // With CPIC_BUFFERING set to 0 the first take must show the disabled state, not the empty one
    // the buffering default would give.
    EXPECT_EQ(run["take_buffer_state"], std::to_string(CPIC_BUFFER_DISABLED));
    EXPECT_EQ(run["take_trace_raw"], "1");
    EXPECT_EQ(run["take_trace_appchdr"], "2");
}

TEST(CpicSlotCount, ChangesAfterTheStart) {
    // The start makes 200 slots. 100 is accepted and changes nothing, 150 likewise although a
    // conversation is open by then, and 300 would need a growth and is refused with 25.
    auto keep = RunScenario({"maxconv", "start", "100", "take", "150", "300"});
    ASSERT_EQ(keep.status, 0) << keep.err;
    EXPECT_EQ(keep["maxconv_100"], "0");
    EXPECT_EQ(keep["slots_after_100"], "200");
    // Not above the size comes first: no refusal for the open conversation.
    EXPECT_EQ(keep["maxconv_150"], "0");
    EXPECT_EQ(keep["slots_after_150"], "200");
    EXPECT_EQ(keep["maxconv_300"], "25");
    EXPECT_EQ(keep["slots_after_300"], "200");
    // The same 300 succeeds here because no conversation is open. The trace is switched on before
    // the growth, so slot 0 shows whether an existing slot keeps its level of 3 when the table
    // grows.
    auto grow = RunScenario({"maxconv", "start", "trace", "300", "1024000"});
    ASSERT_EQ(grow.status, 0) << grow.err;
    EXPECT_EQ(grow["maxconv_300"], "0");
    EXPECT_EQ(grow["slots_after_300"], "300");
    EXPECT_EQ(grow["max"], "300");
    EXPECT_EQ(grow["unreset"], "0");
    EXPECT_EQ(grow["slot0_level"], "3");
    // The upper limit also holds for a table that has already grown.
    EXPECT_EQ(grow["maxconv_1024000"], "19");
}

}  // namespace
