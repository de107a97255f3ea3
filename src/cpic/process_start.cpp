// The process frame of the CPI-C library: attach and detach, the stored
// argument list, the own program (TP) name and the process defaults that
// later conversations take their gateway host, service and protocol from.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "cpic/cpic_internal.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "runtime/u16strtol.h"
#include "runtime/utfwrap.h"

namespace {

// Brings the library up once per process and holds what later conversations start from.
// VUN_CPIC_PROCESS_ATTACH finds an argument list, VUN_CMACCP stores it, and VUN_STINIT derives the
// program name from it and takes over host, service and protocol. The list is shared through an
// atomic pointer and searched by StSearchPar; the defaults are shared under defaults_mutex.
// Detaching releases the calling thread's data before the process-wide parts.
constexpr int kOwnPathUnits = 4096;

std::atomic<int> done{0};
std::atomic<int> own_path_reads{0};

// The fallback argument list {own path, null}: the word the system started us with.
VUN_UTF16 own_path[kOwnPathUnits];
// The second entry stays null, because StSearchPar counts entries up to the first null.
VUN_UTF16* loc_argv[2] = {nullptr, nullptr};

std::atomic<VUN_UTF16**> st_arg_ptr{nullptr};

// The process defaults; readers copy them out under the lock.
std::mutex defaults_mutex;
CPIC_PROCESS_DEFAULTS defaults = [] {
    CPIC_PROCESS_DEFAULTS d{};
    d.protocol = u' ';
    strcpyU16(d.my_TP_name, u"ZADOVED");
    // Must match the number of units in the name copied above.
    d.my_TP_name_length = 7;
    return d;
}();

// Entry 0 of /proc/self/cmdline, else the executable's path: no shell and no
// child process, so the host's children and their exit status stay its own.
bool ReadOwnPath() {
    own_path_reads.fetch_add(1);
    // One byte more than read may deliver, so the terminator fits even after a full read of 4096.
    char bytes[kOwnPathUnits + 1];
    ssize_t n = 0;
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        n = read(fd, bytes, kOwnPathUnits);
        close(fd);
    }
    // A start word that does not end within the buffer would give a cut name.
    if (n == kOwnPathUnits && std::memchr(bytes, 0, kOwnPathUnits) == nullptr) n = 0;
    // Also the way out when the command line could not be read, was empty or was cut. readlink
    // writes no terminator, so it is added below.
    if (n <= 0 || bytes[0] == 0) n = readlink("/proc/self/exe", bytes, kOwnPathUnits - 1);
    if (n <= 0) return false;
    bytes[n] = 0;
    int len = 0;
    // strnlen stops at the first zero byte, so of the whole command line only the start word is
    // converted. One unit is held back for the terminator.
    if (Utf8nToUcnFastOverlap_2(own_path, kOwnPathUnits - 1, &len, bytes, int(strnlen(bytes, size_t(n)))) !=
        0)
        return false;
    own_path[len] = 0;
    return len > 0;
}

void RecordIllegalProcessStart(int line, const VUN_UTF16* parameter, int length, int max) {
    VUN_UTF16 value[32];
    snprintf_sU16(value, 32, u"%d (max: %d)", length, max);
    CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, line, C_ILLEGAL_PARAMETER2, nullptr, 0, u"VUN_STINIT",
                 parameter, value);
    CpicTrcErrInfo();
}

}  // namespace

VUN_UTF16** CpicStoredArgs() { return st_arg_ptr.load(); }

int VUN_CPIC_THREAD_ATTACH() { return 1; }

// Returns 1 for success and 0 for failure, unlike the CM_ codes of the functions it calls.
int VUN_CPIC_PROCESS_ATTACH(VUN_UTF16** argv) {
    // Setting the flag and reading its old value is one step, so two threads attaching together
    // cannot both run the initialisation.
    if (done.exchange(1) != 0) return 1;
    if (argv == nullptr && loc_argv[0] == nullptr && ReadOwnPath()) {
        loc_argv[0] = own_path;
        argv = loc_argv;
    }
    if (ThrProcInit() != 0) return 0;
    // Skipped without a list, since VUN_CMACCP would store the null pointer. The nulls and the
    // space given to VUN_STINIT mean "not given" and leave those defaults alone.
    if (argv != nullptr && VUN_CMACCP(argv) != 0) return 0;
    if (VUN_STINIT(argv, nullptr, nullptr, u' ') != 0) return 0;
    return VUN_CPIC_THREAD_ATTACH();
}

