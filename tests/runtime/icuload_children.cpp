// The ICU loader and the binding of the nine class pointers, each case in a
// child process. This program does not link ICU: the children open the real
// one by its soname, or stand-in libraries built beside the tests.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uvernum.h>

#include <dlfcn.h>

#include <barrier>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "runtime/child_process.h"
#include "runtime/icuload.h"
#include "runtime/icuload_internal.h"
#include "runtime/u16trace.h"
#include "runtime/uctype.h"

namespace {

using vun::icu::Binding;
using vuntest::Child;
using vuntest::contains;
using vuntest::inChild;
using vuntest::messages;

// STR takes the extra step through STR2 because # stringizes its operand unexpanded.
// STR(U_ICU_VERSION_MAJOR_NUM) yields the number as text, while STR2 applied directly would yield
// the macro's name.
#define STR2(x) #x
#define STR(x) STR2(x)
// ICU's headers append this ending to exported C functions, so with major version 72 the symbol is
// u_isalnum_72. Taking it from the headers keeps the expected messages in step with the ICU
// version the test is compiled against.
const std::string kSuffix = STR(U_ICU_VERSION_SUFFIX);
const std::string kCommon = "libicuuc.so." STR(U_ICU_VERSION_MAJOR_NUM);
const std::string kData = "libicudata.so." STR(U_ICU_VERSION_MAJOR_NUM);
const std::string kI18n = "libicui18n.so." STR(U_ICU_VERSION_MAJOR_NUM);
const std::string kStubDir = VUN_ICU_STUB_DIR;
// The "lib" prefix and ".so" ending are added here, so stub("vunicustub_uc") gives kStubDir
// followed by "/libvunicustub_uc.so".
std::string stub(const char* name) { return kStubDir + "/lib" + name + ".so"; }

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when Binding grows. A value outside the four yields "?", which matches no expectation in the
// tests.
const char* bindingName() {
    switch (vun::icu::binding()) {
        case Binding::Lazy:
            return "lazy";
        case Binding::Icu:
            return "icu";
        case Binding::Builtin:
            return "builtin";
        case Binding::SevenBit:
            return "7bit";
    }
    return "?";
}

// Messages written after the first "MARK" line on stderr.
std::vector<std::string> after(const std::string& err, const char* mark = "MARK\n") {
    // A mark that was not found gives an empty list, the same result as a mark with nothing after
    // it. A comparison with a nonempty list therefore also proves that the child got as far as the
    // mark.
    const size_t at = err.find(mark);
    return at == std::string::npos ? std::vector<std::string>{} : messages(err.substr(at + strlen(mark)));
}

// Counts whole-message matches; a message that merely starts with s does not count.
int countOf(const std::vector<std::string>& v, const std::string& s) {
    int n = 0;
    for (const auto& x : v) n += x == s;
    return n;
}

// The child makes no explicit load call before the mark, so the real ICU must come in through the
// first class function. What follows the mark shows how little a repeated load does.
TEST(IcuLoad, FirstCallLoadsRealIcuAndSecondLoadAnswersFromMemory) {
    const Child c = inChild(
        [] {
            // This call goes through a pointer that is still lazy: it has to load ICU, rebind and
            // then answer for the same argument. 0x61 must come back as 41 from this very first
            // call.
            printf("%X ", static_cast<unsigned>(toupperU(0x61)));
            printf("%s ", bindingName());
            printf("%d %d ", isalnumU(0x41), isspaceU(0x3000));
            // Results go to stdout and trace messages to stderr, so the mark splits the trace
            // without disturbing the expected output.
            fprintf(stderr, "MARK\n");
            printf("%d ", loadIcuDo(0));
            printf("%d", static_cast<int>(vun::icu::available(vun::icu::Family::Collation)));
            // The list names what was opened: each file is already loaded.
            const IcuLibList* l = getIcuLibList();
            printf(" %s %s", l->version, l->requiredVersion);
            // RTLD_NOLOAD returns a handle only for a library already resident in the process and
            // loads nothing itself. A name in the list that differs from what was opened would
            // print 0.
            for (const char* f : {l->common, l->data, l->i18n})
                printf(" %d", dlopen(f, RTLD_LAZY | RTLD_NOLOAD) != nullptr);
        },
        {{"NLSUI_INIT_TRACE_LEVEL", "high"}, {"LD_LIBRARY_PATH", "/nowhere"}});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "41 icu 1 1 0 1 " U_ICU_VERSION " " U_ICU_VERSION " 1 1 1");
    const auto m = messages(c.err);
    for (const std::string& line : std::vector<std::string>{
             "NLSUI_INIT_TRACE_LEVEL set to 'high'", "loadIcuDo() is called",
             "Program is compiled with ICU version " U_ICU_VERSION,
             "Required ICU library files: " + kCommon + " " + kData + " " + kI18n,
             "Searching for libicuuc in environment path LD_LIBRARY_PATH",
             "LD_LIBRARY_PATH is set to /nowhere", "Loaded ICU common lib: " + kCommon,
             "Function pointer for u_isalnum" + kSuffix + ": ", "Compiled with ICU version " U_ICU_VERSION,
             "Running with ICU version " U_ICU_VERSION, "ICU uses Unicode version " U_UNICODE_VERSION,
             "Loaded ICU i18n lib: " + kI18n + " from environment path"}) {
        bool found = false;
        // rfind with position 0 is a prefix test. It is needed because some lines end in text that
        // varies from run to run, such as the value after "Function pointer for u_isalnum". The
        // order of the messages is not checked here.
        for (const auto& x : m) found |= x.rfind(line, 0) == 0;
        EXPECT_TRUE(found) << line << "\n" << c.err;
    }
    // The second call writes only its entry lines.
    EXPECT_EQ(after(c.err), std::vector<std::string>{"loadIcuDo() is called"});
}

