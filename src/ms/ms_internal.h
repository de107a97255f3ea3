// What the files of the message-server client share: name lookups, trace
// lines and the error information they record.
#pragma once

#include <cstddef>

#include "ms/ms.h"
#include "process/dptrc.h"
#include "process/errinfo.h"

// ======== names
struct MsName {
    int code;
    const VUN_UTF16* name;
};
#define MS_NAME_ROW(name, value) {value, u"" #name},
#define MS_TEXT_ROW(name, value, text) {value, text},

// The name of code in a table, or null.
template <size_t N>
const VUN_UTF16* MsFindName(const MsName (&table)[N], int code) {
    for (const MsName& row : table)
        if (row.code == code) return row.name;
    return nullptr;
}

// The name (from skip units on) or the decimal number, bounded by size.
VUN_UTF16* MsINameOrNumber(const VUN_UTF16* name, size_t skip, int code, VUN_UTF16* buffer, int size);

// ======== trace
inline constexpr const VUN_UTF16* kMsComponent = u"MS (message handling interface, multithreaded)";
inline constexpr int kMsErrVersion = 4;

inline bool MsTrcOn(int level) { return ct_level.load(std::memory_order_relaxed) >= level; }

// One line at a level of the process trace.
template <class... A>
void MsTrc(int level, const VUN_UTF16* format, A... args) {
    if (!MsTrcOn(level)) return;
    DpTrcAtLevel(tf.load(), level, format, args...);
}

// An error line (level 1) with its source location.
template <class... A>
void MsTrcErrAt(const VUN_UTF16* file, int line, const VUN_UTF16* format, A... args) {
    if (!MsTrcOn(1)) return;
    DpLock();
    CTrcSaveLocation(file, line);
    EntLev = 1;
    DpTrcErr(tf.load(), format, args...);
    EntLev = 2;
    DpUnlock();
}

// ======== test seams
// The NI calls the client cannot be made to fail through from outside: the
// start of NI and the buffer allocation. Null puts NiInit2 and NiBufAlloc2
// back; the previous table is returned.
struct MS_NI_SEAMS {
    int (*Init2)(int maxHandles);
    int (*BufAlloc2)(NIBUFFER** ppBuffer, int length, const VUN_UTF16* name, NIBUF_FREE_FUNC recycle);
};
const MS_NI_SEAMS* MsISetNiSeams(const MS_NI_SEAMS* seams);
int MsINiInit2(int maxHandles);
