// Trace files, components, thread traces, parameters and settings.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "process/dptrc_internal.h"
#include "process/thr.h"
#include "runtime/runtime.h"
#include "runtime/u16printf.h"

using namespace vun::trc;

namespace {

// Opens and closes trace streams and keeps the table of trace components, whose entry addresses
// serve as the handles given to callers. CTrcInit or CTrcSetFp must set the main stream first;
// components can then register until CTrcLastComp closes the table. Level changes arrive through
// CTrcSwitch or CTrcSetParam and reach the components by their hooks, which receive the component
// level capped by the global one. Thread traces share the table but carry no letter, and their
// stream lives in a per-thread record. Nearly all of this state is guarded by the trace lock,
// which has to be re-entrant because locked functions call one another.
bool ct_no_new_comps = false;
VUN_UTF16 istr[2012];               // CTrcSwitch's copy of the component text
const VUN_UTF16 PBOstring[] = u"";  // build label of the program header's make line

constexpr const VUN_UTF16* kCtrcFilesRuler = u"---------------------------------------------------\n";

// The global level caps the component: component 3 under global 1 gives 1.
int Effective(const CTRCADM& e) { return std::min(e.level, ct_level.load()); }

// Writes one line at level 1 through the handle while tracing is on.
void Level1Line(TRACE_HANDLE h, const VUN_UTF16* text) {
    if (ct_level.load() <= 0) return;
    // EntLev is the level of the line about to be written; 2 is the value restored afterwards, so
    // every change to 1 needs its way back.
    EntLev = 1;
    DpTrc(h, u"%s", text);
    EntLev = 2;
}

void ErrorLineCtrcFiles(TRACE_HANDLE h, int line, const VUN_UTF16* text) {
    if (ct_level.load() <= 0) return;
    // Held over both calls so that the saved location still belongs to this message when it is
    // printed.
    DpLockGuard lock;
    CTrcSaveLocation(u"" __FILE__, line);
    DpTrcErr(h, text);  // as the format: its final newline gives way to the location
}

// Refuses to follow a symlink and keeps the file from children: a trace file
// holds dumps of conversation data.
FILE* OpenTraceFile(const VUN_UTF16* path, const char* mode) {
    // Mode "w" empties the file; anything else appends.
    bool write = mode[0] == 'w';
    std::string name = ToUtf8(path);
    int fd =
        open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (write ? O_TRUNC : O_APPEND), 0600);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, write ? "w" : "a");
    if (f == nullptr) {
        // Without a stream nobody else owns the descriptor, so it is closed here.
        close(fd);
        return nullptr;
    }
    if (!write) fseek(f, 0, SEEK_END);  // so the size check starts from the real end
    return f;
}

// Accepts both kinds of slash, and returns an empty string for a path that ends in one.
const VUN_UTF16* BaseName(const VUN_UTF16* path) {
    const VUN_UTF16* base = path;
    for (const VUN_UTF16* p = path; *p != 0; ++p) {
        if (*p == u'/' || *p == u'\\') base = p + 1;
    }
    return base;
}

void CloseStream(FILE* stream) {
    // stderr is never closed, and neither is a stream while an output function is installed.
    if (stream == nullptr || stream == stderr || output_func.load() != nullptr) return;
    // Must come before fclose, after which the pointer is dead and a new stream may get the same
    // address.
    ForgetStream(stream);
    fclose(stream);
}

