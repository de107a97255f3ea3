// Operating-system calls with UTF-16 arguments.
#include "runtime/u16os.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/osutf8.h"
#include "runtime/u16string.h"
#include "runtime/u16trace.h"

namespace {

// One text argument in UTF-8, in the caller's frame. A NULL argument stays
// NULL; one that does not fit whole makes ok() false (reported, ENAMETOOLONG).
template <long N>
class Utf8Arg {
public:
    // A null source leaves ok() true and get() null, so the system call itself decides what null
    // means: dlopen and system, for instance, give it a meaning of their own.
    Utf8Arg(const VUN_UTF16* src, const char* function, const char* buffer_name, const char* limit_name) {
        if (!src) return;
        long r =
            nlsui_U2sToUtf8s_checked(buf_, src, N, __FILE__, __LINE__, function, buffer_name, limit_name);
        // A result of N means the text left no room for its terminator, so it counts as a failure
        // just like a negative one. With N = 16, at most 15 bytes of text pass.
        ok_ = r >= 0 && r != N;
        p_ = buf_;
    }
    bool ok() const { return ok_; }
    const char* get() const { return p_; }
    char* data() { return buf_; }

private:
    char buf_[N];
    bool ok_ = true;
    // Points into this object's own buf_, so the object must not be copied and must outlive every
    // use of get().
    const char* p_ = nullptr;
};

using PathArg = Utf8Arg<MAX_PATH_LN>;
using ModeArg = Utf8Arg<MAX_MODE_LN>;

// The mode with 'e' (close-on-exec) right after its first character, where
// glibc still reads flags, unless it is there already.
class CloexecMode {
public:
    // "rb" becomes "reb" and "r+" becomes "re+". An empty mode passes unchanged for the library
    // call to judge. The text must be shorter than MAX_MODE_LN, as ModeArg ensures; the one extra
    // byte of buf_ is for the added letter.
    explicit CloexecMode(const char* mode) {
        if (!mode) return;
        p_ = mode;
        size_t n = strlen(mode);
        if (n == 0 || memchr(mode, 'e', n)) return;
        buf_[0] = mode[0];
        buf_[1] = 'e';
        memcpy(buf_ + 2, mode + 1, n);  // with the terminator
        p_ = buf_;
    }
    // May return the constructor's argument itself, so the ModeArg behind it has to stay alive as
    // long as this object.
    const char* get() const { return p_; }

private:
    char buf_[MAX_MODE_LN + 1];
    const char* p_ = nullptr;
};

// At level high every successful open is traced with the last 80 units of
// its name, low bytes only.
void traceOpen(const VUN_UTF16* name, int fd, const char* function, int line) {
    // A failed open leaves at this first test, before any trace call, so the errno of the open
    // reaches the caller unchanged.
    if (fd < 0 || !name || !u16_trace_at(U16_TRACE_HIGH)) return;
    size_t n = strlenU16(name);
    // A name of 200 units is shown from unit 120 on. The cut keeps at most 80 units, which with
    // the terminator fill text exactly.
    const VUN_UTF16* tail = n > 80 ? name + n - 80 : name;
    char text[81];
    size_t k = 0;
    for (; tail[k]; ++k) text[k] = static_cast<char>(tail[k] & 0xFF);
    text[k] = 0;
    u16_traceFopen(text, fd, function, __FILE__, line);
}

// Opens anew when reopen is null, else redirects that stream. Both texts are converted before the
// library is called, so an argument that does not fit leaves the reopened stream as it was,
// whereas a failing freopen closes it.
FILE* openStream(const VUN_UTF16* path, const VUN_UTF16* mode, FILE* reopen, const char* function) {
    PathArg cpath(path, function, "cpath", "MAX_PATH_LN");
    if (!cpath.ok()) return nullptr;
    ModeArg cmode(mode, function, "cmode", "MAX_MODE_LN");
    if (!cmode.ok()) return nullptr;
    CloexecMode m(cmode.get());
    FILE* f = reopen ? freopen(cpath.get(), m.get(), reopen) : fopen(cpath.get(), m.get());
    if (f) traceOpen(path, fileno(f), function, __LINE__);
    return f;
}

// Runs op(path) when the path fits, else -1.
template <class Op>
int withPath(const VUN_UTF16* path, const char* function, Op op) {
    // The converted path lives only in this frame: op may use the pointer during its call but must
    // not keep it.
    PathArg cpath(path, function, "cpath", "MAX_PATH_LN");
    if (!cpath.ok()) return -1;
    return op(cpath.get());
}

// Both paths are in the frame at once, so this needs twice the stack of withPath. The second is
// converted only when the first fits, and op runs only when both do.
template <class Op>
int withTwoPaths(const VUN_UTF16* a, const VUN_UTF16* b, const char* function, const char* name_a,
                 const char* name_b, Op op) {
    PathArg ca(a, function, name_a, "MAX_PATH_LN");
    if (!ca.ok()) return -1;
    PathArg cb(b, function, name_b, "MAX_PATH_LN");
    if (!cb.ok()) return -1;
    return op(ca.get(), cb.get());
}

// One buffer per thread: a message stays valid until the same thread calls dlerrorU16 again.
thread_local VUN_UTF16 t_dlerror[MAX_DB_ERROR_LN];
// dirnameU16 and basenameU16 have separate buffers, so the "." of one survives a call of the
// other.
thread_local VUN_UTF16 t_dirnameDot[2];
thread_local VUN_UTF16 t_basenameDot[2];

}  // namespace

