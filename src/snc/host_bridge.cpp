/*
 * Connects SNC's 8-bit strings to a host runtime that takes UTF-16 for traces, error records,
 * profile parameters and library loading. Outgoing texts are widened into fixed buffers and may be
 * cut where they are only displayed, while a cut parameter name, library path or function name is
 * refused. Values read back are narrowed. Trace calls end in one function that writes under the
 * host's trace lock to a stream shared by all threads.
 */
#include "snc/host_bridge.h"

#include <climits>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <string>

#include "process/dptrc.h"
#include "process/errinfo.h"
#include "runtime/thread_slot.h"
#include "runtime/u16string.h"
#include "runtime/vunparam.h"
#include "snc/snc.h"

std::atomic<FILE*> snc_ntf{nullptr};
const char snc_component_name[] = "SNC (Secure Network Communication)";
// Serves as a marker recognised by its address in SncPErrSetSys, so callers must pass this very
// array.
const char snc_MakeSafeFmtString[] = "";

namespace {

// Returns 0 if the whole text fitted and 32 if it was cut. With cap 4, "abc" gives 0, while "abcd"
// stores "abc" and gives 32. A cap below 2 leaves dst untouched; a null source gives an empty
// text.
template <typename To, typename From>
int BoundedCopy(To* dst, const From* src, int cap) {
    if (cap < 2) return 32;
    // Clearing the whole buffer also supplies the terminator, as the loop stops one element short.
    std::memset(dst, 0, size_t(cap) * sizeof(To));
    if (src == nullptr) return 0;
    int i = 0;
    // Going through the unsigned type keeps a char of 0xE9 at 0x00E9; sign extension would make it
    // 0xFFE9.
    for (; i < cap - 1 && src[i] != 0; ++i) dst[i] = To(static_cast<std::make_unsigned_t<From>>(src[i]));
    return src[i] != 0 ? 32 : 0;
}

// Fixed-size UTF-16 copy of an 8-bit text, cut where it does not fit.
template <int N>
struct Wide {
    VUN_UTF16 text[N];
    explicit Wide(const char* s) : cut(SncI_strmaxcpy_char2UC(text, s, N) != 0) {}
    bool cut;
};

}  // namespace

int SncI_strmaxcpy_char2UC(VUN_UTF16* dst, const char* src, int cap) { return BoundedCopy(dst, src, cap); }

int SncI_strmaxcpy_UC2char(char* dst, const VUN_UTF16* src, int cap) { return BoundedCopy(dst, src, cap); }

int SncI_strmaxcpy_UC2name(char* dst, const VUN_UTF16* src, int cap) {
    if (cap >= 2 && src != nullptr) {
        // A unit above 0xFF would lose its high byte and could name another
        // principal.
        for (int i = 0; i < cap - 1 && src[i] != 0; ++i)
            if (src[i] > 0xFF) return SNCERR_INVALID_NAME;
    }
    return BoundedCopy(dst, src, cap);
}

void SncPCallDpTrc(int level, const char* format, const char* text) {
    Wide<1024> wtext(text);
    Wide<128> wformat(format);
    DpLock();
    // EntLev is shared, so it is set, used and put back to 2 under one lock; otherwise another
    // thread's trace could run at this level.
    EntLev = level;
    DpTrc(snc_ntf.load(std::memory_order_acquire), wformat.text, wtext.text);
    EntLev = 2;
    DpUnlock();
}

void SncPDevTrace(int level, const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // The finished text goes in as an argument, so a percent sign in it is not formatted again.
    SncPCallDpTrc(level, "%s", text);
}

void SncPDevTraceErr(const char* module, int line, const char* format, ...) {
    char line_format[128];
    std::snprintf(line_format, sizeof line_format, "*** ERROR => %%s [%-10.10s %3d]\n",
                  module != nullptr ? module : "", line);
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    SncPCallDpTrc(0, line_format, text);
}

bool SncPErrIsAInfo() { return ErrIsAInfo(); }

char* SncPErrGetFld(int n, char* buf, int size) {
    if (buf == nullptr || size <= 0) return buf;
    // Needed for size 1, where the copy returns without writing.
    buf[0] = 0;
    SncI_strmaxcpy_UC2char(buf, ErrGetFld(n), size);
    return buf;
}

