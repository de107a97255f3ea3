// The table readers: the built-in code-page list and internal characters,
// the default language, the database code pages and the i18n settings, each
// handed row by row to the row store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "codepage/cp_internal.h"
#include "codepage/cp_thread.h"
#include "codepage/f5data.h"
#include "runtime/osutf8.h"
#include "runtime/u16env.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

// Fills the code-page tables by building fixed-width rows and passing them one at a time to the
// store functions. TCP00 and TCP01 come from compressed data in memory, TCP0D and TCP0I from a
// parameter and an environment variable, and TCPDB from a parameter or, without one, the file
// TCPDB.DAT. Where a table has a start and a fini call, its rows are stored between the two, and
// both run even when there is no row. Only the TCP00 reader can return nonzero; missing input
// elsewhere is not a failure.
std::atomic<int> duviCP0D_fields{0};

namespace {

constexpr const VUN_UTF16* kReaderModule = u"rscpdl";
constexpr int kTcpdbReadLimit = 64 * 1024;
constexpr int kTcpdbErrorLines = 20;
constexpr int kTcpdbParamUnits = 1024;

std::atomic<long> hTCP00A_countAll{0};
std::atomic<long> hTCP00A_countS{0};

// One read of table t: the block's count and the process's.
void countRead(int table) {
    CCCC* b = duvi_write_block();
    // The block can be null; the process-wide counters still rise then.
    if (b) ++b->table_reads[table];
    h_table_reads[table].fetch_add(1, std::memory_order_relaxed);
    h_table_new_reads[table].fetch_add(1, std::memory_order_relaxed);
}

void traceEntryTableReaders(const VUN_UTF16* name, void** handle) {
    if (duviHook_rstrswbptr()[1]) duviHook_rstrwcf__()(name, -1, nullptr, 0, handle, 0);
}

void traceReturnTableReaders(int rc, void** handle) {
    if (duviHook_rstrswbptr()[1]) duviHook_rstrwrf__()(rc, 0, 0, handle);
}

}  // namespace

