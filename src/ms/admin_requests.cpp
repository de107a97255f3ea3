// Questions that travel as admin blocks (profile values, time information,
// the client list's request) and the statistics record as text.
#include <cstring>

#include "admin/admin.h"
#include "ms/ms_internal.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

const VUN_UTF16 kAdminRequestsFile[] = u"admin_requests.cpp";
constexpr unsigned char kProfileNotFound = 6;
// A record with this code is taken at its full width of 100 units: blanks at its end belong to the
// value, which goes on in the next record.
constexpr unsigned char kContinued = 3;

// A new request block with one record of opcode, its body from text (at
// most 100 characters, the rest blank) or as given.
int Build(unsigned char opcode, const VUN_UTF16* text, const unsigned char* bytes, int nBytes,
          AD_BLOCK** block, int* len) {
    AD_RECORD rec;
    AdInitRec(&rec);
    rec.opcode = opcode;
    if (text != nullptr) {
        // Longer text is cut at 100 units without a terminator; the rest of the body stays as
        // AdInitRec left it.
        const size_t n = strnlenU16(text, AD_BODY_LEN);
        std::memcpy(rec.body, text, n * sizeof(VUN_UTF16));
    }
    // Written to the start of the body like text, and counted in bytes rather than units, so
    // callers pass one or the other.
    if (bytes != nullptr) std::memcpy(rec.body, bytes, static_cast<size_t>(nBytes));
    const int rc = AdWriteRec(&rec, 1, block, len);
    if (rc != 0) MsTrcErrAt(kAdminRequestsFile, __LINE__, u"AdWriteRec failed (%d)", rc);
    return rc;
}

// Sends the block and waits ms_timeL for the next admin block. Blocks are
// not matched to their requests: after a wait that brought none the
// connection is detached, so a late one cannot answer the next request.
int Exchange(MS_CONNECTION* conn, const AD_BLOCK* block, int len, const VUN_UTF16* who,
             const AD_BLOCK** reply, int* replyLen) {
    unsigned char key[MS_KEY_LEN] = {};
    int rc = MsISndAdmin(conn, block, len, key);
    if (rc != 0) return rc;
    // Started after the send and shared by all rounds, so dropped messages use up the same
    // ms_timeL.
    const MsWait wait(conn->ms_timeL);
    for (;;) {
        unsigned char* data = nullptr;
        int n = 0;
        unsigned char flag = 0;
        VUN_UTF16 from[MS_NAME_LEN];
        rc = MsIReceive(conn, &data, &n, key, &flag, from, wait.left(), 0);
        // Only the flag is compared, because an admin block carries nothing here that ties it to a
        // request. Replies to opcode requests are skipped this way.
        if (rc == 0 && flag != MS_ADMIN) {
            MsTrc(2, u"%s: message of flag %d dropped, waiting for an admin block\n", who, flag);
            if (!wait.over()) continue;
            // Time used up by foreign messages is treated as no message at all, so this case also
            // reaches the detach below.
            rc = MSENOMSG;
        }
        // A wakeup is reported as MSENOMSG too; callers see one code for a wait without a block.
        if (rc == MSENOMSG || rc == MSEWAKEUP) {
            MsTrc(2, u"%s: no admin block within %d ms\n", who, conn->ms_timeL);
            MsIDetach(conn);
            return MSENOMSG;
        }
        if (rc != 0) return rc;
        *reply = reinterpret_cast<const AD_BLOCK*>(data);
        *replyLen = n;
        return 0;
    }
}

// A record's text: up to its first zero, at most 100 units, without the
// blanks that fill the record.
int TextLength(const AD_RECORD* rec) {
    // The zero is looked for first and the blanks are cut after it: "abc" with 97 blanks gives 3,
    // a blank record 0.
    int n = static_cast<int>(strnlenU16(rec->body, AD_BODY_LEN));
    while (n > 0 && rec->body[n - 1] == u' ') --n;
    return n;
}