int NewComp(VUN_UTF16 letter, TRACE_HANDLE* handle, CTRC_HOOK hook, bool last) {
    DpLockGuard lock;
    // Once CTrcLastComp has run, further components are refused and get a null handle, not the
    // stderr handle of the failures below.
    if (ct_no_new_comps) {
        ErrorLineCtrcFiles(ctrc_fp.load(), __LINE__, u"CTrcNewComp called after CTrcLastComp");
        if (handle != nullptr) *handle = nullptr;
        return -1;
    }
    if (last) ct_no_new_comps = true;
    if (ctrc_fp.load() == nullptr || next_free_comp >= kMaxComps) {
        CTrcIPrintfOutputFunc(stderr, ctrc_fp.load() == nullptr
                                          ? u"*** ERROR => CTrcNewComp: not initialized\n"
                                          : u"*** ERROR => CTrcNewComp: too many comps\n");
        // The caller still gets a stream to write to, although the call returns -1.
        if (handle != nullptr) *handle = stderr;
        return -1;
    }
    CTRCADM& e = ctrcadm[next_free_comp];
    // Stored in upper case because CTrcSwitch compares this letter and its lower-case form with
    // the text.
    e.letter = static_cast<VUN_UTF16>(toupperU16(letter));
    e.thr = CTrcIGetThrAdm(nullptr);
    e.level = e.letter == u'M' ? 3 : 1;
    e.indent = 0;
    e.hook = hook;
    // The handle is the address of the table entry, so entries must never move. It is stored
    // before the hook runs, so the hook can already use it.
    if (handle != nullptr) *handle = reinterpret_cast<TRACE_HANDLE>(&e);
    if (e.hook != nullptr) e.hook(Effective(e));
    // Raised after the hook returns, so loops over the table do not see the entry until it is
    // complete.
    ++next_free_comp;
    return 0;
}

void CallHooks() {
    // Component entries start at slot 1, the value CTrcFileClose resets the count to.
    for (int i = 1; i < next_free_comp; ++i) {
        if (ctrcadm[i].hook != nullptr) ctrcadm[i].hook(Effective(ctrcadm[i]));
    }
}

void WrongHandle(const VUN_UTF16* text) { Level1Line(ctrc_fp.load(), text); }

}  // namespace

// ---- opening and closing

FILE* CTrcOpen(const VUN_UTF16* path, const char* mode) {
    DpLockGuard lock;
    ResetGlobalStamp();
    bool has_output = output_func.load() != nullptr;
    if (path == nullptr && !has_output) return stderr;
    FILE* stream;
    if (has_output) {
        stream = output_stream;
    } else {
        stream = OpenTraceFile(path, mode);
        ForgetPositions();  // a new stream may reuse a closed one's address
        if (stream == nullptr) {
            CTrcIPrintfOutputFunc(stderr, u"*** ERROR => CTrcOpen: fopen %s\n", path);
            // A failed open falls back to stderr, so the caller gets a stream it can write to
            // instead of null.
            stream = stderr;
        }
    }
    // With an output function the header appears only from level 2 up.
    if (has_output && ct_level.load() <= 1) return stream;
    CTrcIPrintfOutputFunc(stream, u"\n%s", kCtrcFilesRuler);
    CTrcIPrintfOutputFunc(stream, u"trc file: \"%s\", trc level: %d, release: \"%s\"\n",
                          path != nullptr ? BaseName(path) : u"", ct_level.load(), u"753");
    CTrcIPrintfOutputFunc(stream, u"%s", kCtrcFilesRuler);
    Flush(stream);
    return stream;
}

FILE* CTrcInit(const VUN_UTF16* path, unsigned char mode, int level) {
    DpLockGuard lock;
    // The level must be in place before CTrcOpen, which prints it in the header. While a main
    // stream exists, later calls only open and return another file, leaving level and main stream
    // alone.
    if (ctrc_fp.load() == nullptr) ct_level = level;
    FILE* f = CTrcOpen(path, mode == 1 ? "w" : "a");
    if (ctrc_fp.load() == nullptr) ctrc_fp = f;
    CTrcIGetThrAdm(nullptr);
    return f;
}

int CTrcInitLib() { return 0; }

FILE* CTrcSetFp(FILE* stream, int level) {
    // Unlike CTrcInit, this sets the level even when a main stream already exists; that stream
    // itself is kept.
    ct_level = level;
    DpLockGuard lock;
    if (ctrc_fp.load() == nullptr) ctrc_fp = stream;
    CTrcIGetThrAdm(nullptr);
    return stream;
}

void CTrcSetTraceLevelFct(int level) { ct_level = level; }
int CTrcGetTraceLevelFct() { return ct_level.load(); }
FILE* CTrcGetFpTf() { return tf.load(); }

void CTrcSetFpTf(FILE* stream) {
    DpLockGuard lock;
    tf = stream;
}

