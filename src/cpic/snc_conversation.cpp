// SNC protection of conversations: the settings of a conversation, the start
// of the SNC layer, one session per conversation, the context establishment
// in gateway messages of their own, the wrap and unwrap of data and the end
// of the session.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "cpic/conversation.h"
#include "cpic/data_road.h"
#include "cpic/snc_protection.h"
#include "runtime/u16string.h"

using namespace cpicdata;

// Turns to 1 after a successful Init, and nothing here sets it back. It is stored with release
// order behind snc_available, so a thread that sees 1 also sees that value.
std::atomic<int> cpic_snc_initialized{0};

namespace {

constexpr int kSncTextUnits = 257;  // a name field with its terminator
constexpr int kSncEnabled = 1;
constexpr int kSncDisabled = 2;
constexpr int kHandshakeBlock = 8;
// The largest answer a handshake message asks for: the slot's receive area.
constexpr int kHandshakeAnswer = GW_RCV_AREA_LEN;
constexpr int kSncConversationErrNameUnits = 64;

// Set only by the start, under snc_cs; read after the flag.
unsigned char snc_available = 0;

const VUN_UTF16* SncErrName(int code, VUN_UTF16* buffer) {
    VUN_UTF16* name = CpicSncFuncs()->ErrorNameU_r(code, buffer, kSncConversationErrNameUnits);
    return name != nullptr ? name : u"?";
}

CpicTraceTo SlotTo(CONV_PROTO* slot) { return {nullptr, slot->trace_level.load(), &slot->trace_file}; }

// A setting from the program's arguments (when asked) or the environment.
const VUN_UTF16* Setting(CONV_PROTO* slot, const VUN_UTF16* name, bool args, bool env) {
    static const VUN_UTF16 fn[] = u"STISncGetEnv";
    if (args) {
        VUN_UTF16 key[32];
        // The equals sign is part of the search text, and the program's arguments are asked before
        // the environment. The result is handed on uncopied; TakeText or SmallNumber reads it at
        // once.
        snprintf_sU16(key, 32, u"%s=", name);
        const VUN_UTF16* value = StSearchPar(key, 0);
        if (value != nullptr) {
            CpicSlotTrc(slot, 2, u"%s: %s from cmdline\n", fn, name);
            return value;
        }
    }
    if (!env) return nullptr;
    const VUN_UTF16* value = STIGetenv(name);
    if (value != nullptr) CpicSlotTrc(slot, 2, u"%s: %s from env\n", fn, name);
    return value;
}

// Leading decimal digits; a text without digits gives 0. A number above 255
// reads as 255: cut to a byte, a mode of 256 would switch SNC off.
unsigned char SmallNumber(const VUN_UTF16* text) {
    int value = 0;
    // The loop ends once the value passes 255, so it cannot grow beyond 2559 and overflow. For 256
    // it goes 2, 25, 256 and returns 255, which STSncCheckMode rejects as a mode.
    for (; *text >= u'0' && *text <= u'9' && value <= 255; ++text) value = value * 10 + (*text - u'0');
    return static_cast<unsigned char>(value > 255 ? 255 : value);
}

// A text that does not fit its field leaves the field empty.
void TakeText(CONV_PROTO* slot, VUN_UTF16* field, const VUN_UTF16* value, const VUN_UTF16* name) {
    // A text of 256 units still fits beside its terminator. A longer one is not cut, as the cut
    // text would name a different partner or library.
    if (strlenU16(value) >= size_t(kSncTextUnits)) return;
    strncpy_sU16(field, kSncTextUnits, value, kSncTextUnits - 1);
    CpicSlotTrc(slot, 2, u"%s: %s=%s\n", u"STISncGetEnv", name, field);
}

// A name in double quotes reaches the SNC layer without them.
void StripQuotes(CONV_PROTO* slot, VUN_UTF16* name, const VUN_UTF16* which) {
    if (name[0] != u'"') return;
    size_t n = strlenU16(name);
    // For p:CN=a in double quotes n is 8; after the move the closing quote stands at index 6,
    // which is n - 2. A lone quote has n 1 and becomes an empty name, and the length test keeps
    // the index from wrapping. A missing closing quote is accepted.
    std::memmove(name, name + 1, n * sizeof(VUN_UTF16));  // terminator included
    if (n >= 2 && name[n - 2] == u'"') name[n - 2] = 0;
    CpicSlotTrc(slot, 2, u"%s: strip off quotes %s\n", u"STISncInit", which);
}

// The common exit of the session steps in STISncInit. The handle is still the caller's local one,
// so slot->snc_ctx does not see a session that was given up.
int SessionFailed(CONV_PROTO* slot, int line, const VUN_UTF16* step, int snc_rc, SNC_HDL* session) {
    CpicSncFailed(SlotTo(slot), line, u"STISncInit", step, snc_rc);
    CpicSlotTrc(slot, 2, u"%s\n", ErrPr());
    // A session whose later step failed is ended, not dropped.
    if (*session != nullptr) CpicSncFuncs()->SessionDone(session);
    return CM_PRODUCT_SPECIFIC_ERROR;
}

// Needs slot->snc_data, which both set-up functions test first. Role 1 initiates, the other value
// accepts. The layer is started, then the session is created, named and given its role; the slot
// receives it only when all of this has succeeded, so a failure leaves snc_active and snc_ctx as
// they were.
int STISncInit(CONV_PROTO* slot, int role) {
    static const VUN_UTF16 fn[] = u"STISncInit";
    if (slot->snc_active == kSncEnabled) return CM_OK;
    CPIC_SNC_DATA* snc = slot->snc_data;
    const CPIC_SNC_FUNCS* f = CpicSncFuncs();
    unsigned char available = 0;
    int rc = CpicSncStart(snc->lib, role == 1 ? 9 : 0, &available);
    if (rc != 0) {
        CpicSncFailed(SlotTo(slot), __LINE__, fn, u"SncInit", rc);
        CpicSlotTrc(slot, 2, u"%s\n", ErrPr());
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    // A start that returned 0 can still report that SNC is not available, which is an error here
    // because protection was asked for.
    if (available == 0) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_SNC_NOT_AVAILABLE, nullptr, 0, fn);
        CpicSlotTrc(slot, 2, u"%s\n", ErrPr());
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    SNC_HDL session = nullptr;
    rc = f->SessionInit(&session);
    if (rc != 0) return SessionFailed(slot, __LINE__, u"SncSessionInit", rc, &session);
    StripQuotes(slot, snc->partnername, u"SNC_PARTNERNAME");
    StripQuotes(slot, snc->myname, u"SNC_MYNAME");
    if (snc->myname[0] != 0) {
        rc = f->SetMyNameU(session, snc->myname);
        if (rc != 0) return SessionFailed(slot, __LINE__, u"SncSetIdentity", rc, &session);
    }
    if (role == 1) {
        rc = f->SessionInitiatorU(session, 1, 0, snc->partnername);
        if (rc != 0) return SessionFailed(slot, __LINE__, u"SncSessionInitiator", rc, &session);
        if (snc->snc_qop != 0) {
            rc = f->SetQOP(session, snc->snc_qop, 9, snc->snc_qop);
            if (rc != 0) return SessionFailed(slot, __LINE__, u"SncSetQOP", rc, &session);
        }
    } else {
        rc = snc->snc_qop != 0 ? f->SetQOP(session, snc->snc_qop, 9, snc->snc_qop)
                               : f->SetQOP(session, 8, 9, 9);
        if (rc != 0) return SessionFailed(slot, __LINE__, u"SncSetQOP", rc, &session);
        rc = f->SessionAcceptor(session, 0);
        if (rc != 0) return SessionFailed(slot, __LINE__, u"SncSessionAcceptor", rc, &session);
    }
    slot->snc_active = kSncEnabled;
    slot->snc_ctx = session;
    CpicSlotTrc(slot, 2, u"%s: set snc state to SNC_ENABLED\n", fn);
    return CM_OK;
}

// A failing wrap or unwrap step of the SNC layer.
int StepFailed(CONV_PROTO* slot, int snc_rc) {
    // Records the layer's error but neither releases the conversation nor ends the session; for
    // data that came through CpicSncWrap, SncStepFailed does the rest.
    CpicSncFuncs()->ErrSet(snc_rc);
    CpicSlotTrc(slot, 2, u"%s\n", ErrPr());
    return CM_PRODUCT_SPECIFIC_ERROR;
}

// How long a handshake answer may take: the conversation's receive time-out
// when one is set, else its connect time-out.
int HandshakeTimeout(const CONV_PROTO* slot) {
    int t = ReplyTimeout(slot);
    if (t > 0) return t;
    return slot->connect_timeout > 0 ? slot->connect_timeout : cpic_connect_timeout.load();
}

// Sends one handshake token and reads the answer into the header area. 0
// with the answer's data part; 20 after a release; a CPI-C code the answer
// carried, after a release.
int Handshake(CONV_PROTO* slot, const unsigned char* conv_id, const unsigned char* token, int n,
              const unsigned char** answer, int* answer_length) {
    static const VUN_UTF16 fn[] = u"STISncHandshake";
    // The request is built in the slot's own buffer and the answer is read over it, so whatever
    // the caller had there is lost.
    unsigned char* header = slot->buffer + kHeaderAt;
    // Checked before anything is copied, because the token goes into the slot's buffer. The
    // conversation is released here as on the other error paths, so a caller must not go on using
    // it after a nonzero result.
    if (n < 0 || n > CPIC_SNC_COMBINED_ROOM) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_SNC_ERROR, nullptr, 0);
        STIDEAL2(slot);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    // Comes first, so that the handshake's own fields set below are not overwritten.
    FillRequest(slot, header, F_VUN_SEND);
    header[appc::kInfo] = WITH_GW_VUN_PARAMS_HDR | SYNC_CPIC_FUNCTION;
    header[appc::kInfo2] = GW_SNC_ACTIVE | SNC_INIT_PHASE;
    header[appc::kVector] = F_V_SEND_DATA | F_V_RECEIVE;
    GwPutInt16(header + appc::kParamsLen, kHandshakeBlock);
    std::memcpy(header + appc::kConvId, conv_id, 8);
    GwPutInt32(header + appc::kNparams, kHandshakeAnswer);
    // The parameter block follows the token directly: with a token of 100 bytes it starts at kLen
    // + 100 and the message ends at kLen + 108.
    unsigned char* block = header + appc::kLen + n;
    if (n > 0) std::memmove(header + appc::kLen, token, size_t(n));
    GwPutInt32(block, n);
    GwPutInt32(block + 4, kHandshakeAnswer);
    if (STIAsSendToGw(slot, header, block, slot->hdr_version, slot->hdr_len,
                      appc::kLen + n + kHandshakeBlock) != 0) {
        STIDEAL2(slot);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    int received = 0, cpic_rc = 0;
    // The whole answer stays in the header area: no data area, the full length asked.
    int rc = STIAsRcvFromGw(slot, header, nullptr, kHandshakeAnswer, &received, HandshakeTimeout(slot),
                            nullptr, &cpic_rc);
    if (rc == -3) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_TIMEOUT_BLOCK, nullptr, 0);
        CpicSlotTrc(slot, 2, u"%s: no SNC answer in time\n", fn);
    }
    if (rc != 0) {
        STIDEAL2(slot);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    if (cpic_rc != CM_OK) {
        STIDEAL(slot);
        return cpic_rc;
    }
    *answer = header + slot->hdr_len;
    *answer_length = received > slot->hdr_len ? received - slot->hdr_len : 0;
    // The answer points into the slot's buffer and is good until the next handshake. received
    // counts the header: 500 bytes with a header of 80 leave 420, and an answer no longer than the
    // header leaves 0.
    return CM_OK;
}

}  // namespace

