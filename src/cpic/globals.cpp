// The CPI-C engine's globals: the one-time start at the first conversation
// call, the CPIC_* settings, the per-thread record and the locked
// environment lookup.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "cpic/cpic_internal.h"
#include "ni/api/ni_calls.h"
#include "runtime/u16env.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "runtime/u16strtol.h"

// Keeps the process-wide settings and fills them once. STInitGlobals tests cpic_initialized before
// and after taking conv_proto_cs, so one thread does the work while others wait. It then goes in a
// fixed order: conversation slots, NI layer, own host, remaining locks and thread key, environment
// settings. The flag is stored last, so a start that fails part way leaves it at 0 and the next
// call tries again over whatever already exists. STIGetenv and STIGetGlob make their own lock or
// key on demand and do not wait for the start.
std::atomic<int> cpic_initialized{0};
std::atomic<int> cpic_max_conv{-1};
// -1 means undecided. ReadEnvironment consults CPIC_USE_UDS only in that state, so a value set
// earlier wins over the environment.
std::atomic<int> cpic_use_uds{-1};
int cpic_trace_len = 32000;
unsigned char cpic_buffering = 1;
// Becomes 1 when the environment supplied cpic_buffering, which tells a configured 1 from the
// default 1.
unsigned char cpic_buffering_init = 0;
unsigned char cpic_with_lu_addr = 0;
std::atomic<int> cpic_connect_timeout{60000};
std::atomic<int> cpic_timeout{-1};
int cpic_trace_raw = 0;
unsigned char cpic_trace_raw_init = 0;
int cpic_trace_appchdr = 0;
unsigned char cpic_trace_appchdr_init = 0;
std::atomic<unsigned char> cpic_ping{0};
std::atomic<int> cpic_ping_reply{0};
std::atomic<int> cpic_ping_reply_timeout{0};
std::atomic<int> cpic_ping_period{180};
std::atomic<int> cpic_ping_timeout{50};
// Nonzero makes the start skip all CPIC_PING variables and keep the ping values already in place.
std::atomic<unsigned char> cpic_ping_set{0};
int cpic_select_check_period = 30;
int cpic_select_check_timeout = 20;
std::atomic<int> cpic_no_nicheck{5};
std::atomic<unsigned char> cpic_accept_remote_trace{0};
std::atomic<unsigned char> cpic_use_sideinfo{1};

THR_CRIT_SECTION conv_proto_cs{};
THR_CRIT_SECTION sideinfo_cs{};
THR_CRIT_SECTION wakeup_cs{};
THR_CRIT_SECTION snc_cs{};
// -1 until GlobKey makes the key; read and changed under glob_key_mutex.
THR_KEY cpic_glob_key = -1;

VUN_UTF16 my_hostname[CPIC_HOSTNAME_UNITS];
unsigned char cpic_dt_version = 0;
VUN_UTF16 cpic_creator_id[8];
unsigned char cpic_creator_id_a7[8];
// Two halves of 8 bytes, each filled by CpicRootIdHalf.
unsigned char cpic_root_id[16];

namespace {

constexpr const VUN_UTF16* kGlobalsFn = u"STInitGlobals";
constexpr int kLocationUnits = 512;

// Separate from conv_proto_cs because the start reads the environment while it holds that lock.
THR_CRIT_SECTION getenv_cs{};
std::atomic<bool> getenv_cs_made{false};
std::atomic<bool> conv_proto_init{false};
// A std::mutex needs no set-up call, so the key can be made before, during or without
// STInitGlobals.
std::mutex glob_key_mutex;

std::mutex my_hostaddr_mutex;
NI_NODEADDR my_hostaddr{};
VUN_UTF16 cpic_location[kLocationUnits];

// Atomic so that the function can be swapped while another thread asks for the host name.
std::atomic<CPIC_HOST_NAME_FN> host_name_fn{NiMyHostName};

using StartTrace = CpicTraceTo;

// Error 784 of a failed critical section or key: recorded, an error line, 20.
int CsFailure(int* rc, const StartTrace& t, int line, const VUN_UTF16* format, int code) {
    // The format must take exactly one %d, which receives the thread library's result. The line is
    // the caller's, so the trace points at the step that failed.
    VUN_UTF16 text[80];
    snprintf_sU16(text, 80, format, code);
    CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, line, C_CS_ERROR, kGlobalsFn, 0, text);
    CpicTrcErrInfo();
    t.Error(kCpicEngineModule, line, u"%s: %s", kGlobalsFn, text);
    *rc = CM_PRODUCT_SPECIFIC_ERROR;
    return *rc;
}

