// Names of the local CPI-C function codes, the conversation states, the
// receive and cancel characteristics and the send-buffering states.
#include <iterator>

#include "cpic/cpic_internal.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// Turns numeric CPI-C codes into UTF-16 names. Function codes have gaps, so they are kept as pairs
// and searched with CpicFindName; the other groups are arrays in which the position is the code,
// so an entry may not be moved or left out. Values outside a table become a decimal number, or an
// "unknown state" text. A result can be a constant or the caller's buffer, which decides how long
// the pointer stays valid.
constexpr CpicCodeName kFuncNames[] = {
    {0, u"CM_NO_FUNCTION"},
    {1, u"CMINIT"},
    {3, u"CMACCP"},
    {5, u"CMALLC"},
    {7, u"CMSEND"},
    {9, u"CMRCV"},
    {11, u"CMDEAL"},
    {17, u"CMSTPN"},
    {19, u"CMSPLN"},
    {21, u"CMSCSP"},
    {23, u"CMSCSU"},
    {25, u"CMSCST"},
    {27, u"CMCFM"},
    {29, u"CMFLUS"},
    {31, u"CMCFMD"},
    {33, u"CMPTR"},
    {35, u"CMETPN"},
    {37, u"CMELUN"},
    {39, u"CMEMN"},
    {41, u"CMSMN"},
    {43, u"CM_GET_SIDE_INFO"},
    {45, u"CM_SET_KEEP_SESSION"},
    {46, u"CM_VUN_SYNC"},
    {47, u"CMSRT"},
    {48, u"CMSCT"},
    {49, u"CM_ACCPTP"},
    {50, u"CM_REGTP"},
    {51, u"CM_UNREGTP"},
    {52, u"CM_SNCNAME"},
    {53, u"CM_ACLKEY"},
    {54, u"CM_SNCNAMETOACLKEY"},
    {55, u"CM_ACLKEYTOSNCNAME"},
    {56, u"CM_SENDERROR"},
    {57, u"CM_SNCMODE"},
    {58, u"CM_UNACCPTP"},
    {59, u"CM_CANCEL"},
    {60, u"CM_CANCELED"},
    {61, u"CM_SENDERRINFO"},
    {62, u"CM_LISTEN3"},
    {63, u"CM_SETTRACE"},
    {64, u"CM_DELETE"},
    {65, u"CM_GETDT"},
    {66, u"CM_GETTRACE"},
};

constexpr const VUN_UTF16* kStateNames[] = {u"RESET",        u"INIT",    u"SEND",
                                            u"SEND PENDING", u"RECEIVE", u"CONFIRM DEALLOCATE"};
constexpr const VUN_UTF16* kStatusNames[] = {u"CM_NO_STATUS_RECEIVED", u"CM_SEND_RECEIVED",
                                             u"CM_CONFIRM_RECEIVED", u"CM_CONFIRM_SEND_RECEIVED",
                                             u"CM_CONFIRM_DEALLOC_RECEIVED"};
constexpr const VUN_UTF16* kDataRcvNames[] = {u"CM_NO_DATA_RECEIVED", u"CM_DATA_RECEIVED",
                                              u"CM_COMPLETE_DATA_RECEIVED", u"CM_INCOMPLETE_DATA_RECEIVED"};
constexpr const VUN_UTF16* kRtsNames[] = {u"CM_REQ_TO_SEND_NOT_RECEIVED", u"CM_REQ_TO_SEND_RECEIVED"};
constexpr const VUN_UTF16* kCancelTypeNames[] = {u"VUN_CM_CANCEL_HARD", u"VUN_CM_CANCEL_SOFT"};
constexpr const VUN_UTF16* kBufferStateNames[] = {u"BUFFER_DISABLED", u"BUFFER_EMPTY",  u"BUFFER_DEACT",
                                                  u"BUFFER_DATA2",    u"BUFFER_FLUSH",  u"BUFFER_DATA",
                                                  u"BUFFER_LISTEN",   u"BUFFER_LISTEN3"};