int VUN_CPIC_THREAD_DETACH() {
    CpicFreeGlob(nullptr);
    CpicTrcFree(nullptr);
    NiThrExit(nullptr);
    ErrClear();
    ErrFree(nullptr);
    return 1;
}

int VUN_CPIC_PROCESS_DETACH() {
    VUN_CPIC_THREAD_DETACH();
    NiExit();
    ErrProExit();
    CpicProExit();
    CpicTrcProcExit();
    return 1;
}

int VUN_CMACCP(VUN_UTF16** argv) {
    // Only the pointer is kept. The caller's list must outlive its use here and be writable,
    // because CMGetDest cuts the first entry in place.
    st_arg_ptr = argv;
    if (CTrcInitLib() != 0) {
        fprintfU16(stderr, u"%s: CTrcInitLib() failed\n", u"VUN_CMACCP");
        return CM_UNSUCCESSFUL;
    }
    if (cpic_tl.load() > 0) {
        CpicTrcInit(1, 0, 0, 1, u"VUN_CMACCP");
        CpicTrc(2, u"%s(..)\n", u"VUN_CMACCP");
    }
    return CM_OK;
}

int VUN_CMINIT(void*, void*, void*, unsigned short) { return CTrcInitLib() != 0 ? CM_UNSUCCESSFUL : CM_OK; }

// The first argument that begins with the key wins, and the text behind the key is returned:
// "CPIC_TRACE=2" searched for "CPIC_TRACE=" gives "2". If no argument matches, a positive index
// picks an argument by position; index 0 means no such fallback.
const VUN_UTF16* StSearchPar(const VUN_UTF16* key, int index) {
    VUN_UTF16** args = st_arg_ptr.load();
    if (args == nullptr || key == nullptr) return nullptr;
    size_t key_len = strlenU16(key);
    int count = 0;
    while (args[count] != nullptr) ++count;
    // Entry 0 is the program itself and is never taken for a parameter.
    for (int i = 1; i < count; ++i) {
        if (strncmpU16(args[i], key, key_len) == 0) return args[i] + key_len;
    }
    // The index stays inside the list: callers ask for positions the list may not have.
    return index > 0 && index < count ? args[index] : nullptr;
}

// Walks back from the end to the last separator and cuts at each dot or semicolon on the way,
// changing the caller's string. "/opt/v1.2/my.prog.exe" yields "my", and the dot in the directory
// is not reached. A path ending in a separator yields an empty name.
VUN_UTF16* CMGetDest(VUN_UTF16** path) {
    if (path == nullptr || *path == nullptr) return nullptr;
    VUN_UTF16* start = *path;
    VUN_UTF16* p = start + strlenU16(start);
    while (p > start) {
        VUN_UTF16 before = p[-1];
        if (before == u']' || before == u'>' || before == u':' || before == u'/' || before == u'\\') return p;
        --p;
        // Returns before the cut, so a dot that opens the whole string stays.
        if (p == start) return start;
        if (*p == u'.' || *p == u';') *p = 0;
    }
    return p;
}

// False means that there was no name at all. The lock also covers CMGetDest, whose cutting would
// otherwise run in two threads on the same string.
bool CpicTakeTpName() {
    VUN_UTF16** args = st_arg_ptr.load();
    if (args == nullptr) return false;
    std::lock_guard<std::mutex> lock(defaults_mutex);
    VUN_UTF16* name = CMGetDest(&args[0]);
    if (name == nullptr) return false;
    size_t n = 0;
    for (; name[n] != 0; ++n) {
        if (name[n] >= 128) return true;  // a name, but not one the gateway can take
    }
    if (n > CPIC_TP_NAME_UNITS - 1) n = CPIC_TP_NAME_UNITS - 1;
    memcpyU(defaults.my_TP_name, name, n);
    defaults.my_TP_name[n] = 0;
    defaults.my_TP_name_length = static_cast<unsigned short>(n);
    return true;
}