int CpicSncStart(const VUN_UTF16* lib, int program_type, unsigned char* available) {
    // Once the layer runs, callers get by without the lock; the acquire load makes snc_available
    // readable when the flag is 1.
    if (cpic_snc_initialized.load(std::memory_order_acquire) != 0) {
        *available = snc_available;
        return 0;
    }
    int rc = 0;
    ThrCSLock(&snc_cs);
    // Asked again under the lock, since another thread may have started the layer while this one
    // waited.
    if (cpic_snc_initialized.load(std::memory_order_relaxed) == 0) {
        const CPIC_SNC_FUNCS* f = CpicSncFuncs();
        // Null leaves the library to the layer's own configuration untouched.
        if (lib != nullptr) f->SetParamU(1, lib, 0);
        unsigned char avail = 0;
        // A failed Init leaves the flag at 0, so a later call tries again. After a success, lib
        // and program_type of further calls have no effect.
        rc = f->Init(program_type, nullptr, &avail);
        if (rc == 0) {
            snc_available = avail;
            cpic_snc_initialized.store(1, std::memory_order_release);
        }
    }
    *available = snc_available;
    ThrCSUnlock(&snc_cs);
    return rc;
}

// Shares snc_cs with the start, so the stream is not changed while Init runs. The call names no
// session, so conversations set up one after another replace each other's stream.
void CpicSncSetTrace(FILE* stream) {
    ThrCSLock(&snc_cs);
    CpicSncFuncs()->SetTraceFile(stream);
    ThrCSUnlock(&snc_cs);
}