int CTrcFileClose(TRACE_HANDLE handle) {
    DpLockGuard lock;
    Resolved r;
    if (!Resolve(handle, &r)) return 0;
    // Closing the main stream also empties the component table and lets components register again.
    // Handles given out earlier then point at slots that new components will take over.
    if (r.stream == ctrc_fp.load()) {
        ctrc_fp = nullptr;
        next_free_comp = 1;
        ct_no_new_comps = false;
    }
    if (r.entry != nullptr) CTrcIFreeThrAdm(nullptr);
    CloseStream(r.stream);
    return 0;
}

int CTrcFileTrunc(TRACE_HANDLE handle) {
    DpLockGuard lock;
    Resolved r;
    if (!Resolve(handle, &r)) return -1;
    // There is no file to cut here, so this counts as success.
    if (r.stream == stderr || output_func.load() != nullptr) return 0;
    ForgetPositions();
    // Seeking first writes out buffered text and moves to the start. Cutting first would let that
    // text land in the emptied file.
    if (fseek(r.stream, 0, SEEK_SET) != 0 || ftruncate(fileno(r.stream), 0) != 0) return -1;
    return 0;
}

// Returns 0 when renamed, 1 when the source is missing or not writable, and 2 when the rename
// fails.
int CTrcRenameFile(const VUN_UTF16* from, const VUN_UTF16* to) {
    std::string f = ToUtf8(from);
    std::string t = ToUtf8(to);
    if (access(f.c_str(), W_OK) != 0) return 1;
    remove(t.c_str());
    return rename(f.c_str(), t.c_str()) == 0 ? 0 : 2;
}

// Shifts the backups up by one and makes the current file the newest. With count 3, .old.1 becomes
// .old.2, .old becomes .old.1 and the file becomes .old, while the previous .old.2 is lost. A
// count of 0 just deletes the file.
int CTrcBackupFiles(const VUN_UTF16* path, int count) {
    if (count == 0) {
        remove(ToUtf8(path).c_str());
        return 0;
    }
    // Names are kept to 256 units; a cut name could make two backups collide,
    // so a name that does not fit refuses the whole shift.
    VUN_UTF16 from[256];
    VUN_UTF16 to[256];
    // Checks the longest name the shift can produce, the one with the highest number, before any
    // file is touched.
    if (snprintf_sU16(to, 256, u"%s.old.%u", path, static_cast<unsigned>(count > 1 ? count - 1 : 0)) >= 256) {
        return -1;
    }
    // Runs from the oldest backup down, so each target has been moved away before it is
    // overwritten.
    for (int k = count - 1; k >= 1; --k) {
        if (k == 1) {
            snprintf_sU16(from, 256, u"%s.old", path);
        } else {
            snprintf_sU16(from, 256, u"%s.old.%u", path, static_cast<unsigned>(k - 1));
        }
        snprintf_sU16(to, 256, u"%s.old.%u", path, static_cast<unsigned>(k));
        // The result is ignored because early in the cycle some backups do not exist yet.
        CTrcRenameFile(from, to);
    }
    snprintf_sU16(to, 256, u"%s.old", path);
    CTrcRenameFile(path, to);
    return 0;
}

void CTrcProcExit() {}

// ---- components

int CTrcNewComp(VUN_UTF16 letter, TRACE_HANDLE* handle, CTRC_HOOK hook) {
    return NewComp(letter, handle, hook, false);
}

int CTrcLastComp(VUN_UTF16 letter, TRACE_HANDLE* handle, CTRC_HOOK hook) {
    return NewComp(letter, handle, hook, true);
}

void CTrcCallHook(TRACE_HANDLE entry) {
    DpLockGuard lock;
    // A null handle means the hooks of all components.
    if (entry == nullptr) {
        CallHooks();
        return;
    }
    CTRCADM* e = EntryOf(entry);
    if (e != nullptr && e->hook != nullptr) e->hook(Effective(*e));
}

int CTrcCompLev(TRACE_HANDLE handle) {
    DpLockGuard lock;
    CTRCADM* e = EntryOf(handle);
    // A handle that is not a table entry reports level 3.
    return e != nullptr ? e->level : 3;
}

