// A message server for benchmarks: a thread of the program (the Python test
// peer would measure Python) that answers from byte strings typed from the
// header and opcode tables, never from the client's encoders. It answers a
// login, the keep-alive MS_NOOP, and the server list (opcode 5) with the
// configured entries of list version 4 in parts (mserrno -28 on all but the
// last), further opcodes with canned data, and admin blocks with one
// canned block; one-way messages and the logout get no answer. Frames it cannot
// read end the connection. Given a replay table instead, it answers every
// request with the reply frames recorded for the same request (see Replay).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_sockets.h"

// A version-4 message from "BENCH_CLIENT" to `to` with msflag, msiflag and data, typed from the header table.
inline std::vector<unsigned char> BenchClientMessage(const char* to, unsigned char msflag,
                                                     unsigned char msiflag,
                                                     const std::vector<unsigned char>& data = {}) {
    std::vector<unsigned char> m(110 + data.size(), 0);
    std::memcpy(m.data(), "**MESSAGE**", 12);
    m[12] = 4;
    std::memset(m.data() + 14, ' ', 40);
    std::memcpy(m.data() + 14, to, std::strlen(to));
    m[66] = msflag;
    m[67] = msiflag;
    std::memset(m.data() + 68, ' ', 40);
    std::memcpy(m.data() + 68, "BENCH_CLIENT", 12);
    std::copy(data.begin(), data.end(), m.begin() + 110);
    return m;
}

namespace vunbench {

// A version-4 reply header to the 40-byte name `to`: eyecatcher, version,
// mserrno, names, msflag 3 (reply), msiflag and the key of the request.
inline std::vector<unsigned char> msReplyHeader(const unsigned char* request, signed char mserrno) {
    std::vector<unsigned char> h(110, 0);
    std::memcpy(h.data(), "**MESSAGE**", 12);  // with its zero byte
    h[12] = 4;
    h[13] = static_cast<unsigned char>(mserrno);
    std::memcpy(h.data() + 14, request + 68, 40);  // toname: the sender
    std::memcpy(h.data() + 58, request + 58, 8);   // key
    h[66] = 3;                                     // MS_REPLY
    h[67] = request[67];                           // msiflag
    std::memcpy(h.data() + 68, "MSG_SERVER                              ", 40);
    return h;
}

// One server-list entry of list version 4 (160 bytes).
inline std::array<unsigned char, 160> msListEntry(int i) {
    std::array<unsigned char, 160> e{};
    auto text = [&](int at, int width, const std::string& s) {
        std::memset(e.data() + at, ' ', static_cast<size_t>(width));
        std::memcpy(e.data() + at, s.data(), s.size() < static_cast<size_t>(width) ? s.size() : width);
    };
    text(0, 40, "appsrv" + std::to_string(10000 + i) + "_BEN_00");
    text(40, 64, "apphost" + std::to_string(10000 + i) + ".bench.test");
    text(104, 20, "vunsrv00");
    e[124] = 1;              // msgtypes
    e[135] = e[136] = 0xFF;  // IPv4-mapped address at 125..140
    e[137] = e[141] = 10;
    e[139] = e[143] = static_cast<unsigned char>(i >> 8);
    e[140] = e[144] = static_cast<unsigned char>(i);
    e[145] = 0x0C;  // port 3300
    e[146] = 0xE4;
    e[147] = 1;  // active
    return e;
}

// Reply frames recorded from another message server, by request: a request
// matches when its msflag, msiflag and data equal the recorded one's; its
// replies go out with the toname and key of the request at hand.
struct MsReplay {
    struct Exchange {
        std::vector<unsigned char> request;               // a whole frame
        std::vector<std::vector<unsigned char>> replies;  // whole frames
    };
    std::vector<Exchange> exchanges;

    static bool same(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
        return a.size() == b.size() && a.size() >= 110 && a[66] == b[66] && a[67] == b[67] &&
               std::equal(a.begin() + 110, a.end(), b.begin() + 110);
    }
    // The recorded replies of msg, or null for a request never recorded.
    const std::vector<std::vector<unsigned char>>* find(const std::vector<unsigned char>& msg) const {
        for (const Exchange& e : exchanges)
            if (same(e.request, msg)) return &e.replies;
        return nullptr;
    }
};

class MsResponder {
public:
    // Replies of further opcodes: the data (head and body) by opcode; and
    // the data of the admin block that answers every admin block.
    using Canned = std::map<unsigned char, std::vector<unsigned char>>;

