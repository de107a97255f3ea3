// Characteristics of an existing conversation: the set calls, each one
// message the gateway applies without answering; the extract of the
// partner's TP name and the synchronisation, each with its reply; the
// process's own TP name.
#include <string.h>

#include <algorithm>
#include <cstring>

#include "cpic/conversation_data.h"
#include "cpic/data_road.h"
#include "runtime/netfield.h"
#include "runtime/u16string.h"

using namespace cpicdata;

namespace {

// Limits on the caller's lengths, in UTF-16 units. The LU name, password and user ID limits are
// also field widths in bytes, so a name within its limit can still be too long once converted: 12
// units of two-byte characters need 24 bytes.
constexpr int kMaxTpName = 64;
constexpr int kMaxLuName = 128;
constexpr int kMaxPassword = 8;
constexpr int kMaxUserId = 12;

// units of src as UTF-8 into a blank-padded field of width bytes.
int NetField(unsigned char* field, int width, const VUN_UTF16* src, int units) {
    // Fills the whole field whatever happens: "ABC" in a field of 8 gives 3 bytes and 5 blanks.
    // The conversion's code goes back to the caller, who decides whether it matters.
    int written = 0;
    int rc = UtilCpyUcToNet(reinterpret_cast<char*>(field), &written, width, src, units, false, false);
    // Code 32 means the text was cut at the width, and the part that fits is kept. After another
    // error the field becomes all blanks.
    if (rc != 0 && rc != 32) written = 0;
    // Keeps the blank fill inside the field whatever count the conversion reported.
    written = std::clamp(written, 0, width);
    std::memset(field + written, ' ', size_t(width - written));
    return rc;
}

// The line comes from the caller, so the error record points at the failing call and not at this
// helper.
void FieldError(CONV_PROTO* slot, int line, const VUN_UTF16* field, int code) {
    CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, line, C_NET_CONV_ERROR, nullptr, 0, field, code);
    TraceErr(slot);
}

// A length above its limit or below 0: 769 naming it.
bool LengthOk(CONV_PROTO* slot, int line, const VUN_UTF16* fn, const VUN_UTF16* param, int length, int max) {
    if (length < 0) {
        IllegalInt(slot, line, fn, param, length);
        return false;
    }
    if (length > max) {
        // 65 units for a TP name reads "65 (max: 64)". Two int values and the fixed text take at
        // most 30 units, so 40 are enough.
        VUN_UTF16 text[40];
        snprintf_sU16(text, 40, u"%d (max: %d)", length, max);
        Illegal(slot, line, fn, param, text);
        return false;
    }
    return true;
}

void BannerCharacteristics(CONV_PROTO* slot, const VUN_UTF16* fn, const unsigned char* conv_id) {
    CpicSlotTrc(slot, 2, u"*************** %s ***************\n", fn);
    CpicSlotTrc(slot, 2, u"%s: conversation_ID: %.8s\n", fn, CpicIdText(conv_id));
}