void CpicSncFailed(const CpicTraceTo& to, int line, const VUN_UTF16* fn, const VUN_UTF16* step, int snc_rc) {
    VUN_UTF16 name[kSncConversationErrNameUnits];
    to.Error(kCpicEngineModule, line, u"%s: %s (%s)", fn, step, SncErrName(snc_rc, name));
    CpicSncFuncs()->ErrSet(snc_rc);
}

void SncStepFailed(CONV_PROTO* slot, const unsigned char* conv_id, const VUN_UTF16* format,
                   const VUN_UTF16* fn, int rc) {
    // A handshake that failed has released the conversation already.
    if (STISearchConv(conv_id, 0, 0) != slot) return;
    SlotTo(slot).Error(kCpicEngineModule, __LINE__, format, fn, rc);
    VUN_CMSENDERRINFO(conv_id, C_SNC_ERROR, CM_SECURITY_NOT_VALID, nullptr);
}

// n goes in as the plain length and comes back as the wrapped one, and out then points to the
// wrapped bytes. On failure both keep their values.
int CpicSncWrap(CONV_PROTO* slot, const unsigned char* conv_id, const VUN_UTF16* fn,
                const unsigned char* data, int* n, int room, const unsigned char** out) {
    CpicSlotTrc(slot, 2, u"---> start snc processing\n");
    int rc = STISncOut(conv_id, slot, data, *n, room, out, n);
    if (rc != CM_OK) {
        SncStepFailed(slot, conv_id, u"%s:STISncOut failed %d\n", fn, rc);
        return rc;
    }
    CpicSlotTrc(slot, 2, u"<--- end snc processing\n");
    return CM_OK;
}

