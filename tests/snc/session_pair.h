// Two SNC sessions in one process, initiator and acceptor, against the
// throw-away Kerberos realm; the test hands the frames across.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "krb5_realm.h"
#include "process/process.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

namespace snctest {

using Bytes = std::vector<unsigned char>;

// Fixture base: the realm and SNC (program type 0) for the suite's time.
class SncRealmTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ThrProcInit();
        skip_.clear();
        if (Krb5Realm::Get(&skip_) == nullptr) return;
        for (const char* v : {"SNC_LIB", "SNC_LIB_64", "SNC_QOP", "SNC_REF_WATERMARK", "SNC_CTX_LIFETIME"})
            unsetenv(v);
        unsigned char avail = 0;
        int rc = SncInit(0, nullptr, &avail, nullptr);
        if (rc != 0 || avail != 1) skip_ = "SncInit failed: " + std::to_string(rc);
    }
    static void TearDownTestSuite() {
        if (skip_.empty()) SncDone();
        Krb5Realm::Stop();
    }
    void SetUp() override {
        if (!skip_.empty() && RealmRequired()) GTEST_FAIL() << "no Kerberos realm (VUN_CI set): " << skip_;
        if (!skip_.empty()) GTEST_SKIP() << "no Kerberos realm: " << skip_;
    }
    static inline std::string skip_;
};

inline SNC_HDL_DESC* D(SNC_HDL h) { return static_cast<SNC_HDL_DESC*>(h); }

// What one call handed back.
struct Sent {
    int rc = 0;
    unsigned char done = 0;
    Bytes out;               // output of SncProcessOutput, or data of SncProcessInput
    bool out_given = false;  // SncProcessInput handed out a data pointer
    Bytes back;              // back frame of SncProcessInput
};

inline Sent Output(SNC_HDL h, const Bytes& data) {
    Sent s;
    void* out = nullptr;
    int len = 0;
    s.rc = SncProcessOutput(h, data.empty() ? nullptr : data.data(), int(data.size()), &s.done, &out, &len);
    if (out != nullptr && len > 0)
        s.out.assign(static_cast<unsigned char*>(out), static_cast<unsigned char*>(out) + len);
    return s;
}

inline Sent Input(SNC_HDL h, const Bytes& frame) {
    Sent s;
    void* out = nullptr;
    void* back = nullptr;
    int len = 0;
    int back_len = 0;
    static const unsigned char kNothing = 0;
    s.rc = SncProcessInput(h, frame.empty() ? &kNothing : frame.data(), int(frame.size()), &out, &len, &back,
                           &back_len);
    s.out_given = out != nullptr;
    if (out != nullptr && len > 0)
        s.out.assign(static_cast<unsigned char*>(out), static_cast<unsigned char*>(out) + len);
    if (back != nullptr && back_len > 0)
        s.back.assign(static_cast<unsigned char*>(back), static_cast<unsigned char*>(back) + back_len);
    return s;
}

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Frame type and the parts of a frame, read as the frame reader reads it.
struct Parsed {
    int rc = -1;
    SNC_FRAME_INFO info{};
    Bytes item(int i) const {
        const SNC_FRAME_ITEM& it = info.item[i];
        auto* p = static_cast<const unsigned char*>(it.value);
        return p != nullptr ? Bytes(p, p + it.length) : Bytes();
    }
};
inline Parsed Parse(const Bytes& frame) {
    Parsed p;
    SNC_BUFFER in{const_cast<unsigned char*>(frame.data()), frame.size(), frame.size(), frame.size()};
    p.rc = SncPUnFrame(nullptr, &in, &p.info);
    return p;
}

// A pair of sessions: alice initiates to the target, the acceptor uses the
// service keytab.
struct Pair {
    SNC_HDL ini = nullptr;
    SNC_HDL acc = nullptr;
    explicit Pair(const char* target = "p:host/localhost@SNC.TEST", const char* me = "p:alice@SNC.TEST") {
        EXPECT_EQ(SncSessionInit(&ini), 0);
        EXPECT_EQ(SncSessionInit(&acc), 0);
        if (me != nullptr) {
            EXPECT_EQ(SncSetMyName(ini, me), 0);
        }
        if (target != nullptr) {
            EXPECT_EQ(SncSessionInitiator(ini, 1, 0, target), 0);
        }
    }
    ~Pair() {
        if (ini != nullptr) SncSessionDone(&ini);
        if (acc != nullptr) SncSessionDone(&acc);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    // Initiator speaks first: INIT, ACCEPT; both end ESTABLISHED.
    void Establish() {
        if (D(acc)->state == SNC_STATE_NONE) {
            ASSERT_EQ(SncSessionAcceptor(acc, 0), 0);
        }
        Sent init = Output(ini, {});
        ASSERT_EQ(init.rc, 0);
        Sent accept = Input(acc, init.out);
        ASSERT_EQ(accept.rc, 0);
        Sent last = Input(ini, accept.back);
        ASSERT_EQ(last.rc, 0);
        ASSERT_EQ(D(ini)->state, uint32_t(SNC_STATE_ESTABLISHED));
        ASSERT_EQ(D(acc)->state, uint32_t(SNC_STATE_ESTABLISHED));
    }
    // One message from `from` to `to`; the data the receiver got.
    static Sent Send(SNC_HDL from, SNC_HDL to, const Bytes& data) {
        Sent o = Output(from, data);
        if (o.rc != 0) return o;
        return Input(to, o.out);
    }
};

}  // namespace snctest