// Writes a set call's message; a failed write ends the conversation.
int SendSet(CONV_PROTO* slot, unsigned char* header, int total, const VUN_UTF16* fn) {
    // total is header plus parameter block. When it is just the header length there is no block,
    // and null is passed for it.
    const unsigned char* params = total > appc::kLen ? header + appc::kLen : nullptr;
    if (STIAsSendToGw(slot, header, params, slot->hdr_version, slot->hdr_len, total) != 0) {
        STIDEAL(slot);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    CpicSlotTrc(slot, 2, u"%s: ok\n", fn);
    return CM_OK;
}

// The prologue and the pointer tests of a set call.
bool SetProlog(const unsigned char* conv_id, int func, const VUN_UTF16* fn, CONV_PROTO** slot, int* result,
               const void* value, const VUN_UTF16* value_name, const int* length,
               const VUN_UTF16* length_name) {
    // The prologue has to come first: the errors below are recorded on the slot it finds. On false
    // the caller returns *result and does not touch the slot.
    if (!STICpicProlog(conv_id, func, fn, slot, result)) return false;
    // The length pointer is tested only when length_name is given; calls with a plain number pass
    // null for both. If value and length are both null, the value is the one named.
    if (value == nullptr || (length_name != nullptr && length == nullptr)) {
        Illegal(*slot, __LINE__, fn, value == nullptr ? value_name : length_name, u"<NULL>");
        *result = CM_PARAMETER_ERROR;
        return false;
    }
    BannerCharacteristics(*slot, fn, conv_id);
    return true;
}

// A header-only request with its reply (extract, sync): the request unless
// the call repeats one that timed out, then the read of at most capacity
// data bytes. 0 with the reply in the slot's header area, a CPI-C code
// otherwise.
int Exchange(CONV_PROTO* slot, unsigned char function, int func, const VUN_UTF16* fn, int capacity,
             int* received, int* cpic_rc) {
    // A repeat sends nothing, since its request is already out. It also relies on the buffer the
    // first attempt allocated.
    if (slot->timeout_count != 0) {
        CpicSlotTrc(slot, 2, u"%s after timeout\n", fn);
    } else {
        if (!STIAllocBuffer(slot)) return CM_RESOURCE_FAILURE_NO_RETRY;
        unsigned char* request = slot->buffer + kHeaderAt;
        FillRequest(slot, request, function);
        request[appc::kInfo] = SYNC_CPIC_FUNCTION;
        if (STIAsSendToGw(slot, request, nullptr, slot->hdr_version, slot->hdr_len, appc::kLen) != 0) {
            STIDEAL(slot);
            return CM_PRODUCT_SPECIFIC_ERROR;
        }
    }
    // Data, when asked for, stay right behind the header.
    unsigned char* header = slot->buffer + kHeaderAt;
    int rc = STIAsRcvFromGw(slot, header, capacity > 0 ? header + slot->hdr_len : nullptr, capacity, received,
                            ReplyTimeout(slot), nullptr, cpic_rc);
    // Records func as the interrupted call, so that the state check of the next call admits its
    // repeat.
    if (rc == -3) return TimedOut(slot, func, fn);
    if (rc != 0) return ReadFailed(slot);
    // Reached only with a complete reply, which ends an earlier time-out. cpic_rc is not judged
    // here: CM_OK means only that a reply was read, and the caller must still test cpic_rc.
    slot->timeout_count = 0;
    slot->interrupted_func = 0;
    slot->async_count = 0;
    return CM_OK;
}

}  // namespace

// Puts the name into the message twice: its start in the 8-byte header field and the long form in
// the block behind the header. The message is built on the stack, so this call needs no
// conversation buffer and leaves its contents alone.
int STSTPN(const unsigned char* conv_id, const VUN_UTF16* tp_name, const int* tp_name_length,
           int* return_code) {
    static const VUN_UTF16 fn[] = u"STSTPN";
    CONV_PROTO* slot = nullptr;
    int result = 0;
    if (!SetProlog(conv_id, 17, fn, &slot, &result, tp_name, u"tpname", tp_name_length, u"namelen"))
        return CpicStoreRc(result, return_code);
    const int length = *tp_name_length;
    if (!LengthOk(slot, __LINE__, fn, u"tp_name_length", length, kMaxTpName))
        return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
    // Width and precision both come from the length, so the trace does not depend on a terminator.
    CpicSlotTrc(slot, 2, u"%s: tpname: %*.*s\n", fn, length, length, tp_name);
    // A message area of its own: room for a longer header version, header, block.
    unsigned char area[kHeaderAt + appc::kLen + vunparams::kLen] = {};
    unsigned char* header = area + kHeaderAt;
    FillRequest(slot, header, F_SET_TP_NAME);
    header[appc::kInfo] = WITH_GW_VUN_PARAMS_HDR;
    GwPutInt16(header + appc::kParamsLen, vunparams::kLongTpBlockLen);
    const int n = int(strnlenU16(tp_name, kMaxTpName + 1));
    // The result is ignored on purpose: this field holds just the first 8 bytes, and a cut here is
    // normal for longer names. Only the long form below decides whether the name is accepted.
    NetField(header + appc::kNparams, 8, tp_name, std::min(n, 8));
    int rc = NetField(header + appc::kLen, vunparams::kLongTpBlockLen, tp_name, std::min(n, kMaxTpName));
    // A cut counts as an error here too, because a shortened name would address another program.
    // Nothing has been sent yet, so the conversation stays usable.
    if (rc != 0) {
        FieldError(slot, __LINE__, u"vun_params->long_TP_name", rc);
        return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
    }
    GwPutInt32(header + appc::kNameLen, length);
    return CpicStoreRc(SendSet(slot, header, appc::kLen + vunparams::kLongTpBlockLen, fn), return_code);
}

