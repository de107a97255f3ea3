// Buffered handles in NI select sets: the mode the caller asked for is kept
// apart from the mode the layer sets on the socket, and readiness that lives in
// the record (a waiting message, a saved error) is reported through the set's
// list of ready buffered handles.
#include "names/names_cache.h"
#include "ni/buf/buf_support.h"
#include "ni/nisel.h"

namespace {

using namespace nibuf;

// A buffered handle takes part in a select set with two separate modes: mUserMode is what the
// caller wants to hear about, mSetMode is what the socket is watched for. compute derives the
// socket mode and the reported status from the record, and NiBufISelUpdate carries the differences
// into the set and its ready list. The hooks that set, clear and remove modes change mUserMode and
// then run that update; selProcess first moves the connect, the TLS handshake, output and input
// along. A change to the queues, the waiting message or the connect state needs an update
// afterwards, or the set keeps working with the old mode.
constexpr unsigned char R = SISEL::READ, W = SISEL::WRITE, C = NISEL::CONNECT;

VUN_UTF16 flag(unsigned char bits, unsigned char bit, VUN_UTF16 c) { return (bits & bit) ? c : u'-'; }

// Changes nothing in the record; the texts name the set the handle is in first and the requested
// one second.
int invalidSet(NITAB* h, NI_XHDL* x, NISEL_IMPL* set, const VUN_UTF16* fn) {
    errSet(__LINE__, NIEINVAL, u"%s:  invalid set (%p<>%p)", fn, static_cast<void*>(x->mpSelSet),
           static_cast<void*>(set));
    errLine(__LINE__, u"%s: invalid set (%p<>%p) for hdl %d\n", fn, static_cast<void*>(x->mpSelSet),
            static_cast<void*>(set), h->mHdl);
    return NIEINVAL;
}

// The socket mode and the readiness the record asks for now.
void compute(NITAB* h, NI_XHDL* x, unsigned char* setMode, unsigned char* userStat) {
    static const VUN_UTF16 pFuncName[] = u"NiBufISelUpdate";
    // Only the status is masked with mUserMode at the end. The socket mode is not, so queued
    // output keeps the socket watched for write even when the caller asked for nothing.
    unsigned char mode = 0, stat = 0;
    const unsigned char ssl = h->mSSLState;
    const bool hsRunning = (ssl & NI_SSL_ACTIVE) && !(ssl & NI_SSL_CONNECTED);
    if (x->mStat == NIBUF_ERR) {
        // The socket mode stays 0, so the saved error reaches the caller through the ready list
        // alone.
        stat = R | W;
    } else {
        // A handle taken over shows CONNECT until it is handed out, a user message READ.
        if (x->mpAcceptedHdl != nullptr) stat |= C;
        // A waiting message stops the caller's read wish from reaching the socket until the
        // message is taken. With mUserMode R and nothing to send, a waiting message gives mode 0
        // and status R; once it is taken the result is mode R and status 0.
        if (x->mpReadyIn != nullptr) {
            if (x->mpAcceptedHdl == nullptr || !isPingMarker(x->mpReadyIn)) stat |= R;
        } else if (x->mpFragIn != nullptr || x->mHandshake > 0 || (x->mUserMode & (R | C)))
            mode |= R;
        if (ssl & NI_SSL_WANT_READ) mode |= R;
        // During a handshake of this layer ordinary queued messages do not ask for write, but the
        // ready part in mpCurrOut still does.
        const bool queueWants = x->mHandshake == 0 && x->mpOutQueue != nullptr;
        // The branches differ in how the caller's own W is treated. With the flag set, the socket
        // is watched as long as mUserMode has W; otherwise only until mWritable is 1. From then on
        // the status reports it, and a socket that stays writable does not wake the select each
        // time.
        if (nibuf_newWriteFlagModeOff.load()) {
            if (x->mpCurrOut != nullptr || h->mType == NI_CONN_WAIT || queueWants ||
                (x->mHandshake == 0 && (x->mUserMode & W)))
                mode |= W;
        } else {
            bool want = x->mpCurrOut != nullptr || h->mType == NI_CONN_WAIT || queueWants ||
                        (x->mHandshake == 0 && (x->mUserMode & W) && x->mWritable == 0);
            if (want && hsRunning)
                ni_internal::traceLine(2, u"%s: want WRITE but SSL HS ongoing\n", pFuncName);
            else if (want)
                mode |= W;
        }
        // A running TLS handshake asks for write through this flag, as the branch above holds back
        // the other reasons.
        if (ssl & NI_SSL_WANT_WRITE) mode |= W;
        // Writable is reported only with an empty out-queue, so the caller is not invited to send
        // more while older messages still wait.
        if (x->mWritable == 1 && x->mpOutQueue == nullptr && x->mHandshake == 0 && h->mType != NI_CONN_WAIT) {
            if (ssl == 0 || (ssl & NI_SSL_CONNECTED))
                stat |= W;
            else
                ni_internal::traceLine(2, u"%s: hdl not writable, SSL HS ongoing\n", pFuncName);
        }
    }
    *setMode = mode;
    *userStat = stat & x->mUserMode;
}

}  // namespace

