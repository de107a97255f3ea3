// Portability shims.
#include "runtime/uxport.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "runtime/u16os.h"
#include "runtime/u16string.h"

namespace {

// Creates uniquely named files from templates, in a UTF-16 and a byte form, beside thin wrappers
// for polling and closing descriptors. Both forms run makeTemp and differ in character type,
// counter and open function. Counters and test hooks are atomics shared by all threads, and the
// hook is looked up again for each name tried.
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Bounds the search well below the 62^6 names, about 56.8 billion, that six places can hold.
constexpr unsigned long kTries = 308915776UL;

std::atomic<uint64_t> g_counter16{0};
std::atomic<uint64_t> g_counter8{0};
std::atomic<VunOpen16> g_open16{nullptr};
std::atomic<VunOpen8> g_open8{nullptr};
std::atomic<unsigned long> g_tries{0};

int open16(const VUN_UTF16* path, int flags, int mode) {
    VunOpen16 f = g_open16.load();
    return f ? f(path, flags, mode) : openU16(path, flags, mode);
}

int open8(const char* path, int flags, int mode) {
    VunOpen8 f = g_open8.load();
    return f ? f(path, flags, mode) : open(path, flags, mode);
}

template <class C>
size_t lengthOf(const C* s) {
    if constexpr (sizeof(C) == 2)
        return strlenU16(s);
    else
        return strlen(s);
}

template <class C, class Open>
int makeTemp(C* tmpl, int suffixlen, std::atomic<uint64_t>& counter, Open openFn) {
    if (!tmpl || suffixlen < 0) {
        errno = EINVAL;
        return -1;
    }
    size_t n = lengthOf(tmpl);
    if (n < static_cast<size_t>(suffixlen) + 6) {
        errno = EINVAL;
        return -1;
    }
    // "/tmp/aXXXXXX.log" with suffixlen 4 has 16 units, so x starts at 16 - 4 - 6 = 6. The length
    // check above keeps x inside the template.
    C* x = tmpl + n - suffixlen - 6;
    for (int i = 0; i < 6; ++i)
        if (x[i] != static_cast<C>('X')) {
            errno = EINVAL;
            return -1;
        }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Time and process id shift the start, so that processes are unlikely to try the same names;
    // the increments below give concurrent calls different values.
    counter.fetch_add(((static_cast<uint64_t>(tv.tv_usec) << 16) ^ static_cast<uint64_t>(tv.tv_sec)) ^
                      static_cast<uint64_t>(getpid()));
    unsigned long tries = g_tries.load() ? g_tries.load() : kTries;
    int failures = 0;
    for (unsigned long t = 0; t < tries; ++t) {
        uint64_t v = counter.fetch_add(1);
        for (int i = 0; i < 6; ++i) {
            // Base 62, lowest digit first: 63 gives "bbaaaa".
            x[i] = static_cast<C>(kAlphabet[v % 62]);
            v /= 62;
        }
        // O_EXCL makes the existence check and the creation one step, so a file made by another
        // process is never opened.
        int fd = openFn(tmpl, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno == EEXIST) {
            // A taken name is no fault of the path, so only other errors in a row count towards
            // giving up.
            failures = 0;
        } else if (++failures >= 1000) {
            return -1;
        }
    }
    tmpl[0] = 0;
    errno = EEXIST;
    return -1;
}

}  // namespace

int vunPoll(struct pollfd* fds, unsigned long nfds, int timeout) {
    return poll(fds, static_cast<nfds_t>(nfds), timeout);
}

int VUN_mkstemps(VUN_UTF16* tmpl, int suffixlen) { return makeTemp(tmpl, suffixlen, g_counter16, open16); }

int VUN_mkstempsR(char* tmpl, int suffixlen) { return makeTemp(tmpl, suffixlen, g_counter8, open8); }

// Stored one by one: a call running meanwhile may see a mix of old and new.
void VUN_mkstemps_set_test_hooks(VunOpen16 o16, VunOpen8 o8, unsigned long tries) {
    g_open16.store(o16);
    g_open8.store(o8);
    g_tries.store(tries);
}

void VunClosefrom(int lowfd) {
    if (lowfd < 0) lowfd = 0;
    // A JVM raises the descriptor limit near its hard limit: one call, not a
    // million closes.
    if (close_range(static_cast<unsigned>(lowfd), ~0U, 0) == 0) return;
    // Reached when close_range fails, for instance on a kernel without it. Errors from numbers
    // that are not open are ignored.
    for (int fd = getdtablesize(); fd >= lowfd; --fd) close(fd);
}

int RlimitSetParam(const VUN_UTF16*, const VUN_UTF16*) { return -1; }
int RlimitTestParam(const VUN_UTF16*, const VUN_UTF16*) { return -1; }
void UxportDummy() {}
