// APPC header versions and the gateway parameter block: lengths, conversion
// between versions, and the widening of an older block a partner sent.
#include <cstring>

#include "cpic/cpic.h"
#include "cpic/gw/gateway.h"
#include "cpic/gw/gateway_trace.h"
#include "process/dptrc.h"

namespace {

constexpr const VUN_UTF16* kAppcHeaderModule = u"krn/si/gw/gwxx";

// The older forms of the initialise block are tails of the full form.
unsigned long impliedInitLength(const unsigned char* h) {
    // The tests run from the longest form down, because one header can carry several of these
    // bits: with GW_DIST_TRACE and WITH_LONG_HOSTADDR both set the answer is 340, not 124.
    if (h[appc::kInfo3] & GW_DIST_TRACE) return 340;
    if (h[appc::kInfo3] & GW_EXTENDED_INIT_OPTIONS) return 295;
    if (h[appc::kInfo2] & WITH_LONG_LU_NAME) return 268;
    if (h[appc::kInfo2] & WITH_LONG_HOSTADDR) return 124;
    return 268;
}

int fullLength(unsigned char function) {
    switch (function) {
        case F_SET_TP_NAME:
            return vunparams::kLongTpBlockLen;
        case F_SET_PARTNER_LU_NAME:
            return vunparams::kLongLuBlockLen;
        case F_VUN_SEND:
        case F_AVUN_SEND:
            return vunparams::kSendBlockLen;
        // The initialise functions land here, as does any function code without a case of its own,
        // so an unknown code is treated as having the full block.
        default:
            return vunparams::kLen;
    }
}

// Both versions must have a length: a version the gateway named but no
// table knows would make the header vanish or grow without bound.
bool convertible(const VUN_UTF16* fn, const unsigned char* header, unsigned char target) {
    // The current version comes from the header itself, so this test has to run before the caller
    // overwrites kVersion with the target.
    unsigned char current = header[appc::kVersion];
    if (current == 255 || target == 255 || GwHdrLen2(current) == 0 || GwHdrLen2(target) == 0) {
        gwtrace::line(2, u"%s: invalid version: appc_hdr->version=%d, target_version=%d\n", fn, int(current),
                      int(target));
        return false;
    }
    return true;
}

}  // namespace

// Length does not rise with the version number: version 4 has 138 bytes, version 5 only 78. Code
// that converts must therefore compare lengths, not versions. 0 marks an unknown version, and
// convertible relies on it.
int GwHdrLen2(unsigned char version) {
    switch (version) {
        case 1:
            return 76;
        case 2:
        case 3:
            return 100;
        case 4:
            return 138;
        case 5:
            return 78;
        case 6:
            return appc::kLen;
        default:
            return 0;
    }
}

int GwHdrLen(const unsigned char* header) { return GwHdrLen2(header[appc::kVersion]); }

// Converts the header while the data behind it stays where it is, so the header's start moves and
// the caller must go on with the returned pointer. Growing from version 2 to 4 needs 138 - 100 =
// 38 writable bytes in front of the header. An unconvertible version returns the header and the
// length untouched.
unsigned char* GwOutCheck(unsigned char* header, unsigned char target_version, int* message_length) {
    static const VUN_UTF16 fn[] = u"GwOutCheck";
    if (header[appc::kVersion] == target_version) return header;
    if (!convertible(fn, header, target_version)) return header;
    gwtrace::line(2, u"%s: corrected input/output\n", fn);
    // The old length must be taken before the version byte is overwritten, since GwHdrLen reads
    // that byte. Versions 2 and 3 are both 100 bytes long, so between them only the byte changes.
    int from = GwHdrLen(header);
    header[appc::kVersion] = target_version;
    int to = GwHdrLen(header);
    if (from == to) return header;
    *message_length -= from - to;
    if (from > to) {
        // Shorter: the kept bytes move towards the data; the tail is dropped.
        unsigned char* start = header + (from - to);
        // From 138 to 100 bytes, the first 100 bytes move up by 38 and end where the old header
        // ended. The ranges overlap, hence memmove.
        std::memmove(start, header, static_cast<size_t>(to));
        return start;
    }
    // Longer: the header moves towards the buffer start; the new bytes are zero.
    unsigned char* start = header - (to - from);
    std::memmove(start, header, static_cast<size_t>(from));
    std::memset(start + from, 0, static_cast<size_t>(to - from));
    return start;
}

