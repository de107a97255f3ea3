// Search-tree and list indexes over keys held in the test's own memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "process/search_index.h"

namespace {

// Keys live in one buffer: the key base of the index.
struct Keys {
    // All keys of one test share these 65536 units and nothing is given back. Search keys and
    // patterns take room too: RandomKeysAgainstASet needs at most (2000 + 81 + 200) x 4 = 9124
    // units.
    std::vector<VUN_UTF16> units = std::vector<VUN_UTF16>(1 << 16);
    size_t used = 0;
    // Appends the key without a terminator and returns its place, so a reader of the key has to
    // know its length.
    const VUN_UTF16* add(const std::u16string& k) {
        if (used + k.size() > units.size()) std::abort();  // the key base must never move
        VUN_UTF16* p = units.data() + used;
        std::copy(k.begin(), k.end(), p);
        used += k.size();
        return p;
    }
};

// An area with index 1 opened on it, and the keys that index refers to. The index works inside mem
// and on the units of keys, so both must stay in place while h is in use; a copied Area would
// still point to the first one's index.
struct Area {
    // Eight-byte elements align the start, and FiInit refuses an address 4 bytes further on (see
    // InitRules). Size / 8 + 1 elements always suffice: 20 bytes get 3 elements, that is 24 bytes.
    std::vector<int64_t> mem;
    void* area = nullptr;
    Keys keys;
    FI_HANDLE* h = nullptr;
    Area(int maxKeys, int keyLength, VUN_UTF16 wildcard = u'*', VUN_UTF16 fill = u'#', int flags = 0)
        : mem(FiGetAdmSize(4, maxKeys, keyLength, flags) / 8 + 1) {
        // EXPECT instead of ASSERT, because a fatal assertion returns from its function and does
        // not compile in a constructor.
        EXPECT_EQ(FiInit(mem.data(), u"AREA", flags, 4, maxKeys, keyLength, wildcard, fill, &area), FI_OK);
        EXPECT_EQ(FiOpenIndex(area, 1, 0, keys.units.data(), keyLength, &h), FI_OK);
    }
    // Copies the key before inserting it, so even a refused duplicate uses up buffer space. For a
    // duplicate, rec receives the record already stored.
    int insert(const std::u16string& k, int* rec = nullptr) {
        int r = 0;
        int rc = FiInsert(h, keys.add(k), keys.units.data(), &r);
        if (rec) *rec = r;
        return rc;
    }
    std::u16string keyOf(int rec, size_t len) { return std::u16string(FiKeyOf(h, rec), len); }
    std::string dump() {
        char* buf = nullptr;
        size_t size = 0;
        // The stream allocates the buffer itself: buf and size can be relied on after fclose, and
        // the buffer must be released with free.
        FILE* f = open_memstream(&buf, &size);
        FiDisplay(h, f);
        std::fclose(f);
        std::string s(buf, size);
        std::free(buf);
        return s;
    }
};

TEST(Pools, SizesAndFreeCounts) {
    // 16 + 128 + 8 = 152 is already a multiple of 8, so the rounding adds nothing.
    EXPECT_EQ(FsGetAdmSize(32, 4), 4u * 4 + 128 + 8);
    EXPECT_EQ(FsGetAdmSize(12, 3), 56u);  // 2 x 4 + 36 + 8, rounded up to 8
    EXPECT_EQ(FsGetAdmSize(8, 1), 16u);   // an odd count is rounded down first
    alignas(8) char mem[256];
    int32_t top = FsInit(mem, 8, 12, 3);
    EXPECT_EQ(FsYetFree(8, top), 3);
}

TEST(SearchTree, TwoKeysMakeANodeAndRemovalCollapsesIt) {
    Area a(8, 2);
    int ab, ac;
    ASSERT_EQ(a.insert(u"AB", &ab), FI_OK);
    ASSERT_EQ(a.insert(u"AC", &ac), FI_OK);
    // Both keys start with A, so the node compares position 1, and its branches B and C lead
    // straight to the keys.
    EXPECT_EQ(a.dump(), " PT : 2 keys\n -> [1]\n     C> AC\n     B> AB\n");
    FI_STATS st;
    ASSERT_EQ(FiAnalyze(a.h, &st), FI_OK);
    EXPECT_EQ(st.treeNodes, 1);
    EXPECT_EQ(st.nodesInUse, 1);
    // Removal goes by record number, not by key. A single key needs no node, so AC then hangs
    // directly at the root.
    ASSERT_EQ(FiRemove(a.h, ab), FI_OK);
    EXPECT_EQ(a.dump(), " PT : 1 keys\n -> AC\n");
    ASSERT_EQ(FiAnalyze(a.h, &st), FI_OK);
    EXPECT_EQ(st.nodesInUse, 0);  // the node went back to its pool
    int found = 0;
    EXPECT_EQ(FiFindExact(a.h, a.keys.add(u"AC"), &found), FI_OK);
    EXPECT_EQ(found, ac);
    EXPECT_EQ(FiFindExact(a.h, a.keys.add(u"AB"), &found), FI_ENOTFOUND);
}

TEST(SearchTree, DuplicateKeyUsesNoRecord) {
    Area a(4, 2);
    int first, second;
    ASSERT_EQ(a.insert(u"XY", &first), FI_OK);
    FI_STATS before;
    FiAnalyze(a.h, &before);
    // The second XY lies at another address in the key buffer, so it has to be recognised by its
    // characters.
    EXPECT_EQ(a.insert(u"XY", &second), FI_EEXISTS);
    EXPECT_EQ(second, first);
    FI_STATS after;
    EXPECT_EQ(FiAnalyze(a.h, &after), FI_OK);
    EXPECT_EQ(after.freeKeys, before.freeKeys);
}

TEST(SearchTree, WildcardFindResumes) {
    Area a(8, 2);
    int ab, ac;
    a.insert(u"AB", &ab);
    a.insert(u"AC", &ac);
    a.insert(u"BB");
    const VUN_UTF16* pattern = a.keys.add(u"A*");
    int results[4], found = 0, state = -1;
    // State -1 starts a search. AB and AC both match A*, but there is room for one result, so the
    // call ends with state 1, more to come. The next call takes that state and ends with 0.
    ASSERT_EQ(FiFind(a.h, pattern, 1, results, &found, &state), FI_OK);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(state, 1);
    int firstHit = results[0];
    ASSERT_EQ(FiFind(a.h, pattern, 1, results, &found, &state), FI_OK);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(std::set<int>({firstHit, results[0]}), std::set<int>({ab, ac}));

    // A stored wildcard matches every character of the search key.
    int any;
    a.insert(u"*Z", &any);
    // The finished search left 0 here; -1 asks for a new search.
    state = -1;
    ASSERT_EQ(FiFind(a.h, a.keys.add(u"QZ"), 4, results, &found, &state), FI_OK);
    ASSERT_EQ(found, 1);
    EXPECT_EQ(results[0], any);
}

TEST(SearchTree, LongestPath) {
    Area a(8, 4);
    int shortPath, longPath;
    // The path ab is stored in all four units, its rest filled with the area's fill character #.
    a.insert(u"ab##", &shortPath);
    a.insert(u"abcd", &longPath);
    int rec = 0;
    // ab ends where the search key has its separator, so it is a leading path; abcd shares two
    // characters but is not.
    ASSERT_EQ(FiFindLongestPath(a.h, a.keys.add(u"ab/x"), 4, u'/', u'\\', &rec), FI_OK);
    EXPECT_EQ(rec, shortPath);
    ASSERT_EQ(FiFindLongestPath(a.h, a.keys.add(u"abcd"), 4, u'/', u'\\', &rec), FI_OK);
    EXPECT_EQ(rec, longPath);
    // The length 2 ends the path before its fill characters.
    ASSERT_EQ(FiFindLongestPath(a.h, a.keys.add(u"ab##"), 2, u'/', u'\\', &rec), FI_OK);
    EXPECT_EQ(rec, shortPath);
    EXPECT_EQ(FiFindLongestPath(a.h, a.keys.add(u"zz/x"), 4, u'/', u'\\', &rec), FI_ENOTFOUND);
    // This form takes no length; here the second separator, the backslash, ends the leading path.
    ASSERT_EQ(FiFindLongestPathOld(a.h, a.keys.add(u"ab\\q"), u'/', u'\\', &rec), FI_OK);
    EXPECT_EQ(rec, shortPath);
}

TEST(SearchTree, OpenAttachClose) {
    Area a(8, 2);
    FI_HANDLE* same = nullptr;
    // FI_ALREADYINIT is no failure here: the call still gives a handle to the existing index
    // record, and that handle has to be detached as well.
    EXPECT_EQ(FiOpenIndex(a.area, 1, 0, a.keys.units.data(), 2, &same), FI_ALREADYINIT);
    EXPECT_EQ(same->record, a.h->record);
    FI_HANDLE* attached = nullptr;
    EXPECT_EQ(FiAttachIndex(a.area, 9, a.keys.units.data(), &attached), FI_ENOTFOUND);
    EXPECT_EQ(FiAttachIndex(a.area, 1, a.keys.units.data(), &attached), FI_OK);
    EXPECT_EQ(FiDetachIndex(attached), FI_OK);
    EXPECT_EQ(FiDetachIndex(attached), FI_EINVARG);
    FI_HANDLE* shared = nullptr;
    EXPECT_EQ(FiOpenIndex(a.area, 2, FI_OPEN_SHARED, a.keys.units.data(), 2, &shared), FI_OK);
    EXPECT_EQ(reinterpret_cast<char*>(shared) - static_cast<char*>(a.area), 56);
    a.insert(u"AB");
    a.insert(u"AC");
    // The copy, made before the close, still names the closed index and so shows that a second
    // close no longer finds it.
    FI_HANDLE copy = *a.h;
    EXPECT_EQ(FiCloseIndex(a.h), FI_OK);
    EXPECT_EQ(FiCloseIndex(&copy), FI_ENOTFOUND);
    FI_STATS st;
    // The indexes of an area share its pools. Seen through index 2, closing index 1 has returned
    // its two key records and its node, so all 8 keys are free.
    EXPECT_EQ(FiAnalyze(shared, &st), FI_OK);
    EXPECT_EQ(st.freeKeys, 8);
    EXPECT_EQ(st.nodesInUse, 0);
    EXPECT_EQ(FiCloseIndex(shared), FI_OK);
    EXPECT_EQ(FiDetachIndex(same), FI_OK);
    EXPECT_EQ(FiCloseIndex(nullptr), FI_EINVARG);
    EXPECT_EQ(FiOpenIndex(nullptr, 1, 0, nullptr, 2, &same), FI_EINVARG);
    int out = 0;
    EXPECT_EQ(FiGetPstat(&out), FI_ENOTIMPL);
    EXPECT_EQ(out, -1);
}

TEST(SearchTree, InitRules) {
    std::vector<int64_t> mem(FiGetAdmSize(2, 4, 2, 0) / 8 + 1);
    void* area = nullptr;
    // Three refusals: a maximum of one key, flag value 1, and an address that is not a multiple of
    // 8. They leave the memory unclaimed, since the first good call returns FI_OK and not
    // FI_ALREADYINIT.
    EXPECT_EQ(FiInit(mem.data(), u"N", 0, 2, 1, 2, u'*', u'#', &area), FI_EINVARG);
    EXPECT_EQ(FiInit(mem.data(), u"N", 1, 2, 4, 2, u'*', u'#', &area), FI_EINVARG);
    EXPECT_EQ(FiInit(reinterpret_cast<char*>(mem.data()) + 4, u"N", 0, 2, 4, 2, u'*', u'#', &area),
              FI_EINVARG);
    EXPECT_EQ(FiInit(mem.data(), u"N", 0, 2, 4, 2, u'*', u'#', &area), FI_OK);
    EXPECT_EQ(FiInit(mem.data(), u"N", 0, 2, 4, 2, u'*', u'#', &area), FI_ALREADYINIT);
    EXPECT_EQ(FiDestroy(area), FI_OK);
    EXPECT_EQ(FiInit(mem.data(), u"N", 0, 2, 4, 2, u'*', u'#', &area), FI_OK);
    // The header, three pools and a stack of 16 bytes a key.
    EXPECT_EQ(FiGetAdmSize(1, 2, 2, 0), 32992u + 40 + 216 + 112 + 32);
    // 999 keys get a node each, 1000 keys get 1000 x 0.6 = 600, and flag value 2 restores the full
    // number.
    EXPECT_EQ(FiIGetMaxNodes(999, 0), 999);
    EXPECT_EQ(FiIGetMaxNodes(1000, 0), 600);
    EXPECT_EQ(FiIGetMaxNodes(1000, 2), 1000);
}

// The area's name is cut or padded with blanks to 16 units; a second FiInit of the same 16 units finds it.
TEST(SearchTree, InitNames) {
    // The first FiInit uses name, after which the memory must begin with stored; the second uses
    // other on the same memory. Where the two names differ within 16 units, it finds no area of
    // its own and sets the memory up anew with FI_OK.
    struct Case {
        const char* label;
        std::u16string name, stored, other;
        int otherRc;
    };
    const Case cases[] = {
        {"short", u"N", u"N               ", u"N ", FI_ALREADYINIT},
        {"fifteen", u"ABCDEFGHIJKLMNO", u"ABCDEFGHIJKLMNO ", u"ABCDEFGHIJKLMNP", FI_OK},
        {"sixteen", u"ABCDEFGHIJKLMNOP", u"ABCDEFGHIJKLMNOP", u"ABCDEFGHIJKLMNOQ", FI_OK},
        {"longer", u"ABCDEFGHIJKLMNOPQR", u"ABCDEFGHIJKLMNOP", u"ABCDEFGHIJKLMNOPXY", FI_ALREADYINIT},
        {"otherLong", u"ABCDEFGHIJKLMNOPQR", u"ABCDEFGHIJKLMNOP", u"ZBCDEFGHIJKLMNOPQR", FI_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Fresh zeroed memory for each case, so that the first FiInit cannot meet the area of the
        // case before.
        std::vector<int64_t> mem(FiGetAdmSize(2, 4, 2, 0) / 8 + 1);
        void* area = nullptr;
        ASSERT_EQ(FiInit(mem.data(), c.name.c_str(), 0, 2, 4, 2, u'*', u'#', &area), FI_OK);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(mem.data()), 16), c.stored);
        EXPECT_EQ(FiInit(mem.data(), c.other.c_str(), 0, 2, 4, 2, u'*', u'#', &area), c.otherRc);
    }
}

