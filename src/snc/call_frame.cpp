// The frame every public call runs, its exit trace, and the calls that read
// a session's last error.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "process/dptrc.h"
#include "process/errinfo.h"
#include "snc/host_bridge.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

namespace {

// Runs library calls between a common entry and exit. SncIRunCall checks that the library is up,
// takes a lock, lets the args callback check the arguments, resolves the handle, clears the
// session's last results and runs the work callback. SncIApiTrace then records an error the thread
// does not hold yet and writes the exit lines. SncErrorInformation and SncGetErrorText read the
// stored record back under the same locking, but outside SncIRunCall, which would clear session
// fields.
constexpr char kCallFrameModule[] = "krn/snc/sncxx";

// For callers that have found snc_sec_avail false: tells a library started without security from
// one not started.
int Unavailable() { return snc_initialized.load() ? SNCERR_NO_SEC : SNCERR_INIT_FIRST; }

// A call on a session of its own holds only that session's mutex (GSS-API
// calls may wait on the KDC); any other call holds the global one.
class CallLocks {
public:
    // Picks one of two locks: a null or invalid handle, or a session for which no mutex is
    // returned, falls back to the global one.
    CallLocks(SNC_HDL handle, THR_MUTEX* global)
        : own_(handle != nullptr && SncIHdlValid(handle)
                   ? SncISessionMutex(static_cast<SNC_HDL_DESC*>(handle))
                   : nullptr),
          session_(own_ != nullptr ? std::unique_lock<std::mutex>(*own_) : std::unique_lock<std::mutex>()),
          global_(own_ != nullptr ? nullptr : global) {}

private:
    // Declared first because members initialize in declaration order and both locks are chosen by
    // testing it.
    std::mutex* own_;
    std::unique_lock<std::mutex> session_;
    SncGlobalLock global_;
};

const char* Label(int kind) {
    bool in = (kind & SNC_TRC_IN) != 0;
    bool out = (kind & SNC_TRC_OUT) != 0;
    return in == out ? "    " : in ? " in:" : "out:";
}

}  // namespace

// Tells whether the thread's error info already carries this code from this component, so that
// SncIApiTrace does not record the same error again when it passes up through nested calls.
bool SncIThreadHoldsCode(int code) {
    if (!SncPErrIsAInfo()) return false;
    char component[80];
    char rc[24];
    SncPErrGetFld(ERR_FLD_COMPONENT, component, sizeof component);
    SncPErrGetFld(ERR_FLD_RC, rc, sizeof rc);
    char* end = nullptr;
    long recorded = std::strtol(rc, &end, 10);
    // end != rc rejects a field without digits, for which strtol's 0 would otherwise pass as a
    // code.
    return std::strcmp(component, snc_component_name) == 0 && end != rc && recorded == code;
}

