// SNC sessions end to end: two sessions in one process, MIT Kerberos behind
// both, a throw-away KDC; the frames are handed across by the test.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "process/errinfo.h"
#include "session_pair.h"
#include "snc_test_support.h"

namespace {

using namespace snctest;

constexpr char kAdapterText[] = "Internal SNC-Adapter (Rev 1.0) to Kerberos 5/GSS-API v2";

bool Contains(const Bytes& hay, const std::string& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

Bytes KeyOf(const char* name) {
    const unsigned char* key = nullptr;
    int len = 0;
    EXPECT_EQ(SncNameToAclKey(name, &key, &len), 0);
    return key != nullptr ? Bytes(key, key + len) : Bytes();
}

// A frame built by the frame writer for a session that owns none.
Bytes MakeFrame(int type, uint16_t flags = 0, const Bytes& data = {}) {
    SNC_HDL_DESC scratch{};
    scratch.mech_id = 2;
    SNC_BUFFER out{};
    SNC_FRAME_ITEM d{data.size(), const_cast<unsigned char*>(data.data())};
    EXPECT_EQ(SncPMakeFrame(&scratch, nullptr, data.empty() ? nullptr : &d, type, flags, nullptr, &out), 0);
    Bytes frame(out.data, out.data + out.length);
    SncPFreeBuffer(&out);
    return frame;
}

// A frame of the type with the least the frame rules allow: a token and a
// data part only where the type needs them.
Bytes AnyFrame(int type, uint16_t flags) {
    for (size_t t : {0, 1})
        for (size_t d : {0, 1})
            if (SncPCheckFrame(type, t, d)) {
                SNC_HDL_DESC scratch{};
                scratch.mech_id = 2;
                unsigned char byte = 'x';
                SNC_FRAME_ITEM one{1, &byte};
                SNC_BUFFER out{};
                EXPECT_EQ(SncPMakeFrame(&scratch, t != 0 ? &one : nullptr, d != 0 ? &one : nullptr, type,
                                        flags, nullptr, &out),
                          0);
                Bytes frame(out.data, out.data + out.length);
                SncPFreeBuffer(&out);
                return frame;
            }
    ADD_FAILURE() << "no frame of type " << type;
    return {};
}

// The next output of the initiator is a refresh INIT; after the exchange
// both sides are established again.
void ExpectRefresh(Pair& p, const Bytes& data) {
    Sent init = Output(p.ini, data);
    ASSERT_EQ(init.rc, 0);
    EXPECT_EQ(init.done, 0);
    Parsed f = Parse(init.out);
    EXPECT_EQ(f.info.type, uint32_t(SNC_FRAME_INIT));
    EXPECT_EQ(f.info.flags & SNC_FRAME_REFRESH, SNC_FRAME_REFRESH);
    Sent accept = Input(p.acc, init.out);
    ASSERT_EQ(accept.rc, 0);
    ASSERT_EQ(Input(p.ini, accept.back).rc, 0);
    EXPECT_EQ(D(p.ini)->state, uint32_t(SNC_STATE_ESTABLISHED));
    EXPECT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_ESTABLISHED));
}

// The text without the trace's time stamp lines ("Tue Dec 15 19:39:23 2026").
std::string WithoutTimeStamps(const std::string& text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(at, end - at);
        const bool stamp = line.size() == 25 && line[3] == ' ' && line[7] == ' ' && line[13] == ':' &&
                           line[16] == ':' && line[19] == ' ' && line[24] == '\n';
        if (!stamp) out += line;
        at = end;
    }
    return out;
}

class SncSession : public SncRealmTest {};

// ---- descriptor

TEST_F(SncSession, NewSessionTakesTheAdaptersLevelsOrTheProcessLevels) {
    // The adapter's default levels (min, use, max, maxavail) and the
    // process's differ here, so each copy shows where it came from.
    SNC_HDL_DESC* deflt = snc_ads[0]->default_hdl;
    const uint32_t kept_default[4] = {deflt->qop_min, deflt->qop_use, deflt->qop_max, deflt->qop_maxavail};
    const int kept_process[4] = {sncqop_min, sncqop_use, sncqop_max, sncqop_maxavail};
    deflt->qop_min = 1;
    deflt->qop_use = 1;
    deflt->qop_max = 2;
    deflt->qop_maxavail = 2;
    sncqop_min = 2;
    sncqop_use = 3;
    sncqop_max = 3;
    sncqop_maxavail = 3;
    struct Row {
        int adapters;
        uint32_t idx;
        uint32_t levels[4];
    } rows[] = {{1, 0, {1, 1, 2, 2}}, {2, 0xFFFF, {2, 3, 3, 3}}};
    const int count = snc_ads_count;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.adapters);
        SNC_HDL_DESC* d = nullptr;
        snc_ads_count = r.adapters;
        ASSERT_EQ(SncPSessionInit(&d, 1), 0);
        snc_ads_count = count;
        EXPECT_EQ(d->idx, r.idx);
        EXPECT_EQ(d->me.adapter_idx, r.idx);
        EXPECT_EQ(d->peer.adapter_idx, r.idx);
        const uint32_t levels[4] = {d->qop_min, d->qop_use, d->qop_max, d->qop_maxavail};
        EXPECT_TRUE(std::equal(levels, levels + 4, r.levels));
        SncIFreeSession(d);
    }
    deflt->qop_min = kept_default[0];
    deflt->qop_use = kept_default[1];
    deflt->qop_max = kept_default[2];
    deflt->qop_maxavail = kept_default[3];
    sncqop_min = kept_process[0];
    sncqop_use = kept_process[1];
    sncqop_max = kept_process[2];
    sncqop_maxavail = kept_process[3];

    SNC_HDL_DESC* d = nullptr;

    // Without security a new session holds nothing that binds it here.
    for (bool security : {true, false}) {
        SCOPED_TRACE(security);
        const bool kept = snc_sec_avail.load();
        snc_sec_avail = security;
        ASSERT_EQ(SncPSessionInit(&d, 7), 0);
        snc_sec_avail = kept;
        EXPECT_EQ(d->ctx_movable, security ? 0 : 1);
        EXPECT_EQ(d->magic, SNC_HDL_MAGIC);
        EXPECT_EQ(d->transport, 7u);
        EXPECT_EQ(d->state, uint32_t(SNC_STATE_NONE));
        SncIFreeSession(d);
    }
}

// Starting sizes the frame buffer for the hint (0: 3500) and the largest
// wrap overhead, and begins the handshake's counters and countdown afresh.
TEST_F(SncSession, StartingTheSession) {
    SNC_HDL_DESC not_a_session{};
    EXPECT_EQ(SncPSessionStart(&not_a_session, 0, SNC_ACCEPT, GSS_C_ACCEPT), SNCERR_BAD_SNC_HDL);
    struct Row {
        size_t hint;
        size_t least;
    } rows[] = {{0, 3500}, {10000, 10000}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.hint);
        Pair p(nullptr);
        SNC_HDL_DESC* d = D(p.acc);
        d->frames_made = 5;
        d->frames_received = 6;
        d->acceptor_requested = 1;
        d->refresh_countdown = 7;
        d->err_count = 3;
        ASSERT_EQ(SncPSessionStart(d, r.hint, SNC_ACCEPT, GSS_C_ACCEPT), 0);
        EXPECT_GE(d->frame_buf.usable, r.least);
        EXPECT_LT(d->frame_buf.usable, r.least + 2048);
        EXPECT_EQ(d->role, SNC_ACCEPT);
        EXPECT_EQ(d->frames_made + d->frames_received, 0);
        EXPECT_EQ(d->acceptor_requested, 0);
        EXPECT_EQ(d->err_count, 0);
        EXPECT_EQ(d->refresh_countdown, snc_refresh_watermark);
        EXPECT_EQ(d->cred, nullptr);
    }
    // With this overhead a block for 3500 bytes ends exactly at a page: one
    // byte more for the hint 0 would take the next page.
    const size_t overhead = snc_max_wrap_overhead.load();
    snc_max_wrap_overhead = 500;
    Pair p(nullptr);
    const int rc = SncPSessionStart(D(p.acc), 0, SNC_ACCEPT, GSS_C_ACCEPT);
    snc_max_wrap_overhead = overhead;
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(D(p.acc)->frame_buf.usable, 3500u);
}

TEST_F(SncSession, BindingToAnAuthenticationOnlyAdapterLowersAllLevels) {
    SNC_HDL_DESC* d = nullptr;
    ASSERT_EQ(SncPSessionInit(&d, 1), 0);
    ASSERT_GE(d->qop_min, 2u);
    // A slot without an adapter binds nothing.
    for (int slot : {-1, snc_ads_count}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(SncPSessionUpdate(d, slot), SNCERR_INTERNAL);
        EXPECT_EQ(d->bound, 0);
        EXPECT_EQ(d->me_set, 0);
    }
    // The mechanism id comes from the adapter's default descriptor, whether
    // the context may leave the process from the adapter's library.
    int saved = snc_ads[0]->maxavail;
    const uint32_t mech = snc_ads[0]->default_hdl->mech_id;
    const uint8_t exportable = snc_ads[0]->exportable;
    snc_ads[0]->maxavail = 1;
    snc_ads[0]->default_hdl->mech_id = uint32_t(snc_ads[0]->mech_id) + 40;
    snc_ads[0]->exportable = 0;
    d->ctx_movable = 1;
    // Before a context exists the adapter tells what protection is there.
    const uint8_t conf = snc_ads[0]->has_conf;
    const uint8_t integ = snc_ads[0]->has_integ;
    snc_ads[0]->has_conf = 1;
    snc_ads[0]->has_integ = 0;
    d->integrity_avail = 1;
    EXPECT_EQ(SncPSessionUpdate(d, 0), 0);
    snc_ads[0]->maxavail = saved;
    snc_ads[0]->default_hdl->mech_id = mech;
    snc_ads[0]->exportable = exportable;
    snc_ads[0]->has_conf = conf;
    snc_ads[0]->has_integ = integ;
    EXPECT_EQ(d->privacy_avail, 1);
    EXPECT_EQ(d->integrity_avail, 0);
    EXPECT_EQ(d->mech_id, uint32_t(snc_ads[0]->mech_id) + 40);
    EXPECT_EQ(d->ctx_movable, 0);
    EXPECT_EQ(d->qop_min, 1u);
    EXPECT_EQ(d->qop_use, 1u);
    EXPECT_EQ(d->qop_max, 1u);
    EXPECT_EQ(d->qop_maxavail, 1u);
    EXPECT_EQ(d->bound, 1);
    SncIFreeSession(d);
}

TEST_F(SncSession, StartTwiceContextTimeAndRefreshWithoutPeerKey) {
    Pair p(nullptr);
    ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
    SNC_HDL_DESC* a = D(p.acc);
    EXPECT_EQ(SncPSessionStart(a, 0, SNC_ACCEPT, GSS_C_ACCEPT), SNCERR_SESSION_ACTIVE);
    EXPECT_EQ(a->state, uint32_t(SNC_STATE_DO_ACCEPT));
    OM_uint32 t = 77;
    EXPECT_EQ(SncPContextTime(a, snc_ads[0], &t), SNCERR_INTERNAL);
    EXPECT_EQ(t, 0u);

    // An acceptor that cannot name its peer cannot check a refreshed one.
    auto* fake = reinterpret_cast<gss_ctx_id_t>(0x1234);
    a->ctx = fake;
    a->state = SNC_STATE_ESTABLISHED;
    TraceFile trace(1);
    EXPECT_EQ(SncPReplaceContext(a, SNC_STATE_DO_ACC_REFR), SNCERR_INTERNAL);
    EXPECT_NE(trace.TextWithoutThreadIds().find(
                  "SncPReplaceContext(): BUG! peer aclkey requiredto validate refresh!"),
              std::string::npos)
        << trace.TextWithoutThreadIds();
    EXPECT_EQ(a->state, uint32_t(SNC_STATE_ERROR));
    EXPECT_EQ(a->ctx, fake);
    a->ctx = nullptr;
}

// Binding names the credentials it will ask for: the own name, the library's
// default ones for an own name set empty, else the adapter's default identity
// (also in place of an own name recorded for another adapter).
TEST_F(SncSession, BindingNamesTheCredentialsItAsksFor) {
    constexpr char kDefault[] = ",idx=0): Uses adapter default cred\n    \"<empty>\"\n";
    struct Row {
        const char* name;
        const char* me;
        int me_slot;  // -1: as the name was set; -2: the adapter's default names alice
        const char* line;
        const char* then;
    } rows[] = {
        {"own name", "p:alice@SNC.TEST", -1,
         ",idx=0): Requesting credentials for name\n    \"p:alice@SNC.TEST\"\n", nullptr},
        {"own name set empty", "", -1, ",idx=0): <empty> me: Request for default GSS-API credentials\n",
         nullptr},
        {"no own name", nullptr, -1, kDefault, nullptr},
        {"no own name, the adapter's default named", nullptr, -2,
         ",idx=0): Uses adapter default cred\n    \"p:alice@SNC.TEST\"\n", nullptr},
        {"own name of another adapter", "p:alice@SNC.TEST", 3,
         ",idx=0): Huh? me->idx==3, overriding from Adapter\n [", kDefault},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Pair p(nullptr, r.me);
        if (r.me_slot >= 0) D(p.ini)->me.adapter_idx = uint16_t(r.me_slot);
        SNC_HDL_DESC* deflt = snc_ads[0]->default_hdl;
        const SNC_XPNAME kept = deflt->me;
        if (r.me_slot == -2) {
            ASSERT_EQ(kept.aclkey, nullptr);
            ASSERT_EQ(SncPSetNewName(deflt, &deflt->me, "p:alice@SNC.TEST", 0, false), 0);
        }
        TraceFile trace(3);
        const int rc = SncSessionInitiator(p.ini, 1, 0, "p:host/localhost@SNC.TEST");
        if (r.me_slot == -2) {
            SncPFreeXPName(&deflt->me);
            deflt->me = kept;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(D(p.ini)->me_set, 1);
        const std::string text = trace.TextWithoutThreadIds();
        EXPECT_NE(text.find(std::string("SncPSessionUpdate(snc_hdl=")), std::string::npos) << text;
        EXPECT_NE(text.find(r.line), std::string::npos) << text;
        EXPECT_EQ(text.find("Huh?") != std::string::npos, r.me_slot >= 0) << text;
        if (r.then != nullptr) {
            EXPECT_NE(text.find(r.then, text.find(r.line)), std::string::npos) << text;
        }
        EXPECT_EQ(D(p.ini)->me.adapter_idx, 0);
    }
}

// Clean-up releases the library's objects through adapter 0 when the
// session names no loaded adapter, and says so when it holds any.
TEST_F(SncSession, CleanupOfASessionWithoutAdapter) {
    for (bool holds : {true, false}) {
        SCOPED_TRACE(holds);
        Pair p(holds ? "p:host/localhost@SNC.TEST" : nullptr);
        SNC_HDL_DESC* d = D(p.ini);
        ASSERT_EQ(d->cred != nullptr && d->gname != nullptr, holds);
        d->idx = SNC_IDX_UNDECIDED;
        TraceFile trace(1);
        EXPECT_EQ(SncPSessionCleanup(d, true, false), 0);
        d->idx = 0;
        EXPECT_EQ(d->cred, nullptr);
        EXPECT_EQ(d->gname, nullptr);
        const std::string line = "SncPSessionCleanup(): Uh-oh!  p_snc_hdl->idx(65535) > snc_ads_count(" +
                                 std::to_string(snc_ads_count) + ") !?";
        EXPECT_EQ(trace.TextWithoutThreadIds().find(line) != std::string::npos, holds)
            << trace.TextWithoutThreadIds();
    }
    // Each of the three alone is something the line tells of.
    enum Held { kCredentials, kName, kUnwrapped };
    for (Held held : {kCredentials, kName, kUnwrapped}) {
        SCOPED_TRACE(int(held));
        Pair p("p:host/localhost@SNC.TEST");
        SNC_HDL_DESC* d = D(p.ini);
        const gss_cred_id_t cred = d->cred;
        const gss_name_t name = d->gname;
        ASSERT_NE(cred, nullptr);
        ASSERT_NE(name, nullptr);
        if (held != kCredentials) d->cred = nullptr;
        if (held != kName) d->gname = nullptr;
        char byte = 0;
        if (held == kUnwrapped) d->unwrapped = gss_buffer_desc{1, &byte};
        d->idx = SNC_IDX_UNDECIDED;
        TraceFile trace(1);
        EXPECT_EQ(SncPSessionCleanup(d, true, false), 0);
        d->idx = 0;
        d->unwrapped = gss_buffer_desc{0, nullptr};
        EXPECT_NE(trace.TextWithoutThreadIds().find("SncPSessionCleanup(): Uh-oh!"), std::string::npos)
            << trace.TextWithoutThreadIds();
        // What the row hid goes back for the pair's own clean-up.
        if (held != kCredentials) d->cred = cred;
        if (held != kName) d->gname = name;
    }
}

// Replacing the context: the old one is deleted through the adapter, the
// session starts again on the side the new state names (with the refresh bit
// for a refresh; an initiator holds its credentials again, an acceptor gets
// them from the next INIT), and the acceptor's request survives; a state that
// names no side, or a start that fails, ends in ERROR with the old context
// deleted all the same.
gss_delete_sec_context_f real_delete = nullptr;
std::vector<gss_ctx_id_t> deleted;
OM_uint32 CountedDelete(OM_uint32* minor, gss_ctx_id_t* ctx, gss_buffer_t token) {
    deleted.push_back(*ctx);
    return real_delete(minor, ctx, token);
}

TEST_F(SncSession, ReplacingTheContext) {
    struct Row {
        const char* name;
        bool acceptor;
        const char* me;  // replaces the own name before the replacement
        uint32_t state;
        int rc;
        uint32_t after;
        uint16_t refresh;
    } rows[] = {
        {"restart", false, nullptr, SNC_STATE_DO_INITIATE, 0, SNC_STATE_DO_INITIATE, 0},
        {"refresh", false, nullptr, SNC_STATE_DO_INI_REFR, 0, SNC_STATE_DO_INI_REFR, SNC_FRAME_REFRESH},
        {"no side", false, nullptr, SNC_STATE_ESTABLISHED, SNCERR_INTERNAL, SNC_STATE_ERROR, 0},
        {"own name without credentials", false, "p:nobody/nowhere@SNC.TEST", SNC_STATE_DO_INI_REFR,
         SNCERR_GSSAPI, SNC_STATE_ERROR, SNC_FRAME_REFRESH},
        {"acceptor restart", true, nullptr, SNC_STATE_DO_ACCEPT, 0, SNC_STATE_DO_ACCEPT, 0},
        {"acceptor refresh", true, nullptr, SNC_STATE_DO_ACC_REFR, 0, SNC_STATE_DO_ACC_REFR,
         SNC_FRAME_REFRESH},
        // An imported session has no frame buffer yet: the new start sizes
        // one for 3500 bytes.
        {"refresh without a frame buffer", false, nullptr, SNC_STATE_DO_INI_REFR, 0, SNC_STATE_DO_INI_REFR,
         SNC_FRAME_REFRESH},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Pair p;
        p.Establish();
        SNC_HDL_DESC* d = D(r.acceptor ? p.acc : p.ini);
        const bool unsized = std::strcmp(r.name, "refresh without a frame buffer") == 0;
        const size_t overhead = snc_max_wrap_overhead.load();
        if (unsized) {
            SncPFreeBuffer(&d->frame_buf);
            // With this overhead 3500 bytes are the first to need a block
            // of the next page: one less would fit in 3499.
            snc_max_wrap_overhead = 2549;
        }
        if (r.me != nullptr) {
            SncPFreeXPName(&d->me);
            d->me = SNC_XPNAME{};
            ASSERT_EQ(SncPSetNewName(d, &d->me, r.me, 0, false), 0);
        }
        d->acceptor_requested = 1;
        d->frames_made = 5;
        d->frame_flags = r.refresh != 0 ? 0 : SNC_FRAME_REFRESH;  // the other way round first
        const gss_ctx_id_t old = d->ctx;
        ASSERT_NE(old, nullptr);
        real_delete =
            reinterpret_cast<gss_delete_sec_context_f>(snc_ads[0]->funcs[GSS_SLOT_DELETE_SEC_CONTEXT]);
        deleted.clear();
        snc_ads[0]->funcs[GSS_SLOT_DELETE_SEC_CONTEXT] = reinterpret_cast<gss_any_f>(&CountedDelete);
        const int rc = SncPReplaceContext(d, r.state);
        snc_ads[0]->funcs[GSS_SLOT_DELETE_SEC_CONTEXT] = reinterpret_cast<gss_any_f>(real_delete);
        snc_max_wrap_overhead = overhead;
        if (unsized) {
            EXPECT_GE(d->frame_buf.usable, 3500u);
        }
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(d->state, r.after);
        EXPECT_EQ(d->ctx, nullptr);
        EXPECT_EQ(deleted, std::vector<gss_ctx_id_t>{old});
        EXPECT_EQ(d->frame_flags & SNC_FRAME_REFRESH, r.refresh);
        EXPECT_EQ(d->acceptor_requested, 1);
        EXPECT_EQ(d->cred != nullptr, r.rc == 0 && !r.acceptor);
        if (r.rc == 0) {
            EXPECT_EQ(d->role, r.acceptor ? SNC_ACCEPT : SNC_INITIATE);
            EXPECT_EQ(d->frames_made, 0);
        }
        // An initiator's start leaves it movable only when it failed.
        if (!r.acceptor && r.rc != SNCERR_INTERNAL) {
            EXPECT_EQ(d->ctx_movable, r.rc != 0 ? 1 : 0);
        }
    }
}

// Starting as initiator acquires the own name's initiating credentials: the
// session holds library objects from then on, and a name without
// credentials leaves it movable with the library's failure as the result.
TEST_F(SncSession, StartAsInitiatorMarksTheSessionMovableOnlyOnFailure) {
    struct Row {
        const char* me;
        int rc;
        uint8_t movable;
    } rows[] = {{"p:alice@SNC.TEST", 0, 0}, {"p:nobody/nowhere@SNC.TEST", SNCERR_GSSAPI, 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.me);
        Pair p(nullptr, r.me);
        EXPECT_EQ(SncSessionInitiator(p.ini, 1, 0, "p:host/localhost@SNC.TEST"), r.rc);
        EXPECT_EQ(D(p.ini)->ctx_movable, r.movable);
    }
}

// A start that failed after importing the target leaves the session without
// a side, so the caller may try again; the new start releases the names and
// credentials the failed one left instead of dropping them.
gss_release_name_f real_release_name = nullptr;
std::vector<gss_name_t> released_names;
OM_uint32 CountedReleaseName(OM_uint32* minor, gss_name_t* name) {
    released_names.push_back(*name);
    return real_release_name(minor, name);
}

TEST_F(SncSession, StartTriedAgainReleasesWhatTheFailedOneLeft) {
    Pair p(nullptr, "p:nobody/nowhere@SNC.TEST");
    ASSERT_EQ(SncSessionInitiator(p.ini, 1, 0, "p:host/localhost@SNC.TEST"), SNCERR_GSSAPI);
    SNC_HDL_DESC* d = D(p.ini);
    ASSERT_EQ(d->state, uint32_t(SNC_STATE_NONE));
    const gss_name_t left = d->gname;
    ASSERT_NE(left, nullptr);
    real_release_name = reinterpret_cast<gss_release_name_f>(snc_ads[0]->funcs[GSS_SLOT_RELEASE_NAME]);
    released_names.clear();
    snc_ads[0]->funcs[GSS_SLOT_RELEASE_NAME] = reinterpret_cast<gss_any_f>(&CountedReleaseName);
    const int rc = SncSessionInitiator(p.ini, 1, 0, "p:host/localhost@SNC.TEST");
    snc_ads[0]->funcs[GSS_SLOT_RELEASE_NAME] = reinterpret_cast<gss_any_f>(real_release_name);
    EXPECT_EQ(rc, SNCERR_GSSAPI);
    EXPECT_NE(std::find(released_names.begin(), released_names.end(), left), released_names.end());
}

// ---- handshake

TEST_F(SncSession, InitiatorSpeaksFirst) {
    Pair p;
    ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
    Sent init = Output(p.ini, B("payload"));
    ASSERT_EQ(init.rc, 0);
    EXPECT_EQ(init.done, 0);
    EXPECT_EQ(D(p.ini)->state, uint32_t(SNC_STATE_INITIATING));
    Parsed f = Parse(init.out);
    ASSERT_EQ(f.rc, 0);
    EXPECT_EQ(f.info.type, uint32_t(SNC_FRAME_INIT));
    EXPECT_EQ(f.item(SNC_FRAME_DATA), B(kAdapterText));
    EXPECT_EQ(f.item(0), KeyOf("p:host/localhost@SNC.TEST"));
    EXPECT_FALSE(f.item(SNC_FRAME_TOKEN).empty());
    // Frames of a handshake carry the sender's levels.
    EXPECT_EQ(f.info.qop_use, 3);

    // Each side names its lifetime and its peer once the context stands.
    const std::regex established(
        "SncPEstablishContext\\(\\): Security context established, lifetime "
        "(Indefinite|[0-9]{2}h [0-9]{2}m [0-9]{2}s)\n      peer=\"p:(alice|host/localhost)@SNC.TEST\"\n");
    TraceFile trace(3);
    Sent accept = Input(p.acc, init.out);
    ASSERT_EQ(accept.rc, 0);
    EXPECT_TRUE(accept.out.empty());
    EXPECT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_ESTABLISHED));
    std::smatch m;
    std::string text = trace.TextWithoutThreadIds();
    ASSERT_TRUE(std::regex_search(text, m, established)) << text;
    EXPECT_EQ(m[2], "alice");
    const size_t seen = size_t(m.position(0) + m.length(0));
    // The frame handed back no longer counts as the session's.
    EXPECT_EQ(D(p.acc)->frame_buf.length, 0u);
    Parsed a = Parse(accept.back);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.info.type, uint32_t(SNC_FRAME_ACCEPT));
    EXPECT_EQ(a.item(SNC_FRAME_DATA), B(kAdapterText));

    Sent last = Input(p.ini, accept.back);
    ASSERT_EQ(last.rc, 0);
    EXPECT_TRUE(last.back.empty());
    EXPECT_EQ(D(p.ini)->state, uint32_t(SNC_STATE_ESTABLISHED));
    text = trace.TextWithoutThreadIds().substr(seen);
    ASSERT_TRUE(std::regex_search(text, m, established)) << text;
    EXPECT_EQ(m[2], "host/localhost");

    // The data that waited goes now, and arrives.
    Sent data = Pair::Send(p.ini, p.acc, B("payload"));
    ASSERT_EQ(data.rc, 0);
    EXPECT_EQ(data.out, B("payload"));
}

