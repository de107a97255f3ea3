// Names of the gateway protocol, masked dumps and the header trace, against
// texts typed from the formats.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cpic/cpic_fixture.h"
#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "process/dphex.h"
#include "runtime/u16string.h"
#include "support/trace_file.h"

namespace {

TEST(GatewayNames, ValueNames) {
    EXPECT_EQ(cpictest::U8(GwFuncName(203)), "VUN_SEND");
    EXPECT_EQ(cpictest::U8(GwFuncName(2)), "2");
    EXPECT_EQ(cpictest::U8(GwFuncName(255)), "255");
    EXPECT_EQ(cpictest::U8(GwGetConnStr(17)), "REMOTE_GATEWAY");
    EXPECT_EQ(cpictest::U8(GwGetConnStr(4)), "REMOTE_GATEWAY");
    EXPECT_EQ(cpictest::U8(GwGetConnStr(10)), "10");
    EXPECT_EQ(cpictest::U8(GwConnProt('I')), "INT");
    EXPECT_EQ(cpictest::U8(GwConnProt(2)), "INT");
    EXPECT_EQ(cpictest::U8(GwConnProt('R')), "REG");
    EXPECT_EQ(cpictest::U8(GwConnProt(5)), "5");
    EXPECT_EQ(cpictest::U8(GwGetCmdStr(22)), "22");
    EXPECT_EQ(cpictest::U8(GwGetCmdStr(56)), "READ_GWSYS_TBL4");
    EXPECT_EQ(cpictest::U8(GwRegStateName(3)), "RUNNING");
    EXPECT_EQ(cpictest::U8(GwGetNetStat(30)), "SSL_SERVER_HANDSHAKE_PENDING_WRITE");
    EXPECT_EQ(cpictest::U8(GwCpicDataReceived(3)), "INCOMPLETE_DATA_RECEIVED");
    EXPECT_EQ(cpictest::U8(GwCpicStatusReceived(4)), "CONFIRM_DEALLOC_RECEIVED");
    EXPECT_EQ(cpictest::U8(GwCpicRqtsReceived(7)), "7");
    EXPECT_EQ(cpictest::U8(GwGetAppcRc(10003)), "CM_VUN_PING_RECEIVED");
    EXPECT_EQ(cpictest::U8(GwGetAppcRc(4)), "4");
    VUN_UTF16 buf[32];
    EXPECT_EQ(cpictest::U8(GwPrintRemStart(2, buf)), "REXEC");
    EXPECT_EQ(cpictest::U8(GwPrintRemStart(9, buf)), "9");
    EXPECT_EQ(cpictest::U8(GwPrintRemStart(1, nullptr)), "");
}

TEST(GatewayNames, GatewayReturnCodesMatchTheLibraryNames) {
    VUN_UTF16 buf[32];
    for (int code = -5; code <= 1100; ++code) {
        if (code == 680 || code == 757) continue;  // named by the gateway only
        EXPECT_EQ(cpictest::U8(GwGetVunRc(code)), cpictest::U8(VUN_CMGETVUNERRSTR(code, buf))) << code;
    }
    EXPECT_EQ(cpictest::U8(GwGetVunRc(680)), "GW_NORULE_ERROR");
    EXPECT_EQ(cpictest::U8(GwGetVunRc(757)), "GW_PING_NOT_RECEIVED");
    EXPECT_EQ(cpictest::U8(GwGetVunRc(758)), "758");
}

TEST(GatewayNames, UnnamedCodesUseBuffersOfTheirThread) {
    const VUN_UTF16* mine = GwFuncName(100);
    std::string other;
    std::thread t([&] {
        for (int i = 0; i < 1000; ++i) GwFuncName(static_cast<unsigned char>(150 + i % 40));
        other = cpictest::U8(GwFuncName(99));
    });
    t.join();
    EXPECT_EQ(cpictest::U8(mine), "100");
    EXPECT_EQ(other, "99");
}

TEST(GatewayNames, BitLists) {
    VUN_UTF16 buf[GW_BITS_TEXT_UNITS];
    EXPECT_EQ(cpictest::U8(GwGetInfo(0x05, buf)), "SYNC_CPIC_FUNCTION WITH_GW_VUN_PARAMS_HDR ");
    EXPECT_EQ(cpictest::U8(GwGetInfo(0, buf)), "");
    EXPECT_EQ(cpictest::U8(GwGetInfo(0xFF, buf)),
              "SYNC_CPIC_FUNCTION WITH_HOSTADDR WITH_GW_VUN_PARAMS_HDR CPIC_SYNC_REQ WITH_ERR_INFO "
              "DATA_WITH_TERM_OUTPUT DATA_WITH_TERM_INPUT KEMO_CPIC_LOGIN_WITH_TERM");
    EXPECT_EQ(cpictest::U8(GwGetInfo2(0x30, buf)), "SNC_INIT_PHASE ");
    EXPECT_EQ(
        cpictest::U8(GwGetInfo3(0xFF, buf)),
        "GW_WITH_CODE_PAGE GW_ASYNC_RFC GW_CANCEL_HARD GW_CANCEL_SOFT GW_WITH_GUI_TIMEOUT GW_TERMIO_ERROR "
        "GW_EXTENDED_INIT_OPTIONS GW_DIST_TRACE");
    EXPECT_EQ(cpictest::U8(GwGetInfo4(0xFF, buf)), "GW_WITH_DBG_CTL GW_WITH_STREAMING GW_WITH_RFCDEST ");
    EXPECT_EQ(cpictest::U8(GwGetVector(0xFF, buf)),
              "F_V_INITIALIZE_CONVERSATION F_V_ALLOCATE F_V_SEND_DATA F_V_RECEIVE F_V_FLUSH 0x20 0x40 0x80 ");
    EXPECT_EQ(cpictest::U8(GwGetAcceptInfo(0xCB, buf)),
              "EINFO PING CONN_EINFO EXTINITOPT GW_ACCEPT_DIST_TRACE");
    EXPECT_EQ(cpictest::U8(GwGetAcceptInfo2(0x0F, buf)), "CLIENT_PARAMS_CLEANED STREAM RFCDEST PINGPONG ");
    EXPECT_EQ(cpictest::U8(GwGetInfo(0x05, nullptr)), "");
}

// A dump without its address column, which differs between copies.
std::string withoutAddresses(const std::string& dump) {
    return std::regex_replace(dump, std::regex("\\] [0-9a-f]{6,16}  "), "] ");
}

// The dump of `message` must equal the plain dump of `expected`.
void expectDumpedAs(const std::vector<unsigned char>& message, const std::vector<unsigned char>& expected,
                    int charset, int with_header) {
    std::string got;
    std::string want;
    {
        vuntest::TraceFile trace(3);
        std::vector<unsigned char> before = message;
        GwPrAppc(tf.load(), u"title", message.data(), static_cast<int>(message.size()), charset, 1,
                 with_header);
        EXPECT_EQ(message, before);  // the caller's bytes stay as they were
        got = trace.Text();
    }
    {
        vuntest::TraceFile trace(3);
        int prefix = with_header && message.size() > 80 ? 80 : 0;
        DpPrintBin(tf.load(), u"title", expected.data(), static_cast<int>(expected.size()),
                   with_header && message.size() <= 80 ? 0 : charset, 1, prefix);
        want = trace.Text();
    }
    EXPECT_NE(got.find("000000"), std::string::npos);
    EXPECT_EQ(withoutAddresses(got), withoutAddresses(want));
}

std::vector<unsigned char> request(unsigned char function, size_t length) {
    std::vector<unsigned char> m(length, 0x31);
    std::memset(m.data(), 0, 80);
    m[0] = 6;
    m[1] = function;
    return m;
}

TEST(GatewayDump, PasswordsAreMaskedInACopy) {
    auto init = request(F_VUN_INIT, 453);
    init[30] = WITH_GW_VUN_PARAMS_HDR;
    auto masked = init;
    for (int i = 341; i <= 348; ++i) masked[i] = 'X';
    expectDumpedAs(init, masked, 0, 1);

    auto plainInit = request(F_INITIALIZE_CONVERSATION, 453);
    expectDumpedAs(plainInit, plainInit, 0, 1);

    auto password = request(F_SET_SECURITY_PASSWORD, 80);
    std::memcpy(password.data() + 48, "secret!!", 8);
    auto hidden = password;
    std::memset(hidden.data() + 48, 'X', 8);
    expectDumpedAs(password, hidden, 2, 1);

    auto old = request(F_VUN_INIT, 460);  // header version 4: the block right after byte 78
    old[0] = 4;
    auto oldMasked = old;
    for (int i = 78 + 261; i <= 78 + 268; ++i) oldMasked[i] = 'X';
    expectDumpedAs(old, oldMasked, 0, 1);
}

TEST(GatewayDump, EbcdicConnRecordMasksItsPassword) {
    std::vector<unsigned char> conn(40, 0xF1);
    const unsigned char head[] = {0xC3, 0xD6, 0xD5, 0xD5};
    std::memcpy(conn.data(), head, 4);
    auto masked = conn;
    for (int i = 15; i <= 22; ++i) masked[i] = PrToEbcdic('X');
    expectDumpedAs(conn, masked, 1, 0);

    std::vector<unsigned char> withHeader = request(F_SEND_DATA, 120);
    std::memcpy(withHeader.data() + 80, head, 4);
    auto maskedHeader = withHeader;
    for (int i = 95; i <= 102; ++i) maskedHeader[i] = 'X';
    expectDumpedAs(withHeader, maskedHeader, 0, 1);

    std::vector<unsigned char> shortRecord(18, 0xF1);  // the mask stops at the message end
    std::memcpy(shortRecord.data(), head, 4);
    auto shortMasked = shortRecord;
    for (int i = 15; i < 18; ++i) shortMasked[i] = PrToEbcdic('X');
    expectDumpedAs(shortRecord, shortMasked, 1, 0);
}

// The header trace of a slot whose trace goes to a temporary file.
class HeaderTrace : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = std::tmpfile();
        slot_.trace_level = 2;
        slot_.trace_file = file_;
    }
    void TearDown() override { std::fclose(file_); }
    // The trace lines from the function name or ">> " on.
    std::string lines() {
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char line[1024];
        while (std::fgets(line, sizeof line, file_) != nullptr) {
            std::string s(line);
            size_t at = s.find(">> ");
            if (at == std::string::npos) at = s.find("STIAnalyzeAppcHdr:");
            if (at != std::string::npos) out += s.substr(at);
        }
        std::fclose(file_);
        file_ = std::tmpfile();
        slot_.trace_file = file_;
        return out;
    }
    CONV_PROTO slot_{};
    FILE* file_ = nullptr;
};

