// Local execution of admin blocks: each request record goes to the handler
// registered for its opcode, and the answers fill a reply block of the form a
// message server sends back.
#include <cstring>

#include "admin/admin_internal.h"
#include "process/dptrc.h"

namespace {

// Runs the records of an admin block in this process and builds the reply block. The public
// AdExecBlk variants lead to AdIExecBlkConv, which holds AdMutex, checks the header, and takes the
// records in order: convert to internal form, call the handler from adfunctable, convert each
// answer back and append it to the reply scratch. Handlers come in two sets, plain for mode 3 and
// sec for other modes, and have to be installed through AdDefOpcode or AdDefOpcodeSec beforehand.
// Counters and the two statistics hooks are optional and are consulted once per executed request
// record.
const VUN_UTF16 kLocalExecutionFile[] = u"local_execution.cpp";

// The two handler sets are independent, but they share one pair of counters.
struct FuncEntry {
    std::atomic<AD_FUNC> plain{nullptr};
    std::atomic<AD_FUNC_SEC> sec{nullptr};
    std::atomic<int> count{0};
    std::atomic<int> wraps{0};
};

FuncEntry adfunctable[AD_MAX_EXEC_OPCODE];
std::atomic<bool> AdStatistics{false};
std::atomic<AD_STAT_FN> AdStatBegin{nullptr};
std::atomic<AD_STAT_FN> AdStatEnd{nullptr};
std::once_flag echoInstalled;
std::once_flag echoSecInstalled;

// A counter runs from 0 to 999999, so one wrap stands for 1000000 calls: wraps 2 and count 5 mean
// 2000005.
constexpr int kWrapAt = 999999;

template <class... A>
void ErrLineLocalExecution(int line, const VUN_UTF16* format, A... args) {
    AdErrLine(kLocalExecutionFile, line, format, args...);
}

void ClearEntry(FuncEntry& e) {
    e.count = 0;
    e.wraps = 0;
}

void Count(FuncEntry& e) {
    // Under the admin lock: only the readers of AdAccessOpcode run beside it.
    const int c = e.count.load(std::memory_order_relaxed);
    if (c < kWrapAt) {
        e.count.store(c + 1, std::memory_order_relaxed);
    } else {
        e.count.store(0, std::memory_order_relaxed);
        e.wraps.fetch_add(1, std::memory_order_relaxed);
    }
}

// Returns the same code whether or not the line is traced, so callers can return its result
// directly.
int NoMemory(int line, const VUN_UTF16* who, int bytes) {
    if (AdTraced(1)) {
        DpLock();
        CTrcSaveLocation(kLocalExecutionFile, line);
        DpSysErr(tf.load(), u"%s: malloc %d bytes", who, bytes);
        DpUnlock();
    }
    return ADEHEAPOVERFLOW;
}

// A peer's self-identification body, at most its 100 units.
void TraceSelfIdent(const VUN_UTF16* body) {
    if (!AdTraced(2)) return;
    // One unit longer than the body and zeroed, so the text is terminated even when all the body's
    // units are used.
    VUN_UTF16 text[AD_BODY_LEN + 1] = {};
    for (int i = 0; i < AD_BODY_LEN && body[i] != 0; i++) text[i] = body[i];
    DpTrcAtLevel(tf.load(), 2, u"AD_SELFIDENT: >%s<\n", text);
}

// Installs a handler of one set; the set's first successful call puts its
// echo handler in place first.
template <class Fn>
int Define(const VUN_UTF16* who, unsigned char opcode, Fn handler, std::atomic<Fn> FuncEntry::*set,
           std::once_flag& echoOnce, Fn echo) {
    // Checked before the once flag is touched, so a refused opcode neither indexes the table nor
    // uses up the echo installation.
    if (opcode >= AD_MAX_EXEC_OPCODE) {
        ErrLineLocalExecution(__LINE__, u"%s: illegal opcode (%d)", who, int{opcode});
        return ADEINVAL;
    }
    // The echo handler goes in before the caller's own. If the caller is defining AD_ECHO itself,
    // its handler therefore replaces the default.
    std::call_once(echoOnce, [&] {
        (adfunctable[AD_ECHO].*set) = echo;
        ClearEntry(adfunctable[AD_ECHO]);
    });
    (adfunctable[opcode].*set) = handler;
    // A new handler starts counting from zero, which also resets what the other set had counted
    // for this opcode.
    ClearEntry(adfunctable[opcode]);
    return 0;
}

}  // namespace

