// The dump request (MS_DUMP_INFO) and the four lists that name servers and
// logon groups with fully qualified host names: the dump text split into
// lines, one record a line, and the line format's writers and parsers.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ms/ms_internal.h"
#include "runtime/u16ostext.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

const VUN_UTF16 kFqdnListsFile[] = u"fqdn_lists.cpp";
// The name field starts at offset 12, so 52 bytes leave 40 for the name.
constexpr int kDumpRequestLen = 52;
// Five digits and the terminator: "65535" just fits, while "065535" is refused as too long before
// it is read as a number.
constexpr int kPortTextUnits = 6;
constexpr int kListStep = 10;

// A key's value into its field: 0 taken (or the key absent, the field
// empty); 2 when the key stands elsewhere in the token or the value does not
// fit.
int MsIAssignTokenValue(const VUN_UTF16* token, const VUN_UTF16* key, VUN_UTF16* field, int size) {
    // The key includes its "=", so what follows keyLen units is the value. A token that begins
    // with the key is settled first; only otherwise is the rest searched, which tells an unrelated
    // token (0, field untouched) from one with the key further in, such as "XPORT=1" for "PORT="
    // (2).
    const size_t keyLen = strlenU16(key);
    const VUN_UTF16* at = strncmpU16(token, key, keyLen) == 0 ? token : strstrU16(token, key);
    if (at == nullptr) return 0;
    if (at != token) {
        MsTrcErrAt(kFqdnListsFile, __LINE__, u"MsIAssignTokenValue: Invalid token found.\n");
    } else {
        const VUN_UTF16* value = token + keyLen;
        // The count stops at size, so n == size means no terminator was found in time and the
        // value cannot fit. With size 6, "65535" gives 5 and passes.
        const size_t n = strnlenU16(value, static_cast<size_t>(size));
        if (n < static_cast<size_t>(size)) {
            // The extra unit copies the terminator along with the value.
            std::memcpy(field, value, (n + 1) * sizeof(VUN_UTF16));
            return 0;
        }
    }
    // Both refusals end here, the misplaced key and the long value, and leave the field empty
    // rather than half filled.
    field[0] = 0;
    MsTrcErrAt(kFqdnListsFile, __LINE__, u"MsIAssignTokenValue: Token value is too big.\n");
    return 2;
}

// The port text as a number of 0..65535, or -1: a port nobody named must
// not be made of it.
int PortNumber(const VUN_UTF16* text) {
    if (text[0] == 0) return -1;
    int value = 0;
    for (const VUN_UTF16* p = text; *p != 0; ++p) {
        // Signs and blanks are refused too, so "-1" or " 80" is no port.
        if (*p < u'0' || *p > u'9') return -1;
        value = value * 10 + (*p - u'0');
        // Tested after each digit, so value never passes 655359 and cannot overflow however long
        // the text is.
        if (value > 65535) return -1;
    }
    return value;
}

// strtok_r with one delimiter: skips leading ones, cuts the token at the
// next (in place), empty tokens never handed out. The dump's lines and a
// line's tokens are split so; the general splitter looks each unit up in its
// set of delimiters and took most of a list's time.
VUN_UTF16* NextToken(VUN_UTF16** cursor, VUN_UTF16 delim) {
    // The cursor holds all the state between calls: it points just behind the last cut, or is null
    // once the text is used up, after which further calls keep returning null.
    VUN_UTF16* p = *cursor;
    if (p == nullptr) return nullptr;
    while (*p == delim) ++p;
    if (*p == 0) {
        *cursor = nullptr;
        return nullptr;
    }
    VUN_UTF16* token = p;
    while (*p != 0 && *p != delim) ++p;
    // At the end of the text the cursor stays on the terminator, so the next call finds nothing
    // left and sets it to null.
    if (*p == delim) *p++ = 0;
    *cursor = p;
    return token;
}

// One row of a line format: the key with its "=", the caller's buffer for the value, and that
// buffer's size in units, terminator included.
struct Key {
    const VUN_UTF16* name;
    VUN_UTF16* field;
    int size;
};

