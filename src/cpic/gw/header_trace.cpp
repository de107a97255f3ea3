// Dumps of gateway messages with their passwords masked, and the
// field-by-field trace of an APPC header into a conversation's trace.
#include <algorithm>
#include <cstring>
#include <vector>

#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "cpic/gw/message_exchange.h"
#include "names/names.h"
#include "process/dphex.h"

namespace {

// Prepares gateway messages for the trace in two forms. A binary dump works on a copy in which
// GwMaskedCopy has overwritten password fields, located through the function code in the header
// and through a CONN record at the start of the data. The field trace decodes one APPC header:
// STIAnalyzeAppcHdr prints the general fields, then HeaderTrace adds those that depend on function
// and direction. Both forms only read the message itself.
constexpr unsigned char kEbcdicConn[4] = {0xC3, 0xD6, 0xD5, 0xD5};  // "CONN"

// Sets [from, from + count) of the copy to the mask byte, as far as it lies
// inside the message.
void maskRange(std::vector<unsigned char>& copy, long from, long count, unsigned char mask) {
    // Clipping here lets callers pass a field's full width even if the message ends inside it:
    // with 10 bytes, a range of 8 from offset 6 masks bytes 6 to 9.
    long end = std::min<long>(from + count, static_cast<long>(copy.size()));
    for (long i = std::max<long>(from, 0); i < end; ++i) copy[static_cast<size_t>(i)] = mask;
}

// Where the parameter block of a VUN_INIT holds the password, or -1. Without
// the block bit the full form at the end is masked all the same.
long initBlockStart(const unsigned char* message, int length) {
    // Below version 5 the block has a fixed place; from version 5 on it is found by counting back
    // from the end of the message.
    if (message[appc::kVersion] < 5) return 78;
    // A length of 0 means that the header announces no block, and the full size is assumed
    // instead.
    int block = Get_Vunparam_length(message);
    if (block == 0) block = vunparams::kLen;
    return block <= length ? length - block : -1;
}

}  // namespace

// Returns a copy of the same length, so offsets in a dump match the message. A negative length
// gives an empty copy. The flag with_header tells whether the bytes begin with an APPC header;
// without one, the function code is not looked at.
std::vector<unsigned char> GwMaskedCopy(const unsigned char* message, int length, int charset,
                                        int with_header) {
    std::vector<unsigned char> copy(message, message + std::max(length, 0));
    const int data = with_header ? appc::kLen : 0;
    // The function code can be read only if the message reaches beyond its offset.
    if (with_header && length > appc::kFunction) {
        switch (message[appc::kFunction]) {
            case F_SET_SECURITY_PASSWORD:
                if (length >= 8) maskRange(copy, appc::kNparams, 8, 'X');
                break;
            case F_VUN_INIT:
                if (length >= appc::kLen + vunparams::kLen) {
                    // The password lies at a fixed offset within the parameter block, so the start
                    // of the block has to be found first.
                    long block = initBlockStart(message, length);
                    if (block >= 0) maskRange(copy, block + vunparams::kSecPassword, 8, 'X');
                }
                break;
            case F_VUN_ALLOCATE:
                // Here the password is taken to be the first 8 bytes behind the header.
                if (length > appc::kLen) maskRange(copy, appc::kLen, 8, 'X');
                break;
            default:
                break;
        }
    }
    // With nothing behind the header there is no data to search for a CONN record.
    if (with_header && length <= appc::kLen) return copy;
    // The record is recognized by its EBCDIC bytes whatever charset is given, since charset only
    // selects the mask byte below.
    if (length >= 8 && length - data >= 4 && std::memcmp(message + data, kEbcdicConn, 4) == 0) {
        unsigned char mask = 'X';
        // The mask is X in the character set of the data, so it reads as X when the dump decodes
        // that set.
        if (charset == 1) mask = PrToEbcdic('X');
        if (charset == 2) mask = PrToAscii('X');
        // Covers bytes 15 to 22 of the data, counted from behind the header if there is one;
        // maskRange cuts this short for a smaller record.
        maskRange(copy, data + 15, 8, mask);
    }
    return copy;
}

