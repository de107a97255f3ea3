// The side-information file: line splitting, destination ranges, lookups with
// COMMON_PART, and the refused files. Lookups run in the scenario runner,
// since COMMON_PART is read once per process.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "cpic/cpic_fixture.h"
#include "cpic/cpic_internal.h"
#include "support/trace_file.h"

using cpictest::RunScenario;
using cpictest::ScenarioRun;
using cpictest::Slurp;
using cpictest::TempDir;
using cpictest::U16;
using cpictest::U8;

namespace {

TEST(CpicSideInfoLines, Split) {
    struct Case {
        std::u16string line;
        bool ok;
        std::string key, value;
    } cases[] = {
        {u"  LU = 1234 \n", true, "LU", "1234"},
        {u"TP=\"prog\"\n", true, "TP", "\"prog"},
        {u"GWHOST=gwhost1 ; the gateway\n", true, "GWHOST", "gwhost1"},
        {u"GWSERV=a=b#c\n", true, "GWSERV", "a=b"},
        {u"\tKEY\t=\t;x\n", true, "KEY", ";x"},
        {u"K=;x;y\n", true, "K", ";x"},  // the end follows a character outside the set
        {u"X=\nA", true, "X", "\nA"},    // only a lone line feed becomes empty
        {u"X=\n", true, "X", ""},
        {u"X=  \r\n", true, "X", "\r"},  // a leading end character stays
        {u"# GWHOST=other\n", false, "", ""},
        {u"*GWHOST=other\n", false, "", ""},
        {u"no equals sign\n", false, "", ""},
        {u" # not a comment=1\n", true, "# not a comment", "1"},
        {u"LU \r\t=1\n", true, "LU", "1"},  // a key loses a trailing CR as well
    };
    for (const Case& c : cases) {
        VUN_UTF16 key[300] = {}, value[300] = {};
        EXPECT_EQ(STIReadSideInfoLine(key, value, c.line.c_str()), c.ok) << U8(c.line.c_str());
        if (!c.ok) continue;
        EXPECT_EQ(U8(key), c.key) << U8(c.line.c_str());
        EXPECT_EQ(U8(value), c.value) << U8(c.line.c_str());
    }
}

TEST(CpicSideInfoLines, DestinationRanges) {
    struct Case {
        const char16_t* dest;
        const char16_t* entry;
        bool found;
    } cases[] = {
        {u"TEST_5", u"TEST_[1-10]", true},
        {u"TEST_1", u"TEST_[1-10]", true},
        {u"TEST_10", u"TEST_[1-10]", true},
        {u"TEST_9", u"TEST_[1-10]", true},
        {u"TEST_11", u"TEST_[1-10]", false},
        {u"TEST_0", u"TEST_[1-10]", false},
        {u"TEST_5A", u"TEST_[1-10]", false},
        {u"TESTX_5", u"TEST_[1-10]", false},
        {u"TES_5", u"TEST_[1-10]", false},  // a shorter prefix is another name
        {u"TEST_5", u"TEST_[1-10]xyz", true},
        {u"TEST_", u"TEST_[1-10]", false},
        {u"TEST_5", u"TEST_[1-]", false},
        {u"BEST_5", u"TEST_[1-10]", false},
        {u"TEST_5", u"TEST_(1-10]", false},
        {u"TEST_5", u"TEST_[x-10]", false},
        {u"TEST_5", u"TEST_[1-10", false},
        {u"TEST_5", u"TEST_[1-", false},  // the name ends at the dash
        {u"TEST_5", u"TEST_[5-5]", true},
        {u"TEST_10", u"TEST_[10-20]", true},  // bounds are decimal
        {u"TEST_9", u"TEST_[10-20]", false},
        {u"ABC", u"ABC", true},
        {u"ABC", u"ABCD", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(STIDestFound(c.dest, c.entry, 0, nullptr), c.found) << U8(c.dest) << " " << U8(c.entry);
    }
    // A range match is traced at level 2; an equal name and a miss are not.
    for (int level : {1, 2}) {
        FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(STIDestFound(u"TEST_5", u"TEST_[1-10]", level, f));
        EXPECT_TRUE(STIDestFound(u"TEST_[1-10]", u"TEST_[1-10]", level, f));
        EXPECT_FALSE(STIDestFound(u"TEST_11", u"TEST_[1-10]", level, f));
        const std::string text = vuntest::StreamText(f);
        std::fclose(f);
        size_t lines = 0;
        for (const std::string& line : cpictest::Lines(text))
            lines += line.find("STIDestFound") != std::string::npos;
        EXPECT_EQ(lines, level == 2 ? 1u : 0u) << text;
        EXPECT_EQ(text.find("STIDestFound: dest TEST_5 matches TEST_[1-10]\n") != std::string::npos,
                  level == 2)
            << text;
    }
}

class CpicSideInfo : public testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) {
        std::string path = dir_.file(name);
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    }
    ScenarioRun Run(const std::string& file, std::vector<std::string> commands, int level = 0) {
        std::vector<std::string> args = {"sideinfo", level > 0 ? dir_.file("trace") : "-",
                                         std::to_string(level)};
        args.insert(args.end(), commands.begin(), commands.end());
        return RunScenario(args, {{"SIDE_INFO", file.c_str()}});
    }
    std::string Trace() { return Slurp(dir_.file("trace")); }
    TempDir dir_;
};

