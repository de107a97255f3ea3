// Characteristics against the Python test gateway: the set calls' messages
// byte by byte, their limits, the extract and the sync with their replies,
// and a password that reaches neither a trace nor the slot buffer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "cpic/cpic_fixture.h"
#include "cpic/data_fixture.h"
#include "process/dptrc.h"

namespace {

using convtest::VunRc;
using cpictest::U16;
using cpictest::U8;
using datatest::Be32;
using datatest::Bytes;

class Characteristics : public datatest::DataTest {
protected:
    std::string errText() { return U8(VUN_CMPERR()); }
};

TEST_F(Characteristics, TpName) {
    open();
    std::u16string name = u"TENCHARSXY";
    int length = 10;
    ASSERT_EQ(STSTPN(id_, name.c_str(), &length, nullptr), CM_OK);
    auto m = waitFor(13, 1);
    ASSERT_EQ(m.size(), 1u);
    ASSERT_EQ(m[0].size(), 144u);
    EXPECT_EQ(std::string(m[0].begin() + 48, m[0].begin() + 56), "TENCHARS");
    EXPECT_EQ(Be32(m[0], 56), 10);
    EXPECT_EQ(m[0][26], 0x00);
    EXPECT_EQ(m[0][27], 0x40);
    EXPECT_EQ(m[0][30], 0x04);
    EXPECT_EQ(std::string(m[0].begin() + 80, m[0].end()), "TENCHARSXY" + std::string(54, ' '));

    std::u16string longest(64, u'T');
    length = 64;
    EXPECT_EQ(STSTPN(id_, longest.c_str(), &length, nullptr), CM_OK);
    EXPECT_EQ(waitFor(13, 2).size(), 2u);
    for (int bad : {65, -1}) {
        SCOPED_TRACE(bad);
        length = bad;
        EXPECT_EQ(STSTPN(id_, longest.c_str(), &length, nullptr), 19);
        EXPECT_EQ(VunRc(), 769);
        EXPECT_NE(errText().find(bad == 65 ? "value=65 (max: 64)" : "value=-1"), std::string::npos)
            << errText();
    }
    // 64 characters whose UTF-8 form needs more than the field's 64 bytes.
    std::u16string wide = std::u16string(60, u'A') + u"\u00e4\u00e4\u00e4\u00e4";
    length = 64;
    EXPECT_EQ(STSTPN(id_, wide.c_str(), &length, nullptr), 19);
    EXPECT_EQ(VunRc(), 777);
    EXPECT_NE(errText().find("rc=32"), std::string::npos) << errText();
    settle();
    EXPECT_EQ(requests(R"("function": 13)").size(), 2u);
}

TEST_F(Characteristics, PartnerLuName) {
    open();
    std::u16string lu(128, u'L');
    int length = 128;
    ASSERT_EQ(STSPLN(id_, lu.c_str(), &length, nullptr), CM_OK);
    auto m = waitFor(15, 1);
    ASSERT_EQ(m.size(), 1u);
    ASSERT_EQ(m[0].size(), 224u);
    EXPECT_EQ(m[0][10], 0x01);
    EXPECT_EQ(m[0][26], 0x00);
    EXPECT_EQ(m[0][27], 0x90);
    EXPECT_EQ(Be32(m[0], 56), 128);
    EXPECT_EQ(std::string(m[0].begin() + 80, m[0].begin() + 208), std::string(128, 'L'));
    EXPECT_EQ(Bytes(m[0].begin() + 208, m[0].end()), Bytes(16, 0));
    for (int bad : {129, -5}) {
        length = bad;
        EXPECT_EQ(STSPLN(id_, lu.c_str(), &length, nullptr), 19);
        EXPECT_NE(errText().find(bad == 129 ? "value=129 (max: 128)" : "value=-5"), std::string::npos);
    }
    settle();
    EXPECT_EQ(requests(R"("function": 15)").size(), 1u);
}

TEST_F(Characteristics, SecurityUserAndPassword) {
    open();
    struct Case {
        int function;
        int max;
        int length_at;
        int width;
    } cases[] = {{17, 8, 56, 8}, {19, 12, 60, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        std::u16string text(size_t(c.max + 1), u'S');
        int length = c.max;
        auto call = [&](int* len) {
            return c.function == 17 ? STSCSP(id_, text.c_str(), len, nullptr)
                                    : STSCSU(id_, text.c_str(), len, nullptr);
        };
        ASSERT_EQ(call(&length), CM_OK);
        auto m = waitFor(c.function, 1);
        ASSERT_EQ(m.size(), 1u);
        ASSERT_EQ(m[0].size(), 80u);
        EXPECT_EQ(std::string(m[0].begin() + 48, m[0].begin() + 48 + c.width),
                  std::string(size_t(c.width), 'S'));
        EXPECT_EQ(Be32(m[0], size_t(c.length_at)), c.max);
        for (int bad : {c.max + 1, -1}) {
            length = bad;
            EXPECT_EQ(call(&length), 19);
            std::string want = bad > 0 ? std::to_string(bad) + " (max: " + std::to_string(c.max) + ")" : "-1";
            EXPECT_NE(errText().find("value=" + want), std::string::npos) << errText();
        }
    }
    // A shorter user id is blank-padded.
    int four = 4;
    ASSERT_EQ(STSCSU(id_, u"USER", &four, nullptr), CM_OK);
    auto m = waitFor(19, 2);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(std::string(m[1].begin() + 48, m[1].begin() + 60), "USER        ");
}

TEST_F(Characteristics, NumbersAndTheReceiveType) {
    open();
    const struct {
        int (*call)(const unsigned char*, const int*, int*);
        int value;
        int rc;
        int function;
    } cases[] = {
        {STSCST, 2, 0, 21}, {STSCST, -1, 19, 21}, {STSCST, 3, 19, 21}, {STSCT, 1, 0, 23},
        {STSCT, 2, 19, 23}, {STSRT, 0, 0, 0},     {STSRT, 1, 0, 0},    {STSRT, 2, 19, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.function) + " " + std::to_string(c.value));
        int rc = -1;
        EXPECT_EQ(c.call(id_, &c.value, &rc), c.rc);
        EXPECT_EQ(rc, c.rc);
        if (c.rc == 19) {
            EXPECT_NE(errText().find("value=" + std::to_string(c.value)), std::string::npos);
        }
    }
    settle();
    auto types = requests(R"("function": 21)");
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(Bytes(types[0].begin() + 48, types[0].begin() + 52), (Bytes{0, 0, 0, 2}));
    EXPECT_EQ(requests(R"("function": 23)").size(), 1u);
    EXPECT_EQ(STSCST(id_, nullptr, nullptr), 19);
    EXPECT_NE(errText().find("parameter=sectype"), std::string::npos);
}

TEST_F(Characteristics, FailedWriteReleasesTheConversation) {
    open();
    gw_->command("close", R"("conn": )" + conn_ + R"(, "how": "rst")");
    usleep(50000);
    int type = 1, rc = CM_OK;
    for (int i = 0; i < 3 && rc == CM_OK; ++i) rc = STSCT(id_, &type, nullptr);
    EXPECT_EQ(rc, 20);
    EXPECT_EQ(STSCT(id_, &type, nullptr), 19);
    EXPECT_EQ(VunRc(), 473);
}

TEST_F(Characteristics, ExtractTpName) {
    gw_->command("set", R"("tp_name": "ZADOVED")");
    open();
    VUN_UTF16 name[64];
    std::fill(name, name + 64, u'#');
    int length = -1;
    // Without data behind the header.
    gw_->command("inject", R"("on": 25, "count": 1, "fault": {"size": 80})");
    ASSERT_EQ(STETPN(id_, name, &length, nullptr), CM_OK);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(name[0], u'#');
    ASSERT_EQ(STETPN(id_, name, &length, nullptr), CM_OK);
    EXPECT_EQ(length, 7);
    EXPECT_EQ(cpictest::U8n(name, 8), "ZADOVED#");
    // A length field beyond what came: only what came is converted.
    gw_->command("inject", R"("on": 25, "count": 1, "fault": {"fields": {"length_48": 30000}})");
    ASSERT_EQ(STETPN(id_, name, &length, nullptr), CM_OK);
    EXPECT_EQ(length, 7);
    // Time-out: the repeat sends nothing and reads the reply; meanwhile a
    // receive-type call may not take it.
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 200, nullptr), 0);
    gw_->command("inject", R"("on": 25, "count": 1, "fault": {"delay_ms": 600})");
    EXPECT_EQ(STETPN(id_, name, &length, nullptr), CM_VUN_TIMEOUT_RETRY);
    EXPECT_EQ(slot_->interrupted_func, 35);
    EXPECT_EQ(STSYNC(id_, nullptr), 20);
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 5000, nullptr), 0);
    EXPECT_EQ(STETPN(id_, name, &length, nullptr), CM_OK);
    EXPECT_EQ(length, 7);
    EXPECT_EQ(requests(R"("function": 25)").size(), 4u);
    gw_->command("set", R"("tp_name": null)");
}

