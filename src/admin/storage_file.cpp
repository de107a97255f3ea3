// The admin storage as a text file: written for a restart of the host and
// loaded back through the local executor, so that a loaded entry passes the
// rules a client's write passes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "admin/admin_internal.h"
#include "admin/adtl_internal.h"
#include "names/names.h"
#include "ni/api/ni_calls.h"
#include "process/dptrc.h"
#include "runtime/osutf8.h"
#include "runtime/u16file.h"
#include "runtime/u16os.h"
#include "runtime/u16ostext.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "runtime/u16strtol.h"

namespace {

// Writes the admin storage as tab-separated text, one entry to a line behind a tag letter, and
// reads such a file back. Saving checks the entries first, writes a temporary file beside the
// target and renames it over the target, so a failure before the rename leaves the old file as it
// was. Loading turns an I, T or G line into a storage request, runs it through the executor
// against a fresh storage and swaps the areas at the end. Both directions hold AdMutex() while
// they work on the storage, and both use the same byte offsets for logon-group records.
const VUN_UTF16 kStorageFileSource[] = u"storage_file.cpp";
constexpr int kLineUnits = 1024;

template <class... A>
void ErrLineStorageFile(int line, const VUN_UTF16* format, A... args) {
    AdErrLine(kStorageFileSource, line, format, args...);
}

// The error comes in as a parameter, not from errno, because a caller may have to close and unlink
// first, and those calls can change errno. The line is the caller's, so that the trace points
// there.
void OpenFailed(int line, const VUN_UTF16* who, const VUN_UTF16* name, int error) {
    VUN_UTF16 text[128];
    strerror_rU16(error, text, 128);
    ErrLineStorageFile(line, u"%s: fopenU((\"%s\") failed (%s)\n", who, name, text);
}

// ---- the value of a logon-group record in a short text (bytes of the 40 units)
constexpr int kVers = 18;
// Bytes 19 to 22, the IPv4 address of versions 1 and 2. The version byte 18 stands before it,
// right behind the 9 units (18 bytes) of the eyecatcher.
constexpr int kAddr4 = 19;
constexpr int kFiller = 23;
// Version 4 keeps id, type and both reread values in bytes 21 to 26, which overlap the IPv4
// address and the filler of versions 1 and 2. The version therefore has to be known before these
// bytes are read or written.
constexpr int kIdV4 = 21;
constexpr int kSrv = 27;
constexpr int kRel = 30;
// Byte 38 is the first one behind the release (bytes 30 to 37). Version 2 has its six id bytes
// here, versions 3 and 4 their 16 address bytes, up to byte 53.
constexpr int kIdV2 = 38;
constexpr int kAddr16 = 38;

// High byte first: FF FE gives 0xFFFE, which the 16-bit signed cast turns into -2.
int Signed16(const unsigned char* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] << 8 | p[1])); }

// Units of a field up to its first 0, at most n.
int Cut(const VUN_UTF16* s, int n) {
    int i = 0;
    while (i < n && s[i] != 0) i++;
    return i;
}

