// The admin storage: capacities and slots, single reads and changes,
// read-all windows and their limits, access modes, handles, the dump, and
// request bytes that must change nothing. Requests are built by hand from the
// request layout; the executor is called as the block executor calls it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "admin/admin_text.h"
#include "admin/adtl_internal.h"
#include "support/trace_file.h"

namespace {

// The bytes start at zero, so a field that a builder leaves unset reaches the executor as 0.
// `body()` is a view into the struct itself and is valid only while the `Req` lives.
struct Req {
    unsigned char b[AD_STRG_BODY_LEN] = {};
    VUN_UTF16* body() { return reinterpret_cast<VUN_UTF16*>(b); }
};

using admintest::Field;

// Byte 0 holds the type, byte 1 the name length, byte 2 an offset or start index, byte 3 a length.
// The name takes bytes 4 to 43 and the value starts at byte 44. Offset and length are cut to one
// byte, so arguments above 255 would wrap.
Req Make(int type, const std::u16string& name = u"", int offset = 0, int length = 0) {
    Req r;
    r.b[0] = static_cast<unsigned char>(type);
    r.b[1] = 20;
    r.b[2] = static_cast<unsigned char>(offset);
    r.b[3] = static_cast<unsigned char>(length);
    // With no name the 20 units stay zero, which is also how a free slot looks; read-all and dump
    // requests are built that way.
    if (!name.empty()) std::memcpy(r.b + 4, Field(name, 20).data(), 40);
    return r;
}

// Packs ten consecutive integers from byte 44 on, most significant byte first: `first` = 100
// stores 100 to 109. `Answer::Int` reads them back in the same order.
Req Ints(int type, const std::u16string& name, int first) {
    Req r = Make(type, name, 0, 10);
    for (int i = 0; i < 10; i++) {
        const uint32_t v = static_cast<uint32_t>(first + i);
        const unsigned char be[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                     static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
        std::memcpy(r.b + 44 + 4 * i, be, 4);
    }
    return r;
}

Req Text(int type, const std::u16string& name, const std::u16string& value) {
    Req r = Make(type, name, 0, 40);
    std::memcpy(r.b + 44, Field(value, 40).data(), 80);
    return r;
}

// Unlike `Text`, this copies the units unpadded and sets the length byte from their number. The
// copy stops at 78 units to stay inside the body, but the length byte still states the full size,
// so an overlong piece can be requested.
Req Piece(int type, const std::u16string& name, int offset, const std::u16string& text) {
    Req r = Make(type, name, offset, static_cast<int>(text.size()));
    std::memcpy(r.b + 44, text.data(), std::min<size_t>(text.size(), 78) * 2);
    return r;
}

// Writes four big-endian words from byte 44 on: mark, skip, count, mark. With `markers` false only
// the first word becomes 0; the closing mark stays, so the request has one valid mark and not two.
Req Window(int type, int skip, int count, bool markers = true) {
    Req r = Make(type);
    const int words[4] = {markers ? AD_STRG_READALL_MARK : 0, skip, count, AD_STRG_READALL_MARK};
    for (int i = 0; i < 4; i++) {
        const uint32_t v = static_cast<uint32_t>(words[i]);
        for (int k = 0; k < 4; k++) r.b[44 + 4 * i + k] = static_cast<unsigned char>(v >> (24 - 8 * k));
    }
    return r;
}

// One call's return code, its continuation flag and its reply. Replies use the request layout, so
// the name is read from byte 4 and the value from byte 44. `Value` and `Int` do no range check:
// `n` and `i` must stay inside the body.
struct Answer {
    int rc;
    int more;
    Req reply;
    std::u16string Name() const { return std::u16string(reinterpret_cast<const char16_t*>(reply.b + 4), 20); }
    std::u16string Value(int n) const {
        return std::u16string(reinterpret_cast<const char16_t*>(reply.b + 44), n);
    }
    int Int(int i) const {
        const unsigned char* p = reply.b + 44 + 4 * i;
        // The bytes are widened to unsigned 32 bits before the shift, so a high top byte is not
        // shifted into the sign bit of an int.
        return static_cast<int>(uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
    }
};

// Every reply record of one request, as the block executor collects them.
std::vector<Answer> Exec(Req req, int mode = 3) {
    std::vector<Answer> out;
    // The flag goes in as 1 on the first call and is then handed back as the executor left it: 2
    // means another record follows, 3 marks the last one.
    unsigned char more = 1;
    // The same request copy is passed in again until the flag is no longer 2. The cap of 1000 ends
    // the loop should the executor keep answering 2; the longest answer expected in these tests is
    // 301 records.
    do {
        Answer a{};
        a.rc = AdXStrgSec(req.body(), a.reply.body(), &more, mode);
        a.more = more;
        out.push_back(a);
    } while (more == 2 && out.size() < 1000);
    return out;
}

// Runs the whole exchange but returns the code of the first record only, so it suits requests
// where that code tells the outcome.
int One(Req req, int mode = 3) { return Exec(req, mode).at(0).rc; }

// A fresh current handle for each test.
class Storage : public ::testing::Test {
protected:
    void SetUp() override { Use(AdtlCreateHdl(200, 200, 200)); }
    void TearDown() override { AdtlDestroyHdl(&hdl_); }
    // Replaces the fixture's handle and makes the new one current, since requests carry no handle
    // and work on the current one. Slot pointers taken from `area()` before this call are no
    // longer valid. On the first call `hdl_` is null, which the destroy function accepts.
    void Use(AD_STRG_HDL* h) {
        AdtlDestroyHdl(&hdl_);
        hdl_ = h;
        ASSERT_NE(hdl_, nullptr);
        AdtlSetHdl(hdl_);
    }
    AD_STRG_AREA* area() { return hdl_->area; }
    AD_STRG_HDL* hdl_ = nullptr;
};

TEST_F(Storage, CapacitiesAndSlots) {
    // A text capacity of 30 becomes 130, as 100 slots are added for logon-group records. Zero
    // integers and long texts mean no slots at all, so the first write to each has to grow the
    // area by 200.
    Use(AdtlCreateHdl(0, 30, 0));
    EXPECT_EQ(area()->text.max, 130);
    EXPECT_EQ(area()->intg.max, 0);
    EXPECT_EQ(area()->intg.slots, nullptr);
    EXPECT_EQ(area()->ltext.slots, nullptr);
    {
        // Growth is traced with its size: 200 integer entries of 80 bytes make 16000, and 200 long
        // texts of 440 bytes make 88000.
        vuntest::TraceFile trace(2);
        ASSERT_EQ(One(Ints(31, u"I1", 1)), 0);
        ASSERT_EQ(One(Piece(33, u"L1", 0, u"x")), 0);
        const std::string t = trace.Text();
        EXPECT_NE(t.find("WriteI: reallocate memory for 200 integer values (16000 bytes at"),
                  std::string::npos)
            << t;
        EXPECT_NE(t.find("WriteLC: reallocate memory for 200 long text values (88000 bytes at"),
                  std::string::npos);
    }
    EXPECT_EQ(area()->intg.max, 200);
    // `peek` is one past the highest used slot, so a single entry in slot 0 gives 1.
    EXPECT_EQ(area()->intg.peek, 1);

    // Plain texts from slot 100, logon-group records from slot 0.
    ASSERT_EQ(One(Text(32, u"T1", u"plain")), 0);
    EXPECT_EQ(area()->text.peek, 101);
    EXPECT_EQ(std::u16string(area()->text.slots[100].name, 2), u"T1");
    // The start of the value, not the name or the type, sends this record to slot 0.
    ASSERT_EQ(One(Text(32, u"G1", u"LG_EYECAT\x0102")), 0);
    EXPECT_EQ(std::u16string(area()->text.slots[0].name, 2), u"G1");
    // A fresh handle has no plain text in slot 100, so `peek` shows the group slot alone: 1 and
    // not 101. Type 52 has to choose slots as type 32 does.
    Use(AdtlCreateHdl(200, 200, 200));
    ASSERT_EQ(One(Text(52, u"G1", u"LG_EYECAT\x0102")), 0);
    EXPECT_EQ(area()->text.peek, 1);

    // Growth past max: the next slot is the first new one.
    // 100 short-text slots are all kept for groups: the first plain text grows the area.
    Use(AdtlCreateHdl(1, 100, 1));
    vuntest::TraceFile trace(2);
    ASSERT_EQ(One(Text(32, u"T0", u"v")), 0);
    EXPECT_EQ(area()->text.max, 300);
    EXPECT_EQ(area()->text.peek, 101);
    EXPECT_NE(trace.Text().find("WriteC: reallocate memory for 300 short text values (36000 bytes at"),
              std::string::npos);
    // The single integer slot takes A; B then grows the area from 1 to 201 and lands in slot 1.
    ASSERT_EQ(One(Ints(31, u"A", 0)), 0);
    ASSERT_EQ(One(Ints(31, u"B", 0)), 0);
    EXPECT_EQ(area()->intg.max, 201);
    EXPECT_EQ(area()->intg.peek, 2);
}

TEST_F(Storage, WritesCreatesDeletes) {
    ASSERT_EQ(One(Ints(31, u"CNT", 1)), 0);
    ASSERT_EQ(One(Ints(31, u"CNT", 100)), 0);
    EXPECT_EQ(area()->intg.slots[0].values[0], 100);
    // Type 51 creates only: on a taken name it answers that the entry exists and leaves the stored
    // values alone, whereas type 31 has just overwritten them.
    EXPECT_EQ(One(Ints(51, u"CNT", 7)), AD_RZL_STRG_EXISTS);
    EXPECT_EQ(area()->intg.slots[0].values[0], 100);
    // The values packed into a read request are ignored; the reply holds the stored ones, so the
    // tenth is 100 + 9 = 109.
    std::vector<Answer> r = Exec(Ints(21, u"CNT", 0));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].Int(9), 109);
    EXPECT_EQ(One(Ints(21, u"CNT2", 0)), AD_RZL_STRG_NOT_FOUND);
    EXPECT_EQ(One(Text(52, u"T", u"a")), 0);
    EXPECT_EQ(One(Text(52, u"T", u"b")), AD_RZL_STRG_EXISTS);
    EXPECT_EQ(Exec(Make(22, u"T"))[0].Value(1), u"a");
    EXPECT_EQ(One(Piece(53, u"L", 0, u"abc")), 0);
    EXPECT_EQ(One(Piece(53, u"L", 0, u"abc")), AD_RZL_STRG_EXISTS);

    // Deleting the highest slot lowers peek past free slots; a lower one leaves it.
    for (const char16_t* n : {u"A", u"B", u"C", u"D"}) ASSERT_EQ(One(Ints(31, n, 0)), 0);
    ASSERT_EQ(area()->intg.peek, 5);
    EXPECT_EQ(One(Make(41, u"B")), 0);
    EXPECT_EQ(area()->intg.peek, 5);
    EXPECT_EQ(One(Make(41, u"D")), 0);
    EXPECT_EQ(area()->intg.peek, 4);
    EXPECT_EQ(One(Make(41, u"C")), 0);
    EXPECT_EQ(area()->intg.peek, 2);
    EXPECT_EQ(One(Make(41, u"C")), AD_RZL_STRG_NOT_FOUND);
    // T was the only text and sat in slot 100, so `peek` falls from 101 straight to 0, past the
    // free group slots.
    EXPECT_EQ(One(Make(42, u"T")), 0);
    EXPECT_EQ(area()->text.peek, 0);
    EXPECT_EQ(One(Make(43, u"L")), 0);
}

TEST_F(Storage, LongTexts) {
    // The repeating alphabet makes a misplaced piece visible, because neighbouring pieces start at
    // different letters: unit 70 is s, unit 140 is k.
    std::u16string full(200, u'.');
    for (int i = 0; i < 200; i++) full[i] = static_cast<char16_t>(u'a' + i % 26);
    ASSERT_EQ(One(Piece(53, u"L", 0, full.substr(0, 70))), 0);
    ASSERT_EQ(One(Piece(33, u"L", 70, full.substr(70, 70))), 0);
    ASSERT_EQ(One(Piece(33, u"L", 140, full.substr(140, 60))), 0);
    std::vector<Answer> r = Exec(Make(23, u"L"));
    ASSERT_EQ(r.size(), 3u);
    std::u16string back;
    // A long text is read as three records covering 70, 70 and 60 units, and each reply states its
    // own offset and length in bytes 2 and 3.
    const int more[3] = {2, 2, 3}, offsets[3] = {0, 70, 140}, lengths[3] = {70, 70, 60};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(r[i].rc, 0);
        EXPECT_EQ(r[i].more, more[i]);
        EXPECT_EQ(r[i].reply.b[2], offsets[i]);
        EXPECT_EQ(r[i].reply.b[3], lengths[i]);
        back += r[i].Value(lengths[i]);
    }
    EXPECT_EQ(back, full);
    // A piece blanks the value from its offset on.
    ASSERT_EQ(One(Piece(33, u"L", 70, u"XY")), 0);
    // Units 68 and 69 keep q and r (68 % 26 = 16), XY follows at 70, and the old text after it has
    // become blanks.
    EXPECT_EQ(std::u16string(area()->ltext.slots[0].value + 68, 6), u"qrXY  ");