// Races the first use of the nine class pointers. Whichever thread gets there first, each caller
// must receive a correct answer, and the trace must show a single load.
TEST(IcuLoad, SixteenFirstCallsTogetherLoadOnce) {
    const Child c = inChild(
        [] {
            // The barrier releases the threads only when all 16 have arrived, so their first calls
            // overlap as closely as possible. Without it an early thread could finish the load
            // before the others start.
            std::barrier start(16);
            std::vector<std::thread> threads;
            // Each thread writes only its own element, so no lock is needed, and the joins make
            // the values visible before they are summed.
            int wrong[16] = {};
            for (int t = 0; t < 16; ++t) {
                threads.emplace_back([&, t] {
                    start.arrive_and_wait();
                    // With 16 threads, t % 9 runs through 0 to 8 and then 0 to 6: the seven class
                    // tests are each called by two threads, tolowerU and toupperU by one each.
                    switch (t % 9) {
                        case 0:
                            wrong[t] = isalnumU('a') == 0;
                            break;
                        case 1:
                            wrong[t] = isalphaU('a') == 0;
                            break;
                        case 2:
                            wrong[t] = iscntrlU('\n') == 0;
                            break;
                        case 3:
                            wrong[t] = islowerU('a') == 0;
                            break;
                        case 4:
                            wrong[t] = isprintU('a') == 0;
                            break;
                        case 5:
                            wrong[t] = isspaceU(' ') == 0;
                            break;
                        case 6:
                            wrong[t] = isupperU('A') == 0;
                            break;
                        case 7:
                            // The case probes use letters beyond ASCII, so an answer from the
                            // 7-bit functions, which return 0xC4 unchanged, counts as wrong.
                            wrong[t] = tolowerU(0xC4) != 0xE4;
                            break;
                        case 8:
                            wrong[t] = toupperU(0xE4) != 0xC4;
                            break;
                    }
                });
            }
            for (auto& th : threads) th.join();
            int bad = 0;
            for (int w : wrong) bad += w;
            printf("%d %s", bad, bindingName());
        },
        {{"NLSUI_INIT_TRACE_LEVEL", "high"}});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "0 icu");
    const auto m = messages(c.err);
    EXPECT_EQ(countOf(m, "loadIcuDo() is called"), 1);
    EXPECT_EQ(countOf(m, "Loaded ICU common lib: " + kCommon), 1);
}

// Follows U+00E4 through three bindings: ICU maps it to C4, the 7-bit functions return E4
// unchanged, and after useICUCtype it is C4 again.
TEST(IcuLoad, FallBackAndBackToIcuWithoutReopening) {
    const Child c = inChild(
        [] {
            printf("%X ", static_cast<unsigned>(toupperU(0xE4)));
            useFallBackCtype();
            printf("%s ", bindingName());
            printf("%X ", static_cast<unsigned>(toupperU(0xE4)));
            fprintf(stderr, "MARK\n");
            printf("%d ", useICUCtype());
            printf("%s ", bindingName());
            printf("%X", static_cast<unsigned>(toupperU(0xE4)));
        },
        {{"NLSUI_INIT_TRACE_LEVEL", "high"}});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "C4 7bit E4 0 icu C4");
    // "Library handle" belongs to the trace of opening a library. Its absence after the mark shows
    // that switching back reused the libraries already open.
    for (const auto& x : after(c.err)) EXPECT_EQ(x.find("Library handle"), std::string::npos) << x;
    EXPECT_TRUE(
        contains(messages(c.err), "ERROR: Non 7-bit character U+00E4 encountered in function toupperU\n"));
}