void SncIApiTrace(SNC_HDL_DESC* desc, const char* call, int code, int kinds, const SNC_TRC_ARG* args) {
    // A failure goes on even at level 0: it must still be recorded, although nothing is then
    // written to the trace.
    if (ct_level.load() < 2 && code == 0) return;
    if (!SncIHdlValid(desc)) desc = nullptr;
    int level = 2;
    const char* prefix = "<<- ";
    bool record = false;
    if (code != 0) {
        level = 1;
        record = !SncIThreadHoldsCode(code);
        if (record) prefix = "<<- ERROR: ";
    }
    struct Shown {
        int kind;
        SNC_TRC_ARG arg;
    } kept[3];
    int count = 0;
    for (int i = 0; i < 3; ++i) {
        // Each argument has six bits of kinds, the first in the lowest: 133 = 2 * 64 + 5 gives
        // kinds 5, 2 and 0, the last meaning absent. With kinds 0, args is not read and may be
        // null.
        int kind = (kinds >> (6 * i)) & 63;
        if (kind == 0) continue;
        // A failed call may not have filled its outputs, so they are neither recorded nor traced.
        if ((kind & SNC_TRC_OUT) != 0 && code != 0) continue;
        kept[count++] = Shown{kind, args[i]};
    }
    const char* code_text = SncErrorName(code);
    const char* message = nullptr;
    if (code == SNCERR_NI && desc != nullptr && desc->transport_err_name != nullptr) {
        code_text = desc->transport_err_name(desc->transport_code);
        message = code_text;
    }

    char number[130];
    // For a number, length holds the value and value an optional printf format, which must take
    // one unsigned long. The result lives in the shared buffer and lasts until the next call.
    auto format_number = [&](const Shown& s) {
        const char* format = s.arg.value != nullptr ? static_cast<const char*>(s.arg.value) : "%lu";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::snprintf(number, 129, format, (unsigned long)s.arg.length);
#pragma GCC diagnostic pop
        return number;
    };

    if (record) {
        const void* detail = nullptr;
        size_t detail_len = 0;
        const char* detail_name = nullptr;
        bool text = false;
        char address[48];
        if (count > 0) {
            const Shown& first = kept[0];
            detail_name = first.arg.name;
            // Numbers come before the null test because their value is only a format and may be
            // null.
            if ((first.kind & SNC_TRC_NUM) != 0) {
                detail = format_number(first);
                text = true;
            } else if (first.arg.value != nullptr) {
                if ((first.kind & SNC_TRC_PTR) != 0) {
                    std::snprintf(address, sizeof address, "address = %p", first.arg.value);
                    detail = address;
                    text = true;
                } else if ((first.kind & SNC_TRC_TEXT) != 0) {
                    detail = first.arg.value;
                    detail_len = first.arg.length;
                    text = true;
                } else if (first.arg.length != 0) {
                    // The recorder reads a length of 0 as text to its end:
                    // no bytes must not become bytes past the caller's.
                    detail = first.arg.value;
                    detail_len = first.arg.length;
                }
            }
        }
        SncPErrFunc(desc, SncIAdapterOf(desc), code, call, nullptr, 0, 0, message, detail_name, detail,
                    detail_len, kCallFrameModule, 0, SNC_ERR_THREAD | (text ? SNC_ERR_TEXT : 0));
    }

    if (ct_level.load() == 0) return;
    SncPDevTrace(level, "%.32s%.32s()==%.40s\n", prefix, call, code_text);
    for (int i = 0; i < count; ++i) {
        const Shown& s = kept[i];
        if ((s.kind & SNC_TRC_HIDE) != 0) continue;
        const char* label = Label(s.kind);
        const char* name = s.arg.name != nullptr ? s.arg.name : "";
        if ((s.kind & SNC_TRC_PTR) != 0) {
            SncPDevTrace(level, "    %.16s &%.32s = %p\n", label, name, s.arg.value);
        } else if ((s.kind & SNC_TRC_NUM) != 0) {
            SncPDevTrace(level, "    %.16s %.32s = %.256s\n", label, name, format_number(s));
        } else if ((s.kind & SNC_TRC_TEXT) != 0) {
            if (s.arg.value == nullptr) continue;
            const char* value = static_cast<const char*>(s.arg.value);
            // A length of 0 means terminated text. Counted text need not be terminated, hence the
            // precision, capped at 1000 characters.
            size_t n = s.arg.length != 0 ? s.arg.length : std::strlen(value);
            SncPDevTrace(level, "    %.16s %.32s = \"%.*s\"\n", label, name, int(n > 1000 ? 1000 : n), value);
        } else if (s.arg.value != nullptr) {
            SncPHexDump(level, name, s.arg.value, s.arg.length, ct_level.load() >= 4 ? s.arg.length : 1024);
        }
    }
}

void SncPApiTrace(SNC_HDL_DESC* desc, const char* call, int code, int kinds, ...) {
    // The common case, a success below level 2, before any argument is read.
    if (code == 0 && ct_level.load(std::memory_order_relaxed) < 2) return;
    SNC_TRC_ARG args[3] = {};
    va_list ap;
    va_start(ap, kinds);
    for (int i = 0; i < 3; ++i) {
        // An absent slot has no variadic arguments; reading three anyway would shift all later
        // ones.
        if (((kinds >> (6 * i)) & 63) == 0) continue;
        args[i].name = va_arg(ap, const char*);
        args[i].value = va_arg(ap, const void*);
        args[i].length = va_arg(ap, size_t);
    }
    va_end(ap);
    SncIApiTrace(desc, call, code, kinds, args);
}

