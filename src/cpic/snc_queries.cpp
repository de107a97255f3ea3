// SNC queries of a conversation (mode, partner name, partner ACL key), the
// conversions between SNC names and ACL keys, and the own program name.
#include <algorithm>
#include <cstring>

#include "cpic/conversation.h"
#include "cpic/data_road.h"
#include "cpic/snc_protection.h"
#include "runtime/u16string.h"

using namespace cpicdata;

namespace {

// Answers questions about SNC by calling the table from CpicSncFuncs and copying the result into
// the caller's buffers. The conversation queries enter through QueryOpening, which finds the slot,
// and the name and key queries then pass NeedSession before they touch slot->snc_ctx. The two
// conversions have no conversation, so ConversionStart brings up the globals and the SNC layer for
// them, in that order. Results leave through CpicStoreRc, which is handed both the code and the
// caller's rc pointer. Failures with a slot are traced to that slot, the others to the process
// trace.
constexpr int kSncQueriesErrNameUnits = 64;
// Its address is the default for QueryOpening's second output, so a query with a single output
// passes the null check there. The value is not read.
constexpr char kNoSecond = 0;

// The opening the three conversation queries share: 0 with the slot, or the
// call's result (null id, unknown conversation, refused state, a null output;
// the key query has a second one, the key length).
bool QueryOpening(const unsigned char* conv_id, int func, const VUN_UTF16* fn, const void* out,
                  const VUN_UTF16* out_name, CONV_PROTO** slot, int* result, const void* out2 = &kNoSecond,
                  const VUN_UTF16* out2_name = nullptr) {
    // Checked ahead of the prologue, and reported without a slot because none can be looked up
    // yet.
    if (conv_id == nullptr) {
        Illegal(nullptr, __LINE__, fn, u"convid", u"<NULL>");
        *result = CM_PARAMETER_ERROR;
        return false;
    }
    // The prologue writes its own line for an unknown or refused conversation,
    // and the distributed-trace line for a known one.
    if (!STICpicProlog(conv_id, func, fn, slot, result)) return false;
    // The outputs are checked after the prologue, so an unknown conversation is reported in
    // preference to a null output, and the message can go to the slot's own trace. When both
    // outputs are null, the first one is named.
    if (out == nullptr || out2 == nullptr) {
        Illegal(*slot, __LINE__, fn, out == nullptr ? out_name : out2_name, u"<NULL>");
        *result = CM_PARAMETER_ERROR;
        return false;
    }
    CpicSlotTrc(*slot, 2, u"************ %s ************\n", fn);
    CpicSlotTrc(*slot, 2, u"%s: conversation_ID: %.8s\n", fn, CpicIdText(conv_id));
    return true;
}

// Name and key queries need a session: 0, or 27, or 20 with 765 or 764.
int NeedSession(CONV_PROTO* slot, const unsigned char* conv_id, int line) {
    // Fetched ahead of the session checks because the message for disabled SNC carries the
    // program's own name.
    CPIC_GLOB* glob = STIGetGlob();
    if (glob == nullptr) return CM_RESOURCE_FAILURE_RETRY;
    // The order separates two cases: a conversation that does not run SNC gets C_SNC_DISABLED,
    // while one that does but holds no session yet gets C_SNC_INV_HANDLE. Both end in the shared
    // trace and return below; the caller passes its own line so that the record points at the
    // query.
    if (slot->snc_active != 1) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, line, C_SNC_DISABLED, nullptr, 0,
                     CpicIdText(conv_id), glob->own_name);
    } else if (slot->snc_ctx == nullptr) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, line, C_SNC_INV_HANDLE, nullptr, 0,
                     CpicIdText(conv_id));
    } else {
        return CM_OK;
    }
    TraceErr(slot);
    return CM_PRODUCT_SPECIFIC_ERROR;
}