    // A missing name still yields three records, each with the error code, so a reader has to
    // fetch all of them to reach flag 3.
    r = Exec(Make(23, u"MISSING"));
    ASSERT_EQ(r.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(r[i].rc, AD_RZL_STRG_NOT_FOUND);
        EXPECT_EQ(r[i].more, more[i]);
    }

    // Pieces outside the value, or longer than a request carries: 8, nothing changed.
    struct Bad {
        int offset;
        int length;
        int rc;
    };
    // Two limits apply together: offset + length may not pass 200, and length may not pass 76. So
    // 140+60 is accepted and 141+60 refused, 0+76 accepted and 0+77 refused, though 77 units would
    // fit the value. An empty piece at 200 is valid and creates the entry; at 201 it is refused.
    const Bad cases[] = {{140, 60, 0}, {141, 60, 8}, {141, 59, 0}, {200, 0, 0},  {201, 0, 8},
                         {255, 0, 8},  {0, 76, 0},   {0, 77, 8},   {124, 76, 0}, {125, 76, 8}};
    for (const Bad& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        // Each case starts on an empty area, so `peek` alone tells whether a slot was taken.
        Use(AdtlCreateHdl(200, 200, 200));
        Req req = Piece(33, u"P", c.offset, std::u16string(static_cast<size_t>(c.length), u'z'));
        req.b[3] = static_cast<unsigned char>(c.length);
        EXPECT_EQ(One(req), c.rc);
        EXPECT_EQ(area()->ltext.peek, c.rc == 0 ? 1 : 0);
        if (c.rc == 0) {
            EXPECT_EQ(std::u16string(area()->ltext.slots[0].value + c.offset, static_cast<size_t>(c.length)),
                      std::u16string(static_cast<size_t>(c.length), u'z'));
        }
    }
}