// Recomputes mode and status and hands only the differences to the set. forceSet marks the entry
// into a set, where everything has to be passed on; forceRemove marks the exit, where the socket
// mode is left alone and only the ready list is tidied.
int NiBufISelUpdate(NITAB* h, NI_XHDL* x, const void* data, unsigned char forceSet,
                    unsigned char forceRemove) {
    static const VUN_UTF16 pFuncName[] = u"NiBufISelUpdate";
    const unsigned char oldMode = x->mSetMode, oldStat = x->mUserStat;
    ni_internal::traceLine(
        2,
        u">>> %s: hdl %d mStat %x SetMode %x UserStat %x UserMode %x forceSet %x forceRemove %x "
        u"SSLState %x\n",
        pFuncName, h->mHdl, unsigned(x->mStat), unsigned(oldMode), unsigned(oldStat), unsigned(x->mUserMode),
        unsigned(forceSet), unsigned(forceRemove), unsigned(h->mSSLState));
    NiBufIDumpHdlInfo(h, x, 3, true, true, true, true);
    compute(h, x, &x->mSetMode, &x->mUserStat);
    NiBufIDumpHdlInfo(h, x, 3, false, false, true, false);
    int rc = 0;
    NISEL_IMPL* set = x->mpSelSet;
    if (set == nullptr) {
        ni_internal::traceLine(2, u"%s: skip setting mode/stat, handle not in select set\n", pFuncName);
        x->mSetMode = 0;
    } else {
        ni_internal::traceLine(2, u"%s: update mode: oldMode %x mSetMode %x\n", pFuncName, unsigned(oldMode),
                               unsigned(x->mSetMode));
        // Comparing modes is not enough on entry: selRemove can leave W in mSetMode because of
        // queued output, and an equal new mode would then never reach the next set.
        if (!forceRemove && (x->mSetMode != oldMode || forceSet == 1)) {
            ni_internal::traceLine(2, u"%s: new MODE %c%c (%c%c) for hdl %d in set%s\n", pFuncName,
                                   flag(x->mSetMode, R, u'r'), flag(x->mSetMode, W, u'w'),
                                   flag(oldMode, R, u'r'), flag(oldMode, W, u'w'), h->mHdl, set->mSetName);
            // READ_PRI goes into a copy. Kept in mSetMode, it would make the next comparison see a
            // change where there is none.
            unsigned char m = x->mSetMode;
            if (m & R) m |= SISEL::READ_PRI;
            // The set ties the position to this handle when the socket enters it.
            set->mSetHdl = h->mHdl;
            int sirc = set->spec->set(&h->con.mSocket, m, data, 1);
            set->mSetHdl = -1;
            if (sirc != SI_OK) {
                set->setError(sirc, pFuncName, h->mHdl);
                rc = NIEINTERN;
            }
        }
        if (rc == 0) {
            const bool changed = oldStat != x->mUserStat;
            // The list records whether there is a status, not which one. A change from 0 to R
            // inserts, R to R|W does neither, and R|W to 0 removes.
            const bool insert = (forceSet == 1 && x->mUserStat != 0) || (changed && oldStat == 0);
            const bool remove = (forceRemove == 1 && oldStat != 0) || (changed && x->mUserStat == 0);
            ni_internal::traceLine(2, u"%s: update status: statChange %x insertBuf %x removeBuf %x\n",
                                   pFuncName, unsigned(changed), unsigned(insert), unsigned(remove));
            NiBufIDumpHdlInfo(h, x, 3, false, false, true, false);
            if (insert || remove) {
                if (!forceRemove)
                    ni_internal::traceLine(2, u"%s: new STAT %c%c%c (%c%c%c) for hdl %d in set%s\n",
                                           pFuncName, flag(x->mUserStat, R, u'r'),
                                           flag(x->mUserStat, W, u'w'), flag(x->mUserStat, C, u'c'),
                                           flag(oldStat, R, u'r'), flag(oldStat, W, u'w'),
                                           flag(oldStat, C, u'c'), h->mHdl, set->mSetName);
                unsigned pos = 0;
                // The ready list holds positions in the set rather than handles, so the position
                // is looked up from the socket first.
                if (int sirc = set->spec->getSocketPos(&h->con.mSocket, &pos); sirc != SI_OK) {
                    errSet(__LINE__, NIEINTERN, u"%s: getSocketPos failed for hdl %d (rc=%d)", pFuncName,
                           h->mHdl, sirc);
                    errLine(__LINE__, u"%s: getSocketPos failed (sirc=%d;hdl %d)\n", pFuncName, sirc,
                            h->mHdl);
                    rc = NIEINTERN;
                } else if (insert) {
                    set->listInsert(&set->mBufList, static_cast<int>(pos));
                } else {
                    set->listRemove(&set->mBufList, static_cast<int>(pos));
                }
            }
        }
    }
    hdlTrace(h, 2, u"<<< %s: hdl %d(%d, %s) SetMode %x UserStat %x UserMode %x\n", pFuncName, h->mHdl, rc,
             NiIErrorName(rc, tf.load()), unsigned(x->mSetMode), unsigned(x->mUserStat),
             unsigned(x->mUserMode));
    return rc;
}

