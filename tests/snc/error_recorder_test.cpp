// The session error record, the exit trace and the call frame, with status
// texts from the real MIT GSS-API library, and the dump and network-text
// helpers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "process/errinfo.h"
#include "process/process.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"
#include "snc_test_support.h"

namespace {

using snctest::A;
using snctest::TraceFile;

// Fills the adapter slots that a test does not replace, so that a call through one of them reports
// a routine error instead of jumping through a null pointer. StatusTextsWhenTheDisplayFails also
// puts it into the display slot: its result 0x000D0000 is above 0xFFFF, which the recorder takes
// as a failed display.
OM_uint32 Dummy() { return GSS_S_FAILURE; }

// Searching again from one character past the last hit also counts overlapping hits: "aa" is found
// twice in "aaa". The cleanup test needs a count, since a plain find would not show that a failure
// was reported a second time.
int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// One object serves the adapter's mech_oid and the direct library calls in MitText and RealMinor,
// so the recorder and the tests ask for texts under the same mechanism. It has static storage
// because the adapter keeps only its address. The const_cast is there because the descriptor's
// element pointer is not const.
gss_OID_desc krb5_mech{9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};

// A started SNC with one adapter whose status texts come from MIT.
class SncErrors : public ::testing::Test {
protected:
    // Runs once for the suite. The library is opened with RTLD_LOCAL, so its symbols stay out of
    // the global lookup and are reached only by dlsym on mit_. The assertion leaves just this
    // static function, which is why SetUp checks the handle again.
    static void SetUpTestSuite() {
        ThrProcInit();
        mit_ = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(mit_, nullptr) << dlerror();
    }

    // Builds a started SNC by hand: one adapter in slot 0, one descriptor that is that adapter's
    // default session, and the two flags that the availability checks read. Everything is rebuilt
    // for each test, so a test may overwrite slots, state or flags without putting them back.
    void SetUp() override {
        // With glibc a null handle given to dlsym means the default search order and not an error,
        // so the lookups below must not run without the library.
        ASSERT_NE(mit_, nullptr);
        adapter_ = SNC_ADAPTER{};
        // This must come before the two assignments below, which replace single slots; run after
        // them it would overwrite the real functions with the dummy.
        for (auto& f : adapter_.funcs) f = reinterpret_cast<gss_any_f>(&Dummy);
        // The display and the release function have to come from the same library, because the
        // recorder gives back through one the buffer that it got from the other.
        adapter_.funcs[GSS_SLOT_DISPLAY_STATUS] =
            reinterpret_cast<gss_any_f>(dlsym(mit_, "gss_display_status"));
        adapter_.funcs[GSS_SLOT_RELEASE_BUFFER] =
            reinterpret_cast<gss_any_f>(dlsym(mit_, "gss_release_buffer"));
        std::strcpy(adapter_.prefix, "krb5");
        adapter_.mech_oid = &krb5_mech;
        std::strcpy(adapter_.ident, "test adapter");
        desc_ = SNC_HDL_DESC{};
        // A descriptor that is only zeroed is what the tests pass as a handle that is no session
        // (bogus, foreign). The magic value is what sets this one apart, so it has to be set again
        // after the reset above.
        desc_.magic = SNC_HDL_MAGIC;
        // Calls given a null handle that allow the default session end up at this descriptor.
        // Tests rely on it when they pass nullptr and then look at desc_.
        adapter_.default_hdl = &desc_;
        snc_ads[0] = &adapter_;
        snc_ads_count = 1;
        snc_initialized = true;
        snc_sec_avail = true;
        // The thread's error record outlives a test, unlike the members above, so it is reset
        // separately.
        ErrClear();
    }

    // The globals point at members of the test object, which is destroyed after this, so the
    // pointers are taken out and the flags dropped. The error record is freed first because it
    // hangs on desc_ and would be lost with it.
    void TearDown() override {
        SncIFreeErrRecord(&desc_);
        snc_ads[0] = nullptr;
        snc_ads_count = 0;
        snc_initialized = false;
        snc_sec_avail = false;
    }

    // MIT's own text for a status value, called directly.
    static std::string MitText(OM_uint32 value, int type) {
        using display_f = OM_uint32 (*)(OM_uint32*, OM_uint32, int, void*, OM_uint32*, gss_buffer_desc*);
        using release_f = OM_uint32 (*)(OM_uint32*, gss_buffer_desc*);
        auto display = reinterpret_cast<display_f>(dlsym(mit_, "gss_display_status"));
        auto release = reinterpret_cast<release_f>(dlsym(mit_, "gss_release_buffer"));
        OM_uint32 minor = 0, context = 0;
        gss_buffer_desc buf{0, nullptr};
        // Starting with a context of 0 asks for the first message of the status. Only that one is
        // used, so the expected texts stand for a single message even where the library could give
        // more through the context.
        display(&minor, value, type, &krb5_mech, &context, &buf);
        // The copy takes the stated length and does not look for a terminator, and it must be made
        // before the release below, which gives up the memory.
        std::string out(static_cast<const char*>(buf.value), buf.length);
        release(&minor, &buf);
        return out;
    }

    // The minor status of a real failure: initiator credentials from an
    // empty cache.
    static OM_uint32 RealMinor() {
        // Both variables are needed for a sure failure: without the second, the library could
        // still obtain initiator credentials from a client keytab when the cache is missing. They
        // stay set for the rest of the process.
        setenv("KRB5CCNAME", "FILE:/nonexistent/snc-test-cc", 1);
        setenv("KRB5_CLIENT_KTNAME", "FILE:/nonexistent/snc-test-kt", 1);
        using acquire_f =
            OM_uint32 (*)(OM_uint32*, void*, OM_uint32, gss_OID_set, int, void**, void*, OM_uint32*);
        auto acquire = reinterpret_cast<acquire_f>(dlsym(mit_, "gss_acquire_cred"));
        // Asking for this one mechanism makes the minor status belong to it, which the later
        // lookup with GSS_C_MECH_CODE and the same mechanism depends on.
        gss_OID_set_desc mechs{1, &krb5_mech};
        OM_uint32 minor = 0;
        void* cred = nullptr;
        OM_uint32 major = acquire(&minor, nullptr, 0, &mechs, GSS_C_INITIATE, &cred, nullptr, nullptr);
        // Only the routine-error bits are compared, so calling-error or supplementary bits in the
        // result would not fail the check. The caller tests for itself that the minor status is
        // not 0.
        EXPECT_EQ(major & GSS_ROUTINE_ERROR_MASK, GSS_S_NO_CRED);
        return minor;
    }

    // SncPApiTrace looks at the thread's record: if it already holds the same SNC code, the exit
    // line loses its "ERROR: " and nothing is recorded on the session. A test that expects a fresh
    // record therefore calls this first whenever an earlier call may have left the same code.
    static void ErrClear() {
        // A neutral record, so that earlier tests' SNC records do not count.
        SncPErrSetSys("test", 1, 0, "clear", 1, "clear", "none", 0, snc_MakeSafeFmtString, nullptr, nullptr,
                      nullptr, nullptr);
    }

    static void* mit_;
    SNC_ADAPTER adapter_;
    SNC_HDL_DESC desc_;
};
void* SncErrors::mit_ = nullptr;

// A status may carry a calling error in its top byte, a routine error in the next and
// supplementary bits in the low half, but just one part is put into words. A specific routine
// error wins: GSS_S_BAD_NAME with 0x02000000 shows as GSS_S_BAD_NAME. The general GSS_S_FAILURE
// gives way to the calling error, then to the supplementary bits, and is shown only when it stands
// alone.
TEST_F(SncErrors, ShownMajorStatusAndTextsFromTheLibrary) {
    struct Case {
        OM_uint32 major;
        OM_uint32 shown;
    };
    const Case cases[] = {
        {GSS_S_FAILURE | 0x01000000, 0x01000000},
        {GSS_S_NO_CRED, GSS_S_NO_CRED},
        {GSS_S_FAILURE | 0x0008, 0x0008},
        // Calling-error bits come before supplementary ones.
        {GSS_S_FAILURE | 0x01000000 | 0x0008, 0x01000000},
        {GSS_S_FAILURE, GSS_S_FAILURE},
        {GSS_S_BAD_NAME | 0x02000000, GSS_S_BAD_NAME},
        {0x02000000, 0x02000000},
    };
    for (const Case& c : cases) {
        // Both steps are needed to start afresh. The count of 0 lets the recorder store a new
        // failure, since a later failure of the same call is not kept, and freeing the old record
        // makes the null check below prove that this case wrote one.
        SncIFreeErrRecord(&desc_);
        desc_.err_count = 0;
        // The minor status is 0, which gives an empty minor text rather than a text for code 0, as
        // checked below.
        SncPErrFunc(&desc_, &adapter_, SNCERR_GSSAPI, "SncPAcquireCred", "gss_acquire_cred", c.major, 0,
                    "msg", nullptr, nullptr, 0, "sncxxcr.c", 17, 0);
        ASSERT_NE(desc_.err, nullptr);
        EXPECT_EQ(desc_.err->major, c.shown) << std::hex << c.major;
        EXPECT_EQ(std::string(desc_.err->major_text), "GSS-API(maj): " + MitText(c.shown, GSS_C_GSS_CODE));
        EXPECT_STREQ(desc_.err->minor_text, "");
        // The reduction to one part is for display only: last_major keeps the status as it came,
        // with its other bits.
        EXPECT_EQ(desc_.last_major, c.major);
    }
}

// A library that cannot put a status into words: the failed display is
// traced and marked, and the status shows as an unknown code.
TEST_F(SncErrors, StatusTextsWhenTheDisplayFails) {
    // The dummy fails for the major and for the minor status, so both lookups take the fallback.
    // It writes no output buffer either, so the texts checked below can only come from the
    // recorder itself.
    adapter_.funcs[GSS_SLOT_DISPLAY_STATUS] = reinterpret_cast<gss_any_f>(&Dummy);
    TraceFile trace(1);
    SncPErrFunc(&desc_, &adapter_, SNCERR_GSSAPI, "SncPAcquireCred", "gss_acquire_cred", GSS_S_NO_CRED,
                0x1234, "msg", nullptr, nullptr, 0, "sncxxcr.c", 17, 0);
    ASSERT_NE(desc_.err, nullptr);
    // GSS_S_NO_CRED is 7 shifted left by 16 bits, hence 0x00070000. The fallback prints eight
    // hexadecimal digits, so the minor 0x1234 shows as 0x00001234.
    EXPECT_STREQ(desc_.err->major_text, "GSS-API(maj): Unknown Code 0x00070000");
    EXPECT_STREQ(desc_.err->minor_text, "GSS-API(min): Unknown Code 0x00001234");
    EXPECT_EQ(desc_.err->display_failed, 1);
    const std::string text = trace.TextWithoutThreadIds();
    // The two traced lines differ in their endings: the major's has an exclamation mark after
    // "failed", the minor's has not. Both searches include the line end, so a change to either
    // wording is noticed.
    EXPECT_NE(
        text.find("*** ERROR => SncPAcquireCred: gss_display_status(krb5,maj_stat=0x00070000) failed!\n"),
        std::string::npos)
        << text;
    EXPECT_NE(
        text.find("*** ERROR => SncPAcquireCred: gss_display_status(krb5,min_stat=0x00001234) failed\n"),
        std::string::npos)
        << text;
}

// A library of our own for the display: its result decides whether the
// display failed (above 0xFFFF), its text is cut to 300 characters, and the
// buffer it hands out is released whether its text was taken or not.
struct FakeDisplay {
    // The adapter table holds plain function pointers, which carry no object, so the test steers
    // the fake and reads it back through static members. They keep their values between cases and
    // are set again in each pass of the loop.
    static inline OM_uint32 result = 0;
    static inline std::string text;
    static inline int releases = 0;  // of buffers it handed out
    static OM_uint32 Display(OM_uint32* minor, OM_uint32, int, gss_OID, OM_uint32* context,
                             gss_buffer_t out) {
        *minor = 0;
        *context = 0;
        // The full length is reported even for a text over 300 characters, so the cut has to be
        // made by the recorder. The copy comes from strdup to match the std::free in Release.
        out->length = text.size();
        out->value = ::strdup(text.c_str());
        return result;
    }
    static OM_uint32 Release(OM_uint32* minor, gss_buffer_t buffer) {
        *minor = 0;
        // The descriptor is cleared after the free, so a second release of the same one is neither
        // counted nor frees anything. The count thus tells how many handed-out buffers were really
        // given back.
        if (buffer->value != nullptr) ++releases;
        std::free(buffer->value);
        *buffer = gss_buffer_desc{0, nullptr};
        return GSS_S_COMPLETE;
    }
};

TEST_F(SncErrors, DisplayResultBoundAndTextWidth) {
    adapter_.funcs[GSS_SLOT_DISPLAY_STATUS] = reinterpret_cast<gss_any_f>(&FakeDisplay::Display);
    adapter_.funcs[GSS_SLOT_RELEASE_BUFFER] = reinterpret_cast<gss_any_f>(&FakeDisplay::Release);
    // 299 times 'w' and then "xy" make 301 characters. The kept 300 end in 'x', so a cut one
    // character too early loses the 'x' and one too late lets the 'y' through.
    const std::string long_text = std::string(299, 'w') + "xy";
    struct Case {
        const char* name;
        OM_uint32 result;
        std::string text;
        std::string major_text;
        bool failed;
    } cases[] = {
        {"supplementary bits only", 0xFFFF, "no credentials", "GSS-API(maj): no credentials", false},
        {"a routine error", 0x10000, "no credentials", "GSS-API(maj): Unknown Code 0x00070000", true},
        {"300 characters", GSS_S_COMPLETE, long_text.substr(0, 300),
         "GSS-API(maj): " + long_text.substr(0, 300), false},
        {"301 characters", GSS_S_COMPLETE, long_text, "GSS-API(maj): " + long_text.substr(0, 300), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SncIFreeErrRecord(&desc_);
        desc_.err_count = 0;
        FakeDisplay::result = c.result;
        FakeDisplay::text = c.text;
        FakeDisplay::releases = 0;
        // With a minor status of 0 only the major status is displayed, one buffer is handed out,
        // and the expected count of releases is 1 in every row, including the one where the
        // display counts as failed.
        SncPErrFunc(&desc_, &adapter_, SNCERR_GSSAPI, "SncPAcquireCred", "gss_acquire_cred", GSS_S_NO_CRED, 0,
                    "msg", nullptr, nullptr, 0, "sncxxcr.c", 17, 0);
        ASSERT_NE(desc_.err, nullptr);
        EXPECT_EQ(std::string(desc_.err->major_text), c.major_text);
        EXPECT_EQ(desc_.err->display_failed, c.failed ? 1 : 0);
        EXPECT_EQ(FakeDisplay::releases, 1);
    }
}

// Follows one failure into both of its stores. The session's record holds the texts as separate
// fields, while the thread's error information joins them into one text of three parts, cut to 60,
// 70 and 120 characters.
TEST_F(SncErrors, MinorTextAndThreadInformationLayout) {
    const OM_uint32 minor = RealMinor();
    ASSERT_NE(minor, 0u);
    SncPErrFunc(&desc_, &adapter_, SNCERR_GSSAPI, "SncPAcquireCred", "gss_acquire_cred", GSS_S_NO_CRED, minor,
                "Could't acquire credentials", "name", "p:alice@SNC.TEST", 0, "sncxxcr.c", 42,
                SNC_ERR_TEXT | SNC_ERR_THREAD);
    ASSERT_NE(desc_.err, nullptr);
    std::string major_text = "GSS-API(maj): " + MitText(GSS_S_NO_CRED, GSS_C_GSS_CODE);
    std::string minor_text = "GSS-API(min): " + MitText(minor, GSS_C_MECH_CODE);
    // The session's record is compared with the whole minor text here; the thread's text below is
    // compared with its first 70 characters only.
    EXPECT_EQ(desc_.err->minor_text, minor_text);
    EXPECT_STREQ(reinterpret_cast<const char*>(desc_.err->detail), "name=\"p:alice@SNC.TEST\"");
    // Major, minor and text detail fill the three parts; the message is left
    // out; each part is cut to its width.
    std::string expected = major_text.substr(0, 60) + "\n" + minor_text.substr(0, 70) + "\n" +
                           std::string("name=\"p:alice@SNC.TEST\"").substr(0, 120);
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_ERROR)), expected);
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_COMPONENT)), "SNC (Secure Network Communication)");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_RC)), "-4");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_DETAIL)), "SncPAcquireCred");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_SYSCALL)), "gss_acquire_cred");
    // Only the nine characters of the file name are compared, so whatever the field may hold after
    // the name is left open.
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_MODULE)).substr(0, 9), "sncxxcr.c");
}

