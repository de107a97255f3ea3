// The registry of conversion pairs by opcode and the record-level conversions.
#include <mutex>

#include "admin/admin_internal.h"
#include "process/dptrc.h"
#include "runtime/utfwrap.h"

namespace {

// Keeps a pair of conversion functions per opcode and runs whole admin records through them.
// AdCvtRecToExt and AdCvtRecToInt share CvtRec, which copies the four header bytes and hands the
// body to CallRegistered; that looks the opcode up in g_table and calls the function for the
// wanted direction. The built-in pairs of kBuiltins enter the table once, at the first
// registration, record conversion or explicit request, and AdRegisterCvtFunctions can replace a
// pair later. The lookup takes no lock: it loads one atomic pointer to a pair that was complete
// before it was published.
const VUN_UTF16 kConversionRegistryFile[] = u"conversion_registry.cpp";

// Either function may be null; CallRegistered then refuses that direction alone with ADEINVAL.
struct Pair {
    AD_CVT_TO_EXT_FN toExt;
    AD_CVT_TO_INT_FN toInt;
    const Pair* older;  // every pair ever stored stays reachable from g_allPairs
};

// One immutable pair per registration, published with one atomic store: a
// conversion sees the old pair or the new one, never a mix. Pairs are few and
// never freed, as the registry is never emptied.
std::atomic<const Pair*> g_table[256];
std::atomic<const Pair*> g_allPairs{nullptr};
std::once_flag g_defaultsOnce;

// Replaces whatever pair the opcode had. If two threads store for the same opcode, the later table
// store wins and both pairs stay in the chain. The opcode is an unsigned char, so it cannot index
// past the 256 slots.
void Store(unsigned char opcode, AD_CVT_TO_EXT_FN toExt, AD_CVT_TO_INT_FN toInt) {
    auto* p = new Pair{toExt, toInt, g_allPairs.load(std::memory_order_relaxed)};
    // A failed exchange writes the current head into p->older, so the next round links to the
    // right pair without another load. This must be finished before the table store below, since
    // readers may hold p from then on.
    while (!g_allPairs.compare_exchange_weak(p->older, p, std::memory_order_release,
                                             std::memory_order_relaxed)) {
    }
    // The release pairs with the acquire load in CallRegistered: a thread that sees p also sees
    // its function pointers filled in.
    g_table[opcode].store(p, std::memory_order_release);
}

// A plain constant row; EnsureDefaults turns each one into a heap-allocated Pair through Store.
struct Builtin {
    int opcode;
    AD_CVT_TO_EXT_FN toExt;
    AD_CVT_TO_INT_FN toInt;
};

// Pastes both suffixes onto one name, so the two directions of a row cannot come from different
// kinds. A converter must therefore be named with the endings ToExt and ToInt to be listed here.
#define AD_PAIR(op, name) \
    { op, name##ToExt, name##ToInt }
// Several opcodes may share a pair, as AD_EM and AD_ES do. Row order matters only if an opcode is
// repeated: the rows are stored in sequence, so the last would win. Opcodes are narrowed to an
// unsigned char when stored and must lie in 0 to 255.
const Builtin kBuiltins[] = {
    AD_PAIR(AD_GENERAL, AdCvtRecGeneral),
    AD_PAIR(AD_GENERAL2, AdCvtRecGeneral2),
    AD_PAIR(AD_GENERAL3, AdCvtRecGeneral3),
    AD_PAIR(AD_PROFILE, AdCvtRecProfile),
    AD_PAIR(AD_WPSTAT, AdCvtRecWpStat),
    AD_PAIR(AD_SET_LIST_PARAM, AdCvtRecSetListParam),
    AD_PAIR(AD_QUEUE, AdCvtRecQueue),
    AD_PAIR(AD_STARTSTOP, AdCvtRecStartStop),
    AD_PAIR(AD_WPCONF, AdCvtRecWpConf),
    AD_PAIR(AD_WPCONF2, AdCvtRecWpConf2),
    AD_PAIR(AD_USRLST, AdCvtRecUsrLst),
    AD_PAIR(AD_WPKILL, AdCvtRecWpKill),
    AD_PAIR(AD_TIMEINFO, AdCvtRecTimeinfo),
    AD_PAIR(AD_TM_RECONNECT, AdCvtRecTmReconnect),
    AD_PAIR(AD_DB_RECONNECT, AdCvtRecDbReconnect),
    AD_PAIR(AD_ECHO, AdCvtNone),
    AD_PAIR(AD_MSGSERVER, AdCvtNone),
    AD_PAIR(AD_DUMP_STATUS, AdCvtNone),
    AD_PAIR(AD_RZL_STRG, AdCvtRecRzlStrg),
    AD_PAIR(AD_COUNT_WPS, AdCvtRecCountWps),
    AD_PAIR(AD_QUEUE2, AdCvtRecQueue2),
    AD_PAIR(AD_EM, AdCvtRecEmAdm),
    AD_PAIR(AD_ES, AdCvtRecEmAdm),
    AD_PAIR(AD_SHUTDOWN_STATE, AdCvtRecShutdownState),
    AD_PAIR(AD_SHUTDOWN_INFO, AdCvtRecShutdownInfo),
    AD_PAIR(AD_SHUTDOWN_ERROR, AdCvtRecShutdownError),
    AD_PAIR(AD_DISPLACE, AdCvtRecTbxDisplace),
    AD_PAIR(AD_GET_TIMETAB, AdCvtNone),
    AD_PAIR(AD_SET_TIMETAB, AdCvtNone),
    AD_PAIR(AD_MSBUF, AdCvtNone),
    AD_PAIR(AD_ARFC_NOREQ, AdCvtRecArfcNoreq),
    AD_PAIR(AD_ENQID_INFO, AdCvtNone),
    AD_PAIR(AD_DEL_USER, AdCvtRecDelUser),
    AD_PAIR(AD_SPO_ADM, AdCvtNone),
    AD_PAIR(AD_NTAB_SYNC, AdCvtNone),
    AD_PAIR(AD_SHARED_PARAMETER, AdCvtRecShrParam),
    AD_PAIR(AD_RESET_TRACE, AdCvtNone),
    AD_PAIR(AD_RESET_USR02, AdCvtRecResetUsr02),
    AD_PAIR(AD_WALL_CREATE, AdCvtNone),
    AD_PAIR(AD_WALL_DELETE, AdCvtNone),
    AD_PAIR(AD_WALL_MODIFY, AdCvtNone),
    AD_PAIR(AD_SERVER_STATE, AdCvtNone),
    AD_PAIR(53, AdCvtNone),
    AD_PAIR(AD_SELFIDENT, AdCvtRecSelfident),
    AD_PAIR(AD_DP_TRACE_CHANGE, AdCvtRecDpTraceChange),
    AD_PAIR(AD_DP_DUMP_NIHDL, AdCvtRecDpDumpNiHdl),
    AD_PAIR(AD_DP_CALL_DELAYED, AdCvtRecDpCallDelayed),
    AD_PAIR(AD_GW_ADM, AdCvtNone),
    AD_PAIR(AD_DP_WAKEUP_MODE, AdCvtNone),
    AD_PAIR(AD_KOSM_SYS_EVENT, AdCvtNone),
    AD_PAIR(AD_SHARED_PARAM_ALL_WPS, AdCvtRecShrParam),
    AD_PAIR(AD_SECSESSION_UPDATE, AdCvtRecSecSessionUpdate),
    AD_PAIR(AD_SECSESSION_TERMINATE, AdCvtRecSecSessionTerminate),
    AD_PAIR(AD_GET_NILIST, AdCvtNone),
    AD_PAIR(AD_HANDLE_ACL, AdCvtRecHandleAcl),
    AD_PAIR(AD_ENQ_LOG_RESET, AdCvtNone),
    AD_PAIR(AD_OAUTHBUFFRESET, AdCvtRecOAuthBuffReset),
    AD_PAIR(AD_LOAD_INFO, AdCvtRecLoadInfo),
    AD_PAIR(AD_TEST, AdCvtRecTest),
    AD_PAIR(AD_RESET_BUFFERED_TABLE, AdCvtResetBufferedTable),
    AD_PAIR(AD_PROFILE2, AdCvtRecProfile),
    AD_PAIR(AD_SOFT_CANCEL, AdCvtRecSoftCancel),
    AD_PAIR(AD_SESSION_REQUEST, AdCvtRecSessionRequest),
    AD_PAIR(AD_CREATE_SNAPSHOT, AdCvtNone),
    AD_PAIR(AD_KERNEL_UPDATE_INFO, AdCvtKernelUpdateInfo),
    AD_PAIR(AD_SYNC_LOAD_FMT, AdCvtNone),
    AD_PAIR(AD_GET_NILIST_PORT, AdCvtNone),
    AD_PAIR(AD_CHECK_SERVICE, AdCvtRecCheckService),
    AD_PAIR(AD_KRB_UPDATE_KEYTAB, AdCvtNone),
    AD_PAIR(AD_RSAU_CHECK_FILE, AdCvtNone),
    AD_PAIR(AD_ARFC_NOREQ_2, AdCvtNone),
    AD_PAIR(AD_RESET_BUF_TAB_PARAM, AdCvtResetBufferedTableParam),
    AD_PAIR(AD_VIRTUAL_DDIC_MODE, AdCvtNone),
    AD_PAIR(AD_LOAD_INFO_V2, AdCvtRecLoadInfoV2),
};
#undef AD_PAIR

// The converters' preparation and the built-in pairs, once, before any use:
// a pair registered early is stored after them and so survives.
std::atomic<bool> g_defaultsDone{false};
void EnsureDefaults() {
    // Every record conversion passes here: after the first, one load.
    if (g_defaultsDone.load(std::memory_order_acquire)) return;
    // Threads that arrive during the first run wait here until the table is full. The body calls
    // Store directly, because AdRegisterCvtFunctions would enter EnsureDefaults again while the
    // once flag is still busy.
    std::call_once(g_defaultsOnce, [] {
        Utf8nToUcn_2prep();
        UcnToUtf8n_2prep();
        for (const Builtin& b : kBuiltins) Store(static_cast<unsigned char>(b.opcode), b.toExt, b.toInt);
        // Set last, so that a thread taking the quick exit above finds the preparation done and
        // every built-in pair stored.
        g_defaultsDone.store(true, std::memory_order_release);
    });
}

// The level-3 lines of the two callers.
void Line3Write(const VUN_UTF16* format, const VUN_UTF16* who, unsigned char opcode, const void* fn) {
    // The format must fit the choice made here: a non-null fn supplies one more argument, for a %p
    // at the end.
    if (fn != nullptr)
        DpTrcAtLevel(tf.load(), 3, format, who, AdOpcodeText(opcode), static_cast<int>(opcode), fn);
    else
        DpTrcAtLevel(tf.load(), 3, format, who, AdOpcodeText(opcode), static_cast<int>(opcode));
}
// Checked inline: a quiet trace costs no call per record.
inline void Line3(const VUN_UTF16* format, const VUN_UTF16* who, unsigned char opcode,
                  const void* fn = nullptr) {
    if (AdTraced(3)) Line3Write(format, who, opcode, fn);
}

// The member pointer picks the direction, &Pair::toExt or &Pair::toInt, so both public calls share
// one body. The defaults are not installed here: CvtRec does that first, and a direct call before
// any set-up finds an empty slot and gets ADEINVAL.
template <class Fn, class In, class Out>
int CallRegistered(const VUN_UTF16* who, unsigned char opcode, Fn Pair::*member, In in, Out out) {
    Line3(u"%s: opcode %s (%d)\n", who, opcode);
    // Loaded once, so the null check and the call below use the same pair even if another thread
    // replaces it in between.
    const Pair* p = g_table[opcode].load(std::memory_order_acquire);
    if (p == nullptr || p->*member == nullptr) {
        Line3(u"%s: opcode %s (%d) exit rc=ADEINVAL\n", who, opcode);
        return ADEINVAL;
    }
    // The converter's own return value is dropped. AD_OK from here means that a converter was
    // found and called, not that each field converted.
    Line3(u"%s: opcode %s (%d) call %p\n", who, opcode, reinterpret_cast<const void*>(p->*member));
    (p->*member)(in, out);
    Line3(u"%s: opcode %s (%d) exit rc=VUN_O_K\n", who, opcode);
    return AD_OK;
}

// Writes one line about a record's header bytes. With error set it goes through DpTrcErr and the
// source location is saved first; otherwise DpTrc is used.
void HeaderLineConversionRegistry(const VUN_UTF16* format, int level, bool error, const VUN_UTF16* who,
                                  unsigned char opcode, unsigned char ser, unsigned char ex,
                                  unsigned char err, int line) {
    if (!AdTraced(level)) return;
    // The lock spans the saved location, the changed EntLev and the line itself, so the three stay
    // together, and EntLev is back at its old value before the lock is released.
    DpLock();
    if (error) CTrcSaveLocation(kConversionRegistryFile, line);
    const int saved = EntLev;
    EntLev = level;
    (error ? DpTrcErr : DpTrc)(tf.load(), format, who, static_cast<int>(opcode), AdOpcodeText(opcode),
                               static_cast<int>(ser), static_cast<int>(ex), static_cast<int>(err));
    EntLev = saved;
    DpUnlock();
}

}  // namespace

// Lets a program do the set-up at a moment of its choosing; repeated calls cost one atomic load.
void AdRegisterDefaultCvtFunctions() { EnsureDefaults(); }

void AdRegisterCvtFunctions(unsigned char opcode, AD_CVT_TO_EXT_FN toExt, AD_CVT_TO_INT_FN toInt) {
    // Must come before the Store below. Otherwise the first record conversion would install the
    // built-in pairs later and overwrite the one registered here.
    EnsureDefaults();
    if (AdTraced(2)) {
        DpTrcAtLevel(tf.load(), 2, u"%s( %d(%s), %p%s,%p%s)\n", u"AdRegisterCvtFunctions",
                     static_cast<int>(opcode), AdOpcodeText(opcode), reinterpret_cast<const void*>(toExt),
                     toExt == AdCvtNoneToExt ? u"(AdCvtNone)" : u"", reinterpret_cast<const void*>(toInt),
                     toInt == AdCvtNoneToInt ? u"(AdCvtNone)" : u"");
    }
    Store(opcode, toExt, toInt);
}

// The input is not const because a converter may correct the record it reads, as
// AdCvtRecEmAdmToExt does with its key.
int AdCallRegisteredCvtToExt(unsigned char opcode, VUN_UTF16* in, unsigned char* out) {
    return CallRegistered(u"AdCallRegisteredCvtToExt", opcode, &Pair::toExt, in, out);
}

int AdCallRegisteredCvtToInt(unsigned char opcode, const unsigned char* in, VUN_UTF16* out) {
    return CallRegistered(u"AdCallRegisteredCvtToInt", opcode, &Pair::toInt, in, out);
}

namespace {

// The record-level steps of both directions: header line, set-up, the four
// header bytes, the body through the registry, the unknown opcode's line.
template <class In, class Out, class Call>
void CvtRec(const VUN_UTF16* who, bool errorWhenUnknown, In* in, Out* out, Call call) {
    if (AdTraced(2))
        HeaderLineConversionRegistry(u"%s: opcode %d (%s), ser %d, ex %d, errno %d\n", 2, false, who,
                                     in->opcode, in->ser, in->ex, in->errcode, __LINE__);
    // Has to run before call, which only looks into the table.
    EnsureDefaults();
    // The header bytes are copied before the lookup, so the output has them even for an unknown
    // opcode; its body is then left as the caller prepared it.
    out->opcode = in->opcode;
    out->ser = in->ser;
    out->ex = in->ex;
    out->errcode = in->errcode;
    // The caller learns of an unknown opcode only through this line, as nothing is returned.
    // Outgoing it is an error at level 1, incoming a plain line at level 2.
    if (call(in->opcode, in->body, out->body) != AD_OK)
        HeaderLineConversionRegistry(u"%s: unknown opcode %d (%s), ser %d, ex %d, errno %d\n",
                                     errorWhenUnknown ? 1 : 2, errorWhenUnknown, who, in->opcode, in->ser,
                                     in->ex, in->errcode, __LINE__);
}

}  // namespace

void AdCvtRecToExt(AD_RECORD* in, AD_RECORD_EXT* out) {
    CvtRec(u"AdCvtRecToExt", true, in, out, AdCallRegisteredCvtToExt);
}

// Clear out first if its old body matters: an opcode without a converter leaves it untouched, and
// many converters write only part of it.
void AdCvtRecToInt(const AD_RECORD_EXT* in, AD_RECORD* out) {
    CvtRec(u"AdCvtRecToInt", false, in, out, AdCallRegisteredCvtToInt);
}