TEST_F(SncSession, AcceptorSpeaksFirst) {
    Pair p;
    ASSERT_EQ(SncSetQOP(p.acc, 2, 9, 2), 0);
    ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
    Sent req = Output(p.acc, B("answer"));
    ASSERT_EQ(req.rc, 0);
    EXPECT_EQ(req.done, 0);
    Parsed r = Parse(req.out);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.info.type, uint32_t(SNC_FRAME_INIT_REQ));
    EXPECT_EQ(r.info.qop_min, 2);
    EXPECT_EQ(r.info.qop_use, 2);

    Sent init = Input(p.ini, req.out);
    ASSERT_EQ(init.rc, 0);
    EXPECT_EQ(Parse(init.back).info.type, uint32_t(SNC_FRAME_INIT));
    Sent accept = Input(p.acc, init.back);
    ASSERT_EQ(accept.rc, 0);
    EXPECT_EQ(Parse(accept.back).info.type, uint32_t(SNC_FRAME_ACCEPT));
    Sent ack = Input(p.ini, accept.back);
    ASSERT_EQ(ack.rc, 0);
    EXPECT_EQ(Parse(ack.back).info.type, uint32_t(SNC_FRAME_INIT_ACK));
    EXPECT_EQ(Input(p.acc, ack.back).rc, 0);
    EXPECT_EQ(D(p.acc)->acceptor_requested, 0);

    Sent back = Pair::Send(p.acc, p.ini, B("answer"));
    ASSERT_EQ(back.rc, 0);
    EXPECT_EQ(back.out, B("answer"));
}

// A peer whose adapter text names "sncxxiad.c" never expects INIT_ACK: the
// initiator ends the handshake it was asked for without a frame back.
TEST_F(SncSession, AcceptorSpeaksFirstToAPeerWithoutAcknowledgement) {
    char kept[sizeof snc_ads[0]->ident];
    std::memcpy(kept, snc_ads[0]->ident, sizeof kept);
    std::snprintf(snc_ads[0]->ident, sizeof snc_ads[0]->ident, "%s", "Test SNC-Adapter (sncxxiad.c 1.0)");
    Pair p;
    ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
    Sent req = Output(p.acc, B("answer"));
    Sent init = Input(p.ini, req.out);
    Sent accept = Input(p.acc, init.back);
    Sent ack = Input(p.ini, accept.back);
    std::memcpy(snc_ads[0]->ident, kept, sizeof kept);
    ASSERT_EQ(req.rc, 0);
    ASSERT_EQ(init.rc, 0);
    ASSERT_EQ(accept.rc, 0);
    ASSERT_EQ(Parse(accept.back).info.type, uint32_t(SNC_FRAME_ACCEPT));
    ASSERT_EQ(ack.rc, 0);
    EXPECT_EQ(D(p.ini)->state, uint32_t(SNC_STATE_ESTABLISHED));
    EXPECT_TRUE(ack.back.empty());
    EXPECT_EQ(D(p.ini)->acceptor_requested, 0);
    EXPECT_EQ(Pair::Send(p.acc, p.ini, B("answer")).out, B("answer"));
}

// ---- data

// MIT called directly on a context of this process.
struct Mit {
    void* lib = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
    gss_unwrap_f unwrap = reinterpret_cast<gss_unwrap_f>(dlsym(lib, "gss_unwrap"));
    gss_verify_mic_f verify = reinterpret_cast<gss_verify_mic_f>(dlsym(lib, "gss_verify_mic"));
    gss_release_buffer_f release = reinterpret_cast<gss_release_buffer_f>(dlsym(lib, "gss_release_buffer"));
    ~Mit() { dlclose(lib); }
};

TEST_F(SncSession, LevelsProtectAsAgreed) {
    const std::string marker = "MARKER-4711-in-the-payload";
    struct Row {
        int qop;
        int type;
        bool visible;
    } rows[] = {
        {1, SNC_FRAME_DATA_OPEN, true}, {2, SNC_FRAME_DATA_MIC, true}, {3, SNC_FRAME_DATA_WRAP, false}};
    Mit mit;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.qop);
        Pair p;
        ASSERT_EQ(SncSetQOP(p.ini, row.qop, 9, row.qop), 0);
        ASSERT_EQ(SncSetQOP(p.acc, 1, 9, 3), 0);
        p.Establish();
        Bytes payload = B("head " + marker + " tail");
        Sent o = Output(p.ini, payload);
        ASSERT_EQ(o.rc, 0);
        EXPECT_EQ(o.done, 1);
        Parsed f = Parse(o.out);
        ASSERT_EQ(f.rc, 0);
        EXPECT_EQ(f.info.type, uint32_t(row.type));
        EXPECT_EQ(Contains(o.out, marker), row.visible);
        gss_ctx_id_t ctx = D(p.acc)->ctx;
        OM_uint32 minor = 0;
        if (row.qop == 3) {
            EXPECT_LE(o.out.size() - SNC_FRAME_HEADER_LEN - payload.size(), 100u);
            // The token is MIT's own wrap token.
            Bytes token = f.item(SNC_FRAME_TOKEN);
            gss_buffer_desc in{token.size(), token.data()}, out{0, nullptr};
            int conf = 0;
            ASSERT_EQ(mit.unwrap(&minor, ctx, &in, &out, &conf, nullptr), 0u);
            EXPECT_EQ(conf, 1);
            EXPECT_EQ(Bytes(static_cast<unsigned char*>(out.value),
                            static_cast<unsigned char*>(out.value) + out.length),
                      payload);
            mit.release(&minor, &out);
        } else if (row.qop == 2) {
            Bytes token = f.item(SNC_FRAME_TOKEN);
            Bytes data = f.item(SNC_FRAME_DATA);
            gss_buffer_desc mic{token.size(), token.data()}, msg{data.size(), data.data()};
            ASSERT_EQ(mit.verify(&minor, ctx, &msg, &mic, nullptr), 0u);
            EXPECT_EQ(data, payload);
        } else {
            Sent in = Input(p.acc, o.out);
            ASSERT_EQ(in.rc, 0);
            EXPECT_EQ(in.out, payload);
        }
        // The next message goes through SNC on both sides.
        Sent next = Pair::Send(p.ini, p.acc, B("second"));
        ASSERT_EQ(next.rc, 0);
        EXPECT_EQ(next.out, B("second"));
        int last = 0;
        ASSERT_EQ(SncGetQOP(p.acc, nullptr, nullptr, nullptr, &last), 0);
        EXPECT_EQ(last, row.qop);
    }
}

TEST_F(SncSession, TamperedAndReplayedFramesAreRefused) {
    for (int qop : {2, 3}) {
        SCOPED_TRACE(qop);
        Pair p;
        ASSERT_EQ(SncSetQOP(p.ini, qop, 9, qop), 0);
        ASSERT_EQ(SncSetQOP(p.acc, 1, 9, 3), 0);
        p.Establish();
        Sent o = Output(p.ini, B("some protected data"));
        ASSERT_EQ(o.rc, 0);
        Bytes flipped = o.out;
        flipped.back() ^= 0x01;  // the data part at 2, the token at 3
        Sent bad = Input(p.acc, flipped);
        EXPECT_EQ(bad.rc, SNCERR_GSSAPI);
        EXPECT_TRUE(bad.out.empty());
        EXPECT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_ESTABLISHED));
        char text[256] = {};
        EXPECT_EQ(SncGetErrorText(p.acc, 0, text, sizeof text), 1);
        EXPECT_EQ(std::string(text).rfind("GSS-API(maj): ", 0), 0u) << text;
        if (qop == 3) {
            Sent good = Input(p.acc, o.out);
            ASSERT_EQ(good.rc, 0);
            Sent again = Input(p.acc, o.out);
            EXPECT_EQ(again.rc, SNCERR_GSSAPI);
            EXPECT_TRUE(again.out.empty());
            EXPECT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_ESTABLISHED));
        }
    }
}

TEST_F(SncSession, WrongTargetGetsAnErrorFrame) {
    Pair p("p:svc/other@SNC.TEST");
    ASSERT_EQ(SncSetMyName(p.acc, "p:host/localhost@SNC.TEST"), 0);
    ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
    Sent init = Output(p.ini, {});
    ASSERT_EQ(init.rc, 0);
    Sent err;
    {
        TraceFile trace(2);
        err = Input(p.acc, init.out);
        EXPECT_NE(trace.TextWithoutThreadIds().find(
                      "SncPFrameIn(): rejecting init request since we don't match this\n"
                      "    target name: \"p:host/localhost@SNC.TEST\"\n"),
                  std::string::npos)
            << trace.TextWithoutThreadIds();
    }
    ASSERT_EQ(err.rc, 0);
    EXPECT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_DO_ACCEPT));
    Parsed f = Parse(err.back);
    ASSERT_EQ(f.rc, 0);
    EXPECT_EQ(f.info.type, uint32_t(SNC_FRAME_ERROR));
    EXPECT_EQ(f.item(3), (Bytes{0x00, 0x28}));
    EXPECT_EQ(f.item(0), KeyOf("p:host/localhost@SNC.TEST"));

    Sent end = Input(p.ini, err.back);
    EXPECT_EQ(end.rc, SNCERR_WRONG_TARGET);
    EXPECT_EQ(D(p.ini)->state, uint32_t(SNC_STATE_ERROR));
    // The answering name is unauthenticated: reported, never the peer.
    const char* peer = nullptr;
    ASSERT_EQ(SncGetPeerName(p.ini, &peer), 0);
    EXPECT_STREQ(peer, "p:svc/other@SNC.TEST");
    SNC_ERROR_INFO info;
    ASSERT_EQ(SncErrorInformation(p.ini, SNCERR_WRONG_TARGET, &info), 0);
    EXPECT_NE(std::string(info.detail).find("host/localhost@SNC.TEST"), std::string::npos) << info.detail;

    // Only that code is sent; the frame carries the session's flags and the
    // caller's.
    SNC_HDL_DESC* a = D(p.acc);
    SNC_BUFFER frame{};
    EXPECT_EQ(SncPMakeErrorFrame(a, SNCERR_AUTH_FAILED, 0, &frame), SNCERR_INTERNAL);
    EXPECT_EQ(frame.length, 0u);
    a->frame_flags = SNC_FRAME_REFRESH;
    ASSERT_EQ(SncPMakeErrorFrame(a, SNCERR_WRONG_TARGET, SNC_FRAME_APP_REFRESH, &frame), 0);
    a->frame_flags = 0;
    const Bytes made(frame.data, frame.data + frame.length);
    SncPFreeBuffer(&frame);
    Parsed g = Parse(made);
    EXPECT_EQ(g.info.flags, SNC_FRAME_REFRESH | SNC_FRAME_APP_REFRESH);
    EXPECT_EQ(g.item(SNC_FRAME_DATA), Bytes{0x00});
    EXPECT_EQ(g.item(2), B("p:host/localhost@SNC.TEST"));
}

TEST_F(SncSession, ErrorFrameCodesAreChecked) {
    // Codes -1 to -49 come back; a -40 records the frame's message (item 4)
    // and the answering name (item 2), each cut to 256 characters.
    const std::string long_message(257, 'm'), long_name(257, 'n');
    struct Row {
        Bytes item3;
        int expected;
        std::string message;
        std::string name;
    } rows[] = {{{0x00, 0x28}, SNCERR_WRONG_TARGET, "", ""},
                {{0x00, 0x28}, SNCERR_WRONG_TARGET, long_message, long_name},
                {{0x00, 0x06}, SNCERR_AUTH_FAILED, "", ""},
                {{0x00, 0x01}, SNCERR_INIT, "", ""},
                {{0x00, 0x31}, SNCERR_INCOMPAT_MECH, "", ""},
                {{0x00, 0x00}, SNCERR_INVALID_FRAME, "", ""},
                {{0x00, 0x32}, SNCERR_INVALID_FRAME, "", ""},
                {{0x28}, SNCERR_INVALID_FRAME, "", ""},
                {{}, SNCERR_INVALID_FRAME, "", ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.expected) + " " + std::to_string(row.message.size()));
        Pair p;
        ASSERT_EQ(Output(p.ini, {}).rc, 0);
        SNC_HDL_DESC scratch{};
        scratch.mech_id = 2;
        SNC_FRAME_ITEM items[8] = {};
        if (!row.item3.empty()) items[3] = {row.item3.size(), const_cast<unsigned char*>(row.item3.data())};
        if (!row.message.empty()) items[4] = {row.message.size(), const_cast<char*>(row.message.data())};
        if (!row.name.empty()) items[2] = {row.name.size(), const_cast<char*>(row.name.data())};
        unsigned char zero = 0;
        SNC_FRAME_ITEM data{1, &zero};
        SNC_BUFFER out{};
        ASSERT_EQ(SncPMakeFrame(&scratch, nullptr, &data, SNC_FRAME_ERROR, 0, items, &out), 0);
        Bytes frame(out.data, out.data + out.length);
        SncPFreeBuffer(&out);
        TraceFile trace(3);
        EXPECT_EQ(Input(p.ini, frame).rc, row.expected);
        EXPECT_EQ(D(p.ini)->state, uint32_t(SNC_STATE_ERROR));
        // Codes other than -40 are only named in the trace.
        const bool other = row.expected != SNCERR_WRONG_TARGET && row.expected != SNCERR_INVALID_FRAME;
        EXPECT_EQ(trace.TextWithoutThreadIds().find("SncPReceiveErrorFrame(): Unexpected Error " +
                                                    std::to_string(row.expected) + " from remote\n") !=
                      std::string::npos,
                  other)
            << trace.TextWithoutThreadIds();
        EXPECT_EQ(trace.TextWithoutThreadIds().find(
                      "SncPReceiveErrorFrame(): Error code missing in ERROR-Frame! [") != std::string::npos,
                  row.item3.size() != 2)
            << trace.TextWithoutThreadIds();
        if (!row.message.empty()) {
            SNC_ERROR_INFO info;
            ASSERT_EQ(SncErrorInformation(p.ini, row.expected, &info), 0);
            EXPECT_EQ(std::string(info.message), row.message.substr(0, 256));
            EXPECT_EQ(std::string(info.detail), "answer from=\"" + row.name.substr(0, 256) + "\"");
        }
    }
}

