// The C++ side of DriverRoundTripBench: the same registered server and client
// as the Java side, calling the CPI-C library directly, through the same test
// gateway. Prints "cpp SIZE MEDIAN_US" for COUNT timed round trips.
//
// Usage: cpic_roundtrip_peer PORT TP SIZE COUNT
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cpic/conversation.h"
#include "cpic/conversation_data.h"
#include "cpic/cpic.h"
#include "cpic/registered_server.h"

namespace {

// Client and echo server run in one process: main registers the server and hands its handle to a
// thread running Serve, then opens a conversation and times each request until the same bytes are
// back. Both sides move data through Send and ReceiveTurn, which split and rejoin it.
constexpr int kPiece = 28000;
constexpr int kWarmUp = 200;

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Receives until the partner passes the turn: the bytes, or the failing code.
int ReceiveTurn(const unsigned char* id, std::vector<unsigned char>* data) {
    // Callers reuse one vector across turns, so the last turn's bytes must go first.
    data->clear();
    unsigned char buffer[kPiece];
    for (;;) {
        int requested = kPiece, received = 0, length = 0, status = 0, rts = 0, rc = 0;
        if (STRCV(id, buffer, &requested, &received, &length, &status, &rts, &rc) != CM_OK) return rc;
        // Append before looking at the status, since the piece that passes the turn can carry data
        // too.
        data->insert(data->end(), buffer, buffer + length);
        if (status == CM_SEND_RECEIVED) return CM_OK;
    }
}

// Cuts the data into pieces of at most kPiece: 60,000 bytes go as 28,000, 28,000 and 4,000. Empty
// data makes no call and returns CM_OK.
int Send(const unsigned char* id, const std::vector<unsigned char>& data) {
    for (size_t pos = 0; pos < data.size(); pos += kPiece) {
        int n = static_cast<int>(std::min<size_t>(kPiece, data.size() - pos));
        int rts = 0, rc = 0;
        if (STSEND(id, data.data() + pos, &n, &rts, &rc) != CM_OK) return rc;
    }
    return CM_OK;
}

// Gives up after 200 listens, counting those that fail. After a good one it takes handles until
// its own turns up or -1 ends the list; other handles are dropped.
bool WaitFor(int handle) {
    for (int round = 0; round < 200; ++round) {
        if (VUN_CMLISTEN(200, nullptr) != CM_OK) continue;
        for (int next = 0; next != -1;) {
            if (VUN_CMGETNEXTHDL(&next, nullptr, nullptr) != CM_OK) return false;
            if (next == handle) return true;
        }
    }
    return false;
}

void Serve(int handle) {
    unsigned char id[8];
    if (VUN_CMACCPTP3(handle, -2, id, nullptr, nullptr) != CM_OK || !WaitFor(handle) ||
        VUN_CMACCPTP3(handle, 10, id, nullptr, nullptr) != CM_OK) {
        std::fputs("server: no conversation\n", stderr);
        std::exit(1);
    }
    std::vector<unsigned char> request;
    // Echoes until a call fails or the wait runs out; the client's STDEAL is what normally ends
    // it.
    while (ReceiveTurn(id, &request) == CM_OK) {
        if (Send(id, request) != CM_OK || VUN_CMLISTEN3(id, nullptr, nullptr) != CM_OK || !WaitFor(handle))
            break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: cpic_roundtrip_peer PORT TP SIZE COUNT\n", stderr);
        return 2;
    }
    std::u16string port = U16(argv[1]);
    std::u16string tp = U16(argv[2]);
    int size = std::atoi(argv[3]);
    int count = std::atoi(argv[4]);
    if (VUN_CPIC_PROCESS_ATTACH(nullptr) != 1) return 1;
    CPIC_SNC_DATA snc{};
    int handle = -1;
    if (VUN_CMREGTP3(tp.c_str(), u"127.0.0.1", port.c_str(), &handle, &snc, nullptr) != CM_OK) return 1;
    std::thread server(Serve, handle);

    unsigned char id[8];
    int rc = 0;
    if (VUN_STINIT4(id, u"", u"LU", tp.c_str(), u"127.0.0.1", port.c_str(), u'I', 0, nullptr, nullptr, &rc) !=
            CM_OK ||
        STALLC(id, nullptr) != CM_OK) {
        return 1;
    }
    std::vector<unsigned char> request(static_cast<size_t>(size), 0x5A), answer;
    std::vector<double> times;
    for (int i = 0; i < kWarmUp + count; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        // The comparison lies inside the timed span, and warm-up rounds are checked as well.
        if (Send(id, request) != CM_OK || ReceiveTurn(id, &answer) != CM_OK || answer != request) return 1;
        auto t1 = std::chrono::steady_clock::now();
        if (i >= kWarmUp) times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    // Must come before the join, or the server thread would still be waiting for another request.
    // The handle stays registered until that thread is done with it.
    STDEAL(id, nullptr);
    server.join();
    VUN_CMUNREGTP3(handle, nullptr);
    std::sort(times.begin(), times.end());
    // With an even count this is the upper middle value: index 2 of 4 samples. COUNT must be at
    // least 1.
    std::printf("cpp %d %.1f\n", size, times[times.size() / 2]);
    return 0;
}