TEST_F(Characteristics, Sync) {
    const struct {
        const char* fault;
        int rc;
        bool released;
    } cases[] = {{R"("appc_rc": 10002)", 10002, false}, {R"("appc_rc": 18)", 18, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rc);
        open();
        gw_->command("inject", std::string(R"("on": 205, "count": 1, "fault": {)") + c.fault + "}");
        EXPECT_EQ(STSYNC(id_, nullptr), c.rc);
        EXPECT_EQ(STISearchConv(id_, 0, 0) == nullptr, c.released);
        releaseAll();
    }
    open();
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 200, nullptr), 0);
    gw_->command("inject", R"("on": 205, "count": 1, "fault": {"delay_ms": 600})");
    EXPECT_EQ(STSYNC(id_, nullptr), CM_VUN_TIMEOUT_RETRY);
    EXPECT_EQ(slot_->interrupted_func, CPIC_F_VUN_SYNC);
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 5000, nullptr), 0);
    EXPECT_EQ(STSYNC(id_, nullptr), CM_OK);
    EXPECT_EQ(requests(R"("function": 205)").size(), 1u);
}

TEST_F(Characteristics, OwnTpName) {
    CPIC_PROCESS_DEFAULTS before;
    CpicGetProcessDefaults(&before);
    std::u16string name(65, u'N');
    const struct {
        int length;
        int rc;
    } cases[] = {{0, 0}, {64, 0}, {65, 19}, {-1, 19}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(STSLTP(name.c_str(), &c.length, nullptr), c.rc);
        CPIC_PROCESS_DEFAULTS d;
        CpicGetProcessDefaults(&d);
        if (c.rc == 0) {
            EXPECT_EQ(d.my_TP_name_length, c.length);
            EXPECT_EQ(std::u16string(d.my_TP_name), name.substr(0, size_t(c.length)));
        } else {
            EXPECT_EQ(d.my_TP_name_length, 64);
        }
    }
    int n = before.my_TP_name_length;
    EXPECT_EQ(STSLTP(before.my_TP_name, &n, nullptr), 0);
}