TEST_F(SncSession, AcceptFromRefusesAnotherPeer) {
    // The expected peer named by its name or by its ACL key.
    for (const bool by_key : {false, true}) {
        SCOPED_TRACE(by_key ? "by key" : "by name");
        auto accept_from = [by_key](SNC_HDL h, const char* name) {
            if (!by_key) return SncSessionAcceptFrom(h, 0, name);
            const Bytes key = KeyOf(name);
            return SncSessionAcceptFromAK(h, 0, key.data(), key.size());
        };
        Pair p;
        ASSERT_EQ(accept_from(p.acc, "p:bob@SNC.TEST"), 0);
        EXPECT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_DO_ACCEPT));
        Sent init = Output(p.ini, {});
        ASSERT_EQ(init.rc, 0);
        {
            TraceFile trace(1);
            EXPECT_EQ(Input(p.acc, init.out).rc, SNCERR_AUTH_MISMATCH);
            EXPECT_NE(trace.TextWithoutThreadIds().find(
                          "*** ERROR => SncPEstablishContext(): SNCERR_AUTH_MISMATCH -- "
                          "wrong peer!\n   expecting   = \"p:bob@SNC.TEST\"\n"
                          "   but peer is = \"p:alice@SNC.TEST\"\n"),
                      std::string::npos)
                << trace.TextWithoutThreadIds();
        }
        EXPECT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_ERROR));

        Pair q;
        TraceFile trace(2);
        ASSERT_EQ(accept_from(q.acc, "p:alice@SNC.TEST"), 0);
        q.Establish();
        const std::string text = WithoutTimeStamps(trace.TextWithoutThreadIds());
        EXPECT_NE(text.find(std::string("<<- SncSessionAcceptFrom") + (by_key ? "AK" : "") +
                            "()==VUN_O_K\n         name parses to = \"p:alice@SNC.TEST\"\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("  SncPEstablishContext(): requested authentication succeeded for\n"
                            "    peer = \"p:alice@SNC.TEST\"\n"),
                  std::string::npos)
            << text;
    }
}

TEST_F(SncSession, AcceptorFollowsTheInitiatorsFirstLevel) {
    {
        Pair p;
        ASSERT_EQ(SncSetQOP(p.ini, 1, 9, 1), 0);
        ASSERT_EQ(SncSetQOP(p.acc, 1, 3, 3), 0);
        ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
        p.Establish();
        Sent s = Pair::Send(p.ini, p.acc, B("open"));
        ASSERT_EQ(s.rc, 0);
        int min = 0, use = 0;
        ASSERT_EQ(SncGetQOP(p.acc, &min, nullptr, &use, nullptr), 0);
        EXPECT_EQ(use, 1);
        EXPECT_EQ(min, 1);
    }
    Pair p;
    ASSERT_EQ(SncSetQOP(p.ini, 1, 9, 3), 0);
    ASSERT_EQ(SncSetQOP(p.acc, 1, 3, 3), 0);
    p.Establish();
    ASSERT_EQ(Pair::Send(p.ini, p.acc, B("wrapped")).rc, 0);
    EXPECT_EQ(D(p.acc)->qop_min, 3u);
    // The initiator drops to open: below the agreed minimum nothing arrives.
    D(p.ini)->qop_min = 1;
    D(p.ini)->qop_use = 1;
    Sent open = Pair::Send(p.ini, p.acc, B("open again"));
    EXPECT_EQ(open.rc, SNCERR_INSECURE);
    EXPECT_TRUE(open.out.empty());
}

// The levels each side announces in the handshake: the acceptor rises to
// the initiator's level, the initiator to the acceptor's minimum, and the
// acceptor takes the level of the first data frame it gets.
TEST_F(SncSession, LevelsMovedByThePeer) {
    struct Row {
        const char* name;
        int ini[3];  // min, max, use
        int acc[3];
        bool acceptor;  // whose level moves
        uint32_t use;
        const char* line;
    } rows[] = {
        {"acceptor raised to the initiator's level",
         {1, 3, 3},
         {1, 3, 1},
         true,
         3,
         "  SncPFrameIn(): data_protection raised to initiator's qop = 3 (Privacy)\n"},
        {"initiator raised to the acceptor's minimum",
         {1, 3, 1},
         {2, 3, 2},
         false,
         2,
         "  SncPFrameIn(): data_protection RAISED to acceptor's qop_min = 2 (Integrity)\n"},
        {"acceptor follows the first data frame",
         {1, 3, 2},
         {1, 3, 3},
         true,
         2,
         "  SncPFrameIn(): adjusting QOP to 2 (Integrity)\n"},
        {"equal levels move nothing", {2, 3, 2}, {2, 3, 2}, true, 2, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Pair p;
        ASSERT_EQ(SncSetQOP(p.ini, r.ini[0], r.ini[1], r.ini[2]), 0);
        ASSERT_EQ(SncSetQOP(p.acc, r.acc[0], r.acc[1], r.acc[2]), 0);
        TraceFile trace(3);
        p.Establish();
        ASSERT_EQ(Pair::Send(p.ini, p.acc, B("first")).out, B("first"));
        EXPECT_EQ(D(r.acceptor ? p.acc : p.ini)->qop_use, r.use);
        const std::string text = trace.TextWithoutThreadIds();
        if (r.line != nullptr) {
            EXPECT_NE(text.find(r.line), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("data_protection"), std::string::npos) << text;
            EXPECT_EQ(text.find("adjusting QOP"), std::string::npos) << text;
        }
    }
}

// The initiator's first INIT: sent at its first output, or its answer to
// the acceptor's INIT_REQ when the acceptor asks first.
Bytes FirstInit(Pair& p, bool acceptor_asks) {
    if (!acceptor_asks) {
        Sent first = Output(p.ini, {});
        EXPECT_EQ(first.rc, 0);
        return first.out;
    }
    Sent req = Output(p.acc, B("x"));
    EXPECT_EQ(req.rc, 0);
    Sent answer = Input(p.ini, req.out);
    EXPECT_EQ(answer.rc, 0);
    return answer.back;
}

// An acceptor that asked first takes the initiator's lower level from its
// INIT when that is at least the acceptor's minimum and the initiator speaks
// protocol version 5 or lower.
TEST_F(SncSession, AcceptorWhoAskedFirstTakesTheInitiatorsLevel) {
    struct Row {
        const char* name;
        bool asked;
        unsigned char version;  // 0: as sent
        int acc_min;
        int ini_use;
        uint32_t use;
    } rows[] = {
        {"version 5", true, 5, 1, 2, 2},
        {"at the acceptor's minimum", true, 5, 2, 2, 2},
        {"below the acceptor's minimum", true, 5, 2, 1, 3},  // a level the initiator would have raised
        {"version 6", true, SNC_PROTOCOL_VERSION, 1, 2, 3},
        {"the initiator spoke first", false, 5, 1, 2, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Pair p;
        ASSERT_EQ(SncSetQOP(p.ini, 1, 9, r.ini_use), 0);
        ASSERT_EQ(SncSetQOP(p.acc, r.acc_min, 9, 3), 0);
        ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
        Bytes init = FirstInit(p, r.asked);
        ASSERT_FALSE(init.empty());
        init[9] = r.version;
        // The levels as announced (min 1, max 3, use): byte 23 holds them.
        init[23] = uint8_t((init[23] & 0x81) | 1 << 1 | 3 << 3 | r.ini_use << 5);
        ASSERT_EQ(Input(p.acc, init).rc, 0);
        EXPECT_EQ(D(p.acc)->qop_use, r.use);
    }
}

// Without mutual authentication the context is made in one leg: the
// initiator is established with its INIT, the acceptor answers ACCEPT_ACK
// unless it asked first, and then sends its data.
TEST_F(SncSession, OneLegHandshake) {
    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked);
        Pair p(nullptr);
        ASSERT_EQ(SncSessionInitiator(p.ini, 0, 0, "p:host/localhost@SNC.TEST"), 0);
        ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
        const Bytes init = FirstInit(p, asked);
        EXPECT_EQ(D(p.ini)->state, uint32_t(SNC_STATE_ESTABLISHED));
        Sent accept = Input(p.acc, init);
        ASSERT_EQ(accept.rc, 0);
        EXPECT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_ESTABLISHED));
        EXPECT_EQ(D(p.acc)->acceptor_requested, 0);
        if (asked) {
            EXPECT_TRUE(accept.back.empty());
        } else {
            EXPECT_EQ(Parse(accept.back).info.type, uint32_t(SNC_FRAME_ACCEPT_ACK));
            EXPECT_EQ(Input(p.ini, accept.back).rc, 0);
        }
        EXPECT_EQ(Pair::Send(p.acc, p.ini, B("x")).out, B("x"));
        EXPECT_EQ(Pair::Send(p.ini, p.acc, B("more")).out, B("more"));
        // A refresh completes in one leg too: its INIT still says it is one.
        ASSERT_EQ(SncRefreshContext(p.ini), 0);
        ExpectRefresh(p, B("again"));
        EXPECT_EQ(Pair::Send(p.ini, p.acc, B("again")).out, B("again"));
    }
}

TEST_F(SncSession, UnexpectedAndUnknownFrames) {
    Pair p;
    p.Establish();
    EXPECT_EQ(Input(p.ini, MakeFrame(SNC_FRAME_INIT_ACK)).rc, SNCERR_WRONG_FRAME);
    EXPECT_EQ(D(p.ini)->state, uint32_t(SNC_STATE_ESTABLISHED));
    EXPECT_EQ(Input(p.acc, MakeFrame(SNC_FRAME_ACCEPT_ACK)).rc, SNCERR_WRONG_FRAME);
    EXPECT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_ESTABLISHED));

    // Bytes that are no frame.
    TraceFile trace(1);
    Sent junk = Input(p.acc, B("SNCFRAMX and more than a header's worth"));
    EXPECT_EQ(junk.rc, SNCERR_INVALID_FRAME);
    EXPECT_TRUE(junk.out.empty());
    EXPECT_TRUE(junk.back.empty());
    EXPECT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_ESTABLISHED));
    EXPECT_NE(trace.TextWithoutThreadIds().find(
                  "*** ERROR => SncPFrameIn(): SNCFRAME header invalid, damaged or missing! ["),
              std::string::npos)
        << trace.TextWithoutThreadIds();

    // An initiator that has not started is confused by a request to start.
    for (uint32_t state : {SNC_STATE_NONE, SNC_STATE_UNDECIDED}) {
        SCOPED_TRACE(state);
        Pair q;
        SNC_HDL_DESC* d = D(q.ini);
        d->state = state;
        const Bytes req = MakeFrame(SNC_FRAME_INIT_REQ);
        SNC_BUFFER in{const_cast<unsigned char*>(req.data()), req.size(), req.size(), req.size()};
        void* got = nullptr;
        size_t got_len = 0, used = 0;
        int bits = 0;
        EXPECT_EQ(SncPFrameIn(d, &in, &d->frame_buf, &got, &got_len, &used, &bits), SNCERR_WRONG_FRAME);
        EXPECT_EQ(d->state, state);
        EXPECT_EQ(bits, 0);
        EXPECT_EQ(d->frame_buf.length, 0u);
    }

    Bytes unknown = MakeFrame(SNC_FRAME_DATA_OPEN, 0, B("xx"));
    unknown[8] = 20;
    Sent s = Input(p.acc, unknown);
    EXPECT_EQ(s.rc, 0);
    EXPECT_TRUE(s.out.empty());
    EXPECT_TRUE(s.back.empty());
    EXPECT_EQ(Pair::Send(p.ini, p.acc, B("still")).out, B("still"));
}

// Frames that do not fit the receiver's role or state: each row is one
// fresh pair, the receiver either established or still before its handshake.
TEST_F(SncSession, FramesOutOfPlace) {
    enum Side { kIni, kAcc };
    // Before the frame: a fresh pair, an established one, the initiator's
    // INIT sent, the acceptor asking for a refresh.
    enum Setup { kFresh, kEstablished, kStarted, kAskingRefresh };
    struct Row {
        const char* name;
        Side to;
        Setup setup;
        int type;
        uint16_t flags;
        int rc;
        uint32_t state;
        bool confused;
    } rows[] = {
        {"reverse request", kAcc, kEstablished, SNC_FRAME_REVERSE_REQ, 0, SNCERR_WRONG_FRAME,
         SNC_STATE_ESTABLISHED, true},
        {"init request to acceptor", kAcc, kEstablished, SNC_FRAME_INIT_REQ, 0, SNCERR_WRONG_FRAME,
         SNC_STATE_ESTABLISHED, true},
        {"init to initiator", kIni, kEstablished, SNC_FRAME_INIT, 0, SNCERR_WRONG_FRAME,
         SNC_STATE_ESTABLISHED, true},
        {"init without refresh", kAcc, kEstablished, SNC_FRAME_INIT, 0, SNCERR_WRONG_FRAME,
         SNC_STATE_ESTABLISHED, true},
        {"accept when established", kIni, kEstablished, SNC_FRAME_ACCEPT, 0, SNCERR_WRONG_FRAME,
         SNC_STATE_ESTABLISHED, true},
        {"accept with refresh bit", kIni, kStarted, SNC_FRAME_ACCEPT, SNC_FRAME_REFRESH, SNCERR_WRONG_FRAME,
         SNC_STATE_INITIATING, true},
        {"accept failed to acceptor", kAcc, kEstablished, SNC_FRAME_ACCEPT_FAILED, 0, SNCERR_WRONG_FRAME,
         SNC_STATE_ESTABLISHED, true},
        {"accept failed when established", kIni, kEstablished, SNC_FRAME_ACCEPT_FAILED, 0, SNCERR_AUTH_FAILED,
         SNC_STATE_DEAD, false},
        {"accept failed when initiating", kIni, kStarted, SNC_FRAME_ACCEPT_FAILED, 0, SNCERR_AUTH_FAILED,
         SNC_STATE_DEAD, false},
        {"accept failed before initiating", kIni, kFresh, SNC_FRAME_ACCEPT_FAILED, 0, SNCERR_WRONG_FRAME,
         SNC_STATE_DO_INITIATE, true},
        {"init ack before the handshake", kAcc, kFresh, SNC_FRAME_INIT_ACK, 0, SNCERR_WRONG_FRAME,
         SNC_STATE_DO_ACCEPT, true},
        {"rejected when established", kIni, kEstablished, SNC_FRAME_REJECTED, 0, 0, SNC_STATE_ESTABLISHED,
         false},
        {"rejected refresh when initiating", kIni, kStarted, SNC_FRAME_REJECTED, SNC_FRAME_REFRESH, 0,
         SNC_STATE_INITIATING, false},
        {"rejected before accepting", kAcc, kFresh, SNC_FRAME_REJECTED, 0, SNCERR_WRONG_FRAME,
         SNC_STATE_ERROR, true},
        {"data before the handshake", kAcc, kFresh, SNC_FRAME_DATA_OPEN, 0, 0, SNC_STATE_DO_ACCEPT, false},
        {"init request while initiating", kIni, kStarted, SNC_FRAME_INIT_REQ, 0, 0, SNC_STATE_INITIATING,
         false},
        {"accept ack while initiating", kIni, kStarted, SNC_FRAME_ACCEPT_ACK, 0, SNCERR_WRONG_FRAME,
         SNC_STATE_INITIATING, true},
        {"rejected before initiating", kIni, kFresh, SNC_FRAME_REJECTED, 0, SNCERR_WRONG_FRAME,
         SNC_STATE_ERROR, true},
        {"rejected without refresh bit while asking", kAcc, kAskingRefresh, SNC_FRAME_REJECTED, 0,
         SNCERR_WRONG_FRAME, SNC_STATE_ERROR, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pair p;
        ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
        if (row.setup == kEstablished || row.setup == kAskingRefresh) p.Establish();
        if (row.setup == kStarted) {
            ASSERT_EQ(Output(p.ini, {}).rc, 0);
        }
        if (row.setup == kAskingRefresh) {
            ASSERT_EQ(SncRefreshContext(p.acc), 0);
            ASSERT_EQ(Output(p.acc, B("x")).rc, 0);
        }
        SNC_HDL to = row.to == kIni ? p.ini : p.acc;
        TraceFile trace(2);
        Sent s = Input(to, AnyFrame(row.type, row.flags));
        EXPECT_EQ(s.rc, row.rc);
        EXPECT_EQ(D(to)->state, row.state);
        EXPECT_TRUE(s.out.empty());
        EXPECT_TRUE(s.back.empty());
        const std::string text = trace.TextWithoutThreadIds();
        EXPECT_EQ(text.find("SncPFrameIn(): Unexpected situation -- I'm confused\n   I received frame FR_") !=
                      std::string::npos,
                  row.confused)
            << text;
    }
}

// The engine's output and input in states where output has nothing to do:
// states no session enters and those past its end refuse, a running
// handshake asks the caller to wait; input refuses only a dead session (a
// data frame outside ESTABLISHED is dropped).
TEST_F(SncSession, EngineInStatesWithoutWork) {
    struct Row {
        uint32_t state;
        int out_rc;
        int out_bits;
        int in_rc;
    } rows[] = {
        {SNC_STATE_NONE, SNCERR_INTERNAL, 0, 0},
        {SNC_STATE_UNDECIDED, SNCERR_INTERNAL, 0, 0},
        {SNC_STATE_SHUTDOWN, SNCERR_INTERNAL, 0, 0},
        {SNC_STATE_SHUTDOWN_MSG, SNCERR_INTERNAL, 0, 0},
        {15, SNCERR_INTERNAL, 0, 0},
        {SNC_STATE_DEAD, SNCERR_DEAD, 0, SNCERR_DEAD},
        {SNC_STATE_ERROR, SNCERR_DEAD, 0, 0},
        {SNC_STATE_INITIATING, 0, SNC_BIT_HANDSHAKE, 0},
        {SNC_STATE_ACCEPTING, 0, SNC_BIT_HANDSHAKE, 0},
        {SNC_STATE_INI_REFR, 0, SNC_BIT_HANDSHAKE, 0},
        {SNC_STATE_ACC_REFR, 0, SNC_BIT_HANDSHAKE, 0},
    };
    const Bytes data = B("data");
    const Bytes open = MakeFrame(SNC_FRAME_DATA_OPEN, 0, B("open"));
    for (const Row& r : rows) {
        SCOPED_TRACE(SncIStateName(int(r.state)));
        Pair p;
        ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
        SNC_HDL_DESC* d = D(p.acc);
        d->state = r.state;
        SNC_FRAME_ITEM in{data.size(), const_cast<unsigned char*>(data.data())};
        size_t consumed = 9;
        int bits = 9;
        EXPECT_EQ(SncPFrameOut(d, &in, &d->frame_buf, &consumed, &bits), r.out_rc);
        EXPECT_EQ(consumed, 0u);
        EXPECT_EQ(bits, r.out_bits);
        EXPECT_EQ(d->frame_buf.length, 0u);
        EXPECT_EQ(d->state, r.state);
        SNC_BUFFER frame{const_cast<unsigned char*>(open.data()), open.size(), open.size(), open.size()};
        void* got = nullptr;
        size_t got_len = 9, used = 9;
        EXPECT_EQ(SncPFrameIn(d, &frame, &d->frame_buf, &got, &got_len, &used, &bits), r.in_rc);
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(got_len, 0u);
        EXPECT_EQ(bits, 0);
        EXPECT_EQ(d->state, r.state);
    }
}

// A level outside 1 to 3 protects nothing: the data stays with the caller.
TEST_F(SncSession, LevelOutsideTheKnownOnesProtectsNothing) {
    for (uint32_t level : {0u, 4u}) {
        SCOPED_TRACE(level);
        Pair p;
        p.Establish();
        D(p.ini)->qop_use = level;
        Sent s = Output(p.ini, B("data"));
        EXPECT_EQ(s.rc, SNCERR_INTERNAL);
        EXPECT_EQ(s.done, 0);
        EXPECT_TRUE(s.out.empty());
        EXPECT_EQ(D(p.ini)->state, uint32_t(SNC_STATE_ESTABLISHED));
    }
}

// A session in UNDECIDED (a state no call sets): a reverse request is
// refused, and an INIT makes it the acceptor, which answers as usual.
TEST_F(SncSession, UndecidedSessionBecomesTheAcceptor) {
    Pair p;
    D(p.acc)->state = SNC_STATE_UNDECIDED;
    EXPECT_EQ(Input(p.acc, AnyFrame(SNC_FRAME_REVERSE_REQ, 0)).rc, SNCERR_INTERNAL);
    EXPECT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_UNDECIDED));
    Sent init = Output(p.ini, {});
    ASSERT_EQ(init.rc, 0);
    Sent accept = Input(p.acc, init.out);
    ASSERT_EQ(accept.rc, 0);
    EXPECT_EQ(D(p.acc)->role, SNC_ACCEPT);
    EXPECT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_ESTABLISHED));
    EXPECT_EQ(Parse(accept.back).info.type, uint32_t(SNC_FRAME_ACCEPT));
    ASSERT_EQ(Input(p.ini, accept.back).rc, 0);
    EXPECT_EQ(Pair::Send(p.ini, p.acc, B("now")).out, B("now"));
}