// A field the loader can read back as written: no tab or newline, which
// would split or add lines, and no unpaired surrogate, which is written as '#'.
bool Writable(const VUN_UTF16* s, int n) {
    for (int i = 0; i < n; i++) {
        const VUN_UTF16 u = s[i];
        if (u == u'\t' || u == u'\n') return false;
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate passes only with a low one right behind it and within the n units.
            // The extra step then takes the pair as a whole, otherwise the next round would refuse
            // the low half as unpaired.
            if (i + 1 >= n || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            i++;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// A logon-group record in the form a G line prints. addr has room for the longest IPv6 text of 45
// units and a 0, rel for 4 units and a 0.
struct GroupFields {
    int vers = 0;
    VUN_UTF16 addr[46] = {};
    unsigned srv = 0;
    VUN_UTF16 rel[5] = {};
    int id = 0, type = 0, timeReread = 0, logonReread = 0;
};

// The fields of a group line; false when the address cannot be shown.
bool ReadGroup(const VUN_UTF16* value, GroupFields* g) {
    const auto* v = reinterpret_cast<const unsigned char*>(value);
    g->vers = v[kVers];
    NI_NODEADDR addr;
    // Versions 1 and 2 carry four address bytes, which are widened to a node address so that one
    // call can print both kinds.
    if (g->vers <= 2) {
        NI_IPv4ADDR v4;
        std::memcpy(v4.addr, v + kAddr4, 4);
        addr = NiTransIPv4ToNode(v4);
    } else {
        std::memcpy(addr.addr, v + kAddr16, 16);
    }
    const VUN_UTF16* shown = NiAddrToStr2(&addr, g->addr, 46, 0);
    if (shown == nullptr || shown[0] == 0) {
        strcpy_sU16(g->addr, 46, u"<ERR>");
        return false;
    }
    // The text may be returned outside the given buffer; g->addr must hold it in either case,
    // since WriteLines prints from there.
    if (shown != g->addr) strcpy_sU16(g->addr, 46, shown);
    uint16_t srv;
    std::memcpy(&srv, v + kSrv, 2);
    g->srv = NiHostServno(srv);
    std::memcpy(g->rel, v + kRel, 8);
    // The record has no closing 0 behind the release. Cut returns at most 4, so the 0 lands inside
    // the 5 units of rel.
    g->rel[Cut(g->rel, 4)] = 0;
    const unsigned char* ids = v + (g->vers == 2 ? kIdV2 : kIdV4);
    g->id = ids[0];
    g->type = ids[1];
    g->timeReread = Signed16(ids + 2);
    g->logonReread = Signed16(ids + 4);
    return true;
}

// Why an entry cannot be written so that it loads back equal, or null.
const VUN_UTF16* Refusal(const VUN_UTF16* name, const VUN_UTF16* value, int units, bool text) {
    // A null value asks for a check of the name alone, as Check does for integer entries, whose
    // numbers can always be printed.
    if (!Writable(name, Cut(name, AD_STRG_NAME_LEN))) return u"name";
    if (value == nullptr) return nullptr;
    if (text && AdIsGroupRecord(value)) {
        GroupFields g;
        const int vers = reinterpret_cast<const unsigned char*>(value)[kVers];
        if (vers < 1 || vers > 4) return nullptr;  // written as a comment
        if (!ReadGroup(value, &g)) return u"address";
        const int rel = Cut(g.rel, 4);
        // strtok_rU16 takes neighbouring tabs as one, so an empty release would vanish on loading
        // and the id would be read in its place.
        if (rel == 0 || !Writable(g.rel, rel)) return u"release";
        return nullptr;
    }
    const int n = Cut(value, units);
    // An empty field would give no token, and LoadLine ends the load on a T line without a value.
    if (text && n == 0) return u"empty value";
    if (!Writable(value, n)) return u"value";
    return nullptr;
}

// Every entry of the storage must be writable, or nothing is written.
bool Check(const AD_STRG_AREA* a) {
    static const VUN_UTF16 who[] = u"AdtlSerialize";
    for (int i = 0; i < a->intg.peek; i++) {
        const VUN_UTF16* name = a->intg.slots[i].name;
        if (name[0] == 0) continue;
        if (const VUN_UTF16* why = Refusal(name, nullptr, 0, false)) {
            ErrLineStorageFile(__LINE__, u"%s: integer storage slot %d: %s not writable\n", who, i, why);
            return false;
        }
    }
    for (int i = 0; i < a->text.peek; i++) {
        const AD_STRG_TEXT& e = a->text.slots[i];
        if (e.name[0] == 0) continue;
        if (const VUN_UTF16* why = Refusal(e.name, e.value, AD_STRG_TEXT_LEN, true)) {
            ErrLineStorageFile(__LINE__, u"%s: text storage slot %d: %s not writable\n", who, i, why);
            return false;
        }
    }
    for (int i = 0; i < a->ltext.peek; i++) {
        const AD_STRG_LTEXT& e = a->ltext.slots[i];
        if (e.name[0] == 0) continue;
        if (const VUN_UTF16* why = Refusal(e.name, e.value, AD_STRG_LTEXT_LEN, false)) {
            ErrLineStorageFile(__LINE__, u"%s: long text storage slot %d: %s not writable\n", who, i, why);
            return false;
        }
    }
    return true;
}

// Relies on Check having passed under the same lock; nothing is tested again here. Names and
// values go out with an explicit width because a full field has no closing 0.
void WriteLines(FILE* f, const AD_STRG_AREA* a) {
    fprintfU16(f, u"# Integer storage\n");
    for (int i = 0; i < a->intg.peek; i++) {
        const AD_STRG_INTG& e = a->intg.slots[i];
        if (e.name[0] == 0) continue;
        const int32_t* v = e.values;
        fprintfU16(f, u"I\t%.*s\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", AD_STRG_NAME_LEN, e.name, v[0],
                   v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
    }
    fprintfU16(f, u"#\n");
    fprintfU16(f, u"# text storage (with logon groups)\n");
    for (int i = 0; i < a->text.peek; i++) {
        const AD_STRG_TEXT& e = a->text.slots[i];
        if (e.name[0] == 0) continue;
        if (!AdIsGroupRecord(e.value)) {
            fprintfU16(f, u"T\t%.*s\t%.*s\n", AD_STRG_NAME_LEN, e.name, AD_STRG_TEXT_LEN, e.value);
            continue;
        }
        GroupFields g;
        // The result can be ignored: Check has refused versions 1 to 4 with an address that cannot
        // be shown, and for other versions only g.vers is used, which is set first.
        ReadGroup(e.value, &g);
        switch (g.vers) {
            case 1:
            case 3:
                fprintfU16(f, u"G\t%.*s\t%d\t%s\t%d\t%s\n", AD_STRG_NAME_LEN, e.name, g.vers, g.addr,
                           static_cast<int>(g.srv), g.rel);
                break;
            case 2:
            case 4:
                fprintfU16(f, u"G\t%.*s\t%d\t%s\t%d\t%s\t%d\t%d\t%d\t%d\n", AD_STRG_NAME_LEN, e.name, g.vers,
                           g.addr, static_cast<int>(g.srv), g.rel, g.id, g.type, g.timeReread, g.logonReread);
                break;
            default:
                fprintfU16(f, u"# unknown fav version (%d)\n", g.vers);
                break;
        }
    }
    fprintfU16(f, u"#\n");
    fprintfU16(f, u"# long text storage\n");
    for (int i = 0; i < a->ltext.peek; i++) {
        const AD_STRG_LTEXT& e = a->ltext.slots[i];
        if (e.name[0] == 0) continue;
        fprintfU16(f, u"L\t%.*s\t%.*s\n", AD_STRG_NAME_LEN, e.name, AD_STRG_LTEXT_LEN, e.value);
    }
}

// ---- loading

// A decimal field within [low, high].
bool Number(const VUN_UTF16* field, long low, long high, int* out) {
    if (field == nullptr || field[0] == 0) return false;
    VUN_UTF16* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good number look bad.
    errno = 0;
    const int64_t v = strtolU16(field, &end, 10);
    // The whole field must be a number: no digits leaves end at field, and "12x" leaves it at the
    // x. The limits are tested in 64 bits, before the cast to int could cut anything off.
    if (errno != 0 || end == field || *end != 0 || v < low || v > high) return false;
    *out = static_cast<int>(v);
    return true;
}

// The name field laid into 20 blanks; a field of more than 20 units leaves it empty.
void NameField(const VUN_UTF16* field, VUN_UTF16* name) {
    VUN_UTF16 copy[AD_STRG_NAME_LEN + 1];
    // The name ends up as exactly 20 units without a closing 0: "ABC" becomes ABC and 17 blanks.
    // An empty name is not an error here; the request builders refuse it with AD_STRG_INVALID_ARG,
    // which ends the load.
    if (strcpy_sU16(copy, AD_STRG_NAME_LEN + 1, field) != 0) copy[0] = 0;
    for (int i = 0; i < AD_STRG_NAME_LEN; i++) name[i] = u' ';
    std::memcpy(name, copy, static_cast<size_t>(Cut(copy, AD_STRG_NAME_LEN)) * sizeof(VUN_UTF16));
    if (copy[0] == 0) name[0] = 0;
}

// A group line's value; false for a field that does not fit its record.
bool GroupValue(VUN_UTF16** save, VUN_UTF16* value) {
    static const VUN_UTF16 tab[] = u"\t";
    int vers = 0, srv = 0;
    // Each strtok_rU16 call takes the next field, so the order of the calls is the order of the
    // columns that WriteLines prints.
    if (!Number(strtok_rU16(nullptr, tab, save), 1, 4, &vers)) return false;
    const VUN_UTF16* addrText = strtok_rU16(nullptr, tab, save);
    if (addrText == nullptr || strlenU16(addrText) > 45) return false;
    NI_NODEADDR addr;
    if (NiStrToAddr(&addr, addrText) != 0) return false;
    if (!Number(strtok_rU16(nullptr, tab, save), 0, 65535, &srv)) return false;
    const VUN_UTF16* relText = strtok_rU16(nullptr, tab, save);
    if (relText == nullptr) return false;
    auto* v = reinterpret_cast<unsigned char*>(value);
    // Clears the bytes that the given version does not use. On a false return the value may be
    // half filled; LoadLine then drops it.
    std::memset(v, 0, AD_STRG_TEXT_LEN * sizeof(VUN_UTF16));
    std::memcpy(value, u"LG_EYECAT", 9 * sizeof(VUN_UTF16));
    v[kVers] = static_cast<unsigned char>(vers);
    if (vers <= 2) {
        // Four bytes cannot hold a true IPv6 address, so versions 1 and 2 accept only one that
        // maps an IPv4 address.
        if (!NiIAddrIsMapped(addr)) return false;
        const NI_IPv4ADDR v4 = NiTransNodeToIPv4(addr);
        std::memcpy(v + kAddr4, v4.addr, 4);
        std::memset(v + kFiller, ' ', 4);
    } else {
        std::memcpy(v + kAddr16, addr.addr, 16);
    }
    const uint16_t net = NiHostServno(static_cast<uint16_t>(srv));
    std::memcpy(v + kSrv, &net, 2);
    VUN_UTF16 rel[4] = {u' ', u' ', u' ', u' '};
    const size_t relLen = strlenU16(relText);
    if (relLen <= 4) std::memcpy(rel, relText, relLen * sizeof(VUN_UTF16));
    std::memcpy(v + kRel, rel, sizeof rel);
    if (vers == 2 || vers == 4) {
        int id = 0, type = 0, timeReread = 0, logonReread = 0;
        // The || chain runs from left to right and stops at the first bad field, which keeps the
        // four reads in column order. The limits are those of the one-byte and signed two-byte
        // places in the record.
        if (!Number(strtok_rU16(nullptr, tab, save), 0, 255, &id) ||
            !Number(strtok_rU16(nullptr, tab, save), 0, 255, &type) ||
            !Number(strtok_rU16(nullptr, tab, save), -32768, 32767, &timeReread) ||
            !Number(strtok_rU16(nullptr, tab, save), -32768, 32767, &logonReread))
            return false;
        unsigned char* ids = v + (vers == 2 ? kIdV2 : kIdV4);
        ids[0] = static_cast<unsigned char>(id);
        ids[1] = static_cast<unsigned char>(type);
        // High byte first, as Signed16 expects: 300 (0x012C) is stored as 01 2C, and -2 as FF FE.
        ids[2] = static_cast<unsigned char>(static_cast<uint16_t>(timeReread) >> 8);
        ids[3] = static_cast<unsigned char>(timeReread);
        ids[4] = static_cast<unsigned char>(static_cast<uint16_t>(logonReread) >> 8);
        ids[5] = static_cast<unsigned char>(logonReread);
    }
    return true;
}

// One line as a storage request through the executor: 0 (also for a line
// passed over), or the code that ends the load.
int LoadLine(const VUN_UTF16* who, const VUN_UTF16* fileName, VUN_UTF16* line) {
    static const VUN_UTF16 tab[] = u"\t";
    if (line[0] == u'#') return 0;
    // The last line of a file may lack its newline. A blank line has 0 as its tag after this and
    // ends the load as a foreign file does.
    if (VUN_UTF16* nl = strrchrU16(line, u'\n')) *nl = 0;
    const VUN_UTF16 tag = line[0];
    if (tag == u'L') {
        if (AdTraced(2)) DpTrcAtLevel(tf.load(), 2, u"%s: not implemented\n", who);
        return 0;
    }
    if (tag != u'I' && tag != u'T' && tag != u'G') {
        if (AdTraced(2)) DpTrcAtLevel(tf.load(), 2, u"%s: file %s not an adtl storage file\n", who, fileName);
        return 1;
    }
    VUN_UTF16* save = nullptr;
    // This first call only steps over the tag and sets up save; the later calls pass null to go on
    // in the same line.
    strtok_rU16(line, tab, &save);
    const VUN_UTF16* nameField = strtok_rU16(nullptr, tab, &save);
    if (nameField == nullptr) return 1;
    VUN_UTF16 name[AD_STRG_NAME_LEN];
    NameField(nameField, name);
    AD_RECORD rec;
    AdInitRec(&rec);
    rec.opcode = AD_RZL_STRG;
    int rc;
    if (tag == u'I') {
        int values[AD_STRG_INT_COUNT];
        for (int& v : values)
            if (!Number(strtok_rU16(nullptr, tab, &save), INT32_MIN, INT32_MAX, &v)) return 1;
        rc = AdtlStrgBldRqCreateIntg(rec.body, name, values);
    } else {
        VUN_UTF16 value[AD_STRG_TEXT_LEN];
        if (tag == u'T') {
            const VUN_UTF16* field = strtok_rU16(nullptr, tab, &save);
            if (field == nullptr) return 1;
            const int n = Cut(field, AD_STRG_TEXT_LEN);
            // The value always fills its 40 units: a shorter field is padded with blanks, a longer
            // one is cut.
            for (int i = 0; i < AD_STRG_TEXT_LEN; i++) value[i] = i < n ? field[i] : u' ';
        } else if (!GroupValue(&save, value)) {
            return 1;
        }
        rc = AdtlStrgBldRqWriteText(rec.body, name, value);
    }
    if (rc != 0) return rc;
    AD_BLOCK* block = nullptr;
    int len = 0;
    rc = AdWriteRec(&rec, 1, &block, &len);
    if (rc != 0) return rc;
    AD_BLOCK* reply = nullptr;
    int replyLen = 0;
    rc = AdExecBlkConvSec(block, len, &reply, &replyLen, 0, 2);
    if (rc != 0) return rc;
    // One reply record that says the entry is stored (or, for an integer, was there first).
    if (replyLen != AD_HEAD_LEN + AD_REC_EXT_LEN) return 1;
    const auto* answer =
        reinterpret_cast<const AD_RECORD_EXT*>(reinterpret_cast<unsigned char*>(reply) + AD_HEAD_LEN);
    if (answer->errcode == 0 || (tag == u'I' && answer->errcode == AD_RZL_STRG_EXISTS)) return 0;
    return 1;
}

// A name for the temporary file beside the target.
std::string TempName(const std::string& target) {
    // Process id, counter and random number keep names apart between processes, between calls and
    // from files left behind. The name extends the target's path, so both lie in one directory and
    // rename can replace the target in one step.
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 rng(std::random_device{}());
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp.%ld.%u.%08x", static_cast<long>(getpid()),
                  counter.fetch_add(1), static_cast<unsigned>(rng()));
    return target + suffix;
}

// A rename is durable only once the directory itself is synced. The directory is "." for a name
// without a slash, "/" for a file in the root, and otherwise the part before the last slash:
// "/a/b/c" gives "/a/b".
bool SyncDirectory(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

}  // namespace

// The mutex is recursive, so AdtlSerialize can call this while it holds the lock. A storage
// without an area is not an error: the file then has comment lines only and loads as an empty
// storage.
int AdtlISerialze(FILE* file, int minor) {
    std::lock_guard<std::recursive_mutex> hold(AdMutex());
    const AD_STRG_AREA* a = AdtlICurrent()->area;
    if (a != nullptr && !Check(a)) return 1;
    // The leading '#' makes LoadLine pass over this line, so the minor number has no effect on a
    // load.
    fprintfU16(file, u"# version 1.%d\n", minor);
    if (a == nullptr) {
        fprintfU16(file, u"# Adm Strg Area not initialized\n");
        return 0;
    }
    WriteLines(file, a);
    return 0;
}

int AdtlSerialize(const VUN_UTF16* fileName, int minor) {
    static const VUN_UTF16 who[] = u"AdtlSerialize";
    if (fileName == nullptr) {
        if (AdTraced(2)) DpTrcAtLevel(tf.load(), 2, u"%s: filename = NULL\n", who);
        return 1;
    }
    char target[MAX_PATH_LN];
    const long n = U2sToUtf8s(target, fileName, MAX_PATH_LN);
    if (n <= 0 || n >= MAX_PATH_LN) {
        OpenFailed(__LINE__, who, fileName, ENAMETOOLONG);
        return 1;
    }
    std::lock_guard<std::recursive_mutex> hold(AdMutex());
    // The new file keeps the old one's permissions; a symlink is replaced, never followed.
    struct stat old;
    const mode_t perm = lstat(target, &old) == 0 && S_ISREG(old.st_mode) ? old.st_mode & 07777 : 0600;
    std::string temp;
    int fd = -1;
    for (int tries = 0; tries < 16 && fd < 0; tries++) {
        temp = TempName(target);
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name already taken is worth another try; other errors would come back each time.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        OpenFailed(__LINE__, who, fileName, errno);
        return 1;
    }
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) {
        const int error = errno;
        close(fd);
        unlink(temp.c_str());
        OpenFailed(__LINE__, who, fileName, error);
        return 1;
    }
    // The mode is set before the first line is written. A refusal by Check also arrives here as a
    // failure, so the temporary file is removed and the target stays untouched.
    bool ok = fchmod(fd, perm) == 0 && AdtlISerialze(f, minor) == 0;
    // The order matters: fflush moves the buffered lines to the descriptor, and only then can
    // fsync bring them to disk. Without this, a crash after the rename could leave an incomplete
    // file under the target's name.
    ok = ok && !ferror(f) && std::fflush(f) == 0 && fsync(fd) == 0;
    const int error = ok ? 0 : errno;
    // fclose stands on the left of && so that it runs after a failure too; it also closes fd.
    ok = std::fclose(f) == 0 && ok;
    if (ok && rename(temp.c_str(), target) != 0) ok = false;
    if (!ok) {
        unlink(temp.c_str());
        VUN_UTF16 text[128];
        strerror_rU16(error != 0 ? error : errno, text, 128);
        ErrLineStorageFile(__LINE__, u"%s: writing \"%s\" failed (%s)\n", who, fileName, text);
        return 1;
    }
    // At this point the new file is already in place. The return of 1 means only that the rename
    // may not survive a crash.
    if (!SyncDirectory(target)) {
        ErrLineStorageFile(__LINE__, u"%s: sync of the directory of \"%s\" failed\n", who, fileName);
        return 1;
    }
    return 0;
}

// Returns 0 when the loaded storage has taken over, else the code that stopped the load, with the
// current storage unchanged. The lock is held throughout, so other holders of AdMutex() do not see
// the fresh storage as the current one.
int AdtlDeserialize(const VUN_UTF16* fileName) {
    static const VUN_UTF16 who[] = u"AdtlDeserialize";
    if (fileName == nullptr) {
        if (AdTraced(2)) DpTrcAtLevel(tf.load(), 2, u"%s: filename = NULL\n", who);
        return 1;
    }
    std::lock_guard<std::recursive_mutex> hold(AdMutex());
    FILE* f = fopenU16(fileName, u"r");
    if (f == nullptr) {
        OpenFailed(__LINE__, who, fileName, errno);
        return 1;
    }
    // The lines go into a fresh storage, current while they are applied; it
    // takes the place of the current storage only when every line was good.
    auto* fresh = new (std::nothrow) AD_STRG_HDL{};
    int rc = fresh == nullptr ? AD_STRG_NOT_INITED
                              : AdtlISetup(fresh, kAdDefaultSlots, kAdDefaultSlots, kAdDefaultSlots);
    AD_STRG_HDL* const previous = AdtlICurrent();
    if (rc == 0) {
        AD_STRG_HDL* const setting = AdtlISetCurrent(fresh);
        VUN_UTF16 line[kLineUnits];
        while (rc == 0) {
            if (fgetsU16(line, kLineUnits, f) == nullptr) {
                if (std::ferror(f)) rc = 1;
                break;
            }
            rc = LoadLine(who, fileName, line);
        }
        // Must run after a failed line too, or the current handle would point at the storage that
        // is deleted below.
        AdtlISetCurrent(setting);
    }
    std::fclose(f);
    if (rc == 0) {
        // Only the areas change places, not the handles, so pointers to the current handle stay
        // valid. fresh then owns the old area, and the cleanup below frees that one; after a
        // failure it frees the partly loaded area instead.
        std::swap(previous->area, fresh->area);
    } else if (AdTraced(2)) {
        DpTrcAtLevel(tf.load(), 2, u"%s: load of %s failed (%d), storage kept\n", who, fileName, rc);
    }
    if (fresh != nullptr) {
        AdtlIFreeArea(fresh->area);
        delete fresh;
    }
    return rc;
}