FILE* fopenU16(const VUN_UTF16* path, const VUN_UTF16* mode) {
    return openStream(path, mode, nullptr, "fopenU16");
}

// Differs from fopenU16 only in the function name given to reports and traces.
FILE* fopen64U16(const VUN_UTF16* path, const VUN_UTF16* mode) {
    return openStream(path, mode, nullptr, "fopen64U16");
}

FILE* freopenU16(const VUN_UTF16* path, const VUN_UTF16* mode, FILE* stream) {
    return openStream(path, mode, stream, "freopenU16");
}

// The mode does not go through CloexecMode: the descriptor is already open, and no close-on-exec
// flag is added to it here.
FILE* fdopenU16(int fd, const VUN_UTF16* mode) {
    ModeArg cmode(mode, "fdopenU16", "cmode", "MAX_MODE_LN");
    if (!cmode.ok()) return nullptr;
    return fdopen(fd, cmode.get());
}

int vopenU16(const VUN_UTF16* path, int flags, va_list ap) {
    mode_t mode = 0;
    // The mode argument is read only when the flags call for one, since the caller passes none
    // otherwise. O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared; a plain
    // directory open would otherwise read an argument that is not there.
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        mode = static_cast<mode_t>(va_arg(ap, int) & 0xFFFF);
    PathArg cpath(path, "openU16", "cpath", "MAX_PATH_LN");
    if (!cpath.ok()) return -1;
    // Each descriptor opened here is close-on-exec, whether or not the caller asked for it.
    int fd = open(cpath.get(), flags | O_CLOEXEC, mode);
    traceOpen(path, fd, "openU16", __LINE__);
    return fd;
}

int openU16(const VUN_UTF16* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = vopenU16(path, flags, ap);
    va_end(ap);
    return fd;
}

// A variadic function cannot forward its arguments to another one, so this repeats the body of
// openU16; both meet in vopenU16 and are reported as openU16.
int openU(const VUN_UTF16* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = vopenU16(path, flags, ap);
    va_end(ap);
    return fd;
}

// Spelled as open with the flags creat stands for, because creat has no way to pass O_CLOEXEC.
int creatU16(const VUN_UTF16* path, mode_t mode) {
    return withPath(path, "creatU16",
                    [&](const char* p) { return open(p, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode); });
}

