// A program the gateway started: stores its arguments, accepts with STACCP
// and prints what it observed as "key=value" lines; then makes a first call
// other than a receive and deallocates.
//
//   cpic_started_runner store|none|empty [arguments of the started program]
#include <cstdio>
#include <string>
#include <vector>

#include "cpic/conversation.h"
#include "cpic/cpic_internal.h"
#include "cpic/registered_server.h"
#include "ni/api/ni_calls.h"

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
    VUN_UTF16* empty[] = {nullptr};
    if (how == "store") VUN_CMACCP(list.data());
    if (how == "empty") VUN_CMACCP(empty);
    // One byte past the id shows a write beyond it.
    unsigned char id[9] = {'?', '?', '?', '?', '?', '?', '?', '?', '!'};
    int rc = -1;
    int result = STACCP(id, &rc);
    int vunrc = 0;
    VUN_CMERRNO(&vunrc);
    std::printf("result=%d\nrc=%d\nvunrc=%d\nid=%.8s\nguard=%c\n", result, rc, vunrc,
                reinterpret_cast<char*>(id), id[8]);
    if (result != CM_OK) return 0;
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    std::printf("streaming=%d\nlocal_receive=%d\nstarted=%d\nconn_idx=%d\n", slot->streaming,
                slot->local_receive, slot->started_program, int(slot->conn_idx));
    std::printf("protocol=%d\nallocated=%d\n", int(slot->protocol), int(slot->allocated));
    std::printf("first_call=%d\n", STALLC(id, nullptr));
    std::printf("dealloc=%d\n", STDEAL(id, nullptr));
    return 0;
}
