// Writing and reading admin blocks: sizes and the self-identification record,
// the capacity limits, refused arguments, every bad header (counts that wrap
// in 32 bits among them), records that hold only their own data, and threads
// that build and read their own blocks side by side.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin.h"

namespace {

// AdInitRec blanks the body first, so the text is laid over blanks without a terminator and the
// rest stays blank. Text beyond the 100 units of the body is cut.
AD_RECORD Rec(unsigned char opcode, const std::u16string& text = u"") {
    AD_RECORD r;
    AdInitRec(&r);
    r.opcode = opcode;
    for (size_t i = 0; i < text.size() && i < 100; i++) r.body[i] = text[i];
    return r;
}

// A snapshot is needed because later writes work on the same block; comparing through the pointer
// alone would compare the block with itself.
std::vector<unsigned char> Copy(const AD_BLOCK* block, int len) {
    const auto* p = reinterpret_cast<const unsigned char*>(block);
    return std::vector<unsigned char>(p, p + len);
}

int Count(const AD_BLOCK* block) { return AdUtf8ToNum(block->recCount, 11); }

TEST(AdWriteRec, SizesAndSelfIdentification) {
    AD_BLOCK* block = nullptr;
    int len = -1;
    AD_RECORD p = Rec(AD_PROFILE, u"rdisp/wp_no_dia");
    // Mode 1 starts a new block and mode 2 appends to the calling thread's current one.
    ASSERT_EQ(AdWriteRec(&p, 1, &block, &len), 0);
    // One record was passed but two are stored: 36 header bytes + 2 * 104 = 244. The
    // self-identification record is put in front.
    EXPECT_EQ(len, 244);
    EXPECT_EQ(Count(block), 2);
    // This pointer is used again after the append below, which works only because appending keeps
    // the block at the same address.
    const auto* recs = reinterpret_cast<const AD_RECORD_EXT*>(reinterpret_cast<unsigned char*>(block) + 36);
    EXPECT_EQ(recs[0].opcode, AD_SELFIDENT);
    // The self-identification body has 19 blanks, 16 zero bytes, 8 blanks and 57 zero bytes, 100
    // in all.
    std::string expected =
        std::string(19, ' ') + std::string(16, '\0') + std::string(8, ' ') + std::string(57, '\0');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(recs[0].body), 100), expected);
    EXPECT_EQ(recs[1].opcode, AD_PROFILE);
    AD_RECORD t = Rec(AD_TIMEINFO);
    ASSERT_EQ(AdWriteRec(&t, 2, &block, &len), 0);
    EXPECT_EQ(len, 348);
    EXPECT_EQ(Count(block), 3);
    // Rec filled the body with blanks, so zeros here show that only the first 42 positions of this
    // kind are converted and the tail is cleared, not copied.
    for (int i = 42; i < 100; i++) ASSERT_EQ(recs[2].body[i], 0) << i;

    // These two opcodes start a block without a self-identification record in front, giving 36 +
    // 104 = 140 bytes and a count of 1.
    for (unsigned char op : {AD_RZL_STRG, AD_SELFIDENT}) {
        AD_RECORD r = Rec(op);
        ASSERT_EQ(AdWriteRec(&r, 1, &block, &len), 0);
        EXPECT_EQ(len, 140) << int(op);
        EXPECT_EQ(Count(block), 1);
    }
}

TEST(AdWriteRec, RefusalsLeaveEverythingAsItWas) {
    // The out-arguments start with values that cannot be results, so the checks show that a null
    // record in mode 1 succeeds and resets both.
    AD_BLOCK* block = reinterpret_cast<AD_BLOCK*>(0x1);
    int len = 7;
    EXPECT_EQ(AdWriteRec(nullptr, 1, &block, &len), 0);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(len, 0);

    AD_RECORD p = Rec(AD_PROFILE);
    ASSERT_EQ(AdWriteRec(&p, 1, &block, &len), 0);
    const std::vector<unsigned char> before = Copy(block, len);
    AD_BLOCK* const kept = block;
    AD_RECORD bad = Rec(95);
    // A refused append keeps the block, its bytes and both out-arguments as they were. The same
    // bad record in mode 1, below, fails with the same code but resets the pointer and length.
    EXPECT_EQ(AdWriteRec(&bad, 2, &block, &len), ADEINVAL);
    EXPECT_EQ(Copy(kept, 244), before);
    EXPECT_EQ(block, kept);
    EXPECT_EQ(len, 244);
    EXPECT_EQ(AdWriteRec(&bad, 1, &block, &len), ADEINVAL);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(len, 0);

    // A missing out-argument: nothing happens.
    AD_BLOCK* untouched = reinterpret_cast<AD_BLOCK*>(0x2);
    // With one out-argument missing, the other is not written either, unlike the reset a bad
    // record causes in mode 1.
    EXPECT_EQ(AdWriteRec(&p, 1, &untouched, nullptr), ADEINVAL);
    EXPECT_EQ(untouched, reinterpret_cast<AD_BLOCK*>(0x2));
    int l = 5;
    EXPECT_EQ(AdWriteRec(&p, 1, nullptr, &l), ADEINVAL);
    EXPECT_EQ(l, 5);

    int maxRecs = 0;
    AdSizeInfo(&maxRecs, nullptr);
    EXPECT_EQ(maxRecs, 297);
    int scratch = 0;
    AdSizeInfo(nullptr, &scratch);
    // The size is that of a full block: 36 + 297 * 104 = 30924. Either argument of AdSizeInfo may
    // be null.
    EXPECT_EQ(scratch, 30924);
    EXPECT_EQ(AdKeyVersion(), 1);
}