// A target without ACL key: the INIT goes without extension, with an error
// line, and the handshake goes on.
TEST_F(SncSession, InitWithoutTheTargetsKey) {
    Pair p;
    ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
    SNC_XPNAME& target = D(p.ini)->peer;
    const size_t key_len = target.aclkey_len;
    ASSERT_NE(key_len, 0u);
    target.aclkey_len = 0;
    TraceFile trace(1);
    Sent init = Output(p.ini, {});
    target.aclkey_len = key_len;
    ASSERT_EQ(init.rc, 0);
    Parsed f = Parse(init.out);
    EXPECT_EQ(f.info.type, uint32_t(SNC_FRAME_INIT));
    EXPECT_TRUE(f.item(0).empty());
    EXPECT_EQ(f.info.item[0].value, nullptr);
    EXPECT_NE(trace.TextWithoutThreadIds().find("*** ERROR => OOPS!: Where is my canonical peer name? ["),
              std::string::npos)
        << trace.TextWithoutThreadIds();
    Sent accept = Input(p.acc, init.out);
    ASSERT_EQ(accept.rc, 0);
    ASSERT_EQ(Input(p.ini, accept.back).rc, 0);
    EXPECT_EQ(D(p.ini)->state, uint32_t(SNC_STATE_ESTABLISHED));
}

gss_accept_sec_context_f mit_accept = nullptr;

bool accept_keeps_source = false;

// MIT's accept with its answer bent: the initiator's name kept to itself, or
// (accept_keeps_source) handed out beside a refusal.
OM_uint32 BentAccept(OM_uint32* minor, gss_ctx_id_t* ctx, gss_cred_id_t cred, gss_buffer_t in,
                     gss_channel_bindings_t cb, gss_name_t* source, gss_OID* mech, gss_buffer_t out,
                     OM_uint32* flags, OM_uint32* time, gss_cred_id_t* delegated) {
    OM_uint32 major = mit_accept(minor, ctx, cred, in, cb, source, mech, out, flags, time, delegated);
    if (accept_keeps_source) return major == GSS_S_COMPLETE ? GSS_S_FAILURE : major;
    if (source != nullptr && *source != nullptr) {
        OM_uint32 ignored = 0;
        SncICall<gss_release_name_f>(snc_ads[0], GSS_SLOT_RELEASE_NAME, &ignored, source);
        *source = nullptr;
    }
    return major;
}

// A context accepted without the name of its initiator authenticates nobody;
// a refusal that names the initiator puts that name into the record.
TEST_F(SncSession, AcceptorsStepAndTheSourceName) {
    struct Row {
        const char* name;
        bool keeps_source;
        int rc;
        const char* peer;
    } rows[] = {
        {"accepted without source name", false, SNCERR_AUTH_FAILED, ""},
        {"refused with source name", true, SNCERR_GSSAPI, "p:alice@SNC.TEST"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Pair p;
        ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
        Sent init = Output(p.ini, {});
        ASSERT_EQ(init.rc, 0);
        gss_any_f kept = snc_ads[0]->funcs[GSS_SLOT_ACCEPT_SEC_CONTEXT];
        mit_accept = reinterpret_cast<gss_accept_sec_context_f>(kept);
        accept_keeps_source = r.keeps_source;
        snc_ads[0]->funcs[GSS_SLOT_ACCEPT_SEC_CONTEXT] = reinterpret_cast<gss_any_f>(&BentAccept);
        Sent s = Input(p.acc, init.out);
        snc_ads[0]->funcs[GSS_SLOT_ACCEPT_SEC_CONTEXT] = kept;
        EXPECT_EQ(s.rc, r.rc);
        EXPECT_TRUE(s.back.empty());
        EXPECT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_ERROR));
        EXPECT_EQ(D(p.acc)->ctx, nullptr);
        EXPECT_EQ(D(p.acc)->cred, nullptr);
        EXPECT_EQ(D(p.acc)->gname, nullptr);
        EXPECT_EQ(D(p.acc)->ctx_movable, 1);
        EXPECT_STREQ(D(p.acc)->peer.printable, r.peer);
        if (r.rc == SNCERR_GSSAPI) {
            SNC_ERROR_INFO info;
            ASSERT_EQ(SncErrorInformation(p.acc, r.rc, &info), 0);
            EXPECT_EQ(std::string(info.detail), std::string("source=\"") + r.peer + "\"");
        }
    }
}

// The peer's adapter text is kept to 159 characters, and nothing past the
// frame is read into it.
TEST_F(SncSession, PeerAdapterTextKeptTo159Characters) {
    for (size_t length : {158u, 159u, 160u}) {
        SCOPED_TRACE(length);
        Pair p;
        ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
        Sent init = Output(p.ini, {});
        ASSERT_EQ(init.rc, 0);
        Parsed f = Parse(init.out);
        SNC_HDL_DESC scratch{};
        scratch.mech_id = 2;
        std::string text(length - 1, 'a');
        text += 'z';
        SNC_FRAME_ITEM data{text.size(), text.data()};
        SNC_FRAME_ITEM token = f.info.item[SNC_FRAME_TOKEN];
        SNC_FRAME_ITEM items[8] = {};
        items[0] = f.info.item[0];
        SNC_BUFFER out{};
        ASSERT_EQ(SncPMakeFrame(&scratch, &token, &data, SNC_FRAME_INIT, f.info.flags, items, &out), 0);
        Bytes frame(out.data, out.data + out.length);
        SncPFreeBuffer(&out);
        frame.push_back('Q');  // beside the frame, not part of it
        void* got = nullptr;
        void* back = nullptr;
        int got_len = 0, back_len = 0;
        ASSERT_EQ(
            SncProcessInput(p.acc, frame.data(), int(frame.size() - 1), &got, &got_len, &back, &back_len), 0);
        const char* kept = D(p.acc)->peer_adapter;
        EXPECT_EQ(strnlen(kept, sizeof D(p.acc)->peer_adapter), std::min<size_t>(length, 159));
        EXPECT_EQ(std::string(kept, strnlen(kept, 159)), text.substr(0, 159));
    }
}

// The first INIT tells whether the handshake goes on (bit 4) beside the
// frame to send (bit 2).
TEST_F(SncSession, FirstInitTellsWhetherTheHandshakeGoesOn) {
    struct Row {
        int auth;
        int bits;
        uint32_t state;
    } rows[] = {{1, SNC_BIT_SEND | SNC_BIT_HANDSHAKE, SNC_STATE_INITIATING},
                {0, SNC_BIT_SEND, SNC_STATE_ESTABLISHED}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.auth);
        Pair p(nullptr);
        ASSERT_EQ(SncSessionInitiator(p.ini, r.auth, 0, "p:host/localhost@SNC.TEST"), 0);
        SNC_HDL_DESC* d = D(p.ini);
        SNC_FRAME_ITEM none{0, nullptr};
        size_t consumed = 9;
        int bits = 0;
        ASSERT_EQ(SncPFrameOut(d, &none, &d->frame_buf, &consumed, &bits), 0);
        EXPECT_EQ(bits, r.bits);
        EXPECT_EQ(consumed, 0u);
        EXPECT_EQ(d->state, r.state);
        EXPECT_NE(d->frame_buf.length, 0u);
    }
}

// A context step needs a loaded adapter and a side.
TEST_F(SncSession, ContextStepNeedsAnAdapterAndASide) {
    struct Row {
        const char* name;
        uint32_t idx;
        int role;
        bool line;
    } rows[] = {
        {"no adapter", SNC_IDX_UNDECIDED, SNC_INITIATE, true},
        {"no side", 0, SNC_HIDDEN_INITIATE, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SNC_HDL_DESC* d = nullptr;
        ASSERT_EQ(SncPSessionInit(&d, 1), 0);
        d->idx = r.idx;
        d->role = r.role;
        d->state = SNC_STATE_INITIATING;
        gss_buffer_desc out{0, nullptr};
        TraceFile trace(1);
        EXPECT_EQ(SncPEstablishContext(d, nullptr, &out), SNCERR_INTERNAL);
        EXPECT_EQ(d->state, uint32_t(SNC_STATE_INITIATING));
        EXPECT_EQ(d->ctx, nullptr);
        EXPECT_EQ(out.length, 0u);
        const std::string line = "SncPEstablishContext(): Uh-oh!  snc_hdl->idx(65535) > snc_ads_count(" +
                                 std::to_string(snc_ads_count) + ") !? [";
        EXPECT_EQ(trace.TextWithoutThreadIds().find(line) != std::string::npos, r.line)
            << trace.TextWithoutThreadIds();
        SncIFreeSession(d);
    }
}

// An INIT from a peer of another mechanism is refused and names both
// adapters.
TEST_F(SncSession, PeerOfAnotherMechanism) {
    Pair p;
    ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
    Sent init = Output(p.ini, {});
    ASSERT_EQ(init.rc, 0);
    Bytes other = init.out;
    other[20] = 0x00;
    other[21] = 0x63;
    TraceFile trace(1);
    Sent s = Input(p.acc, other);
    EXPECT_EQ(s.rc, SNCERR_INCOMPAT_MECH);
    EXPECT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_ERROR));
    EXPECT_TRUE(s.back.empty());
    const std::string line =
        std::string("SncPFrameIn(): Peer's SNC library is non-interoperable with ours!\n") +
        "  Peer SNC-Adapter = \"" + kAdapterText + "\"\n  Our  SNC-Adapter = \"" + kAdapterText + "\"";
    EXPECT_NE(trace.TextWithoutThreadIds().find(line), std::string::npos) << trace.TextWithoutThreadIds();

    // A session not yet bound to an adapter (made while two were counted)
    // finds none for the peer's mechanism: the short prefixes are listed.
    SNC_HDL undecided = nullptr;
    const int count = snc_ads_count;
    snc_ads_count = 2;
    ASSERT_EQ(SncSessionInit(&undecided), 0);
    snc_ads_count = count;
    ASSERT_EQ(D(undecided)->idx, 0xFFFFu);
    ASSERT_EQ(SncSessionAcceptor(undecided, 0), 0);
    ASSERT_EQ(D(undecided)->idx, 0xFFFFu);
    TraceFile unbound(1);
    EXPECT_EQ(Input(undecided, other).rc, SNCERR_INCOMPAT_MECH);
    EXPECT_EQ(D(undecided)->state, uint32_t(SNC_STATE_ERROR));
    EXPECT_NE(unbound.TextWithoutThreadIds().find("\n  Our SNC-Adapters = krb5 ["), std::string::npos)
        << unbound.TextWithoutThreadIds();
    SncSessionDone(&undecided);
}

// A context step that fails ends the session in ERROR with the GSS-API
// failure recorded: the initiator naming a principal the realm does not
// know, the acceptor handed a token that is none.
TEST_F(SncSession, ContextStepFailures) {
    {
        Pair p("p:nobody/nowhere@SNC.TEST");
        TraceFile trace(1);
        Sent s = Output(p.ini, {});
        EXPECT_EQ(s.rc, SNCERR_GSSAPI);
        EXPECT_EQ(D(p.ini)->state, uint32_t(SNC_STATE_ERROR));
        EXPECT_TRUE(s.out.empty());
        EXPECT_NE(trace.TextWithoutThreadIds().find(
                      "SncPEstablishContext() failed for target='p:nobody/nowhere@SNC.TEST'"),
                  std::string::npos)
            << trace.TextWithoutThreadIds();
        SNC_ERROR_INFO info;
        ASSERT_EQ(SncErrorInformation(p.ini, SNCERR_GSSAPI, &info), 0);
        EXPECT_STREQ(info.message, "Unable to establish the security context");
        EXPECT_STREQ(info.gss_call, "gss_init_sec_context");
        EXPECT_EQ(Output(p.ini, B("data")).rc, SNCERR_DEAD);
    }
    Pair p;
    ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
    SNC_HDL_DESC scratch{};
    scratch.mech_id = 2;
    const Bytes junk = B("no token at all"), text = B(kAdapterText);
    SNC_FRAME_ITEM token{junk.size(), const_cast<unsigned char*>(junk.data())};
    SNC_FRAME_ITEM data{text.size(), const_cast<unsigned char*>(text.data())};
    SNC_BUFFER out{};
    ASSERT_EQ(SncPMakeFrame(&scratch, &token, &data, SNC_FRAME_INIT, 0, nullptr, &out), 0);
    Bytes frame(out.data, out.data + out.length);
    SncPFreeBuffer(&out);
    Sent s = Input(p.acc, frame);
    EXPECT_EQ(s.rc, SNCERR_GSSAPI);
    EXPECT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_ERROR));
    EXPECT_TRUE(s.back.empty());
    SNC_ERROR_INFO info;
    ASSERT_EQ(SncErrorInformation(p.acc, SNCERR_GSSAPI, &info), 0);
    EXPECT_STREQ(info.message, "Unable to establish the security context");
    EXPECT_STREQ(info.gss_call, "gss_accept_sec_context");
    // No source name came: the detail still names the peer's side.
    EXPECT_STREQ(info.detail, "source=\"\"");
}

OM_uint32 SilentAccept(OM_uint32* minor, gss_ctx_id_t*, gss_cred_id_t, gss_buffer_t, gss_channel_bindings_t,
                       gss_name_t* source, gss_OID*, gss_buffer_t out, OM_uint32*, OM_uint32*,
                       gss_cred_id_t*) {
    *minor = 0;
    if (source != nullptr) *source = nullptr;
    *out = gss_buffer_desc{0, nullptr};
    return GSS_S_CONTINUE_NEEDED;
}

// Handshakes that a sound library and initiator never make: the library
// wants to go on but gives no token, the own name cannot be compared with
// the target, the target's key does not parse, also an empty one (the
// handshake goes on).
TEST_F(SncSession, AcceptorsOddHandshakes) {
    enum Target { kAsSent, kOneByte, kEmpty, kNone };
    struct Row {
        const char* what;
        const char* own_name;
        bool silent_library;
        Target target;
        int rc;
        const char* line;
    } rows[] = {
        {"no token from the library", nullptr, true, kAsSent, SNCERR_INTERNAL,
         "SncPFrameIn(): while processing an FR_INIT\n   gss_accept_sec_context() failed to return a token!"},
        {"own name not comparable", "p:host/localhost@SNC.TEST", false, kAsSent, SNCERR_INTERNAL,
         "SncPFrameIn(): SncPCompareXPName failed?!"},
        {"target key that does not parse", "p:host/localhost@SNC.TEST", false, kOneByte, 0,
         "SncPFrameIn(): parsing of supplied\n    canonical name failed (SNCERR_INVALID_NAME)\n"},
        {"empty target key", "p:host/localhost@SNC.TEST", false, kEmpty, 0,
         "SncPFrameIn(): parsing of supplied\n    canonical name failed (SNCERR_INVALID_NAME)\n"},
        {"own name without credentials", "p:nobody/nowhere@SNC.TEST", false, kNone, SNCERR_GSSAPI,
         "Could't acquire ACCEPTING credentials for"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Pair p;
        if (r.own_name != nullptr) {
            ASSERT_EQ(SncSetMyName(p.acc, r.own_name), 0);
        }
        ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
        Sent init = Output(p.ini, {});
        ASSERT_EQ(init.rc, 0);
        Bytes frame = init.out;
        if (r.target != kAsSent) {
            Parsed f = Parse(init.out);
            SNC_HDL_DESC scratch{};
            scratch.mech_id = 2;
            SNC_FRAME_ITEM token = f.info.item[SNC_FRAME_TOKEN], data = f.info.item[SNC_FRAME_DATA];
            unsigned char one = 7;
            SNC_FRAME_ITEM items[8] = {};
            if (r.target == kOneByte) items[0] = SNC_FRAME_ITEM{1, &one};
            if (r.target == kEmpty) items[0] = SNC_FRAME_ITEM{0, &one};
            SNC_BUFFER out{};
            ASSERT_EQ(SncPMakeFrame(&scratch, &token, &data, SNC_FRAME_INIT, f.info.flags, items, &out), 0);
            frame.assign(out.data, out.data + out.length);
            SncPFreeBuffer(&out);
        }
        // An own key of another kind than an exported name.
        if (r.own_name != nullptr && r.rc == SNCERR_INTERNAL) D(p.acc)->me.aclkey_nt = 0;
        gss_any_f kept = snc_ads[0]->funcs[GSS_SLOT_ACCEPT_SEC_CONTEXT];
        if (r.silent_library)
            snc_ads[0]->funcs[GSS_SLOT_ACCEPT_SEC_CONTEXT] = reinterpret_cast<gss_any_f>(&SilentAccept);
        TraceFile trace(2);
        Sent s;
        {
            snctest::GssLibraryLeakAllowed leak(r.rc == SNCERR_GSSAPI);
            s = Input(p.acc, frame);
        }
        snc_ads[0]->funcs[GSS_SLOT_ACCEPT_SEC_CONTEXT] = kept;
        EXPECT_EQ(s.rc, r.rc);
        const std::string text = trace.TextWithoutThreadIds();
        EXPECT_NE(text.find(r.line), std::string::npos) << text;
        EXPECT_EQ(text.find("parsing of supplied") != std::string::npos,
                  r.target == kOneByte || r.target == kEmpty)
            << text;
        if (r.rc == 0) {
            EXPECT_EQ(Parse(s.back).info.type, uint32_t(SNC_FRAME_ACCEPT));
            EXPECT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_ESTABLISHED));
        } else {
            EXPECT_TRUE(s.back.empty());
            EXPECT_NE(D(p.acc)->state, uint32_t(SNC_STATE_ESTABLISHED));
        }
    }
}

// The library's initiating step that wants another leg: with a token the
// initiator answers the ACCEPT with an INIT of that token (no target item)
// and keeps initiating; without one the step fails with its error line.
unsigned char next_leg[] = {'l', 'e', 'g'};
bool init_gives_token = false;
OM_uint32 InitGoesOn(OM_uint32* minor, gss_cred_id_t, gss_ctx_id_t*, gss_name_t, gss_OID, OM_uint32,
                     OM_uint32, gss_channel_bindings_t, gss_buffer_t, gss_OID*, gss_buffer_t out, OM_uint32*,
                     OM_uint32*) {
    *minor = 0;
    *out = gss_buffer_desc{0, nullptr};
    if (init_gives_token) {
        out->value = std::malloc(sizeof next_leg);
        std::memcpy(out->value, next_leg, sizeof next_leg);
        out->length = sizeof next_leg;
    }
    return GSS_S_CONTINUE_NEEDED;
}

TEST_F(SncSession, InitiatorsStepThatGoesOn) {
    for (bool token : {true, false}) {
        SCOPED_TRACE(token);
        Pair p;
        ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
        Sent init = Output(p.ini, {});
        ASSERT_EQ(init.rc, 0);
        Sent accept = Input(p.acc, init.out);
        ASSERT_EQ(accept.rc, 0);
        init_gives_token = token;
        TraceFile trace(1);
        gss_any_f kept = snc_ads[0]->funcs[GSS_SLOT_INIT_SEC_CONTEXT];
        snc_ads[0]->funcs[GSS_SLOT_INIT_SEC_CONTEXT] = reinterpret_cast<gss_any_f>(&InitGoesOn);
        Sent s = Input(p.ini, accept.back);
        snc_ads[0]->funcs[GSS_SLOT_INIT_SEC_CONTEXT] = kept;
        EXPECT_EQ(D(p.ini)->state, uint32_t(SNC_STATE_INITIATING));
        const std::string text = trace.TextWithoutThreadIds();
        EXPECT_EQ(text.find("SncPFrameIn(): while processing an FR_ACCEPT\n"
                            "   gss_init_sec_context() failed to return a token!") != std::string::npos,
                  !token)
            << text;
        if (!token) {
            EXPECT_EQ(s.rc, SNCERR_INTERNAL);
            EXPECT_TRUE(s.back.empty());
            continue;
        }
        ASSERT_EQ(s.rc, 0);
        Parsed f = Parse(s.back);
        EXPECT_EQ(f.info.type, uint32_t(SNC_FRAME_INIT));
        EXPECT_EQ(f.item(SNC_FRAME_TOKEN), Bytes(next_leg, next_leg + sizeof next_leg));
        EXPECT_EQ(f.item(SNC_FRAME_DATA), B(kAdapterText));
        EXPECT_EQ(f.info.ext_flags, 0u);
        EXPECT_EQ(f.info.flags & SNC_FRAME_REFRESH, 0);
    }
}

// A refresh the acceptor's side asks for without its application: the
// initiator's credentials would not outlast the context it has, so it
// refuses and both stay established.
TEST_F(SncSession, InitiatorRefusesARefreshItsCredentialsCannotCarry) {
    Pair p;
    p.Establish();
    TraceFile trace(3);
    Sent s = Input(p.ini, MakeFrame(SNC_FRAME_INIT_REQ, SNC_FRAME_REFRESH));
    ASSERT_EQ(s.rc, 0);
    Parsed f = Parse(s.back);
    EXPECT_EQ(f.info.type, uint32_t(SNC_FRAME_REJECTED));
    EXPECT_EQ(f.info.flags & SNC_FRAME_REFRESH, SNC_FRAME_REFRESH);
    EXPECT_EQ(D(p.ini)->state, uint32_t(SNC_STATE_ESTABLISHED));
    EXPECT_EQ(D(p.ini)->acceptor_requested, 0);
    EXPECT_EQ(D(p.ini)->frame_flags & SNC_FRAME_REFRESH, 0);
    EXPECT_NE(trace.TextWithoutThreadIds().find(
                  "SncPFrameIn(): Refresh Request ignored, Credentials near expiration ("),
              std::string::npos)
        << trace.TextWithoutThreadIds();
    EXPECT_NE(trace.TextWithoutThreadIds().find("SncPCheckCred(): Credentials available, lifetime = "),
              std::string::npos);
    EXPECT_EQ(Pair::Send(p.ini, p.acc, B("still")).out, B("still"));
}

