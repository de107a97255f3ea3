// Environment access against glibc's own environment, and the parameter
// lookup on top of it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/u16env.h"
#include "runtime/u16trace.h"
#include "runtime/vunparam.h"
#include "support/trace_capture.h"

// Drives the UTF-16 environment calls and the parameter lookup against the process's real
// environment, with glibc's setenv and getenv as the reference. Values go in on one side and are
// read back on the other, so both the conversion and the shared storage are checked. Several tests
// compare returned pointers and not only text, because the copies handed out are meant to be
// reused. State such as the putenv table and the argument store lasts for the whole process, so
// tests that need it untouched run in a child and report through its exit status.
extern char** environ;

namespace {

using U16 = std::u16string;

// Each byte becomes one unit, with no UTF-8 decoding, so this is right only for ASCII. Text beyond
// ASCII is written as u"" literals instead.
U16 widen(const std::string& s) { return U16(s.begin(), s.end()); }

TEST(Getenv, NamesValuesAndErrors) {
    vuntest::TraceCapture quiet(U16_TRACE_NONE);
    // The limit is 255 bytes for the name. Both variables really exist, so a null result for the
    // 256-byte name can't be mistaken for an unset variable.
    std::string name255(255, 'N'), name256(256, 'N');
    setenv(name255.c_str(), "long", 1);
    setenv(name256.c_str(), "longer", 1);
    setenv("VUN_ENV_EMPTY", "", 1);
    // 0xC3 starts a two-byte character, but "(" is no continuation byte, so the value exists and
    // still can't be converted. errno tells this case from an unset name.
    setenv("VUN_ENV_BAD", "\xC3(", 1);
    setenv("VUN_ENV_TEXT", "\xC3\xA4\xF0\x9F\x98\x80", 1);
    unsetenv("VUN_ENV_UNSET");

    const VUN_UTF16* v = getenvU16(widen(name255).c_str());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(U16(v), u"long");
    errno = 0;
    EXPECT_EQ(getenvU16(widen(name256).c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // 254 units and a two-byte character: 256 bytes, too long, not cut short
    U16 cut = U16(254, u'N') + u"\u00E4";
    errno = 0;
    EXPECT_EQ(getenvU16(cut.c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);

    EXPECT_EQ(getenvU16(u"VUN_ENV_UNSET"), nullptr);
    EXPECT_EQ(getenvU16(nullptr), nullptr);
    const VUN_UTF16* e1 = getenvU16(u"VUN_ENV_EMPTY");
    ASSERT_NE(e1, nullptr);
    EXPECT_EQ(e1[0], 0);
    EXPECT_EQ(getenvU16(u"VUN_ENV_EMPTY"), e1);
    setenv("VUN_ENV_EMPTY2", "", 1);  // every empty value is the one constant
    EXPECT_EQ(getenvU16(u"VUN_ENV_EMPTY2"), e1);
    unsetenv("VUN_ENV_EMPTY2");
    // The lookup turns each "/" into "_", reads VUN_ENV_EMPTY and gives back the very pointer
    // getenvU16 gives.
    EXPECT_EQ(getenvU16(u"VUN_ENV_EMPTY"), vungparam(u"VUN/ENV/EMPTY"));
    errno = 0;
    EXPECT_EQ(getenvU16(u"VUN_ENV_BAD"), nullptr);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(U16(getenvU16(u"VUN_ENV_TEXT")), u"\u00E4\U0001F600");

    unsetenv(name255.c_str());
    unsetenv(name256.c_str());
}

TEST(Getenv, CopiesStayValidAcrossReadsAndChanges) {
    // Far more distinct values than the old 128-slot table; every pointer
    // handed out must still read its value (AddressSanitizer checks the rest).
    std::vector<std::pair<const VUN_UTF16*, U16>> seen;
    for (int i = 0; i < 300; ++i) {
        std::string value = "value-" + std::to_string(i);
        setenv("VUN_ENV_CHANGING", value.c_str(), 1);
        const VUN_UTF16* v = getenvU16(u"VUN_ENV_CHANGING");
        ASSERT_NE(v, nullptr);
        seen.emplace_back(v, widen(value));
        EXPECT_EQ(getenvU16(u"VUN_ENV_CHANGING"), v);  // unchanged value: the same copy
    }
    // Checked only after all 300 changes, so that the earliest pointers have outlived every later
    // read and setenv.
    for (const auto& [p, want] : seen) EXPECT_EQ(U16(p), want);
    setenv("VUN_ENV_CHANGING", "value-7", 1);
    // Going back to an earlier value finds the copy made for it then, so a value that returns
    // doesn't take a new one.
    EXPECT_EQ(getenvU16(u"VUN_ENV_CHANGING"), seen[7].first);
    unsetenv("VUN_ENV_CHANGING");
}

TEST(Putenv, SetsTheRealEnvironment) {
    struct Case {
        U16 assignment;
        const char* name;
        const char* bytes;  // what glibc's getenv sees
    } cases[] = {
        {u"VUN_PUT_A=1", "VUN_PUT_A", "1"},
        {u"VUN_PUT_A=2", "VUN_PUT_A", "2"},
        {u"VUN_PUT_U=\u00E4\U0001F600", "VUN_PUT_U", "\xC3\xA4\xF0\x9F\x98\x80"},
        {u"VUN_PUT_E=", "VUN_PUT_E", ""},
    };
    // The order matters for the first two cases: the second must replace the value the first one
    // set.
    for (const auto& c : cases) {
        EXPECT_EQ(putenvU16(c.assignment.c_str()), 0);
        ASSERT_NE(getenv(c.name), nullptr);
        EXPECT_STREQ(getenv(c.name), c.bytes);
        std::string want = c.bytes;
        const VUN_UTF16* back = getenvU16(widen(c.name).c_str());
        ASSERT_NE(back, nullptr);
        // Only emptiness is compared here; the full bytes were already checked through getenv
        // above.
        EXPECT_EQ(back[0] == 0, want.empty());
    }
    errno = 0;
    EXPECT_EQ(putenvU16(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Putenv, ManySetsKeepLiveStringsAndFreeReplacedOnes) {
    // Over 128 distinct variables (the table grows) and many replacements of
    // one variable (the table cleans); every live string must stay intact.
    vuntest::TraceCapture cap(U16_TRACE_HIGH);
    // Each round adds one lasting variable and replaces VUN_SAME, which makes 400 sets but only
    // 201 live strings at the end.
    for (int i = 0; i < 200; ++i) {
        U16 a = widen("VUN_MANY_" + std::to_string(i) + "=" + std::to_string(i));
        ASSERT_EQ(putenvU16(a.c_str()), 0);
        U16 b = widen("VUN_SAME=" + std::to_string(i));
        ASSERT_EQ(putenvU16(b.c_str()), 0);
    }
    for (int i = 0; i < 200; ++i) {
        std::string name = "VUN_MANY_" + std::to_string(i);
        ASSERT_NE(getenv(name.c_str()), nullptr);
        EXPECT_EQ(std::string(getenv(name.c_str())), std::to_string(i));
    }
    EXPECT_STREQ(getenv("VUN_SAME"), "199");
    // A lower bound and not an exact count, since earlier tests in the same process may already
    // have filled part of the table.
    EXPECT_GE(cap.count("Entering cleanup_putenv_table(). \nAllocated table lines = "), 1);
    EXPECT_GE(cap.count("Enlarging table to "), 1);
    for (int i = 0; i < 200; ++i) unsetenv(("VUN_MANY_" + std::to_string(i)).c_str());
}

TEST(Putenv, TableGrowsWhenFewerThan24SlotsStayFree) {
    // In a fresh process: 128 sets fill the table, the 129th cleans it. With
    // 104 strings still in the environment 24 slots stay free; with 105 the
    // table grows by 128.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int live : {104, 105}) {
        // The child starts the test program anew, so its table holds nothing from other tests. The
        // checks are gathered in one flag because only the exit status reaches the parent.
        EXPECT_EXIT(
            {
                vuntest::TraceCapture cap(U16_TRACE_HIGH);
                for (int i = 0; i < 128; ++i) {
                    // With live = 104, i from 0 to 102 sets 103 separate names and the other 25
                    // rounds all set VUN_T_R, of which one string survives: 103 + 1 = 104. With
                    // 105 it is 104 names and 24 rounds.
                    std::string a =
                        i < live - 1 ? "VUN_T_" + std::to_string(i) + "=1" : "VUN_T_R=" + std::to_string(i);
                    putenvU16(widen(a).c_str());
                }
                bool ok = cap.count("Entering cleanup_putenv_table(). ") == 0;
                putenvU16(u"VUN_T_LAST=1");
                ok = ok &&
                     cap.count("Entering cleanup_putenv_table(). \nAllocated table lines = 128\n") == 1 &&
                     cap.count("Entries after shrinking: " + std::to_string(live) + "\n") == 1 &&
                     cap.count("Enlarging table to 256\n") == (live == 105 ? 1 : 0);
                _exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << live;
    }
}

TEST(Environment, ReadsAndWritesFromEightThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                // The remainder by 7 keeps every value to one digit, which the size check below
                // relies on.
                U16 set = widen("VUN_THR_" + std::to_string(t) + "=" + std::to_string(i % 7));
                EXPECT_EQ(putenvU16(set.c_str()), 0);
                // Each thread writes its own variable and reads its neighbour's, thread 7 reading
                // that of thread 0, so reads meet writes from another thread. Null is allowed, as
                // the neighbour may not have set its variable yet.
                const VUN_UTF16* v = getenvU16(widen("VUN_THR_" + std::to_string((t + 1) % 8)).c_str());
                if (v) {
                    EXPECT_LE(U16(v).size(), 1u);
                }
            }
        });
    for (auto& th : threads) th.join();
}

TEST(Vunparam, LookupAndStubs) {
    setenv("a_b_c", "abc", 1);
    EXPECT_EQ(U16(vungparam(u"a/b/c")), u"abc");
    EXPECT_EQ(vungparam(nullptr), nullptr);
    unsetenv("vun_unset_param");
    EXPECT_EQ(vungparam(u"vun/unset/param"), nullptr);
    // 99 units are looked up; a longer name would be cut to another variable
    std::string n99(99, 'p');
    setenv(n99.c_str(), "99", 1);
    EXPECT_EQ(U16(vungparam(widen(n99).c_str())), u"99");
    EXPECT_EQ(vungparam(widen(n99 + "q").c_str()), nullptr);
    unsetenv(n99.c_str());
    unsetenv("a_b_c");

    EXPECT_EQ(vungdefparam(u"a/b"), nullptr);
    void* p[10];
    // The bytes start at 9 and the pointers at a non-null address, so the zeros and nulls expected
    // below must have been written by the call.
    unsigned char b6 = 9, b11 = 9;
    for (auto& x : p) x = &b6;
    vungfparam(u"x", &p[0], &p[1], &p[2], &p[3], &p[4], &b6, &p[5], &p[6], &p[7], &p[8], &b11, &p[9]);
    for (auto* x : p) EXPECT_EQ(x, nullptr);
    EXPECT_EQ(b6, 0);
    EXPECT_EQ(b11, 0);
    // Every output is optional; the call must get through with all of them null.
    vungfparam(u"x", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
               nullptr, nullptr);
    EXPECT_EQ(is_vunparam_initialized(), 1);
    EXPECT_EQ(vunparam_get_parameter_origin(u"x"), -1);
    EXPECT_EQ(vungnparam(nullptr, nullptr, nullptr), 0);
}

TEST(Vunparam, SystemNumber) {
    struct Case {
        const char* value;  // nullptr: unset
        VUN_UTF16 a, b;
    } cases[] = {
        {nullptr, u'0', u'0'}, {"", u'0', u'0'}, {"42", u'4', u'2'}, {"7", u'7', 0}, {"123", u'1', u'2'}};
    for (const auto& c : cases) {
        if (c.value)
            setenv("VUNSYSTEM", c.value, 1);
        else
            unsetenv("VUNSYSTEM");
        // The marks show how much is written: at most two units, with the third left alone. "123"
        // is cut to "12" and gets no terminator, while "7" is followed by a zero. Unset and empty
        // both give "00".
        VUN_UTF16 buf[3] = {u'#', u'#', u'#'};
        vunsystem(buf);
        EXPECT_EQ(buf[0], c.a);
        EXPECT_EQ(buf[1], c.b);
        EXPECT_EQ(buf[2], u'#');
    }
    vunsystem(nullptr);
    unsetenv("VUNSYSTEM");
}

// Works only once per process, because the default argument vector can be seen only before the
// first vunargv. The store keeps the caller's pointer and not a copy, as argv == mine shows, so
// the vector and its string are static to outlive the call.
bool argumentStoreWorks() {
    int argc = 0;
    VUN_UTF16** argv = nullptr;
    vunargrem(&argc, &argv);
    bool ok = argc == 1 && U16(argv[0]) == u"$0_unknown" && argv[1] == nullptr;
    vunargrem(nullptr, nullptr);
    static VUN_UTF16 a0[] = u"prog";
    static VUN_UTF16* mine[] = {a0, nullptr};
    vunargv(1, mine);
    vunargrem(&argc, &argv);
    return ok && argc == 1 && argv == mine;
}

TEST(Vunparam, ArgumentStore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // before any vunargv
    EXPECT_EXIT(_exit(argumentStoreWorks() ? 0 : 1), testing::ExitedWithCode(0), "");
}

// "/usr/x", the separator and "y" take 6 + 1 + 1 = 8 units, so size 9 just holds them with the
// terminator and size 8 fails. Only the platform "VUNonNT" among these cases gives a backslash.
TEST(Vunparam, ComposeDsSpec) {
    struct Case {
        const VUN_UTF16* platform;
        int size;
        int rc;
        U16 out;
    } cases[] = {
        {u"VUNonNT", 20, 0, u"/usr/x\\y"},
        {nullptr, 20, 0, u"/usr/x/y"},
        {u"other", 9, 0, u"/usr/x/y"},
        {nullptr, 8, -1, u""},  // the three lengths, no room for the terminator
    };
    for (const auto& c : cases) {
        // The leading mark proves that the call with too little room empties the buffer, unlike
        // the calls with a missing argument or size 0 below.
        VUN_UTF16 out[32] = {u'#'};
        EXPECT_EQ(ComposeDsSpec(u"/usr/x", u"y", c.platform, out, c.size), c.rc);
        EXPECT_EQ(U16(out), c.out);
    }
    VUN_UTF16 out[4] = {u'#', 0};
    EXPECT_EQ(ComposeDsSpec(nullptr, u"y", nullptr, out, 4), -1);
    EXPECT_EQ(ComposeDsSpec(u"d", u"y", nullptr, out, 0), -1);
    EXPECT_EQ(out[0], u'#');  // untouched when an argument is missing
}

}  // namespace