// The three parts of the thread's text are filled by what a failure brings along. A major text
// takes part 1, otherwise the code's name does; a minor text takes part 2, otherwise the message
// does; part 3 goes to a text detail, or to the message if the minor text pushed it out of part 2
// and the detail is binary.
TEST_F(SncErrors, ThreadTextPartsByWhatIsPresent) {
    struct Case {
        OM_uint32 major;
        const char* message;
        const char* detail;  // text detail, or null for bytes
        std::string expected_tail;
        OM_uint32 minor = 0;
    };
    // This text is used uncut in the expected values, which holds as long as prefix and library
    // text together stay within the 60 characters of part 1. The minor text can be longer and is
    // cut to 70 here.
    std::string major = "GSS-API(maj): " + MitText(GSS_S_BAD_NAME, GSS_C_GSS_CODE);
    const OM_uint32 real_minor = RealMinor();
    ASSERT_NE(real_minor, 0u);
    std::string minor = ("GSS-API(min): " + MitText(real_minor, GSS_C_MECH_CODE)).substr(0, 70);
    const Case cases[] = {
        // Major, minor and binary detail: the message moves to part 3.
        {GSS_S_BAD_NAME, "Import failed", nullptr, major + "\n" + minor + "\nImport failed", real_minor},
        // Only a major text: the message takes part 2, the detail part 3.
        {GSS_S_BAD_NAME, "Import failed", "x", major + "\nImport failed\nname=\"x\""},
        // No message: part 2 stays empty and only one line end comes before
        // the detail.
        {GSS_S_BAD_NAME, "", "x", major + "\nname=\"x\""},
        // Binary detail: the message in part 2, nothing in part 3.
        {GSS_S_BAD_NAME, "Import failed", nullptr, major + "\nImport failed"},
        // No major: code name, message, detail.
        {0, "parse", "p:", "SNCERR_INVALID_NAME\nparse\nname=\"p:\""},
        // No major, no message: the description stands in.
        {0, "", nullptr, "SNCERR_INVALID_NAME\nThe supplied name is invalid"},
    };
    for (const Case& c : cases) {
        // Without a session only the thread's record is written, so the rows need no reset between
        // them. A null detail in the row stands for two raw bytes passed with length 2 and no text
        // flag; a text is passed with length 0 and the flag.
        SncPErrFunc(nullptr, &adapter_, SNCERR_INVALID_NAME, "f", nullptr, c.major, c.minor, c.message,
                    "name", c.detail != nullptr ? c.detail : "\x01\x02", c.detail != nullptr ? 0 : 2, "m", 1,
                    SNC_ERR_THREAD | (c.detail != nullptr ? SNC_ERR_TEXT : 0));
        EXPECT_EQ(A(ErrGetFld(ERR_FLD_ERROR)), c.expected_tail);
    }
}

// A text detail is traced as lines under the message, not dumped; a handle
// that is no session is recorded as none and left untouched; the log flag
// reaches the thread's error information.
TEST_F(SncErrors, TextDetailLinesForeignHandleAndLogFlag) {
    // The log level is process-wide, so it is put back at the end. It is raised to 1 for both
    // passes, which leaves the log flag as the only difference between them.
    const int old_log = ct_log_level.load();
    ct_log_level = 1;
    for (const bool log : {false, true}) {
        SCOPED_TRACE(log);
        TraceFile trace(1);
        // Two traces are watched because the lines go to different places: the error lines to the
        // SNC trace, the "***LOG" line to the process trace.
        vuntest::TraceFile process_trace(1);
        SNC_HDL_DESC foreign{};
        SncPErrFunc(&foreign, &adapter_, SNCERR_INVALID_NAME, "SncSetMyName", "gss_import_name", 0, 0,
                    "Name not accepted", "name", "p:x", 0, "sncxxnm.c", 12,
                    SNC_ERR_TRACE | SNC_ERR_TEXT | SNC_ERR_THREAD | (log ? SNC_ERR_LOGFLAG : 0));
        const std::string text = trace.Unstamped();
        EXPECT_NE(text.find("*** ERROR => SncSetMyName()==SNCERR_INVALID_NAME  [sncxxnm.c 12]\n"
                            "    Name not accepted\n    name=\"p:x\"\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("hexdump"), std::string::npos) << text;
        // The count staying 0 and the record staying null show that the descriptor was not written
        // to, although it was passed as the session.
        EXPECT_EQ(foreign.err_count, 0);
        EXPECT_EQ(foreign.err, nullptr);
        EXPECT_EQ(A(ErrGetFld(ERR_FLD_ERROR)), "SNCERR_INVALID_NAME\nName not accepted\nname=\"p:x\"");
        // Compares whether the log line is there with whether the flag was given, so one statement
        // checks its presence in the second pass and its absence in the first.
        EXPECT_EQ(process_trace.TextWithoutThreadIds().find("***LOG Q0I=> SncSetMyName: gss_import_name") !=
                      std::string::npos,
                  log)
            << process_trace.TextWithoutThreadIds();
    }
    ct_log_level = old_log;
}

// Two failures are reported with no reset in between, as when a cleanup fails after the real
// error. The later one is traced but must not replace the record, or the cause would be hidden by
// its consequence.
TEST_F(SncErrors, FirstFailureOfACallIsKept) {
    TraceFile trace(1);
    SncPErrFunc(&desc_, &adapter_, SNCERR_GSSAPI, "first", "gss_import_name", GSS_S_BAD_NAME, 0, "one",
                nullptr, nullptr, 0, "a.c", 1, SNC_ERR_TRACE | SNC_ERR_THREAD);
    SncPErrFunc(&desc_, &adapter_, SNCERR_PLAUSI, "second", "gss_release_name", GSS_S_FAILURE, 0, "two",
                nullptr, nullptr, 0, "b.c", 2, SNC_ERR_TRACE | SNC_ERR_THREAD);
    ASSERT_NE(desc_.err, nullptr);
    EXPECT_STREQ(desc_.err->function, "first");
    EXPECT_EQ(desc_.err->code, SNCERR_GSSAPI);
    // The count covers both failures, although only the first is stored. A frame call sets it back
    // to 0 at its start, which is what opens the record for the next call.
    EXPECT_EQ(desc_.err_count, 2);
    EXPECT_EQ(desc_.last_major, GSS_S_BAD_NAME);
    // The thread keeps the first too; both are traced.
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_RC)), "-4");
    std::string text = trace.TextWithoutThreadIds();
    EXPECT_NE(text.find("*** ERROR => first()==SNCERR_GSSAPI  [a.c 1]"), std::string::npos) << text;
    EXPECT_NE(text.find("*** ERROR => second()==SNCERR_PLAUSI  [b.c 2]"), std::string::npos);
    EXPECT_NE(text.find("      GSS-API(maj): "), std::string::npos);
}

// A binary detail is dumped under the message, as far as the trace level
// allows: 256 bytes at level 1, 1024 at level 2, all from level 3.
TEST_F(SncErrors, BinaryDetailDumpedAsFarAsTheLevelAllows) {
    struct Row {
        int level;
        const char* scope;
        const char* last_line;  // the last dump line, whole
        const char* past_it;    // the next offset, never written
    } rows[] = {
        {1, "head-only", "  0x000f0  6b6b6b6b 6b6b6b6b 6b6b6b6b 6b6b6b6b  kkkkkkkk kkkkkkkk\n",
         "  0x00100  "},
        {2, "head-only", "  0x003f0  6b6b6b6b 6b6b6b6b 6b6b6b6b 6b6b6b6b  kkkkkkkk kkkkkkkk\n",
         "  0x00400  "},
        {3, "full", "  0x00440  6b6b6b6b 6b6b6b6b 6b6b6b6b           kkkkkkkk kkkk    \n", "  0x00450  "},
    };
    // 1100 bytes exceed both limits and do not fill the last line. 256 bytes end with the line at
    // 0x000f0 and 1024 with the one at 0x003f0. The full dump ends at 0x00440, which is 1088, with
    // the 12 bytes left over.
    const std::string detail(1100, 'k');
    for (const Row& r : rows) {
        SCOPED_TRACE(r.level);
        TraceFile trace(r.level);
        // There is no name for the detail, so the message "token" becomes the heading of the dump.
        SncPErrFunc(nullptr, &adapter_, SNCERR_GSSAPI, "SncPWrap", nullptr, 0, 0, "token", nullptr,
                    detail.data(), detail.size(), "sncxxwr.c", 5, SNC_ERR_TRACE);
        const std::string text = trace.Unstamped();
        EXPECT_NE(text.find(std::string(") ") + r.scope + " hexdump\n"), std::string::npos) << text;
        EXPECT_NE(text.find("  'token' (addr="), std::string::npos) << text;
        EXPECT_NE(text.find(r.last_line), std::string::npos) << text;
        EXPECT_EQ(text.find(r.past_it), std::string::npos) << text;
    }
    // Given no length, a byte detail is kept up to its terminator.
    SncPErrFunc(&desc_, &adapter_, SNCERR_GSSAPI, "SncPWrap", nullptr, 0, 0, "token", nullptr, "k\x01k", 0,
                "sncxxwr.c", 6, 0);
    ASSERT_NE(desc_.err, nullptr);
    // The bytes are 'k', 1 and 'k', as 'k' cannot continue the hexadecimal escape. A length of 0
    // means "not given" to this function. The exit trace differs: there a binary descriptor of
    // length 0 has no bytes, and no detail is recorded.
    EXPECT_EQ(desc_.err->detail_len, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(desc_.err->detail)), "k\x01k");
    EXPECT_FALSE(desc_.err->detail_is_text);
}

// A text detail keeps 260 characters of its value.
TEST_F(SncErrors, TextDetailCutTo260Characters) {
    // The limit applies to the value and not to the stored text: the name, the equals sign and
    // both quotes come on top. For 261 characters the last is dropped and the closing quote still
    // follows, so both lengths give the same detail.
    for (size_t n : {size_t(260), size_t(261)}) {
        const std::string value(n, 'v');
        SncIFreeErrRecord(&desc_);
        desc_.err_count = 0;
        SncPErrFunc(&desc_, &adapter_, SNCERR_INVALID_NAME, "f", nullptr, 0, 0, "m", "name", value.c_str(), 0,
                    "x.c", 1, SNC_ERR_TEXT);
        ASSERT_NE(desc_.err, nullptr);
        EXPECT_EQ(reinterpret_cast<const char*>(desc_.err->detail), "name=\"" + std::string(260, 'v') + "\"")
            << n;
    }
}

