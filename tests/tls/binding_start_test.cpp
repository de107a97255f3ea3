// The binding's start through VunSSLInit: configuration from the environment,
// protocol flags and cipher-suite strings, library contexts, the default
// credentials from real PSE files, session records and the stop. Every
// environment row runs in a child process of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "child_run.h"
#include "process/dlux.h"
#include "pse_folder.h"
#include "tls/tls_binding.h"
#include "tls/tls_credentials.h"
#include "tls/tls_host_list.h"
#include "tls/tls_names.h"
#include "tls_test_support.h"
#include "vuncrypto_support.h"

namespace {

using tlstest::EnvList;
using tlstest::PseFolder;
using tlstest::RunInChild;

// A start record for the library of the build tree with the given user flags.
vunssl_init_params Record(uint32_t user_flags, uint32_t options = 0) {
    // Copies the shared start record by value, so one test's changes to its fields do not reach
    // the next caller. The user flags choose the defaults a start makes: 1 server, 2 client, 4
    // anonymous client, added up, so 7 makes all three. With 8 alone a start passes without a
    // default credential and needs no PSE file, while 0 is refused with SSSLERR_ROLE_NOT_AVAIL.
    vunssl_init_params p = *tlstest::StartRecord();
    p.user_flags = user_flags;
    p.option_flags = options;
    return p;
}

// A std::string must not be built from a null pointer, so null becomes a text of its own.
// Comparisons through here also tell null from empty: the flag parser hands back null for "135"
// but an empty text for "544:".
std::string Text(const char* text) { return text != nullptr ? text : "(null)"; }

// Each search starts one character after the last hit, so overlapping hits count too: "aa" is
// found twice in "aaa". The tests count whole phrases of the trace to learn how many rows wrote a
// line, which a plain find could not tell.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// What the start configured, as one line.
std::string Configuration() {
    // Reads the layer's process-wide variables, so it has to run in the same process as the start
    // it describes. The tests search for pieces with the separating blank included: "sni=on list=
    // " is found only when no host follows the equals sign. The PSE directory stands last unless
    // one of the two switches is set, which lets a test compare the end of the line.
    std::string s = sssl_csni_enabled ? "sni=on" : "sni=off";
    s += " list=";
    // No list at all and a list without entries print alike, as nothing after "list=", so the
    // summary cannot tell the two apart.
    if (sssl_csni_host_blocklist != nullptr) {
        for (size_t i = 0; i < sssl_csni_host_blocklist->entries.size(); ++i)
            s += std::string(i != 0 ? "," : "") + sssl_csni_host_blocklist->Text(i);
    }
    s += " srv=" + Text(kelmssl_default_cs_server) + "/" + std::to_string(kelmssl_default_pv_server.load());
    s += " cli=" + Text(kelmssl_default_cs_client) + "/" + std::to_string(kelmssl_default_pv_client.load());
    s += " src=" + std::to_string(sssl_csni_source.load());
    s += " block=" + std::to_string(sssl_default_blockmode);
    s += " dir=" + tlstest::Narrow(kelmssl_pse_dir());
    if (kelmssl_no_sanitize) s += " unsanitised";
    if (kelmssl_no_putenv) s += " no-putenv";
    return s;
}

// A flag field is a run of digits, after optional blanks, that ends at a colon or at the end of
// the text. "13a:HIGH" has none, so it yields 0 and stays whole. With the field gone the rest is
// what follows the colon: null when there was no colon, empty when nothing came after it. A number
// past 4294967295 is held at that value and does not wrap round to a small one.
TEST(TlsProtocolFlags, CipherSuiteFlagField) {
    struct Case {
        const char* text;
        unsigned flags;
        const char* rest;
    } cases[] = {
        {"135:PFS:HIGH", 135, "PFS:HIGH"},
        {"HIGH", 0, "HIGH"},
        {"135", 135, nullptr},
        {"13a:HIGH", 0, "13a:HIGH"},
        {"0:HIGH", 0, "HIGH"},
        {" \t134:X", 134, "X"},
        {"", 0, nullptr},
        {nullptr, 0, nullptr},
        {"  HIGH", 0, "HIGH"},
        {"544:", 544, ""},
        {"99999999999:X", 0xffffffffU, "X"},
        // The largest flag field and one past it.
        {"4294967295:X", 0xffffffffU, "X"},
        {"4294967296:X", 0xffffffffU, "X"},
    };
    for (const Case& c : cases) {
        // Starts at a value that no row expects, so the rows that want 0 prove the parser writes a
        // zero when it finds no flag field, also for a null text.
        unsigned flags = 7;
        const char* rest = kelmssl_parse_pvflags_from_cs(c.text, &flags);
        EXPECT_EQ(flags, c.flags) << Text(c.text);
        EXPECT_EQ(Text(rest), Text(c.rest)) << Text(c.text);
    }
}

// Runs without a child process, so the globals it sets are seen by whatever test follows and are
// put back by hand. The server row 135 shows the main rule: 135 is 128+4+2+1 and the result 901 is
// 512+256+128+4+1. The 2 gives way to the best flag, 512, and the gap at 256 between 128 and 512
// is filled.
TEST(TlsProtocolFlags, Sanitiser) {
    tlstest::LayerTrace trace(1);
    // The sanitiser's result depends on this global, and the test loads no library to go with it,
    // so it is set by hand: 0x200 for the table, 0x80 further down for the older library.
    kelmssl_best_pv_flag = 0x200;
    struct Case {
        int role;
        unsigned flags, want;
        unsigned char removed;
    } cases[] = {
        {SSSL_ROLE_SERVER, 135, 901, 0},      {SSSL_ROLE_CLIENT, 134, 900, 0},
        {SSSL_ROLE_SERVER, 1024, 901, 1},     {SSSL_ROLE_CLIENT, 544, 544, 0},
        {SSSL_ROLE_CLIENT, 640, 896, 0},      {SSSL_ROLE_SERVER, 151, 901, 0},
        {SSSL_ROLE_CLIENT, 0x1a00, 0x380, 1},  // TLSv1.2 kept, the newer bits gone
        {SSSL_ROLE_SERVER, 0, 901, 0},         // nothing set: the side's default
        {SSSL_ROLE_CLIENT, 0x14, 0x394, 0},    // CCec and NO_GAP alone: kept on the default
        {SSSL_ROLE_CLIENT, 0xa0, 0xa0, 0},     // STRICT keeps the versions given
        {SSSL_ROLE_CLIENT, 0x2a0, 0x3a0, 0},   // and leaves no gap between them
        {SSSL_ROLE_CLIENT, 0x422, 0x220, 1},   // STRICT drops BEST before the removal line
    };
    // The same number can give different results by side: 151 loses its 16 for the server and ends
    // as 901, while the client row 0x14 keeps that bit in 0x394. Two rows starting from only
    // removed or no version bits, 1024 and 0, both end at the server's default, but only the first
    // reports a removal.
    for (const Case& c : cases) {
        // The 9 is neither of the two answers a row can want, so a call that leaves the output
        // untouched fails in every row.
        unsigned char removed = 9;
        EXPECT_EQ(kelmssl_pv_flags_sanitizer("Test", c.flags, c.role, &removed), c.want) << c.flags;
        EXPECT_EQ(removed, c.removed) << c.flags;
    }
    // The first line shows 903 although the call returned 901: the bit with value 2 is still set
    // when that line is written and is resolved afterwards. In the client's line for 1058 that bit
    // is already gone, because the row carries the strict bit, and the line shows 544, the same as
    // the result.
    const std::string text = trace.Text();
    EXPECT_NE(
        text.find(
            "  Test(): removing unsupported TLSv1.3 protocol version flag(s), srv pv_flags=903 (was 1024)"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("cli pv_flags=544 (was 1058)\n"), std::string::npos) << text;
    // Without a caller name nothing is traced, nor below level 1.
    kelmssl_pv_flags_sanitizer(nullptr, 0x400, SSSL_ROLE_CLIENT, nullptr);
    ct_level = 0;
    kelmssl_pv_flags_sanitizer("Test", 0x400, SSSL_ROLE_CLIENT, nullptr);
    ct_level = 1;
    // Compares the whole trace with the copy taken before the two quiet calls, so even one added
    // line fails, whatever its wording.
    EXPECT_EQ(trace.Text(), text);

    // An old library's BEST is TLSv1.0.
    kelmssl_best_pv_flag = 0x80;
    // 134 is 0x86. Without the 2 it is 0x84, and the best flag 0x80 is in it already, so nothing
    // is added and there is no gap to fill.
    EXPECT_EQ(kelmssl_pv_flags_sanitizer(nullptr, 134, SSSL_ROLE_CLIENT, nullptr), 0x84u);
    kelmssl_best_pv_flag = 0x200;

    // With sanitising off the 2 stays and no version bits are added, yet each side still loses the
    // bit that belongs to the other: the server's 151 drops 16 and becomes 135, the client's 135
    // drops 1 and becomes 134.
    kelmssl_no_sanitize = true;
    EXPECT_EQ(kelmssl_pv_flags_sanitizer(nullptr, 151, SSSL_ROLE_SERVER, nullptr), 135u);
    EXPECT_EQ(kelmssl_pv_flags_sanitizer(nullptr, 135, SSSL_ROLE_CLIENT, nullptr), 134u);
    // Later tests in this process read the same switch; left on, it would change the flags that
    // SuitesAndFlagsOfASide expects.
    kelmssl_no_sanitize = false;
}

// A side's suites and flags from the caller's value, else the variable's
// non-empty value (its one line at level 1), else the default; the flags
// change only with a flag field.
TEST(TlsProtocolFlags, SuitesAndFlagsOfASide) {
    // Row by row the source moves down one step. A caller's value hides the variable and writes no
    // line; the variable's HIGH has no flag field, so the flags keep their entry value 7; an empty
    // variable gives way to the default, whose 134 is sanitised to 900. The suite text comes back
    // with its flag field still in front, and a default of flags alone gives no text at all.
    struct Case {
        const char16_t *value, *variable_value;
        const char* default_cs;
        const char* suites;  // nullptr: none handed back
        unsigned flags;
        const char* trace;
    } cases[] = {
        {u"544:HIGH", u"135:LOW", "134:X", "544:HIGH", 544, ""},
        {nullptr, u"HIGH", "134:X", "HIGH", 7, "=   Envvar VUNSSL_CLIENT_CIPHERSUITES=HIGH\n"},
        {nullptr, u"", "134:X", "134:X", 900, ""},
        {nullptr, nullptr, "134", nullptr, 900, ""},
    };
    // The 900 of the last two rows is 134 sanitised with this best flag: the 2 becomes 512 and 256
    // fills the gap down to 128, so 4+128+256+512.
    kelmssl_best_pv_flag = 0x200;
    for (const Case& c : cases) {
        // The output pointer enters non-null, so the row that wants no suites proves the call
        // writes null itself. A static array is used because its address can later be told from
        // memory the call allocated.
        static char kept[] = "kept";
        char* suites = kept;  // not NULL on entry
        unsigned flags = 7;
        // A new trace for each row, so that the text compared below holds the lines of one call
        // only.
        tlstest::LayerTrace trace(1);
        EXPECT_EQ(kelmssl_determine_pvflags_and_cs(
                      SSSL_ROLE_CLIENT, reinterpret_cast<const VUN_UTF16*>(c.value),
                      u"VUNSSL_CLIENT_CIPHERSUITES", reinterpret_cast<const VUN_UTF16*>(c.variable_value),
                      u"ssl", u"client_ciphersuites", c.default_cs, &suites, &flags),
                  0);
        EXPECT_EQ(Text(suites), Text(c.suites)) << c.default_cs;
        EXPECT_EQ(flags, c.flags) << Text(c.suites);
        // c.trace alone: the time stamp the writer puts before a trace's
        // first line, and the blank line before it, are not the call's.
        std::string text = tlstest::Unprefixed(trace.Text());
        while (text.starts_with("\n")) text.erase(0, 1);
        // Compared for equality rather than searched, so the rows with an empty text prove that
        // the call wrote nothing and the second row that it wrote one line and no more.
        EXPECT_EQ(text, c.trace);
        // The call hands over memory the caller has to free. The static array did not come from
        // malloc and must not reach free; the null of the last row may.
        if (suites != kept) std::free(suites);
    }
}

// Limits differ by variable. A host list over 1024 characters is cut and still used, while a suite
// text of 512 units is ignored as a whole and the default applies; 511 units are taken. A host
// list counts only when the SNI switch is set as well. The caller's option comes last and
// overrides the switch, though a list already taken stays in place.
TEST(TlsLayerConfiguration, EnvironmentTable) {
    // The number after the slash is the flags in use. 900 is the default's 134 after sanitising; a
    // suite text without a flag field leaves the side at plain 134, or 135 for the server, which
    // is why several rows end in those numbers and not in 900 or 901.
    const std::string client_default = "cli=134:PFS:HIGH:!aECDSA::EC_X25519:EC_P256:EC_HIGH/900";
    const std::string long_suites = "HIGH:" + std::string(507, 'X');  // 512 units
    // A block list of 1024 characters ending in "a.tst"; one more character
    // is cut off in the list and in its trace line.
    const std::string long_list = std::string(1018, 'p') + ",a.tst";
    // The line break straight after the list is what proves the cut: with 1025 characters an uncut
    // list would put a z before it. Both rows, the one at the limit and the one past it, therefore
    // expect this same line.
    const std::string list_line = "=   Envvar VUNSSL_CLIENT_SNI_BLOCKLIST=" + long_list + "\n";
    struct Case {
        const char* what;
        EnvList env;
        uint32_t options;
        // Each piece has to occur in the configuration line, in no particular order, so a row
        // names just the values it is about.
        std::vector<std::string> summary;
        // An empty text is found in any trace, so a row that leaves this empty makes no statement
        // about the trace and is judged by its summary and return code.
        std::string line;
        int level = 2;
        // False turns the row round: the text must be absent. The rows for a level too low use
        // this with a short part of the line, so that no variant of it slips by.
        bool shown = true;  // whether the trace holds line
    } cases[] = {
        {"nothing",
         {},
         0,
         {"sni=on list= ", client_default, "srv=135:PFS:HIGH::EC_X25519:EC_P256:EC_HIGH/901", " src=0 ",
          " block=2 "},
         "=   automagic TLS extension SNI enabled"},
        // Nothing came from the profile: no variable is even considered for writing.
        {"nothing to write", {}, 0, {"sni=on"}, "creating Envvar", 1, false},
        {"off",
         {{"VUNSSL_CLIENT_SNI_ENABLED", "no"}},
         0,
         {"sni=off", " src=2 "},
         "=   Envvar VUNSSL_CLIENT_SNI_ENABLED=FALSE"},
        {"blank",
         {{"VUNSSL_CLIENT_SNI_ENABLED", " yes"}},
         0,
         {"sni=off"},
         "=   Envvar VUNSSL_CLIENT_SNI_ENABLED=FALSE"},
        // Each first character that turns it off.
        {"off by f", {{"VUNSSL_CLIENT_SNI_ENABLED", "f"}}, 0, {"sni=off"}, "SNI_ENABLED=FALSE"},
        {"off by F", {{"VUNSSL_CLIENT_SNI_ENABLED", "FALSE"}}, 0, {"sni=off"}, "SNI_ENABLED=FALSE"},
        {"off by N", {{"VUNSSL_CLIENT_SNI_ENABLED", "No"}}, 0, {"sni=off"}, "SNI_ENABLED=FALSE"},
        {"off by 0", {{"VUNSSL_CLIENT_SNI_ENABLED", "0"}}, 0, {"sni=off"}, "SNI_ENABLED=FALSE"},
        {"maybe",
         {{"VUNSSL_CLIENT_SNI_ENABLED", "maybe"}},
         0,
         {"sni=on"},
         "=   Envvar VUNSSL_CLIENT_SNI_ENABLED=TRUE"},
        {"empty counts as unset",
         {{"VUNSSL_CLIENT_SNI_ENABLED", ""}, {"VUNSSL_CLIENT_SNI_BLOCKLIST", "a.test"}},
         0,
         {"sni=on list= ", " src=0 "},
         ""},
        {"list without switch", {{"VUNSSL_CLIENT_SNI_BLOCKLIST", "a.test"}}, 0, {"sni=on list= "}, ""},
        {"old list name",
         {{"VUNSSL_CLIENT_SNI_ENABLED", "1"}, {"VUNSSL_CLIENT_SNI_BLACKLIST", "x.test"}},
         0,
         {"sni=on list=x.test "},
         "=   Envvar VUNSSL_CLIENT_SNI_BLACKLIST=x.test"},
        {"new list name wins",
         {{"VUNSSL_CLIENT_SNI_ENABLED", "1"},
          {"VUNSSL_CLIENT_SNI_BLACKLIST", "x.test"},
          {"VUNSSL_CLIENT_SNI_BLOCKLIST", "a.test,*.b.test"}},
         0,
         {"list=a.test,*.b.test "},
         "=   Envvar VUNSSL_CLIENT_SNI_BLOCKLIST=a.test,*.b.test"},
        // An empty new name counts as unset, as an empty switch does.
        {"empty new list name",
         {{"VUNSSL_CLIENT_SNI_ENABLED", "1"},
          {"VUNSSL_CLIENT_SNI_BLACKLIST", "x.test"},
          {"VUNSSL_CLIENT_SNI_BLOCKLIST", ""}},
         0,
         {"sni=on list=x.test "},
         "=   Envvar VUNSSL_CLIENT_SNI_BLACKLIST=x.test"},
        {"list of 1024",
         {{"VUNSSL_CLIENT_SNI_ENABLED", "1"}, {"VUNSSL_CLIENT_SNI_BLOCKLIST", long_list}},
         0,
         {",a.tst srv="},
         list_line},
        // The switch's lines are level-1 lines.
        {"off at level 1",
         {{"VUNSSL_CLIENT_SNI_ENABLED", "no"}},
         0,
         {"sni=off"},
         "=   Envvar VUNSSL_CLIENT_SNI_ENABLED=FALSE",
         1},
        {"off at level 0",
         {{"VUNSSL_CLIENT_SNI_ENABLED", "no"}},
         0,
         {"sni=off"},
         "VUNSSL_CLIENT_SNI_ENABLED",
         0,
         false},
        {"list at level 1",
         {{"VUNSSL_CLIENT_SNI_ENABLED", "1"}, {"VUNSSL_CLIENT_SNI_BLOCKLIST", "a.test"}},
         0,
         {"list=a.test "},
         "=   Envvar VUNSSL_CLIENT_SNI_BLOCKLIST=a.test",
         1},
        {"list at level 0",
         {{"VUNSSL_CLIENT_SNI_ENABLED", "1"}, {"VUNSSL_CLIENT_SNI_BLOCKLIST", "a.test"}},
         0,
         {"list=a.test "},
         "VUNSSL_CLIENT_SNI_BLOCKLIST",
         0,
         false},
        {"caller at level 1",
         {},
         SSSL_PARAM_NO_AUTOMAGIC_SNI,
         {"sni=off"},
         "=   Caller requested SSSL_PARAM_NO_AUTOMAGIC_SNI",
         1},
        {"caller at level 0", {}, SSSL_PARAM_NO_AUTOMAGIC_SNI, {"sni=off"}, "Caller requested", 0, false},
        {"enabled at level 1", {}, 0, {"sni=on"}, "=   automagic TLS extension SNI enabled", 1},
        {"enabled at level 0", {}, 0, {"sni=on"}, "automagic", 0, false},
        {"no enabled line when off",
         {{"VUNSSL_CLIENT_SNI_ENABLED", "no"}},
         0,
         {"sni=off"},
         "automagic",
         2,
         false},
        {"list at the 7-bit edge",
         {{"VUNSSL_CLIENT_SNI_ENABLED", "1"}, {"VUNSSL_CLIENT_SNI_BLOCKLIST", "x\x7f\u0080.test"}},
         0,
         {"sni=on"},
         "=   Envvar VUNSSL_CLIENT_SNI_BLOCKLIST=x\x7f?.test\n"},
        {"list of 1025",
         {{"VUNSSL_CLIENT_SNI_ENABLED", "1"}, {"VUNSSL_CLIENT_SNI_BLOCKLIST", long_list + "z"}},
         0,
         {",a.tst srv="},
         list_line},
        {"caller turns it off",
         {{"VUNSSL_CLIENT_SNI_ENABLED", "1"}},
         SSSL_PARAM_NO_AUTOMAGIC_SNI,
         {"sni=off", " src=3 "},
         "=   Caller requested SSSL_PARAM_NO_AUTOMAGIC_SNI"},
        // The caller's option holds after the environment's list is taken.
        {"caller after a list",
         {{"VUNSSL_CLIENT_SNI_ENABLED", "1"}, {"VUNSSL_CLIENT_SNI_BLOCKLIST", "a.test"}},
         SSSL_PARAM_NO_AUTOMAGIC_SNI,
         {"sni=off list=a.test ", " src=3 "},
         "=   Caller requested SSSL_PARAM_NO_AUTOMAGIC_SNI"},
        // Off already: the caller takes the switch without a line.
        {"caller when the environment turned it off",
         {{"VUNSSL_CLIENT_SNI_ENABLED", "no"}},
         SSSL_PARAM_NO_AUTOMAGIC_SNI,
         {"sni=off", " src=3 "},
         "Caller requested",
         2,
         false},
        {"server suites",
         {{"VUNSSL_CIPHERSUITES", "135:HIGH"}},
         0,
         {"srv=135:HIGH/901", client_default},
         "=   Envvar VUNSSL_CIPHERSUITES=135:HIGH"},
        {"suites at level 1",
         {{"VUNSSL_CIPHERSUITES", "135:HIGH"}},
         0,
         {"srv=135:HIGH/901"},
         "=   Envvar VUNSSL_CIPHERSUITES=135:HIGH\n",
         1},
        {"suites at level 0",
         {{"VUNSSL_CIPHERSUITES", "135:HIGH"}},
         0,
         {"srv=135:HIGH/901"},
         "VUNSSL_CIPHERSUITES",
         0,
         false},
        {"suite names at the 7-bit edge",
         {{"VUNSSL_CIPHERSUITES", "HIGH:\x7f\u0080"}},
         0,
         {"srv=HIGH:\x7f#/135"},
         "=   Envvar VUNSSL_CIPHERSUITES=HIGH:\x7f?\n"},
        {"flags only",
         {{"VUNSSL_CIPHERSUITES", "544"}},
         0,
         {"srv=(null)/544"},
         "=   Envvar VUNSSL_CIPHERSUITES=544\n"},
        // An empty suite text after the colon is no suite text either.
        {"flags and a colon only",
         {{"VUNSSL_CIPHERSUITES", "544:"}},
         0,
         {"srv=(null)/544"},
         "=   Envvar VUNSSL_CIPHERSUITES=544:\n"},
        {"empty suites",
         {{"VUNSSL_CIPHERSUITES", ""}},
         0,
         {"srv=135:PFS:HIGH::EC_X25519:EC_P256:EC_HIGH/901"},
         "VUNSSL_CIPHERSUITES",
         2,
         false},
        {"client suites without flags",
         {{"VUNSSL_CLIENT_CIPHERSUITES", "HIGH"}},
         0,
         {"cli=HIGH/134"},  // no flag field: the flags stay
         "=   Envvar VUNSSL_CLIENT_CIPHERSUITES=HIGH"},
        {"512 units",
         {{"VUNSSL_CIPHERSUITES", long_suites}},
         0,
         {"srv=135:PFS:HIGH::EC_X25519:EC_P256:EC_HIGH/901"},
         "VUNSSL_CIPHERSUITES",
         2,
         false},
        {"511 units",
         {{"VUNSSL_CIPHERSUITES", long_suites.substr(1)}},
         0,
         {"srv=" + long_suites.substr(1) + "/135"},
         "=   Envvar VUNSSL_CIPHERSUITES=" + long_suites.substr(1) + "\n"},
        // The record's flags (0x280 for the server, 0x220 for the client)
        // count with their own side's option only.
        {"record's flags",
         {{"VUNSSL_CIPHERSUITES", "HIGH"}, {"VUNSSL_CLIENT_CIPHERSUITES", "HIGH"}},
         SSSL_PARAM_SERVER_PV_FLAGS | SSSL_PARAM_CLIENT_PV_FLAGS,
         {"srv=HIGH/896 ", "cli=HIGH/544 "},
         ""},
        {"record's server flags only",
         {{"VUNSSL_CIPHERSUITES", "HIGH"}, {"VUNSSL_CLIENT_CIPHERSUITES", "HIGH"}},
         SSSL_PARAM_SERVER_PV_FLAGS,
         {"srv=HIGH/896 ", "cli=HIGH/134 "},
         ""},
        {"record's client flags only",
         {{"VUNSSL_CIPHERSUITES", "HIGH"}, {"VUNSSL_CLIENT_CIPHERSUITES", "HIGH"}},
         SSSL_PARAM_CLIENT_PV_FLAGS,
         {"srv=HIGH/135 ", "cli=HIGH/544 "},
         ""},
        {"record's flags without their options",
         {{"VUNSSL_CIPHERSUITES", "HIGH"}, {"VUNSSL_CLIENT_CIPHERSUITES", "HIGH"}},
         0,
         {"srv=HIGH/135 ", "cli=HIGH/134 "},
         ""},
        // The record's switches for the flags and the environment hold for the process.
        {"record's switches",
         {},
         SSSL_PARAM_NO_PV_SANITIZING | SSSL_PARAM_NO_PUTENV,
         {" unsanitised no-putenv"},
         ""},
        {"relative KELMDIR", {{"KELMDIR", "relative/dir"}}, 0, {"dir=(null)"}, ""},
        {"KELMDIR",
         {{"KELMDIR", VUNCRYPTO_LIB_DIR}},
         0,
         {"dir=" VUNCRYPTO_LIB_DIR},
         "=   using sssl_pse_dir=\"" VUNCRYPTO_LIB_DIR "\"\n"},
    };
    // A start reads the environment and fills process-wide variables, so every row needs a process
    // in which neither has happened yet. The child sends back its return code, the summary string
    // and the trace, and all checks run here in the parent.
    for (const Case& c : cases) {
        const uint32_t options = c.options;
        const auto r = RunInChild(c.env, c.level, [options](std::string* s) {
            // User flag 8 keeps default credentials out of the start, so the rows need no PSE
            // files and a failure can only concern the configuration.
            vunssl_init_params p = Record(8, options);
            // Both sides' flags are filled in for each row, whether or not its options say they
            // count. 0x280 is 512+128 and is sanitised to 896 by filling 256; 0x220 carries the
            // strict bit and stays 544. Neither number can come from a default, so a row that
            // shows 135 or 134 proves the record's flags were passed over.
            p.server_protocol_flags = 0x280;
            p.client_protocol_flags = 0x220;
            const int rc = VunSSLInit(1, &p, nullptr);
            *s = Configuration();
            return rc;
        });
        EXPECT_EQ(r.rc, 0) << c.what << "\n" << r.trace;
        for (const std::string& part : c.summary)
            EXPECT_NE(r.summary.find(part), std::string::npos) << c.what << ": " << r.summary;
        // One comparison serves both directions: found and expected, or not found and not
        // expected.
        EXPECT_EQ(r.trace.find(c.line) != std::string::npos, c.shown) << c.what << "\n" << r.trace;
    }
}

// Empty texts of the record are no texts: the PSE names take the default
// files, the suite strings let the environment's or the default apply.
TEST(TlsLayerConfiguration, EmptyTextsOfTheRecordCountAsNone) {
    // The client side shows where an empty text leads: the variable's HIGH is taken, and since it
    // has no flag field the flags stay at 134. No variable is set for the server, so that side
    // falls through to the default suites and 901.
    const auto r = RunInChild(
        {{"KELMDIR", VUNCRYPTO_LIB_DIR}, {"VUNSSL_CLIENT_CIPHERSUITES", "HIGH"}}, 1, [](std::string* s) {
            // The string is empty but its address is not null, as c_str() points at a single zero
            // unit. That is the case under test: the layer has to look at the first unit and not
            // just at the pointer.
            static const std::u16string empty;
            const auto* none = reinterpret_cast<const VUN_UTF16*>(empty.c_str());
            vunssl_init_params p = Record(8);
            p.server_pse = p.client_pse = p.anonymous_pse = none;
            p.server_ciphersuites = p.client_ciphersuites = none;
            const int rc = VunSSLInit(1, &p, nullptr);
            *s = Configuration();
            // The names are read after a start that made no credentials, so they come from the
            // configuration alone and the PSE files need not exist.
            for (int role : {SSSL_ROLE_SERVER, SSSL_ROLE_CLIENT, SSSL_ROLE_ANONYMOUS_CLIENT})
                *s += " pse=" + Text(kelmssl_default_pse(role));
            return rc;
        });
    EXPECT_EQ(r.rc, 0) << r.trace;
    // The three PSE names are searched as one piece, so their order, server, client, anonymous
    // client, is checked along with the folder in front of each.
    for (const std::string part : {"srv=135:PFS:HIGH::EC_X25519:EC_P256:EC_HIGH/901 cli=HIGH/134 ",
                                   " pse=" VUNCRYPTO_LIB_DIR "/VUNSSLS.pse pse=" VUNCRYPTO_LIB_DIR
                                   "/VUNSSLC.pse pse=" VUNCRYPTO_LIB_DIR "/VUNSSLA.pse"})
        EXPECT_NE(r.summary.find(part), std::string::npos) << part << "\n" << r.summary;
}

// The PSE directory: $(DIR_INSTANCE)/sec for an absolute instance folder,
// else the KELMDIR text; kept whole, so PSE paths name the folder given.
TEST(TlsLayerConfiguration, PseDirectoryTable) {
    // Two limits meet here. The folder may have 1019 units, "/sec" included, so an instance of
    // 1015 units just fits and one of 1016 does not. A PSE path has the same limit, and
    // "VUNSSLS.pse" adds 11, so a folder at the limit passes the first check and fails at the
    // second. Both failures give SSSLERR_FILENAME_TRUNCATED, and the trace line tells them apart.
    std::string nested = vuntest::TempPattern("tls_psedir_");
    // mkdtemp writes the final name into the string's own buffer, so from here on nested holds the
    // real folder.
    ASSERT_NE(mkdtemp(nested.data()), nullptr);
    // A real folder of 1020 units, and one of its parents longer than 300.
    const std::string top = nested;
    std::string long_dir;
    while (nested.size() < 1020) {
        // What is still to come after the slash that starts the next name.
        const size_t left = 1020 - nested.size() - 1;
        // Names stay at 200 or less because a file system limits one name, commonly to 255 bytes.
        // A remainder of 201 needs care: taking 200 would leave room for a slash and no name. At
        // 818 units the remainder is 201, so 100 are taken, which leads to 919, and the last 100
        // end exactly at 1020.
        nested += "/" + std::string(left > 200 ? (left == 201 ? 100 : 200) : left, 'k');
        // mkdir makes only the last folder of a path, so each level is created in turn. The loop
        // has to stop on a failure, since all deeper levels would fail too.
        ASSERT_EQ(mkdir(nested.c_str(), 0700), 0) << nested.size();
        // Keeps the first level past 300 units. It is longer than the 256 characters the trace
        // line shows but well under the limit, so its row can prove that the folder is kept whole
        // while only the line is shortened.
        if (long_dir.empty() && nested.size() > 300) long_dir = nested;
    }
    // 301 units without "/sec", and not created by the test: the instance rows check how the name
    // is put together and pass without the folder being there.
    const std::string deep = "/" + std::string(300, 'd');
    // A sibling of the deepest folder, one unit shorter: 1019 units.
    const size_t cut = nested.rfind('/');
    // The prefix up to and including the last slash has cut+1 units, and the new name has
    // 1020-cut-2, which adds up to 1019. It shares its parent with the deepest folder and has to
    // be removed before that parent.
    const std::string sibling = nested.substr(0, cut + 1) + std::string(nested.size() - cut - 2, 's');
    ASSERT_EQ(sibling.size(), 1019u);
    ASSERT_EQ(mkdir(sibling.c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::string instance;  // empty: none
        std::string folder;    // the record's PSE folder, empty: none
        int rc;
        std::string dir;
        std::string line;
        // A text that must be absent from the trace. Rows that name none of their own thereby
        // check that joining the instance folder and "sec" did not fail, which matters most for
        // the row exactly at the limit.
        std::string never = "VunISSLComposeDsSpec() failed";
        int level = 2;
    } cases[] = {
        {"instance", "/inst", "", 0, "dir=/inst/sec", "=   DIR_INSTANCE=\"/inst\"\n"},
        {"relative instance", "inst", "", 0, "dir=" VUNCRYPTO_LIB_DIR,
         "=   using sssl_pse_dir=\"" VUNCRYPTO_LIB_DIR, "DIR_INSTANCE="},
        {"long instance kept whole", deep, "", 0, "dir=" + deep + "/sec", "=   DIR_INSTANCE=\"/ddd"},
        // The folder at its limit (1019 units) leaves no room for a PSE name.
        {"instance at the limit", "/" + std::string(1014, 'i'), "", SSSLERR_FILENAME_TRUNCATED, "",
         "VunISSLComposeFilename(): len(path)=1019 + len(filename)=11  max=1019"},
        {"instance past the limit", "/" + std::string(1015, 'i'), "", SSSLERR_FILENAME_TRUNCATED, "",
         "VunISSLComposeDsSpec() failed: len(dir)=1016, len(subdir)=3, max=1019", "using sssl_pse_dir"},
        {"record's folder past the limit", "", nested, SSSLERR_FILENAME_TRUNCATED, "", "",
         "using sssl_pse_dir"},
        {"record's long folder", "", long_dir, 0, "dir=" + long_dir,
         "=   using sssl_pse_dir=\"" + long_dir.substr(0, 256) + "\"\n"},
        // Characters beyond 7 bits show as '?' in both lines.
        {"8-bit instance", "/inst\x7f\x80", "", 0, "", "=   DIR_INSTANCE=\"/inst\x7f?\"\n"},
        {"8-bit folder", "/inst\x7f\x80", "", 0, "", "=   using sssl_pse_dir=\"/inst\x7f?/sec\"\n"},
        // Both are level-2 lines.
        {"instance at level 1", "/inst", "", 0, "dir=/inst/sec", "", "DIR_INSTANCE=", 1},
        {"folder at level 1", "/inst", "", 0, "dir=/inst/sec", "", "using sssl_pse_dir", 1},
        // A caller's folder of 1019 units is taken; its PSE names do not fit.
        {"record's folder at the limit", "", sibling, SSSLERR_FILENAME_TRUNCATED, "",
         "VunISSLComposeFilename(): len(path)=1019 + len(filename)=11  max=1019"},
    };
    for (const Case& c : cases) {
        // Every row sets KELMDIR to the library's folder as well, so the rows with an absolute
        // instance also prove that the instance wins over it, and the relative one that it does
        // not.
        const auto r = RunInChild({{"KELMDIR", VUNCRYPTO_LIB_DIR}}, c.level, [&c](std::string* s) {
            vunssl_init_params p = Record(8);
            // Static, so the pointer placed in the record does not dangle when the lambda returns.
            static std::u16string folder;
            folder.assign(c.folder.begin(), c.folder.end());
            if (!c.folder.empty()) p.pse_directory = reinterpret_cast<const VUN_UTF16*>(folder.c_str());
            // The instance folder is put straight into the global, before the start, which is when
            // the PSE directory is worked out.
            if (!c.instance.empty()) {
                std::u16string instance;  // each byte one unit, 0x80 as U+0080
                // The unsigned type matters: where char is signed, 0x80 would widen to 0xFF80
                // instead of U+0080, and the row would no longer test the first character past 7
                // bits.
                for (const unsigned char b : c.instance) instance.push_back(b);
                VunISSLCopyString(u"test", reinterpret_cast<const VUN_UTF16*>(instance.c_str()), nullptr, 0,
                                  &sssl_DIR_INSTANCE, nullptr);
            }
            const int rc = VunSSLInit(0, &p, nullptr);
            *s = Configuration();
            return rc;
        });
        EXPECT_EQ(r.rc, c.rc) << c.what << "\n" << r.trace;
        // An empty text means the row makes no statement about the directory, as in the failing
        // rows and in those with a character that is not plain ASCII.
        if (!c.dir.empty()) {
            // Comparing the end and not just a part catches a directory that was kept too long. It
            // relies on no switch being set in the record, because those would be printed after
            // the directory.
            EXPECT_TRUE(r.summary.ends_with(c.dir)) << c.what << ": " << r.summary;
        }
        EXPECT_NE(r.trace.find(c.line), std::string::npos) << c.what << "\n" << r.trace;
        EXPECT_EQ(r.trace.find(c.never), std::string::npos) << c.what << "\n" << r.trace;
    }
    rmdir(sibling.c_str());
    // rmdir takes only empty folders, so the walk goes from the deepest level upward and cuts one
    // name off the path each time. It stops at the length of the top folder, which keeps it from
    // ever reaching the folder above.
    for (std::string d = nested; d.size() > top.size(); d.resize(d.rfind('/'))) rmdir(d.c_str());
    rmdir(top.c_str());
}

// The profile's switches are read quietly: no "undefined" line at level 3.
TEST(TlsLayerConfiguration, ProfileSwitchesAreReadQuietly) {
    // Nothing is set in the environment and level 3 is high enough for the lines about undefined
    // parameters, so any parameter that is not read quietly leaves one.
    const auto r = RunInChild({}, 3, [](std::string*) {
        const vunssl_init_params p = Record(8);
        return VunSSLInit(1, &p, nullptr);
    });
    EXPECT_EQ(r.rc, 0) << r.trace;
    // The control for the loop below: this parameter does leave its line, which shows that such
    // lines reach the trace at all. Without it the absence of the other names would prove nothing.
    EXPECT_NE(r.trace.find("Optional Parameter ssl/ciphersuites undefined"), std::string::npos) << r.trace;
    for (const char* name :
         {"new_blockmode", "client_sni_enabled", "client_sni_blocklist", "client_sni_blacklist"})
        EXPECT_EQ(r.trace.find(std::string("ssl/") + name), std::string::npos) << name << "\n" << r.trace;
}

TEST(TlsLayerConfiguration, FlagsFromTheRecordAndItsSuites) {
    // The record names flags for the client and a suite text for the server only. 0x280 would give
    // 896 if it counted, as in the environment table, so the 544 expected for the client can only
    // have come from the server's text.
    const auto r = RunInChild({}, 1, [](std::string* s) {
        static const std::u16string server = u"544:HIGH";
        vunssl_init_params p = Record(8, SSSL_PARAM_CLIENT_PV_FLAGS);
        p.client_protocol_flags = 0x280;
        p.server_ciphersuites = reinterpret_cast<const VUN_UTF16*>(server.c_str());
        const int rc = VunSSLInit(1, &p, nullptr);
        *s = Configuration();
        // The stop runs inside the child, because the values it resets are read right after it
        // from the same process.
        VunSSLDone();
        *s += " after=" + std::to_string(kelmssl_default_pv_server.load()) + "/" +
              std::to_string(kelmssl_default_pv_client.load()) + Text(kelmssl_default_cs_client);
        return rc;
    });
    EXPECT_EQ(r.rc, 0) << r.trace;
    // The server string is taken for the client too, and its flags replace
    // the record's client flags; the stop puts the defaults back.
    EXPECT_NE(r.summary.find("srv=544:HIGH/544 cli=544:HIGH/544"), std::string::npos) << r.summary;
    // The client's suite pointer is null again after the stop; its "(null)" follows the flags
    // without a blank.
    EXPECT_NE(r.summary.find("after=135/134(null)"), std::string::npos) << r.summary;
}

// A default whose own PSE file is not there may borrow another: the client the server's, the
// anonymous client the client's and, failing that, the server's. The server has nothing to borrow
// from. Only an absent file leads to borrowing; one that exists but cannot be used fails the
// start, as the row with the bad anonymous PSE shows although two good ones are at hand.
TEST(TlsDefaultCredentials, PseFilesTable) {
    struct Case {
        const char* what;
        // Pairs of a source name and the default name it gets in the folder; three rows then write
        // one file anew with openssl.
        std::vector<std::pair<std::string, std::string>> files;
        int rc;
        // One piece per role: its letter, the file in use and 1 when the role's own file was
        // absent. "A:VUNSSLC.pse:1" is an anonymous client that runs on the client's PSE.
        std::string summary;
        const char* line;
        int level = 1;
        uint32_t user_flags = 7;  // the roles the start makes
    } cases[] = {
        {"all three",
         {{"server.pse", "VUNSSLS.pse"}, {"client.pse", "VUNSSLC.pse"}, {"anon.pse", "VUNSSLA.pse"}},
         0,
         "S:VUNSSLS.pse:0 C:VUNSSLC.pse:0 A:VUNSSLA.pse:0",
         ""},
        {"server only",
         {{"server.pse", "VUNSSLS.pse"}},
         0,
         "S:VUNSSLS.pse:0 C:VUNSSLS.pse:1 A:VUNSSLS.pse:1",
         "*** No SSL-client PSE \"VUNSSLC.pse\" available"},
        // The client's missing PSE is warned about from level 1 on.
        {"server only at level 0",
         {{"server.pse", "VUNSSLS.pse"}},
         0,
         "S:VUNSSLS.pse:0 C:VUNSSLS.pse:1 A:VUNSSLS.pse:1",
         "",
         0},
        {"server and client",
         {{"server.pse", "VUNSSLS.pse"}, {"client.pse", "VUNSSLC.pse"}},
         0,
         "S:VUNSSLS.pse:0 C:VUNSSLC.pse:0 A:VUNSSLC.pse:1",
         ""},
        {"encrypted key",
         {{"encrypted.pse", "VUNSSLS.pse"}},
         SSSLERR_PSE_MISSING_PIN,
         "",
         "missing SSO credentials, PSE is protected with PIN/password!"},
        {"garbage", {{"garbage.pse", "VUNSSLS.pse"}}, SSSLERR_PSE_ERROR, "", "\": unable to use!"},
        // Without a client the anonymous client falls back to the server's PSE.
        {"server and anonymous",
         {{"server.pse", "VUNSSLS.pse"}},
         0,
         "S:VUNSSLS.pse:0 C:VUNSSLS.pse:1 A:VUNSSLS.pse:1",
         "/VUNSSLA.pse\" not found,\n",
         1,
         5},
        // A client made without the server has no PSE to fall back to.
        {"client alone",
         {{"server.pse", "VUNSSLS.pse"}},
         SSSLERR_PSE_NOT_EXISTING,
         "",
         "VUNSSLC.pse\": PSE does not exist or File not found!",
         1,
         2},
        // The last default failing fails the start as the first does.
        {"anonymous garbage",
         {{"server.pse", "VUNSSLS.pse"}, {"client.pse", "VUNSSLC.pse"}},
         SSSLERR_PSE_ERROR,
         "",
         "VUNSSLA.pse\": unable to use!"},
        {"expired",
         {{"expired.pse", "VUNSSLS.pse"}, {"client.pse", "VUNSSLC.pse"}, {"anon.pse", "VUNSSLA.pse"}},
         0,
         "S:VUNSSLS.pse:0",
         "*** WARNING => Own Cert Expired!"},
    };
    for (const Case& c : cases) {
        PseFolder folder;
        for (const auto& [from, to] : c.files) folder.Put(from, to);
        const std::string what = c.what;
        // The key is stored again under a passphrase and the certificate appended, so the file
        // reads as a PSE whose key cannot be opened. The start gets no PIN, hence the separate
        // code for a missing one rather than the general PSE error.
        if (what == "encrypted key") {
            folder.Make(
                "openssl pkcs8 -topk8 -in $PKI/server.key -passout pass:secret-for-test -out enc.key && "
                "cat enc.key $PKI/server.crt > VUNSSLS.pse && rm enc.key",
                "VUNSSLS.pse");
        }
        // A certificate in DER form and without its private key: the file exists, so this is not
        // the code for an absent PSE but the one for a PSE that cannot be used.
        if (what == "garbage") {
            folder.Make("openssl x509 -in $PKI/server.crt -outform DER -out VUNSSLS.pse", "VUNSSLS.pse");
        }
        if (what == "anonymous garbage") {
            folder.Make("openssl x509 -in $PKI/server.crt -outform DER -out VUNSSLA.pse", "VUNSSLA.pse");
        }
        const auto r = RunInChild({{"KELMDIR", folder.dir()}}, c.level, [&c](std::string* s) {
            const vunssl_init_params p = Record(c.user_flags);
            const int rc = VunSSLInit(1, &p, nullptr);
            // Asking for a default makes it when the start did not. This is why the row with user
            // flags 5 still reports a client, although the start was told to make only server and
            // anonymous client.
            for (int role : {SSSL_ROLE_SERVER, SSSL_ROLE_CLIENT, SSSL_ROLE_ANONYMOUS_CLIENT}) {
                SSSL_CRED_ENTRY* cred = nullptr;
                const char* pse = nullptr;
                // After a failed start nothing is asked for and the summary stays empty. The
                // failing rows expect an empty text, which any summary contains, so their return
                // code and trace line decide.
                if (rc != 0 || kelmssl_GetDefaultCred(role, &cred, &pse) != 0 || pse == nullptr) continue;
                // Only the file name is kept: the folder is a temporary one and its name changes
                // from run to run.
                const std::string path(pse);
                *s += std::string(role == SSSL_ROLE_SERVER   ? "S:"
                                  : role == SSSL_ROLE_CLIENT ? " C:"
                                                             : " A:") +
                      path.substr(path.rfind('/') + 1) + ":" +
                      (kelmssl_default_pse_missing(role) ? "1" : "0");
            }
            return rc;
        });
        EXPECT_EQ(r.rc, c.rc) << c.what << "\n" << r.trace;
        EXPECT_NE(r.summary.find(c.summary), std::string::npos) << c.what << ": " << r.summary;
        EXPECT_NE(r.trace.find(c.line), std::string::npos) << c.what << "\n" << r.trace;
        // The row's own expected line is empty and would pass with any trace, so the silence at
        // level 0 needs this check of its own.
        if (what == "server only at level 0") {
            EXPECT_EQ(r.trace.find("***"), std::string::npos) << r.trace;
        }
        if (what == "server only") {
            for (const char* line :
                 {"] ******** Warning ********\n", "] *** -- this might limit SSL-client side connectivity\n",
                  "] ********\n"})
                EXPECT_NE(r.trace.find(line), std::string::npos) << line << "\n" << r.trace;
            // The two lines belong together: the first names the file that was looked for, the
            // second the one taken in its place. Both carry the full path, which is known only at
            // run time and so cannot stand in the table.
            EXPECT_NE(r.trace.find("=  kelmssl_Create_SSL_CTX():  PSE \"" + folder.dir() +
                                   "/VUNSSLC.pse\" not found,\n"),
                      std::string::npos)
                << r.trace;
            EXPECT_NE(r.trace.find("=      using PSE \"" + folder.dir() + "/VUNSSLS.pse\" as fallback\n"),
                      std::string::npos)
                << r.trace;
        }
        if (what == "expired") {
            // While the layer starts, the line's second part begins "= ".
            EXPECT_NE(r.trace.find("] =   PSE file=\"" + folder.dir() + "/VUNSSLS.pse\"\n"),
                      std::string::npos)
                << r.trace;
        }
    }
}

// A failed start has to leave nothing behind that would block the next one: the layer is not
// marked as started and the library pointer is null again. The second start in the same process,
// with only the file added, then succeeds.
TEST(TlsDefaultCredentials, MissingServerPseStopsTheLayerUntilItIsThere) {
    PseFolder folder;
    const std::string dir = folder.dir();
    const auto r = RunInChild({{"KELMDIR", dir}}, 1, [&folder](std::string* s) {
        const vunssl_init_params p = Record(7);
        const int rc = VunSSLInit(1, &p, nullptr);
        *s += sssl_is_initialized ? "started" : "stopped";
        *s += kelmssl_lib.load() == nullptr ? " unloaded" : " loaded";
        // The file is added from inside the child, between its two starts, because both have to
        // happen in one process.
        folder.Put("server.pse", "VUNSSLS.pse");
        *s += " retry=" + std::to_string(VunSSLInit(1, &p, nullptr));
        // Returns the first start's code; the second one's is part of the summary.
        return rc;
    });
    // The child's work on the folder object stays in the child. This process has to register the
    // file itself before its own object can remove it.
    folder.Put("server.pse", "VUNSSLS.pse");  // for the folder's clean-up
    EXPECT_EQ(r.rc, SSSLERR_PSE_NOT_EXISTING) << r.trace;
    EXPECT_EQ(r.summary, "stopped unloaded retry=0");
    EXPECT_NE(r.trace.find("PSE does not exist or File not found!"), std::string::npos) << r.trace;
}

// Contexts are made with suite texts and flags the library accepts, refuses or does not get. A
// refusal does not fail the call: the emergency settings of the same side are taken, with a
// warning. The summary shows return code, flags and suite text in use for each request, in the
// order of the table.
TEST(TlsLibraryContexts, SuitesFlagsAlpnAndCache) {
    const auto r = RunInChild({}, 1, [](std::string* s) {
        // Without default credentials, so the contexts seen in the summary are the ones asked for
        // below.
        const vunssl_init_params p = Record(8);
        int rc = VunSSLInit(1, &p, nullptr);
        const std::string server = vctest::P("server.pse"), client = vctest::P("client.pse");
        struct Ask {
            int role;
            const char* pse;
            const char* suites;
        } asks[] = {
            {SSSL_ROLE_SERVER, server.c_str(), "135"},           // flags only: the default suites
            {SSSL_ROLE_CLIENT, client.c_str(), "134:NOSUCH"},    // refused suite text
            {SSSL_ROLE_CLIENT, client.c_str(), "160:PFS:HIGH"},  // TLSv1.0 only: refused flags
            {SSSL_ROLE_ANONYMOUS_CLIENT, nullptr, nullptr},
            // A server falls back to the server's emergency settings.
            {SSSL_ROLE_SERVER, server.c_str(), "135:NOSUCH"},
            {SSSL_ROLE_SERVER, server.c_str(), "160:PFS:HIGH"},
        };
        for (const Ask& a : asks) {
            unsigned char fallback = 0;
            VC_SSL_CTX* ctx = nullptr;
            int flags = 0;
            const char* in_use = nullptr;
            const int one = kelmssl_Create_xSSL_CTX(a.role, a.pse, nullptr, a.suites, -1, -1, nullptr,
                                                    &fallback, &ctx, &flags, &in_use);
            *s += std::to_string(one) + "/" + std::to_string(flags) + "/" + Text(in_use) + " ";
            // Cache and name match are looked at for the server contexts; the match needs the
            // server's own certificate to compare with.
            if (a.role == SSSL_ROLE_SERVER && ctx != nullptr) {
                int before = 0, after = 0;
                // A size of -1 and no flush change nothing, so this call only reads the number of
                // cached sessions before and after. A new context has none, hence 0,0.
                kelmssl_ModifyCache_xSSL_CTX(ctx, SSSL_ROLE_SERVER, -1, 0, &before, &after);
                *s += "counts=" + std::to_string(before) + "," + std::to_string(after) + " ";
                // The same context asked about in the client's role is not looked at: both counts
                // come back as -1, which differs from an empty cache.
                kelmssl_ModifyCache_xSSL_CTX(ctx, SSSL_ROLE_CLIENT, -1, 0, &before, &after);
                *s += "client=" + std::to_string(before) + "," + std::to_string(after) + " ";
                // A name that does not parse leaves the match undecided.
                for (const char* name : {"a.test", "zzz.test", "a..b"}) {
                    // Starts outside the three possible answers 1, 0 and -1, so an untouched
                    // output shows up in the summary.
                    int matches = 9;
                    long validity = 0;
                    const int m = kelmssl_MatchServerName_xSSL_CTX(ctx, SSSL_ROLE_SERVER, a.pse, name,
                                                                   &matches, &validity);
                    *s += std::string(name) + "=" + std::to_string(m) + "/" + std::to_string(matches) +
                          (validity > 0 ? "/valid " : "/invalid ");
                }
            }
            kelmssl_Free_xSSL_CTX(ctx);
        }
        unsigned char fallback = 0;
        VC_SSL_CTX* ctx = nullptr;
        int flags = 0;
        const char* in_use = nullptr;
        *s += "role4=" + std::to_string(kelmssl_Create_xSSL_CTX(4, nullptr, nullptr, nullptr, -1, -1, nullptr,
                                                                &fallback, &ctx, &flags, &in_use));
        SSSL_CRED_ENTRY* cred = nullptr;
        *s += " get4=" + std::to_string(kelmssl_GetDefaultCred(4, &cred, nullptr));
        return rc;
    });
    EXPECT_EQ(r.rc, 0) << r.trace;
    // Flags alone in the request take the default suites: "135" becomes the full default text, and
    // its flags are sanitised to 901. Of the names, a.test matches, zzz.test does not, and a..b,
    // with its empty part, gives -1 while the call itself still succeeds.
    EXPECT_NE(r.summary.find("0/901/135:PFS:HIGH::EC_X25519:EC_P256:EC_HIGH counts=0,0 client=-1,-1 "
                             "a.test=0/1/valid zzz.test=0/0/valid a..b=0/-1/valid "),
              std::string::npos)
        << r.summary;
    // The closing blank matters: the anonymous client's default begins with the same words but
    // goes on with the curve names, so without the blank that entry would satisfy the search.
    EXPECT_NE(r.summary.find("0/900/134:PFS:HIGH:!aECDSA "), std::string::npos) << r.summary;
    // 160 is 128+32 and is refused by the library. The text in use still shows the 160 that was
    // asked for, while the number before it, 900, is the emergency flags really set. The server's
    // entry does the same with 901.
    EXPECT_NE(r.summary.find("0/900/160:PFS:HIGH "), std::string::npos) << r.summary;
    EXPECT_NE(r.summary.find("role4=-16 get4=-16"), std::string::npos) << r.summary;
    // Ends in "counts=" for the same reason: the first server entry has a longer suite text that
    // starts alike.
    EXPECT_NE(r.summary.find("0/901/135:PFS:HIGH counts="), std::string::npos) << r.summary;
    EXPECT_NE(r.summary.find("0/901/160:PFS:HIGH counts="), std::string::npos) << r.summary;
    for (const char* line :
         {"Warning: Emergency ciphersuites=\"134:PFS:HIGH:!aECDSA\"", "cannot set ciphersuites \"NOSUCH\"",
          "SSL_CTX_set_protocol_version_flags(160) failed!",
          "  Warning: Emergency PV-Flags -- Client Protocol versions TLSv1.2+TLSv1.1+TLSv1.0!)",
          "Warning: Emergency ciphersuites=\"135:PFS:HIGH\"\n",
          "  Warning: Emergency PV-Flags -- Server Protocol versions TLSv1.2+TLSv1.1+TLSv1.0!)\n",
          // Each context's line names its role and the string asked for.
          "=   Server ciphersuites=135\n", "=   Client Emergency ciphersuites=134:PFS:HIGH:!aECDSA\n",
          "=   Client ciphersuites=160:PFS:HIGH\n",
          "=   AnonClient ciphersuites=134:PFS:HIGH:!aECDSA::EC_X25519:EC_P256:EC_HIGH\n",
          "=   Server Emergency ciphersuites=135:PFS:HIGH\n", "=   Server ciphersuites=160:PFS:HIGH\n"}) {
        EXPECT_NE(r.trace.find(line), std::string::npos) << line << "\n" << r.trace;
    }
}

// Library calls that refuse what the context creation asks.
int RefuseCtxNew(VC_SSL_CTX**, int, int) { return 0; }
// Zero is the library's "no" in these calls, as it is in OpenSSL, and 1 its "yes". The refusals
// leave the context as it is, so the code that follows works on a real one.
int RefuseSuites(VC_SSL_CTX*, const char*) { return 0; }
int RefuseAlpn(VC_SSL_CTX*, const char* const*, int) { return 0; }
int RefuseFlags(VC_SSL_CTX*, unsigned) { return 0; }
// 900 is the emergency set of the client. The row that uses this asks for 544 first, which is
// turned down, so the second attempt is the one that goes through.
int OnlyEmergencyFlags(VC_SSL_CTX*, unsigned flags) { return flags == 900 ? 1 : 0; }
// A library that names a missing PSE by its second code (0x4501): it finds
// none under /nonexistent and hands the others to the real call.
decltype(KELMSSL_LIB_FUNCS::SSL_CTX_set_default_pse_by_name) g_real_pse_by_name = nullptr;
// The 13 is the length of "/nonexistent/" with both slashes, so a name is turned away by its
// folder alone. All other names reach the real call, which is how the fallback PSE of that row can
// still be loaded.
int PseByNameOutsideNonexistent(VC_SSL_CTX* ctx, const char* name, const char* pin, int r1, int r2) {
    if (std::strncmp(name, "/nonexistent/", 13) == 0) return 0;
    return g_real_pse_by_name(ctx, name, pin, r1, r2);
}
int SecondMissingCode() { return 0x4501; }
// The real call is saved before it is replaced. The table given must still hold the real one:
// saving from a table changed already would make the replacement call itself without end. Each row
// starts from a new copy, so this holds.
void MissingBySecondCode(KELMSSL_LIB_FUNCS* l) {
    g_real_pse_by_name = l->SSL_CTX_set_default_pse_by_name;
    l->SSL_CTX_set_default_pse_by_name = &PseByNameOutsideNonexistent;
    l->th_last_error = &SecondMissingCode;
}

TEST(TlsLibraryContexts, RefusalsOfTheLibrary) {
    const auto r = RunInChild({}, 1, [](std::string* s) {
        const vunssl_init_params p = Record(8);
        const int rc = VunSSLInit(1, &p, nullptr);
        const std::string client = vctest::P("client.pse");
        // Three bytes, because the zero at the end of the literal counts as the end of the name;
        // the list states length 3 and one name.
        unsigned char alpn_data[] = "h2";
        const SSSL_ALPN_LIST alpn{alpn_data, 3, 1};
        // The first path does not exist, the second is a certificate without a key. One stands for
        // a PSE that is absent, the other for a fallback that is there but cannot be used.
        const std::string missing = "/nonexistent/none.pse", no_key = vctest::P("server.crt");
        struct Row {
            const char* what;
            void (*refuse)(KELMSSL_LIB_FUNCS*);
            const char* suites;
            const SSSL_ALPN_LIST* alpn;
            const char* pse;
            const char* fallback;
        };
        const Row rows[] = {
            {"no context", [](KELMSSL_LIB_FUNCS* l) { l->SSL_CTX_new = &RefuseCtxNew; }, nullptr, nullptr,
             client.c_str(), nullptr},
            {"no suites at all",
             [](KELMSSL_LIB_FUNCS* l) { l->SSL_CTX_set_default_cipher_suites = &RefuseSuites; }, "134:HIGH",
             nullptr, client.c_str(), nullptr},
            {"no flag call", [](KELMSSL_LIB_FUNCS* l) { l->SSL_CTX_set_protocol_version_flags = nullptr; },
             "134:HIGH", nullptr, client.c_str(), nullptr},
            {"ALPN refused", [](KELMSSL_LIB_FUNCS* l) { l->SSL_CTX_set_alpn_protocols = &RefuseAlpn; },
             nullptr, &alpn, client.c_str(), nullptr},
            // The emergency flags refused too: no warning, and the context is kept.
            {"no flags at all",
             [](KELMSSL_LIB_FUNCS* l) { l->SSL_CTX_set_protocol_version_flags = &RefuseFlags; }, "134:HIGH",
             nullptr, client.c_str(), nullptr},
            // A fallback that cannot be used: the first name's error is reported.
            {"fallback unusable", [](KELMSSL_LIB_FUNCS*) {}, nullptr, nullptr, missing.c_str(),
             no_key.c_str()},
            // The library's second code for a missing PSE counts as the first does.
            {"second code", &MissingBySecondCode, nullptr, nullptr, missing.c_str(), client.c_str()},
            {"second code alone", &MissingBySecondCode, nullptr, nullptr, missing.c_str(), nullptr},
            // Flags refused, the emergency flags taken.
            {"emergency flags",
             [](KELMSSL_LIB_FUNCS* l) { l->SSL_CTX_set_protocol_version_flags = &OnlyEmergencyFlags; },
             "544:HIGH", nullptr, client.c_str(), nullptr},
        };
        // Each row at level 1, then again at level 0, where its lines stay out.
        for (int level : {1, 0}) {
            ct_level = level;
            for (const Row& row : rows) {
                // The bound table is const and serves the whole process, so a copy is changed and
                // the pointer swapped to it for one row.
                KELMSSL_LIB_FUNCS odd = *kelmssl_lib.load();
                row.refuse(&odd);
                const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
                unsigned char fallback = 0;
                VC_SSL_CTX* ctx = nullptr;
                int flags = 0;
                const char* in_use = nullptr;
                // 768, 2 and 5145 are what the general creation call passes on for a client, as
                // the test of the cache settings records them. The inner call is used here because
                // it takes a fallback PSE as a parameter.
                const int one =
                    kelmssl_Create_SSL_CTX(768, 2, SSSL_ROLE_CLIENT, 5145, row.pse, row.fallback, row.suites,
                                           row.alpn, &fallback, &ctx, &flags, &in_use);
                // The second pass differs only in its trace level, so its results would repeat the
                // same text and are left out.
                if (level == 1) {
                    *s += std::string(row.what) + "=" + std::to_string(one) +
                          (ctx != nullptr ? "/ctx" : "/none") + (fallback != 0 ? "/fallback " : " ");
                }
                if (ctx != nullptr) odd.SSL_CTX_free(ctx);
                // Has to come before the copy goes out of scope at the end of the row, or the
                // global would point at a dead object when the next row reads it.
                kelmssl_lib = kept;
            }
        }
        return rc;
    });
    EXPECT_EQ(r.rc, 0) << r.trace;
    // Refused flags do not stop the creation, while a refused context, suite text or ALPN list
    // does. Four rows end with a context: no flag call, no flags at all, second code and emergency
    // flags. The counts of 4 for the client's context and suite lines follow from these at level
    // 1, with none added at level 0.
    EXPECT_EQ(r.summary,
              "no context=-54/none no suites at all=-54/none no flag call=0/ctx ALPN refused=-68/none "
              "no flags at all=0/ctx fallback unusable=-83/none second code=0/ctx/fallback second code "
              "alone=-83/none emergency flags=0/ctx ");
    for (const char* line : {
             "*** ERROR => cannot set ciphersuites \"HIGH\"\n",
             "Warning: Emergency ciphersuites=\"134:PFS:HIGH:!aECDSA\"\n",
             "*** ERROR => Setting emergency ciphersuites \"134:PFS:HIGH:!aECDSA\" FAILED!\n",
             "No support for SSL protocol version parameter in your VUNCRYPTOLIB!\n",
             "=   Client ciphersuites=134:HIGH\n",
             "*** ERROR => SSL_CTX_set_protocol_version_flags(900) failed!",
             "*** ERROR =>   kelmssl_Create_SSL_CTX():  PSE \"/nonexistent/none.pse\": PSE does not exist or "
             "File "
             "not found!",
         }) {
        EXPECT_NE(r.trace.find(line), std::string::npos) << line << "\n" << r.trace;
    }
    // These errors go over two lines, and the second names the PSE. It is joined to the end of the
    // first in the searches below, so a PSE line that belongs to another message does not count.
    const std::string for_pse = "\n  for PSE \"" + vctest::P("client.pse") + "\"";
    EXPECT_NE(r.trace.find("cannot set ciphersuites \"HIGH\"" + for_pse), std::string::npos) << r.trace;
    EXPECT_NE(r.trace.find("134:PFS:HIGH:!aECDSA\" FAILED!" + for_pse), std::string::npos) << r.trace;
    // The lines of level 1, each from its own row and none at level 0.
    for (const auto& [line, times] : {std::pair{"No support for SSL protocol version", 1u},
                                      {"Warning: Emergency ciphersuites=", 1u},
                                      {"  Warning: Emergency PV-Flags -- Client", 1u},
                                      {"\" not found,\n", 1u},
                                      {"=   Client SSL_CTX ", 4u},
                                      {"=   Client ciphersuites=", 4u}})
        EXPECT_EQ(Count(r.trace, line), times) << line << "\n" << r.trace;
    // Only the second code's row took its fallback.
    EXPECT_EQ(Count(r.trace, "as fallback"), 1u) << r.trace;
    // The fallback line names the client's PSE, which only the row with the second code and a
    // fallback offers as its way out; the row with the certificate alone never gets this far.
    EXPECT_NE(r.trace.find("=      using PSE \"" + vctest::P("client.pse") + "\" as fallback\n"),
              std::string::npos)
        << r.trace;
}

// The cache settings a context asks of the library, which refuses them all.
std::string g_cache_calls;
// Notes the value first and then refuses it. The creation has to go on all the same, and the notes
// show in which order and with which values the library was asked.
int RefuseCacheMode(VC_SSL_CTX*, int mode) {
    g_cache_calls += "mode=" + std::to_string(mode) + " ";
    return 0;
}
int RefuseCacheItems(VC_SSL_CTX*, int items) {
    g_cache_calls += "items=" + std::to_string(items) + " ";
    return 0;
}
// Unlike the two above this one agrees, so a flush leaves no error in the trace.
int RecordCacheFlush(VC_SSL_CTX*, long) {
    g_cache_calls += "flush ";
    return 1;
}
// What the library is asked to make a context with, passed on to it.
const KELMSSL_LIB_FUNCS* g_ctx_library = nullptr;
// Passes on through the saved table. The bound one holds this very function while a row runs, and
// going through it would call itself again and again.
int RecordCtxNew(VC_SSL_CTX** ctx, int version_mask, int type) {
    g_cache_calls += "new=" + std::to_string(version_mask) + "/" + std::to_string(type) + " ";
    return g_ctx_library->SSL_CTX_new(ctx, version_mask, type);
}
int RecordCtxOptions(VC_SSL_CTX* ctx, int options) {
    g_cache_calls += "options=" + std::to_string(options) + " ";
    return g_ctx_library->SSL_CTX_set_options(ctx, options);
}

// The first row shows the server's default size, 15000, for -1. A size of 1000001 is cut to
// 1000000. A size or a lifetime of 0 turns the cache off: mode 0 and no items. A client context
// gets mode 0 and is not asked for a size at all, which is why six rows make only five size calls.
TEST(TlsLibraryContexts, CacheSettingsAskedAndTheirRefusalIgnored) {
    const auto r = RunInChild({}, 1, [](std::string* s) {
        const vunssl_init_params p = Record(8);
        const int rc = VunSSLInit(1, &p, nullptr);
        const std::string server = vctest::P("server.pse");
        struct Row {
            int role, size, lifetime;
        } rows[] = {
            {SSSL_ROLE_SERVER, -1, -1}, {SSSL_ROLE_SERVER, 1000000, 5}, {SSSL_ROLE_SERVER, 1000001, 5},
            {SSSL_ROLE_SERVER, 0, 5},   {SSSL_ROLE_SERVER, 7, 0},       {SSSL_ROLE_CLIENT, 7, 5},
        };
        for (const Row& row : rows) {
            KELMSSL_LIB_FUNCS odd = *kelmssl_lib.load();
            odd.SSL_CTX_set_session_cache_mode = RefuseCacheMode;
            odd.SSL_CTX_set_session_cache_max_items = RefuseCacheItems;
            odd.SSL_CTX_new = RecordCtxNew;
            odd.SSL_CTX_set_options = RecordCtxOptions;
            const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
            // Must be set before the creation call, since the recording functions reach the real
            // library through it.
            g_ctx_library = kept;
            // Emptied for each row, as the recorders only ever append.
            g_cache_calls.clear();
            unsigned char fallback = 0;
            VC_SSL_CTX* ctx = nullptr;
            int flags = 0;
            const char* in_use = nullptr;
            const int one = kelmssl_Create_xSSL_CTX(row.role, server.c_str(), nullptr, nullptr, row.size,
                                                    row.lifetime, nullptr, &fallback, &ctx, &flags, &in_use);
            kelmssl_lib = kept;
            *s += std::to_string(one) + (ctx != nullptr ? "/ctx " : "/none ") + g_cache_calls + "| ";
            // Freed after the real table is bound again, so the recorders and refusals have no
            // part in it.
            kelmssl_Free_xSSL_CTX(ctx);
        }
        // What a later change of a server context's cache asks; a client
        // context's is left alone.
        unsigned char fallback = 0;
        VC_SSL_CTX* ctx = nullptr;
        int flags = 0;
        const char* in_use = nullptr;
        // Made while the real table is bound, so that its creation leaves no notes and the ones
        // that follow belong to the changes alone.
        kelmssl_Create_xSSL_CTX(SSSL_ROLE_SERVER, server.c_str(), nullptr, nullptr, -1, -1, nullptr,
                                &fallback, &ctx, &flags, &in_use);
        KELMSSL_LIB_FUNCS odd = *kelmssl_lib.load();
        odd.SSL_CTX_set_session_cache_mode = RefuseCacheMode;
        odd.SSL_CTX_set_session_cache_max_items = RefuseCacheItems;
        odd.SSL_CTX_flush_session_cache = RecordCacheFlush;
        const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
        *s += "change:";
        // Size and flush are asked for independently. Size 0 flushes even though the flag is not
        // set, since a cache that is turned off must not keep its entries. With size 5 and a flush
        // the order is mode, flush, items. Size -1 without a flush asks nothing, and neither does
        // the client's role with both.
        for (const auto& [role, size, flush] : {std::tuple{SSSL_ROLE_SERVER, -1, 0},
                                                {SSSL_ROLE_SERVER, -1, 1},
                                                {SSSL_ROLE_SERVER, 0, 0},
                                                {SSSL_ROLE_SERVER, 5, 0},
                                                {SSSL_ROLE_SERVER, 5, 1},
                                                {SSSL_ROLE_CLIENT, 5, 1}}) {
            g_cache_calls.clear();
            int before = 0, after = 0;
            kelmssl_ModifyCache_xSSL_CTX(ctx, role, size, static_cast<unsigned char>(flush), &before, &after);
            *s += " " + g_cache_calls + "|";
        }
        kelmssl_lib = kept;
        kelmssl_Free_xSSL_CTX(ctx);
        return rc;
    });
    EXPECT_EQ(r.rc, 0) << r.trace;
    EXPECT_EQ(
        r.summary,
        "0/ctx new=515/3 options=10 mode=130 items=15000 | 0/ctx new=515/3 options=10 mode=130 "
        "items=1000000 | 0/ctx new=515/3 options=10 mode=130 items=1000000 | 0/ctx new=515/3 options=10 "
        "mode=0 items=0 | 0/ctx new=515/3 options=10 mode=0 items=0 | 0/ctx new=768/2 options=5145 mode=0 "
        "| change: | flush | mode=0 flush | "
        "mode=130 items=5 | mode=130 flush items=5 | |");
    // Each refusal at the creation is traced: six modes, five sizes.
    EXPECT_EQ(Count(r.trace, "(No LastError / Kelm-SSL ErrorStack available!)"), 11u) << r.trace;
}

// The own certificate's lifetime as the library might give it: the real
// certificate with the validity figure the row sets, and without its time.
int g_forced_validity = 0;
int (*g_real_pse_cert)(VC_SSL_CTX*, int, VC_Certificate**, int*, const char**) = nullptr;
// The real call runs first, so certificate and time are true ones and the row's figure replaces
// only the validity.
int ForcedValidity(VC_SSL_CTX* ctx, int index, VC_Certificate** cert, int* validity, const char** not_after) {
    const int rc = g_real_pse_cert(ctx, index, cert, validity, not_after);
    *validity = g_forced_validity;
    return rc;
}
int ForcedValidityNoTime(VC_SSL_CTX* ctx, int index, VC_Certificate** cert, int* validity,
                         const char** not_after) {
    const int rc = ForcedValidity(ctx, index, cert, validity, not_after);
    *not_after = nullptr;
    return rc;
}
// Fails without touching its outputs, so what the caller reports afterwards is its own value for
// "unknown", not one from here.
int NoOwnCert(VC_SSL_CTX*, int, VC_Certificate**, int*, const char**) { return -1; }

TEST(TlsLibraryContexts, OwnCertificateLifetimeTable) {
    const auto r = RunInChild({}, 2, [](std::string* s) {
        const vunssl_init_params p = Record(8);
        const int rc = VunSSLInit(1, &p, nullptr);
        const std::string server = vctest::P("server.pse");
        unsigned char fallback = 0;
        VC_SSL_CTX* ctx = nullptr;
        int flags = 0;
        const char* in_use = nullptr;
        // Without a context there is nothing for the rows to look at; the -1 then fails the check
        // of the return code in the parent.
        if (rc != 0 || kelmssl_Create_xSSL_CTX(SSSL_ROLE_SERVER, server.c_str(), nullptr, nullptr, -1, -1,
                                               nullptr, &fallback, &ctx, &flags, &in_use) != 0)
            return -1;
        // Read from the table before any row changes a copy of it; the forced versions need the
        // true call.
        g_real_pse_cert = kelmssl_lib.load()->SSL_CTX_get_default_pse_cert;
        struct Row {
            const char* what;
            decltype(g_real_pse_cert) call;
            int validity;
            int role;
            int level;  // the trace level the row runs at
        } rows[] = {
            {"not yet valid", ForcedValidity, -2, SSSL_ROLE_SERVER, 2},
            {"expired", ForcedValidity, 0, SSSL_ROLE_SERVER, 2},
            {"odd negative", ForcedValidity, -3, SSSL_ROLE_SERVER, 2},
            {"a day and more", ForcedValidity, 90061, SSSL_ROLE_SERVER, 2},
            {"no time", ForcedValidityNoTime, 90061, SSSL_ROLE_SERVER, 2},
            {"a second below no figure", ForcedValidity, 2147483646, SSSL_ROLE_SERVER, 2},
            {"no figure", ForcedValidity, 2147483647, SSSL_ROLE_SERVER, 2},
            {"refused", NoOwnCert, 0, SSSL_ROLE_SERVER, 2},
            {"not offered", nullptr, 0, SSSL_ROLE_SERVER, 2},
            {"anonymous", NoOwnCert, 0, SSSL_ROLE_ANONYMOUS_CLIENT, 2},
            // Below their levels the lines and the certificate's details stay out.
            {"not offered at level 1", nullptr, 0, SSSL_ROLE_SERVER, 1},
            {"a day and more at level 1", ForcedValidity, 90061, SSSL_ROLE_SERVER, 1},
            {"not yet valid at level 1", ForcedValidity, -2, SSSL_ROLE_SERVER, 1},
            {"not yet valid at level 0", ForcedValidity, -2, SSSL_ROLE_SERVER, 0},
        };
        for (const Row& row : rows) {
            KELMSSL_LIB_FUNCS odd = *kelmssl_lib.load();
            odd.SSL_CTX_get_default_pse_cert = row.call;
            g_forced_validity = row.validity;
            const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
            // Set just for the one call. The summary and the next row's preparation run at level 2
            // again.
            ct_level = row.level;
            // The start value 7 is none of the expected results: where the certificate cannot be
            // read, the call has to put -1 there.
            long validity = 7;
            VC_Certificate* own = nullptr;
            const int one = kelmssl_CheckCredLifetime_xSSL_CTX(ctx, row.role, "own.pse", &validity, &own);
            ct_level = 2;
            kelmssl_lib = kept;
            if (row.level == 2) {
                *s += std::string(row.what) + "=" + std::to_string(one) + "/" + std::to_string(validity) +
                      (own != nullptr ? "/cert " : "/none ");
            }
        }
        // The name match ends with the lifetime check's refusal, undecided.
        KELMSSL_LIB_FUNCS odd = *kelmssl_lib.load();
        // The name match checks the certificate's lifetime first, so a refusal there ends it
        // before any name is compared: its result is the same -40, and both the match and the
        // validity are unknown.
        odd.SSL_CTX_get_default_pse_cert = NoOwnCert;
        const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
        int matches = 9;
        long validity = 7;
        const int match =
            kelmssl_MatchServerName_xSSL_CTX(ctx, SSSL_ROLE_SERVER, "own.pse", "a.test", &matches, &validity);
        kelmssl_lib = kept;
        *s += "match refused=" + std::to_string(match) + "/" + std::to_string(matches) + "/" +
              std::to_string(validity);
        kelmssl_Free_xSSL_CTX(ctx);
        return rc;
    });
    EXPECT_EQ(r.rc, 0) << r.trace;
    // The anonymous row uses the call that would refuse, as the row before last does with -40, and
    // yet returns 0: for that role the certificate is not asked for. A library that lacks the call
    // is no error either, only an unknown validity.
    EXPECT_EQ(
        r.summary,
        "not yet valid=0/-2/cert expired=0/0/cert odd negative=0/-3/cert a day and more=0/90061/cert no "
        "time=0/90061/cert a second below no figure=0/2147483646/cert no figure=0/2147483647/cert "
        "refused=-40/-1/none not offered=0/-1/none anonymous=0/-1/none match refused=-40/-1/-1");
    const std::string& t = r.trace;
    for (const char* line : {
             "*** WARNING => Own Cert Not Yet Valid! -- limiting UTCTime=",
             "*** WARNING => Own Cert Expired! -- limiting UTCTime=",
             "    Cert validity 1 days +01:01:01 -- UTCTime=",
             "    Cert validity 1 days +01:01:01 -- UTCTime=??\n",
             "    Cert validity 24855 days +03:14:06 -- UTCTime=",
             "  ** Warning: VUNCRYPTOLIB without SSL_CTX_get_default_pse_cert!\n",
             "    SerialNo: ",
             "    notBefore=",
         }) {
        EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
    }
    // This would be the largest int written out as a time, so its absence shows that the figure
    // was taken as "none given".
    EXPECT_EQ(t.find("+03:14:07"), std::string::npos) << t;
    EXPECT_EQ(Count(t, "UTCTime=??"), 1u) << t;
    // Each line names its PSE; the levels of the lines and of the details hold.
    EXPECT_EQ(Count(t, "    PSE file=\"own.pse\"\n"), 6u) << t;
    // Written at levels 2 and 1 but not at 0. With the one expired line, the two of one day and
    // the one of 24855 days this makes the six PSE lines counted above; the rows "odd negative"
    // and "no figure" write none.
    EXPECT_EQ(Count(t, "Own Cert Not Yet Valid!"), 2u) << t;
    EXPECT_EQ(Count(t, "Own Cert Expired!"), 1u) << t;
    // From "a day and more" and "no time", both at level 2. The same figure at level 1 writes
    // nothing, as a certificate in its valid time is only worth a line at the higher level.
    EXPECT_EQ(Count(t, "Cert validity 1 days"), 2u) << t;
    EXPECT_EQ(Count(t, "without SSL_CTX_get_default_pse_cert"), 1u) << t;
    EXPECT_EQ(Count(t, "    Subject : "), 8u) << t;
    // The context's suite line belongs to level 1 alone.
    EXPECT_EQ(Count(t, "=   Server SSL_CTX "), 1u) << t;
    EXPECT_EQ(Count(t, "ciphersuites="), 0u) << t;
    EXPECT_EQ(Count(t, "    Issuer  : "), 8u) << t;
}

// The ALPN hand-over, seen from a library table of the test's own.
std::vector<std::string> g_alpn_names;
// Copies exactly as many names as the count says and looks for no null at the end, so a wrong
// count shows up as a wrong list.
int RecordAlpn(VC_SSL_CTX*, const char* const* names, int count) {
    g_alpn_names.assign(names, names + count);
    return 1;
}
int RecordConnectionAlpn(VC_SSL*, const char* const* names, int count) {
    g_alpn_names.assign(names, names + count);
    // Marks the list as coming from the connection's call, since both recorders write to the same
    // variable.
    g_alpn_names.emplace_back("(connection)");
    return 1;
}

TEST(TlsLibraryContexts, AlpnListReachesTheLibraryByCount) {
    // All members start at zero, so every library call is absent until the test sets it. What the
    // layer does with a missing call can then be tried by setting that one member back to null.
    KELMSSL_LIB_FUNCS fake{};
    fake.handle = -1;
    fake.SSL_CTX_set_alpn_protocols = RecordAlpn;
    const KELMSSL_LIB_FUNCS* saved = kelmssl_lib.exchange(&fake);
    // "h2" with its zero takes 3 bytes and "http/1.1" with its zero takes 9, the last of which the
    // compiler adds. The list's length therefore has to be 12 for the second name to count as
    // complete.
    unsigned char data[] = "h2\0http/1.1";  // 12 bytes with both zero bytes
    // Any non-null address will do, because the recording functions do not look at the context
    // they are given.
    auto* ctx = reinterpret_cast<VC_SSL_CTX*>(&fake);
    // With count 1 the second name is left out although the bytes for it are there: the walk stops
    // at whichever limit it meets first, the count or the length.
    for (const auto& [count, want] :
         {std::pair{2, std::vector<std::string>{"h2", "http/1.1"}}, {1, std::vector<std::string>{"h2"}}}) {
        SSSL_ALPN_LIST list{data, 12, count};
        g_alpn_names.clear();
        EXPECT_EQ(kelmssl_push_alpn_list(nullptr, ctx, nullptr, &list), 0);
        EXPECT_EQ(g_alpn_names, want);
    }
    // Eleven bytes: the last name lacks its zero byte and is not handed over.
    SSSL_ALPN_LIST cut{data, 11, 2};
    EXPECT_EQ(kelmssl_push_alpn_list(nullptr, ctx, nullptr, &cut), 0);
    EXPECT_EQ(g_alpn_names, std::vector<std::string>{"h2"});
    // The same in a buffer that ends there: the walk reads no byte past it.
    std::vector<unsigned char> exact(data, data + 11);
    SSSL_ALPN_LIST ends{exact.data(), 11, 3};
    g_alpn_names.clear();
    EXPECT_EQ(kelmssl_push_alpn_list(nullptr, ctx, nullptr, &ends), 0);
    EXPECT_EQ(g_alpn_names, std::vector<std::string>{"h2"});
    fake.SSL_CTX_set_alpn_protocols = nullptr;
    SSSL_ALPN_LIST list{data, 12, 2};
    EXPECT_EQ(kelmssl_push_alpn_list(nullptr, ctx, nullptr, &list), SSSLERR_NOT_SUPPORTED_BY_LIB);
    // With neither a context nor a connection there is no one to hand the names to, which is
    // success and not an error, even though the library's call is absent here.
    EXPECT_EQ(kelmssl_push_alpn_list(nullptr, nullptr, nullptr, &list), 0);
    // Without a context the connection gets the names; its own call missing is -43.
    auto* ssl = reinterpret_cast<VC_SSL*>(&fake);
    g_alpn_names.clear();
    fake.SSL_set_alpn_protocols = RecordConnectionAlpn;
    EXPECT_EQ(kelmssl_push_alpn_list(nullptr, nullptr, ssl, &list), 0);
    EXPECT_EQ(g_alpn_names, (std::vector<std::string>{"h2", "http/1.1", "(connection)"}));
    fake.SSL_set_alpn_protocols = nullptr;
    EXPECT_EQ(kelmssl_push_alpn_list(nullptr, nullptr, ssl, &list), SSSLERR_NOT_SUPPORTED_BY_LIB);
    // An empty list is nothing to do, whatever the library lacks.
    for (const SSSL_ALPN_LIST& empty :
         {SSSL_ALPN_LIST{nullptr, 12, 2}, SSSL_ALPN_LIST{data, 0, 2}, SSSL_ALPN_LIST{data, 12, 0}})
        EXPECT_EQ(kelmssl_push_alpn_list(nullptr, ctx, ssl, &empty), 0);
    // Without a loaded library the context calls give the layer's "not
    // started" and create nothing; the others do nothing.
    kelmssl_lib = nullptr;
    EXPECT_EQ(kelmssl_push_alpn_list(nullptr, ctx, nullptr, &list), SSSLERR_INIT_FIRST);
    for (int role : {SSSL_ROLE_SERVER, SSSL_ROLE_CLIENT}) {
        // All four outputs enter with a value other than the one expected, so the checks after the
        // call prove that it clears them before it gives up.
        unsigned char fallback_used = 7;
        VC_SSL_CTX* made = ctx;
        int flags = 7;
        const char* suites = "x";
        EXPECT_EQ(kelmssl_Create_xSSL_CTX(role, "a.pse", nullptr, nullptr, -1, -1, nullptr, &fallback_used,
                                          &made, &flags, &suites),
                  SSSLERR_INIT_FIRST);
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(flags, 0);
        EXPECT_EQ(suites, nullptr);
        EXPECT_EQ(fallback_used, 0);
    }
    int before = 5, after = 5, match = 5;
    long validity = 5;
    // Both counts become -1 for "not known", where 0 would claim an empty cache.
    kelmssl_ModifyCache_xSSL_CTX(ctx, SSSL_ROLE_SERVER, 10, 1, &before, &after);
    EXPECT_EQ(before, -1);
    EXPECT_EQ(after, -1);
    // Success together with an undecided match: without a library the question is skipped, not
    // refused, in contrast to the creation and the ALPN calls above.
    EXPECT_EQ(kelmssl_MatchServerName_xSSL_CTX(ctx, SSSL_ROLE_SERVER, "a.pse", "a.test", &match, &validity),
              0);
    EXPECT_EQ(match, -1);
    EXPECT_EQ(kelmssl_CheckCredLifetime_xSSL_CTX(ctx, SSSL_ROLE_SERVER, "a.pse", &validity, nullptr), 0);
    EXPECT_EQ(validity, -1);
    // Without a context the match and the validity stay unknown too.
    match = validity = 5;
    EXPECT_EQ(
        kelmssl_MatchServerName_xSSL_CTX(nullptr, SSSL_ROLE_SERVER, "a.pse", "a.test", &match, &validity), 0);
    EXPECT_EQ(match, -1);
    EXPECT_EQ(validity, -1);
    kelmssl_Free_xSSL_CTX(ctx);
    // The global must not keep pointing at nothing, or at the local table, once the test ends. The
    // checks before this are EXPECT and not ASSERT, so a failed one does not skip this line.
    kelmssl_lib = saved;
}

// Memory PSE calls of a library whose names are as long as a row asks.
std::string g_memory_name;
// Hands out the buffer of the global string, so a name is good only until the next row assigns a
// new one.
int LongMemoryName(const char** pse) {
    *pse = g_memory_name.c_str();
    return 0;
}
// Does not read the data it gets, which is what lets a row claim a length far beyond the real
// buffer.
int LoadAnyMemory(const char*, const void*, int) { return 0; }
int DeleteAnyMemory(const char*) { return 0; }

TEST(TlsLibraryContexts, MemoryPseNameAtItsLimitAndSessionId) {
    const auto r = RunInChild({}, 1, [](std::string* s) {
        const vunssl_init_params p = Record(8);
        const int rc = VunSSLInit(1, &p, nullptr);
        std::ifstream file(vctest::P("anon.pse"));
        const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The units include the closing zero, so the 11 characters need 12. The second attempt
        // yields number 2, because the first one had already drawn a name from the library before
        // it turned out not to fit.
        for (size_t units : {std::size_t{11}, std::size_t{12}}) {  // "#_MemPSE_#N" has 11 characters
            VUN_UTF16 buffer[16];
            const VUN_UTF16* name = nullptr;
            const char* pse = nullptr;
            const int one = kelmssl_optional_mempse(nullptr, data.data(), static_cast<uint32_t>(data.size()),
                                                    &pse, buffer, units, &name);
            *s += std::to_string(one) + ":" + tlstest::Narrow(name) + " ";
            kelmssl_lib.load()->vun_delete_memory_PSE(pse);
        }
        KELMSSL_SESSION record{};
        unsigned char id[8];
        // Filled with a value other than zero, so that the 0 for first plus last byte shows the
        // buffer was cleared, and the length of 0 that a record without a session has no id.
        std::memset(id, 0x5a, sizeof id);
        int length = sizeof id;
        kelmssl_get_session_id(&record, id, &length);
        *s += "id=" + std::to_string(length) + "," + std::to_string(id[0] + id[7]);
        // The anonymous default name from memory: 126 characters fit, 127 not.
        KELMSSL_LIB_FUNCS odd = *kelmssl_lib.load();
        odd.vun_create_memory_PSE = LongMemoryName;
        odd.vun_load_memory_PSE = LoadAnyMemory;
        odd.vun_delete_memory_PSE = DeleteAnyMemory;
        const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
        vunssl_init_params q = Record(8);
        q.memory_pse = data.data();
        q.memory_pse_length = static_cast<uint32_t>(data.size());
        for (size_t n : {std::size_t{126}, std::size_t{127}}) {
            // Drops the names of the round before, so the second, failing round reports an empty
            // name and not the one left by the first.
            kelmssl_ForgetPseNames();
            // "#_MemPSE_#" has 10 characters, so the filler brings the whole name to n.
            g_memory_name = "#_MemPSE_#" + std::string(n - 10, 'm');
            const int one = kelmssl_DefaultPseNames(4, nullptr, nullptr, nullptr, &q);
            *s += " " + std::to_string(n) + "=" + std::to_string(one) + ":" +
                  std::to_string(tlstest::Narrow(kelmssl_configured_pse(SSSL_ROLE_ANONYMOUS_CLIENT)).size());
        }
        // The data's length goes to the library as an int: 2147483647 at most.
        g_memory_name = "#_MemPSE_#9";
        // 0x7fffffff is the largest int. One more would turn negative in the conversion, so it is
        // refused with -4 before the library is called. The data is far shorter than either
        // figure, which does no harm since the load function bound here does not read it.
        for (uint32_t length : {0x7fffffffU, 0x80000000U}) {
            VUN_UTF16 buffer[128];
            const VUN_UTF16* name = nullptr;
            const char* memory = nullptr;
            const int one =
                kelmssl_optional_mempse(nullptr, data.data(), length, &memory, buffer, 127, &name);
            *s += " length" + std::to_string(length) + "=" + std::to_string(one);
        }
        kelmssl_ForgetPseNames();
        kelmssl_lib = kept;
        // The configured name keeps the first 255 units of the name in use.
        for (size_t n : {std::size_t{255}, std::size_t{256}}) {
            // Forgotten before each round for the same reason as above. This part needs no memory
            // calls and runs with the real table again.
            kelmssl_ForgetPseNames();
            // The leading slash makes the name a full path, so no PSE folder is put in front and
            // the length stays n.
            const std::u16string name = u"/" + std::u16string(n - 1, u's');
            const int one = kelmssl_DefaultPseNames(1, reinterpret_cast<const VUN_UTF16*>(name.c_str()),
                                                    nullptr, nullptr, nullptr);
            *s += " server" + std::to_string(n) + "=" + std::to_string(one) + ":" +
                  std::to_string(tlstest::Narrow(kelmssl_configured_pse(SSSL_ROLE_SERVER)).size()) + "/" +
                  std::to_string(std::strlen(kelmssl_default_pse(SSSL_ROLE_SERVER)));
        }
        return rc;
    });
    EXPECT_EQ(r.rc, 0);
    // 126 fits and 127 does not. For the server both lengths succeed: the configured name stops at
    // 255 units, while the name the layer itself uses keeps all 256, so a long path still opens
    // the right file.
    EXPECT_EQ(r.summary,
              "-4:(null) 0:#_MemPSE_#2 id=0,0 126=0:126 127=-4:0 length2147483647=0 length2147483648=-4 "
              "server255=0:255/255 server256=0:255/256");
}

TEST(TlsLibraryContexts, AnonymousCredentialFromMemory) {
    std::ifstream file(vctest::P("anon.pse"));
    const std::string pse((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // An unreadable file would give an empty string, and the rows meant to load a PSE would
    // silently turn into the row without data.
    ASSERT_FALSE(pse.empty());
    struct Row {
        const char* what;
        std::string data;
        uint32_t user_flags;
        // A record may state a smaller size than the full structure. The row with the offset of
        // memory_pse ends it just before that field, so the field must be ignored even though it
        // is filled.
        uint64_t size;  // of the record; 0 for all of it
        int rc;
        const char* summary;
        tlstest::EnvList env = {};
    };
    const Row rows[] = {
        {"a PSE in memory", pse, 4 | 8, 0, 0, "anon=#_MemPSE_#1 cred"},
        // The memory name is the library's own: no folder goes before it.
        {"a PSE in memory, a folder set",
         pse,
         4 | 8,
         0,
         0,
         "anon=#_MemPSE_#1 cred",
         {{"KELMDIR", VUNCRYPTO_LIB_DIR}}},
        {"data the library refuses", "no PSE", 8, 0, SSSLERR_OUT_OF_MEMORY, "anon= none"},
        {"no data", "", 8, 0, 0, "VUNSSLA.pse none"},
        {"a record too short for it", pse, 8, offsetof(vunssl_init_params, memory_pse), 0,
         "VUNSSLA.pse none"},
    };
    for (const Row& row : rows) {
        // User flags 12 make the anonymous default at the start, hence "cred"; with 8 alone just
        // the name is settled and no credential is made. A folder in the environment changes
        // nothing for the memory name, though it would be put before an ordinary file name.
        const auto r = RunInChild(row.env, 1, [&row](std::string* s) {
            vunssl_init_params p = Record(row.user_flags);
            // Not null even for the row without data, where it is the length of 0 that says there
            // is none.
            p.memory_pse = row.data.data();
            p.memory_pse_length = static_cast<uint32_t>(row.data.size());
            if (row.size != 0) p.size = row.size;
            const int rc = VunSSLInit(1, &p, nullptr);
            *s = "anon=" + tlstest::Narrow(kelmssl_configured_pse(SSSL_ROLE_ANONYMOUS_CLIENT));
            *s += kelmssl_default_cred(SSSL_ROLE_ANONYMOUS_CLIENT) != nullptr ? " cred" : " none";
            return rc;
        });
        EXPECT_EQ(r.rc, row.rc) << row.what << "\n" << r.trace;
        EXPECT_NE(r.summary.find(row.summary), std::string::npos) << row.what << ": " << r.summary;
    }

    // A given name is kept; a library without the three memory calls is refused.
    const auto r = RunInChild({}, 1, [&pse](std::string* s) {
        const vunssl_init_params p = Record(8);
        const int rc = VunSSLInit(1, &p, nullptr);
        VUN_UTF16 buffer[128];
        const VUN_UTF16* name = nullptr;
        const char* memory = nullptr;
        // A name from the caller makes the memory data unimportant: the same name comes back,
        // nothing is created, and the memory pointer stays null.
        const int given = kelmssl_optional_mempse(u"own.pse", pse.data(), static_cast<uint32_t>(pse.size()),
                                                  &memory, buffer, 128, &name);
        *s += std::to_string(given) + ":" + tlstest::Narrow(name) + (memory == nullptr ? " none" : " made");
        KELMSSL_LIB_FUNCS odd = *kelmssl_lib.load();
        // Taking away only the delete call is enough for a refusal. A PSE that could be made but
        // not removed again must not be created, so the result is -2 with nothing made.
        odd.vun_delete_memory_PSE = nullptr;
        const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
        const int old = kelmssl_optional_mempse(nullptr, pse.data(), static_cast<uint32_t>(pse.size()),
                                                &memory, buffer, 128, &name);
        kelmssl_lib = kept;
        *s += " " + std::to_string(old) + (memory == nullptr ? " none" : " made");
        return rc;
    });
    EXPECT_EQ(r.rc, 0) << r.trace;
    EXPECT_EQ(r.summary, "0:own.pse none -2 none");
}

TEST(TlsBindingStart, WithoutDefaultCredentials) {
    auto r = RunInChild({}, 1, [](std::string* s) {
        // No default is asked for, and flag 8, which would permit that, is not set either. The
        // start is refused, and the library must not stay mapped in the process afterwards.
        const vunssl_init_params p = Record(0);
        const int rc = VunSSLInit(1, &p, nullptr);
        *s += tlstest::Mapped("libvuncrypto.so") ? "mapped" : "unmapped";
        return rc;
    });
    EXPECT_EQ(r.rc, SSSLERR_ROLE_NOT_AVAIL);
    EXPECT_EQ(r.summary, "unmapped");
    EXPECT_NE(r.trace.find("= Initialization with _no_ default credentials"), std::string::npos);
    EXPECT_NE(
        r.trace.find("You MUST request SSSL_UF_NO_DEFAULT_CRED for VunSSLInit() without default creds!"),
        std::string::npos)
        << r.trace;

    r = RunInChild({}, 1, [](std::string* s) {
        const vunssl_init_params p = Record(8);
        const int rc = VunSSLInit(1, &p, nullptr);
        // A handle filled by hand, without a connection, is enough here: the session calls look at
        // its role and credentials.
        SSSL_HDL_DESC* hdl = VunISSLNewHdl();
        hdl->role = SSSL_ROLE_CLIENT;
        const int init = KelmSSL_SessionInit(hdl);
        *s += std::to_string(init) + "/" + std::to_string(hdl->state);
        *s += hdl->binding_session != nullptr ? " record" : " none";
        const int done = KelmSSL_SessionDone(hdl);
        *s += " done=" + std::to_string(done);
        *s += hdl->binding_session == nullptr ? " freed" : " kept";
        *s += " again=" + std::to_string(KelmSSL_SessionDone(hdl));
        VunISSLFreeHdl(hdl);
        return rc;
    });
    EXPECT_EQ(r.rc, 0) << r.trace;
    EXPECT_EQ(r.summary, "0/1 record done=0 freed again=0");

    // Each default is made when first asked for, from its own PSE.
    r = RunInChild({}, 1, [](std::string* s) {
        const std::string server = vctest::P("server.pse"), client = vctest::P("client.pse"),
                          anon = vctest::P("anon.pse");
        // Widened one char at a time, which is right for paths in plain ASCII.
        const std::u16string s16(server.begin(), server.end()), c16(client.begin(), client.end()),
            a16(anon.begin(), anon.end());
        // Only names are given and no default is made by the start. The anonymous one is asked for
        // first below, so it cannot lean on the other two and has to come from its own file.
        vunssl_init_params p = Record(8);
        p.server_pse = reinterpret_cast<const VUN_UTF16*>(s16.c_str());
        p.client_pse = reinterpret_cast<const VUN_UTF16*>(c16.c_str());
        p.anonymous_pse = reinterpret_cast<const VUN_UTF16*>(a16.c_str());
        const int rc = VunSSLInit(1, &p, nullptr);
        for (int role : {SSSL_ROLE_ANONYMOUS_CLIENT, SSSL_ROLE_SERVER, SSSL_ROLE_CLIENT}) {
            SSSL_CRED_ENTRY* cred = nullptr;
            const char* pse = nullptr;
            const int one = kelmssl_GetDefaultCred(role, &cred, &pse);
            const std::string path = pse != nullptr ? pse : "/(null)";
            *s += std::to_string(one) + ":" + path.substr(path.rfind('/') + 1) +
                  (cred != nullptr && cred == kelmssl_default_cred(role) ? " " : "(no credential) ");
        }
        return rc;
    });
    EXPECT_EQ(r.rc, 0) << r.trace;
    EXPECT_EQ(r.summary, "0:anon.pse 0:server.pse 0:client.pse ");

    // A default asked for while its PSE is missing fails with the PSE's code
    // and is made by the first ask after the file appears; the client and
    // anonymous defaults asked for then (the anonymous one first, while no
    // client default exists) fall back to the server's PSE.
    PseFolder folder;
    r = RunInChild({{"KELMDIR", folder.dir()}}, 1, [&folder](std::string* s) {
        const vunssl_init_params p = Record(8);
        const int rc = VunSSLInit(1, &p, nullptr);
        // Takes the summary pointer by value, since it outlives no one but the child's function
        // and the copies all append to the same string.
        auto ask = [s](int role) {
            SSSL_CRED_ENTRY* cred = nullptr;
            // Enters with a text so that the "(null)" of the first answer proves the failed call
            // clears it.
            const char* pse = "kept";
            const int one = kelmssl_GetDefaultCred(role, &cred, &pse);
            const std::string path = pse != nullptr ? pse : "/(null)";
            *s += std::to_string(one) + ":" + path.substr(path.rfind('/') + 1) +
                  (kelmssl_default_pse_missing(role) ? "/missing" : "");
            // A default's cache takes the side's size and lifetime.
            *s += cred != nullptr ? "/" + std::to_string(cred->context->cache_size) + "," +
                                        std::to_string(cred->context->cache_lifetime) + " "
                                  : "/none ";
        };
        // Asked before the file exists: -83 and no credential. The failure must not be remembered,
        // because the same question right after the file appears has to succeed.
        ask(SSSL_ROLE_SERVER);
        folder.Put("server.pse", "VUNSSLS.pse");
        for (int role : {SSSL_ROLE_SERVER, SSSL_ROLE_ANONYMOUS_CLIENT, SSSL_ROLE_CLIENT}) ask(role);
        return rc;
    });
    folder.Put("server.pse", "VUNSSLS.pse");  // for the folder's clean-up
    EXPECT_EQ(r.rc, 0) << r.trace;
    // The server's default caches 15000 sessions for 1800 seconds, the two client sides 500 for
    // 3600. Borrowing the server's PSE does not change that: the last two entries use its file but
    // keep the client's figures.
    EXPECT_EQ(r.summary,
              "-83:(null)/none 0:VUNSSLS.pse/15000,1800 0:VUNSSLS.pse/missing/500,3600 "
              "0:VUNSSLS.pse/missing/500,3600 ");

    // A credential asked for by "**DEFAULT**" or by the default client PSE's
    // name, while that default cannot be made, is not found; the PSE's
    // failure is what the trace tells.
    PseFolder empty;
    r = RunInChild({{"KELMDIR", empty.dir()}}, 1, [&empty](std::string* s) {
        const vunssl_init_params p = Record(8);
        const int rc = VunSSLInit(1, &p, nullptr);
        // The full path under which the layer would look for the client's default. Naming it has
        // to lead to the same default as "**DEFAULT**", so both names must give the same answer.
        const std::string client = empty.dir() + "/VUNSSLC.pse";
        const std::u16string client16(client.begin(), client.end());
        for (const std::u16string& name : {std::u16string(u"**DEFAULT**"), client16}) {
            CRED_HDL made = nullptr;
            // The answer is -42 and not the -83 that asking for the default itself gives; only the
            // trace still tells that the PSE file was absent.
            const int one = VunSSLCreateCredHdl(reinterpret_cast<const VUN_UTF16*>(name.c_str()),
                                                SSSL_ROLE_CLIENT, nullptr, -1, -1, &made);
            *s += std::to_string(one) + (made != nullptr ? "/made " : "/none ");
        }
        return rc;
    });
    EXPECT_EQ(r.rc, 0) << r.trace;
    EXPECT_EQ(r.summary, "-42/none -42/none ");
    EXPECT_NE(r.trace.find("PSE does not exist or File not found"), std::string::npos) << r.trace;

    // The name in use that callers read keeps 255 units of a longer path.
    for (size_t n : {std::size_t{255}, std::size_t{256}}) {
        // The path is the folder, a slash, the name and ".pse", so the name gets what is left
        // after 5 further characters and the whole path has exactly n.
        const std::string file = std::string(n - folder.dir().size() - 5, 's') + ".pse";
        folder.Put("server.pse", file);
        const std::string path = folder.dir() + "/" + file;
        r = RunInChild({}, 1, [&path](std::string* s) {
            const std::u16string path16(path.begin(), path.end());
            // User flag 1 makes the server's default at the start, so the file really is opened.
            // The start succeeding with 256 units proves the full path was used, and the
            // shortening concerns just the name shown to callers.
            vunssl_init_params p = Record(1);
            p.server_pse = reinterpret_cast<const VUN_UTF16*>(path16.c_str());
            const int rc = VunSSLInit(1, &p, nullptr);
            const VUN_UTF16* current = nullptr;
            if (rc == 0 &&
                VunSSLGetDefaultCredName(SSSL_ROLE_SERVER, &current, nullptr, nullptr, nullptr) == 0)
                *s = tlstest::Narrow(current);
            return rc;
        });
        EXPECT_EQ(r.rc, 0) << r.trace;
        EXPECT_EQ(r.summary, path.substr(0, 255)) << n;
    }
}

// For a client the authentication type decides which default it needs: with 0 or 1 it shows no
// certificate of its own and is turned into an anonymous client, with 3 or 5 it stays a client. An
// anonymous client takes 0 and 4 and refuses the types 1, 2, 3 and 5. A refused call leaves the
// role as it was.
TEST(TlsBindingStart, SessionRecordsByRoleAndAuthentication) {
    struct Row {
        int role, auth;
        // Read as a sum: 6 is client and anonymous without the server, 5 lacks the client, 3 the
        // anonymous client. 14 and 11 add the 8, with which an absent default is no error and the
        // session waits in the state SSSL_STATE_NO_CRED.
        uint32_t user_flags;  // the defaults the start makes (1 server, 2 client, 4 anonymous), 8
        int rc, role_after, state;
    } rows[] = {
        {SSSL_ROLE_CLIENT, 0, 7, 0, SSSL_ROLE_ANONYMOUS_CLIENT, 0},
        {SSSL_ROLE_CLIENT, 1, 7, 0, SSSL_ROLE_ANONYMOUS_CLIENT, 0},
        {SSSL_ROLE_CLIENT, 3, 7, 0, SSSL_ROLE_CLIENT, 0},
        {SSSL_ROLE_CLIENT, 5, 7, 0, SSSL_ROLE_CLIENT, 0},
        {SSSL_ROLE_SERVER, 2, 7, 0, SSSL_ROLE_SERVER, 0},
        {SSSL_ROLE_ANONYMOUS_CLIENT, 0, 7, 0, SSSL_ROLE_ANONYMOUS_CLIENT, 0},
        {SSSL_ROLE_ANONYMOUS_CLIENT, 4, 7, 0, SSSL_ROLE_ANONYMOUS_CLIENT, 0},
        {SSSL_ROLE_ANONYMOUS_CLIENT, 1, 7, SSSLERR_FUNC_ARGS, SSSL_ROLE_ANONYMOUS_CLIENT, 0},
        {SSSL_ROLE_ANONYMOUS_CLIENT, 2, 7, SSSLERR_FUNC_ARGS, SSSL_ROLE_ANONYMOUS_CLIENT, 0},
        {SSSL_ROLE_ANONYMOUS_CLIENT, 3, 7, SSSLERR_FUNC_ARGS, SSSL_ROLE_ANONYMOUS_CLIENT, 0},
        {SSSL_ROLE_ANONYMOUS_CLIENT, 5, 7, SSSLERR_FUNC_ARGS, SSSL_ROLE_ANONYMOUS_CLIENT, 0},
        {4, 0, 7, SSSLERR_BAD_ROLE, 4, 0},
        // Without the anonymous default a client without its own certificate has none.
        {SSSL_ROLE_CLIENT, 0, 3, SSSLERR_ROLE_NOT_AVAIL, SSSL_ROLE_CLIENT, SSSL_STATE_NO_CRED},
        {SSSL_ROLE_CLIENT, 3, 3, 0, SSSL_ROLE_CLIENT, 0},
        // Each role without the default it needs; with user flag 8 it waits for a credential.
        {SSSL_ROLE_SERVER, 0, 6, SSSLERR_ROLE_NOT_AVAIL, SSSL_ROLE_SERVER, SSSL_STATE_NO_CRED},
        {SSSL_ROLE_SERVER, 0, 14, 0, SSSL_ROLE_SERVER, SSSL_STATE_NO_CRED},
        {SSSL_ROLE_CLIENT, 3, 5, SSSLERR_ROLE_NOT_AVAIL, SSSL_ROLE_CLIENT, SSSL_STATE_NO_CRED},
        {SSSL_ROLE_CLIENT, 5, 5, SSSLERR_ROLE_NOT_AVAIL, SSSL_ROLE_CLIENT, SSSL_STATE_NO_CRED},
        {SSSL_ROLE_CLIENT, 0, 5, 0, SSSL_ROLE_ANONYMOUS_CLIENT, 0},
        {SSSL_ROLE_ANONYMOUS_CLIENT, 0, 3, SSSLERR_ROLE_NOT_AVAIL, SSSL_ROLE_ANONYMOUS_CLIENT,
         SSSL_STATE_NO_CRED},
        {SSSL_ROLE_ANONYMOUS_CLIENT, 4, 11, 0, SSSL_ROLE_ANONYMOUS_CLIENT, SSSL_STATE_NO_CRED},
    };
    PseFolder folder;
    folder.Put("server.pse", "VUNSSLS.pse");
    folder.Put("client.pse", "VUNSSLC.pse");
    folder.Put("anon.pse", "VUNSSLA.pse");
    // One start per row, since the set of defaults is fixed by the start's flags and a process
    // would carry them over to the next row.
    for (const Row& row : rows) {
        const auto r = RunInChild({{"KELMDIR", folder.dir()}}, 1, [&row](std::string* s) {
            const vunssl_init_params p = Record(row.user_flags);
            const int start = VunSSLInit(1, &p, nullptr);
            SSSL_HDL_DESC* hdl = VunISSLNewHdl();
            // The cast lets the row with 4 put a number into the handle that is no valid role.
            hdl->role = static_cast<SSSL_ROLE_T>(row.role);
            hdl->auth_type = static_cast<SSSL_AUTH_T>(row.auth);
            const int rc = KelmSSL_SessionInit(hdl);
            *s = std::to_string(start) + " " + std::to_string(hdl->role) + " " + std::to_string(hdl->state) +
                 (hdl->binding_session != nullptr ? " record" : " none");
            // Also called after a failed start of the session, where there is no record to free.
            KelmSSL_SessionDone(hdl);
            VunISSLFreeHdl(hdl);
            return rc;
        });
        const std::string label =
            std::to_string(row.role) + "/" + std::to_string(row.auth) + "/" + std::to_string(row.user_flags);
        EXPECT_EQ(r.rc, row.rc) << label << "\n" << r.trace;
        // The leading 0 is the layer's own start, which succeeds in every row; the row's code
        // concerns the session alone. A session record exists exactly when that code is 0.
        EXPECT_EQ(r.summary, "0 " + std::to_string(row.role_after) + " " + std::to_string(row.state) +
                                 (row.rc == 0 ? " record" : " none"))
            << label;
    }
}

// A start with a record shows the suites of each default credential it
// made, behind "= "; at level 1 none.
TEST(TlsBindingStart, SuitesOfTheDefaultsAtTheStart) {
    // One folder with all three files serves every row, so what is shown depends on the user flags
    // and the level and not on an absent PSE.
    PseFolder folder;
    folder.Put("server.pse", "VUNSSLS.pse");
    folder.Put("client.pse", "VUNSSLC.pse");
    folder.Put("anon.pse", "VUNSSLA.pse");
    const struct {
        uint32_t user_flags;
        int level;
        const char* shown;  // S, C, A: the roles whose suites are shown
    } rows[] = {{7, 2, "SCA"}, {3, 2, "SC"}, {4, 2, "A"}, {7, 1, ""}};
    for (const auto& row : rows) {
        const auto r = RunInChild({{"KELMDIR", folder.dir()}}, row.level, [&row](std::string*) {
            const vunssl_init_params p = Record(row.user_flags);
            return VunSSLInit(1, &p, nullptr);
        });
        EXPECT_EQ(r.rc, 0) << r.trace;
        std::string shown;
        // The letters are gathered in a fixed order, so the string compares directly with the
        // row's. One comparison thus catches a role that is missing and one that should not be
        // there.
        for (const auto& [letter, role] : {std::pair{'S', "Server"}, {'C', "Client"}, {'A', "AnonClient"}}) {
            if (r.trace.find(std::string("= The ") + role + " SSL_CTX provides these ") != std::string::npos)
                shown += letter;
        }
        EXPECT_EQ(shown, row.shown) << row.user_flags << "/" << row.level << "\n" << r.trace;
    }
}

TEST(TlsBindingStart, StopPutsEverythingBack) {
    // The environment gives the start something to put back: with a host list set, the empty list
    // after the stop is a real change. The configuration is taken twice, before and after, with a
    // bar between them to search by.
    const auto r = RunInChild({{"VUNSSL_CLIENT_SNI_ENABLED", "1"}, {"VUNSSL_CLIENT_SNI_BLOCKLIST", "a.test"}},
                              1, [](std::string* s) {
                                  const vunssl_init_params p = Record(8);
                                  const int rc = VunSSLInit(1, &p, nullptr);
                                  *s += Configuration();
                                  *s += tlstest::Mapped("libvuncrypto.so") ? " mapped" : " unmapped";
                                  VunSSLDone();
                                  *s += " | " + Configuration();
                                  *s += tlstest::Mapped("libvuncrypto.so") ? " mapped" : " unmapped";
                                  *s += kelmssl_lib.load() == nullptr ? " unbound" : " bound";
                                  *s += kelmssl_trace_registered ? " traced" : " untraced";
                                  return rc;
                              });
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.summary.find("list=a.test "), std::string::npos) << r.summary;
    EXPECT_NE(r.summary.find(" mapped | "), std::string::npos) << r.summary;
    // Suite texts are null and the flags are back at the plain 135 and 134, not the sanitised
    // numbers. The library is gone from the process too, so the stop has unloaded it and not just
    // dropped the pointer.
    EXPECT_NE(r.summary.find("| sni=on list= srv=(null)/135 cli=(null)/134 src=0 block=2 dir=(null) unmapped "
                             "unbound untraced"),
              std::string::npos)
        << r.summary;
}

// Calls the trace function directly with records filled by hand. The last argument picks the word
// in front: 1 gives "Matching", 2 gives "Default", and 9, for which there is no word, gives "?!".
// A null record and a null credential each have their own wording and must not be followed.
TEST(TlsDefaultCredentials, CredentialTrace) {
    tlstest::LayerTrace trace(2);
    SSSL_CRED_ENTRY cred{};
    char sni[] = "a.test";
    KELMSSL_SESSION record{};
    record.sni_hostname = sni;
    record.pse_name = "/k/VUNSSLS.pse";
    kelmssl_trace_cred(&record, &cred, SSSL_AUTH_REQUIRE_CLIENT_CERT, 2);
    record.sni_hostname = nullptr;
    kelmssl_trace_cred(&record, nullptr, 0, 3);
    kelmssl_trace_cred(nullptr, &cred, 0, 9);
    kelmssl_trace_cred(nullptr, nullptr, 0, 4);
    // An SNI name shows with 128 characters.
    std::string long_sni = std::string(128, 's') + "xy";
    // 130 characters, of which the trace shows 128. The closing quote in the search below comes
    // right after the last s, so the x and the y must have been cut.
    record.sni_hostname = long_sni.data();
    kelmssl_trace_cred(&record, nullptr, 0, 1);
    // Below level 2 nothing.
    ct_level = 1;
    kelmssl_trace_cred(&record, &cred, 0, 1);
    kelmssl_trace_cred(&record, nullptr, 0, 1);
    ct_level = 2;
    const std::string text = tlstest::Unprefixed(trace.Text());
    char line[200];
    // The line holds the credential's address, which differs from run to run, so the expected text
    // is formed with the same %p.
    std::snprintf(line, sizeof line, "  Default cred_hdl=%p  for TLSextSNI=\"a.test\"\n    (%s)",
                  static_cast<void*>(&cred),
                  tlstest::Narrow(VunISSLAuthTypeName(SSSL_AUTH_REQUIRE_CLIENT_CERT)).c_str());
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find("  no ?! cred_hdl configured for no TLSextSNI\n"), std::string::npos) << text;
    EXPECT_NE(
        text.find("  no Matching cred_hdl configured for TLSextSNI=\"" + std::string(128, 's') + "\"\n"),
        std::string::npos)
        << text;
    // Five of the seven calls ran at level 2, and each wrote the word once. The two at level 1
    // wrote nothing, or the count would be higher.
    EXPECT_EQ(Count(text, "cred_hdl"), 5u) << text;
    EXPECT_NE(text.find(") PSE \"/k/VUNSSLS.pse\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  no Fallback cred_hdl configured for no TLSextSNI\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  ?! cred_hdl="), std::string::npos) << text;
    EXPECT_NE(text.find(") PSE \"?!\"\n"), std::string::npos) << text;
}

// Twenty rounds in this process: the sanitizer build finds what a round leaks.
TEST(TlsBindingStart, TwentyStartStopRounds) {
    const std::string server = vctest::P("server.pse"), client = vctest::P("client.pse"),
                      anon = vctest::P("anon.pse");
    const std::u16string s16(server.begin(), server.end()), c16(client.begin(), client.end()),
        a16(anon.begin(), anon.end());
    // The record and its texts live outside the loop and serve all rounds, so each start has to
    // find them as they were at the first.
    vunssl_init_params p = Record(7);
    p.server_pse = reinterpret_cast<const VUN_UTF16*>(s16.c_str());
    p.client_pse = reinterpret_cast<const VUN_UTF16*>(c16.c_str());
    p.anonymous_pse = reinterpret_cast<const VUN_UTF16*>(a16.c_str());
    for (int round = 0; round < 20; ++round) {
        // ASSERT ends the test at the first bad round; the later ones would fail only as a
        // consequence.
        ASSERT_EQ(VunSSLInit(1, &p, nullptr), 0) << round;
        ASSERT_NE(kelmssl_default_cred(SSSL_ROLE_ANONYMOUS_CLIENT), nullptr);
        ASSERT_EQ(VunSSLDone(), 0) << round;
        // Null here means that the next round has to load and bind the library anew, so every
        // round goes through the whole start and stop.
        ASSERT_EQ(kelmssl_lib.load(), nullptr);
    }
}

}  // namespace
