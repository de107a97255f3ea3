// The CPI-C trace: one process-wide stream and level, copied into every
// conversation slot, opened from CPIC_TRACE or by the trace calls, with a size
// limit that moves a full file to ".old".
//
// All state changes run under the trace lock. The SNC layer gets each new
// stream under that lock too, before the old one closes; its table entry
// stores the stream without taking SNC's own mutex (SNC traces while holding
// that mutex, so taking it here would invert the lock order).
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "cpic/cpic_internal.h"
#include "runtime/contloct.h"
#include "runtime/u16os.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

std::atomic<int> cpic_tl{0};
std::atomic<FILE*> cpic_tf{nullptr};

namespace {

constexpr int kNameUnits = 256;
constexpr int kCpicTraceFilePathUnits = 1024;
constexpr int cpic_trace_resolution = 10;
constexpr int64_t kMiB = 1048576;

// Under the trace lock.
VUN_UTF16 cpic_trace_file[kNameUnits];
VUN_UTF16 cpic_trace_path[kCpicTraceFilePathUnits];  // where the current file was opened
int shell_variable = -2;
int help_size = -1;
bool size_limit_held = false;  // taken off while the trace is standard error

std::atomic<unsigned char> init_trace{1};
std::atomic<int> cpic_trace_file_size{-1};
std::atomic<int> trace_file_size_initialized{0};

struct TraceLock {
    TraceLock() { DpLock(); }
    ~TraceLock() { DpUnlock(); }
    TraceLock(const TraceLock&) = delete;
    TraceLock& operator=(const TraceLock&) = delete;
};

void SetLevel(int level) {
    cpic_tl = level;
    ct_level = level;
}

void CpicFileSizeHook(TRACE_HANDLE, long);

// Makes stream the CPI-C and process trace stream and hands it to SNC; a file
// gets back the size limit that standard error had held.
void SetStream(FILE* stream) {
    cpic_tf = stream;
    tf = stream;
    CpicSncFuncs()->SetTraceFile(stream);
    if (size_limit_held && stream != nullptr && stream != stderr) {
        size_limit_held = false;
        DpTrcSetFileSizeHook(int64_t(cpic_trace_file_size.load()) * kMiB, CpicFileSizeHook);
    }
}

// Detaches the current stream everywhere, then closes it (never stderr).
void DropStream() {
    FILE* old = cpic_tf.load();
    SetStream(nullptr);
    if (old != nullptr && old != stderr) CTrcFileClose(old);
}

void StoreName(const VUN_UTF16* name) {
    if (strlenU16(name) >= kNameUnits) {
        cpic_trace_file[0] = 0;
    } else {
        strcpyU16(cpic_trace_file, name);
    }
}

// A line at a level to a given stream, under the held trace lock.
template <class... Args>
void LineTo(FILE* stream, int level, const VUN_UTF16* format, Args... args) {
    EntLev = level;
    DpTrc(stream, format, args...);
    EntLev = 2;
}

bool HasSeparator(const VUN_UTF16* name) {
    return strchrU16(name, u'/') != nullptr || strchrU16(name, u'\\') != nullptr;
}

// Opens a CPI-C trace file and writes its opening lines (trace lock held).
FILE* CpicTrcOpen(const VUN_UTF16* name, const VUN_UTF16* caller) {
    FILE* current = cpic_tf.load();
    if (current != nullptr && cpic_tl.load() != 0) {
        if (cpic_tl.load() >= 2) LineTo(current, 2, u"%s: trace already initialized\n", u"CpicTrcOpen");
        return current;
    }
    ct_time_res = cpic_trace_resolution;
    if (cpic_tl.load() == 0) return stderr;
    const VUN_UTF16* dir = HasSeparator(name) ? nullptr : STIGetenv(u"CPIC_TRACE_DIR");
    const int n = dir != nullptr
                      ? snprintf_sU16(cpic_trace_path, kCpicTraceFilePathUnits, u"%s/%s", dir, name)
                      : snprintf_sU16(cpic_trace_path, kCpicTraceFilePathUnits, u"%s", name);
    ct_level = cpic_tl.load();
    // A path cut to the buffer names another file, which is not truncated.
    const bool whole = n >= 0 && n < kCpicTraceFilePathUnits;
    FILE* f = whole ? CTrcInit(cpic_trace_path, 1, cpic_tl.load()) : nullptr;
    if (f == nullptr) {
        fprintfU16(stderr, u"*** ERROR => %s: fopen %s\n", u"CpicTrcOpen", cpic_trace_path);
        f = stderr;
    }
    LineTo(f, 1, u"opened by %s (version=%s.%s)\n", caller != nullptr ? caller : u"unknown", CPIC_RELEASE,
           CPIC_BUILD_DATE);
    int offset = CpicGetTZOffset();
    int minutes = offset < 0 ? -offset : offset;
    LineTo(f, 1, offset >= 0 ? u"Timezone: GMT +%2.2d:%2.2d\n" : u"Timezone: GMT -%2.2d:%2.2d\n",
           minutes / 60, minutes % 60);
    DpTrcNoThr(f, u"\n");
    CTrcPrintPgmHeader(f, 7530, 0, 1425, 20170305);
    return f;
}

// Writes the switch line and closes the current stream (trace lock held).
void CpicTrcClose(const VUN_UTF16* new_name, const VUN_UTF16* caller) {
    FILE* current = cpic_tf.load();
    if (current == nullptr) return;
    if (cpic_tl.load() >= 1) {
        LineTo(current, 1, u"%s (caller): switch trace file %s ", caller != nullptr ? caller : u"unknown",
               cpic_trace_file);
        // The rest of the line brings no time stamp into it.
        if (new_name != nullptr) DpTrcNoTiNoThr(current, u" to %s", new_name);
        DpTrcNoTiNoThr(current, u"\n");
    }
    DropStream();
}

// Opens "CPICTRC<pid>" as the automatic set-up does.
void OpenAutomatic(const VUN_UTF16* caller) {
    VUN_UTF16 name[32];
    snprintf_sU16(name, 32, u"CPICTRC%d", int(getpid()));
    FILE* f = CpicTrcOpen(name, caller);
    StoreName(name);
    SetStream(f);
}

// A name too long to keep is empty; its file is known by its path.
bool IsCurrentFile(const VUN_UTF16* name) {
    if (strcmpU16(name, cpic_trace_file) == 0) return true;
    return cpic_trace_file[0] == 0 && strcmpU16(name, cpic_trace_path) == 0;
}

void CpicFileSizeHook(TRACE_HANDLE, long) {
    VUN_UTF16 name[kCpicTraceFilePathUnits];
    {
        TraceLock lock;
        FILE* current = cpic_tf.load();
        // Standard error cannot be moved aside: switching it would write a
        // file header after every line past the limit. The limit waits for
        // the next file.
        if (current == stderr || current == nullptr) {
            DpTrcRmFileSizeHook();
            size_limit_held = true;
            return;
        }
        // Only the file's own size moves it: a conversation's stream of its
        // own, or standard error, past the limit leaves it where it is.
        if (ftell(current) <= DpTrcGetFileSize()) return;
        strcpyU16(name, cpic_trace_file[0] != 0 ? cpic_trace_file : cpic_trace_path);
    }
    VUN_CMCHANGETRACEFILE(name);
    CpicTrc(1, u"CpicFileSizeHook: name of trace file %.80s \n", name);
}

// Releases both levels and streams of every slot (trace lock held).
void CloseEverywhere() {
    SetLevel(0);
    STIChangeTraceLevelAll();
    DropStream();
    STIChangeTraceFileAll();
}

}  // namespace

