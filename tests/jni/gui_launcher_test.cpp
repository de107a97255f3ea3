// The GUI client launcher with real child processes: shell scripts that
// note their argument vector and answer a line, VUNGUI set per case. The
// answer line is bytes from another program, read as UTF-8.
#include "jni/gui_launcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/trace_file.h"

namespace {

using vuntest::TraceFile;

const std::u16string kCant = u"Can't start VUNGUI for Java";

std::u16string Units(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string Ascii(const std::u16string& units) {
    std::string out;
    for (char16_t u : units) out += u < 128 ? static_cast<char>(u) : '?';
    return out;
}

class GuiLauncher : public testing::Test {
protected:
    void TearDown() override { unsetenv("VUNGUI"); }

    // An executable script that notes "$0" "$@" one a line in argv, then runs body.
    std::string Script(const std::string& name, const std::string& body, mode_t mode = 0700) {
        std::string path = dir.path() + "/" + name;
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << dir.path() << "/argv'\n"
                            << body << "\n";
        chmod(path.c_str(), mode);
        return path;
    }
    std::vector<std::string> Argv() {
        std::vector<std::string> out;
        std::ifstream in(dir.path() + "/argv");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        unlink((dir.path() + "/argv").c_str());
        return out;
    }
    // launchGui with VUNGUI as given (nullopt: unset); rc and the message.
    std::pair<int, std::u16string> Launch(const std::optional<std::string>& gui, const std::u16string& option,
                                          const std::u16string& rfc = u"RFC1",
                                          const std::u16string& sid = u"XYZ") {
        if (gui) {
            setenv("VUNGUI", gui->c_str(), 1);
        } else {
            unsetenv("VUNGUI");
        }
        VUN_UTF16 message[kGuiMessageUnits];
        std::fill(std::begin(message), std::end(message), u'?');
        int rc = launchGui(option.c_str(), rfc.c_str(), sid.c_str(), 0, message);
        return {rc, message};
    }

    // Launch of gui with no descriptor free below the limit: the limit is the
    // lowest free descriptor, so none is left.
    std::pair<int, std::u16string> LaunchAtDescriptorLimit(const std::string& gui) {
        int lowest = dup(0);
        rlimit old{};
        if (lowest < 0 || getrlimit(RLIMIT_NOFILE, &old) != 0) {
            ADD_FAILURE() << "no descriptor limit to take";
            return {-1, u""};
        }
        close(lowest);
        rlimit tight = old;
        tight.rlim_cur = static_cast<rlim_t>(lowest);
        if (setrlimit(RLIMIT_NOFILE, &tight) != 0) {
            ADD_FAILURE() << "limit not set";
            return {-1, u""};
        }
        auto result = Launch(gui, u"o");
        setrlimit(RLIMIT_NOFILE, &old);
        return result;
    }

    vuntest::TempDir dir{"gui"};
};

// The first line the program writes decides the answer.
TEST_F(GuiLauncher, AnswerLineOfTheProgram) {
    struct Case {
        const char* what;
        std::string body;
        int rc;
        std::u16string message;
    } cases[] = {
        {"connect string", "echo 'RFC_OK conn=A1'", 0, u"conn=A1"},
        {"bare success", "echo RFC_OK", 0, u""},
        {"success and the separator only", "echo 'RFC_OK '", 0, u""},
        {"any separator", "echo 'RFC_OK:x'", 0, u"x"},
        {"no newline at the end", "printf 'RFC_OK abc'", 0, u"abc"},
        {"only the first line", "echo 'RFC_OK one'; echo 'RFC_OK two'", 0, u"one"},
        {"connect string of 1,023", "echo 'RFC_OK " + std::string(1023, 'c') + "'", 0,
         std::u16string(1023, u'c')},
        {"connect string of 1,024 is dropped", "echo 'RFC_OK " + std::string(1024, 'c') + "'", 0, u""},
        {"UTF-8 read as UTF-16", "printf 'RFC_OK \\303\\274\\342\\202\\254\\360\\237\\230\\200\\n'", 0,
         u"\u00fc\u20ac\U0001F600"},
        {"error text", "echo 'RFC_ERROR=bad logon'", 1, u"bad logon"},
        {"empty error text", "echo 'RFC_ERROR='", 1, u""},
        {"error text of 511", "echo 'RFC_ERROR=" + std::string(511, 'e') + "'", 1, std::u16string(511, u'e')},
        {"error text of 512 is dropped", "echo 'RFC_ERROR=" + std::string(512, 'e') + "'", 1, u""},
        {"a byte that is not UTF-8", "printf 'RFC_ERROR=a\\377b\\n'", 1, u"a#b"},
        {"error without its equals sign", "echo 'RFC_ERROR bad'", 1, u""},
        {"a cut success word", "echo 'RFC_O'", 1, u""},
        {"lower case", "echo 'rfc_ok conn'", 1, u""},
        {"an answer on the second line", "echo; echo 'RFC_OK conn'", 1, u""},
        {"nothing written", "exit 0", 1, kCant},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A script of its own: a shell may still be reading the last one.
        std::string gui = Script("gui" + std::to_string(n++), c.body);
        auto [rc, message] = Launch(gui, u"opt");
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(message, c.message) << Ascii(message);
    }
}

// Success traces the connect string's length at level 2, never its text; a
// failure traces its text, also as an error line.
TEST_F(GuiLauncher, AnswerTraceLines) {
    TraceFile trace(2);
    VUN_UTF16 message[kGuiMessageUnits];
    EXPECT_EQ(scanGuiPipe(message, u"RFC_OK conn=SECRET"), 0);
    EXPECT_EQ(scanGuiPipe(message, u"RFC_ERROR=bad logon"), 1);
    std::string text = trace.Text();
    EXPECT_NE(text.find("VUNGUI ConnectString: 11 units\n"), std::string::npos) << text;
    EXPECT_NE(text.find("VUNGUI Error: bad logon\n"), std::string::npos) << text;
    EXPECT_NE(text.find("*** ERROR => VUNGUI Error: bad logon ["), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

// The command line "<path> -n -b -o <option> /Rfc=<rfc>" holds 1,024 units
// and is cut beyond; the program gets it split at blanks, at most 18
// arguments after the path.
TEST_F(GuiLauncher, CommandLineAndArgumentVector) {
    std::string gui = Script("gui", "echo RFC_OK");
    // What the option may take for the command line to be 1,024 units with " /Rfc=RFC1".
    const size_t room =
        1024 - gui.size() - std::string(" -n -b -o ").size() - std::string(" /Rfc=RFC1").size();
    std::vector<std::string> head = {gui, "-n", "-b", "-o"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> v = head;
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    std::string words14, words15;
    std::vector<std::string> list14;
    for (int w = 1; w <= 15; ++w) {
        std::string word = "w" + std::to_string(w);
        if (w <= 14) {
            words14 += (w > 1 ? " " : "") + word;
            list14.push_back(word);
        }
        words15 += (w > 1 ? " " : "") + word;
    }
    std::vector<std::string> list15 = list14;
    list15.push_back("w15");
    list14.push_back("/Rfc=RFC1");
    struct Case {
        const char* what;
        std::string option;
        std::string rfc;
        std::vector<std::string> argv;
    } cases[] = {
        {"plain", "opt1", "RFC1", with({"opt1", "/Rfc=RFC1"})},
        {"values split at blanks, runs of blanks as one", "-a  b", "R 1", with({"-a", "b", "/Rfc=R", "1"})},
        {"no shell", "$(echo x);y", "RFC1", with({"$(echo", "x);y", "/Rfc=RFC1"})},
        {"18 arguments", words14, "RFC1", with(list14)},
        {"a 19th is dropped", words15, "RFC1", with(list15)},
        {"a command line of 1,024 units", std::string(room, 'o'), "RFC1",
         with({std::string(room, 'o'), "/Rfc=RFC1"})},
        {"one more unit cuts the last", std::string(room + 1, 'o'), "RFC1",
         with({std::string(room + 1, 'o'), "/Rfc=RFC"})},
        {"a long option cuts itself", std::string(1020, 'o'), "RFC1", with({std::string(room + 10, 'o')})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [rc, message] = Launch(gui, Units(c.option), Units(c.rfc));
        EXPECT_EQ(rc, 0) << Ascii(message);
        EXPECT_EQ(Argv(), c.argv);
    }

    // Values reach the program as UTF-8, three and four bytes a character.
    EXPECT_EQ(Launch(gui, u"\u20ac\u20ac \U0001F600").first, 0);
    EXPECT_EQ(Argv(), with({"\xe2\x82\xac\xe2\x82\xac", "\xf0\x9f\x98\x80", "/Rfc=RFC1"}));
    // A lone surrogate, which a Java string may hold, arrives in its three-byte
    // form as with every program the system starts, not as the end of its value.
    const std::u16string lone =
        u"a\xD800"
        u"b \xDC00";
    EXPECT_EQ(Launch(gui, lone).first, 0);
    EXPECT_EQ(Argv(), with({std::string("a\xed\xa0\x80") + "b", "\xed\xb0\x80", "/Rfc=RFC1"}));

    TraceFile trace(2);
    EXPECT_EQ(Launch(gui, u"opt1").first, 0);
    std::string text = trace.Text();
    for (const std::string& line : std::vector<std::string>{
             "Got the path to VUNGUI from the environment variable VUNGUI: " + gui + "\n",
             "Path to VUNGUI: " + gui + "\n", "Starting VUNGUI: " + gui + " (5 arguments)\n",
             "Starting VUNGUI cmdLine: " + gui + "\n", "Starting VUNGUI argv 0: " + gui + "\n",
             "Starting VUNGUI argv 1: 2 bytes\n", "Starting VUNGUI argv 4: 4 bytes\n",
             "Starting VUNGUI argv 5: 9 bytes\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    EXPECT_EQ(text.find("opt1"), std::string::npos) << text;
    // The path's line stands for argument 0; no length line for it, none past the last.
    EXPECT_EQ(text.find("Starting VUNGUI argv 0: " + std::to_string(gui.size()) + " bytes"),
              std::string::npos);
    EXPECT_EQ(text.find("Starting VUNGUI argv 6:"), std::string::npos) << text;
}

// Where the program is looked for, and what starts no process at all.
TEST_F(GuiLauncher, ProgramPathAndRefusals) {
    std::string gui = Script("gui", "echo RFC_OK");
    std::string groupWritable = Script("group", "echo RFC_OK", 0770);
    std::string otherWritable = Script("other", "echo RFC_OK", 0702);
    // An absolute path of n units that names nothing.
    auto missing = [&](size_t n) { return dir.path() + "/" + std::string(n - dir.path().size() - 1, 'p'); };
    const std::u16string refusedProgram = kCant +
                                          u": VUNGUI is not an absolute path to a program of root or "
                                          u"this user";
    const std::u16string refusedSid = kCant + u": system id not alphanumeric";
    const std::u16string refusedControl = kCant + u": control character in an argument";
    struct Case {
        const char* what;
        std::optional<std::string> gui;
        std::u16string option, rfc, sid;
        std::u16string message;
        bool ran;
    };
    std::vector<Case> cases = {
        {"the program", gui, u"o", u"R", u"XYZ", u"", true},
        // Unset or empty: /usr/vun/<sid>/SYS/exe/run/vungui, absent here.
        {"VUNGUI unset", std::nullopt, u"o", u"R", u"XYZ", kCant, false},
        {"VUNGUI empty", "", u"o", u"R", u"09AZaz", kCant, false},
        {"system id with a slash", std::nullopt, u"o", u"R", u"../x", refusedSid, false},
        {"system id empty", std::nullopt, u"o", u"R", u"", refusedSid, false},
        {"system id with a colon", std::nullopt, u"o", u"R", u"A:", refusedSid, false},
        {"system id with an at sign", std::nullopt, u"o", u"R", u"A@", refusedSid, false},
        {"system id with a bracket", std::nullopt, u"o", u"R", u"A[", refusedSid, false},
        {"system id with a back quote", std::nullopt, u"o", u"R", u"A`", refusedSid, false},
        {"system id with a brace", std::nullopt, u"o", u"R", u"A{", refusedSid, false},
        {"system id not ASCII", std::nullopt, u"o", u"R", u"A\u00c4", refusedSid, false},
        // VUNGUI names the program itself: only one nobody else could have put there.
        {"relative path", "gui", u"o", u"R", u"XYZ", refusedProgram, false},
        {"relative path to the program", std::filesystem::relative(gui).string(), u"o", u"R", u"XYZ",
         refusedProgram, false},
        {"group-writable", groupWritable, u"o", u"R", u"XYZ", refusedProgram, false},
        {"other-writable", otherWritable, u"o", u"R", u"XYZ", refusedProgram, false},
        {"a folder", dir.path(), u"o", u"R", u"XYZ", refusedProgram, false},
        {"missing", missing(100), u"o", u"R", u"XYZ", refusedProgram, false},
        // " -n -b -o" must fit the 1,024 units of the command line after the
        // path; a VUNGUI past 1,023 units leaves the path empty.
        {"path of 1,015", missing(1015), u"o", u"R", u"XYZ", refusedProgram, false},
        {"path of 1,016", missing(1016), u"o", u"R", u"XYZ", kCant, false},
        {"path of 1,023", missing(1023), u"o", u"R", u"XYZ", kCant, false},
        {"path of 1,024", missing(1024), u"o", u"R", u"XYZ", refusedProgram, false},
        // Control characters in any value; a blank and a tilde are not.
        {"blank and tilde", gui, u"a ~", u"R", u"XYZ", u"", true},
        {"unit separator in the option", gui, u"a\x1f", u"R", u"XYZ", refusedControl, false},
        {"delete in the RFC value", gui, u"o", u"R\x7f", u"XYZ", refusedControl, false},
        {"newline in the path", gui + "\n", u"o", u"R", u"XYZ", refusedControl, false},
    };
    // Only root can give a file to another user.
    if (geteuid() == 0) {
        std::string foreign = Script("foreign", "echo RFC_OK");
        ASSERT_EQ(chown(foreign.c_str(), 4242, static_cast<gid_t>(-1)), 0);
        cases.push_back({"another user's", foreign, u"o", u"R", u"XYZ", refusedProgram, false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [rc, message] = Launch(c.gui, c.option, c.rfc, c.sid);
        EXPECT_EQ(rc, c.ran ? 0 : 1);
        EXPECT_EQ(message, c.message) << Ascii(message);
        EXPECT_EQ(!Argv().empty(), c.ran);
    }

    // A host at its descriptor limit gets no pipe: nothing starts, and the
    // launch fails after its start line, before the vector's lines.
    {
        TraceFile trace(2);  // its file before the limit is taken
        auto [rc, message] = LaunchAtDescriptorLimit(gui);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(message, kCant) << Ascii(message);
        EXPECT_TRUE(Argv().empty());
        std::string text = trace.Text();
        EXPECT_NE(text.find("Starting VUNGUI: " + gui + " (5 arguments)\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("Starting VUNGUI cmdLine"), std::string::npos) << text;
        EXPECT_EQ(text.find("Starting VUNGUI argv"), std::string::npos) << text;
    }

    // The paths tried and why a start failed.
    TraceFile trace(2);
    Launch(std::nullopt, u"o", u"R", u"XYZ");
    Launch(missing(1016), u"o");
    Launch(missing(1023), u"o");
    Launch(missing(1024), u"o");
    std::string text = trace.Text();
    // A path that leaves the options no room: the line is the command line
    // as it was cut, 1,024 units.
    for (const std::string& line : std::vector<std::string>{
             std::string("Failed to get the path to VUNGUI from environment variable VUNGUI\n"),
             std::string("*** ERROR => Failed to start VUNGUI: /usr/vun/XYZ/SYS/exe/run/vungui ["),
             "*** ERROR => Failed to start VUNGUI: " + missing(1016) + " -n -b - [",
             "*** ERROR => Failed to start VUNGUI: " + missing(1023) + "  [",
             std::string("Got the path to VUNGUI from the environment variable VUNGUI: \n"),
             "*** ERROR => VUNGUI Error: " + Ascii(refusedProgram) + " ["}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
}

// The program's state as /proc shows it: 'Z' ended and not yet reaped, 0 gone.
char ProcessState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return 0;
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// The children of this process that have not ended.
int LiveChildren() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        n += parent == getpid() && state != 'Z' ? 1 : 0;
    }
    return n;
}

// Whether this process holds a descriptor of the pipe /proc names so.
bool HoldsPipe(const std::string& pipe) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string() == pipe) return true;
    }
    return false;
}

// The launch does not wait for the program; the next launch reaps those of
// its programs that have ended and closes their pipes, and keeps the pipe of
// one that lives on (closing it would end the program on its next write).
TEST_F(GuiLauncher, ProgramsLiveOnAndAreReapedLater) {
    auto waitEnded = [](pid_t pid) {
        for (int i = 0; i < 12000 && ProcessState(pid) != 'Z'; ++i) usleep(10000);
        return ProcessState(pid) == 'Z';
    };
    // A program that notes its process id and its standard output's pipe in file n.
    auto program = [&](const std::string& n, const std::string& then) {
        return Script("p" + n, "echo $$ $(readlink /proc/$$/fd/1) > '" + dir.path() + "/" + n + "'; " + then);
    };
    auto noted = [&](const std::string& n) {
        std::pair<pid_t, std::string> out{0, ""};
        std::ifstream(dir.path() + "/" + n) >> out.first >> out.second;
        return out;
    };
    const std::string gate = dir.path() + "/gate";
    std::string lives = program("1", "echo 'RFC_OK a'; while [ ! -e '" + gate + "' ]; do sleep 0.05; done");
    EXPECT_EQ(Launch(lives, u"o"), (std::pair<int, std::u16string>{0, u"a"}));
    EXPECT_EQ(Launch(program("2", "echo 'RFC_OK b'"), u"o"), (std::pair<int, std::u16string>{0, u"b"}));
    auto [first, firstPipe] = noted("1");
    auto [second, secondPipe] = noted("2");
    ASSERT_TRUE(waitEnded(second));
    // A launch that starts nothing reaps as well: a refused one.
    EXPECT_EQ(Launch(std::nullopt, u"o", u"R", u"../x").first, 1);
    EXPECT_EQ(ProcessState(second), 0);
    EXPECT_FALSE(HoldsPipe(secondPipe)) << secondPipe;
    // The first program lives: its pipe stays open through the next launch.
    EXPECT_EQ(Launch(program("3", "echo RFC_OK"), u"o").first, 0);
    EXPECT_TRUE(HoldsPipe(firstPipe)) << firstPipe;
    EXPECT_EQ(ProcessState(second), 0);
    EXPECT_FALSE(HoldsPipe(secondPipe)) << secondPipe;
    std::ofstream{gate};
    ASSERT_TRUE(waitEnded(first));
    EXPECT_EQ(Launch(program("4", "echo RFC_OK"), u"o").first, 0);
    EXPECT_EQ(ProcessState(first), 0);
    EXPECT_FALSE(HoldsPipe(firstPipe)) << firstPipe;
    // And one whose program path leaves the options no room in the command line.
    auto [fourth, fourthPipe] = noted("4");
    ASSERT_TRUE(waitEnded(fourth));
    const std::string longPath = dir.path() + "/" + std::string(1016 - dir.path().size() - 1, 'p');
    EXPECT_EQ(Launch(longPath, u"o"), (std::pair<int, std::u16string>{1, kCant}));
    EXPECT_EQ(ProcessState(fourth), 0);
    EXPECT_FALSE(HoldsPipe(fourthPipe)) << fourthPipe;

    // The pipe is made before the reaping: the pipes of ended programs make
    // no room for a host at its descriptor limit (no pipe, so no vector is
    // traced), and are closed all the same.
    // Both live until the gate opens, so neither launch reaps the other.
    const std::string gate2 = dir.path() + "/gate2";
    const std::string waits = "echo RFC_OK; while [ ! -e '" + gate2 + "' ]; do sleep 0.05; done";
    EXPECT_EQ(Launch(program("5", waits), u"o").first, 0);
    EXPECT_EQ(Launch(program("6", waits), u"o").first, 0);
    auto [fifth, fifthPipe] = noted("5");
    auto [sixth, sixthPipe] = noted("6");
    std::ofstream{gate2};
    ASSERT_TRUE(waitEnded(fifth));
    ASSERT_TRUE(waitEnded(sixth));
    const std::string seventh = program("7", "echo RFC_OK");
    std::string text;
    std::pair<int, std::u16string> atLimit;
    {
        TraceFile trace(2);
        atLimit = LaunchAtDescriptorLimit(seventh);
        text = trace.Text();
    }
    EXPECT_EQ(atLimit, (std::pair<int, std::u16string>{1, kCant}));
    EXPECT_NE(text.find("Starting VUNGUI: " + seventh + " (5 arguments)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Starting VUNGUI cmdLine"), std::string::npos) << text;
    for (const auto& [pid, pipe] : {std::pair{fifth, fifthPipe}, std::pair{sixth, sixthPipe}}) {
        EXPECT_EQ(ProcessState(pid), 0);
        EXPECT_FALSE(HoldsPipe(pipe)) << pipe;
    }
}

// The program gets the pipe as standard output and keeps standard input and
// error; no other descriptor of the host reaches it.
TEST_F(GuiLauncher, ProgramInheritsOnlyTheStandardDescriptors) {
    // Earlier launches of this process keep pipes, and the next launch closes
    // those of ended programs, maybe descriptor 3: a launch that starts
    // nothing reaps them all first.
    for (int i = 0; i < 12000 && LiveChildren() > 0; ++i) usleep(10000);
    ASSERT_EQ(LiveChildren(), 0);
    ASSERT_EQ(Launch(std::nullopt, u"o").second, kCant);
    const std::string secret = dir.path() + "/host-file";
    std::ofstream{secret};
    int keep = open(secret.c_str(), O_RDONLY);  // inheritable, as a host's may be
    ASSERT_GE(keep, 0);
    // The host file also on descriptor 3, the first one above the standard
    // three. The listing goes through a pipeline, so that the shell's own
    // descriptors stay as the program got them.
    int saved3 = fcntl(3, F_DUPFD_CLOEXEC, 10);
    ASSERT_EQ(dup2(keep, 3), 3);
    std::string gui = Script("fds", "ls -l /proc/$$/fd | cat > '" + dir.path() + "/fd-list'; echo RFC_OK");
    auto [rc, message] = Launch(gui, u"o");
    if (saved3 >= 0) {
        dup2(saved3, 3);
        close(saved3);
    } else {
        close(3);
    }
    close(keep);
    EXPECT_EQ(rc, 0);
    std::ifstream in(dir.path() + "/fd-list");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find(" 1 -> pipe:"), std::string::npos) << all;
    EXPECT_NE(all.find(" 2 -> "), std::string::npos) << all;
    EXPECT_EQ(all.find(secret), std::string::npos) << all;
}

}  // namespace