// Masks go into a copy: the caller's message may be in use elsewhere.
void GwPrAppc(FILE* trace, const VUN_UTF16* title, const unsigned char* message, int length, int charset,
              int write, int with_header) {
    if (message == nullptr || length < 0) return;
    std::vector<unsigned char> copy = GwMaskedCopy(message, length, charset, with_header);
    const VUN_UTF16* shown = title != nullptr ? title : u"<empty>";
    // A message without data is dumped with charset 0 and no header length, as there is no data
    // part to set apart.
    if (with_header && length <= appc::kLen) {
        DpPrintBin(trace, shown, copy.data(), length, 0, write, 0);
        return;
    }
    DpPrintBin(trace, shown, copy.data(), length, charset, write, with_header ? appc::kLen : 0);
}

void GwPrAppcAll(FILE* trace, const VUN_UTF16* title, const unsigned char* message, int length, int charset) {
    GwPrAppc(trace, title, message, length, charset, 1, 1);
}

// For data without an APPC header. Only the CONN check applies on this path, so a message that
// does start with a header belongs in GwPrAppcAll, where the function code selects the field to
// mask.
void GwPrAppc2All(FILE* trace, const VUN_UTF16* title, const unsigned char* message, int length,
                  int charset) {
    GwPrAppc(trace, title, message, length, charset, 1, 0);
}