int CpicGetTZOffset() {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_cont_r(&now, &local);
    return static_cast<int>(-ContLoctGetTimeZoneOffset(now) / 60);
}

int CpicRenameFile(const VUN_UTF16* old_path, const VUN_UTF16* new_path) {
    if (unlinkU16(new_path) != 0 && errno != ENOENT)
        fprintfU16(stderr, u"unlink(%s) failed: errno = %d\n", new_path, errno);
    int rc = renameU16(old_path, new_path);
    if (rc != 0 && errno != ENOENT)
        fprintfU16(stderr, u"rename (%s -> %s) failed: errno = %d\n", old_path, new_path, errno);
    return rc;
}

void CpicTrcInit(unsigned char read_env, unsigned char use_level, int level, unsigned char stop,
                 const VUN_UTF16* caller) {
    TraceLock lock;
    if (init_trace.load() != 0) {
        if (cpic_tl.load() > 0) {
            OpenAutomatic(caller);
            init_trace = 0;
        } else {
            if (read_env != 0) {
                if (shell_variable == -2) {
                    const VUN_UTF16* value = STIGetenv(u"CPIC_TRACE");
                    shell_variable = value != nullptr ? CpicDecimalSetting(value) : -1;
                }
                if (shell_variable >= 0) {
                    SetLevel(shell_variable);
                    if (shell_variable > 0) OpenAutomatic(caller);
                    init_trace = 0;
                }
            }
            if (init_trace.load() != 0 && use_level != 0 && level > 0) {
                SetLevel(level);
                OpenAutomatic(caller);
                init_trace = 0;
            }
        }
        if (stop != 0) init_trace = 0;
    }
    if (level > cpic_tl.load()) SetLevel(level);
    if (trace_file_size_initialized.load() == 0 && help_size == -1) {
        help_size = 0;
        int mb = cpic_trace_file_size.load();
        if (mb == -1) {
            const VUN_UTF16* value = STIGetenv(u"CPIC_TRACE_LOGGING");
            mb = value != nullptr ? CpicDecimalSetting(value) : 100;
        }
        if (VUN_CMSetTraceFileSize(mb) != CM_OK) VUN_CMSetTraceFileSize(100);
    }
}