TEST_F(SncSession, ShutdownFramesEndTheSession) {
    struct Row {
        int type;
        int rc;
        const char* data;
    } rows[] = {{SNC_FRAME_SHUTDOWN, SNCERR_SHUTDOWN, ""},
                {SNC_FRAME_SHUTDOWN_MSG, SNCERR_SHUTDOWN_MSG, "bye"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.type);
        Pair p;
        p.Establish();
        Sent s = Input(p.acc, MakeFrame(r.type, 0, B(r.data)));
        EXPECT_EQ(s.rc, r.rc);
        EXPECT_EQ(s.out, B(r.data));
        EXPECT_TRUE(s.back.empty());
        EXPECT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_DEAD));
        EXPECT_EQ(D(p.acc)->ctx, nullptr);
        EXPECT_EQ(Output(p.acc, B("x")).rc, SNCERR_DEAD);
        // Also before any context exists.
        Pair q;
        EXPECT_EQ(Input(q.ini, MakeFrame(r.type, 0, B(r.data))).rc, r.rc);
        EXPECT_EQ(D(q.ini)->state, uint32_t(SNC_STATE_DEAD));
    }
}

TEST_F(SncSession, RefreshByAnotherPeerIsRefused) {
    Pair p;
    p.Establish();
    // The acceptor expects bob; alice's credentials come with the refresh.
    ASSERT_EQ(SncPSetNewName(D(p.acc), &D(p.acc)->peer, "p:bob@SNC.TEST", 0, false), 0);
    ASSERT_EQ(SncRefreshContext(p.ini), 0);
    Sent init = Output(p.ini, B("x"));
    ASSERT_EQ(init.rc, 0);
    ASSERT_EQ(Parse(init.out).info.flags & SNC_FRAME_REFRESH, SNC_FRAME_REFRESH);
    TraceFile trace(1);
    Sent s = Input(p.acc, init.out);
    EXPECT_EQ(s.rc, SNCERR_REFRESH_WRONG_CRED);
    EXPECT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_ERROR));
    EXPECT_NE(trace.TextWithoutThreadIds().find(
                  "SNCERR_REFRESH_WRONG_CRED -- wrong peer!\n   expecting   = \"p:bob@SNC.TEST\"\n"
                  "   but peer is = \"p:alice@SNC.TEST\"\n"),
              std::string::npos)
        << trace.TextWithoutThreadIds();
}

// The acceptor's lines of a refresh it accepted from alice.
void ExpectAcceptorsRefreshLines(const std::string& text) {
    EXPECT_NE(text.find("SncPFrameIn(): ACCEPTING security context refresh cycle\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("  SncPEstablishContext(): refresh authentication succeeded for\n"
                        "    peer = \"p:alice@SNC.TEST\"\n"),
              std::string::npos)
        << text;
}

TEST_F(SncSession, RefreshOnRequest) {
    Pair p;
    ASSERT_EQ(SncRefreshContext(p.ini), SNCERR_TRY_LATER);
    p.Establish();
    ASSERT_EQ(SncRefreshContext(p.ini), 0);
    TraceFile trace(3);
    ExpectRefresh(p, B("after refresh"));
    const std::string text = trace.TextWithoutThreadIds();
    ExpectAcceptorsRefreshLines(text);
    EXPECT_EQ(Pair::Send(p.ini, p.acc, B("after refresh")).out, B("after refresh"));
}

// The acceptor asks for a refresh; the initiator's REJECTED answer puts it
// back to ESTABLISHED with the refresh bit cleared, and data flows again.
TEST_F(SncSession, AcceptorsRefreshRequestRejected) {
    Pair p;
    p.Establish();
    ASSERT_EQ(SncRefreshContext(p.acc), 0);
    Sent req;
    {
        // Asked for by the application, with the context far from its end.
        TraceFile trace(3);
        req = Output(p.acc, B("waits"));
        const std::string text = trace.TextWithoutThreadIds();
        EXPECT_NE(text.find("SncPFrameOut(): REQUESTING security context refresh\n"), std::string::npos)
            << text;
        EXPECT_EQ(text.find("expires in"), std::string::npos) << text;
    }
    ASSERT_EQ(req.rc, 0);
    EXPECT_EQ(req.done, 0);
    Parsed r = Parse(req.out);
    EXPECT_EQ(r.info.type, uint32_t(SNC_FRAME_INIT_REQ));
    EXPECT_EQ(r.info.flags & (SNC_FRAME_REFRESH | SNC_FRAME_APP_REFRESH),
              SNC_FRAME_REFRESH | SNC_FRAME_APP_REFRESH);
    ASSERT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_DO_ACC_REFR));
    TraceFile trace(3);
    Sent rejected = Input(p.acc, AnyFrame(SNC_FRAME_REJECTED, SNC_FRAME_REFRESH));
    EXPECT_EQ(rejected.rc, 0);
    EXPECT_TRUE(rejected.back.empty());
    EXPECT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_ESTABLISHED));
    EXPECT_EQ(D(p.acc)->frame_flags & SNC_FRAME_REFRESH, 0);
    EXPECT_NE(trace.TextWithoutThreadIds().find("SncPFrameIn(): Refresh request rejected\n"),
              std::string::npos)
        << trace.TextWithoutThreadIds();
    EXPECT_EQ(Pair::Send(p.acc, p.ini, B("waits")).out, B("waits"));
}

// The acceptor asks for a refresh and the initiator grants it: the acceptor
// replaces its context on the refresh INIT, authenticates the same peer
// again, and its data goes out once the initiator has acknowledged.
TEST_F(SncSession, AcceptorsRefreshRequestGranted) {
    Pair p;
    p.Establish();
    ASSERT_EQ(SncRefreshContext(p.acc), 0);
    Sent req = Output(p.acc, B("waits"));
    ASSERT_EQ(req.rc, 0);
    ASSERT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_DO_ACC_REFR));
    Sent init = Input(p.ini, req.out);
    ASSERT_EQ(init.rc, 0);
    Parsed f = Parse(init.back);
    EXPECT_EQ(f.info.type, uint32_t(SNC_FRAME_INIT));
    EXPECT_EQ(f.info.flags & SNC_FRAME_REFRESH, SNC_FRAME_REFRESH);
    TraceFile trace(3);
    Sent accept = Input(p.acc, init.back);
    ASSERT_EQ(accept.rc, 0);
    EXPECT_EQ(Parse(accept.back).info.type, uint32_t(SNC_FRAME_ACCEPT));
    EXPECT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_ESTABLISHED));
    const std::string text = trace.TextWithoutThreadIds();
    ExpectAcceptorsRefreshLines(text);
    Sent ack = Input(p.ini, accept.back);
    ASSERT_EQ(ack.rc, 0);
    EXPECT_EQ(D(p.ini)->state, uint32_t(SNC_STATE_ESTABLISHED));
    EXPECT_EQ(Parse(ack.back).info.type, uint32_t(SNC_FRAME_INIT_ACK));
    EXPECT_EQ(Input(p.acc, ack.back).rc, 0);
    EXPECT_EQ(D(p.acc)->acceptor_requested, 0);
    EXPECT_EQ(Pair::Send(p.acc, p.ini, B("waits")).out, B("waits"));
    EXPECT_EQ(Pair::Send(p.ini, p.acc, B("back")).out, B("back"));
}

// ---- calls

TEST_F(SncSession, ProcessCallsCheckTheirArguments) {
    Pair p;
    unsigned char done = 9;
    void* out = nullptr;
    void* back = nullptr;
    int len = 0, blen = 0;
    EXPECT_EQ(SncProcessOutput(p.acc, nullptr, 0, &done, &out, &len), SNCERR_INTERNAL)
        << "NONE with security";
    EXPECT_EQ(SncProcessInput(p.acc, "x", 1, &out, &len, &back, &blen), SNCERR_INTERNAL);
    EXPECT_EQ(SncProcessOutput(p.ini, nullptr, 0, &done, &out, &len), 0);
    EXPECT_EQ(SncProcessOutput(p.ini, nullptr, 1, &done, &out, &len), SNCERR_FUNC_ARGS);
    EXPECT_EQ(SncProcessOutput(p.ini, "x", -1, &done, &out, &len), SNCERR_FUNC_ARGS);
    EXPECT_EQ(SncProcessOutput(p.ini, "x", 1, nullptr, &out, &len), SNCERR_FUNC_ARGS);
    EXPECT_EQ(SncProcessInput(p.ini, nullptr, 0, &out, &len, &back, &blen), SNCERR_FUNC_ARGS);
    EXPECT_EQ(SncProcessInput(p.ini, "x", -1, &out, &len, &back, &blen), SNCERR_FUNC_ARGS);
    EXPECT_EQ(SncProcessInput(p.ini, "x", 0, &out, &len, &back, &blen), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(len + blen, 0);
}

TEST_F(SncSession, SetQopTable) {
    struct Row {
        int min, max, use;
        int avail, use0;
        int rc;
        int rmin, rmax, ruse;
    } rows[] = {
        {9, 9, 9, 3, 3, 0, 3, 3, 3},
        {3, 9, 3, 2, 2, SNCERR_QOP_UNAVAIL, 1, 2, 2},
        {2, 1, 8, 3, 3, 0, 2, 3, 3},
        {0, 3, 3, 3, 3, SNCERR_BAD_QOP_VALUE, 1, 3, 3},
        {1, 4, 3, 3, 3, SNCERR_BAD_QOP_VALUE, 1, 3, 3},
        {1, 3, 0, 3, 3, SNCERR_BAD_QOP_VALUE, 1, 3, 3},
        {1, 3, 4, 3, 3, SNCERR_BAD_QOP_VALUE, 1, 3, 3},  // not -5: 4 is no level at all
        {7, 7, 7, 3, 3, 0, 1, 1, 1},
        {1, 3, 1, 2, 2, 0, 1, 2, 1},  // a maximum above what is available
        {3, 1, 8, 2, 2, 0, 2, 2, 2},  // a minimum above the maximum and above what is available
        {9, 2, 8, 3, 3, 0, 2, 3, 3},  // the minimum takes the new maximum, the level in use raises it
        {2, 3, 7, 3, 3, 0, 2, 3, 2},
        {3, 3, 1, 3, 3, 0, 3, 3, 3},  // a level in use below the minimum
        {1, 1, 8, 2, 3, 0, 1, 2, 2},  // a level in use above what is available
        {1, 8, 1, 3, 3, 0, 1, 3, 1},
        {8, 3, 3, 3, 3, 0, 1, 3, 3},
        {1, 3, 9, 3, 1, 0, 1, 3, 3},
        {4, 3, 3, 3, 3, SNCERR_BAD_QOP_VALUE, 1, 3, 3},
        {1, 0, 1, 3, 3, SNCERR_BAD_QOP_VALUE, 1, 3, 3},
        {1, 3, 10, 3, 3, SNCERR_BAD_QOP_VALUE, 1, 3, 3},
        {-1, 3, 3, 3, 3, SNCERR_BAD_QOP_VALUE, 1, 3, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.min) + "," + std::to_string(r.max) + "," + std::to_string(r.use));
        SNC_HDL h = nullptr;
        ASSERT_EQ(SncSessionInit(&h), 0);
        D(h)->qop_maxavail = uint32_t(r.avail);
        D(h)->qop_min = 1;
        D(h)->qop_max = uint32_t(r.avail);
        D(h)->qop_use = uint32_t(r.use0);
        EXPECT_EQ(SncSetQOP(h, r.min, r.max, r.use), r.rc);
        int min = 0, max = 0, use = 0;
        ASSERT_EQ(SncGetQOP(h, &min, &max, &use, nullptr), 0);
        EXPECT_EQ(min, r.rmin);
        EXPECT_EQ(max, r.rmax);
        EXPECT_EQ(use, r.ruse);
        SncSessionDone(&h);
    }
}

// A null handle reads and sets the process levels; the first adapter's
// default session only stands in for the call.
TEST_F(SncSession, ProcessLevelsByNullHandle) {
    const int saved[3] = {sncqop_min, sncqop_max, sncqop_use};
    SNC_HDL_DESC* deflt = snc_ads[0]->default_hdl;
    const uint32_t own[3] = {deflt->qop_min, deflt->qop_max, deflt->qop_use};
    deflt->qop_last_in = 2;
    sncqop_min = 2;
    sncqop_max = 3;
    sncqop_use = 3;
    int min = 0, max = 0, use = 0, last = 9;
    ASSERT_EQ(SncGetQOP(nullptr, &min, &max, &use, &last), 0);
    EXPECT_EQ(min, 2);
    EXPECT_EQ(max, 3);
    EXPECT_EQ(use, 3);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(SncSetQOP(nullptr, 1, 7, 9), 0);
    const int now[3] = {sncqop_min, sncqop_max, sncqop_use};
    EXPECT_EQ(SncSetQOP(nullptr, 1, 4, 1), SNCERR_BAD_QOP_VALUE);
    sncqop_min = saved[0];
    sncqop_max = saved[1];
    sncqop_use = saved[2];
    deflt->qop_last_in = 0;
    // The maximum 7 took the old minimum, the level in use 9 the new maximum.
    EXPECT_EQ(now[0], 1);
    EXPECT_EQ(now[1], 2);
    EXPECT_EQ(now[2], 2);
    EXPECT_EQ(deflt->qop_min, own[0]);
    EXPECT_EQ(deflt->qop_max, own[1]);
    EXPECT_EQ(deflt->qop_use, own[2]);
}