void NiBufISelUpdateTraced(NITAB* h, NI_XHDL* x, const VUN_UTF16* fn) {
    if (int rc = NiBufISelUpdate(h, x, nullptr, 0, 0); rc != 0)
        errLine(__LINE__, u"%s: NiBufISelUpdate failed (rc=%d)\n", fn, rc);
}

namespace {

int selSet(NITAB* h, NI_XHDL* x, NISEL_IMPL* set, unsigned char mode, const void* data,
           unsigned char absolute) {
    static const VUN_UTF16 pFuncName[] = u"NiBufISelSet";
    ni_internal::traceLine(2, u"%s: flags %x (abs %x) for hdl %d\n", pFuncName, unsigned(mode),
                           unsigned(absolute), h->mHdl);
    // A handle belongs to one set at a time; it must be removed from the old set before it can
    // enter another.
    if (x->mpSelSet != nullptr && x->mpSelSet != set) return invalidSet(h, x, set, pFuncName);
    if (x->mpSelSet == set) {
        // With R already set, a call with W gives R|W, or just W when absolute is set.
        x->mUserMode = absolute ? mode : static_cast<unsigned char>(x->mUserMode | mode);
        return NiBufISelUpdate(h, x, nullptr, 0, 0);
    }
    ni_internal::traceTo(NiIEntryTf(h), h->mTrace == 1 ? 2 : 3, u"%s: add hdl %d to set%s\n", pFuncName,
                         h->mHdl, set->mSetName);
    // Entered before the update, because NiBufISelUpdate takes the set from the record and would
    // otherwise skip the work.
    x->mpSelSet = set;
    x->mUserMode = mode;
    return NiBufISelUpdate(h, x, data, 1, 0);
}

int selClear(NITAB* h, NI_XHDL* x, NISEL_IMPL* set, unsigned char mode) {
    static const VUN_UTF16 pFuncName[] = u"NiBufISelClear";
    ni_internal::traceLine(2, u"%s: flags %x for hdl %d\n", pFuncName, unsigned(mode), h->mHdl);
    if (x->mpSelSet != set) return invalidSet(h, x, set, pFuncName);
    // Clearing the last bit does not end the membership, so output still queued can go on being
    // written through the set.
    x->mUserMode &= static_cast<unsigned char>(~mode);
    return NiBufISelUpdate(h, x, nullptr, 0, 0);
}

int selRemove(NITAB* h, NI_XHDL* x, NISEL_IMPL* set, unsigned char) {
    static const VUN_UTF16 pFuncName[] = u"NiBufISelRemove";
    ni_internal::traceLine(2, u"%s: all flags %x for hdl %d\n", pFuncName, unsigned(x->mUserMode), h->mHdl);
    if (x->mpSelSet != set) return invalidSet(h, x, set, pFuncName);
    ni_internal::traceTo(NiIEntryTf(h), h->mTrace == 1 ? 2 : 3, u"%s: remove hdl %d from set%s\n", pFuncName,
                         h->mHdl, set->mSetName);
    // With mUserMode 0 the new status is 0 as well, which takes the handle off the ready list.
    // mpSelSet is cleared only after the update, which still needs it; if the update fails, the
    // handle remains a member.
    x->mUserMode = 0;
    if (int rc = NiBufISelUpdate(h, x, nullptr, 0, 1); rc != 0) return rc;
    x->mpSelSet = nullptr;
    return 0;
}

// Answers with the caller's mode, not with the one the socket is watched for.
int selGetMode(NITAB* h, NI_XHDL* x, NISEL_IMPL* set, unsigned char* mode) {
    if (x->mpSelSet != set) return invalidSet(h, x, set, u"NiBufISelGetMode");
    *mode = x->mUserMode;
    return 0;
}

// Gives the status of the last update; nothing is computed anew.
int selGetStat(NITAB* h, NI_XHDL* x, NISEL_IMPL* set, unsigned char* stat) {
    if (x->mpSelSet != set) return invalidSet(h, x, set, u"NiBufISelGetStat");
    *stat = x->mUserStat;
    return 0;
}

unsigned char selIsMember(NITAB*, NI_XHDL* x, NISEL_IMPL* set) { return x->mpSelSet == set ? 1 : 0; }

// The order matters: the TLS state is checked first, then a pending connect is completed, then
// queued output is written and only then input read. The calls that take a time-out get 0, so one
// handle does not hold up the rest of the set.
void selProcess(NITAB* h, NI_XHDL* x, NISEL_IMPL*, unsigned, unsigned char readable, unsigned char writable) {
    static const VUN_UTF16 pFuncName[] = u"NiBufISelProcess";
    ni_internal::traceLine(2, u"%s: hdl %d process %c%c\n (mType=%x, mStat=%x, SSLState %x mpOutQueue %p)\n",
                           pFuncName, h->mHdl, readable ? u'r' : u'-', writable ? u'w' : u'-',
                           unsigned(h->mType), unsigned(x->mStat), unsigned(h->mSSLState),
                           static_cast<void*>(x->mpOutQueue));
    // A saved error waits for the caller: reading on would replace its copy by data.
    if (x->mStat == NIBUF_ERR) {
        NiBufISelUpdate(h, x, nullptr, 0, 0);
        return;
    }
    // Evaluated anew at each use, because NiISSLCheckState below may finish the handshake and the
    // later steps have to see that.
    const auto established = [h] { return h->mSSLState == 0 || (h->mSSLState & NI_SSL_CONNECTED); };
    if (h->mSSLState & NI_SSL_ACTIVE) {
        int rc = NiISSLCheckState(h, pFuncName, __LINE__);
        // NIETIMEOUT only means that the handshake needs more events.
        if (rc != 0 && rc != NIETIMEOUT) {
            NiBufISetError(h, x, rc);
            return;
        }
    }
    if (writable) {
        if (h->mType == NI_CONN_WAIT) {
            int rc = NiICheckPendConnection(h, 0, 1);
            if (rc == NIETIMEOUT) {
                warnLine(__LINE__, u"%s: hdl %d connection still in progress after write event\n", pFuncName,
                         h->mHdl);
                NiBufISelUpdate(h, x, nullptr, 0, 0);
                return;
            }
            if (rc != 0) {
                NiBufISetError(h, x, rc == NIESERV_USED ? NIECONN_REFUSED : rc);
                return;
            }
        }
        if (established()) {
            int rc = x->mpOutQueue != nullptr ? NiBufIEmptyOutQueue(h, x, 0) : 0;
            if (rc != 0 && rc != NIETIMEOUT) {
                ni_internal::traceLine(2, u"%s: NiBufIEmptyOutQueue rc %d\n", pFuncName, rc);
                NiBufISetError(h, x, rc);
                if (x->mpOutQueue != nullptr) {
                    ni_internal::traceLine(2, u"%s handle in error state -> free OutQueues\n", pFuncName);
                    NiBufIFreeOutQueue(h, x, pFuncName);
                }
                return;
            }
            // Also set when NIETIMEOUT left messages in the queue. compute then still reports no
            // W, as it wants the queue empty, and keeps watching the socket because of those
            // messages.
            x->mWritable = 1;
        }
    }
    if (readable && established()) {
        int rc = NiBufIIn(h, x, 0);
        if (rc == NIEPING) {
            // The marker fills an empty slot only, so an answered probe never replaces a message
            // that waits for the caller.
            if (x->mpReadyIn == nullptr) x->mpReadyIn = &NIPING_BUFFER;
        } else if (rc != 0 && rc != NIETIMEOUT && rc != NIEACCEPT) {
            ni_internal::traceLine(2, u"%s: NiBufIIn rc %d\n", pFuncName, rc);
            NiBufISetError(h, x, rc);
            return;
        }
        NiBufITakeTlsHeld(h, x);
    }
    NiBufISelUpdate(h, x, nullptr, 0, 0);
}

void selError(NITAB* h, NI_XHDL* x, NISEL_IMPL* set) {
    // An error event is handled as readable and writable at once, so the usual connect, write and
    // read paths meet the failure and save its code.
    selProcess(h, x, set, 0, 1, 1);
    NiBufICheckRemoveBrokenHandle(h, x);
}

void selDump(NITAB*, NI_XHDL*, FILE* file) { std::fputs(" buf", file); }

}  // namespace

