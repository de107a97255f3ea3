// The per-thread error information record and its printed forms.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "process/errinfo_internal.h"
#include "thread_start.h"
#include "trace_support.h"

using namespace trace_test;

namespace {

using process_test::kThreaded;

// Flattens a terminated UTF-16 text so it can be compared with plain literals. Units of 128 and
// above become '?', so a character outside ASCII can't match by accident, but two different ones
// look alike; compare such texts through FieldOf instead.
std::string narrow(const VUN_UTF16* s) {
    std::string out;
    for (; *s != 0; ++s) out += static_cast<char>(*s < 128 ? *s : '?');
    return out;
}
// Copies the field into a string of its own, so the result stays as it was when the record is set
// again, and keeps all 16 bits of each unit, which the surrogate and length checks need.
std::u16string FieldOf(int n) { return ErrGetFld(n); }

// Builds the expected time stamp in local time. asctime_r ends its text with a newline that the
// record's TIME field doesn't carry, so it is taken off here.
std::string GlibcTime(time_t t) {
    struct tm tm;
    char buf[64];
    localtime_r(&t, &tm);
    asctime_r(&tm, buf);
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Gives each test an open trace file, whose path Body(path_) reads back, and a thread without a
// record or location. Both belong to the thread, and tests run one after the other on the same
// one, so leftovers would otherwise leak into the next test.
class ErrTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kThreaded);
        path_ = OpenTrace(dir_);
        ErrClear();
        ErrSetMyLocation(nullptr);
    }
    void TearDown() override { ResetTrace(); }
    TempDir dir_;
    std::string path_;
};

TEST_F(ErrTest, SetWithMessageNumbersFillsEveryField) {
    // The clock may tick during ErrSet, so the record's time is accepted if it equals the second
    // before or the second after the call.
    time_t before = time(nullptr);
    // The values behind the two formats are shared: the error text takes its own first (42 for
    // %d), then the detail text takes the rest (z for %s). The leading (12345) is cut off the
    // error text and stored as its message number.
    ASSERT_EQ(ErrSet(u"COMP", 3, u"base/x/mod.c", 10, u"(12345)word %d", 7, u"detail %s", 42, u"z"), 0);
    time_t after = time(nullptr);
    const VUN_UTF16 *comp, *ver, *mod, *line, *err, *rc, *det, *sys, *eno, *loc, *tm, *rel, *etext, *cnt,
        *dno, *dva, *tno, *tva;
    ASSERT_EQ(ErrGetAll(&comp, &ver, &mod, &line, &err, &rc, &det, &sys, &eno, &loc, &tm, &rel, &etext, &cnt,
                        &dno, &dva, &tno, &tva),
              0);
    EXPECT_EQ(narrow(comp), "COMP");
    EXPECT_EQ(narrow(ver), "3");
    EXPECT_EQ(narrow(mod), "base/x/mod.c");
    EXPECT_EQ(narrow(line), "10");
    EXPECT_EQ(narrow(err), "word 42");
    EXPECT_EQ(narrow(rc), "7");
    EXPECT_EQ(narrow(det), "detail z");
    EXPECT_EQ(narrow(sys), "");
    EXPECT_EQ(narrow(eno), "");
    EXPECT_EQ(narrow(etext), "");
    EXPECT_EQ(narrow(rel), "753");
    EXPECT_EQ(narrow(dno), "12345");
    EXPECT_EQ(narrow(dva), "42");
    EXPECT_EQ(narrow(tno), "");
    EXPECT_EQ(narrow(tva), "");
    std::string t = narrow(tm);
    EXPECT_TRUE(t == GlibcTime(before) || t == GlibcTime(after)) << t;
    // Fields 0 and 20 are the eyecatchers that frame the record, and field 1 is the record's own
    // version; real content starts at 2.
    EXPECT_EQ(narrow(ErrGetFld(0)), "*ERR*");
    EXPECT_EQ(narrow(ErrGetFld(1)), "1");
    EXPECT_EQ(narrow(ErrGetFld(20)), "*ERR*");

    // Through ErrSetSys the value lists are filled without message numbers too.
    ASSERT_EQ(ErrSetSys(u"COMP", 3, u"m", 10, 0, u"(12345)word %d", 7, u"detail %s", nullptr, 0, 42, u"z"),
              0);
    EXPECT_EQ(narrow(ErrGetFld(ERR_FLD_DESCR_VARGS)), "42");
    EXPECT_EQ(narrow(ErrGetFld(ERR_FLD_DETAIL_VARGS)), "z");
    EXPECT_EQ(narrow(ErrGetFld(ERR_FLD_DETAIL_MSG_NO)), "");
}

