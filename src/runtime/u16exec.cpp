// Program execution with UTF-16 arguments.
#include "runtime/u16exec.h"

#include <alloca.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/osutf8.h"
#include "runtime/u16os.h"
#include "runtime/u16trace.h"

namespace {

// Covers the pointer vectors and the strings together. run takes this much from the stack with
// alloca, so a larger bound needs that much more stack in the calling thread.
constexpr size_t kMaxConverted = 256 * 1024;

// Chooses the call at the end of run: v and vp keep the process environment, ve brings its own,
// and only vp searches PATH.
enum class Kind { v, ve, vp };

// Only write(2) of fixed texts: after fork in a threaded process stdio and
// the trace may hold locks of threads that no longer exist.
void say(const char* function, const char* what) {
    if (!u16_trace_at(U16_TRACE_LOW)) return;
    ssize_t ignored = write(STDERR_FILENO, function, strlen(function));
    ignored = write(STDERR_FILENO, what, strlen(what));
    (void)ignored;
}

// The vector must end with a null pointer. The count leaves that null out, so users add one slot
// for it.
size_t countOf(const VUN_UTF16* const* v) {
    size_t n = 0;
    while (v[n]) ++n;
    return n;
}

// Bytes for the vector and its strings; false when they pass the bound.
bool addVector(const VUN_UTF16* const* v, size_t n, size_t* total) {
    *total += (n + 1) * sizeof(char*);
    for (size_t i = 0; i < n; ++i) {
        *total += static_cast<size_t>(U2sToUtf8s(nullptr, v[i], 0)) + 1;
        // Tested after each string, so a huge vector is given up soon after the sum passes the
        // bound. With 8-byte pointers, "ls" and "-l" need (2 + 1) * 8 + 3 + 3 = 30 bytes.
        if (*total > kMaxConverted) return false;
    }
    return *total <= kMaxConverted;
}

// Writes n + 1 pointers to slots and moves the shared cursor past the strings, so the next
// vector's strings follow these.
char** fillVector(const VUN_UTF16* const* v, size_t n, char** slots, char** cursor) {
    for (size_t i = 0; i < n; ++i) {
        // This must measure as addVector did, terminator included: nothing here checks the cursor
        // against the end of the area.
        long len = U2sToUtf8s(nullptr, v[i], 0) + 1;
        U2sToUtf8s(*cursor, v[i], len);
        slots[i] = *cursor;
        *cursor += len;
    }
    slots[n] = nullptr;
    return slots;
}

// All conversion storage lives in this frame (alloca), so exec runs while it
// is alive and nothing is taken from the heap.
int run(Kind kind, const VUN_UTF16* name, const VUN_UTF16* const* argv, const VUN_UTF16* const* envp,
        const char* function) {
    if (!name || !argv) {
        errno = name ? EINVAL : ENOENT;
        return -1;
    }
    char cname[MAX_PATH_LN];
    if (U2sToUtf8s(nullptr, name, 0) >= MAX_PATH_LN) {
        say(function, ": file name longer than MAX_PATH_LN\n");
        // Set after say, because write may change errno.
        errno = ENAMETOOLONG;
        return -1;
    }
    U2sToUtf8s(cname, name, MAX_PATH_LN);
    size_t argc = countOf(argv);
    size_t envc = envp ? countOf(envp) : 0;
    size_t total = 0;
    if (!addVector(argv, argc, &total) || (envp && !addVector(envp, envc, &total))) {
        say(function, ": arguments and environment too long\n");
        errno = E2BIG;
        return -1;
    }
    char* area = static_cast<char*>(alloca(total));
    char** cargv = reinterpret_cast<char**>(area);
    char** cenvp = envp ? cargv + argc + 1 : nullptr;
    // The area holds the argument pointers, the environment pointers, then the strings. Strings
    // have odd lengths, so putting them first would misalign the pointers. With two arguments, one
    // environment string and 8-byte pointers, the text starts at byte (3 + 2) * 8 = 40.
    char* cursor = area + (argc + 1 + (envp ? envc + 1 : 0)) * sizeof(char*);
    fillVector(argv, argc, cargv, &cursor);
    if (envp) fillVector(envp, envc, cenvp, &cursor);
    // An exec call comes back only when it failed, so its -1 and errno go straight to the caller.
    switch (kind) {
        case Kind::v:
            return execv(cname, cargv);
        case Kind::ve:
            return execve(cname, cargv, envp ? cenvp : environ);
        case Kind::vp:
            return execvp(cname, cargv);
    }
    return -1;
}

// Collects the null-terminated list after `first` into args (64 slots).
bool collectU16exec(const VUN_UTF16* first, va_list ap, const VUN_UTF16** args, const char* function) {
    int n = 0;
    for (const VUN_UTF16* a = first; a; a = va_arg(ap, const VUN_UTF16*)) {
        // The last slot is kept for the null: 63 arguments fill args[0] to args[62], and a 64th is
        // refused.
        if (n == MAX_PARAM_NUMBER - 1) {
            say(function, ": more than MAX_PARAM_NUMBER arguments\n");
            return false;
        }
        args[n++] = a;
    }
    args[n] = nullptr;
    return true;
}

int list(Kind kind, const VUN_UTF16* name, const VUN_UTF16* first, va_list ap, const char* function) {
    if (!name || !first) {
        errno = ENOENT;
        return -1;
    }
    const VUN_UTF16* args[MAX_PARAM_NUMBER];
    if (!collectU16exec(first, ap, args, function)) return -1;
    const VUN_UTF16* const* envp = nullptr;
    if (kind == Kind::ve) {
        envp = va_arg(ap, const VUN_UTF16* const*);
        // A null vector is refused here, while execveU16 takes it as an empty environment.
        if (!envp) {
            errno = EINVAL;
            return -1;
        }
    }
    return run(kind, name, args, envp, function);
}

}  // namespace