// The tokens of a line (split in place at "|") into the keys' fields, in
// any order, the first occurrence of a key winning; the port key's value
// into *port. 0, 2, or 3 when a required key (the first nRequired and the
// port) is missing or empty.
template <size_t N>
int ParseLine(VUN_UTF16* line, Key (&keys)[N], size_t portKey, size_t nRequired, uint16_t* port) {
    // An empty field is the mark for "not taken yet", so whatever the buffers held before must be
    // cleared first. Record slots arrive here uninitialised or with the remains of a refused line.
    for (Key& k : keys) k.field[0] = 0;
    VUN_UTF16* cursor = line;
    for (VUN_UTF16* token = NextToken(&cursor, u'|'); token != nullptr; token = NextToken(&cursor, u'|')) {
        for (Key& k : keys) {
            // Only a filled field is closed to later tokens: in "SNC=|SNC=a" the first token
            // leaves the field empty and the second still sets it.
            if (k.field[0] != 0) continue;
            // One misplaced key or oversized value gives up the whole line, and fields filled by
            // earlier tokens keep their values.
            if (MsIAssignTokenValue(token, k.name, k.field, k.size) != 0) return 2;
            // The token has found its key. A token that fits no key runs through the whole table
            // and is ignored, so unknown keys do no harm to a line.
            if (k.field[0] != 0) break;
        }
    }
    for (size_t i = 0; i < nRequired; ++i)
        if (keys[i].field[0] == 0) return 3;
    // A port that fits its buffer but is no valid number counts as missing: "PORT=70000" ends in
    // 3, while "PORT=123456" has already ended in 2 because it is too long. *port is written only
    // on success.
    const int number = PortNumber(keys[portKey].field);
    if (number < 0) return 3;
    *port = static_cast<uint16_t>(number);
    return 0;
}

// The parsed records of a list: an array grown in steps of ten.
template <class Entry>
class Records {
public:
    // Frees whatever was not handed over, so ParseList can return early without cleaning up;
    // give() clears the pointer to prevent a second free.
    ~Records() { std::free(array_); }
    // Room for one more record: false when it cannot be had.
    bool room(const VUN_UTF16* who) {
        if (count_ < room_) return true;
        // The array grows by realloc, which moves raw bytes and runs no constructors, so Entry
        // must stay a plain type that survives this.
        const size_t bytes = static_cast<size_t>(room_ + kListStep) * sizeof(Entry);
        // Kept apart from array_ until it is known to be good: on failure the old block is still
        // valid and still has to be freed.
        void* grown = std::realloc(array_, bytes);
        if (grown == nullptr) {
            // Saved at once, before the tracing calls can change errno.
            const int error = errno;
            MsTrcErrAt(
                kFqdnListsFile, __LINE__,
                array_ == nullptr ? u"%s: mallocR(%d) failed, rc=%s\n" : u"%s: reallocR(%d) failed, rc=%s\n",
                who, static_cast<int>(bytes), strerrorU16(error));
            return false;
        }
        array_ = static_cast<Entry*>(grown);
        room_ += kListStep;
        return true;
    }
    // The free slot behind the counted records, valid only after room() returned true. It is not
    // counted until add(), so a slot whose line was refused is simply used again.
    Entry* next() { return array_ + count_; }
    int add() { return ++count_; }
    // Hands the array to the caller.
    void give(Entry** array, int* count) {
        *array = count_ > 0 ? array_ : nullptr;
        *count = count_;
        // An empty list is handed out as null and 0, so the block reserved in advance has no new
        // owner and is freed here.
        if (count_ == 0) std::free(array_);
        array_ = nullptr;
    }

private:
    Entry* array_ = nullptr;
    int count_ = 0;
    int room_ = 0;
};

// Adapters that give both record types the same call shape, so that ParseList can serve either
// list.
int ParseAppl(VUN_UTF16* line, MS_ASENTRY2* e) {
    return MsDeserializeApplListSingle(line, e->asname, MS_ASNAME_UNITS, e->hostname, MS_FQDN_HOST_UNITS,
                                       e->vunsrv, MS_VUNSRV_UNITS, &e->port, e->snc, MS_SNC_UNITS);
}
int ParseGroup(VUN_UTF16* line, MS_CLENTRY2* e) {
    return MsDeserializeLgListSingle(line, e->group, MS_GROUP_UNITS, e->hostname, MS_FQDN_HOST_UNITS,
                                     &e->port, e->snc, MS_SNC_UNITS);
}
// Chosen by the record type, for the trace line in ParseList.
const VUN_UTF16* NameOf(const MS_ASENTRY2& e) { return e.asname; }
const VUN_UTF16* NameOf(const MS_CLENTRY2& e) { return e.group; }