// Rows of the failure table. Stand-ins replace ICU's files; "none" is a file
// that does not exist.
struct FailureRow {
    const char* name;
    std::string common, i18n;
    // An empty string counts as set: the rows with "" expect the 7-bit binding just as the row
    // with "1" does.
    const char* fallbackVar;  // NLSUI_7BIT_FALLBACK, nullptr: unset
    // Nonzero makes the child call loadIcu with this flag; zero makes it call a class function and
    // then loadIcuDo.
    char noExit;
    // Expected return value of the load: 0 for success, 1 for failure. It is independent of the
    // binding, since some rows expect 1 together with "icu".
    int rc;
    const char* binding;
    std::vector<std::string> lines;  // in this order among the messages
};

TEST(IcuLoad, FailureTable) {
    const std::string none = kStubDir + "/libnone.so";
    const std::string uc = stub("vunicustub_uc"), i18n = stub("vunicustub_i18n");
    // The report names the three files in the order common, data, i18n, although only the common
    // library is absent.
    const std::string noCommon =
        "Could not open the ICU common library.\n   The following files must be in the path described by\n"
        "   the environment variable \"LD_LIBRARY_PATH\":\n   " +
        none + ", " + stub("vunicustub_data") + ", " + i18n;
    const std::string notLoaded = "ICU shared libraries are not loaded";
    const std::string fallbackSet = "Environment variable NLSUI_7BIT_FALLBACK is set.";
    const std::string closed = i18n + " is closed again";
    // The stage of the failure decides the binding. If the common library, a utility or class
    // symbol, or the case data fails, the pointers go to the built-in tables, or to 7-bit when
    // that was asked for. If break iteration, the i18n library or collation fails, the class
    // functions already work, so the pointers stay on ICU while the load still returns 1.
    const std::vector<FailureRow> rows = {
        {"complete", uc, i18n, nullptr, 0, 0, "icu", {}},
        {"no common library",
         none,
         i18n,
         nullptr,
         0,
         1,
         "builtin",
         {noCommon, "LD_LIBRARY_PATH is currently set to /nowhere",
          "Set the environment variable NLSUI_INIT_TRACE_LEVEL to 'high' to see more details.", notLoaded}},
        {"no common library, 7-bit asked for",
         none,
         i18n,
         "",
         0,
         1,
         "7bit",
         {noCommon, fallbackSet, notLoaded}},
        {"no common library, no-exit flag", none, i18n, nullptr, 1, 1, "7bit", {noCommon, notLoaded}},
        {"utility symbol missing",
         stub("vunicustub_uc_noutil"),
         i18n,
         nullptr,
         0,
         1,
         "builtin",
         {"symbol load \"u_getVersion" + kSuffix + "\" failed", notLoaded}},
        {"class symbol missing",
         stub("vunicustub_uc_noclass"),
         i18n,
         nullptr,
         0,
         1,
         "builtin",
         {"symbol load \"u_isspace" + kSuffix + "\" failed", notLoaded}},
        {"class symbol missing, 7-bit asked for",
         stub("vunicustub_uc_noclass"),
         i18n,
         "1",
         0,
         1,
         "7bit",
         {"symbol load \"u_isspace" + kSuffix + "\" failed", fallbackSet, notLoaded}},
        {"broken case data",
         stub("vunicustub_uc_badcase"),
         i18n,
         nullptr,
         0,
         1,
         "builtin",
         {"ICU data shared lib does not behave correctly.", notLoaded}},
        {"broken case data, 7-bit asked for",
         stub("vunicustub_uc_badcase"),
         i18n,
         "",
         0,
         1,
         "7bit",
         {"ICU data shared lib does not behave correctly.", fallbackSet, notLoaded}},
        {"break iteration missing",
         stub("vunicustub_uc_nobrk"),
         i18n,
         nullptr,
         0,
         1,
         "icu",
         {"symbol load \"ubrk_open" + kSuffix + "\" failed", notLoaded}},
        {"no i18n library",
         uc,
         none,
         nullptr,
         0,
         1,
         "icu",
         {"Could not open the ICU i18n library", none + " is closed again", notLoaded}},
        {"collation missing",
         uc,
         stub("vunicustub_i18n_nocol"),
         nullptr,
         0,
         1,
         "icu",
         {"symbol load \"ucol_open" + kSuffix + "\" failed",
          stub("vunicustub_i18n_nocol") + " is closed again", notLoaded}},
    };
    for (const FailureRow& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string data = stub("vunicustub_data");
        const Child c = inChild(
            [&] {
                // The names must be replaced before the first class call, because that call
                // already starts a load.
                vun::icu::setLibraryNamesForTest(r.common.c_str(), data.c_str(), r.i18n.c_str());
                // Without the no-exit flag the class call triggers the load, and loadIcuDo must
                // still report its outcome afterwards. With the flag no class function is touched
                // first, so loadIcu makes the first attempt itself.
                if (r.noExit == 0) isalnumU('a');
                const int rc = r.noExit != 0 ? loadIcu(r.noExit) : loadIcuDo(0);
                int flags = 0;
                // Adds up the families reported as available. The sum is expected to be 8 after a
                // complete load and 0 after any failure in the table, even where the class
                // pointers remain bound to ICU.
                for (int f = 0; f <= static_cast<int>(vun::icu::Family::Trans); ++f)
                    flags += vun::icu::available(static_cast<vun::icu::Family>(f));
                // Every pointer answers; beyond ASCII only ICU and the built-in tables.
                printf("%d %s ", rc, bindingName());
                printf("%d ", isspaceU(' ') && isupperU('A') && islowerU('a'));
                printf("%X ", static_cast<unsigned>(toupperU(0x2C30)));
                printf("%X %d", static_cast<unsigned>(tolowerU(0xC4)), flags);
            },
            {{"NLSUI_7BIT_FALLBACK", r.fallbackVar}, {"LD_LIBRARY_PATH", "/nowhere"}});
        // ASSERT returns from the whole test, so a child that ends abnormally also stops the
        // remaining rows.
        ASSERT_EQ(c.status, 0) << c.err;
        const std::string upper = std::string(r.binding) == "icu" ? "2C00" : "2C30";
        const std::string lower = std::string(r.binding) == "builtin" ? "E4" : "C4";
        const int flags = r.rc == 0 ? 8 : 0;
        EXPECT_EQ(c.out, std::to_string(r.rc) + " " + r.binding + " 1 " + upper + " " + lower + " " +
                             std::to_string(flags));
        const auto m = messages(c.err);
        // The position carries over from one expected line to the next, so the lines must appear
        // in the given order, while other messages may stand between them. Once it reaches the
        // end, the remaining lines are reported as well.
        size_t at = 0;
        for (const std::string& line : r.lines) {
            while (at < m.size() && m[at] != line) ++at;
            EXPECT_LT(at, m.size()) << "missing or out of order: " << line << "\n" << c.err;
        }
        // Only the complete row lists no lines; a load that succeeds at the default trace level
        // must write nothing at all.
        if (r.lines.empty()) {
            EXPECT_EQ(c.err, "");
        }
        EXPECT_EQ(c.err.find("Terminating"), std::string::npos);
        // Here the 7-bit binding comes from the flag, so the message that credits the environment
        // variable must not appear.
        if (r.noExit) {
            EXPECT_FALSE(contains(m, fallbackSet));
        }
    }
}

