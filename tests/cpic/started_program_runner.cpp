// A program the gateway started: stores its arguments, accepts with STACCP
// and prints what it observed as "key=value" lines (among them the sockets it
// holds after the accept); then makes a first call other than a receive and
// deallocates.
//
//   cpic_started_runner store|none|empty|nullid [arguments of the started program]
//
// nullid stores the arguments and passes no place for the id.
// CPIC_RUNNER_TWICE=1 accepts once before, with the same arguments, and keeps
// that conversation open.
// CPIC_RUNNER_SNC=fake puts the fake security mechanism in place of the
// library (fake:CALL: its first CALL fails) and prints the calls it got.
// CPIC_RUNNER_SHUT=1 shuts the conversation's connection for writing before
// the deallocation: no request of it can leave.
// CPIC_RUNNER_NOTICE=1 waits (10 s at most) until the gateway has sent
// something more on the conversation's connection before the deallocation.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpic/conversation.h"
#include "cpic/cpic_internal.h"
#include "cpic/registered_server.h"
#include "ni/api/ni_calls.h"
#include "support/snc_fake.h"

namespace {

int OpenSockets() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (const dirent* entry = readdir(dir)) {
        char path[300];
        char target[64] = {};
        std::snprintf(path, sizeof path, "/proc/self/fd/%s", entry->d_name);
        if (readlink(path, target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0) ++n;
    }
    closedir(dir);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    ThrProcInit();
    NiSetParam(NIP_CONNLOCAL, 0);
    cpic_use_uds = 0;
    std::vector<std::u16string> texts;
    texts.emplace_back(u"cpic_started");
    for (int i = 2; i < argc; ++i)
        texts.emplace_back(argv[i], argv[i] + std::char_traits<char>::length(argv[i]));
    std::vector<VUN_UTF16*> list;
    for (auto& t : texts) list.push_back(t.data());
    list.push_back(nullptr);
    const std::string how = argc > 1 ? argv[1] : "store";
    const char* snc = std::getenv("CPIC_RUNNER_SNC");
    if (snc != nullptr) {
        sncfake::Install();
        const std::string fail = snc;
        if (fail.rfind("fake:", 0) == 0) sncfake::FailAt(fail.substr(5), 1, SNCERR_GSSAPI);
    }
    VUN_UTF16* empty[] = {nullptr};
    if (how == "store" || how == "nullid") VUN_CMACCP(list.data());
    if (how == "empty") VUN_CMACCP(empty);
    // One byte past the id shows a write beyond it.
    unsigned char id[9] = {'?', '?', '?', '?', '?', '?', '?', '?', '!'};
    if (std::getenv("CPIC_RUNNER_TWICE") != nullptr) {
        unsigned char first[8];
        std::printf("first=%d\n", STACCP(first, nullptr));
    }
    int rc = -1;
    int result = STACCP(how == "nullid" ? nullptr : id, &rc);
    int vunrc = 0;
    VUN_CMERRNO(&vunrc);
    std::printf("result=%d\nrc=%d\nvunrc=%d\nid=%.8s\nguard=%c\ncurr=%d\nsockets=%d\n", result, rc, vunrc,
                reinterpret_cast<char*>(id), id[8], cpic_curr_conv, OpenSockets());
    if (snc != nullptr) {
        std::string calls;
        for (const std::string& call : sncfake::Calls()) calls += (calls.empty() ? "" : ";") + call;
        std::printf("snc_calls=%s\n", calls.c_str());
    }
    if (result != CM_OK) return 0;
    VUN_UTF16 own[16] = {};
    int own_len = 16;
    VUN_CMGETOWNNAME(own, &own_len, nullptr);
    std::printf("own_name=%s\nown_len=%d\n", std::string(own, own + own_len).c_str(), own_len);
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    std::printf("streaming=%d\nlocal_receive=%d\nstarted=%d\nconn_idx=%d\n", slot->streaming,
                slot->local_receive, slot->started_program, int(slot->conn_idx));
    std::printf("protocol=%d\nallocated=%d\nsnc_active=%d\n", int(slot->protocol), int(slot->allocated),
                slot->snc_active);
    unsigned char gw_id[8];
    CpicIdLoad(slot->gw_conv_id_bits, gw_id);
    std::printf("gw_id=%.8s\nhdr_version=%d\nhdr_len=%d\n", reinterpret_cast<char*>(gw_id),
                int(slot->hdr_version), int(slot->hdr_len));
    std::printf("first_call=%d\n", STALLC(id, nullptr));
    if (std::getenv("CPIC_RUNNER_SHUT") != nullptr) {
        int sock = -1;
        std::printf("shut=%d\n", NiHdlToSock(slot->gw_hdl, &sock) == 0 ? shutdown(sock, SHUT_WR) : -1);
    }
    if (std::getenv("CPIC_RUNNER_NOTICE") != nullptr) {
        pollfd waiting = {-1, POLLIN, 0};
        if (NiHdlToSock(slot->gw_hdl, &waiting.fd) == 0) std::printf("notice=%d\n", poll(&waiting, 1, 10000));
    }
    std::printf("dealloc=%d\n", STDEAL(id, nullptr));
    std::printf("curr_after=%d\nsockets_after=%d\n", cpic_curr_conv, OpenSockets());
    return 0;
}
