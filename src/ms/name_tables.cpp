// Names of the message server's small numbers (attach states, dump kinds,
// domains, message types, services, properties, reload kinds, shutdown
// types, client and server states) and the text utilities of the traces.
#include <cstdlib>

#include "ms/ms_internal.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// Turns the message server's small codes into text for traces. A wrapper picks one constant table,
// MsFindName searches it, and MsINameOrNumber writes the name or, without a match, the decimal
// number into the caller's buffer. MsShutdownTypeText differs: it takes no buffer and returns a
// constant text. Masks become lists of names, and a key becomes hex digits in a per-thread text.
// The last two functions search and tidy strings and use no table.
constexpr MsName kAttachStates[] = {MS_ATTACH_STATES(MS_NAME_ROW)};
constexpr MsName kDumpKinds[] = {MS_DUMP_KINDS(MS_NAME_ROW)};
// MsFindName stops at the first match, so the row for 32 added here counts only while the macro's
// list has no row with that code.
constexpr MsName kDomains[] = {MS_DOMAINS(MS_TEXT_ROW){32, u"KYT"}};
constexpr MsName kServices[] = {MS_SYSTEM_SERVICES(MS_TEXT_ROW)};
constexpr MsName kProperties[] = {MS_PROPERTIES(MS_TEXT_ROW)};
constexpr MsName kPropertyFqnKinds[] = {MS_PROPERTY_FQN_KINDS(MS_TEXT_ROW)};
constexpr MsName kReloadKinds[] = {MS_RELOAD_KINDS(MS_NAME_ROW)};
constexpr MsName kShutdownTypes[] = {MS_SHUTDOWN_TYPES(MS_NAME_ROW)};
constexpr MsName kClientTypes[] = {MS_CLIENT_TYPES(MS_TEXT_ROW)};
constexpr MsName kSlotStates[] = {MS_SLOT_STATES(MS_TEXT_ROW)};
constexpr MsName kServerStates[] = {MS_SERVER_STATES(MS_TEXT_ROW)};
constexpr MsName kUrlHandlerStates[] = {MS_URL_HANDLER_STATES(MS_TEXT_ROW)};
constexpr MsName kHttpPortStates[] = {MS_HTTP_PORT_STATES(MS_TEXT_ROW)};

// The index is the bit number. The blank that ends each text is the separator, so mask 0x05 (bits
// 0 and 2) gives "DIA ENQ ".
constexpr const VUN_UTF16* kMsgTypeBits[8] = {u"DIA ", u"UPD ", u"ENQ ", u"BTC ",
                                              u"SPO ", u"UP2 ", u"ATP ", u"DOV "};

// The bound is MS_TEXT_LEN, not the caller's real size: a buffer passed to any wrapper built on
// this must hold at least that many units.
template <size_t N>
VUN_UTF16* TextNameTables(const MsName (&table)[N], int code, VUN_UTF16* buffer) {
    return MsINameOrNumber(MsFindName(table, code), 0, code, buffer, MS_TEXT_LEN);
}

bool BlankOrTab(VUN_UTF16 c) { return c == u' ' || c == u'\t'; }

}  // namespace

VUN_UTF16* MsIAttachState(int state, VUN_UTF16* buffer, int size) {
    return MsINameOrNumber(MsFindName(kAttachStates, state), 0, state, buffer, size);
}

VUN_UTF16* MsIDumpText(int kind, VUN_UTF16* buffer) { return TextNameTables(kDumpKinds, kind, buffer); }
VUN_UTF16* MsDumpText(int kind, VUN_UTF16* buffer) { return MsIDumpText(kind, buffer); }
VUN_UTF16* MsDomText(unsigned char domain, VUN_UTF16* buffer) {
    return TextNameTables(kDomains, domain, buffer);
}

VUN_UTF16* MsIGetMsgtypes(unsigned char mask, VUN_UTF16* buffer) {
    if (mask == 0) {
        strcpy_sU16(buffer, MS_MSGTYPES_TEXT_LEN, u"-");
        return buffer;
    }
    // strcat_sU16 appends to a terminated text, so the buffer must be made empty before the first
    // bit.
    buffer[0] = 0;
    for (int bit = 0; bit < 8; ++bit)
        if ((mask >> bit) & 1) strcat_sU16(buffer, MS_MSGTYPES_TEXT_LEN, kMsgTypeBits[bit]);
    return buffer;
}
VUN_UTF16* MsGetMsgTypes(unsigned char mask, VUN_UTF16* buffer) { return MsIGetMsgtypes(mask, buffer); }

VUN_UTF16* MsServiceText(unsigned char bit, VUN_UTF16* buffer) {
    return TextNameTables(kServices, bit, buffer);
}