TEST_F(Storage, ReusedSlotsStartClear) {
    ASSERT_EQ(One(Piece(33, u"OLD", 0, std::u16string(70, u'o'))), 0);
    ASSERT_EQ(One(Piece(33, u"OLD", 70, std::u16string(70, u'o'))), 0);
    ASSERT_EQ(One(Make(43, u"OLD")), 0);
    // A new name whose first piece is at 70 takes the slot: nothing of the old text shows.
    ASSERT_EQ(One(Piece(33, u"NEW", 70, u"n")), 0);
    EXPECT_EQ(area()->ltext.peek, 1);  // found again, though created by a later piece
    std::vector<Answer> r = Exec(Make(23, u"NEW"));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].rc, 0);
    // The units before the first piece read as zero, not as blanks: the slot was cleared, and
    // blanking starts at the piece's own offset.
    EXPECT_EQ(r[0].Value(70), std::u16string(70, u'\0'));
    EXPECT_EQ(r[1].Value(2), u"n ");
    ASSERT_EQ(One(Piece(33, u"P140", 140, u"t")), 0);
    // The piece at 140 falls into the third record, hence index 2.
    EXPECT_EQ(Exec(Make(23, u"P140"))[2].Value(1), u"t");

    ASSERT_EQ(One(Text(32, u"T", u"secret")), 0);
    ASSERT_EQ(One(Make(42, u"T")), 0);
    // U takes over slot 100 from T, the lowest free slot for plain texts. An empty value must
    // overwrite the whole field, so the six units that held the old text read as blanks.
    ASSERT_EQ(One(Text(32, u"U", u"")), 0);
    EXPECT_EQ(Exec(Make(22, u"U"))[0].Value(6), std::u16string(6, u' '));
}