// An SNC failure of a call without a conversation: its line in the CPI-C
// trace, the SNC error recorded when asked.
int SncCallFailed(int line, const VUN_UTF16* fn, const VUN_UTF16* step, int snc_rc, bool record) {
    // The name is built in a buffer of this call, so threads failing at the same time do not share
    // it. A null result is traced as a question mark.
    VUN_UTF16 name[kSncQueriesErrNameUnits];
    const VUN_UTF16* text = CpicSncFuncs()->ErrorNameU_r(snc_rc, name, kSncQueriesErrNameUnits);
    CpicTrcErrAt(kCpicEngineModule, line, u"%s: %s (%s)", fn, step, text != nullptr ? text : u"?");
    // The SNC layer's error is set under snc_cs. Without record the failure leaves just the trace
    // line, as VUN_CMACLKEYTONAME asks for.
    if (record) {
        ThrCSLock(&snc_cs);
        CpicSncFuncs()->ErrSet(snc_rc);
        ThrCSUnlock(&snc_cs);
    }
    return CM_PRODUCT_SPECIFIC_ERROR;
}

// The globals and the SNC layer for a conversion: 0, or the failure's code.
int ConversionStart(const VUN_UTF16* lib, const VUN_UTF16* fn) {
    // A conversion may be the first call into the library, so the globals are set up here if
    // nothing has done so. The trace stream is handed over before CpicSncStart, so that the start
    // itself can already be traced there.
    if (cpic_initialized.load() == 0) {
        int rc = 0;
        if (STInitGlobals(&rc, 0, nullptr, 0) != CM_OK) return rc;
        CpicSncSetTrace(cpic_tf.load());
    }
    unsigned char available = 0;
    // An empty library name is turned into null and so is not handed over at all. As the first
    // start of the process holds, a different lib in a later conversion does not load another
    // library.
    int snc_rc = CpicSncStart(lib != nullptr && lib[0] != 0 ? lib : nullptr, 0, &available);
    if (snc_rc != 0) return SncCallFailed(__LINE__, fn, u"SncInit", snc_rc, true);
    // A start can succeed and still find no security mechanism. That is an error of this library
    // rather than of the SNC layer, so it is recorded with CpicErrSetAt and does not go through
    // SncCallFailed.
    if (available == 0) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_SNC_NOT_AVAILABLE, nullptr, 0, fn);
        CpicTrcErrInfo();
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    return CM_OK;
}

}  // namespace

// A conversation without SNC is a valid answer here, so NeedSession is not called: *mode becomes 0
// and the call succeeds.
int VUN_CMSNCMODE(const unsigned char* conv_id, unsigned char* mode, int* rc) {
    static const VUN_UTF16 fn[] = u"VUN_CMSNCMODE";
    CONV_PROTO* slot = nullptr;
    int result = 0;
    if (!QueryOpening(conv_id, CPIC_F_SNCMODE, fn, mode, u"snc_mode", &slot, &result))
        return CpicStoreRc(result, rc);
    *mode = SncOn(slot) ? 1 : 0;
    CpicSlotTrc(slot, 2, *mode ? u"%s: snc mode : ON\n" : u"%s: snc mode : OFF\n", fn);
    CpicSlotTrc(slot, 2, u"%s: ok\n", fn);
    return CpicStoreRc(CM_OK, rc);
}