// Modes 0, 1 and 2 pass; 3 is refused and shown as 0x3. Needs slot->snc_data.
int STSncCheckMode(CONV_PROTO* slot) {
    if (slot->snc_data->snc_mode <= 2) return CM_OK;
    VUN_UTF16 value[16];
    snprintf_sU16(value, 16, u"0x%X", unsigned(slot->snc_data->snc_mode));
    CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_ILLEGAL_PARAMETER2, nullptr, 0,
                 u"STSncCheckMode", u"snc_mode", value);
    CpicSlotTrc(slot, 2, u"%s\n", ErrPr());
    return CM_PARAMETER_ERROR;
}

// Fills what is still unset, a text that is empty or a number that is 0, so values already in the
// slot win. With flag 1 the program's arguments are asked before the environment; otherwise the
// environment alone is asked and SNC_LIB is left out.
int STISncGetEnv(CONV_PROTO* slot, int flag) {
    static const VUN_UTF16 fn[] = u"STISncGetEnv";
    CPIC_SNC_DATA* snc = slot->snc_data;
    if (snc == nullptr) return CM_OK;
    const bool args = flag == 1;
    // Only a mode of 2 is looked up. Without a setting it stays 2, which passes the test below,
    // and the other settings are still read.
    if (snc->snc_mode == 2) {
        const VUN_UTF16* v = Setting(slot, u"SNC_MODE", args, true);
        if (v != nullptr) {
            snc->snc_mode = SmallNumber(v);
            CpicSlotTrc(slot, 2, u"%s: SNC_MODE=%d\n", fn, int(snc->snc_mode));
        }
    }
    if (snc->snc_mode > 2) {
        CpicSlotTrc(slot, 2, u"%s: invalid mode (%d)\n", fn, int(snc->snc_mode));
        return STSncCheckMode(slot);
    }
    if (snc->snc_mode == 0) return CM_OK;
    const VUN_UTF16* v = nullptr;
    if (snc->partnername[0] == 0 && (v = Setting(slot, u"SNC_PARTNERNAME", args, true)) != nullptr)
        TakeText(slot, snc->partnername, v, u"SNC_PARTNERNAME");
    if (snc->myname[0] == 0 && (v = Setting(slot, u"SNC_MYNAME", args, true)) != nullptr)
        TakeText(slot, snc->myname, v, u"SNC_MYNAME");
    // The library only from the program's own arguments, never the environment.
    if (snc->lib[0] == 0 && (v = Setting(slot, u"SNC_LIB", args, false)) != nullptr)
        TakeText(slot, snc->lib, v, u"SNC_LIB");
    if (snc->snc_qop == 0 && (v = Setting(slot, u"SNC_QOP", args, true)) != nullptr) {
        snc->snc_qop = SmallNumber(v);
        CpicSlotTrc(slot, 2, u"%s: SNC_QOP=%d\n", fn, int(snc->snc_qop));
    }
    if (snc->snc_role == 0 && (v = Setting(slot, u"SNC_ROLE", args, true)) != nullptr) {
        static const VUN_UTF16 kInitiator[] = u"INITIATOR";
        snc->snc_role = strcmpU16(v, kInitiator) == 0 ? 1 : SmallNumber(v);
        CpicSlotTrc(slot, 2, u"%s: SNC_ROLE=%d\n", fn, int(snc->snc_role));
    }
    return CM_OK;
}