const char* kFile =
    "# side information\n"
    "DEST=COMMON_PART\n"
    "GWSERV=vungw99\n"
    "PROTOCOL=I\n"
    "SEC_PASSWORD=commonsecret\n"
    "LU=commonlu\n"
    "DEST=OTHER\n"
    "SEC_PASSWORD=othersecret\n"
    "GWHOST=otherhost\n"
    "DEST=TEST_[1-10]\n"
    "GWHOST=gwhost1 ; the gateway\n"
    "GWSERV=vungw00\n"
    "GWHOST=second\n"
    "  LU = 1234 \n"
    "TP=\"quoted\"\n"
    "SNC_MODE=1\n"
    "SNC_QOP=10\n"
    "SEC_PASSWORD=entrysecret\n"
    "KEEP_SESSION=70000\n"
    "DEST=ABCDEFGH\n"
    "GWHOST=eight\n"
    "DEST=NOSERV\n"
    "GWHOST=noservhost\n"
    "CPIC_TRACE=2\n";

TEST_F(CpicSideInfo, EntryRangesAndValues) {
    std::string file = Write("sideinfo", kFile);
    auto run =
        Run(file, {"dest:TEST_5", "dest:TEST_11", "dest:TEST_5A", "dest:TESTX_5", "dest:ABCDEFGHIJKLMNO",
                   "dest:", "dest:NOSERV", "mark:GWSERV=mine", "dest:NOSERV", "dest:NOSERV X"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run["l1_rc"], "0");
    EXPECT_EQ(run["l1_vunrc"], "0");         // set, though the caller's held another value
    EXPECT_EQ(run["l1_GWHOST"], "gwhost1");  // the first of two lines wins
    EXPECT_EQ(run["l1_GWHOST_found"], "1");
    EXPECT_EQ(run["l1_GWSERV"], "vungw00");  // the entry's own value stays
    EXPECT_EQ(run["l1_GWSERV_common"], "0");
    EXPECT_EQ(run["l1_LU"], "1234");
    EXPECT_EQ(run["l1_TP"], "\"quoted");
    EXPECT_EQ(run["l1_TP_len"], "7");
    EXPECT_EQ(run["l1_SNC_MODE"], "1");
    EXPECT_EQ(run["l1_SNC_QOP"], "1");
    EXPECT_EQ(run["l1_KEEP_SESSION"], "4464");  // 70000 as a 16-bit value
    EXPECT_EQ(run["l1_KEEP_SESSION_cap"], "8");
    EXPECT_EQ(run["l1_SNC_MODE_cap"], "1");
    EXPECT_EQ(run["l1_PROTOCOL"], "<missing>");  // a string here, a character in COMMON_PART
    for (const char* l : {"l2", "l3", "l4"}) {
        EXPECT_EQ(run[std::string(l) + "_rc"], "20") << l;
        EXPECT_EQ(run[std::string(l) + "_vunrc"], "472") << l;
    }
    EXPECT_EQ(run["l2_error"], "no sideinfo entry TEST_11  found");
    EXPECT_EQ(run["l2_component"], "CPIC (TCP/IP) with Unicode");
    EXPECT_EQ(run["l2_version"], "3");
    EXPECT_EQ(run["l2_syscall"], "");
    EXPECT_EQ(run["l5_rc"], "0");  // looked up by its first eight letters
    EXPECT_EQ(run["l5_GWHOST"], "eight");
    EXPECT_EQ(run["l6_rc"], "24");
    EXPECT_EQ(run["l6_vunrc"], "775");
    EXPECT_EQ(run["l6_error"], "no sideinfo entry specified");
    EXPECT_EQ(run["l7_GWSERV"], "vungw99");  // completed from COMMON_PART
    EXPECT_EQ(run["l7_GWSERV_common"], "1");
    EXPECT_EQ(run["l7_GWSERV_found"], "1");
    EXPECT_EQ(run["l7_LU"], "commonlu");
    EXPECT_EQ(run["l7_CPIC_TRACE"], "2");
    EXPECT_EQ(run["l8_GWSERV"], "mine");  // a key the caller marked stays
    EXPECT_EQ(run["l8_GWSERV_common"], "0");
    EXPECT_EQ(run["l9_GWHOST"], "noservhost");  // cut at the first blank
}

// Passwords never reach the trace, not even at level 3.
TEST_F(CpicSideInfo, TraceLinesAndPasswords) {
    std::string file = Write("sideinfo", kFile);
    auto run = Run(file, {"dest:TEST_5"}, 3);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string trace = Trace();
    for (const char* secret : {"commonsecret", "othersecret", "entrysecret"})
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
    EXPECT_NE(trace.find("STIReadSideInfo: SEC_PASSWORD=***"), std::string::npos);
    EXPECT_NE(trace.find("STIReadSideInfo: unknown parameter SEC_PASSWORD=*** ignored"), std::string::npos);
    EXPECT_NE(trace.find("STIReadSideInfo: GWHOST=otherhost"), std::string::npos);
    EXPECT_NE(trace.find("STIDestFound: dest TEST_5 matches TEST_[1-10]"), std::string::npos);
    EXPECT_NE(trace.find("STIReadSideInfo: destination >TEST_5< found"), std::string::npos);
    EXPECT_NE(trace.find("STIReadSideInfo: assign GWHOST=gwhost1"), std::string::npos);
    EXPECT_NE(trace.find("STIReadSideInfo: truncated value SNC_QOP from 10 to 1"), std::string::npos);
    EXPECT_NE(trace.find("incompatible types (12) for PROTOCOL"), std::string::npos);
    EXPECT_NE(trace.find("STIReadSideInfo: file " + file + " opened"), std::string::npos);
    EXPECT_NE(trace.find("STIReadSideInfo: close sideinfo file " + file + " (0)"), std::string::npos);
    // The type conflict is an error line, written at level 1 too.
    ASSERT_EQ(Run(file, {"dest:TEST_5"}, 1)["l1_rc"], "0");
    EXPECT_NE(Trace().find("*** ERROR => STIReadSideInfo: incompatible types (12) for PROTOCOL ["),
              std::string::npos)
        << Trace();
}

// With the keep-open flag the file is rewound, not closed, and not opened again.
TEST_F(CpicSideInfo, KeepOpen) {
    std::string file = Write("sideinfo", kFile);
    auto run = Run(file, {"keep", "dest:TEST_5", "dest:NOSERV"}, 2);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run["l1_GWHOST"], "gwhost1");
    EXPECT_EQ(run["l2_GWHOST"], "noservhost");
    EXPECT_EQ(run["l2_GWSERV"], "vungw99");
    std::string trace = Trace();
    std::string opened = "STIReadSideInfo: file " + file + " opened";
    size_t at = trace.find(opened);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(trace.find(opened, at + opened.size()), std::string::npos);
    EXPECT_NE(trace.find("STIReadSideInfo: rewind sideinfo file " + file), std::string::npos);
    EXPECT_EQ(trace.find("close sideinfo file"), std::string::npos);
    ASSERT_EQ(Run(file, {"keep", "dest:TEST_5"}, 1)["l1_rc"], "0");
    EXPECT_EQ(Trace().find("rewind"), std::string::npos) << Trace();  // a level-2 line
}