int execvU16(const VUN_UTF16* path, const VUN_UTF16* const argv[]) {
    return run(Kind::v, path, argv, nullptr, "execvU16");
}

int execveU16(const VUN_UTF16* path, const VUN_UTF16* const argv[], const VUN_UTF16* const envp[]) {
    // A null envp starts the program with no variables at all. Passed on as null, it would make
    // run hand over environ instead.
    static const VUN_UTF16* const empty[] = {nullptr};
    return run(Kind::ve, path, argv, envp ? envp : empty, "execveU16");
}

int execvpU16(const VUN_UTF16* file, const VUN_UTF16* const argv[]) {
    return run(Kind::vp, file, argv, nullptr, "execvpU16");
}

int vexeclU16(const VUN_UTF16* path, const VUN_UTF16* first, va_list ap) {
    return list(Kind::v, path, first, ap, "vexeclU16");
}
int vexecleU16(const VUN_UTF16* path, const VUN_UTF16* first, va_list ap) {
    return list(Kind::ve, path, first, ap, "vexecleU16");
}
int vexeclpU16(const VUN_UTF16* file, const VUN_UTF16* first, va_list ap) {
    return list(Kind::vp, file, first, ap, "vexeclpU16");
}

// Defines a variadic entry point over its va_list worker. The U and U16 names share a worker, so
// messages carry the worker's name for both.
#define VUN_EXEC_LIST(fn, worker)                                \
    int fn(const VUN_UTF16* name, const VUN_UTF16* first, ...) { \
        va_list ap;                                              \
        va_start(ap, first);                                     \
        int r = worker(name, first, ap);                         \
        va_end(ap);                                              \
        return r;                                                \
    }

VUN_EXEC_LIST(execlU16, vexeclU16)
VUN_EXEC_LIST(execleU16, vexecleU16)
VUN_EXEC_LIST(execlpU16, vexeclpU16)
VUN_EXEC_LIST(execlU, vexeclU16)
VUN_EXEC_LIST(execleU, vexecleU16)
VUN_EXEC_LIST(execlpU, vexeclpU16)
