// Names and messages of the client's codes and of the protocol's numbers:
// return codes, admin-opcode results, flags, internal flags, parameters,
// admin opcodes and logon protocols.
#include "ms/ms_internal.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// Turns numeric codes into readable text. Each table pairs codes with names; MsFindName looks a
// code up and MsINameOrNumber writes the name, or the decimal number when there is none, into the
// caller's buffer. The text functions without a size parameter format for MS_TEXT_LEN units, so
// the buffer passed must have that room. MsTxt stands apart: it returns constant message texts,
// some of them format strings.
constexpr MsName kReturnCodes[] = {MS_RETURN_CODES(MS_NAME_ROW)};
constexpr MsName kOpcodeResults[] = {MS_OPCODE_RESULTS(MS_NAME_ROW)};
constexpr MsName kFlags[] = {MS_MESSAGE_FLAGS(MS_NAME_ROW)};
constexpr MsName kInternalFlags[] = {MS_INTERNAL_FLAGS(MS_NAME_ROW)};
constexpr MsName kParameters[] = {MS_PARAMETERS(MS_NAME_ROW)};
constexpr MsName kAdminOpcodes[] = {MS_ADMIN_OPCODES(MS_NAME_ROW)};
constexpr MsName kLogonTypes[] = {MS_LOGON_TYPES(MS_NAME_ROW)};
// Nine characters. The narrow literal makes sizeof count characters, and the result is used as an
// offset in UTF-16 units.
constexpr size_t kLogonPrefix = sizeof "MS_LOGON_" - 1;

}  // namespace

// Skip applies to a name only, not to the number, and a name must have at least skip units. With a
// size of zero or less the buffer is left untouched, not even terminated.
VUN_UTF16* MsINameOrNumber(const VUN_UTF16* name, size_t skip, int code, VUN_UTF16* buffer, int size) {
    if (size <= 0) return buffer;
    if (name != nullptr)
        sprintf_sU16(buffer, static_cast<size_t>(size), u"%s", name + skip);
    else
        sprintf_sU16(buffer, static_cast<size_t>(size), u"%d", code);
    return buffer;
}

VUN_UTF16* MsIErrorText(int code, VUN_UTF16* buffer) {
    const VUN_UTF16* name = nullptr;
    // The sign picks the table: negative codes are the client's own, zero and above are
    // admin-opcode results.
    if (code < 0)
        name = MsFindName(kReturnCodes, code);
    else
        name = MsFindName(kOpcodeResults, code);
    return MsINameOrNumber(name, 0, code, buffer, MS_TEXT_LEN);
}

VUN_UTF16* MsErrorText(int code, VUN_UTF16* buffer) { return MsIErrorText(code, buffer); }

VUN_UTF16* MsIMSErrorText(int code, VUN_UTF16* buffer, int size) {
    if (code > 0) {
        // MsIErrorText formats for MS_TEXT_LEN units, which the caller's buffer may not have, so
        // the text is made here first and then written with the caller's size.
        VUN_UTF16 text[MS_TEXT_LEN];
        return MsINameOrNumber(MsIErrorText(code, text), 0, code, buffer, size);
    }
    // Zero is looked up in no table and comes out as "0", unlike in MsIErrorText.
    return MsINameOrNumber(code < 0 ? MsFindName(kReturnCodes, code) : nullptr, 0, code, buffer, size);
}

