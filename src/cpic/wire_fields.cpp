// Copies between UTF-16 text and the gateway's UTF-8 wire fields, and the
// small calls of the call interface that belong to no conversation: EBCDIC
// conversions, the logon record, the retired conversion-table calls and the
// version calls.
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "cpic/cpic_internal.h"
#include "runtime/a7e8conv.h"
#include "runtime/netfield.h"
#include "runtime/u16env.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "runtime/u16strtol.h"
#include "runtime/uctype.h"
#include "runtime/utfwrap.h"

namespace {

// Copies text between UTF-16 and network bytes, builds EBCDIC logon records and answers the small
// calls that need no conversation. The field copies check their pointers and lengths, then hand
// over to the runtime's converters and return a conversion code. Most other calls report through
// an optional rc, which mirrors the returned value where that value is an int. The logon calls
// share one lazily made thread key: each thread's record buffer hangs on it until CpicTrcFree
// releases the buffer.
constexpr int kConvOk = 0;
constexpr int kConvFull = 32;
constexpr int kConvInvalid = 2048;

std::atomic<VUN_UTF16> uc_repl_char{u'#'};

// Guards loc_buffer_key while it is made, read or deleted. The buffers need no lock, since each
// belongs to one thread.
std::mutex loc_buffer_mutex;
THR_KEY loc_buffer_key = -1;

// The key of the per-thread logon buffer, made on first use; -1 when it cannot be.
THR_KEY LogonKey() {
    std::lock_guard<std::mutex> lock(loc_buffer_mutex);
    // The callback hands the buffer to CpicTrcFree, which takes loc_buffer_mutex itself. It must
    // therefore not run on a thread that holds the mutex, because std::mutex is not recursive.
    if (loc_buffer_key == -1) ThrKeyGet(&loc_buffer_key, [](void* p) { CpicTrcFree(p); });
    return loc_buffer_key;
}

// Reads the key without making one, so freeing before any logon call does not create a key.
THR_KEY CurrentLogonKey() {
    std::lock_guard<std::mutex> lock(loc_buffer_mutex);
    return loc_buffer_key;
}

// Writes at most width units of text into the record, upper-cased on request;
// units above 255 become the EBCDIC '#'.
void PutField(unsigned char* record, int offset, int width, const VUN_UTF16* text, bool upper) {
    // Longer text is cut without an error and no terminator is written. Shorter text leaves the
    // record's earlier bytes: "AB" in a width of 4 writes two bytes and keeps the two blanks
    // behind them.
    for (int i = 0; i < width && text[i] != 0; ++i) {
        int32_t u = upper ? toupperU(text[i]) : text[i];
        // The cap comes before the cast because a plain cast would drop the high bits: 0x10041
        // would turn into 0x0041, the letter A, instead of a unit above 255.
        record[offset + i] = UcToE8(u > 0xFFFF ? VUN_UTF16(0xFFFF) : static_cast<VUN_UTF16>(u));
    }
}

// The number picks both the message and the code in rc; parameter is used only for the
// illegal-parameter message. The null result lets BuildLogon return this call directly.
unsigned char* LogonFailure(int* rc, int number, const VUN_UTF16* parameter) {
    if (number == C_NO_MEM) {
        CpicErrSetAt(cpic_component, kCpicCallModule, __LINE__, C_NO_MEM, u"VUN_CMLOGON", errno,
                     CPIC_LOGON_RECORD_LEN);
    } else {
        CpicErrSetAt(cpic_component, kCpicCallModule, __LINE__, C_ILLEGAL_PARAMETER2, nullptr, 0,
                     u"VUN_CMLOGON", parameter, u"<NULL>");
    }
    CpicTrcErrInfo();
    if (rc != nullptr) *rc = number == C_NO_MEM ? CM_PRODUCT_SPECIFIC_ERROR : CM_PARAMETER_ERROR;
    return nullptr;
}

unsigned char* BuildLogon(bool upper_all, unsigned char* buffer, int* length, const VUN_UTF16* t1,
                          const VUN_UTF16* t2, VUN_UTF16 c1, const VUN_UTF16* t3, const VUN_UTF16* t4,
                          const VUN_UTF16* t5, VUN_UTF16 c2, const VUN_UTF16* t6, const VUN_UTF16* t7,
                          int* rc) {
    if (length == nullptr) return LogonFailure(rc, C_ILLEGAL_PARAMETER2, u"length");
    const VUN_UTF16* texts[] = {t1, t2, t3, t4, t5, t6, t7};
    // Null texts are refused before any buffer is touched. An empty text is accepted and leaves
    // its field blank.
    for (const VUN_UTF16* t : texts) {
        if (t == nullptr) return LogonFailure(rc, C_ILLEGAL_PARAMETER2, u"text");
    }
    THR_KEY key = LogonKey();
    if (key == -1) return LogonFailure(rc, C_NO_MEM, nullptr);
    if (rc != nullptr) *rc = CM_OK;
    auto* own = static_cast<unsigned char*>(ThrKeyVarGet(&key));
    // The block is made on a thread's first call and reused later, so a second call with a null
    // buffer overwrites the record the first one returned.
    if (own == nullptr) {
        own = static_cast<unsigned char*>(std::malloc(CPIC_LOGON_RECORD_LEN));
        if (own == nullptr) return LogonFailure(rc, C_NO_MEM, nullptr);
        if (ThrKeyVarSet(&key, own) != 0) {
            // The key did not take the block, so nothing else would ever free it.
            std::free(own);
            return LogonFailure(rc, C_NO_MEM, nullptr);
        }
    }
    unsigned char* record = own;
    // With a caller's buffer, *length is its capacity on entry and must cover the whole record.
    // With a null buffer the incoming value is not read. In both cases it holds the record length
    // on success.
    if (buffer != nullptr) {
        if (*length < CPIC_LOGON_RECORD_LEN) return LogonFailure(rc, C_NO_MEM, nullptr);
        record = buffer;
    }
    // 0x40 is the EBCDIC blank. The fill must come before the fields, as it pads short texts and
    // the gaps no field covers, such as offsets 9 to 11 and 36.
    std::memset(record, 0x40, CPIC_LOGON_RECORD_LEN);
    // The first two texts are upper-cased whatever upper_all says; the single characters c1 and c2
    // never are.
    PutField(record, 0, 4, t1, true);
    PutField(record, 4, 4, t2, true);
    record[8] = UcToE8(c1);
    PutField(record, 12, 3, t3, upper_all);
    PutField(record, 15, 12, t4, upper_all);
    PutField(record, 27, 8, t5, upper_all);
    record[35] = UcToE8(c2);
    PutField(record, 37, 8, t6, upper_all);
    // The last field ends at 45 + 30 = 75, so the record length must be at least 75.
    PutField(record, 45, 30, t7, upper_all);
    *length = CPIC_LOGON_RECORD_LEN;
    return record;
}

int NotSupported(const VUN_UTF16* name, int* rc) {
    CpicErrSetAt(cpic_component, kCpicCallModule, __LINE__, C_FUNCTION_NOT_SUPPORTED, name, 0);
    CpicTrcErrInfo();
    if (rc != nullptr) *rc = CM_PRODUCT_SPECIFIC_ERROR;
    return CM_PRODUCT_SPECIFIC_ERROR;
}

int Result(int* rc, int value) {
    if (rc != nullptr) *rc = value;
    return value;
}

}  // namespace