// Takes a file or an empty directory, while unlinkU16 and rmdirU16 each accept only one of the
// two.
int removeU16(const VUN_UTF16* path) {
    return withPath(path, "removeU16", [](const char* p) { return remove(p); });
}
int unlinkU16(const VUN_UTF16* path) {
    return withPath(path, "unlinkU16", [](const char* p) { return unlink(p); });
}
int rmdirU16(const VUN_UTF16* path) {
    return withPath(path, "rmdirU16", [](const char* p) { return rmdir(p); });
}
int chdirU16(const VUN_UTF16* path) {
    return withPath(path, "chdirU16", [](const char* p) { return chdir(p); });
}

int renameU16(const VUN_UTF16* from, const VUN_UTF16* to) {
    return withTwoPaths(from, to, "renameU16", "cfrom", "cto",
                        [](const char* a, const char* b) { return rename(a, b); });
}

int linkU16(const VUN_UTF16* from, const VUN_UTF16* to) {
    return withTwoPaths(from, to, "linkU16", "cpath1", "cpath2",
                        [](const char* a, const char* b) { return link(a, b); });
}

// The first text is stored in the link as given and need not name an existing file; a relative one
// is resolved from the link's directory.
int symlinkU16(const VUN_UTF16* from, const VUN_UTF16* to) {
    return withTwoPaths(from, to, "symlinkU16", "cpath1", "cpath2",
                        [](const char* a, const char* b) { return symlink(a, b); });
}

int chownU16(const VUN_UTF16* path, uid_t owner, gid_t group) {
    return withPath(path, "chownU16", [&](const char* p) { return chown(p, owner, group); });
}

int chmodU16(const VUN_UTF16* path, mode_t mode) {
    return withPath(path, "chmodU16", [&](const char* p) { return chmod(p, mode); });
}

int mkdirU16(const VUN_UTF16* path, mode_t mode) {
    return withPath(path, "mkdirU16", [&](const char* p) { return mkdir(p, mode); });
}

int mkfifoU16(const VUN_UTF16* path, mode_t mode) {
    return withPath(path, "mkfifoU16", [&](const char* p) { return mkfifo(p, mode); });
}

int utimeU16(const VUN_UTF16* path, const struct utimbuf* times) {
    return withPath(path, "utimeU16", [&](const char* p) { return utime(p, times); });
}

int accessU16(const VUN_UTF16* path, int mode) {
    return withPath(path, "accessU16", [&](const char* p) { return access(p, mode); });
}

int statvfsU16(const VUN_UTF16* path, struct statvfs* result) {
    return withPath(path, "statvfsU16", [&](const char* p) { return statvfs(p, result); });
}

long readlinkU16(const VUN_UTF16* path, VUN_UTF16* buf, long size) {
    PathArg cpath(path, "readlinkU16", "cpath", "MAX_PATH_LN");
    if (!cpath.ok()) return -1;
    // readlink refuses an empty buffer; a negative size would size none.
    if (size <= 0) {
        errno = EINVAL;
        return -1;
    }
    // One unit comes from at most three UTF-8 bytes, and a four-byte character fills two units, so
    // 3 * size bytes hold any target that can fit.
    size_t room = 3 * static_cast<size_t>(size);
    char* tmp = static_cast<char*>(malloc(room + 1));
    if (!tmp) {
        nlsui_malloc_error("readlinkU16", __FILE__, __LINE__);
        return -1;
    }
    ssize_t n = readlink(cpath.get(), tmp, room);
    long r = -1;
    if (n >= 0) {
        tmp[n] = 0;
        r = nlsui_Utf8sToU2s_checked(buf, tmp, size, __FILE__, __LINE__, "readlinkU16", "wbuf", "wsize");
        // readlink cuts a long target without an error. With size 4 the room is 12 bytes; a target
        // filling them decodes to at least 4 units, which leaves no place for the terminator, so a
        // cut name is not returned as whole.
        if (r == size) r = -1;
    }
    free(tmp);
    return r;
}

