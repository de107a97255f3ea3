// Helpers of the buffered-layer tests: a Python peer that speaks the control
// messages from the wire tables, connections to it, and buffered handles.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ni/buf/nibuf_internal.h"
#include "ni/ni_fixture.h"
#include "ni/nip.h"

namespace ni_test {

// The Python peer running the given steps; its port and, at the end, its output.
class CtrlPeer {
public:
    explicit CtrlPeer(const std::string& steps) : gatePending_(steps.find("gate") != std::string::npos) {
        std::string cmd = "python3 " + std::string(VUN_SOURCE_DIR) + "/tests/peers/ni_ctrl_peer.py " + steps;
        pipe_ = ::popen(cmd.c_str(), "r");
        char line[64] = {};
        if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) port_ = std::atoi(line);
    }
    CtrlPeer(const CtrlPeer&) = delete;
    CtrlPeer& operator=(const CtrlPeer&) = delete;
    ~CtrlPeer() { finish(); }
    uint16_t netPort() const { return static_cast<uint16_t>(htons(static_cast<uint16_t>(port_))); }
    // Lets a peer waiting at a "gate" step go on.
    void openGate() {
        gatePending_ = false;
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = netPort();
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "gate";
        if (s >= 0) ::close(s);
    }
    // Everything the peer printed, once it has ended.
    std::string finish() {
        if (pipe_ == nullptr) return out_;
        if (gatePending_) openGate();  // a test that stopped early
        char buf[65536];
        while (std::fgets(buf, sizeof buf, pipe_) != nullptr) out_ += buf;
        ::pclose(pipe_);
        pipe_ = nullptr;
        while (!out_.empty() && out_.back() == '\n') out_.pop_back();
        return out_;
    }

private:
    FILE* pipe_ = nullptr;
    int port_ = 0;
    bool gatePending_;
    std::string out_;
};

// A message of len bytes of fill.
inline NIBUFFER* message(size_t len, unsigned char fill) {
    NIBUFFER* b = nullptr;
    EXPECT_EQ(NiBufAlloc(&b, static_cast<int>(len), u"test"), 0);
    std::memset(b->space, fill, len);
    b->len = static_cast<uint32_t>(len);
    return b;
}

inline std::string hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

inline std::string hex(const std::string& s) {
    return hex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// NI started, with helpers that connect plain and buffered handles to a peer.
class BufTest : public NiTest {
protected:
    // A line written at level 2 with the handle's trace switch on, else at level 3.
    struct SwitchRow {
        unsigned char traceSwitch;
        int level;
        bool written;
    };
    static constexpr SwitchRow kSwitchRows[] = {{1, 1, false}, {1, 2, true}, {0, 2, false}, {0, 3, true}};
    // How often text stands in the trace so far.
    int occurrences(const std::string& text) const {
        const std::string t = body();
        int n = 0;
        for (size_t at = t.find(text); at != std::string::npos; at = t.find(text, at + 1)) ++n;
        return n;
    }
    NITAB* connectTo(const CtrlPeer& peer) {
        NITAB* h = nullptr;
        EXPECT_EQ(NiIConnect(&NI_ADDR_LOCAL_I4_INIT, peer.netPort(), NI_PROTO_FAM_IPv4, 2000, &tf, &h), 0);
        return h;
    }
    NITAB* bufferedTo(const CtrlPeer& peer) {
        NITAB* h = connectTo(peer);
        if (h != nullptr) {
            EXPECT_EQ(NiBufIHdlInit(h), 0);
        }
        return h;
    }
    // Receives until the first part of a message waits in the handle (the rest
    // held back by the peer): each try times out and hands out nothing.
    static bool receiveHalf(NITAB* h) {
        for (int i = 0; i < 100 && h->con.mpXhdl->mpFragIn == nullptr; ++i) {
            NIBUFFER* in = nullptr;
            EXPECT_EQ(NiBufReceive(h->mHdl, &in, 100), NIETIMEOUT);
            EXPECT_EQ(in, nullptr);
        }
        return h->con.mpXhdl->mpFragIn != nullptr;
    }
    // A buffered handle to a peer that does not read yet, two 4 MiB messages in its out-queue.
    NITAB* withQueuedMessages(const CtrlPeer& peer) {
        NITAB* h = bufferedTo(peer);
        EXPECT_EQ(setHdlParam(h, NIBUFHP_MAXQUEUE, NI_DT_UINT, 5), 0);
        for (int i = 0; i < 2; ++i) {
            NIBUFFER* b = message(4 << 20, 'd');
            EXPECT_EQ(NiBufSend(h->mHdl, &b, 0), 0);
        }
        return h;
    }
    static int setHdlParam(NITAB* h, unsigned char id, unsigned char type, uint32_t v) {
        NI_PARAM_DATA p{};
        p.param = id;
        p.datatype = type;
        if (type == NI_DT_RAW)
            p.value.raw_val = static_cast<unsigned char>(v);
        else
            p.value.uint_val = v;
        unsigned char taken = 0;
        return NiBufISetHdlParam(h, h->con.mpXhdl, &p, &taken);
    }
};

}  // namespace ni_test