TEST_F(ErrTest, MessageNumbersValueListsAndEmptyNumbers) {
    // A message number is exactly five units in parentheses at the very start, digits or not:
    // (1234) has four and stays in the text, (abcde) is taken. For ErrSet the value list, with its
    // values joined by ;;;;, goes together with such a number.
    struct Case {
        const VUN_UTF16* text;
        const char *error, *msg_no, *vargs;
    } cases[] = {
        {u"(1234)four", "(1234)four", "", ""},
        {u"(12345)", "", "12345", ""},
        {u"(abcde)not digits %d:%s", "not digits 5:s", "abcde", "5;;;;s"},
    };
    for (const Case& c : cases) {
        // Each case gets the same two values. Texts without conversions simply leave them unread,
        // which C allows for surplus variable arguments.
        ASSERT_EQ(ErrSet(u"C", 0, nullptr, 0, c.text, 0, nullptr, 5, u"s"), 0) << c.error;
        EXPECT_EQ(narrow(ErrGetFld(2)), c.error);
        EXPECT_EQ(narrow(ErrGetFld(16)), c.msg_no);
        EXPECT_EQ(narrow(ErrGetFld(17)), c.vargs);
    }
    // %% prints as one percent sign and takes no value, so 1.5 goes to %5.2f, padded to five
    // columns as " 1.50", and 255 prints as ff.
    ASSERT_EQ(ErrSet(u"C", 0, nullptr, 0, u"(00001)%% of %5.2f and %c%x", 0, nullptr, 1.5, u'A', 255), 0);
    EXPECT_EQ(narrow(ErrGetFld(2)), "% of  1.50 and Aff");
    // %c does not end a conversion: the list keeps the text up to the %x.
    EXPECT_EQ(narrow(ErrGetFld(17)), " 1.50;;;;Aff");
    // %u ends a conversion.
    ASSERT_EQ(ErrSet(u"C", 0, nullptr, 0, u"(00002)%u and %d", 0, nullptr, 7u, 8), 0);
    EXPECT_EQ(narrow(ErrGetFld(2)), "7 and 8");
    EXPECT_EQ(narrow(ErrGetFld(17)), "7;;;;8");
    // rc, version, line and errno 0 give empty fields.
    ASSERT_EQ(ErrSetSys(u"C", 0, nullptr, 0, 0, u"x", 0, nullptr, nullptr, 0), 0);
    // Besides the zero numbers, the null module and system call and the location cleared in SetUp
    // end up as empty strings; the fields still exist, so later ones keep their positions.
    for (int n : {3, 6, 7, 8, 11, 12, 13, 15}) EXPECT_EQ(narrow(ErrGetFld(n)), "") << n;
}

TEST_F(ErrTest, SeparatorInsideAValueMovesTheRestIntoDetail) {
    // Error and detail are formatted as one text with :::: between them and split afterwards at
    // the first separator. Here that text is "a x::::y::::b", so the error keeps "a x" and
    // everything behind the first :::: becomes the detail.
    ASSERT_EQ(ErrSet(u"C", 0, nullptr, 0, u"a %s", 0, u"b", u"x::::y"), 0);
    EXPECT_EQ(narrow(ErrGetFld(2)), "a x");
    EXPECT_EQ(narrow(ErrGetFld(9)), "y::::b");
    // A value longer than the whole buffer cuts the text before the separator.
    std::u16string huge(3000, u'v');
    // With 3000 units for %s the joined text is cut before it reaches the separator. There is then
    // nothing to split at, so the detail must come out empty while the error keeps what fitted.
    ASSERT_EQ(ErrSetSys(u"C", 0, nullptr, 0, 0, u"%s", 0, u"never %d", nullptr, 0, huge.c_str(), 1), 0);
    EXPECT_EQ(FieldOf(9), u"");
    EXPECT_GT(FieldOf(2).size(), 300u);
    ASSERT_EQ(ErrSet(u"C", 0, nullptr, 0, u"%s", 0, u"never", huge.c_str()), 0);
    EXPECT_EQ(FieldOf(9), u"");
}

TEST_F(ErrTest, ConversionFilterStaysInsideItsBuffer) {
    std::u16string fmt;
    for (int i = 0; i < 200; ++i) fmt += u"%d ";
    for (int size : {1, 2, 5, 9, 64}) {
        // One unit more than the size passed on, filled with '#', acts as a guard: if the filter
        // writes past its limit, out[size] changes. The result including its terminator must fit
        // in size units, so its length stays below size, even for a size of 1.
        std::vector<VUN_UTF16> out(size + 1, u'#');
        vun::err::FmtFilter(out.data(), size, fmt.c_str());
        EXPECT_EQ(out[size], u'#') << size;
        EXPECT_LT(strlenU16(out.data()), static_cast<size_t>(size));
    }
    VUN_UTF16 out[64];
    // The filter keeps the conversions with their flags, width and precision, joins them with ;;;;
    // and drops plain text and %%. A lone % at the end of the format counts as a conversion and is
    // kept.
    vun::err::FmtFilter(out, 64, u"a %-5.3ld b %% c %s %");
    EXPECT_EQ(std::u16string(out), u"%-5.3ld;;;;%s;;;;%");
}

TEST_F(ErrTest, CountersArePerThread) {
    ASSERT_EQ(ErrSet(u"C", 0, nullptr, 0, u"one", 0, nullptr), 0);
    // The starting count is read, not assumed to be 1, because earlier tests may have set records
    // on this same thread.
    int first = std::stoi(narrow(ErrGetFld(14)));
    ASSERT_EQ(ErrSet(u"C", 0, nullptr, 0, u"two", 0, nullptr), 0);
    EXPECT_EQ(std::stoi(narrow(ErrGetFld(14))), first + 1);
    std::string other[2];
    // A new thread has its own area, so its counter starts at 1 whatever this thread has counted.
    // The join below makes reading other[] here well defined, and the last check shows that this
    // thread's record still says "two".
    std::thread t([&] {
        ErrSet(u"C", 0, nullptr, 0, u"x", 0, nullptr);
        other[0] = narrow(ErrGetFld(14));
        ErrSet(u"C", 0, nullptr, 0, u"y", 0, nullptr);
        other[1] = narrow(ErrGetFld(14));
    });
    t.join();
    EXPECT_EQ(other[0], "1");
    EXPECT_EQ(other[1], "2");
    EXPECT_EQ(narrow(ErrGetFld(2)), "two");
}