// 0 when the section exists, else the thread library's result.
int MakeCs(THR_CRIT_SECTION* cs) {
    // An existing section counts as success because a start repeated after an earlier failure
    // meets the sections that the first attempt made.
    int r = ThrCSInit2(cs, nullptr);
    return r == THR_RC_EXISTS ? THR_RC_OK : r;
}

const VUN_UTF16* Env(const VUN_UTF16* name) { return STIGetenv(name); }
int Number(const VUN_UTF16* value) { return CpicDecimalSetting(value); }

// The order of the reads matters: CPIC_PING decides whether CPIC_PING_REPLY is accepted, and both
// decide whether CPIC_PING_REPLY_TIMEOUT is.
void ReadPingSettings(const StartTrace& t) {
    if (const VUN_UTF16* v = Env(u"CPIC_PING")) {
        // Only the low 8 bits count: 257 is stored as 1.
        cpic_ping = static_cast<unsigned char>(Number(v) & 0xFF);
    }
    t.Line(2, u"%s: cpic_ping=%d\n", kGlobalsFn, int(cpic_ping.load()));
    if (const VUN_UTF16* v = Env(u"CPIC_PING_REPLY")) {
        if (cpic_ping.load() != 0) {
            cpic_ping_reply = Number(v);
        } else {
            cpic_ping_reply = 0;
            t.Error(kCpicEngineModule, __LINE__, u"%s: don't use CPIC_PING_REPLY if CPIC_PING is 0!\n",
                    kGlobalsFn);
        }
    }
    t.Line(2, u"%s: cpic_ping_reply=%d\n", kGlobalsFn, cpic_ping_reply.load());
    if (const VUN_UTF16* v = Env(u"CPIC_PING_REPLY_TIMEOUT")) {
        int value = Number(v);
        if (cpic_ping.load() != 0 && cpic_ping_reply.load() != 0) {
            // On refusal the setter has already stored 0. With 5 the error line shows 5 and the
            // trace line below shows 0.
            if (STISetPingReplyTimeout(value) != 0)
                t.Error(kCpicEngineModule, __LINE__,
                        u"%s: CPIC_PING_REPLY_TIMEOUT=(%d) out of range, (10< CPIC_PING_REPLY_TIMEOUT<= "
                        u"3600),correct to 0\n",
                        kGlobalsFn, value);
        } else {
            cpic_ping_reply_timeout = 0;
            t.Error(kCpicEngineModule, __LINE__,
                    u"%s: CPIC_PING_REPLY_TIMEOUT= set to 0, due to inconsistent configuration (%d,%d)\n",
                    kGlobalsFn, int(cpic_ping.load()), cpic_ping_reply.load());
        }
    }
    t.Line(2, u"%s: cpic_ping_reply_timeout=%d\n", kGlobalsFn, cpic_ping_reply_timeout.load());
    if (const VUN_UTF16* v = Env(u"CPIC_PING_PERIOD")) {
        int value = Number(v);
        // A refused period leaves the old one in force, unlike the reply time-out above, which
        // falls to 0.
        if (STISetPingPeriod(value) != 0)
            t.Error(kCpicEngineModule, __LINE__,
                    u"%s: CPIC_PING_PERIOD (=%d) out of range (10 < CPIC_PING_PERIOD <= 86400)\n", kGlobalsFn,
                    value);
    }
    t.Line(2, u"%s: cpic_ping_period=%d\n", kGlobalsFn, cpic_ping_period.load());
    if (const VUN_UTF16* v = Env(u"CPIC_PING_TIMEOUT")) {
        cpic_ping_timeout = Number(v);
    }
    t.Line(2, u"%s: cpic_ping_timeout=%d\n", kGlobalsFn, cpic_ping_timeout.load());
}