namespace {

// A wire text field as printable UTF-16, ending at its first NUL.
const VUN_UTF16* wireText(const unsigned char* field, int width) { return StConvNetToUc(field, width, 1, 0); }

// A length taken from the message, kept inside its field.
int clampedLength(const unsigned char* at, int width) { return std::clamp<int>(GwGetInt32(at), 0, width); }

// Writes labelled lines at level 2 into the trace of one conversation. The formats cut and pad
// labels to 12 characters, which keeps the values in one column.
struct HeaderTrace {
    CONV_PROTO* slot;
    void text(const VUN_UTF16* label, const VUN_UTF16* value) const {
        CpicSlotTrc(slot, 2, u">> %-12.12s: %s\n", label, value);
    }
    void number(const VUN_UTF16* label, int value) const {
        CpicSlotTrc(slot, 2, u">> %-12.12s: %d\n", label, value);
    }
    void named(const VUN_UTF16* label, int value, const VUN_UTF16* name) const {
        CpicSlotTrc(slot, 2, u">> %-12.12s: %d (%s)\n", label, value, name);
    }
    void field8(const VUN_UTF16* label, const unsigned char* at) const {
        CpicSlotTrc(slot, 2, u">> %-12.12s: %-8.8s\n", label, wireText(at, 8));
    }
    void field12(const VUN_UTF16* label, const unsigned char* at, int length) const {
        // The label is followed by at most 12 characters. A length of 0 prints an empty text
        // without converting anything.
        CpicSlotTrc(slot, 2, u">> %-12.12s: %-12.12s\n", label, length > 0 ? wireText(at, length) : u"");
    }
    void wide(const VUN_UTF16* label, const unsigned char* at, int width) const {
        CpicSlotTrc(slot, 2, u">> %-12.12s: %.*s\n", label, width, wireText(at, width));
    }
    void address(const VUN_UTF16* label, const NI_NODEADDR& addr) const {
        text(label, NiAddrToStrStatic(&addr, 0));
    }
    // The name buffer can serve all three lookups because each line is written before the next
    // lookup starts. The label for the length is a parameter, as replies to F_VUN_SEND use a
    // different one.
    void receiveFields(const unsigned char* h, const VUN_UTF16* length_label) const {
        VUN_UTF16 name[32];
        named(u"Data rec", GwGetInt32(h + appc::kDataReceived),
              VUN_CMGETDATARCVSTR(GwGetInt32(h + appc::kDataReceived), name));
        number(length_label, GwGetInt32(h + appc::kRecLen));
        named(u"Stat rec", GwGetInt32(h + appc::kStatusReceived),
              VUN_CMGETSTATUSSTR(GwGetInt32(h + appc::kStatusReceived), name));
        named(u"ReqToSnd", GwGetInt32(h + appc::kRtsReceived),
              VUN_CMGETRTSSTR(GwGetInt32(h + appc::kRtsReceived), name));
    }
    void request(const unsigned char* h, const unsigned char* params) const;
    void reply(const unsigned char* h) const;
};

void HeaderTrace::request(const unsigned char* h, const unsigned char* params) const {
    const unsigned char function = h[appc::kFunction];
    // The parameter block counts as present only if the header announces it and the caller passed
    // a pointer; every read through params below depends on this.
    const bool block = (h[appc::kInfo] & WITH_GW_VUN_PARAMS_HDR) && params != nullptr;
    const unsigned char vector = h[appc::kVector];
    switch (function) {
        case F_INITIALIZE_CONVERSATION:
        case F_VUN_INIT:
            field8(u"DEST", h + appc::kDest);
            field8(u"LU", h + appc::kLu);
            field8(u"TP", h + appc::kTp);
            CpicSlotTrc(slot, 2, u">> %-12.12s: %.1s\n", u"CType", wireText(h + appc::kCType, 1));
            text(u"Cli Info", GwGetClientInfo(h[appc::kClientInfo]));
            // The long names, addresses and security fields are all in the block, so nothing more
            // can be shown without it.
            if (!block) break;
            wide(u"long TP", params + vunparams::kLongTp, vunparams::kLongTpLen);
            if (h[appc::kInfo2] & WITH_LONG_LU_NAME)
                wide(u"long LU", params + vunparams::kLongLu, vunparams::kLongLuLen);
            if (h[appc::kInfo] & WITH_HOSTADDR) {
                NI_IPv4ADDR v4;
                std::memcpy(v4.addr, params + vunparams::kAddrIPv4, 4);
                address(u"Addr (IPv4)", NiTransIPv4ToNode(v4));
            }
            if (h[appc::kInfo2] & WITH_LONG_HOSTADDR) {
                NI_NODEADDR addr;
                std::memcpy(addr.addr, params + vunparams::kAddrLong, 16);
                address(u"Addr (long)", addr);
            }
            // The security fields and lengths that follow are traced for F_VUN_INIT only, not for
            // F_INITIALIZE_CONVERSATION.
            if (function != F_VUN_INIT) break;
            // The clamped length limits what is read, while the next line shows the length as
            // sent: a value of 40 prints at most 12 characters of the name but 40 as SecUsrLn.
            field12(u"Sec Usr", params + vunparams::kSecUsr,
                    clampedLength(params + vunparams::kSecUsrLen, 12));
            number(u"SecUsrLn", GwGetInt32(params + vunparams::kSecUsrLen));
            number(u"Sec Type", GwGetInt32(params + vunparams::kSecType));
            // One request can combine several steps, and the vector bits say which; a length is
            // printed only if its step is included.
            if (vector & F_V_SEND_DATA) number(u"Send Length", GwGetInt32(params + vunparams::kSendLength));
            if (vector & F_V_RECEIVE) number(u"Req Length", GwGetInt32(params + vunparams::kReqLength));
            break;
        case F_SEND_DATA:
        case F_ASEND_DATA:
            number(u"Send Length", GwGetInt32(h + appc::kSendLength));
            // For these functions the block is read as two 4-byte lengths, send then request, not
            // in the layout used for F_VUN_INIT. The header's own length is printed above, so Send
            // Length can appear twice.
            if (block && (vector & F_V_SEND_DATA)) number(u"Send Length", GwGetInt32(params));
            if (block && (vector & F_V_RECEIVE)) number(u"Req Length", GwGetInt32(params + 4));
            break;
        case F_RECEIVE:
        case F_ARECEIVE:
            number(u"Req Length", GwGetInt32(h + appc::kReqLength));
            break;
        case F_SET_TP_NAME:
        case F_SET_PARTNER_LU_NAME: {
            const bool tp = function == F_SET_TP_NAME;
            // Both functions keep the short name and its length at the same offsets, so only the
            // labels differ. The clamp turns a length of -3 into 0 and 20 into 8.
            field12(tp ? u"TP" : u"LU", h + appc::kNparams, clampedLength(h + appc::kNameLen, 8));
            number(tp ? u"TP len" : u"LU len", GwGetInt32(h + appc::kNameLen));
            if (block)
                wide(tp ? u"long TP" : u"long LU", params,
                     tp ? vunparams::kLongTpLen : vunparams::kLongLuLen);
            break;
        }
        case F_SET_SECURITY_USER_ID:
            field12(u"Sec Usr", h + appc::kNparams, clampedLength(h + appc::kSecUsrLen, 12));
            number(u"SecUsrLn", GwGetInt32(h + appc::kSecUsrLen));
            break;
        case F_SET_SECURITY_TYPE:
            number(u"Sec Type", GwGetInt32(h + appc::kNparams));
            break;
        case F_SET_CONVERSATION_TYPE:
            number(u"Conv Type", GwGetInt32(h + appc::kNparams));
            break;
        case F_VUN_SET_UID:
            number(u"new UID", GwGetInt16(h + appc::kNparams));
            number(u"new Mode", h[appc::kNewMode]);
            break;
        // F_SET_SECURITY_PASSWORD ends up here, which keeps the password out of the field trace; a
        // case added for it must not print that field.
        default:
            break;
    }
}

void HeaderTrace::reply(const unsigned char* h) const {
    VUN_UTF16 name[32];
    switch (h[appc::kFunction]) {
        case F_ACCEPT_CONVERSATION:
            // A reply to accept has the client info at an offset of its own, not at the one used
            // by requests.
            CpicSlotTrc(slot, 2, u">> %-12.12s: %-8.8s\n", u"Cli Info",
                        GwGetClientInfo(h[appc::kAcceptClientInfo]));
            receiveFields(h, u"Rec Ln");
            break;
        case F_RECEIVE:
        case F_ARECEIVE:
            receiveFields(h, u"Rec Ln");
            break;
        case F_SEND_DATA:
        case F_ASEND_DATA:
            named(u"Req to Send", GwGetInt32(h + appc::kReqToSend),
                  VUN_CMGETRTSSTR(GwGetInt32(h + appc::kReqToSend), name));
            break;
        case F_VUN_SEND:
            // Receive results are shown only if the vector says that the send was combined with a
            // receive.
            if (h[appc::kVector] & F_V_RECEIVE) receiveFields(h, u"Rec Length");
            break;
        default:
            break;
    }
}

}  // namespace

