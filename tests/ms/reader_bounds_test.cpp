// Bytes from the message server at the bounds of the client's receive path,
// from a loopback peer that writes the header tables' bytes: the shortest
// frames around the eyecatcher and the version byte, an old server's header
// with a negative errno, the twenty characters of a name that servers of
// version 2 and 3 compare, and a close after a login answered.
#include <gtest/gtest.h>

#include <string>

#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "ms/ms_internal.h"
#include "support/test_msgserver.h"

namespace {

using ms_test::Framed;
using ms_test::Pad;
using ms_test::SendAll;

const char kLongName[] = "CLIENT_88_WITH_A_NAME_LONGER_THAN_20";

// A header of version 4 (110 bytes), 3 (70) or 2 (228), the fields a test
// sets, then the data.
struct ReaderHeader {
    int version = 4;
    char mserrno = 0;
    std::string to = Pad(kLongName, 40);
    std::string from = "MSG_SERVER";
    std::string data;

    std::string Bytes() const {
        const std::string eye = std::string("**MESSAGE**") + '\0';
        const std::string key = "KEY-0088";
        const char flag = MS_REPLY, iflag = MS_SEND_NAME;
        const std::string head = eye + static_cast<char>(version) + mserrno;
        if (version == 3)
            return head + to.substr(0, 20) + '\0' + std::string(3, '\0') + key + flag + iflag +
                   Pad(from, 20) + std::string(2, '\0') + data;
        const std::string common = head + to + '\0' + std::string(3, '\0') + key + flag + iflag;
        if (version == 2) return common + Pad(from, 20) + Pad("-", 20) + std::string(120, '\0') + data;
        return common + Pad(from, 40) + std::string(2, '\0') + data;
    }
};

class MsReaderBounds : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(MsIInit(), 0); }
    void TearDown() override { MsIDetach(&conn_); }
    void Attach(unsigned char versionNeg = 4) {
        MsIDetach(&conn_);
        ms_test::AttachAs as;
        as.name = ms_test::U16(kLongName);
        as.versionNeg = versionNeg;
        ASSERT_EQ(ms_test::TestAttach(&conn_, u"127.0.0.1", ms_test::Port(peer_.port()), as), 0);
        fd_ = peer_.accept();
        ASSERT_GE(fd_, 0);
    }
    int Receive(int timeout) {
        return MsIReceive(&conn_, &data_, &dataLen_, nullptr, nullptr, nullptr, timeout, 1);
    }

    ms_test::RawListener peer_;
    MS_CONNECTION conn_;
    int fd_ = -1;
    unsigned char* data_ = nullptr;
    int dataLen_ = -1;
};

// Fewer than twelve bytes are a wake-up whatever they hold; twelve must be an
// eyecatcher with its zero byte; a thirteenth, the version, is read only when
// it came: an old version's header cut there is incomplete.
TEST_F(MsReaderBounds, ShortFramesAroundTheEyecatcherAndTheVersion) {
    const std::string eye = "**MESSAGE**";
    const std::string ebcdic = "\x5C\x5C\xD4\xC5\xE2\xE2\xC1\xC7\xC5\x5C\x5C";
    const struct {
        const char* what;
        std::string frame;
        bool wakeUp;  // else no message server's: the connection goes
    } cases[] = {
        {"eleven bytes of an eyecatcher", eye, true},
        {"eleven other bytes", std::string(11, 'z'), true},
        {"twelve other bytes", std::string(12, 'z'), false},
        {"eyecatcher and its zero", eye + '\0', true},
        {"eyecatcher without its zero", eye + 'X', false},
        {"EBCDIC eyecatcher without its zero", ebcdic + 'X', false},
        {"version 4 alone", eye + '\0' + '\x04', true},
        {"version 3 alone", eye + '\0' + '\x03', false},
        {"version 2 alone", eye + '\0' + '\x02', false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Attach();
        ASSERT_TRUE(SendAll(fd_, Framed(c.frame)));
        EXPECT_EQ(Receive(300), c.wakeUp ? MSEWAKEUP : MSENILAYER);
        EXPECT_EQ(conn_.attached, c.wakeUp ? 1 : 0);
    }
}

// An old server's list continues with mserrno -28: its header comes up to
// version 4 whatever that byte holds.
TEST_F(MsReaderBounds, OldHeadersComeUpWithANegativeErrno) {
    for (const int version : {3, 2}) {
        SCOPED_TRACE(version);
        Attach(static_cast<unsigned char>(version));
        ReaderHeader m;
        m.version = version;
        m.mserrno = static_cast<char>(MSEMOREDATA);
        m.data = "list part";
        ASSERT_TRUE(SendAll(fd_, Framed(m.Bytes())));
        ASSERT_EQ(Receive(5000), MSEMOREDATA);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data_), static_cast<size_t>(dataLen_)), "list part");
    }
}

// Servers of version 2 and 3 carry twenty characters of the client's name:
// only those are compared; a server of version 4 has all forty compared.
TEST_F(MsReaderBounds, OldServersCompareTwentyCharactersOfTheName) {
    const std::string twenty = std::string(kLongName).substr(0, 20);
    const struct {
        int version;
        std::string to;
        int expected;
    } cases[] = {
        {2, Pad(twenty, 40), 0},
        {2, Pad(twenty + "XYZ", 40), 0},
        {2, Pad(twenty.substr(0, 19) + "X", 40), MSEWRONGNAME},
        {3, Pad(twenty, 40), 0},
        {3, Pad(twenty.substr(0, 19) + "X", 40), MSEWRONGNAME},
        {4, Pad(kLongName, 40), 0},
        {4, Pad(twenty, 40), MSEWRONGNAME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + c.to);
        Attach(static_cast<unsigned char>(c.version));
        ReaderHeader m;
        m.version = c.version;
        m.to = c.to;
        m.data = "for me";
        ASSERT_TRUE(SendAll(fd_, Framed(m.Bytes())));
        EXPECT_EQ(Receive(5000), c.expected);
    }
}

// A login's reply counts as a message received: a close after it is a read
// that failed, not a connect.
TEST(MsReaderBoundsServed, ACloseAfterTheLoginIsAFailedRead) {
    vuntest::TestMsgServer ms{vuntest::testMsgServerScript(), {"--serve"}};
    ASSERT_TRUE(ms.running());
    ASSERT_EQ(MsIInit(), 0);
    MS_CONNECTION conn;
    const std::u16string service = ms_test::U16(ms.service());
    ASSERT_EQ(
        MsIAttach(&conn, u"-", u"-", 0, u"127.0.0.1", service.c_str(), 4, 0, nullptr, 0, 0, 0, nullptr, 0),
        0);
    ASSERT_TRUE(ms.ok("close", R"("now": true)"));
    int len = 0, niRc = 0;
    EXPECT_EQ(MsINiRead(&conn, 10000, 0, &len, &niRc), MSEREADFAILED);
    EXPECT_EQ(niRc, NIECONN_BROKEN);
    MsIDetach(&conn);
}

}  // namespace
