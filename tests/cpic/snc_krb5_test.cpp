// SNC-protected conversations with MIT Kerberos through the SNC adapter: a
// throw-away realm (tests/snc/krb5_realm.h), a client initiator and a
// registered server acceptor through the test gateway's relay at integrity
// and privacy, and the ACL key of a principal. Without a realm, or when the
// adapter starts no session with the system's GSS-API library, the cases skip
// saying why; under VUN_CI they fail instead.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cpic/snc_fixture.h"
#include "snc/krb5_realm.h"

namespace {

using namespace snctest;

// Runs real Kerberos handshakes and compares what each side reports with what the gateway
// recorded. The suite set-up decides once whether the cases can run and keeps the reason in
// missing_, which the per-case set-up and tear-down branch on. Krb5() fills the SNC data for both
// roles. The conversation case registers, initiates, allocates and only then accepts, echoes
// through a thread, and reads the records after that thread has ended. The key case needs no
// conversation: it checks the converted names against tokens built by hand.
constexpr char16_t kLib[] = u"libgssapi_krb5.so.2";
constexpr char16_t kService[] = u"p:host/localhost@SNC.TEST";

// Whether the adapter in the library makes sessions: asked in a child, so
// that this process starts the SNC layer only through its conversations.
std::string AdapterMissing() {
    // The child answers through its exit code: 2 for no security, 3 for no session, 0 for a usable
    // adapter. It leaves with _exit so that the exit handlers and buffered output copied from the
    // parent do not run twice.
    pid_t pid = fork();
    if (pid == 0) {
        unsigned char available = 0;
        cpic_snc_builtin.SetParamU(1, kLib, 0);
        if (cpic_snc_builtin.Init(9, nullptr, &available) != 0 || available == 0) _exit(2);
        SNC_HDL session = nullptr;
        int rc = cpic_snc_builtin.SessionInit(&session);
        if (rc == 0) cpic_snc_builtin.SessionDone(&session);
        _exit(rc == 0 ? 0 : 3);
    }
    int status = 0;
    // The order matters: after a failed fork pid is -1, and waitpid(-1) would wait for any child.
    // A child killed by a signal, say by a crash in the library, also ends here.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "the probe did not run";
    if (WEXITSTATUS(status) == 2) return "the SNC layer in the library reports no security available";
    if (WEXITSTATUS(status) == 3)
        return "the SNC layer in the library starts no session with the GSS-API library";
    return "";
}

class SncKrb5 : public regtest::RegistrationTest {
protected:
    static void SetUpTestSuite() {
        regtest::RegistrationTest::SetUpTestSuite();
        std::string why;
        if (Krb5Realm::Get(&why) == nullptr) {
            missing_ = "no Kerberos realm: " + why;
            return;
        }
        // Probed only once a realm exists; an empty answer lets the cases run.
        missing_ = AdapterMissing();
    }
    void SetUp() override {
        if (!missing_.empty() && snctest::RealmRequired()) GTEST_FAIL() << missing_ << " (VUN_CI set)";
        if (!missing_.empty()) GTEST_SKIP() << missing_;
        regtest::RegistrationTest::SetUp();
        ClearSncEnv();
        CpicSetSncFuncs(nullptr);
    }
    // GoogleTest calls TearDown even after a skipped or failed SetUp, so the base class must not
    // take down what it never set up.
    void TearDown() override {
        if (missing_.empty()) regtest::RegistrationTest::TearDown();
    }
    static CPIC_SNC_DATA Krb5(unsigned char role, unsigned char qop, const std::u16string& partner,
                              const std::u16string& myname) {
        CPIC_SNC_DATA s = Snc(1, role, partner, qop, myname);
        // sizeof counts the terminator: 19 characters and the zero make 40 bytes.
        std::memcpy(s.lib, kLib, sizeof kLib);
        // The client passes no name of its own, so its first unit becomes a blank; the server's
        // kService stays as given.
        if (s.myname[0] == 0) s.myname[0] = u' ';
        return s;
    }
    static inline std::string missing_;
};

TEST_F(SncKrb5, IntegrityShowsTheDataAndPrivacyHidesThem) {
    gw_->command("set", R"("relay": true)");
    const std::string marker = "KRB5-MARKER-0123";
    for (unsigned char qop : {2, 3}) {
        // Each round has its own program name, as the loop does not end the earlier registration.
        const std::u16string tp = qop == 2 ? u"KRB5_INTEGRITY" : u"KRB5_PRIVACY";
        CPIC_SNC_DATA server_snc = Krb5(2, qop, u"", kService);
        int handle = -1;
        ASSERT_EQ(VUN_CMREGTP3(tp.c_str(), u"127.0.0.1", port_.c_str(), &handle, &server_snc, nullptr),
                  CM_OK);
        handles_.push_back(handle);
        unsigned char blanks[8];
        ASSERT_EQ(VUN_CMACCPTP3(handle, -2, blanks, nullptr, nullptr), CM_OK);
        // Only records from here on count for this round. Otherwise the privacy round would find
        // the marker that the integrity round left readable.
        const size_t seen = gw_->records(R"("kind": "appc")").size();
        unsigned char cid[8];
        CPIC_SNC_DATA client_snc = Krb5(1, qop, kService, u"");
        int rc = -1;
        ASSERT_EQ(VUN_STINIT4(cid, nullptr, u"LU", tp.c_str(), u"127.0.0.1", port_.c_str(), 'I', 0,
                              &client_snc, nullptr, &rc),
                  CM_OK)
            << cpictest::U8(VUN_CMPERR());
        open_.emplace_back(cid, cid + 8);
        STISearchConv(cid, 0, 0)->buffer_state = CPIC_BUFFER_DISABLED;
        ASSERT_EQ(STALLC(cid, nullptr), CM_OK);
        unsigned char sid[8];
        ASSERT_EQ(VUN_CMACCPTP3(handle, 10, sid, nullptr, nullptr), CM_OK) << cpictest::U8(VUN_CMPERR());
        std::atomic<int> turns{0};
        // The thread holds references to sid and turns, which live for one round, so it must be
        // joined before the round ends. From here to the join the checks are EXPECT: an ASSERT
        // would return with the thread still joinable and terminate the process.
        std::thread server([&] { EchoServer(sid, &turns); });
        Bytes data(4000);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13);
        // The marker fills bytes 100 to 115 of the pattern.
        std::memcpy(data.data() + 100, marker.data(), marker.size());
        Bytes echo;
        EXPECT_EQ(Send(cid, data), CM_OK) << cpictest::U8(VUN_CMPERR());
        EXPECT_EQ(ReceiveTurn(cid, &echo), CM_OK) << cpictest::U8(VUN_CMPERR());
        EXPECT_EQ(echo, data) << int(qop);
        // The acceptor knows the client as klist names it.
        VUN_UTF16 name[300];
        // Asked while the conversation is still open, before the client deallocates it.
        EXPECT_EQ(VUN_CMSNCNAME(sid, name, 300, nullptr), CM_OK);
        const std::string peer = U8(name);
        EXPECT_NE(peer.find("alice@SNC.TEST"), std::string::npos) << peer;
        EXPECT_EQ(STDEAL(cid, nullptr), CM_OK);
        open_.clear();
        server.join();
        std::vector<vuntest::Json> records = gw_->records(R"("kind": "appc")");
        int shown = 0;
        // Each record is searched on its own, in hex, so a marker split over two records would not
        // count.
        for (size_t i = seen; i < records.size(); ++i)
            shown +=
                records[i].str("hex").find(vuntest::hexOf(marker.data(), marker.size())) != std::string::npos;
        if (qop == 2) {
            EXPECT_GT(shown, 0) << "integrity leaves the data readable";
        } else {
            // Zero is meaningful because the integrity round found the same marker at the same
            // offset with the same search.
            EXPECT_EQ(shown, 0) << "privacy hides the data";
        }
    }
    gw_->command("set", R"("relay": false)");
}