// The select-check lines go to the CPI-C trace whatever stream was passed.
void ReadSelectSettings(const StartTrace& t) {
    if (const VUN_UTF16* v = Env(u"CPIC_SELECT_CHECK_PERIOD")) {
        int value = Number(v);
        // Both bounds are accepted as they are: 10 and 86400 are kept, while 9 and 86401 give 30.
        if (value < 10) {
            cpic_select_check_period = 30;
            CpicTrcErrAt(kCpicEngineModule, __LINE__,
                         u"%s: cpic_select_check_period < 10 sec, goto default %d sec!!!\n", kGlobalsFn, 30);
        } else if (value > 86400) {
            cpic_select_check_period = 30;
            CpicTrcErrAt(kCpicEngineModule, __LINE__,
                         u"%s: cpic_select_check_period > 86400 sec (24H), goto default %d sec!!!\n",
                         kGlobalsFn, 30);
        } else {
            cpic_select_check_period = value;
        }
    }
    t.Line(2, u"%s: cpic_select_check_period=%d\n", kGlobalsFn, cpic_select_check_period);
    if (const VUN_UTF16* v = Env(u"CPIC_SELECT_CHECK_TIMEOUT")) {
        // The unsigned cast sends negative numbers to the upper check: -1 becomes 4294967295,
        // exceeds 86400 and gives 20. Only 0 reaches the first branch.
        unsigned value = static_cast<unsigned>(Number(v));
        if (value == 0) {
            cpic_select_check_timeout = 20;
            CpicTrcErrAt(kCpicEngineModule, __LINE__,
                         u"%s: cpic_select_check_timeout < 1 sec, set to default = %d sec!!!\n", kGlobalsFn,
                         20);
        } else if (value > 86400) {
            cpic_select_check_timeout = 20;
            CpicTrcErrAt(kCpicEngineModule, __LINE__,
                         u"%s: cpic_select_check_timeout > 86400 sec (24H), set to default %d sec!!!\n",
                         kGlobalsFn, 20);
        } else {
            cpic_select_check_timeout = static_cast<int>(value);
        }
    }
    t.Line(2, u"%s: cpic_select_check_timeout=%d\n", kGlobalsFn, cpic_select_check_timeout);
}

// Called from STInitGlobals with conv_proto_cs held. An absent variable leaves the current value
// alone, except CPIC_USE_UDS, whose absence selects 1. Several settings are plain variables, so
// they must be written before cpic_initialized is published.
void ReadEnvironment(const StartTrace& t) {
    if (cpic_use_uds.load() == -1) {
        const VUN_UTF16* v = Env(u"CPIC_USE_UDS");
        // Unset gives 1, "1" gives 1, and "0" or a negative number gives 0.
        cpic_use_uds = v == nullptr || Number(v) > 0 ? 1 : 0;
        t.Line(2, u"%s: use unix domain sockets=%s\n", kGlobalsFn,
               cpic_use_uds.load() != 0 ? u"TRUE" : u"FALSE");
    }
    // Passed on even when the value was decided before the start. NiInit2 has run by this point.
    NiSetParam(NIP_CONNLOCAL, cpic_use_uds.load());
    if (const VUN_UTF16* v = Env(u"CPIC_TRACE_LEN")) {
        // A negative length falls back to 32000, while 0 is kept as 0.
        cpic_trace_len = Number(v) < 0 ? 32000 : Number(v);
        t.Line(2, u"%s: CPIC_TRACE_LEN=%d\n", kGlobalsFn, cpic_trace_len);
    }
    if (const VUN_UTF16* v = Env(u"CPIC_BUFFERING")) {
        // Looks at the first character only: "0" and "01" switch buffering off, while "1" and "no"
        // leave it on.
        cpic_buffering = v[0] == u'0' ? 0 : 1;
        cpic_buffering_init = 1;
    }
    t.Line(2, u"%s: cpic_buffering=%d\n", kGlobalsFn, int(cpic_buffering));
    if (const VUN_UTF16* v = Env(u"CPIC_WITH_LU_ADDR")) {
        if (Number(v) == 1) {
            cpic_with_lu_addr = 1;
            t.Line(2, u"%s: with lu addr\n", kGlobalsFn);
        }
    }
    if (const VUN_UTF16* v = Env(u"CPIC_CONNECT_TIMEOUT")) {
        int value = Number(v);
        // Accepts -1 or 1 to 86399999. Anything else, 0 included, is ignored without an error
        // line, and the trace line below shows the value still in force.
        if (value == -1 || (value > 0 && value < 86400000)) cpic_connect_timeout = value;
    }
    t.Line(2, u"%s: cpic_connect_timeout=%d\n", kGlobalsFn, cpic_connect_timeout.load());
    if (const VUN_UTF16* v = Env(u"CPIC_TRACE_RAW")) {
        cpic_trace_raw = Number(v);
        cpic_trace_raw_init = 1;
    }
    t.Line(2, u"%s: cpic_trace_raw=%d\n", kGlobalsFn, cpic_trace_raw);
    if (const VUN_UTF16* v = Env(u"CPIC_TRACE_APPCHDR")) {
        cpic_trace_appchdr = Number(v);
        cpic_trace_appchdr_init = 1;
    }
    t.Line(2, u"%s: cpic_trace_appchdr=%d\n", kGlobalsFn, cpic_trace_appchdr);
    if (cpic_ping_set.load() == 0) ReadPingSettings(t);
    ReadSelectSettings(t);
    if (const VUN_UTF16* v = Env(u"CPIC_NO_NICHECK")) {
        int value = Number(v);
        // An out-of-range number changes nothing. With 20000 and the default in place, the error
        // line reports 20000 and 5.
        if (value >= 1 && value <= 10000) {
            cpic_no_nicheck = value;
        } else {
            t.Error(kCpicEngineModule, __LINE__, u"%s: CPIC_NO_NICHECK=%d out of range, correct to %d\n",
                    kGlobalsFn, value, cpic_no_nicheck.load());
        }
    }
    t.Line(2, u"%s: cpic_no_nicheck=%d\n", kGlobalsFn, cpic_no_nicheck.load());
    if (const VUN_UTF16* v = Env(u"CPIC_ACCEPT_REMOTE_TRACE")) {
        cpic_accept_remote_trace = Number(v) > 0 ? 1 : 0;
    }
    t.Line(2, u"%s: cpic_accept_remote_trace=%d\n", kGlobalsFn, int(cpic_accept_remote_trace.load()));
}