// Recursive, so a handler that runs under the lock can enter AdIExecBlkConv again on the same
// thread without blocking itself. The local static is constructed on first use, even if several
// threads arrive together.
std::recursive_mutex& AdMutex() {
    static std::recursive_mutex m;
    return m;
}

// Copies the body back unchanged. The value 3 in more ends the answer after one record, since only
// 2 asks for another round.
int AdEcho(const VUN_UTF16* in, VUN_UTF16* out, unsigned char* more) {
    *more = 3;
    if (out != nullptr) std::memcpy(out, in, AD_BODY_LEN * sizeof(VUN_UTF16));
    return 0;
}

int AdEchoSec(const VUN_UTF16* in, VUN_UTF16* out, unsigned char* more, int) { return AdEcho(in, out, more); }

int AdDefOpcode(unsigned char opcode, AD_FUNC handler) {
    return Define(u"AdDefOpcode", opcode, handler, &FuncEntry::plain, echoInstalled, AdEcho);
}

int AdDefOpcodeSec(unsigned char opcode, AD_FUNC_SEC handler) {
    return Define(u"AdDefOpcodeSec", opcode, handler, &FuncEntry::sec, echoSecInstalled, AdEchoSec);
}

// Empties both handler sets and the counters; the statistics switch and the hooks stay as they
// are.
void AdClearOpcodes() {
    for (FuncEntry& e : adfunctable) {
        e.plain = nullptr;
        e.sec = nullptr;
        ClearEntry(e);
    }
    if (AdTraced(2)) DpTrcAtLevel(tf.load(), 2, u"%s: clear adfunctable\n", u"AdClearOpcodes");
}

void AdActivateStat() {
    AdStatistics = true;
    if (AdTraced(2)) DpTrcAtLevel(tf.load(), 2, u"%s\n", u"AdActivateStat");
}

void AdDeactivateStat() {
    AdStatistics = false;
    if (AdTraced(2)) DpTrcAtLevel(tf.load(), 2, u"%s\n", u"AdDeactivateStat");
}

// Action 1 clears an opcode's counters and action 2 reads them. out needs room for two ints, which
// are zeroed first, so every return except the one for a null out leaves defined values.
int AdAccessOpcode(unsigned char opcode, int action, int* out) {
    static const VUN_UTF16 who[] = u"AdAccessOpcode";
    if (out == nullptr) return ADEINVAL;
    out[0] = out[1] = 0;
    if (opcode >= AD_MAX_EXEC_OPCODE) {
        ErrLineLocalExecution(__LINE__, u"%s: illegal opcode (%d)", who, int{opcode});
        return ADEINVAL;
    }
    FuncEntry& e = adfunctable[opcode];
    // Only the plain set is asked here. Without a plain handler the answer is two zeros and
    // success, whatever the action.
    if (e.plain.load() == nullptr) return 0;
    switch (action) {
        case 1:
            ClearEntry(e);
            return 0;
        case 2:
            out[0] = e.count;
            out[1] = e.wraps;
            return 0;
        default:
            ErrLineLocalExecution(__LINE__, u"%s: illegal action (%d)\n", who, action);
            return ADEINVAL;
    }
}

// A null hook switches that side off, because the execution loop tests the pointer before calling
// it.
int AdRegisterExtStat(AD_STAT_FN hook, int which) {
    static const VUN_UTF16 who[] = u"AdRegisterExtStat";
    if (which == 0) {
        AdStatBegin = hook;
        if (AdTraced(2)) DpTrcAtLevel(tf.load(), 2, u"%s: register ext stat func for begin\n", who);
        return 0;
    }
    if (which == 1) {
        AdStatEnd = hook;
        if (AdTraced(2)) DpTrcAtLevel(tf.load(), 2, u"%s: register ext stat func for end\n", who);
        return 0;
    }
    return ADEINVAL;
}