void CpicTrcSetUpAgain(const VUN_UTF16* caller) {
    TraceLock lock;
    // An open file stays under its own name.
    if (init_trace.load() != 0 || cpic_tf.load() != nullptr) return;
    init_trace = 1;
    CpicTrcInit(0, 1, 1, 1, caller);
}

int VUN_CMTRACE(int level, const VUN_UTF16* name) {
    if (level < 0 || level > 3) return CM_PRODUCT_SPECIFIC_ERROR;
    if (level == 0) return VUN_CMCLOSETRACEFILE(u"VUN_CMTRACE_LEVEL0");
    if (name == nullptr) return VUN_CMCHANGETRACELEVEL(level);
    {
        TraceLock lock;
        if (cpic_tf.load() != nullptr) CpicTrcClose(name, u"VUN_CMTRACE");
        SetLevel(level);
        FILE* f = CpicTrcOpen(name, u"VUN_CMTRACE");
        SetStream(f);
        if (f == nullptr) return CM_PRODUCT_SPECIFIC_ERROR;
        init_trace = 0;
        StoreName(name);
        STIChangeTraceAll();
    }
    CpicTrc(2, u"%s: set global filename to %s\n", u"VUN_CMTRACE", name);
    return CM_OK;
}

int VUN_CMCLOSETRACEFILE(const VUN_UTF16* caller) {
    if (caller == nullptr) return CM_PARAMETER_ERROR;
    TraceLock lock;
    if (cpic_tf.load() != nullptr) {
        CpicTrc(1, u"%s: Trace Level set to 0 \n", u"VUN_CMCLOSETRACEFILE");
        CpicTrc(1, u"%s: Trace File closed by %.80s \n", u"VUN_CMCLOSETRACEFILE", caller);
    }
    CloseEverywhere();
    return CM_OK;
}

int VUN_CMCHANGETRACELEVEL(int level) {
    TraceLock lock;
    if (cpic_tf.load() == nullptr) return CM_PRODUCT_SPECIFIC_ERROR;
    if (level < 0 || level > 3) return CM_PARAMETER_ERROR;
    int old = cpic_tl.load();
    if (level > 0) {
        CpicTrc(1, u"%s: change trace level from %d to %d \n", u"VUN_CMCHANGETRACELEVEL", old, level);
    } else {
        CpicTrc(1, u"%s: change trace level from %d to 0 and close file\n", u"VUN_CMCHANGETRACELEVEL", old);
    }
    if (level == old) return CM_OK;
    if (level == 0) {
        CloseEverywhere();
    } else {
        SetLevel(level);
        STIChangeTraceLevelAll();
    }
    return CM_OK;
}

