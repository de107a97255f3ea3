// Imports an exported SNC session from stdin and answers one protected
// message: each record on stdin and stdout is a 4-byte length and its bytes.
// The first record is the block, the second a frame for the session; the
// program writes the data it read, then the frame of its reply.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "process/process.h"
#include "snc/snc.h"

namespace {

bool ReadAll(int fd, void* to, size_t n) {
    auto* p = static_cast<unsigned char*>(to);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool Record(std::vector<unsigned char>* out) {
    uint32_t n = 0;
    if (!ReadAll(0, &n, sizeof n) || n > (1u << 20)) return false;
    out->resize(n);
    return ReadAll(0, out->data(), n);
}

void Write(const void* data, uint32_t n) {
    if (write(1, &n, sizeof n) != ssize_t(sizeof n) || write(1, data, n) != ssize_t(n)) _exit(3);
}

}  // namespace

int main() {
    ThrProcInit();
    unsigned char avail = 0;
    if (SncInit(0, nullptr, &avail, nullptr) != 0 || avail != 1) return 1;
    std::vector<unsigned char> block, frame;
    if (!Record(&block)) return 1;
    SNC_HDL h = nullptr;
    int rc = SncImportContext(block.data(), block.size(), &h);
    if (rc != 0) {
        std::fprintf(stderr, "import rc=%d\n", rc);
        return 1;
    }
    if (!Record(&frame)) return 1;
    void *data = nullptr, *back = nullptr;
    int len = 0, back_len = 0;
    rc = SncProcessInput(h, frame.data(), int(frame.size()), &data, &len, &back, &back_len);
    if (rc != 0) {
        std::fprintf(stderr, "input rc=%d\n", rc);
        return 1;
    }
    Write(data, uint32_t(len));
    std::string reply = "reply to " + std::string(static_cast<char*>(data), size_t(len));
    unsigned char done = 0;
    void* out = nullptr;
    int out_len = 0;
    rc = SncProcessOutput(h, reply.data(), int(reply.size()), &done, &out, &out_len);
    if (rc != 0 || done != 1) {
        std::fprintf(stderr, "output rc=%d done=%d\n", rc, int(done));
        return 1;
    }
    Write(out, uint32_t(out_len));
    SncSessionDone(&h);
    SncDone();
    return 0;
}