TEST(AdWriteRec, AppendBeforeAnyBlockIsTooLarge) {
    // A thread of its own has built no block yet.
    int rc = 0;
    // The current block belongs to a thread, so blocks built by earlier tests on the main thread
    // do not count here. The join comes before rc is read, which makes the capture by reference
    // sound.
    std::thread([&] {
        AD_BLOCK* block = nullptr;
        int len = 0;
        AD_RECORD p = Rec(AD_PROFILE);
        rc = AdWriteRec(&p, 2, &block, &len);
    }).join();
    EXPECT_EQ(rc, ADEBLKTOOLARGE);
}

TEST(AdWriteRec, CapacityAtTheLimitAndOnePast) {
    AD_BLOCK* block = nullptr;
    int len = 0;
    AD_RECORD p = Rec(AD_PROFILE, u"x");
    ASSERT_EQ(AdWriteRec(&p, 1, &block, &len), 0);
    // The first write already stored two records, the self-identification one and its own, so 295
    // appends reach 297 exactly.
    for (int i = 0; i < 295; i++) ASSERT_EQ(AdWriteRec(&p, 2, &block, &len), 0) << i;
    EXPECT_EQ(Count(block), 297);
    EXPECT_EQ(len, 30924);
    const std::vector<unsigned char> full = Copy(block, len);
    AD_BLOCK* const kept = block;
    EXPECT_EQ(AdWriteRec(&p, 2, &block, &len), ADEBLKTOOLARGE);
    EXPECT_EQ(block, kept);
    EXPECT_EQ(len, 30924);
    EXPECT_EQ(Copy(block, len), full);
}

