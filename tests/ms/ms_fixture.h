// Helpers of the message-server client's tests.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "ms/ms.h"
#include "ni/api/ni_calls.h"
#include "process/errinfo.h"
#include "runtime/u16string.h"
#include "runtime/u16types.h"
#include "support/trace_file.h"

namespace ms_test {

// How often needle stands in text.
inline size_t Occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// UTF-16 text as UTF-8 (the tests' texts are 7-bit, plus Latin-1 where said).
inline std::string U8(const VUN_UTF16* s) {
    std::string out;
    if (s == nullptr) return "(null)";
    for (; *s != 0; ++s) {
        if (*s < 0x80) {
            out += static_cast<char>(*s);
        } else {
            out += static_cast<char>(0xC0 | (*s >> 6));
            out += static_cast<char>(0x80 | (*s & 0x3F));
        }
    }
    return out;
}

inline std::string U8n(const VUN_UTF16* s, int n) {
    std::u16string text(s, static_cast<size_t>(n));
    return U8(text.c_str());
}

inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// What a shell command writes to its standard output.
inline std::string CommandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

// Bytes as lower-case hex.
inline std::string Hex(const void* data, size_t n) {
    static const char* digits = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(data);
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string Hex(const std::string& s) { return Hex(s.data(), s.size()); }

// s blank-padded to n bytes, as a header's name fields hold it.
inline std::string Pad(const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); }

// Field n of the last error record, narrowed.
inline std::string ErrField(int n) { return U8(ErrGetFld(n)); }

// Text in EBCDIC (IBM500) as hex, by glibc's iconv and by Python's cp500.
inline std::string IconvIbm500Hex(const std::string& text) {
    return Hex(CommandOutput("printf '%s' '" + text + "' | iconv -f ASCII -t IBM500"));
}
inline std::string PythonCp500Hex(const std::string& text) {
    std::string out =
        CommandOutput("python3 -c 'import sys; print(sys.argv[1].encode(\"cp500\").hex())' '" + text + "'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The 16 bytes of an IPv6 address text as Python's socket module packs
// them, as hex; and a node address of such hex.
inline std::string PyAddrHex(const std::string& text) {
    std::string out = CommandOutput(
        "python3 -c 'import socket, sys; print(socket.inet_pton(socket.AF_INET6, sys.argv[1]).hex())' '" +
        text + "'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}
inline NI_NODEADDR NodeOfHex(const std::string& hex) {
    NI_NODEADDR a{};
    for (size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i)
        a.addr[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return a;
}

// The lines of a trace text without their thread prefix, time-stamp lines left out.
inline std::vector<std::string> TraceLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind("[Thr ", 0) == 0) {
            const size_t close = line.find("] ");
            if (close != std::string::npos) line = line.substr(close + 2);
        }
        if (!vuntest::IsTimeStampLine(line) && !line.empty()) lines.push_back(line);
    }
    return lines;
}

// ---- the test-only attach
//
// What the login will do, without a login: a buffered handle to host and
// service whose received messages land in the client's 32110-byte buffers,
// the record marked attached with its own name, types, versions and domain.
struct AttachAs {
    std::u16string name = u"-";
    unsigned char msgtypes = 0;
    unsigned char versionOwn = 4;
    unsigned char versionNeg = 4;
    unsigned char domain = 0;
};

inline int TestAttach(MS_CONNECTION* conn, const std::u16string& host, const std::u16string& service,
                      const AttachAs& as = {}) {
    if (MsIInit() != 0) return MSENILAYER;
    NI_HDL hdl = NI_INVALID_HDL;
    if (const int rc = NiBufHandle(host.c_str(), service.c_str(), conn->ms_timeL, &hdl); rc != 0) return rc;
    if (const int rc = NiSetHdlParam(hdl, 63, reinterpret_cast<int*>(&MsIBufAlloc)); rc != 0) {
        NiCloseHandle(hdl);
        return rc;
    }
    conn->hdl = hdl;
    conn->attached = 1;
    for (int i = 0; i < MS_NAME_LEN; ++i)
        conn->myname[i] = i < static_cast<int>(as.name.size()) ? as.name[static_cast<size_t>(i)] : u' ';
    conn->msgtypes = as.msgtypes;
    conn->version_own = as.versionOwn;
    conn->version_neg = as.versionNeg;
    conn->domain = as.domain;
    conn->mshost = strdupU16(host.c_str());
    conn->msserv = strdupU16(service.c_str());
    return 0;
}

inline std::u16string Port(int port) { return U16(std::to_string(port)); }

// ---- a raw loopback peer for what the test message server cannot do

class RawListener {
public:
    RawListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~RawListener() {
        for (int c : accepted_)
            if (c >= 0) ::close(c);
        if (fd_ >= 0) ::close(fd_);
    }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;
    int port() const { return port_; }
    // The next connection, waiting at most waitMs; -1 when none came.
    int accept(int waitMs = 10000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, waitMs) != 1) return -1;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) accepted_.push_back(c);
        return c;
    }

    // Stops listening: a connect to the port is refused from now on.
    void stopListening() {
        ::close(fd_);
        fd_ = -1;
    }

    // Closes an accepted connection with a reset (no orderly close).
    void reset(int c) {
        linger lg{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ::close(c);
        for (int& a : accepted_)
            if (a == c) a = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};

// Writes all bytes; false on failure.
inline bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// An NI frame: the 4-byte big-endian length, then the payload.
inline std::string Framed(const std::string& payload) {
    const uint32_t n = static_cast<uint32_t>(payload.size());
    std::string out;
    out += static_cast<char>(n >> 24);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    return out + payload;
}

// Reads one NI frame's payload within waitMs; nothing on failure or close.
inline bool ReadFrame(int fd, std::string* payload, int waitMs = 10000) {
    auto readN = [&](char* p, size_t n) {
        size_t got = 0;
        while (got < n) {
            pollfd pf{fd, POLLIN, 0};
            if (::poll(&pf, 1, waitMs) != 1) return false;
            const ssize_t r = ::recv(fd, p + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    };
    unsigned char head[4];
    if (!readN(reinterpret_cast<char*>(head), 4)) return false;
    const uint32_t n = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
    payload->assign(n, '\0');
    return n == 0 || readN(payload->data(), n);
}

// The open descriptors of this process.
inline int OpenDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n - 3;  // ".", ".." and the directory's own
}

// ---- request bytes of the opcode tests
// n zero bytes as hex, then each (offset, hex) written over them.
inline std::string Body(size_t n, std::initializer_list<std::pair<size_t, std::string>> fields) {
    std::string hex(2 * n, '0');
    for (const auto& [at, value] : fields) hex.replace(2 * at, value.size(), value);
    return hex;
}

// A request-only form's bytes as hex; "" when it failed without touching
// its buffer and length.
template <class F>
std::pair<int, std::string> Filled(F&& fill) {
    std::vector<unsigned char> buf(8192, 0xEE);
    int len = -1;
    const int rc = fill(buf.data(), &len);
    if (rc != 0) return {rc, len == -1 && buf[0] == 0xEE ? "" : "(touched)"};
    if (len < 0 || len > static_cast<int>(buf.size())) return {rc, "(length " + std::to_string(len) + ")"};
    return {rc, Hex(buf.data(), static_cast<size_t>(len))};
}

}  // namespace ms_test
