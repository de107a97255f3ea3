// The connection record: its defaults, release and reset, the one start of
// NI, the process's select set, and the detach with its logout.
#include <cstdlib>
#include <mutex>

#include "ms/ms_internal.h"
#include "ni/api/ni_calls.h"

namespace {

// Starts NI once, hands out one select set for the process, and takes a connection record from use
// back to its defaults. The NI flag and the select set are made under one mutex and then read
// through atomics. MsIDetach goes the whole way down: a logout if nothing is queued, the close of
// the handle, then MsIReset, which releases through MsIFreeResource before it writes the defaults.
// Since a reset frees and closes what the record names, its pointers and handle must hold real or
// empty values beforehand.
const VUN_UTF16 kConnectionFile[] = u"connection.cpp";

// The NI start and the select set: set once, read without a lock after.
std::mutex startMutex;
std::atomic<bool> ms_ni_initialized{false};
std::atomic<NISEL*> msSelSet{nullptr};

// The pointer is cleared so that a second release of the same record frees a null pointer, which
// free accepts.
void FreeText(VUN_UTF16*& text) {
    std::free(text);
    text = nullptr;
}

}  // namespace

std::atomic<unsigned char> ms_enable_old_connect{1};

int MsIInit() {
    if (ms_ni_initialized.load(std::memory_order_acquire)) return 0;
    const std::lock_guard<std::mutex> lock(startMutex);
    // Asked again under the mutex, since another thread may have finished the start while this one
    // waited. A failed start leaves the flag false, so a later call tries again.
    if (ms_ni_initialized.load(std::memory_order_relaxed)) return 0;
    const int rc = MsINiInit2(NI_IMPLICIT_HDLS);
    if (rc != 0) {
        MsTrcErrAt(kConnectionFile, __LINE__, u"%s: NiInit2 failed (%s)", u"MsIInit", NiErrStr(rc));
        return MSENILAYER;
    }
    ms_ni_initialized.store(true, std::memory_order_release);
    return 0;
}

int MsIFreeResource(MS_CONNECTION* conn) {
    int result = 0;
    conn->ssl = 0;
    // After MsICloseHandle the handle is already invalid, so the reset at the end of a detach does
    // not close it twice.
    if (conn->hdl != NI_INVALID_HDL) {
        const int rc = NiCloseHandle(conn->hdl);
        if (rc != 0) {
            MsTrc(2, u"%s: NiCloseHandle(%d), rc=%s", u"MsIFreeResource", conn->hdl, NiErrStr(rc));
            // A failed close only changes the result; the texts and the buffer are still released
            // and the handle is forgotten.
            result = -1;
        }
    }
    conn->selset = nullptr;
    FreeText(conn->myname_token);
    FreeText(conn->myserv);
    FreeText(conn->mshost);
    FreeText(conn->msserv);
    FreeText(conn->release);
    // The buffer lives until the reset: a received message or a refused send
    // leaves one behind.
    MsIBufFree(&conn->nibuf);
    conn->msbuf = nullptr;
    conn->hdl = NI_INVALID_HDL;
    conn->ms_timeS = 3000;
    conn->ms_timeL = 5000;
    conn->ms_timeR = 0;
    conn->attached = 0;
    conn->exit_func = nullptr;
    return result;
}

MS_CONNECTION* MsIReset(MS_CONNECTION* conn) {
    MsIFreeResource(conn);
    conn->auth_type = 0;
    conn->internal_select_set = 1;
    // The name is a dash padded with blanks to MS_NAME_LEN, with no terminating zero, so it has to
    // be passed with its length.
    conn->myname[0] = u'-';
    for (int i = 1; i < MS_NAME_LEN; ++i) conn->myname[i] = u' ';
    conn->msgtypes = 0;
    conn->domain = 0;
    conn->last_ni_rc = 0;
    conn->maxdata = MS_MAX_DATA;
    conn->version_neg = 4;
    conn->version_own = 4;
    conn->old_connect = 0;
    conn->received = 0;
    conn->sent = 0;
    conn->atstate = MS_AS_DETACHED;
    conn->rel_num1 = 0;
    conn->rel_num2 = 0;
    conn->rel_num3 = 0;
    conn->login_iflag = MS_LOGIN_2;
    conn->async = 0;
    conn->lg_with_hostname = 0;
    std::free(conn->server_list);
    conn->server_list = nullptr;
    conn->server_list_room = 0;
    return conn;
}

