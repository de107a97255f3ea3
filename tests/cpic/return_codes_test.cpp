// Return codes, error numbers and texts, the error calls and the name tables.
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cpic/cpic_fixture.h"
#include "cpic/cpic_internal.h"
#include "runtime/u16string.h"

using cpictest::U8;
using cpictest::U8n;

namespace {

TEST(CpicErrorNames, CpicCodeNames) {
    VUN_UTF16 buf[32];
    const VUN_UTF16* r = VUN_CMGETCPICERRSTR(25, buf);
    EXPECT_EQ(U8(r), "CM_PROGRAM_STATE_CHECK");
    EXPECT_NE(r, buf);
    EXPECT_EQ(U8(buf), "CM_PROGRAM_STATE_CHECK");
    struct Case {
        int code;
        const char* text;
    } numbers[] = {{4, "4"}, {-1, "-1"}, {12, "12"}, {10003, "CM_VUN_PING_RECEIVED"}};
    for (const Case& c : numbers) EXPECT_EQ(U8(VUN_CMGETCPICERRSTR(c.code, buf)), c.text) << c.code;
    EXPECT_EQ(VUN_CMGETCPICERRSTR(4, buf), buf);
    const VUN_UTF16* none = VUN_CMGETCPICERRSTR(25, nullptr);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none[0], 0);
}

TEST(CpicErrorNames, VunRcNames) {
    VUN_UTF16 buf[32];
    EXPECT_EQ(U8(VUN_CMGETVUNERRSTR(785, buf)), "C_SERVER_CONN_CLOSED_BY_APPL");
    EXPECT_EQ(U8(buf), "C_SERVER_CONN_CLOSED_BY_APPL");
    EXPECT_EQ(U8(VUN_CMGETVUNERRSTR(671, buf)), "671");
    EXPECT_EQ(U8(VUN_CMGETVUNERRSTR(786, buf)), "786");
    EXPECT_EQ(U8(VUN_CMGETVUNERRSTR(-7, buf)), "-7");
    EXPECT_EQ(U8(VUN_CMGETVUNERRSTR(221, buf)), "CPIC_ERROR");
    EXPECT_EQ(VUN_CMGETVUNERRSTR(785, nullptr), nullptr);
}

TEST(CpicErrorNames, DescriptionsAndDetails) {
    EXPECT_EQ(U8(CpicErrDescr(228)), "shared memory error");
    EXPECT_EQ(U8(CpicErrDescr(229)), "shared memory error");
    EXPECT_EQ(U8(CpicErrDescr(766)), "");
    EXPECT_EQ(U8(CpicErrDescr(466)), "max no of %d conversations exceeded");
    EXPECT_EQ(U8(CpicErrDescr(9999)), "");
    EXPECT_EQ(U8(CpicErrTxt(457)), "failed with primary rc: 0x%x, secondary rc: 0x%lx");
    EXPECT_EQ(U8(CpicErrTxt(777)), "field = %s, rc=%d");
    for (int n : {0, 1}) {
        EXPECT_EQ(U8(CpicErrDescr(n)), "");
        EXPECT_EQ(U8(CpicErrTxt(n)), "");
    }
}

// A first lookup from many threads at once sees complete tables.
TEST(CpicErrorNames, FirstLookupFromManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&bad, t] {
            VUN_UTF16 buf[32];
            for (int i = 0; i < 200; ++i) {
                if (U8(CpicErrDescr(473)) != "no conversation found with id %.8s") ++bad;
                if (U8(VUN_CMGETVUNERRSTR(450, buf)) != "C_NO_MEM") ++bad;
                std::string want = "unknown state " + std::to_string(100 + t);
                if (U8(CpicStateName(100 + t)) != want) ++bad;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad, 0);
}

TEST(CpicErrorCalls, ErrnoOnRecordingThreadOnly) {
    ErrClear();
    CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_NO_SIDE_INFO_ENTRY, nullptr, 0, u"DEST1");
    int rc = -1;
    EXPECT_EQ(VUN_CMERRNO(&rc), CM_OK);
    EXPECT_EQ(rc, 472);
    EXPECT_NE(U8(VUN_CMPERR()).find("no side info entry for dest DEST1 found"), std::string::npos);
    std::thread([] {
        int other = -1;
        EXPECT_EQ(VUN_CMERRNO(&other), CM_PRODUCT_SPECIFIC_ERROR);
        EXPECT_EQ(other, 0);
        EXPECT_EQ(U8(VUN_CMPERR()), "no VUN ErrInfo available");
        EXPECT_EQ(U8(VUN_CMPERRL(1)), "no VUN ErrInfo available");
    }).join();
    EXPECT_EQ(VUN_CMRSTERRNO(), 0);
    EXPECT_EQ(VUN_CMERRNO(&rc), CM_OK);  // not cleared
    ErrClear();
}