int STISncSetUpInit(CONV_PROTO* slot) {
    // Clearing the state first matters, as STISncInit returns at once for an enabled slot. The old
    // handle is overwritten, not ended, so an earlier session must have gone through STISncDone.
    slot->snc_active = kSncDisabled;
    slot->snc_ctx = nullptr;
    // Without settings or with mode 0 the conversation goes on unprotected, and that counts as
    // success.
    if (slot->snc_data == nullptr || slot->snc_data->snc_mode == 0) return CM_OK;
    CpicSncSetTrace(slot->trace_file.load());
    return STISncInit(slot, 1);
}

// Unlike the initiator's set-up, this one does not reset the slot or look at the mode, so a
// session already enabled is kept.
int STISncSetUpAccp(CONV_PROTO* slot) {
    if (slot->snc_data == nullptr) return CM_OK;
    CpicSncSetTrace(slot->trace_file.load());
    return STISncInit(slot, 2);
}

// Wraps data for sending. ProcessOutput returns either the wrapped bytes or, with done 0, a
// handshake token; the handshake then runs to its end and the same data are offered again. out
// points to memory of the SNC layer that is not freed here.
int STISncOut(const unsigned char* conv_id, CONV_PROTO* slot, const unsigned char* data, int length, int room,
              const unsigned char** out, int* out_length) {
    static const VUN_UTF16 fn[] = u"STISncOut";
    const CPIC_SNC_FUNCS* f = CpicSncFuncs();
    // Data inside the slot's buffer would be overwritten by the handshake:
    // they are wrapped from a copy.
    std::unique_ptr<unsigned char[]> saved;
    const unsigned char* buffer_end = slot->buffer + CPIC_BUFFER_SIZE;
    const bool inside = slot->buffer != nullptr && data >= slot->buffer && data < buffer_end;
    while (true) {
        unsigned char done = 0;
        void* token = nullptr;
        int token_length = 0;
        int rc = f->ProcessOutput(slot->snc_ctx, data, length, &done, &token, &token_length);
        if (rc != 0) return StepFailed(slot, rc);
        CpicSlotTrc(slot, 2, u"%s: snc_done=%d,snc_outbuflen=%d\n", fn, int(done), token_length);
        if (done != 0) {
            // The caller's room is the limit: 1040 wrapped bytes for a room of 1024 end in
            // C_SNC_ERROR, and out is not set.
            if (token_length < 0 || token_length > room) {
                CpicSlotTrc(slot, 2, u"%s: wrapped length %d exceeds %d\n", fn, token_length, room);
                CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_SNC_ERROR, nullptr, 0);
                return CM_PRODUCT_SPECIFIC_ERROR;
            }
            CpicSlotTrc(slot, 2, u"%s: recalculate send_length (%d/%d)\n", fn, length, token_length);
            *out = static_cast<const unsigned char*>(token);
            *out_length = token_length;
            return CM_OK;
        }
        // Done before the first Handshake call, which writes over the slot's buffer. In a later
        // round data already points to the copy, so the test of saved prevents a second one.
        if (inside && saved == nullptr && length > 0) {
            CpicSlotTrc(slot, 2, u"%s: save data %d\n", fn, length);
            saved.reset(new (std::nothrow) unsigned char[size_t(length)]);
            if (saved == nullptr) {
                CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_NO_MEM, u"malloc", errno,
                             length);
                CpicSlotTrc(slot, 2, u"%s\n", ErrPr());
                return CM_PRODUCT_SPECIFIC_ERROR;
            }
            std::memcpy(saved.get(), data, size_t(length));
            data = saved.get();
        }
        // The handshake: tokens back and forth until the layer has no more.
        while (true) {
            const unsigned char* answer = nullptr;
            int answer_length = 0;
            rc = Handshake(slot, conv_id, static_cast<const unsigned char*>(token), token_length, &answer,
                           &answer_length);
            if (rc != CM_OK) return rc;
            void* app = nullptr;
            int app_length = 0;
            token = nullptr;
            token_length = 0;
            rc = f->ProcessInput(slot->snc_ctx, answer, answer_length, &app, &app_length, &token,
                                 &token_length);
            if (rc != 0) return StepFailed(slot, rc);
            CpicSlotTrc(slot, 2, u"%s:SncProcessInput: snc_rbuflen=%d,snc_backbuflen=%d\n", fn, app_length,
                        token_length);
            // Another token means the layer is not finished: it goes out in the next message, and
            // the answer to it comes back here.
            if (token_length > 0) continue;
            // Plain data have no receiver while data are being wrapped for sending, so their
            // arrival during the handshake is an error.
            if (app_length != 0) {
                SlotTo(slot).Error(kCpicEngineModule, __LINE__, u"%s: SncProcessInput(snc_rbuflen>0)", fn);
                CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_SNC_ERROR, nullptr, 0);
                return CM_PRODUCT_SPECIFIC_ERROR;
            }
            break;
        }
        if (saved != nullptr) CpicSlotTrc(slot, 2, u"%s: restore data %d\n", fn, length);
    }
}

