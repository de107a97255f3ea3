// The GUI client launcher. The child is started with posix_spawn: nothing
// runs between fork and exec (no trace lock to inherit held), and it keeps
// only the pipe as standard output and standard input and error. Children are
// reaped by id, so the host's other children keep their exit status.
#include "jni/gui_launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "jni/bridge_trace.h"
#include "runtime/osutf8.h"
#include "runtime/u16env.h"
#include "runtime/u16file.h"
#include "runtime/u16os.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

extern char** environ;

namespace {

constexpr const VUN_UTF16* kGuiLauncherFile = u"jni/gui_launcher";
constexpr int kGuiLauncherPathUnits = 1024;
constexpr int kCommandUnits = 1025;
constexpr int kLineUnits = 2048;
constexpr int kErrorUnits = 512;
constexpr int kMaxArgs = 18;
constexpr const VUN_UTF16* kCantStart = u"Can't start VUNGUI for Java";

template <class... Args>
void errLineGuiLauncher(int line, const VUN_UTF16* format, Args... args) {
    HuxErrLine(kGuiLauncherFile, line, format, args...);
}

// A launched child and the read end of its pipe. The pipe stays open while
// the child lives: closing it would kill the GUI with SIGPIPE on its next write.
struct Launch {
    pid_t pid;
    FILE* answer;
};
std::mutex launches_mutex;
std::vector<Launch> launches;

void ReapOwnChildren() {
    std::lock_guard<std::mutex> hold(launches_mutex);
    std::erase_if(launches, [](const Launch& l) {
        int status = 0;
        if (waitpid(l.pid, &status, WNOHANG) != l.pid) return false;
        if (l.answer != nullptr) std::fclose(l.answer);
        return true;
    });
}

void Remember(pid_t pid, FILE* answer) {
    std::lock_guard<std::mutex> hold(launches_mutex);
    launches.push_back({pid, answer});
}

bool HasControl(const VUN_UTF16* s) {
    for (; *s != 0; ++s) {
        if (*s < 0x20 || *s == 0x7f) return true;
    }
    return false;
}

bool AsciiAlnum(const VUN_UTF16* s) {
    if (*s == 0) return false;
    for (; *s != 0; ++s) {
        bool ok = (*s >= u'0' && *s <= u'9') || (*s >= u'A' && *s <= u'Z') || (*s >= u'a' && *s <= u'z');
        if (!ok) return false;
    }
    return true;
}

// The environment chooses the program only when nobody else could have put
// it there: an absolute path to a regular file of root or of this user that
// only its owner may change.
bool TrustedProgram(const std::string& path) {
    struct stat st {};
    if (path.empty() || path[0] != '/' || stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Every launch reaps the programs that have ended, also one that starts nothing.
int Refuse(VUN_UTF16* message, const VUN_UTF16* why) {
    ReapOwnChildren();
    snprintf_sU16(message, kGuiMessageUnits, u"%s: %s", kCantStart, why);
    errLineGuiLauncher(__LINE__, u"VUNGUI Error: %s\n", message);
    return 1;
}

// The system's own form of an argument, as every program start writes it: a
// lone surrogate from Java becomes its three-byte form instead of ending the value.
std::string Utf8(const VUN_UTF16* text) {
    std::string out(static_cast<size_t>(U2sToUtf8s(nullptr, text, 0)) + 1, '\0');
    const long n = U2sToUtf8s(out.data(), text, static_cast<long>(out.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Starts the program and reads its answer line.
int launchJavaGui(const VUN_UTF16* program, const std::vector<std::string>& args, VUN_UTF16* message) {
    strcpy_sU16(message, kErrorUnits, kCantStart);
    HuxTrcLine(u"Starting VUNGUI: %s (%d arguments)\n", program, static_cast<int>(args.size() - 1));
    int fds[2];
    const bool piped = pipe2(fds, O_CLOEXEC) == 0;
    // After the pipe: the read ends of ended programs cannot give a host at its
    // descriptor limit the pipe it has no room for.
    ReapOwnChildren();
    if (!piped) return 1;
    // The vector's lines belong to the start itself, which a host without a pipe never reaches.
    HuxTrcLine(u"Starting VUNGUI cmdLine: %s\n", program);
    HuxTrcLine(u"Starting VUNGUI argv 0: %s\n", program);
    for (size_t i = 1; i < args.size(); ++i) {
        HuxTrcLine(u"Starting VUNGUI argv %d: %d bytes\n", static_cast<int>(i),
                   static_cast<int>(args[i].size()));
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        errLineGuiLauncher(__LINE__, u"Failed to start VUNGUI: %s\n", program);
        return 1;
    }
    FILE* answer = fdopenU16(fds[0], u"r");
    if (answer == nullptr) {
        close(fds[0]);
        Remember(pid, nullptr);
        errLineGuiLauncher(__LINE__, u"failed to open the pipe for reading.\n");
        return 1;
    }
    VUN_UTF16 line[kLineUnits] = {};
    bool got = fgetsU16(line, kLineUnits - 1, answer) != nullptr;
    Remember(pid, answer);
    if (!got) return 1;
    for (VUN_UTF16* p = line; *p != 0; ++p) {
        if (*p == u'\n') {
            *p = 0;
            break;
        }
    }
    return scanGuiPipe(message, line);
}

}  // namespace

int queryGUIPath(VUN_UTF16* path) {
    const VUN_UTF16* value = getenvU16(u"VUNGUI");
    if (value == nullptr || value[0] == 0) {
        HuxTrcLine(u"Failed to get the path to VUNGUI from environment variable VUNGUI\n");
        return 0;
    }
    if (strcpy_sU16(path, kGuiLauncherPathUnits, value) != 0) path[0] = 0;
    HuxTrcLine(u"Got the path to VUNGUI from the environment variable VUNGUI: %s\n", path);
    HuxTrcLine(u"Path to VUNGUI: %s\n", path);
    return 2;
}

int launchGui(const VUN_UTF16* option, const VUN_UTF16* rfc, const VUN_UTF16* systemId, int,
              VUN_UTF16* message) {
    VUN_UTF16 path[kGuiLauncherPathUnits] = {};
    bool fromEnvironment = queryGUIPath(path) == 2;
    if (!fromEnvironment) {
        // The system id becomes a directory name: "../" must not leave /usr/vun.
        if (!AsciiAlnum(systemId)) return Refuse(message, u"system id not alphanumeric");
        sprintf_sU16(path, kGuiLauncherPathUnits, u"/usr/vun/%s/SYS/exe/run/vungui", systemId);
    }
    if (HasControl(path) || HasControl(option) || HasControl(rfc)) {
        return Refuse(message, u"control character in an argument");
    }
    VUN_UTF16 command[kCommandUnits];
    sprintf_sU16(command, kCommandUnits, u"%s -n -b -o %s /Rfc=%s", path, option, rfc);
    VUN_UTF16* marker = nullptr;
    for (VUN_UTF16* p = command; *p != 0 && marker == nullptr; ++p) {
        if (strncmpU16(p, u" -n -b -o", 9) == 0) marker = p;
    }
    if (marker == nullptr) {
        // The path filled the line before the options: it holds nothing but the path.
        ReapOwnChildren();
        strcpy_sU16(message, kErrorUnits, kCantStart);
        errLineGuiLauncher(__LINE__, u"Failed to start VUNGUI: %s\n", command);
        return 1;
    }
    *marker = 0;
    // The arguments are split at blanks: a value may carry several options.
    std::vector<std::string> args{Utf8(command)};
    std::u16string rest(marker + 1);
    size_t at = 0;
    while (at < rest.size() && static_cast<int>(args.size()) <= kMaxArgs) {
        size_t end = rest.find(u' ', at);
        if (end == std::u16string::npos) end = rest.size();
        if (end > at) {
            std::u16string word = rest.substr(at, end - at);
            args.push_back(Utf8(word.c_str()));
        }
        at = end + 1;
    }
    if (fromEnvironment && !TrustedProgram(args[0])) {
        return Refuse(message, u"VUNGUI is not an absolute path to a program of root or this user");
    }
    return launchJavaGui(command, args, message);
}

int scanGuiPipe(VUN_UTF16* message, const VUN_UTF16* line) {
    message[0] = 0;
    int rc = 1;
    if (strncmpU16(line, u"RFC_OK", 6) == 0) {
        // The separator after "RFC_OK" is dropped; a bare "RFC_OK" is an empty string.
        if (strlenU16(line) > 7 && strcpy_sU16(message, kGuiMessageUnits, line + 7) != 0) message[0] = 0;
        rc = 0;
    } else if (strncmpU16(line, u"RFC_ERROR=", 10) == 0) {
        if (strcpy_sU16(message, kErrorUnits, line + 10) != 0) message[0] = 0;
    }
    // The connect string is a logon answer: only its length is traced.
    if (rc == 0) {
        HuxTrcLine(u"VUNGUI %s: %d units\n", u"ConnectString", static_cast<int>(strlenU16(message)));
    } else {
        HuxTrcLine(u"VUNGUI %s: %s\n", u"Error", message);
        errLineGuiLauncher(__LINE__, u"VUNGUI Error: %s\n", message);
    }
    return rc;
}