// The runtime's field copies, except that a copy without either flag leaves
// the rest of the field as it is (the runtime's pads it with blanks).
int StCpyUcToNet(unsigned char* dst, int* written, int dst_size, const VUN_UTF16* src, int src_len,
                 unsigned char zero_terminate, unsigned char stop_at_blank) {
    if (dst == nullptr || src == nullptr || dst_size < 0 || src_len < 0) return kConvInvalid;
    if (zero_terminate != 0 || stop_at_blank != 0)
        return UtilCpyUcToNet(reinterpret_cast<char*>(dst), written, dst_size, src, src_len,
                              zero_terminate != 0, stop_at_blank != 0);
    int out = 0;
    // A full destination still reports how much was written. After any other failure *written
    // keeps its old value.
    int rc = UcnToUtf8nFastOverlap_2(reinterpret_cast<char*>(dst), dst_size, &out, src, src_len);
    if ((rc == kConvOk || rc == kConvFull) && written != nullptr) *written = out;
    return rc;
}

int StCpyNetToUc(VUN_UTF16* dst, int* written, int dst_size, const unsigned char* src, int src_len,
                 unsigned char zero_terminate, unsigned char stop_at_blank) {
    if (dst == nullptr || src == nullptr || dst_size < 0 || src_len < 0) return kConvInvalid;
    // Without a flag the whole length is text, 65535 bytes too.
    return UtilCpyNetToUcLength(dst, written, dst_size, reinterpret_cast<const char*>(src), src_len,
                                zero_terminate != 0, stop_at_blank != 0);
}