// The process's distributed-trace root: the start second minus one, twice.
void MakeRootId() {
    // The halves are written without padding or terminator, so the bytes after the digits are zero
    // only because of this clearing.
    std::memset(cpic_root_id, 0, sizeof cpic_root_id);
    CpicRootIdHalf(time(nullptr), cpic_root_id);
    // The clock is read again, so the two halves differ when the second changes between the calls.
    CpicRootIdHalf(time(nullptr), cpic_root_id + 8);
}

// Own host name and address; false with error 485 when the name cannot be
// read and host_fatal asks for it.
bool FindOwnHost(unsigned char host_fatal, const StartTrace& t) {
    // Stays zeroed when the host name cannot be read, and is then stored as the own address if
    // that failure is not fatal.
    NI_NODEADDR addr{};
    if (host_name_fn.load()(my_hostname, CPIC_HOSTNAME_UNITS) != 0) {
        my_hostname[0] = 0;
        if (host_fatal != 0) {
            CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_GETHOSTNAME, u"NiMyHostName", errno,
                         CPIC_HOSTNAME_UNITS);
            CpicTrcErrInfo();
            return false;
        }
        CpicSetMyHostAddr(&addr);
        cpic_location[0] = 0;
    } else {
        if (NiHostToAddr(my_hostname, &addr) != 0) {
            t.Line(2, u"%s: new VUNonDARWN (IV) code in place\n", kGlobalsFn);
            // Cleared again because the failed look-up may have left something in it.
            addr = NI_NODEADDR{};
            VUN_UTF16 text[46];
            NiAddrToStr(&addr, text, 46, 0);
            t.Line(2, u"%s: NiHostToAddr (%s) failed, initialize address with %s and overwrite in GwIConnect",
                   kGlobalsFn, my_hostname, text);
        }
        CpicSetMyHostAddr(&addr);
        snprintf_sU16(cpic_location, kLocationUnits, u"CPIC (TCP/IP) on local host %s with Unicode",
                      my_hostname);
    }
    VUN_UTF16 addr_text[46];
    NiAddrToStr(&addr, addr_text, 46, 0);
    // A single character outside 7-bit ASCII replaces the whole host name with the address text.
    // cpic_location was composed earlier and keeps the name as it was read.
    for (const VUN_UTF16* p = my_hostname; *p != 0; ++p) {
        if (*p >= 128) {
            strcpy_sU16(my_hostname, CPIC_HOSTNAME_UNITS, addr_text);
            break;
        }
    }
    t.Line(2, u"%s: hostname=%s\n", kGlobalsFn, my_hostname);
    t.Line(2, u"%s: hostaddr=%s\n", kGlobalsFn, addr_text);
    return true;
}

}  // namespace

