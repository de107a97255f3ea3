// Growing buffers sized against the wrap overhead, and the enumeration names.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "snc/snc.h"
#include "snc/snc_internal.h"
#include "snc_test_support.h"

namespace {

// Exercises the SNC layer's growing buffers, its raw allocator and its enumeration-to-text
// functions. The buffer tests share one fixture, which fixes the global wrap overhead at 100 so
// that block sizes can be given as exact numbers, and which owns the single buffer they grow and
// free. In that buffer, size is the whole block, usable is what remains for payload once the
// overhead is set aside, and length is the count of bytes in use, set by the caller. The allocator
// and name tests need no fixture.
class SncBuffers : public ::testing::Test {
protected:
    // The expected sizes below hold only for this overhead, so it has to be in place before a
    // test's first ask.
    void SetUp() override { snc_max_wrap_overhead.store(100); }
    void TearDown() override {
        // Runs even when an ASSERT ends the test early, so the block is released on that path too.
        SncPFreeBuffer(&buffer_);
        // The overhead is process-wide; left at 100, it would change the sizes seen by later tests
        // in the same program.
        snc_max_wrap_overhead.store(0);
    }
    // Starts with a null pointer and zero counts, the same state SncPFreeBuffer leaves behind.
    SNC_BUFFER buffer_{};
};

TEST_F(SncBuffers, GrowsInPagesAndOnlyWhenNeeded) {
    struct Step {
        size_t ask;
        size_t size;
        size_t usable;
        bool moved;
    };
    // The sizes fit n + 100 + 96 rounded up to a multiple of 2048, less 40, with usable 156 below
    // size. For 3500 that is 3696, rounded to 4096: size 4056, usable 3900. For 3901 it is 4097,
    // rounded to 6144: size 6104, usable 5948.
    const Step steps[] = {
        {3500, 4056, 3900, true},
        {3900, 4056, 3900, false},
        {0, 4056, 3900, false},
        {3901, 6104, 5948, true},
    };
    // The steps share one buffer, so their order matters: 3900 and 0 find a block that is already
    // large enough, and an ask of 0 does not shrink it.
    for (const Step& s : steps) {
        // Null on the first pass, which is why the first allocation counts as a move.
        unsigned char* before = buffer_.data;
        ASSERT_EQ(SncPAllocBuffer(&buffer_, s.ask, false), 0) << s.ask;
        EXPECT_EQ(buffer_.size, s.size) << s.ask;
        EXPECT_EQ(buffer_.usable, s.usable) << s.ask;
        EXPECT_EQ(buffer_.data != before, s.moved) << s.ask;
        // Everything promised is writable (ASan checks the block's end).
        std::memset(buffer_.data, 0xA5, buffer_.size);
    }
}

// A first ask that fills its page exactly (n + overhead + 96 = 4096) takes
// that page, one more byte the next.
TEST_F(SncBuffers, FirstBlockAtThePageEdge) {
    ASSERT_EQ(SncPAllocBuffer(&buffer_, 3900, false), 0);
    EXPECT_EQ(buffer_.size, 4056u);
    // Without this, the next ask would grow an existing block instead of being a first ask.
    SncPFreeBuffer(&buffer_);
    ASSERT_EQ(SncPAllocBuffer(&buffer_, 3901, false), 0);
    EXPECT_EQ(buffer_.size, 6104u);
}

TEST_F(SncBuffers, KeepCopiesTheBytesInUseAndLengthCarriesOver) {
    ASSERT_EQ(SncPAllocBuffer(&buffer_, 10, false), 0);
    std::memcpy(buffer_.data, "SNCFRAME..", 10);
    // Only 8 of the 10 bytes written count as in use, so the two dots are not expected to survive
    // the move.
    buffer_.length = 8;
    ASSERT_EQ(SncPAllocBuffer(&buffer_, 5000, true), 0);
    EXPECT_EQ(buffer_.length, 8u);
    EXPECT_EQ(std::memcmp(buffer_.data, "SNCFRAME", 8), 0);
    // With keep off, the length still carries over but the contents are not promised, so only the
    // length is checked.
    ASSERT_EQ(SncPAllocBuffer(&buffer_, 9000, false), 0);
    EXPECT_EQ(buffer_.length, 8u);
    // A single byte in use is kept too.
    buffer_.data[0] = 'q';
    buffer_.length = 1;
    ASSERT_EQ(SncPAllocBuffer(&buffer_, 20000, true), 0);
    EXPECT_EQ(buffer_.data[0], 'q');
}

TEST_F(SncBuffers, SizesThatWouldWrapAreRefusedUnchanged) {
    ASSERT_EQ(SncPAllocBuffer(&buffer_, 100, false), 0);
    // A shallow copy for comparison only; the block still belongs to buffer_ and must not be freed
    // through this one.
    SNC_BUFFER before = buffer_;
    // Each value trips a different edge. SIZE_MAX wraps as soon as the overhead is added; SIZE_MAX
    // - 100 reaches exactly SIZE_MAX and wraps only with the further 96. The last three do not
    // wrap a 64-bit size, but their rounded block would reach 2 GiB or more.
    const size_t huge[] = {SIZE_MAX, SIZE_MAX - 100, size_t(0x80000000u), size_t(0x7FFFF800u) - 100,
                           size_t(0x7FFFFFFFu) - 2143 - 100 + 1};
    // Refused before any allocation is tried: no allocation failure is traced.
    snctest::TraceFile trace(1);
    for (size_t n : huge) {
        EXPECT_EQ(SncPAllocBuffer(&buffer_, n, true), SNCERR_NO_RESOURCE) << n;
        // Compares the pointer along with the counts, so a refusal may neither replace the block
        // nor adjust a field.
        EXPECT_EQ(std::memcmp(&buffer_, &before, sizeof before), 0) << n;
    }
    EXPECT_EQ(trace.TextWithoutThreadIds().find("SncPXAlloc"), std::string::npos);
    // The largest block, one byte below the first refused ask: 2 GiB less
    // 2048 and 40, never touched.
    ASSERT_EQ(SncPAllocBuffer(&buffer_, size_t(0x7FFFFFFFu) - 2143 - 100, false), 0);
    // The ask plus 196 is 0x7FFFF800, already a multiple of 2048, and 40 less gives 0x7FFFF7D8.
    // One byte more would round up to 0x80000000, beyond a signed 32-bit int.
    EXPECT_EQ(buffer_.size, size_t(0x7FFFF7D8u));
    EXPECT_EQ(buffer_.usable, size_t(0x7FFFF7D8u) - 156);
}

TEST_F(SncBuffers, FreeZeroesAllFields) {
    ASSERT_EQ(SncPAllocBuffer(&buffer_, 1, false), 0);
    buffer_.length = 1;
    SncPFreeBuffer(&buffer_);
    EXPECT_EQ(buffer_.data, nullptr);
    EXPECT_EQ(buffer_.size + buffer_.usable + buffer_.length, 0u);
    SncPFreeBuffer(&buffer_);  // twice is harmless

    // The second argument asks for cleared memory; the last byte is checked below, so clearing
    // must reach the end.
    void* p = SncPXAlloc(16, true);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(p)[15], 0);
    // Takes the pointer's address so that it can null the caller's copy, which makes the repeated
    // call below harmless.
    SncPXFree(&p);
    EXPECT_EQ(p, nullptr);
    SncPXFree(&p);
}

