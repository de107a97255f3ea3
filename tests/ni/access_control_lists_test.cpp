// Access control lists on real listening handles: the line format, the
// first-match decision, reloads with their fallback, the dump and the
// fail-closed paths.
#include "ni/access_control_lists.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "names/names.h"
#include "ni/api/ni_calls.h"
#include "ni/ni_fixture.h"

namespace {

using namespace ni_test;

// Parses one address for a check. The mask and range are outputs the call needs and are dropped
// here; a text that doesn't parse records a test failure, but the caller still gets the address
// back.
NI_NODEADDR addr(const char* text) {
    NI_NODEADDR a{}, m{};
    unsigned char range = 0;
    EXPECT_EQ(NiStrToAddrMask(U(text).c_str(), &a, &m, &range), 0) << text;
    return a;
}

// Each test gets its own loopback listener, so the lists, hit counts and unmatched counts of one
// test can't leak into the next. The helpers all work on that one handle, `l`.
class Acl : public NiTest {
protected:
    void SetUp() override {
        NiTest::SetUp();
        // The port goes in as a request for a free one and comes back as the real one, in host
        // order, which is why connectToListener applies htons to it.
        port = NI_FINDSERV_OS;
        NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
        ASSERT_EQ(NiServerHandleForAddr(&loop, &port, &l), 0);
    }
    void TearDown() override {
        // The handle is still -1 if SetUp failed before listening, and a test that closes the
        // listener itself sets it back to -1, so nothing is closed twice.
        if (l >= 0) NiCloseHandle(l);
        NiTest::TearDown();
    }
    // Loads from text and not from a file, and returns the code unchecked because many tests
    // expect the load to fail.
    int create(const std::string& text) { return NiAclCreate(l, U(text).c_str(), nullptr); }
    // Runs only the list's decision, with no connection: 0 means permitted, NIEACLDENY means
    // refused. Each call raises a hit count, so the number of checks before a dump matters.
    int check(const char* a) {
        NI_NODEADDR n = addr(a);
        return NiAclCheckAddr(l, &n);
    }
    // A TCP connection from 127.0.0.1 to the listener; its source port in *ownPort.
    int connectToListener(uint16_t* ownPort) {
        // The kernel completes the connect from the listen queue, before anyone accepts. A single
        // thread can therefore connect here first and call NiAcceptEx afterwards.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        // `to` is reused: it held the destination for connect, and getsockname now overwrites it
        // with the client's own address, so the port read from it is the source port.
        socklen_t len = sizeof to;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&to), &len);
        *ownPort = ntohs(to.sin_port);
        return fd;
    }
    std::string dump() {
        VUN_UTF16 buf[4096] = {};
        // With a null FILE the dump goes to the buffer alone. The size passed is in UTF-16 units,
        // not bytes.
        FILE* none = nullptr;
        EXPECT_EQ(NiAclDump(l, &none, buf, 4096), 0);
        return A(buf);
    }
    NI_HDL l = -1;
    uint16_t port = 0;
};

