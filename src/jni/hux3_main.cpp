// Library load and unload: they run as the shared library's static
// initialiser and terminator, so a JVM needs no exported entry for them.
// Between the two, the INIT native starts the lower layers once.
#include "jni/hux3_main.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codepage/cache.h"
#include "codepage/cp_thread.h"
#include "cpic/cpic.h"
#include "jni/bridge_trace.h"
#include "ni/ni.h"
#include "process/process.h"
#include "runtime/thread_slot.h"
#include "runtime/u16env.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "runtime/u16strtol.h"
#include "runtime/vunparam.h"

namespace {

constexpr const VUN_UTF16* kHux3MainFile = u"jni/hux3_main";
constexpr int kHux3MainNameUnits = 32;
constexpr int kHux3MainPathUnits = 1024;

const char kVersion[] =
    "@(#)VUNHux3 Library, Version: 753 Patch level: 0 Patch number: 1425 thread-safe UNICODE build 64 bit";

std::atomic<int> doru_init{0};
std::atomic<int> natives_in_flight{0};
THR_CRIT_SECTION cs_doru;
// Statically initialised, so the first INIT calls of several threads meet here.
std::mutex init_mutex;

template <class... Args>
void errLineHux3Main(int line, const VUN_UTF16* format, Args... args) {
    HuxErrLine(kHux3MainFile, line, format, args...);
}

// The trace file the environment asks for: none at a level of 0 or less, and
// none when its path does not fit (a cut path would name another file).
void OpenEnvTrace() {
    const VUN_UTF16* text = getenvU16(u"HUXNATIVE_TRACE");
    long level = text != nullptr ? static_cast<long>(strtolU16(text, nullptr, 10)) : 0;
    if (level <= 0) return;
    VUN_UTF16 name[kHux3MainNameUnits];
    sprintf_sU16(name, kHux3MainNameUnits, u"HUXNATIVE_%d.trc", static_cast<int>(getpid()));
    VUN_UTF16 path[kHux3MainPathUnits];
    const VUN_UTF16* dir = getenvU16(u"HUXNATIVE_TRACE_DIR");
    // An empty directory counts as unset: it would put the file into "/".
    if (dir != nullptr && dir[0] != 0) {
        if (sprintf_sU16(path, kHux3MainPathUnits, u"%s/%s", dir, name) < 0) {
            std::fputs("HUXNATIVE_TRACE_DIR too long: no trace file\n", stderr);
            return;
        }
    } else {
        strcpyU16(path, name);
    }
    tf = CTrcInit(path, 1, level > 0x7fffffff ? 0x7fffffff : static_cast<int>(level));
}

// The bridge's own trace file while the trace natives keep it open; it may
// have stopped being tf when CPI-C made its file the process trace. Both
// under the trace lock.
FILE* own_trace = nullptr;
int doruNativeTrace = 0;

// "dev_hux_native.trc" in the working directory, created or emptied, but
// never through a symlink, never a FIFO or device, and for the owner only.
FILE* OpenOwnTrace() {
    int fd = open("dev_hux_native.trc", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* stream = fdopen(fd, "w+");
    if (stream == nullptr) close(fd);
    return stream;
}

// The trace stream is closed whatever it holds by now: the load routine's
// file, or a file the trace natives made the process trace stream; and the
// bridge's own file when that is no longer the same stream.
void CloseTrace() {
    DpLock();
    FILE* stream = tf.exchange(nullptr);
    FILE* own = std::exchange(own_trace, nullptr);
    doruNativeTrace = 0;
    DpUnlock();
    if (stream != nullptr) CTrcFileClose(stream);
    if (own != nullptr && own != stream) CTrcFileClose(own);
}

}  // namespace

int Hux3ProcessAttach() {
    vunpardem();
    // Threaded mode comes first: Java may call any native from many threads,
    // and a lock taken as a no-op before the switch would be released as a
    // real one after.
    ThrSharedLibraryAware();
    ThrProcInit();
    OpenEnvTrace();
    return 0;
}

int Hux3ProcessDetach() {
    // During process exit Java threads may still be inside natives: their
    // layers stay up, and only what the trace holds is written out.
    if (natives_in_flight.load() > 0) {
        CTrcProcExit();
        DpLock();
        if (FILE* stream = tf.load(); stream != nullptr) std::fflush(stream);
        DpUnlock();
        return 0;
    }
    VUN_CPIC_PROCESS_DETACH();
    rscpf_finish(-1);
    duvi_rfcpro_exit();
    CTrcProcExit();
    ThrCleanup();
    ThrProcExit();
    CloseTrace();
    // The library may be unmapped next: no destructor of it may run at a
    // later thread end. Every thread key, the thread library's included, is
    // a slot: the calling thread's records are freed through the keys'
    // destructors and every key is deleted; threads still alive keep theirs.
    ThreadSlotsDelete();
    return 0;
}

namespace {

__attribute__((constructor)) void Hux3MainInit() { Hux3ProcessAttach(); }
__attribute__((destructor)) void Hux3MainFini() { Hux3ProcessDetach(); }

}  // namespace

const char* Hux3GetVersion() { return kVersion; }

int doruTraceBit(int level) {
    DpLock();
    if ((level & 4) != 0) {
        if (doruNativeTrace == 0) {
            own_trace = OpenOwnTrace();
            tf = own_trace;  // null sends the lines to standard error
            ct_level = 1;
            doruNativeTrace = 1;
        }
        level &= 3;
    } else if (doruNativeTrace == 1) {
        FILE* own = std::exchange(own_trace, nullptr);
        if (tf.load() == own) tf = nullptr;
        ct_level = 0;
        doruNativeTrace = 0;
        // Closed under the lock, so no writer still holds the stream.
        if (own != nullptr) CTrcFileClose(own);
    }
    DpUnlock();
    return level;
}

Hux3NativeCall::Hux3NativeCall() { natives_in_flight.fetch_add(1); }
Hux3NativeCall::~Hux3NativeCall() { natives_in_flight.fetch_sub(1); }
int Hux3NativesInFlight() { return natives_in_flight.load(); }

int doruInit() {
    std::lock_guard<std::mutex> hold(init_mutex);
    if (doru_init.load() != 0) {
        HuxTrcLine(u"DORU> Initialization has already been done\n");
        return 0;
    }
    HuxTrcLine(u"DORU> Initialize the Thread library\n");
    if (int rc = ThrProcInit(); rc != 0) {
        errLineHux3Main(__LINE__, u"DORU> Error: Initialization of the Thread library failed (%u)\n",
                        static_cast<unsigned>(rc));
    }
    HuxTrcLine(u"DORU> Initialize the DUVI library\n");
    if (int rc = rscpi_init(-1); rc != 0) {
        errLineHux3Main(__LINE__, u"DORU> Error: Initialization of the DUVI library failed (%d)\n", rc);
        return rc;
    }
    HuxTrcLine(u"DORU> Initialize the CPIC library\n");
    if (int rc = VUN_CPIC_PROCESS_ATTACH(nullptr); rc != 1) {
        errLineHux3Main(__LINE__, u"DORU> Error: Initialization of the CPIC library failed (%d)\n", rc);
        return 1;
    }
    HuxTrcLine(u"DORU> Initialize the critical section [%p]\n", static_cast<void*>(&cs_doru));
    if (int rc = ThrCSInit2(&cs_doru, nullptr); rc != 0) {
        errLineHux3Main(__LINE__, u"DORU> Error: Initialization of the critical section failed (%u) [%p]\n",
                        static_cast<unsigned>(rc), static_cast<void*>(&cs_doru));
        return 1;
    }
    doru_init = 1;
    HuxTrcLine(u"DORU> Initialization completed successfully\n");
    return 0;
}