// Returns at most the first limit bytes of a regular file. O_NONBLOCK keeps open from hanging on a
// FIFO, and O_NOFOLLOW refuses a symbolic link as the last path component.
bool duvi_read_small_file(const char* name, int limit, std::string* out) {
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // Testing the open descriptor ensures that the file checked is the file read. A successful
    // fstat on a directory sets no errno, hence the explicit EINVAL for callers that use perror.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return false;
    }
    out->resize(static_cast<size_t>(limit));
    size_t got = 0;
    while (got < out->size()) {
        ssize_t n = read(fd, out->data() + got, out->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    out->resize(got);
    close(fd);
    return true;
}

namespace {

// Prints the first 20 errors, one notice at the 21st and nothing after that, while the count keeps
// rising.
void formatErrorTableReaders(int line, const VUN_UTF16* text, int len, int* errors) {
    ++*errors;
    if (*errors > kTcpdbErrorLines) {
        if (*errors == kTcpdbErrorLines + 1)
            fprintf(stderr, "TCPDB.DAT: further format errors suppressed.\n");
        return;
    }
    std::string shown = duvi_u16_to_utf8(text, len < 20 ? len : 20);
    // A NUL inside the text would end the %s output early, so it is shown as a blank.
    for (char& c : shown)
        if (c == 0) c = ' ';
    fprintf(stderr, "%s line %d: format error: \"%s\".\n", "TCPDB.DAT", line, shown.c_str());
}

}  // namespace

int rscpli__load_init(int) {
    void* handle = nullptr;
    traceEntryTableReaders(u"rscpli__load_init", &handle);
    traceReturnTableReaders(0, &handle);
    return 0;
}

int rscplf__load_finish(int) { return 0; }
int rscplp__load_possible() { return 0; }

int rscpr00__read_TCP00(int errmask) {
    CCCC* b = duvi_write_block();
    // A row whose first byte is a blank ends the table. Space is checked before a row is counted
    // or stored, so a failed check leaves both untouched for that row.
    for (const unsigned char* p = F5_TCP00contents; *p != ' '; p += kF5Tcp00RowBytes) {
        int r = rscpcst1__check_space_for_a_T1();
        if (r) return r;
        countRead(0);
        VUN_UTF16 row[kF5Tcp00WideUnits];
        rscpf5d00__decompress_tcp00(row, p);
        if (row[85] == u' ' || row[85] == u'4' || row[85] == u'3') row[85] = u'2';
        rscps00__store_TCP00(row, rscpf5_CP00_fields, u'2');
    }
    // Judged by the block's own count after the loop, so a null block is reported the same way as
    // an empty table.
    if (!b || b->noof_char_codes == 0) {
        VUN_UTF16 par[32];
        long v = static_cast<long>(rscpf5_version);
        // Splits a decimal yyyymmdd number: 20010203 gives 2001, 02 and 03, printed as
        // "2001/02/03&".
        int n = snprintfU16(par, 32, u"%04ld/%02ld/%02ld&", v / 10000, v / 100 % 100, v % 100);
        return rscpe__error(1, u'C', errmask, kReaderModule, 2, __LINE__,
                            u"F5 TCP00: cannot find any char code", u"CPB", par, n, nullptr, 0);
    }
    return 0;
}

int rscpr00A__read_TCP00A(int) {
    hTCP00A_countAll.store(0);
    hTCP00A_countS.store(0);
    return 0;
}

int rscpr01__read_TCP01(int) {
    VUN_UTF16 row[kF5Tcp01WideUnits];
    VUN_UTF16 head[16];
    // The first row is made up here rather than decompressed: a maximum of 66 would give the key
    // "00066". It is stored without being counted as a read.
    snprintfU16(head, 16, u"%0*lu", 5, static_cast<unsigned long>(F5_TCP01_vuncode_max));
    duvi_pad(row, kF5Tcp01WideUnits, head, 5);
    duvi_pad(row + 5, 30, u"from TCP01_last_vuncode_max", -1);
    rscps01__store_TCP01(row);
    const unsigned char* pos = F5_TCP01contents;
    // The decompressor moves pos on to the next row itself and returns false when there are no
    // more.
    while (rscpf5d01__decompress_tcp01(row, &pos)) {
        countRead(2);
        rscps01__store_TCP01(row);
    }
    return 0;
}

int rscpr0D__read_TCP0D(int) {
    const VUN_UTF16* lang = duviHook_vungparam()(u"zcsa/system_language");
    rscpv0D__start_store_TCP0D();
    VUN_UTF16 row[4] = {u' ', u' ', u' ', u' '};
    duviCP0D_fields.store(2);
    // Only the first unit of the parameter is used; a null or empty parameter leaves the language
    // blank.
    if (lang && lang[0]) row[3] = lang[0];
    countRead(5);
    rscps0D__store_TCP0D(row);
    rscpz0D__fini_store_TCP0D();
    return 0;
}

// cp needs four readable units but no terminator. A code starting with 6 is stored first and then
// also reported; the report does not undo the store.
void use_a_TCPDB(const VUN_UTF16* cp, int) {
    countRead(6);
    rscpsDB__store_TCPDB(cp);
    if (cp[0] != u'6') return;
    // Eight bytes are four UTF-16 units. 6100, 6200 and 6500 give message 58, while another code
    // such as 6300 gives 59.
    bool ambiguous =
        memcmp(cp, u"6100", 8) == 0 || memcmp(cp, u"6200", 8) == 0 || memcmp(cp, u"6500", 8) == 0;
    const VUN_UTF16* ref = u"blended code pages are not supported";
    rscpe__error(1, u'C', -1, kReaderModule, ambiguous ? 58 : 59, __LINE__,
                 ambiguous ? u"Still using ambiguous blended code page?"
                           : u"Still using unambiguous blended code page?",
                 u"CP6", u"TCPDB&", -1, ref, -1);
}

void duvi_read_tcpdb_text(const char* bytes, size_t size) {
    std::vector<VUN_UTF16> text(size + 1);
    int bad = 0;
    long n = size == 0 ? 0
                       : Utf8snToU2n(text.data(), static_cast<long>(text.size()), bytes,
                                     static_cast<long>(size), &bad, 0xFFFD);
    if (n < 0) n = 0;
    // Lines as an 8-unit line buffer reads them: at most 7 units a piece, a
    // longer line in pieces judged one by one.
    int lineNo = 0, errors = 0;
    for (long pos = 0; pos < n;) {
        VUN_UTF16 piece[8];
        int len = 0;
        // "11001200" is read as "1100120" and "0": two format errors, and lineNo rises by two for
        // the one line.
        while (pos < n && len < 7) {
            piece[len++] = text[static_cast<size_t>(pos++)];
            if (piece[len - 1] == u'\n') break;
        }
        ++lineNo;
        if (len > 0 && piece[len - 1] == u'\n') --len;
        if (len > 0 && piece[len - 1] == u'\r') --len;
        // Only a first line starting with TCPDB is skipped as a heading; the same text further
        // down is a format error.
        if (lineNo == 1 && len >= 5 && memcmp(piece, u"TCPDB", 10) == 0) continue;
        if (len == 4)
            use_a_TCPDB(piece, 4);
        else
            formatErrorTableReaders(lineNo, piece, len, &errors);
    }
}

int rscprDB__read_TCPDB(int) {
    const VUN_UTF16* param = duviHook_vungparam()(u"duvi/operride/TCPDB");
    rscpvDB__start_store_TCPDB();
    // The parameter replaces the file entirely. It is cut into groups of four with no separators:
    // "11004110" gives 1100 and 4110, and a tail shorter than four units is dropped.
    if (param) {
        size_t len = strnlenU16(param, kTcpdbParamUnits);
        for (size_t i = 0; i + 4 <= len; i += 4) use_a_TCPDB(param + i, 4);
    } else {
        std::string bytes;
        if (!duvi_read_small_file("TCPDB.DAT", kTcpdbReadLimit, &bytes)) {
            if (h_duvi_some_stderr.load()) perror("TCPDB.DAT");
        } else {
            duvi_read_tcpdb_text(bytes.data(), bytes.size());
        }
    }
    rscpzDB__fini_store_TCPDB(0);
    return 0;
}

void use_a_TCP0I(const VUN_UTF16* row) {
    countRead(10);
    rscps0I__store_TCP0I(row);
}

int rscpr0I__read_TCP0I(int) {
    rscpv0I__start_store_TCP0I();
    const VUN_UTF16* legacy = getenvU16(u"SNC_LEGACY_VUN_CP");
    if (legacy) {
        // Columns are 20, 1, 14, 240 and 12 units wide, which add up to 287; a change to one width
        // moves every later offset.
        VUN_UTF16 row[287];
        duvi_pad(row, 20, u"legacy_cp", -1);
        row[20] = u'X';
        duvi_pad(row + 21, 14, u"?", 1);
        duvi_pad(row + 35, 240, legacy, static_cast<int>(strnlenU16(legacy, 240)));
        duvi_pad(row + 275, 12, u"getenvU", -1);
        use_a_TCP0I(row);
    } else if (h_duvi_some_stderr.load()) {
        fputs("read_TCP0I was called and returned OK without doing anything.\n", stderr);
    }
    rscpz0I__fini_store_TCP0I();
    return 0;
}

int rscprRFCDES__read_RFCDES() {
    rscpvRFCDES__start_store_RFCDES();
    if (h_duvi_some_stderr.load())
        fputs("read_RFCDES was called and returned OK without doing anything.\n", stderr);
    rscpzRFCDES__fini_store_RFCDES();
    return 0;
}