TEST(IcuLoad, MissingSymbolAtMediumLevel) {
    const Child c = inChild(
        [] {
            const std::string uc = stub("vunicustub_uc_nobrk"), i18n = stub("vunicustub_i18n");
            vun::icu::setLibraryNamesForTest(uc.c_str(), "x", i18n.c_str());
            printf("%d", loadIcuDo(0));
        },
        {{"NLSUI_INIT_TRACE_LEVEL", "medium"}});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "1");
    const auto m = messages(c.err);
    size_t at = 0;
    while (at < m.size() && m[at].rfind("dlsym ubrk_open" + kSuffix + " failed with error: ", 0) != 0) ++at;
    // Guards the three accesses below: at, at + 1 and at + 2 must all be valid indices.
    ASSERT_LT(at + 2, m.size()) << c.err;
    EXPECT_NE(m[at].find("undefined symbol: ubrk_open" + kSuffix), std::string::npos) << m[at];
    EXPECT_EQ(m[at + 1], "symbol load \"ubrk_open" + kSuffix + "\" failed");
    // dlerror hands out an error only once. At this level the text already stands in the dlsym
    // line, and the later line carries the placeholder.
    EXPECT_EQ(m[at + 2], "Error Message: <no error message>");
}

// Counterpart of the medium level test: at the low level there is no separate dlsym line expected,
// so the loader's own text has to appear after "Error Message: ".
TEST(IcuLoad, LowLevelReportCarriesTheLoaderErrorText) {
    const Child c = inChild([] {
        const std::string uc = stub("vunicustub_uc_nobrk"), i18n = stub("vunicustub_i18n");
        vun::icu::setLibraryNamesForTest(uc.c_str(), "x", i18n.c_str());
        loadIcuDo(0);
    });
    const auto m = messages(c.err);
    ASSERT_TRUE(contains(m, "symbol load \"ubrk_open" + kSuffix + "\" failed")) << c.err;
    bool text = false;
    for (const auto& x : m)
        text |= x.rfind("Error Message: ", 0) == 0 && x.find("undefined symbol") != x.npos;
    EXPECT_TRUE(text) << c.err;
}

