// SNC queries of conversations, name and key conversions and the own name,
// with the fake mechanism through the real engine and the test gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cpic/snc_fixture.h"

namespace {

using namespace snctest;

// Each line found in the text after the one before it.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
        at = text.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << text;
        at += line.size();
    }
}

std::string IdText(const unsigned char* id) { return std::string(reinterpret_cast<const char*>(id), 8); }

int Mode(const unsigned char* id, unsigned char* mode) {
    int rc = -1;
    int result = VUN_CMSNCMODE(id, mode, &rc);
    EXPECT_EQ(rc, result);
    return result;
}

// Runs in a process of its own: nothing has started the globals yet. A name
// conversion starts them and hands the CPI-C trace to the SNC layer before
// starting it with the given library.
TEST(QueriesBeforeStart, ConversionStartsTheGlobals) {
    sncfake::Install();
    ASSERT_EQ(cpic_initialized.load(), 0);
    unsigned char key[64];
    int key_length = 0, rc = -1;
    EXPECT_EQ(VUN_CMNAMETOACLKEY(u"/opt/own/lib.so", u"p:CN=first", key, 64, &key_length, &rc), CM_OK);
    EXPECT_EQ(rc, CM_OK);
    EXPECT_EQ(cpic_initialized.load(), 1);
    EXPECT_EQ(sncfake::Count("SetTraceFile"), 1);
    EXPECT_EQ(sncfake::Calls(), (std::vector<std::string>{"SetParamU(/opt/own/lib.so)", "Init(0)"}));
    VUN_UTF16 name[64];
    EXPECT_EQ(VUN_CMACLKEYTONAME(nullptr, key, key_length, name, 64, &rc), CM_OK);
    EXPECT_EQ(U8(name), "p:CN=first");
    sncfake::Remove();
}

TEST_F(SncConversation, ModeBeforeAndAfterTheSetUp) {
    CpicTraceFile trace(2);
    unsigned char plain[8];
    ASSERT_EQ(init(nullptr, u"LU", u"TP", 'I', nullptr, u"127.0.0.1", nullptr, plain), CM_OK);
    unsigned char mode = 9;
    EXPECT_EQ(Mode(plain, &mode), CM_OK);
    EXPECT_EQ(mode, 0);
    unsigned char protected_id[8];
    ASSERT_EQ(initSnc(Snc(1, 1, u"p:CN=srv"), protected_id), CM_OK);
    EXPECT_EQ(Mode(protected_id, &mode), CM_OK);
    EXPECT_EQ(mode, 1);
    // The conversations' lines at level 2, each query's in order from the prologue's distributed-trace line.
    std::vector<std::string> lines;
    for (const unsigned char* id : {plain, protected_id}) {
        lines.insert(lines.end(),
                     {"VUN_CMSNCMODE:START: {root-id=", "************ VUN_CMSNCMODE ************\n",
                      "VUN_CMSNCMODE: conversation_ID: " + IdText(id) + "\n",
                      std::string("VUN_CMSNCMODE: snc mode : ") + (id == plain ? "OFF" : "ON") + "\n",
                      "VUN_CMSNCMODE: ok\n"});
    }
    const std::string text = trace.Text();
    ExpectInOrder(text, lines);
    // The prologue's line alone, once a query.
    size_t starts = 0;
    for (size_t at = text.find("VUN_CMSNCMODE:START: "); at != std::string::npos;
         at = text.find("VUN_CMSNCMODE:START: ", at + 1))
        ++starts;
    EXPECT_EQ(starts, 2u) << text;
}