// Same double form as STSTPN, but built in the conversation buffer, with up to 128 units in the
// block.
int STSPLN(const unsigned char* conv_id, const VUN_UTF16* lu_name, const int* lu_name_length,
           int* return_code) {
    static const VUN_UTF16 fn[] = u"STSPLN";
    CONV_PROTO* slot = nullptr;
    int result = 0;
    if (!SetProlog(conv_id, 19, fn, &slot, &result, lu_name, u"luname", lu_name_length, u"namelen"))
        return CpicStoreRc(result, return_code);
    const int length = *lu_name_length;
    if (!LengthOk(slot, __LINE__, fn, u"lu_name_length", length, kMaxLuName))
        return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
    CpicSlotTrc(slot, 2, u"%s: partner luname: %*.*s\n", fn, length, length, lu_name);
    if (!STIAllocBuffer(slot)) return CpicStoreRc(CM_RESOURCE_FAILURE_NO_RETRY, return_code);
    unsigned char* header = slot->buffer + kHeaderAt;
    FillRequest(slot, header, F_SET_PARTNER_LU_NAME);
    // The buffer still holds what earlier messages left there. Zeroing the block keeps those bytes
    // from going out behind the name.
    std::memset(header + appc::kLen, 0, vunparams::kLen);
    header[appc::kInfo] = WITH_GW_VUN_PARAMS_HDR;
    // Marks the block as carrying the long LU name; kParamsLen gives its size.
    header[appc::kInfo2] = WITH_LONG_LU_NAME;
    GwPutInt16(header + appc::kParamsLen, vunparams::kLongLuBlockLen);
    NetField(header + appc::kNparams, 8, lu_name, std::min(length, 8));
    int rc = NetField(header + appc::kLen, kMaxLuName, lu_name, length);
    // Names that pass the length test can still fail here, as 128 units may need more than 128
    // bytes in UTF-8.
    if (rc != 0) {
        FieldError(slot, __LINE__, u"vun_params->vun_cmspln.long_LU_name", rc);
        return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
    }
    GwPutInt32(header + appc::kNameLen, length);
    return CpicStoreRc(SendSet(slot, header, appc::kLen + vunparams::kLongLuBlockLen, fn), return_code);
}

// Does its own send in place of SendSet, because the buffer must be wiped between the write and a
// possible STIDEAL. The password itself is not traced, unlike the names and the user ID in the
// other set calls.
int STSCSP(const unsigned char* conv_id, const VUN_UTF16* password, const int* password_length,
           int* return_code) {
    static const VUN_UTF16 fn[] = u"STSCSP";
    CONV_PROTO* slot = nullptr;
    int result = 0;
    if (!SetProlog(conv_id, 21, fn, &slot, &result, password, u"password", password_length, u"passwordlen"))
        return CpicStoreRc(result, return_code);
    const int length = *password_length;
    if (!LengthOk(slot, __LINE__, fn, u"security_password_length", length, kMaxPassword))
        return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
    if (!STIAllocBuffer(slot)) return CpicStoreRc(CM_RESOURCE_FAILURE_NO_RETRY, return_code);
    unsigned char* header = slot->buffer + kHeaderAt;
    FillRequest(slot, header, F_SET_SECURITY_PASSWORD);
    int rc = NetField(header + appc::kNparams, kMaxPassword, password, length);
    if (rc != 0) {
        // A failed conversion may already have put part of the password into the field, so this
        // exit wipes the buffer as well.
        explicit_bzero(slot->buffer, kDataAt);
        FieldError(slot, __LINE__, u"appc_hdr->nparams.cmscsp.security_password", rc);
        return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
    }
    GwPutInt32(header + appc::kNameLen, length);
    // The outcome is kept in a variable so that the wipe runs after success and failure alike, and
    // before STIDEAL ends the conversation and the buffer can no longer be counted on.
    const bool released =
        STIAsSendToGw(slot, header, nullptr, slot->hdr_version, slot->hdr_len, appc::kLen) != 0;
    // The clear password stays no longer than its write: a header converted
    // to an older version may have moved it into the reserve in front.
    explicit_bzero(slot->buffer, kDataAt);
    if (released) {
        STIDEAL(slot);
        return CpicStoreRc(CM_PRODUCT_SPECIFIC_ERROR, return_code);
    }
    CpicSlotTrc(slot, 2, u"%s: ok\n", fn);
    return CpicStoreRc(CM_OK, return_code);
}