// An exhausted pool gives 2 and leaves the tree, its counts and its free lists as they were.
TEST(SearchTree, InsertWithAPoolExhausted) {
    struct Case {
        const char* label;
        int maxKeys;
    };
    // Two keys fill the key records; a thousand keys get only 600 nodes, too few for a binary tree of them.
    for (const Case& c : {Case{"keyRecords", 2}, Case{"nodes", 1000}}) {
        SCOPED_TRACE(c.label);
        // Ten characters of two kinds make 1024 different keys, more than either case can hold. A
        // binary tree of n keys has n - 1 nodes, so 600 nodes serve 601 keys and the 602nd is
        // refused.
        const int len = 10;
        Area a(c.maxKeys, len);
        std::vector<std::pair<std::u16string, int>> stored;
        int rc = FI_OK;
        for (int i = 0; rc == FI_OK; ++i) {
            std::u16string k(len, u'0');
            // Bit b of i becomes character b: i = 6 gives 0110000000. No key repeats, so
            // FI_EEXISTS cannot end the loop.
            for (int b = 0; b < len; ++b)
                if (i >> b & 1) k[size_t(b)] = u'1';
            // Taken before each insertion, as the failing one is not known beforehand.
            FI_STATS before;
            ASSERT_EQ(FiAnalyze(a.h, &before), FI_OK);
            int rec = 0;
            rc = a.insert(k, &rec);
            if (rc == FI_OK) {
                stored.push_back({k, rec});
                continue;
            }
            EXPECT_EQ(rc, FI_ENOMEM);
            FI_STATS after;
            ASSERT_EQ(FiAnalyze(a.h, &after), FI_OK);
            EXPECT_EQ(after.treeKeys, before.treeKeys);
            EXPECT_EQ(after.freeKeys, before.freeKeys);
            EXPECT_EQ(after.freeNodes, before.freeNodes);
            EXPECT_EQ(after.treeNodes, before.treeNodes);
            // The failure must come from the pool the case is about: key records with 2 keys,
            // nodes with 1000.
            EXPECT_EQ(c.maxKeys == 2 ? after.freeKeys : after.freeNodes, 0);
            // The refused key must not stay half linked in the tree.
            EXPECT_EQ(FiFindExact(a.h, a.keys.add(k), &rec), FI_ENOTFOUND);
        }
        EXPECT_GE(int(stored.size()), 2);
        for (const auto& [k, rec] : stored) {
            int found = 0;
            ASSERT_EQ(FiFindExact(a.h, a.keys.add(k), &found), FI_OK);
            EXPECT_EQ(found, rec);
        }
    }
}