// A failed allocation names its size in an error line whatever the trace
// level, as the other error lines of the layer do, and gives null.
TEST(SncAlloc, FailureWritesItsErrorLineAtEveryLevel) {
#ifdef SNCTEST_LEAK_CHECKS
    GTEST_SKIP() << "the sanitizer's allocator reports a size this large instead of returning null";
#endif
    // Far beyond what malloc can grant, yet up to 4095 bytes can be added before the size wraps,
    // so a small addition does not turn it into a request that succeeds.
    const size_t huge = SIZE_MAX - 4095;
    for (int level : {0, 1}) {
        for (bool clear : {false, true}) {
            SCOPED_TRACE("level " + std::to_string(level) + (clear ? ", cleared" : ", uncleared"));
            // A new trace for each pass, so a line written by an earlier combination cannot
            // satisfy the search.
            snctest::TraceFile trace(level);
            EXPECT_EQ(SncPXAlloc(huge, clear), nullptr);
            const std::string text = trace.TextWithoutThreadIds();
            // The expected text stops inside the bracket, leaving whatever follows the source name
            // there free to change.
            EXPECT_NE(
                text.find("*** ERROR => SncPXAlloc(size=" + std::to_string(huge) + ") failed! [krn/snc/sn "),
                std::string::npos)
                << text;
        }
    }
}