// The user ID fits in the header, so no block follows. Its length goes into kSecUsrLen, not into
// kNameLen as with the names and the password.
int STSCSU(const unsigned char* conv_id, const VUN_UTF16* user_id, const int* user_id_length,
           int* return_code) {
    static const VUN_UTF16 fn[] = u"STSCSU";
    CONV_PROTO* slot = nullptr;
    int result = 0;
    if (!SetProlog(conv_id, 23, fn, &slot, &result, user_id, u"user", user_id_length, u"userlen"))
        return CpicStoreRc(result, return_code);
    const int length = *user_id_length;
    if (!LengthOk(slot, __LINE__, fn, u"security_user_ID_length", length, kMaxUserId))
        return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
    CpicSlotTrc(slot, 2, u"%s: userid: %*.*s\n", fn, length, length, user_id);
    if (!STIAllocBuffer(slot)) return CpicStoreRc(CM_RESOURCE_FAILURE_NO_RETRY, return_code);
    unsigned char* header = slot->buffer + kHeaderAt;
    FillRequest(slot, header, F_SET_SECURITY_USER_ID);
    int rc = NetField(header + appc::kNparams, kMaxUserId, user_id, length);
    // Nothing has been sent at this point: the call is refused and the conversation goes on.
    if (rc != 0) {
        FieldError(slot, __LINE__, u"appc_hdr->nparams.cmscsu.security_user_ID", rc);
        return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
    }
    GwPutInt32(header + appc::kSecUsrLen, length);
    return CpicStoreRc(SendSet(slot, header, appc::kLen, fn), return_code);
}

namespace {

// STSCST and STSCT: a small number at header bytes 48..51.
int SetNumber(const unsigned char* conv_id, int func, const VUN_UTF16* fn, const int* value,
              const VUN_UTF16* pointer_name, const VUN_UTF16* value_name, unsigned int max,
              unsigned char function, int* return_code) {
    CONV_PROTO* slot = nullptr;
    int result = 0;
    if (!SetProlog(conv_id, func, fn, &slot, &result, value, pointer_name, nullptr, nullptr))
        return CpicStoreRc(result, return_code);
    // The cast turns negative values into large ones, so one comparison covers both ends: -1
    // becomes 4294967295 and is refused like 3 when max is 2.
    if (static_cast<unsigned int>(*value) > max) {
        IllegalInt(slot, __LINE__, fn, value_name, *value);
        return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
    }
    if (!STIAllocBuffer(slot)) return CpicStoreRc(CM_RESOURCE_FAILURE_NO_RETRY, return_code);
    unsigned char* header = slot->buffer + kHeaderAt;
    FillRequest(slot, header, function);
    GwPutInt32(header + appc::kNparams, *value);
    return CpicStoreRc(SendSet(slot, header, appc::kLen, fn), return_code);
}

}  // namespace

// Accepts 0 to 2.
int STSCST(const unsigned char* conv_id, const int* security_type, int* return_code) {
    return SetNumber(conv_id, 25, u"STSCST", security_type, u"sectype", u"security_type", 2,
                     F_SET_SECURITY_TYPE, return_code);
}

// Accepts 0 and 1.
int STSCT(const unsigned char* conv_id, const int* conversation_type, int* return_code) {
    return SetNumber(conv_id, 48, u"STSCT", conversation_type, u"conv_type", u"conversation_type", 1,
                     F_SET_CONVERSATION_TYPE, return_code);
}

// CPIC_F_CMSRT is one of the functions the state check lets through, so this call is accepted even
// while another one is interrupted.
int STSRT(const unsigned char* conv_id, const int* receive_type, int* return_code) {
    static const VUN_UTF16 fn[] = u"STSRT";
    CONV_PROTO* slot = nullptr;
    int result = 0;
    if (!SetProlog(conv_id, CPIC_F_CMSRT, fn, &slot, &result, receive_type, u"rcvtype", nullptr, nullptr))
        return CpicStoreRc(result, return_code);
    // As in SetNumber, the cast makes a negative value fail the same test.
    if (static_cast<unsigned int>(*receive_type) > 1) {
        IllegalInt(slot, __LINE__, fn, u"receive_type", *receive_type);
        return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
    }
    CpicSlotTrc(slot, 2, u"%s: ok\n", fn);
    return CpicStoreRc(CM_OK, return_code);
}