TEST(SearchTree, OpenIndexOutOfRecordsOrHandles) {
    std::vector<int64_t> mem(FiGetAdmSize(1, 4, 2, 0) / 8 + 1);
    Keys keys;
    void* area = nullptr;
    ASSERT_EQ(FiInit(mem.data(), u"SMALL", 0, 1, 4, 2, u'*', u'#', &area), FI_OK);
    FI_HANDLE* h = nullptr;
    ASSERT_EQ(FiOpenIndex(area, 1, FI_OPEN_SHARED, keys.units.data(), 2, &h), FI_OK);
    // Detaching gives up the handle but not the index, whose record stays taken, so index 2 finds
    // none free.
    ASSERT_EQ(FiDetachIndex(h), FI_OK);
    // No index record left: 2, and the handle taken for it is free again.
    FI_HANDLE* other = nullptr;
    EXPECT_EQ(FiOpenIndex(area, 2, FI_OPEN_SHARED, keys.units.data(), 2, &other), FI_ENOMEM);
    EXPECT_EQ(FiAttachIndex(area, 2, keys.units.data(), &other), FI_ENOTFOUND);
    std::vector<FI_HANDLE*> handles;
    int rc = FI_OK;
    // Each open of the existing index takes another handle. The size limit ends the loop after
    // 1025 handles should no refusal come.
    while (handles.size() <= 1024 &&
           (rc = FiOpenIndex(area, 1, FI_OPEN_SHARED, keys.units.data(), 2, &h)) == FI_ALREADYINIT)
        handles.push_back(h);
    EXPECT_EQ(rc, FI_ENOMEM);
    // Had the failed open of index 2 kept its handle, there would be 1023 here.
    ASSERT_EQ(handles.size(), 1024u);
    EXPECT_EQ(reinterpret_cast<char*>(handles[0]) - static_cast<char*>(area), 56);
    for (FI_HANDLE* each : handles) EXPECT_EQ(FiDetachIndex(each), FI_OK);
}

