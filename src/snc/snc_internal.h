// Internal records and tables of the SNC layer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "process/thr.h"

struct SNC_ERR_ROW {
    int code;
    const char* name;
    const char* description;
};

// 50 rows; see error_codes.cpp for the search rule.
extern const SNC_ERR_ROW sncerr_list[];

// ---- process-wide state, written by the start and stop of SNC
extern std::atomic<bool> snc_initialized;  // SncInit has run
extern std::atomic<bool> snc_sec_avail;    // at least one GSS-API library is in use
// SNC_GLOBAL_MTX: one plain mutex, null until SncInit creates it. Every call
// touching SNC state or a session holds it; the trace lock nests inside it.
extern std::atomic<THR_MUTEX*> snc_global_mtx;

// Takes and releases SNC_GLOBAL_MTX when it exists.
class SncGlobalLock {
public:
    SncGlobalLock() : mtx_(snc_global_mtx.load(std::memory_order_acquire)) {
        if (mtx_ != nullptr) ThrMtxLock(mtx_);
    }
    ~SncGlobalLock() {
        if (mtx_ != nullptr) ThrMtxUnlock(mtx_);
    }
    SncGlobalLock(const SncGlobalLock&) = delete;
    SncGlobalLock& operator=(const SncGlobalLock&) = delete;

private:
    THR_MUTEX* mtx_;
};

// ---- session descriptor
inline constexpr uint32_t SNC_HDL_MAGIC = 0xcaffee0;

// The head of the 2016-byte session descriptor: what the start, the frame
// codec and the call frame use. The sessions fill in the rest.
struct SNC_HDL_DESC {
    uint32_t desc_size;    // written by context export
    uint32_t exp_ctx_len;  // written by context export
    uint32_t magic;        // SNC_HDL_MAGIC while valid
    uint32_t idx;          // adapter slot, 0xFFFF while undecided
    uint32_t transport;    // 1 for sessions made by SncSessionInit
    uint32_t state;
    int32_t role;
    uint32_t auth_type;
    uint32_t mech_id;     // written into every frame
    uint32_t last_major;  // GSS-API status of the call's first error
    uint32_t last_minor;
    uint32_t transport_code;
    uint16_t frame_flags;  // ORed into every frame; 0x0001 refresh
    uint8_t privacy_avail;
    uint8_t integrity_avail;
    uint32_t qop_use;
    uint32_t qop_min;
    uint32_t qop_max;
    uint32_t qop_maxavail;
    uint32_t qop_last_in;
    uint32_t peer_qop_min;
    uint32_t peer_qop_max;
    uint32_t peer_qop_use;
    int32_t frames_received;  // counted by the frame reader
    int32_t frames_made;      // counted by the frame writer
    unsigned char rest[2016 - 92];
};
static_assert(sizeof(SNC_HDL_DESC) == 2016);

// A usable handle: non-null and carrying the magic.
inline bool SncIHdlValid(const void* handle) {
    return handle != nullptr && static_cast<const SNC_HDL_DESC*>(handle)->magic == SNC_HDL_MAGIC;
}

// ---- memory and growing buffers

// The largest wrap overhead of the loaded adapters, read at every growth.
extern std::atomic<size_t> snc_max_wrap_overhead;

// SNC's growing byte buffer; usable = size - snc_max_wrap_overhead - 56.
struct SNC_BUFFER {
    unsigned char* data;  // owned
    size_t size;
    size_t usable;
    size_t length;
};

// Zeroed memory when clear is set; null (and an error line) on failure.
void* SncPXAlloc(size_t size, bool clear);
void SncPXFree(void** pointer);
// Grows the buffer to hold n payload bytes beside the wrap overhead; keep
// copies the bytes in use. 0, or -3 (buffer unchanged) when memory fails or
// n is too large for a block.
int SncPAllocBuffer(SNC_BUFFER* buffer, size_t n, bool keep);
void SncPFreeBuffer(SNC_BUFFER* buffer);

// ---- names of the enumerations for traces; "????" for other values
const char* SncIFrameName(int value);
const char* SncIStateName(int value);
const char* SncIRoleName(int value);
const char* SncIQOPName(int value);
const char* SncINTName(int value);

// ---- frames: a 24-byte big-endian header "SNCFRAME", an optional extension
// of numbered items, the security token and the data part.
enum SNC_FRAME_T : int {
    SNC_FRAME_REVERSE_REQ = 0,
    SNC_FRAME_INIT_REQ = 1,
    SNC_FRAME_INIT = 2,
    SNC_FRAME_INIT_ACK = 3,
    SNC_FRAME_ACCEPT = 4,
    SNC_FRAME_ACCEPT_ACK = 5,
    SNC_FRAME_ACCEPT_FAILED = 6,
    SNC_FRAME_DATA_OPEN = 7,
    SNC_FRAME_DATA_MIC = 8,
    SNC_FRAME_DATA_WRAP = 9,
    SNC_FRAME_SHUTDOWN = 10,
    SNC_FRAME_SHUTDOWN_MSG = 11,
    SNC_FRAME_REJECTED = 12,
    SNC_FRAME_ERROR = 13,
};
inline constexpr size_t SNC_FRAME_HEADER_LEN = 24;
inline constexpr uint8_t SNC_PROTOCOL_VERSION = 6;
inline constexpr uint16_t SNC_FRAME_REFRESH = 0x0001;
inline constexpr uint16_t SNC_FRAME_APP_REFRESH = 0x0100;

// A part of a frame, laid out as a GSS-API buffer descriptor.
struct SNC_FRAME_ITEM {
    size_t length;
    void* value;
};

// What the reader found; pointers point into the caller's input.
struct SNC_FRAME_INFO {
    uint32_t type;
    uint8_t version;
    uint16_t mech_id;
    uint16_t flags;
    size_t header_len;
    size_t used;                    // bytes of this frame; the next frame starts there
    int qop_min, qop_max, qop_use;  // from the flags when valid, else 0
    uint32_t ext_flags;
    SNC_FRAME_ITEM item[10];  // 0-7 extension items, 8 the token, 9 the data
};
inline constexpr int SNC_FRAME_TOKEN = 8;
inline constexpr int SNC_FRAME_DATA = 9;

// True when the type is 0 to 13 and token and data lengths obey its rule.
bool SncPCheckFrame(int type, size_t token_len, size_t data_len);
// Writes one frame into out (replacing its content). 0; -9 when token and data
// break the type's rule or a length does not fit its field (out untouched);
// -3 when out cannot grow.
int SncPMakeFrame(SNC_HDL_DESC* desc, const SNC_FRAME_ITEM* token, const SNC_FRAME_ITEM* data, int type,
                  uint16_t flags, const SNC_FRAME_ITEM* items, SNC_BUFFER* out);
// Reads the frame at the start of in->data (in->length bytes). 0, or -12 for
// anything that is not a whole, well-formed frame. Never reads outside the
// input.
int SncPUnFrame(SNC_HDL_DESC* desc, const SNC_BUFFER* in, SNC_FRAME_INFO* info);