// Sends the extract, or after a time-out only reads on, then converts the name behind the reply
// header into the caller's buffer, which must have room for 64 units. *tp_name_length is 0 unless
// a name was converted.
int STETPN(const unsigned char* conv_id, VUN_UTF16* tp_name, int* tp_name_length, int* return_code) {
    static const VUN_UTF16 fn[] = u"STETPN";
    constexpr int kFunc = 35;
    CONV_PROTO* slot = nullptr;
    int result = 0;
    if (!STICpicProlog(conv_id, kFunc, fn, &slot, &result)) return CpicStoreRc(result, return_code);
    if (tp_name == nullptr || tp_name_length == nullptr) {
        Illegal(slot, __LINE__, fn, tp_name == nullptr ? u"tpname" : u"namelen", u"<NULL>");
        return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
    }
    if (STIGetGlob() == nullptr) {
        TraceErr(slot);
        return CpicStoreRc(CM_RESOURCE_FAILURE_RETRY, return_code);
    }
    BannerCharacteristics(slot, fn, conv_id);
    *tp_name_length = 0;
    int received = 0, cpic_rc = 0;
    // A timed-out extract is recorded as itself, so that no other call
    // takes its reply.
    int rc = Exchange(slot, F_EXTRACT_TP_NAME, kFunc, fn, kMaxData, &received, &cpic_rc);
    // After a time-out the caller repeats this same call; the length has already been set to 0.
    if (rc != CM_OK) return CpicStoreRc(rc, return_code);
    unsigned char* header = slot->buffer + kHeaderAt;
    TakeConnIdx(slot, header, fn);
    // received counts the header too, so this is the number of data bytes that really arrived.
    // With none, the name is left unwritten.
    const int behind = received - slot->hdr_len;
    if (behind > 0) {
        // The length in the reply is held to what arrived: a stated 200 with 40 bytes behind the
        // header gives 40, and a negative one gives 0.
        const int count = std::clamp(GwGetInt32(header + appc::kNparams), 0, behind);
        int units = 0;
        int crc = UtilCpyNetToUc(tp_name, &units, kMaxTpName,
                                 reinterpret_cast<const char*>(header) + slot->hdr_len, count, false, false);
        // A name longer than the caller's 64 units is cut there.
        if (crc != 0 && crc != 32) {
            FieldError(slot, __LINE__, u"TP_name", crc);
            // The reply has been consumed, so a repeat could not read the name again; the
            // conversation is ended.
            STIDEAL(slot);
            return CpicStoreRc(CM_PRODUCT_SPECIFIC_ERROR, return_code);
        }
        *tp_name_length = units;
        CpicSlotTrc(slot, 2, u"TP_Name: >%*.*s<\n", units, units, tp_name);
    }
    // Tested after the name is stored, so the caller receives a name that came with the closing
    // reply. A code that does not end the conversation is answered with CM_OK.
    if (EndsConversation(cpic_rc)) {
        STIDEAL(slot);
        return CpicStoreRc(cpic_rc, return_code);
    }
    CpicSlotTrc(slot, 2, u"%s: ok\n", fn);
    return CpicStoreRc(CM_OK, return_code);
}

// A header-only exchange. While it is interrupted, the state check admits a send besides the
// repeat, deallocate and cancel.
int STSYNC(const unsigned char* conv_id, int* return_code) {
    static const VUN_UTF16 fn[] = u"STSYNC";
    CONV_PROTO* slot = nullptr;
    int result = 0;
    if (!STICpicProlog(conv_id, CPIC_F_VUN_SYNC, fn, &slot, &result)) return CpicStoreRc(result, return_code);
    if (STIGetGlob() == nullptr) {
        TraceErr(slot);
        return CpicStoreRc(CM_RESOURCE_FAILURE_RETRY, return_code);
    }
    BannerCharacteristics(slot, fn, conv_id);
    int received = 0, cpic_rc = 0;
    // Capacity 0: no data area is passed, and only the reply's code is of interest.
    int rc = Exchange(slot, F_VUN_SYNC, CPIC_F_VUN_SYNC, fn, 0, &received, &cpic_rc);
    if (rc != CM_OK) return CpicStoreRc(rc, return_code);
    if (EndsConversation(cpic_rc)) {
        STIDEAL(slot);
        return CpicStoreRc(cpic_rc, return_code);
    }
    CpicSlotTrc(slot, 2, u"%s: ok\n", fn);
    // Hands back the gateway's code even when it is not zero but leaves the conversation open,
    // where STETPN would answer CM_OK.
    return CpicStoreRc(cpic_rc, return_code);
}

// Works on the process and not on a conversation, so there is no prologue: no id lookup, state
// check or clearing of the error record. The helpers get a null slot, and tracing goes through
// CpicTrc.
int STSLTP(const VUN_UTF16* tp_name, const int* tp_name_length, int* return_code) {
    static const VUN_UTF16 fn[] = u"STSLTP";
    if (tp_name == nullptr || tp_name_length == nullptr) {
        Illegal(nullptr, __LINE__, fn, tp_name == nullptr ? u"tpname" : u"namelen", u"<NULL>");
        return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
    }
    CpicTrc(2, u"*************** %s ***************\n", fn);
    // The name is set only after this test, so a refused length leaves the current one in place.
    if (!LengthOk(nullptr, __LINE__, fn, u"TP_name_length", *tp_name_length, kMaxTpName))
        return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
    CpicSetTpName(tp_name, *tp_name_length);
    CpicTrc(2, u"%s: ok\n", fn);
    return CpicStoreRc(CM_OK, return_code);
}