TEST(SearchTree, RandomKeysAgainstASet) {
    // Three letters in four places make 81 keys, so 300 records cannot run out and duplicates come
    // often.
    const int n = 300, len = 4;
    Area a(n, len, u'*', u'#', FI_FLAG_ALL_NODES);
    std::mt19937 rng(2111);
    // model tells whether a key should be present, stored keeps the record number that FiRemove
    // needs. Both must change together.
    std::set<std::u16string> model;
    std::vector<std::pair<std::u16string, int>> stored;
    for (int i = 0; i < 2000; ++i) {
        std::u16string k(len, u'a');
        for (auto& c : k) c = u'a' + rng() % 3;
        int rec = 0;
        if (rng() % 3 == 0 && !stored.empty()) {
            size_t pick = rng() % stored.size();
            ASSERT_EQ(FiRemove(a.h, stored[pick].second), FI_OK);
            model.erase(stored[pick].first);
            stored.erase(stored.begin() + long(pick));
            // Skips the analysis below; the next insertion step checks the tree this removal left.
            continue;
        }
        int rc = a.insert(k, &rec);
        if (model.count(k)) {
            ASSERT_EQ(rc, FI_EEXISTS);
        } else if (rc == FI_OK) {
            model.insert(k);
            stored.push_back({k, rec});
        }
        FI_STATS st;
        // Analysing at each insertion step reports damage near the step that caused it, not at
        // some later lookup.
        ASSERT_EQ(FiAnalyze(a.h, &st), FI_OK) << i;
        ASSERT_EQ(st.treeKeys, int(model.size()));
    }
    for (const auto& [k, rec] : stored) {
        int found = 0;
        ASSERT_EQ(FiFindExact(a.h, a.keys.add(k), &found), FI_OK);
        EXPECT_EQ(found, rec);
    }
    // Wildcard searches in small result batches give exactly the matching keys.
    for (int i = 0; i < 200; ++i) {
        std::u16string pattern(len, u'*');
        for (auto& c : pattern)
            if (rng() % 2) c = u'a' + rng() % 3;
        std::set<std::u16string> want;
        for (const auto& k : model) {
            bool m = true;
            // The expected matches are worked out without the index: a*b* matches acba, since
            // places 0 and 2 agree.
            for (int j = 0; j < len; ++j) m = m && (pattern[j] == u'*' || pattern[j] == k[j]);
            if (m) want.insert(k);
        }
        std::set<std::u16string> got;
        const VUN_UTF16* p = a.keys.add(pattern);
        int results[3], found = 0, state = -1;
        do {
            ASSERT_EQ(FiFind(a.h, p, 3, results, &found, &state), FI_OK);
            // Entries from found onwards do not belong to this batch and may be left from an
            // earlier one.
            for (int r = 0; r < found; ++r) got.insert(a.keyOf(results[r], len));
        } while (state == 1);
        EXPECT_EQ(got, want);
    }
}