void NiBufICheckRemoveBrokenHandle(NITAB* h, NI_XHDL* x) {
    static const VUN_UTF16 pFuncName[] = u"NiBufICheckRemoveBrokenHandle";
    // With both modes 0 the set has nothing left to watch or report for the failed handle. If the
    // caller still has a mode set, the handle stays, so that the saved error can be delivered.
    if (x->mStat == NIBUF_ERR && x->mSetMode == 0 && x->mUserMode == 0 && x->mpSelSet != nullptr) {
        ni_internal::traceLine(2, u"%s: hdl %d err, no evt -> rem from set\n", pFuncName, h->mHdl);
        int rc = x->mpSelSet->remove(h->mHdl, 1);
        ni_internal::traceLine(2, u"%s: handle removed %d set\n", pFuncName, rc);
        return;
    }
    ni_internal::traceLine(2, u"%s: hdl %d stat %x evt %x/%x set %p\n", pFuncName, h->mHdl,
                           unsigned(x->mStat), unsigned(x->mSetMode), unsigned(x->mUserMode),
                           static_cast<void*>(x->mpSelSet));
}

int NiBufCheckPendingConn(NI_HDL hdl, int timeout) {
    static const VUN_UTF16 pFuncName[] = u"NiBufCheckPendingConn";
    NITAB* h = NiIHdlToEntry(hdl);
    if (h == nullptr) return ni_internal::invalidHdlAt(kBufFile, __LINE__, pFuncName, hdl);
    NI_XHDL* x = nullptr;
    if (int rc = NiBufIGetBufHdl(h, &x); rc != 0) return rc;
    // A saved error comes first, so a connect that already failed in selProcess is reported here
    // instead of being taken for established.
    if (int rc = NiBufICheckError(h, x); rc != 0) {
        ni_internal::traceLine(2, u"%s: connect failed for hdl %d (rc=%d) #1\n", pFuncName, h->mHdl, rc);
        return rc;
    }
    if (h->mType == NI_CONN_WAIT) {
        int rc = NiICheckPendConnection(h, timeout, 1);
        if (rc != 0) {
            ni_internal::traceLine(2, u"%s: connect failed for hdl %d (rc=%d) #2\n", pFuncName, h->mHdl, rc);
            VUN_UTF16 name[256];
            // Asked of the cache only: a failed connect must not wait for the resolver.
            if (NiIGetHostName(&h->con.mPeerAddr, name, 256, 0, NiLookupMode(1), NiIEntryTfRef(h)) == 0)
                NiISetHostInvalid(name, NiIEntryTfRef(h));
            return rc;
        }
        // compute asks for write while the type is NI_CONN_WAIT; with the connect done, the mode
        // has to be worked out again.
        NiBufISelUpdate(h, x, nullptr, 0, 0);
    }
    ni_internal::traceLine(2, u"%s: connection established for hdl %d\n", pFuncName, h->mHdl);
    return 0;
}

// The hooks sit in an unnamed namespace and are reached from outside through this table. The
// entries are positional, so their order has to match the members of NISEL_BUF_HOOKS.
const NISEL_BUF_HOOKS niBufSelDefaultHooks = {selSet,      selClear,   selRemove, selGetMode, selGetStat,
                                              selIsMember, selProcess, selError,  selDump};
// A writable copy: changing an entry here leaves the defaults as they are.
NISEL_BUF_HOOKS niBufSelHooks = niBufSelDefaultHooks;
