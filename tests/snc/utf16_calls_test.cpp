// The UTF-16 twins against the 8-bit calls, with MIT behind them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "process/errinfo.h"
#include "session_pair.h"
#include "snc_test_support.h"

namespace {

using namespace snctest;

class SncUtf16 : public SncRealmTest {};

// A credential cache of the case's own in the realm's folder: the realm's
// cache keeps the first client any case acquired for, so a case that
// initiates as a named client would depend on the cases run before it.
class OwnCache {
public:
    explicit OwnCache(const std::string& client) {
        if (const char* old = std::getenv("KRB5CCNAME"); old != nullptr) old_ = old;
        std::string why;
        if (Krb5Realm* realm = Krb5Realm::Get(&why); realm != nullptr)
            setenv("KRB5CCNAME", ("FILE:" + realm->dir() + "/cc_" + client).c_str(), 1);
    }
    ~OwnCache() {
        if (old_.empty())
            unsetenv("KRB5CCNAME");
        else
            setenv("KRB5CCNAME", old_.c_str(), 1);
    }
    OwnCache(const OwnCache&) = delete;
    OwnCache& operator=(const OwnCache&) = delete;

private:
    std::string old_;
};

TEST_F(SncUtf16, NamesGoingInAreCheckedBeforeAnyWork) {
    SNC_HDL h = nullptr;
    ASSERT_EQ(SncSessionInit(&h), 0);
    TraceFile trace(3);
    // 255 units reach the 8-bit call (which refuses the name as too long
    // for a record); 256 never get there.
    std::u16string at = u"p:" + std::u16string(253, u'a');
    ASSERT_EQ(at.size(), 255u);
    SncSetMyNameU(h, at.c_str());
    EXPECT_NE(trace.TextWithoutThreadIds().find("->> SncSetMyName("), std::string::npos);
    trace.Clear();
    std::u16string past = at + u"a";
    EXPECT_EQ(SncSetMyNameU(h, past.c_str()), SNCERR_NAME_TOO_LONG);
    EXPECT_EQ(SncSetMyNameU(h, u"p:al\u0151ce@SNC.TEST"), SNCERR_INVALID_NAME);
    EXPECT_EQ(trace.TextWithoutThreadIds(), "");
    EXPECT_EQ(D(h)->me.printable_nt, 0u);

    // The longest name a record holds, 254 characters, comes back whole in
    // both the pointer and the copy form.
    const std::u16string longest = u"p:" + std::u16string(243, u'a') + u"@SNC.TEST";
    ASSERT_EQ(longest.size(), 254u);
    ASSERT_EQ(SncSetMyNameU(h, longest.c_str()), 0);
    const VUN_UTF16* mine = nullptr;
    ASSERT_EQ(SncGetMyNameU(h, &mine), 0);
    EXPECT_EQ(A(mine), A(longest.c_str()));
    VUN_UTF16 copy[255];
    ASSERT_EQ(SncGetMyNameU_r(h, copy, 255), 0);
    EXPECT_EQ(A(copy), A(longest.c_str()));

    ASSERT_EQ(SncSetMyNameU(h, u"p:alice@SNC.TEST"), 0);
    EXPECT_STREQ(D(h)->me.printable, "p:alice@SNC.TEST");
    EXPECT_EQ(SncSessionInitiatorU(h, 1, 0, nullptr), SNCERR_FUNC_ARGS);
    SncSessionDone(&h);

    // A name that fits reaches the 8-bit call whole, the size hint with it.
    ASSERT_EQ(SncSessionInit(&h), 0);
    EXPECT_EQ(SncSessionAcceptFromU(h, 4000, u"p:host/localhost@SNC.TEST"), 0);
    EXPECT_STREQ(D(h)->peer.printable, "p:host/localhost@SNC.TEST");
    EXPECT_EQ(D(h)->role, 2);
    EXPECT_GE(D(h)->frame_buf.usable, 4000u);  // the default hint gives 3900
    SncSessionDone(&h);
    // So do the initiator's authentication type and size hint.
    OwnCache cache("bob");
    for (int auth_type : {0, 1}) {
        SCOPED_TRACE(auth_type);
        ASSERT_EQ(SncSessionInit(&h), 0);
        ASSERT_EQ(SncSetMyNameU(h, u"p:bob@SNC.TEST"), 0);
        EXPECT_EQ(SncSessionInitiatorU(h, auth_type, 4000, u"p:host/localhost@SNC.TEST"), 0);
        EXPECT_STREQ(D(h)->peer.printable, "p:host/localhost@SNC.TEST");
        EXPECT_EQ(D(h)->role, 1);
        EXPECT_EQ(D(h)->auth_type, uint32_t(auth_type));
        EXPECT_GE(D(h)->frame_buf.usable, 4000u);
        SncSessionDone(&h);
    }
}

// A NULL name reaches the 8-bit call as NULL, which its entry line shows as
// "(Null)"; each form answers as its 8-bit call does on a session of its own.
TEST_F(SncUtf16, NullNamesArePassedOn) {
    struct Row {
        const char* call;
        int (*wide)(SNC_HDL);
        int (*narrow)(SNC_HDL);
    } rows[] = {
        {"SncSetMyName", [](SNC_HDL h) { return SncSetMyNameU(h, nullptr); },
         [](SNC_HDL h) { return SncSetMyName(h, nullptr); }},
        {"SncSessionAcceptFrom", [](SNC_HDL h) { return SncSessionAcceptFromU(h, 0, nullptr); },
         [](SNC_HDL h) { return SncSessionAcceptFrom(h, 0, nullptr); }},
        {"SncSessionInitiator", [](SNC_HDL h) { return SncSessionInitiatorU(h, 1, 0, nullptr); },
         [](SNC_HDL h) { return SncSessionInitiator(h, 1, 0, nullptr); }},
        {"SncNameToAclKey",
         [](SNC_HDL) {
             const unsigned char* key = nullptr;
             int len = 0;
             return SncNameToAclKeyU(nullptr, &key, &len);
         },
         [](SNC_HDL) {
             const unsigned char* key = nullptr;
             int len = 0;
             return SncNameToAclKey(nullptr, &key, &len);
         }},
        {"SncNameToAclKey_r",
         [](SNC_HDL) {
             unsigned char key[300];
             int len = 0;
             return SncNameToAclKeyU_r(nullptr, key, sizeof key, &len);
         },
         [](SNC_HDL) {
             unsigned char key[300];
             size_t len = 0;
             return SncNameToAclKey_r(nullptr, key, sizeof key, &len);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.call);
        SNC_HDL wide = nullptr;
        SNC_HDL narrow = nullptr;
        ASSERT_EQ(SncSessionInit(&wide), 0);
        ASSERT_EQ(SncSessionInit(&narrow), 0);
        TraceFile trace(3);
        const int rc = r.wide(wide);
        const std::string text = trace.TextWithoutThreadIds();
        const size_t entry = text.find(std::string("->> ") + r.call + "(");
        EXPECT_NE(entry, std::string::npos) << text;
        EXPECT_NE(text.find("(Null)", entry), std::string::npos) << text;
        EXPECT_EQ(rc, r.narrow(narrow));
        SncSessionDone(&wide);
        SncSessionDone(&narrow);
    }
}

// The refusals of the UTF-16 forms themselves come before the 8-bit call:
// no line is traced, and the thread's error information keeps what it held.
TEST_F(SncUtf16, OwnRefusalsTraceAndRecordNothing) {
    SNC_HDL h = nullptr;
    ASSERT_EQ(SncSessionInit(&h), 0);
    static SNC_HDL session;
    session = h;
    static const std::u16string long_name = u"p:" + std::u16string(254, u'a');
    struct Row {
        const char* what;
        int rc;
        int (*call)();
    } rows[] = {
        {"own name too long", SNCERR_NAME_TOO_LONG, [] { return SncSetMyNameU(session, long_name.c_str()); }},
        {"peer name too long", SNCERR_NAME_TOO_LONG,
         [] { return SncSessionAcceptFromU(session, 0, long_name.c_str()); }},
        {"target too long", SNCERR_NAME_TOO_LONG,
         [] { return SncSessionInitiatorU(session, 1, 0, long_name.c_str()); }},
        {"key of a name too long", SNCERR_NAME_TOO_LONG,
         [] {
             const unsigned char* key = nullptr;
             int len = 0;
             return SncNameToAclKeyU(long_name.c_str(), &key, &len);
         }},
        {"key copy of a name too long", SNCERR_NAME_TOO_LONG,
         [] {
             unsigned char key[300];
             int len = 0;
             return SncNameToAclKeyU_r(long_name.c_str(), key, sizeof key, &len);
         }},
        {"own name without buffer", SNCERR_FUNC_ARGS, [] { return SncGetMyNameU_r(session, nullptr, 64); }},
        {"own name without room", SNCERR_FUNC_ARGS,
         [] {
             VUN_UTF16 buf[4];
             return SncGetMyNameU_r(session, buf, 0);
         }},
        {"identity without buffer", SNCERR_FUNC_ARGS,
         [] { return SncGetIdentityU(session, nullptr, 64, 1, 0, nullptr); }},
        {"identity without room", SNCERR_FUNC_ARGS,
         [] {
             VUN_UTF16 buf[4];
             return SncGetIdentityU(session, buf, 0, 1, 0, nullptr);
         }},
        {"name of a key without buffer", SNCERR_FUNC_ARGS,
         [] {
             const unsigned char key[] = {0, 2, 4, 1};
             return SncAclKeyToNameU_r(key, sizeof key, nullptr, 64);
         }},
        {"status text without buffer", 0, [] { return SncGetErrorTextU(session, 0, nullptr, 64); }},
        {"status text without room", 0,
         [] {
             VUN_UTF16 buf[4];
             return SncGetErrorTextU(session, 1, buf, 0);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TraceFile trace(3);
        ErrSetSys(u"untouched", 1, u"", 0, 0, u"marker", 1, u"", u"", 0);
        EXPECT_EQ(r.call(), r.rc);
        EXPECT_EQ(trace.TextWithoutThreadIds(), "");
        EXPECT_EQ(A(ErrGetFld(ERR_FLD_ERROR)), "marker");
    }
    SncSessionDone(&h);
}

TEST_F(SncUtf16, CopiesAndPointers) {
    VUN_UTF16 buf[128];
    EXPECT_EQ(A(SncErrorNameU_r(-17, buf, 128)), "SNCERR_NAME_TOO_LONG");
    EXPECT_EQ(A(SncErrorNameU_r(-17, buf, 10)), "SNCERR_NA");
    EXPECT_EQ(SncErrorNameU_r(-17, buf, 0), nullptr);
    EXPECT_EQ(A(SncErrorNameU(-17)), "SNCERR_NAME_TOO_LONG");

    // A name of 14 characters: 14 units are one short.
    OwnCache cache("bob");
    Pair p(nullptr, "p:bob@SNC.TEST");
    const std::string name = "p:bob@SNC.TEST";
    ASSERT_EQ(SncSessionInitiator(p.ini, 1, 0, "p:host/localhost@SNC.TEST"), 0);
    VUN_UTF16 out[64];
    out[0] = u'x';
    int n = int(name.size());
    EXPECT_EQ(SncGetMyNameU_r(p.ini, out, n), SNCERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(SncGetMyNameU_r(p.ini, out, n + 1), 0);
    EXPECT_EQ(A(out), name);

    const VUN_UTF16* first = nullptr;
    const VUN_UTF16* second = nullptr;
    ASSERT_EQ(SncGetPeerNameU(p.ini, &first), 0);
    ASSERT_EQ(SncGetPeerNameU(p.ini, &second), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(A(first), "p:host/localhost@SNC.TEST");
    const VUN_UTF16* none = u"x";
    EXPECT_EQ(SncGetPeerNameU(p.acc, &none), SNCERR_TRY_LATER);
    EXPECT_EQ(none, nullptr);

    unsigned char key[300];
    int key_len = 0;
    ASSERT_EQ(SncNameToAclKeyU_r(u"p:alice@SNC.TEST", key, sizeof key, &key_len), 0);
    VUN_UTF16 back[64];
    ASSERT_EQ(SncAclKeyToNameU_r(key, key_len, back, 64), 0);
    EXPECT_EQ(A(back), "p:alice@SNC.TEST");
    EXPECT_EQ(SncAclKeyToNameU_r(key, key_len, back, 16), SNCERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(SncAclKeyToNameU_r(key, key_len, back, 0), SNCERR_BUFFER_TOO_SMALL);
}

TEST_F(SncUtf16, ParametersAndErrorInformation) {
    EXPECT_EQ(SncSetParamU(SNC_PARAM_MECH_1, u"x", 0), SNCERR_UNKNOWN_PARAM);
    EXPECT_EQ(SncSetParamU(SNC_PARAM_LIBNAME_2, u"other.so", 0), SNCERR_PARAM_DENIED);
    const VUN_UTF16* lib = nullptr;
    ASSERT_EQ(SncGetParamU(SNC_PARAM_LIBNAME, &lib, nullptr), 0);
    EXPECT_EQ(A(lib), "libgssapi_krb5.so.2");
    int slot_number = 7;
    EXPECT_EQ(SncGetParamU(SNC_PARAM_LIBNAME, nullptr, &slot_number), 0);  // the text is optional
    EXPECT_EQ(slot_number, 0);
    // Another type gives its number only; the text pointer is not written.
    const char* prefix = nullptr;
    int mech = 0;
    ASSERT_EQ(SncGetParam(SNC_PARAM_MECH_1, &prefix, &mech), 0);
    ASSERT_NE(prefix, nullptr);
    lib = u"x";
    int number = 0;
    EXPECT_EQ(SncGetParamU(SNC_PARAM_MECH_1, &lib, &number), 0);
    EXPECT_EQ(A(lib), "x");
    EXPECT_EQ(number, mech);

    // A failure with long texts: the record's nine texts need more than 2048
    // units together.
    SNC_HDL h = nullptr;
    ASSERT_EQ(SncSessionInit(&h), 0);
    // No record, or none for that code: the 8-bit call's code, the record
    // left cleared.
    SNC_ERROR_INFO_U info;
    EXPECT_EQ(SncErrorInformationU(h, SNCERR_GSSAPI, nullptr), SNCERR_FUNC_ARGS);
    info.name = u"x";
    info.detail = u"x";
    info.line = 7;
    info.rc = 7;
    EXPECT_EQ(SncErrorInformationU(h, SNCERR_GSSAPI, &info), SNCERR_NOT_AVAIL);
    EXPECT_EQ(info.name, nullptr);
    EXPECT_EQ(info.detail, nullptr);
    EXPECT_EQ(info.line, 0u);
    EXPECT_EQ(info.rc, 0);
    std::string long_message(1000, 'm');
    std::string long_detail(250, 'd');
    SncPErrFunc(D(h), snc_ads[0], SNCERR_GSSAPI, "SncWork", "gss_wrap", 0xD0000, 0, long_message.c_str(), "d",
                long_detail.c_str(), 0, "sncxx.c", 1, SNC_ERR_TEXT);
    EXPECT_EQ(SncErrorInformationU(h, SNCERR_NO_SEC, &info), SNCERR_NOT_AVAIL);  // another code
    EXPECT_EQ(info.message, nullptr);
    EXPECT_EQ(SncErrorInformationU(h, SNCERR_GSSAPI, &info), 0);
    EXPECT_EQ(A(info.message), long_message);
    EXPECT_EQ(info.line, 1u);
    EXPECT_EQ(info.rc, SNCERR_GSSAPI);
    ASSERT_NE(info.detail, nullptr);  // the last of the nine texts
    EXPECT_NE(A(info.detail).find(long_detail), std::string::npos) << A(info.detail);
    // An empty text reads empty, not as what the last call left in its place.
    SncIFreeErrRecord(D(h));
    D(h)->err_count = 0;
    SncPErrFunc(D(h), snc_ads[0], SNCERR_GSSAPI, "SncWork", "gss_wrap", 0xD0000, 0, "", "d",
                long_detail.c_str(), 0, "sncxx.c", 1, SNC_ERR_TEXT);
    EXPECT_EQ(SncErrorInformationU(h, SNCERR_GSSAPI, &info), 0);
    ASSERT_NE(info.message, nullptr);
    EXPECT_EQ(A(info.message), "");
    EXPECT_NE(A(info.detail).find(long_detail), std::string::npos) << A(info.detail);
    // At the limit: all nine texts with their terminators in 2047 units fit,
    // in 2048 they do not.
    auto total = [&](const std::string& message) {
        SncIFreeErrRecord(D(h));
        D(h)->err_count = 0;
        SncPErrFunc(D(h), snc_ads[0], SNCERR_GSSAPI, "SncWork", "gss_wrap", 0xD0000, 0, message.c_str(), "d",
                    long_detail.c_str(), 0, "sncxx.c", 1, SNC_ERR_TEXT);
        SNC_ERROR_INFO n;
        EXPECT_EQ(SncErrorInformation(h, SNCERR_GSSAPI, &n), 0);
        size_t sum = 0;
        for (const char* t : {n.name, n.function, n.file, n.description, n.message, n.gss_call, n.major_text,
                              n.minor_text, n.detail}) {
            if (t != nullptr) sum += std::strlen(t) + 1;
        }
        return sum;
    };
    total("m");  // a one-character text is copied too
    EXPECT_EQ(SncErrorInformationU(h, SNCERR_GSSAPI, &info), 0);
    EXPECT_EQ(A(info.message), "m");
    ASSERT_NE(info.name, nullptr);  // the first text, at the start of its buffer
    const std::string first = A(info.name);
    SncErrorDescriptionU(-17);
    EXPECT_EQ(A(info.name), first);
    const size_t base = total(long_message);
    ASSERT_LT(base, 2047u);
    const std::string fits(long_message.size() + (2047 - base), 'm');
    ASSERT_EQ(total(fits), 2047u);
    EXPECT_EQ(SncErrorInformationU(h, SNCERR_GSSAPI, &info), 0);
    EXPECT_EQ(A(info.message), fits);
    ASSERT_EQ(total(fits + "m"), 2048u);
    {
        TraceFile trace(1);
        EXPECT_EQ(SncErrorInformationU(h, SNCERR_GSSAPI, &info), SNCERR_NO_RESOURCE);
        EXPECT_NE(trace.TextWithoutThreadIds().find(
                      "*** ERROR => SncI_add_unicode_info: Internal buffer size exceeded: have="),
                  std::string::npos)
            << trace.TextWithoutThreadIds();
        EXPECT_NE(trace.TextWithoutThreadIds().find(" max=2048, need="), std::string::npos);
        // The detail, last of the nine, is the one that does not fit.
        SNC_ERROR_INFO n;
        ASSERT_EQ(SncErrorInformation(h, SNCERR_GSSAPI, &n), 0);
        const size_t need = std::strlen(n.detail) + 1;
        EXPECT_NE(trace.TextWithoutThreadIds().find("have=" + std::to_string(2048 - need) +
                                                    " max=2048, need=" + std::to_string(need) + " !"),
                  std::string::npos)
            << trace.TextWithoutThreadIds();
    }
    EXPECT_EQ(info.detail, nullptr);
    SncIFreeErrRecord(D(h));
    D(h)->err_count = 0;
    std::string huge(1100, 'h');
    SncPErrFunc(D(h), snc_ads[0], SNCERR_GSSAPI, "SncWork", "gss_wrap", 0xD0000, 0, huge.c_str(), "d",
                huge.c_str(), 0, "sncxx.c", 1, 0);
    // The message fits, the binary detail is empty text; force a second long
    // text through the file name.
    SncIFreeErrRecord(D(h));
    D(h)->err_count = 0;
    SncPErrFunc(D(h), snc_ads[0], SNCERR_GSSAPI, huge.c_str(), "gss_wrap", 0xD0000, 0, huge.c_str(), nullptr,
                nullptr, 0, "sncxx.c", 1, 0);
    EXPECT_EQ(SncErrorInformationU(h, SNCERR_GSSAPI, &info), SNCERR_NO_RESOURCE);
    EXPECT_NE(info.name, nullptr);
    EXPECT_EQ(A(info.function), huge);
    EXPECT_EQ(info.message, nullptr);
    EXPECT_EQ(info.detail, nullptr);
    SncSessionDone(&h);
}

TEST_F(SncUtf16, TheOtherForms) {
    VUN_UTF16 buf[200];
    TraceFile trace(3);
    // Descriptions: static and copied, cut to the capacity.
    EXPECT_EQ(A(SncErrorDescriptionU(-17)), SncErrorDescription(-17));
    EXPECT_EQ(A(SncErrorDescriptionU_r(-17, buf, 200)), SncErrorDescription(-17));
    EXPECT_EQ(A(SncErrorDescriptionU_r(-17, buf, 10)), std::string(SncErrorDescription(-17)).substr(0, 9));
    EXPECT_EQ(SncErrorDescriptionU_r(-17, buf, 0), nullptr);
    EXPECT_EQ(SncErrorDescriptionU_r(-17, nullptr, 10), nullptr);

    // The identity: too long for the buffer is -17 with the buffer empty. The
    // session takes the default credentials, whoever the cache holds.
    Pair p("p:host/localhost@SNC.TEST", nullptr);
    char narrow_me[256] = "";
    ASSERT_EQ(SncGetIdentity(p.ini, narrow_me, sizeof narrow_me, 1, 1, nullptr), 0);
    const std::string me = narrow_me;
    ASSERT_FALSE(me.empty());
    long lifetime = 0;
    EXPECT_EQ(SncGetIdentityU(p.ini, nullptr, 10, 1, 0, &lifetime), SNCERR_FUNC_ARGS);
    EXPECT_EQ(SncGetIdentityU(p.ini, buf, 0, 1, 0, &lifetime), SNCERR_FUNC_ARGS);
    buf[0] = u'x';
    EXPECT_EQ(SncGetIdentityU(p.ini, buf, int(me.size()), 1, 0, &lifetime), SNCERR_NAME_TOO_LONG);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(SncGetIdentityU(p.ini, buf, int(me.size()) + 1, 1, 1, &lifetime), 0);
    EXPECT_EQ(A(buf), me);
    EXPECT_NE(lifetime, 0);
    // Without the check the name comes alone, the lifetime 0.
    lifetime = 7;
    EXPECT_EQ(SncGetIdentityU(p.ini, buf, 200, 1, 0, &lifetime), 0);
    EXPECT_EQ(A(buf), me);
    EXPECT_EQ(lifetime, 0);
    EXPECT_EQ(SncGetIdentityU(p.ini, buf, 200, 7, 0, &lifetime), SNCERR_FUNC_ARGS);
    EXPECT_EQ(buf[0], 0);

    // Adapter texts: copied whatever the call answers, cut to the capacity.
    const std::string ours = "Internal SNC-Adapter (Rev 1.0) to Kerberos 5/GSS-API v2";
    EXPECT_EQ(SncGetAdapterNameU(p.ini, 0, buf, 200), 0);
    EXPECT_EQ(A(buf), ours);
    EXPECT_EQ(SncGetAdapterNameU(p.ini, 0, buf, 10), 0);
    EXPECT_EQ(A(buf), ours.substr(0, 9));
    // The longest text an adapter keeps, 159 characters, comes through whole.
    char kept[sizeof snc_ads[0]->ident];
    std::memcpy(kept, snc_ads[0]->ident, sizeof kept);
    std::memset(snc_ads[0]->ident, 'i', 159);
    snc_ads[0]->ident[159] = 0;
    EXPECT_EQ(SncGetAdapterNameU(p.ini, 0, buf, 200), 0);
    std::memcpy(snc_ads[0]->ident, kept, sizeof kept);
    EXPECT_EQ(A(buf), std::string(159, 'i'));
    buf[0] = u'x';
    EXPECT_EQ(SncGetAdapterNameU(nullptr, 3, buf, 200), SNCERR_NOT_AVAIL);  // no library in slot 3
    EXPECT_EQ(buf[0], 0);
    buf[0] = u'x';
    EXPECT_NE(SncGetPeerAdapterNameU(p.ini, buf, 200), 0);  // no peer yet
    EXPECT_EQ(buf[0], 0);
    p.Establish();
    EXPECT_EQ(SncGetPeerAdapterNameU(p.acc, buf, 200), 0);
    EXPECT_EQ(A(buf), ours);
    // Its capacity holds the text with its end: one unit less cuts a character.
    EXPECT_EQ(SncGetPeerAdapterNameU(p.acc, buf, int(ours.size()) + 1), 0);
    EXPECT_EQ(A(buf), ours);
    EXPECT_EQ(SncGetPeerAdapterNameU(p.acc, buf, int(ours.size())), 0);
    EXPECT_EQ(A(buf), ours.substr(0, ours.size() - 1));
    char peer_kept[sizeof D(p.acc)->peer_adapter];
    std::memcpy(peer_kept, D(p.acc)->peer_adapter, sizeof peer_kept);
    std::memset(D(p.acc)->peer_adapter, 'j', 159);
    D(p.acc)->peer_adapter[159] = 0;
    EXPECT_EQ(SncGetPeerAdapterNameU(p.acc, buf, 200), 0);
    std::memcpy(D(p.acc)->peer_adapter, peer_kept, sizeof peer_kept);
    EXPECT_EQ(A(buf), std::string(159, 'j'));

    // Status texts of the session's error record.
    EXPECT_EQ(SncGetErrorTextU(p.ini, 0, nullptr, 10), 0);
    buf[0] = u'x';
    EXPECT_EQ(SncGetErrorTextU(p.ini, 0, buf, 200), 0);  // no error recorded
    EXPECT_EQ(buf[0], 0);
    SncPErrFunc(D(p.ini), snc_ads[0], SNCERR_GSSAPI, "SncWork", "gss_wrap", 0xD0000, 0, "m", nullptr, nullptr,
                0, "sncxx.c", 1, 0);
    char narrow[512] = "";
    ASSERT_EQ(SncGetErrorText(p.ini, 0, narrow, sizeof narrow), 1);
    EXPECT_EQ(SncGetErrorTextU(p.ini, 0, buf, 200), 1);
    EXPECT_EQ(A(buf), narrow);
    // The minor status has a text of its own.
    SncIFreeErrRecord(D(p.ini));
    D(p.ini)->err_count = 0;
    SncPErrFunc(D(p.ini), snc_ads[0], SNCERR_GSSAPI, "SncWork", "gss_wrap", 0xD0000, 0x96C73A06u, "m",
                nullptr, nullptr, 0, "sncxx.c", 1, 0);
    char major[512] = "";
    ASSERT_EQ(SncGetErrorText(p.ini, 0, major, sizeof major), 1);
    ASSERT_EQ(SncGetErrorText(p.ini, 1, narrow, sizeof narrow), 1);
    ASSERT_STRNE(major, narrow);
    EXPECT_EQ(SncGetErrorTextU(p.ini, 1, buf, 200), 1);
    EXPECT_EQ(A(buf), narrow);

    // The session's library name; other types give no text.
    const VUN_UTF16* text = nullptr;
    int number = 0;
    ASSERT_EQ(SncGetSessionParamU(p.ini, SNC_PARAM_LIBNAME, &text, &number), 0);
    EXPECT_EQ(A(text), "libgssapi_krb5.so.2");
    text = u"x";
    EXPECT_EQ(SncGetSessionParamU(p.ini, SNC_PARAM_SESSION_MECH, &text, &number), 0);
    EXPECT_EQ(A(text), "x");
    EXPECT_EQ(number, 2);
    // Each static form fills its own buffer: later calls of the others leave
    // earlier texts whole.
    const VUN_UTF16* description = SncErrorDescriptionU(-17);
    ASSERT_EQ(SncGetSessionParamU(p.ini, SNC_PARAM_LIBNAME, &text, &number), 0);
    const VUN_UTF16* lib = nullptr;
    ASSERT_EQ(SncGetParamU(SNC_PARAM_LIBNAME, &lib, nullptr), 0);
    SncErrorNameU(-17);
    EXPECT_EQ(A(description), SncErrorDescription(-17));
    EXPECT_EQ(A(text), "libgssapi_krb5.so.2");

    // Capacities at their edges: 0 writes nothing, 1 holds only the end.
    buf[0] = u'x';
    EXPECT_EQ(SncGetMyNameU_r(p.ini, buf, 0), SNCERR_FUNC_ARGS);
    EXPECT_EQ(SncGetAdapterNameU(nullptr, 0, buf, 0), SNCERR_FUNC_ARGS);
    EXPECT_EQ(SncGetPeerAdapterNameU(p.acc, buf, 0), SNCERR_FUNC_ARGS);
    EXPECT_EQ(SncGetErrorTextU(p.ini, 0, buf, 0), 0);
    EXPECT_EQ(buf[0], u'x');
    EXPECT_EQ(A(SncErrorNameU_r(-17, buf, 1)), "");
    EXPECT_EQ(A(SncErrorNameU_r(-17, buf, 2)), "S");
    EXPECT_EQ(A(SncErrorDescriptionU_r(-17, buf, 2)), std::string(SncErrorDescription(-17)).substr(0, 1));
    unsigned char key[300];
    int key_len = 0;
    EXPECT_EQ(SncNameToAclKeyU_r(u"p:alice@SNC.TEST", key, -1, &key_len), SNCERR_FUNC_ARGS);
    // A size of 0 is the 8-bit call's to refuse.
    trace.Clear();
    const int no_room = SncNameToAclKeyU_r(u"p:alice@SNC.TEST", key, 0, &key_len);
    EXPECT_NE(trace.TextWithoutThreadIds().find("->> SncNameToAclKey_r(name=\"p:alice@SNC.TEST\", &buf="),
              std::string::npos)
        << trace.TextWithoutThreadIds();
    EXPECT_EQ(no_room, SncNameToAclKey_r("p:alice@SNC.TEST", key, 0, nullptr));
    ASSERT_EQ(SncNameToAclKeyU_r(u"p:alice@SNC.TEST", key, sizeof key, &key_len), 0);
    buf[0] = u'x';
    trace.Clear();
    EXPECT_EQ(SncAclKeyToNameU_r(key, key_len, buf, 0), SNCERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(buf[0], u'x');
    // No room is no argument check: the conversion runs, and a key it refuses
    // gives its own code, the buffer still untouched.
    EXPECT_NE(trace.TextWithoutThreadIds().find("->> SncAclKeyToName(&aclkey="), std::string::npos)
        << trace.TextWithoutThreadIds();
    EXPECT_EQ(SncAclKeyToNameU_r(key, 0, buf, 0), SNCERR_FUNC_ARGS);
    EXPECT_EQ(buf[0], u'x');
    EXPECT_EQ(SncAclKeyToNameU_r(key, -1, buf, 64), SNCERR_FUNC_ARGS);
    // No buffer at all: refused, or NULL for the error-name copy.
    EXPECT_EQ(SncAclKeyToNameU_r(key, key_len, nullptr, 64), SNCERR_FUNC_ARGS);
    EXPECT_EQ(SncGetMyNameU_r(p.ini, nullptr, 64), SNCERR_FUNC_ARGS);
    EXPECT_EQ(SncErrorNameU_r(-17, nullptr, 64), nullptr);
    EXPECT_EQ(SncGetAdapterNameU(nullptr, 0, nullptr, 64), SNCERR_FUNC_ARGS);
    EXPECT_EQ(SncGetPeerAdapterNameU(p.acc, nullptr, 64), SNCERR_FUNC_ARGS);
    EXPECT_EQ(SncGetPeerNameU(p.ini, nullptr), SNCERR_FUNC_ARGS);
    // No length pointer: the 8-bit call refuses it, nothing is written.
    unsigned char quiet[300] = {};
    EXPECT_EQ(SncNameToAclKeyU_r(u"p:alice@SNC.TEST", quiet, sizeof quiet, nullptr), SNCERR_FUNC_ARGS);
    EXPECT_EQ(quiet[0], 0);
    // The caller's length is written where the 8-bit call writes it (0 for a
    // buffer too small), and kept where it refuses before that.
    int length = 77;
    EXPECT_EQ(SncNameToAclKeyU_r(nullptr, quiet, sizeof quiet, &length), SNCERR_FUNC_ARGS);
    EXPECT_EQ(length, 77);
    EXPECT_EQ(SncNameToAclKeyU_r(u"p:alice@SNC.TEST", quiet, 1, &length), SNCERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 0);
    // A failing 8-bit call: its own code, the caller's buffer left empty.
    buf[0] = u'x';
    EXPECT_EQ(SncAclKeyToNameU_r(key, 0, buf, 64), SNCERR_FUNC_ARGS);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(SncAclKeyToNameU_r(key, 0, buf, 64), SncAclKeyToName_r(key, 0, narrow, sizeof narrow));

    // Pointer forms: the name record's own UTF-16 text.
    const VUN_UTF16* mine = nullptr;
    ASSERT_EQ(SncGetMyNameU(p.ini, &mine), 0);
    EXPECT_EQ(A(mine), me);
    EXPECT_EQ(SncGetMyNameU(p.ini, nullptr), SNCERR_FUNC_ARGS);
    // A failing 8-bit call leaves no pointer, and no text of the session
    // parameter, behind.
    SNC_HDL_DESC bogus{};
    mine = u"x";
    EXPECT_EQ(SncGetMyNameU(&bogus, &mine), SNCERR_BAD_SNC_HDL);
    EXPECT_EQ(mine, nullptr);
    text = u"x";
    EXPECT_EQ(SncGetSessionParamU(&bogus, SNC_PARAM_LIBNAME, &text, &number), SNCERR_BAD_SNC_HDL);
    EXPECT_EQ(A(text), "x");
    const VUN_UTF16* named = nullptr;
    ASSERT_EQ(SncAclKeyToNameU(key, key_len, &named), 0);
    EXPECT_EQ(A(named), "p:alice@SNC.TEST");
    trace.Clear();
    EXPECT_EQ(SncAclKeyToNameU(key, key_len, nullptr), SNCERR_FUNC_ARGS);
    // The refusal's trace shows the key the caller gave.
    EXPECT_NE(trace.TextWithoutThreadIds().find("aclkey_len=" + std::to_string(key_len) + ","),
              std::string::npos)
        << trace.TextWithoutThreadIds();
    // A length the 8-bit call refuses leaves no name behind.
    for (int length : {-1, 0}) {
        named = u"x";
        EXPECT_EQ(SncAclKeyToNameU(key, length, &named), SNCERR_FUNC_ARGS) << length;
        EXPECT_EQ(named, nullptr) << length;
    }
    const unsigned char* direct = nullptr;
    int direct_len = 0;
    ASSERT_EQ(SncNameToAclKeyU(u"p:alice@SNC.TEST", &direct, &direct_len), 0);
    EXPECT_EQ(Bytes(direct, direct + direct_len), Bytes(key, key + key_len));
    const std::u16string long_name = u"p:" + std::u16string(254, u'a');
    EXPECT_EQ(SncNameToAclKeyU(long_name.c_str(), &direct, &direct_len), SNCERR_NAME_TOO_LONG);
    EXPECT_EQ(SncSessionAcceptFromU(p.acc, 0, long_name.c_str()), SNCERR_NAME_TOO_LONG);
    EXPECT_EQ(SncSessionInitiatorU(p.acc, 1, 0, long_name.c_str()), SNCERR_NAME_TOO_LONG);

    // Library names: 1023 units reach the 8-bit call, 1024 do not.
    const std::u16string at(1023, u'l');
    trace.Clear();
    SncSetParamU(SNC_PARAM_LIBNAME_1, at.c_str(), 0);
    EXPECT_NE(trace.TextWithoutThreadIds().find("SncSetParam"), std::string::npos);
    trace.Clear();
    EXPECT_EQ(SncSetParamU(SNC_PARAM_LIBNAME_1, (at + u"l").c_str(), 0), SNCERR_NAME_TOO_LONG);
    EXPECT_EQ(SncSetParamU(SNC_PARAM_LIBNAME_1, u"libgss\u0151.so", 0), SNCERR_INVALID_NAME);
    EXPECT_EQ(trace.TextWithoutThreadIds(), "");

    // A second start answers at once; its long file name is cut silently.
    trace.Clear();
    unsigned char avail = 0;
    const std::u16string ini(300, u'i');
    EXPECT_EQ(SncInitU(9, ini.c_str(), &avail, nullptr), 0);
    EXPECT_EQ(avail, 1);
    EXPECT_NE(trace.TextWithoutThreadIds().find("->> SncInit(prg=9, ini_fname=" + std::string(255, 'i') +
                                                ", &sec_avail="),
              std::string::npos)
        << trace.TextWithoutThreadIds();
    EXPECT_EQ(SncInitU(9, nullptr, &avail, nullptr), 0);
    EXPECT_NE(trace.TextWithoutThreadIds().find("->> SncInit(prg=9, ini_fname=(NULL), &sec_avail="),
              std::string::npos);
}

}  // namespace
