// Gateway connections over UNIX-domain sockets: NI's path template points
// at a private directory; a listener of another user at the gateway's path
// gets nothing but a connect, and the conversation goes over TCP.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cpic/gw/gateway_fixture.h"
#include "cpic/gw/gateway_io.h"
#include "ni/api/ni_calls.h"
#include "ni/ni.h"
#include "support/temp_dir.h"

namespace {

class ConnectUds : public gwtest::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        // Another user's listener binds in the folder: under a temporary root
        // closed to others it goes to /tmp instead.
        std::string templ = vuntest::TempPattern("gwuds");
        struct stat root {};
        if (::stat(vuntest::TempRoot().c_str(), &root) != 0 || (root.st_mode & S_IXOTH) == 0)
            templ = "/tmp/gwudsXXXXXX";
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
        std::string pattern = dir_ + "/.vunstream%d";
        std::u16string u(pattern.begin(), pattern.end());
        NI_PARAM_DATA p{};
        p.param = NIP_UDS_PATH;
        p.datatype = NI_DT_UCPTR;
        p.value.ucptr_val = u.data();
        ASSERT_EQ(NiSetParamEx(&p), 0);
        ASSERT_EQ(NiSetParam(NIP_CONNLOCAL, 1), 0);
        path_ = dir_ + "/.vunstream" + std::to_string(gw_->tcp4Port());
    }
    void TearDown() override {
        std::remove(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    int connect(NI_HDL* h) {
        NI_HDL io = -1;
        unsigned char v = 0;
        return GwIConnect(GW_NORMAL_CLIENT, u"127.0.0.1", nullptr, port_.c_str(), u"me", nullptr, u"ZADOVED",
                          nullptr, h, &io, 0, &v, nullptr, nullptr, nullptr, 5000, nullptr, -1, nullptr,
                          nullptr, -1);
    }
    std::string dir_;
    std::string path_;
};

TEST_F(ConnectUds, OwnListenerTakesTheConversation) {
    ASSERT_TRUE(gw_->command("listen_uds", "\"path\": \"" + path_ + "\"").truth("ok"));
    NI_HDL h = -1;
    ASSERT_EQ(connect(&h), 0);
    auto accept = gw_->expect(R"("kind": "accept")");
    ASSERT_TRUE(accept.has_value());
    EXPECT_EQ(accept->str("family"), "uds");
    EXPECT_EQ(gw_->expect(R"("kind": "connect")")->num("len"), 64);
    GwClose(h);
}

// The server side of a UNIX-domain connection names the port its path
// carries.
TEST_F(ConnectUds, ServerSideHandleNamesThePortOfItsPath) {
    uint16_t port = 0;
    NI_HDL listener = -1;
    ASSERT_EQ(GwListen2(&port, &listener), 0);
    ASSERT_NE(port, 0);
    const std::string text = std::to_string(port);
    const std::u16string service(text.begin(), text.end());
    NI_HDL client = -1;
    ASSERT_EQ(GwConnect(u"127.0.0.1", service.c_str(), 5000, &client, 0), 0);
    NI_HDL server = -1;
    NI_NODEADDR peer{};
    ASSERT_EQ(GwAccept(listener, 5000, &server, &peer), 0);
    NI_NODEADDR addr{};
    unsigned short number = 1;
    VUN_UTF16 path[NI_UDS_PATH_UNITS] = {};
    ASSERT_EQ(NiHdlGetName(server, &addr, &number, path), 0);
    EXPECT_EQ(number, 0);
    std::string named_path;
    for (const VUN_UTF16* p = path; *p != 0; ++p) named_path += char(*p);
    EXPECT_EQ(named_path, dir_ + "/.vunstream" + text);
    uint16_t named = 0;
    ASSERT_EQ(GwHdlGetName(server, &addr, &named), 0);
    EXPECT_EQ(named, port);
    // The client's end of a UNIX-domain connection has no path, so no port.
    ASSERT_EQ(GwHdlGetName(client, &addr, &named), 0);
    EXPECT_EQ(named, 0);
    GwClose(client);
    GwClose(server);
    GwClose(listener);
}

// The number a path carries, at the port limit and one and two past it (whose
// low 16 bits would read as ports 0 and 1), and with a zero digit and nines:
// a listener on a fixed port whose path template puts digits behind the port,
// read back with the plain template.
TEST_F(ConnectUds, PathNumbersAtThePortLimit) {
    auto setTemplate = [](const std::string& pattern) {
        std::u16string u(pattern.begin(), pattern.end());
        NI_PARAM_DATA p{};
        p.param = NIP_UDS_PATH;
        p.datatype = NI_DT_UCPTR;
        p.value.ucptr_val = u.data();
        return NiSetParamEx(&p);
    };
    struct Case {
        std::string number;
        std::string after;  // the template's text behind the number
        uint16_t port;
    } cases[] = {{"65535", "", 65535}, {"65536", "", 0},       {"65537", "", 0},
                 {"60535", "", 60535}, {"60535", ".s", 60535}, {"39990", "", 39990}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number + c.after);
        // Port and template tail split the number; a port in use takes the next split.
        NI_HDL listener = -1;
        std::string tail;
        for (size_t k = 4; k >= 1 && listener == -1; --k) {
            tail = c.number.substr(k);
            ASSERT_EQ(setTemplate(dir_ + "/.vunx%d" + tail + c.after), 0);
            uint16_t fixed = uint16_t(std::stoi(c.number.substr(0, k)));
            if (GwListen2(&fixed, &listener) != 0) listener = -1;
        }
        ASSERT_NE(listener, -1);
        const std::string service = c.number.substr(0, c.number.size() - tail.size());
        NI_HDL client = -1;
        ASSERT_EQ(
            GwConnect(u"127.0.0.1", std::u16string(service.begin(), service.end()).c_str(), 5000, &client, 0),
            0);
        NI_HDL server = -1;
        NI_NODEADDR addr{};
        ASSERT_EQ(GwAccept(listener, 5000, &server, &addr), 0);
        ASSERT_EQ(setTemplate(dir_ + "/.vunx%d" + c.after), 0);
        uint16_t named = 1;
        EXPECT_EQ(GwHdlGetName(server, &addr, &named), 0);
        EXPECT_EQ(named, c.port);
        GwClose(client);
        GwClose(server);
        GwClose(listener);
    }
}

