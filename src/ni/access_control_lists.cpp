// Access control lists of listening handles: rules "permit" or "deny" with an
// address range or "local", loaded from a text or a file, checked by the
// core's accept. A new list is built and parsed unattached and swapped in
// under the lock, so a check never sees a half-built list and a handle that
// had a list never loses it to a failed allocation.
#include "ni/access_control_lists.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

#include "names/names.h"
#include "ni/ni_internal.h"
#include "runtime/u16os.h"
#include "runtime/u16printf.h"
#include "runtime/u16scanf.h"
#include "runtime/u16string.h"
#include "runtime/ucase.h"

using namespace ni_internal;

// Rules stand in the order of the text and the first match decides, so a "deny" behind a wider
// "permit" has no effect. The object has no lock of its own: it is filled while no handle points
// to it, and used under acl_section once one does.
struct NIACLIMPL {
    struct Rule {
        NI_ACL_STAT permission;
        NI_NODEADDR addr;
        NI_NODEADDR mask;
        // The address under its mask and the mask, as words: the check runs on every accept.
        uint64_t maskedWords[2];
        uint64_t maskWords[2];
        // From 0 to 3, and 2 when the line names none. A hit is traced when this value is not
        // above ct_level.
        unsigned traceLevel;
        unsigned hits;
        // Counted from 1 with comment and blank lines included, so it points into the source text.
        // The rule number in traces is a different count, the index plus one.
        unsigned lineNumber;
        unsigned char isLocal;
    };

    unsigned ruleCount = 0;
    // Addresses that no rule matched, whether they were then refused or let in.
    unsigned noMatchCount = 0;
    unsigned char denyIfNoMatch;
    // Result of the load: 0, or the error that ended it. NiIAclCreate reads it to decide whether
    // this list may serve as the fallback for a later failed load.
    int status = 0;
    Rule rules[NI_ACL_MAX_RULES] = {};
    time_t resetTime = 0;

    explicit NIACLIMPL(unsigned char deny) : denyIfNoMatch(deny) {}

    int appendRule(NI_ACL_STAT permission, const NI_NODEADDR* addr, const NI_NODEADDR* mask,
                   unsigned traceLevel, unsigned lineNumber, unsigned char isLocal);
    int flush();
    int dump(FILE** trace, VUN_UTF16* buffer, unsigned bufferLen);
    int checkAddress(const NI_NODEADDR* addr);
    unsigned getLength() const { return ruleCount; }
    int getStatus() const { return status; }
    void setStatus(int s) { status = s; }
};