// Cuts the text into lines and parses each straight into the next free slot. *array and *count are
// written only at the end, so on MSENOMEM they keep what the caller put there. The array handed
// out comes from realloc and is the caller's to free.
template <class Entry, class Parse>
int ParseList(VUN_UTF16* text, Entry** array, int* count, Parse parse, const VUN_UTF16* who) {
    Records<Entry> records;
    if (!records.room(who)) return MSENOMEM;
    VUN_UTF16* cursor = text;
    for (VUN_UTF16* line = NextToken(&cursor, u'\n'); line != nullptr; line = NextToken(&cursor, u'\n')) {
        Entry* e = records.next();
        // A bad line is dropped without failing the list; its slot takes the next line.
        if (parse(line, e) != 0) continue;
        const int n = records.add();
        // Must come before room(), which may move the array and leave e dangling.
        MsTrc(2, u"%s: [%02d] append %s\n", who, n, NameOf(*e));
        // Room is made before it is known whether another line follows: the tenth record already
        // grows the array to 20 slots.
        if (!records.room(who)) return MSENOMEM;
    }
    records.give(array, count);
    return 0;
}

// Fetches a dump and parses it. The text lies in the connection's results and is cut up in place
// there, but the records hold copies, so the array outlives the next dump.
template <class Entry, class Parse>
int FqdnList(MS_CONNECTION* conn, Entry** array, int* count, int kind, int shortest, int timeout,
             unsigned char answer, Parse parse, const VUN_UTF16* who) {
    if (array == nullptr || count == nullptr) return MSOP_EINVAL;
    *array = nullptr;
    *count = 0;
    VUN_UTF16* text = nullptr;
    int len = 0;
    // The dump's own code: a list that could not be had is no empty list.
    const int rc = MsIDump(conn, nullptr, 0, kind, 2, &text, &len, answer, timeout, nullptr, nullptr);
    if (rc != 0) return rc;
    // The length is that of the whole reply, header included. A reply below the list's minimum, or
    // none at all, is a valid empty list: 0 with null and no records.
    if (len < shortest || text == nullptr) return 0;
    return ParseList(text, array, count, parse, who);
}

}  // namespace

// Builds the request, sends it through MsOpRequest and leaves the text in the connection's
// results. *text points into that buffer, so the caller must not free it and the next dump on the
// connection overwrites it. The "Buf" variants pass a null connection, so nothing ahead of
// MsOpRequest may use conn.
int MsIDump(MS_CONNECTION* conn, const VUN_UTF16* name, int entry, int kind, unsigned char option,
            VUN_UTF16** text, int* length, unsigned char answer, int timeout, unsigned char* requestBuf,
            int* requestLen) {
    static const VUN_UTF16 who[] = u"MsIDump";
    // Counting stops one past the limit, which is enough to tell that a name is too long. A null
    // name and an empty one both count 0 and select by entry number.
    const int nameLen = name != nullptr ? static_cast<int>(strnlenU16(name, MS_NAME_LEN + 1)) : 0;
    if (nameLen > MS_NAME_LEN) {
        MsTrc(2, u"%s: name too large (%d / %d)\n", who, static_cast<int>(strlenU16(name)), MS_NAME_LEN);
        return MSOP_EINVAL;
    }
    // A range check, so it relies on the dump kinds being numbered without gaps between these two.
    if (kind < MS_DUMP_MSADM || kind > MS_DUMP_GRPLIST_RFC) {
        MsTrc(2, u"%s: unknown action %d\n", who, kind);
        return MSOP_UNKNOWN_DUMP_REQ;
    }
    // The bytes not listed are zero, which leaves the name field zeroed when no name is given.
    unsigned char request[kDumpRequestLen] = {MS_DUMP_INFO, 0, 1, 3, option};
    if (nameLen > 0) {
        if (!MsIPutText(request + 12, MS_NAME_LEN, name, MS_NAME_LEN)) return MsIRefusedText(who);
        // With a name the entry argument is ignored and its field holds 0xFFFF instead.
        MsPut16(request + 8, 0xFFFF);
    } else {
        // Only the low 16 bits travel: entry 65537 is sent as 1.
        MsPut16(request + 8, static_cast<unsigned>(entry) & 0xFFFF);
    }
    MsPut16(request + 10, static_cast<unsigned>(kind));
    unsigned char* reply = nullptr;
    int len = 0;
    const int rc = MsOpRequest(conn, who, request, kDumpRequestLen, answer, timeout, requestBuf, requestLen,
                               &reply, &len);
    // Without a reply this can return 0 while *text and *length stay untouched, so callers must
    // set them beforehand, as FqdnList does.
    if (rc != 0 || reply == nullptr) return rc;
    MS_OP_RESULTS* results = MsIOpResults(conn);
    // Allocated at the first dump and kept in the results for later ones; the extra unit is for
    // the terminator.
    if (results != nullptr && results->dump_text == nullptr)
        results->dump_text = static_cast<VUN_UTF16*>(std::malloc((MS_DUMP_TEXT_LEN + 1) * sizeof(VUN_UTF16)));
    if (results == nullptr || results->dump_text == nullptr) {
        return MsOpTraceFailed(who, MSENOMEM);
    }
    const int n = len - MS_INFO_HEAD_LEN;
    MsCpFromNet(results->dump_text, MS_DUMP_TEXT_LEN, nullptr, reply + MS_INFO_HEAD_LEN, n);
    // A reply longer than the buffer is cut: the terminator then goes into the last unit, at
    // MS_DUMP_TEXT_LEN.
    results->dump_text[n < MS_DUMP_TEXT_LEN ? n : MS_DUMP_TEXT_LEN] = 0;
    MsTrc(2, u"%s: %s\n", who, results->dump_text);
    if (text != nullptr) *text = results->dump_text;
    // The length of the whole reply with its header, not the number of units in the text.
    if (length != nullptr) *length = len;
    return 0;
}