// Raising the capacity is process-wide and once: in a fresh process.
TEST(AdWriteRec, LongMessages) {
    // In this style the child runs the test binary anew instead of going on from a fork, so the
    // raised capacity stays out of the other tests, which expect 297.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code. The new size is 36 + 10000 * 104 = 1040036, and the
    // count is reached by two records from the first write plus 9998 appends; the next append must
    // fail. A block begun before the change can no longer be appended to.
    EXPECT_EXIT(
        {
            AD_BLOCK* block = nullptr;
            int len = 0;
            AD_RECORD p = Rec(AD_PROFILE, u"y");
            AdWriteRec(&p, 1, &block, &len);
            AdAdjustBufferForLongMessages();
            int maxRecs = 0;
            int scratch = 0;
            AdSizeInfo(&maxRecs, &scratch);
            bool ok = maxRecs == 10000 && scratch == 1040036;
            ok = ok && AdWriteRec(&p, 2, &block, &len) == ADEBLKTOOLARGE;  // the old block is gone
            ok = ok && AdWriteRec(&p, 1, &block, &len) == 0;
            for (int i = 0; i < 9998 && ok; i++) ok = AdWriteRec(&p, 2, &block, &len) == 0;
            ok = ok && len == 1040036 && AdWriteRec(&p, 2, &block, &len) == ADEBLKTOOLARGE;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A block as a peer would send it.
std::vector<unsigned char> Block(int records, unsigned char firstOpcode = AD_PROFILE) {
    // The block is put together by hand, without AdWriteRec, so tests can choose the first opcode
    // and pass its write limit. Record i starts at 36 + 104 * i: the opcode, three zero bytes,
    // then 100 copies of a letter that tells the records apart, 'b' for record 1.
    std::vector<unsigned char> b(36 + 104 * static_cast<size_t>(records), 0);
    AdInitBlk(reinterpret_cast<AD_BLOCK*>(b.data()));
    AdNumToUtf8(records, reinterpret_cast<AD_BLOCK*>(b.data())->recCount, 11);
    for (int i = 0; i < records; i++) {
        b[36 + 104 * i] = i == 0 ? firstOpcode : static_cast<unsigned char>(AD_PROFILE);
        std::memset(&b[36 + 104 * i + 4], 'a' + i % 26, 100);
    }
    return b;
}

int Read(const std::vector<unsigned char>& b, int len) {
    // State 1 asks for a read from the start, so each call checks the header afresh.
    unsigned char state = 1;
    AD_RECORD* rec = nullptr;
    return AdReadRec(reinterpret_cast<const AD_BLOCK*>(b.data()), len, &state, &rec);
}

TEST(AdReadRec, BadHeadersAreRefused) {
    unsigned char state = 1;
    AD_RECORD* rec = nullptr;
    EXPECT_EQ(AdReadRec(nullptr, 140, &state, &rec), ADEINVAL);

    const std::vector<unsigned char> good = Block(1);
    EXPECT_EQ(Read(good, 140), 0);
    // The zero byte after the 11 letters counts as part of the eye-catcher, which is why twelve
    // bytes are tried.
    for (int i = 0; i < 12; i++) {
        std::vector<unsigned char> b = good;
        b[i] ^= 0x01;
        EXPECT_EQ(Read(b, 140), ADEHEAD_DESTROYED) << "eye-catcher byte " << i;
    }
    // Version 0 is accepted as well as the current 1; from 2 up the block is refused.
    for (unsigned char v : {0, 1}) {
        std::vector<unsigned char> b = good;
        b[12] = v;
        EXPECT_EQ(Read(b, 140), 0) << int(v);
    }
    for (unsigned char v : {2, 255}) {
        std::vector<unsigned char> b = good;
        b[12] = v;
        EXPECT_EQ(Read(b, 140), ADEHEAD_DESTROYED) << int(v);
    }
    // The record size must read as exactly 104. The blank field reads as -1 and is refused the
    // same way.
    for (const char* size : {"        100", "           "}) {
        std::vector<unsigned char> b = good;
        std::memcpy(&b[14], size, 11);
        EXPECT_EQ(Read(b, 140), ADEHEAD_DESTROYED) << size;
    }
    // The length must equal 36 + 104 * count exactly, so one byte less and one byte more both
    // fail, as do a negative length and one shorter than the header.
    EXPECT_EQ(Read(good, 139), ADEHEAD_DESTROYED);
    std::vector<unsigned char> longer = good;
    longer.push_back(0);
    EXPECT_EQ(Read(longer, 141), ADEHEAD_DESTROYED);
    EXPECT_EQ(Read(good, -140), ADEHEAD_DESTROYED);
    EXPECT_EQ(Read(good, 20), ADEHEAD_DESTROYED);
    // Counts whose 104-fold wraps in 32 bits to the length, and counts beyond an int.
    for (const char* count : {"  536870913", "99999999999", " 2147483647", "         -1"}) {
        // 536870913 is 2^29 + 1, and 104 * 2^29 is a multiple of 2^32, so in 32 bits the product
        // shrinks to 104 and the size to 140, the true length. The size check must therefore be
        // done in a wider type or by division.
        std::vector<unsigned char> b = good;
        std::memcpy(&b[25], count, 11);
        EXPECT_EQ(Read(b, 140), ADEHEAD_DESTROYED) << count;
    }
}

TEST(AdReadRec, RecordsAndStates) {
    unsigned char state = 1;
    AD_RECORD* rec = nullptr;
    // Only the address of marker matters: it lets the test see whether a call set rec at all. Its
    // contents are not read.
    AD_RECORD marker;
    AD_RECORD* const untouched = &marker;

    // No records: state 3, rec untouched; and again after it.
    std::vector<unsigned char> empty = Block(0);
    rec = untouched;
    EXPECT_EQ(AdReadRec(reinterpret_cast<AD_BLOCK*>(empty.data()), 36, &state, &rec), 0);
    EXPECT_EQ(state, 3);
    EXPECT_EQ(rec, untouched);
    // Reading again with state 3 returns 0 and stays at 3, so a finished reader can be called once
    // more without starting over.
    EXPECT_EQ(AdReadRec(reinterpret_cast<AD_BLOCK*>(empty.data()), 36, &state, &rec), 0);
    EXPECT_EQ(state, 3);

    // Only a self-identification record.
    std::vector<unsigned char> self = Block(1, AD_SELFIDENT);
    state = 1;
    EXPECT_EQ(AdReadRec(reinterpret_cast<AD_BLOCK*>(self.data()), 140, &state, &rec), 0);
    EXPECT_EQ(state, 3);
    EXPECT_EQ(rec, untouched);

    // Self-identification and one record: that record at once.
    std::vector<unsigned char> two = Block(2, AD_SELFIDENT);
    state = 1;
    EXPECT_EQ(AdReadRec(reinterpret_cast<AD_BLOCK*>(two.data()), 244, &state, &rec), 0);
    // State 3 arrives together with the last record, so a caller must handle rec before it stops.
    // In a block with no such record the state is 3 too, and only the unchanged rec tells the two
    // cases apart.
    EXPECT_EQ(state, 3);
    ASSERT_NE(rec, untouched);
    EXPECT_EQ(rec->opcode, AD_PROFILE);
    EXPECT_EQ(rec->body[0], u'b');

    // More than 297 records whose length matches: read to the end.
    std::vector<unsigned char> many = Block(400);
    state = 1;
    int read = 0;
    // The loop tests state after counting, because the last record comes with state 3 rather than
    // 2. 400 records are above the write capacity, so reading is bounded by the matching length,
    // not by 297.
    do {
        ASSERT_EQ(
            AdReadRec(reinterpret_cast<AD_BLOCK*>(many.data()), static_cast<int>(many.size()), &state, &rec),
            0);
        read++;
    } while (state == 2);
    EXPECT_EQ(read, 400);
}

// A kind without a pair, or one whose rule leaves bytes alone, never carries
// the record read before it.
TEST(AdReadRec, EveryRecordHoldsOnlyItsOwnData) {
    std::vector<unsigned char> b = Block(3);
    b[36 + 104 * 1] = AD_TIMEINFO;
    b[36 + 104 * 2] = 10;  // no pair
    unsigned char state = 1;
    AD_RECORD* rec = nullptr;
    ASSERT_EQ(AdReadRec(reinterpret_cast<AD_BLOCK*>(b.data()), static_cast<int>(b.size()), &state, &rec), 0);
    // This first record fills all 100 units with 'a', which would show up in the later records if
    // the reader reused its buffer without clearing it.
    EXPECT_EQ(rec->body[99], u'a');
    ASSERT_EQ(AdReadRec(reinterpret_cast<AD_BLOCK*>(b.data()), static_cast<int>(b.size()), &state, &rec), 0);
    EXPECT_EQ(rec->opcode, AD_TIMEINFO);
    // Unit 41 is the last one this kind converts; from 42 on there is neither the 'b' of the block
    // nor the 'a' of the record before.
    EXPECT_EQ(rec->body[41], u'b');
    for (int u = 42; u < 100; u++) ASSERT_EQ(rec->body[u], 0) << u;
    ASSERT_EQ(AdReadRec(reinterpret_cast<AD_BLOCK*>(b.data()), static_cast<int>(b.size()), &state, &rec), 0);
    EXPECT_EQ(state, 3);
    EXPECT_EQ(rec->opcode, 10);
    // Without a conversion pair the read still succeeds and gives the opcode, but the body is all
    // zeros although the block holds 'c' there.
    for (VUN_UTF16 u : rec->body) ASSERT_EQ(u, 0);
}

// Threads build and read their own blocks while another registers pairs.
TEST(AdThreads, OwnBlocksSideBySide) {
    std::atomic<bool> stop{false};
    // The registrar keeps setting the pair of an opcode the workers do not write, so they look up
    // conversions while the table is being changed but expect unchanged results.
    std::thread registrar([&] {
        while (!stop.load()) AdRegisterCvtFunctions(AD_ECHO, AdCvtNoneToExt, AdCvtNoneToInt);
    });
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([t, &failures] {
            // Seeding with the thread's index gives each thread the same sizes and texts on every
            // run.
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int round = 0; round < 50; round++) {
                AD_BLOCK* block = nullptr;
                int len = 0;
                const int n = 1 + static_cast<int>(rng() % 20);
                std::vector<std::u16string> texts;
                for (int i = 0; i < n; i++) {
                    // The fill letter names the thread, 'A' to 'H', and the first letter the
                    // record, 'a' onwards, so data from another thread's block or from the wrong
                    // record fails the comparison. At most 20 records and 90 units keep clear of
                    // both limits.
                    std::u16string s(1 + rng() % 90, static_cast<char16_t>(u'A' + t));
                    s[0] = static_cast<char16_t>(u'a' + i % 26);
                    texts.push_back(s);
                    AD_RECORD r = Rec(AD_PROFILE, s);
                    if (AdWriteRec(&r, i == 0 ? 1 : 2, &block, &len) != 0) failures++;
                }
                const std::vector<unsigned char> sent = Copy(block, len);  // the wire
                unsigned char state = 1;
                AD_RECORD* rec = nullptr;
                // The block holds n + 1 records, but n reads are enough because the reader skips
                // the self-identification record. State must then be 3.
                for (int i = 0; i < n; i++) {
                    if (AdReadRec(reinterpret_cast<const AD_BLOCK*>(sent.data()), len, &state, &rec) != 0)
                        failures++;
                    std::u16string got(rec->body, texts[i].size());
                    if (got != texts[i] || AdOpcodeText(rec->opcode)[0] != u'A') failures++;
                }
                if (state != 3) failures++;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    // The registrar is stopped only after the workers have been joined, so registration goes on
    // for as long as they run.
    stop = true;
    registrar.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