namespace {

// "NI ACL section": every handle's list pointer and every list's content.
// Lock order: this, then the name layer's local-list lock, then the trace lock.
std::mutex acl_section;

std::atomic<int> failNextAllocForTest{0};
std::atomic<int> forcedAdmitResult{0};

constexpr unsigned kLineMax = 1022;
constexpr unsigned kMaskText = 92;
constexpr unsigned kDumpLine = 254;

const VUN_UTF16* permText(NI_ACL_STAT p) { return p == NI_ACL_PERMIT ? u"permit" : u"deny"; }

NIACLIMPL* newList(unsigned char denyIfNoMatch) {
    // fetch_sub returns the value before the decrement, so when two threads both see 1, just one
    // of them fails. A count of 2 makes the next two calls return null and the third allocate.
    if (failNextAllocForTest.load() > 0 && failNextAllocForTest.fetch_sub(1) > 0) return nullptr;
    return new (std::nothrow) NIACLIMPL(denyIfNoMatch);
}

int nullHdl(int line, const VUN_UTF16* fn) {
    return paramInvalidText(line, u"%s: parameter invalid (pHdl == NULL)", fn);
}

// The state and list checks every call makes under the lock.
int listOf(NITAB* h, const VUN_UTF16* fn, int line, NIACLIMPL** out) {
    // The type is tested before lis is touched. The line number comes from the caller, so the
    // message points to the call that was refused.
    if (h->mType != NI_LISTEN)
        return paramInvalidText(line, u"%s: parameter invalid (pHdl->mType != NI_LISTEN)", fn);
    if (h->lis.mAcl == nullptr)
        return paramInvalidText(line, u"%s: parameter invalid (pHdl->lis.mAcl == NULL)", fn);
    *out = h->lis.mAcl;
    return 0;
}

bool isBlank(VUN_UTF16 c) { return c == u' ' || c == u'\t'; }

// Up to three tokens of the line, split in place at blanks.
unsigned tokens(VUN_UTF16* s, VUN_UTF16* out[3]) {
    unsigned n = 0;
    while (n < 3) {
        while (*s != 0 && isBlank(*s)) ++s;
        if (*s == 0) break;
        out[n++] = s;
        while (*s != 0 && !isBlank(*s)) ++s;
        if (*s == 0) break;
        *s++ = 0;
    }
    return n;
}

// A prefix test that minds case: "localhost" and "localnet" pass, "Local" does not. A shorter
// token fails at its terminator, so nothing behind it is read.
bool startsWithLocal(const VUN_UTF16* t) {
    static constexpr VUN_UTF16 kLocal[] = u"local";
    for (int i = 0; i < 5; ++i)
        if (t[i] != kLocal[i]) return false;
    return true;
}

// One line into the list.
int appendLine(NIACLIMPL* acl, const VUN_UTF16* pLine, int lineNumber) {
    static constexpr const VUN_UTF16* fn = u"NiIAclAppendRule";
    if (pLine == nullptr) return paramInvalidText(__LINE__, u"%s: parameter invalid (pLine == NULL)", fn);
    VUN_UTF16 copy[kLineMax + 1];
    unsigned n = 0;
    // The comment cut and tokens both write into the line, so they get this copy and pLine stays
    // whole for the messages. At most 1022 characters are taken, which leaves the last unit for
    // the terminator.
    for (; n < kLineMax && pLine[n] != 0; ++n) copy[n] = pLine[n];
    copy[n] = 0;
    traceLine(2, u"%s: parse ACL line '%s'\n", fn, copy);
    if (copy[0] == u'#') {
        traceLine(2, u"%s: skip comment line '%s'\n", fn, copy);
        return 0;
    }
    for (unsigned i = 0; i < n; ++i)
        if (copy[i] == u'#') {
            traceLine(2, u"%s: remove comment '%s'\n", fn, copy + i);
            copy[i] = 0;
            break;
        }
    const VUN_UTF16* text = pLine;
    while (*text == u' ' || *text == u'\r') ++text;
    if (*text == 0) {
        traceLine(2, u"%s: skip empty line '%s'\n", fn, pLine);
        return 0;
    }
    VUN_UTF16* tok[3] = {};
    const unsigned count = tokens(copy, tok);
    if (count == 0) {
        errLine(__LINE__, u"%s: missing token '%s|%s' in '%s' line %d.\n", fn, u"permit", u"deny", text,
                lineNumber);
        return NIEINVAL;
    }
    if (count == 1) {
        errLine(__LINE__, u"%s: missing token 'addr/mask' in '%s' line %d.\n", fn, text, lineNumber);
        return NIEINVAL;
    }
    NI_NODEADDR addr{}, mask{};
    unsigned char range = 0;
    unsigned char isLocal = 0;
    // The address reading is tried first; a token counts as a local word only when that fails. In
    // that case addr and mask carry no meaning, and appendRule ignores them because isLocal is
    // set.
    if (NiStrToAddrMask(tok[1], &addr, &mask, &range) != 0) {
        if (!startsWithLocal(tok[1])) {
            errLine(__LINE__, u"%s: invalid address/mask  '%s' in line %d.\n", fn, tok[1], lineNumber);
            return NIEINVAL;
        }
        isLocal = 1;
        traceLine(2, u"%s: entry for all local address found\n", fn);
        // Kept for existing lists, but a writer of "localnet" may mean a network.
        if (strcmpU16(tok[1], u"local") != 0 && strcmpU16(tok[1], u"localhost") != 0)
            warnLine(__LINE__, u"%s: token '%s' in line %d taken as all local addresses\n", fn, tok[1],
                     lineNumber);
    }
    traceLine(2, u"%s: read permission '%s', address '%s'\n", fn, tok[0], tok[1]);
    NI_ACL_STAT permission;
    // The permission ignores case, so "Permit" and "DENY" work, unlike the local word above.
    if (strcasecmpU16(tok[0], u"permit") == 0)
        permission = NI_ACL_PERMIT;
    else if (strcasecmpU16(tok[0], u"deny") == 0)
        permission = NI_ACL_DENY;
    else {
        errLine(__LINE__, u"%s: unexpected permission '%s' in line %d.\n", fn, tok[0], lineNumber);
        return NIEINVAL;
    }
    int level = 2;
    if (count == 3) {
        if (sscanfU16(tok[2], u"%d", &level) != 1 || level < 0 || level > 3) {
            errLine(__LINE__, u"%s: invald tracelevel '%s' (min=0, max=3) in '%s' line %d.\n", fn, tok[2],
                    text, lineNumber);
            return NIEINVAL;
        }
        traceLine(2, u"%s: read tracelevel '%d'\n", fn, level);
    }
    return acl->appendRule(permission, &addr, &mask, unsigned(level), unsigned(lineNumber), isLocal);
}

// The text's lines into the list; the rules before a failing line stay.
int parseInto(NIACLIMPL* acl, VUN_UTF16* text, size_t len, int hdl) {
    static constexpr const VUN_UTF16* fn = u"NiIAclParseString";
    VUN_UTF16* cursor = text;
    VUN_UTF16* const end = text + len;
    int number = 0;
    // Lines are cut out of text in place, so the caller must pass a buffer it owns. Comments and
    // blank lines return 0 from appendLine and still advance the number.
    while (VUN_UTF16* line = NiIAclGetNextLine(&cursor, end)) {
        const int rc = appendLine(acl, line, ++number);
        if (rc != 0) {
            warnLine(__LINE__, u"%s: incomplete ACL (rules=%d) applied to hdl %d\n", fn,
                     int(acl->getLength()), hdl);
            return rc;
        }
    }
    // Reached by a text of nothing but comments. Since this is an error, NiIAclCreate keeps a good
    // list instead of replacing it with one without rules.
    if (acl->getLength() == 0) {
        warnLine(__LINE__, u"%s: empty ACL applied to hdl %d\n", fn, hdl);
        return NIEINVAL;
    }
    return 0;
}

int readFileInto(NIACLIMPL* acl, const VUN_UTF16* name, int hdl) {
    static constexpr const VUN_UTF16* fn = u"NiIAclReadFile";
    if (name == nullptr) return paramInvalidText(__LINE__, u"%s: parameter invalid (pFileName == NULL)", fn);
    FILE* f = fopenU16(name, u"rb");
    if (f == nullptr) {
        errLine(__LINE__, u"%s: could not open ACL file '%s'.\n", fn, name);
        return NIEINTERN;
    }
    // Closes the file on every return from here on.
    std::unique_ptr<FILE, int (*)(FILE*)> file(f, std::fclose);
    // Starting at -1 lets the one test below cover both a failed seek and a failed ftell.
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (size < 0) {
        errLine(__LINE__, u"%s: ftell for ACL file '%s' returned with error %ld.\n", fn, name, size);
        return NIEINTERN;
    }
    std::rewind(f);
    // The extra unit holds the terminator, which ends a last line that has no LF.
    std::unique_ptr<VUN_UTF16[]> text(new (std::nothrow) VUN_UTF16[size_t(size) + 1]);
    if (!text) {
        errLine(__LINE__, u"%s: out of memory, malloc(%ld) failed\n", fn, size);
        return NIEINTERN;
    }
    // Every byte is one character; no multi-byte decoding.
    long got = 0;
    // c is an int so that EOF stays distinct from the byte 0xFF. The size test comes first, so a
    // file that has grown since is read only up to the measured size.
    for (int c; got < size && (c = std::fgetc(f)) != EOF; ++got) text[size_t(got)] = VUN_UTF16(c);
    text[size_t(got)] = 0;
    // A short read fails as a whole and none of it is parsed. An empty file passes here, as 0 < 0
    // is false, and parseInto then reports an empty list.
    if (got < size) {
        errLine(__LINE__, u"%s: error reading file '%s' errno=%d (%ld %ld)\n", fn, name, errno, size, got);
        return NIEINVAL;
    }
    return parseInto(acl, text.get(), size_t(size), hdl);
}

}  // namespace