// reply and replyLen are written only on success. The reply is the scratch buffer itself, not a
// copy, so a later run that gets the same buffer overwrites it.
int AdIExecBlkConv(AD_BLOCK* block, int len, AD_BLOCK** reply, int* replyLen, unsigned char foreign,
                   int mode) {
    static const VUN_UTF16 who[] = u"AdIExecBlkConv";
    std::lock_guard<std::recursive_mutex> hold(AdMutex());
    const int scratchLen = ad_scratch_len.load(std::memory_order_acquire);
    unsigned char* const out = AdReplyScratch();
    if (out == nullptr) return NoMemory(__LINE__, who, scratchLen);
    // A caller may pass an earlier reply back in as the request. Building the new reply would
    // destroy it, so it moves to the request scratch first. A null block cannot match here and is
    // caught below.
    if (reinterpret_cast<unsigned char*>(block) == out) {
        if (AdTraced(2)) DpTrcAtLevel(tf.load(), 2, u"bufin == scratch_out, copy data to scratch_in\n");
        // The header is checked against len below, so len must lie inside the copy.
        if (len < 0 || len > scratchLen) {
            ErrLineLocalExecution(__LINE__, u"%s: received len %d, scratch len %d", who, len, scratchLen);
            return ADEHEAD_DESTROYED;
        }
        unsigned char* in = AdRequestScratch();
        if (in == nullptr) return NoMemory(__LINE__, who, scratchLen);
        std::memcpy(in, out, static_cast<size_t>(len));
        block = reinterpret_cast<AD_BLOCK*>(in);
    }
    if (block == nullptr || reply == nullptr || replyLen == nullptr) {
        ErrLineLocalExecution(__LINE__, u"%s: Invalid adm block", who);
        return ADEINVAL;
    }
    // The block must hold a whole header before the foreign conversion and the header check look
    // at it; a negative length ends here too.
    if (len < AD_HEAD_LEN) {
        ErrLineLocalExecution(__LINE__, u"%s: header destroyed", who);
        return ADEHEAD_DESTROYED;
    }
    // Converts the block in place, so a caller's own buffer is changed unless it was copied above.
    if (foreign != 0) AdBlkConvertFromForeign(block);
    int count = 0;
    const int rc = AdCheckBlkHeader(block, len, who, u"%s: received len %d, header %d", &count);
    if (rc != AD_OK) return rc;
    AdTraceBlk(block);

    auto* head = reinterpret_cast<AD_BLOCK*>(out);
    AdInitBlk(head);
    int replies = 0;
    int left = scratchLen - AD_HEAD_LEN;
    const unsigned char* const recs = reinterpret_cast<const unsigned char*>(block) + AD_HEAD_LEN;
    // Mode 3 selects the plain handlers; any other mode selects the sec handlers and is passed on
    // to them.
    const bool plainSet = mode == 3;
    for (int i = 0; i < count; i++) {
        AD_RECORD_EXT ext;
        std::memcpy(&ext, recs + static_cast<size_t>(i) * AD_REC_EXT_LEN, sizeof ext);
        // Skipped records get no answer, neither here nor for an opcode out of range, so the reply
        // can hold fewer records than the request. An opcode in range but without a handler does
        // get one.
        if (ext.ex != 0) {
            if (AdTraced(2)) DpTrcAtLevel(tf.load(), 2, u"skip record %d, already executed\n", i);
            continue;
        }
        const unsigned char opcode = ext.opcode;
        if (opcode >= AD_MAX_EXEC_OPCODE) {
            if (AdTraced(2))
                DpTrcAtLevel(tf.load(), 2, u"%s: can't exec bad opcode %d (%s)\n", who, int{opcode},
                             AdOpcodeText(opcode));
            continue;
        }
        FuncEntry& e = adfunctable[opcode];
        // At most one of the two is non-null, so both being null below means that the chosen set
        // has no handler.
        const AD_FUNC plain = plainSet ? e.plain.load() : nullptr;
        const AD_FUNC_SEC sec = plainSet ? nullptr : e.sec.load();
        if (AdStatistics.load(std::memory_order_relaxed)) Count(e);
        if (const AD_STAT_FN begin = AdStatBegin.load()) begin(opcode);

        // Numbers the answers to one request record from 0. A handler that leaves more at 2, 2 and
        // then 3 yields three reply records with ser 0, 1 and 2.
        unsigned char ser = 0;
        // Starts at 1, so a handler that ignores it answers once. It is not reset between rounds:
        // a handler that has set 2 must change it to stop.
        unsigned char more = 1;
        // Cleared first: a kind without a conversion pair must not hand the
        // handler another record's bytes.
        AD_RECORD in;
        std::memset(&in, 0, sizeof in);
        AdCvtRecToInt(&ext, &in);
        do {
            // Tested before each answer, not once per request, since the handler decides how many
            // records follow.
            if (left < AD_REC_EXT_LEN) {
                if (AdTraced(2))
                    DpTrcAtLevel(
                        tf.load(), 2,
                        u"%s: scratch area too small (%u, missing %u bytes for next record), opcode %s\n",
                        who, static_cast<unsigned>(scratchLen), static_cast<unsigned>(AD_REC_EXT_LEN - left),
                        AdOpcodeText(opcode));
                return ADEBLKTOOLARGE;
            }
            auto* target = reinterpret_cast<AD_RECORD_EXT*>(out + AD_HEAD_LEN +
                                                            static_cast<size_t>(replies) * AD_REC_EXT_LEN);
            AdInitRecExt(target);
            int result;
            // Without a handler the answer has no converted body, only the initialised record:
            // AD_SELFIDENT succeeds with 0, any other opcode reports 1.
            if (plain == nullptr && sec == nullptr) {
                if (opcode == AD_SELFIDENT) {
                    TraceSelfIdent(in.body);
                    result = 0;
                } else {
                    if (AdTraced(2))
                        DpTrcAtLevel(tf.load(), 2,
                                     plainSet ? u"%s: opcode SELFIDENT expected (%d, %s)\n"
                                              : u"%s: Opcode SELFIDENT expected (%d, %s)\n",
                                     who, int{opcode}, AdOpcodeText(opcode));
                    result = 1;
                }
                more = 3;
            } else {
                if (opcode == AD_SELFIDENT) TraceSelfIdent(in.body);
                // A fresh record for each round, so one answer's text cannot show up in the next.
                AD_RECORD rec;
                AdInitRec(&rec);
                result =
                    plain != nullptr ? plain(in.body, rec.body, &more) : sec(in.body, rec.body, &more, mode);
                // Set after the handler and before the conversion, because AdCvtRecToExt chooses
                // the converter by this opcode.
                rec.opcode = opcode;
                rec.ser = ser;
                rec.ex = 1;
                rec.errcode = static_cast<unsigned char>(result);
                AD_RECORD_EXT converted;
                AdInitRecExt(&converted);
                // Holds the caller's foreign flag during this one conversion and then goes back to
                // 0.
                ad_client_is_ex = foreign;
                AdCvtRecToExt(&rec, &converted);
                ad_client_is_ex = 0;
                std::memcpy(target, &converted, sizeof converted);
            }
            // Written for both branches, as the one without a handler has not filled the header.
            // Only the low byte of the result travels: -1 arrives as 255.
            target->opcode = opcode;
            target->ser = ser;
            target->ex = 1;
            target->errcode = static_cast<unsigned char>(result);
            ser++;
            replies++;
            left -= AD_REC_EXT_LEN;
        } while (more == 2);
        if (const AD_STAT_FN end = AdStatEnd.load()) end(opcode);
    }
    head->type = AD_REPLY;
    // Size and count are written as digits in fixed-width fields, not as binary numbers. The count
    // is known only now, after all handlers have run.
    AdNumToUtf8(AD_REC_EXT_LEN, head->recSize, AD_NUM_FIELD_LEN);
    AdNumToUtf8(replies, head->recCount, AD_NUM_FIELD_LEN);
    AdTraceBlk(head);
    *reply = head;
    *replyLen = AD_HEAD_LEN + AD_REC_EXT_LEN * replies;
    // Comes last, so the trace above shows the header in local form, as the trace of the request
    // did.
    if (foreign != 0) AdBlkConvertToForeign(head);
    return AD_OK;
}

// For callers whose block needs no foreign conversion; uses the plain handlers.
int AdExecBlk(AD_BLOCK* block, int len, AD_BLOCK** reply, int* replyLen) {
    return AdIExecBlkConv(block, len, reply, replyLen, 0, 3);
}

int AdExecBlkConv(AD_BLOCK* block, int len, AD_BLOCK** reply, int* replyLen, unsigned char foreign) {
    return AdIExecBlkConv(block, len, reply, replyLen, foreign, 3);
}

int AdExecBlkConvSec(AD_BLOCK* block, int len, AD_BLOCK** reply, int* replyLen, unsigned char foreign,
                     int mode) {
    return AdIExecBlkConv(block, len, reply, replyLen, foreign, mode);
}