TEST(CpicErrorCalls, FieldsOfTheRecord) {
    ErrClear();
    CpicErrSetAt(cpic_component, kCpicCallModule, 77, C_RETURN_CODES, u"STCNVO", 0, u"f", u"20", u"776");
    const VUN_UTF16 *comp = nullptr, *err = nullptr, *sys = nullptr, *module = nullptr;
    int rc = 0;
    EXPECT_EQ(VUN_CMGERR(&comp, nullptr, &module, nullptr, &err, &rc, nullptr, &sys, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr),
              CM_OK);
    EXPECT_EQ(U8(comp), "CPIC with Unicode");
    EXPECT_EQ(U8(err), "Return codes ( function=f / CPIC-RC=20 / VUN-RC=776 )");
    EXPECT_EQ(U8(sys), "STCNVO");
    EXPECT_EQ(rc, 772);
    ErrClear();
    const VUN_UTF16* untouched = u"x";
    comp = untouched;
    {
        cpictest::CpicTraceFile trace(2);
        EXPECT_EQ(VUN_CMGERRL(1, &comp, nullptr, nullptr, nullptr, nullptr, &rc, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr),
                  CM_PRODUCT_SPECIFIC_ERROR);
        EXPECT_NE(trace.Text().find("VUN_ICMGERR: no VUN ErrInfo available"), std::string::npos);
    }
    EXPECT_EQ(comp, untouched);
    EXPECT_EQ(rc, 0);
}

std::vector<unsigned char> FreeRecord(const std::string& text) {
    std::vector<unsigned char> rec = {0xC6, 0xD9, 0xC5, 0xC5, 1, 2, 3, 4, 5, 6, 7, 8};
    for (unsigned char b : cpictest::Ibm500(text)) rec.push_back(b);
    return rec;
}

TEST(CpicErrorCalls, FreeTextRecord) {
    std::vector<unsigned char> rec = FreeRecord("   HELLO");
    ASSERT_EQ(rec.size(), 20u);
    int len = 20;
    const VUN_UTF16* t = VUN_CMCERR(rec.data(), &len);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(U8n(t, len), "HELLO");

    // 13 bytes carry one unit of text; blanks alone leave an empty text.
    std::vector<unsigned char> one = FreeRecord("X");
    len = 13;
    t = VUN_CMCERR(one.data(), &len);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(U8n(t, len), "X");
    // The blanks of a longer text before stay in the buffer; the skip ends at the text's end.
    std::vector<unsigned char> many = FreeRecord(std::string(20, ' '));
    len = 32;
    ASSERT_NE(VUN_CMCERR(many.data(), &len), nullptr);
    EXPECT_EQ(len, 0);
    std::vector<unsigned char> blanks = FreeRecord("   ");
    len = 15;
    ASSERT_NE(VUN_CMCERR(blanks.data(), &len), nullptr);
    EXPECT_EQ(len, 0);

    len = 12;
    EXPECT_EQ(VUN_CMCERR(rec.data(), &len), nullptr);
    EXPECT_EQ(VUN_CMCERR(rec.data(), nullptr), nullptr);
    len = 20;
    EXPECT_EQ(VUN_CMCERR(nullptr, &len), nullptr);
    std::vector<unsigned char> other = rec;
    other[3] = 0xC4;
    EXPECT_EQ(VUN_CMCERR(other.data(), &len), nullptr);
}

// A text longer than the buffer is cut at 256 units, its length with it.
TEST(CpicErrorCalls, FreeTextRecordCapped) {
    std::vector<unsigned char> rec = FreeRecord(std::string(300, 'A'));
    int len = int(rec.size());
    const VUN_UTF16* t = VUN_CMCERR(rec.data(), &len);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(len, CPIC_CERR_MAX_UNITS);
    EXPECT_EQ(U8n(t, len), std::string(256, 'A'));
}

TEST(CpicErrorCalls, UnsupportedConversionCalls) {
    struct Case {
        const char* name;
        int (*call)(int*);
    } cases[] = {
        {"STCNVO", [](int* rc) { return STCNVO(nullptr, nullptr, rc); }},
        {"STCNVI", [](int* rc) { return STCNVI(nullptr, nullptr, rc); }},
        {"VUN_CMLOADCONVTAB", [](int* rc) { return VUN_CMLOADCONVTAB(nullptr, rc); }},
        {"VUN_CMMODCONVTAB", [](int* rc) { return VUN_CMMODCONVTAB(nullptr, nullptr, nullptr, rc); }},
    };
    for (const Case& c : cases) {
        ErrClear();
        cpictest::CpicTraceFile trace(2);
        int rc = 0;
        EXPECT_EQ(c.call(&rc), CM_PRODUCT_SPECIFIC_ERROR);
        EXPECT_EQ(rc, CM_PRODUCT_SPECIFIC_ERROR);
        int vun = 0;
        EXPECT_EQ(VUN_CMERRNO(&vun), CM_OK);
        EXPECT_EQ(vun, 776) << c.name;
        EXPECT_EQ(U8(ErrGetFld(ERR_FLD_SYSCALL)), c.name);
        EXPECT_EQ(U8(ErrGetFld(ERR_FLD_COMPONENT)), "CPIC with Unicode");
        EXPECT_EQ(U8(ErrGetFld(ERR_FLD_ERROR)), "not supported with this version");
        EXPECT_NE(trace.Text().find("not supported with this version"), std::string::npos);
    }
    ErrClear();
}