// ---- the list

int NIACLIMPL::appendRule(NI_ACL_STAT permission, const NI_NODEADDR* addr, const NI_NODEADDR* mask,
                          unsigned traceLevel, unsigned lineNumber, unsigned char isLocal) {
    // A full list fails the line and with it the load; the rules already stored stay as they are.
    if (ruleCount >= NI_ACL_MAX_RULES) {
        errLine(__LINE__, u"%s: ACL overflow, rule = %d, max size = %d\n", u"NiAcl::appendRule",
                int(ruleCount), int(NI_ACL_MAX_RULES));
        return NIEINTERN;
    }
    Rule& r = rules[ruleCount++];
    r = Rule{};
    r.permission = permission;
    // For a local rule the address, mask and words stay zero, as checkAddress asks the
    // local-address check instead of comparing them.
    if (isLocal == 0) {
        r.addr = *addr;
        r.mask = *mask;
        std::memcpy(r.maskWords, mask->addr, sizeof r.maskWords);
        std::memcpy(r.maskedWords, addr->addr, sizeof r.maskedWords);
        r.maskedWords[0] &= r.maskWords[0];
        r.maskedWords[1] &= r.maskWords[1];
    }
    r.isLocal = isLocal;
    r.traceLevel = traceLevel;
    r.lineNumber = lineNumber;
    return 0;
}