TEST(IcuLoad, TraceLevelTakesOnlyTheFourExactWords) {
    // Matching is exact, without trimming, case folding or numbers: "HIGH", "2", "" and "high "
    // all end at 1, the same level as "low".
    const std::pair<const char*, int> rows[] = {{"none", 0}, {"low", 1}, {"medium", 4}, {"high", 16},
                                                {"HIGH", 1}, {"2", 1},   {"", 1},       {"high ", 1}};
    for (const auto& [value, level] : rows) {
        const Child c = inChild(
            [] {
                // A path that cannot be opened makes the load fail early. The variable is still
                // read, which is all this test needs.
                vun::icu::setLibraryNamesForTest("/nonexistent/a.so", "b", "c");
                loadIcuDo(0);
                printf("%d", nlsui_init_trace_level.load());
            },
            {{"NLSUI_INIT_TRACE_LEVEL", value}});
        EXPECT_EQ(c.out, std::to_string(level)) << value;
        // Level 0 silences the failure reports too, although the load has just failed.
        if (level == 0) {
            EXPECT_EQ(c.err, "") << value;
        }
    }
}

// This level starts at 4 rather than 1. An unknown word such as "HIGH" leaves it at 4 but is
// announced as "medium"; an unset variable leaves it at 4 without a word, and "none" sets 0, also
// without a word.
TEST(IcuLoad, UnicodeInterfaceTraceLevelFromTheEnvironment) {
    // value (nullptr: unset), level afterwards, announcement
    const std::tuple<const char*, int, const char*> rows[] = {{nullptr, 4, nullptr},
                                                              {"high", 16, "high"},
                                                              {"low", 1, "low"},
                                                              {"none", 0, nullptr},
                                                              {"HIGH", 4, "medium"}};
    for (const auto& [value, level, said] : rows) {
        const Child c = inChild(
            [] {
                vun::icu::setLibraryNamesForTest("/nonexistent/a.so", "b", "c");
                loadIcuDo(0);
                printf("%d", u16_trace_level.load());
            },
            {{"NLSUI_TRACE_LEVEL", value}, {"NLSUI_INIT_TRACE_LEVEL", "none"}});
        EXPECT_EQ(c.out, std::to_string(level)) << (value ? value : "unset");
        const size_t at = c.err.find("U16 trace level set to ");
        if (said == nullptr) {
            EXPECT_EQ(at, std::string::npos) << c.err;
        } else {
            // 23 is the length of "U16 trace level set to ", so the comparison starts at the
            // level's name.
            EXPECT_EQ(c.err.compare(at + 23, strlen(said), said), 0) << c.err;
        }
    }
}

// The fixed words take 36 characters and a trailing blank one more, so a value of 2 makes 39 and
// needs 40 blanks to reach 79. A value of 41 makes 78 and needs 1; 42 makes exactly 79 and needs
// none.
TEST(IcuLoad, TraceLinePaddingAndSuffix) {
    // Low: no padding. Medium: padded to 79 characters before the suffix; a
    // text of 79 or more gets no blank. The value sets the text's length.
    struct Case {
        const char* level;
        size_t valueLength;
        size_t blanks;
    } cases[] = {{"low", 2, 0}, {"medium", 2, 40}, {"medium", 41, 1}, {"medium", 42, 0}, {"medium", 43, 0}};
    for (const Case& k : cases) {
        // The slash counts towards valueLength, so a length of 2 gives "/x".
        const std::string value = "/" + std::string(k.valueLength - 1, 'x');
        const Child c = inChild(
            [] {
                vun::icu::setLibraryNamesForTest("/nonexistent/a.so", "b", "c");
                loadIcuDo(0);
                // The suffix contains the child's process id, so the child prints it for the
                // parent to build the expected line.
                printf("%d", static_cast<int>(getpid()));
            },
            {{"NLSUI_INIT_TRACE_LEVEL", k.level}, {"LD_LIBRARY_PATH", value.c_str()}});
        const std::string text = "LD_LIBRARY_PATH is currently set to " + value + " ";
        const std::string line = text + std::string(k.blanks, ' ') + " [icuload.cpp] pid = " + c.out + "\n";
        EXPECT_NE(vuntest::withoutLines(c.err).find(line), std::string::npos)
            << k.level << " " << k.valueLength << "\n"
            << c.err;
    }
    // The hint to raise the level is written below high only.
    const std::string hint =
        "Set the environment variable NLSUI_INIT_TRACE_LEVEL to 'high' to see more details.";
    for (const char* level : {"low", "medium", "high"}) {
        const Child c = inChild(
            [] {
                vun::icu::setLibraryNamesForTest("/nonexistent/a.so", "b", "c");
                loadIcuDo(0);
            },
            {{"NLSUI_INIT_TRACE_LEVEL", level}});
        EXPECT_EQ(contains(messages(c.err), hint), std::string(level) != "high") << level << "\n" << c.err;
    }
    // High: lone line feeds without a suffix.
    const Child c = inChild([] { loadIcuDo(0); }, {{"NLSUI_INIT_TRACE_LEVEL", "high"}});
    // The entry text has 21 characters, and 58 blanks bring it to 79. The two leading line feeds
    // are written on their own and do not count towards the padding.
    const std::string entry = "\n\nloadIcuDo() is called" + std::string(58, ' ') + " [icuload.cpp] pid = ";
    EXPECT_NE(vuntest::withoutLines(c.err).find(entry), std::string::npos) << c.err;
}