// The value's text so far in the caller's buffer; false when n more units
// do not fit.
class AdminRequestsValue {
public:
    // Writes nothing yet: until the first add the caller's buffer keeps its old content, for
    // instance when the server answers with an error code.
    AdminRequestsValue(VUN_UTF16* buffer, int size) : buffer_(buffer), size_(size) {}
    bool add(const VUN_UTF16* text, int n) {
        // One unit is kept for the terminator. With size 10 and 4 used, 5 more units fit and 6 do
        // not; a refused add changes nothing.
        if (n > size_ - 1 - used_) return false;
        std::memcpy(buffer_ + used_, text, static_cast<size_t>(n) * sizeof(VUN_UTF16));
        used_ += n;
        buffer_[used_] = 0;
        return true;
    }

private:
    VUN_UTF16* buffer_;
    // Counts units including the terminator, while used_ leaves it out.
    int size_;
    int used_ = 0;
};

// Asks for one profile name and joins the value from as many records as the reply has. Returns the
// code of the last record read, so a value continued once, with codes 3 and 0, ends as 0; local
// failures return their own codes.
int ProfileValue(MS_CONNECTION* conn, unsigned char opcode, const VUN_UTF16* name, VUN_UTF16* value,
                 int size) {
    static const VUN_UTF16 who[] = u"MsAdGetProfileValue";
    if (name == nullptr || value == nullptr || size < 1) return MSOP_EINVAL;
    AD_BLOCK* block = nullptr;
    int len = 0;
    if (const int rc = Build(opcode, name, nullptr, 0, &block, &len); rc != 0) return rc;
    const AD_BLOCK* reply = nullptr;
    int replyLen = 0;
    if (const int rc = Exchange(conn, block, len, who, &reply, &replyLen); rc != 0) return rc;
    AdminRequestsValue out(value, size);
    bool first = true;
    int result = MSEHEADERINCOMPLETE;  // a block without any record answers nothing
    // AdReadRec keeps its place in state: 1 starts the block, and the loop goes on as long as it
    // leaves 2.
    unsigned char state = 1;
    do {
        AD_RECORD* rec = nullptr;
        if (const int rc = AdReadRec(reply, replyLen, &state, &rec); rc != 0) return rc;
        if (rec == nullptr) break;
        const unsigned char code = rec->errcode;
        // Ends the read at once, whatever records follow.
        if (code == kProfileNotFound) return code;
        result = code;
        // In this loop continue goes to the test of state, so a record with another error is
        // skipped but the next one is still read.
        if (code != 0 && code != kContinued) continue;
        const VUN_UTF16* text = rec->body;
        int n = TextLength(rec);
        if (first) {
            first = false;
            // The reply's opcode decides, not the request's. Only the first record can hold
            // name=value; the following ones are pure value.
            if (rec->opcode == AD_PROFILE) {
                const VUN_UTF16* eq = nullptr;
                for (int i = 0; i < n && eq == nullptr; ++i)
                    if (text[i] == u'=') eq = text + i;
                // The record is skipped, yet first is already false, so a following record is
                // taken as value from its start. For "ab=xyz" the sign is at 2 and the value has 6
                // - 3 = 3 units; continued, it would have 100 - 3 = 97.
                if (eq == nullptr) continue;
                // A continued value runs to the end of the record.
                n = (code == kContinued ? AD_BODY_LEN : n) - static_cast<int>(eq + 1 - text);
                text = eq + 1;
            } else if (code == kContinued) {
                n = AD_BODY_LEN;
            }
        } else if (code == kContinued) {
            n = AD_BODY_LEN;
        }
        // A value that does not fit is not delivered in part: the text gathered so far is emptied
        // and the caller gets MSOP_TOOSMALL.
        if (!out.add(text, n)) {
            value[0] = 0;
            MsTrc(2, u"%s: value of %s longer than %d characters\n", who, name, size - 1);
            return MSOP_TOOSMALL;
        }
    } while (state == 2);
    return result;
}

}  // namespace

