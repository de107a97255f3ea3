// Runs one CPI-C scenario in a fresh process, for values read once per
// process, and prints what it observed as "key=value" lines.
//
//   cpic_scenario <scenario> [arguments]
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "cpic/cpic_internal.h"
#include "runtime/u16string.h"

namespace {

std::string U8(const VUN_UTF16* s) {
    std::string out;
    for (; s != nullptr && *s != 0; ++s) out += *s < 0x80 ? char(*s) : '?';
    return out;
}

void Print(const char* key, const std::string& value) { std::printf("%s=%s\n", key, value.c_str()); }
void Print(const char* key, long value) { std::printf("%s=%ld\n", key, value); }

void PrintTraceState() {
    CPIC_TRACE_STATE st;
    CpicTrcGetState(&st);
    Print("cpic_tl", st.level);
    Print("ct_level", ct_level.load());
    Print("stream", st.stream == nullptr ? "none" : st.stream == stderr ? "stderr" : "file");
    Print("tf_same", tf.load() == st.stream ? 1 : 0);
    Print("init_trace", st.init_trace);
    Print("trace_name", U8(st.name));
    Print("trace_path", U8(st.path));
}

// CPIC_TRACE from the environment at the first call.
int TraceFromEnvironment(int, char**) {
    CpicTrcInit(1, 0, 0, 0, u"VUN_STINIT");
    PrintTraceState();
    Print("pid", long(getpid()));
    int level = -1;
    Print("gettrace_rc", VUN_CMGETTRACE(&level));
    Print("gettrace_level", level);
    Print("size_limit", long(DpTrcGetFileSize()));
    // A later set-up asking for a level opens nothing once the set-up is done.
    CpicTrcInit(1, 1, 1, 0, u"STIInit");
    PrintTraceState();
    return 0;
}

// The trace calls before any set-up.
int TraceBeforeSetUp(int, char**) {
    int level = 7;
    Print("gettrace_rc", VUN_CMGETTRACE(&level));
    Print("gettrace_level", level);
    Print("gettrace_null_rc", VUN_CMGETTRACE(nullptr));
    Print("settraceptr_rc", VUN_CMSETTRACEPTR(stdout, u"stdout", 7));
    PrintTraceState();
    Print("gettrace_rc2", VUN_CMGETTRACE(&level));
    Print("gettrace_level2", level);
    return 0;
}

// A symlink planted where the automatic file goes is not followed.
int TraceSymlink(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string link = std::string(argv[1]) + "/CPICTRC" + std::to_string(getpid());
    if (symlink(argv[2], link.c_str()) != 0) return 3;
    CpicTrcInit(1, 0, 0, 0, u"VUN_STINIT");
    CpicTrc(1, u"a line\n");
    PrintTraceState();
    Print("link", link);
    return 0;
}

using Scenario = int (*)(int, char**);
const std::map<std::string, Scenario> kScenarios = {
    {"trace_env", TraceFromEnvironment},
    {"trace_before_setup", TraceBeforeSetUp},
    {"trace_symlink", TraceSymlink},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    auto it = kScenarios.find(argv[1]);
    if (it == kScenarios.end()) {
        std::fprintf(stderr, "unknown scenario %s\n", argv[1]);
        return 2;
    }
    ThrProcInit();
    int rc = it->second(argc - 1, argv + 1);
    std::fflush(stdout);
    return rc;
}