TEST(CpicNames, FunctionNames) {
    VUN_UTF16 buf[16];
    EXPECT_EQ(U8(CpicFuncName(255, buf, 16)), "255");
    EXPECT_EQ(U8(CpicFuncName(256, buf, 16)), "CM_NO_FUNCTION");
    EXPECT_EQ(U8(CpicFuncName(7, buf, 16)), "CMSEND");
    EXPECT_EQ(CpicFuncName(7, buf, 16), buf);
    EXPECT_EQ(U8(CpicFuncName(66, buf, 16)), "CM_GETTRACE");
    EXPECT_EQ(U8(CpicFuncName(2, buf, 16)), "2");
    VUN_UTF16 small[4] = {u'x', u'x', u'x', 0};
    const VUN_UTF16* r = CpicFuncName(7, small, 4);
    EXPECT_EQ(r, small);
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(CpicFuncName(7, nullptr, 16), nullptr);
    // Which names come back as the buffer and which as the constant text.
    struct Case {
        int code;
        const char* name;
        bool in_buffer;
    } cases[] = {{0, "CM_NO_FUNCTION", false},
                 {1, "CMINIT", true},
                 {27, "CMCFM", false},
                 {33, "CMPTR", false},
                 {35, "CMETPN", true},
                 {41, "CMSMN", true},
                 {43, "CM_GET_SIDE_INFO", false},
                 {47, "CMSRT", true},
                 {48, "CMSCT", true},
                 {49, "CM_ACCPTP", false},
                 {66, "CM_GETTRACE", false}};
    for (const Case& c : cases) {
        VUN_UTF16 own[24] = {};
        const VUN_UTF16* got = CpicFuncName(c.code, own, 24);
        EXPECT_EQ(U8(got), c.name) << c.code;
        EXPECT_EQ(U8(own), c.name) << c.code;
        EXPECT_EQ(got == own, c.in_buffer) << c.code;
    }
}

// Every code of the byte: the 43 names, every other code its decimal text.
TEST(CpicNames, FunctionNameTable) {
    const std::map<int, std::string> names = {{0, "CM_NO_FUNCTION"},
                                              {1, "CMINIT"},
                                              {3, "CMACCP"},
                                              {5, "CMALLC"},
                                              {7, "CMSEND"},
                                              {9, "CMRCV"},
                                              {11, "CMDEAL"},
                                              {17, "CMSTPN"},
                                              {19, "CMSPLN"},
                                              {21, "CMSCSP"},
                                              {23, "CMSCSU"},
                                              {25, "CMSCST"},
                                              {27, "CMCFM"},
                                              {29, "CMFLUS"},
                                              {31, "CMCFMD"},
                                              {33, "CMPTR"},
                                              {35, "CMETPN"},
                                              {37, "CMELUN"},
                                              {39, "CMEMN"},
                                              {41, "CMSMN"},
                                              {43, "CM_GET_SIDE_INFO"},
                                              {45, "CM_SET_KEEP_SESSION"},
                                              {46, "CM_VUN_SYNC"},
                                              {47, "CMSRT"},
                                              {48, "CMSCT"},
                                              {49, "CM_ACCPTP"},
                                              {50, "CM_REGTP"},
                                              {51, "CM_UNREGTP"},
                                              {52, "CM_SNCNAME"},
                                              {53, "CM_ACLKEY"},
                                              {54, "CM_SNCNAMETOACLKEY"},
                                              {55, "CM_ACLKEYTOSNCNAME"},
                                              {56, "CM_SENDERROR"},
                                              {57, "CM_SNCMODE"},
                                              {58, "CM_UNACCPTP"},
                                              {59, "CM_CANCEL"},
                                              {60, "CM_CANCELED"},
                                              {61, "CM_SENDERRINFO"},
                                              {62, "CM_LISTEN3"},
                                              {63, "CM_SETTRACE"},
                                              {64, "CM_DELETE"},
                                              {65, "CM_GETDT"},
                                              {66, "CM_GETTRACE"}};
    ASSERT_EQ(names.size(), 43u);
    for (int code = 0; code < 256; ++code) {
        VUN_UTF16 buf[24] = {};
        auto named = names.find(code);
        const std::string want = named != names.end() ? named->second : std::to_string(code);
        EXPECT_EQ(U8(CpicFuncName(code, buf, 24)), want) << code;
        EXPECT_EQ(U8(buf), want) << code;
    }
    // A name fits with its terminator or leaves the buffer empty; a constant
    // name comes back all the same.
    VUN_UTF16 seven[7] = {}, six[6] = {u'x', 0};
    EXPECT_EQ(U8(CpicFuncName(7, seven, 7)), "CMSEND");
    EXPECT_EQ(CpicFuncName(7, six, 6), six);
    EXPECT_EQ(six[0], 0);
    VUN_UTF16 four[4] = {u'x', 0};
    EXPECT_EQ(U8(CpicFuncName(27, four, 4)), "CMCFM");
    EXPECT_EQ(four[0], 0);
}