TEST(SncEnumNames, Table) {
    struct Case {
        const char* (*name)(int);
        int value;
        const char* text;
    };
    // Picks the edges: first and last names, values just outside the range, a negative one, and
    // the unnamed gap from 4 to 6 between the quality levels. Name types start at 1, so 0 is
    // unknown there.
    const Case cases[] = {
        {SncIFrameName, 0, "REVERSE_REQ"},
        {SncIFrameName, 9, "DATA_WRAP"},
        {SncIFrameName, 13, "ERROR"},
        {SncIFrameName, 14, "????"},
        {SncIFrameName, -1, "????"},
        {SncIStateName, 4, "DO_INI_REFR"},
        {SncIStateName, 14, "ERROR"},
        {SncIStateName, 15, "????"},
        {SncIRoleName, 3, "HIDDEN_INITIATE"},
        {SncIRoleName, 4, "????"},
        {SncIQOPName, 0, "None"},
        {SncIQOPName, 3, "Privacy"},
        {SncIQOPName, 4, "????"},
        {SncIQOPName, 6, "????"},
        {SncIQOPName, 7, "min default"},
        {SncIQOPName, 9, "max default"},
        {SncIQOPName, 10, "????"},
        {SncINTName, 0, "????"},
        {SncINTName, 1, "native (NULL)"},
        {SncINTName, 5, "CNAME (DEPRECATED!)"},
        {SncINTName, 9, "PRIVATE 4"},
        {SncINTName, 10, "????"},
    };
    for (const Case& c : cases) EXPECT_STREQ(c.name(c.value), c.text) << c.value;
}

// Every name of each enumeration, in value order from 0 to one past the last.
TEST(SncEnumNames, EveryValueInOrder) {
    struct Row {
        const char* what;
        const char* (*name)(int);
        int past_last;
        const char* names;
    } rows[] = {
        {"frames", SncIFrameName, 14,
         "REVERSE_REQ|INIT_REQ|INIT|INIT_ACK|ACCEPT|ACCEPT_ACK|ACCEPT_FAILED|DATA_OPEN|DATA_MIC|DATA_WRAP|"
         "SHUTDOWN|SHUTDOWN_MSG|REJECTED|ERROR|????"},
        {"states", SncIStateName, 15,
         "NONE|UNDECIDED|DO_INITIATE|DO_ACCEPT|DO_INI_REFR|DO_ACC_REFR|INITIATING|ACCEPTING|INI_REFR|ACC_"
         "REFR|"
         "ESTABLISHED|SHUTDOWN|SHUTDOWN_MSG|DEAD|ERROR|????"},
        {"roles", SncIRoleName, 4, "NO_ROLE|INITIATE|ACCEPT|HIDDEN_INITIATE|????"},
        {"levels", SncIQOPName, 10,
         "None|Open|Integrity|Privacy|????|????|????|min default|default|max default|????"},
        {"name types", SncINTName, 10,
         "????|native (NULL)|USERNAME|EXPORTED NAME|HOSTBASED SERVICE NAME|CNAME (DEPRECATED!)|PRIVATE 1|"
         "PRIVATE 2|PRIVATE 3|PRIVATE 4|????"},
    };
    for (const Row& r : rows) {
        std::string names;
        for (int value = 0; value <= r.past_last; ++value)
            names += (value != 0 ? "|" : "") + std::string(r.name(value));
        // One joined string exposes a missing, swapped or shifted name together with its
        // neighbours.
        EXPECT_EQ(names, r.names) << r.what;
    }
}

}  // namespace
