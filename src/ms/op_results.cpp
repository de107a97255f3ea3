// What the opcode operations share: the length check of their readers, the
// text fields of their requests, and the results they hand out per
// connection.
#include <cstdlib>

#include "ms/ms_internal.h"
#include "runtime/u16string.h"

// Supplies the steps that opcode operations share: the length check before a reply is read, the
// text fields and head of a request, and the per-connection result block. MsIReplyResults joins
// the check and the block. The block is created on first use and lives until MsIFreeOpResults.
int MsIReplyHolds(int len, int need, const VUN_UTF16* who) {
    if (len >= need) return 0;
    MsTrc(2, u"%s: reply of %d bytes, %d needed\n", who, len, need);
    return MSEHEADERINCOMPLETE;
}

int MsIRefusedText(const VUN_UTF16* who) {
    MsTrc(2, u"%s: text outside the network code page\n", who);
    return MSOP_EINVAL;
}

bool MsIPutText(unsigned char* field, int width, const VUN_UTF16* text, int max, int* count) {
    int written = 0;
    bool whole = true;
    if (text != nullptr) {
        const int n = static_cast<int>(strnlenU16(text, static_cast<size_t>(max)));
        // n counts UTF-16 units while width counts bytes of the field.
        whole = MsCpToNet(field, width, &written, text, n) == 0;
    }
    if (count != nullptr) *count = written;
    return whole;
}

// A null name leaves bytes 4..43 untouched, so the caller must pass a zeroed buffer.
bool MsIPropertyHead(unsigned char* request, unsigned char opcode, const VUN_UTF16* name, int property) {
    request[0] = opcode;
    request[1] = 0;
    request[2] = 1;
    request[3] = 0;
    MsPut32(request + 44, static_cast<uint32_t>(property));
    return MsIPutText(request + 4, MS_NAME_LEN, name, MS_NAME_LEN);
}

MS_OP_RESULTS* MsIOpResults(MS_CONNECTION* conn) {
    if (conn->op_results == nullptr)
        conn->op_results = static_cast<MS_OP_RESULTS*>(std::calloc(1, sizeof(MS_OP_RESULTS)));
    return conn->op_results;
}

MS_OP_RESULTS* MsIReplyResults(MS_CONNECTION* conn, int len, int need, const VUN_UTF16* who, int* rc) {
    // Checked first, so a short reply allocates nothing.
    if ((*rc = MsIReplyHolds(len, need, who)) != 0) return nullptr;
    MS_OP_RESULTS* results = MsIOpResults(conn);
    if (results == nullptr) *rc = MSENOMEM;
    return results;
}

void MsIFreeOpResults(MS_CONNECTION* conn) {
    MS_OP_RESULTS* r = conn->op_results;
    if (r == nullptr) return;
    std::free(r->appl_server_name);
    std::free(r->dump_text);
    std::free(r);
    // Makes a later MsIOpResults allocate afresh.
    conn->op_results = nullptr;
}