// COMMON_PART is read at the first lookup only.
TEST_F(CpicSideInfo, CommonPartReadOnce) {
    std::string file = Write("sideinfo", kFile);
    std::string changed =
        Write("changed", std::string(kFile).replace(std::string(kFile).find("vungw99"), 7, "vungw77"));
    auto run = Run(file, {"dest:NOSERV", "copy:" + changed + ":" + file, "dest:NOSERV"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run["l1_GWSERV"], "vungw99");
    EXPECT_EQ(run["l2_GWSERV"], "vungw99");
}

// A missing file fails the first lookup; later lookups find entries without
// COMMON_PART defaults.
TEST_F(CpicSideInfo, MissingFile) {
    std::string missing = dir_.file("missing");
    std::string good = Write("good", kFile);
    auto run = Run(missing, {"dest:NOSERV", "copy:" + good + ":" + missing, "dest:NOSERV"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run["l1_rc"], "20");
    EXPECT_EQ(run["l1_vunrc"], "451");
    EXPECT_EQ(run["l1_error"], "failed to open file " + missing);
    EXPECT_EQ(run["l1_syscall"], "fopen");
    EXPECT_EQ(run["l1_errno"], std::to_string(ENOENT));
    EXPECT_EQ(run["l1_component"], "CPIC (TCP/IP) with Unicode");
    EXPECT_EQ(run["l2_rc"], "0");
    EXPECT_EQ(run["l2_GWHOST"], "noservhost");
    EXPECT_EQ(run["l2_GWSERV"], "<missing>");

    // With standard input closed the file opens as descriptor 0, which is a file like any other.
    run = RunScenario({"sideinfo", "-", "0", "dest:NOSERV"}, {{"SIDE_INFO", good.c_str()}},
                      {"/bin/sh", "-c", "exec \"$0\" \"$@\" 0<&-"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run["l1_rc"], "0") << run["l1_error"];
    EXPECT_EQ(run["l1_GWHOST"], "noservhost");
}

// A whole line past the limit is dropped: the tail of a long comment is no key.
// The limit counts the units before the line feed.
TEST_F(CpicSideInfo, LongLinesDroppedWhole) {
    std::string at_limit = "LU=" + std::string(252, 'x') + "\n";    // 255 units and the line feed
    std::string past_limit = "TP=" + std::string(253, 'y') + "\n";  // 256 units
    std::string comment = "#" + std::string(290, 'c') + "GWHOST=otherhost\n";
    std::string nul_comment = "#" + std::string(1, '\0') + std::string(290, 'd') + "GWSERV=bad\n";
    std::string file =
        Write("sideinfo", "DEST=LONG\n" + comment + nul_comment + at_limit + past_limit + "GWSERV=s1\n");
    auto run = Run(file, {"dest:LONG"}, 1);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run["l1_rc"], "0");
    EXPECT_EQ(run["l1_GWHOST"], "<missing>");
    EXPECT_EQ(run["l1_LU"], std::string(128, 'x'));
    EXPECT_EQ(run["l1_LU_cap"], "128");
    EXPECT_EQ(run["l1_TP"], "<missing>");
    EXPECT_EQ(run["l1_GWSERV"], "s1");
    EXPECT_NE(Trace().find("line longer than 255 characters ignored"), std::string::npos);
}

// Files the group or others may write, directories, files of other users and
// symlinks are refused.
TEST_F(CpicSideInfo, RefusedFiles) {
    for (mode_t mode : {0666, 0620, 0602}) {
        std::string writable = Write("writable", kFile, mode);
        auto run = Run(writable, {"dest:TEST_5"}, 1);
        EXPECT_EQ(run["l1_rc"], "20") << std::oct << mode;
        EXPECT_EQ(run["l1_vunrc"], "451") << std::oct << mode;
        EXPECT_EQ(run["l1_error"], "failed to open file " + writable) << std::oct << mode;
        EXPECT_NE(Trace().find("*** ERROR => STIReadSideInfo: side info file " + writable +
                               " refused: not owned by us or root, or writable by others ["),
                  std::string::npos)
            << Trace();
    }
    EXPECT_EQ(Run(dir_.path(), {"dest:TEST_5"})["l1_vunrc"], "451");
    std::string good = Write("good", kFile);
    std::string link = dir_.file("link");
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    EXPECT_EQ(Run(link, {"dest:TEST_5"})["l1_vunrc"], "451");
    if (geteuid() == 0) {
        std::string foreign = Write("foreign", kFile);
        ASSERT_EQ(chown(foreign.c_str(), 4242, 4242), 0);
        EXPECT_EQ(Run(foreign, {"dest:TEST_5"})["l1_vunrc"], "451");
    }
    EXPECT_EQ(Run(good, {"dest:TEST_5"})["l1_rc"], "0");
}

// Values cut to their room, a character key, a type no one knows, and values
// taken from COMMON_PART with their lines.
TEST_F(CpicSideInfo, CutValuesAndCommonPartLines) {
    const std::string service(25, 's');
    std::string file =
        Write("sideinfo",
              "DEST=COMMON_PART\nMODE_NAME=LONGMODE\nCPIC_TRACE=3\nSNC_MODE=5\nPROTOCOL=Q\n"
              "DEST=CUT\nGWSERV=" +
                  service +
                  "\nOPT=IY\nBAD=1\nSNC_MODE=7\nSNC_QOP=12\nPROTOCOL=I\nKEEP_SESSION=5\nNEW=1\n"
                  "DEST=PLAIN\nOPT=Z\n");
    auto run = Run(file, {"dest:CUT", "charproto", "dest:PLAIN"}, 2);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run["l1_rc"], "0");
    EXPECT_EQ(run["l1_GWSERV"], service.substr(0, 20));
    EXPECT_EQ(run["l1_GWSERV_cap"], "20");
    EXPECT_EQ(run["l1_GWSERV_len"], "25");  // the value as read
    EXPECT_EQ(run["l1_OPT"], "73");         // the low 8 bits of 'I'
    EXPECT_EQ(run["l1_PROTOCOL"], "I");     // exactly as long as its room
    EXPECT_EQ(run["l1_PROTOCOL_cap"], "1");
    EXPECT_EQ(run["l1_KEEP_SESSION_cap"], "8");
    EXPECT_EQ(run["l1_CPIC_TRACE"], "3");
    EXPECT_EQ(run["l1_CPIC_TRACE_common"], "1");
    EXPECT_EQ(run["l1_CPIC_TRACE_cap"], "8");
    EXPECT_EQ(run["l1_OPT_cap"], "1");
    EXPECT_EQ(run["l1_BAD"], "<missing>");
    EXPECT_EQ(run["l1_MODE_NAME"], "LONG");
    EXPECT_EQ(run["l1_MODE_NAME_common"], "1");
    EXPECT_EQ(run["l1_MODE_NAME_cap"], "4");
    EXPECT_EQ(run["l1_MODE_NAME_len"], "8");
    EXPECT_EQ(run["l1_SNC_MODE"], "7");  // the entry's own digit
    EXPECT_EQ(run["l1_SNC_MODE_common"], "0");
    // A digit and a character taken from COMMON_PART, a one-unit character.
    EXPECT_EQ(run["l2_rc"], "0");
    EXPECT_EQ(run["l2_SNC_MODE"], "5");
    EXPECT_EQ(run["l2_SNC_MODE_common"], "1");
    EXPECT_EQ(run["l2_SNC_MODE_cap"], "1");
    EXPECT_EQ(run["l2_PROTOCOL"], "81");  // 'Q'
    EXPECT_EQ(run["l2_PROTOCOL_common"], "1");
    EXPECT_EQ(run["l2_PROTOCOL_found"], "1");
    EXPECT_EQ(run["l2_PROTOCOL_cap"], "1");
    EXPECT_EQ(run["l2_OPT"], "90");  // 'Z'
    EXPECT_EQ(run["l2_OPT_cap"], "1");
    std::string trace = Trace();
    for (const std::string& line : std::vector<std::string>{
             "STIReadSideInfo: search for destination >COMMON_PART<\n",
             "STIReadSideInfo: search for destination >CUT<\n",
             "STIReadSideInfo: truncated value GWSERV from " + service + " to " + service.substr(0, 20) +
                 "\n",
             "STIReadSideInfo: assign GWSERV=" + service.substr(0, 20) + "\n",
             std::string("STIReadSideInfo: truncated value OPT from IY to I\n"),
             std::string("STIReadSideInfo: assign OPT=I\n"),
             std::string("STIReadSideInfo: truncated value SNC_QOP from 12 to 1\n"),
             std::string("STIReadSideInfo: assign SNC_QOP=1\n"),
             std::string("STIReadSideInfo: assign PROTOCOL=I\n"),
             std::string("STIReadSideInfo: assign KEEP_SESSION=5\n"),
             std::string("STIReadSideInfo: assign CPIC_TRACE=3 (from COMMON_PART)\n"),
             std::string("*** ERROR => STIReadSideInfo: unknown CPIC_SI_TYPE 9 ["),
             std::string("STIReadSideInfo: assign SNC_MODE=7\n"),
             std::string(
                 "STIReadSideInfo: truncated value MODE_NAME from LONGMODE to LONG (from COMMON_PART)\n"),
             std::string("STIReadSideInfo: assign MODE_NAME=LONG (from COMMON_PART)\n"),
             std::string("STIReadSideInfo: assign SNC_MODE=5 (from COMMON_PART)\n"),
             std::string("STIReadSideInfo: assign PROTOCOL=Q (from COMMON_PART)\n"),
             std::string("STIReadSideInfo: assign OPT=Z\n"),
         })
        EXPECT_NE(trace.find(line), std::string::npos) << line << trace;
    EXPECT_EQ(trace.find("no COMMON_PART found"), std::string::npos);
    EXPECT_EQ(trace.find("truncated value PROTOCOL"), std::string::npos);
    EXPECT_EQ(trace.find("truncated value OPT from Z"), std::string::npos);  // one character fits
    EXPECT_EQ(trace.find("truncated value SNC_MODE"), std::string::npos);    // one digit fits
    EXPECT_EQ(trace.find("unknown parameter"), std::string::npos);           // a level-3 line
    EXPECT_NE(trace.find("STIReadSideInfo: destination >CUT< found\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("STIReadSideInfo: close sideinfo file " + file + " (0)\n"), std::string::npos)
        << trace;
    EXPECT_EQ(trace.find("STIReadSideInfo: DEST="), std::string::npos) << trace;  // a level-3 line
    // At level 1 only the error line is written.
    ASSERT_EQ(Run(file, {"dest:CUT", "charproto", "dest:PLAIN"}, 1)["l2_rc"], "0");
    trace = Trace();
    EXPECT_NE(trace.find("*** ERROR => STIReadSideInfo: unknown CPIC_SI_TYPE 9 ["), std::string::npos)
        << trace;
    size_t written = 0;
    for (const std::string& line : cpictest::Lines(trace))
        written += line.find("STIReadSideInfo: ") != std::string::npos;
    EXPECT_EQ(written, 1u) << trace;

    std::string bare = Write("bare", "DEST=CUT\nGWHOST=h\n");
    run = Run(bare, {"dest:CUT"}, 2);
    EXPECT_EQ(run["l1_rc"], "0");
    EXPECT_NE(Trace().find("STIReadSideInfo: no COMMON_PART found\n"), std::string::npos) << Trace();
    ASSERT_EQ(Run(bare, {"dest:CUT"}, 1)["l1_rc"], "0");
    EXPECT_EQ(Trace().find("no COMMON_PART found"), std::string::npos) << Trace();
}

// COMMON_PART keeps each string to its room: one unit past it is cut, and the
// longest value stored leaves its neighbour whole (the file sets them in
// reverse so an overrun would clear the one set before); a caller asking for
// every key sees each neighbour.
TEST_F(CpicSideInfo, CommonPartRooms) {
    struct Room {
        const char* key;
        size_t units;
    } rooms[] = {{"PROFILE", 3},      {"UNIQUE_SESSION_NAME", 16},
                 {"LOCAL_LU", 8},     {"MODE_NAME", 8},
                 {"SEC_USER_ID", 10}, {"GWSERV", 20},
                 {"GWHOST", 129},     {"TP", 64},
                 {"LU", 128}};
    std::string text = "DEST=COMMON_PART\nSNC_PARTNERNAME=partner\nSEC_PASSWORD=commonpw\n";
    for (const Room& r : rooms) text += std::string(r.key) + "=" + std::string(r.units + 1, 'v') + "\n";
    std::string file = Write("sideinfo", text + "DEST=PLAIN\n");
    auto run = Run(file, {"dest:PLAIN", "every", "dest:PLAIN"}, 2);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const Room& r : rooms) {
        EXPECT_EQ(run[std::string("l2_") + r.key], std::string(r.units, 'v')) << r.key;
        EXPECT_EQ(run[std::string("l2_") + r.key + "_common"], "1") << r.key;
    }
    EXPECT_EQ(run["l2_SNC_PARTNERNAME"], "partner");
    EXPECT_EQ(run["l2_SEC_PASSWORD"], "<missing>");  // known, not kept
    for (const char* key : {"GWSERV", "GWHOST", "TP", "LU"}) {
        const Room& r = *std::find_if(std::begin(rooms), std::end(rooms),
                                      [key](const Room& x) { return std::string(x.key) == key; });
        EXPECT_EQ(run[std::string("l1_") + key], std::string(r.units, 'v')) << key;
    }
    EXPECT_EQ(run["l1_MODE_NAME"], "vvvv");  // cut again to the caller's room
    const std::string trace = Trace();
    for (const Room& r : rooms) {
        const std::string line = std::string("STIReadSideInfo: truncated value ") + r.key + " from " +
                                 std::string(r.units + 1, 'v') + " to " + std::string(r.units, 'v') + "\n";
        EXPECT_NE(trace.find(line), std::string::npos) << r.key << trace;
    }
}

// A path given by the caller comes before SIDE_INFO; an empty one does not.
// The path keeps its first 255 units.
TEST_F(CpicSideInfo, PathArgumentAndItsLimit) {
    std::string given = Write("given", "DEST=X\nGWHOST=fromarg\n");
    std::string env = Write("env", "DEST=X\nGWHOST=fromenv\n");
    auto run = Run(env, {"path:" + given, "dest:X", "path:", "dest:X"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run["l1_GWHOST"], "fromarg");
    EXPECT_EQ(run["l2_GWHOST"], "fromenv");

    Write("s", "DEST=X\nGWHOST=limit\n");
    Write("sx", "DEST=X\nGWHOST=past\n");
    const std::string dir = dir_.path() + "/";
    ASSERT_LT(dir.size(), 250u);
    const std::string at_limit = dir + std::string(254 - dir.size(), '/') + "s";  // 255 units
    ASSERT_EQ(at_limit.size(), 255u);
    run = Run(at_limit, {"dest:X"});
    EXPECT_EQ(run["l1_rc"], "0") << run["l1_error"];
    EXPECT_EQ(run["l1_GWHOST"], "limit");
    // One unit more would be cut to the file at the limit: nothing is read.
    for (const auto& [env, given] : {std::pair<std::string, std::string>{at_limit + "x", ""},
                                     std::pair<std::string, std::string>{"", at_limit + "x"}}) {
        run = Run(env, {"path:" + given, "dest:X"});
        EXPECT_EQ(run["l1_rc"], "20") << given;
        EXPECT_EQ(run["l1_vunrc"], "451");
        EXPECT_EQ(run["l1_error"], "failed to open file " + at_limit);
        EXPECT_EQ(run["l1_errno"], std::to_string(ENAMETOOLONG));
        EXPECT_EQ(run["l1_GWHOST"], "<missing>");
    }

    // Without a path or SIDE_INFO (unset or empty), "sideinfo" in the working directory.
    Write("sideinfo", "DEST=X\nGWHOST=default\n");
    for (const char* unset_or_empty : {static_cast<const char*>(nullptr), ""}) {
        run = RunScenario({"sideinfo", "-", "0", "cd:" + dir_.path(), "dest:X"},
                          {{"SIDE_INFO", unset_or_empty}});
        EXPECT_EQ(run["l1_rc"], "0") << run["l1_error"];
        EXPECT_EQ(run["l1_GWHOST"], "default");
    }
}

TEST(CpicSideInfoSwitch, StoresLowByte) {
    cpictest::CpicTraceFile trace(2);
    int rc = -1;
    EXPECT_EQ(VUN_CMUSESIDEINFO(0x100, &rc), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(cpic_use_sideinfo.load(), 0);
    EXPECT_EQ(VUN_CMUSESIDEINFO(0x101, nullptr), 0);
    EXPECT_EQ(cpic_use_sideinfo.load(), 1);
    EXPECT_NE(trace.Text().find("*************** VUN_CMUSESIDEINFO ***************\n"), std::string::npos);
}

}  // namespace