int MsISelSetCreate(MS_CONNECTION* conn) {
    static const VUN_UTF16 who[] = u"MsISelSetCreate";
    // A set already in the record stays, including one the caller gave through MsISetSelectSet.
    if (conn->selset != nullptr) {
        MsTrc(2, u"%s: already set\n", who);
        return 0;
    }
    NISEL* set = msSelSet.load(std::memory_order_acquire);
    if (set == nullptr) {
        const std::lock_guard<std::mutex> lock(startMutex);
        set = msSelSet.load(std::memory_order_relaxed);
        if (set == nullptr) {
            const int rc = NiSelNewSet(&set);
            if (rc != 0) {
                MsTrc(2, u"%s: NiSelNewSet failed (%s)\n", who, NiErrStr(rc));
                return MSENILAYER;
            }
            msSelSet.store(set, std::memory_order_release);
        }
    }
    conn->selset = set;
    return 0;
}

namespace {

// The logout goes out only when it cannot be lost: the last NI call
// succeeded and nothing waits before it, since the close drops what is
// queued.
bool NothingPending(const MS_CONNECTION* conn) {
    // A query that fails counts as pending too, so in doubt the logout is left out.
    if (conn->last_ni_rc != 0 || NiWritePending(conn->hdl) != 0) return false;
    int queued = 0;
    return NiBufGetTotalOutQueueLen(conn->hdl, &queued) == 0 && queued == 0;
}

void SendLogout(MS_CONNECTION* conn, const VUN_UTF16* who) {
    int rc = MsIBufInit(conn);
    if (rc != 0) {
        MsTrcErrAt(kConnectionFile, __LINE__, u"%s: MsIBufInit failed (%s)\n", who, MsTxt(rc));
        return;
    }
    MsCpToNet(conn->msbuf->fromname, MS_NAME_LEN, nullptr, conn->myname, MS_NAME_LEN);
    conn->msbuf->msiflag = MS_LOGOUT;
    rc = MsINiWrite(conn, MS_HEADER_LEN);
    if (rc != 0 && rc != MSENIQUEUE) {
        VUN_UTF16 name[MS_TEXT_LEN];
        MsTrcErrAt(kConnectionFile, __LINE__, u"%s: MsINiWrite (rc=%s)", who, MsErrorText(rc, name));
        return;
    }
    if (MsTrcOn(2)) {
        const MsServerText server(conn);
        MsTrc(2, u"%s: send logout to msg_server (%s / %s)\n", who, server.host(), server.serv());
    }
}

}  // namespace

void MsICloseHandle(MS_CONNECTION* conn, const VUN_UTF16* who) {
    if (conn->exit_func != nullptr) {
        MsTrc(2, u"%s: call exit function\n", who);
        // Taken out of the record before the call, so the exit function runs once even if it leads
        // back here. It gets the handle while that is still open.
        const MS_EXIT_FUNC exit = conn->exit_func;
        conn->exit_func = nullptr;
        exit(conn->hdl);
    }
    // Must come before the close, while the number still stands for this connection. A caller's
    // own set is left to the caller.
    if (conn->selset != nullptr && conn->internal_select_set) NiSelClear(conn->selset, conn->hdl, 255);
    NiCloseHandle(conn->hdl);
    conn->hdl = NI_INVALID_HDL;
}

int MsIDetach(MS_CONNECTION* conn) {
    static const VUN_UTF16 who[] = u"MsIDetach";
    if (!conn->attached) {
        MsTrc(3, u"%s called without being attached\n", who);
        return 0;
    }
    if (NothingPending(conn)) SendLogout(conn, who);
    MsICloseHandle(conn, who);
    conn->selset = nullptr;
    conn->ssl = 0;
    if (MsTrcOn(2)) {
        const MsServerText server(conn);
        MsTrc(2, u"%s: detach MS-system (%s / %s)\n", who, server.host(), server.serv());
    }
    // Sets attached to 0, so a second detach returns at the top.
    MsIReset(conn);
    return 0;
}