TEST_F(SncSession, SideAdapterNameDoneAndProtection) {
    Pair p;
    EXPECT_EQ(SncSessionInitiator(p.ini, 1, 0, "p:host/localhost@SNC.TEST"), SNCERR_SESSION_ACTIVE);
    EXPECT_EQ(SncSessionInitiator(p.acc, 2, 0, "p:host/localhost@SNC.TEST"), SNCERR_FUNC_ARGS);
    EXPECT_EQ(SncSessionInitiator(p.acc, 1, 0, ""), SNCERR_FUNC_ARGS);

    char name[160];
    EXPECT_EQ(SncGetAdapterName(nullptr, 4, name, sizeof name), SNCERR_NOT_AVAIL);
    EXPECT_EQ(SncGetAdapterName(nullptr, 0, name, sizeof name), 0);
    EXPECT_STREQ(name, kAdapterText);
    char small[10];
    EXPECT_EQ(SncGetAdapterName(nullptr, 0, small, sizeof small), SNCERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::string(small), std::string(kAdapterText, 9));
    EXPECT_EQ(SncGetAdapterName(p.ini, 0, name, sizeof name), 0);
    ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
    EXPECT_EQ(SncGetAdapterName(p.acc, 0, name, sizeof name), SNCERR_TRY_LATER);
    EXPECT_EQ(SncGetPeerAdapterName(p.acc, name, sizeof name), SNCERR_TRY_LATER);

    EXPECT_EQ(SncQueryProtection(p.ini, 1), 0);
    p.Establish();
    EXPECT_EQ(SncQueryProtection(p.ini, 1), 1);
    EXPECT_EQ(SncQueryProtection(p.ini, 3), 1);
    EXPECT_EQ(SncGetPeerAdapterName(p.acc, name, sizeof name), 0);
    EXPECT_STREQ(name, kAdapterText);

    SNC_HDL h = nullptr;
    ASSERT_EQ(SncSessionInit(&h), 0);
    SNC_HDL copy = h;
    EXPECT_EQ(SncSessionDone(&h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(SncSessionDone(&h), SNCERR_BAD_SNC_HDL);
    (void)copy;
}

TEST_F(SncSession, CallsTraceTheirValuesAtTheirExit) {
    TraceFile trace(2);
    ErrClear();  // a code the thread still holds from before is not recorded again
    {
        Pair p;
        int min = 0;
        ASSERT_EQ(SncGetQOP(p.ini, &min, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(SncSetQOP(p.ini, 1, 9, 2), 0);
        ASSERT_EQ(SncGetQOP(p.ini, nullptr, nullptr, nullptr, nullptr), 0);
        // A refused level keeps its request as the error's detail.
        EXPECT_EQ(SncSetQOP(p.ini, 1, 4, 2), SNCERR_BAD_QOP_VALUE);
        SNC_ERROR_INFO info{};
        ASSERT_EQ(SncErrorInformation(p.ini, SNCERR_BAD_QOP_VALUE, &info), 0);
        EXPECT_STREQ(info.detail, "qop values=\"min=1 (Open), max=4 (?\?\?\?), use=2 (Integrity)\"");
        EXPECT_EQ(SncSessionInitiator(p.acc, 2, 0, "p:bob@SNC.TEST"), SNCERR_FUNC_ARGS);
        ASSERT_EQ(SncErrorInformation(p.acc, SNCERR_FUNC_ARGS, &info), 0);
        EXPECT_STREQ(info.detail, "target   =\"p:bob@SNC.TEST\"");
        SNC_HDL h = nullptr;
        ASSERT_EQ(SncSessionInit(&h), 0);
        ASSERT_EQ(SncSessionAcceptFrom(h, 0, "p:alice@SNC.TEST"), 0);
        // A refused second side parsed nothing: no name is shown.
        Bytes alice = KeyOf("p:alice@SNC.TEST");
        EXPECT_EQ(SncSessionAcceptFrom(h, 0, "p:bob@SNC.TEST"), SNCERR_SESSION_ACTIVE);
        ASSERT_EQ(SncErrorInformation(h, SNCERR_SESSION_ACTIVE, &info), 0);
        EXPECT_STREQ(info.detail, "");
        EXPECT_EQ(SncSessionAcceptFromAK(h, 0, alice.data(), alice.size()), SNCERR_SESSION_ACTIVE);
        ASSERT_EQ(SncErrorInformation(h, SNCERR_SESSION_ACTIVE, &info), 0);
        EXPECT_STREQ(info.detail, "");
        SncSessionDone(&h);
        ASSERT_EQ(SncSessionInit(&h), 0);
        Bytes key = KeyOf("p:host/localhost@SNC.TEST");
        ASSERT_EQ(SncSessionInitiatorAK(h, 1, 0, key.data(), key.size()), 0);
        // So do refused second initiators: the session's target is not theirs.
        Bytes bob = KeyOf("p:bob@SNC.TEST");
        EXPECT_EQ(SncSessionInitiator(h, 1, 0, "p:bob@SNC.TEST"), SNCERR_SESSION_ACTIVE);
        EXPECT_EQ(SncSessionInitiatorAK(h, 1, 0, bob.data(), bob.size()), SNCERR_SESSION_ACTIVE);
        SncSessionDone(&h);
        p.Establish();
        // Empty input reads no frame and still shows its values.
        ASSERT_EQ(Input(p.acc, {}).rc, 0);
        ASSERT_EQ(Pair::Send(p.ini, p.acc, B("four")).rc, 0);
    }
    {
        // A call the engine fails shows no values.
        Pair q;
        q.Establish();
        EXPECT_NE(Input(q.acc, B("not a frame")).rc, 0);
        EXPECT_EQ(Input(q.ini, MakeFrame(SNC_FRAME_SHUTDOWN)).rc, SNCERR_SHUTDOWN);
        EXPECT_EQ(Output(q.ini, B("four")).rc, SNCERR_DEAD);
    }
    // The trace writes a time stamp line now and then; it is not the calls'.
    std::string text = WithoutTimeStamps(trace.TextWithoutThreadIds());
    for (const char* line : {
             "<<- SncSessionInitiator()==VUN_O_K\n"
             "     in: target    = \"p:host/localhost@SNC.TEST\"\n"
             "         parses to = \"p:host/localhost@SNC.TEST\"\n",
             "<<- SncGetQOP()==VUN_O_K\n"
             "         qop values = \"min=Privacy, max=Privacy, use=Privacy, last_in=None\"\n",
             "<<- SncSetQOP()==VUN_O_K\n"
             "     in: qop values = \"min=1 (Open), max=9 (max default), use=2 (Integrity)\"\n"
             "          resulting = \"min=1 (old:3), max=3 (old:3), use=2 (old:3)\"\n"
             "<<- SncGetQOP()==VUN_O_K\n"
             "         qop values = \"min=Open, max=Privacy, use=Integrity, last_in=None\"\n",
             "<<- ERROR: SncSetQOP()==SNCERR_BAD_QOP_VALUE\n"
             "     in: qop values = \"min=1 (Open), max=4 (?\?\?\?), use=2 (Integrity)\"\n<<- ",
             "<<- SncProcessOutput()==VUN_O_K\n"
             "         return values = \"(Privacy) in=4 of 4, out=",
             "<<- SncProcessInput()==VUN_O_K\n"
             "         return values = \"(Privacy) in=",
             ", back=0, out=4\"\n<<- SncSessionDone()",
             "<<- SncSessionAcceptFrom()==VUN_O_K\n"
             "         name parses to = \"p:alice@SNC.TEST\"\n",
             "         parses to      = \"p:host/localhost@SNC.TEST\"\n",
             "<<- SncProcessOutput()==VUN_O_K\n"
             "         return values = \"(no data) in=0 of 0, out=",
             "<<- SncProcessInput()==VUN_O_K\n"
             "         return values = \"(no data) in=",
             "<<- SncProcessInput()==VUN_O_K\n"
             "         return values = \"(no data) in=0, back=0, out=0\"\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
    for (const char* exit : {"SncSessionInitiator()==SNCERR_SESSION_ACTIVE\n",
                             "SncSessionInitiatorAK()==SNCERR_SESSION_ACTIVE\n"}) {
        const size_t refused = text.find(exit);
        ASSERT_NE(refused, std::string::npos) << exit << "\n---\n" << text;
        EXPECT_EQ(text.substr(refused, text.find("<<- ", refused) - refused).find("parses to"),
                  std::string::npos)
            << text.substr(refused);
    }
    for (const char* exit : {"<<- ERROR: SncProcessInput()==", "<<- ERROR: SncProcessOutput()=="}) {
        const size_t failed = text.find(exit);
        ASSERT_NE(failed, std::string::npos) << exit << "\n---\n" << text;
        EXPECT_EQ(text.substr(failed, text.find("<<- ", failed + 4) - failed).find("return values"),
                  std::string::npos)
            << text.substr(failed);
    }
}

// ---- identity

TEST_F(SncSession, OwnNames) {
    Pair p;
    EXPECT_EQ(SncSetMyName(p.ini, "p:bob@SNC.TEST"), SNCERR_NOT_AVAIL);
    const char* mine = nullptr;
    ASSERT_EQ(SncGetMyName(p.ini, &mine), 0);
    EXPECT_STREQ(mine, "p:alice@SNC.TEST");
    size_t n = std::strlen(mine);
    std::string buf(n + 1, 'x');
    EXPECT_EQ(SncGetMyName_r(p.ini, buf.data(), n), SNCERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(SncGetMyName_r(p.ini, buf.data(), n + 1), 0);
    EXPECT_EQ(buf.substr(0, n), "p:alice@SNC.TEST");

    Bytes key = KeyOf("p:alice@SNC.TEST");
    Bytes out(key.size(), 0xAA);
    out.push_back(0xBB);
    size_t got = 0;
    EXPECT_EQ(SncGetMyAclKey_r(p.ini, out.data(), key.size(), &got), 0);
    EXPECT_EQ(got, key.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(got)), key);
    EXPECT_EQ(out.back(), 0xBB) << "no terminator past the key";
    EXPECT_EQ(SncGetMyAclKey_r(p.ini, out.data(), key.size() - 1, &got), SNCERR_BUFFER_TOO_SMALL);

    // An empty own name asks for the default credentials.
    SNC_HDL h = nullptr;
    ASSERT_EQ(SncSessionInit(&h), 0);
    ASSERT_EQ(SncSetMyName(h, ""), 0);
    EXPECT_EQ(D(h)->me_set, 1);
    EXPECT_EQ(D(h)->me.printable_nt, 0u);
    SncSessionDone(&h);

    // A null handle changes the adapter's default identity.
    SNC_XPNAME saved{};
    ASSERT_EQ(SncPCopyID(&saved, &snc_ads[0]->default_hdl->me), 0);
    ASSERT_EQ(SncSetMyName(nullptr, "p:bob@SNC.TEST"), 0);
    EXPECT_STREQ(snc_ads[0]->default_hdl->me.printable, "p:bob@SNC.TEST");
    SncPFreeXPName(&snc_ads[0]->default_hdl->me);
    snc_ads[0]->default_hdl->me = saved;
}

TEST_F(SncSession, PeerNamesAndConversions) {
    Pair p;
    const char* peer = nullptr;
    SNC_HDL fresh = nullptr;
    ASSERT_EQ(SncSessionInit(&fresh), 0);
    EXPECT_EQ(SncGetPeerName(fresh, &peer), SNCERR_TRY_LATER);
    SncSessionDone(&fresh);
    ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
    EXPECT_EQ(SncGetPeerName(p.acc, &peer), SNCERR_TRY_LATER);
    ASSERT_EQ(SncGetPeerName(p.ini, &peer), 0);
    EXPECT_STREQ(peer, "p:host/localhost@SNC.TEST");
    p.Establish();
    ASSERT_EQ(SncGetPeerName(p.acc, &peer), 0);
    EXPECT_STREQ(peer, "p:alice@SNC.TEST");
    const unsigned char* key = nullptr;
    int len = 0;
    ASSERT_EQ(SncGetPeerAclKey(p.acc, &key, &len), 0);
    // The mechanism id, then MIT's exported name of the principal.
    Bytes expected = {0x00, 0x02, 0x04, 0x01, 0x00, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48,
                      0x86, 0xF7, 0x12, 0x01, 0x02, 0x02, 0x00, 0x00, 0x00, 0x0E};
    for (char c : std::string("alice@SNC.TEST")) expected.push_back(uint8_t(c));
    EXPECT_EQ(Bytes(key, key + len), expected);
    // The acceptor used its default credentials and learnt its own name.
    const char* mine = nullptr;
    ASSERT_EQ(SncGetMyName(p.acc, &mine), 0);
    EXPECT_STREQ(mine, "p:host/localhost@SNC.TEST");

    const unsigned char* none = reinterpret_cast<const unsigned char*>("x");
    EXPECT_EQ(SncNameToAclKey("", &none, &len), 0);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(len, 0);
    // Its copy form: a key of no bytes fits any buffer, which is zeroed.
    unsigned char emptied[4] = {1, 2, 3, 4};
    size_t emptied_len = 9;
    EXPECT_EQ(SncNameToAclKey_r("", emptied, sizeof emptied, &emptied_len), 0);
    EXPECT_EQ(emptied_len, 0u);
    EXPECT_EQ(Bytes(emptied, emptied + sizeof emptied), Bytes(sizeof emptied, 0));
    const char* name = nullptr;
    EXPECT_EQ(SncAclKeyToName(expected.data(), 0, &name), SNCERR_FUNC_ARGS);
    // A key of no bytes is recorded as none: the byte after it is not read.
    ErrClear();  // else -7 is held already and not recorded again
    const std::vector<unsigned char> unterminated(1, 'k');
    EXPECT_EQ(SncAclKeyToName(unterminated.data(), 0, &name), SNCERR_FUNC_ARGS);
    ASSERT_NE(snc_ads[0]->default_hdl->err, nullptr);
    EXPECT_EQ(snc_ads[0]->default_hdl->err->detail_len, 0u);
    ASSERT_EQ(SncAclKeyToName(expected.data(), expected.size(), &name), 0);
    EXPECT_STREQ(name, "p:alice@SNC.TEST");
    char copy[17];
    EXPECT_EQ(SncAclKeyToName_r(expected.data(), expected.size(), copy, 16), SNCERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(SncAclKeyToName_r(expected.data(), expected.size(), copy, 17), 0);
    EXPECT_STREQ(copy, "p:alice@SNC.TEST");
    // A used buffer: the name and its end, the last byte 0, the rest kept.
    char used[24];
    std::memset(used, '#', sizeof used);
    ASSERT_EQ(SncAclKeyToName_r(expected.data(), expected.size(), used, 20), 0);
    EXPECT_EQ(std::string(used, sizeof used), std::string("p:alice@SNC.TEST\0##\0####", sizeof used));
    // A buffer of size 0 is no buffer.
    EXPECT_EQ(SncAclKeyToName_r(expected.data(), expected.size(), used, 0), SNCERR_FUNC_ARGS);
    EXPECT_EQ(used[0], 'p');
}

TEST_F(SncSession, ShortContextIsRefreshedBeforeItEnds) {
    // svc/short's tickets live 20 s: the countdown starts at half of that.
    Pair p("p:svc/short@SNC.TEST");
    p.Establish();
    EXPECT_LE(D(p.ini)->refresh_countdown, 10);
    EXPECT_GE(D(p.ini)->refresh_countdown, 8);
    ASSERT_EQ(Pair::Send(p.ini, p.acc, B("before")).out, B("before"));
    OM_uint32 left = 0;
    ASSERT_EQ(SncPContextTime(D(p.ini), snc_ads[0], &left), 0);
    std::this_thread::sleep_for(std::chrono::seconds(
        left > uint32_t(D(p.ini)->refresh_countdown) ? left - uint32_t(D(p.ini)->refresh_countdown) + 1 : 1));
    ExpectRefresh(p, B("after"));
    const char* peer = nullptr;
    ASSERT_EQ(SncGetPeerName(p.acc, &peer), 0);
    EXPECT_STREQ(peer, "p:alice@SNC.TEST");
    EXPECT_EQ(Pair::Send(p.ini, p.acc, B("after")).out, B("after"));
}

gss_init_sec_context_f mit_init = nullptr;
OM_uint32 masked_flags = 0;

// MIT's context call with some flags masked out of its answer.
OM_uint32 InitWithoutFlags(OM_uint32* minor, gss_cred_id_t cred, gss_ctx_id_t* ctx, gss_name_t target,
                           gss_OID mech, OM_uint32 req, OM_uint32 time, gss_channel_bindings_t cb,
                           gss_buffer_t in, gss_OID* actual, gss_buffer_t out, OM_uint32* ret_flags,
                           OM_uint32* ret_time) {
    OM_uint32 major =
        mit_init(minor, cred, ctx, target, mech, req, time, cb, in, actual, out, ret_flags, ret_time);
    if (ret_flags != nullptr) *ret_flags &= ~masked_flags;
    return major;
}

// A context without a feature the session needs ends in ERROR: privacy or
// integrity below the level in use, mutual authentication asked for.
TEST_F(SncSession, PrivacyAskedButNotGranted) {
    struct Row {
        const char* name;
        int qop;
        OM_uint32 masked;
        int rc;
        uint32_t maxavail;  // when established
    } rows[] = {
        {"no privacy for level 3", 3, GSS_C_CONF_FLAG, SNCERR_MISSING_FEATURE, 0},
        {"no integrity for level 2", 2, GSS_C_INTEG_FLAG, SNCERR_MISSING_FEATURE, 0},
        {"no mutual authentication", 1, GSS_C_MUTUAL_FLAG, SNCERR_MISSING_FEATURE, 0},
        {"no privacy for level 2", 2, GSS_C_CONF_FLAG, 0, 2},
        {"neither integrity nor privacy for level 1", 1, GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG, 0, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Pair p;
        ASSERT_EQ(SncSetQOP(p.ini, r.qop, 9, r.qop), 0);
        ASSERT_EQ(SncSetQOP(p.acc, 1, 9, 1), 0);
        ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
        gss_any_f saved = snc_ads[0]->funcs[GSS_SLOT_INIT_SEC_CONTEXT];
        mit_init = reinterpret_cast<gss_init_sec_context_f>(saved);
        masked_flags = r.masked;
        snc_ads[0]->funcs[GSS_SLOT_INIT_SEC_CONTEXT] = reinterpret_cast<gss_any_f>(&InitWithoutFlags);
        Sent init = Output(p.ini, {});
        Sent accept = Input(p.acc, init.out);
        Sent last = Input(p.ini, accept.back);
        snc_ads[0]->funcs[GSS_SLOT_INIT_SEC_CONTEXT] = saved;
        EXPECT_EQ(last.rc, r.rc);
        if (r.rc == 0) {
            EXPECT_EQ(D(p.ini)->state, uint32_t(SNC_STATE_ESTABLISHED));
            EXPECT_EQ(D(p.ini)->qop_maxavail, r.maxavail);
            EXPECT_EQ(D(p.ini)->qop_max, r.maxavail);
            continue;
        }
        EXPECT_EQ(D(p.ini)->state, uint32_t(SNC_STATE_ERROR));
        EXPECT_EQ(D(p.ini)->ctx, nullptr);
        EXPECT_EQ(Output(p.ini, B("x")).rc, SNCERR_DEAD);
    }
}

// GSS-API calls that find the context expired: the status they answer
// (a calling error may stand beside the routine error).
constexpr OM_uint32 kCallingError = 0x01000000;  // an input could not be read
OM_uint32 expired_status = GSS_S_CONTEXT_EXPIRED;
OM_uint32 ExpiredMic(OM_uint32* minor, gss_ctx_id_t, gss_qop_t, gss_buffer_t, gss_buffer_t) {
    *minor = 0;
    return expired_status;
}
OM_uint32 ExpiredVerify(OM_uint32* minor, gss_ctx_id_t, gss_buffer_t, gss_buffer_t, gss_qop_t*) {
    *minor = 0;
    return expired_status;
}
OM_uint32 ExpiredWrap(OM_uint32* minor, gss_ctx_id_t, int, gss_qop_t, gss_buffer_t, int*, gss_buffer_t) {
    *minor = 0;
    return expired_status;
}
OM_uint32 ExpiredUnwrap(OM_uint32* minor, gss_ctx_id_t, gss_buffer_t, gss_buffer_t, int*, gss_qop_t*) {
    *minor = 0;
    return expired_status;
}
OM_uint32 NoTimeLeft(OM_uint32* minor, gss_ctx_id_t, OM_uint32* left) {
    *minor = 0;
    *left = 0;
    return 0;
}
OM_uint32 CredentialsExpired(OM_uint32* minor, gss_ctx_id_t, OM_uint32* left) {
    *minor = 0;
    *left = 77;
    return GSS_S_CREDENTIALS_EXPIRED;
}
OM_uint32 TimeQueryFails(OM_uint32* minor, gss_ctx_id_t, OM_uint32* left) {
    *minor = 0;
    *left = 77;
    return GSS_S_FAILURE;
}
OM_uint32 ExpiredBesideCallingError(OM_uint32* minor, gss_ctx_id_t, OM_uint32* left) {
    *minor = 0;
    *left = 77;
    return GSS_S_CONTEXT_EXPIRED | kCallingError;
}

// Unwrap and wrap stand-ins: the unwrapped message grows by `unwrap_growth`
// bytes over the token, and confidentiality is reported as `conf_given`.
// kToNothing: an empty message whose pointer is not null (MIT's release
// leaves a buffer of length 0 alone, so it points to a static byte).
constexpr long kToNothing = -1000000;
unsigned char no_message = 0;
long unwrap_growth = 0;
int conf_given = 1;
OM_uint32 ShapedUnwrap(OM_uint32* minor, gss_ctx_id_t, gss_buffer_t in, gss_buffer_t out, int* conf,
                       gss_qop_t* qop) {
    *minor = 0;
    if (unwrap_growth == kToNothing) {
        *out = gss_buffer_desc{0, &no_message};
    } else {
        out->length = size_t(long(in->length) + unwrap_growth);
        out->value = std::malloc(out->length);
        std::memset(out->value, 'u', out->length);
    }
    *conf = conf_given;
    if (qop != nullptr) *qop = 0;
    return 0;
}
// Releases through the library, noting the buffers it is handed.
std::vector<void*> unwrap_releases;
gss_release_buffer_f unwrap_real_release = nullptr;
OM_uint32 NotedUnwrapRelease(OM_uint32* minor, gss_buffer_t buffer) {
    unwrap_releases.push_back(buffer->value);
    return unwrap_real_release(minor, buffer);
}
OM_uint32 UnconfidentialWrap(OM_uint32* minor, gss_ctx_id_t, int, gss_qop_t, gss_buffer_t, int* conf,
                             gss_buffer_t out) {
    *minor = 7;
    out->length = 4;
    out->value = std::malloc(4);
    std::memset(out->value, 'w', 4);
    *conf = 0;
    return 0;
}

// What the library's unwrap and wrap give back is checked: a message as long
// as its token is taken (an empty one hands out no data), a longer one or one
// without confidentiality is refused, and so is a wrap that did not encrypt.
TEST_F(SncSession, UnwrapAndWrapResultsAreChecked) {
    struct Row {
        const char* name;
        long growth;
        int conf;
        bool sender;
        int rc;
        const char* message;
    } rows[] = {
        {"unwrapped as long as its token", 0, 1, false, 0, nullptr},
        {"unwrapped to nothing", kToNothing, 1, false, 0, nullptr},
        {"unwrapped longer than its token", 1, 1, false, SNCERR_STRANGE_GSSAPI,
         "unexpected data growth when unwrapping"},
        {"unwrapped without confidentiality", -1, 0, false, SNCERR_INSECURE,
         "Privacy violation?? (*conf_state==FALSE)!"},
        {"wrapped without confidentiality", 0, 0, true, SNCERR_QOP_UNAVAIL,
         "Privacy protection refused? (*conf_state==FALSE)!"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Pair p;
        ASSERT_EQ(SncSetQOP(p.ini, 3, 9, 3), 0);
        ASSERT_EQ(SncSetQOP(p.acc, 3, 9, 3), 0);
        p.Establish();
        Sent wrapped = Output(p.ini, B("data"));
        ASSERT_EQ(wrapped.rc, 0);
        const size_t token = Parse(wrapped.out).item(SNC_FRAME_TOKEN).size();
        const int slot = r.sender ? GSS_SLOT_WRAP : GSS_SLOT_UNWRAP;
        gss_any_f saved = snc_ads[0]->funcs[slot];
        snc_ads[0]->funcs[slot] = r.sender ? reinterpret_cast<gss_any_f>(&UnconfidentialWrap)
                                           : reinterpret_cast<gss_any_f>(&ShapedUnwrap);
        unwrap_growth = r.growth;
        conf_given = r.conf;
        Sent s = r.sender ? Output(p.ini, B("data")) : Input(p.acc, wrapped.out);
        snc_ads[0]->funcs[slot] = saved;
        EXPECT_EQ(s.rc, r.rc);
        SNC_HDL h = r.sender ? p.ini : p.acc;
        EXPECT_EQ(D(h)->state, uint32_t(SNC_STATE_ESTABLISHED));
        EXPECT_EQ(s.out_given, !s.out.empty());
        if (r.rc == 0) {
            EXPECT_EQ(s.out, Bytes(r.growth == kToNothing ? 0 : token, 'u'));
        } else {
            EXPECT_TRUE(s.out.empty());
            SNC_ERROR_INFO info;
            ASSERT_EQ(SncErrorInformation(h, r.rc, &info), 0);
            EXPECT_STREQ(info.message, r.message);
            // The record keeps the library's own statuses.
            EXPECT_EQ(D(h)->last_minor, r.sender ? 7u : 0u);
        }
    }
    // An empty message may still hold memory of the library: it too goes
    // back through the library's release before the next data frame.
    Pair p;
    ASSERT_EQ(SncSetQOP(p.ini, 3, 9, 3), 0);
    ASSERT_EQ(SncSetQOP(p.acc, 3, 9, 3), 0);
    p.Establish();
    Sent wrapped = Output(p.ini, B("data"));
    ASSERT_EQ(wrapped.rc, 0);
    gss_any_f unwrap = snc_ads[0]->funcs[GSS_SLOT_UNWRAP];
    gss_any_f release = snc_ads[0]->funcs[GSS_SLOT_RELEASE_BUFFER];
    unwrap_real_release = reinterpret_cast<gss_release_buffer_f>(release);
    snc_ads[0]->funcs[GSS_SLOT_UNWRAP] = reinterpret_cast<gss_any_f>(&ShapedUnwrap);
    snc_ads[0]->funcs[GSS_SLOT_RELEASE_BUFFER] = reinterpret_cast<gss_any_f>(&NotedUnwrapRelease);
    unwrap_growth = kToNothing;
    conf_given = 1;
    unwrap_releases.clear();
    EXPECT_EQ(Input(p.acc, wrapped.out).rc, 0);
    const bool early =
        std::find(unwrap_releases.begin(), unwrap_releases.end(), &no_message) != unwrap_releases.end();
    EXPECT_EQ(Input(p.acc, wrapped.out).rc, 0);
    snc_ads[0]->funcs[GSS_SLOT_UNWRAP] = unwrap;
    snc_ads[0]->funcs[GSS_SLOT_RELEASE_BUFFER] = release;
    EXPECT_FALSE(early);
    EXPECT_NE(std::find(unwrap_releases.begin(), unwrap_releases.end(), &no_message), unwrap_releases.end());
}

TEST_F(SncSession, ExpiredContexts) {
    constexpr OM_uint32 kExpired = GSS_S_CONTEXT_EXPIRED;
    constexpr OM_uint32 kNotOnlyExpired = GSS_S_CONTEXT_EXPIRED | kCallingError;
    struct Row {
        const char* name;
        int qop;
        int slot;
        gss_any_f call;
        bool sender;
        OM_uint32 status;
        int rc;
        const char* message;
    } rows[] = {
        {"mic", 2, GSS_SLOT_GET_MIC, reinterpret_cast<gss_any_f>(&ExpiredMic), true, kExpired,
         SNCERR_CONTEXT_EXPIRED, "Integrity protection of data failed"},
        {"wrap", 3, GSS_SLOT_WRAP, reinterpret_cast<gss_any_f>(&ExpiredWrap), true, kExpired,
         SNCERR_CONTEXT_EXPIRED, "Privacy protection of data failed"},
        {"verify", 2, GSS_SLOT_VERIFY_MIC, reinterpret_cast<gss_any_f>(&ExpiredVerify), false, kExpired,
         SNCERR_CONTEXT_EXPIRED, "Integrity check on data failed"},
        {"unwrap", 3, GSS_SLOT_UNWRAP, reinterpret_cast<gss_any_f>(&ExpiredUnwrap), false, kExpired,
         SNCERR_CONTEXT_EXPIRED, "Recovery of privacy protected data failed"},
        {"mic with a calling error", 2, GSS_SLOT_GET_MIC, reinterpret_cast<gss_any_f>(&ExpiredMic), true,
         kNotOnlyExpired, SNCERR_GSSAPI, "Integrity protection of data failed"},
        {"unwrap with a calling error", 3, GSS_SLOT_UNWRAP, reinterpret_cast<gss_any_f>(&ExpiredUnwrap),
         false, kNotOnlyExpired, SNCERR_GSSAPI, "Recovery of privacy protected data failed"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Pair p;
        ASSERT_EQ(SncSetQOP(p.ini, r.qop, 9, r.qop), 0);
        ASSERT_EQ(SncSetQOP(p.acc, 1, 9, 3), 0);
        p.Establish();
        Sent out = Output(p.ini, B("data"));
        gss_any_f saved = snc_ads[0]->funcs[r.slot];
        snc_ads[0]->funcs[r.slot] = r.call;
        expired_status = r.status;
        Sent failed = r.sender ? Output(p.ini, B("data")) : Input(p.acc, out.out);
        snc_ads[0]->funcs[r.slot] = saved;
        EXPECT_EQ(failed.rc, r.rc);
        EXPECT_TRUE(failed.out.empty());
        SNC_HDL h = r.sender ? p.ini : p.acc;
        EXPECT_EQ(D(h)->state, uint32_t(SNC_STATE_ESTABLISHED));  // data failures leave the state
        EXPECT_EQ(D(h)->last_major, r.status);
        SNC_ERROR_INFO info;
        ASSERT_EQ(SncErrorInformation(h, r.rc, &info), 0);
        EXPECT_STREQ(info.message, r.message);
    }
    // The remaining time when the context is established: none left, the
    // credentials expired (both read as 0 seconds), or the query failing.
    struct TimeRow {
        const char* name;
        gss_any_f call;
        int rc;
        const char* level4;
    } time_rows[] = {
        {"no time left", reinterpret_cast<gss_any_f>(&NoTimeLeft), SNCERR_CONTEXT_EXPIRED, " (expired)\n"},
        {"credentials expired", reinterpret_cast<gss_any_f>(&CredentialsExpired), SNCERR_CONTEXT_EXPIRED,
         " (expired)\n"},
        {"query fails", reinterpret_cast<gss_any_f>(&TimeQueryFails), SNCERR_GSSAPI, " ?!\n"},
        {"expired beside a calling error", reinterpret_cast<gss_any_f>(&ExpiredBesideCallingError),
         SNCERR_GSSAPI, " ?!\n"},
    };
    for (const TimeRow& r : time_rows) {
        SCOPED_TRACE(r.name);
        Pair p;
        ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
        Sent init = Output(p.ini, {});
        TraceFile trace(4);
        gss_any_f saved = snc_ads[0]->funcs[GSS_SLOT_CONTEXT_TIME];
        snc_ads[0]->funcs[GSS_SLOT_CONTEXT_TIME] = r.call;
        Sent accept = Input(p.acc, init.out);
        snc_ads[0]->funcs[GSS_SLOT_CONTEXT_TIME] = saved;
        EXPECT_EQ(accept.rc, r.rc);
        EXPECT_EQ(D(p.acc)->state, uint32_t(SNC_STATE_ERROR));
        EXPECT_EQ(D(p.acc)->ctx, nullptr);
        const std::string text = trace.TextWithoutThreadIds();
        EXPECT_NE(text.find(std::string("      SncPContextTime: remaining context lifetime ")),
                  std::string::npos)
            << text;
        const size_t at = text.find("      SncPContextTime: remaining context lifetime ");
        EXPECT_NE(text.find(r.level4, at), std::string::npos) << text;
        if (r.rc == SNCERR_GSSAPI) {
            SNC_ERROR_INFO info;
            ASSERT_EQ(SncErrorInformation(p.acc, SNCERR_GSSAPI, &info), 0);
            EXPECT_STREQ(info.message, "Inquiring for remaining lifetime of security context");
            EXPECT_STREQ(info.gss_call, "gss_context_time");
            EXPECT_EQ(std::string(info.detail).rfind("gss_ctx_id_t=\"ptr: ", 0), 0u) << info.detail;
        }
    }
}

// ---- refresh countdown

// Stand-ins for the context's remaining time and the lifetime of the own
// initiating credentials (the credentials themselves are MIT's).
OM_uint32 context_left = 0;
OM_uint32 cred_left = 0;
int time_queries = 0;
gss_acquire_cred_f mit_acquire = nullptr;
OM_uint32 LeftAsSet(OM_uint32* minor, gss_ctx_id_t, OM_uint32* left) {
    *minor = 0;
    *left = context_left;
    ++time_queries;
    return 0;
}
OM_uint32 AcquireWithLifetime(OM_uint32* minor, gss_name_t name, OM_uint32 req, gss_OID_set mechs,
                              gss_cred_usage_t usage, gss_cred_id_t* cred, gss_OID_set* actual,
                              OM_uint32* time) {
    OM_uint32 major = mit_acquire(minor, name, req, mechs, usage, cred, actual, time);
    if (major == 0 && time != nullptr) *time = cred_left;
    return major;
}

// One slot of adapter 0 replaced for a scope.
struct SwappedCall {
    int slot;
    gss_any_f kept;
    SwappedCall(int s, gss_any_f f) : slot(s), kept(snc_ads[0]->funcs[s]) { snc_ads[0]->funcs[s] = f; }
    ~SwappedCall() { snc_ads[0]->funcs[slot] = kept; }
    SwappedCall(const SwappedCall&) = delete;
    SwappedCall& operator=(const SwappedCall&) = delete;
};

constexpr OM_uint32 kNoEnd = 0xFFFFFFFF;

// One call made while the context has `left` seconds and the own initiating
// credentials `cred` seconds, as a program of type `prg`; `time_call`
// replaces the time query when given. The trace at level 3 goes to *text.
template <typename Call>
Sent WithTimes(OM_uint32 left, OM_uint32 cred, int prg, gss_any_f time_call, std::string* text, Call call) {
    context_left = left;
    cred_left = cred;
    time_queries = 0;
    mit_acquire = reinterpret_cast<gss_acquire_cred_f>(snc_ads[0]->funcs[GSS_SLOT_ACQUIRE_CRED]);
    const int kept = snc_prg;
    snc_prg = prg;
    Sent s;
    TraceFile trace(3);
    {
        SwappedCall time(GSS_SLOT_CONTEXT_TIME,
                         time_call != nullptr ? time_call : reinterpret_cast<gss_any_f>(&LeftAsSet));
        SwappedCall acquire(GSS_SLOT_ACQUIRE_CRED, reinterpret_cast<gss_any_f>(&AcquireWithLifetime));
        s = call();
    }
    snc_prg = kept;
    *text = trace.TextWithoutThreadIds();
    return s;
}

// The countdown starts at half the context's lifetime when that is below the
// watermark (600 s), else at the watermark.
TEST_F(SncSession, CountdownFromTheLifetimeAtEstablishment) {
    struct Row {
        OM_uint32 lifetime;
        int64_t countdown;
    } rows[] = {{500, 250}, {599, 299}, {600, 600}, {800, 600}, {kNoEnd, 600}, {1, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.lifetime);
        Pair p;
        context_left = r.lifetime;
        SwappedCall time(GSS_SLOT_CONTEXT_TIME, reinterpret_cast<gss_any_f>(&LeftAsSet));
        TraceFile trace(3);
        p.Establish();
        EXPECT_EQ(D(p.ini)->refresh_countdown, r.countdown);
        EXPECT_EQ(D(p.acc)->refresh_countdown, r.countdown);
        EXPECT_NE(trace.TextWithoutThreadIds().find(std::string("SncPEstablishContext(): Security context "
                                                                "established, lifetime ") +
                                                    SncPCredLifetime(r.lifetime) +
                                                    "\n      peer=\"p:alice@SNC.TEST\"\n"),
                  std::string::npos)
            << trace.TextWithoutThreadIds();
    }
}

// A peer below protocol version 2 is never asked for a refresh; below
// version 4 the initiator's first data leaves its minimum where it was.
TEST_F(SncSession, PeersOfOlderProtocolVersions) {
    struct Row {
        unsigned char version;
        int64_t countdown;
        uint32_t min;
    } rows[] = {{1, -1, 1}, {2, 600, 1}, {3, 600, 1}, {4, 600, 2}};
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.version));
        Pair p;
        ASSERT_EQ(SncSetQOP(p.ini, 1, 9, 2), 0);
        ASSERT_EQ(SncSetQOP(p.acc, 1, 9, 2), 0);
        ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
        Sent init = Output(p.ini, {});
        ASSERT_EQ(init.rc, 0);
        init.out[9] = r.version;
        Sent accept = Input(p.acc, init.out);
        ASSERT_EQ(accept.rc, 0);
        accept.back[9] = r.version;
        ASSERT_EQ(Input(p.ini, accept.back).rc, 0);
        EXPECT_EQ(D(p.ini)->refresh_countdown, r.countdown);
        EXPECT_EQ(D(p.acc)->refresh_countdown, r.countdown);
        EXPECT_EQ(D(p.ini)->qop_min, 1u);
        ASSERT_EQ(Output(p.ini, B("x")).rc, 0);
        EXPECT_EQ(D(p.ini)->qop_min, r.min);
    }
}

// Each output in ESTABLISHED compares the context's remaining time with the
// countdown: at or below it the countdown goes down, the acceptor asks for a
// refresh, the initiator refreshes when its credentials would carry a new
// context (whose countdown starts again at the watermark), else protects the
// data with the old one.
TEST_F(SncSession, RefreshCountdownAtOutput) {
    enum Side { kIni, kAcc };
    struct Row {
        const char* name;
        Side side;
        int prg;
        const char* data;
        int64_t before;
        OM_uint32 left;
        OM_uint32 cred;
        int64_t after;
        int type;  // frame sent; -1: none
        const char* line;
    } rows[] = {
        {"more left than the countdown", kIni, 0, "data", 250, 251, kNoEnd, 250, SNC_FRAME_DATA_WRAP,
         nullptr},
        {"empty input looks at nothing", kIni, 0, "", 250, 0, kNoEnd, 250, -1, nullptr},
        {"countdown off", kIni, 0, "data", -1, 0, kNoEnd, -1, SNC_FRAME_DATA_WRAP, nullptr},
        {"credentials without end", kIni, 0, "data", 250, 250, kNoEnd, 600, SNC_FRAME_INIT,
         "SncPFrameOut(): INITIATING security context refresh\n"},
        {"credentials outlast the context by more than 300 s", kIni, 0, "data", 250, 250, 551, 600,
         SNC_FRAME_INIT, "SncPFrameOut(): *** security context expires in "},
        {"credentials outlast the context by 300 s", kIni, 0, "data", 250, 250, 550, 130, SNC_FRAME_DATA_WRAP,
         "SncPFrameOut(): Credentials too old! (lifetime = "},
        {"below the watermark, credentials 600 s longer", kIni, 0, "data", 400, 400, 1001, 600,
         SNC_FRAME_INIT, "SncPFrameOut(): INITIATING security context refresh\n"},
        {"below the watermark, credentials not 600 s longer", kIni, 0, "data", 400, 400, 1000, 280,
         SNC_FRAME_DATA_WRAP, "SncPFrameOut(): Credentials too old! (lifetime = "},
        {"at the watermark plus 600", kIni, 0, "data", 1200, 1200, 5000, 1080, SNC_FRAME_DATA_WRAP,
         "SncPFrameOut(): Credentials too old! (lifetime = "},
        {"a second below the watermark plus 600", kIni, 0, "data", 1199, 1199, 1800, 600, SNC_FRAME_INIT,
         "SncPFrameOut(): INITIATING security context refresh\n"},
        {"300 s left, credentials 301 s longer", kIni, 0, "data", 300, 300, 601, 600, SNC_FRAME_INIT,
         "SncPFrameOut(): INITIATING security context refresh\n"},
        {"301 s left, credentials 301 s longer", kIni, 0, "data", 301, 301, 602, 181, SNC_FRAME_DATA_WRAP,
         "SncPFrameOut(): Credentials too old! (lifetime = "},
        {"countdown at 0", kIni, 0, "data", 0, 0, kNoEnd, 600, SNC_FRAME_INIT,
         "SncPFrameOut(): Security context expired\n"},
        {"expired, credentials too old", kIni, 0, "data", 250, 0, 0, -1, SNC_FRAME_DATA_WRAP,
         "SncPFrameOut(): Security context expired\n"},
        {"expired", kIni, 0, "data", 250, 0, kNoEnd, 600, SNC_FRAME_INIT,
         "SncPFrameOut(): Security context expired\n"},
        {"initiator of program type 5", kIni, 5, "data", 250, 250, 550, 245, SNC_FRAME_DATA_WRAP,
         "SncPFrameOut(): *** security context expires in "},
        {"initiator near zero", kIni, 0, "data", 100, 50, 0, 0, SNC_FRAME_DATA_WRAP,
         "SncPFrameOut(): Credentials too old! (lifetime = "},
        {"acceptor", kAcc, 0, "data", 250, 250, 0, 10, SNC_FRAME_INIT_REQ,
         "SncPFrameOut(): REQUESTING security context refresh\n"},
        {"acceptor near zero", kAcc, 0, "data", 200, 10, 0, 0, SNC_FRAME_INIT_REQ,
         "SncPFrameOut(): *** security context expires in "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Pair p;
        p.Establish();
        SNC_HDL h = r.side == kIni ? p.ini : p.acc;
        D(h)->refresh_countdown = r.before;
        std::string text;
        Sent s = WithTimes(r.left, r.cred, r.prg, nullptr, &text, [&] { return Output(h, B(r.data)); });
        EXPECT_EQ(s.rc, 0);
        EXPECT_EQ(D(h)->refresh_countdown, r.after);
        if (r.type < 0) {
            EXPECT_TRUE(s.out.empty());
            EXPECT_EQ(time_queries, 0);
            continue;
        }
        Parsed f = Parse(s.out);
        EXPECT_EQ(f.info.type, uint32_t(r.type));
        const bool refresh = r.type == SNC_FRAME_INIT || r.type == SNC_FRAME_INIT_REQ;
        EXPECT_EQ(f.info.flags & SNC_FRAME_REFRESH, refresh ? SNC_FRAME_REFRESH : 0);
        EXPECT_EQ(s.done, refresh ? 0 : 1);
        EXPECT_EQ(text.find("security context expires in ") != std::string::npos,
                  r.before >= 0 && r.left <= uint32_t(r.before) && r.left != 0)
            << text;
        if (r.line != nullptr) {
            EXPECT_NE(text.find(r.line), std::string::npos) << text;
        }
    }
}

// The initiator's answer to the acceptor's refresh request: the
// application's request is always honoured; else the credentials decide as
// at output, and under a minute left any credentials do.
TEST_F(SncSession, RefreshRequestOfTheAcceptor) {
    struct Row {
        const char* name;
        int prg;
        uint16_t flags;
        int64_t before;
        OM_uint32 left;
        OM_uint32 cred;
        gss_any_f time_call;
        int rc;
        int64_t after;
        int type;  // frame back; -1: none
        const char* line;
    } rows[] = {
        {"asked by the application", 0, SNC_FRAME_APP_REFRESH, 250, 100, 0, nullptr, 0, 600, SNC_FRAME_INIT,
         "      SncPFrameIn(): Refresh request from remote application received\n"},
        {"under a minute left", 0, 0, 250, 59, 60, nullptr, 0, 600, SNC_FRAME_INIT, nullptr},
        {"a minute left", 0, 0, 250, 60, 60, nullptr, 0, 130, SNC_FRAME_REJECTED,
         "SncPFrameIn(): Refresh Request ignored, Credentials near expiration ("},
        {"countdown at 120 stays", 0, 0, 120, 60, 60, nullptr, 0, 120, SNC_FRAME_REJECTED, nullptr},
        {"countdown at 121", 0, 0, 121, 60, 60, nullptr, 0, 1, SNC_FRAME_REJECTED, nullptr},
        {"program type 5", 5, 0, 250, 60, 60, nullptr, 0, 250, SNC_FRAME_REJECTED, nullptr},
        {"context without end", 0, 0, 250, kNoEnd, 1000, nullptr, 0, 250, SNC_FRAME_REJECTED, nullptr},
        {"credentials without end", 0, 0, 250, kNoEnd, kNoEnd, nullptr, 0, 600, SNC_FRAME_INIT, nullptr},
        {"time query fails", 0, 0, 250, 60, kNoEnd, reinterpret_cast<gss_any_f>(&TimeQueryFails),
         SNCERR_GSSAPI, 250, -1, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Pair p;
        p.Establish();
        D(p.ini)->refresh_countdown = r.before;
        std::string text;
        Sent s = WithTimes(r.left, r.cred, r.prg, r.time_call, &text, [&] {
            return Input(p.ini, MakeFrame(SNC_FRAME_INIT_REQ, uint16_t(SNC_FRAME_REFRESH | r.flags)));
        });
        EXPECT_EQ(s.rc, r.rc);
        EXPECT_EQ(D(p.ini)->refresh_countdown, r.after);
        EXPECT_TRUE(s.out.empty());
        if (r.line != nullptr) {
            EXPECT_NE(text.find(r.line), std::string::npos) << text;
        }
        if (r.type < 0) {
            EXPECT_TRUE(s.back.empty());
            continue;
        }
        Parsed f = Parse(s.back);
        EXPECT_EQ(f.info.type, uint32_t(r.type));
        EXPECT_EQ(f.info.flags & SNC_FRAME_REFRESH, SNC_FRAME_REFRESH);
        EXPECT_EQ(D(p.ini)->state,
                  uint32_t(r.type == SNC_FRAME_INIT ? SNC_STATE_INI_REFR : SNC_STATE_ESTABLISHED));
        EXPECT_EQ(D(p.ini)->acceptor_requested, r.type == SNC_FRAME_INIT ? 1 : 0);
    }

    // Before a context exists there is no lifetime to weigh: the request
    // fails and the handshake goes on.
    {
        Pair q;
        ASSERT_EQ(Output(q.ini, {}).rc, 0);
        Sent s = Input(q.ini, MakeFrame(SNC_FRAME_INIT_REQ, SNC_FRAME_REFRESH));
        EXPECT_EQ(s.rc, SNCERR_INTERNAL);
        EXPECT_TRUE(s.back.empty());
        EXPECT_EQ(D(q.ini)->state, uint32_t(SNC_STATE_INITIATING));
        EXPECT_EQ(D(q.ini)->acceptor_requested, 1);
    }

    // A refresh already running answers nothing.
    Pair p;
    p.Establish();
    ASSERT_EQ(SncRefreshContext(p.ini), 0);
    ASSERT_EQ(Output(p.ini, B("x")).rc, 0);
    ASSERT_EQ(D(p.ini)->state, uint32_t(SNC_STATE_INI_REFR));
    Sent s = Input(p.ini, MakeFrame(SNC_FRAME_INIT_REQ, SNC_FRAME_REFRESH));
    EXPECT_EQ(s.rc, 0);
    EXPECT_TRUE(s.back.empty());
    EXPECT_EQ(D(p.ini)->state, uint32_t(SNC_STATE_INI_REFR));
    EXPECT_EQ(D(p.ini)->acceptor_requested, 1);
}

// An INIT_REQ without refresh bit restarts the initiator's handshake from
// any state past its start but INITIATING.
TEST_F(SncSession, InitRequestRestartsTheHandshake) {
    struct Row {
        const char* name;
        bool established;
        const char* line;
    } rows[] = {
        {"established", true, "SncPFrameIn(): FR_INIT_REQ received, replacing existing sec_context.\n"},
        {"in ERROR without context", false,
         "SncPFrameIn(): FR_INIT_REQ received, initiating new sec_context.\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Pair p;
        if (r.established) {
            p.Establish();
        } else {
            D(p.ini)->state = SNC_STATE_ERROR;
        }
        TraceFile trace(2);
        Sent s = Input(p.ini, MakeFrame(SNC_FRAME_INIT_REQ));
        EXPECT_EQ(s.rc, 0);
        Parsed f = Parse(s.back);
        EXPECT_EQ(f.info.type, uint32_t(SNC_FRAME_INIT));
        EXPECT_EQ(f.info.flags & SNC_FRAME_REFRESH, 0);
        EXPECT_EQ(D(p.ini)->state, uint32_t(SNC_STATE_INITIATING));
        EXPECT_EQ(D(p.ini)->acceptor_requested, 1);
        EXPECT_NE(trace.TextWithoutThreadIds().find(r.line), std::string::npos)
            << trace.TextWithoutThreadIds();
    }
}

TEST_F(SncSession, TwoBackFramesInOneInput) {
    Pair p;
    p.Establish();
    // Two refresh requests of the acceptor's application at once: the first
    // answer stays intact, the second cannot be returned.
    Bytes req = MakeFrame(SNC_FRAME_INIT_REQ, SNC_FRAME_REFRESH | SNC_FRAME_APP_REFRESH);
    Bytes two = req;
    two.insert(two.end(), req.begin(), req.end());
    TraceFile trace(1);
    Sent s = Input(p.ini, two);
    EXPECT_EQ(s.rc, SNCERR_INTERNAL);
    EXPECT_NE(trace.TextWithoutThreadIds().find(
                  "*** ERROR => SncProcessInput(): Ooops! I've messed up my buffer !? [krn/snc/sn "),
              std::string::npos)
        << trace.TextWithoutThreadIds();
    Parsed first = Parse(s.back);
    ASSERT_EQ(first.rc, 0);
    EXPECT_EQ(first.info.type, uint32_t(SNC_FRAME_INIT));
    EXPECT_EQ(first.info.flags & SNC_FRAME_REFRESH, SNC_FRAME_REFRESH);

    // One request and a data frame: the answer and no data.
    Pair q;
    q.Establish();
    Bytes mixed = req;
    Bytes open = MakeFrame(SNC_FRAME_DATA_OPEN, 0, B("late"));
    mixed.insert(mixed.end(), open.begin(), open.end());
    Sent m = Input(q.ini, mixed);
    EXPECT_EQ(m.rc, 0);
    EXPECT_EQ(Parse(m.back).info.type, uint32_t(SNC_FRAME_INIT));
    EXPECT_TRUE(m.out.empty());
    EXPECT_EQ(trace.TextWithoutThreadIds().find("remaining input"), std::string::npos)
        << trace.TextWithoutThreadIds();

    // A refresh request the initiator refuses leaves it established: the data
    // behind the request arrives beside the answer.
    Pair r;
    r.Establish();
    Bytes refused = MakeFrame(SNC_FRAME_INIT_REQ, SNC_FRAME_REFRESH);
    Bytes data = Output(r.acc, B("behind")).out;
    refused.insert(refused.end(), data.begin(), data.end());
    Sent b = Input(r.ini, refused);
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(Parse(b.back).info.type, uint32_t(SNC_FRAME_REJECTED));
    EXPECT_EQ(b.out, B("behind"));
}

// Bytes behind the last frame an input holds are named in an error line and
// left alone; what the frames carried still comes out.
TEST_F(SncSession, BytesLeftBehindTheFrames) {
    Pair p;
    p.Establish();
    Bytes data = Output(p.ini, B("four")).out;
    Bytes req = MakeFrame(SNC_FRAME_INIT_REQ, SNC_FRAME_REFRESH | SNC_FRAME_APP_REFRESH);
    Bytes open = MakeFrame(SNC_FRAME_DATA_OPEN, 0, B("late"));
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& b : parts) all.insert(all.end(), b.begin(), b.end());
        return all;
    };
    struct Row {
        const char* what;
        bool to_acceptor;
        Bytes input;
        bool back;
        const char* out;
        const char* line;
    } rows[] = {
        {"data and three bytes", true, cat({data, B("xyz")}), false, "four",
         "*** ERROR => SncProcessInput(): Ooops, remaining input data= 3 !? [krn/snc/sn "},
        {"a request, data and two bytes", false, cat({req, open, B("yz")}), true, "",
         "*** ERROR => SncProcessInput(): Ooops, remaining input data= 2 !? [krn/snc/sn "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Pair q;
        q.Establish();
        TraceFile trace(1);
        Sent s = Input(r.to_acceptor ? p.acc : q.ini, r.input);
        EXPECT_EQ(s.rc, 0);
        EXPECT_EQ(s.back.empty(), !r.back);
        EXPECT_EQ(std::string(s.out.begin(), s.out.end()), r.out);
        EXPECT_NE(trace.TextWithoutThreadIds().find(r.line), std::string::npos)
            << trace.TextWithoutThreadIds();
    }
}

// The done flag of SncProcessOutput where the engine takes nothing or hands
// out nothing, and the transport check of both process calls.
TEST_F(SncSession, DoneFlagAndTransport) {
    Pair p;
    ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
    Sent init = Output(p.ini, {});
    ASSERT_EQ(init.rc, 0);
    EXPECT_EQ(init.done, 0);
    EXPECT_FALSE(init.out.empty());
    // Waiting for the acceptor: nothing to send, and the data not taken.
    Sent wait = Output(p.ini, {});
    EXPECT_EQ(wait.rc, 0);
    EXPECT_EQ(wait.done, 0);
    EXPECT_TRUE(wait.out.empty());
    Sent accept = Input(p.acc, init.out);
    ASSERT_EQ(Input(p.ini, accept.back).rc, 0);
    unsigned char done = 9;
    void* out = &done;
    int len = 7;
    EXPECT_EQ(SncProcessOutput(p.ini, nullptr, 0, &done, &out, &len), 0);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0);

    // Another transport: the output call checks its arguments first, the
    // input call its transport.
    D(p.ini)->transport = 2;
    void* back = nullptr;
    int back_len = 0;
    EXPECT_EQ(SncProcessOutput(p.ini, "x", 1, &done, &out, &len), SNCERR_WRONG_TRANSPORT);
    EXPECT_EQ(SncProcessOutput(p.ini, "x", 1, nullptr, &out, &len), SNCERR_FUNC_ARGS);
    EXPECT_EQ(SncProcessInput(p.ini, "x", 1, &out, &len, &back, &back_len), SNCERR_WRONG_TRANSPORT);
    EXPECT_EQ(SncProcessInput(p.ini, nullptr, 1, &out, &len, &back, &back_len), SNCERR_WRONG_TRANSPORT);
    D(p.ini)->transport = 1;
}

TEST_F(SncSession, IdentityFromTheCredentials) {
    Pair p;
    char name[64];
    long lifetime = -7;
    EXPECT_EQ(SncGetIdentity(p.ini, name, sizeof name, 3, 0, &lifetime), SNCERR_FUNC_ARGS);
    ASSERT_EQ(SncGetIdentity(p.ini, name, sizeof name, 1, 1, &lifetime), 0);
    EXPECT_STREQ(name, "p:alice@SNC.TEST");
    EXPECT_GT(lifetime, 0);
    EXPECT_EQ(SncGetIdentity(p.ini, name, 16, 1, 0, &lifetime), SNCERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(lifetime, 0);
    EXPECT_EQ(name[0], 0);

    // Accepting credentials of a name the keytab does not hold: the
    // failure is the answer, the buffer and lifetime stay cleared.
    std::memset(name, 'x', sizeof name);
    lifetime = 5;
    {
        snctest::GssLibraryLeakAllowed leak;
        EXPECT_EQ(SncGetIdentity(p.ini, name, sizeof name, 2, 1, &lifetime), SNCERR_GSSAPI);
    }
    EXPECT_EQ(std::string(name, sizeof name), std::string(sizeof name, '\0'));
    EXPECT_EQ(lifetime, 0);
    // Check flag 2 stores the lifetime without putting it into words.
    TraceFile trace(2);
    ASSERT_EQ(SncGetIdentity(p.ini, name, sizeof name, 1, 2, &lifetime), 0);
    EXPECT_GT(lifetime, 0);
    EXPECT_NE(trace.Unstamped().find("    out: lifetime = \"\"\n"), std::string::npos) << trace.Unstamped();
    // Accepting credentials from the keytab never expire: -1.
    ASSERT_EQ(SncGetIdentity(p.acc, name, sizeof name, 2, 2, &lifetime), 0);
    EXPECT_STREQ(name, "p:host/localhost@SNC.TEST");
    EXPECT_EQ(lifetime, -1);
    // A session without an own name and no check: an empty name, success.
    SNC_HDL h = nullptr;
    ASSERT_EQ(SncSessionInit(&h), 0);
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(SncGetIdentity(h, name, sizeof name, 1, 0, &lifetime), 0);
    EXPECT_EQ(std::string(name, sizeof name), std::string(sizeof name, '\0'));
    // Reading that empty own name asks for the default initiating
    // credentials; without any, the failure is the answer.
    {
        const std::string cache = std::getenv("KRB5CCNAME"), keytab = std::getenv("KRB5_CLIENT_KTNAME");
        setenv("KRB5CCNAME", "MEMORY:snc-none", 1);
        setenv("KRB5_CLIENT_KTNAME", "FILE:/nonexistent/snc-none.keytab", 1);
        snctest::GssLibraryLeakAllowed leak;
        const char* mine = "x";
        EXPECT_EQ(SncGetMyName(h, &mine), SNCERR_GSSAPI);
        EXPECT_EQ(mine, nullptr);
        const unsigned char stale = 1;
        const unsigned char* key = &stale;
        int key_len = 5;
        EXPECT_EQ(SncGetMyAclKey(h, &key, &key_len), SNCERR_GSSAPI);
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(key_len, 0);
        setenv("KRB5CCNAME", cache.c_str(), 1);
        setenv("KRB5_CLIENT_KTNAME", keytab.c_str(), 1);
    }
    EXPECT_EQ(D(h)->me.printable_nt, 0u);
    SncSessionDone(&h);
}

// Names that do not parse replace nothing; conversions that fail leave
// their results empty.
TEST_F(SncSession, NamesThatFailReplaceNothing) {
    SNC_HDL h = nullptr;
    ASSERT_EQ(SncSessionInit(&h), 0);
    ASSERT_EQ(SncSetMyName(h, "p:alice@SNC.TEST"), 0);
    const std::string too_long = "p:" + std::string(300, 'a');
    Bytes alice = KeyOf("p:alice@SNC.TEST");
    Bytes broken = alice;
    broken[1] = 0x7F;  // a mechanism no adapter has
    SNC_HDL_DESC bogus{};
    struct Row {
        const char* what;
        std::function<int()> call;
        int rc;
    } rows[] = {
        {"text too long", [&] { return SncSetMyName(h, too_long.c_str()); }, SNCERR_NAME_TOO_LONG},
        {"text, no prefix", [&] { return SncSetMyName(h, "alice@SNC.TEST"); }, SNCERR_BAD_NT_PREFIX},
        {"key of no adapter", [&] { return SncSetMyAclKey(h, broken.data(), broken.size()); },
         SNCERR_UNKNOWN_MECH},
        {"bad handle, text", [&] { return SncSetMyName(&bogus, "p:bob@SNC.TEST"); }, SNCERR_BAD_SNC_HDL},
        {"bad handle, key", [&] { return SncSetMyAclKey(&bogus, alice.data(), alice.size()); },
         SNCERR_BAD_SNC_HDL},
        {"default, text too long", [&] { return SncSetMyName(nullptr, too_long.c_str()); },
         SNCERR_NAME_TOO_LONG},
    };
    const SNC_XPNAME& fallback = snc_ads[0]->default_hdl->me;
    const std::string fallback_name = fallback.printable;
    const Bytes fallback_key(fallback.aclkey, fallback.aclkey + fallback.aclkey_len);
    D(h)->me_set = 0;  // shows whether a failed call still marks the name chosen
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.call(), r.rc);
        EXPECT_STREQ(D(h)->me.printable, "p:alice@SNC.TEST");
        EXPECT_EQ(Bytes(D(h)->me.aclkey, D(h)->me.aclkey + D(h)->me.aclkey_len), alice);
        EXPECT_EQ(D(h)->me_set, 0);
        EXPECT_EQ(fallback.printable, fallback_name);
        EXPECT_EQ(Bytes(fallback.aclkey, fallback.aclkey + fallback.aclkey_len), fallback_key);
    }
    // A key of length 0 clears the own name and marks it chosen, whatever
    // the bytes it points at.
    const auto* text_bytes = reinterpret_cast<const unsigned char*>(too_long.c_str());
    ASSERT_EQ(SncSetMyAclKey(h, text_bytes, 0), 0);
    EXPECT_EQ(D(h)->me.printable_nt, 0u);
    EXPECT_EQ(D(h)->me_set, 1);
    SncSessionDone(&h);

    const char* name = "x";
    EXPECT_EQ(SncAclKeyToName(broken.data(), broken.size(), &name), SNCERR_UNKNOWN_MECH);
    EXPECT_EQ(name, nullptr);
    char text[64] = "x";
    EXPECT_EQ(SncAclKeyToName_r(broken.data(), broken.size(), text, sizeof text), SNCERR_UNKNOWN_MECH);
    EXPECT_STREQ(text, "");
    const unsigned char stale = 1;
    const unsigned char* key = &stale;
    int key_len = 5;
    EXPECT_EQ(SncNameToAclKey(too_long.c_str(), &key, &key_len), SNCERR_NAME_TOO_LONG);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(key_len, 0);

    // Copy form: a buffer one byte short answers -22 with its first byte
    // and the length 0; one of the key's length takes the key, no more.
    Bytes out(alice.size() + 1, 0xAA);
    size_t got = 9;
    EXPECT_EQ(SncNameToAclKey_r("p:alice@SNC.TEST", out.data(), alice.size() - 1, &got),
              SNCERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0xAA);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(SncNameToAclKey_r("p:alice@SNC.TEST", out.data(), alice.size(), &got), 0);
    EXPECT_EQ(got, alice.size());
    EXPECT_EQ(Bytes(out.begin(), out.end() - 1), alice);
    EXPECT_EQ(out.back(), 0xAA);
    // A larger buffer is zeroed past the key.
    out.assign(alice.size() + 4, 0xAA);
    ASSERT_EQ(SncNameToAclKey_r("p:alice@SNC.TEST", out.data(), out.size(), &got), 0);
    EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes(4, 0));
}

TEST_F(SncSession, IdentityCallsTraceTheirValues) {
    Pair p;
    TraceFile trace(2);
    ErrClear();  // a code the thread still holds from before is not recorded again
    char small[4];
    EXPECT_EQ(SncGetMyName_r(p.ini, small, sizeof small), SNCERR_BUFFER_TOO_SMALL);
    SNC_ERROR_INFO info{};
    ASSERT_EQ(SncErrorInformation(p.ini, SNCERR_BUFFER_TOO_SMALL, &info), 0);
    EXPECT_STREQ(info.detail, "buf_max=\"4\"");
    size_t got = 0;
    unsigned char key4[4];
    EXPECT_EQ(SncGetMyAclKey_r(p.ini, key4, sizeof key4, &got), SNCERR_BUFFER_TOO_SMALL);
    const unsigned char* key = nullptr;
    int key_len = 0;
    ASSERT_EQ(SncGetMyAclKey(p.ini, &key, &key_len), 0);
    ASSERT_EQ(SncNameToAclKey("p:bob@SNC.TEST", &key, &key_len), 0);
    Bytes bob(key, key + key_len);
    const char* name = nullptr;
    ASSERT_EQ(SncAclKeyToName(bob.data(), bob.size(), &name), 0);
    char two[2];
    EXPECT_EQ(SncAclKeyToName_r(bob.data(), bob.size(), two, sizeof two), SNCERR_BUFFER_TOO_SMALL);
    unsigned char short_key[4];
    EXPECT_EQ(SncNameToAclKey_r("p:bob@SNC.TEST", short_key, sizeof short_key, &got),
              SNCERR_BUFFER_TOO_SMALL);
    ASSERT_EQ(SncSetMyAclKey(p.acc, bob.data(), bob.size()), 0);
    char mine[64];
    long lifetime = 0;
    ASSERT_EQ(SncGetIdentity(p.ini, mine, sizeof mine, 1, 1, &lifetime), 0);
    ASSERT_EQ(SncGetIdentity(p.ini, mine, sizeof mine, 1, 0, &lifetime), 0);
    std::string text = trace.Unstamped();
    const std::string bob_len = std::to_string(bob.size());
    for (const std::string& line : {
             std::string("<<- ERROR: SncGetMyName()==SNCERR_BUFFER_TOO_SMALL\n     in: buf_max = 4\n<<- "),
             // The thread already holds -22: no second record.
             std::string("<<- SncGetMyAclKey()==SNCERR_BUFFER_TOO_SMALL\n     in: buf_max  = 4\n"
                         "         created from = \"p:alice@SNC.TEST\"\n<<- "),
             std::string("<<- SncGetMyAclKey()==VUN_O_K\n"),
             std::string("myaclkey"),
             std::string("<<- SncNameToAclKey()==VUN_O_K\n     in: name    = \"p:bob@SNC.TEST\"\n"
                         "  'aclkey ' (addr="),
             std::string("SncNameToAclKey()==SNCERR_BUFFER_TOO_SMALL\n     in: buf_max = 4\n"
                         "     in: name    = \"p:bob@SNC.TEST\"\n<<- "),
             std::string("<<- SncAclKeyToName()==VUN_O_K\n"),
             std::string("    out: name    = \"p:bob@SNC.TEST\"\n"),
             std::string("<<- SncAclKeyToName()==SNCERR_BUFFER_TOO_SMALL\n     in: buf_max = 2\n"
                         "  'aclkey ' (addr="),
             std::string("<<- SncSetMyAclKey()==VUN_O_K\n     in: aclkey = " + bob_len + " bytes\n"),
             std::string("<<- SncGetIdentity()==VUN_O_K\n    out: myname = \"p:alice@SNC.TEST\"\n"
                         "    out: lifetime = \""),
             // Without the check the lifetime stays unknown, and shows so.
             std::string("<<- SncGetIdentity()==VUN_O_K\n    out: myname = \"p:alice@SNC.TEST\"\n"
                         "    out: lifetime = \"\"\n"),
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
    // The check puts the lifetime into words.
    EXPECT_TRUE(std::regex_search(text, std::regex("<<- SncGetIdentity\\(\\)==VUN_O_K\n    out: myname = "
                                                   "\"p:alice@SNC.TEST\"\n    out: lifetime = "
                                                   "\"[0-9]{2}h [0-5][0-9]m [0-5][0-9]s\"\n")))
        << text;
}

// The copy forms name themselves on entry, but for the key-to-name copy,
// which enters as its pointer form; the exit names the shared body.
TEST_F(SncSession, CopyFormsEntryLines) {
    Pair p;
    const Bytes bob = KeyOf("p:bob@SNC.TEST");
    char text[64];
    unsigned char key[256];
    size_t got = 0;
    TraceFile trace(3);
    ASSERT_EQ(SncGetMyName_r(p.ini, text, sizeof text), 0);
    ASSERT_EQ(SncGetMyAclKey_r(p.ini, key, sizeof key, &got), 0);
    ASSERT_EQ(SncNameToAclKey_r("p:bob@SNC.TEST", key, sizeof key, &got), 0);
    ASSERT_EQ(SncAclKeyToName_r(bob.data(), bob.size(), text, sizeof text), 0);
    const std::string lines = trace.Unstamped();
    for (const char* line :
         {"->> SncGetMyName_r(snc_hdl=0x", "<<- SncGetMyName()==VUN_O_K", "->> SncGetMyAclKey_r(snc_hdl=0x",
          "<<- SncGetMyAclKey()==VUN_O_K", "->> SncNameToAclKey_r(name=\"p:bob@SNC.TEST\", &buf=0x",
          "<<- SncNameToAclKey()==VUN_O_K", "->> SncAclKeyToName(&aclkey=0x",
          "<<- SncAclKeyToName()==VUN_O_K"})
        EXPECT_NE(lines.find(line), std::string::npos) << line << "\n---\n" << lines;
    EXPECT_EQ(lines.find("SncAclKeyToName_r"), std::string::npos) << lines;
}

// Setting the own key shows the key at level 3; a call without a key shows
// none.
TEST_F(SncSession, OwnKeyDumpedAtLevel3) {
    Pair p;
    const Bytes bob = KeyOf("p:bob@SNC.TEST");
    TraceFile trace(3);
    ASSERT_EQ(SncSetMyAclKey(p.acc, bob.data(), bob.size()), 0);
    ASSERT_EQ(SncSetMyAclKey(p.acc, nullptr, 0), 0);
    const std::string text = trace.Unstamped();
    const size_t dump = text.find("  'aclkey' (addr=");
    ASSERT_NE(dump, std::string::npos) << text;
    EXPECT_EQ(text.find("  'aclkey' (addr=", dump + 1), std::string::npos) << text;
    EXPECT_NE(text.find(", len=" + std::to_string(bob.size()) + ") full hexdump\n  0x00000  00020401 "),
              std::string::npos)
        << text;
}

}  // namespace