TEST_F(SncKrb5, AclKeyOfAPrincipalIsTheExportedName) {
    // 04 01, the OID's length, the Kerberos OID, the name's length, the name.
    auto exported = [](const std::string& principal) {
        // 00 0B is 11: the two bytes 06 09 and the nine that follow them.
        Bytes token = {0x04, 0x01, 0x00, 0x0B, 0x06, 0x09, 0x2A, 0x86,
                       0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
        const uint32_t n = uint32_t(principal.size());
        for (int shift : {24, 16, 8, 0}) token.push_back(static_cast<unsigned char>(n >> shift));
        token.insert(token.end(), principal.begin(), principal.end());
        return token;
    };
    Bytes keys[2];
    const std::string principals[2] = {"alice@SNC.TEST", "bob@SNC.TEST"};
    for (int i = 0; i < 2; ++i) {
        unsigned char key[512];
        int length = 0;
        const std::u16string name = u"p:" + U16(principals[i]);
        ASSERT_EQ(VUN_CMNAMETOACLKEY(kLib, name.c_str(), key, 512, &length, nullptr), CM_OK)
            << cpictest::U8(VUN_CMPERR());
        keys[i].assign(key, key + length);
        // Guards the iterators below, which step over the two leading bytes. Alice's whole key is
        // 35 bytes: 2, then 15, 4 and 14.
        ASSERT_GT(keys[i].size(), 2u);
        EXPECT_EQ(Bytes(keys[i].begin() + 2, keys[i].end()), exported(principals[i]));
    }
    // The mechanism's id in front is the same for both.
    EXPECT_EQ(Bytes(keys[0].begin(), keys[0].begin() + 2), Bytes(keys[1].begin(), keys[1].begin() + 2));
}

}  // namespace