int CTrcGetTraceLevelForHdl(TRACE_HANDLE handle) {
    int level = ct_level.load();
    // Low levels return at once, without taking the lock.
    if (level < 2) return level;
    DpLockGuard lock;
    CTRCADM* e = EntryOf(handle);
    if (e == nullptr) return level;
    // A letter marks a component; entries without one are thread traces.
    if (e->letter != 0) return std::min(level, e->level);
    // A thread trace's lines are filtered by the writing thread's own level.
    CTRC_THR_ADM* rec = thr_spec_trace ? CTrcIGetThrAdm(nullptr) : nullptr;
    return rec != nullptr ? std::min(level, rec->level) : level;
}

// Lists components in the notation CTrcSwitch reads: lower case for level 1, upper case for higher
// levels. When none is off the list is shortened to the smaller group of exceptions: A and B at 1
// with M at 3 give "all, M", while A and M at 3 with B at 1 give "All, b". If one is off, the
// plain letters stay, and absence means level 0.
const VUN_UTF16* CTrcActComps(VUN_UTF16* buffer, int size) {
    // Callers must use the returned pointer, since a short buffer is left untouched and a constant
    // text comes back. The size counts UTF-16 units.
    if (size < 2001) return u"illegal parameter";
    DpLockGuard lock;
    int n = 0, at1 = 0, above1 = 0, off = 0;
    for (int i = 1; i < next_free_comp; ++i) {
        const CTRCADM& e = ctrcadm[i];
        if (e.letter == 0) continue;
        if (e.level <= 0) {
            ++off;
            continue;
        }
        buffer[n++] = e.level == 1 ? static_cast<VUN_UTF16>(tolowerU16(e.letter)) : e.letter;
        (e.level == 1 ? at1 : above1)++;
    }
    buffer[n] = 0;
    if (off != 0) return buffer;
    if (above1 == 0) {
        strcpyU16(buffer, u"all");
    } else if (at1 == 0) {
        strcpyU16(buffer, u"All");
    } else {
        bool fewer_above = above1 < at1;
        n = 0;
        for (const VUN_UTF16* p = fewer_above ? u"all, " : u"All, "; *p != 0; ++p) buffer[n++] = *p;
        for (int i = 1; i < next_free_comp; ++i) {
            const CTRCADM& e = ctrcadm[i];
            if (e.letter == 0) continue;
            if (fewer_above && e.level > 1) buffer[n++] = e.letter;
            if (!fewer_above && e.level == 1) buffer[n++] = static_cast<VUN_UTF16>(tolowerU16(e.letter));
        }
        buffer[n] = 0;
    }
    return buffer;
}

int CTrcPrintAct() {
    DpLockGuard lock;
    FILE* f = ctrc_fp.load();
    if (f == nullptr) return -1;
    VUN_UTF16 comps[2012];
    const VUN_UTF16* text = CTrcActComps(comps, 2010);
    CTrcIPrintfOutputFunc(f, u"*\n*  ACTIVE TRACE LEVEL           %d\n", ct_level.load());
    CTrcIPrintfOutputFunc(f, u"*  ACTIVE TRACE COMPONENTS      %s\n*\n", text);
    Flush(f);
    return 0;
}

