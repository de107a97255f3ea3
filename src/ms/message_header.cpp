// The message header: its initial content, the network code page of its
// text fields, the whole-header code-page conversion, and the connection's
// NI buffer that carries it.
#include <cstring>

#include "ms/ms_internal.h"
#include "runtime/a7e8conv.h"
#include "runtime/sanitizers.h"

namespace {

// Prepares the 110-byte header of outgoing messages and translates text between UTF-16 and the
// one-byte network code page. MsIBufInit gets a buffer through MsIBufAlloc when the connection
// holds none, points data and msbuf at the start of its space and lets MsIBufInitMs write the
// fresh header. The process-wide flag msBufForeignCodePage selects ASCII or EBCDIC for the
// single-field copies and for the whole-header conversion alike. A second shared value, ni_seams,
// can put a table of replacement functions in front of three NI calls.
const VUN_UTF16 kMessageHeaderFile[] = u"message_header.cpp";

// Text fields of a header by its version byte: {offset, length}.
struct Field {
    int offset;
    int length;
};
// Eyecatcher, receiver, key and sender. The bytes between them (version, mserrno, type mask,
// domain, flags) and the port at 108 are binary and must stay out of the table.
constexpr Field kTextFieldsV4[] = {{0, 12}, {14, 40}, {58, 8}, {68, 40}};
// The same four fields with 20-byte names. Version 2 uses this table too, since its first 68 bytes
// have the same layout.
constexpr Field kTextFieldsV3[] = {{0, 12}, {14, 20}, {38, 8}, {48, 20}};

// Null selects the NI functions themselves.
std::atomic<const MS_NI_SEAMS*> ni_seams{nullptr};

int BufAlloc2(NIBUFFER** ppBuffer, int length, const VUN_UTF16* name, NIBUF_FREE_FUNC recycle) {
    // One load serves both the test and the call, so an exchange in between cannot mix two tables.
    const MS_NI_SEAMS* seams = ni_seams.load(std::memory_order_acquire);
    return seams != nullptr ? seams->BufAlloc2(ppBuffer, length, name, recycle)
                            : NiBufAlloc2(ppBuffer, length, name, recycle);
}

// Converts the text fields in place, one direction, and writes the line.
void ConvertFields(MSBUFFER* header, void (*convert)(char*, int), const VUN_UTF16* who) {
    auto* bytes = reinterpret_cast<unsigned char*>(header);
    // The version byte at offset 12 lies outside the fields, so the conversion leaves it as it
    // was.
    const unsigned char version = header->version;
    if (msBufForeignCodePage.load(std::memory_order_relaxed) != 0) {
        if (version >= 4) {
            for (const Field& f : kTextFieldsV4) convert(reinterpret_cast<char*>(bytes + f.offset), f.length);
        } else {
            for (const Field& f : kTextFieldsV3) convert(reinterpret_cast<char*>(bytes + f.offset), f.length);
        }
    }
    const VUN_UTF16* line = version >= 4   ? u"%s: V4 MSBUFFER converted\n"
                            : version == 3 ? u"%s: V3 MSBUFFER converted\n"
                                           : u"%s: V2 MSBUFFER converted\n";
    MsTrc(2, line, who);
}

}  // namespace

const unsigned char ms_eyecatcher[12] = {'*', '*', 'M', 'E', 'S', 'S', 'A', 'G', 'E', '*', '*', 0};
const unsigned char ms_eyecatcher_ebcdic[12] = {0x5C, 0x5C, 0xD4, 0xC5, 0xE2, 0xE2,
                                                0xC1, 0xC7, 0xC5, 0x5C, 0x5C, 0x00};
std::atomic<unsigned char> msBufForeignCodePage{0};

// Hands back the previous table so that a caller can restore it. Just the pointer is kept: the
// table must outlive its installation.
const MS_NI_SEAMS* MsISetNiSeams(const MS_NI_SEAMS* seams) {
    return ni_seams.exchange(seams, std::memory_order_acq_rel);
}

int MsINiInit2(int maxHandles) {
    const MS_NI_SEAMS* seams = ni_seams.load(std::memory_order_acquire);
    return seams != nullptr ? seams->Init2(maxHandles) : NiInit2(maxHandles);
}

// An installed table may leave BufSend null, and NiBufSend then runs. Init2 and BufAlloc2 are
// called without such a test, so a table must supply both.
int MsINiBufSend(NI_HDL hdl, NIBUFFER** ppBuffer, int timeout) {
    const MS_NI_SEAMS* seams = ni_seams.load(std::memory_order_acquire);
    return seams != nullptr && seams->BufSend != nullptr ? seams->BufSend(hdl, ppBuffer, timeout)
                                                         : NiBufSend(hdl, ppBuffer, timeout);
}

void MsIBufInitMs(MSBUFFER* header, unsigned char domain, unsigned char version) {
    // Clearing comes first: key, flags, mserrno and port stay 0 unless a sender sets them.
    std::memset(header, 0, sizeof *header);
    std::memcpy(header->eyecatcher, ms_eyecatcher, sizeof header->eyecatcher);
    header->version = version;
    header->domain = domain;
    std::memset(header->toname, ' ', sizeof header->toname);
    std::memset(header->fromname, ' ', sizeof header->fromname);
    header->toname[0] = '-';
    header->fromname[0] = '-';
}