    // The list: entries in replies of perReply entries (125 version-4
    // entries fill the 32000 data bytes of a reply).
    explicit MsResponder(int entries = 1000, int perReply = 125, Canned canned = {},
                         std::vector<unsigned char> adminReply = {})
        : entries_(makeEntries(entries)),
          perReply_(perReply),
          canned_(std::move(canned)),
          adminReply_(std::move(adminReply)),
          server_([this](int fd) { serve(fd); }) {}
    // Answers from recorded frames only.
    explicit MsResponder(MsReplay replay)
        : perReply_(0), replay_(std::move(replay)), server_([this](int fd) { serve(fd); }) {}
    int port() const { return server_.port(); }
    const std::vector<std::array<unsigned char, 160>>& entries() const { return entries_; }
    // The frames read so far, and those of them no recorded request matched.
    long framesIn() const { return framesIn_.load(); }
    long unmatched() const { return unmatched_.load(); }

private:
    static std::vector<std::array<unsigned char, 160>> makeEntries(int n) {
        std::vector<std::array<unsigned char, 160>> out;
        for (int i = 0; i < n; ++i) out.push_back(msListEntry(i));
        return out;
    }

    void serve(int fd) {
        std::vector<unsigned char> msg;
        while (readFrame(fd, &msg) && msg.size() >= 110) {
            framesIn_.fetch_add(1);
            if (!replay_.exchanges.empty()) {
                if (!answerFromReplay(fd, msg)) break;
                continue;
            }
            const unsigned char msflag = msg[66], msiflag = msg[67];
            bool ok = true;
            const auto canned = msg.size() >= 114 ? canned_.find(msg[110]) : canned_.end();
            if (msiflag == 1 && msflag == 2 && canned != canned_.end()) {
                std::vector<unsigned char> r = msReplyHeader(msg.data(), 0);
                r.insert(r.end(), canned->second.begin(), canned->second.end());
                ok = writeFrame(fd, r.data(), static_cast<uint32_t>(r.size()));
            } else if (msflag == 4 && msiflag == 5 && !adminReply_.empty()) {
                std::vector<unsigned char> r = msReplyHeader(msg.data(), 0);
                r[66] = 4;  // MS_ADMIN
                r.insert(r.end(), adminReply_.begin(), adminReply_.end());
                ok = writeFrame(fd, r.data(), static_cast<uint32_t>(r.size()));
            } else if (msiflag == 8) {  // login: a bare reply header
                const std::vector<unsigned char> r = msReplyHeader(msg.data(), 0);
                ok = writeFrame(fd, r.data(), 110);
            } else if (msiflag == 1 && msflag == 2 && msg.size() >= 114 && msg[110] == 33) {
                std::vector<unsigned char> r = msReplyHeader(msg.data(), 0);
                r.insert(r.end(), {33, 0, 1, 0});
                ok = writeFrame(fd, r.data(), static_cast<uint32_t>(r.size()));
            } else if (msiflag == 1 && msflag == 2 && msg.size() >= 114 && msg[110] == 5) {
                const size_t n = entries_.size();
                for (size_t at = 0; ok && (at < n || at == 0); at += static_cast<size_t>(perReply_)) {
                    const size_t end = at + static_cast<size_t>(perReply_) < n ? at + perReply_ : n;
                    std::vector<unsigned char> r = msReplyHeader(msg.data(), end < n ? -28 : 0);
                    r.insert(r.end(), {5, 0, 4, 3});
                    for (size_t i = at; i < end; ++i)
                        r.insert(r.end(), entries_[i].begin(), entries_[i].end());
                    ok = writeFrame(fd, r.data(), static_cast<uint32_t>(r.size()));
                    if (n == 0) break;
                }
            }
            if (!ok) break;
        }
        ::close(fd);
    }

    bool answerFromReplay(int fd, const std::vector<unsigned char>& msg) {
        const auto* replies = replay_.find(msg);
        if (replies == nullptr) {
            unmatched_.fetch_add(1);
            return false;
        }
        for (std::vector<unsigned char> r : *replies) {
            if (r.size() >= 110) {
                std::memcpy(r.data() + 14, msg.data() + 68, 40);  // toname: the sender
                std::memcpy(r.data() + 58, msg.data() + 58, 8);   // key
            }
            if (!writeFrame(fd, r.data(), static_cast<uint32_t>(r.size()))) return false;
        }
        return true;
    }

    const std::vector<std::array<unsigned char, 160>> entries_;
    const int perReply_;
    const Canned canned_;
    const std::vector<unsigned char> adminReply_;
    const MsReplay replay_;
    std::atomic<long> framesIn_{0};
    std::atomic<long> unmatched_{0};
    LoopbackServer server_;
};

}  // namespace vunbench