TEST(CpicNames, StatesAndCharacteristics) {
    EXPECT_EQ(U8(CpicStateName(3)), "SEND PENDING");
    EXPECT_EQ(U8(CpicStateName(6)), "unknown state 6");
    EXPECT_EQ(U8(CpicStateName(-1)), "unknown state -1");
    VUN_UTF16 buf[28];
    EXPECT_EQ(U8(VUN_CMGETRTSSTR(2, buf)), "2");
    EXPECT_EQ(VUN_CMGETRTSSTR(2, buf), buf);
    const VUN_UTF16* soft = VUN_CMGETCANCELTYPESTR(1, buf);
    EXPECT_EQ(U8(soft), "VUN_CM_CANCEL_SOFT");
    EXPECT_NE(soft, buf);
    EXPECT_EQ(U8(buf), "VUN_CM_CANCEL_SOFT");  // the buffer gets the name too
    EXPECT_EQ(U8(VUN_CMGETSTATUSSTR(4, buf)), "CM_CONFIRM_DEALLOC_RECEIVED");
    EXPECT_EQ(U8(VUN_CMGETDATARCVSTR(3, buf)), "CM_INCOMPLETE_DATA_RECEIVED");
    EXPECT_EQ(U8(VUN_CMGETDATARCVSTR(-2147483647 - 1, buf)), "-2147483648");
    EXPECT_EQ(VUN_CMGETSTATUSSTR(1, nullptr), nullptr);
    // Each table whole, and the first value past it as its number.
    using Getter = const VUN_UTF16* (*)(int, VUN_UTF16*);
    struct Table {
        Getter get;
        std::vector<std::string> names;
    } tables[] = {
        {VUN_CMGETSTATUSSTR,
         {"CM_NO_STATUS_RECEIVED", "CM_SEND_RECEIVED", "CM_CONFIRM_RECEIVED", "CM_CONFIRM_SEND_RECEIVED",
          "CM_CONFIRM_DEALLOC_RECEIVED"}},
        {VUN_CMGETDATARCVSTR,
         {"CM_NO_DATA_RECEIVED", "CM_DATA_RECEIVED", "CM_COMPLETE_DATA_RECEIVED",
          "CM_INCOMPLETE_DATA_RECEIVED"}},
        {VUN_CMGETRTSSTR, {"CM_REQ_TO_SEND_NOT_RECEIVED", "CM_REQ_TO_SEND_RECEIVED"}},
        {VUN_CMGETCANCELTYPESTR, {"VUN_CM_CANCEL_HARD", "VUN_CM_CANCEL_SOFT"}},
    };
    for (const Table& t : tables) {
        const int n = static_cast<int>(t.names.size());
        for (int v = -1; v <= n; ++v) {
            VUN_UTF16 out[28] = {};
            const std::string want = v >= 0 && v < n ? t.names[size_t(v)] : std::to_string(v);
            EXPECT_EQ(U8(t.get(v, out)), want) << t.names[0] << " " << v;
            EXPECT_EQ(U8(out), want) << t.names[0] << " " << v;
        }
    }
    const char* states[] = {"RESET", "INIT", "SEND", "SEND PENDING", "RECEIVE", "CONFIRM DEALLOCATE"};
    for (int st = 0; st < 6; ++st) EXPECT_EQ(U8(CpicStateName(st)), states[st]);
}

TEST(CpicNames, BufferStates) {
    VUN_UTF16 buf[64];
    EXPECT_EQ(U8(STICpicBufferStateText(7, buf, 64)), "BUFFER_LISTEN3");
    EXPECT_EQ(U8(STICpicBufferStateText(8, buf, 64)), "8");
    EXPECT_EQ(U8(STICpicBufferStateText(0, buf, 64)), "BUFFER_DISABLED");
    EXPECT_EQ(U8(STICpicBufferStateText(1, nullptr, 64)), "");
}

}  // namespace