int MsCpToNet(unsigned char* dst, int dstLen, int* count, const VUN_UTF16* src, int n) {
    const int todo = n < dstLen ? n : dstLen;
    // The count is the number of units attempted, stored before the conversion, so an early stop
    // does not lower it. With n 50 and dstLen 40 it is 40; a negative n gives 0.
    if (count != nullptr) *count = todo > 0 ? todo : 0;
    if (todo <= 0) return 0;
    char* out = reinterpret_cast<char*>(dst);
    return msBufForeignCodePage.load(std::memory_order_relaxed) != 0 ? UcnToE8nCheck(out, src, todo)
                                                                     : UcnToA7nCheck(out, src, todo);
}

int MsCpFromNet(VUN_UTF16* dst, int dstLen, int* count, const unsigned char* src, int n) {
    const int todo = n < dstLen ? n : dstLen;
    if (count != nullptr) *count = todo > 0 ? todo : 0;
    if (todo <= 0) return 0;
    if (msBufForeignCodePage.load(std::memory_order_relaxed) != 0) {
        E8nToUcn(dst, reinterpret_cast<const char*>(src), todo);
        return 0;
    }
    // Each byte is its unit, widened 16 at a time (the server list converts
    // some 124 bytes an entry; a loop of single bytes was a quarter of it).
    using Bytes16 = unsigned char __attribute__((vector_size(16)));
    using Units16 = uint16_t __attribute__((vector_size(32)));
    int i = 0;
    // A 40-byte name takes two rounds of 16 and leaves 8 bytes to the loop below; the bound keeps
    // the block reads inside src.
    for (; i + 16 <= todo; i += 16) {
        Bytes16 bytes;
        // Copying through memcpy lets src and dst have any alignment.
        std::memcpy(&bytes, src + i, sizeof bytes);
        const Units16 units = __builtin_convertvector(bytes, Units16);
        std::memcpy(dst + i, &units, sizeof units);
    }
    for (; i < todo; ++i) dst[i] = src[i];
    return 0;
}

void MsBufConvertToNet(MSBUFFER* header) { ConvertFields(header, A7nToE8nInPlace, u"MsBufConvertToNet"); }

int MsBufConvertFromNet(MSBUFFER* header) {
    // The result 1 tells that the eyecatcher matched. While msBufForeignCodePage is 0 the fields
    // stay unchanged and the result is still 1.
    if (std::memcmp(header->eyecatcher, ms_eyecatcher_ebcdic, sizeof header->eyecatcher) != 0) return 0;
    ConvertFields(header, E8nToA7nInPlace, u"MsBufConvertFromNet");
    return 1;
}

// The fixed 32110 bytes leave room for the largest message, and MsINiRead converts an older header
// up in place only in a space of at least that size.
int MsIBufAlloc(NIBUFFER** ppBuffer, int /*length*/, const VUN_UTF16* name) {
    const int rc = BufAlloc2(ppBuffer, MS_BUFFER_LEN, name, MsIBufFree);
    if (rc == 0) return 0;
    MsTrcErrAt(kMessageHeaderFile, __LINE__, u"%s: NiBufAlloc2(%d) failed, rc=%s", u"MsIBufAlloc",
               MS_BUFFER_LEN, NiErrStr(rc));
    return MSENILAYER;
}

void MsIBufFree(NIBUFFER** ppBuffer) {
    // An empty pointer is accepted, so MsINiRead can call this before each receive.
    if (ppBuffer == nullptr || *ppBuffer == nullptr) return;
    NiBufFree2(ppBuffer);
    *ppBuffer = nullptr;
}

int MsIBufInit(MS_CONNECTION* conn) {
    if (conn->nibuf == nullptr) {
        const int rc = MsIBufAlloc(&conn->nibuf, MS_BUFFER_LEN, u"MSLIB-BUF");
        if (rc != 0) {
            conn->nibuf = nullptr;
            conn->last_ni_rc = rc;
            VUN_UTF16 name[MS_TEXT_LEN];
            MsTrcErrAt(kMessageHeaderFile, __LINE__, u"%s: MsIBufAlloc rc=%s", u"MsIBufInit",
                       MsErrorText(rc, name));
            return MSENILAYER;
        }
    }
    // A received message may have left data inside the space.
    SanUnpoison(conn->nibuf->space, conn->nibuf->spaceLen);
    // A received message may have begun further inside the space; starting again at its front
    // leaves the full room for header and data.
    conn->nibuf->data = conn->nibuf->space;
    conn->nibuf->len = 0;
    conn->msbuf = reinterpret_cast<MSBUFFER*>(conn->nibuf->data);
    // The header is built in the connection's own version; MsINiWrite converts it down later when
    // an older one was negotiated.
    MsIBufInitMs(conn->msbuf, conn->domain, conn->version_own);
    return 0;
}