// Covers an empty directory, one with and one without a trailing slash, and the length limit. 1007
// + 1 + 16 characters make 1024, which is accepted; one more makes 1025, which leaves an empty
// string and is reported.
TEST(IcuLoad, PathJoin) {
    const Child c = inChild([] {
        char out[vun::icu::kMaxPathLn];
        const std::string d1007(1007, 'd'), d1008(1008, 'd');
        const std::pair<std::string, std::string> rows[] = {
            {"", "libicuuc.so.72"},      {"/opt/icu/", "libicuuc.so.72"}, {"/opt/icu", "libicuuc.so.72"},
            {d1007, "libicudata.so.72"}, {d1008, "libicudata.so.72"},
        };
        for (const auto& [dir, file] : rows) {
            vun::icu::nlsui_build_full_path(dir.c_str(), file.c_str(), out);
            // Long results print only their length, which keeps the expected output readable; 1024
            // is enough to show that nothing was cut off.
            printf("%zu:%s\n", strlen(out), strlen(out) < 100 ? out : "");
        }
        strcpy(out, "/opt");  // the directory inside the output buffer
        // Input and output are the same buffer here, so the join must not clear or overwrite the
        // output before it has read the directory.
        vun::icu::nlsui_build_full_path(out, "libicuuc.so.72", out);
        printf("%s\n", out);
    });
    EXPECT_EQ(c.out,
              "14:libicuuc.so.72\n23:/opt/icu/libicuuc.so.72\n23:/opt/icu/libicuuc.so.72\n1024:\n0:\n"
              "/opt/libicuuc.so.72\n");
    EXPECT_EQ(messages(c.err), std::vector<std::string>{"Path " + std::string(1008, 'd') +
                                                        "/libicudata.so.72 exceeds MAX_PATH_LN"});
}

TEST(IcuLoad, AdditionalPathAndUnloadOrder) {
    const Child c = inChild(
        [] {
            vun::icu::setLibraryNamesForTest("libvunicustub_uc.so", "libvunicustub_data.so",
                                             "libvunicustub_i18n.so");
            // The path has to be added before the load that is meant to search it.
            nlsui_addIcuSearchPath(kStubDir.c_str());
            printf("%d ", loadIcuDo(0));
            printf("%s ", bindingName());
            printf("%X ", static_cast<unsigned>(toupperU(0x2C30)));
            fprintf(stderr, "MARK\n");
            // After unloading, the pointers must no longer lead into the closed library. They move
            // to the built-in tables, and U+2C30 goes from 2C00 back to 2C30.
            printf("%d ", unloadIcu());
            printf("%s ", bindingName());
            printf("%X ", static_cast<unsigned>(toupperU(0x2C30)));
            fprintf(stderr, "MARK2\n");
            // Both this load and useICUCtype return 0, yet the binding stays on the built-in
            // tables: a load after unloadIcu does not bind the class functions to ICU again.
            printf("%d ", loadIcuDo(0));
            printf("%d ", useICUCtype());
            printf("%s", bindingName());
        },
        {{"NLSUI_INIT_TRACE_LEVEL", "medium"}});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "0 icu 2C00 0 builtin 2C30 0 0 builtin");
    const auto m = messages(c.err);
    for (const std::string& line : {"Searching for libicuuc in additional path " + kStubDir,
                                    "Loaded ICU data lib: " + kStubDir + "/libvunicustub_data.so",
                                    "Loaded ICU common lib: " + kStubDir + "/libvunicustub_uc.so",
                                    "Searching for libicui18n in additional path " + kStubDir,
                                    "Loaded ICU I18n lib: " + kStubDir + "/libvunicustub_i18n.so"})
        EXPECT_TRUE(contains(m, line)) << line << "\n" << c.err;
    // Cuts the trace from the first mark up to the second. "MARK\n" does not match inside
    // "MARK2\n", so the searches cannot confuse the two, and the piece keeps its own mark for
    // after().
    const std::string unload =
        c.err.substr(c.err.find("MARK\n"), c.err.find("MARK2\n") - c.err.find("MARK\n"));
    // The order matters: i18n uses the common library, which uses the data library, so each goes
    // before the one it depends on.
    EXPECT_EQ(after(unload), (std::vector<std::string>{"ICU i18n library has been unloaded\n",
                                                       "ICU common library (libicuuc) has been unloaded",
                                                       "ICU data library has been unloaded"}));
}

