// SNC conversation tests: the fake mechanism installed afresh for each case,
// client conversations with SNC settings against the test gateway, and a
// registered server that accepts SNC conversations through its relay.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cpic/conversation_data.h"
#include "cpic/conversation_fixture.h"
#include "cpic/cpic_fixture.h"
#include "cpic/registration_fixture.h"
#include "cpic/snc_protection.h"
#include "support/snc_fake.h"

namespace snctest {

using convtest::VunRc;
using cpictest::CpicTraceFile;
using cpictest::U16;
using cpictest::U8;

using Bytes = std::vector<unsigned char>;

inline int Be32(const unsigned char* p) {
    return int(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
}
inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string Hex(const Bytes& b) { return vuntest::hexOf(b.data(), b.size()); }

inline CPIC_SNC_DATA Snc(unsigned char mode, unsigned char role, const std::u16string& partner = u"",
                         unsigned char qop = 0, const std::u16string& myname = u"") {
    CPIC_SNC_DATA s{};
    s.version = 1;
    s.snc_mode = mode;
    s.snc_role = role;
    s.snc_qop = qop;
    std::memcpy(s.partnername, partner.c_str(), (partner.size() + 1) * 2);
    std::memcpy(s.myname, myname.c_str(), (myname.size() + 1) * 2);
    return s;
}

// Puts a copy of the SNC table in use, with the calls `change` replaces, in
// its place; gives back the table it replaced, for the replacements to call
// and to be put back.
template <class Change>
const CPIC_SNC_FUNCS* ReplaceSncCalls(CPIC_SNC_FUNCS* table, Change change) {
    const CPIC_SNC_FUNCS* before = CpicSncFuncs();
    *table = *before;
    change(table);
    CpicSetSncFuncs(table);
    return before;
}

inline void ClearSncEnv() {
    for (const char* v : {"SNC_MODE", "SNC_PARTNERNAME", "SNC_MYNAME", "SNC_QOP", "SNC_ROLE", "SNC_LIB"})
        unsetenv(v);
}

class SncConversation : public regtest::RegistrationTest {
protected:
    void SetUp() override {
        regtest::RegistrationTest::SetUp();
        ClearSncEnv();
        VUN_CMACCP(nullptr);
        // Each case starts the SNC layer afresh.
        cpic_snc_initialized = 0;
        sncfake::Install(options());
        VUN_CMTIMEOUT(-1, nullptr);
    }
    void TearDown() override {
        regtest::RegistrationTest::TearDown();
        for (int index : slots_) {
            CONV_PROTO* slot = CpicSlot(index);
            if (slot->in_use.load() != 0) STIInitConvProto(slot, 1);
        }
        sncfake::Release();
        sncfake::Remove();
        ClearSncEnv();
        VUN_CMACCP(nullptr);
    }
    virtual sncfake::Options options() { return {}; }
    // The SNC layer started afresh on a fake with these options.
    static void restart(const sncfake::Options& o) {
        cpic_snc_initialized = 0;
        sncfake::Install(o);
    }

    // A slot of its own with the given SNC record, not connected.
    CONV_PROTO* bareSlot(const CPIC_SNC_DATA& snc) {
        int rc = 0;
        EXPECT_EQ(STInitGlobals(&rc, 0, nullptr, 0), CM_OK);
        int index = -1;
        EXPECT_EQ(STIGetNewConv(u"test", &index), CM_OK);
        slots_.push_back(index);
        CONV_PROTO* slot = CpicSlot(index);
        *slot->snc_data = snc;
        return slot;
    }
    // A client conversation with SNC settings, allocated.
    // Every SNC field is given (a blank own name: none), so that no
    // side-information entry is sought.
    int initSnc(CPIC_SNC_DATA snc, unsigned char* id, const VUN_UTF16* tp = u"SNCTP") {
        if (snc.myname[0] == 0) snc.myname[0] = u' ';
        if (snc.lib[0] == 0) std::memcpy(snc.lib, u"libfake.so", sizeof u"libfake.so");
        if (snc.snc_qop == 0) snc.snc_qop = 8;
        int rc = -1;
        int result =
            VUN_STINIT4(id, nullptr, u"LU", tp, u"127.0.0.1", port_.c_str(), 'I', 0, &snc, nullptr, &rc);
        if (result != CM_OK) return result;
        open_.emplace_back(id, id + 8);
        // Sends leave at once unless a test holds data itself.
        STISearchConv(id, 0, 0)->buffer_state = CPIC_BUFFER_DISABLED;
        return STALLC(id, nullptr);
    }
    std::optional<vuntest::Json> in(int function, int timeout_ms = 5000) {
        return gw_->expect(R"("kind": "appc", "dir": "in", "function": )" + std::to_string(function),
                           timeout_ms);
    }
    // The gateway's next reply to the waiting request carries these bytes.
    void answer(const Bytes& data, const std::string& more = "") {
        gw_->command("queue", R"("data": ")" + Hex(data) + "\"" + more);
    }
    // A send of payload whose wrap sets the context up in one round: its
    // result, then the handshake and the data message as the gateway took them.
    std::tuple<int, std::optional<vuntest::Json>, std::optional<vuntest::Json>> sendThroughOneRound(
        const unsigned char* id, const std::string& payload) {
        std::atomic<int> result{-1};
        std::thread sender([&] {
            int n = int(payload.size()), rts = 0;
            result = STSEND(id, reinterpret_cast<const unsigned char*>(payload.data()), &n, &rts, nullptr);
        });
        auto handshake = in(203);
        answer(B(sncfake::AcceptToken(1, 1)));
        auto data = in(8);
        sender.join();
        return {result.load(), handshake, data};
    }
    std::vector<int> slots_;
};

// ======== both ends in this process through the relay

class SncRelay : public SncConversation {
protected:
    sncfake::Options options() override {
        sncfake::Options o;
        o.rounds = 2;
        return o;
    }
    void SetUp() override {
        SncConversation::SetUp();
        gw_->command("set", R"("relay": true)");
    }
    void TearDown() override {
        gw_->command("set", R"("relay": false)");
        SncConversation::TearDown();
    }
    // A registration that accepts SNC conversations, armed.
    void registerServer(const VUN_UTF16* tp) {
        CPIC_SNC_DATA snc = Snc(1, 2);
        ASSERT_EQ(VUN_CMREGTP3(tp, u"127.0.0.1", port_.c_str(), &handle_, &snc, nullptr), CM_OK);
        handles_.push_back(handle_);
        unsigned char blanks[8];
        ASSERT_EQ(VUN_CMACCPTP3(handle_, -2, blanks, nullptr, nullptr), CM_OK);
    }
    int accept(unsigned char* id) { return VUN_CMACCPTP3(handle_, 10, id, nullptr, nullptr); }
    int handle_ = -1;
};

inline int ReceiveTurn(const unsigned char* id, Bytes* data) {
    unsigned char buffer[32000];
    for (int i = 0; i < 64; ++i) {
        int requested = sizeof buffer, dr = 0, length = 0, status = 0, rts = 0;
        int result = STRCV(id, buffer, &requested, &dr, &length, &status, &rts, nullptr);
        if (result != CM_OK) return result;
        data->insert(data->end(), buffer, buffer + length);
        if (status == CM_SEND_RECEIVED) return CM_OK;
    }
    return -1;
}

inline int Send(const unsigned char* id, const Bytes& data) {
    int n = int(data.size()), rts = 0;
    return STSEND(id, data.data(), &n, &rts, nullptr);
}

// Echoes every turn until the client deallocates; the last result.
inline int EchoServer(const unsigned char* id, std::atomic<int>* turns) {
    while (true) {
        Bytes data;
        int rc = ReceiveTurn(id, &data);
        if (rc != CM_OK) return rc;
        rc = Send(id, data);
        if (rc != CM_OK) return rc;
        ++*turns;
    }
}

}  // namespace snctest
