// Dynamic loader over dlopen, dlsym and dlclose.
#include "process/dlux.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

#include "process/errinfo_internal.h"
#include "process/proc_text.h"
#include "runtime/u16os.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// A successful load and FreeSlot move a slot between these two states. Valid tests for kUsed
// alone, so a zeroed slot from before the first load is refused just like a free one.
constexpr unsigned char kFree = 1;
constexpr unsigned char kUsed = 2;
// Holds the longest text LoadFailed builds: 8 units up to the opening quote, 160 of path, 13
// around FAILED, 200 of error and 82 for the errno part make 463.
constexpr int kDetail = 576;

struct DLADM {
    unsigned char state;  // 0 before the first load, 1 free, 2 used
    int count;
    int name_length;
    VUN_UTF16 name[DL_MAX_NAME];
    void* os_handle;
};

// TLS and SNC may load on whichever Java thread comes first.
std::mutex dl_mutex;
// The slot index is the DL_HANDLE. The table is read and written under dl_mutex, which is not
// recursive: FreeSlot and Valid expect their caller to hold it and must not lock it themselves.
DLADM dladm[DL_MAX_HANDLES];
bool dl_initialised = false;

void FreeSlot(DLADM* slot) {
    slot->state = kFree;
    slot->count = 0;
    slot->name_length = 0;
    slot->name[0] = 0;
    slot->os_handle = nullptr;
}

void DlError(int line, const VUN_UTF16* format, ...) {
    va_list ap;
    va_start(ap, format);
    vun::err::ErrorLineAt(u"" __FILE__, line, format, ap);
    va_end(ap);
}

bool Valid(DL_HANDLE h) { return h >= 0 && h < DL_MAX_HANDLES && dladm[h].state == kUsed; }

// Why an absolute path must not be opened, or null when it may.
const VUN_UTF16* UnsafePath(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return nullptr;  // dlopen reports the missing file
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return u"library file is writable by group or others";
    // For /opt/x/liba.so the second check looks at /opt/x. For /liba.so the slash is at 0, so one
    // character is kept and / is checked instead of an empty string.
    std::string dir = path;
    size_t slash = dir.rfind('/');
    dir.resize(slash == 0 ? 1 : slash);  // the path is absolute: slash is found
    if (stat(dir.c_str(), &st) != 0) return nullptr;
    // A directory of mode 1777 passes because of its sticky bit, while 0775 is refused. The file
    // check above makes no such exception.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return u"library directory is writable by group or others";
    }
    return nullptr;
}

// Records a failed load in the error information; -2.
int LoadFailed(const VUN_UTF16* path, const VUN_UTF16* error, int err) {
    VUN_UTF16 errno_text[128], errno_part[200], fallback[200];
    errno_part[0] = 0;
    // The loader's own text leads and errno is appended to it. Without such text errno alone
    // becomes the message. Refusals pass err 0 and so carry no errno part.
    if (error != nullptr && error[0] != 0) {
        if (err != 0) {
            snprintf_sU16(errno_part, 200, u" (errno=%d,%.120s)", err, ErrPrErrno2(err, errno_text, 128));
        }
    } else {
        fallback[0] = 0;
        if (err != 0)
            snprintf_sU16(fallback, 200, u"errno=%d, %.120s", err, ErrPrErrno2(err, errno_text, 128));
        error = fallback;
    }
    if (error[0] == 0) error = u"<unknown error>";
    VUN_UTF16 detail[kDetail];
    snprintf_sU16(detail, kDetail, u"%.30s(\"%.160s\") FAILED\n  \"%.200s\" %.80s", u"dlopen", path, error,
                  errno_part);
    DlError(__LINE__, u"%.64s - %.544s\n", u"DlLoadLib()==DLENOACCESS", detail);
    // Source and destination are the same buffer, so this has to come after DlError has logged the
    // text.
    ErrSafeAsFmtString(detail, detail, kDetail);
    ErrSet(u"DL (Dynamic Loader)", 4, u"" __FILE__, __LINE__, u"DlLoadLib()==DLENOACCESS", DLENOACCESS,
           detail);
    return DLENOACCESS;
}