int CTrcSwitch(const VUN_UTF16* text, unsigned char mode, int level, VUN_UTF16** text_out, int* level_out) {
    // The top bit says that level applies to the named components; the low seven bits choose
    // between adding (1), removing (2) and replacing (3).
    bool explicit_level = (mode & 0x80) != 0;
    int kind = mode & 0x7F;
    DpLockGuard lock;
    if (ctrc_fp.load() == nullptr) return -1;
    // Taken before anything changes, so the caller can restore the old state. The text sits in a
    // static buffer that the next such call overwrites.
    if (text_out != nullptr) *text_out = const_cast<VUN_UTF16*>(CTrcActComps(istr, 2010));
    if (level_out != nullptr) *level_out = ct_level.load();
    int highest = -1;
    if (text != nullptr) {
        const VUN_UTF16* p = text;
        if (strncmpU16(p, u"All", 3) == 0) {
            // Naming all components makes sense only when replacing the selection.
            if (kind != 3) return -1;
            for (int i = 1; i < next_free_comp; ++i) {
                if (ctrcadm[i].letter != 0) ctrcadm[i].level = explicit_level ? level : 3;
            }
            p += 3;
            // From here on the remaining letters only adjust single components. Staying with kind
            // 3 would switch off every component not named after the "All".
            kind = 1;
        }
        if (strncmpU16(p, u"all", 3) == 0) {
            if (kind != 3) return -1;
            for (int i = 1; i < next_free_comp; ++i) {
                if (ctrcadm[i].letter != 0) ctrcadm[i].level = 1;
            }
            p += 3;
            kind = 1;
        }
        for (int i = 1; i < next_free_comp; ++i) {
            CTRCADM& e = ctrcadm[i];
            if (e.letter == 0) continue;  // thread traces have no letter to name them
            bool lower = strchrU16(p, tolowerU16(e.letter)) != nullptr;
            bool upper = strchrU16(p, e.letter) != nullptr;
            // Lower case wins if both forms appear. Removing by lower case switches a component
            // off; removing by upper case takes it back to level 1.
            if (lower) {
                e.level = kind == 2 ? 0 : 1;
            } else if (upper) {
                e.level = kind == 2 ? 1 : (explicit_level ? level : 3);
            } else if (kind == 3) {
                // Replacing switches off what the text does not name.
                e.level = 0;
            }
            highest = std::max(highest, e.level);
        }
    }
    // With an explicit level the global one becomes the highest component level, since a lower
    // global level would cap the components. A negative result, for example when no component
    // exists, leaves it unchanged.
    int new_level = explicit_level && text != nullptr ? highest : level;
    if (new_level >= 0) ct_level = new_level;
    if (text != nullptr || level >= 0) CTrcPrintAct();
    // Runs after the global level is set, because the hooks receive the capped level.
    CallHooks();
    return 0;
}

void CTrcSetHdlIndent(TRACE_HANDLE handle, int n) {
    DpLockGuard lock;
    // A handle that is not a table entry is ignored, and the indent never goes below 0.
    if (CTRCADM* e = EntryOf(handle)) e->indent = std::max(n, 0);
}

void CTrcChangeHdlIndent(TRACE_HANDLE handle, int delta) {
    DpLockGuard lock;
    if (CTRCADM* e = EntryOf(handle)) e->indent = std::max(e->indent + delta, 0);
}

void CTrcSetGlobalIndent(int n) {
    DpLockGuard lock;
    // Covers thread traces as well, since they occupy the same table.
    for (int i = 1; i < next_free_comp; ++i) ctrcadm[i].indent = std::max(n, 0);
}

void CTrcChangeGlobalIndent(int delta) {
    DpLockGuard lock;
    for (int i = 1; i < next_free_comp; ++i) ctrcadm[i].indent = std::max(ctrcadm[i].indent + delta, 0);
}

// ---- thread traces

TRACE_HANDLE CTrcThrOpen(const VUN_UTF16* path, unsigned char mode, int level) {
    CTRCADM* e;
    {
        DpLockGuard lock;
        if (next_free_comp >= kMaxComps) {
            CTrcIPrintfOutputFunc(stderr, u"*** ERROR => CTrcNewComp: too many comps\n");
            return nullptr;
        }
        // The slot is taken under the lock before the file is opened, so two threads opening at
        // once get different entries.
        e = &ctrcadm[next_free_comp++];
        *e = CTRCADM{};
    }
    FILE* f = CTrcOpen(path, mode == 1 ? "w" : "a");
    DpLockGuard lock;
    // This is the calling thread's record, so the thread that will write must make the call
    // itself.
    CTRC_THR_ADM* rec = CTrcIGetThrAdm(nullptr);
    if (rec == nullptr) return nullptr;
    // A zero letter marks the entry as a thread trace; CTrcSwitch and CTrcActComps skip such
    // entries.
    e->letter = 0;
    e->level = level;
    e->indent = 0;
    e->hook = nullptr;
    e->thr = rec;
    rec->stream = f;
    // The highest int filters nothing, so the thread follows the global level until
    // CTrcThrSetTraceLevel lowers this.
    rec->level = 0x7FFFFFFF;
    rec->last_sec = 0;
    rec->last_tv_sec = 0;
    rec->last_tv_usec = 0;
    return reinterpret_cast<TRACE_HANDLE>(e);
}