int MsAdProfile(AD_BLOCK** block, int* len, const VUN_UTF16* name, int /*flag*/) {
    return Build(AD_PROFILE, name, nullptr, 0, block, len);
}
int MsAdProfile2(AD_BLOCK** block, int* len, const VUN_UTF16* name, int /*flag*/) {
    return Build(AD_PROFILE2, name, nullptr, 0, block, len);
}
int MsAdTimeInfo(AD_BLOCK** block, int* len) { return Build(AD_TIMEINFO, nullptr, nullptr, 0, block, len); }
int MsAdClientList(AD_BLOCK** block, int* len) {
    static const unsigned char head[] = {5, 0, 4, 3};
    return Build(AD_MSGSERVER, nullptr, head, sizeof head, block, len);
}
// *data points into body, nothing is copied, so it is valid only as long as the record is. The
// body must reach at least to byte 4.
int MsAdRetClientEntry(const unsigned char* body, const unsigned char** data, unsigned char* value) {
    if (body == nullptr || data == nullptr || value == nullptr) return MSOP_EINVAL;
    *value = body[2];
    *data = body + 4;
    return 0;
}

int MsIAdGetProfileValue(MS_CONNECTION* conn, const VUN_UTF16* name, VUN_UTF16* value, int size,
                         unsigned char opcode) {
    // Any opcode other than AD_PROFILE2 is treated as AD_PROFILE, so no other kind of request can
    // be sent this way.
    return ProfileValue(conn, opcode == AD_PROFILE2 ? AD_PROFILE2 : AD_PROFILE, name, value, size);
}
int MsAdGetProfileValue(const VUN_UTF16* name, VUN_UTF16* value, int size) {
    return MsOnMyConn(MsIAdGetProfileValue, name, value, size, AD_PROFILE);
}
int MsAdGetProfileValue2(const VUN_UTF16* name, VUN_UTF16* value, int size) {
    return MsOnMyConn(MsIAdGetProfileValue, name, value, size, AD_PROFILE2);
}

// Reads the first record of the reply; each output may be null if it is not wanted.
int MsIAdGetTimeInfo(MS_CONNECTION* conn, VUN_UTF16* text14, int64_t* number1, VUN_UTF16* text6,
                     int* number2) {
    static const VUN_UTF16 who[] = u"MsAdGetTimeInfo";
    AD_BLOCK* block = nullptr;
    int len = 0;
    if (const int rc = MsAdTimeInfo(&block, &len); rc != 0) return rc;
    const AD_BLOCK* reply = nullptr;
    int replyLen = 0;
    if (const int rc = Exchange(conn, block, len, who, &reply, &replyLen); rc != 0) return rc;
    unsigned char state = 1;
    AD_RECORD* rec = nullptr;
    if (const int rc = AdReadRec(reply, replyLen, &state, &rec); rc != 0) return rc;
    if (rec == nullptr) return MSEHEADERINCOMPLETE;
    const unsigned char code = rec->errcode;
    // The fields are also taken with codes 3 and 6, and the code is returned along with them. With
    // other codes the outputs stay unchanged.
    if (code == 0 || code == kContinued || code == kProfileNotFound) {
        // The body is split by position: 11 units of number, 14 of text, 6 of text and 11 of
        // number, thus starting at 0, 11, 25 and 31.
        if (number1 != nullptr) *number1 = AdStrToNum(rec->body, 11);
        // Copies exactly 14 units without a terminator, as the next line does with 6; the caller
        // has to end the text itself.
        if (text14 != nullptr) std::memcpy(text14, rec->body + 11, 14 * sizeof(VUN_UTF16));
        if (text6 != nullptr) std::memcpy(text6, rec->body + 25, 6 * sizeof(VUN_UTF16));
        if (number2 != nullptr) *number2 = AdStrToNum(rec->body + 31, 11);
    }
    return code;
}
int MsAdGetTimeInfo(VUN_UTF16* text14, int64_t* number1, VUN_UTF16* text6, int* number2) {
    return MsOnMyConn(MsIAdGetTimeInfo, text14, number1, text6, number2);
}