TEST_F(HeaderTrace, InitializeRequest) {
    std::array<unsigned char, 80> h{};
    const unsigned char head[] = {6, 1, 2, 0, 0xFF, 0xFF};
    std::memcpy(h.data(), head, sizeof head);
    h[11] = 2;
    h[16] = GW_DIST_TRACE;
    h[30] = SYNC_CPIC_FUNCTION | WITH_GW_VUN_PARAMS_HDR;
    std::memcpy(h.data() + 40, "        DEST    LU      ZADOVED I", 33);
    h[73] = 2;
    h[76] = 0;
    h[77] = 3;
    h[78] = h[79] = 0xFF;
    std::array<unsigned char, 373> p{};
    std::memcpy(p.data() + 309, "ZADOVED", 7);
    STIAnalyzeAppcHdr(&slot_, h.data(), p.data(), APPC_REQ);
    EXPECT_EQ(lines(),
              "STIAnalyzeAppcHdr: analyze appc hdr\n"
              ">> reqtype     : APPC_REQ\n"
              ">> function    : INITIALIZE_CONVERSATION\n"
              ">> CommIdx     : 3\n"
              ">> ConnIdx     : -1\n"
              ">> Version     : 6\n"
              ">> Trace       : 2\n"
              ">> Protocol    : INT\n"
              ">> UID         : -1\n"
              ">> Mode        : 0\n"
              ">> VunRc       : 0 (VUN_O_K)\n"
              ">> AppcRc      : 0 (CM_OK)\n"
              ">> ConvId      :         \n"
              ">> Info        : SYNC_CPIC_FUNCTION WITH_GW_VUN_PARAMS_HDR \n"
              ">> Info3       : GW_DIST_TRACE\n"
              ">> DEST        : DEST    \n"
              ">> LU          : LU      \n"
              ">> TP          : ZADOVED \n"
              ">> CType       : I\n"
              ">> Cli Info    : KEMO_CLIENT\n"
              ">> long TP     : ZADOVED\n");
}