// The placeholders belong to the contract: whoever formats a text must pass arguments of the same
// number, types and order, so a changed text means changed callers. MSEREADINCOMPLETE, for
// example, takes the milliseconds and then the bytes read.
const VUN_UTF16* MsTxt(int code) {
    switch (code) {
        case MSEINTERN:
            return u"internal error ";
        case MSEMSGDESTROYED:
            return u"The message is destroyed, received %d bytes.\nAre you really connected to the message "
                   u"server?\nPlease check your connection parameters.\n(%s / %s)";
        case MSEWRONGVERSION:
            return u"invalid client version";
        case MSESHUTDOWN:
            return u"message server shutdown";
        case MSEREADINCOMPLETE:
            return u"timeout (%d msecs) while waiting for complete message (%d bytes read)";
        case MSEWRITEINCOMPLETE:
            return u"timeout (%d msecs), incomplete write (%d of %d bytes)";
        case MSEACCESSDENIED:
            return u"access denied (this retcode must be handled by caller of MS-layer)";
        case MSEHEADERINCOMPLETE:
            return u"MSEHEADERINCOMPLETE: received buffer too small (%d bytes)";
        case MSENOMEM:
            return u"MSENOMEM: can't allocate %d bytes";
        case MSEVARBUF:
            return u"%s";
        case MSESOFTSHUTDOWN:
            return u"message server soft shutdown";
        case MSEWRONGSERVER:
            return u"The message received isn't from a message server.\nAre you really connected to the "
                   u"message "
                   u"server?\nPlease check your connection parameters.\n(%s / %s)";
        case MSECONNECTFAILED:
            return u"The connection to the specified message server (%s / %s) failed.\nPlease check the "
                   u"trace "
                   u"file of the message server\nPlease check hostname and/or service for typing "
                   u"errors\nPlease "
                   u"check whether a network filter has been activated (parameter ms/acl_file_int)\n";
        case MSEREADFAILED:
            return u"Reading data from the message server (%s / %s) failed.\nPlease check the trace file of "
                   u"the "
                   u"message server.";
        case MSENILAYER:
            return u"error in NI-layer";
        case MSENOMSG:
        case MSEINVAL:
        case MSENOTFOUND:
        case MSEWAKEUP:
        case MSEWRONGNAME:
        case MSEWRONGTYPE:
        case MSEPARTNERDIED:
        case MSEPARTNERUNKNOWN:
        case MSENOTUNIQUE:
        case MSENOSLOTFREE:
        case MSESOCKTOOLARGE:
        case MSEADMIN:
        case MSERESTART:
            return u"internal error (this retcode should be handled by caller of MS-layer)";
        default:
            return u"internal error";
    }
}

VUN_UTF16* MsIOpcodeText(unsigned char opcode, VUN_UTF16* buffer) {
    return MsINameOrNumber(MsFindName(kAdminOpcodes, opcode), 0, opcode, buffer, MS_TEXT_LEN);
}
VUN_UTF16* MsOpcodeText(unsigned char opcode, VUN_UTF16* buffer) { return MsIOpcodeText(opcode, buffer); }

VUN_UTF16* MsIFlagText(unsigned char flag, VUN_UTF16* buffer) {
    return MsINameOrNumber(MsFindName(kFlags, flag), 0, flag, buffer, MS_TEXT_LEN);
}
VUN_UTF16* MsFlagText(unsigned char flag, VUN_UTF16* buffer) { return MsIFlagText(flag, buffer); }

VUN_UTF16* MsIParamText(unsigned char param, VUN_UTF16* buffer) {
    return MsINameOrNumber(MsFindName(kParameters, param), 0, param, buffer, MS_TEXT_LEN);
}
VUN_UTF16* MsParamText(unsigned char param, VUN_UTF16* buffer) { return MsIParamText(param, buffer); }

VUN_UTF16* MsIGetMsiflag(unsigned char iflag, VUN_UTF16* buffer) {
    const VUN_UTF16* name = MsFindName(kInternalFlags, iflag);
    // An unlisted flag shows as a dash padded with blanks, so the number branch isn't reached from
    // here.
    return MsINameOrNumber(name != nullptr ? name : u"-        ", 0, iflag, buffer, MS_TEXT_LEN);
}

VUN_UTF16* MsLogonText(int logon, VUN_UTF16* buffer) {
    return MsINameOrNumber(MsFindName(kLogonTypes, logon), 0, logon, buffer, MS_TEXT_LEN);
}

// The buffer gets the name without its prefix, or the number. For a known code the result points
// into the table's name instead of the buffer, so it stays valid after the buffer is gone; for an
// unknown one it is the buffer.
const VUN_UTF16* MsLogonText2(int logon, VUN_UTF16* buffer) {
    const VUN_UTF16* name = MsFindName(kLogonTypes, logon);
    MsINameOrNumber(name, kLogonPrefix, logon, buffer, MS_TEXT_LEN);
    return name != nullptr ? name + kLogonPrefix : buffer;
}

// Reverse of MsLogonText2 for listed codes: the text must be the name without MS_LOGON_, compared
// exactly, so a row MS_LOGON_ABC would match ABC only. Null and unlisted texts give -1.
int MsStringToLogon(const VUN_UTF16* text) {
    if (text == nullptr) return -1;
    for (const MsName& row : kLogonTypes)
        if (strcmpU16(row.name + kLogonPrefix, text) == 0) return row.code;
    return -1;
}

int MsVersion() { return 4; }
