// The session engine of an established MIT Kerberos pair on arbitrary
// frames. The realm and the pair are made once; each input goes to one
// side's SncProcessInput, either as it is or as a real frame of the other
// side (made now from the input's payload) with some bytes changed. A real
// frame left unchanged must deliver its payload exactly; anything else may
// fail, but the data handed out lies in the input or in the session.
// A pair that failed, saw a changed frame or left ESTABLISHED is made anew.
//
// Input: byte 0 bit 0 the receiving side (0 acceptor, 1 initiator), bit 1 a
// real frame; byte 1 the sender's QOP (1 to 3); for a real frame byte 2 the
// number of changes n (at most 8), n times (offset high, offset low, xor),
// then the payload; otherwise the rest is the frame.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "krb5_realm.h"
#include "process/process.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

namespace {

SNC_HDL ini = nullptr;
SNC_HDL acc = nullptr;

SNC_HDL_DESC* D(SNC_HDL h) { return static_cast<SNC_HDL_DESC*>(h); }

void Drop() {
    if (ini != nullptr) SncSessionDone(&ini);
    if (acc != nullptr) SncSessionDone(&acc);
}

// INIT, ACCEPT, established; a pair that cannot be made ends the run.
void MakePair() {
    Drop();
    SncSessionInit(&ini);
    SncSessionInit(&acc);
    SncSetMyName(ini, "p:alice@SNC.TEST");
    SncSessionInitiator(ini, 1, 0, "p:host/localhost@SNC.TEST");
    SncSetQOP(ini, 1, 9, 3);
    SncSetQOP(acc, 1, 9, 3);
    SncSessionAcceptor(acc, 0);
    unsigned char done = 0;
    void *out = nullptr, *data = nullptr, *back = nullptr;
    int len = 0, dlen = 0, blen = 0;
    SncProcessOutput(ini, nullptr, 0, &done, &out, &len);
    SncProcessInput(acc, out, len, &data, &dlen, &back, &blen);
    SncProcessInput(ini, back, blen, &data, &dlen, &out, &len);
    if (D(ini)->state != SNC_STATE_ESTABLISHED || D(acc)->state != SNC_STATE_ESTABLISHED) {
        std::fprintf(stderr, "no established pair\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ThrProcInit();
    std::string why;
    if (snctest::Krb5Realm::Get(&why) == nullptr) {
        std::fprintf(stderr, "no Kerberos realm: %s\n", why.c_str());
        std::abort();
    }
    for (const char* v : {"SNC_LIB", "SNC_LIB_64", "SNC_QOP", "SNC_REF_WATERMARK", "SNC_CTX_LIFETIME"})
        unsetenv(v);
    unsigned char avail = 0;
    if (SncInit(0, nullptr, &avail, nullptr) != 0 || avail != 1) {
        std::fprintf(stderr, "SncInit failed\n");
        std::abort();
    }
    MakePair();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool to_initiator = (data[0] & 1) != 0;
    const bool real = (data[0] & 2) != 0;
    SNC_HDL from = to_initiator ? acc : ini;
    SNC_HDL to = to_initiator ? ini : acc;
    const int qop = 1 + data[1] % 3;
    SncSetQOP(from, 1, 9, qop);
    std::vector<unsigned char> frame;
    std::vector<unsigned char> payload;
    bool changed = false;
    if (real) {
        size_t n = size > 2 ? data[2] % 9 : 0;
        size_t at = 3;
        if (at + 3 * n > size) return 0;
        const uint8_t* changes = data + at;
        at += 3 * n;
        payload.assign(data + at, data + size);
        unsigned char done = 0;
        void* out = nullptr;
        int len = 0;
        if (SncProcessOutput(from, payload.data(), int(payload.size()), &done, &out, &len) != 0 ||
            out == nullptr) {
            MakePair();
            return 0;
        }
        frame.assign(static_cast<unsigned char*>(out), static_cast<unsigned char*>(out) + len);
        for (size_t i = 0; i < n && !frame.empty(); ++i) {
            const uint8_t* c = changes + 3 * i;
            size_t offset = (size_t(c[0]) << 8 | c[1]) % frame.size();
            if (c[2] != 0) changed = true;
            frame[offset] ^= c[2];
        }
    } else {
        frame.assign(data + 2, data + size);
    }
    // A level below the receiver's floor is refused (-27), not delivered.
    const int min_before = int(D(to)->qop_min);
    void *out = nullptr, *back = nullptr;
    int len = 0, back_len = 0;
    static const unsigned char kNothing = 0;
    const unsigned char* in = frame.empty() ? &kNothing : frame.data();
    int rc = SncProcessInput(to, in, int(frame.size()), &out, &len, &back, &back_len);
    if (rc == 0 && out != nullptr && len > 0) {
        auto* p = static_cast<unsigned char*>(out);
        bool inside = p >= frame.data() && p + len <= frame.data() + frame.size();
        bool unwrapped = p == D(to)->unwrapped.value && size_t(len) <= D(to)->unwrapped.length;
        if (!inside && !unwrapped) std::abort();
    }
    if (real && !changed && qop >= min_before) {
        // What MIT wrapped or signed arrives unchanged.
        bool same = rc == 0 && size_t(len) == payload.size() &&
                    (payload.empty() || std::memcmp(out, payload.data(), payload.size()) == 0);
        if (!same) {
            std::fprintf(stderr, "a real frame at QOP %d did not deliver its payload: rc %d\n", qop, rc);
            std::abort();
        }
    }
    // A changed frame may be dropped without a word, leaving a gap in the
    // sender's sequence that the receiver rightly refuses later.
    if (rc != 0 || changed || back_len != 0 || D(ini)->state != SNC_STATE_ESTABLISHED ||
        D(acc)->state != SNC_STATE_ESTABLISHED)
        MakePair();
    return 0;
}