TEST_F(ConnectUds, AnotherUsersListenerIsPassedOver) {
    if (::geteuid() != 0 || ::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "needs root and /usr/bin/python3";
    // The squatter: nobody's listener at the gateway's path; it reports what it got.
    std::string script =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX);s.bind(sys.argv[1]);s.listen(1);print('ready',flush=True)\n"
        "s.settimeout(10);c,_=s.accept();c.settimeout(2);n=0\n"
        "try:\n"
        "  while True:\n"
        "    b=c.recv(4096)\n"
        "    if not b: break\n"
        "    n+=len(b)\n"
        "except OSError: pass\n"
        "print('got',n,flush=True)\n";
    std::string command =
        "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c \"" + script + "\" " + path_;
    FILE* squatter = ::popen(command.c_str(), "r");
    ASSERT_NE(squatter, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, squatter), nullptr);
    ASSERT_EQ(std::string(line), "ready\n");
    NI_HDL h = -1;
    ASSERT_EQ(connect(&h), 0);
    auto accept = gw_->expect(R"("kind": "accept")");
    ASSERT_TRUE(accept.has_value());
    EXPECT_EQ(accept->str("family"), "tcp4");
    EXPECT_EQ(gw_->expect(R"("kind": "connect")")->num("len"), 64);
    GwClose(h);
    ASSERT_NE(std::fgets(line, sizeof line, squatter), nullptr);
    EXPECT_EQ(std::string(line), "got 0\n");
    ::pclose(squatter);
}

}  // namespace