// The runtime's ring is per thread: no thread frees a result another reads.
const VUN_UTF16* StConvNetToUc(const unsigned char* src, int len, unsigned char zero_terminate,
                               unsigned char stop_at_blank) {
    // The literal stands in for a null result, so refused input reads as empty text.
    if (src == nullptr || len < 0) return u"";
    return UtilConvNetToUcLength(reinterpret_cast<const char*>(src), len, zero_terminate != 0,
                                 stop_at_blank != 0);
}

int VUN_CMCNVO_UC(const VUN_UTF16* in, const int* in_len, unsigned char* out, int* out_len, int* rc) {
    if (in == nullptr || in_len == nullptr || out == nullptr || *in_len < 0)
        return Result(rc, CM_PARAMETER_ERROR);
    // Lengths on the UTF-16 side count bytes: 7 gives n = 3, the odd byte is ignored and 3 bytes
    // come out. The caller must provide room for n bytes, as no output size is passed.
    int n = *in_len / 2;
    UcnToE8nSubst(reinterpret_cast<char*>(out), in, n, u'#');
    if (out_len != nullptr) *out_len = n;
    return Result(rc, CM_OK);
}

// The input limit keeps the doubled length within an int: at most 1,073,741,823 bytes in, reported
// as 2,147,483,646. An input of 5 bytes reports 10, and out must have that room.
int VUN_CMCNVI_UC(const unsigned char* in, const int* in_len, VUN_UTF16* out, int* out_len, int* rc) {
    if (in == nullptr || in_len == nullptr || out == nullptr || *in_len < 0 || *in_len > INT32_MAX / 2)
        return Result(rc, CM_PARAMETER_ERROR);
    E8nToUcn(out, reinterpret_cast<const char*>(in), *in_len);
    if (out_len != nullptr) *out_len = 2 * *in_len;
    return Result(rc, CM_OK);
}

int VUN_CMREPCHAR_UC(VUN_UTF16 ch, int* rc) {
    uc_repl_char = ch;
    CpicTrc(2, u"%s: set default replace character to %c\n", u"VUN_CMREPCHAR_UC", ch);
    return Result(rc, CM_OK);
}

int STCNVO(void*, void*, int* rc) { return NotSupported(u"STCNVO", rc); }
int STCNVI(void*, void*, int* rc) { return NotSupported(u"STCNVI", rc); }
int VUN_CMLOADCONVTAB(void*, int* rc) { return NotSupported(u"VUN_CMLOADCONVTAB", rc); }
int VUN_CMMODCONVTAB(void*, void*, void*, int* rc) { return NotSupported(u"VUN_CMMODCONVTAB", rc); }

unsigned char* VUN_CMLOGON(unsigned char* buffer, int* length, const VUN_UTF16* t1, const VUN_UTF16* t2,
                           VUN_UTF16 c1, const VUN_UTF16* t3, const VUN_UTF16* t4, const VUN_UTF16* t5,
                           VUN_UTF16 c2, const VUN_UTF16* t6, const VUN_UTF16* t7, int* rc) {
    return BuildLogon(true, buffer, length, t1, t2, c1, t3, t4, t5, c2, t6, t7, rc);
}