TEST_F(ErrTest, ErrnoTextsAreGlibcs) {
    for (int e : {ENOENT, ECONNREFUSED, EPIPE, EACCES}) {
        ASSERT_EQ(ErrSetSys(u"C", 0, nullptr, 0, 0, u"x", 0, nullptr, u"connect", e), 0);
        EXPECT_EQ(narrow(ErrGetFld(11)), "connect");
        EXPECT_EQ(narrow(ErrGetFld(12)), std::to_string(e));
        EXPECT_EQ(narrow(ErrGetFld(13)), strerror(e));
    }
    VUN_UTF16 buf[128];
    struct Case {
        int err, size;
        const char* text;
    } cases[] = {
        {0, 128, ""},
        {10000, 128, ""},
        {-3, 128, "(-3) - illegal errno"},
        {5000, 128, "(5000) - illegal errno"},
        {ENOENT, 10, "(2) - ill"},
        {ENOENT, 26, "No such file or directory"},
        {ENOENT, 25, "(2) - illegal errno"},  // the text needs its terminator too
    };
    // Numbers 0 and 10000 mean no text at all, while -3 and 5000 get the "illegal errno" form.
    // That form also steps in when the real text doesn't fit, and is itself cut to the buffer:
    // ENOENT's 25 characters need 26 units, and a size of 10 leaves nine characters of the
    // replacement.
    for (const Case& c : cases) {
        // A marker in the first unit makes sure that an empty result was really written and isn't
        // left over from an earlier case.
        buf[0] = u'#';
        ASSERT_EQ(ErrPrErrno2(c.err, buf, c.size), buf);
        EXPECT_EQ(narrow(buf), c.text) << c.err << " " << c.size;
    }
    // A size of 0 has no room even for a terminator, so null comes back instead of the buffer.
    EXPECT_EQ(ErrPrErrno2(ENOENT, buf, 0), nullptr);
    // The static form is the system's text for every number it takes.
    for (int e : {EPIPE, 5000, -3}) EXPECT_EQ(narrow(ErrPrErrno(e)), strerror(e)) << e;
    EXPECT_EQ(narrow(ErrPrErrno(0)), "");
    EXPECT_EQ(narrow(ErrPrErrno(10000)), "");
}

// Strings of a record with the given ERROR and DETAIL lengths add up to total.
int BaseLength() {
    // With empty error and detail texts, the length that is left covers the other fields and all
    // terminators. ERR_INFO_MAX minus this is what ERROR and DETAIL may share.
    ErrSet(u"C", 0, nullptr, 0, u"", 0, nullptr);
    VUN_UTF16* rec;
    int len;
    ErrGetAttr(&rec, &len);
    return len;
}

TEST_F(ErrTest, OverlongRecordsAreCutDetailFirst) {
    int base = BaseLength();
    // Fills the record to its last unit. The sum works out because ErrSet without a message number
    // leaves the value list empty; otherwise the long value would be stored a second time there.
    std::u16string fill(ERR_INFO_MAX - base, u'e');
    ASSERT_EQ(ErrSet(u"C", 0, nullptr, 0, u"%s", 0, nullptr, fill.c_str()), 0);
    VUN_UTF16* rec;
    int len;
    ASSERT_EQ(ErrGetAttr(&rec, &len), 0);
    EXPECT_EQ(len, ERR_INFO_MAX);
    EXPECT_EQ(FieldOf(2), fill);
    EXPECT_EQ(Body(path_).find("too large"), std::string::npos);

    // One unit more: DETAIL loses its last unit.
    // The lines of the full record are level-1 lines, LOCATION first.
    std::u16string err(200, u'e'), det(ERR_INFO_MAX - base - 200 + 1, u'd');
    ct_level = 1;
    ASSERT_EQ(ErrSet(u"C", 0, nullptr, 0, u"%s", 0, u"%s", err.c_str(), det.c_str()), 0);
    ct_level = 2;
    ASSERT_EQ(ErrGetAttr(&rec, &len), 0);
    EXPECT_EQ(len, ERR_INFO_MAX);
    EXPECT_EQ(FieldOf(2), err);
    // ERROR stays whole at 200 units and the single surplus unit comes off the end of DETAIL,
    // which shows the order in which the record is shortened.
    EXPECT_EQ(FieldOf(9), det.substr(0, det.size() - 1));
    std::string body = Body(path_);
    EXPECT_NE(body.find("ErrISetSys: error info too large"), std::string::npos);
    EXPECT_NE(body.find("DETAIL      ddd"), std::string::npos);
    EXPECT_LT(body.find("LOCATION    \n"), body.find("ERROR       eee"));

    // DETAIL empty, then ERROR, never between the halves of a pair.
    std::u16string long_err(ERR_INFO_MAX, u'x');
    // Puts a surrogate pair across the limit: the high half is the last unit that would fit and
    // the low half the first that wouldn't. The cut must go back one more unit, so ERROR keeps
    // ERR_INFO_MAX - base - 1 units instead of ending in half a character.
    long_err[ERR_INFO_MAX - base - 1] = 0xD83D;
    long_err[ERR_INFO_MAX - base] = 0xDE00;
    ASSERT_EQ(ErrSet(u"C", 0, nullptr, 0, u"%s", 0, u"det", long_err.c_str()), 0);
    EXPECT_EQ(FieldOf(9), u"");
    EXPECT_EQ(FieldOf(2), long_err.substr(0, ERR_INFO_MAX - base - 1));

    // Not even the fixed fields fit: no record.
    std::u16string comp(ERR_INFO_MAX, u'c');
    // The component isn't shortened to make room, so the call fails. It also leaves no record
    // behind: a caller can't mistake the previous error for this one.
    EXPECT_EQ(ErrSet(comp.c_str(), 0, nullptr, 0, u"x", 0, nullptr), ERRINFO_RC_TOO_LARGE);
    EXPECT_FALSE(ErrIsAInfo());
}