// ---- the statistics record as text

namespace {

// The signed result matters: the counter printers test for > 0, and the entry counts are raised to
// 0 if negative.
int32_t Int(const unsigned char* p) { return static_cast<int32_t>(MsGet32(p)); }

// Whole lines into a buffer of size units while they fit; the text stays
// terminated and stops before the first line that does not.
class Lines {
public:
    // Needs a size of at least 1, since the terminator is written at once; MsCnvtStatistik2Buffer
    // checks this before.
    Lines(VUN_UTF16* buffer, int size) : buffer_(buffer), size_(size) { buffer_[0] = 0; }
    template <class... A>
    void add(const VUN_UTF16* format, A... args) {
        VUN_UTF16 line[160];
        const int n = sprintf_sU16(line, sizeof line / sizeof line[0], format, args...);
        put(line, n);
    }
    void put(const VUN_UTF16* line, int n) {
        // A length of 0 or less, from a failed format or a counter that prints nothing, adds no
        // line and does not end the text.
        if (full_ || n <= 0) return;
        if (n > size_ - 1 - used_) {
            // Later lines are refused too, even short ones that would fit, so the result is a
            // beginning of the full text and has no gaps.
            full_ = true;
            return;
        }
        std::memcpy(buffer_ + used_, line, static_cast<size_t>(n) * sizeof(VUN_UTF16));
        used_ += n;
        buffer_[used_] = 0;
    }
    void counter4(const unsigned char* p, const VUN_UTF16* label) {
        VUN_UTF16 line[160];
        put(line, MsPrintDOV15_4(line, 160, p, label));
    }
    void counter2(const unsigned char* p, const VUN_UTF16* label) {
        VUN_UTF16 line[160];
        put(line, MsPrintDOV15_2(line, 160, p, label));
    }
    int used() const { return used_; }

private:
    VUN_UTF16* buffer_;
    int size_;
    int used_ = 0;
    bool full_ = false;
};

}  // namespace

// The counter is four 32-bit parts in steps of a million, lowest first. The highest part above 0
// is printed plainly and those below it with six digits: p1 = 12 and p0 = 345 give 12000345. A
// zero counter still prints a line with 0.
int MsPrintDOV15_4(VUN_UTF16* buffer, int room, const unsigned char* counter, const VUN_UTF16* label) {
    const int32_t p0 = Int(counter), p1 = Int(counter + 4), p2 = Int(counter + 8), p3 = Int(counter + 12);
    VUN_UTF16 head[32];
    sprintf_sU16(head, 32, u"%-20.20s : ", label);
    int n;
    if (p3 > 0)
        n = sprintf_sU16(buffer, static_cast<size_t>(room), u"%s%d%06d%06d%06d\n", head, p3, p2, p1, p0);
    else if (p2 > 0)
        n = sprintf_sU16(buffer, static_cast<size_t>(room), u"%s%d%06d%06d\n", head, p2, p1, p0);
    else if (p1 > 0)
        n = sprintf_sU16(buffer, static_cast<size_t>(room), u"%s%d%06d\n", head, p1, p0);
    else
        n = sprintf_sU16(buffer, static_cast<size_t>(room), u"%s%d\n", head, p0);
    return n > 0 ? n : 0;
}

int MsPrintDOV15_2(VUN_UTF16* buffer, int room, const unsigned char* counter, const VUN_UTF16* label) {
    const int32_t low = Int(counter), high = Int(counter + 4);
    // Unlike the four-part form, a zero counter yields no text, so unused opcodes do not appear in
    // the statistics. High 2 and low 5 print 2000005.
    if (low == 0 && high == 0) return 0;
    VUN_UTF16 head[32];
    sprintf_sU16(head, 32, u"%-20.20s : ", label);
    const int n = high > 0 ? sprintf_sU16(buffer, static_cast<size_t>(room), u"%s%d%06d\n", head, high, low)
                           : sprintf_sU16(buffer, static_cast<size_t>(room), u"%s%d\n", head, low);
    return n > 0 ? n : 0;
}