// Resets the counters only; the rules and the load status stay.
int NIACLIMPL::flush() {
    for (unsigned i = 0; i < ruleCount; ++i) rules[i].hits = 0;
    noMatchCount = 0;
    resetTime = std::time(nullptr);
    return 0;
}

int NIACLIMPL::checkAddress(const NI_NODEADDR* addr) {
    static constexpr const VUN_UTF16* fn = u"NiAcl::checkAddress";
    VUN_UTF16 text[NI_NODEADDR_STR_LEN + 8];
    uint64_t words[2];
    std::memcpy(words, addr->addr, sizeof words);
    for (unsigned i = 0; i < ruleCount; ++i) {
        Rule& r = rules[i];
        // As NiAddrMatch: every bit under the mask equal.
        const bool hit = r.isLocal ? NiILocalCheck(addr, &tf, 0) == 1
                                   : ((words[0] & r.maskWords[0]) ^ r.maskedWords[0]) == 0 &&
                                         ((words[1] & r.maskWords[1]) ^ r.maskedWords[1]) == 0;
        if (!hit) continue;
        ++r.hits;
        const int rc = r.permission == NI_ACL_PERMIT ? 0 : NIEACLDENY;
        // The hit has been counted by now; the level governs just the trace, so the address text
        // is built only when it will be printed.
        if (int(r.traceLevel) <= ct_level.load()) {
            NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
            DpLock();
            if (r.isLocal)
                DpTrcAtLevel(tf.load(), 0, u"%s: %s -> %s all local addresses (count=%d,rule=%d,line=%d)\n",
                             fn, text, permText(r.permission), int(r.hits), int(i + 1), int(r.lineNumber));
            else {
                VUN_UTF16 range[kMaskText] = {};
                NiAddrMaskToStr(&r.addr, &r.mask, range, kMaskText);
                DpTrcAtLevel(tf.load(), 0, u"%s: %s -> %s %s (count=%d,rule=%d,line=%d)\n", fn, text,
                             permText(r.permission), range, int(r.hits), int(i + 1), int(r.lineNumber));
            }
            DpUnlock();
        }
        return rc;
    }
    // An empty list ends up here for every address, so denyIfNoMatch alone gives the answer then.
    ++noMatchCount;
    const int rc = denyIfNoMatch ? NIEACLDENY : 0;
    if (ct_level >= 1) {
        NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
        warnLine(__LINE__, u"%s: %s -> %s (%s, count=%d)\n", fn, text, rc == 0 ? u"permit" : u"deny",
                 ruleCount > 0 ? u"no rule matched" : u"empty ACL", int(noMatchCount));
    }
    return rc;
}

