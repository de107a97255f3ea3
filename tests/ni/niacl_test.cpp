// Accept list and per-peer trace list: limits by peer class, slot reuse, the
// full list, and the trace masks' set and clear rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "ni/ni_fixture.h"
#include "ni/niacl.h"

namespace {

using ni_test::errField;

// An IPv4-mapped address (documentation ranges; this host may own one of 192.0.2.0/24).
NI_NODEADDR v4(unsigned a, unsigned b, unsigned c, unsigned d) {
    NI_NODEADDR x{};
    x.addr[10] = x.addr[11] = 0xFF;
    x.addr[12] = static_cast<unsigned char>(a);
    x.addr[13] = static_cast<unsigned char>(b);
    x.addr[14] = static_cast<unsigned char>(c);
    x.addr[15] = static_cast<unsigned char>(d);
    return x;
}

// The mask for an IPv4-mapped address: the first 12 bytes stay 0xFF and bits, from 0 to 32,
// applies to the last four. For 24, hostBits is 8 and byte 15 becomes 0; for 20 it is 12, so byte
// 15 becomes 0 and byte 14 becomes 0xF0.
NI_NODEADDR prefix(int bits) {
    NI_NODEADDR m{};
    for (int i = 0; i < 16; ++i) m.addr[i] = 0xFF;
    int hostBits = 32 - bits;
    for (int i = 15; hostBits > 0; --i, hostBits -= 8)
        m.addr[i] = hostBits >= 8 ? 0 : static_cast<unsigned char>(0xFF << hostBits);
    return m;
}

class NiAclTest : public ni_test::NiTest {
protected:
    // Runs before the base class stops NI, as these calls need it started. The result of
    // NiAlRelease is ignored because not every test sets up an accept list.
    void TearDown() override {
        NiAlRelease();
        NI_NODEADDR all{};
        NiClearTraceForPeer(&all, &all);
        // A test may have closed some of these handles itself; the lookup by number skips those,
        // so they are not closed twice.
        for (NITAB* h : handles)
            if (NiIHdlToEntry(h->mHdl) == h) NiICloseHandle(h, 0, 0);
        NiTest::TearDown();
    }
    // An accepted handle from `peer`, run through the admission check.
    NITAB* accept(const NI_NODEADDR& peer, bool* admitted) {
        // No socket is involved: the peer address and the accepted state are put in by hand,
        // before the check that reads the address. A refused handle is closed at once, an admitted
        // one is kept for TearDown.
        NITAB* h = nullptr;
        EXPECT_EQ(NiICreateHandle(&h, NI_HDL_CONN, &tf), 0);
        h->con.mPeerAddr = peer;
        NiISetStat(h, NI_ACCEPTED, u"test");
        *admitted = NiIAlCheckAccept(h) == 1;
        if (!*admitted) {
            NiICloseHandle(h, 0, 0);
            return nullptr;
        }
        handles.push_back(h);
        return h;
    }
    // An admitted connection stays open, so each success uses up one of the peer's allowed
    // connections.
    bool admit(const NI_NODEADDR& peer) {
        bool ok;
        accept(peer, &ok);
        return ok;
    }
    std::vector<NITAB*> handles;
};

TEST_F(NiAclTest, InitChecksAndCalls) {
    // The rows follow the order of the checks: the list size, then each limit at least 1, then
    // suspicious <= unknown <= friendly. The second row breaks two limits, and the unknown one is
    // reported.
    struct Case {
        uint32_t size;
        uint16_t unk, fri, sus;
        const char* detail;
    } cases[] = {
        {9, 3, 3, 3, "NiAlInit: parameter invalid (addrListSize < 10)"},
        {10, 0, 3, 0, "NiAlInit: parameter invalid (maxUnknownConns < 1)"},
        {10, 3, 0, 3, "NiAlInit: parameter invalid (maxFriendlyConns < 1)"},
        {10, 3, 3, 0, "NiAlInit: parameter invalid (maxSuspiciousConns < 1)"},
        {10, 3, 5, 5, "NiAlInit: parameter invalid (maxSuspiciousConns > maxUnknownConns)"},
        {10, 3, 2, 1, "NiAlInit: parameter invalid (maxUnknownConns > maxFriendlyConns)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NiAlInit(c.size, c.unk, c.fri, c.sus), NIEINVAL) << c.detail;
        EXPECT_EQ(errField(ERR_FLD_DETAIL), c.detail);
    }
    EXPECT_EQ(NiAlRelease(), NIECALL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiAlRelease: accept list not initialized");
    ASSERT_EQ(NiAlInit(10, 3, 4, 2), 0) << "the mutex was released on every refusal";
    EXPECT_EQ(NiAlInit(10, 3, 4, 2), NIECALL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiAlInit: accept list already initialized");
    EXPECT_NE(body().find("accept list initialized (size=10; max conns: 3/4/2)"), std::string::npos);
}

TEST_F(NiAclTest, LimitsByClass) {
    ASSERT_EQ(NiAlInit(10, 2, 3, 1), 0);
    NI_NODEADDR a = v4(198, 51, 100, 1), b = v4(198, 51, 100, 2), c = v4(198, 51, 100, 3),
                d = v4(203, 0, 113, 50);
    bool ok;
    NITAB* first = accept(a, &ok);
    ASSERT_TRUE(ok);
    // Marks that this handle takes up one connection of its peer's entry, which the close below
    // gives back: the count goes from 2 to 1 and there is room for one more.
    EXPECT_EQ(first->con.mAlCounted, 1);
    EXPECT_TRUE(admit(a));
    EXPECT_FALSE(admit(a)) << "third connection of an unknown peer";
    EXPECT_NE(body().find("connection rejected (unknown peer"), std::string::npos);
    NiICloseHandle(first, 0, 0);
    EXPECT_TRUE(admit(a)) << "after one closed";

    // Invader refused with no connection; friendly before its first connection.
    ASSERT_EQ(NiAlChangeType2(&b, NI_AL_TYPE_INVADER, 1), 0) << errField(ERR_FLD_DETAIL);
    EXPECT_FALSE(admit(b));
    ASSERT_EQ(NiAlChangeType2(&c, NI_AL_TYPE_FRIENDLY, 1), 0);
    EXPECT_TRUE(admit(c));
    EXPECT_TRUE(admit(c));
    EXPECT_TRUE(admit(c));
    EXPECT_FALSE(admit(c));
    // Suspicious by handle: the handle's connection is given back.
    bool okd;
    NITAB* hd = accept(d, &okd);
    ASSERT_TRUE(okd);
    // The change takes the open connection out of the count. That leaves 0 for the peer, so one
    // more is admitted under the suspicious limit of 1 and the next is refused, although two
    // handles are then open.
    ASSERT_EQ(NiAlChangeType(hd->mHdl, NI_AL_TYPE_SUSPICIOUS), 0);
    EXPECT_EQ(hd->con.mAlCounted, 0);
    EXPECT_TRUE(admit(d));
    EXPECT_FALSE(admit(d));
    EXPECT_EQ(NiAlChangeType(hd->mHdl, 7), NIEINVAL);

    NI_NODEADDR* addrs = nullptr;
    unsigned char* types = nullptr;
    uint16_t* counts = nullptr;
    uint32_t n = 0;
    // The three arrays are parallel, in the order the peers were first seen, and belong to the
    // caller, who frees each one. Refused connections are not in the counts: the first peer shows
    // 2 and the friendly one 3.
    ASSERT_EQ(NiAlGetList(&addrs, &types, &counts, &n), 0);
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(std::memcmp(&addrs[0], &a, 16), 0);
    EXPECT_EQ(std::memcmp(&addrs[3], &d, 16), 0);
    EXPECT_EQ(types[1], NI_AL_TYPE_INVADER);
    EXPECT_EQ(types[2], NI_AL_TYPE_FRIENDLY);
    EXPECT_EQ(counts[0], 2);
    EXPECT_EQ(counts[2], 3);
    EXPECT_EQ(counts[3], 1);
    std::free(addrs);
    std::free(types);
    std::free(counts);

    // The loopback address cannot be given a class of its own.
    NI_NODEADDR local = NI_ADDR_LOCAL_I4_INIT;
    EXPECT_EQ(NiAlChangeType2(&local, NI_AL_TYPE_FRIENDLY, 1), NIEINVAL);
    EXPECT_EQ(NiAlChangeType2(nullptr, NI_AL_TYPE_FRIENDLY, 1), NIEINVAL);
}

TEST_F(NiAclTest, FullListReusesIdleFriendlySlotsAndRefusesOthers) {
    ASSERT_EQ(NiAlInit(10, 1, 1, 1), 0);
    // Nine different peers, each at its limit of 1 and still connected, take nine of the ten
    // slots.
    for (unsigned i = 0; i < 9; ++i) ASSERT_TRUE(admit(v4(198, 51, 100, 10 + i)));
    // The last slot: a friendly peer without connections.
    NI_NODEADDR f = v4(198, 51, 100, 99);
    ASSERT_EQ(NiAlChangeType2(&f, NI_AL_TYPE_FRIENDLY, 1), 0);
    EXPECT_NE(body().find("last free accept list entry in use (10)"), std::string::npos);
    NI_NODEADDR newcomer = v4(203, 0, 113, 1);
    EXPECT_TRUE(admit(newcomer)) << "the idle friendly slot is reused";
    // Now every slot is unknown and busy: a new peer finds no slot and is refused.
    EXPECT_FALSE(admit(v4(203, 0, 113, 2)));
    EXPECT_NE(body().find("no free slot found (max=10)"), std::string::npos);
    EXPECT_NE(body().find("connection rejected (no free slot for peer"), std::string::npos);
}

TEST_F(NiAclTest, TracePeerList) {
    NI_NODEADDR a = v4(192, 0, 2, 1);
    NI_NODEADDR n16 = v4(192, 0, 0, 0), m16 = prefix(16);
    ASSERT_EQ(NiSetTraceForPeer(&a, nullptr), 0);
    ASSERT_EQ(NiSetTraceForPeer(&n16, &m16), 0);
    NI_NODEADDR list[8], masks[8];
    uint32_t found = 0;
    ASSERT_EQ(NiGetTraceForPeerList(list, masks, 8, &found), 0);
    EXPECT_EQ(found, 2u);

    // Clearing rules: the network removes both; the address alone only itself;
    // a wider network both; a narrower one containing A only A's entry.
    struct Case {
        NI_NODEADDR addr;
        int bits;  // 0: no mask
        uint32_t left;
    } cases[] = {{n16, 16, 0}, {a, 0, 1}, {v4(192, 0, 0, 0), 8, 0}, {v4(192, 0, 2, 0), 24, 1}};
    for (const Case& c : cases) {
        ASSERT_EQ(NiSetTraceForPeer(&a, nullptr), 0);
        ASSERT_EQ(NiSetTraceForPeer(&n16, &m16), 0);
        // For the row without a mask this value is built but not passed; a null mask means the
        // address alone.
        NI_NODEADDR m = prefix(c.bits);
        ASSERT_EQ(NiClearTraceForPeer(&c.addr, c.bits ? &m : nullptr), 0);
        NiGetTraceForPeerList(list, masks, 8, &found);
        EXPECT_EQ(found, c.left) << c.bits;
        // A zero address with a zero mask covers every entry, so the next round starts from an
        // empty list. Where the round already removed both, this call is refused, which does no
        // harm here.
        NI_NODEADDR all{};
        NiClearTraceForPeer(&all, &all);
    }
    NI_NODEADDR all{};
    EXPECT_EQ(NiClearTraceForPeer(&all, &all), NIEINVAL) << "no occupied slots";

    // Five entries fill the list, so the sixth address is refused as NIETOO_SMALL.
    for (unsigned i = 0; i < 5; ++i) {
        NI_NODEADDR x = v4(192, 0, 2, 20 + i);
        ASSERT_EQ(NiSetTraceForPeer(&x, nullptr), 0);
    }
    EXPECT_EQ(NiSetTraceForPeer(&a, nullptr), NIETOO_SMALL);
    // The arrays are offered as having room for 2, yet found reports all 5 entries, so it must not
    // be used as the number of elements written.
    NiGetTraceForPeerList(list, masks, 2, &found);
    EXPECT_EQ(found, 5u);

    // A matching peer's handle is traced.
    NITAB* h = nullptr;
    ASSERT_EQ(NiICreateHandle(&h, NI_HDL_CONN, &tf), 0);
    handles.push_back(h);
    // The address is handed over separately, so the handle needs no peer of its own; a match
    // switches on the trace flag of this one handle.
    NiICheckPeerAddr(h, &list[1]);
    EXPECT_EQ(h->mTrace, 1);
    EXPECT_NE(body().find("peer of hdl " + std::to_string(h->mHdl) + " matches trace mask"),
              std::string::npos);
}

}  // namespace