TEST_F(Characteristics, PasswordReachesNoTraceAndLeavesNoCopy) {
    for (int at : {1, 2, 3}) {
        SCOPED_TRACE(at);
        open();
        cpictest::CpicTraceFile trace(at);
        int old_level = ct_level.exchange(at);
        slot_->trace_raw = 1;
        slot_->trace_appchdr = 1;
        ASSERT_EQ(VUN_CMSETCONVTRACE(id_, at, cpic_tf.load(), nullptr), 0);
        int length = 8;
        ASSERT_EQ(STSCSP(id_, u"Pw9xQz7k", &length, nullptr), CM_OK);
        // A refused password is wiped as well.
        std::u16string wide = u"Pw\u00e4\u00e4\u00e4\u00e4\u00e4";
        length = 7;
        EXPECT_EQ(STSCSP(id_, wide.c_str(), &length, nullptr), 19);
        ct_level = old_level;
        auto m = waitFor(17, 1);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(std::string(m[0].begin() + 48, m[0].begin() + 56), "Pw9xQz7k");
        const std::string buffer(reinterpret_cast<char*>(slot_->buffer), CPIC_BUFFER_SIZE);
        EXPECT_EQ(buffer.find("Pw9x"), std::string::npos);
        EXPECT_EQ(buffer.find("Pw\xc3\xa4"), std::string::npos);
        std::string text = trace.Text();
        if (at >= 2) {
            EXPECT_NE(text.find("STSCSP"), std::string::npos);
        }
        EXPECT_EQ(text.find("Pw9x"), std::string::npos);
        EXPECT_EQ(text.find("Pw\xc3\xa4"), std::string::npos);
        releaseAll();
    }
}

}  // namespace