int VUN_CMCHANGETRACEFILE(const VUN_UTF16* name) {
    if (name == nullptr) return CM_PARAMETER_ERROR;
    {
        TraceLock lock;
        if (cpic_tf.load() == nullptr) return CM_PRODUCT_SPECIFIC_ERROR;
        CpicTrc(1, u"%s: Close current trace file.\n", u"VUN_CMCHANGETRACEFILE");
        CpicTrc(1, u"%s: New trace file name  %.80s\n", u"VUN_CMCHANGETRACEFILE", name);
        VUN_UTF16 old_path[kCpicTraceFilePathUnits];
        strcpyU16(old_path, cpic_trace_path);
        bool same = IsCurrentFile(name);
        CpicTrcClose(name, u"VUN_CMCHANGETRACEFILE");
        if (same) {
            VUN_UTF16 moved[kCpicTraceFilePathUnits + 4];
            snprintf_sU16(moved, std::size(moved), u"%s.old", old_path);
            CpicRenameFile(old_path, moved);
        }
        FILE* f = CpicTrcOpen(name, u"VUN_CMCHANGETRACEFILE");
        SetStream(f);
        if (f == nullptr) return CM_UNSUCCESSFUL;
        init_trace = 0;
        StoreName(name);
        STIChangeTraceFileAll();
    }
    CpicTrc(2, u"%s: set global filename to  %.80s\n", u"VUN_CMCHANGETRACEFILE", name);
    return CM_OK;
}

int VUN_CMSetTraceFileSize(int mb) {
    if (mb < 1 || mb > 2047) {
        if (cpic_tl.load() >= 2 && cpic_tf.load() != nullptr)
            CpicTrcErrAt(kCpicCallModule, __LINE__, u"%s: invalid value: %d , allowed 1 - 2047 only\n",
                         u"VUN_CMSetTraceFileSize", mb);
        return CM_PARAMETER_ERROR;
    }
    int old = cpic_trace_file_size.exchange(mb);
    if (cpic_tf.load() == nullptr) return CM_OK;
    DpTrcSetFileSizeHook(int64_t(mb) * kMiB, CpicFileSizeHook);
    trace_file_size_initialized = 1;
    // A limit accepted before the file opened is the one this one changes.
    if (old == -1) {
        CpicTrc(2, u"%s: trace file size limited to %d MB\n", u"VUN_CMSetTraceFileSize", mb);
    } else {
        CpicTrc(2, u"%s: change trace file size limit from %d to %d MB\n", u"VUN_CMSetTraceFileSize", old,
                mb);
    }
    return CM_OK;
}

int VUN_CMGETTRACE(int* level) {
    if (init_trace.load() != 0) {
        if (level != nullptr) *level = 0;
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    if (level == nullptr) return CM_PARAMETER_ERROR;
    TraceLock lock;
    *level = cpic_tl.load();
    return CM_OK;
}

int VUN_CMGETTRACEPTR(FILE** stream) {
    if (stream == nullptr) {
        CpicTrc(2, u"%s: trace file pointer = <NULL>\n", u"VUN_CMGETTRACEPTR");
        return CM_PARAMETER_ERROR;
    }
    {
        TraceLock lock;
        *stream = cpic_tf.load();
    }
    CpicTrc(2, u"%s: trace file pointer = %p\n", u"VUN_CMGETTRACEPTR", static_cast<void*>(*stream));
    return CM_OK;
}

int VUN_CMSETTRACEPTR(FILE* stream, const VUN_UTF16* name, int level) {
    if (stream == nullptr) {
        CpicTrc(2, u"%s: trace file pointer = <NULL>\n", u"VUN_CMSETTRACEPTR");
        return CM_PARAMETER_ERROR;
    }
    TraceLock lock;
    if (init_trace.load() == 0 && cpic_tf.load() != nullptr && cpic_tf.load() != stream)
        CpicTrcClose(name, u"VUN_CMSETTRACEPTR");
    SetLevel(level < 0 ? 0 : level > 3 ? 3 : level);
    SetStream(stream);
    STIChangeTraceAll();
    if (name != nullptr) CpicTrc(2, u"%s: write trace to %s\n", u"VUN_CMSETTRACEPTR", name);
    CpicTrc(2, u"%s: set trace level to %d\n", u"VUN_CMSETTRACEPTR", cpic_tl.load());
    init_trace = 0;
    return CM_OK;
}

int CMDontInitTrace() {
    init_trace = 0;
    return CM_OK;
}

void CpicTrcGetState(CPIC_TRACE_STATE* out) {
    TraceLock lock;
    out->level = cpic_tl.load();
    out->stream = cpic_tf.load();
    out->init_trace = init_trace.load();
    strcpyU16(out->name, cpic_trace_file);
    strcpyU16(out->path, cpic_trace_path);
}