// Clamps to the int range where long is wider: "99999999999" gives 2147483647. Text that does not
// start with a number gives 0, so callers cannot tell it from a real 0.
int CpicDecimalSetting(const VUN_UTF16* value) {
    const long n = strtolU16(value, nullptr, 10);
    return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
}

// One half of the root id: the second before now, its low 32 bits as
// upper-case hexadecimal without leading zeros; the rest of the half stays.
void CpicRootIdHalf(time_t now, unsigned char* half) {
    char text[12];
    // With now = 1000 the value is 999 and the text "3E7": three bytes are copied and the other
    // five of the half stay untouched. 32 bits give at most eight digits, so the half cannot
    // overflow.
    int n = std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(now - 1));
    std::memcpy(half, text, static_cast<size_t>(n));
}

// Null puts NiMyHostName back.
void CpicSetHostNameFnForTest(CPIC_HOST_NAME_FN fn) { host_name_fn = fn != nullptr ? fn : NiMyHostName; }

int CpicMyHostName(VUN_UTF16* name, int units) { return host_name_fn.load()(name, units); }

// Copies the whole structure under the lock, so a reader never gets an address that
// CpicSetMyHostAddr has half written.
void CpicGetMyHostAddr(NI_NODEADDR* out) {
    std::lock_guard<std::mutex> lock(my_hostaddr_mutex);
    *out = my_hostaddr;
}

void CpicSetMyHostAddr(const NI_NODEADDR* addr) {
    std::lock_guard<std::mutex> lock(my_hostaddr_mutex);
    my_hostaddr = *addr;
}

const VUN_UTF16* STIGetenv(const VUN_UTF16* name) {
    // Two threads may both find the flag unset and both call ThrCSInit2; the one told that the
    // section exists treats that as success. After a real failure the flag stays unset and the
    // next call tries again.
    if (!getenv_cs_made.load(std::memory_order_acquire)) {
        int rc = ThrCSInit2(&getenv_cs, nullptr);
        if (rc != 0 && rc != THR_RC_EXISTS) {
            CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: ThrCSInit(getenv_cs) failed (%d)", u"STIGetenv",
                         rc);
        } else {
            getenv_cs_made.store(true, std::memory_order_release);
        }
    }
    ThrCSLock(&getenv_cs);
    const VUN_UTF16* value = getenvU16(name);
    ThrCSUnlock(&getenv_cs);
    return value;
}

// The first call may return THR_RC_EXISTS, which is also success, so callers must accept it beside
// THR_RC_OK. Once the flag is set the answer is THR_RC_OK.
int STInitCS() {
    if (conv_proto_init.load(std::memory_order_acquire)) return THR_RC_OK;
    int rc = ThrCSInit2(&conv_proto_cs, nullptr);
    if (rc == THR_RC_OK || rc == THR_RC_EXISTS) conv_proto_init.store(true, std::memory_order_release);
    return rc;
}

// Null stands for the calling thread's own record. Returns -1 when no key exists, and 0 otherwise,
// also when there was nothing to free.
int CpicFreeGlob(void* record) {
    THR_KEY key;
    {
        std::lock_guard<std::mutex> lock(glob_key_mutex);
        // Copied so that the mutex is not held during the thread-library calls below.
        key = cpic_glob_key;
    }
    if (key == -1) return -1;
    if (record == nullptr) record = ThrKeyVarGet(&key);
    if (record == nullptr) return 0;
    // Cleared before the free; otherwise a later STIGetGlob on this thread would return the freed
    // record.
    ThrKeyVarSet(&key, nullptr);
    std::free(record);
    return 0;
}

namespace {

// Gives CpicFreeGlob the void signature that the key's end-of-thread callback needs.
void FreeGlobAtThreadEnd(void* record) { CpicFreeGlob(record); }

// The key, made when still missing; -1 with the thread library's result in
// *made when it cannot be made.
THR_KEY GlobKey(int* made = nullptr) {
    // Held across the test and ThrKeyGet, so two threads cannot each make a key.
    std::lock_guard<std::mutex> lock(glob_key_mutex);
    int r = THR_RC_OK;
    if (cpic_glob_key == -1) r = ThrKeyGet(&cpic_glob_key, FreeGlobAtThreadEnd);
    if (made != nullptr) *made = r;
    return cpic_glob_key;
}

}  // namespace