int SncPErrSet(const char* module, int line, const char* text, int code, const char* detail, const char* a1,
               const char* a2) {
    Wide<80> wcomp(snc_component_name);
    Wide<80> wmodule(module);
    Wide<256> wa1(a1);
    Wide<256> wa2(a2);
    // Without a text, both text and detail come from the code, and a detail passed in is replaced.
    if (text == nullptr) {
        text = SncErrorName(code);
        detail = SncErrorDescription(code);
    }
    Wide<256> wtext(text);
    Wide<256> wdetail(detail);
    return ErrSet(wcomp.text, SNC_COMPONENT_VERSION, wmodule.text, line, wtext.text, code, wdetail.text,
                  wa1.text, wa2.text);
}

int SncPErrSetSys(const char* module, int line, unsigned char logflag, const char* text, int code,
                  const char* detail, const char* syscall, int err, const char* a1, const char* a2,
                  const char* a3, const char* a4, const char* a5) {
    Wide<80> wcomp(snc_component_name);
    Wide<80> wmodule(module);
    Wide<256> wtext(text);
    Wide<256> wdetail(detail);
    Wide<64> wsyscall(syscall);
    const VUN_UTF16* text_format = wtext.text;
    const VUN_UTF16* detail_format = wdetail.text;
    VUN_UTF16 safe_text[256];
    VUN_UTF16 safe_detail[256];
    // Compares addresses, not contents. The converted copies then serve as the formats, and their
    // buffers must live until ErrSetSys returns.
    if (a1 == snc_MakeSafeFmtString) {
        a1 = "";
        text_format = ErrSafeAsFmtString(wtext.text, safe_text, int(std::size(safe_text)));
        if (detail != nullptr)
            detail_format = ErrSafeAsFmtString(wdetail.text, safe_detail, int(std::size(safe_detail)));
    }
    Wide<256> wa1(a1);
    Wide<256> wa2(a2);
    Wide<256> wa3(a3);
    Wide<256> wa4(a4);
    Wide<256> wa5(a5);
    return ErrSetSys(wcomp.text, SNC_COMPONENT_VERSION, wmodule.text, line, logflag, text_format, code,
                     detail_format, wsyscall.text, err, wa1.text, wa2.text, wa3.text, wa4.text, wa5.text);
}

namespace {

// The value is narrowed whole: a library path or an identity cut to a
// fixed buffer would name another file or another principal.
const char* NarrowParam(const VUN_UTF16* (*lookup)(const VUN_UTF16*), const char* name, std::string& buffer) {
    // Starts from an empty string, so an early return cannot hand out the previous value.
    buffer.assign(1, '\0');
    Wide<128> wname(name);
    // A cut name would read another parameter.
    if (wname.cut) return buffer.c_str();
    const VUN_UTF16* value = lookup(wname.text);
    const size_t units = value != nullptr ? strlenU16(value) : 0;
    // The copy takes its capacity as an int, so units + 1 must fit in one.
    if (units >= size_t(INT_MAX)) return buffer.c_str();
    buffer.assign(units + 1, '\0');
    SncI_strmaxcpy_UC2char(buffer.data(), value, int(units + 1));
    return buffer.c_str();
}

}  // namespace

// Thread keys, not thread_local strings: see runtime/thread_slot.h.
const char* SncPvungparam(const char* name) {
    // The result stays valid until this thread's next call here; SncPvungdefparam has its own
    // record and does not overwrite it.
    static ThreadRecord<std::string> values;
    std::string* value = values.Mine();
    return value != nullptr ? NarrowParam(vungparam, name, *value) : "";
}

const char* SncPvungdefparam(const char* name) {
    static ThreadRecord<std::string> values;
    std::string* value = values.Mine();
    return value != nullptr ? NarrowParam(vungdefparam, name, *value) : "";
}

int SncPDlLoadLib(const char* name, DL_HANDLE* handle) {
    Wide<256> wname(name);
    // Names over 255 characters are refused, since a shortened path could load a different
    // library.
    if (wname.cut) return DLEINVAL;
    return DlLoadLib(wname.text, handle);
}

int SncPDlLoadFunc(DL_HANDLE handle, const char* name, void* flags, void** address) {
    Wide<256> wname(name);
    if (wname.cut) return DLEINVAL;
    return DlLoadFunc(handle, wname.text, flags, address);
}

int SncSetTraceFile(FILE* stream) {
    // No SNC mutex: CPI-C calls this holding the trace lock, and SNC traces
    // holding its mutex.
    snc_ntf.store(stream, std::memory_order_release);
    return 0;
}