TEST_F(HeaderTrace, ReceiveReply) {
    std::array<unsigned char, 80> h{};
    const unsigned char head[] = {6, 9, 2, 0, 0xFF, 0xFF};
    std::memcpy(h.data(), head, sizeof head);
    std::memcpy(h.data() + 40, "12345678", 8);
    const unsigned char fields[] = {0, 0, 0, 2, 0, 0, 0, 10, 0, 0, 0, 1, 0, 0, 0, 0};
    std::memcpy(h.data() + 52, fields, sizeof fields);
    h[76] = h[77] = 0xFF;
    h[79] = 5;
    STIAnalyzeAppcHdr(&slot_, h.data(), nullptr, APPC_RESPONSE);
    EXPECT_EQ(lines(),
              "STIAnalyzeAppcHdr: analyze appc hdr\n"
              ">> reqtype     : APPC_RESPONSE\n"
              ">> function    : RECEIVE\n"
              ">> CommIdx     : -1\n"
              ">> ConnIdx     : 5\n"
              ">> Version     : 6\n"
              ">> Trace       : 0\n"
              ">> Protocol    : INT\n"
              ">> UID         : -1\n"
              ">> Mode        : 0\n"
              ">> VunRc       : 0 (VUN_O_K)\n"
              ">> AppcRc      : 0 (CM_OK)\n"
              ">> ConvId      : 12345678\n"
              ">> Data rec    : 2 (CM_COMPLETE_DATA_RECEIVED)\n"
              ">> Rec Ln      : 10\n"
              ">> Stat rec    : 1 (CM_SEND_RECEIVED)\n"
              ">> ReqToSnd    : 0 (CM_REQ_TO_SEND_NOT_RECEIVED)\n");
}