// Fills the caller's buffer, or with a null buf returns a block from malloc that the caller frees.
// Sizes are in units.
VUN_UTF16* getcwdU16(VUN_UTF16* buf, long size) {
    if (size < 0) {
        errno = EINVAL;
        return nullptr;
    }
    char* name;
    char frame[MAX_PATH_LN];
    if (buf) {
        // With a caller's buffer the bytes go to the frame, so the room is also capped at the size
        // of the frame.
        long room = 3 * size < MAX_PATH_LN ? 3 * size : MAX_PATH_LN;
        name = getcwd(frame, static_cast<size_t>(room));
        if (!name) return nullptr;
    } else {
        name = getcwd(nullptr, 3 * static_cast<size_t>(size));
        if (!name) return nullptr;
    }
    VUN_UTF16* out = buf;
    if (!out) {
        out = static_cast<VUN_UTF16*>(malloc(static_cast<size_t>(size) * sizeof(VUN_UTF16) + 1));
        if (!out) {
            free(name);
            nlsui_malloc_error("getcwdU16", __FILE__, __LINE__);
            return nullptr;
        }
    }
    // With size 4 and the directory "/tmp", getcwd succeeds in its 12 bytes, but four units leave
    // no place for the terminator: the result equals size and becomes ERANGE.
    long r = Utf8sToU2s(out, name, size);
    int e = 0;
    if (r == -1) {
        nlsui_utf8conv_error(out, name, size, __FILE__, __LINE__, "getcwdU16");
        e = EILSEQ;
    } else if (r == size) {
        e = ERANGE;
    }
    // Only the null-buf branch got name from the heap; otherwise it points to frame and must not
    // be freed.
    if (!buf) free(name);
    if (e) {
        if (!buf) free(out);
        // Set last, after the report and the frees, so that neither can replace the code.
        errno = e;
        return nullptr;
    }
    return out;
}

// The pattern must be writable: the finished name is written back over it.
int mkstempU16(VUN_UTF16* pattern) {
    if (!pattern) return -1;
    long len = static_cast<long>(strlenU16(pattern));
    Utf8Arg<MAX_FILENAME_LN> c(pattern, "mkstempU16", "patternC", "MAX_FILENAME_LN");
    if (!c.ok()) return -1;
    int fd = mkostemp(c.data(), O_CLOEXEC);
    // mkostemp swaps six ASCII characters for six others, so the name keeps its length. A pattern
    // of 12 units gets a limit of 13, the terminator included. The copy back also happens when
    // mkostemp failed; fd is then still -1 and is returned below.
    long r = nlsui_Utf8sToU2s_checked(pattern, c.get(), len + 1, __FILE__, __LINE__, "mkstempU16",
                                      "patternU16", "srcLenU16+1");
    if (r == -1 || r == len + 1) {
        if (fd >= 0) {
            // The caller could never name the file it got: take it back.
            close(fd);
            unlink(c.get());
        }
        return -1;
    }
    return fd;
}

FILE* popenU16(const VUN_UTF16* command, const VUN_UTF16* type) {
    Utf8Arg<MAX_COMMAND_LN> ccommand(command, "popenU16", "ccommand", "MAX_COMMAND_LN");
    if (!ccommand.ok()) return nullptr;
    ModeArg ctype(type, "popenU16", "ctype", "MAX_MODE_LN");
    if (!ctype.ok()) return nullptr;
    // "r" becomes "re", so programs started later by this process do not inherit its end of the
    // pipe.
    CloexecMode m(ctype.get());
    return popen(ccommand.get(), m.get());
}

// A null command reaches system as null, which asks whether a shell is available instead of
// running anything.
int systemU16(const VUN_UTF16* command) {
    Utf8Arg<MAX_COMMAND_LN> cstring(command, "systemU16", "cstring", "MAX_COMMAND_LN");
    if (!cstring.ok()) return -1;
    return system(cstring.get());
}