// The length is not checked here: it must not be negative and must leave room for the terminator.
void CpicSetTpName(const VUN_UTF16* name, int length) {
    std::lock_guard<std::mutex> lock(defaults_mutex);
    memcpyU(defaults.my_TP_name, name, size_t(length));
    defaults.my_TP_name[length] = 0;
    defaults.my_TP_name_length = static_cast<unsigned short>(length);
}

void CpicGetProcessDefaults(CPIC_PROCESS_DEFAULTS* out) {
    std::lock_guard<std::mutex> lock(defaults_mutex);
    *out = defaults;
}

bool STICheckProtocol(VUN_UTF16 ch) {
    if (ch == u'C' || ch == u'E' || ch == u'F' || ch == u'I' || ch == u'R') return true;
    CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, WRONG_COMM_TYPE, u"STICheckProtocol", 0, ch);
    CpicTrcErrInfo();
    return false;
}

int VUN_STINIT(VUN_UTF16** argv, const VUN_UTF16* gwhost, const VUN_UTF16* gwserv, VUN_UTF16 protocol) {
    CpicTrcInit(1, 0, 0, 0, u"VUN_STINIT");
    CpicTrc(2, u"*************** %s ***************\n", u"VUN_STINIT");
    ErrClear();
    if (argv != nullptr) st_arg_ptr = argv;
    // Without a program name the thread keeps its own, a registered one say.
    if (CpicTakeTpName()) {
        CPIC_GLOB* glob = STIGetGlob();
        if (glob != nullptr) {
            // CpicTakeTpName has released the lock by now; std::mutex may not be locked twice by
            // one thread.
            std::lock_guard<std::mutex> lock(defaults_mutex);
            strcpyU16(glob->own_name, defaults.my_TP_name);
            glob->own_name_length = defaults.my_TP_name_length;
        }
    }
    // Service, host and protocol are checked and stored one after the other, so a bad host still
    // leaves a new service in place.
    if (gwserv != nullptr && gwserv[0] != 0) {
        size_t len = strlenU16(gwserv);
        if (len >= CPIC_GWSERV_UNITS - 1) {
            RecordIllegalProcessStart(__LINE__, u"gwserv_length", int(len), CPIC_GWSERV_UNITS - 1);
            return CM_PARAMETER_ERROR;
        }
        std::lock_guard<std::mutex> lock(defaults_mutex);
        strcpyU16(defaults.gw_service, gwserv);
        defaults.service_initialized = 1;
    }
    if (gwhost != nullptr && gwhost[0] != 0) {
        size_t len = strlenU16(gwhost);
        if (len >= CPIC_GWHOST_UNITS - 1) {
            RecordIllegalProcessStart(__LINE__, u"gwhost_length", int(len), CPIC_GWHOST_UNITS - 1);
            return CM_PARAMETER_ERROR;
        }
        std::lock_guard<std::mutex> lock(defaults_mutex);
        strcpyU16(defaults.gw_hostname, gwhost);
        defaults.hostname_initialized = 1;
    }
    if (protocol != u' ') {
        if (!STICheckProtocol(protocol)) return CM_PARAMETER_ERROR;
        std::lock_guard<std::mutex> lock(defaults_mutex);
        defaults.protocol = protocol;
        defaults.protocol_initialized = 1;
    }
    CpicTrc(2, u"%s: ok\n", u"VUN_STINIT");
    return CM_OK;
}

int CpicGetTraceLevel() {
    const VUN_UTF16* value = StSearchPar(u"CPIC_TRACE=", 0);
    // Keys are compared from the start of an argument, so "TRACE=" does not match "CPIC_TRACE=2"
    // and needs its own search.
    if (value == nullptr) value = StSearchPar(u"TRACE=", 0);
    return value != nullptr ? CpicDecimalSetting(value) : 0;
}

int CpicOwnPathReads() { return own_path_reads.load(); }