TEST_F(HeaderTrace, FieldsAbsentFromTheVersionAndLengthsFromTheMessage) {
    std::array<unsigned char, 80> h{};
    h[0] = 5;
    h[1] = F_SET_TP_NAME;
    h[76] = 0;
    h[77] = 7;
    h[78] = 0x12;  // data behind a 78-byte header, not a ConnIdx
    h[79] = 0x34;
    std::memcpy(h.data() + 48, "ABCDEFGH", 8);
    h[56] = 0x7F;  // a length far beyond the 8-byte field
    std::string text = (STIAnalyzeAppcHdr(&slot_, h.data(), nullptr, APPC_REQ), lines());
    EXPECT_NE(text.find(">> CommIdx     : 7\n>> ConnIdx     : -1\n"), std::string::npos) << text;
    EXPECT_NE(text.find(">> TP          : ABCDEFGH    \n"), std::string::npos) << text;
    h[0] = 1;
    text = (STIAnalyzeAppcHdr(&slot_, h.data(), nullptr, APPC_REQ), lines());
    EXPECT_NE(text.find(">> CommIdx     : -1\n>> ConnIdx     : -1\n"), std::string::npos) << text;
    slot_.trace_level = 1;
    EXPECT_EQ((STIAnalyzeAppcHdr(&slot_, h.data(), nullptr, APPC_REQ), lines()), "");
}

}  // namespace