int SncIRunCall(const char* call, SncAvail form, THR_MUTEX* mutex, SNC_HDL handle, bool null_default,
                int (*work)(SNC_HDL_DESC* desc, void* context, SNC_CALL_OUT* out), void* context,
                int (*args)(void* context)) {
    // Forms A and B return here without lock or trace; form C reports a missing start below,
    // through the exit trace.
    if (form == SncAvail::A && !snc_sec_avail.load()) return Unavailable();
    if (form == SncAvail::B && !snc_initialized.load()) return SNCERR_INIT_FIRST;
    CallLocks locks(handle, mutex);
    SNC_CALL_OUT out;
    SNC_HDL_DESC* desc = nullptr;
    int rc = 0;
    int args_rc = 0;
    if (form == SncAvail::C && !snc_sec_avail.load()) {
        // The one form-C call, the protection query, names a missing start -1.
        rc = snc_initialized.load() ? SNCERR_NO_SEC : SNCERR_INIT;
    } else {
        // An argument error outranks a bad handle: rc then stays 0, desc may be null, and args_rc
        // is returned below without running work.
        if (args != nullptr) args_rc = args(context);
        if (handle == nullptr && null_default)
            desc = SncDefaultDescriptor();
        else if (SncIHdlValid(handle))
            desc = static_cast<SNC_HDL_DESC*>(handle);
        else if (args_rc == 0)
            rc = SNCERR_BAD_SNC_HDL;
    }
    if (rc == 0) {
        if (desc != nullptr) {
            desc->err_count = 0;
            desc->last_major = 0;
            desc->last_minor = 0;
            desc->transport_code = 0;
        }
        rc = args_rc != 0 ? args_rc : work(desc, context, &out);
    }
    // Runs with the lock still held, so the session's record changes under the mutex its readers
    // take.
    if (SncTraced(2) || rc != 0) SncIApiTrace(desc, call, rc, out.kinds, out.args);
    return rc;
}

int SncErrorInformation(SNC_HDL handle, int rc, SNC_ERROR_INFO* info) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(snc_hdl=%p, rc=%d, &error_info=%p)\n", "SncErrorInformation", handle, rc,
                     static_cast<void*>(info));
    if (info == nullptr) return SNCERR_FUNC_ARGS;
    // Cleared before the remaining checks, so those failures leave zeros and not stale data.
    std::memset(info, 0, sizeof *info);
    if (!snc_sec_avail.load()) return Unavailable();
    // The session's own mutex, as its calls hold: they replace the record.
    CallLocks locks(handle, snc_global_mtx.load(std::memory_order_acquire));
    SNC_HDL_DESC* desc = handle == nullptr ? SncDefaultDescriptor() : static_cast<SNC_HDL_DESC*>(handle);
    if (!SncIHdlValid(desc)) return SNCERR_BAD_SNC_HDL;
    const SNC_ERR_RECORD* rec = desc->err;
    // Only the recorded code is answered, so a caller with an older rc does not get the texts of a
    // different error.
    if (rec == nullptr || rec->code != rc) return SNCERR_NOT_AVAIL;
    info->name = SncErrorName(rc);
    info->function = rec->function;
    info->file = rec->file;
    info->description = SncErrorDescription(rc);
    info->message = rec->message;
    info->gss_call = rec->gss_call;
    info->major_text = rec->major_text;
    info->minor_text = rec->minor_text;
    // Binary detail yields an empty string, because callers read this member as text.
    info->detail = rec->detail_is_text ? reinterpret_cast<const char*>(rec->detail) : "";
    info->line = rec->line;
    info->rc = rec->code;
    return 0;
}

// Returns 1 when a text was copied, else 0, never an error code. Unlike in SncErrorInformation, a
// null handle is not mapped to the default session. The buffer stays untouched when a check fails
// or the session has no record.
int SncGetErrorText(SNC_HDL handle, int number, char* buffer, unsigned int buffer_len) {
    if (SncTraced(3))
        SncPDevTrace(3, "%.32s(snc_hdl=%p, number=%d, buffer=%p, buffer_len=%u)\n", "SncGetErrorText", handle,
                     number, static_cast<void*>(buffer), buffer_len);
    CallLocks locks(handle, snc_global_mtx.load(std::memory_order_acquire));
    int rc = 0;
    int copied = 0;
    SNC_HDL_DESC* desc = nullptr;
    if (!snc_initialized.load())
        rc = SNCERR_INIT_FIRST;
    else if (!snc_sec_avail.load())
        rc = SNCERR_NO_SEC;
    else if (buffer == nullptr || buffer_len == 0)
        rc = SNCERR_FUNC_ARGS;
    else if (!SncIHdlValid(handle))
        rc = SNCERR_BAD_SNC_HDL;
    else
        desc = static_cast<SNC_HDL_DESC*>(handle);
    if (desc != nullptr && desc->err != nullptr) {
        buffer[0] = 0;
        const char* text = number == 0 ? desc->err->major_text : number == 1 ? desc->err->minor_text : "";
        if (*text != 0) {
            // Cuts to the buffer and terminates: length 4 turns "abcdef" into "abc", which still
            // counts as copied.
            std::snprintf(buffer, buffer_len, "%s", text);
            copied = 1;
        }
    }
    // A failed check goes to the trace only; the session is left alone.
    if (SncTraced(2) || rc != 0) SncIApiTrace(nullptr, "SncGetErrorText", rc, 0, nullptr);
    return copied;
}