TEST_F(Acl, LinesOfTheListText) {
    const std::string longLine =
        "permit 1.2.3.4" + std::string(1022 - 14, ' ') + " 9" + std::string(476, 'z');
    // One space fewer puts the 9 at position 1023, the last character of the line. This load must
    // succeed too, so the 1023rd character is already beyond what is parsed.
    const std::string nineAt1023rd = "permit 1.2.3.4" + std::string(1022 - 14 - 1, ' ') + " 9";
    struct Case {
        std::string text;
        int rc;
        const char* dumped;  // the dump, or the trace line the failure writes
    } cases[] = {
        {"PERMIT 1.2.3.4", 0, "1: permit 1.2.3.4/32 (count=0,line 1)\n"},
        {"permit 1.2.3.4 2x", 0, "1: permit 1.2.3.4/32 (count=0,line 1)\n"},
        {"permit 1.2.3.4 # c", 0, "1: permit 1.2.3.4/32 (count=0,line 1)\n"},
        {"allow 1.2.3.4", NIEINVAL, "unexpected permission 'allow' in line 1."},
        {"permit 1.2.3.4 4", NIEINVAL, "invald tracelevel '4' (min=0, max=3) in 'permit 1.2.3.4 4' line 1."},
        {"permit 10.1.2.3/33", NIEINVAL, "invalid address/mask  '10.1.2.3/33' in line 1."},
        {"permit local", 0, "1: permit ::/0 (count=0,line 1)\n"},
        {"permit localhost", 0, "1: permit ::/0 (count=0,line 1)\n"},
        {"deny localnet", 0, "token 'localnet' in line 1 taken as all local addresses"},
        {"permit local-net", 0, "token 'local-net' in line 1 taken as all local addresses"},
        {"permit locaX", NIEINVAL, "invalid address/mask  'locaX' in line 1."},
        {"permit LOCAL", NIEINVAL, "invalid address/mask  'LOCAL' in line 1."},
        {"permit 1.2.3.4 1 more tokens", 0, "1: permit 1.2.3.4/32 (count=0,line 1)\n"},
        {"   # c", NIEINVAL, "missing token 'permit|deny' in '# c' line 1."},
        {"permit", NIEINVAL, "missing token 'addr/mask' in 'permit' line 1."},
        {"#deny 1.2.3.4\n\npermit 1.2.3.4", 0, "1: permit 1.2.3.4/32 (count=0,line 3)\n"},
        {"permit 1.2.3.4\r\ndeny 5.6.7.8\r\n", 0,
         "1: permit 1.2.3.4/32 (count=0,line 1)\n2: deny 5.6.7.8/32 (count=0,line 2)\n"},
        {"# a\n# b", NIEINVAL, "empty ACL applied to hdl"},
        {"\r\npermit 1.2.3.4", 0, "1: permit 1.2.3.4/32 (count=0,line 2)\n"},
        {"permit 1.2.3.4\r\r\n", NIEINVAL, "invalid address/mask  '1.2.3.4\r\r' in line 1."},
        {longLine, 0, "1: permit 1.2.3.4/32 (count=0,line 1)\n"},
        {nineAt1023rd, 0, "1: permit 1.2.3.4/32 (count=0,line 1)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        // Without this delete, a bad text that follows a good one would count as a reload: it
        // would return NIEACLLOAD and keep the old list instead of giving its own error.
        NiAclDelete(l);
        EXPECT_EQ(create(c.text), c.rc);
        // An expected text that starts with '1' is the dump of a successful load. The localnet and
        // local-net rows succeed as well but expect a warning, so they are looked up in the trace
        // along with the failures.
        const std::string dumped = c.rc == 0 && c.dumped[0] == '1' ? dump() : body();
        EXPECT_NE(dumped.find(c.dumped), std::string::npos) << dumped;
    }
    // Only the tokens beginning "local" beyond the two plain ones warn.
    EXPECT_EQ(body().find("token 'localhost'"), std::string::npos);
    // The blank after the closing quote belongs to the warning's wording, "token 'x' in line".
    EXPECT_EQ(body().find("token 'local' "), std::string::npos);
    EXPECT_EQ(body().find("token 'permit'"), std::string::npos);
}

// Each detail line of the parse and of a reload, in order, with its arguments:
// written at level 2, none of them at level 1.
TEST_F(Acl, DetailLinesOfTheParseAndTheReload) {
    // `inForce` sets what the load meets: nothing, a good list that is kept for fallback, or a
    // failed list that can't serve as one.
    struct Case {
        const char* inForce;  // the list loaded before, or none
        const char* text;
        int rc;
        std::vector<std::string> lines;
    } cases[] = {
        {nullptr,
         "#deny 192.0.2.1\n  \r\npermit 192.0.2.1 3 #note\ndeny local",
         0,
         {"NiIAclAppendRule: parse ACL line '#deny 192.0.2.1'\n",
          "NiIAclAppendRule: skip comment line '#deny 192.0.2.1'\n",
          "NiIAclAppendRule: parse ACL line '  '\n", "NiIAclAppendRule: skip empty line '  '\n",
          "NiIAclAppendRule: parse ACL line 'permit 192.0.2.1 3 #note'\n",
          "NiIAclAppendRule: remove comment '#note'\n",
          "NiIAclAppendRule: read permission 'permit', address '192.0.2.1'\n",
          "NiIAclAppendRule: read tracelevel '3'\n", "NiIAclAppendRule: parse ACL line 'deny local'\n",
          "NiIAclAppendRule: entry for all local address found\n",
          "NiIAclAppendRule: read permission 'deny', address 'local'\n"}},
        {"permit 192.0.2.1",
         "permit 192.0.2.2",
         0,
         {"NiIAclCreate: found active ACL\n", "NiIAclCreate: status=ok -> keep active ACL for fallback\n"}},
        {"allow 192.0.2.1",
         "permit 192.0.2.2",
         0,
         {"NiIAclCreate: found active ACL\n",
          "NiIAclCreate: status!=ok -> we do not have a 'last known good'\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        for (int level : {1, 2}) {
            NiAclDelete(l);
            // The result is not checked, because the "allow" row is meant to fail here and leave a
            // list without a good status.
            if (c.inForce != nullptr) create(c.inForce);
            // The mark is taken after the preparing load, whose own detail lines would otherwise
            // be found and break the level 1 half.
            const size_t mark = body().size();
            ct_level = level;
            EXPECT_EQ(create(c.text), c.rc);
            // Back to level 2 at once, so that the next round's preparing load doesn't run at
            // level 1.
            ct_level = 2;
            const std::string got = body().substr(mark);
            // `at` moves behind each line found, so the next one must come later in the trace. A
            // missing line leaves it in place, and the remaining lines are still checked.
            size_t at = 0;
            for (const std::string& line : c.lines) {
                const size_t found = got.find(line, at);
                if (level == 2) {
                    EXPECT_NE(found, std::string::npos) << line << "in order in\n" << got;
                    if (found != std::string::npos) at = found + line.size();
                } else {
                    EXPECT_EQ(got.find(line), std::string::npos) << line << "at level 1";
                }
            }
        }
    }
}

TEST_F(Acl, FirstMatchDecides) {
    ASSERT_EQ(create("deny 10.1.*.* 3\npermit 10.0.0.0/8\npermit local 0\ndeny ::/0"), 0);
    EXPECT_EQ(check("10.1.2.3"), NIEACLDENY);
    EXPECT_EQ(check("10.2.3.4"), 0);
    EXPECT_EQ(check("127.0.0.1"), 0);
    EXPECT_EQ(check("192.0.2.1"), NIEACLDENY);
    EXPECT_EQ(check("2001:db8::1"), NIEACLDENY);
    const std::string d = dump();
    EXPECT_NE(d.find("1: deny 10.1.0.0/16"), std::string::npos) << d;
    EXPECT_NE(d.find("(count=1,line 1)"), std::string::npos) << d;
    EXPECT_NE(d.find("3: permit ::/0 (count=1,line 3)"), std::string::npos) << d;
    EXPECT_NE(d.find("4: deny ::/0 (count=2,line 4)"), std::string::npos) << d;
    // A hit traces from the rule's level: level 0 always, level 3 not at level 2.
    EXPECT_NE(body().find("-> permit all local addresses (count=1,rule=3,line=3)"), std::string::npos);
    // Rule 1 carries level 3, so its hit is counted in the dump but leaves no trace line at level
    // 2.
    EXPECT_EQ(body().find("(count=1,rule=1,line=1)"), std::string::npos);
    EXPECT_NE(body().find("(count=1,rule=2,line=2)"), std::string::npos) << "no level given: 2";
    // Rule 2 has the default level 2, so at level 1 its second hit still decides and counts but
    // isn't traced.
    ct_level = 1;
    EXPECT_EQ(check("10.3.3.3"), 0);
    ct_level = 2;
    EXPECT_EQ(body().find("(count=2,rule=2,line=2)"), std::string::npos);

    // Rules 1 and 3 stood at count=1 before the flush, so a dump without that text shows that
    // their counters were reset.
    ASSERT_EQ(NiAclFlush(l), 0);
    EXPECT_EQ(dump().find("count=1"), std::string::npos);

    NiAclDelete(l);
    ASSERT_EQ(create("permit 10.1.2.3/24"), 0);
    EXPECT_EQ(check("10.1.2.99"), 0) << "the rule's host bits are not compared";
    NiAclDelete(l);
    ASSERT_EQ(create("permit 10.1.0.0/16\ndeny 10.0.0.0/8"), 0);
    EXPECT_EQ(check("10.1.2.3"), 0);
    NiAclDelete(l);
    ASSERT_EQ(create("deny 10.0.0.0/8\npermit 10.1.0.0/16"), 0);
    EXPECT_EQ(check("10.1.2.3"), NIEACLDENY);
    // Unmatched addresses are denied by a created list and counted.
    EXPECT_EQ(check("192.0.2.7"), NIEACLDENY);
    EXPECT_EQ(check("192.0.2.8"), NIEACLDENY);
    EXPECT_NE(body().find("192.0.2.8 -> deny (no rule matched, count=2)"), std::string::npos);
}

TEST_F(Acl, ReloadKeepsOnlyAGoodList) {
    ASSERT_EQ(create("permit 192.0.2.1\ndeny ::/0"), 0);
    EXPECT_EQ(create("deny 192.0.2.1\npermit ::/0\nbad line"), NIEACLLOAD);
    EXPECT_EQ(check("192.0.2.1"), 0);
    // This is the status of the list still in force, not the result of the failed reload, which
    // only the return value reports.
    EXPECT_EQ(NiAclGetStatus(l), 0);
    EXPECT_NE(body().find("keeping 'last known good'"), std::string::npos);

    // A failed load has no fallback: the next failing load leaves its own partial list.
    NiAclDelete(l);
    // With no good list to keep, the parse error itself is returned, and the rules before the bad
    // line stay in force.
    EXPECT_EQ(create("permit 192.0.2.1\nallow x"), NIEINVAL);
    EXPECT_EQ(NiAclGetStatus(l), NIEINVAL);
    EXPECT_EQ(create("permit 192.0.2.2\npermit 10.1.2.3/33"), NIEINVAL);
    EXPECT_EQ(check("192.0.2.1"), NIEACLDENY);
    EXPECT_EQ(check("192.0.2.2"), 0);

    // The 257th rule overflows; with a good list in force that one stays.
    std::string full;
    for (int i = 0; i < 257; ++i)
        full += "permit 10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "\n";
    NiAclDelete(l);
    EXPECT_EQ(create(full), NIEINTERN);
    EXPECT_NE(body().find("ACL overflow, rule = 256, max size = 256"), std::string::npos);
    EXPECT_EQ(check("10.0.0.255"), NIEACLDENY);  // never parsed
    EXPECT_EQ(check("10.0.1.5"), 0);
    NiAclDelete(l);
    ASSERT_EQ(create("deny 10.0.1.5"), 0);
    EXPECT_EQ(create(full), NIEACLLOAD);
    EXPECT_EQ(check("10.0.1.5"), NIEACLDENY);
}

TEST_F(Acl, FailedAllocationKeepsTheList) {
    ASSERT_EQ(create("permit 192.0.2.1\nallow x"), NIEINVAL);  // a list without a good status
    // The failure is armed directly before the load it should hit. "permit ::/0" would admit every
    // address, so any denial afterwards proves that it never took effect.
    NiIAclFailNextAllocForTest(1);
    EXPECT_EQ(create("permit ::/0"), NIEINTERN);
    EXPECT_EQ(check("192.0.2.9"), NIEACLDENY);  // still the partial list, not "no list"
    EXPECT_EQ(check("192.0.2.1"), 0);
    ASSERT_EQ(create("permit 192.0.2.9"), 0);
    NiIAclFailNextAllocForTest(1);
    EXPECT_EQ(create("permit ::/0"), NIEACLLOAD);
    EXPECT_EQ(check("192.0.2.1"), NIEACLDENY);
}

TEST_F(Acl, DumpIntoASmallBuffer) {
    ASSERT_EQ(create("permit 192.0.2.1\ndeny 192.0.2.2"), 0);
    VUN_UTF16 small[6];
    for (VUN_UTF16& c : small) c = u'?';
    FILE* trc = tf.load();
    ASSERT_EQ(NiAclDump(l, &trc, small, 6), 0);
    EXPECT_EQ(A(small), "< tru");
    const std::string b = body();
    EXPECT_NE(b.find("dump to buffer truncated at line 1"), std::string::npos) << b;
    // The trace file still receives rule 2: running out of buffer doesn't stop the dump to the
    // file.
    EXPECT_NE(b.find("2: deny 192.0.2.2/32 (count=0,line 2)"), std::string::npos) << b;
}

TEST_F(Acl, RefusedArguments) {
    NI_NODEADDR a = addr("192.0.2.1");
    // A missing list is an argument error, not a denial, so a caller can tell "no list" from
    // "refused by the list".
    EXPECT_EQ(NiAclCheckAddr(l, &a), NIEINVAL);  // no list
    EXPECT_NE(errField(ERR_FLD_DETAIL).find("(pHdl->lis.mAcl == NULL)"), std::string::npos)
        << errField(ERR_FLD_DETAIL);
    // Text and file exclude each other: both together are refused, and so is neither. A file that
    // can't be opened is a different case and gives NIEINTERN.
    EXPECT_EQ(NiAclCreate(l, u"permit ::/0", u"/x"), NIEINVAL);
    EXPECT_EQ(NiAclCreate(l, nullptr, nullptr), NIEINVAL);
    EXPECT_EQ(NiAclCreate(-1, u"permit ::/0", nullptr), NIEINVAL);
    EXPECT_EQ(NiAclCreate(l, nullptr, U(dir.path() + "/missing").c_str()), NIEINTERN);
    EXPECT_EQ(NiAclCheckAddr(l, nullptr), NIEINVAL);
    FILE* none = nullptr;
    // With neither a file nor a buffer the dump has nowhere to go.
    EXPECT_EQ(NiAclDump(l, &none, nullptr, 0), NIEINVAL);

    // A connected handle is not listening.
    NI_HDL c = -1;
    NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
    ASSERT_EQ(NiHandleForAddr(&loop, port, 2000, &c), 0);
    EXPECT_EQ(NiAclCreate(c, u"permit ::/0", nullptr), NIEINVAL);
    EXPECT_EQ(NiAclCheckAddr(c, &a), NIEINVAL);
    NiCloseHandle(c);
}

TEST_F(Acl, FileIsReadAsBytes) {
    const std::string path = dir.path() + "/list.acl";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The bytes e9, ff and fe are not valid UTF-8 here. They sit in comments and must not stop the
    // load or swallow the rules after them. The text also mixes both line endings and ends without
    // one.
    std::fputs("# caf\xe9\r\ndeny 192.0.2.1 # \xff\xfe\npermit ::/0", f);
    std::fclose(f);
    ASSERT_EQ(NiAclCreate(l, nullptr, U(path).c_str()), 0);
    EXPECT_EQ(check("192.0.2.1"), NIEACLDENY);
    EXPECT_EQ(check("192.0.2.2"), 0);
    // An empty file reads as an empty text.
    const std::string empty = dir.path() + "/empty.acl";
    std::fclose(std::fopen(empty.c_str(), "wb"));
    // The good list must go first, otherwise the empty file would return NIEACLLOAD and not its
    // own NIEINVAL.
    NiAclDelete(l);
    EXPECT_EQ(NiAclCreate(l, nullptr, U(empty).c_str()), NIEINVAL);
    EXPECT_NE(body().find("empty ACL applied to hdl"), std::string::npos);
    // Length 0 must not be taken for a failed ftell.
    EXPECT_EQ(body().find("ftell for ACL file"), std::string::npos);
    // Closing the listening handle deletes its list (leak check under ASan).
    EXPECT_EQ(NiCloseHandle(l), 0);
    l = -1;
}

// The accept fails closed: any answer of the list other than 0 refuses the
// peer as NIEACLDENY, naming the original code, and leaves no handle.
TEST_F(Acl, AnyOtherCheckResultRefusesTheAccept) {
    // The list permits everyone, so a refusal below can only come from the forced result.
    ASSERT_EQ(create("permit ::/0"), 0);
    // The positive 1 is included so that a test for negative codes alone would not pass.
    for (int forced : {int(NIEINTERN), int(NIEINVAL), int(NIETIMEOUT), 1}) {
        SCOPED_TRACE(forced);
        uint16_t ownPort = 0;
        int fd = connectToListener(&ownPort);
        ASSERT_GE(fd, 0);
        const int handles = activeHandles();
        NiIAclForceAdmitResultForTest(forced);
        NI_HDL h = -1;
        NI_NODEADDR peer{};
        unsigned short peerPort = 0;
        EXPECT_EQ(NiAcceptEx(l, 2000, &h, &peer, &peerPort), NIEACLDENY);
        // Reset right after the accept, so that no later accept sees the forced value.
        NiIAclForceAdmitResultForTest(0);
        EXPECT_EQ(h, -1);
        // The peer's address and port are filled in even though the accept is refused, so the
        // caller can still report who was turned away.
        EXPECT_EQ(peerPort, ownPort);
        EXPECT_EQ(std::memcmp(&peer, &NI_ADDR_LOCAL_I4_INIT, sizeof peer), 0);
        EXPECT_EQ(activeHandles(), handles);
        EXPECT_NE(body().find("ACL permission denied for 127.0.0.1 (rc=" + std::to_string(forced) + ")"),
                  std::string::npos);
        ::close(fd);
    }
    // The same peer with the list's own answer.
    uint16_t ownPort = 0;
    int fd = connectToListener(&ownPort);
    ASSERT_GE(fd, 0);
    NI_HDL h = -1;
    ASSERT_EQ(NiAcceptEx(l, 2000, &h, nullptr, nullptr), 0);
    NiCloseHandle(h);
    ::close(fd);
}

// The first-match decision against Python's ipaddress module: random lists of
// IPv4, IPv4-mapped and IPv6 networks, addresses inside them and outside.
TEST_F(Acl, FirstMatchAgreesWithAnIndependentModel) {
    // The script's last argument is the number of lists, which is checked against the count at the
    // end.
    const std::string cmd = "python3 " + std::string(VUN_SOURCE_DIR) + "/tests/ni/acl_oracle.py 2207 200";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    int lists = 0, checks = 0;
    char line[512];
    // Called before every check, but it loads only when rule lines have been collected since the
    // last load. The 16 checks of a list thus share one load, and each new list replaces the
    // previous one as a reload.
    auto load = [&] {
        if (text.empty()) return;
        ASSERT_EQ(create(text), 0) << text;
        text.clear();
        ++lists;
    };
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        // The marker itself does nothing: a new list begins because rule lines follow a check.
        if (s == "LIST") continue;
        if (s.rfind("CHECK ", 0) != 0) {
            text += s + "\n";
            continue;
        }
        load();
        NI_NODEADDR a{};
        auto* b = reinterpret_cast<unsigned char*>(&a);
        // After "CHECK " come 32 hex digits, two for each byte. Byte 0 is read at offset 6 and
        // byte 15 at offset 36.
        for (int i = 0; i < 16; ++i)
            b[i] = static_cast<unsigned char>(std::stoul(s.substr(6 + 2 * i, 2), nullptr, 16));
        const int expected = s.back() == '1' ? 0 : NIEACLDENY;
        EXPECT_EQ(NiAclCheckAddr(l, &a), expected) << s << "\n" << dump();
        ++checks;
    }
    ::pclose(p);
    // If the script doesn't run, the loop sees no lines and checks nothing. These totals make that
    // a failure.
    EXPECT_EQ(lists, 200);
    EXPECT_EQ(checks, 200 * 16);
}

}  // namespace