namespace {
// MsIDump without the two request-buffer arguments, in the form that MsOnMyConn and MsOnHandle are
// given below.
int Dump(MS_CONNECTION* conn, const VUN_UTF16* name, int entry, int kind, unsigned char option,
         VUN_UTF16** text, int* length, unsigned char answer, int timeout) {
    return MsIDump(conn, name, entry, kind, option, text, length, answer, timeout, nullptr, nullptr);
}
}  // namespace

// The variants without an option argument send option 2, the same value FqdnList uses.
int MsDump(const VUN_UTF16* name, int entry, int kind, VUN_UTF16** text, int* length, unsigned char answer,
           int timeout) {
    return MsOnMyConn(Dump, name, entry, kind, 2, text, length, answer, timeout);
}
int MsRDump(int handle, const VUN_UTF16* name, int entry, int kind, VUN_UTF16** text, int* length,
            unsigned char answer, int timeout) {
    return MsOnHandle(handle, Dump, name, entry, kind, 2, text, length, answer, timeout);
}
int MsDump2(const VUN_UTF16* name, int entry, int kind, unsigned char option, VUN_UTF16** text, int* length,
            unsigned char answer, int timeout) {
    return MsOnMyConn(Dump, name, entry, kind, option, text, length, answer, timeout);
}
int MsRDump2(int handle, const VUN_UTF16* name, int entry, int kind, unsigned char option, VUN_UTF16** text,
             int* length, unsigned char answer, int timeout) {
    return MsOnHandle(handle, Dump, name, entry, kind, option, text, length, answer, timeout);
}
// No connection, answer or timeout is involved: the request goes to the caller's buffer arguments.
int MsDumpBuf(const VUN_UTF16* name, int entry, int kind, unsigned char* requestBuf, int* requestLen) {
    return MsIDump(nullptr, name, entry, kind, 2, nullptr, nullptr, 0, 0, requestBuf, requestLen);
}
int MsDump2Buf(const VUN_UTF16* name, int entry, int kind, unsigned char option, unsigned char* requestBuf,
               int* requestLen) {
    return MsIDump(nullptr, name, entry, kind, option, nullptr, nullptr, 0, 0, requestBuf, requestLen);
}

// ---- the lines