// Unlike GwOutCheck, this keeps the header's start and shifts the data behind it. Growth therefore
// needs to - from spare bytes after the message, which the caller must provide, as no buffer size
// is passed in.
void GwOutCheck2(unsigned char* header, unsigned char target_version, int* message_length) {
    static const VUN_UTF16 fn[] = u"GwOutCheck2";
    if (header[appc::kVersion] == target_version) return;
    if (!convertible(fn, header, target_version)) return;
    gwtrace::line(2, u"%s: corrected input/output\n", fn);
    int from = GwHdrLen(header);
    header[appc::kVersion] = target_version;
    int to = GwHdrLen(header);
    if (from == to) return;
    int rest = *message_length - from;
    // The data must move before the new header bytes are zeroed, because those bytes lie where the
    // data began. A message with nothing behind its header skips the move.
    if (rest > 0) std::memmove(header + to, header + from, static_cast<size_t>(rest));
    if (to > from) std::memset(header + from, 0, static_cast<size_t>(to - from));
    *message_length += to - from;
}

// Gives the length the block should have for this function, whatever the sender put in kParamsLen;
// 0 if the header announces no block.
int Get_Vunparam_length(const unsigned char* header) {
    if (!(header[appc::kInfo] & WITH_GW_VUN_PARAMS_HDR)) return 0;
    return fullLength(header[appc::kFunction]);
}

unsigned long GwGet_Received_vun_params_ln(const unsigned char* header) {
    if (!(header[appc::kInfo] & WITH_GW_VUN_PARAMS_HDR)) return 0;
    // The cast to uint16_t keeps a length of 32768 or more from turning into a huge value through
    // sign extension.
    unsigned long length = static_cast<uint16_t>(GwGetInt16(header + appc::kParamsLen));
    if (length == 0) {
        // A zero length field means the sender did not state the size, so it is derived from the
        // function and, for the initialise functions, from the info bits.
        unsigned char function = header[appc::kFunction];
        length = function == F_INITIALIZE_CONVERSATION || function == F_VUN_INIT
                     ? impliedInitLength(header)
                     : static_cast<unsigned long>(fullLength(function));
    }
    gwtrace::line(2, u"GwGet_Received_vun_params_ln: %s vun_params_len = %lu\n",
                  GwFuncName(header[appc::kFunction]), length);
    return length;
}

int GwGetVunParamsLength(const unsigned char* header) {
    return static_cast<int>(GwGet_Received_vun_params_ln(header));
}

// Brings a received block up to full length in place. The block is taken to be the last part of
// the message, and area_size counts from the header's start. INVALID_LEN reports a message too
// short for what its header announces; *params_length is set on every path.
int GwCheckReceivedVunParams(unsigned char* header, int area_size, int* message_length, int* params_length) {
    static const VUN_UTF16 fn[] = u"GwCheckReceivedVunParams";
    int m = *message_length;
    if (m == appc::kLen) {
        *params_length = 0;
        return 0;
    }
    int received = static_cast<int>(GwGet_Received_vun_params_ln(header));
    int full = Get_Vunparam_length(header);
    // A message shorter than its header has no room for a block either.
    if (m < appc::kLen || m - appc::kLen < received) {
        *params_length = full;
        return INVALID_LEN;
    }
    *params_length = received;
    // This also ends the case of a header without a block, where both lengths are 0.
    if (received >= full) return 0;
    int grow = full - received;
    // With too little room the message stays as received and the result is still 0, so callers
    // must go by *params_length, which then holds the shorter length.
    if (grow + m > area_size) {
        gwtrace::error(kAppcHeaderModule, __LINE__, true,
                       u"%s: reject expansion from (%lu -> %lu bytes): area too small (%u bytes)\n", fn,
                       static_cast<unsigned long>(received), static_cast<unsigned long>(full),
                       static_cast<unsigned>(area_size));
        return 0;
    }
    gwtrace::line(2, u"GwCheckReceivedVunParams: expand received vun_params hdr (%u -> %u bytes)\n",
                  static_cast<unsigned>(received), static_cast<unsigned>(full));
    unsigned char* block = header + (m - received);
    // A short block is a tail of the full one, so its bytes move to the end and the zeros go in
    // front. A block 72 bytes short moves up by 72, and its first 72 bytes are then cleared.
    std::memmove(block + grow, block, static_cast<size_t>(received));
    std::memset(block, 0, static_cast<size_t>(grow));
    *message_length = m + grow;
    *params_length = full;
    // The stated length must follow the growth, or a later GwGet_Received_vun_params_ln would
    // again report the old size or derive one.
    GwPutInt16(header + appc::kParamsLen, static_cast<int16_t>(full));
    return 0;
}