// Returns the calling thread's record, making it on first use. Each thread has its own, so no lock
// guards the contents. Callers must expect null when the key or the memory is not to be had.
CPIC_GLOB* STIGetGlob() {
    THR_KEY key = GlobKey();
    if (key == -1) return nullptr;
    auto* glob = static_cast<CPIC_GLOB*>(ThrKeyVarGet(&key));
    if (glob != nullptr) return glob;
    glob = static_cast<CPIC_GLOB*>(std::calloc(1, sizeof(CPIC_GLOB)));
    // Covers a failed allocation and a failed store alike, since free accepts null. In the second
    // case nothing else refers to the block, so it is released here.
    if (glob == nullptr || ThrKeyVarSet(&key, glob) != 0) {
        std::free(glob);
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_NO_MEM, u"STIGetGlob", errno,
                     int(sizeof(CPIC_GLOB)));
        return nullptr;
    }
    // calloc leaves every other field zero; this one must not start as index 0.
    glob->conv_index = -1;
    return glob;
}

int STISetPingPeriod(int seconds) {
    if (seconds < 10 || seconds > 86400) return CM_PARAMETER_ERROR;
    cpic_ping_period = seconds;
    return CM_OK;
}

// 0 is a valid setting, as is 10 to 3600. A refused number such as 5 does not keep the previous
// value but replaces it with 0.
int STISetPingReplyTimeout(int seconds) {
    if (seconds == 0 || (seconds >= 10 && seconds <= 3600)) {
        cpic_ping_reply_timeout = seconds;
        return CM_OK;
    }
    cpic_ping_reply_timeout = 0;
    return CM_PARAMETER_ERROR;
}