TEST(ListIndex, InsertFindRemoveDisplay) {
    std::vector<int64_t> mem(FiLGetAdmSize(3, 2) / 8 + 1);
    Keys keys;
    void* list = nullptr;
    ASSERT_EQ(FiLInit(mem.data(), keys.units.data(), 3, 2, u'*', u'?', &list), FI_OK);
    int rec = 0;
    EXPECT_EQ(FiLRemove(list, 0), FI_ERROR);
    EXPECT_EQ(FiLFind(list, keys.add(u"AB"), &rec), FI_ENOTFOUND);
    int ab, star;
    ASSERT_EQ(FiLInsert(list, keys.add(u"AB"), keys.units.data(), &ab), FI_OK);
    ASSERT_EQ(FiLInsert(list, keys.add(u"C*"), keys.units.data(), &star), FI_OK);
    ASSERT_EQ(FiLInsert(list, keys.add(u"AB"), keys.units.data(), &rec), FI_OK);  // equal keys are kept
    // The list was made for three keys, and the repeated AB took the last place.
    EXPECT_EQ(FiLInsert(list, keys.add(u"ZZ"), keys.units.data(), &rec), FI_ENOMEM);
    EXPECT_EQ(FiLFind(list, keys.add(u"CQ"), &rec), FI_OK);
    EXPECT_EQ(rec, star);
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    FiLDisplay(list, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, size), "PTL: 3 keys.\n#  0  AB\n#  1  C*\n#  2  AB\n");
    std::free(buf);
    EXPECT_EQ(FiLRemove(list, star), FI_OK);
    EXPECT_EQ(FiLFind(list, keys.add(u"CQ"), &rec), FI_ENOTFOUND);
    EXPECT_EQ(FiLDestroy(), FI_OK);
}

}  // namespace