// The slots as the writers choose them, walked one by one: the name's slot,
// else the lowest free slot from `from` on below peek, else the next one,
// else 200 more. The executor's index must choose the same slot, answer the
// same and keep the same peek and max over any run of requests, names that
// start with a zero unit (free slots by their look) among them.
struct SlotWalk {
    // One 20-unit name per slot, compared over all units. `Free` looks at the first unit alone, so
    // a stored name that begins with zero counts as a free slot although `Find` can still match it
    // below `peek`.
    std::vector<std::u16string> names;
    int peek = 0;
    static bool Free(const std::u16string& n) { return n[0] == 0; }
    explicit SlotWalk(int max) : names(static_cast<size_t>(max), std::u16string(20, u'\0')) {}
    int Max() const { return static_cast<int>(names.size()); }
    // Recomputed from the top after each change instead of being counted up. A name with a leading
    // zero stored in the highest slot leaves `peek` below it, and from then on `Find` does not see
    // it.
    void Repeek() {
        peek = Max();
        while (peek > 0 && Free(names[static_cast<size_t>(peek - 1)])) peek--;
    }
    int Find(const std::u16string& n) const {
        for (int i = 0; i < peek; i++)
            if (names[static_cast<size_t>(i)] == n) return i;
        return -1;
    }
    // The search for the name covers all slots below `peek` and ignores `from`, which limits only
    // the choice of a free slot. An existing plain text rewritten as a group record therefore
    // stays where it is.
    int Write(const std::u16string& n, int from, bool create) {
        int slot = -1, free = -1;
        for (int i = 0; i < peek && slot < 0; i++) {
            // The name is compared before the slot is tested for being free. An all-zero name thus
            // matches the first cleared slot below `peek`: a write returns 0 and changes nothing,
            // a create reports that it exists.
            if (names[static_cast<size_t>(i)] == n)
                slot = i;
            else if (free < 0 && i >= from && Free(names[static_cast<size_t>(i)]))
                free = i;
        }
        if (slot >= 0) return create ? AD_RZL_STRG_EXISTS : 0;
        // `from` can lie above `peek`. For the first plain text in 100 slots, max(100, 0) = 100 is
        // not below 100, so the area grows to 300 and slot 100 is used.
        if (free < 0 && std::max(from, peek) < Max()) free = std::max(from, peek);
        if (free < 0) {
            free = Max();
            names.resize(names.size() + 200, std::u16string(20, u'\0'));
        }
        names[static_cast<size_t>(free)] = n;
        Repeek();
        return 0;
    }
    int Delete(const std::u16string& n) {
        const int slot = Find(n);
        if (slot < 0) return AD_RZL_STRG_NOT_FOUND;
        names[static_cast<size_t>(slot)] = std::u16string(20, u'\0');
        Repeek();
        return 0;
    }
};