// A null path reaches dlopen as null and gives the handle of the main program.
void* dlopenU16(const VUN_UTF16* path, int flags) {
    PathArg cpath(path, "dlopenU16", "cpath", "MAX_PATH_LN");
    if (!cpath.ok()) return nullptr;
    return dlopen(cpath.get(), flags);
}

void* dlsymU16(void* handle, const VUN_UTF16* name) {
    Utf8Arg<MAX_SYM_LN> cname(name, "dlsymU16", "cname", "MAX_SYM_LN");
    // This null is returned before dlsym runs, so it leaves no message of its own for dlerrorU16.
    if (!cname.ok()) return nullptr;
    return dlsym(handle, cname.get());
}

VUN_UTF16* dlerrorU16() {
    // dlerror forgets the message once it is read, so a second call returns null until another dl
    // call fails.
    const char* e = dlerror();
    if (!e) return nullptr;
    long r = nlsui_Utf8sToU2s_checked(t_dlerror, e, MAX_DB_ERROR_LN, __FILE__, __LINE__, "dlerrorU16",
                                      "err_msgU", "MAX_DB_ERROR_LN");
    if (r == -1 || r == MAX_DB_ERROR_LN) return nullptr;
    return t_dlerror;
}

// Cuts path in place and returns it, or returns "." when no directory part is left. Calling
// basenameU16 on the same buffer afterwards sees the shortened path: "/usr/lib" has become "/usr"
// and gives "usr".
VUN_UTF16* dirnameU16(VUN_UTF16* path) {
    VUN_UTF16* dot = t_dirnameDot;
    // Written again on each call, because the caller gets a writable pointer and may have changed
    // the text.
    dot[0] = u'.';
    dot[1] = 0;
    if (!path) return dot;
    VUN_UTF16* p = strrchrU16(path, u'/');
    if (!p) return dot;
    VUN_UTF16* q = p;
    // The last slash ends the text, so it does not separate the last component. For "/usr/lib/" q
    // steps back over the slash, over "lib", and stops at the slash at index 4, leaving "/usr".
    // For "//" q reaches the start in the first loop and the rest is skipped.
    if (p[1] == 0 && p != path) {
        while (q > path && *q == u'/') --q;  // trailing slashes
        if (q != path) {
            while (q > path && *q != u'/') --q;     // the last component
            while (q > path && q[-1] == u'/') --q;  // the slashes before it
        }
    } else {
        while (q > path && q[-1] == u'/') --q;
    }
    // q got to the start without meeting a slash, as in "usr/": a single component, whose
    // directory is ".".
    if (*q != u'/') return dot;
    // A slash at the start is the root and has to stay, so the cut comes after it: "/usr" gives
    // "/".
    if (q == path)
        path[1] = 0;
    else
        *q = 0;
    return path;
}

// The result points into path, or to this thread's "." for a null or empty one, so it lives no
// longer than that buffer. Trailing slashes are erased from path itself.
VUN_UTF16* basenameU16(VUN_UTF16* path) {
    VUN_UTF16* dot = t_basenameDot;
    dot[0] = u'.';
    dot[1] = 0;
    if (!path || !path[0]) return dot;
    VUN_UTF16* p = strrchrU16(path, u'/');
    if (p && p[1] == 0) {
        // Stops before the first unit, so a path of slashes alone keeps one: "//" becomes "/".
        for (VUN_UTF16* q = p; q > path && *q == u'/'; --q) *q = 0;
        if (path[0] == u'/' && path[1] == 0) return path;  // only slashes: the root
        // The earlier slash is gone, so the search is repeated: "usr/lib/" is now "usr/lib" and
        // gives "lib", while "a/" is now "a", has no slash left and is returned whole.
        p = strrchrU16(path, u'/');
    }
    return p ? p + 1 : path;
}