// Unlike VUN_CMLOGON, keeps the case of t3 to t7.
unsigned char* VUN_CMLOGON2(unsigned char* buffer, int* length, const VUN_UTF16* t1, const VUN_UTF16* t2,
                            VUN_UTF16 c1, const VUN_UTF16* t3, const VUN_UTF16* t4, const VUN_UTF16* t5,
                            VUN_UTF16 c2, const VUN_UTF16* t6, const VUN_UTF16* t7, int* rc) {
    return BuildLogon(false, buffer, length, t1, t2, c1, t3, t4, t5, c2, t6, t7, rc);
}

// Null means the calling thread's own buffer. A non-null pointer must be that same block, because
// it goes to free and only the calling thread's slot is cleared.
int CpicTrcFree(void* buffer) {
    THR_KEY key = CurrentLogonKey();
    if (key == -1) return -1;
    if (buffer == nullptr) buffer = ThrKeyVarGet(&key);
    if (buffer == nullptr) return 0;
    // Without this the next logon call on the thread would find the freed block and write into it.
    ThrKeyVarSet(&key, nullptr);
    std::free(buffer);
    return 0;
}

void CpicTrcProcExit() {
    std::lock_guard<std::mutex> lock(loc_buffer_mutex);
    if (loc_buffer_key != -1) ThrKeyDel(&loc_buffer_key);
}

int VUN_CMGETVERSION() {
    const VUN_UTF16* full = getenvU16(u"GET_FULL_VERSION");
    // The digit test refuses leading blanks and signs that a strtol-style parser would accept: "1"
    // prints the line, while "0", "-1" and "yes" do not. The returned version is the same either
    // way.
    if (full != nullptr && full[0] >= u'0' && full[0] <= u'9' && strtolU16(full, nullptr, 10) != 0) {
        printfU16(u"libvunhux3 %s.%s, %s\n", CPIC_RELEASE, CPIC_BUILD_DATE, VUN_PLATFORM_TEXT);
        std::fflush(stdout);
    }
    return CPIC_VERSION;
}

int VUN_CMBUILDVERSION(VUN_UTF16* buffer, int buffer_len) {
    if (buffer == nullptr || buffer_len < 1) return CM_PROGRAM_PARAMETER_CHECK;
    snprintf_sU16(buffer, static_cast<size_t>(buffer_len), u"%s.%s", CPIC_RELEASE, CPIC_BUILD_DATE);
    return CM_OK;
}

int VUN_CMGETRELEASE(VUN_UTF16* buffer, int buffer_len) {
    if (buffer == nullptr || buffer_len < 1) return CM_PROGRAM_PARAMETER_CHECK;
    // The zero fill supplies the terminator, since the loop stops one unit short of the end. A
    // length of 4 holds at most three units of text, and a length of 1 gives an empty string.
    memsetU16(buffer, 0, static_cast<size_t>(buffer_len));
    for (int i = 0; i < buffer_len - 1 && CPIC_RELEASE[i] != 0; ++i) buffer[i] = CPIC_RELEASE[i];
    return CM_OK;
}

int CMSetTimeout(const int* timeout) {
    if (timeout == nullptr) return CM_PRODUCT_SPECIFIC_ERROR;
    return *timeout < 0 ? CM_PARAMETER_ERROR : CM_OK;
}

// Stops at the first blank as well as at the end: "AB CD" with count 8 gives "AB". The terminator
// comes on top of count, so dst needs count + 1 units; "ABC" with count 2 puts the zero in dst[2].
void StrCopy(VUN_UTF16* dst, const VUN_UTF16* src, unsigned short count) {
    unsigned short i = 0;
    for (; i < count && src[i] != 0 && src[i] != u' '; ++i) dst[i] = src[i];
    dst[i] = 0;
}