int NIACLIMPL::dump(FILE** trace, VUN_UTF16* buffer, unsigned bufferLen) {
    static constexpr const VUN_UTF16* fn = u"NiAcl::dump";
    TRACE_HANDLE out = trace != nullptr && *trace != nullptr ? *trace : nullptr;
    if (out != nullptr) traceTo(out, 2, u"%s\n", fn);
    // room is the free space including the terminator, and at points to the terminator of the text
    // so far. Until the cut below, a usable buffer keeps room at 1 or more.
    unsigned room = buffer != nullptr ? bufferLen : 0;
    VUN_UTF16* at = buffer;
    if (room > 0) at[0] = 0;
    for (unsigned i = 0; i < ruleCount; ++i) {
        const Rule& r = rules[i];
        VUN_UTF16 range[kMaskText] = {};
        NiAddrMaskToStr(&r.addr, &r.mask, range, kMaskText);
        VUN_UTF16 line[kDumpLine + 1] = {};
        sprintf_sU16(line, kDumpLine + 1, u"%d: %s %s (count=%d,line %d)\n", int(i + 1),
                     permText(r.permission), range, int(r.hits), int(r.lineNumber));
        if (out != nullptr) traceTo(out, 2, u"%s", line);
        if (room == 0) continue;
        const size_t len = strlenU16(line);
        // The comparison is strict because the terminator needs a unit too: a line of 40
        // characters fits into a room of 41, not of 40.
        if (len < room) {
            for (size_t k = 0; k <= len; ++k) at[k] = line[k];
            at += len;
            room -= unsigned(len);
            continue;
        }
        static constexpr VUN_UTF16 kCut[] = u"< truncated >\n";
        // The mark itself is cut to fit: a room of 10 takes "< truncat" and the terminator.
        // Setting room to 0 ends the writing to the buffer, while the trace file still gets the
        // remaining rules.
        unsigned k = 0;
        for (; k + 1 < room && kCut[k] != 0; ++k) at[k] = kCut[k];
        at[k] = 0;
        room = 0;
        if (out != nullptr)
            traceTo(out, 2, u"%s: dump to buffer truncated at line %d\n", fn, int(r.lineNumber));
    }
    return 0;
}

// ---- start and stop

int NiIAclInit() { return 0; }
// Frees no lists; those still attached go through NiIAclDelete or NiIAclRelease.
int NiIAclExit() { return 0; }

// ---- calls on a table entry

VUN_UTF16* NiIAclGetNextLine(VUN_UTF16** cursor, VUN_UTF16* end) {
    // Null means the end, while a blank line comes back as an empty string, which keeps the line
    // count right. "a\nb" gives "a", then "b", then null. The last line may lack an LF, so the
    // text must be terminated at end.
    VUN_UTF16* start = *cursor;
    if (start >= end || *start == 0) return nullptr;
    for (VUN_UTF16* p = start; p < end && *p != 0; ++p) {
        if (*p != u'\n') continue;
        *p = 0;
        // A CR before the LF goes, unless it follows another CR.
        if (p > start && p[-1] == u'\r' && !(p - 1 > start && p[-2] == u'\r')) p[-1] = 0;
        *cursor = p + 1;
        return start;
    }
    *cursor = end;
    return start;
}