namespace {

// The calling thread's record for a valid handle, or null after the message.
CTRC_THR_ADM* ThreadRecordFor(TRACE_HANDLE handle) {
    // The handle is only checked for validity; the record returned belongs to the calling thread,
    // whichever thread opened the trace.
    if (EntryOf(handle) == nullptr) {
        WrongHandle(u"CTrcThrClose: wrong handle\n");
        return nullptr;
    }
    CTRC_THR_ADM* rec = CTrcIGetThrAdm(nullptr);
    if (rec == nullptr) WrongHandle(u"CTrcThrClose: illegal handle\n");
    return rec;
}

}  // namespace

int CTrcThrSetTraceLevel(TRACE_HANDLE handle, int level) {
    DpLockGuard lock;
    CTRC_THR_ADM* rec = ThreadRecordFor(handle);
    if (rec == nullptr) return -1;
    rec->level = level;
    // Turns on the thread levels for the whole process until CTrcThrResetTrace.
    thr_spec_trace = true;
    return 0;
}

int CTrcThrGetTraceLevel(TRACE_HANDLE handle) {
    DpLockGuard lock;
    // While thread levels are off, the answer is the value that means no limit.
    if (!thr_spec_trace) return 0x7FFFFFFF;
    CTRC_THR_ADM* rec = ThreadRecordFor(handle);
    return rec != nullptr ? rec->level : -1;
}

void CTrcThrResetTrace() {
    DpLockGuard lock;
    // The levels stay in the thread records and apply again once the switch is turned back on.
    thr_spec_trace = false;
}

int CTrcThrClose(TRACE_HANDLE handle) {
    DpLockGuard lock;
    CTRCADM* e = EntryOf(handle);
    if (e == nullptr) {
        WrongHandle(u"CTrcThrClose: wrong handle\n");
        return -1;
    }
    // Uses the record stored in the entry, not the caller's, so another thread can close the trace
    // too.
    CTRC_THR_ADM* rec = e->thr;
    if (rec == nullptr || rec->stream == nullptr) {
        WrongHandle(u"CTrcThrClose: illegal handle\n");
        return -1;
    }
    FILE* stream = rec->stream;
    // Detached before closing, so the record never points at a closed stream.
    rec->stream = nullptr;
    CloseStream(stream);
    rec->last_sec = -1;
    rec->last_tv_sec = -1;
    return 0;
}

// ---- parameters

int CTrcGetParam(TRACE_HANDLE handle, int id, void* out) {
    DpLock();
    int rc = -1;
    CTRCADM* e = EntryOf(handle);
    if (id == CTP_TRACELEVEL && ctrc_fp.load() != nullptr) {
        *static_cast<int*>(out) = e != nullptr && e->letter != 0 ? Effective(*e) : ct_level.load();
        rc = 0;
    } else if (id == CTP_FILEPOINTER && ctrc_fp.load() != nullptr) {
        // A thread with its own trace gets that stream, other threads the main one.
        CTRC_THR_ADM* rec = CTrcIGetThrAdm(nullptr);
        *static_cast<FILE**>(out) = rec != nullptr && rec->stream != nullptr ? rec->stream : ctrc_fp.load();
        rc = 0;
    } else if (id == CTP_HOOKFUNC) {
        if (e != nullptr) {
            *static_cast<CTRC_HOOK*>(out) = e->hook;
            rc = 0;
        } else {
            // Every early return must release the lock itself, because this function uses no
            // guard.
            DpUnlock();
            ErrorLineCtrcFiles(handle, __LINE__, u"CTrcGetParam: Wrong handle for CTP_HOOKFUNC\n");
            return -1;
        }
    }
    DpUnlock();
    return rc;
}