// The result is both returned and stored in *rc, and rc may be null. host_fatal decides whether an
// unreadable host name stops the start.
int STInitGlobals(int* rc, unsigned char host_fatal, FILE* trace_stream, int trace_level) {
    int local_rc = 0;
    if (rc == nullptr) rc = &local_rc;
    *rc = CM_OK;
    StartTrace t{trace_stream, trace_level};
    // The CPI-C stream is followed, not copied: the start may wait for name
    // look-ups while another thread switches the file.
    if (trace_stream == nullptr) t = {nullptr, cpic_tl.load(), &cpic_tf};
    // The acquire load pairs with the release store at the end of the start: a thread that sees 1
    // here also sees the settings written before it, without taking the lock.
    if (cpic_initialized.load(std::memory_order_acquire) != 0) {
        t.Line(2, u"%s: already initialized\n", kGlobalsFn);
        return CM_OK;
    }
    CTrcInitLib();
    t.Line(2, u"%s: trace lib initialized\n", kGlobalsFn);
    int cs = STInitCS();
    if (cs != THR_RC_OK && cs != THR_RC_EXISTS)
        return CsFailure(rc, t, __LINE__, u"ThrCSInit(conv_proto_cs) failed (%d)", cs);
    cs = ThrCSLock(&conv_proto_cs);
    if (cs != THR_RC_OK) return CsFailure(rc, t, __LINE__, u"ThrCSLock(conv_proto_cs) failed (%d)", cs);
    // Releases conv_proto_cs on each of the many returns below, the failures included.
    struct Unlock {
        ~Unlock() { ThrCSUnlock(&conv_proto_cs); }
    } unlock;
    // Another thread may have finished the start while this one waited for the lock; without the
    // second test everything would be set up twice.
    if (cpic_initialized.load(std::memory_order_acquire) != 0) {
        t.Line(2, u"%s: already initialized, after STInitCS\n", kGlobalsFn);
        return CM_OK;
    }
    // Provisional text for errors raised before the host name is known; cpic_location replaces it
    // further down.
    ErrSetMyLocation(u"%s", u"CPIC (TCP/IP) on local host with Unicode");

    cpic_dt_version = 1;
    strcpyU16(cpic_creator_id, u"CPIC");
    std::memset(cpic_creator_id_a7, 0, sizeof cpic_creator_id_a7);
    StCpyUcToNet(cpic_creator_id_a7, nullptr, sizeof cpic_creator_id_a7, cpic_creator_id, 4, 1, 0);
    MakeRootId();
    t.Line(2, u"%s: cpic_root_id created\n", kGlobalsFn);

    // Slots may exist already, for instance from a start that failed after this step.
    // CPIC_MAX_CONV is then not read and the count stays.
    if (conv_proto_count.load() == 0) {
        int n = CPIC_DEFAULT_MAX_CONV;
        if (const VUN_UTF16* v = Env(u"CPIC_MAX_CONV")) {
            int value = Number(v);
            // An out-of-range number silently gives the default; the trace line shows the count
            // used.
            if (value > 0 && value <= CPIC_MAX_CONV_LIMIT) n = value;
        }
        t.Line(2, u"%s: cpic_max_conv=%d\n", kGlobalsFn, n);
        int alloc = STIAllocConvMem(n);
        if (alloc != CM_OK) {
            *rc = alloc;
            return alloc;
        }
    } else {
        t.Line(2, u"%s: conversation slots already allocated, cpic_max_conv=%d\n", kGlobalsFn,
               cpic_max_conv.load());
    }

    if (NiInit2(NI_MAX_HDLS) != 0) {
        CpicTrcErrInfo();
        *rc = CM_PRODUCT_SPECIFIC_ERROR;
        return *rc;
    }
    if (!FindOwnHost(host_fatal, t)) {
        *rc = CM_PRODUCT_SPECIFIC_ERROR;
        return *rc;
    }
    ErrSetMyLocation(u"%s", cpic_location);

    if (int r = MakeCs(&sideinfo_cs); r != THR_RC_OK)
        return CsFailure(rc, t, __LINE__, u"ThrCSInit(sideinfo_cs) failed (%d)", r);
    if (int r = MakeCs(&wakeup_cs); r != THR_RC_OK)
        return CsFailure(rc, t, __LINE__, u"ThrCSInit(wakeup_cs) failed (%d)", r);
    if (int r = MakeCs(&snc_cs); r != THR_RC_OK)
        return CsFailure(rc, t, __LINE__, u"ThrCSInit(snc_cs) failed (%d)", r);
    // Made here so that a missing key fails the start instead of surfacing at a thread's first
    // STIGetGlob.
    if (int made = THR_RC_OK; GlobKey(&made) == -1)
        return CsFailure(rc, t, __LINE__, u"ThrKeyGet failed (%d)", made);

    ReadEnvironment(t);
    if (CpicStoredArgs() != nullptr) {
        CpicTakeTpName();
        CPIC_PROCESS_DEFAULTS d;
        CpicGetProcessDefaults(&d);
        t.Line(2, u"%s: tpname=%s\n", kGlobalsFn, d.my_TP_name);
    }
    CpicErrDescr(C_NO_MEM);
    CpicErrTxt(C_ALLC);
    // Must stay behind all the settings: from here on other threads skip the lock and use them.
    cpic_initialized.store(1, std::memory_order_release);
    t.Line(2, u"%s: ok\n", kGlobalsFn);
    return CM_OK;
}

// The quick test returns without the "already initialized" trace line that STInitGlobals would
// write on every call. A failure always comes back as a nonzero code.
int CpicStartGlobals(unsigned char host_fatal, FILE* trace_stream, int trace_level) {
    if (cpic_initialized.load() != 0) return CM_OK;
    int rc = 0;
    if (STInitGlobals(&rc, host_fatal, trace_stream, trace_level) != 0)
        return rc != 0 ? rc : CM_PRODUCT_SPECIFIC_ERROR;
    return CM_OK;
}

// Requires that no other thread is still using the engine, because the sections are deleted
// without being taken first.
void CpicProExit() {
    {
        std::lock_guard<std::mutex> lock(glob_key_mutex);
        if (cpic_glob_key != -1) ThrKeyDel(&cpic_glob_key);
    }
    // Runs while conv_proto_cs still exists.
    CpicFreeSlots();
    ThrCSDelete(&conv_proto_cs);
    // Reset so that a later STInitCS makes the section again instead of reporting the deleted one
    // as ready; getenv_cs_made below is cleared for the same reason.
    conv_proto_init = false;
    ThrCSDelete(&snc_cs);
    ThrCSDelete(&sideinfo_cs);
    ThrCSDelete(&getenv_cs);
    getenv_cs_made = false;
    ThrCSDelete(&wakeup_cs);
}
