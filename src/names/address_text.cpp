// Address text: writing addresses, masks and ports, and the link-local test.
#include <arpa/inet.h>

#include "names/names.h"
#include "names/names_internal.h"
#include "ni/ni.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

using namespace vun::names;

namespace {

// Writes addresses, address and mask pairs and port numbers as text into buffers owned by the
// caller. NiAddrToStr picks dotted form for mapped or null addresses and otherwise the system's
// IPv6 text, with writeAddrGroups as fallback. NiAddrMaskToStr puts a slash and a bit count or a
// written-out mask behind that text. The functions check the buffer length against a fixed
// constant for the form, not against the actual text. The variants ending in 2 return a printable
// pointer instead of a code, and the last function tests for link-local addresses.
constexpr const VUN_UTF16* kErrText = u"<ERR>";

// Unsigned decimal of 0..255 without leading zeros; returns the units written.
inline int putByte(VUN_UTF16* out, unsigned v) {
    if (v >= 100) {
        out[0] = static_cast<VUN_UTF16>(u'0' + v / 100);
        // The % 10 keeps a zero in the middle: 205 gives 20 and then 0, so the text is "205".
        out[1] = static_cast<VUN_UTF16>(u'0' + v / 10 % 10);
        out[2] = static_cast<VUN_UTF16>(u'0' + v % 10);
        return 3;
    }
    if (v >= 10) {
        out[0] = static_cast<VUN_UTF16>(u'0' + v / 10);
        out[1] = static_cast<VUN_UTF16>(u'0' + v % 10);
        return 2;
    }
    out[0] = static_cast<VUN_UTF16>(u'0' + v);
    return 1;
}

// Dotted text of four bytes; at most 15 units and the terminator.
void writeDotted(const unsigned char* b, VUN_UTF16* out) {
    int n = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) out[n++] = u'.';
        n += putByte(out + n, b[i]);
    }
    out[n] = 0;
}

// The system's numeric text of an IPv6 address.
bool systemText(const NI_NODEADDR& addr, VUN_UTF16* out) {
    // The text is built in chars and then widened unit by unit. If inet_ntop fails, out is left
    // untouched and the caller can write its own form.
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, addr.addr, text, sizeof text) == nullptr) return false;
    int i = 0;
    for (; text[i] != 0; ++i) out[i] = static_cast<unsigned char>(text[i]);
    out[i] = 0;
    return true;
}

}  // namespace

namespace vun::names {

// Writes all eight groups without shortening runs of zeros. The buffer needs up to 40 units: 32
// digits, 7 colons and the terminator; the length is not checked here.
void writeAddrGroups(const NI_NODEADDR& addr, VUN_UTF16* buffer) {
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    int n = 0;
    for (int g = 0; g < 8; ++g) {
        if (g > 0) buffer[n++] = u':';
        unsigned v = static_cast<unsigned>(addr.addr[2 * g]) << 8 | addr.addr[2 * g + 1];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned d = (v >> shift) & 0xF;
            // Skips leading zeros but keeps the last digit: 0x0db8 becomes "db8" and 0 becomes
            // "0".
            if (d == 0 && !started && shift > 0) continue;
            started = true;
            buffer[n++] = kHex[d];
        }
    }
    buffer[n] = 0;
}

}  // namespace vun::names