int CTrcSetParam(TRACE_HANDLE handle, int id, ...) {
    va_list ap;
    va_start(ap, id);
    DpLock();
    CTRCADM* e = EntryOf(handle);
    // The main stream is accepted as a handle too and stands for the global setting; any other
    // handle that is not a table entry is refused.
    bool is_fp = handle != nullptr && handle == ctrc_fp.load();
    int rc = -1;
    if (e == nullptr && !is_fp) {
        // refused
    } else if (id == CTP_TRACELEVEL) {
        int level = va_arg(ap, int);
        // The notice is written before the change, so it is still filtered by the old level.
        Level1Line(handle, u"*\n");
        if (ct_level.load() > 0) {
            EntLev = 1;
            DpTrc(handle, u"* SWITCH TRC-LEVEL to %d\n", level);
            EntLev = 2;
        }
        Level1Line(handle, u"*\n");
        if (e != nullptr) {
            e->level = level;
            if (e->hook != nullptr) e->hook(Effective(*e));
        } else {
            ct_level = level;
            // The global level caps every component, so all hooks must be told; a component's own
            // level concerns only its hook.
            CallHooks();
        }
        rc = 0;
    } else if (id == CTP_FILEPOINTER) {
        // The stream cannot be changed this way; the call writes the message and returns -1.
        Level1Line(ctrc_fp.load(), u"CTrcSetParam: cannot set the filepointer.\n");
    } else if (id == CTP_HOOKFUNC) {
        if (e != nullptr) {
            e->hook = va_arg(ap, CTRC_HOOK);
            // A new hook learns the current level at once. Passing null removes the hook.
            if (e->hook != nullptr) e->hook(Effective(*e));
            rc = 0;
        } else {
            DpUnlock();
            va_end(ap);
            ErrorLineCtrcFiles(handle, __LINE__, u"CTrcSetParam: Wrong handle\n");
            return -1;
        }
    }
    DpUnlock();
    va_end(ap);
    return rc;
}

// ---- size limit and file switching

int DpTrcSetFileSizeHook(int64_t size, CTRC_SIZE_HOOK hook) {
    DpLockGuard lock;
    ctrc_file_size_hook = hook;
    // Negative sizes are stored as 0, so -1 in DpTrcGetFileSize can come from DpTrcRmFileSizeHook
    // but not from here.
    ctrc_max_file_size = size < 0 ? 0 : size;
    return 0;
}

int64_t DpTrcGetFileSize() {
    DpLockGuard lock;
    return ctrc_max_file_size;
}

int DpTrcRmFileSizeHook() {
    DpLockGuard lock;
    ctrc_file_size_hook = nullptr;
    ctrc_max_file_size = -1;
    return 0;
}

// The counter nests: after two calls, two matching calls of CTrcSetFileSwitchAllowed are needed
// before switching is possible again.
void CTrcSetFileSwitchForbidden() { ++dpTrcFileNotSwitchable; }

void CTrcSetFileSwitchAllowed() {
    int v = dpTrcFileNotSwitchable.load();
    // Lowers the counter only while it is positive, so surplus calls cannot push it below 0. A
    // failed exchange reloads v and tries again.
    while (v > 0 && !dpTrcFileNotSwitchable.compare_exchange_weak(v, v - 1)) {
    }
}

void CTrcSetFileSwitchReset() { dpTrcFileNotSwitchable = 0; }

// ---- output and hooks

void CTrcSetOutputMethod(CTRC_OUTPUT_FUNC function, void* info) {
    DpLockGuard lock;
    output_info = info;
    output_stream = stderr;
    // Stored last because the pointer is also read without the lock; by then the info and the
    // stream are in place.
    output_func = function;
}

CTRC_OUTPUT_FUNC CTrcGetOutputFunc() { return output_func.load(); }

int CTrcSetContextInfoHook(CTRC_CONTEXT_HOOK hook, void* context, int option) {
    DpLockGuard lock;
    // Only option 0 is supported; another value leaves the installed hook as it was.
    if (option != 0) {
        if (ctrc_fp.load() != nullptr) {
            CTrcIPrintfOutputFunc(ctrc_fp.load(), u"CTrcSetInfoOutputFunc: option %d not supported.\n",
                                  option);
        }
        return 1;
    }
    contextinfo_hook_func = hook;
    contextinfo_hook_ctx = context;
    return 0;
}