int MsSerializeApplListSingle(VUN_UTF16* buffer, int size, int* length, const VUN_UTF16* asname,
                              const VUN_UTF16* hostname, uint16_t port, const VUN_UTF16* vunsrv,
                              const VUN_UTF16* snc) {
    // The keys must match the parser's table. Values are written as they are, so a "|" within one
    // would split it when read back. No newline is added, though the lists need one between lines.
    static const VUN_UTF16 format[] = u"ASNAME=%s|HOSTNAME=%s|PORT=%d|VUNSRV=%s|SNC=%s";
    // A negative size must be refused here, since the cast to size_t below would turn it into a
    // huge bound.
    if (buffer == nullptr || length == nullptr || asname == nullptr || hostname == nullptr ||
        vunsrv == nullptr || snc == nullptr || size < 0) {
        MsTrcErrAt(kFqdnListsFile, __LINE__, u"MsSerializeApplListSingle: Input NULL reference\n");
        return 1;
    }
    *length = sprintf_sU16(buffer, static_cast<size_t>(size), format, asname, hostname, port, vunsrv, snc);
    // On failure *length keeps the negative result.
    if (*length >= 0) return 0;
    MsTrcErrAt(kFqdnListsFile, __LINE__,
               u"MsSerializeApplListSingle: Buf size too small for: "
               u"ASNAME=%s|HOSTNAME=%s|PORT=%d|VUNSRV=%s|SNC=%s\n",
               asname, hostname, port, vunsrv, snc);
    return 2;
}

int MsSerializeLgListSingle(VUN_UTF16* buffer, int size, int* length, const VUN_UTF16* group,
                            const VUN_UTF16* hostname, uint16_t port, const VUN_UTF16* snc) {
    static const VUN_UTF16 format[] = u"GROUP=%s|HOSTNAME=%s|PORT=%d|SNC=%s";
    if (buffer == nullptr || length == nullptr || group == nullptr || hostname == nullptr || snc == nullptr ||
        size < 0) {
        MsTrcErrAt(kFqdnListsFile, __LINE__, u"MsSerializeLgListSingle: Input NULL reference\n");
        return 1;
    }
    *length = sprintf_sU16(buffer, static_cast<size_t>(size), format, group, hostname, port, snc);
    if (*length >= 0) return 0;
    MsTrcErrAt(kFqdnListsFile, __LINE__,
               u"MsSerializeLgListSingle: Buf size too small for: GROUP=%s|HOSTNAME=%s|PORT=%d|SNC=%s\n",
               group, hostname, port, snc);
    return 2;
}

// Changes the line: each "|" that ends a token is overwritten with a terminator. Returns 1 for bad
// arguments, otherwise ParseLine's 0, 2 or 3; after a failure the text fields may be partly filled
// and must not be used.
int MsDeserializeApplListSingle(VUN_UTF16* line, VUN_UTF16* asname, int asnameSize, VUN_UTF16* hostname,
                                int hostSize, VUN_UTF16* vunsrv, int vunsrvSize, uint16_t* port,
                                VUN_UTF16* snc, int sncSize) {
    // Each buffer needs at least one unit, because ParseLine empties all of them before it reads
    // anything.
    if (line == nullptr || asname == nullptr || hostname == nullptr || vunsrv == nullptr || port == nullptr ||
        snc == nullptr || asnameSize < 1 || hostSize < 1 || vunsrvSize < 1 || sncSize < 1) {
        MsTrcErrAt(kFqdnListsFile, __LINE__, u"MsDeserializeApplListSingle: Input NULL reference\n");
        return 1;
    }
    VUN_UTF16 portText[kPortTextUnits];
    Key keys[] = {{u"ASNAME=", asname, asnameSize},
                  {u"HOSTNAME=", hostname, hostSize},
                  {u"PORT=", portText, kPortTextUnits},
                  {u"VUNSRV=", vunsrv, vunsrvSize},
                  {u"SNC=", snc, sncSize}};
    // 2 is the index of "PORT=" and 3 the number of required keys, so both depend on the order of
    // the table. VUNSRV and SNC may be absent and then come out empty.
    const int rc = ParseLine(line, keys, 2, 3, port);
    // Only 3 is traced here; for 2 MsIAssignTokenValue has already written its own message.
    if (rc == 3)
        MsTrcErrAt(kFqdnListsFile, __LINE__,
                   u"MsDeserializeApplListSingle: ASNAME, HOSTNAMEor PORT is missing.\n");
    return rc;
}