// Bit i % 8 of byte i / 8, lowest bit first, stands for service i: the bytes {0x01, 0x02} name
// services 0 and 9. length counts mask bytes, not bits. A service without a table row shows as its
// number.
VUN_UTF16* MsServiceText2(const unsigned char* mask, int length, VUN_UTF16* buffer, int size) {
    if (buffer == nullptr || size <= 0) return nullptr;
    // Terminated before the mask is looked at, so a null or empty mask gives an empty text.
    buffer[0] = 0;
    if (mask == nullptr) return buffer;
    size_t used = 0;
    for (int i = 0; i < 8 * length; ++i) {
        if (((mask[i / 8] >> (i % 8)) & 1) == 0) continue;
        VUN_UTF16 text[MS_TEXT_LEN + 1];
        MsINameOrNumber(MsFindName(kServices, i), 0, i, text, MS_TEXT_LEN + 1);
        const size_t len = strnlenU16(text, MS_TEXT_LEN);
        // A name goes in whole or not at all: it needs len units, a blank and the terminator. With
        // size 10 and nothing written yet, a name of 7 units goes in (9 < 10) and one of 8 ends
        // the list.
        if (used + len + 2 >= static_cast<size_t>(size)) break;
        memcpyU(buffer + used, text, len);
        used += len;
        buffer[used++] = u' ';
        buffer[used] = 0;
    }
    return buffer;
}

VUN_UTF16* MsPropertyText(int property, VUN_UTF16* buffer) {
    return TextNameTables(kProperties, property, buffer);
}
VUN_UTF16* MsPropertyFQNText(int kind, VUN_UTF16* buffer) {
    return TextNameTables(kPropertyFqnKinds, kind, buffer);
}

VUN_UTF16* MsReloadText(unsigned char kind, VUN_UTF16* buffer, int size) {
    return MsINameOrNumber(MsFindName(kReloadKinds, kind), 0, kind, buffer, size);
}

// Returns a constant text, so nothing is to be freed; an unknown type gives an empty text, not its
// number.
const VUN_UTF16* MsShutdownTypeText(int type) {
    const VUN_UTF16* name = MsFindName(kShutdownTypes, type);
    return name != nullptr ? name : u"";
}

VUN_UTF16* MsClientText(int type, VUN_UTF16* buffer) { return TextNameTables(kClientTypes, type, buffer); }
VUN_UTF16* MsClientStateText(int state, VUN_UTF16* buffer) {
    return TextNameTables(kSlotStates, state, buffer);
}
VUN_UTF16* MsStateText(unsigned char state, VUN_UTF16* buffer) {
    return TextNameTables(kServerStates, state, buffer);
}
VUN_UTF16* MsUrlHandlerState(int state, VUN_UTF16* buffer) {
    return TextNameTables(kUrlHandlerStates, state, buffer);
}
VUN_UTF16* MsHttpPortStateStr(int state, VUN_UTF16* buffer) {
    return TextNameTables(kHttpPortStates, state, buffer);
}

// Reads exactly 8 bytes and returns 16 digits, high half of each byte first: 0x3F becomes "3F".
// The next call on the same thread overwrites the text, so two keys in one trace line need a copy
// of the first.
const VUN_UTF16* MsKeyToStr(const unsigned char* key) {
    // Per thread: two connections on two threads never share the text.
    thread_local VUN_UTF16 str[20];
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    bool zero = true;
    for (int i = 0; i < 8; ++i) zero = zero && key[i] == 0;
    if (zero) {
        strcpy_sU16(str, 20, u"-");
        return str;
    }
    for (int i = 0; i < 8; ++i) {
        str[2 * i] = kHex[key[i] >> 4];
        str[2 * i + 1] = kHex[key[i] & 15];
    }
    str[16] = 0;
    return str;
}

// Finds the last occurrence, not the first: "b" in "abcb" gives the position of index 3. An empty
// pattern matches at the start of the text.
const VUN_UTF16* MsIstrrstr(const VUN_UTF16* text, const VUN_UTF16* pattern) {
    if (text == nullptr || pattern == nullptr) return nullptr;
    const size_t patternLen = strlenU16(pattern);
    if (patternLen == 0) return text;
    const size_t textLen = strlenU16(text);
    if (textLen < patternLen) return nullptr;
    // The test decrements after comparing, so at runs from textLen - patternLen down to 0 without
    // the unsigned counter wrapping inside the body.
    for (size_t at = textLen - patternLen + 1; at-- > 0;)
        if (memcmpU16(text + at, pattern, patternLen) == 0) return text + at;
    return nullptr;
}

// Drops blanks and tabs at both ends and reduces each inner run to its first character: "  a \t b
// " becomes "a b". The result is never longer than the input, so it fits back in place.
void MsITrimString(VUN_UTF16* text) {
    if (text == nullptr) return;
    const size_t len = strlenU16(text);
    VUN_UTF16* copy = static_cast<VUN_UTF16*>(std::malloc((len + 1) * sizeof(VUN_UTF16)));
    // Without memory the text stays as it was, and the caller is not told.
    if (copy == nullptr) return;
    const VUN_UTF16* from = text;
    while (BlankOrTab(*from)) ++from;
    size_t n = 0;
    for (; *from != 0; ++from)
        if (!BlankOrTab(*from) || n == 0 || !BlankOrTab(copy[n - 1])) copy[n++] = *from;
    while (n > 1 && BlankOrTab(copy[n - 1])) --n;
    copy[n] = 0;
    memcpyU(text, copy, n + 1);
    std::free(copy);
}