// ---- appearance

void CTrcSetTag(const VUN_UTF16* text) {
    // Null leaves the current tag in place; CTrcClearTag removes it.
    if (text == nullptr) return;
    DpLockGuard lock;
    // Keeps at most 31 units plus the terminator, and the length is taken from the stored text,
    // not from the argument.
    strncpy_sU16(dpTrcTag, 32, text, 31);
    dpTrcTagLen = static_cast<unsigned>(strlenU16(dpTrcTag));
}

void CTrcClearTag() {
    DpLockGuard lock;
    dpTrcTag[0] = 0;
    dpTrcTagLen = 0;
}

void CTrcSetPrintThreadId(bool flag) { dpTrcPrintThreadId = flag; }
void CTrcSetMaxLinesBetweenTimestamps(int n) { max_lines_between_timestamps = n; }
void CTrcResetMaxLinesBetweenTimestamps() { max_lines_between_timestamps = 40; }
void CTrcSetHiding(int flag) { dpTrcHidingActive = flag; }
int CTrcGetHiding() { return dpTrcHidingActive.load(); }

int CTrcPrintPgmHeader(TRACE_HANDLE h, int relno, int patchlevel, int patchno, int intno) {
    return CTrcPrintPgmHeaderExt2(h, relno, patchlevel, patchno, intno, nullptr, nullptr, nullptr);
}

int CTrcPrintPgmHeaderExt(TRACE_HANDLE h, int relno, int patchlevel, int patchno, int intno,
                          const VUN_UTF16* sysno, const VUN_UTF16* sid) {
    return CTrcPrintPgmHeaderExt2(h, relno, patchlevel, patchno, intno, sysno, sid, nullptr);
}

int CTrcPrintPgmHeaderExt2(TRACE_HANDLE h, int relno, int patchlevel, int patchno, int intno,
                           const VUN_UTF16* sysno, const VUN_UTF16* sid, const VUN_UTF16* profile) {
    DpLockGuard lock;
    Resolved r;
    if (!Resolve(h, &r)) return -1;
    // A component whose level is below the current entry level gets no header and -1; handles
    // without a letter are not filtered.
    if (r.letter != 0 && r.level < EntLev) return -1;
    // Room for the letter, a blank and the terminator. It stays empty for handles without a
    // letter, so the same formats serve both.
    VUN_UTF16 prefix[3] = {0, 0, 0};
    if (r.letter != 0) {
        prefix[0] = r.letter;
        prefix[1] = u' ';
    }
    FILE* f = r.stream;
    if (sysno != nullptr) CTrcIPrintfOutputFunc(f, u"%ssysno      %s\n", prefix, sysno);
    if (sid != nullptr) CTrcIPrintfOutputFunc(f, u"%ssid        %s\n", prefix, sid);
    CTrcIPrintfOutputFunc(f, u"%ssystemid   %d (%s)\n", prefix, VUN_PLATFORM_ID, VUN_PLATFORM_TEXT);
    CTrcIPrintfOutputFunc(f, u"%srelno      %d\n", prefix, relno);
    CTrcIPrintfOutputFunc(f, u"%spatchlevel %d\n", prefix, patchlevel);
    CTrcIPrintfOutputFunc(f, u"%spatchno    %d\n", prefix, patchno);
    CTrcIPrintfOutputFunc(f, u"%sintno      %d\n", prefix, intno);
    CTrcIPrintfOutputFunc(f, u"%smake       %s, %s%s, %s%s\n", prefix, u"multithreaded", u"Unicode",
                          u", 64 bit", u"optimized", PBOstring[0] == u'1' ? u"" : PBOstring);
    if (profile != nullptr) CTrcIPrintfOutputFunc(f, u"%sprofile    %s\n", prefix, profile);
    CTrcIPrintfOutputFunc(f, u"%spid        %d\n", prefix, static_cast<int>(getpid()));
    CTrcIPrintfOutputFunc(f, u"%s\n", prefix);
    Flush(f);
    ResetGlobalStamp();
    return 0;
}