TEST_F(SncConversation, QueryArguments) {
    CpicTraceFile trace(2);
    unsigned char id[8];
    ASSERT_EQ(initSnc(Snc(1, 1, u"p:CN=srv"), id), CM_OK);
    const unsigned char unknown[8] = {'N', 'O', 'S', 'U', 'C', 'H', 'I', 'D'};
    unsigned char mode = 0, key[64];
    VUN_UTF16 name[64];
    int key_length = 0;
    struct Case {
        const char* name;
        int result;
        int vunrc;  // 0: not looked at
        const char* param;
    } cases[] = {
        {"mode, null id", VUN_CMSNCMODE(nullptr, &mode, nullptr), 769, "convid"},
        {"name, null id", VUN_CMSNCNAME(nullptr, name, 64, nullptr), 769, "convid"},
        {"key, null id", VUN_CMACLKEY(nullptr, key, 64, &key_length, nullptr), 769, "convid"},
        {"mode, unknown id", VUN_CMSNCMODE(unknown, &mode, nullptr), 0, ""},
        {"name, unknown id", VUN_CMSNCNAME(unknown, name, 64, nullptr), 0, ""},
        {"key, unknown id", VUN_CMACLKEY(unknown, key, 64, &key_length, nullptr), 0, ""},
        {"mode, null output", VUN_CMSNCMODE(id, nullptr, nullptr), 769, "snc_mode"},
        {"name, null output", VUN_CMSNCNAME(id, nullptr, 64, nullptr), 769, "sncname"},
        {"key, null output", VUN_CMACLKEY(id, nullptr, 64, &key_length, nullptr), 769, "aclkey"},
        {"key, null length", VUN_CMACLKEY(id, key, 64, nullptr, nullptr), 769, "retlen"},
    };
    // Each case ran when the table was built; the error records are checked
    // by running it once more.
    for (const Case& c : cases) EXPECT_EQ(c.result, CM_PARAMETER_ERROR) << c.name;
    EXPECT_EQ(VUN_CMSNCMODE(nullptr, &mode, nullptr), CM_PARAMETER_ERROR);
    EXPECT_EQ(VunRc(), 769);
    EXPECT_NE(U8(VUN_CMPERR()).find("convid"), std::string::npos);
    EXPECT_EQ(VUN_CMACLKEY(id, key, 64, nullptr, nullptr), CM_PARAMETER_ERROR);
    EXPECT_NE(U8(VUN_CMPERR()).find("retlen"), std::string::npos);
    // Both outputs are checked before the header lines.
    const std::string text = trace.Text();
    // One line per unknown conversation, from the prologue.
    size_t ret2 = 0;
    for (size_t at = text.find("ret2 from ST_CPIC_PROLOG"); at != std::string::npos;
         at = text.find("ret2 from ST_CPIC_PROLOG", at + 1))
        ++ret2;
    EXPECT_EQ(ret2, 3u) << text;
    EXPECT_NE(text.find("VUN_CMACLKEY: ret2 from ST_CPIC_PROLOG\n"), std::string::npos) << text;
    EXPECT_NE(text.find("VUN_CMACLKEY"), std::string::npos) << text;
    EXPECT_EQ(text.find("************ VUN_CMACLKEY"), std::string::npos) << text;
    EXPECT_EQ(VUN_CMSNCNAME(id, nullptr, 64, nullptr), CM_PARAMETER_ERROR);
    EXPECT_NE(U8(VUN_CMPERR()).find("sncname"), std::string::npos);
    EXPECT_EQ(VUN_CMSNCMODE(id, nullptr, nullptr), CM_PARAMETER_ERROR);
    EXPECT_NE(U8(VUN_CMPERR()).find("snc_mode"), std::string::npos);
}