TEST_F(ErrTest, ReadersAndTheirFailures) {
    ErrClear();
    EXPECT_EQ(FieldOf(3), u"");
    // The pointers start at a recognisable text to show that a failed ErrGet still sets them to
    // empty strings. Callers may therefore print them without looking at the return code;
    // arguments passed as null are skipped.
    const VUN_UTF16* comp = u"junk";
    const VUN_UTF16* rc = u"junk";
    EXPECT_EQ(ErrGet(&comp, nullptr, nullptr, nullptr, nullptr, &rc, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr),
              ERRINFO_RC_NO_INFO);
    EXPECT_EQ(narrow(comp), "");
    EXPECT_EQ(narrow(rc), "");
    EXPECT_EQ(narrow(ErrPr()), "");
    const std::string none = Body(path_);
    EXPECT_NE(none.find(ThrPrefix() + "ErrGetFld: no error info available\n"), std::string::npos) << none;
    EXPECT_NE(none.find(ThrPrefix() + "ErrIGet: no VUN error info available\n"), std::string::npos) << none;

    ASSERT_EQ(ErrSet(u"THE COMP", 0, nullptr, 0, u"x", 9, nullptr), 0);
    EXPECT_EQ(narrow(ErrGetFld(4)), "THE COMP");
    // Field numbers run from 0 to 20, so 21 is out of range and yields an empty text, not a null
    // pointer.
    EXPECT_EQ(narrow(ErrGetFld(21)), "");
    EXPECT_EQ(narrow(ErrGetFldL(4, 0)), "THE COMP");
    EXPECT_EQ(narrow(ErrGetFldL(3, 0)), "9");
    EXPECT_EQ(narrow(ErrGetFldL(16, 0)), "");
    ASSERT_EQ(ErrGet(&comp, nullptr, nullptr, nullptr, nullptr, &rc, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(narrow(comp), "THE COMP");
    EXPECT_EQ(narrow(rc), "9");

    VUN_UTF16* rec;
    int len;
    // ErrGetAttr hands out the thread's record itself, not a copy, so the writes to rec below
    // damage the live record and must be undone before it is used again.
    ASSERT_EQ(ErrGetAttr(&rec, &len), 0);
    // Too few strings: a NUL in the middle turned into a letter.
    rec[7] = u'x';
    // Units 0 to 5 hold "*ERR*" and its NUL, unit 6 the record version and unit 7 that version's
    // NUL. Overwriting unit 7 joins the version with the error text, which leaves 20 strings where
    // 21 are expected.
    EXPECT_EQ(ErrGet(&comp, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr),
              ERRINFO_RC_INCOMPLETE);
    // Counting strings would now deliver the next field, the release, for number 4. An incomplete
    // record gives an empty text instead of its neighbour's.
    EXPECT_EQ(FieldOf(4), u"");
    rec[7] = 0;
    // A length of 3 is accepted, but the record then ends in the middle of its first eyecatcher,
    // so the closing one isn't found where the length says it should be.
    EXPECT_EQ(ErrSetLength(3), 0);
    EXPECT_EQ(ErrGet(&comp, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr),
              ERRINFO_RC_BAD_EYECATCHER);
    EXPECT_EQ(ErrSetLength(501), ERRINFO_RC_BAD_LENGTH);
    std::string body = Body(path_);
    EXPECT_NE(body.find("ErrIGet: eyecatcher destroyed"), std::string::npos);
    EXPECT_NE(body.find("bad err info"), std::string::npos);
    EXPECT_NE(body.find("error info incomplete (20 fields only)"), std::string::npos);
    EXPECT_NE(body.find("ErrSetLength: bad parameter len (501)"), std::string::npos);
    EXPECT_EQ(ErrSetLength(500), 0);  // the limit itself is a length
    // Only the length had changed, not the content, so putting the old one back makes the whole
    // record readable again.
    EXPECT_EQ(ErrSetLength(len), 0);
    EXPECT_EQ(narrow(ErrGetFld(4)), "THE COMP");
    // The validating reader gives fields up to LOCATION.
    ASSERT_EQ(ErrSetMyLocation(u"here"), 0);
    ASSERT_EQ(ErrSet(u"THE COMP", 0, nullptr, 0, u"x", 9, nullptr), 0);
    EXPECT_EQ(narrow(ErrGetFldL(15, 0)), "here");
    // Clearing zeroes the whole record buffer; the attributes then say "no info".
    ASSERT_EQ(ErrGetAttr(&rec, &len), 0);
    EXPECT_EQ(ErrClear(), 0);
    EXPECT_FALSE(ErrIsAInfo());
    EXPECT_EQ(std::u16string(rec, ERR_INFO_MAX), std::u16string(ERR_INFO_MAX, u'\0'));
    EXPECT_EQ(ErrGetAttr(&rec, &len), ERRINFO_RC_NO_INFO);
    EXPECT_EQ(len, 0);
}

TEST_F(ErrTest, SmallServices) {
    struct Case {
        const VUN_UTF16* src;
        int size;
        const char* out;
    } cases[] = {
        {u"100%", 6, "100%%"}, {u"100%", 5, "100"}, {u"%%", 10, "%%%%"},
        {u"abc", 2, "a"},      {u"", 1, ""},        {u"%a%", 4, "%%a"},
    };
    // The size counts the terminator. A percent sign is doubled or left out, not halved: "100%"
    // needs six units as "100%%", and with five the result stops at "100". A single % left at the
    // end would start a conversion when the text is used as a format.
    for (const Case& c : cases) {
        VUN_UTF16 buf[16];
        EXPECT_EQ(narrow(ErrSafeAsFmtString(c.src, buf, c.size)), c.out);
        // In place.
        strcpy_sU16(buf, 16, c.src);
        // Source and target are the same buffer here, and the text grows by one unit for each
        // percent sign. A plain copy from front to back would overwrite input it hasn't read yet.
        EXPECT_EQ(narrow(ErrSafeAsFmtString(buf, buf, c.size)), c.out);
    }
    VUN_UTF16 buf[8];
    EXPECT_EQ(ErrSafeAsFmtString(u"x", buf, 0), nullptr);
    EXPECT_EQ(ErrVersion(), 2);
    ErrVunDllRelease(buf, 3);
    EXPECT_EQ(narrow(buf), "75");
    ErrVunDllRelease(buf, 8);
    EXPECT_EQ(narrow(buf), "753");
}

TEST_F(ErrTest, LocationAndLogLine) {
    ASSERT_EQ(ErrSetMyLocation(u"host %s port %d", u"h1", 3300), 0);
    EXPECT_EQ(narrow(ErrGetMyLocation()), "host h1 port 3300");
    // The location holds 499 units.
    for (size_t n : {499, 600}) {
        ASSERT_EQ(ErrSetMyLocation(u"%s", std::u16string(n, u'l').c_str()), 0);
        EXPECT_EQ(std::u16string(ErrGetMyLocation()), std::u16string(499, u'l')) << n;
    }
    ASSERT_EQ(ErrSetMyLocation(u"host %s port %d", u"h1", 3300), 0);
    ASSERT_EQ(ErrSet(u"C", 0, nullptr, 0, u"x", 0, nullptr), 0);
    // ErrSet copies the thread's location into the record, so it has to be set before the error
    // for the record to carry it.
    EXPECT_EQ(narrow(ErrGetFld(15)), "host h1 port 3300");

    // The log level is shared by the whole process, so it is saved here and put back once the log
    // lines are written.
    int old_log = ct_log_level.load();
    ct_log_level = 1;
    ct_level = 1;
    // The system-log record of a log line: the system call in 14 columns and errno in 3.
    static std::vector<std::u16string> err_slog;
    // The hooks are lambdas without captures, which can reach a static vector but not a local one.
    // Being static, it also keeps its content when the test is repeated in one process, hence the
    // clearing.
    err_slog.clear();
    // The first lambda collects the matching records. The second is the text conversion that the
    // records are built with: it fills exactly width units, padding with blanks and writing no
    // terminator, because the columns follow each other directly.
    CTrcHookRslg(
        nullptr,
        [](int type, const VUN_UTF16* id, const VUN_UTF16* record) {
            if (type == 109 && std::u16string(id) == u"Q0I") err_slog.push_back(record);
        },
        [](VUN_UTF16* dst, const VUN_UTF16* text, int width) {
            int n = 0;
            for (; n < width && text[n] != 0; ++n) dst[n] = text[n];
            for (; n < width; ++n) dst[n] = u' ';
        });
    {
        // A time stamp due on every line must not fall inside the log line.
        const trace_test::StampOnEveryLine stamps;
        // The error text "x" has no conversion, so u"h1" goes to the %s of the detail. The fifth
        // argument is 1 in this test's calls, where the tests that expect no log line pass 0.
        EXPECT_EQ(ErrSetSys(u"C", 0, u"/src/ni/nixxi.cpp", 77, 1, u"x", 0, u"connect to %s", u"connect",
                            ECONNREFUSED, u"h1"),
                  0);
        EXPECT_EQ(ErrSetSys(u"C", 0, u"/src/ni/nixxi.cpp", 80, 1, u"x", 0, u"plain", u"connect", 0), 0);
    }
    // Takes the hooks out before the checks, since a failing ASSERT leaves the test at once and
    // would otherwise keep them installed for the tests after it.
    CTrcHookRslg(nullptr, nullptr, nullptr);
    ASSERT_EQ(err_slog.size(), 2u);
    // The first 38 units are the system call set to the right in 14, errno to the right in 3, and
    // 21 blanks. "connect" has seven letters, so seven blanks stand before it, and an errno of 0
    // shows as "  0".
    EXPECT_EQ(err_slog[0].substr(0, 38), u"       connect111" + std::u16string(21, u' '));
    EXPECT_EQ(err_slog[1].substr(0, 38), u"       connect  0" + std::u16string(21, u' '));
    // Either level at 0 is enough to suppress the log line: first the trace level with the log
    // level still at 1, then the other way round. The record is set in both cases.
    ct_level = 0;
    ASSERT_EQ(ErrSetSys(u"C", 0, u"/src/ni/nixxi.cpp", 78, 1, u"x", 0, u"quiet", u"connect", 0), 0);
    ct_level = 1;
    ct_log_level = 0;
    ASSERT_EQ(ErrSetSys(u"C", 0, u"/src/ni/nixxi.cpp", 79, 1, u"x", 0, u"no log", u"connect", 0), 0);
    ct_log_level = old_log;
    std::string body = Body(path_);
    // The line holds the detail text, the system call, errno with its text in parentheses, and the
    // module with its line number. For errno 0 the parentheses disappear altogether, as the
    // "plain" line shows.
    EXPECT_NE(body.find(ThrPrefix() + "***LOG Q0I=> connect to h1: connect (111: " + strerror(ECONNREFUSED) +
                        ") [/src/ni/nixxi.cpp 77]\n"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find(ThrPrefix() + "***LOG Q0I=> plain: connect [/src/ni/nixxi.cpp 80]\n"),
              std::string::npos)
        << body;
    EXPECT_EQ(body.find("quiet"), std::string::npos);
    EXPECT_EQ(body.find("no log"), std::string::npos);
}

TEST_F(ErrTest, BadInfoDumpLeavesTheLevelAlone) {
    ct_level = 1;
    ASSERT_EQ(ErrSet(u"C", 0, nullptr, 0, u"x", 0, nullptr), 0);
    VUN_UTF16* rec;
    int len;
    ErrGetAttr(&rec, &len);
    std::vector<std::thread> threads;
    // Four dumps run at once because the trace level is shared: a dump that raised it for itself
    // and then put it back could, overlapping with another, leave the wrong value behind. The
    // threads read this thread's record through rec, which stays unchanged until they are joined.
    for (int i = 0; i < 4; ++i) threads.emplace_back([rec, len] { ErrPrBadInfo(rec, len, u"bad err info"); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ct_level.load(), 1);
    std::string body = Body(path_);
    EXPECT_NE(body.find("bad err info"), std::string::npos);
    // The dump shows the raw bytes of the record. Its first two units are '*' (2a) and 'E' (45),
    // stored low byte first, which gives 2a 00 45 00.
    EXPECT_NE(body.find("2a004500"), std::string::npos);
    // At level 0 the dump reports success but writes nothing.
    ct_level = 0;
    EXPECT_EQ(ErrPrBadInfo(rec, len, u"silent"), 0);
    EXPECT_EQ(Body(path_).find("silent"), std::string::npos);
}

TEST_F(ErrTest, AreaGoesWithTheThreadAndKeyWithProcessExit) {
    // LeakSanitizer reports the area if the key's destructor does not free it.
    for (int i = 0; i < 3; ++i) {
        std::thread([] {
            ErrSet(u"C", 0, nullptr, 0, u"x", 0, nullptr);
            ErrSetMyLocation(u"loc");
            ErrPr();
        }).join();
    }
    // Runs in a child process, as ErrProExit removes the key that all threads use. The child
    // reports through its exit code. Freeing twice must do no harm, and setting an error after the
    // key is gone must create key and area anew, which shows in the counter starting at 1 again.
    EXPECT_EXIT(
        {
            ErrSet(u"C", 0, nullptr, 0, u"x", 0, nullptr);
            ErrFree(nullptr);
            bool gone = !ErrIsAInfo();
            ErrFree(nullptr);
            ErrProExit();
            ErrFree(nullptr);  // no key: nothing to do
            ErrSet(u"C", 0, nullptr, 0, u"again", 0, nullptr);
            bool back = narrow(ErrGetFld(2)) == "again" && narrow(ErrGetFld(14)) == "1";
            ErrFree(nullptr);
            exit(gone && back ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- printing

std::string Record(const VUN_UTF16* error) {
    // Passes the text through %s so that percent signs in it stay plain characters. The record's
    // time is returned because the tests need it to build the printed form they expect.
    ErrSet(u"COMP", 0, nullptr, 0, u"%s", 5, nullptr, error);
    return narrow(ErrGetFld(10));
}

TEST_F(ErrTest, PrintedLines) {
    std::string t = Record(u"boom");
    // Each label is padded to 12 columns, and the fields without a value (location, version,
    // module, line, detail) get no line. The text starts with a newline as well as ending in one.
    EXPECT_EQ(narrow(ErrPr()), "\nERROR       boom\nTIME        " + t +
                                   "\nRELEASE     753\nCOMPONENT   COMP\nRC          5\nCOUNTER     " +
                                   narrow(ErrGetFld(14)) + "\n");
    EXPECT_EQ(narrow(ErrPrL(0)), narrow(ErrPr()));

    struct Case {
        std::u16string error;
        std::string printed;
    } cases[] = {
        {std::u16string(100, u'a'),
         "ERROR       " + std::string(62, 'a') + "\n            " + std::string(38, 'a')},
        {std::u16string(60, u'b') + u" " + std::u16string(9, u'c'),
         "ERROR       " + std::string(60, 'b') + "\n            " + std::string(9, 'c')},
        {u"first\nsecond", "ERROR       first\n            second"},
        {u"first\n\nthird\n", "ERROR       first\n            \n            third"},
        {std::u16string(130, u'x'), "ERROR       " + std::string(62, 'x') + "\n            " +
                                        std::string(62, 'x') + "\n            xxxxxx"},
    };
    // A value line holds at most 62 units. 100 units split into 62 and 38; 60 letters, a blank and
    // 9 letters split at the blank, which is dropped. Newlines in the value start a new line too,
    // but one at the very end adds nothing.
    for (const Case& c : cases) {
        Record(c.error.c_str());
        std::string pr = narrow(ErrPr());
        // The two extra units are the newline in front and the one behind. Including the latter
        // proves that the last piece ends there and isn't just the beginning of a longer line.
        EXPECT_EQ(pr.substr(0, c.printed.size() + 2), "\n" + c.printed + "\n") << pr;
    }
}

TEST_F(ErrTest, ErrITraceLayout) {
    const std::u16string a62(62, u'a');
    // The rule behind the cases: a piece longer than 62 units breaks at the last blank found at
    // positions 62 down to 1, and that blank is dropped; without one it is cut at 62. Continuation
    // lines repeat the prefix without its newline and put 12 blanks where the label was.
    struct Case {
        const char* name;
        const VUN_UTF16* prefix;
        const VUN_UTF16* label;
        std::u16string value;
        // Size of the output buffer in units, terminator included. With 20, the prefix takes 3,
        // the label 12 and the terminator 1, so four units of the value remain.
        int size;
        std::string out;
    } cases[] = {
        {"cut to the buffer", u"*  ", u"ERROR", std::u16string(200, u'q'), 20, "*  ERROR       qqqq"},
        {"room for one unit", u"*  ", u"ERROR", u"v", 2, "*"},
        {"label padded", u"\n", u"SYSTEM CALL", u"v", 64, "\nSYSTEM CALL v\n"},
        {"label cut", u"\n", u"A LABEL LONGER THAN 12", u"v\nw", 64, "\nA LABEL LONGv\n            w\n"},
        {"62 units stay on one line", u"\n", u"ERROR", a62, 200,
         "\nERROR       " + std::string(62, 'a') + "\n"},
        {"63 units without a blank", u"\n", u"ERROR", a62 + u"b", 200,
         "\nERROR       " + std::string(62, 'a') + "\n            b\n"},
        {"blank at 62 leaves an empty rest", u"\n", u"ERROR", a62 + u" ", 200,
         "\nERROR       " + std::string(62, 'a') + "\n            \n"},
        {"blank at 62 ends the piece", u"\n", u"ERROR",
         std::u16string(30, u'a') + u" " + std::u16string(31, u'a') + u" bcd", 200,
         "\nERROR       " + std::string(30, 'a') + " " + std::string(31, 'a') + "\n            bcd\n"},
        {"blank at 63 is not looked at", u"\n", u"ERROR", a62 + u"b c", 200,
         "\nERROR       " + std::string(62, 'a') + "\n            b c\n"},
        {"blank at 0 is not looked at", u"\n", u"ERROR", u" " + a62, 200,
         "\nERROR        " + std::string(61, 'a') + "\n            a\n"},
        {"blank at 1 gives a piece of one", u"\n", u"ERROR", u"x " + a62, 200,
         "\nERROR       x\n            " + std::string(62, 'a') + "\n"},
        {"later pieces skip their blank", u"*  ", u"DETAIL", a62 + u" " + a62 + u" end", 300,
         "*  DETAIL      " + std::string(62, 'a') + "\n*              " + std::string(62, 'a') +
             "\n*              end\n"},
        {"leading empty line", u"\n", u"ERROR", u"\nx", 64, "\nERROR       \n            x\n"},
        {"empty last line gives nothing", u"\n", u"ERROR", u"x\n\n", 64, "\nERROR       x\n"},
        {"only a newline", u"\n", u"ERROR", u"\n", 64, ""},
        {"the prefix keeps what is not a newline", u"*  ", u"ERRNO TEXT", u"x\ny", 64,
         "*  ERRNO TEXT  x\n*              y\n"},
    };
    for (const Case& c : cases) {
        VUN_UTF16 out[300];
        // Marks the buffer so that the case with an empty result shows that a terminator was
        // written.
        out[0] = u'?';
        EXPECT_EQ(ErrITrace(c.prefix, c.label, c.value.c_str(), out, c.size), 0) << c.name;
        EXPECT_EQ(narrow(out), c.out) << c.name;
    }
}

// A record with every field set, copied in as it stands; the counter becomes
// this thread's.
std::u16string FullRecord(const std::u16string& detail) {
    // The position in this array is the field number, so the order must follow the record's
    // layout: 2 is the error, 9 the detail, 14 the counter, 15 the location.
    const std::u16string fields[ERR_INFO_FIELDS] = {u"*ERR*",
                                                    u"1",
                                                    u"partner not reached",
                                                    u"-10",
                                                    u"NI (network interface)",
                                                    u"753",
                                                    u"40",
                                                    u"base/ni/nixxi",
                                                    u"1234",
                                                    detail,
                                                    u"Tue Dec 15 10:00:00 2026",
                                                    u"connect",
                                                    u"111",
                                                    u"Connection refused",
                                                    u"1",
                                                    u"RFC client",
                                                    u"M0001",
                                                    u"v1",
                                                    u"M0002",
                                                    u"v2",
                                                    u"*ERR*"};
    std::u16string rec;
    // Each field is followed by its NUL, the last one as well. The record's size counts that final
    // NUL, which puts the closing eyecatcher's last '*' at length minus 2.
    for (const std::u16string& f : fields) rec += f + u'\0';
    return rec;
}

TEST_F(ErrTest, EveryFieldInItsPlace) {
    std::u16string rec = FullRecord(u"NiIConnect: " + std::u16string(60, u'd') + u" port 3300");
    ASSERT_EQ(ErrCpTo(rec.data(), static_cast<int>(rec.size())), 0);
    const std::string counter = narrow(ErrGetFld(ERR_FLD_COUNTER));
    const std::string detail =
        "NiIConnect:\n            " + std::string(60, 'd') + "\n            port 3300\n";
    // The printed order isn't the record's order: location and error come first, the counter last.
    // Message numbers and value lists are set in the record but don't appear.
    EXPECT_EQ(narrow(ErrPr()),
              "\nLOCATION    RFC client\nERROR       partner not reached\nTIME        Tue Dec 15 "
              "10:00:00 2026\nRELEASE     753\nCOMPONENT   NI (network interface)\nVERSION     40\n"
              "RC          -10\nMODULE      base/ni/nixxi\nLINE        1234\nDETAIL      " +
                  detail +
                  "SYSTEM CALL connect\nERRNO       111\nERRNO TEXT  Connection refused\n"
                  "COUNTER     " +
                  counter + "\n");

    ASSERT_EQ(ErrTrace(tf), 0);
    const std::string stars(77, '*');
    std::string box;
    for (const std::string& line : {std::string(),
                                    stars,
                                    std::string("*"),
                                    std::string("*  LOCATION    RFC client"),
                                    std::string("*  ERROR       partner not reached"),
                                    std::string("*"),
                                    std::string("*  TIME        Tue Dec 15 10:00:00 2026"),
                                    std::string("*  RELEASE     753"),
                                    std::string("*  COMPONENT   NI (network interface)"),
                                    std::string("*  VERSION     40"),
                                    std::string("*  RC          -10"),
                                    std::string("*  MODULE      base/ni/nixxi"),
                                    std::string("*  LINE        1234"),
                                    std::string("*  DETAIL      NiIConnect:"),
                                    "*              " + std::string(60, 'd'),
                                    std::string("*              port 3300"),
                                    std::string("*  SYSTEM CALL connect"),
                                    std::string("*  ERRNO       111"),
                                    std::string("*  ERRNO TEXT  Connection refused"),
                                    "*  COUNTER     " + counter,
                                    std::string("*"),
                                    stars,
                                    std::string()}) {
        box += ThrPrefix() + line + "\n";
    }
    // Compares the whole file, so nothing besides the box may have been traced until now. Each
    // line of the box carries the thread prefix, even the empty ones before and after the stars.
    EXPECT_EQ(Body(path_), box);

    // An empty counter leaves the last field's newline and adds the final one.
    ASSERT_EQ(ErrReplace(ERR_FLD_COUNTER, 0), 0);
    const std::string pr = narrow(ErrPr());
    // 32 units are the 12 label columns, the 18 of "Connection refused" and two newlines.
    EXPECT_EQ(pr.substr(pr.size() - 32), "ERRNO TEXT  Connection refused\n\n");

    // Short lines grow by their label columns until the work buffer is full.
    std::u16string lines;
    for (int i = 0; i < 150; ++i) lines += u"x\n";
    // The 150 lines take 300 units in the record but 14 each when printed, 12 of them blanks or
    // label: about 2100 units in all. The output must stop one unit short of ERR_WORK_SIZE to
    // leave room for the terminator, even in the middle of a line's indentation.
    rec = FullRecord(lines);
    ASSERT_EQ(ErrCpTo(rec.data(), static_cast<int>(rec.size())), 0);
    const std::string full = narrow(ErrPr());
    EXPECT_EQ(full.size(), static_cast<size_t>(ERR_WORK_SIZE - 1));
    EXPECT_EQ(full.substr(full.size() - 16), "            x\n  ");

    // A record that fails the validating reader prints its fields as empty
    // texts, and the box is not written.
    VUN_UTF16* stored;
    int len;
    ASSERT_EQ(ErrGetAttr(&stored, &len), 0);
    // Destroys the last '*' of the closing eyecatcher; the very last unit is its NUL.
    stored[len - 2] = u'x';
    // TIME is printed even when it has no value, while the other empty fields are left out.
    EXPECT_EQ(narrow(ErrPr()), "\nTIME        \n");
    EXPECT_EQ(ErrTrace(tf), ERRINFO_RC_BAD_EYECATCHER);
    stored[len - 2] = u'*';
    stored[7] = u'x';  // the record version's NUL
    EXPECT_EQ(ErrTrace(tf), ERRINFO_RC_INCOMPLETE);
    stored[7] = 0;

    // With the level at 0 not even another handle gets a line of the box.
    ct_level = 0;
    const std::string other = dir_.File("other.trc");
    FILE* f = fopen(other.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The record is intact again at this point, so the empty file is due to the level alone, and
    // the call still counts as a success.
    EXPECT_EQ(ErrTrace(f), 0);
    fclose(f);
    EXPECT_EQ(ReadFile(other), "");
}

TEST_F(ErrTest, TraceBox) {
    std::string t = Record(u"first\nsecond");
    ASSERT_EQ(ErrTrace(tf), 0);
    std::string body = Body(path_);
    std::string stars(77, '*');
    EXPECT_NE(body.find(stars + "\n"), std::string::npos);
    // No 78th star may follow, so the frame is exactly 77 wide.
    EXPECT_EQ(body.find(stars + "*"), std::string::npos);
    EXPECT_NE(body.find("*  ERROR       first\n"), std::string::npos) << body;
    EXPECT_NE(body.find("*              second\n"), std::string::npos) << body;
    EXPECT_NE(body.find("*  TIME        " + t + "\n"), std::string::npos);
    EXPECT_NE(body.find("*  COMPONENT   COMP\n"), std::string::npos);
    EXPECT_NE(body.find("*  RC          5\n"), std::string::npos);
    EXPECT_EQ(body.find("*  LINE"), std::string::npos);
    // Level 1 is enough for the whole box.
    ct_level = 1;
    ASSERT_EQ(ErrTrace(tf), 0);
    ct_level = 2;
    // The search starts at the old end of the file, because the box written at level 2 contains
    // the same line and would satisfy it.
    EXPECT_NE(Body(path_).find("*  ERROR       first\n", body.size()), std::string::npos);
    // The box's lines are level-1 lines, which a component of level 1 takes.
    TRACE_HANDLE comp = nullptr;
    // The component is created with the letter 'e', and its lines carry that letter as a capital
    // in front of the thread prefix.
    ASSERT_EQ(CTrcNewComp(u'e', &comp, nullptr), 0);
    ASSERT_EQ(ErrTrace(comp), 0);
    EXPECT_NE(Body(path_).find("E  " + ThrPrefix() + "*  ERROR       first\n"), std::string::npos);

    ErrClear();
    EXPECT_EQ(ErrTrace(tf), ERRINFO_RC_NO_INFO);
    // The error line names the printing module, not the record's.
    EXPECT_NE(Body(path_).find(ThrPrefix() + "*** ERROR => ErrTrace: no error info available [errinfo_prin "),
              std::string::npos)
        << Body(path_);
    ct_level = 0;
    size_t before = Body(path_).size();
    // There is no record now, yet the call returns 0: for the trace's own handle, level 0 ends it
    // before the record is looked at. A different handle, as below, still gets the "no info" code.
    EXPECT_EQ(ErrTrace(tf), 0);
    EXPECT_EQ(Body(path_).size(), before);
    FILE* other = fopen(dir_.File("other.trc").c_str(), "w");
    EXPECT_EQ(ErrTrace(other), ERRINFO_RC_NO_INFO);
    fclose(other);
}

}  // namespace
