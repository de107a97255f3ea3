// The side-information file: symbolic destinations mapped to gateway host,
// service, partner LU, TP name and SNC settings, with the COMMON_PART entry
// supplying defaults read once per process.
//
// The file is opened without following a symlink and only when it belongs to
// the process's user or root and neither group nor others may write it. Lines
// are read whole; a line longer than the limit is dropped whole. The value of
// a key whose name holds "PASSWORD" is never traced, and COMMON_PART does not
// keep SEC_PASSWORD.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "cpic/cpic_internal.h"
#include "runtime/u16file.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "runtime/u16strtol.h"
#include "runtime/utfwrap.h"

namespace {

constexpr const VUN_UTF16* kSideInfoFn = u"STIReadSideInfo";
constexpr int kLineUnits = 255;  // the longest line, its line feed not counted
constexpr int kSideInfoPathUnits = 256;

// Process-wide reader state; every lookup holds sideinfo_cs.
FILE* fp = nullptr;
VUN_UTF16 path[kSideInfoPathUnits];
// Set before the search for COMMON_PART, so that search is made once per process whatever it
// returns.
bool si_common_called = false;
bool si_common_found = false;

// Each text room holds its capacity and a terminator.
struct CommonValues {
    // A text of 128 units fits lu[129]; SiText derives the 128 from the array, so resizing a room
    // here needs no second change.
    VUN_UTF16 lu[129], tp[65], gwhost[130], gwserv[21];
    VUN_UTF16 snc_partnername[257], snc_myname[257], snc_lib[257];
    unsigned char snc_mode, snc_qop, snc_role, protocol;
    int cpic_trace, sec_type, keep_session, conv_type, buffering, trace_raw, trace_appchdr;
    VUN_UTF16 sec_user_id[11], mode_name[9], local_lu[9], unique_session_name[17], profile[4];
};
CommonValues common_values;

// A row of the fixed key table. capacity counts text units without the terminator and is 0 for the
// types that do not read it.
struct SiCommonDef {
    const VUN_UTF16* name;
    void* value;
    int capacity;
    int type;
};
// A text key's capacity follows its room, so the two never disagree.
template <size_t N>
constexpr SiCommonDef SiText(const VUN_UTF16* name, VUN_UTF16 (&room)[N]) {
    return {name, room, int(N) - 1, CPIC_SI_STRING};
}
// SEC_PASSWORD stays a known key (files parse as before) without storage.
const SiCommonDef kCommonDefs[] = {
    SiText(u"LU", common_values.lu),
    SiText(u"TP", common_values.tp),
    SiText(u"GWHOST", common_values.gwhost),
    SiText(u"GWSERV", common_values.gwserv),
    SiText(u"SNC_PARTNERNAME", common_values.snc_partnername),
    SiText(u"SNC_MYNAME", common_values.snc_myname),
    SiText(u"SNC_LIB", common_values.snc_lib),
    {u"SNC_MODE", &common_values.snc_mode, 0, CPIC_SI_DIGIT},
    {u"SNC_QOP", &common_values.snc_qop, 0, CPIC_SI_DIGIT},
    {u"SNC_ROLE", &common_values.snc_role, 0, CPIC_SI_DIGIT},
    {u"PROTOCOL", &common_values.protocol, 0, CPIC_SI_CHAR},
    {u"CPIC_TRACE", &common_values.cpic_trace, 0, CPIC_SI_INT},
    SiText(u"SEC_USER_ID", common_values.sec_user_id),
    {u"SEC_PASSWORD", nullptr, 0, CPIC_SI_STRING},
    {u"SEC_TYPE", &common_values.sec_type, 0, CPIC_SI_INT},
    SiText(u"MODE_NAME", common_values.mode_name),
    SiText(u"LOCAL_LU", common_values.local_lu),
    SiText(u"UNIQUE_SESSION_NAME", common_values.unique_session_name),
    {u"KEEP_SESSION", &common_values.keep_session, 0, CPIC_SI_INT},
    {u"CONV_TYPE", &common_values.conv_type, 0, CPIC_SI_INT},
    SiText(u"PROFILE", common_values.profile),
    {u"BUFFERING", &common_values.buffering, 0, CPIC_SI_INT},
    {u"TRACE_RAW", &common_values.trace_raw, 0, CPIC_SI_INT},
    {u"TRACE_APPCHDR", &common_values.trace_appchdr, 0, CPIC_SI_INT},
};
// The working copy of kCommonDefs: Assign marks found and changes capacity here while the table
// stays constant. The extra entry ends the loop in FindKey, which is given no count.
CPIC_SI si_common[std::size(kCommonDefs) + 1];  // ended by an entry without a name

// Must run ahead of the COMMON_PART pass, because si_common holds no key before it. The value
// pointers lead into common_values, which lives as long as the process, so later lookups can copy
// from them.
void BuildCommon() {
    common_values = CommonValues{};
    int i = 0;
    for (const SiCommonDef& d : kCommonDefs) {
        si_common[i++] = CPIC_SI{d.name, int(strlenU16(d.name)), d.value, d.capacity, d.type, 0, 0, 0};
    }
    si_common[i] = CPIC_SI{};
}

using SiTrace = CpicTraceTo;

template <class... Args>
void SiErr(int line, int number, const VUN_UTF16* text, const VUN_UTF16* syscall, int err, Args... args) {
    ErrSetSys(kCpicEngineComp, kCpicErrVersion, kCpicSideModule, line, 0, text, number, u"", syscall, err,
              args...);
}

// Lookup asks with the raw key before it knows whether the key is listed, so an unknown key such
// as OLD_PASSWORD is masked in the trace as well.
bool Secret(const VUN_UTF16* key) { return strstrU16(key, u"PASSWORD") != nullptr; }
const VUN_UTF16* Shown(const VUN_UTF16* key, const VUN_UTF16* value) { return Secret(key) ? u"***" : value; }

// The zero test is needed because strchr also finds the terminator of the set, which would make
// the end of a text count as a member.
bool InSet(VUN_UTF16 u, const VUN_UTF16* set) { return u != 0 && strchrU16(set, u) != nullptr; }

// Removes trailing units of set, never the first unit.
void TrimEnd(VUN_UTF16* text, const VUN_UTF16* set) {
    size_t n = strlenU16(text);
    while (n > 1 && InSet(text[n - 1], set)) text[--n] = 0;
}

// Opens the file for reading: no symlink, a regular file owned by us or root
// that group and others cannot write. Null with errno otherwise.
FILE* OpenChecked(const VUN_UTF16* name, bool* refused) {
    *refused = false;
    char bytes[4 * kSideInfoPathUnits];
    int n = 0;
    if (UcnToUtf8nFastOverlap_2(bytes, sizeof bytes - 1, &n, name, int(strlenU16(name))) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    bytes[n] = 0;
    // O_NONBLOCK keeps open from waiting for a writer when the name is a FIFO; the type check
    // behind it then turns the FIFO away. A symlink as the last part of the path fails in open
    // itself and is not counted as refused.
    int fd = open(bytes, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    // The checks ask the open descriptor and not the name, so they hold for the very file that
    // will be read, even if the name is changed meanwhile. Mode 0644 passes; 0664 does not,
    // because of the group's write bit.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        *refused = true;
        // Set after close, which may change errno itself.
        errno = EACCES;
        return nullptr;
    }
    FILE* f = fdopen(fd, "r");
    // A successful fdopen takes over the descriptor and fclose will close it; only after a failure
    // is it still ours to close.
    if (f == nullptr) close(fd);
    return f;
}

// The next whole line (terminated, its line feed kept), or false at the end.
// A line longer than the limit is skipped whole, whatever units it holds; a
// line feed right behind the limit still belongs to a whole line.
bool NextLine(VUN_UTF16* line, const SiTrace& t) {
    for (;;) {
        int n = 0;
        int c = 0;
        while ((c = fgetcU16(fp)) != EOF) {
            // Units beyond the limit are counted but not stored, so the rest of an overlong line
            // is consumed and reading goes on at the start of the next one.
            if (n < kLineUnits + 1) line[n] = static_cast<VUN_UTF16>(c);
            ++n;
            if (c == u'\n') break;
        }
        if (n == 0) return false;
        // 255 units and a line feed make n 256: the line is kept with its terminator at index 256,
        // so line needs 257 units. 256 units and a line feed leave 256, which is above 255, and
        // the line is dropped. A last line without a line feed counts in full.
        if (n - (c == u'\n' ? 1 : 0) <= kLineUnits) {
            line[n] = 0;
            return true;
        }
        t.Error(kCpicSideModule, __LINE__, u"%s: line longer than %d characters ignored\n", kSideInfoFn,
                kLineUnits);
        if (c == EOF) return false;
    }
}

// Needs room for capacity + 1 units at k->value. On return capacity no longer tells the room but
// the stored length, so a key must get its capacity anew before it serves another lookup. A
// 25-unit text for a capacity of 20 stores 20 units and leaves capacity at 20.
void StoreString(CPIC_SI* k, const VUN_UTF16* value, int len, const SiTrace& t, const VUN_UTF16* suffix) {
    int stored = len < k->capacity ? len : k->capacity;
    auto* dst = static_cast<VUN_UTF16*>(k->value);
    memcpyU(dst, value, size_t(stored));
    dst[stored] = 0;
    if (len > stored)
        t.Line(2, u"%s: truncated value %s from %s to %s%s\n", kSideInfoFn, k->name, Shown(k->name, value),
               Shown(k->name, dst), suffix);
    k->capacity = stored;
    t.Line(2, u"%s: assign %s=%s%s\n", kSideInfoFn, k->name, Shown(k->name, dst), suffix);
}

// Stores one value by the key's type.
void Assign(CPIC_SI* k, const VUN_UTF16* value, const SiTrace& t) {
    int len = int(strlenU16(value));
    // Relies on the type constants ascending from CPIC_SI_STRING to CPIC_SI_INT. The test comes
    // before found is set, so a key of unknown type stays without a value.
    if (k->type < CPIC_SI_STRING || k->type > CPIC_SI_INT) {
        t.Error(kCpicSideModule, __LINE__, u"%s: unknown CPIC_SI_TYPE %d\n", kSideInfoFn, k->type);
        return;
    }
    k->value_len = len;
    k->found = 1;
    if (k->value == nullptr) return;  // known, not kept
    switch (k->type) {
        case CPIC_SI_STRING:
            StoreString(k, value, len, t, u"");
            return;
        case CPIC_SI_CHAR: {
            auto c = static_cast<unsigned char>(value[0] & 0xFF);
            *static_cast<unsigned char*>(k->value) = c;
            if (len > 1)
                t.Line(2, u"%s: truncated value %s from %s to %c\n", kSideInfoFn, k->name,
                       Shown(k->name, value), c);
            k->capacity = 1;
            t.Line(2, u"%s: assign %s=%c\n", kSideInfoFn, k->name, Secret(k->name) ? u'*' : VUN_UTF16(c));
            return;
        }
        case CPIC_SI_DIGIT: {
            auto d = static_cast<unsigned char>(value[0] - u'0');
            *static_cast<unsigned char*>(k->value) = d;
            if (len > 1)
                t.Line(2, u"%s: truncated value %s from %s to %d\n", kSideInfoFn, k->name,
                       Shown(k->name, value), d);
            k->capacity = 1;
            t.Line(2, u"%s: assign %s=%d\n", kSideInfoFn, k->name, int(d));
            return;
        }
        default: {
            int n = static_cast<int>(strtolU16(value, nullptr, 10));
            if (k->type == CPIC_SI_SHORT) {
                *static_cast<int16_t*>(k->value) = static_cast<int16_t>(n);
            } else {
                *static_cast<int32_t*>(k->value) = n;
            }
            k->capacity = 8;
            t.Line(2, u"%s: assign %s=%d\n", kSideInfoFn, k->name, n);
            return;
        }
    }
}

// Compares exactly and returns the first match. keys must end with an entry whose name is null,
// because no count is passed.
CPIC_SI* FindKey(CPIC_SI* keys, const VUN_UTF16* name) {
    for (CPIC_SI* k = keys; k->name != nullptr; ++k) {
        if (strcmpU16(k->name, name) == 0) return k;
    }
    return nullptr;
}

// The caller's keys without a value take COMMON_PART's of the same name and type.
void CompleteFromCommon(CPIC_SI* keys, const SiTrace& t) {
    constexpr const VUN_UTF16* kFrom = u" (from COMMON_PART)";
    for (CPIC_SI* k = keys; k->name != nullptr; ++k) {
        if (k->found != 0) continue;
        CPIC_SI* c = FindKey(si_common, k->name);
        // SEC_PASSWORD stops here even when COMMON_PART names it: its entry is marked found but
        // has no storage.
        if (c == nullptr || c->found == 0 || c->value == nullptr) continue;
        if (c->type != k->type) {
            t.Error(kCpicSideModule, __LINE__, u"%s: incompatible types (%d%d) for %s\n", kSideInfoFn,
                    k->type, c->type, k->name);
            continue;
        }
        k->found = 1;
        k->from_common = 1;
        k->value_len = c->value_len;
        switch (k->type) {
            case CPIC_SI_STRING:
                // The length comes from the stored text and not from value_len: a 25-unit GWSERV
                // leaves 20 units in COMMON_PART while value_len says 25.
                StoreString(k, static_cast<const VUN_UTF16*>(c->value),
                            int(strlenU16(static_cast<VUN_UTF16*>(c->value))), t, kFrom);
                break;
            case CPIC_SI_CHAR:
                *static_cast<unsigned char*>(k->value) = *static_cast<unsigned char*>(c->value);
                k->capacity = 1;
                t.Line(2, u"%s: assign %s=%c%s\n", kSideInfoFn, k->name,
                       VUN_UTF16(*static_cast<unsigned char*>(k->value)), kFrom);
                break;
            case CPIC_SI_DIGIT:
                *static_cast<unsigned char*>(k->value) = *static_cast<unsigned char*>(c->value);
                k->capacity = 1;
                t.Line(2, u"%s: assign %s=%d%s\n", kSideInfoFn, k->name,
                       int(*static_cast<unsigned char*>(k->value)), kFrom);
                break;
            case CPIC_SI_SHORT:
                *static_cast<int16_t*>(k->value) = *static_cast<int16_t*>(c->value);
                k->capacity = 8;
                t.Line(2, u"%s: assign %s=%d%s\n", kSideInfoFn, k->name,
                       int(*static_cast<int16_t*>(k->value)), kFrom);
                break;
            default:
                *static_cast<int32_t*>(k->value) = *static_cast<int32_t*>(c->value);
                k->capacity = 8;
                t.Line(2, u"%s: assign %s=%d%s\n", kSideInfoFn, k->name, *static_cast<int32_t*>(k->value),
                       kFrom);
                break;
        }
    }
}

bool AllDigits(const VUN_UTF16* s, const VUN_UTF16* end) {
    // An empty span does not count as a number, which rejects a name such as GW_ and a range with
    // a missing bound.
    if (s == end) return false;
    for (; s < end; ++s) {
        if (*s < u'0' || *s > u'9') return false;
    }
    return true;
}

// Accepts equal names or an entry with a number range: GW_12 matches GW_[10-20], since the parts
// before the first underscore are equal and 12 lies between 10 and 20. Both bounds belong to the
// range, and text behind the closing bracket is not looked at.
bool DestFound(const VUN_UTF16* dest, const VUN_UTF16* entry, const SiTrace& t) {
    if (strcmpU16(dest, entry) == 0) return true;
    const VUN_UTF16* d = strchrU16(dest, u'_');
    const VUN_UTF16* e = strchrU16(entry, u'_');
    if (d == nullptr || e == nullptr || d - dest != e - entry) return false;
    if (memcmpU16(dest, entry, size_t(d - dest)) != 0) return false;
    const VUN_UTF16* n_end = d + 1 + strlenU16(d + 1);
    if (!AllDigits(d + 1, n_end)) return false;
    if (e[1] != u'[') return false;
    const VUN_UTF16* a = e + 2;
    const VUN_UTF16* dash = strchrU16(a, u'-');
    if (dash == nullptr || !AllDigits(a, dash)) return false;
    const VUN_UTF16* close = strchrU16(dash + 1, u']');
    if (close == nullptr || !AllDigits(dash + 1, close)) return false;
    long n = long(strtolU16(d + 1, nullptr, 10));
    long lo = long(strtolU16(a, nullptr, 10));
    long hi = long(strtolU16(dash + 1, nullptr, 10));
    if (n < lo || n > hi) return false;
    t.Line(2, u"STIDestFound: dest %s matches %s\n", dest, entry);
    return true;
}

// One lookup of dest (COMMON_PART included) in the file.
int Lookup(const VUN_UTF16* given_path, const VUN_UTF16* dest, CPIC_SI* keys, unsigned char keep_open,
           int* vunrc, const SiTrace& t, bool common) {
    // A file kept open by an earlier lookup is used as it is; given_path and SIDE_INFO are then
    // not consulted.
    if (fp == nullptr) {
        const VUN_UTF16* p = given_path;
        if (p == nullptr || p[0] == 0) p = STIGetenv(u"SIDE_INFO");
        if (p == nullptr || p[0] == 0) p = u"sideinfo";
        strncpy_sU16(path, kSideInfoPathUnits, p, kSideInfoPathUnits - 1);
        bool refused = false;
        // A path cut to the buffer names another file: it is not opened.
        const bool whole = strlenU16(p) < size_t(kSideInfoPathUnits);
        if (whole) {
            fp = OpenChecked(path, &refused);
        } else {
            errno = ENAMETOOLONG;
        }
        if (fp == nullptr) {
            int err = errno;
            if (refused)
                t.Error(kCpicSideModule, __LINE__,
                        u"%s: side info file %s refused: not owned by us or root, or writable by others\n",
                        kSideInfoFn, path);
            SiErr(__LINE__, C_NO_SIDE_INFO, u"failed to open file %s", u"fopen", err, path);
            *vunrc = C_NO_SIDE_INFO;
            return CM_PRODUCT_SPECIFIC_ERROR;
        }
        t.Line(2, u"%s: file %s opened\n", kSideInfoFn, path);
    }
    VUN_UTF16 cut[13] = {};
    // Ordinary names count 8 units and end at the first blank, so a blank-padded name matches its
    // entry. COMMON_PART has 11 units and needs the wider limit; the zeroed 13th unit still ends
    // the text.
    size_t limit = common ? 12 : 8;
    for (size_t i = 0; i < limit && dest[i] != 0 && dest[i] != u' '; ++i) cut[i] = dest[i];
    t.Line(2, u"%s: search for destination >%s<\n", kSideInfoFn, cut);

    bool found = false;
    VUN_UTF16 line[kLineUnits + 2], key[kLineUnits + 2], value[kLineUnits + 2];
    while (NextLine(line, t)) {
        if (!STIReadSideInfoLine(key, value, line)) continue;
        bool is_dest = strcmpU16(key, u"DEST") == 0;
        if (found) {
            if (is_dest) break;
            CPIC_SI* k = FindKey(keys, key);
            if (k == nullptr) {
                t.Line(3, u"%s: unknown parameter %s=%s ignored\n", kSideInfoFn, key, Shown(key, value));
            } else if (k->found == 0) {
                // The first of two lines with the same key wins, and a key that the caller passes
                // with found already set is not overwritten.
                Assign(k, value, t);
            }
            continue;
        }
        t.Line(3, u"%s: %s=%s\n", kSideInfoFn, key, Shown(key, value));
        if (is_dest && DestFound(cut, value, t)) {
            found = true;
            t.Line(2, u"%s: destination >%s< found\n", kSideInfoFn, cut);
        }
    }
    // keep_open holds for the COMMON_PART pass too: with 0 the first call opens the file twice,
    // otherwise the second pass reads the same stream.
    if (keep_open != 0) {
        t.Line(2, u"%s: rewind sideinfo file %s\n", kSideInfoFn, path);
        // The search may have stopped in the middle or at the end of the file; fseek goes back to
        // the first line and clears the end-of-file mark.
        std::fseek(fp, 0, SEEK_SET);
        std::fflush(fp);
    } else {
        int rc = std::fclose(fp);
        fp = nullptr;
        t.Line(2, u"%s: close sideinfo file %s (%d)\n", kSideInfoFn, path, rc);
    }
    if (common) {
        si_common_found = found;
        if (!found) t.Line(2, u"%s: no COMMON_PART found\n", kSideInfoFn);
        // A file without COMMON_PART is not an error; only a failed open stops the lookup of the
        // destination.
        return CM_OK;
    }
    if (found && si_common_found) CompleteFromCommon(keys, t);
    if (found) return CM_OK;
    SiErr(__LINE__, C_NO_SIDE_INFO_ENTRY, u"no sideinfo entry %-8.8s found", u"", 0, cut);
    *vunrc = C_NO_SIDE_INFO_ENTRY;
    return CM_PRODUCT_SPECIFIC_ERROR;
}

}  // namespace

// Splits one line into key and value and returns false for a comment or a line without an equals
// sign. key and value each need as many units as the line with its terminator, since no limit is
// passed.
bool STIReadSideInfoLine(VUN_UTF16* key, VUN_UTF16* value, const VUN_UTF16* line) {
    if (line[0] == u'#' || line[0] == u'*') return false;
    // The first equals sign divides the line, so SNC_PARTNERNAME=p:CN=gw gives the value p:CN=gw.
    const VUN_UTF16* eq = strchrU16(line, u'=');
    if (eq == nullptr) return false;
    const VUN_UTF16* k = line;
    while (k < eq && (*k == u' ' || *k == u'\t')) ++k;
    size_t klen = size_t(eq - k);
    memcpyU(key, k, klen);
    key[klen] = 0;
    TrimEnd(key, u" \t\r\n");
    const VUN_UTF16* v = eq + 1;
    while (*v == u' ' || *v == u'\t') ++v;
    constexpr const VUN_UTF16* kEnds = u";#*\"\t\r\n";
    size_t vlen = 0;
    for (; v[vlen] != 0; ++vlen) {
        // The value ends at the first end unit that follows an ordinary one, never at its own
        // first unit. LU=abc # text gives abc and a blank, which is trimmed below; a value in
        // double quotes keeps the opening quote and loses the closing one.
        if (vlen > 0 && InSet(v[vlen], kEnds) && !InSet(v[vlen - 1], kEnds)) break;
    }
    memcpyU(value, v, vlen);
    value[vlen] = 0;
    TrimEnd(value, u" \t\r\n");
    // An empty value leaves just the line feed, which TrimEnd does not remove because it is the
    // first unit.
    if (value[0] == u'\n' && value[1] == 0) value[0] = 0;
    return true;
}

// Works on its arguments alone and so takes no lock. dest is compared as given, without the cut to
// 8 units that a lookup makes.
bool STIDestFound(const VUN_UTF16* dest, const VUN_UTF16* entry, int trace_level, FILE* trace_stream) {
    return DestFound(dest, entry, SiTrace{trace_stream, trace_level});
}

int STIReadSideInfo(const VUN_UTF16* given_path, const VUN_UTF16* dest, CPIC_SI* keys,
                    unsigned char keep_open, int* vunrc, int trace_level, FILE* trace_stream,
                    const std::atomic<FILE*>* trace_live) {
    int local = 0;
    if (vunrc == nullptr) vunrc = &local;
    if (dest == nullptr || dest[0] == 0 || keys == nullptr) {
        SiErr(__LINE__, C_NO_SYMDEST, u"no sideinfo entry specified", u"", 0);
        *vunrc = C_NO_SYMDEST;
        return CM_PROGRAM_PARAMETER_CHECK;
    }
    *vunrc = 0;
    SiTrace t{trace_stream, trace_level, trace_live};
    // Held over both passes, because fp, path and the COMMON_PART entries are shared by the whole
    // process.
    ThrCSLock(&sideinfo_cs);
    int rc = CM_OK;
    if (!si_common_called) {
        si_common_called = true;
        BuildCommon();
        rc = Lookup(given_path, u"COMMON_PART", si_common, keep_open, vunrc, t, true);
    }
    // Comes second, as the defaults must be in place before the destination's keys are completed
    // from them.
    if (rc == CM_OK) rc = Lookup(given_path, dest, keys, keep_open, vunrc, t, false);
    ThrCSUnlock(&sideinfo_cs);
    return rc;
}

int VUN_CMUSESIDEINFO(int use, int* rc) {
    cpic_use_sideinfo = static_cast<unsigned char>(use & 0xFF);
    CpicTrc(2, u"*************** %s ***************\n", u"VUN_CMUSESIDEINFO");
    if (rc != nullptr) *rc = CM_OK;
    return CM_OK;
}