TEST_F(Storage, IndexChoosesTheSlotsOfASlotWalk) {
    // Zero capacities match the two models: no integer slots and 100 text slots. Both areas then
    // have to grow during the run.
    Use(AdtlCreateHdl(0, 0, 0));
    SlotWalk ints(0), texts(100);
    // The fixed seed repeats the same requests in each run, so a reported step number can be
    // reproduced.
    std::mt19937 rng(61);
    std::vector<std::u16string> pool;
    // 150 distinct names, from NAx0 to NTx5: few enough that writes, creates, deletes and reads
    // keep hitting names already stored.
    for (int i = 0; i < 150; i++)
        pool.push_back(
            Field(u"N" + std::u16string(1, u'A' + i % 26) + u"x" + std::u16string(1, u'0' + i / 26), 20));
    pool.push_back(Field(std::u16string(1, u'\0') + u"ZERO", 20));  // a free slot's look, with a name
    pool.push_back(std::u16string(20, u'\0'));                      // a free slot exactly
    for (int step = 0; step < 6000; step++) {
        const std::u16string& name = pool[rng() % pool.size()];
        const bool text = rng() % 2 != 0;
        const bool group = text && rng() % 5 == 0;
        const int op = static_cast<int>(rng() % 10);  // 0-4 write, 5-6 create, 7-8 delete, 9 read
        Req r;
        int want;
        SlotWalk& walk = text ? texts : ints;
        if (op <= 6) {
            const bool create = op >= 5;
            const int type = text ? (create ? 52 : 32) : (create ? 51 : 31);
            r = text ? Text(type, u"", group ? u"LG_EYECAT\x0102" : u"plain") : Ints(type, u"", step);
            // The model is changed first and gives the expected code; the executor then has to
            // arrive at the same code and state. The start slot is 100 for plain texts and 0 for
            // group records and integers.
            want = walk.Write(name, group ? 0 : text ? 100 : 0, create);
        } else if (op <= 8) {
            r = Make(text ? 42 : 41);
            want = walk.Delete(name);
        } else {
            r = Make(text ? 22 : 21);
            want = walk.Find(name) < 0 ? AD_RZL_STRG_NOT_FOUND : 0;
        }
        // The pool name is copied in raw, over the one the builder set, so names with leading zero
        // units reach the executor unaltered.
        std::memcpy(r.b + 4, name.data(), 40);
        ASSERT_EQ(One(r), want) << "step " << step;
        // Generic because the two areas have different slot types. `max` and `peek` are compared
        // at each step, the names of all slots, free ones included, at each sixteenth.
        const auto check = [&](const auto& area) {
            ASSERT_EQ(area.max, walk.Max()) << "step " << step;
            ASSERT_EQ(area.peek, walk.peek) << "step " << step;
            if (step % 16 != 0) return;
            for (int i = 0; i < area.max; i++)
                ASSERT_EQ(std::u16string(area.slots[i].name, 20), walk.names[static_cast<size_t>(i)])
                    << "step " << step << ", slot " << i;
        };
        if (text)
            check(area()->text);
        else
            check(area()->intg);
    }
}

// Reduces records to names cut at the first blank, with # for a record whose code is not 0. This
// shows where a not-found record closes a list.
std::vector<std::u16string> Names(const std::vector<Answer>& r) {
    std::vector<std::u16string> names;
    for (const Answer& a : r) names.push_back(a.rc == 0 ? a.Name().substr(0, a.Name().find(u' ')) : u"#");
    return names;
}