// *len is the buffer size in units on entry and the length used, terminator included, on return. A
// buffer that is too small is no error; the text just ends earlier.
int MsCnvtStatistik2Buffer(const unsigned char* record, VUN_UTF16* buffer, int* len) {
    if (record == nullptr || buffer == nullptr || len == nullptr || *len < 1) return MSOP_EINVAL;
    Lines out(buffer, *len);
    const int version = record[1];
    out.add(u"%-20.20s : %d\n", u"server version", version);
    out.add(u"%-20.20s : %d\n", u"client version", 3);
    if (record[0] == 0) {
        out.add(u"%s", u"statistic not active");
    } else {
        out.counter4(record + 4, u"#total requests");
        static const VUN_UTF16* const first[] = {u"#error",        u"#logins",       u"#logouts",
                                                 u"#send by name", u"#send by type", u"#adm messages"};
        // The six pairs of 8 bytes follow the 16-byte counter at 4, so they start at 20, 28 and so
        // on to 60. The order of the labels is the order in the record.
        for (int i = 0; i < 6; ++i) out.counter2(record + 20 + 8 * i, first[i]);
        // Version 1 uses the fixed count 50; other versions carry the count at 68.
        int admin = version == 1 ? 50 : Int(record + 68);
        // The limit keeps the reads inside the table: entry 79 starts at 72 + 632 = 704 and ends
        // before the field at 720.
        admin = admin < 0 ? 0 : admin > 80 ? 80 : admin;
        for (int op = 0; op < admin; ++op)
            out.counter2(record + 72 + 8 * op, AdOpcodeText(static_cast<unsigned char>(op)));
        out.counter2(record + 720, u"#mod types");
        out.counter2(record + 728, u"#opcodes received");
        int last = version == 1 ? 19 : Int(record + 744);
        // Entry 50 starts at 748 + 400 = 1148 and ends just before the keepalive counters at 1156,
        // so a larger count from the record would run into them.
        last = last < 0 ? 0 : last > 50 ? 50 : last;
        VUN_UTF16 name[MS_TEXT_LEN];
        // Opcodes 2 to 4 are left out here and listed below under the sent ones; entry 0 of the
        // same table is printed as UNKNOWN.
        for (int op = 1; op <= last; ++op)
            if (op < 2 || op > 4)
                out.counter2(record + 748 + 8 * op, MsOpcodeText(static_cast<unsigned char>(op), name));
        out.counter2(record + 748, u"UNKNOWN");
        out.counter2(record + 736, u"#opcodes send");
        // The limit applies here too: with last at 3, opcode 4 is not printed.
        for (int op = 2; op <= 4 && op <= last; ++op)
            out.counter2(record + 748 + 8 * op, MsOpcodeText(static_cast<unsigned char>(op), name));
        out.counter2(record + 1156, u"#send keepalive");
        out.counter2(record + 1164, u"#rcvd keepalive");
        out.counter2(record + 1172, u"#disc keepalive");
        out.counter4(record + 1180, u"#bytes read");
        out.counter4(record + 1196, u"#bytes written");
        // The client count and the two times are read from version 3 records only, so shorter
        // records of other versions are not read beyond 1212.
        if (version == 3) {
            out.add(u"%-20.20s : %d\n", u"#no clients", Int(record + 1212));
            for (int at : {1216, 1246}) {
                // Each time field has 30 bytes, 1216 to 1245 and 1246 to 1275; the extra unit
                // takes the terminator set after the copy.
                VUN_UTF16 text[31];
                MsCpFromNet(text, 30, nullptr, record + at, 30);
                text[30] = 0;
                out.add(u"%-20.20s : %s", at == 1216 ? u"start time" : u"actual time", text);
            }
        }
    }
    *len = out.used() + 1;
    return *len;
}