// The join would need 1010 + 1 + 19 = 1030 characters, beyond the 1024 that fit. The load must
// fail with one report.
TEST(IcuLoad, OverlongJoinOpensNothing) {
    const Child c = inChild(
        [] {
            vun::icu::setLibraryNamesForTest("libvunicustub_uc.so", "libvunicustub_data.so",
                                             "libvunicustub_i18n.so");
            nlsui_addIcuSearchPath(std::string(1010, 'p').c_str());
            printf("%d ", loadIcuDo(0));
            printf("%s", bindingName());
        },
        {{"NLSUI_INIT_TRACE_LEVEL", "high"}});
    EXPECT_EQ(c.out, "1 builtin");
    const auto m = messages(c.err);
    EXPECT_EQ(countOf(m, "Path " + std::string(1010, 'p') + "/libvunicustub_uc.so exceeds MAX_PATH_LN"), 1);
    // An overlong join leaves an empty path. These checks look for messages with an empty file
    // name, which would show that the empty path had been passed on for opening.
    EXPECT_FALSE(contains(m, "Could not open ICU shared library "));
    for (const auto& x : m) EXPECT_EQ(x.find("Library handle for : "), std::string::npos) << x;
}

// The request comes before any class call, so the first call must bind the 7-bit functions instead
// of loading ICU. loadIcuDo then returns 1, although no library was tried.
TEST(IcuLoad, SevenBitRequestOpensNothing) {
    const Child c = inChild(
        [] {
            nlsui_set7bitUnicode();
            printf("%d ", isalnumU('a'));
            printf("%s ", bindingName());
            printf("%d", loadIcuDo(0));
        },
        {{"NLSUI_INIT_TRACE_LEVEL", "high"}});
    EXPECT_EQ(c.out, "1 7bit 1");
    const auto m = messages(c.err);
    EXPECT_TRUE(contains(m, "nlsui_set7bitUnicode() is called"));
    EXPECT_TRUE(contains(m, "Unicode ctype functions are replaced with 7bit fallback functions"));
    for (const auto& x : m) EXPECT_EQ(x.find("Library handle"), std::string::npos) << x;
}

// With no ICU loaded, useICUCtype still returns 0 and mapCtypeFunctions returns -1, and both leave
// the 7-bit binding in place.
TEST(IcuLoad, UseIcuCtypeWithoutIcuKeepsTheBinding) {
    const Child c = inChild(
        [] {
            useFallBackCtype();
            printf("%d ", useICUCtype());
            printf("%s %d ", bindingName(), toupperU('a'));
            printf("%d ", mapCtypeFunctions());
            printf("%s ", bindingName());
            // The request mark is gone: a load now opens ICU and binds it.
            printf("%d ", loadIcuDo(0));
            printf("%s", bindingName());
        },
        {{"NLSUI_INIT_TRACE_LEVEL", "none"}});
    EXPECT_EQ(c.out, "0 7bit 65 -1 7bit 0 icu") << c.err;
}

// Here loadIcuDo follows the fallback request directly and returns 1. In the test above, with
// useICUCtype and mapCtypeFunctions called in between, the same load returns 0 and binds ICU.
TEST(IcuLoad, FallbackRequestBeforeLoadingKeepsIcuClosed) {
    const Child c = inChild(
        [] {
            useFallBackCtype();
            printf("%d ", loadIcuDo(0));
            printf("%s", bindingName());
        },
        {{"NLSUI_INIT_TRACE_LEVEL", "high"}});
    EXPECT_EQ(c.out, "1 7bit");
    for (const auto& x : messages(c.err)) EXPECT_EQ(x.find("Library handle"), std::string::npos) << x;
}