int MsDeserializeLgListSingle(VUN_UTF16* line, VUN_UTF16* group, int groupSize, VUN_UTF16* hostname,
                              int hostSize, uint16_t* port, VUN_UTF16* snc, int sncSize) {
    if (line == nullptr || group == nullptr || hostname == nullptr || port == nullptr || snc == nullptr ||
        groupSize < 1 || hostSize < 1 || sncSize < 1) {
        MsTrcErrAt(kFqdnListsFile, __LINE__, u"MsDeserializeLgListSingle: Input NULL reference\n");
        return 1;
    }
    VUN_UTF16 portText[kPortTextUnits];
    // The first three rows are required and PORT must stay at index 2, as the ParseLine call below
    // counts on both; only SNC is optional.
    Key keys[] = {{u"GROUP=", group, groupSize},
                  {u"HOSTNAME=", hostname, hostSize},
                  {u"PORT=", portText, kPortTextUnits},
                  {u"SNC=", snc, sncSize}};
    const int rc = ParseLine(line, keys, 2, 3, port);
    if (rc == 3)
        MsTrcErrAt(kFqdnListsFile, __LINE__,
                   u"MsDeserializeLgListSingle: GROUP, HOSTNAME or PORTcould not be found.\n");
    return rc;
}

// ---- the lists

int MsIParseApplList(VUN_UTF16* text, MS_ASENTRY2** array, int* count) {
    // Parses a text already at hand, cutting it in place, and traces under the name of the call
    // that fetches such a list.
    return ParseList(text, array, count, ParseAppl, u"MsClientListFQDN");
}
int MsIParseLgList(VUN_UTF16* text, MS_CLENTRY2** array, int* count) {
    return ParseList(text, array, count, ParseGroup, u"MsGroupListFQDN");
}

int MsClientListFQDN(MS_CONNECTION* conn, MS_ASENTRY2** array, int* count, unsigned char gui, int timeout,
                     unsigned char answer) {
    // Only gui == 1 selects the GUI list; any other value gives the RFC one. Replies under 40
    // bytes count as an empty list.
    return FqdnList(conn, array, count, gui == 1 ? MS_DUMP_SRVLIST_GUI : MS_DUMP_SRVLIST_RFC, 40, timeout,
                    answer, ParseAppl, u"MsClientListFQDN");
}
int MsGroupListFQDN(MS_CONNECTION* conn, MS_CLENTRY2** array, int* count, unsigned char gui, int timeout,
                    unsigned char answer) {
    // The group line has fewer keys, hence the lower minimum of 30 bytes.
    return FqdnList(conn, array, count, gui == 1 ? MS_DUMP_GRPLIST_GUI : MS_DUMP_GRPLIST_RFC, 30, timeout,
                    answer, ParseGroup, u"MsGroupListFQDN");
}

// The eight calls from here on differ only in the list, the gui flag (1 or 0) and whether the
// connection is the caller's own or found by handle.
int MsClientListGui(MS_ASENTRY2** array, int* count, int timeout, unsigned char answer) {
    return MsOnMyConn(MsClientListFQDN, array, count, 1, timeout, answer);
}
int MsRClientListGui(int handle, MS_ASENTRY2** array, int* count, int timeout, unsigned char answer) {
    return MsOnHandle(handle, MsClientListFQDN, array, count, 1, timeout, answer);
}
int MsClientListRfc(MS_ASENTRY2** array, int* count, int timeout, unsigned char answer) {
    return MsOnMyConn(MsClientListFQDN, array, count, 0, timeout, answer);
}
int MsRClientListRfc(int handle, MS_ASENTRY2** array, int* count, int timeout, unsigned char answer) {
    return MsOnHandle(handle, MsClientListFQDN, array, count, 0, timeout, answer);
}
int MsGroupListGui(MS_CLENTRY2** array, int* count, int timeout, unsigned char answer) {
    return MsOnMyConn(MsGroupListFQDN, array, count, 1, timeout, answer);
}
int MsRGroupListGui(int handle, MS_CLENTRY2** array, int* count, int timeout, unsigned char answer) {
    return MsOnHandle(handle, MsGroupListFQDN, array, count, 1, timeout, answer);
}
int MsGroupListRfc(MS_CLENTRY2** array, int* count, int timeout, unsigned char answer) {
    return MsOnMyConn(MsGroupListFQDN, array, count, 0, timeout, answer);
}
int MsRGroupListRfc(int handle, MS_CLENTRY2** array, int* count, int timeout, unsigned char answer) {
    return MsOnHandle(handle, MsGroupListFQDN, array, count, 0, timeout, answer);
}