// The codes whose result is the constant name rather than the buffer.
bool ConstantResult(int code) {
    // CpicFuncName fills the buffer either way; this only picks the pointer it returns. CMCFM (27)
    // gives the constant, CMSEND (7) and CMSRT (47) give the buffer.
    return code == 0 || (code >= 27 && code <= 33) || (code >= 43 && code <= 66 && code != 47 && code != 48);
}

// N comes from the array, so the bound follows the table. The buffer's size is not known here: the
// longest names passed in have 27 units, so callers need 28 with the terminator.
template <size_t N>
const VUN_UTF16* ValueName(const VUN_UTF16* const (&names)[N], int value, VUN_UTF16* buffer) {
    if (buffer == nullptr) return nullptr;
    if (value >= 0 && static_cast<size_t>(value) < N) {
        strcpyU16(buffer, names[value]);
        return names[value];
    }
    sprintfU16(buffer, u"%d", value);
    return buffer;
}

// One text per thread: the next unknown state on the same thread overwrites it. The longest number
// gives 25 units, which fits.
thread_local VUN_UTF16 state_text[32];

}  // namespace

const VUN_UTF16* CpicFuncName(int code, VUN_UTF16* buffer, int buffer_len) {
    if (buffer == nullptr) return nullptr;
    // Only the low byte is looked up, so 257 is shown as CMINIT and -1 as "255".
    code &= 0xFF;
    const VUN_UTF16* name = CpicFindName(std::begin(kFuncNames), std::end(kFuncNames), code);
    if (name == nullptr) {
        snprintf_sU16(buffer, buffer_len > 0 ? static_cast<size_t>(buffer_len) : 0, u"%d", code);
        return buffer;
    }
    // A size of zero or less leaves the buffer untouched, yet the buffer may still be what is
    // returned.
    if (buffer_len > 0) strcpy_sU16(buffer, static_cast<size_t>(buffer_len), name);
    return ConstantResult(code) ? name : buffer;
}

const VUN_UTF16* CpicStateName(int state) {
    // Known states return a constant that stays valid; only the fallback depends on the thread's
    // text.
    if (state >= 0 && state < static_cast<int>(std::size(kStateNames))) return kStateNames[state];
    snprintf_sU16(state_text, std::size(state_text), u"unknown state %d", state);
    return state_text;
}

const VUN_UTF16* VUN_CMGETSTATUSSTR(int value, VUN_UTF16* buffer) {
    return ValueName(kStatusNames, value, buffer);
}
const VUN_UTF16* VUN_CMGETDATARCVSTR(int value, VUN_UTF16* buffer) {
    return ValueName(kDataRcvNames, value, buffer);
}
const VUN_UTF16* VUN_CMGETRTSSTR(int value, VUN_UTF16* buffer) { return ValueName(kRtsNames, value, buffer); }
const VUN_UTF16* VUN_CMGETCANCELTYPESTR(int value, VUN_UTF16* buffer) {
    return ValueName(kCancelTypeNames, value, buffer);
}

// Known states return the constant even when the copy in the buffer had no room. State 4 gives
// BUFFER_FLUSH, state 8 the text "8" in the buffer.
const VUN_UTF16* STICpicBufferStateText(int state, VUN_UTF16* buffer, int size) {
    if (buffer == nullptr) return u"";
    // A negative size is turned into 0 first, since the cast would make it a huge one.
    size_t room = size > 0 ? static_cast<size_t>(size) : 0;
    if (state >= 0 && state < static_cast<int>(std::size(kBufferStateNames))) {
        if (room > 0) strncpy_sU16(buffer, room, kBufferStateNames[state], room);
        return kBufferStateNames[state];
    }
    snprintf_sU16(buffer, room, u"%d", state);
    return buffer;
}