// Both readers work on the failure recorded here. SncErrorInformation copies the record if its
// code is the one asked for, while SncGetErrorText picks a single status text by number: 0 for the
// major, 1 for the minor.
TEST_F(SncErrors, ErrorInformationAndErrorText) {
    SncPErrFunc(&desc_, &adapter_, SNCERR_GSSAPI, "SncPGSSImportName", "gss_import_name", GSS_S_BAD_NAME, 0,
                "Import of a name failed", "name", "p:x", 0, "sncxxnm.c", 99, SNC_ERR_TEXT);
    SNC_ERROR_INFO info;
    // The pattern makes a field that the call leaves alone visible, since the stack could
    // otherwise hold zeros by chance.
    std::memset(&info, 0x5A, sizeof info);
    // The null handle stands for the default session, so this reads the failure just recorded on
    // desc_.
    EXPECT_EQ(SncErrorInformation(nullptr, SNCERR_GSSAPI, &info), 0);
    EXPECT_STREQ(info.name, "SNCERR_GSSAPI");
    EXPECT_STREQ(info.function, "SncPGSSImportName");
    EXPECT_STREQ(info.file, "sncxxnm.c");
    EXPECT_STREQ(info.description, "An operation failed at the GSS-API level");
    EXPECT_STREQ(info.message, "Import of a name failed");
    EXPECT_STREQ(info.gss_call, "gss_import_name");
    EXPECT_EQ(std::string(info.major_text), "GSS-API(maj): " + MitText(GSS_S_BAD_NAME, GSS_C_GSS_CODE));
    EXPECT_STREQ(info.minor_text, "");
    EXPECT_STREQ(info.detail, "name=\"p:x\"");
    EXPECT_EQ(info.line, 99u);
    EXPECT_EQ(info.rc, SNCERR_GSSAPI);

    // Another code: -15 and the whole record zeroed.
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(SncErrorInformation(&desc_, SNCERR_AUTH_FAILED, &info), SNCERR_NOT_AVAIL);
    // The whole object is compared, any padding included, so the record has to be cleared as one
    // block; setting its members one by one could leave pattern bytes between them.
    const unsigned char zero[sizeof info] = {};
    EXPECT_EQ(std::memcmp(&info, zero, sizeof info), 0);
    EXPECT_EQ(SncErrorInformation(&desc_, SNCERR_GSSAPI, nullptr), SNCERR_FUNC_ARGS);
    SNC_HDL_DESC bogus{};
    EXPECT_EQ(SncErrorInformation(&bogus, SNCERR_GSSAPI, &info), SNCERR_BAD_SNC_HDL);

    char buffer[16];
    // The buffer holds 15 characters and the terminator. A cut text still counts as found, so the
    // result is 1.
    EXPECT_EQ(SncGetErrorText(&desc_, 0, buffer, sizeof buffer), 1);
    EXPECT_EQ(std::string(buffer),
              ("GSS-API(maj): " + MitText(GSS_S_BAD_NAME, GSS_C_GSS_CODE)).substr(0, 15));
    std::strcpy(buffer, "keep");
    // As long as a record exists, a number without a text empties the buffer. Without any record,
    // further below, the buffer keeps its old content; the result is 0 both times, so only the
    // buffer tells the two apart.
    EXPECT_EQ(SncGetErrorText(&desc_, 2, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
    std::strcpy(buffer, "keep");
    EXPECT_EQ(SncGetErrorText(&desc_, 1, buffer, sizeof buffer), 0);  // no minor text
    EXPECT_STREQ(buffer, "");

    // Number 1 is the minor status's text, number 2 none.
    desc_.err_count = 0;
    SncPErrFunc(&desc_, &adapter_, SNCERR_GSSAPI, "SncPAcquireCred", "gss_acquire_cred", GSS_S_NO_CRED,
                RealMinor(), nullptr, nullptr, nullptr, 0, "sncxxcr.c", 5, 0);
    char whole[512];
    EXPECT_EQ(SncGetErrorText(&desc_, 1, whole, sizeof whole), 1);
    EXPECT_EQ(std::string(whole), desc_.err->minor_text);
    // rfind with position 0 can only match at the start of the text, so this checks the prefix and
    // does not accept it further inside.
    EXPECT_EQ(std::string(whole).rfind("GSS-API(min): ", 0), 0u) << whole;
    EXPECT_EQ(SncGetErrorText(&desc_, 2, whole, sizeof whole), 0);
    EXPECT_STREQ(whole, "");

    SncIFreeErrRecord(&desc_);
    std::strcpy(buffer, "keep");
    EXPECT_EQ(SncGetErrorText(&desc_, 0, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(SncGetErrorText(nullptr, 0, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "keep");
}

// The readers of a session's last error wait for the session's own mutex,
// which its calls hold while they replace that record.
TEST_F(SncErrors, ErrorReadersWaitForTheSessionsOwnMutex) {
    SNC_HDL_DESC* s = nullptr;
    // A session made for this test is used because the test locks and finally frees it, which must
    // not happen to desc_, a member of the fixture.
    ASSERT_EQ(SncPSessionInit(&s, 1), 0);
    SncPErrFunc(s, &adapter_, SNCERR_GSSAPI, "SncPGSSImportName", "gss_import_name", GSS_S_BAD_NAME, 0,
                "Import of a name failed", "name", "p:x", 0, "sncxxnm.c", 99, SNC_ERR_TEXT);
    std::unique_lock<std::mutex> held(*SncISessionMutex(s));
    // The launch policy matters: a deferred task would not run until get() and its wait would
    // report "deferred" instead of "timeout".
    auto text = std::async(std::launch::async, [s] {
        char buffer[128] = "";
        SncGetErrorText(s, 0, buffer, sizeof buffer);
        return std::string(buffer);
    });
    auto info = std::async(std::launch::async, [s] {
        SNC_ERROR_INFO i;
        return SncErrorInformation(s, SNCERR_AUTH_FAILED, &i);
    });
    // 50 milliseconds give both readers time to reach the mutex. The second wait needs no time of
    // its own, as both tasks were started before the first.
    EXPECT_EQ(text.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(info.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // The record replaced while the session is held: the readers see only
    // the new one.
    s->err_count = 0;
    // The new failure differs from the old in status and in code. A reader that did not wait would
    // return the text for GSS_S_BAD_NAME, and the other would answer SNCERR_NOT_AVAIL instead of
    // 0, because the old record has another code.
    SncPErrFunc(s, &adapter_, SNCERR_AUTH_FAILED, "SncPFrameIn", "gss_accept_sec_context", GSS_S_NO_CRED, 0,
                nullptr, nullptr, nullptr, 0, "sncxxse.c", 7, 0);
    // The lock must be given up before the get() calls below, which would otherwise wait for
    // readers that wait for this thread.
    held.unlock();
    EXPECT_EQ(text.get(), "GSS-API(maj): " + MitText(GSS_S_NO_CRED, GSS_C_GSS_CODE));
    EXPECT_EQ(info.get(), 0);
    // The record is freed before the session that holds it, and only after both get() calls have
    // shown that the readers are finished.
    SncIFreeErrRecord(s);
    SncIFreeSession(s);
}

// The two readers of an earlier error announce themselves from level 3 only,
// the error text's line without the usual arrow.
TEST_F(SncErrors, EntryLinesOfTheErrorReaders) {
    for (int level : {3, 2}) {
        SCOPED_TRACE(level);
        TraceFile trace(level);
        char buffer[16];
        SNC_ERROR_INFO info;
        SncGetErrorText(&desc_, 1, buffer, sizeof buffer);
        SncErrorInformation(&desc_, SNCERR_GSSAPI, &info);
        char text[128], information[128];
        // The expected lines are printed with the same %p conversion, so the test does not depend
        // on how the C library writes an address. The 16 in the text is the size of buffer above
        // and must follow it.
        std::snprintf(text, sizeof text, "SncGetErrorText(snc_hdl=%p, number=1, buffer=%p, buffer_len=16)\n",
                      static_cast<void*>(&desc_), static_cast<void*>(buffer));
        std::snprintf(information, sizeof information,
                      "->> SncErrorInformation(snc_hdl=%p, rc=-4, &error_info=%p)\n",
                      static_cast<void*>(&desc_), static_cast<void*>(&info));
        const std::string lines = trace.Unstamped();
        if (level == 3) {
            EXPECT_EQ(lines.find(std::string("->> ") + text), std::string::npos) << lines;
            EXPECT_NE(lines.find(text), std::string::npos) << lines;
            EXPECT_NE(lines.find(information), std::string::npos) << lines;
        } else {
            // Both entry lines contain this piece, so one search shows that neither was written at
            // level 2.
            EXPECT_EQ(lines.find("(snc_hdl="), std::string::npos) << lines;
        }
    }
}

// Each session call's entry line, argument by argument: at level 3, and for
// the two data calls already at level 2. The calls are refused afterwards (a
// session that already has a side, a foreign transport), which the entry
// line does not depend on.
TEST_F(SncErrors, EntryLinesOfTheSessionCalls) {
    // An established session already has a side, so the side calls below are refused and desc_ can
    // serve all rows without being changed into another kind of session.
    desc_.state = SNC_STATE_ESTABLISHED;
    SNC_HDL_DESC bogus{};
    SNC_HDL bogus_hdl = &bogus;
    const SNC_HDL h = &desc_;
    int min = 0, max = 0, use = 0, last = 0;
    char name[16];
    const unsigned char key[] = {0x00, 0x02, 0x04, 0x01};
    const char data[] = "four";
    unsigned char done = 0;
    void* out = nullptr;
    void* back = nullptr;
    int out_len = 0, back_len = 0;
    auto line = [](const char* format, auto... args) {
        char text[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::snprintf(text, sizeof text, format, args...);
#pragma GCC diagnostic pop
        return std::string(text);
    };
    const void* const vh = h;
    // The calls return nothing to the test, since only their entry lines count here. Levels
    // outside the range show as words: a minimum of 7 prints as "min default" and a maximum of 9
    // as "max default", while 2 and 3 print as Integrity and Privacy. A null pointer prints as
    // "(nil)", the form of glibc.
    struct Row {
        const char* what;
        std::function<void()> call;
        std::string line;
        int level;  // the lowest level that writes it
    } rows[] = {
        {"init", [&] { SncSessionInit(nullptr); }, "->> SncSessionInit(&snc_hdl=(nil))\n", 3},
        {"done", [&] { SncSessionDone(&bogus_hdl); },
         line("->> SncSessionDone(&snc_hdl=%p)\n", static_cast<void*>(&bogus_hdl)), 3},
        {"set levels", [&] { SncSetQOP(h, 7, 9, 2); },
         line("->> SncSetQOP(snc_hdl=%p, min=min default, max=max default, qop=Integrity)\n", vh), 3},
        {"get levels", [&] { SncGetQOP(h, &min, &max, &use, &last); },
         line("->> SncGetQOP(snc_hdl=%p, &min=%p, &max=%p, &qop=%p, &last_in=%p)\n", vh,
              static_cast<void*>(&min), static_cast<void*>(&max), static_cast<void*>(&use),
              static_cast<void*>(&last)),
         3},
        {"protection", [&] { SncQueryProtection(h, 3); },
         line("->> SncQueryProtection(snc_hdl=%p, qop=Privacy)\n", vh), 3},
        {"acceptor", [&] { SncSessionAcceptor(h, 4000); },
         line("->> SncSessionAcceptor(snc_hdl=%p, buf_size_hint=4000)\n", vh), 3},
        {"accept from", [&] { SncSessionAcceptFrom(h, 0, "p:bob@SNC.TEST"); },
         line("->> SncSessionAcceptFrom(snc_hdl=%p, buf_size_hint=0,\n    from_name='p:bob@SNC.TEST')\n", vh),
         3},
        {"accept from no name", [&] { SncSessionAcceptFrom(h, 0, nullptr); },
         line("->> SncSessionAcceptFrom(snc_hdl=%p, buf_size_hint=0,\n    from_name='(Null)')\n", vh), 3},
        {"accept from key", [&] { SncSessionAcceptFromAK(h, 1, key, sizeof key); },
         line("->> SncSessionAcceptFromAK(snc_hdl=%p, buf_size_hint=1,\n    from_aclkey=%p "
              "from_aclkey_len=4)\n  'from_aclkey' (addr=%p, len=4) full hexdump\n",
              vh, static_cast<const void*>(key), static_cast<const void*>(key)),
         3},
        {"initiator", [&] { SncSessionInitiator(h, 1, 0, "p:bob@SNC.TEST"); },
         line("->> SncSessionInitiator(snc_hdl=%p, auth_type=1, buf_size_hint=0,\n     "
              "target='p:bob@SNC.TEST')\n",
              vh),
         3},
        {"initiator no target", [&] { SncSessionInitiator(h, 0, 2, nullptr); },
         line("->> SncSessionInitiator(snc_hdl=%p, auth_type=0, buf_size_hint=2,\n     target='(Null)')\n",
              vh),
         3},
        {"initiator by key", [&] { SncSessionInitiatorAK(h, 1, 5, key, sizeof key); },
         line("->> SncSessionInitiatorAK(snc_hdl=%p, buf_size_hint=5,\n     target=%p, target_len=4)\n", vh,
              static_cast<const void*>(key)),
         3},
        {"adapter name", [&] { SncGetAdapterName(nullptr, 2, name, sizeof name); },
         line("->> SncGetAdapterName(snc_hdl=(nil), slot=2, &name=%p, max_len=16)\n",
              static_cast<void*>(name)),
         3},
        {"peer adapter name", [&] { SncGetPeerAdapterName(h, name, sizeof name); },
         line("->> SncGetPeerAdapterName(snc_hdl=%p, &name=%p, max_len=16)\n", vh, static_cast<void*>(name)),
         3},
        {"output", [&] { SncProcessOutput(h, data, 4, &done, &out, &out_len); },
         line(
             "->> SncProcessOutput(snc_hdl=%p, ibuf=%p, ilen=4,\n          &idone=%p, &obuf=%p, &oused=%p)\n",
             vh, static_cast<const void*>(data), static_cast<void*>(&done), static_cast<void*>(&out),
             static_cast<void*>(&out_len)),
         2},
        {"input", [&] { SncProcessInput(h, data, 3, &out, &out_len, &back, &back_len); },
         line("->> SncProcessInput(snc_hdl=%p, ibuf=%p, ilen=3, &obuf=%p,\n          &olen=%p, &backbuf=%p, "
              "&backlen=%p)\n",
              vh, static_cast<const void*>(data), static_cast<void*>(&out), static_cast<void*>(&out_len),
              static_cast<void*>(&back), static_cast<void*>(&back_len)),
         2},
    };
    for (const Row& r : rows) {
        for (int level : {3, 2}) {
            SCOPED_TRACE(std::string(r.what) + " at level " + std::to_string(level));
            // A trace for each single call makes the negative check possible: at level 2 no other
            // call can have left an entry line in it.
            TraceFile trace(level);
            r.call();
            const std::string text = trace.Unstamped();
            if (level >= r.level) {
                EXPECT_NE(text.find(r.line), std::string::npos) << text;
            } else {
                EXPECT_EQ(text.find("->> "), std::string::npos) << text;
            }
        }
    }
    // Ending a session names it on a line of its own after the entry line.
    for (int level : {3, 2}) {
        SCOPED_TRACE(level);
        SNC_HDL made = nullptr;
        ASSERT_EQ(SncSessionInit(&made), 0);
        // The address is kept because it is needed after the session has ended. It is only printed
        // from then on, not followed.
        const void* was = made;
        // The trace starts after the session was made, so the entry line of SncSessionInit, which
        // also names a handle, cannot disturb the search at level 2.
        TraceFile trace(level);
        EXPECT_EQ(SncSessionDone(&made), 0);
        const std::string text = trace.Unstamped();
        if (level == 3) {
            EXPECT_NE(text.find(line("->> SncSessionDone(&snc_hdl=%p)\n     snc_hdl=%p\n",
                                     static_cast<void*>(&made), was)),
                      std::string::npos)
                << text;
        } else {
            EXPECT_EQ(text.find("snc_hdl="), std::string::npos) << text;
        }
    }
}

// The side calls refuse a missing or empty peer, an authentication type other
// than 0 or 1 and a negative size hint before any name is parsed: the session
// stays without a side, the refusal recorded on it under the call's name.
TEST_F(SncErrors, SideChoiceRefusals) {
    SNC_HDL h = &desc_;
    const unsigned char key[] = {0x00, 0x02, 0x04, 0x01};
    struct Row {
        const char* what;
        // The rows return the code, unlike those of the entry-line test, because here the refusal
        // itself is checked. Each row has one wrong argument and valid ones besides, so it cannot
        // be refused for another reason.
        std::function<int()> call;
        const char* function;
    } rows[] = {
        {"acceptor, negative hint", [&] { return SncSessionAcceptor(h, -1); }, "SncSessionAcceptor"},
        {"accept from, no name", [&] { return SncSessionAcceptFrom(h, 0, nullptr); }, "SncSessionAcceptFrom"},
        {"accept from, empty name", [&] { return SncSessionAcceptFrom(h, 0, ""); }, "SncSessionAcceptFrom"},
        {"accept from, negative hint", [&] { return SncSessionAcceptFrom(h, -1, "p:bob@SNC.TEST"); },
         "SncSessionAcceptFrom"},
        {"accept from key, no key", [&] { return SncSessionAcceptFromAK(h, 0, nullptr, 4); },
         "SncSessionAcceptFromAK"},
        {"accept from key, length 0", [&] { return SncSessionAcceptFromAK(h, 0, key, 0); },
         "SncSessionAcceptFromAK"},
        {"accept from key, negative hint", [&] { return SncSessionAcceptFromAK(h, -1, key, sizeof key); },
         "SncSessionAcceptFromAK"},
        {"initiator, no target", [&] { return SncSessionInitiator(h, 1, 0, nullptr); },
         "SncSessionInitiator"},
        {"initiator, empty target", [&] { return SncSessionInitiator(h, 1, 0, ""); }, "SncSessionInitiator"},
        {"initiator, type 2", [&] { return SncSessionInitiator(h, 2, 0, "p:bob@SNC.TEST"); },
         "SncSessionInitiator"},
        {"initiator, type -1", [&] { return SncSessionInitiator(h, -1, 0, "p:bob@SNC.TEST"); },
         "SncSessionInitiator"},
        {"initiator, negative hint", [&] { return SncSessionInitiator(h, 0, -1, "p:bob@SNC.TEST"); },
         "SncSessionInitiator"},
        {"initiator by key, no key", [&] { return SncSessionInitiatorAK(h, 1, 0, nullptr, 4); },
         "SncSessionInitiatorAK"},
        {"initiator by key, length 0", [&] { return SncSessionInitiatorAK(h, 1, 0, key, 0); },
         "SncSessionInitiatorAK"},
        {"initiator by key, type 2", [&] { return SncSessionInitiatorAK(h, 2, 0, key, sizeof key); },
         "SncSessionInitiatorAK"},
        {"initiator by key, type -1", [&] { return SncSessionInitiatorAK(h, -1, 0, key, sizeof key); },
         "SncSessionInitiatorAK"},
        {"initiator by key, negative hint", [&] { return SncSessionInitiatorAK(h, 0, -1, key, sizeof key); },
         "SncSessionInitiatorAK"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SncIFreeErrRecord(&desc_);
        desc_.err_count = 0;
        ErrClear();  // a -7 the thread still holds is not recorded again
        EXPECT_EQ(r.call(), SNCERR_FUNC_ARGS);
        // State, role and peer name must still be as SetUp left them. A call that chose its side
        // first and checked afterwards would return the same code and fail here.
        EXPECT_EQ(desc_.state, uint32_t(SNC_STATE_NONE));
        EXPECT_EQ(desc_.role, SNC_NO_ROLE);
        EXPECT_EQ(desc_.peer.printable_nt, 0u);
        ASSERT_NE(desc_.err, nullptr);
        EXPECT_EQ(desc_.err->code, SNCERR_FUNC_ARGS);
        // The record names the function the caller used, so a call that passes its work on to
        // another must not be recorded under that one's name.
        EXPECT_STREQ(desc_.err->function, r.function);
    }
}

TEST_F(SncErrors, BeforeStartAndWithoutSecurity) {
    SNC_ERROR_INFO info;
    // Security is taken away first and the start flag second, which shows the order of the checks:
    // with both missing the answer is SNCERR_INIT_FIRST and not SNCERR_NO_SEC.
    snc_sec_avail = false;
    EXPECT_EQ(SncErrorInformation(nullptr, -4, &info), SNCERR_NO_SEC);
    snc_initialized = false;
    EXPECT_EQ(SncErrorInformation(nullptr, -4, &info), SNCERR_INIT_FIRST);
    char buffer[8] = "keep";
    EXPECT_EQ(SncGetErrorText(&desc_, 0, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "keep");
}

TEST_F(SncErrors, ExitTraceShowsInputOnlyOnFailureAndRecords) {
    TraceFile trace(2);
    const char* out_value = "secret-out";
    // The descriptors come as triples of name, pointer and size_t in a variable argument list. The
    // casts are needed because a plain 0 would be passed as an int while a size_t is read.
    // SncTrcKinds packs one group of six bits for each triple, the first in the lowest bits.
    SncPApiTrace(&desc_, "SncSetMyName", SNCERR_INVALID_NAME,
                 SncTrcKinds(SNC_TRC_IN | SNC_TRC_TEXT, SNC_TRC_OUT | SNC_TRC_TEXT), "name", "p:", size_t(0),
                 "acl", out_value, size_t(0));
    std::string text = trace.TextWithoutThreadIds();
    EXPECT_NE(text.find("<<- ERROR: SncSetMyName()==SNCERR_INVALID_NAME\n"), std::string::npos) << text;
    EXPECT_NE(text.find("     in: name = \"p:\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret-out"), std::string::npos);
    // Recorded on the session and in the thread, with the first descriptor
    // as text detail.
    ASSERT_NE(desc_.err, nullptr);
    // The record comes from the exit trace itself, as nothing called SncPErrFunc before. That is
    // how a refusal reaches the session without the refusing code reporting it.
    EXPECT_STREQ(desc_.err->function, "SncSetMyName");
    EXPECT_STREQ(reinterpret_cast<const char*>(desc_.err->detail), "name=\"p:\"");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_RC)), "-18");

    // The thread already holds -18: plain prefix, the session record stays.
    trace.Clear();
    // With the count at 0 a new failure could be stored, so the old record stays only because the
    // thread already holds the same code.
    desc_.err_count = 0;
    SncPApiTrace(&desc_, "SncOther", SNCERR_INVALID_NAME, 0);
    EXPECT_NE(trace.TextWithoutThreadIds().find("<<- SncOther()==SNCERR_INVALID_NAME\n"), std::string::npos)
        << trace.TextWithoutThreadIds();
    EXPECT_STREQ(desc_.err->function, "SncSetMyName");

    // Success at level 2 shows outputs; pointers and numbers by their forms.
    trace.Clear();
    int dummy = 0;
    // For a text, a length other than 0 limits what is shown, so 3 leaves "sec" of the value. For
    // a number the length field is the number itself and the pointer may be null, which gives 35
    // in decimal.
    SncPApiTrace(&desc_, "SncGet", 0,
                 SncTrcKinds(SNC_TRC_OUT | SNC_TRC_TEXT, SNC_TRC_IN | SNC_TRC_PTR, SNC_TRC_OUT | SNC_TRC_NUM),
                 "acl", out_value, size_t(3), "hdl", static_cast<const void*>(&dummy), size_t(0), "len",
                 static_cast<const void*>(nullptr), size_t(35));
    text = trace.Unstamped();
    EXPECT_NE(text.find("<<- SncGet()==VUN_O_K\n    out: acl = \"sec\"\n"), std::string::npos) << text;
    char expected[64];
    std::snprintf(expected, sizeof expected, "     in: &hdl = %p\n", static_cast<void*>(&dummy));
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_NE(text.find("    out: len = 35\n"), std::string::npos) << text;

    // Each descriptor is read by its own group of kinds: text alone, one
    // hidden (binary), text again.
    trace.Clear();
    SncPApiTrace(&desc_, "SncKinds", 0, SncTrcKinds(SNC_TRC_TEXT, SNC_TRC_HIDE, SNC_TRC_TEXT), "a", "1",
                 size_t(0), "h", "hidden", size_t(6), "c", "3", size_t(0));
    text = trace.Unstamped();
    EXPECT_NE(text.find("<<- SncKinds()==VUN_O_K\n         a = \"1\"\n         c = \"3\"\n"),
              std::string::npos)
        << text;

    // Three groups of kinds at most: bits above them name no descriptor.
    trace.Clear();
    // The fourth element is filled on purpose, so that a loop running on while kind bits are left
    // would find a text to show. Three groups of six bits end at bit 17, and the extra kind sits
    // at bit 18, where a fourth group would start.
    SNC_TRC_ARG four[4] = {{"a", "1", 0}, {}, {}, {"d", "fourth", 0}};
    SncIApiTrace(&desc_, "SncKinds", 0, SncTrcKinds(SNC_TRC_TEXT) | SNC_TRC_TEXT << 18, four);
    text = trace.Unstamped();
    EXPECT_NE(text.find("<<- SncKinds()==VUN_O_K\n         a = \"1\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("fourth"), std::string::npos) << text;
    // So does the reader of the argument list: it takes no fourth triple
    // (room for three; the sanitizer build sees a fourth written past it).
    trace.Clear();
    SncPApiTrace(&desc_, "SncKinds", 0, SncTrcKinds(SNC_TRC_TEXT) | SNC_TRC_TEXT << 18, "a", "1", size_t(0),
                 "d", "fourth", size_t(0));
    text = trace.Unstamped();
    EXPECT_NE(text.find("<<- SncKinds()==VUN_O_K\n         a = \"1\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("fourth"), std::string::npos) << text;
}

// Takes the place of the name function of a transport. Only code 7 gets the name that the test
// looks for, so finding it shows that transport_code was handed over and not another value.
const char* TransportName(uint32_t code) { return code == 7 ? "NIEHOST_UNKNOWN" : "NIEINTERN"; }

// Each kind of descriptor in the exit line and as the recorded detail, the
// labels, the transport's own text for an NI failure, and the hex dump's cut.
TEST_F(SncErrors, ExitTraceDescriptorKinds) {
    static int target = 0;
    static const unsigned char blob[1100] = {1, 2, 3};
    static unsigned char last_shown[1100] = {};
    // Byte 1023 is the last one inside the limit of 1024. Its value must end the line at 0x003f0,
    // and no line at 0x00400 may follow.
    last_shown[1023] = 0xab;
    // At 1001 characters the text is one over the limit, so the full text must be missing from the
    // trace while its first 1000 characters appear between the quotes.
    static const std::string long_text(1001, 't');
    char address[64];
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(&target));
    struct Row {
        const char* what;
        int level;
        int code;
        int kinds;
        // The meaning of the three fields follows the kind. A number takes its format from the
        // pointer and its value from the length: "%lx" with 255 prints "ff". An address has no use
        // for the length, and a text reads a length of 0 as "up to the terminator".
        SNC_TRC_ARG arg;
        bool transport;
        std::vector<std::string> shown;
        std::vector<std::string> not_shown;
        std::string detail;  // the session record's text detail; empty: none or binary
        size_t binary = 0;   // the length of a binary detail, 0 for none
    } rows[] = {
        {"address first",
         2,
         SNCERR_FUNC_ARGS,
         SncTrcKinds(SNC_TRC_IN | SNC_TRC_PTR),
         {"hdl", &target, 0},
         false,
         {"<<- ERROR: SncCall()==SNCERR_FUNC_ARGS\n", std::string("     in: &hdl = ") + address + "\n"},
         {},
         std::string("hdl=\"address = ") + address + "\""},
        {"number in its own format",
         2,
         SNCERR_FUNC_ARGS,
         SncTrcKinds(SNC_TRC_IN | SNC_TRC_NUM),
         {"count", "%lx", 255},
         false,
         {"     in: count = ff\n"},
         {},
         "count=\"ff\""},
        // A number's text holds 128 characters, here the first 128 of 130 zeros.
        {"number cut at 128 characters",
         2,
         SNCERR_FUNC_ARGS,
         SncTrcKinds(SNC_TRC_IN | SNC_TRC_NUM),
         {"count", "%0130lu", 5},
         false,
         {"     in: count = " + std::string(128, '0') + "\n"},
         {},
         "count=\"" + std::string(128, '0') + "\""},
        {"hidden, yet the detail",
         2,
         SNCERR_INVALID_NAME,
         SncTrcKinds(SNC_TRC_IN | SNC_TRC_TEXT | SNC_TRC_HIDE),
         {"name", "p:quiet", 0},
         false,
         {"<<- ERROR: SncCall()==SNCERR_INVALID_NAME\n"},
         {"quiet"},
         "name=\"p:quiet\""},
        // No bytes give no detail: the bytes after them are not the caller's.
        {"binary of length 0",
         2,
         SNCERR_FUNC_ARGS,
         SncTrcKinds(SNC_TRC_IN),
         {"key", "ABC", 0},
         false,
         {"<<- ERROR: SncCall()==SNCERR_FUNC_ARGS\n", "'key' (addr=", "len=0) no hexdump\n"},
         {"ABC"},
         "",
         0},
        {"binary first, dump cut below level 4",
         2,
         SNCERR_FUNC_ARGS,
         SncTrcKinds(SNC_TRC_IN),
         {"blob", blob, sizeof blob},
         false,
         {"'blob'", "  0x00000  01020300"},
         {"0x00400"},
         "",
         sizeof blob},
        {"binary cut at 1024 bytes at level 3",
         3,
         SNCERR_FUNC_ARGS,
         SncTrcKinds(SNC_TRC_IN),
         {"blob", last_shown, sizeof last_shown},
         false,
         {"head-only hexdump", "  0x003f0  00000000 00000000 00000000 000000ab "},
         {"0x00400"},
         "",
         sizeof last_shown},
        {"failure at level 1",
         1,
         SNCERR_FUNC_ARGS,
         SncTrcKinds(SNC_TRC_IN | SNC_TRC_TEXT),
         {"name", "p:one", 0},
         false,
         {"<<- ERROR: SncCall()==SNCERR_FUNC_ARGS\n     in: name = \"p:one\"\n"},
         {},
         "name=\"p:one\""},
        {"binary dumped whole from level 4",
         4,
         SNCERR_FUNC_ARGS,
         SncTrcKinds(SNC_TRC_IN),
         {"blob", blob, sizeof blob},
         false,
         {"  0x00440  "},
         {},
         "",
         sizeof blob},
        {"input and output at once",
         2,
         0,
         SncTrcKinds(SNC_TRC_IN | SNC_TRC_OUT | SNC_TRC_TEXT),
         {"both", "v", 0},
         false,
         {"<<- SncCall()==VUN_O_K\n         both = \"v\"\n"},
         {},
         ""},
        {"neither input nor output",
         2,
         0,
         SncTrcKinds(SNC_TRC_TEXT),
         {"none", "v", 0},
         false,
         {"         none = \"v\"\n"},
         {},
         ""},
        // At most 1000 characters of a text, and the closing quote after them.
        {"text cut at 1000 characters",
         2,
         0,
         SncTrcKinds(SNC_TRC_IN | SNC_TRC_TEXT),
         {"long", long_text.c_str(), 0},
         false,
         {"     in: long = \"" + std::string(1000, 't') + "\"\n"},
         {std::string(1001, 't')},
         ""},
        {"text without value",
         2,
         0,
         SncTrcKinds(SNC_TRC_IN | SNC_TRC_TEXT),
         {"gone", nullptr, 0},
         false,
         {"<<- SncCall()==VUN_O_K\n"},
         {"gone"},
         ""},
        {"transport text for an NI failure",
         2,
         SNCERR_NI,
         0,
         {},
         true,
         {"<<- ERROR: SncCall()==NIEHOST_UNKNOWN\n"},
         {"SNCERR_NI"},
         ""},
        {"NI failure without a transport",
         2,
         SNCERR_NI,
         0,
         {},
         false,
         {"<<- ERROR: SncCall()==SNCERR_NI\n"},
         {},
         ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TraceFile trace(r.level);
        // All three parts of the error state are reset: the record, the count and the thread's own
        // code. Several rows fail with the same code, and without the last step the later ones
        // would be neither recorded nor shown with "ERROR: ".
        SncIFreeErrRecord(&desc_);
        desc_.err_count = 0;
        ErrClear();
        desc_.transport_err_name = r.transport ? &TransportName : nullptr;
        desc_.transport_code = 7;
        // The remaining two descriptors are zeroed, and the kinds of the rows have no bits for
        // them, so they are not shown.
        SNC_TRC_ARG args[3] = {r.arg};
        SncIApiTrace(&desc_, "SncCall", r.code, r.kinds, args);
        desc_.transport_err_name = nullptr;
        const std::string text = trace.Unstamped();
        for (const std::string& s : r.shown) EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
        for (const std::string& s : r.not_shown)
            EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
        // Success leaves no record, even if its descriptors were traced, so the checks of the
        // detail apply to failures only.
        if (r.code == 0) {
            EXPECT_EQ(desc_.err, nullptr);
            continue;
        }
        ASSERT_NE(desc_.err, nullptr);
        // The transport's text also becomes the message of the record, so it can be read after the
        // trace is gone. Without a transport function the message stays empty.
        EXPECT_STREQ(desc_.err->message, r.transport ? "NIEHOST_UNKNOWN" : "");
        if (!r.detail.empty()) {
            EXPECT_TRUE(desc_.err->detail_is_text);
            EXPECT_EQ(reinterpret_cast<const char*>(desc_.err->detail), r.detail);
        } else {
            EXPECT_FALSE(desc_.err->detail_is_text);
            // The record keeps the full length of 1100 even where the dump was cut to 1024 bytes.
            EXPECT_EQ(desc_.err->detail_len, r.binary);
        }
    }
}

// The error-text call's own refusals reach only its exit line, in their
// order, and leave the session's record and per-call state alone.
TEST_F(SncErrors, ErrorTextRefusals) {
    TraceFile trace(2);
    SNC_HDL_DESC bogus{};
    char buffer[8] = "keep";
    // The rows follow the order of the checks. Where two things are wrong the earlier check has to
    // answer: the rows without a usable buffer also have a bad handle and still expect
    // SNCERR_FUNC_ARGS.
    struct Row {
        const char* what;
        bool initialized, secure;
        SNC_HDL handle;
        char* buffer;
        unsigned int size;
        const char* code;
    } rows[] = {
        {"not started", false, false, nullptr, nullptr, 0, "SNCERR_INIT_FIRST"},
        {"no security", true, false, nullptr, nullptr, 0, "SNCERR_NO_SEC"},
        {"no buffer", true, true, &bogus, nullptr, 8, "SNCERR_FUNC_ARGS"},
        {"length 0", true, true, &bogus, buffer, 0, "SNCERR_FUNC_ARGS"},
        {"null handle", true, true, nullptr, buffer, 8, "SNCERR_BAD_SNC_HDL"},
        {"bad handle", true, true, &bogus, buffer, 8, "SNCERR_BAD_SNC_HDL"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        snc_initialized = r.initialized;
        snc_sec_avail = r.secure;
        trace.Clear();
        // Two pairs of rows expect the same code. The search starts at the function name and would
        // accept the line with or without "ERROR: ", but a clean thread record keeps the rows
        // independent of their order.
        ErrClear();
        EXPECT_EQ(SncGetErrorText(r.handle, 0, r.buffer, r.size), 0);
        EXPECT_NE(trace.TextWithoutThreadIds().find(std::string("SncGetErrorText()==") + r.code + "\n"),
                  std::string::npos)
            << trace.TextWithoutThreadIds();
        EXPECT_STREQ(buffer, "keep");
    }
    // Below level 2 a refusal still reaches its exit line, at level 1.
    {
        TraceFile quiet(1);
        EXPECT_EQ(SncGetErrorText(&desc_, 0, nullptr, 8), 0);
        EXPECT_NE(quiet.TextWithoutThreadIds().find("<<- ERROR: SncGetErrorText()==SNCERR_FUNC_ARGS\n"),
                  std::string::npos)
            << quiet.TextWithoutThreadIds();
    }
    // A good call keeps the previous call's error state.
    snc_initialized = true;
    snc_sec_avail = true;
    // These values stand for a failure of an earlier call. A frame call would set them to 0, as
    // FrameFormsHandlesAndReset shows, but a reader of the last error must not wipe out what it is
    // asked about.
    desc_.err_count = 3;
    desc_.last_major = 7;
    EXPECT_EQ(SncGetErrorText(&desc_, 0, buffer, sizeof buffer), 0);
    EXPECT_EQ(desc_.err_count, 3);
    EXPECT_EQ(desc_.last_major, 7u);
}

TEST_F(SncErrors, LevelZeroFailureWritesNothingButRecords) {
    TraceFile trace(0);
    // The null pointer means that the number has no format of its own, and the length field
    // carries the number 0. It is recorded as the text "0" and not left out as missing.
    SncPApiTrace(&desc_, "SncCall", SNCERR_FUNC_ARGS, SncTrcKinds(SNC_TRC_IN | SNC_TRC_NUM), "len", nullptr,
                 size_t(0));
    EXPECT_EQ(trace.TextWithoutThreadIds(), "");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_RC)), "-7");
    ASSERT_NE(desc_.err, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(desc_.err->detail), "len=\"0\"");
    // A failing call of the frame records at level 0 too.
    SncIFreeErrRecord(&desc_);
    desc_.err_count = 0;
    // The work returns a code without reporting anything itself, so the record checked below can
    // only come from the frame's exit path.
    EXPECT_EQ(SncIFrame("SncWork", SncAvail::A, &desc_, false,
                        [](SNC_HDL_DESC*, SNC_CALL_OUT*) { return int(SNCERR_TRY_LATER); }),
              SNCERR_TRY_LATER);
    EXPECT_EQ(trace.TextWithoutThreadIds(), "");
    ASSERT_NE(desc_.err, nullptr);
    EXPECT_EQ(desc_.err->code, SNCERR_TRY_LATER);
    EXPECT_STREQ(desc_.err->function, "SncWork");
    // So does a session call refused without a session.
    ErrClear();
    EXPECT_EQ(SncSessionInit(nullptr), SNCERR_FUNC_ARGS);
    EXPECT_EQ(trace.TextWithoutThreadIds(), "");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_RC)), "-7");
    // Success at level 1: not even the recorder runs.
    SncIFreeErrRecord(&desc_);
    // The level is set directly, so the trace file opened above stays in use and its emptiness
    // also covers the steps before.
    ct_level = 1;
    SncPApiTrace(&desc_, "SncCall", 0, 0);
    EXPECT_EQ(trace.TextWithoutThreadIds(), "");
    EXPECT_EQ(desc_.err, nullptr);
}

// SncIFrame checks availability, finds the session, resets its error state for the call, runs the
// work and writes the exit line. The work runs only when the earlier steps succeed, which the
// counter follows through the test.
TEST_F(SncErrors, FrameFormsHandlesAndReset) {
    TraceFile trace(2);
    // Values other than 0 are needed before the first call, since only then do the checks inside
    // the work show that the frame reset them.
    desc_.err_count = 3;
    desc_.last_major = 7;
    desc_.transport_code = 9;
    int calls = 0;
    auto work = [&](SNC_HDL_DESC* d, SNC_CALL_OUT* out) {
        ++calls;
        EXPECT_EQ(d, &desc_);
        EXPECT_EQ(d->err_count, 0);
        EXPECT_EQ(d->last_major, 0u);
        EXPECT_EQ(d->transport_code, 0u);
        // The work hands its descriptors to the frame through this structure; the frame prints
        // them after the work has returned. What they point at must therefore outlive the work, as
        // the literals here do.
        out->kinds = SncTrcKinds(SNC_TRC_IN | SNC_TRC_TEXT);
        out->args[0] = SNC_TRC_ARG{"what", "it", 0};
        return 0;
    };
    // The fourth argument decides about a null handle: with true it means the default session, and
    // the work receives &desc_. With false, as further down, it is answered with
    // SNCERR_BAD_SNC_HDL.
    EXPECT_EQ(SncIFrame("SncWork", SncAvail::A, nullptr, true, work), 0);
    EXPECT_EQ(SncIFrame("SncWork", SncAvail::A, &desc_, false, work), 0);
    EXPECT_EQ(calls, 2);
    EXPECT_NE(trace.Unstamped().find("<<- SncWork()==VUN_O_K\n     in: what = \"it\"\n"), std::string::npos);

    // A bad handle reaches the exit trace, naming no session.
    trace.Clear();
    SNC_HDL_DESC bogus{};
    EXPECT_EQ(SncIFrame("SncWork", SncAvail::A, &bogus, false, work), SNCERR_BAD_SNC_HDL);
    EXPECT_NE(trace.TextWithoutThreadIds().find("<<- ERROR: SncWork()==SNCERR_BAD_SNC_HDL\n"),
              std::string::npos);
    EXPECT_EQ(SncIFrame("SncWork", SncAvail::A, nullptr, false, work), SNCERR_BAD_SNC_HDL);
    EXPECT_EQ(calls, 2);

    // Form A answers at once without exit line; form C reaches it.
    snc_sec_avail = false;
    trace.Clear();
    EXPECT_EQ(SncIFrame("SncWork", SncAvail::A, &desc_, false, work), SNCERR_NO_SEC);
    EXPECT_EQ(trace.TextWithoutThreadIds(), "");
    EXPECT_EQ(SncIFrame("SncWork", SncAvail::C, &desc_, false, work), SNCERR_NO_SEC);
    EXPECT_NE(trace.TextWithoutThreadIds().find("SncWork()==SNCERR_NO_SEC"), std::string::npos);
    // Form B runs without security.
    EXPECT_EQ(SncIFrame("SncWork", SncAvail::B, &desc_, false, work), 0);
    snc_initialized = false;
    EXPECT_EQ(SncIFrame("SncWork", SncAvail::B, &desc_, false, work), SNCERR_INIT_FIRST);
    // Two calls came before and only the form B call was added. None of the refused calls reached
    // the work.
    EXPECT_EQ(calls, 3);
}

TEST_F(SncErrors, CallsWithoutASessionLeaveTheDefaultOneAlone) {
    TraceFile trace(2);
    // An unusual count serves as a mark: a call that wrongly fell back to the default session
    // would reset it or add to it.
    desc_.err_count = 5;
    EXPECT_EQ(SncSessionInit(nullptr), SNCERR_FUNC_ARGS);
    EXPECT_EQ(desc_.err_count, 5);
    EXPECT_EQ(desc_.err, nullptr);
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_RC)), "-7");
    // Without security the protection query answers 0 and names why in its
    // exit line.
    EXPECT_EQ(SncQueryProtection(nullptr, 1), 1);
    snc_sec_avail = false;
    EXPECT_EQ(SncQueryProtection(nullptr, 1), 0);
    snc_initialized = false;
    EXPECT_EQ(SncQueryProtection(nullptr, 1), 0);
    std::string text = trace.TextWithoutThreadIds();
    EXPECT_NE(text.find("<<- ERROR: SncSessionInit()==SNCERR_FUNC_ARGS\n"), std::string::npos) << text;
    EXPECT_NE(text.find("<<- SncQueryProtection()==VUN_O_K\n"), std::string::npos) << text;
    EXPECT_NE(text.find("<<- ERROR: SncQueryProtection()==SNCERR_NO_SEC\n"), std::string::npos) << text;
    // The line end belongs to the search: it tells SNCERR_INIT, which this call reports before the
    // start, from SNCERR_INIT_FIRST, which the other calls return.
    EXPECT_NE(text.find("<<- ERROR: SncQueryProtection()==SNCERR_INIT\n"), std::string::npos) << text;
}

// Calls that fill a caller's buffer or pointer look at it before the handle,
// but for the identity and the peer's names, which look at the handle first;
// the refusal is traced and recorded like any other, on the session when
// there is one.
TEST_F(SncErrors, ResultChecksAndTheHandleInEachCallsOrder) {
    TraceFile trace(2);
    SNC_HDL_DESC bogus{};
    char buf[8] = "x";
    const char* text = nullptr;
    const unsigned char* key = nullptr;
    unsigned char bytes[8];
    size_t got = 0;
    // The row says what comes back, which exit line is written, whether desc_ gets a record and
    // what is left in buf. An "x" means that the buffer was not touched, an empty text that the
    // call cleared it before it failed. So the last field also shows how far the call came.
    struct Row {
        const char* what;
        std::function<int()> call;
        int rc;
        const char* line;
        bool on_session;
        const char* left;
    } rows[] = {
        {"peer, no buffer, bad handle", [&] { return SncGetPeerAdapterName(&bogus, nullptr, 8); },
         SNCERR_FUNC_ARGS, "SncGetPeerAdapterName()==SNCERR_FUNC_ARGS\n", false, "x"},
        {"peer, length 0", [&] { return SncGetPeerAdapterName(&desc_, buf, 0); }, SNCERR_FUNC_ARGS,
         "SncGetPeerAdapterName()==SNCERR_FUNC_ARGS\n", true, "x"},
        {"peer, bad handle", [&] { return SncGetPeerAdapterName(&bogus, buf, sizeof buf); },
         SNCERR_BAD_SNC_HDL, "SncGetPeerAdapterName()==SNCERR_BAD_SNC_HDL\n", false, ""},
        {"own, no buffer, bad handle", [&] { return SncGetAdapterName(&bogus, 0, nullptr, 8); },
         SNCERR_FUNC_ARGS, "SncGetAdapterName()==SNCERR_FUNC_ARGS\n", false, "x"},
        {"own, length 0", [&] { return SncGetAdapterName(&desc_, 0, buf, 0); }, SNCERR_FUNC_ARGS,
         "SncGetAdapterName()==SNCERR_FUNC_ARGS\n", true, "x"},
        {"own, length 0, default", [&] { return SncGetAdapterName(nullptr, 7, buf, 0); }, SNCERR_FUNC_ARGS,
         "SncGetAdapterName()==SNCERR_FUNC_ARGS\n", true, "x"},
        {"own, bad handle", [&] { return SncGetAdapterName(&bogus, 0, buf, sizeof buf); }, SNCERR_BAD_SNC_HDL,
         "SncGetAdapterName()==SNCERR_BAD_SNC_HDL\n", false, ""},
        {"done, no pointer", [&] { return SncSessionDone(nullptr); }, SNCERR_FUNC_ARGS,
         "SncSessionDone()==SNCERR_FUNC_ARGS\n", false, "x"},
        {"my name, no pointer, bad handle", [&] { return SncGetMyName(&bogus, nullptr); }, SNCERR_FUNC_ARGS,
         "SncGetMyName()==SNCERR_FUNC_ARGS\n", false, "x"},
        {"my name, length 0, bad handle", [&] { return SncGetMyName_r(&bogus, buf, 0); }, SNCERR_FUNC_ARGS,
         "SncGetMyName()==SNCERR_FUNC_ARGS\n", false, "x"},
        {"my name, bad handle", [&] { return SncGetMyName_r(&bogus, buf, sizeof buf); }, SNCERR_BAD_SNC_HDL,
         "SncGetMyName()==SNCERR_BAD_SNC_HDL\n", false, ""},
        {"my key, no length pointer", [&] { return SncGetMyAclKey(&desc_, &key, nullptr); }, SNCERR_FUNC_ARGS,
         "SncGetMyAclKey()==SNCERR_FUNC_ARGS\n", true, "x"},
        {"my key, length 0, bad handle", [&] { return SncGetMyAclKey_r(&bogus, bytes, 0, &got); },
         SNCERR_FUNC_ARGS, "SncGetMyAclKey()==SNCERR_FUNC_ARGS\n", false, "x"},
        {"my key, no length, default", [&] { return SncGetMyAclKey_r(nullptr, bytes, 8, nullptr); },
         SNCERR_FUNC_ARGS, "SncGetMyAclKey()==SNCERR_FUNC_ARGS\n", true, "x"},
        {"key to name, no pointer", [&] { return SncAclKeyToName(bytes, 4, nullptr); }, SNCERR_FUNC_ARGS,
         "SncAclKeyToName()==SNCERR_FUNC_ARGS\n", true, "x"},
        {"name to key, no name", [&] { return SncNameToAclKey(nullptr, &key, nullptr); }, SNCERR_FUNC_ARGS,
         "SncNameToAclKey()==SNCERR_FUNC_ARGS\n", false, "x"},
        {"name to key, no pointers", [&] { return SncNameToAclKey("p:bob", nullptr, nullptr); },
         SNCERR_FUNC_ARGS, "SncNameToAclKey()==SNCERR_FUNC_ARGS\n     in: name    = \"p:bob\"\n", true, "x"},
        {"key to name, no key", [&] { return SncAclKeyToName_r(nullptr, 4, buf, sizeof buf); },
         SNCERR_FUNC_ARGS, "SncAclKeyToName()==SNCERR_FUNC_ARGS\n", true, ""},
        {"key to name, no buffer", [&] { return SncAclKeyToName_r(bytes, 4, nullptr, 8); }, SNCERR_FUNC_ARGS,
         "SncAclKeyToName()==SNCERR_FUNC_ARGS\n", true, "x"},
        // The handle first.
        {"identity, no buffer", [&] { return SncGetIdentity(&desc_, nullptr, 8, 1, 0, nullptr); },
         SNCERR_FUNC_ARGS, "SncGetIdentity()==SNCERR_FUNC_ARGS\n", true, "x"},
        {"identity, length 0", [&] { return SncGetIdentity(&desc_, buf, 0, 1, 0, nullptr); },
         SNCERR_FUNC_ARGS, "SncGetIdentity()==SNCERR_FUNC_ARGS\n", true, "x"},
        {"identity, role 3", [&] { return SncGetIdentity(&desc_, buf, sizeof buf, 3, 0, nullptr); },
         SNCERR_FUNC_ARGS, "SncGetIdentity()==SNCERR_FUNC_ARGS\n", true, ""},
        {"identity, no buffer, bad handle", [&] { return SncGetIdentity(&bogus, nullptr, 0, 1, 0, nullptr); },
         SNCERR_BAD_SNC_HDL, "SncGetIdentity()==SNCERR_BAD_SNC_HDL\n", false, "x"},
        {"peer name, null handle", [&] { return SncGetPeerName(nullptr, &text); }, SNCERR_BAD_SNC_HDL,
         "SncGetPeerName()==SNCERR_BAD_SNC_HDL\n", false, "x"},
        {"peer key, no length pointer", [&] { return SncGetPeerAclKey(&desc_, &key, nullptr); },
         SNCERR_FUNC_ARGS, "SncGetPeerAclKey()==SNCERR_FUNC_ARGS\n", true, "x"},
        {"peer key, no pointers, bad handle", [&] { return SncGetPeerAclKey(&bogus, nullptr, nullptr); },
         SNCERR_BAD_SNC_HDL, "SncGetPeerAclKey()==SNCERR_BAD_SNC_HDL\n", false, "x"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SncIFreeErrRecord(&desc_);
        // A count other than 0 stands for failures left by an earlier call. The rows that expect a
        // record on the session expect it in spite of this count.
        desc_.err_count = 4;
        ErrClear();
        trace.Clear();
        std::strcpy(buf, "x");
        EXPECT_EQ(r.call(), r.rc);
        // The writer may put a time stamp between an exit line and its input.
        EXPECT_NE(trace.Unstamped().find(std::string("<<- ERROR: ") + r.line), std::string::npos)
            << trace.TextWithoutThreadIds();
        EXPECT_STREQ(buf, r.left);
        EXPECT_EQ(A(ErrGetFld(ERR_FLD_RC)), std::to_string(r.rc));
        // Works in both directions: a refusal without a valid session must leave desc_ without a
        // record, and one on desc_ or on the default session must leave one.
        ASSERT_EQ(desc_.err != nullptr, r.on_session);
        if (r.on_session) {
            EXPECT_EQ(desc_.err->code, r.rc);
        }
    }
    // Without security the availability check answers first, untraced.
    snc_sec_avail = false;
    trace.Clear();
    // The buffer is missing here too, which would give SNCERR_FUNC_ARGS with security present. The
    // other code shows that availability is looked at before the arguments.
    EXPECT_EQ(SncGetPeerAdapterName(&desc_, nullptr, 0), SNCERR_NO_SEC);
    EXPECT_EQ(trace.TextWithoutThreadIds(), "");
    EXPECT_EQ(SncGetMyName(&desc_, &text), SNCERR_NO_SEC);
    EXPECT_EQ(SncNameToAclKey(nullptr, &key, nullptr), SNCERR_NO_SEC);
    EXPECT_EQ(trace.TextWithoutThreadIds(), "");
    // The data calls pass their input through unchanged, the output sent as is.
    desc_.transport = 1;
    desc_.state = SNC_STATE_ESTABLISHED;
    char data[] = "four";
    unsigned char done = 0;
    void* out = nullptr;
    // The second buffer and its length start with other values, so the null and 0 checked after
    // the input call must have been written by it.
    void* back = &desc_;
    int out_len = 0;
    int back_len = 7;
    EXPECT_EQ(SncProcessOutput(&desc_, data, 4, &done, &out, &out_len), 0);
    EXPECT_EQ(done, 1);
    // The very pointer passed in comes back, so there is no copy and the output is valid only as
    // long as the caller's data.
    EXPECT_EQ(out, data);
    EXPECT_EQ(out_len, 4);
    out = nullptr;
    EXPECT_EQ(SncProcessInput(&desc_, data, 4, &out, &out_len, &back, &back_len), 0);
    EXPECT_EQ(out, data);
    EXPECT_EQ(out_len, 4);
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(back_len, 0);
    trace.Clear();
    // Before the start even a missing handle pointer is answered -23.
    snc_initialized = false;
    // The missing pointer gave SNCERR_FUNC_ARGS in the table above. Before the start the state
    // check answers first, and no exit line is written.
    EXPECT_EQ(SncSessionDone(nullptr), SNCERR_INIT_FIRST);
    EXPECT_EQ(SncGetPeerAdapterName(&desc_, nullptr, 0), SNCERR_INIT_FIRST);
    EXPECT_EQ(SncGetAdapterName(&desc_, 0, nullptr, 0), SNCERR_INIT_FIRST);
    EXPECT_EQ(trace.TextWithoutThreadIds(), "");
}

// The two adapter-name calls by state, role and slot: which code when no text
// is there, and the copy rule (cut to the buffer, -22) when one is.
TEST_F(SncErrors, AdapterNamesByStateRoleAndSlot) {
    // The text has 60 characters with its line end, so it fits the 64 bytes that most rows offer.
    // It is the answer of SncGetAdapterName when there is no security, whatever slot or handle is
    // given.
    constexpr char kNoLibrary[] = "Internal Dummy SNC-Adapter -- no GSS-API library installed.\n";
    // The size counts the terminator. "peer kit" has 8 characters and fits 9 bytes; in 8 bytes it
    // is cut to "peer ki" and the code is SNCERR_BUFFER_TOO_SMALL. The idx field is the session's
    // own adapter slot, with 0xFFFF for one not yet decided, while slot counts only without a
    // handle.
    struct Row {
        const char* what;
        bool peer;  // SncGetPeerAdapterName, else SncGetAdapterName
        bool secure;
        bool by_handle;
        unsigned int slot;
        int32_t role;
        uint32_t state;
        uint32_t idx;
        const char* peer_text;
        size_t size;
        int rc;
        const char* text;
    } rows[] = {
        {"peer, NONE", true, true, true, 0, SNC_NO_ROLE, SNC_STATE_NONE, 0, "", 64, SNCERR_NOT_AVAIL, ""},
        {"peer, UNDECIDED", true, true, true, 0, SNC_NO_ROLE, SNC_STATE_UNDECIDED, 0, "", 64,
         SNCERR_TRY_LATER, ""},
        {"peer, ACC_REFR", true, true, true, 0, SNC_ACCEPT, SNC_STATE_ACC_REFR, 0, "", 64, SNCERR_TRY_LATER,
         ""},
        {"peer, ESTABLISHED", true, true, true, 0, SNC_INITIATE, SNC_STATE_ESTABLISHED, 0, "", 64,
         SNCERR_INTERNAL, ""},
        {"peer, SHUTDOWN", true, true, true, 0, SNC_INITIATE, SNC_STATE_SHUTDOWN, 0, "", 64, SNCERR_NOT_AVAIL,
         ""},
        {"peer, ERROR", true, true, true, 0, SNC_INITIATE, SNC_STATE_ERROR, 0, "", 64, SNCERR_NOT_AVAIL, ""},
        {"peer text in any state", true, true, true, 0, SNC_NO_ROLE, SNC_STATE_ERROR, 0, "peer kit", 64, 0,
         "peer kit"},
        {"peer text and terminator fit", true, true, true, 0, SNC_ACCEPT, SNC_STATE_ESTABLISHED, 0,
         "peer kit", 9, 0, "peer kit"},
        {"peer text one byte too long", true, true, true, 0, SNC_ACCEPT, SNC_STATE_ESTABLISHED, 0, "peer kit",
         8, SNCERR_BUFFER_TOO_SMALL, "peer ki"},
        {"own, acceptor before the peer's text", false, true, true, 0, SNC_ACCEPT, SNC_STATE_ACCEPTING, 0, "",
         64, SNCERR_TRY_LATER, ""},
        {"own, acceptor established without it", false, true, true, 0, SNC_ACCEPT, SNC_STATE_ESTABLISHED, 0,
         "", 64, SNCERR_NOT_AVAIL, ""},
        {"own, acceptor shut down without it", false, true, true, 0, SNC_ACCEPT, SNC_STATE_SHUTDOWN, 0, "",
         64, SNCERR_NOT_AVAIL, ""},
        {"own, acceptor with the peer's text", false, true, true, 0, SNC_ACCEPT, SNC_STATE_ESTABLISHED, 0,
         "peer kit", 64, 0, "test adapter"},
        {"own, initiator", false, true, true, 3, SNC_INITIATE, SNC_STATE_INITIATING, 0, "", 64, 0,
         "test adapter"},
        {"own, undecided slot", false, true, true, 0, SNC_NO_ROLE, SNC_STATE_NONE, 0xFFFF, "", 64,
         SNCERR_TRY_LATER, ""},
        {"own, by slot", false, true, false, 0, SNC_NO_ROLE, SNC_STATE_NONE, 0, "", 64, 0, "test adapter"},
        {"own, by slot, text and terminator fit", false, true, false, 0, SNC_NO_ROLE, SNC_STATE_NONE, 0, "",
         13, 0, "test adapter"},
        {"own, by slot, one byte short", false, true, false, 0, SNC_NO_ROLE, SNC_STATE_NONE, 0, "", 12,
         SNCERR_BUFFER_TOO_SMALL, "test adapte"},
        {"own, empty slot", false, true, false, 1, SNC_NO_ROLE, SNC_STATE_NONE, 0, "", 64, SNCERR_NOT_AVAIL,
         ""},
        {"own, last slot", false, true, false, 3, SNC_NO_ROLE, SNC_STATE_NONE, 0, "", 64, SNCERR_NOT_AVAIL,
         ""},
        {"own, slot 4", false, true, false, 4, SNC_NO_ROLE, SNC_STATE_NONE, 0, "", 64, SNCERR_NOT_AVAIL, ""},
        {"own, no security, by slot", false, false, false, 9, SNC_NO_ROLE, SNC_STATE_NONE, 0, "", 64, 0,
         kNoLibrary},
        {"own, no security, acceptor", false, false, true, 0, SNC_ACCEPT, SNC_STATE_ESTABLISHED, 0, "", 64, 0,
         kNoLibrary},
        {"own, no security, cut", false, false, true, 0, SNC_NO_ROLE, SNC_STATE_NONE, 0, "", 10,
         SNCERR_BUFFER_TOO_SMALL, "Internal "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        snc_sec_avail = r.secure;
        desc_.role = r.role;
        desc_.state = r.state;
        desc_.idx = r.idx;
        std::strcpy(desc_.peer_adapter, r.peer_text);
        char buffer[80];
        // The pattern proves two things: a missing text must leave an empty string, so the first
        // byte has to be written, and the byte just past the stated size must still be 'x'. The
        // array is larger than the largest size in the rows, so that byte exists.
        std::memset(buffer, 'x', sizeof buffer);
        SNC_HDL handle = r.by_handle ? &desc_ : nullptr;
        const int rc = r.peer ? SncGetPeerAdapterName(handle, buffer, r.size)
                              : SncGetAdapterName(handle, r.slot, buffer, r.size);
        EXPECT_EQ(rc, r.rc);
        EXPECT_STREQ(buffer, r.text);
        EXPECT_EQ(buffer[r.size], 'x') << "written past the buffer";
    }
    // Without security not even a handle that is no session is looked at.
    snc_sec_avail = false;
    SNC_HDL_DESC bogus{};
    char buffer[80];
    EXPECT_EQ(SncGetAdapterName(&bogus, 0, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, kNoLibrary);
}

// The protection query answers from the session's flags once it is
// established; the default session answers in any state.
TEST_F(SncErrors, ProtectionByLevelStateAndFlags) {
    TraceFile trace(2);
    SNC_HDL_DESC bogus{};
    // Each level looks at its own flag and one does not stand in for the other: integrity is
    // answered 0 when only privacy is there. Level 1 needs no flag but still an established
    // session, and levels outside 1 to 3 are answered 0 even with both flags set.
    struct Row {
        const char* what;
        SNC_HDL handle;
        uint32_t state;
        uint8_t integrity, privacy;
        int qop;
        unsigned char answer;
    } rows[] = {
        {"open", &desc_, SNC_STATE_ESTABLISHED, 0, 0, 1, 1},
        {"integrity there", &desc_, SNC_STATE_ESTABLISHED, 1, 0, 2, 1},
        {"integrity missing", &desc_, SNC_STATE_ESTABLISHED, 0, 1, 2, 0},
        {"privacy there", &desc_, SNC_STATE_ESTABLISHED, 0, 1, 3, 1},
        {"privacy missing", &desc_, SNC_STATE_ESTABLISHED, 1, 0, 3, 0},
        {"level 0", &desc_, SNC_STATE_ESTABLISHED, 1, 1, 0, 0},
        {"level 4", &desc_, SNC_STATE_ESTABLISHED, 1, 1, 4, 0},
        {"level 8", &desc_, SNC_STATE_ESTABLISHED, 1, 1, 8, 0},
        {"refreshing", &desc_, SNC_STATE_ACC_REFR, 1, 1, 1, 0},
        {"shut down", &desc_, SNC_STATE_SHUTDOWN, 1, 1, 1, 0},
        {"default session in any state", nullptr, SNC_STATE_NONE, 1, 0, 2, 1},
        {"bad handle", &bogus, SNC_STATE_ESTABLISHED, 1, 1, 1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        desc_.state = r.state;
        // The row with the null handle is served by these fields too, since the default session is
        // the same descriptor. It is in state NONE and still answers 1 from its integrity flag.
        desc_.integrity_avail = r.integrity;
        desc_.privacy_avail = r.privacy;
        EXPECT_EQ(SncQueryProtection(r.handle, r.qop), r.answer);
    }
    EXPECT_NE(trace.TextWithoutThreadIds().find("<<- ERROR: SncQueryProtection()==SNCERR_BAD_SNC_HDL\n"),
              std::string::npos)
        << trace.TextWithoutThreadIds();
}

// A session whose peer record lacks the wanted form: the answer follows its
// state and role.
TEST_F(SncErrors, PeerNameMissing) {
    TraceFile trace(2);
    // SetUp leaves the peer record empty, so each row only picks state and role. For an initiator
    // an absent name while connecting or established is unexpected and traced as an error. An
    // acceptor may simply not know its peer yet, which gives SNCERR_TRY_LATER, or not any more,
    // which gives SNCERR_NOT_AVAIL, and neither is traced.
    struct Row {
        uint32_t state;
        int role;
        int rc;
        const char* name_line;
        const char* key_line;
    } rows[] = {
        {SNC_STATE_ESTABLISHED, SNC_INITIATE, SNCERR_INTERNAL,
         "SncGetPeerName(): Huh? state=ESTABLISHED, but no peer_name !?",
         "SncGetPeerAclKey(): Huh? state=ESTABLISHED, but no peer_aclkey !?"},
        {SNC_STATE_INITIATING, SNC_INITIATE, SNCERR_NOT_AVAIL, "SncGetPeerName(): peer_name not set !?",
         "SncGetPeerAclKey(): peer_aclkey not set !?"},
        {SNC_STATE_UNDECIDED, SNC_ACCEPT, SNCERR_TRY_LATER, nullptr, nullptr},
        {SNC_STATE_ACC_REFR, SNC_ACCEPT, SNCERR_TRY_LATER, nullptr, nullptr},
        {SNC_STATE_SHUTDOWN, SNC_ACCEPT, SNCERR_NOT_AVAIL, nullptr, nullptr},
        {SNC_STATE_ERROR, SNC_ACCEPT, SNCERR_NOT_AVAIL, nullptr, nullptr},
        {SNC_STATE_DO_ACCEPT, 0, SNCERR_INTERNAL, nullptr, nullptr},
        {SNC_STATE_NONE, SNC_INITIATE, SNCERR_TRY_LATER, nullptr, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.state) + "/" + std::to_string(r.role));
        desc_.state = r.state;
        desc_.role = r.role;
        trace.Clear();
        // The outputs start with values other than null and 0, so the checks below show that a
        // refused call clears them and leaves a caller no stale pointer to use.
        const char* name = "x";
        EXPECT_EQ(SncGetPeerName(&desc_, &name), r.rc);
        EXPECT_EQ(name, nullptr);
        const unsigned char stale = 0;
        const unsigned char* key = &stale;
        int len = 5;
        EXPECT_EQ(SncGetPeerAclKey(&desc_, &key, &len), r.rc);
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(len, 0);
        std::string text = trace.TextWithoutThreadIds();
        for (const char* line : {r.name_line, r.key_line})
            if (line != nullptr) {
                // The search stops inside the source path, so the line does not depend on which
                // source file or line wrote it.
                EXPECT_NE(text.find(std::string("*** ERROR => ") + line + " [krn/snc/sn"), std::string::npos)
                    << text;
            }
        if (r.name_line == nullptr) {
            EXPECT_EQ(text.find("*** ERROR =>"), std::string::npos) << text;
        }
    }
}

// The capacity counts the terminator: 10 units hold the nine characters "SNCERR_NA", and 1 unit
// holds an empty text. A capacity of 0 has no room even for that, so the result is null, the same
// as for a missing buffer. A code without a name still gives a text with its number.
TEST(SncErrorNames, WidenedCopyCutToCapacity) {
    VUN_UTF16 buffer[128];
    EXPECT_EQ(A(SncErrorNameU_r(-17, buffer, 128)), "SNCERR_NAME_TOO_LONG");
    EXPECT_EQ(A(SncErrorNameU_r(-17, buffer, 10)), "SNCERR_NA");
    EXPECT_EQ(A(SncErrorNameU_r(-10, buffer, 128)), "Unknown errorcode -10");
    EXPECT_EQ(A(SncErrorNameU_r(0, buffer, 1)), "");
    EXPECT_EQ(SncErrorNameU_r(-17, buffer, 0), nullptr);
    EXPECT_EQ(SncErrorNameU_r(-17, nullptr, 128), nullptr);
}

// An adapter whose release and delete calls fail and whose status texts are
// library-owned buffers: counts what it is asked.
int fake_releases = 0;
// Counts the texts asked for. The recorder displays one text for each failure it reports, so this
// is a second measure, besides the trace, of how often a failure was reported.
int fake_displays = 0;
char fake_status[] = "fake status";
// From here on the plain name FakeDisplay means this function and hides the struct of the same
// name above. The text it gives out is a static array that must not be freed, which fits
// FakeReleaseBuffer, as that leaves the memory alone.
OM_uint32 FakeDisplay(OM_uint32*, OM_uint32, int, gss_OID, OM_uint32*, gss_buffer_t out) {
    ++fake_displays;
    *out = gss_buffer_desc{sizeof fake_status - 1, fake_status};
    return GSS_S_COMPLETE;
}
// Fails and leaves the descriptor as it was. If the caller finds it cleared afterwards,
// SncPReleaseBuffer did that, and the same holds for the handles given to the three functions
// below.
OM_uint32 FakeReleaseBuffer(OM_uint32*, gss_buffer_t) {
    ++fake_releases;
    return GSS_S_FAILURE;
}
OM_uint32 FakeReleaseName(OM_uint32*, gss_name_t*) { return GSS_S_FAILURE; }
OM_uint32 FailingReleaseCred(OM_uint32*, gss_cred_id_t*) { return GSS_S_FAILURE; }
OM_uint32 FakeDelete(OM_uint32*, gss_ctx_id_t*, gss_buffer_t) { return GSS_S_FAILURE; }

TEST(SncCleanup, FailedReleasesAreReportedOnceAndClearTheHandles) {
    SNC_ADAPTER a{};
    for (auto& f : a.funcs) f = reinterpret_cast<gss_any_f>(&Dummy);
    a.funcs[GSS_SLOT_DISPLAY_STATUS] = reinterpret_cast<gss_any_f>(&FakeDisplay);
    a.funcs[GSS_SLOT_RELEASE_BUFFER] = reinterpret_cast<gss_any_f>(&FakeReleaseBuffer);
    a.funcs[GSS_SLOT_RELEASE_NAME] = reinterpret_cast<gss_any_f>(&FakeReleaseName);
    a.funcs[GSS_SLOT_RELEASE_CRED] = reinterpret_cast<gss_any_f>(&FailingReleaseCred);
    a.funcs[GSS_SLOT_DELETE_SEC_CONTEXT] = reinterpret_cast<gss_any_f>(&FakeDelete);
    std::strcpy(a.prefix, "fake");
    TraceFile trace(1);

    // A failed release of the recorder's own status text would report, and
    // so display and release, again: it is released without report.
    char bytes[] = "\x01\x02\x03";
    gss_buffer_desc buffer{3, bytes};
    // The failing release is reported, the report fetches a status text, and that text's buffer
    // has to be released through the same failing function. If the second failure were reported as
    // well, the chain would not end. The counts of one display and two releases show that it stops
    // there.
    SncPReleaseBuffer(&a, "SncCaller", 77, &buffer);
    EXPECT_EQ(buffer.length, 0u);
    EXPECT_EQ(buffer.value, nullptr);
    EXPECT_EQ(fake_displays, 1);
    EXPECT_EQ(fake_releases, 2);  // the caller's buffer, then the status text
    std::string text = trace.TextWithoutThreadIds();
    EXPECT_EQ(Count(text, "*** ERROR => SncCaller()==SNCERR_PLAUSI  [sncxx*.c 77]"), 1) << text;
    EXPECT_NE(text.find("      GSS-API(maj): fake status\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  'Cleanup: trying to release buffer failed' (addr="), std::string::npos) << text;

    // A length of 0 means that nothing is held, whatever the pointer says, so the descriptor stays
    // as it is and the release function is not called.
    gss_buffer_desc empty{0, bytes};
    SncPReleaseBuffer(&a, "SncCaller", 78, &empty);
    EXPECT_EQ(empty.value, static_cast<void*>(bytes));  // nothing to release
    // Without an adapter nothing is released, but the descriptor is
    // cleared all the same.
    gss_buffer_desc orphan{3, bytes};
    SncPReleaseBuffer(nullptr, "SncCaller", 78, &orphan);
    EXPECT_EQ(orphan.length, 0u);
    EXPECT_EQ(orphan.value, nullptr);
    EXPECT_EQ(fake_releases, 2);

    // The address serves only as a handle that is not null. The fake functions do not look behind
    // it, so no real name, credential or context is needed.
    auto* name = reinterpret_cast<gss_name_t>(bytes);
    SncPReleaseName(&a, "SncCaller", 79, &name);
    EXPECT_EQ(name, nullptr);
    EXPECT_NE(trace.TextWithoutThreadIds().find("Cleanup: trying to release GSSAPI internal name"),
              std::string::npos);
    name = reinterpret_cast<gss_name_t>(bytes);
    // Without an adapter there is no function to release the name with. The handle is cleared and
    // a line is traced, whereas SncPReleaseCred below leaves its handle alone in the same
    // situation.
    SncPReleaseName(nullptr, "SncCaller", 80, &name);
    EXPECT_EQ(name, nullptr);
    EXPECT_NE(trace.TextWithoutThreadIds().find("SncPReleaseName(): Huh -- pads==NULL ?? (SncCaller)"),
              std::string::npos);

    auto* cred = reinterpret_cast<gss_cred_id_t>(bytes);
    SncPReleaseCred(nullptr, "SncCaller", 81, &cred);
    EXPECT_EQ(cred, reinterpret_cast<gss_cred_id_t>(bytes));  // without adapter: untouched
    SncPReleaseCred(&a, "SncCaller", 81, &cred);
    EXPECT_EQ(cred, nullptr);
    EXPECT_NE(trace.TextWithoutThreadIds().find("Cleanup: trying to release credentials failed"),
              std::string::npos);

    auto* ctx = reinterpret_cast<gss_ctx_id_t>(bytes);
    // Earlier steps have written SNCERR_PLAUSI lines, and the check below wants none, so the trace
    // has to be emptied here.
    trace.Clear();
    // The fourth argument selects how a failure is told: with true one "Huh?" line is traced and
    // no error reported, with false the failure goes through the recorder like the others. The
    // handle is cleared either way.
    SncPDeleteContext(&a, "SncCaller", 82, true, &ctx);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_NE(trace.TextWithoutThreadIds().find("SncCaller(): Huh? gss_delete_sec_context(ctx="),
              std::string::npos);
    EXPECT_EQ(trace.TextWithoutThreadIds().find("SNCERR_PLAUSI"), std::string::npos);
    ctx = reinterpret_cast<gss_ctx_id_t>(bytes);
    SncPDeleteContext(&a, "SncCaller", 83, false, &ctx);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_NE(trace.TextWithoutThreadIds().find("Cleanup: trying to delete security context failed"),
              std::string::npos);
}

TEST(SncDumps, HeadOnlyDumpOfTwentyBytes) {
    TraceFile trace(1);
    unsigned char bytes[20];
    // Takes the first 20 characters of the literal and leaves out the '?'. Bytes 2 and 3 have no
    // printable character and appear as dots, and byte 7 is a blank, which is why two blanks
    // follow "xyz" in the expected line: the byte itself and the gap between the groups.
    for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>("AB\x07\xC3xyz 0123456789-!?"[i]);
    SncPHexDump(1, "token", bytes, 20, 16);
    char heading[128];
    std::snprintf(heading, sizeof heading, "  'token' (addr=%p, len=20) head-only hexdump\n",
                  static_cast<void*>(bytes));
    std::string expected =
        std::string(heading) + "  0x00000  414207c3 78797a20 30313233 34353637  AB..xyz  01234567\n";
    // A fresh process's first trace line comes after the file's header.
    std::string text = trace.Unstamped();
    // If the heading is missing, find returns npos, and substr would throw for a start beyond the
    // end. The minimum turns that into an empty text, and the comparison fails normally.
    EXPECT_EQ(text.substr(std::min(text.find("  'token'"), text.size())), expected);

    trace.Clear();
    SncPHexDump(1, "tail", bytes + 16, 4, 100);
    // The offset column starts at 0 for the bytes given, not for the array they lie in. The
    // hexadecimal column is 35 characters wide, so 8 digits leave 27 blanks, and two more separate
    // the columns, which makes 29. The text column is 17 wide, and 4 characters leave 13.
    std::snprintf(heading, sizeof heading, "  'tail' (addr=%p, len=4) full hexdump\n",
                  static_cast<void*>(bytes + 16));
    EXPECT_EQ(trace.Unstamped(), std::string(heading) + "  0x00000  38392d21" + std::string(29, ' ') +
                                     "89-!" + std::string(13, ' ') + "\n");
    trace.Clear();
    SncPHexDump(1, "none", bytes, 20, 0);
    EXPECT_NE(trace.TextWithoutThreadIds().find(") no hexdump\n"), std::string::npos);
    trace.Clear();
    SncPHexDump(2, "quiet", bytes, 20, 20);  // above the trace level
    EXPECT_EQ(trace.TextWithoutThreadIds(), "");
    // A dump at level 0 shows at any trace level above 0, and not with the
    // trace off.
    ct_level = 0;
    SncPHexDump(0, "off", bytes, 4, 4);
    EXPECT_EQ(trace.TextWithoutThreadIds(), "");
    ct_level = 1;
    SncPHexDump(0, "any", bytes, 4, 4);
    EXPECT_NE(trace.TextWithoutThreadIds().find("  'any' (addr="), std::string::npos);
}

// A line shows at most 16 bytes with a blank before the ninth character; a
// dump's last line shows only the bytes left.
TEST(SncDumps, LineBounds) {
    TraceFile trace(1);
    const char bytes[] = "0123456789abcdefXYZ";
    // The count of 20 exceeds what a line can hold, so only the first 16 bytes may appear. The
    // offset 0x20 is printed as given and does not move the start of the bytes.
    SncPHexDumpLine(1, bytes, 0x20, 20);
    SncPHexDump(1, "odd", bytes, 15, 15);
    // Six digits leave 29 blanks of the 35 columns, and with the two separating ones that makes
    // 31. Three dots leave 14 of the 17 text columns.
    SncPHexDumpLine(1, "\x7f\x80\xff", 0x30, 3);  // codes from 127 up have no character
    const std::string text = trace.Unstamped();
    EXPECT_NE(text.find("  0x00020  30313233 34353637 38396162 63646566  01234567 89abcdef\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  0x00000  30313233 34353637 38396162 636465    01234567 89abcde \n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  0x00030  7f80ff" + std::string(31, ' ') + "..." + std::string(14, ' ') + "\n"),
              std::string::npos)
        << text;
}

TEST(SncNetworkText, ConvertersBothWays) {
    TraceFile trace(2);
    char out[8];
    // The filler shows that the rest of the output is set to 0 up to its full size. The tab has
    // code 9, which the traced line names, and becomes '?'.
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(SncPStringToNet(out, "A\tB", sizeof out), 3u);
    EXPECT_EQ(std::string(out, 8), std::string("A?B\0\0\0\0\0", 8));
    EXPECT_NE(trace.TextWithoutThreadIds().find(
                  "SncPStringToNet(): unrecognized char code 9 in \"local\" string:\n    \"A\tB\"\n"),
              std::string::npos)
        << trace.TextWithoutThreadIds();

    trace.Clear();
    EXPECT_EQ(SncPNetToString(out,
                              "AB\x07"
                              "C",
                              sizeof out),
              2u);
    EXPECT_STREQ(out, "AB");
    EXPECT_EQ(trace.TextWithoutThreadIds(), "");  // a control code ends the text quietly
    EXPECT_EQ(SncPNetToString(out, "A\xE9", sizeof out), 2u);
    EXPECT_STREQ(out, "A?");
    EXPECT_NE(trace.TextWithoutThreadIds().find("unrecognized char code 233 in \"network\" string"),
              std::string::npos);

    // Output size is a hard limit, the last byte always 0.
    EXPECT_EQ(SncPStringToNet(out, "0123456789", sizeof out), 7u);
    EXPECT_STREQ(out, "0123456");
    EXPECT_EQ(SncPStringToNet(out, "x", 1), 0u);
    EXPECT_EQ(out[0], 0);

    size_t n = 99;
    // The second argument is the length of the text, where 0 means "up to the terminator", and the
    // third is the most that may be copied. Five of the eleven characters are taken here. The
    // result is allocated and belongs to the caller, who frees it with std::free.
    char* net = SncPExternalizeString("hello world", 5, 100, &n);
    ASSERT_NE(net, nullptr);
    EXPECT_STREQ(net, "hello");
    EXPECT_EQ(n, 5u);
    std::free(net);
    net = SncPExternalizeString("hello", 0, 3, &n);
    EXPECT_STREQ(net, "hel");
    std::free(net);
    // An empty text gives null, while a text cut to nothing by a maximum of 0, next, gives an
    // empty allocated string. A caller must tell the two apart, as only the second has something
    // to free.
    EXPECT_EQ(SncPExternalizeString("", 0, 3, &n), nullptr);
    net = SncPExternalizeString("hello", 5, 0, &n);  // no room is an empty text, not none
    ASSERT_NE(net, nullptr);
    EXPECT_STREQ(net, "");
    EXPECT_EQ(n, 0u);
    std::free(net);
    EXPECT_EQ(SncPExternalizeString(nullptr, 4, 3, &n), nullptr);

    const char raw[4] = {'o', 'k', 'a', 'y'};  // not terminated
    char* local = SncPLocalizeString(raw, 4, 10);
    EXPECT_STREQ(local, "okay");
    std::free(local);
    // Both the length and the maximum limit the copy, and the smaller one counts. With either of
    // them 0 there is no result at all, unlike the other direction, where a maximum of 0 gives an
    // empty string.
    local = SncPLocalizeString(raw, 4, 2);
    EXPECT_STREQ(local, "ok");
    std::free(local);
    EXPECT_EQ(SncPLocalizeString(raw, 0, 2), nullptr);
    EXPECT_EQ(SncPLocalizeString(raw, 4, 0), nullptr);
}

// The edges of the printable range both ways, codes from 127 up, the output's
// bounds and the trace level of the unrecognized-code line.
TEST(SncNetworkText, EdgesOfThePrintableRange) {
    // The printable range runs from the blank, 0x20, to the tilde, 0x7e. Towards the network every
    // other code in the rows becomes '?' and the text goes on. From the network the codes 0x1f and
    // 0x7f end the text, while those from 128 up become '?'.
    struct Row {
        const char* name;
        bool to_net;
        std::string in;
        std::string out;
    } rows[] = {
        {"blank and tilde to net", true, " ~", " ~"},
        {"blank and tilde from net", false, " ~", " ~"},
        {"unit separator to net", true, "A\x1f", "A?"},
        {"unit separator from net ends", false,
         "A\x1f"
         "B",
         "A"},
        {"delete to net", true, "A\x7f", "A?"},
        {"delete from net ends", false,
         "A\x7f"
         "B",
         "A"},
        {"code 128 from net", false,
         "A\x80"
         "B",
         "A?B"},
        {"code 255 from net", false, "A\xff", "A?"},
        // The first code without a character ends the text; a later one
        // does not move that end.
        {"second control code from net", false,
         "A\x07"
         "B\x01"
         "C",
         "A"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The output sits between guard bytes that no conversion may touch.
        char area[10];
        // Ten bytes are filled and eight of them offered as output, from the second on, so a write
        // just before or just after the output changes a 'G'.
        std::memset(area, 'G', sizeof area);
        char* out = area + 1;
        const size_t n =
            r.to_net ? SncPStringToNet(out, r.in.c_str(), 8) : SncPNetToString(out, r.in.c_str(), 8);
        EXPECT_EQ(std::string(out), r.out);
        // The returned length is that of the converted text without its terminator. After an early
        // end it counts only up to that end and not the whole input.
        EXPECT_EQ(n, r.out.size());
        EXPECT_EQ(area[0], 'G');
        EXPECT_EQ(area[9], 'G');
    }
    char area[3] = {'G', 'G', 'G'};
    EXPECT_EQ(SncPStringToNet(area + 1, "x", 1), 0u);
    EXPECT_EQ(area[0], 'G');
    EXPECT_EQ(area[1], 0);
    EXPECT_EQ(area[2], 'G');
    // The line about an unrecognized code is written from level 2 only.
    {
        TraceFile trace(1);
        char out[8];
        EXPECT_EQ(SncPStringToNet(out, "A\tB", sizeof out), 3u);
        EXPECT_EQ(trace.TextWithoutThreadIds(), "");
    }
    // The length output is optional.
    char* net = SncPExternalizeString("x", 0, 3, nullptr);
    EXPECT_STREQ(net, "x");
    std::free(net);
}

// Texts of a given length sit in heap blocks of exactly that length, with no
// terminator, as names arrive from a frame: neither the copies nor the
// unrecognized-code line may read or write a byte past them.
TEST(SncNetworkText, UnterminatedTextsOfExactSize) {
    struct Row {
        const char* name;
        bool to_net;
        std::string in;
        size_t maximum;
        std::string out;
        const char* line;  // the unrecognized-code line at level 2, or null
    } rows[] = {
        {"to net whole", true, "hello", 10, "hello", nullptr},
        {"to net cut at the maximum", true, "hello", 3, "hel", nullptr},
        {"to net ends at a terminator", true, std::string("he\0lo", 5), 10, "he", nullptr},
        {"to net unrecognized", true, "A\tB", 3, "A?B",
         "SncPStringToNet(): unrecognized char code 9 in \"local\" string:\n    \"A\tB\"\n"},
        // Of several unrecognized characters the line names the last.
        {"to net names the last unrecognized", true, "\tA\x01", 3, "?A?",
         "SncPStringToNet(): unrecognized char code 1 in \"local\" string:\n    \"\tA\x01\"\n"},
        {"from net whole", false, "okay", 4, "okay", nullptr},
        {"from net cut at the maximum", false, "okay", 3, "oka", nullptr},
        // The trace file holds the text as UTF-8.
        {"from net unrecognized", false, "A\xE9", 2, "A?",
         "SncPNetToString(): unrecognized char code 233 in \"network\" string:\n    \"A\xC3\xA9\"\n"},
        // The text ends at the control code; the code after it is still named.
        {"from net unrecognized past the end", false,
         "A\x07"
         "B\xE9",
         4, "A",
         "SncPNetToString(): unrecognized char code 233 in \"network\" string:\n    \"A\x07"
         "B\xC3\xA9\"\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row has its own trace at level 2, the lowest that writes the line, so a line found
        // or missing belongs to that row alone.
        TraceFile trace(2);
        // The block has exactly the size of the text, with nothing behind it. An array on the
        // stack or a std::string would have readable bytes after the text and could hide a read
        // that goes too far.
        auto in = std::make_unique<char[]>(r.in.size());
        std::memcpy(in.get(), r.in.data(), r.in.size());
        size_t n = 99;
        char* out = r.to_net ? SncPExternalizeString(in.get(), r.in.size(), r.maximum, &n)
                             : SncPLocalizeString(in.get(), r.in.size(), r.maximum);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out), r.out);
        // Only the direction to the network has a length output; for the other one n keeps its 99
        // and says nothing.
        if (r.to_net) {
            EXPECT_EQ(n, r.out.size());
        }
        std::free(out);
        const std::string text = trace.TextWithoutThreadIds();
        if (r.line != nullptr) {
            EXPECT_NE(text.find(r.line), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("unrecognized"), std::string::npos) << text;
        }
    }
}

}  // namespace