// The case probes sit at the edges of the ASCII ranges: 0x7A is the last letter that changes, and
// 0x7B, 0x40 and 0x5B lie just outside and come back as they are.
TEST(SevenBit, CaseAndReportLines) {
    const Child c = inChild([] {
        setCtype7bit();
        for (int32_t u : {0x7A, 0x7B}) printf("%X ", static_cast<unsigned>(toupperU(u)));
        for (int32_t u : {0x40, 0x5B}) printf("%X ", static_cast<unsigned>(tolowerU(u)));
        fprintf(stderr, "MARK\n");
        printf("%X ", static_cast<unsigned>(toupperU(0xE4)));
        fprintf(stderr, "MARK2\n");
        printf("%d ", isprintU(0x7F));
        printf("%d", iscntrlU(0x80));
    });
    EXPECT_EQ(c.out, "5A 7B 40 5B E4 0 0");  // the C locale: 0x80 is no control
    const auto found = vuntest::suffixes(c.err);
    ASSERT_FALSE(found.empty()) << c.err;
    // The error text ends in its own line feed, so its suffix lands on a line by itself. The
    // process id is taken from the first suffix found, hence the check for an empty list before
    // it.
    const std::string suffix = " [uctype.cpp] pid = " + found[0].pid + "\n";
    const std::string lines = "MARK\nERROR: Non 7-bit character U+00E4 encountered in function toupperU\n" +
                              suffix + "This is not supported in 7-bit mode.\n" + suffix + "MARK2\n";
    EXPECT_NE(vuntest::withoutLines(c.err).find(lines), std::string::npos) << c.err;
    // 0x7F passes silently, 0x80 is reported.
    const auto tail = after(c.err, "MARK2\n");
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "ERROR: Non 7-bit character U+0080 encountered in function iscntrlU\n",
                        "This is not supported in 7-bit mode.\n"}));
}

TEST(SevenBit, ClassesAskTheCLibraryInTheCurrentLocale) {
    for (const char* locale : {"C", "C.UTF-8"}) {
        const Child c = inChild([locale] {
            // A locale that is not installed makes the child print "no locale", so the comparison
            // in the parent fails instead of passing without a check.
            if (setlocale(LC_CTYPE, locale) == nullptr) return (void)printf("no locale");
            setCtype7bit();
            // Without this, code points from 0x80 up would each be reported by the nine functions,
            // which makes 65408 values and a flood of output.
            nlsui_init_trace_level = 0;
            int bad = 0;
            for (int32_t u = 0; u <= 0xFFFF; ++u) {
                const wint_t w = static_cast<wint_t>(u);
                // Both sides are reduced to true or false because the C library may return any
                // nonzero value for a match.
                bad += (isalnumU(u) != 0) != (iswalnum(w) != 0);
                bad += (isalphaU(u) != 0) != (iswalpha(w) != 0);
                bad += (iscntrlU(u) != 0) != (iswcntrl(w) != 0);
                bad += (islowerU(u) != 0) != (iswlower(w) != 0);
                bad += (isprintU(u) != 0) != (iswprint(w) != 0);
                bad += (isspaceU(u) != 0) != (iswspace(w) != 0);
                bad += (isupperU(u) != 0) != (iswupper(w) != 0);
                // Case mapping stays within ASCII in both locales, unlike the class tests: 0x61
                // becomes 0x41, while 0xE4 must come back unchanged even where the locale knows it
                // as a letter.
                const int32_t up = u >= 'a' && u <= 'z' ? u - 32 : u, low = u >= 'A' && u <= 'Z' ? u + 32 : u;
                bad += toupperU(u) != up || tolowerU(u) != low;
            }
            // The second number proves that the locale took effect: U+00E4 is a letter in C.UTF-8
            // but not in C, so the two runs really compare different answers.
            printf("%d %d", bad, iswalpha(0xE4) != 0);
        });
        // In C.UTF-8 the C library knows letters beyond ASCII, and so do the 7-bit classes.
        EXPECT_EQ(c.out, std::string("0 ") + (std::string(locale) == "C" ? "0" : "1")) << locale;
    }
}

TEST(Derived, GraphPunctXdigit) {
    const Child c = inChild([] {
        // Printing with %d pins the results to exactly 0 or 1. The blank is neither class, 'A' is
        // graphic only, and '!' is both graphic and punctuation.
        for (int32_t u : {0x20, 0x41, 0x21}) printf("%d%d ", isgraphU(u), ispunctU(u));  // no side effects
        // Only ASCII hexadecimal digits count: f, F, 0 and 9 pass, while their neighbours g, G and
        // 0x2F do not. The fullwidth digit zero U+FF10 and the negative value -1 must give 0 as
        // well.
        for (int32_t u : {0x66, 0x67, 0x46, 0x47, 0x30, 0x39, 0x2F, 0xFF10, -1}) printf("%d", isxdigitU(u));
    });
    EXPECT_EQ(c.out, "00 10 11 101011000");
}

}  // namespace
