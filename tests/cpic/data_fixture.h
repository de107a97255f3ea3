// An allocated conversation on the test gateway and its messages as the
// gateway recorded them: the fixture of the send, receive and cancel tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cpic/conversation.h"
#include "cpic/conversation_data.h"
#include "cpic/conversation_fixture.h"
#include "cpic/cpic_internal.h"

namespace datatest {

using Bytes = std::vector<unsigned char>;

inline int Be32(const Bytes& m, size_t at) {
    return int(unsigned(m.at(at)) << 24 | unsigned(m.at(at + 1)) << 16 | unsigned(m.at(at + 2)) << 8 |
               unsigned(m.at(at + 3)));
}

// Bytes 0, 1, 2, ... of length n (wrapping), so that a shifted copy shows.
inline Bytes Pattern(int n, int seed = 0) {
    Bytes b(size_t(n > 0 ? n : 0));
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>((i * 7 + size_t(seed)) & 0xFF);
    return b;
}

// The detail text of the thread's error information (the printed form
// wraps long lines).
inline std::string ErrDetail() {
    const VUN_UTF16 *comp = nullptr, *ver = nullptr, *mod = nullptr, *line = nullptr, *err = nullptr,
                    *detail = nullptr, *sys = nullptr, *no = nullptr, *loc = nullptr, *time = nullptr,
                    *rel = nullptr, *errno_text = nullptr, *counter = nullptr;
    int rc = 0;
    VUN_CMGERR(&comp, &ver, &mod, &line, &err, &rc, &detail, &sys, &no, &loc, &time, &rel, &errno_text,
               &counter);
    std::string out;
    for (const VUN_UTF16* p = detail; p != nullptr && *p != 0; ++p) out += char(*p < 0x80 ? *p : '?');
    return out;
}

// A request's 80 header bytes as the request template fills them for the
// conversation: version 6, the function, its fields and the ConnIdx given.
inline Bytes RequestHeader(const CONV_PROTO* slot, unsigned char function, int16_t conn_idx) {
    Bytes want(80, 0);
    want[0] = 6;
    want[1] = function;
    want[2] = slot->protocol;
    want[4] = want[5] = 0xFF;
    want[11] = static_cast<unsigned char>(ct_level.load());
    for (int i = 0; i < 4; ++i) want[22 + i] = static_cast<unsigned char>(slot->dt_counter >> (24 - 8 * i));
    CpicIdLoad(slot->gw_conv_id_bits, want.data() + 40);
    want[76] = want[77] = 0xFF;
    want[78] = static_cast<unsigned char>(conn_idx >> 8);
    want[79] = static_cast<unsigned char>(conn_idx);
    return want;
}

// Cuts one reply short as a read that runs out does: its first bytes arrive
// and the rest comes with the next read. No clock decides where it is cut.
struct CutRead {
    static inline int pass = 0;  // whole reads before the cut one
    static inline int keep = 0;  // bytes of the cut read that arrive
    static inline Bytes rest;
    static int read(NI_HDL hdl, unsigned char* buffer, int length, int timeout, int* n, int slot) {
        if (!rest.empty()) {
            std::memcpy(buffer, rest.data(), rest.size());
            *n = int(rest.size());
            rest.clear();
            return 0;
        }
        const int rc = STINiRead(hdl, buffer, length, timeout, n, slot);
        if (rc != 0 || pass-- != 0) return rc;
        rest.assign(buffer + keep, buffer + *n);
        std::memset(buffer + keep, 0xEE, rest.size());
        *n = keep;
        return NIETIMEOUT;
    }
};

class DataTest : public convtest::ConversationTest {
protected:
    // A new conversation (allocated unless told not to); id into id_.
    void open(bool allocate = true, CPIC_INIT_OPT* opt = nullptr) {
        initClient(id_, &conn_, opt);
        if (HasFatalFailure()) return;
        if (allocate) {
            ASSERT_EQ(STALLC(id_, nullptr), CM_OK);
        }
        slot_ = STISearchConv(id_, 0, 0);
        ASSERT_NE(slot_, nullptr);
    }
    // The requests of this conversation the gateway got, in order.
    std::vector<Bytes> requests(const std::string& match = "") {
        std::vector<Bytes> out;
        std::string m = R"("kind": "appc", "dir": "in", "conn": )" + conn_;
        if (!match.empty()) m += ", " + match;
        for (auto& rec : gw_->records(m)) {
            auto bytes = rec.bytes("hex");
            if (!bytes.empty() && bytes[1] != 1 && bytes[1] != 5) out.push_back(bytes);
        }
        return out;
    }
    // Waits until the gateway has recorded count requests of the function.
    std::vector<Bytes> waitFor(int function, size_t count) {
        std::vector<Bytes> got;
        for (int i = 0; i < 200; ++i) {
            got = requests(R"("function": )" + std::to_string(function));
            if (got.size() >= count) break;
            usleep(10000);
        }
        return got;
    }
    // How many replies of the function the gateway sent on this conversation,
    // once there are at least count: a reply this side never read (one to an
    // abandoned request) may not be on its way yet.
    size_t repliesOf(int function, size_t count) {
        const std::string m = R"("kind": "appc", "dir": "out", "function": )" + std::to_string(function) +
                              R"(, "conn": )" + conn_;
        size_t n = 0;
        for (int i = 0; i < 200 && (n = gw_->records(m).size()) < count; ++i) usleep(10000);
        return n;
    }
    // A round trip after which the gateway has seen everything sent before.
    void settle() {
        int rc = STSYNC(id_, nullptr);
        ASSERT_EQ(rc, CM_OK);
    }
    int send(const Bytes& data) { return sendN(data, int(data.size())); }
    // length as the caller gives it, whatever data holds.
    int sendN(const Bytes& data, int length) {
        int rts = -1;
        int rc = STSEND(id_, data.empty() ? &dummy_ : data.data(), &length, &rts, nullptr);
        EXPECT_EQ(rts, rc == CM_OK ? 0 : rts);
        return rc;
    }
    unsigned char id_[8] = {};
    unsigned char dummy_ = 0;
    std::string conn_;
    CONV_PROTO* slot_ = nullptr;
};

}  // namespace datatest