// NIEACLLOAD says that the load failed while a good list was in force. Another load error can
// leave a new, partly filled list active, as the status then shows.
int NiIAclCreate(NITAB* hdl, const VUN_UTF16* aclText, const VUN_UTF16* aclFile,
                 unsigned char denyIfNoMatch) {
    static constexpr const VUN_UTF16* fn = u"NiIAclCreate";
    if (hdl == nullptr) return nullHdl(__LINE__, fn);
    bool hadGood = false;
    {
        // Held just for this look. Parsing and file reading run without the lock, so accepts need
        // not wait for them, but hadGood may be outdated afterwards.
        std::lock_guard lock(acl_section);
        if (hdl->mType != NI_LISTEN)
            return paramInvalidText(__LINE__, u"%s: parameter invalid (pHdl->mType != NI_LISTEN)", fn);
        if (hdl->lis.mAcl != nullptr) {
            traceLine(2, u"%s: found active ACL\n", fn);
            hadGood = hdl->lis.mAcl->getStatus() == 0;
            traceLine(2,
                      hadGood ? u"%s: status=ok -> keep active ACL for fallback\n"
                              : u"%s: status!=ok -> we do not have a 'last known good'\n",
                      fn);
        }
    }
    // Built unattached: a failed allocation leaves whatever list is in force.
    std::unique_ptr<NIACLIMPL> fresh(newList(denyIfNoMatch));
    if (!fresh) {
        warnLine(__LINE__, u"%s: creating new ACL object failed'\n", fn);
        return hadGood ? NIEACLLOAD : NIEINTERN;
    }
    int rc = 0;
    // With neither source given the list stays empty with status 0, and denyIfNoMatch answers for
    // every address.
    if (aclText != nullptr) {
        const size_t len = strlenU16(aclText);
        std::unique_ptr<VUN_UTF16[]> copy(new (std::nothrow) VUN_UTF16[len + 1]);
        if (!copy) {
            errLine(__LINE__, u"%s: out of memory: malloc(%ld) failed\n", fn, long(len));
            rc = NIEINTERN;
        } else {
            for (size_t i = 0; i <= len; ++i) copy[i] = aclText[i];
            rc = parseInto(fresh.get(), copy.get(), len, hdl->mHdl);
        }
    } else if (aclFile != nullptr) {
        rc = readFileInto(fresh.get(), aclFile, hdl->mHdl);
    }
    fresh->setStatus(rc);
    std::lock_guard lock(acl_section);
    if (hdl->mType != NI_LISTEN)  // closed meanwhile
        return paramInvalidText(__LINE__, u"%s: parameter invalid (pHdl->mType != NI_LISTEN)", fn);
    // Read again under the lock, because another thread may have swapped or deleted the list
    // during the parsing.
    NIACLIMPL* current = hdl->lis.mAcl;
    // Only a list that loaded without error is worth keeping. The new one is freed by its
    // unique_ptr on return.
    if (rc != 0 && current != nullptr && current->getStatus() == 0) {
        warnLine(__LINE__, u"%s: can not load new ACL, keeping 'last known good'\n", fn);
        return NIEACLLOAD;
    }
    hdl->lis.mAcl = fresh.release();
    delete current;
    return rc;
}

// Runs the same check as an accept, so it also raises the hit or no-match counters. A handle
// without a list is an error here, whereas NiIAclAdmit lets the peer in.
int NiIAclCheckAddr(NITAB* hdl, const NI_NODEADDR* pNodeAddr) {
    static constexpr const VUN_UTF16* fn = u"NiIAclCheckAddr";
    if (hdl == nullptr) return nullHdl(__LINE__, fn);
    if (pNodeAddr == nullptr)
        return paramInvalidText(__LINE__, u"%s: parameter invalid (pNodeAddr == NULL)", fn);
    std::lock_guard lock(acl_section);
    NIACLIMPL* acl = nullptr;
    if (int rc = listOf(hdl, fn, __LINE__, &acl); rc != 0) return rc;
    return acl->checkAddress(pNodeAddr);
}

// 0 admits the peer, and any other value is the reason for refusal. The handle must not be null,
// as it is used unchecked.
int NiIAclAdmit(NITAB* listen, const NI_NODEADDR* peer) {
    std::lock_guard lock(acl_section);
    NIACLIMPL* acl = listen->lis.mAcl;
    if (acl == nullptr) return 0;
    // The test override comes after the list test, so it has no effect on a handle without a list.
    if (const int forced = forcedAdmitResult.load(); forced != 0) return forced;
    return acl->checkAddress(peer);
}

int NiIAclDump(NITAB* hdl, FILE** ppTF, VUN_UTF16* pBuffer, unsigned len) {
    static constexpr const VUN_UTF16* fn = u"NiIAclDump";
    if (hdl == nullptr) return nullHdl(__LINE__, fn);
    // ppTF itself is required even for a dump to the buffer alone; *ppTF may then be null.
    if (ppTF == nullptr || (*ppTF == nullptr && (pBuffer == nullptr || len == 0)))
        return paramInvalidText(
            __LINE__, u"%s: parameter invalid ((*ppTF == NULL && (pBuffer == NULL || len == 0)))", fn);
    std::lock_guard lock(acl_section);
    NIACLIMPL* acl = nullptr;
    if (int rc = listOf(hdl, fn, __LINE__, &acl); rc != 0) return rc;
    return acl->dump(ppTF, pBuffer, len);
}

