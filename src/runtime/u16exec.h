// Program execution with UTF-16 names, arguments and environment strings.
//
// Everything is converted to UTF-8 on the caller's stack (no heap), so the
// calls are safe in a child right after fork; failures are reported only with
// write(2). They return only when the program was not started: -1 with errno
// (ENOENT for a null name or first argument, ENAMETOOLONG for a name over 1024
// bytes, E2BIG when all strings together need over 256 KiB). Callers name the
// program by an absolute path; the p forms search PATH.
#pragma once

#include <cstdarg>

#include "runtime/u16types.h"

constexpr int MAX_PARAM_NUMBER = 64;  // list forms: 63 arguments and the null

int execvU16(const VUN_UTF16* path, const VUN_UTF16* const argv[]);
int execveU16(const VUN_UTF16* path, const VUN_UTF16* const argv[], const VUN_UTF16* const envp[]);
int execvpU16(const VUN_UTF16* file, const VUN_UTF16* const argv[]);
// List forms end their arguments with a null pointer; execleU16 takes the
// environment vector after it.
int execlU16(const VUN_UTF16* path, const VUN_UTF16* first, ...);
int execleU16(const VUN_UTF16* path, const VUN_UTF16* first, ...);
int execlpU16(const VUN_UTF16* file, const VUN_UTF16* first, ...);
int vexeclU16(const VUN_UTF16* path, const VUN_UTF16* first, va_list ap);
int vexecleU16(const VUN_UTF16* path, const VUN_UTF16* first, va_list ap);
int vexeclpU16(const VUN_UTF16* file, const VUN_UTF16* first, va_list ap);

inline int execvU(const VUN_UTF16* p, const VUN_UTF16* const a[]) { return execvU16(p, a); }
inline int execveU(const VUN_UTF16* p, const VUN_UTF16* const a[], const VUN_UTF16* const e[]) {
    return execveU16(p, a, e);
}
inline int execvpU(const VUN_UTF16* f, const VUN_UTF16* const a[]) { return execvpU16(f, a); }
int execlU(const VUN_UTF16* path, const VUN_UTF16* first, ...);
int execleU(const VUN_UTF16* path, const VUN_UTF16* first, ...);
int execlpU(const VUN_UTF16* file, const VUN_UTF16* first, ...);
