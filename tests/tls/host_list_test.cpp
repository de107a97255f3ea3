// Host lists (the client SNI block list) and the text utilities of the
// layer's traces, with Base64 and PEM checked against OpenSSL.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "process/dptrc.h"
#include "session_support.h"
#include "tls/tls_host_list.h"
#include "tls/tls_internal.h"
#include "tls_test_support.h"
#include "vuncrypto_support.h"

using tlstest::LayerTrace;
using tlstest::Narrow;
using tlstest::Unprefixed;

namespace {

// Checks how host lists are built, replaced, matched and limited, then the helpers that format
// times, append text, encode Base64, dump certificates and split durations. Entries copies a list
// into strings by stored length, so that content and order are compared together, and gives an
// empty vector for a null list. B64 does the like for the encoder and also checks the predicted
// length. Expected values are fixed texts or come from the openssl program. The tests for the
// entry limit and TZ put those process-wide settings back at their end, while the entry-level test
// changes its trace settings in a child process.
std::vector<std::string> Entries(const SSSL_HOST_LIST* list) {
    std::vector<std::string> out;
    if (list == nullptr) return out;
    for (size_t i = 0; i < list->entries.size(); ++i)
        out.emplace_back(list->Text(i), list->entries[i].length);
    return out;
}

// A text is split at commas, trimmed of blanks and tabs at both ends and lowercased; blanks inside
// a name stay, as in "my host". Pieces that are empty, repeated or hold two '*' are dropped
// without an error. In the first case "A.B.C " becomes "a.b.c", which is already held, so two
// entries remain.
TEST(TlsHostList, BuildsEntriesFromText) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        V want;
    } cases[] = {
        {"a.b.c,A.B.C ,*.d", V{"a.b.c", "*.d"}},
        {"x**y,*a*", V{}},
        {"  h1.b.c   ,my host,\t x", V{"h1.b.c", "my host", "x"}},
        {",,, \t ,", V{}},
        {"Web*,WEB*,*", V{"web*", "*"}},
        {"a.b\t\t, c.d \t", V{"a.b", "c.d"}},                 // trailing tabs dropped too
        {"a.b.c,A.B,a.b.c.d", V{"a.b.c", "a.b", "a.b.c.d"}},  // a duplicate has the same length
    };
    for (const Case& c : cases) {
        SSSL_HOST_LIST* list = nullptr;
        ASSERT_EQ(VunISSLHostListAddEntries(c.text, 0, &list), 0);
        // A list is made even when the text gives no entry, as with "x**y,*a*".
        ASSERT_NE(list, nullptr) << c.text;
        EXPECT_EQ(Entries(list), c.want) << c.text;
        for (size_t i = 0; i < list->entries.size(); ++i) {
            const std::string e = Entries(list)[i];
            const size_t star = e.find('*');
            // The stored wildcard is the index of the '*', or -1 for a plain name: 0 for "*.d" and
            // 3 for "web*".
            EXPECT_EQ(list->entries[i].wildcard, star == std::string::npos ? -1 : static_cast<int>(star))
                << e;
        }
        VunISSLFreeHostList(&list);
        EXPECT_EQ(list, nullptr);
    }
}