// length counts VUN_UTF16 units and includes the terminator. The name is copied whole or not at
// all; on failure the caller's buffer stays as it was.
int VUN_CMSNCNAME(const unsigned char* conv_id, VUN_UTF16* name, int length, int* rc) {
    static const VUN_UTF16 fn[] = u"VUN_CMSNCNAME";
    CONV_PROTO* slot = nullptr;
    int result = 0;
    if (!QueryOpening(conv_id, CPIC_F_SNCNAME, fn, name, u"sncname", &slot, &result))
        return CpicStoreRc(result, rc);
    result = NeedSession(slot, conv_id, __LINE__);
    if (result != CM_OK) return CpicStoreRc(result, rc);
    const VUN_UTF16* peer = nullptr;
    int snc_rc = CpicSncFuncs()->GetPeerNameU(slot->snc_ctx, &peer);
    // Success without a name is treated as a failure too. It has no SNC code of its own, so
    // SNCERR_INTERNAL stands for it.
    if (snc_rc != 0 || peer == nullptr) {
        CpicSncFailed({slot->trace_file.load(), slot->trace_level.load()}, __LINE__, fn, u"SncGetPeerName",
                      snc_rc != 0 ? snc_rc : SNCERR_INTERNAL);
        return CpicStoreRc(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    const int n = static_cast<int>(strlenU16(peer));
    // Equality is refused because the terminator needs a unit: a name of 10 units fails with
    // length 10 and fits with length 11, where 11 units are copied.
    if (length <= n) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_AREA_TOO_SMALL, nullptr, 0, u"sncname",
                     fn, length, n);
        TraceErr(slot);
        return CpicStoreRc(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    std::memcpy(name, peer, size_t(n + 1) * sizeof(VUN_UTF16));
    CpicSlotTrc(slot, 2, u"%s: SNC Name = %s\n", fn, name);
    CpicSlotTrc(slot, 2, u"%s: ok\n", fn);
    return CpicStoreRc(CM_OK, rc);
}

// length and *key_length count bytes. The SNC layer gets key_length directly, so when the buffer
// is too small *key_length already holds the size that the key needs.
int VUN_CMACLKEY(const unsigned char* conv_id, unsigned char* key, int length, int* key_length, int* rc) {
    static const VUN_UTF16 fn[] = u"VUN_CMACLKEY";
    CONV_PROTO* slot = nullptr;
    int result = 0;
    if (!QueryOpening(conv_id, CPIC_F_ACLKEY, fn, key, u"aclkey", &slot, &result, key_length, u"retlen"))
        return CpicStoreRc(result, rc);
    result = NeedSession(slot, conv_id, __LINE__);
    if (result != CM_OK) return CpicStoreRc(result, rc);
    const unsigned char* peer_key = nullptr;
    int snc_rc = CpicSncFuncs()->GetPeerAclKey(slot->snc_ctx, &peer_key, key_length);
    // An empty key may come with a null pointer; a null pointer with a positive length, or a
    // negative length, counts as SNCERR_INTERNAL. Ruling out negative lengths here keeps the
    // size_t conversion in the copy below from becoming huge.
    if (snc_rc != 0 || (peer_key == nullptr && *key_length > 0) || *key_length < 0) {
        CpicSncFailed({slot->trace_file.load(), slot->trace_level.load()}, __LINE__, fn, u"SncGetPeerAclKey",
                      snc_rc != 0 ? snc_rc : SNCERR_INTERNAL);
        return CpicStoreRc(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    // A key has no terminator, so an exact fit is accepted: 24 bytes go into a length of 24.
    if (length < *key_length) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_AREA_TOO_SMALL, nullptr, 0, u"aclkey",
                     fn, length, *key_length);
        TraceErr(slot);
        return CpicStoreRc(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    // Skipped for an empty key, whose pointer may be null.
    if (*key_length > 0) std::memcpy(key, peer_key, size_t(*key_length));
    CpicSlotTrc(slot, 2, u"%s: Aclkey len = %d\n", fn, *key_length);
    CpicSlotTrc(slot, 2, u"%s: ok\n", fn);
    return CpicStoreRc(CM_OK, rc);
}

int VUN_CMNAMETOACLKEY(const VUN_UTF16* lib, const VUN_UTF16* name, unsigned char* key, int length,
                       int* key_length, int* rc) {
    static const VUN_UTF16 fn[] = u"VUN_CMNAMETOACLKEY";
    CpicTrcInit(1, 0, 0, 1, fn);
    CpicTrc(2, u"********* %s *********\n", fn);
    // The first missing argument in the order key, key_length, name is the one reported, even if
    // several are null.
    const VUN_UTF16* missing = key == nullptr          ? u"aclkey"
                               : key_length == nullptr ? u"retlen"
                               : name == nullptr       ? u"sncname"
                                                       : nullptr;
    if (missing != nullptr) {
        Illegal(nullptr, __LINE__, fn, missing, u"<NULL>");
        return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    }
    int result = ConversionStart(lib, fn);
    if (result != CM_OK) return CpicStoreRc(result, rc);
    // The length is received in a local, so *key_length changes just on success.
    int n = 0;
    // A negative length is passed as 0: -5 becomes a buffer without room, and the SNC layer
    // decides what to answer.
    int snc_rc = CpicSncFuncs()->NameToAclKeyU_r(name, key, std::max(length, 0), &n);
    if (snc_rc != 0) return CpicStoreRc(SncCallFailed(__LINE__, fn, u"SncNameToAclKeyU_r", snc_rc, true), rc);
    *key_length = n;
    CpicTrc(2, u"%s: SNC Name   = %s\n", fn, name);
    CpicTrc(2, u"%s: Aclkey len = %d\n", fn, n);
    CpicTrc(2, u"%s: ok\n", fn);
    return CpicStoreRc(CM_OK, rc);
}

// The reverse of VUN_CMNAMETOACLKEY. The SNC layer writes straight into name, with length clamped
// to 0 or above, and a failure is traced without being recorded as an SNC error.
int VUN_CMACLKEYTONAME(const VUN_UTF16* lib, const unsigned char* key, int key_length, VUN_UTF16* name,
                       int length, int* rc) {
    static const VUN_UTF16 fn[] = u"VUN_CMACLKEYTONAME";
    CpicTrcInit(1, 0, 0, 1, fn);
    if (STIGetGlob() == nullptr) return CpicStoreRc(CM_RESOURCE_FAILURE_RETRY, rc);
    if (key == nullptr || name == nullptr) {
        Illegal(nullptr, __LINE__, fn, key == nullptr ? u"aclkey" : u"sncname", u"<NULL>");
        return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    }
    CpicTrc(2, u"********* %s *********\n", fn);
    int result = ConversionStart(lib, fn);
    if (result != CM_OK) return CpicStoreRc(result, rc);
    int snc_rc = CpicSncFuncs()->AclKeyToNameU_r(key, key_length, name, std::max(length, 0));
    if (snc_rc != 0)
        return CpicStoreRc(SncCallFailed(__LINE__, fn, u"SncAclKeyToNameU_r", snc_rc, false), rc);
    CpicTrc(2, u"%s: SNC Name = %s\n", fn, name);
    CpicTrc(2, u"%s: Aclkey len = %d\n", fn, key_length);
    CpicTrc(2, u"%s: ok\n", fn);
    return CpicStoreRc(CM_OK, rc);
}

// *length goes in as the room in units, terminator included, and comes out as the units written
// without it. A name that does not fit is cut and the call still returns CM_OK.
int VUN_CMGETOWNNAME(VUN_UTF16* name, int* length, int* rc) {
    static const VUN_UTF16 fn[] = u"VUN_CMGETOWNNAME";
    CPIC_GLOB* glob = STIGetGlob();
    if (glob == nullptr) return CpicStoreRc(CM_RESOURCE_FAILURE_RETRY, rc);
    // The default is filled in before the arguments are checked, so it stays in the globals even
    // if this call is then refused. sizeof covers the terminator, which strlenU16 needs on the
    // next line.
    if (glob->own_name_length < 1) {
        static const VUN_UTF16 kDefault[] = u"ZADOVED";
        std::memcpy(glob->own_name, kDefault, sizeof kDefault);
        glob->own_name_length = static_cast<int>(strlenU16(glob->own_name));
    }
    if (name == nullptr || length == nullptr) {
        Illegal(nullptr, __LINE__, fn, name == nullptr ? u"own_name" : u"own_name_length", u"<NULL>");
        return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    }
    // Room for at least the terminator.
    if (*length < 1) {
        IllegalInt(nullptr, __LINE__, fn, u"own_name_length", *length);
        return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    }
    // The trace library must be up before the CpicTrc lines below; if it does not start, stderr is
    // the place left for the message.
    if (CTrcInitLib() != 0) {
        fprintfU16(stderr, u"%s: CTrcInitLib() failed\n", fn);
        return CM_UNSUCCESSFUL;
    }
    CpicTrc(2, u"********* %s *********\n", fn);
    CpicTrc(2, u"%s: my own name: %s (length=%d)\n", fn, glob->own_name, glob->own_name_length);
    // One unit is held back for the terminator. With the default of 7 units and *length 5, n is 4,
    // the caller gets ZADO and *length becomes 4; with *length 1 the result is an empty string.
    const int n = std::min(glob->own_name_length, *length - 1);
    std::memcpy(name, glob->own_name, size_t(n) * sizeof(VUN_UTF16));
    name[n] = 0;
    *length = n;
    return CpicStoreRc(CM_OK, rc);
}