void STIAnalyzeAppcHdr(CONV_PROTO* slot, const unsigned char* header, const unsigned char* params,
                       int direction) {
    // Leaves before any decoding if the conversation's trace level is below 2. No length is passed
    // in, so the caller must supply a complete header.
    if (header == nullptr || slot == nullptr || slot->trace_level.load(std::memory_order_relaxed) < 2) return;
    HeaderTrace t{slot};
    const unsigned char* h = header;
    CpicSlotTrc(slot, 2, u"%s: analyze appc hdr\n", u"STIAnalyzeAppcHdr");
    t.text(u"reqtype", direction == 1 ? u"APPC_REQ" : u"APPC_RESPONSE");
    t.text(u"function", GwFuncName(h[appc::kFunction]));
    // Fields the header's version does not carry print as -1.
    const int length = GwHdrLen2(h[appc::kVersion]);
    // An index is read only if both of its bytes lie within the header length of this version.
    t.number(u"CommIdx", length >= appc::kCommIdx + 2 ? GwGetInt16(h + appc::kCommIdx) : -1);
    t.number(u"ConnIdx", length >= appc::kConnIdx + 2 ? GwGetInt16(h + appc::kConnIdx) : -1);
    t.number(u"Version", h[appc::kVersion]);
    t.number(u"Trace", h[appc::kTrace]);
    t.text(u"Protocol", GwConnProt(h[appc::kProtocol]));
    t.number(u"UID", GwGetInt16(h + appc::kUid));
    t.number(u"Mode", h[appc::kMode]);
    VUN_UTF16 name[32];
    t.named(u"VunRc", GwGetInt32(h + appc::kVunRc), VUN_CMGETVUNERRSTR(GwGetInt32(h + appc::kVunRc), name));
    t.named(u"AppcRc", GwGetInt32(h + appc::kAppcRc),
            VUN_CMGETCPICERRSTR(GwGetInt32(h + appc::kAppcRc), name));
    CpicSlotTrc(slot, 2, u">> %-12.12s: %8.8s\n", u"ConvId", wireText(h + appc::kConvId, appc::kConvIdLen));
    // One buffer serves all the bit lists below, since each line is written before the next list
    // is built.
    VUN_UTF16 bits[GW_BITS_TEXT_UNITS];
    unsigned char function = h[appc::kFunction];
    // The vector byte is shown for these three functions only.
    if (function == F_VUN_INIT || function == F_VUN_SEND || function == F_AVUN_SEND)
        t.text(u"Vector", GwGetVector(h[appc::kVector], bits));
    if (h[appc::kInfo]) t.text(u"Info", GwGetInfo(h[appc::kInfo], bits));
    if (h[appc::kInfo2]) t.text(u"Info2", GwGetInfo2(h[appc::kInfo2], bits));
    if (h[appc::kInfo3]) t.text(u"Info3", GwGetInfo3(h[appc::kInfo3], bits));
    if (h[appc::kInfo4]) t.text(u"Info4", GwGetInfo4(h[appc::kInfo4], bits));
    // Any direction other than 1 is treated as a response, matching the reqtype line above.
    if (direction == 1) {
        t.request(h, params);
    } else {
        t.reply(h);
    }
}