// Unwraps one received frame. When the layer answers it with a token, the token is sent and the
// reply takes the frame's place in data and length for the next round. A frame that yields no
// token ends the loop, and its length may be 0, with a null out.
int STISncIn(CONV_PROTO* slot, const unsigned char* data, int length, const unsigned char** out,
             int* out_length) {
    static const VUN_UTF16 fn[] = u"STISncIn";
    const CPIC_SNC_FUNCS* f = CpicSncFuncs();
    *out = nullptr;
    *out_length = 0;
    while (true) {
        void* app = nullptr;
        int app_length = 0;
        void* token = nullptr;
        int token_length = 0;
        int rc = f->ProcessInput(slot->snc_ctx, data, length, &app, &app_length, &token, &token_length);
        if (rc != 0) return StepFailed(slot, rc);
        CpicSlotTrc(slot, 2, u"%s: SncProcessInput: snc_rbuflen=%d,snc_backbuflen=%d\n", fn, app_length,
                    token_length);
        if (token_length < 1) {
            // A negative length without a token would have the same frame
            // processed again.
            if (app_length < 0) {
                CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_SNC_ERROR, nullptr, 0);
                return CM_PRODUCT_SPECIFIC_ERROR;
            }
            *out = app_length > 0 ? static_cast<const unsigned char*>(app) : nullptr;
            *out_length = app_length;
            return CM_OK;
        }
        unsigned char id[8];
        CpicIdLoad(slot->gw_conv_id_bits, id);
        rc = Handshake(slot, id, static_cast<const unsigned char*>(token), token_length, &data, &length);
        if (rc != CM_OK) return rc;
        if (length == 0) {
            SlotTo(slot).Error(kCpicEngineModule, __LINE__, u"%s: no SNC data received\n", fn);
            CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_SNC_ERROR, nullptr, 0);
            return CM_PRODUCT_SPECIFIC_ERROR;
        }
    }
}

int STISncDone(CONV_PROTO* slot) {
    int rc = CpicSncFuncs()->SessionDone(&slot->snc_ctx);
    if (rc != 0) CpicSncFailed(SlotTo(slot), __LINE__, u"STISncDone", u"SncSessionDone", rc);
    // Cleared also after a failure, so the same session is not ended a second time.
    slot->snc_ctx = nullptr;
    return rc;
}
