// Texts of the TLS layer's enumerations for its trace lines.
#include <span>

#include "tls/tls_names.h"

namespace {

// Turns numeric codes of the TLS layer into fixed UTF-16 texts. Each group of codes has a small
// constant table, and each public function hands its table, its code as an unsigned number and its
// own fallback text to one shared linear search. An unknown code therefore gives a printable
// placeholder and not a null pointer. The texts are string literals, so callers may keep the
// pointer and must not free it.
struct ValueText {
    unsigned value;
    const VUN_UTF16* text;
};

const VUN_UTF16* Lookup(std::span<const ValueText> table, unsigned value, const VUN_UTF16* other) {
    for (const ValueText& row : table) {
        if (row.value == value) return row.text;
    }
    return other;
}

constexpr ValueText kRoles[] = {{1, u"CLIENT"}, {2, u"SERVER"}, {3, u"ANONYMOUS-CLIENT"}};
constexpr ValueText kRoleAbbrevs[] = {{1, u"cli"}, {2, u"srv"}, {3, u"acli"}};
constexpr ValueText kAuthTypes[] = {
    {0, u"NO_CLIENT_CERT"},  {1, u"ASK_CLIENT_CERT"},        {2, u"REQUIRE_CLIENT_CERT"},
    {3, u"USE_CLIENT_CERT"}, {4, u"ANON_SRVCERT_NO_VERIFY"}, {5, u"SRVCERT_NO_VERIFY"},
};
constexpr ValueText kReloadMethods[] = {{0, u"IFCHANGED"}, {1, u"UNCONDITIONAL"}};
constexpr ValueText kParams[] = {
    {1, u"AUTOMAGIC_SNI"},
    {2, u"ADD_SNI_BLOCKLIST"},
    {3, u"REPLACE_SNI_BLOCKLIST"},
    {4, u"FLUSH_SNI_BLOCKLIST"},
};
constexpr ValueText kCredParams[] = {{4, u"TLSEXT_ALPN_LIST"}};
constexpr ValueText kSessionParams[] = {
    {1, u"TLSEXT_SNI_HOSTNAME"}, {2, u"CHBIND_TLS_UNIQUE"},  {3, u"BLOCKING_TYPE"},
    {4, u"TLSEXT_ALPN_LIST"},    {5, u"TLSEXT_ALPN_RESULT"}, {6, u"SESSION_CIPHERSUITES"},
};
constexpr ValueText kRecordTypes[] = {
    {20, u"ChangeCipherSpec"},
    {21, u"Alert"},
    {22, u"Handshake"},
    {23, u"Application Data"},
};
// The low two bits are R (1) and W (2), and 0x100 or 0x200 adds the (HS) or (RE) prefix. 0x102
// reads (HS)W; a value with both prefix bits, such as 0x301, has no row and gives the fallback.
constexpr ValueText kIoStates[] = {
    {0x000, u"idle"},   {0x001, u"R"},     {0x002, u"W"},     {0x003, u"R+W"},
    {0x100, u"(HS)??"}, {0x101, u"(HS)R"}, {0x102, u"(HS)W"}, {0x103, u"(HS)R+W"},
    {0x200, u"(RE)??"}, {0x201, u"(RE)R"}, {0x202, u"(RE)W"}, {0x203, u"(RE)R+W"},
};

}  // namespace

const VUN_UTF16* VunISSLRoleName(SSSL_ROLE_T role) {
    return Lookup(kRoles, static_cast<unsigned>(role), u"???");
}
const VUN_UTF16* VunISSLRoleAbbrev(SSSL_ROLE_T role) {
    return Lookup(kRoleAbbrevs, static_cast<unsigned>(role), u"???");
}
const VUN_UTF16* VunISSLAuthTypeName(SSSL_AUTH_T auth) {
    return Lookup(kAuthTypes, static_cast<unsigned>(auth), u"???");
}
const VUN_UTF16* VunISSLReloadMethod(int method) {
    return Lookup(kReloadMethods, static_cast<unsigned>(method), u"???");
}
const VUN_UTF16* VunISSLParamName(int param) {
    return Lookup(kParams, static_cast<unsigned>(param), u"<Unknown_Param>");
}
const VUN_UTF16* VunISSLCredParamName(int param) {
    return Lookup(kCredParams, static_cast<unsigned>(param), u"<Unknown_CParam>");
}
const VUN_UTF16* VunISSLSessionParamName(int param) {
    return Lookup(kSessionParams, static_cast<unsigned>(param), u"<Unknown_SParam>");
}
const VUN_UTF16* VunISSLRecordTypeName(int type) {
    // Only the low byte counts, so 0x116 is looked up as 0x16, which is 22, Handshake.
    return Lookup(kRecordTypes, static_cast<unsigned>(type) & 0xFFu, u"??");
}
const VUN_UTF16* VunISSLIoStatusDesc(unsigned io_state) { return Lookup(kIoStates, io_state, u"??"); }
