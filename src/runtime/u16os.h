// Operating-system calls with UTF-16 arguments.
//
// Each text argument is converted to UTF-8 in a fixed buffer of the call's
// own frame. One whose UTF-8 form does not fit (limit - 1 bytes) fails the
// wrapper with -1 or NULL and ENAMETOOLONG, and the system call is not made;
// otherwise the system's result and errno pass through. Files, descriptors
// and pipes are opened close-on-exec.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <utime.h>

#include <cstdarg>
#include <cstdio>

#include "runtime/u16types.h"

constexpr long MAX_PATH_LN = 1025;  // bytes, terminator included
constexpr long MAX_MODE_LN = 64;
constexpr long MAX_COMMAND_LN = 2048;
constexpr long MAX_SYM_LN = 256;
constexpr long MAX_FILENAME_LN = 512;
constexpr long MAX_DB_ERROR_LN = 5120;  // units

FILE* fopenU16(const VUN_UTF16* path, const VUN_UTF16* mode);
FILE* fopen64U16(const VUN_UTF16* path, const VUN_UTF16* mode);
FILE* freopenU16(const VUN_UTF16* path, const VUN_UTF16* mode, FILE* stream);
FILE* fdopenU16(int fd, const VUN_UTF16* mode);
// The mode argument is read when the flags create a file (O_CREAT, O_TMPFILE).
int openU16(const VUN_UTF16* path, int flags, ...);
int vopenU16(const VUN_UTF16* path, int flags, va_list ap);
int creatU16(const VUN_UTF16* path, mode_t mode);
int removeU16(const VUN_UTF16* path);
int unlinkU16(const VUN_UTF16* path);
int renameU16(const VUN_UTF16* from, const VUN_UTF16* to);
int linkU16(const VUN_UTF16* from, const VUN_UTF16* to);
int symlinkU16(const VUN_UTF16* from, const VUN_UTF16* to);
// Units of the link text, terminated; -1 when it does not fit size units.
long readlinkU16(const VUN_UTF16* path, VUN_UTF16* buf, long size);
int chownU16(const VUN_UTF16* path, uid_t owner, gid_t group);
int chmodU16(const VUN_UTF16* path, mode_t mode);
int mkdirU16(const VUN_UTF16* path, mode_t mode);
int rmdirU16(const VUN_UTF16* path);
int mkfifoU16(const VUN_UTF16* path, mode_t mode);
int utimeU16(const VUN_UTF16* path, const struct utimbuf* times);
int accessU16(const VUN_UTF16* path, int mode);
int chdirU16(const VUN_UTF16* path);
int statvfsU16(const VUN_UTF16* path, struct statvfs* result);
// With buf NULL the result is allocated (size units) and the caller frees it.
VUN_UTF16* getcwdU16(VUN_UTF16* buf, long size);
int mkstempU16(VUN_UTF16* pattern);
// popenU16 and systemU16 run /bin/sh: pass constant commands only, never text
// from the environment, a peer or Java. Start programs with arguments through
// execvU16.
FILE* popenU16(const VUN_UTF16* command, const VUN_UTF16* type);
int systemU16(const VUN_UTF16* command);
void* dlopenU16(const VUN_UTF16* path, int flags);
void* dlsymU16(void* handle, const VUN_UTF16* name);
// The pending error text in a per-thread buffer, or NULL.
VUN_UTF16* dlerrorU16();
// Both work in place; "." comes from a per-thread buffer.
VUN_UTF16* dirnameU16(VUN_UTF16* path);
VUN_UTF16* basenameU16(VUN_UTF16* path);

inline FILE* fopenU(const VUN_UTF16* p, const VUN_UTF16* m) { return fopenU16(p, m); }
inline FILE* fopen64U(const VUN_UTF16* p, const VUN_UTF16* m) { return fopen64U16(p, m); }
inline FILE* freopenU(const VUN_UTF16* p, const VUN_UTF16* m, FILE* s) { return freopenU16(p, m, s); }
inline FILE* fdopenU(int fd, const VUN_UTF16* m) { return fdopenU16(fd, m); }
int openU(const VUN_UTF16* path, int flags, ...);
inline int creatU(const VUN_UTF16* p, mode_t m) { return creatU16(p, m); }
inline int removeU(const VUN_UTF16* p) { return removeU16(p); }
inline int unlinkU(const VUN_UTF16* p) { return unlinkU16(p); }
inline int renameU(const VUN_UTF16* a, const VUN_UTF16* b) { return renameU16(a, b); }
inline int linkU(const VUN_UTF16* a, const VUN_UTF16* b) { return linkU16(a, b); }
inline int symlinkU(const VUN_UTF16* a, const VUN_UTF16* b) { return symlinkU16(a, b); }
inline long readlinkU(const VUN_UTF16* p, VUN_UTF16* b, long n) { return readlinkU16(p, b, n); }
inline int chownU(const VUN_UTF16* p, uid_t o, gid_t g) { return chownU16(p, o, g); }
inline int chmodU(const VUN_UTF16* p, mode_t m) { return chmodU16(p, m); }
inline int mkdirU(const VUN_UTF16* p, mode_t m) { return mkdirU16(p, m); }
inline int rmdirU(const VUN_UTF16* p) { return rmdirU16(p); }
inline int mkfifoU(const VUN_UTF16* p, mode_t m) { return mkfifoU16(p, m); }
inline int utimeU(const VUN_UTF16* p, const struct utimbuf* t) { return utimeU16(p, t); }
inline int accessU(const VUN_UTF16* p, int m) { return accessU16(p, m); }
inline int chdirU(const VUN_UTF16* p) { return chdirU16(p); }
inline VUN_UTF16* getcwdU(VUN_UTF16* b, long n) { return getcwdU16(b, n); }
inline int mkstempU(VUN_UTF16* p) { return mkstempU16(p); }
inline VUN_UTF16* dirnameU(VUN_UTF16* p) { return dirnameU16(p); }
inline VUN_UTF16* basenameU(VUN_UTF16* p) { return basenameU16(p); }
inline FILE* popenU(const VUN_UTF16* c, const VUN_UTF16* t) { return popenU16(c, t); }
inline int systemU(const VUN_UTF16* c) { return systemU16(c); }
inline void* dlopenU(const VUN_UTF16* p, int f) { return dlopenU16(p, f); }
inline void* dlsymU(void* h, const VUN_UTF16* n) { return dlsymU16(h, n); }
inline VUN_UTF16* dlerrorU() { return dlerrorU16(); }
