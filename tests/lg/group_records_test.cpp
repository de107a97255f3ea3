// Group records (LGFAV) of every version into the three list kinds: what is
// skipped, the fields of each version, the release cut, a bad value length,
// and the rings that keep 128 lists of a kind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lg/lg_fixture.h"
#include "lg/lg_internal.h"
#include "support/trace_file.h"

namespace {
using lgtest::Entry;
using lgtest::Lgfav;
using lgtest::Mapped;
using lgtest::U;

// Describes group records as Lgfav values, encodes them with Entry into the raw text entries the
// storage would deliver, and checks what LgIBuildList makes of them. This helper gives the common
// starting point, a valid record with an IPv4-mapped address; each test then changes the fields it
// is about. The lists come back as untyped pointers, to be cast by the kind that was asked for.
// They stay with the layer, which reuses their slots, so no test frees one.
Lgfav V4(const std::u16string& name) {
    Lgfav f;
    f.name = name;
    Mapped(f.ip, 10, 20, 30, 40);
    return f;
}

TEST(LgRecords, EveryVersionFillsTheGroupList) {
    Lgfav v1 = V4(u"ONE");
    v1.version = 1;
    // Version 1 takes the address from the first four bytes. The rest of the mapped address is
    // left behind them and must not show in the result.
    v1.ip[0] = 192;
    v1.ip[1] = 168;
    v1.ip[2] = 1;
    v1.ip[3] = 2;
    Lgfav v3 = V4(u"THREE");
    v3.version = 3;
    std::memset(v3.ip, 0, 16);
    v3.ip[15] = 1;  // ::1
    Lgfav v4 = V4(u"FOUR");
    // Differs from the 3200 of the other records, so the service must come from the record itself.
    v4.port = 3201;
    std::vector<LG_TEXT_ENTRY> entries{Entry(v1), Entry(v3), Entry(v4)};
    void* list = nullptr;
    int count = 0;
    ASSERT_EQ(LgIBuildList(LG_KIND_CL, entries.data(), 3, 40, &list, &count), 0);
    ASSERT_EQ(count, 3);
    auto* cl = static_cast<LG_CLLIST*>(list);
    EXPECT_EQ(U(cl[0].group), u"ONE");
    EXPECT_EQ(U(cl[0].addr), u"192.168.1.2");
    EXPECT_EQ(U(cl[0].serv), u"3200");
    EXPECT_EQ(U(cl[0].release), u"753");
    EXPECT_EQ(U(cl[1].addr), u"::1");
    EXPECT_EQ(U(cl[2].addr), u"10.20.30.40");
    EXPECT_EQ(U(cl[2].serv), u"3201");
}

// The line each fill traces: the version first in the load-balancing fills
// and in the plain list's version 4, the load-balancing values last.
TEST(LgRecords, EachFillTracesItsLine) {
    const struct {
        LG_LIST_KIND kind;
        int version;
        const char* line;
    } cases[] = {
        {LG_KIND_CL, 2, "[G] [10.20.30.40] [3200] [753]\n"},
        {LG_KIND_CL, 3, "[G] [10.20.30.40] [3200] [753]\n"},
        {LG_KIND_CL, 4, "[4] [G] [10.20.30.40] [3200] [753]\n"},
        {LG_KIND_SNC, 4, "[4] [G] [10.20.30.40] [3200] [753]\n"},
        {LG_KIND_LB, 1, "[1] [G] [10.20.30.40] [3200] [753] [7] [201] [300] [5]\n"},
        {LG_KIND_LB, 3, "[G] [10.20.30.40] [3200] [753]\n"},
        {LG_KIND_LB, 4, "[4] [G] [10.20.30.40] [3200] [753] [7] [201] [300] [5]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.version));
        Lgfav f = V4(u"G");
        f.version = c.version;
        // Id and type, with the record's preset 300 and 5, are the last four values of the
        // load-balancing lines.
        f.id = 7;
        f.type = 201;
        // Versions 1 and 2 hold a plain IPv4 address in front; versions 3 and 4 keep the mapped
        // form that V4 made.
        if (c.version <= 2) {
            const unsigned char v4[4] = {10, 20, 30, 40};
            std::memcpy(f.ip, v4, 4);
        }
        std::vector<LG_TEXT_ENTRY> entries{Entry(f)};
        vuntest::TraceFile trace(2);
        void* list = nullptr;
        int count = 0;
        ASSERT_EQ(LgIBuildList(c.kind, entries.data(), 1, 40, &list, &count), 0);
        ASSERT_EQ(count, 1);
        const std::string text = trace.TextWithoutThreadIds();
        // The line must begin the text or follow a line end. A plain search would also find "[G]
        // ..." inside "[4] [G] ..." and miss a version that should not be there.
        EXPECT_TRUE(text.rfind(c.line, 0) == 0 || text.find(std::string("\n") + c.line) != std::string::npos)
            << text;
    }
}

TEST(LgRecords, RecordsThatAreNoGroupsAreSkipped) {
    Lgfav other = V4(u"OTHER");
    other.eyecatcher = u"LG_EYECAX";
    Lgfav blank = V4(u"");
    Lgfav v5 = V4(u"FIVE");
    v5.version = 5;
    Lgfav v0 = V4(u"ZERO");
    v0.version = 0;
    Lgfav good = V4(u"GOOD");
    // Each bad record has one fault: eyecatcher, empty name, version above or below the range. The
    // good one stands last, so a reader that stopped at a bad record instead of skipping it would
    // return none.
    std::vector<LG_TEXT_ENTRY> entries{Entry(other), Entry(blank), Entry(v5), Entry(v0), Entry(good)};
    for (LG_LIST_KIND kind : {LG_KIND_CL, LG_KIND_LB, LG_KIND_SNC}) {
        void* list = nullptr;
        int count = 0;
        ASSERT_EQ(LgIBuildList(kind, entries.data(), 5, 40, &list, &count), 0);
        EXPECT_EQ(count, 1);
    }
}

// A name of 20 characters fills the key with no room for a terminator, so the reader must stop at
// the field's end and add the zero in its own, longer field.
TEST(LgRecords, TwentyCharacterNamesAreKeptWhole) {
    const std::u16string name = u"ABCDEFGHIJKLMNOPQRST";
    std::vector<LG_TEXT_ENTRY> entries{Entry(V4(name))};
    void* list = nullptr;
    int count = 0;
    ASSERT_EQ(LgIBuildList(LG_KIND_LB, entries.data(), 1, 40, &list, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(U(static_cast<LG_LIST*>(list)->group), name);
    // Trailing blanks and zero units are no part of a name.
    entries[0].key[3] = 0;
    for (int i = 4; i < 20; ++i) entries[0].key[i] = u' ';
    ASSERT_EQ(LgIBuildList(LG_KIND_CL, entries.data(), 1, 40, &list, &count), 0);
    EXPECT_EQ(U(static_cast<LG_CLLIST*>(list)->group), u"ABC");
}

// The values stored in a record and whether the group should then count as load-balanced.
struct LbCase {
    const char* name;
    int version, id, type, time_reread, logon_reread;
    bool lb_active;
};

class LgRecordsLb : public testing::TestWithParam<LbCase> {};

TEST_P(LgRecordsLb, LoadBalancingFields) {
    const LbCase& c = GetParam();
    Lgfav f = V4(u"LB");
    f.version = c.version;
    f.id = c.id;
    f.type = c.type;
    f.time_reread = c.time_reread;
    f.logon_reread = c.logon_reread;
    std::vector<LG_TEXT_ENTRY> entries{Entry(f)};
    void* list = nullptr;
    int count = 0;
    ASSERT_EQ(LgIBuildList(LG_KIND_LB, entries.data(), 1, 40, &list, &count), 0);
    ASSERT_EQ(count, 1);
    const LG_LIST& e = *static_cast<LG_LIST*>(list);
    // Version 3 carries no load-balancing values: whatever the case puts in, the list must show
    // zeros.
    const bool v3 = c.version == 3;
    EXPECT_EQ(e.group_id, v3 ? 0 : c.id);
    EXPECT_EQ(e.fav_type, v3 ? 0 : c.type);
    EXPECT_EQ(e.time_reread, v3 ? 0 : c.time_reread);
    // The countdown of logons starts at the full number after which the group is read again.
    EXPECT_EQ(e.logons_left, v3 ? 0 : c.logon_reread);
    EXPECT_EQ(e.logon_reread, v3 ? 0 : c.logon_reread);
    EXPECT_EQ(e.lb_active, c.lb_active);
    EXPECT_EQ(e.vhost, -1);
    EXPECT_EQ(e.aslist, nullptr);
    // Zero means that the servers have not been read yet, which makes the group due at its first
    // use.
    EXPECT_EQ(e.first_read, 0);
}

// A group is active when its id and its logon count are positive and its reread time is not
// negative. The type has no say: v2_active has type 0 and is still active.
INSTANTIATE_TEST_SUITE_P(Versions, LgRecordsLb,
                         testing::Values(LbCase{"v1_active", 1, 3, 202, 300, 10, true},
                                         LbCase{"v2_active", 2, 7, 0, 60, 1, true},
                                         LbCase{"v3_no_lb_fields", 3, 3, 202, 300, 10, false},
                                         LbCase{"v4_active", 4, 32, 201, 300, 1000, true},
                                         LbCase{"v4_no_logons", 4, 3, 0, 300, 0, false},
                                         LbCase{"v4_no_id", 4, 0, 0, 300, 5, false},
                                         LbCase{"v4_negative_time", 4, 3, 0, -1, 5, false},
                                         LbCase{"v4_largest_time", 4, 3, 255, 32767, 32767, true}),
                         [](const testing::TestParamInfo<LbCase>& info) {
                             // These names become part of the test names, where letters, digits
                             // and underscores are allowed.
                             return std::string(info.param.name);
                         });

TEST(LgRecords, ReleaseKeepsAtMostThreeCharacters) {
    // The release ends at the first blank or after three characters, whichever comes first: "7531"
    // is cut to "753", and "7 53" gives "7" because what follows the blank is ignored.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"753 ", u"753"}, {u"7531", u"753"}, {u"8   ", u"8"}, {u"    ", u""}, {u"7 53", u"7"}};
    for (const auto& [stored, shown] : cases) {
        Lgfav f = V4(u"REL");
        f.release = stored;
        std::vector<LG_TEXT_ENTRY> entries{Entry(f)};
        void* list = nullptr;
        int count = 0;
        ASSERT_EQ(LgIBuildList(LG_KIND_CL, entries.data(), 1, 40, &list, &count), 0);
        EXPECT_EQ(U(static_cast<LG_CLLIST*>(list)->release), shown);
    }
}

TEST(LgRecords, AShortValueLengthFailsWithNothingHandedOut) {
    std::vector<LG_TEXT_ENTRY> entries{Entry(V4(u"A")), Entry(V4(u"B"))};
    for (LG_LIST_KIND kind : {LG_KIND_CL, LG_KIND_LB, LG_KIND_SNC}) {
        // Neither null nor zero at the start, so the checks below prove that the failing call
        // cleared both results.
        void* list = reinterpret_cast<void*>(1);
        int count = 7;
        EXPECT_EQ(LgIBuildList(kind, entries.data(), 2, 19, &list, &count), LGEINTERN);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(count, 0);
        // The shortest value length that is accepted; at 19 the call fails as a whole, even though
        // both records are good.
        EXPECT_EQ(LgIBuildList(kind, entries.data(), 2, 20, &list, &count), 0);
        EXPECT_EQ(count, 2);
    }
}

TEST(LgRecords, NoRecordsGiveAnEmptyList) {
    void* list = reinterpret_cast<void*>(1);
    int count = 7;
    EXPECT_EQ(LgIBuildList(LG_KIND_CL, nullptr, 0, 40, &list, &count), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(LgIBuildList(LG_KIND_SNC, nullptr, 0, 40, &list, &count), 0);
    // For this kind an empty list is still a pointer, while the plain kind gives null. A caller
    // has to go by the count to know whether there is an entry to read.
    EXPECT_NE(list, nullptr);
    EXPECT_EQ(count, 0);
}

TEST(LgRecords, AListStaysValidForTheNextHundredTwentySevenOfItsKind) {
    std::vector<LG_TEXT_ENTRY> entries{Entry(V4(u"KEEP"))};
    void* first = nullptr;
    int count = 0;
    ASSERT_EQ(LgIBuildList(LG_KIND_SNC, entries.data(), 1, 40, &first, &count), 0);
    // The first list and these 127 fill the ring of 128 without displacing any.
    for (int i = 0; i < LG_RING_SIZE - 1; ++i) {
        void* other = nullptr;
        ASSERT_EQ(LgIBuildList(LG_KIND_SNC, entries.data(), 1, 40, &other, &count), 0);
        // As long as the first list is allocated, no other list can have its address.
        ASSERT_NE(other, first);
    }
    // Read under the address sanitizer: still allocated after 127 more.
    EXPECT_EQ(U(static_cast<LG_CLLIST_SNC*>(first)->group), u"KEEP");
    // The 128th further list takes its slot.
    void* next = nullptr;
    // From here on the first list must not be read.
    ASSERT_EQ(LgIBuildList(LG_KIND_SNC, entries.data(), 1, 40, &next, &count), 0);
}

}  // namespace