void TraceResolved(void* os_handle) {
    // For a name without a slash this shows which file the library search picked. A failed dlinfo
    // merely drops the line, because the load itself has already succeeded.
    if (ct_level.load() < 2) return;
    struct link_map* map = nullptr;
    if (dlinfo(os_handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) return;
    VUN_UTF16 name[1024];
    int n = 0;
    for (const char* p = map->l_name; *p != 0 && n < 1023; ++p) name[n++] = static_cast<unsigned char>(*p);
    name[n] = 0;
    vun::err::InfoLine(2, u"%.32s: resolved \"%.512s\"\n", u"DlLoadLib", name);
}

}  // namespace

namespace vun::dl {

// Each known bit is mapped on its own: DL_LAZY | DL_GLOBAL, 0x011, gives RTLD_LAZY | RTLD_GLOBAL.
// Neither lazy nor now is added by default, although dlopen demands one of them.
int convert_2_rtld_flags(int flags) {
    int mode = 0;
    if ((flags & (DL_LAZY | DL_LAZY2)) != 0) mode |= RTLD_LAZY;
    if ((flags & DL_NOW) != 0) mode |= RTLD_NOW;
    if ((flags & DL_LOCAL) != 0) mode |= RTLD_LOCAL;
    if ((flags & DL_GLOBAL) != 0) mode |= RTLD_GLOBAL;
    if ((flags & DL_NOLOAD) != 0) mode |= RTLD_NOLOAD;
    if ((flags & DL_NODELETE) != 0) mode |= RTLD_NODELETE;
    return mode;
}

int UseCount(DL_HANDLE handle) {
    std::lock_guard<std::mutex> lock(dl_mutex);
    return Valid(handle) ? dladm[handle].count : -1;
}

}  // namespace vun::dl

int DlLoadLib(const VUN_UTF16* path, DL_HANDLE* handle) { return DlLoadLib2(path, handle, DL_LAZY); }

int DlLoadLib2(const VUN_UTF16* path, DL_HANDLE* handle, int flags) {
    // Checked before the handle is preset to -1, so that later failures leave the caller with an
    // invalid handle and not an old one.
    if (handle == nullptr) return DLEINVAL;
    *handle = -1;
    std::lock_guard<std::mutex> lock(dl_mutex);
    if (!dl_initialised) {
        for (DLADM& slot : dladm) FreeSlot(&slot);
        dl_initialised = true;
    }
    if (path == nullptr || path[0] == 0) {
        DlError(__LINE__, u"%.32s: %.32s libname supplied\n", u"DlLoadLib",
                path == nullptr ? u"NULL" : u"empty string");
        return DLENOACCESS;
    }
    // The limit includes the terminator: 255 units are accepted and 256 are refused.
    int length = static_cast<int>(strlenU16(path));
    if (length >= DL_MAX_NAME) {
        DlError(__LINE__, u"%.32s: libname too long (%d chars, max %d)\n  \"%.256s\"", u"DlLoadLib", length,
                DL_MAX_NAME, path);
        return DLEINVAL;
    }
    int slot = -1;
    // A repeat is recognised by the exact text of the name, so a bare name and a full path to the
    // same file take two slots. A hit skips dlopen, and the later call's flags have no effect.
    for (int i = 0; i < DL_MAX_HANDLES; ++i) {
        if (dladm[i].state == kUsed && dladm[i].name_length == length &&
            memcmp(dladm[i].name, path, length * sizeof(VUN_UTF16)) == 0) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        for (int i = 0; i < DL_MAX_HANDLES && slot < 0; ++i) {
            if (dladm[i].state != kUsed) slot = i;
        }
        if (slot < 0) {
            DlError(__LINE__, u"%.32s: no free handle (max %d)", u"DlLoadLib", DL_MAX_HANDLES);
            return DLENOHANDLE;
        }
        if (strchrU16(path, u'/') != nullptr) {
            if (path[0] != u'/') return LoadFailed(path, u"refused: a path must be absolute", 0);
            const VUN_UTF16* why = UnsafePath(vun::proc::ToUtf8(path));
            if (why != nullptr) return LoadFailed(path, why, 0);
        }
        // Cleared so that a value left by an earlier call is not reported as the reason. It is
        // read back before dlerrorU16 can change it.
        errno = 0;
        void* os = dlopenU16(path, vun::dl::convert_2_rtld_flags(flags));
        if (os == nullptr) {
            int err = errno;
            const VUN_UTF16* text = dlerrorU16();
            return LoadFailed(path, text, err);
        }
        // The slot is filled after dlopen has succeeded, so a failed load leaves it free without
        // any cleanup.
        DLADM& s = dladm[slot];
        s.state = kUsed;
        s.count = 0;
        s.name_length = length;
        memcpy(s.name, path, length * sizeof(VUN_UTF16));
        s.name[length] = 0;
        s.os_handle = os;
        TraceResolved(os);
    }
    *handle = slot;
    // Shared by first loads and repeats, which is why a new slot starts at 0: the first load ends
    // at 1, a second one of the same name at 2.
    ++dladm[slot].count;
    vun::err::InfoLine(2, u"%.32s: successful %.32s(\"%.256s\"), hdl %d, count %d, addr %p\n", u"DlLoadLib",
                       u"dlopen", path, slot, dladm[slot].count, dladm[slot].os_handle);
    return DL_OK;
}