// A null addr is not an error and is written as 0.0.0.0. The required length depends on the form,
// so a buffer big enough for IPv4 can be refused for an IPv6 address.
int NiAddrToStr(const NI_NODEADDR* addr, VUN_UTF16* buffer, unsigned bufferLen, unsigned char /*flag*/) {
    static constexpr const VUN_UTF16* pFuncName = u"NiAddrToStr";
    if (buffer == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pNodeAddrStr == NULL");
    if (addr == nullptr || NiIAddrIsMapped(*addr)) {
        if (bufferLen < NI_IPv4ADDR_STR_LEN)
            return paramInvalid(kModNixx, __LINE__, pFuncName, u"bufferLen < NI_IPv4ADDR_STR_LEN");
        static constexpr unsigned char kZero[4] = {};
        writeDotted(addr != nullptr ? addr->addr + 12 : kZero, buffer);
        return VUN_O_K;
    }
    if (bufferLen < NI_NODEADDR_STR_LEN)
        return paramInvalid(kModNixx, __LINE__, pFuncName, u"bufferLen < NI_NODEADDR_STR_LEN");
    if (!systemText(*addr, buffer)) writeAddrGroups(*addr, buffer);
    return VUN_O_K;
}

// Can be used directly as a print argument: on failure it returns the constant error text, since
// the buffer may be null or unwritten.
const VUN_UTF16* NiAddrToStr2(const NI_NODEADDR* addr, VUN_UTF16* buffer, unsigned bufferLen,
                              unsigned char flag) {
    static constexpr const VUN_UTF16* pFuncName = u"NiAddrToStr2";
    if (NiAddrToStr(addr, buffer, bufferLen, flag) != VUN_O_K) {
        paramInvalid(kModNixx, __LINE__, pFuncName, u"rc != VUN_O_K");
        return kErrText;
    }
    return buffer;
}

int NiAddrMaskToStr(const NI_NODEADDR* addr, const NI_NODEADDR* mask, VUN_UTF16* buffer, unsigned bufferLen) {
    static constexpr const VUN_UTF16* pFuncName = u"NiAddrMaskToStr";
    if (addr == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pNodeAddr == NULL");
    if (mask == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pNodeAddrMask == NULL");
    if (buffer == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pNodeAddrStr == NULL");
    if (bufferLen < NI_ADDRMASK_STR_LEN)
        return paramInvalid(kModNixx, __LINE__, pFuncName, u"bufferLen < NI_ADDRMASK_STR_LEN");

    // i counts the full bytes at the front and j the leading ones in the byte after them.
    int i = 0;
    while (i < 16 && mask->addr[i] == 0xFF) ++i;
    int j = 0;
    bool contiguous = true;
    if (i < 16) {
        unsigned b = mask->addr[i];
        while (j < 8 && (b & (0x80u >> j)) != 0) ++j;
        // After the j leading ones the rest of the byte must be zero: 0xF0 passes with j = 4, 0xF5
        // leaves 0x05 and is not contiguous.
        if ((b & (0xFFu >> j)) != 0) contiguous = false;
        for (int k = i + 1; k < 16; ++k)
            if (mask->addr[k] != 0) contiguous = false;
    }
    unsigned prefix = static_cast<unsigned char>(8 * i + j);

    int rc = NiAddrToStr(addr, buffer, bufferLen, 1);
    if (rc != VUN_O_K) return rc;
    unsigned n = strlenU16(buffer);
    buffer[n++] = u'/';
    VUN_UTF16* rest = buffer + n;
    unsigned room = bufferLen - n;
    // A mapped address counts its bits from byte 12, so a prefix of 120 is shown as 24. Below 96
    // the mask reaches into the leading bytes, and the full count is written instead.
    if (NiIAddrIsMapped(*addr) && prefix >= 96) {
        if (contiguous) {
            snprintf_sU16(rest, room, u"%u", prefix - 96);
        } else {
            writeDotted(mask->addr + 12, rest);
        }
    } else if (contiguous) {
        snprintf_sU16(rest, room, u"%u", prefix);
    } else {
        // The mask goes through the address writer, which checks the remaining room again; if that
        // fails, the address and the slash are already in the buffer.
        rc = NiAddrToStr(mask, rest, room, 1);
        if (rc != VUN_O_K) return rc;
    }
    return VUN_O_K;
}

// Prints the number as passed, without swapping bytes.
int NiServToStr(uint16_t port, VUN_UTF16* buffer, unsigned bufferLen) {
    static constexpr const VUN_UTF16* pFuncName = u"NiServToStr";
    if (buffer == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pServNoStr == NULL");
    if (bufferLen < NI_SERVNO_STR_LEN)
        return paramInvalid(kModNixx, __LINE__, pFuncName, u"bufferLen < NI_SERVNO_STR_LEN");
    snprintf_sU16(buffer, bufferLen, u"%d", static_cast<int>(port));
    return VUN_O_K;
}

const VUN_UTF16* NiServToStr2(uint16_t port, VUN_UTF16* buffer, unsigned bufferLen) {
    return NiServToStr(port, buffer, bufferLen) == VUN_O_K ? buffer : kErrText;
}

unsigned char NiIsAddrLinkLocal(NI_NODEADDR addr) {
    static constexpr unsigned char kFe80[8] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0};
    bool fe80 = true;
    for (int i = 0; i < 8; ++i)
        if (addr.addr[i] != kFe80[i]) fe80 = false;
    if (fe80) return 1;
    if ((niHandleLinkLocalAddr & 1) != 0 && NiIAddrIsMapped(addr) && addr.addr[12] == 169 &&
        addr.addr[13] == 254)
        return 1;
    return 0;
}