TEST_F(Storage, ReadAll) {
    for (const char16_t* n : {u"I0", u"I1", u"I2", u"I3", u"I4", u"I5"}) ASSERT_EQ(One(Ints(31, n, 0)), 0);
    // The gap in slots 2 to 4 must be skipped without ending the list; I5 in slot 5 keeps `peek`
    // at 6.
    for (const char16_t* n : {u"I2", u"I3", u"I4"}) ASSERT_EQ(One(Make(41, n)), 0);
    std::vector<Answer> r = Exec(Make(11));
    EXPECT_EQ(Names(r), (std::vector<std::u16string>{u"I0", u"I1", u"I5", u"#"}));
    const int more[4] = {2, 2, 2, 3};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(r[i].more, more[i]);
        // Records of a read-all carry the type of the single read, 21, and so does the closing
        // one.
        EXPECT_EQ(r[i].reply.b[0], 21);
    }
    EXPECT_EQ(r[3].rc, AD_RZL_STRG_NOT_FOUND);

    Use(AdtlCreateHdl(200, 200, 200));
    for (const char16_t* n : {u"T1", u"T2", u"T3", u"T4", u"T5"}) ASSERT_EQ(One(Text(32, n, u"v")), 0);
    // Skipping 2 of five and taking 2 gives T3 and T4. When the count is used up, the last entry
    // itself carries flag 3 and no not-found record follows.
    r = Exec(Window(16, 2, 2));
    EXPECT_EQ(Names(r), (std::vector<std::u16string>{u"T3", u"T4"}));
    EXPECT_EQ(r[1].more, 3);
    // A count of 0 or below means no limit: five texts and the closing record make 6.
    EXPECT_EQ(Names(Exec(Window(16, 0, 0))).size(), 6u);
    EXPECT_EQ(Names(Exec(Window(16, 0, -4))).size(), 6u);
    EXPECT_EQ(Names(Exec(Window(16, 4, 9))), (std::vector<std::u16string>{u"T5", u"#"}));
    EXPECT_EQ(Names(Exec(Window(16, 9, 9))), (std::vector<std::u16string>{u"#"}));
    // Start index past the area.
    Req start = Make(12);
    // For read-all, byte 2 is a start index, and 250 lies beyond the 200 slots.
    start.b[2] = 250;
    EXPECT_EQ(One(start), AD_STRG_INVALID_ARG);

    // Across the areas: the skip count carries over; the long-text area ends it.
    Use(AdtlCreateHdl(200, 200, 200));
    ASSERT_EQ(One(Ints(31, u"A", 0)), 0);
    ASSERT_EQ(One(Ints(31, u"B", 0)), 0);
    for (const char16_t* n : {u"T1", u"T2", u"T3"}) ASSERT_EQ(One(Text(32, n, u"v")), 0);
    // Skipping 3 uses up A, B and T1 across two areas. The empty long-text area then adds the
    // closing record, which is why that record has type 23 further down.
    r = Exec(Window(20, 3, 10));
    EXPECT_EQ(Names(r), (std::vector<std::u16string>{u"T2", u"T3", u"#"}));
    EXPECT_EQ(r.back().rc, AD_RZL_STRG_NOT_FOUND);
    EXPECT_EQ(r.back().more, 3);
    ASSERT_EQ(One(Make(42, u"T2")), 0);
    ASSERT_EQ(One(Make(42, u"T3")), 0);
    r = Exec(Make(10));
    EXPECT_EQ(Names(r), (std::vector<std::u16string>{u"A", u"B", u"T1", u"#"}));
    EXPECT_EQ(r[2].reply.b[0], 22);
    EXPECT_EQ(r[3].reply.b[0], 23);
    // Long texts: three records per entry, each counted.
    ASSERT_EQ(One(Piece(33, u"L1", 0, u"x")), 0);
    ASSERT_EQ(One(Piece(33, u"L2", 0, u"y")), 0);
    r = Exec(Make(13));
    EXPECT_EQ(Names(r), (std::vector<std::u16string>{u"L1", u"L1", u"L1", u"L2", u"L2", u"L2"}));
    EXPECT_EQ(r.back().more, 3);
    // Skip counts entries while count counts records: skipping 1 passes over all three records of
    // L1, and a count of 2 ends inside L2.
    r = Exec(Window(17, 1, 2));
    EXPECT_EQ(Names(r), (std::vector<std::u16string>{u"L2", u"L2"}));
}

TEST_F(Storage, ReadAllLimits) {
    // 300 plain texts from slot 100 on fill the 400 slots exactly, so the area does not grow.
    Use(AdtlCreateHdl(200, 400, 200));
    for (int i = 0; i < 300; i++) {
        const std::u16string n = u"T" + std::u16string(1, static_cast<char16_t>(u'A' + i / 26)) +
                                 std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
        ASSERT_EQ(One(Text(32, n, u"v")), 0);
    }
    struct Case {
        const char* what;
        Req req;
        size_t records;
    };
    // Without valid marks, skip and count are ignored and 90 records come back. A count above 290
    // is lowered to 290. With no limit the closing record is added: 300 + 1 = 301, and after
    // skipping 250, 50 + 1 = 51.
    const Case cases[] = {
        {"plain", Make(12), 90},
        {"count 1000", Window(16, 0, 1000), 290},
        {"count 290", Window(16, 0, 290), 290},
        {"count 291", Window(16, 0, 291), 290},
        {"count 0", Window(16, 0, 0), 301},
        {"no markers", Window(16, 0, 5, false), 90},
        {"skip 250, no limit", Window(16, 250, -1), 51},
    };
    for (const Case& c : cases) EXPECT_EQ(Exec(c.req).size(), c.records) << c.what;
}

TEST_F(Storage, AccessModes) {
    ASSERT_EQ(One(Text(32, u"T", u"v")), 0);
    // Modes 2 and 3 alone allow changes and the dump; other values, negative or large, still allow
    // reads. T exists, so type 52 would otherwise report that; the answer 9 shows that the mode is
    // decided first.
    for (int mode : {1, 0, 4, -1, 255, 1000}) {
        SCOPED_TRACE(mode);
        for (int type : {31, 32, 33, 41, 42, 43, 51, 52, 53, 90})
            EXPECT_EQ(One(Text(type, u"T", u"w"), mode), 9) << type;
        EXPECT_EQ(Exec(Make(22, u"T"), mode)[0].Value(1), u"v");
        EXPECT_EQ(Exec(Make(12), mode).size(), 2u);
    }
    for (int mode : {2, 3}) EXPECT_EQ(One(Make(90), mode), 0);
    EXPECT_EQ(One(Make(99)), AD_STRG_ERROR);
    EXPECT_EQ(One(Make(0)), AD_STRG_ERROR);
    // T is still in slot 100 after the refused and the unknown requests.
    EXPECT_EQ(area()->text.peek, 101);

    // The plain executor has full access.
    unsigned char more = 1;
    Req req = Make(42, u"T"), reply;
    EXPECT_EQ(AdXStrg(req.body(), reply.body(), &more), 0);
    EXPECT_EQ(area()->text.peek, 0);
}