namespace {

// The handle checks, then the call on the handle's list under the lock.
template <class Call>
int onList(NITAB* hdl, const VUN_UTF16* fn, int line, Call call) {
    // call runs with acl_section held. The mutex is not recursive, so call must not use a function
    // that takes it again.
    if (hdl == nullptr) return nullHdl(line, fn);
    std::lock_guard lock(acl_section);
    NIACLIMPL* acl = nullptr;
    if (int rc = listOf(hdl, fn, line, &acl); rc != 0) return rc;
    return call(acl);
}

}  // namespace

int NiIAclFlush(NITAB* hdl) {
    return onList(hdl, u"NiIAclFlush", __LINE__, [](NIACLIMPL* acl) { return acl->flush(); });
}

int NiIAclGetStatus(NITAB* hdl) {
    return onList(hdl, u"NiIAclGetStatus", __LINE__, [](NIACLIMPL* acl) { return acl->getStatus(); });
}

int NiIAclDelete(NITAB* hdl) {
    return onList(hdl, u"NiIAclDelete", __LINE__, [hdl](NIACLIMPL* acl) {
        // Without a list NiIAclAdmit admits every peer, so deleting opens the handle instead of
        // closing it.
        hdl->lis.mAcl = nullptr;
        delete acl;
        return 0;
    });
}

// Checks neither type nor list: deleting a null pointer does nothing, so a handle without a list
// and a repeated call are both fine.
void NiIAclRelease(NITAB* hdl) {
    std::lock_guard lock(acl_section);
    delete hdl->lis.mAcl;
    hdl->lis.mAcl = nullptr;
}

void NiIAclFailNextAllocForTest(int count) { failNextAllocForTest = count; }

void NiIAclForceAdmitResultForTest(int rc) { forcedAdmitResult = rc; }

// ---- public calls

namespace {

template <class Call>
int onHandle(NI_HDL hdl, const VUN_UTF16* fn, int line, Call call) {
    // A handle without a table entry is reported with the caller's line and name, and call is not
    // run.
    NITAB* h = NiIHdlToEntry(hdl);
    return h == nullptr ? invalidHdlAt(kNiFile, line, fn, hdl) : call(h);
}

}  // namespace

int NiAclCreate(NI_HDL hdl, const VUN_UTF16* pAclString, const VUN_UTF16* pAclFile) {
    static constexpr const VUN_UTF16* fn = u"NiAclCreate";
    return onHandle(hdl, fn, __LINE__, [&](NITAB* h) {
        // Exactly one source must be given. NiIAclCreate itself would take the text and ignore the
        // file if it got both.
        if (pAclString != nullptr && pAclFile != nullptr)
            return paramInvalidText(__LINE__,
                                    u"%s: parameter invalid (pAclString != NULL && pAclFile != NULL)", fn);
        if (pAclString == nullptr && pAclFile == nullptr)
            return paramInvalidText(__LINE__,
                                    u"%s: parameter invalid (pAclString == NULL && pAclFile == NULL)", fn);
        // The 1 denies whatever no rule matches, which also holds for a list that was loaded only
        // in part.
        return NiIAclCreate(h, pAclString, pAclFile, 1);
    });
}

int NiAclDelete(NI_HDL hdl) {
    return onHandle(hdl, u"NiAclDelete", __LINE__, [](NITAB* h) { return NiIAclDelete(h); });
}

// A negative len becomes 0, as a plain conversion to unsigned would turn -1 into a huge size. With
// 0, NiIAclDump accepts the call only if *ppTF is set.
int NiAclDump(NI_HDL hdl, FILE** ppTF, VUN_UTF16* pBuffer, int len) {
    return onHandle(hdl, u"NiAclDump", __LINE__,
                    [&](NITAB* h) { return NiIAclDump(h, ppTF, pBuffer, len < 0 ? 0u : unsigned(len)); });
}

int NiAclFlush(NI_HDL hdl) {
    return onHandle(hdl, u"NiAclFlush", __LINE__, [](NITAB* h) { return NiIAclFlush(h); });
}

int NiAclCheckAddr(NI_HDL hdl, const NI_NODEADDR* pNodeAddr) {
    return onHandle(hdl, u"NiAclCheckAddr", __LINE__,
                    [&](NITAB* h) { return NiIAclCheckAddr(h, pNodeAddr); });
}

int NiAclGetStatus(NI_HDL hdl) {
    return onHandle(hdl, u"NiAclGetStatus", __LINE__, [](NITAB* h) { return NiIAclGetStatus(h); });
}