int DlLoadFunc(DL_HANDLE handle, const VUN_UTF16* symbol, void*, void** address) {
    std::lock_guard<std::mutex> lock(dl_mutex);
    if (!Valid(handle)) {
        DlError(__LINE__, u"DlLoadFunc: invalid handle (%d)", handle);
        return DLEINVAL;
    }
    const DLADM& s = dladm[handle];
    // A symbol whose address is null counts as not found, and so does a null symbol name.
    void* found = symbol != nullptr ? dlsymU16(s.os_handle, symbol) : nullptr;
    if (found == nullptr) {
        const VUN_UTF16* text = dlerrorU16();
        vun::err::InfoLine(3, u"DlLoadFunc: dlsym(%.128s)= %.512s -> DLENOACCESS  (from %.255s)\n",
                           symbol != nullptr ? symbol : u"", text != nullptr ? text : u"", s.name);
        return DLENOACCESS;
    }
    if (address != nullptr) *address = found;
    vun::err::InfoLine(3, u"DlLoadFunc(%.128s)==%p  (from %.255s)\n", symbol, found, s.name);
    return DL_OK;
}

int DlUnloadLib(DL_HANDLE* handle) {
    std::lock_guard<std::mutex> lock(dl_mutex);
    int h = handle != nullptr ? *handle : -1;
    if (!Valid(h)) {
        DlError(__LINE__, u"%.32s: invalid handle (%d)", u"DlUnloadLib", h);
        return DLEINVAL;
    }
    DLADM& s = dladm[h];
    // After a failed dlclose the slot stays in use with count 0 and the caller keeps the handle. A
    // retry then must not count below zero and goes straight to dlclose again.
    if (s.count > 0) --s.count;
    if (s.count > 0) {
        vun::err::InfoLine(2, u"%.32s: counted (count=%d) hdl %d (\"%.256s\")\n", u"DlUnloadLib", s.count, h,
                           s.name);
    } else {
        if (dlclose(s.os_handle) != 0) {
            const VUN_UTF16* text = dlerrorU16();
            DlError(__LINE__, u"%.32s: dlclose(\"%.256s\"), hdl %d failed:\n    %.512s\n", u"DlUnloadLib",
                    s.name, h, text != nullptr ? text : u"");
            return DLECLOSE;
        }
        vun::err::InfoLine(3, u"%.32s: shared library (\"%.256s\"), hdl %d\n", u"DlUnloadLib", s.name, h);
        FreeSlot(&s);
    }
    *handle = -1;
    return DL_OK;
}

// Accepts 0 as a request that changes nothing; other values are reported as unsupported.
int DlSetParam(int parameter) { return parameter == 0 ? DL_OK : DLENOTSUPP; }