TEST_F(Storage, LoadBalanceRequests) {
    struct Case {
        int type;
        std::u16string name;
        int nameLen;
        int result;
    };
    // The name length in byte 1 limits the comparison: with 12 only FAV_COMPUTE_ has to match, so
    // the X units after it do not count. With 20 the X in the nineteenth place does, and 255 still
    // gives a match. Reads are not reported.
    const Case cases[] = {
        {32, u"FAV_COMPUTE_SERVER  ", 20, 1},  {52, u"FAV_COMPUTE_SERVER  ", 20, 1},
        {22, u"FAV_COMPUTE_SERVER  ", 20, 0},  {32, u"FAV_COMPUTE_SERVERX ", 20, 0},
        {32, u"FAV_COMPUTE_SERVER  ", 255, 1}, {32, u"FAV_COMPUTE_XXXXXXXX", 12, 1},
    };
    for (const Case& c : cases) {
        Req r = Make(c.type, c.name);
        r.b[1] = static_cast<unsigned char>(c.nameLen);
        EXPECT_EQ(AdXStrgLoadBalance(r.body()), c.result);
    }
    EXPECT_EQ(AdXStrgLoadBalance(nullptr), 0);
}

// Set-up, handle and request lines at their levels; nothing of them at level 1.
TEST_F(Storage, TraceLines) {
    for (int level : {1, 2, 3}) {
        SCOPED_TRACE(level);
        vuntest::TraceFile trace(level);
        AD_STRG_HDL* h = AdtlCreateHdl(2, 30, 1);
        ASSERT_NE(h, nullptr);
        AdtlSetHdl(h);
        ASSERT_EQ(One(Ints(21, u"NAME_OF_TWENTY_CHARS", 0)), AD_RZL_STRG_NOT_FOUND);
        Req named = Ints(31, u"SHORT_NAMED", 0);
        // The name length also limits the traced name: SHORT_NAMED appears as SHORT.
        named.b[1] = 5;
        ASSERT_EQ(One(named), 0);
        // The one stored integer entry is skipped, so only the closing record comes back, while
        // the trace shows the count lowered from 1000 to 290.
        ASSERT_EQ(Exec(Window(15, 1, 1000)).size(), 1u);
        ASSERT_EQ(Exec(Window(16, 0, 5, false)).size(), 1u);
        ASSERT_EQ(One(Piece(33, u"LONG", 0, u"abc")), 0);
        ASSERT_EQ(One(Make(90)), 0);
        AdtlDestroyHdl(&h);
        EXPECT_EQ(AdtlCreateHdl(0, 0, 4880645), nullptr);
        // `h` was current until it was destroyed, so the fixture's handle has to be made current
        // again before the next round.
        AdtlSetHdl(hdl_);
        const std::string t = trace.Text();
        const std::string lines[] = {
            "AdtlCreateHdl: maxIntg=2, maxText=30, maxLongText=1, hdl=",
            "] AdtlInit: Initialize storage area\n",
            "] AdtlInit: adjust short text entries to 130\n",
            "] AdtlInit: allocate memory for 2 integer values (160 bytes at ",
            "] AdtlInit: allocate memory for 130 short text values (15600 bytes at ",
            "] AdtlInit: allocate memory for 1 long text values (440 bytes at ",
            "] AdtlSetHdl: ",
            "] AdXStrg: Request\n",
            "]   Type STRG_TYPE_READ_I (21)\n",
            "] AdXStrg: READ_I\n",
            "] AdXStrg: Name: NAME_OF_TWENTY_CHARS\n",
            "] AdXStrg: WRITE_I\n",
            "] AdXStrg: Name: SHORT\n",
            "]   Type STRG_TYPE_READALL_OFFSET_I (15)\n",
            "] AdXStrg: adjust maxElems 1000 => 290)\n",
            "] AdXStrg: read all (1 / 290)\n",
            "] AdXStrg: read default (0 / 90)\n",
            "]   Type STRG_TYPE_DUMP (90)\n",
            "] AdtlDestroyHdl: ",
        };
        // Comparing both sides as booleans checks presence at levels 2 and 3 and absence at level
        // 1 in one go.
        for (const std::string& line : lines)
            EXPECT_EQ(t.find(line) != std::string::npos, level >= 2) << line;
        // The dump of type 90 is written at level 1.
        EXPECT_NE(t.find(" Integer storage : peek=1 max=2 at "), std::string::npos);
        // The dump pads the name to 20 units and the value to 200: LONG and 16 blanks, a
        // separator, then abc and 197 blanks.
        EXPECT_NE(t.find("]    0 LONG" + std::string(16, ' ') + " abc" + std::string(197, ' ') + "\n"),
                  std::string::npos);
        EXPECT_NE(t.find("AdtlInit: malloc(-1) failed"), std::string::npos);
        for (const char* line : {"]   Idx 0\n", "]   Offset 0\n", "]   Len 0\n"})
            EXPECT_EQ(t.find(line) != std::string::npos, level >= 3) << line;
    }
    vuntest::TraceFile trace(2);
    AdtlFree();
    EXPECT_NE(trace.Text().find("] AdtlFree: free adtl storage\n"), std::string::npos);
    // The second call finds the storage already freed and has to return normally.
    AdtlFree();
}