TEST_F(SncConversation, NameAndKeyNeedAnEnabledSession) {
    CpicTraceFile trace(1);
    unsigned char plain[8];
    ASSERT_EQ(init(nullptr, u"LU", u"TP", 'I', nullptr, u"127.0.0.1", nullptr, plain), CM_OK);
    VUN_UTF16 name[64];
    unsigned char key[64];
    int key_length = 0;
    // The texts name the conversation, and the thread's own name.
    const std::string disabled =
        "SNC disabled for conversation " + IdText(plain) + ", tp = " + U8(STIGetGlob()->own_name);
    const std::string no_handle = "invalid SNC handle, conversation id " + IdText(plain);
    EXPECT_EQ(VUN_CMSNCNAME(plain, name, 64, nullptr), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(VunRc(), 765);
    EXPECT_NE(U8(VUN_CMPERR()).find(disabled), std::string::npos) << U8(VUN_CMPERR());
    EXPECT_EQ(VUN_CMACLKEY(plain, key, 64, &key_length, nullptr), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(VunRc(), 765);
    EXPECT_NE(U8(VUN_CMPERR()).find(disabled), std::string::npos) << U8(VUN_CMPERR());
    // Enabled, but without a session.
    STISearchConv(plain, 0, 0)->snc_active = 1;
    EXPECT_EQ(VUN_CMSNCNAME(plain, name, 64, nullptr), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(VunRc(), 764);
    EXPECT_NE(U8(VUN_CMPERR()).find(no_handle), std::string::npos) << U8(VUN_CMPERR());
    EXPECT_EQ(VUN_CMACLKEY(plain, key, 64, &key_length, nullptr), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(VunRc(), 764);
    EXPECT_NE(U8(VUN_CMPERR()).find(no_handle), std::string::npos) << U8(VUN_CMPERR());
    STISearchConv(plain, 0, 0)->snc_active = 2;
    // A session whose context is not established yet: the layer's error.
    unsigned char id[8];
    ASSERT_EQ(initSnc(Snc(1, 1, u"p:CN=srv"), id), CM_OK);
    EXPECT_EQ(VUN_CMSNCNAME(id, name, 64, nullptr), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_NE(U8(VUN_CMPERR()).find("SNCERR_NOT_AVAIL"), std::string::npos) << U8(VUN_CMPERR());
    EXPECT_EQ(VUN_CMSNCNAME(plain, name, 64, nullptr), CM_PRODUCT_SPECIFIC_ERROR);
    ASSERT_EQ(VunRc(), 765);
    EXPECT_EQ(VUN_CMACLKEY(id, key, 64, &key_length, nullptr), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_NE(U8(VUN_CMPERR()).find("SNCERR_NOT_AVAIL"), std::string::npos) << U8(VUN_CMPERR());
    // The layer's failures as error lines at level 1, where no query writes its header.
    const std::string text = trace.Text();
    ExpectInOrder(text, {"*** ERROR => VUN_CMSNCNAME: SncGetPeerName (SNCERR_NOT_AVAIL) [",
                         "*** ERROR => VUN_CMACLKEY: SncGetPeerAclKey (SNCERR_NOT_AVAIL) ["});
    EXPECT_EQ(text.find("************ VUN_CM"), std::string::npos) << text;
}

// The fake's calls, with a peer ACL key of no bytes.
const CPIC_SNC_FUNCS* fake_funcs = nullptr;
int EmptyAclKey(SNC_HDL session, const unsigned char** key, int* key_length) {
    int rc = fake_funcs->GetPeerAclKey(session, key, key_length);
    if (rc == 0) {
        *key = nullptr;
        *key_length = 0;
    }
    return rc;
}

TEST_F(SncRelay, PartnerNameAndKeyOfAnEstablishedConversation) {
    registerServer(u"SNC_QUERY");
    unsigned char cid[8];
    ASSERT_EQ(initSnc(Snc(1, 1, u"p:CN=server", 0, u"p:CN=client"), cid, u"SNC_QUERY"), CM_OK);
    unsigned char sid[8];
    ASSERT_EQ(accept(sid), CM_OK);
    std::atomic<int> turns{0};
    std::thread server([&] { EchoServer(sid, &turns); });
    Bytes data(10, 7), echo;
    ASSERT_EQ(Send(cid, data), CM_OK);
    ASSERT_EQ(ReceiveTurn(cid, &echo), CM_OK);
    sncfake::SetAclKey(u"p:CN=client", {0x00, 0x01, 0xC1, 0x1E, 0x27});
    CpicTraceFile trace(0);
    CONV_PROTO* client = STISearchConv(cid, 0, 0);
    ASSERT_NE(client, nullptr);
    client->trace_file = trace.stream();
    client->trace_level = 2;
    // The server's session authenticated the client; the client's the server.
    struct Case {
        const unsigned char* id;
        std::string name;
        Bytes key;
    } cases[] = {
        {cid, "p:CN=server", B("KEY:p:CN=server")},
        {sid, "p:CN=client", {0x00, 0x01, 0xC1, 0x1E, 0x27}},
    };
    for (const Case& c : cases) {
        const int n = int(c.name.size());
        VUN_UTF16 name[300];
        // Room for the terminator is needed: the name's length is one short.
        EXPECT_EQ(VUN_CMSNCNAME(c.id, name, n, nullptr), CM_PRODUCT_SPECIFIC_ERROR) << c.name;
        EXPECT_EQ(VunRc(), 770) << c.name;
        const std::string small_name = "sncname too small ( function=VUN_CMSNCNAME / (" + std::to_string(n) +
                                       "/" + std::to_string(n) + ") bytes)";
        EXPECT_NE(U8(VUN_CMPERR()).find(small_name), std::string::npos) << U8(VUN_CMPERR());
        // The text names the buffer's length first, then the name's.
        EXPECT_EQ(VUN_CMSNCNAME(c.id, name, 4, nullptr), CM_PRODUCT_SPECIFIC_ERROR) << c.name;
        EXPECT_NE(U8(VUN_CMPERR()).find("/ (4/" + std::to_string(n) + ") bytes)"), std::string::npos)
            << U8(VUN_CMPERR());
        int rc = -1;
        std::fill(std::begin(name), std::end(name), u'#');
        EXPECT_EQ(VUN_CMSNCNAME(c.id, name, n + 1, &rc), CM_OK) << c.name;
        EXPECT_EQ(rc, CM_OK);
        EXPECT_EQ(U8(name), c.name);
        // The terminator is written, nothing behind it.
        EXPECT_EQ(name[n + 1], u'#') << c.name;
        unsigned char key[64] = {};
        int key_length = 0;
        const int k = int(c.key.size());
        EXPECT_EQ(VUN_CMACLKEY(c.id, key, k - 1, &key_length, nullptr), CM_PRODUCT_SPECIFIC_ERROR) << c.name;
        EXPECT_EQ(VunRc(), 770) << c.name;
        const std::string small_key = "aclkey too small ( function=VUN_CMACLKEY / (" + std::to_string(k - 1) +
                                      "/" + std::to_string(k) + ") bytes)";
        EXPECT_NE(U8(VUN_CMPERR()).find(small_key), std::string::npos) << U8(VUN_CMPERR());
        EXPECT_EQ(key_length, k) << c.name;
        key_length = 0;
        EXPECT_EQ(VUN_CMACLKEY(c.id, key, k, &key_length, nullptr), CM_OK) << c.name;
        EXPECT_EQ(Bytes(key, key + key_length), c.key) << c.name;
        // A larger buffer: the key's own length given back.
        key_length = 0;
        EXPECT_EQ(VUN_CMACLKEY(c.id, key, 64, &key_length, nullptr), CM_OK) << c.name;
        EXPECT_EQ(key_length, k) << c.name;
    }
    // A key of one byte is handed out too.
    sncfake::SetAclKey(u"p:CN=client", {0x5A});
    unsigned char one[4] = {};
    int one_length = 0;
    EXPECT_EQ(VUN_CMACLKEY(sid, one, 1, &one_length, nullptr), CM_OK);
    EXPECT_EQ(one_length, 1);
    EXPECT_EQ(one[0], 0x5A);
    client->trace_level = 0;
    client->trace_file = nullptr;
    // The client's queries at level 2: each header, then the answer.
    const std::string conv = "conversation_ID: " + IdText(cid) + "\n";
    ExpectInOrder(trace.Text(), {"************ VUN_CMSNCNAME ************\n", "VUN_CMSNCNAME: " + conv,
                                 "************ VUN_CMSNCNAME ************\n", "VUN_CMSNCNAME: " + conv,
                                 "VUN_CMSNCNAME: SNC Name = p:CN=server\n", "VUN_CMSNCNAME: ok\n",
                                 "************ VUN_CMACLKEY ************\n", "VUN_CMACLKEY: " + conv,
                                 "************ VUN_CMACLKEY ************\n", "VUN_CMACLKEY: " + conv,
                                 "VUN_CMACLKEY: Aclkey len = 15\n", "VUN_CMACLKEY: ok\n",
                                 "VUN_CMACLKEY: Aclkey len = 15\n", "VUN_CMACLKEY: ok\n"});
    // A key of no bytes is a key: length 0, nothing copied.
    static CPIC_SNC_FUNCS empty;
    fake_funcs = ReplaceSncCalls(&empty, [](CPIC_SNC_FUNCS* t) { t->GetPeerAclKey = EmptyAclKey; });
    unsigned char key[4] = {7, 7, 7, 7};
    int key_length = -1, rc = -1;
    EXPECT_EQ(VUN_CMACLKEY(cid, key, 0, &key_length, &rc), CM_OK);
    EXPECT_EQ(rc, CM_OK);
    EXPECT_EQ(key_length, 0);
    EXPECT_EQ(Bytes(key, key + 4), (Bytes{7, 7, 7, 7}));
    CpicSetSncFuncs(fake_funcs);
    EXPECT_EQ(STDEAL(cid, nullptr), CM_OK);
    open_.clear();
    server.join();
}

TEST_F(SncConversation, ConversionsStartTheLayerOnce) {
    CpicTraceFile trace(2);
    // Before any conversation: the given library, program type 0.
    unsigned char key[64];
    int key_length = 0, rc = -1;
    EXPECT_EQ(VUN_CMNAMETOACLKEY(u"/opt/first/lib.so", u"p:CN=alice", key, 64, &key_length, &rc), CM_OK);
    EXPECT_EQ(rc, CM_OK);
    EXPECT_EQ(Bytes(key, key + key_length), B("KEY:p:CN=alice"));
    EXPECT_EQ(sncfake::Calls(), (std::vector<std::string>{"SetParamU(/opt/first/lib.so)", "Init(0)"}));
    // Another library later changes nothing.
    EXPECT_EQ(VUN_CMNAMETOACLKEY(u"/opt/second/lib.so", u"p:CN=bob", key, 64, &key_length, nullptr), CM_OK);
    EXPECT_EQ(sncfake::Count("SetParamU"), 1);
    EXPECT_EQ(sncfake::Count("Init"), 1);
    VUN_UTF16 name[64];
    EXPECT_EQ(VUN_CMACLKEYTONAME(nullptr, key, key_length, name, 64, &rc), CM_OK);
    EXPECT_EQ(U8(name), "p:CN=bob");
    // The layer's failures, and the arguments.
    EXPECT_EQ(VUN_CMNAMETOACLKEY(nullptr, u"p:CN=bob", key, 4, &key_length, nullptr),
              CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_NE(U8(VUN_CMPERR()).find("SNCERR_BUFFER_TOO_SMALL"), std::string::npos) << U8(VUN_CMPERR());
    // The reverse conversion's failure leaves the error information alone.
    EXPECT_EQ(VUN_CMACLKEYTONAME(nullptr, nullptr, 3, name, 64, nullptr), CM_PARAMETER_ERROR);
    EXPECT_EQ(VunRc(), 769);
    EXPECT_NE(U8(VUN_CMPERR()).find("aclkey"), std::string::npos);
    EXPECT_EQ(VUN_CMACLKEYTONAME(nullptr, key, key_length, name, 3, nullptr), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(U8(VUN_CMPERR()).find("SNCERR_"), std::string::npos) << U8(VUN_CMPERR());
    EXPECT_EQ(VUN_CMNAMETOACLKEY(nullptr, u"x", nullptr, 64, &key_length, nullptr), CM_PARAMETER_ERROR);
    EXPECT_NE(U8(VUN_CMPERR()).find("aclkey"), std::string::npos);
    EXPECT_EQ(VUN_CMNAMETOACLKEY(nullptr, u"x", key, 64, nullptr, nullptr), CM_PARAMETER_ERROR);
    EXPECT_NE(U8(VUN_CMPERR()).find("retlen"), std::string::npos);
    // A null name is refused, not handed to the layer.
    const int conversions = sncfake::Count("NameToAclKeyU_r");
    EXPECT_EQ(VUN_CMNAMETOACLKEY(nullptr, nullptr, key, 64, &key_length, nullptr), CM_PARAMETER_ERROR);
    EXPECT_NE(U8(VUN_CMPERR()).find("parameter=sncname / value=<NULL>"), std::string::npos)
        << U8(VUN_CMPERR());
    EXPECT_EQ(sncfake::Count("NameToAclKeyU_r"), conversions);
    EXPECT_EQ(VUN_CMACLKEYTONAME(nullptr, key, 3, nullptr, 64, nullptr), CM_PARAMETER_ERROR);
    EXPECT_NE(U8(VUN_CMPERR()).find("sncname"), std::string::npos);
    // Every line in the CPI-C trace: the successes at level 2, then the layer's failures.
    ExpectInOrder(trace.Text(),
                  {"********* VUN_CMNAMETOACLKEY *********\n",
                   "VUN_CMNAMETOACLKEY: SNC Name   = p:CN=alice\n", "VUN_CMNAMETOACLKEY: Aclkey len = 14\n",
                   "VUN_CMNAMETOACLKEY: ok\n", "VUN_CMNAMETOACLKEY: SNC Name   = p:CN=bob\n",
                   "VUN_CMNAMETOACLKEY: Aclkey len = 12\n", "VUN_CMNAMETOACLKEY: ok\n",
                   "********* VUN_CMACLKEYTONAME *********\n", "VUN_CMACLKEYTONAME: SNC Name = p:CN=bob\n",
                   "VUN_CMACLKEYTONAME: Aclkey len = 12\n", "VUN_CMACLKEYTONAME: ok\n",
                   "*** ERROR => VUN_CMNAMETOACLKEY: SncNameToAclKeyU_r (SNCERR_BUFFER_TOO_SMALL) [",
                   "*** ERROR => VUN_CMACLKEYTONAME: SncAclKeyToNameU_r (SNCERR_"});
}

TEST_F(SncConversation, ConversionWithoutSecurity) {
    sncfake::Options o;
    o.available = 0;
    sncfake::Install(o);
    unsigned char key[64];
    int key_length = 0;
    EXPECT_EQ(VUN_CMNAMETOACLKEY(nullptr, u"p:CN=x", key, 64, &key_length, nullptr),
              CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(VunRc(), 768);
    // Without a library name the layer's own choice stands.
    EXPECT_EQ(sncfake::Count("SetParamU"), 0);
    sncfake::Install();
    cpic_snc_initialized = 0;
    sncfake::FailAt("Init", 1, SNCERR_INIT);
    {
        CpicTraceFile trace(1);
        EXPECT_EQ(VUN_CMNAMETOACLKEY(nullptr, u"p:CN=x", key, 64, &key_length, nullptr),
                  CM_PRODUCT_SPECIFIC_ERROR);
        EXPECT_NE(U8(VUN_CMPERR()).find("SNCERR_INIT"), std::string::npos) << U8(VUN_CMPERR());
        // The error line at level 1 in the CPI-C trace, without the call's header.
        const std::string text = trace.Text();
        EXPECT_NE(text.find("*** ERROR => VUN_CMNAMETOACLKEY: SncInit (SNCERR_INIT) ["), std::string::npos)
            << text;
        EXPECT_EQ(text.find("*********"), std::string::npos) << text;
    }
    // The failed start is tried again; an empty library name is no name.
    EXPECT_EQ(VUN_CMNAMETOACLKEY(u"", u"p:CN=x", key, 64, &key_length, nullptr), CM_OK);
    EXPECT_EQ(sncfake::Count("Init"), 2);
    EXPECT_EQ(sncfake::Count("SetParamU"), 0);
}

TEST_F(SncConversation, OwnName) {
    struct Case {
        int capacity;
        int result;
        std::string name;
        int length;
    } cases[] = {
        {4, CM_OK, "ZAD", 3}, {8, CM_OK, "ZADOVED", 7},       {64, CM_OK, "ZADOVED", 7},
        {1, CM_OK, "", 0},    {0, CM_PARAMETER_ERROR, "", 0}, {-1, CM_PARAMETER_ERROR, "", -1},
    };
    CPIC_GLOB* glob = STIGetGlob();
    ASSERT_NE(glob, nullptr);
    CpicTraceFile trace(2);
    for (const Case& c : cases) {
        glob->own_name_length = 0;
        VUN_UTF16 name[64] = {u'?'};
        int length = c.capacity, rc = -1;
        EXPECT_EQ(VUN_CMGETOWNNAME(name, &length, &rc), c.result) << c.capacity;
        EXPECT_EQ(rc, c.result) << c.capacity;
        if (c.result == CM_OK) {
            EXPECT_EQ(U8(name), c.name) << c.capacity;
            EXPECT_EQ(length, c.length) << c.capacity;
        } else {
            EXPECT_EQ(VunRc(), 769);
            EXPECT_NE(U8(VUN_CMPERR()).find("own_name_length"), std::string::npos);
        }
    }
    // The default name and its length, counted, in the CPI-C trace at level 2.
    ExpectInOrder(trace.Text(), {"********* VUN_CMGETOWNNAME *********\n",
                                 "VUN_CMGETOWNNAME: my own name: ZADOVED (length=7)\n"});
    // A name of one unit is the program's own, not replaced.
    std::memcpy(glob->own_name, u"Q", sizeof u"Q");
    glob->own_name_length = 1;
    VUN_UTF16 name[8];
    int length = 8;
    EXPECT_EQ(VUN_CMGETOWNNAME(name, &length, nullptr), CM_OK);
    EXPECT_EQ(U8(name), "Q");
    EXPECT_EQ(length, 1);
    EXPECT_EQ(VUN_CMGETOWNNAME(nullptr, &length, nullptr), CM_PARAMETER_ERROR);
    EXPECT_NE(U8(VUN_CMPERR()).find("parameter=own_name / value=<NULL>"), std::string::npos)
        << U8(VUN_CMPERR());
    EXPECT_EQ(VUN_CMGETOWNNAME(name, nullptr, nullptr), CM_PARAMETER_ERROR);
    EXPECT_NE(U8(VUN_CMPERR()).find("parameter=own_name_length / value=<NULL>"), std::string::npos)
        << U8(VUN_CMPERR());
    glob->own_name_length = 0;
}

}  // namespace