// The same list pointer runs through all the steps, so each expectation depends on what the step
// before it left behind.
TEST(TlsHostList, AddsReplacesAndEmpties) {
    SSSL_HOST_LIST* list = nullptr;
    ASSERT_EQ(VunISSLHostListAddEntries("a.b", 0, &list), 0);
    // The new text is also compared with entries already held: "A.B" repeats "a.b" from the call
    // before, and only "c.d" is added.
    ASSERT_EQ(VunISSLHostListAddEntries("c.d,A.B", 0, &list), 0);
    EXPECT_EQ(Entries(list), (std::vector<std::string>{"a.b", "c.d"}));
    // Only separators added to a list: the list stays as it was.
    ASSERT_EQ(VunISSLHostListAddEntries(", \t,", 0, &list), 0);
    EXPECT_EQ(Entries(list), (std::vector<std::string>{"a.b", "c.d"}));
    ASSERT_EQ(VunISSLHostListAddEntries("e.f", 1, &list), 0);
    EXPECT_EQ(Entries(list), (std::vector<std::string>{"e.f"}));
    VunISSLFreeHostList(&list);
    ASSERT_EQ(VunISSLHostListAddEntries("e.f", 1, &list), 0);  // replacing no list makes one
    EXPECT_EQ(Entries(list), (std::vector<std::string>{"e.f"}));
    // Only separators with replace: a record that matches nothing.
    ASSERT_EQ(VunISSLHostListAddEntries(" , \t", 1, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->entries.empty());
    // The matcher returns 0 for a match and 1 for none. A length of 0 means that the host runs to
    // its terminator.
    EXPECT_EQ(VunISSLMatchHostList("e.f", 0, &list), 1);
    // An empty text removes the list whatever replace says.
    ASSERT_EQ(VunISSLHostListAddEntries("", 0, &list), 0);
    EXPECT_EQ(list, nullptr);
    ASSERT_EQ(VunISSLHostListAddEntries("x", 0, &list), 0);
    ASSERT_EQ(VunISSLHostListAddEntries(nullptr, 1, &list), 0);
    EXPECT_EQ(list, nullptr);
    // Freeing accepts both a pointer to a null list and a null pointer.
    VunISSLFreeHostList(&list);
    VunISSLFreeHostList(nullptr);
}

// The '*' stands for one or more characters, so ".d" fails against "*.d", "web" against "web*" and
// "prepost" against "pre*post". It may span dots, as "a.b.d" and "pre.x.post" show. A plain entry
// must match the whole host, which is why "a.b.cd" does not match "a.b.c".
TEST(TlsHostList, MatchesCaseInsensitivelyWithOneWildcard) {
    SSSL_HOST_LIST* list = nullptr;
    ASSERT_EQ(VunISSLHostListAddEntries("*.d,web*,a.b.c,pre*post", 0, &list), 0);
    struct Case {
        const char* host;
        int want;
    } cases[] = {
        {"a.d", 0},     {"a.b.d", 0},    {".d", 1},         {"d", 1},      {"web1", 0},  {"webserver", 0},
        {"web", 1},     {"A.B.C", 0},    {"a.b.c", 0},      {"a.b.cd", 1}, {"WEB2", 0},  {"X.D", 0},
        {"prepost", 1}, {"pre-post", 0}, {"pre.x.post", 0}, {"", 1},       {"other", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(VunISSLMatchHostList(c.host, 0, &list), c.want) << c.host;
    // A counted host: only its first bytes count.
    EXPECT_EQ(VunISSLMatchHostList("a.b.c.junk", 5, &list), 0);
    EXPECT_EQ(VunISSLMatchHostList(nullptr, 0, &list), 1);
    VunISSLFreeHostList(&list);
    // The free above left a null list, and matching against that gives 1, not an error.
    EXPECT_EQ(VunISSLMatchHostList("a.d", 0, &list), 1);

    ASSERT_EQ(VunISSLHostListAddEntries("*", 0, &list), 0);
    EXPECT_EQ(VunISSLMatchHostList("x", 0, &list), 0);
    EXPECT_EQ(VunISSLMatchHostList("any.host.at.all", 0, &list), 0);
    // Even a lone '*' needs one character, so the empty host stays unmatched.
    EXPECT_EQ(VunISSLMatchHostList("", 0, &list), 1);
    VunISSLFreeHostList(&list);
}

// The limit applies to the entries held plus the candidates in the text. With a limit of 3, two
// held and one new are accepted, and one more is refused. A refused call must leave the list
// untouched, also when it was to replace it: the four names exceed the limit on their own, and the
// old three entries must survive.
TEST(TlsHostList, RefusesEntriesBeyondTheLimitAndKeepsTheList) {
    const size_t saved = sssl_host_list_max_entries;
    sssl_host_list_max_entries = 3;
    SSSL_HOST_LIST* list = nullptr;
    ASSERT_EQ(VunISSLHostListAddEntries("a,b", 0, &list), 0);
    EXPECT_EQ(VunISSLHostListAddEntries("c", 0, &list), 0);  // at the limit
    EXPECT_EQ(VunISSLHostListAddEntries("d", 0, &list), SSSLERR_OUT_OF_MEMORY);
    EXPECT_EQ(Entries(list), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(VunISSLHostListAddEntries("a,b,c,d", 1, &list), SSSLERR_OUT_OF_MEMORY);
    EXPECT_EQ(Entries(list), (std::vector<std::string>{"a", "b", "c"}));
    VunISSLFreeHostList(&list);
    // The original limit has to be back before the next part, which tests it with a text built to
    // its exact size.
    sssl_host_list_max_entries = saved;

    // The real limit, the largest capacity of 24 bits that is a multiple of
    // 16: candidates count, so a text of one name repeated reaches it cheaply.
    const size_t limit = 16777200;
    // The text becomes "a,a,...,a,": names at the even positions, commas at the odd ones. The
    // empty piece after the last comma is not a candidate, otherwise this text would already be
    // one over.
    std::string repeated(2 * limit, ',');
    for (size_t i = 0; i < limit; ++i) repeated[2 * i] = 'a';
    ASSERT_EQ(VunISSLHostListAddEntries(repeated.c_str(), 1, &list), 0);
    EXPECT_EQ(Entries(list), (std::vector<std::string>{"a"}));
    // One more than the limit: the held entry and as many candidates again.
    EXPECT_EQ(VunISSLHostListAddEntries(repeated.c_str(), 0, &list), SSSLERR_OUT_OF_MEMORY);
    EXPECT_EQ(Entries(list), (std::vector<std::string>{"a"}));
    VunISSLFreeHostList(&list);
}

TEST(TlsHostList, TracesEntriesAtLevelFour) {
    SSSL_HOST_LIST* list = nullptr;
    {
        LayerTrace trace(3);
        ASSERT_EQ(VunISSLHostListAddEntries("a,A,x**y", 0, &list), 0);
        EXPECT_EQ(trace.Text().find("hostlist"), std::string::npos);
    }
    // Starting again from no list makes 'a' a new entry once more; if the list were kept, the
    // second run would report it as a duplicate of entry #0.
    VunISSLFreeHostList(&list);
    LayerTrace trace(4);
    ASSERT_EQ(VunISSLHostListAddEntries("a,A,x**y", 0, &list), 0);
    const std::string text = trace.Text();
    EXPECT_NE(text.find("  new hostlist entry #0 'a'"), std::string::npos) << text;
    EXPECT_NE(text.find("  duplicate to hostlist entry #0 'A'"), std::string::npos) << text;
    EXPECT_NE(text.find("  ignoring hostlist entry with two wildcard characters--\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("  BAD entry 'x**y'"), std::string::npos) << text;
    // A new entry's line shows at most 256 bytes of it.
    const std::string long_name(257, 'e');
    ASSERT_EQ(VunISSLHostListAddEntries(long_name.c_str(), 0, &list), 0);
    // The name has 257 bytes and the expected text 256, with the quotes on both sides fixing the
    // count. Its number is #1 because the duplicate and the bad entry before it took none.
    EXPECT_NE(trace.Text().find("  new hostlist entry #1 '" + long_name.substr(1) + "'\n"), std::string::npos)
        << trace.Text();
    VunISSLFreeHostList(&list);
}

// The entries' lines go out at entry level 3 into a component trace: its
// level 2 shows none of them, its level 3 all; the entry level is 2 again
// after each, so a line that follows shows at level 2 and not at level 1.
TEST(TlsHostList, EntryLinesAtEntryLevelThree) {
    struct Row {
        int level;
        bool entries, rest;
    } rows[] = {{1, false, false}, {2, false, true}, {3, true, true}};
    for (const Row& r : rows) {
        const std::string path =
            ::testing::TempDir() + "/tls_hostlist_comp_" + std::to_string(getpid()) + ".trc";
        // The trace file, the component and the level are set for the whole process, so a child
        // makes these changes and hands back the trace text as its summary.
        const auto child = tlstest::RunInChild({}, 4, [&r, &path](std::string* summary) {
            const std::u16string path16(path.begin(), path.end());
            if (CTrcInit(path16.c_str(), 1, 4) == nullptr) return 1;
            TRACE_HANDLE comp = nullptr;
            if (CTrcNewComp(u'h', &comp, nullptr) != 0) return 2;
            CTrcSetParam(comp, CTP_TRACELEVEL, r.level);
            VunSSLSetTraceFile(comp);
            // The layer's own level is 4, so it issues the entry lines in every row; the
            // component's level then decides which of them reach the file.
            ct_level = 4;
            SSSL_HOST_LIST* list = nullptr;
            for (const char* text : {"a", "A", "x**y"}) {
                VunISSLHostListAddEntries(text, 0, &list);
                DpLock();
                DpTrc(comp, u"a line at rest\n");
                DpUnlock();
            }
            VunISSLFreeHostList(&list);
            VunSSLSetTraceFile(nullptr);
            // The trace is read back while its file is still open, so buffered output has to be
            // flushed first.
            std::fflush(nullptr);
            std::ifstream in(path);
            *summary = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return 0;
        });
        std::remove(path.c_str());
        ASSERT_EQ(child.rc, 0) << r.level;
        const std::string& text = child.summary;
        for (const char* line :
             {"  new hostlist entry #0 'a'", "  duplicate to hostlist entry #0 'A'", "  BAD entry 'x**y'"})
            EXPECT_EQ(text.find(line) != std::string::npos, r.entries) << r.level << " " << line << text;
        // One such line follows each of the three texts, hence three or none.
        EXPECT_EQ(tlstest::Occurrences(text, "a line at rest"), r.rest ? 3 : 0) << r.level << text;
    }
}

TEST(TlsTraceTexts, TimeStamp) {
    const char* saved = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const std::string old = saved != nullptr ? saved : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    VUN_UTF16 buffer[64];
    // 2025-01-06 14:03:09 UTC, a Monday.
    EXPECT_EQ(Narrow(VunISSLTimeStampStringU(buffer, 64, 1736172189)), "Mon Jan  6 14:03:09 2025");
    EXPECT_EQ(Narrow(VunISSLTimeStampStringU(buffer, 64, 1766879999)), "Sat Dec 27 23:59:59 2025");
    // 1900 is added to a broken-down year up to 1900, not above it.
    EXPECT_EQ(Narrow(VunISSLTimeStampStringU(buffer, 64, 57749241600)), "Wed Jan  1 00:00:00 3800");
    // This is 365 days after the line above, so the year is 3801. Its broken-down year is 1901,
    // which is above 1900 and is printed as it stands.
    EXPECT_EQ(Narrow(VunISSLTimeStampStringU(buffer, 64, 57780777600)), "Thu Jan  1 00:00:00 1901");
    // Eight units hold seven characters and the terminator.
    EXPECT_EQ(Narrow(VunISSLTimeStampStringU(buffer, 8, 1736172189)), "Mon Jan");
    EXPECT_EQ(VunISSLTimeStampStringU(nullptr, 8, 1), nullptr);
    // Size 0 writes nothing; size 1 only the terminator.
    buffer[0] = u'Q';
    EXPECT_EQ(VunISSLTimeStampStringU(buffer, 0, 1736172189), buffer);
    EXPECT_EQ(buffer[0], u'Q');
    EXPECT_EQ(Narrow(VunISSLTimeStampStringU(buffer, 1, 1736172189)), "");
    // 0 stands for now, not for the epoch.
    const std::string now = Narrow(VunISSLTimeStampStringU(buffer, 64, 0));
    EXPECT_EQ(now.size(), 24u) << now;
    EXPECT_NE(now, "Thu Jan  1 00:00:00 1970");
    // The year starts at index 20 of the 24 characters.
    EXPECT_GT(std::stoi(now.substr(20)), 1970) << now;
    if (saved != nullptr) {
        setenv("TZ", old.c_str(), 1);
    } else {
        // A TZ that was not set must be removed again, since an empty one would select UTC and not
        // the system's default zone.
        unsetenv("TZ");
    }
    tzset();
}

// The arguments are the buffer, its size in units, the offset to write at, the text and a limit,
// where 0 means no limit. The result is the offset of the new terminator, ready to be passed to
// the next append. Text that does not fit is cut: 20 units into a buffer of 10 leave 9 and return
// 9.
TEST(TlsTraceTexts, SafeAppend) {
    const std::u16string twenty(20, u'x');
    VUN_UTF16 dest[10];
    EXPECT_EQ(VunISSLSafeStringAppend(dest, 10, 0, twenty.c_str(), 0), 9u);
    EXPECT_EQ(Narrow(dest), std::string(9, 'x'));
    EXPECT_EQ(VunISSLSafeStringAppend(dest, 10, 2, u"ab", 0), 4u);
    EXPECT_EQ(Narrow(dest), "xxab");
    EXPECT_EQ(VunISSLSafeStringAppend(dest, 10, 4, u"cdef", 3), 6u);  // the limit counts the terminator
    EXPECT_EQ(Narrow(dest), "xxabcd");
    EXPECT_EQ(VunISSLSafeStringAppend(dest, 10, 9, u"z", 0), 9u);  // no room: nothing written
    // The marker in the last unit shows that a call at offset 9 does not even write a terminator.
    dest[9] = u'Q';
    EXPECT_EQ(VunISSLSafeStringAppend(dest, 10, 9, u"z", 0), 9u);
    EXPECT_EQ(dest[9], u'Q');
    EXPECT_EQ(VunISSLSafeStringAppend(dest, 10, 8, u"zz", 0), 9u);  // one unit still fits
    EXPECT_EQ(dest[8], u'z');
    EXPECT_EQ(dest[9], 0);
    VUN_UTF16 two[2];
    EXPECT_EQ(VunISSLSafeStringAppend(two, 2, 0, u"zz", 0), 1u);
    EXPECT_EQ(Narrow(two), "z");
    // A null text returns 9, the last index, and not the offset 3 that was passed. The buffer is
    // unchanged and still ends at the terminator at index 6, before the 'z' at index 8.
    EXPECT_EQ(VunISSLSafeStringAppend(dest, 10, 3, nullptr, 0), 9u);
    EXPECT_EQ(Narrow(dest), "xxabcd");
    // A size of 1 has room for the terminator alone.
    EXPECT_EQ(VunISSLSafeStringAppend(dest, 1, 0, u"z", 0), 0u);
    EXPECT_EQ(VunISSLSafeStringAppend(nullptr, 10, 0, u"z", 0), 0u);
    EXPECT_EQ(VunISSLSafeStringAppend(dest, 10, 0, u"123456789", 0), 9u);  // exactly fills
    EXPECT_EQ(Narrow(dest), "123456789");
}

// The buffer is sized exactly by VunISSLb64Length, and the count the encoder reports must agree
// with it. The string's own terminator ends the text for Narrow.
std::string B64(const std::string& data, bool breaks) {
    std::u16string out(VunISSLb64Length(data.size(), breaks), u'?');
    size_t written = 0;
    VunISSLb64enc(reinterpret_cast<const unsigned char*>(data.data()), data.size(), breaks, out.data(),
                  &written);
    EXPECT_EQ(written, out.size());
    out.resize(written);
    return Narrow(out.c_str());
}

TEST(TlsTraceTexts, Base64AgainstTheStandardAndOpenssl) {
    const char* vectors[][2] = {{"", ""},
                                {"f", "Zg=="},
                                {"fo", "Zm8="},
                                {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="},
                                {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"}};
    for (auto& v : vectors) EXPECT_EQ(B64(v[0], false), v[1]) << v[0];

    std::string bytes;
    // The factor 37 is odd, so the 200 bytes are all different and include values above 127. As
    // 200 is 66 * 3 + 2, the encoding ends with one '='.
    for (int i = 0; i < 200; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
    const std::string path = ::testing::TempDir() + "/tls_b64_input_" + std::to_string(getpid());
    std::ofstream(path, std::ios::binary) << bytes;
    // With -A openssl writes a single line, to compare with the encoding without breaks.
    std::string want = vctest::Shell("openssl base64 -A -in '" + path + "'");
    EXPECT_EQ(B64(bytes, false), want);

    // 48 bytes make one line of 64 characters and its line feed.
    const std::string line = B64(std::string(48, 'z'), true);
    EXPECT_EQ(line.size(), 65u);
    EXPECT_EQ(line.back(), '\n');
    // The 49th byte starts a second line: 'z' alone encodes as "eg==", and this short line gets
    // its line feed too.
    EXPECT_EQ(B64(std::string(49, 'z'), true), line + "eg==\n");
    // Whole lines get no further line feed; nothing gets none at all.
    EXPECT_EQ(B64(std::string(96, 'z'), true), line + line);
    EXPECT_EQ(B64("", true), "");
    // 64 whole lines: the length counts 64 line feeds.
    std::string lines;
    for (int i = 0; i < 64; ++i) lines += line;
    EXPECT_EQ(B64(std::string(64 * 48, 'z'), true), lines);

    // The last group reads nothing past the length, whatever follows it.
    const unsigned char tail[] = {'f', 'o', 0xff, 0xff};
    VUN_UTF16 out[8] = {};
    size_t written = 0;
    VunISSLb64enc(tail, 1, false, out, &written);
    EXPECT_EQ(Narrow(out), "Zg==");
    VunISSLb64enc(tail, 2, false, out, &written);
    EXPECT_EQ(Narrow(out), "Zm8=");
    std::remove(path.c_str());
}

TEST(TlsTraceTexts, PemDumpOfACertificateReadsBackInOpenssl) {
    const std::string crt = vctest::P("client.crt");
    const std::string der_path = ::testing::TempDir() + "/tls_dump_" + std::to_string(getpid()) + ".der";
    ASSERT_EQ(std::system(("openssl x509 -in '" + crt + "' -outform DER -out '" + der_path + "'").c_str()),
              0);
    std::ifstream in(der_path, std::ios::binary);
    const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(der.size(), 100u);

    LayerTrace trace(2);
    VunISSLDumpCert(2, u"client certificate", reinterpret_cast<const unsigned char*>(der.data()), der.size());
    VunISSLDumpCert(2, u"nothing", nullptr, 0);
    const std::string text = Unprefixed(trace.Text());
    EXPECT_NE(text.find("Base64-Dump of client certificate (len=" + std::to_string(der.size()) + " bytes)"),
              std::string::npos);
    EXPECT_NE(text.find(" nothing contains no data { &cert= "), std::string::npos);
    const size_t begin = text.find("-----BEGIN CERTIFICATE-----");
    const size_t end = text.find("-----END CERTIFICATE-----\n");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const std::string pem_path = ::testing::TempDir() + "/tls_dump_" + std::to_string(getpid()) + ".pem";
    // The end mark is 25 characters and its line feed one, so adding 26 keeps the whole closing
    // line.
    std::ofstream(pem_path) << text.substr(begin, end + 26 - begin);
    const std::string ours = vctest::Shell("openssl x509 -noout -fingerprint -sha256 -in '" + pem_path + "'");
    const std::string theirs = vctest::Shell("openssl x509 -noout -fingerprint -sha256 -in '" + crt + "'");
    // Two failed openssl runs would both give empty texts and compare equal, so one result must be
    // shown to hold something.
    EXPECT_FALSE(theirs.empty());
    EXPECT_EQ(ours, theirs) << text;
    std::remove(der_path.c_str());
    std::remove(pem_path.c_str());
}

// At 48 bytes a line, 9,000 bytes make 187 full lines and a half one, while 30,000 bytes end on a
// full line.
TEST(TlsTraceTexts, LongPemDumpsGoOutInPiecesAtLineEnds) {
    // 30,000 bytes make 625 lines: the text's room must hold each line feed.
    for (size_t size : {9000, 30000}) {
        SCOPED_TRACE(size);
        const std::string big(size, '\x5a');
        LayerTrace trace(2);
        VunISSLDumpCert(2, u"big", reinterpret_cast<const unsigned char*>(big.data()), big.size());
        const std::string text = Unprefixed(trace.Text());
        const size_t begin = text.find("-----BEGIN CERTIFICATE-----\n");
        ASSERT_NE(begin, std::string::npos);
        EXPECT_TRUE(text.ends_with("\n-----END CERTIFICATE-----\n")) << text.substr(text.size() - 200);
        // Every Base64 line is whole: 64 characters, the last one shorter.
        std::istringstream lines(text.substr(begin));
        std::string line, joined;
        while (std::getline(lines, line)) {
            if (line.find("CERTIFICATE") != std::string::npos) continue;
            // Lines with a blank are the trace's own text, as Base64 contains none.
            if (line.empty() || line.find(' ') != std::string::npos) continue;
            joined += line;
            EXPECT_LE(line.size(), 64u);
        }
        // Comparing with the unbroken encoding shows that no character is lost or doubled where
        // one piece ends and the next begins.
        EXPECT_EQ(joined, B64(big, false));
    }
}

TEST(TlsTraceTexts, PemDumpBelowItsLevelWritesNothing) {
    // Below the dump's level nothing is written, not even the head line.
    LayerTrace quiet(1);
    VunISSLDumpCert(2, u"piece", reinterpret_cast<const unsigned char*>("abc"), 3);
    VunISSLDumpCert(2, u"nothing", nullptr, 0);
    EXPECT_EQ(quiet.Text(), "");
}

// The days are the return value and the rest goes out through the pointers: 90061 is 86400 + 3600
// + 60 + 1, one of each. The values 86399 and 86400 lie on either side of a full day.
TEST(TlsTraceTexts, DaysHoursMinutesSeconds) {
    struct Case {
        long seconds, days;
        int h, m, s;
    } cases[] = {{90061, 1, 1, 1, 1}, {0, 0, 0, 0, 0}, {86399, 0, 23, 59, 59}, {86400, 1, 0, 0, 0}};
    for (const Case& c : cases) {
        // Starting from -1 shows that zeros are really written.
        int h = -1, m = -1, s = -1;
        EXPECT_EQ(kelmssl_convert_time_dhms(c.seconds, &h, &m, &s), c.days);
        EXPECT_EQ(h, c.h);
        EXPECT_EQ(m, c.m);
        EXPECT_EQ(s, c.s);
    }
}

}  // namespace