TEST(StorageHandles, CurrentHandleAndDump) {
    // The handle in force before the test sets its own; destroying the current handle must bring
    // this one back.
    AD_STRG_HDL* local = AdtlIGetHdl();
    AD_STRG_HDL* h = AdtlCreateHdl(1, 1, 1);
    ASSERT_NE(h, nullptr);
    AdtlSetHdl(h);
    EXPECT_EQ(AdtlIGetHdl(), h);
    Req req = Ints(31, u"X", 5), reply;
    unsigned char more = 1;
    ASSERT_EQ(AdXStrg(req.body(), reply.body(), &more), 0);
    // The assignment inside the argument resets the flag that the previous call changed and still
    // yields its address. The temporary request lives until the end of the full expression, so its
    // body stays valid during the call.
    ASSERT_EQ(AdXStrg(Text(32, u"TXT", u"value").body(), reply.body(), &(more = 1)), 0);
    {
        vuntest::TraceFile trace(1);
        EXPECT_EQ(DumpStrg(h), 0);
        const std::string t = trace.Text();
        // X, 19 blanks of padding and one separator make the 20 blanks here; the text line has 17
        // + 1 after TXT and pads its value to 40.
        const std::string intLine =
            "   0 X" + std::string(20, ' ') + "[5] [6] [7] [8] [9] [10] [11] [12] [13] [14]\n";
        const std::string textLine =
            " 100 TXT" + std::string(18, ' ') + "value" + std::string(35, ' ') + "\n";
        for (const std::string& line : {std::string("-----------  Adm Storage Area  -----------"),
                                        std::string(" Integer storage : peek=1 max=1 at "), intLine,
                                        std::string(" Short text storage : peek=101 max=101 at "), textLine,
                                        std::string(" Long text storage : peek=0 max=1 at ")})
            EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
        // A zeroed handle has no area; the dump says so in the trace and still returns 0.
        AD_STRG_HDL empty{};
        EXPECT_EQ(DumpStrg(&empty), 0);
        EXPECT_NE(trace.Text().find("Adm Strg Area not initialized"), std::string::npos);
    }
    AdtlDestroyHdl(&h);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(AdtlIGetHdl(), local);
    // Destroying a handle that is already null, or passing no pointer at all, has to be accepted.
    AdtlDestroyHdl(&h);
    AdtlDestroyHdl(nullptr);

    // Negative capacities have no slots; areas beyond 32-bit sizes are refused.
    h = AdtlCreateHdl(-5, -1, -7);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->area->intg.max, 0);
    EXPECT_EQ(h->area->text.max, 100);
    AdtlDestroyHdl(&h);
    // Each capacity here is the smallest whose byte size passes the limit: 4880644 x 440 is
    // 2147483360 and would still fit, one more gives 2147483800.
    EXPECT_EQ(AdtlCreateHdl(0, 0, 4880645), nullptr);   // 4880645 x 440 bytes passes 2^31 - 1
    EXPECT_EQ(AdtlCreateHdl(26843546, 0, 0), nullptr);  // x 80 bytes
    EXPECT_EQ(AdtlCreateHdl(0, 17895698, 0), nullptr);  // x 120 bytes
    // Set-up has to start from nothing here, because once the storage exists `AdtlInit` returns 0
    // without looking at the sizes. The failed call leaves it not set up, so the next one can
    // succeed.
    AdtlFree();
    EXPECT_EQ(AdtlInit(0, 0, 4880645), AD_STRG_NOT_INITED);
    EXPECT_EQ(AdtlInit(0, 0, 0), 0);
    EXPECT_EQ(AdtlInit(0, 0, 4880645), 0);  // set up already
    AdtlFree();

    EXPECT_EQ(std::u16string(AdtlRqStrgType2Str(17)), u"STRG_TYPE_READALL_OFFSET_LC");
    EXPECT_EQ(std::u16string(AdtlRqStrgType2Str(90)), u"STRG_TYPE_DUMP");
    // Unknown types give an empty string and not null, from which a string could not be built. 14
    // is the gap between the plain read-all types and those with an offset.
    EXPECT_EQ(std::u16string(AdtlRqStrgType2Str(99)), u"");
    EXPECT_EQ(std::u16string(AdtlRqStrgType2Str(14)), u"");
}

}  // namespace
