// Runs one CPI-C scenario in a fresh process, for values read once per
// process, and prints what it observed as "key=value" lines.
//
//   cpic_scenario <scenario> [arguments]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cpic/conversation.h"
#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway_io.h"
#include "cpic/registered_server.h"
#include "ni/api/ni_calls.h"
#include "runtime/u16string.h"
#include "runtime/utfwrap.h"
#include "support/thread_state.h"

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
    Print("time_res", ct_time_res.load());
}

// CPIC_TRACE from the environment at the first call; with "again", the
// set-up an accept asks for when no trace file is open comes last; with
// "init0", the first call is initialise's set-up asking for no trace; with
// "dont", the automatic set-up is switched off before the first call.
int TraceFromEnvironment(int argc, char** argv) {
    const std::string how = argc > 1 ? argv[1] : "";
    if (how == "init0") {
        CpicTrcInit(1, 1, 0, 0, u"STIInit");
    } else {
        if (how == "dont") Print("dont_rc", CMDontInitTrace());
        Print("stinit", VUN_STINIT(nullptr, nullptr, nullptr, u' '));
    }
    PrintTraceState();
    CPIC_TRACE_STATE first;
    CpicTrcGetState(&first);
    Print("init_trace_after_stinit", first.init_trace);
    Print("pid", long(getpid()));
    int level = -1;
    Print("gettrace_rc", VUN_CMGETTRACE(&level));
    Print("gettrace_level", level);
    Print("size_limit", long(DpTrcGetFileSize()));
    // A later set-up asking for a level opens nothing once the set-up is done;
    // the variable was read once.
    setenv("CPIC_TRACE", "3", 0);
    CpicTrcInit(1, 1, 1, 0, u"STIInit");
    PrintTraceState();
    if (how == "again") {
        CpicTrcSetUpAgain(u"STICmAccpTp");
        PrintTraceState();
    }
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

// Size limits set before and after the trace opens: "open<level>" opens
// FILE, "level<level>" raises the level without a file, a number is passed
// as the limit in MB.
int TraceSize(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string file = argv[1];
    VUN_UTF16 name[512] = {};
    for (size_t i = 0; i < file.size() && i < 511; ++i) name[i] = static_cast<unsigned char>(file[i]);
    for (int i = 2; i < argc; ++i) {
        if (std::strncmp(argv[i], "open", 4) == 0) {
            Print("open_rc", VUN_CMTRACE(std::atoi(argv[i] + 4), name));
        } else if (std::strcmp(argv[i], "init") == 0) {
            CpicTrcInit(0, 0, 0, 0, u"STIInit");
        } else if (std::strncmp(argv[i], "level", 5) == 0) {
            CpicTrcInit(0, 0, std::atoi(argv[i] + 5), 0, u"STIInit");
        } else {
            Print("size_rc", VUN_CMSetTraceFileSize(std::atoi(argv[i])));
        }
    }
    Print("size_limit", long(DpTrcGetFileSize()));
    int level = -1;
    Print("gettrace_rc", VUN_CMGETTRACE(&level));
    VUN_CMCLOSETRACEFILE(u"scenario");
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

std::u16string W(const char* s) {
    VUN_UTF16 buf[8192];
    int n = 0;
    Utf8nToUcnFastOverlap_2(buf, 8191, &n, s, int(std::strlen(s)));
    return std::u16string(buf, size_t(n));
}

void PrintDefaults() {
    CPIC_PROCESS_DEFAULTS d;
    CpicGetProcessDefaults(&d);
    Print("tp_name", U8(d.my_TP_name));
    Print("tp_name_length", d.my_TP_name_length);
    Print("gw_host", U8(d.gw_hostname));
    Print("gw_service", U8(d.gw_service));
    Print("protocol", std::string(1, char(d.protocol)));
    Print("host_set", d.hostname_initialized);
    Print("service_set", d.service_initialized);
    Print("protocol_set", d.protocol_initialized);
}

void PrintError() {
    int vun = 0;
    VUN_CMERRNO(&vun);
    Print("vunrc", vun);
    Print("error", U8(ErrGetFld(ERR_FLD_ERROR)));
    Print("syscall", U8(ErrGetFld(ERR_FLD_SYSCALL)));
}

// Attach twice with no argument list; a grandchild that exited before keeps
// its status for its parent.
int Attach(int, char**) {
    Print("pid", long(getpid()));
    pid_t child = fork();
    if (child == 0) _exit(7);
    usleep(50000);
    Print("attach1", VUN_CPIC_PROCESS_ATTACH(nullptr));
    CPIC_PROCESS_DEFAULTS first;
    CpicGetProcessDefaults(&first);
    Print("tp_name_after_first", U8(first.my_TP_name));
    Print("attach2", VUN_CPIC_PROCESS_ATTACH(nullptr));
    Print("own_path_reads", CpicOwnPathReads());
    int status = 0;
    pid_t got = waitpid(child, &status, 0);
    Print("child_reaped_by_us", got == child ? 1 : 0);
    Print("child_status", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    PrintDefaults();
    Print("search_trace", StSearchPar(u"CPIC_TRACE=", 0) == nullptr ? "null" : "found");
    Print("search_index1", StSearchPar(u"NOPE=", 1) == nullptr ? "null" : "found");
    std::string cmd = "python3 -c \"import sys; print(open('/proc/" + std::to_string(getpid()) +
                      "/cmdline','rb').read().split(b'\\0')[0].decode())\"";
    FILE* p = popen(cmd.c_str(), "r");
    char line[4096] = {};
    if (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
        line[std::strcspn(line, "\n")] = 0;
        Print("oracle_arg0", line);
    }
    if (p != nullptr) pclose(p);
    int rc = -1;
    Print("start", STInitGlobals(&rc, 0, nullptr, 0));
    STIGetGlob();
    Print("ni_started_before", niIsInitialized.load());
    Print("detach", VUN_CPIC_PROCESS_DETACH());
    Print("ni_started_after", niIsInitialized.load());
    Print("glob_key_after", long(cpic_glob_key));
    Print("slots_after", conv_proto_count.load());
    Print("err_after", ErrIsAInfo() ? 1 : 0);
    return 0;
}

// Attach under the start word the wrapper gave.
int AttachName(int argc, char** argv) {
    std::u16string trace = W(argc > 1 ? argv[1] : "");
    if (argc > 1) Print("trace", VUN_CMTRACE(2, trace.c_str()));
    Print("attach", VUN_CPIC_PROCESS_ATTACH(nullptr));
    PrintDefaults();
    return 0;
}

// The trace level a started program takes from its arguments.
int TraceArgs(int, char**) {
    std::u16string p = u"prog", a = u"CPIC_TRACE=19", b = u"TRACE=3", c = u"CPIC_TRACE=2",
                   d = u"TRACE=4294967296", e = u"TRACE=-4294967297";
    VUN_UTF16* cpic_trace[] = {p.data(), a.data(), nullptr};
    VUN_UTF16* trace[] = {p.data(), b.data(), nullptr};
    VUN_UTF16* both[] = {p.data(), b.data(), c.data(), nullptr};
    VUN_UTF16* none[] = {p.data(), nullptr};
    VUN_UTF16* past_max[] = {p.data(), d.data(), nullptr};
    VUN_UTF16* past_min[] = {p.data(), e.data(), nullptr};
    const std::pair<const char*, VUN_UTF16**> lists[] = {
        {"cpic_trace", cpic_trace}, {"trace", trace},      {"both", both}, {"none", none},
        {"past_max", past_max},     {"past_min", past_min}};
    for (const auto& [key, list] : lists) {
        VUN_CMACCP(list);
        Print(key, CpicGetTraceLevel());
    }
    Print("conn_idx_none", STIGetConnIdx());
    return 0;
}

int DetachOnly(int, char**) {
    Print("free_no_key", CpicFreeGlob(nullptr));
    Print("search_no_list", StSearchPar(u"CPIC_TRACE=", 0) == nullptr && StSearchPar(u"X=", 1) == nullptr);
    Print("thread_detach", VUN_CPIC_THREAD_DETACH());
    Print("detach", VUN_CPIC_PROCESS_DETACH());
    Print("attach_after", VUN_CPIC_PROCESS_ATTACH(nullptr));
    // The attach gave this thread a record with the program name; freed, the
    // next use makes a fresh one.
    CPIC_GLOB* glob = STIGetGlob();
    glob->conv_index = 3;
    Print("named_length", glob->own_name_length);
    Print("free", CpicFreeGlob(nullptr));
    glob = STIGetGlob();
    Print("fresh", std::to_string(glob->conv_index) + "/" + std::to_string(glob->own_name_length) + "/" +
                       U8(glob->own_name));
    // A thread's detach gives up its record and its error information.
    glob->conv_index = 5;
    VUN_STINIT(nullptr, nullptr, nullptr, u'X');
    Print("thread_detach_again", VUN_CPIC_THREAD_DETACH());
    int vun = -1;
    const int errno_rc = VUN_CMERRNO(&vun);
    Print("err_after_thread_detach", std::to_string(errno_rc) + "/" + std::to_string(vun));
    Print("glob_after_thread_detach", STIGetGlob()->conv_index);
    // A thread's logon record goes with its detach: once the process detach
    // has deleted the key, the thread's end no longer frees it (the sanitizer
    // build's leak check sees a record left behind).
    std::thread([] {
        int length = 0, rc = -1;
        VUN_CMLOGON(nullptr, &length, u"a", u"b", u'c', u"d", u"e", u"f", u'g', u"h", u"i", &rc);
        Print("logon_then_detach", std::to_string(rc) + "/" + std::to_string(VUN_CPIC_PROCESS_DETACH()));
    }).join();
    return 0;
}

// VUN_STINIT with argument 0 from the command line.
int TpName(int argc, char** argv) {
    std::u16string arg0 = W(argc > 1 ? argv[1] : "");
    std::u16string extra = u"CPIC_TRACE=0";
    std::u16string idx = u"IDX=70001";
    VUN_UTF16* args[] = {arg0.data(), extra.data(), idx.data(), nullptr};
    Print("rc", VUN_STINIT(args, nullptr, nullptr, u' '));
    PrintDefaults();
    CPIC_GLOB* glob = STIGetGlob();
    Print("glob_name", U8(glob->own_name));
    Print("glob_length", glob->own_name_length);
    Print("search_index3", StSearchPar(u"NOPE=", 3) == nullptr ? "null" : "found");
    Print("conn_idx", STIGetConnIdx());
    Print("search_index1", U8(StSearchPar(u"NOPE=", 1)));
    Print("search_key", U8(StSearchPar(u"CPIC_TRACE=", 0)));
    Print("search_arg0", StSearchPar(u"CPIC_TRACE=9", 0) == nullptr ? "null" : "found");
    Print("search_null_key", StSearchPar(nullptr, 1) == nullptr ? "null" : "found");
    return 0;
}

// The process defaults call's lines and errors, then a list without a program
// name under a thread that registered under a name of its own.
int Stinit(int, char**) {
    Print("pid", long(getpid()));
    std::u16string prog = u"/opt/vun/bin/regsrv.x";
    VUN_UTF16* args[] = {prog.data(), nullptr};
    Print("early_accp", VUN_CMACCP(args));  // the trace is not set up yet: it stays so
    Print("first", VUN_STINIT(nullptr, nullptr, nullptr, u' '));
    Print("accp", VUN_CMACCP(args));
    Print("serv20", VUN_STINIT(nullptr, nullptr, u"s2345678901234567890", u' '));
    Print("component", U8(ErrGetFld(ERR_FLD_COMPONENT)));
    Print("version", U8(ErrGetFld(ERR_FLD_VERSION)));
    Print("module", U8(ErrGetFld(ERR_FLD_MODULE)));
    Print("detail", U8(ErrGetFld(ERR_FLD_DETAIL)));
    Print("errno", U8(ErrGetFld(ERR_FLD_ERRNO)));
    Print("syscall", U8(ErrGetFld(ERR_FLD_SYSCALL)));
    Print("protocol_x", VUN_STINIT(nullptr, nullptr, nullptr, u'X'));
    Print("protocol_detail", U8(ErrGetFld(ERR_FLD_DETAIL)));
    Print("named", VUN_STINIT(args, nullptr, nullptr, u' '));
    CPIC_GLOB* glob = STIGetGlob();
    Print("glob_name", U8(glob->own_name));
    strcpyU16(glob->own_name, u"REGSRV_OWN");
    glob->own_name_length = 10;
    VUN_UTF16* no_name[] = {nullptr};
    Print("unnamed", VUN_STINIT(no_name, nullptr, nullptr, u' '));
    Print("glob_name_after", U8(glob->own_name));
    Print("glob_length_after", glob->own_name_length);
    PrintDefaults();
    return 0;
}

// The start's settings from the environment; optional arguments: "arg0=TEXT"
// stores a list with that program name, "setping" sets the probes first,
// "stream=PATH:LEVEL" passes a stream of its own, "nicheck=N" and "remote=N"
// call the two settings' setters first, "uds=N" the UNIX-domain switch,
// "cs_made" makes conv_proto_cs itself.
int Globals(int argc, char** argv) {
    std::u16string arg0;
    VUN_UTF16* args[] = {nullptr, nullptr};
    FILE* stream = nullptr;
    int level = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("arg0=", 0) == 0) {
            arg0 = W(a.c_str() + 5);
            args[0] = arg0.data();
            VUN_CMACCP(args);
        } else if (a == "cs_made") {
            Print("cs_made", ThrCSInit2(&conv_proto_cs, nullptr));
        } else if (a == "setping") {
            VUN_CMSETPING(1, 0, 60, 70, nullptr);
        } else if (a.rfind("nicheck=", 0) == 0) {
            Print("nicheck_call", long(VUN_CMNO_NICHECK(std::atoi(a.c_str() + 8))));
        } else if (a.rfind("uds=", 0) == 0) {
            Print("uds_call", long(VUN_CMUSEUDS(std::atoi(a.c_str() + 4))));
        } else if (a.rfind("remote=", 0) == 0) {
            Print("remote_call", long(VUN_CMACCEPT_REMOTE_TRACE(std::atoi(a.c_str() + 7))));
        } else if (a.rfind("stream=", 0) == 0) {
            size_t colon = a.rfind(':');
            stream = std::fopen(a.substr(7, colon - 7).c_str(), "w");
            level = std::atoi(a.c_str() + colon + 1);
        }
    }
    CpicTrcInit(1, 0, 0, 0, u"STIInit");
    Print("initialized_before", cpic_initialized.load());
    Print("cpic_max_conv_before", cpic_max_conv.load());
    Print("use_uds_before", cpic_use_uds.load());
    int rc = -1;
    Print("start", STInitGlobals(&rc, 1, stream, level));
    Print("again", STInitGlobals(&rc, 1, stream, level));
    Print("cs_later", STInitCS());
    if (stream != nullptr) std::fclose(stream);
    Print("pid", long(getpid()));
    Print("rc", rc);
    Print("slots", conv_proto_count.load());
    Print("cpic_max_conv", cpic_max_conv.load());
    Print("connect_timeout", cpic_connect_timeout.load());
    Print("timeout", cpic_timeout.load());
    Print("use_sideinfo", cpic_use_sideinfo.load());
    Print("buffering", cpic_buffering);
    Print("buffering_init", cpic_buffering_init);
    Print("use_uds", cpic_use_uds.load());
    Print("ni_connlocal", NiGetParam(NIP_CONNLOCAL));
    Print("ni_max_hdls", ni_max_hdls.load());
    Print("ping", cpic_ping.load());
    Print("ping_reply", cpic_ping_reply.load());
    Print("ping_reply_timeout", cpic_ping_reply_timeout.load());
    Print("ping_period", cpic_ping_period.load());
    Print("ping_timeout", cpic_ping_timeout.load());
    Print("select_check_period", cpic_select_check_period);
    Print("select_check_timeout", cpic_select_check_timeout);
    Print("no_nicheck", cpic_no_nicheck.load());
    Print("trace_len", cpic_trace_len);
    Print("accept_remote_trace", cpic_accept_remote_trace.load());
    Print("with_lu_addr", cpic_with_lu_addr);
    Print("trace_raw", cpic_trace_raw);
    Print("trace_raw_init", cpic_trace_raw_init);
    Print("trace_appchdr", cpic_trace_appchdr);
    Print("trace_appchdr_init", cpic_trace_appchdr_init);
    NI_NODEADDR addr;
    CpicGetMyHostAddr(&addr);
    VUN_UTF16 text[64];
    NiAddrToStr(&addr, text, 64, 0);
    Print("hostaddr", U8(text));
    Print("hostname", U8(my_hostname));
    Print("location", U8(ErrGetMyLocation()));
    Print("root_id", std::string(reinterpret_cast<char*>(cpic_root_id), 16));
    Print("creator_a7", std::string(reinterpret_cast<char*>(cpic_creator_id_a7), 4));
    Print("creator_a7_tail", long(cpic_creator_id_a7[4] | cpic_creator_id_a7[5] | cpic_creator_id_a7[6] |
                                  cpic_creator_id_a7[7]));
    Print("creator_id", U8(cpic_creator_id));
    Print("dt_version", long(cpic_dt_version));
    Print("ni_started", niIsInitialized.load());
    return 0;
}

int GlobalsThreads(int, char**) {
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&bad] {
            int rc = -1;
            if (STInitGlobals(&rc, 0, nullptr, 0) != 0 || rc != 0) ++bad;
        });
    }
    for (auto& t : threads) t.join();
    Print("bad", bad.load());
    Print("ni_started", niIsInitialized.load());
    Print("initialized", cpic_initialized.load());
    return 0;
}

// A second start that passed the first test and then waits for the slot-table
// lock while another thread completes the start, writing to its own stream (a
// pipe) at the trace level of argv[1]. The main thread goes on once the
// waiting thread sleeps on the lock.
int StartWaits(int argc, char** argv) {
    const int level = argc > 1 ? std::atoi(argv[1]) : 2;
    int fds[2];
    if (pipe(fds) != 0) return 2;
    FILE* out = fdopen(fds[1], "w");
    FILE* in = fdopen(fds[0], "r");
    Print("cs_first", STInitCS());
    Print("cs_again", STInitCS());
    ThrCSLock(&conv_proto_cs);
    int waiting_rc = -1, waiting_result = -1;
    std::atomic<pid_t> tid{0};
    std::thread waiting([&] {
        tid = gettid();
        waiting_result = STInitGlobals(&waiting_rc, 0, out, level);
    });
    while (tid.load() == 0 || !vuntest::ThreadSleeps(tid.load())) std::this_thread::yield();
    int rc = -1;
    Print("first", STInitGlobals(&rc, 0, nullptr, 0));
    ThrCSUnlock(&conv_proto_cs);
    waiting.join();
    std::fclose(out);
    std::string lines;
    char line[512];
    while (std::fgets(line, sizeof line, in)) lines += line;
    std::fclose(in);
    Print("waiting", waiting_result);
    Print("waiting_rc", waiting_rc);
    Print("passed_first", lines.find("trace lib initialized") != std::string::npos);
    Print("after_cs",
          lines.find("STInitGlobals: already initialized, after STInitCS\n") != std::string::npos);
    Print("started_twice", lines.find("cpic_root_id created") != std::string::npos);
    Print("lines", lines.empty() ? 0 : 1);
    Print("ni_started", niIsInitialized.load());
    return 0;
}

int FailingHostName(VUN_UTF16*, int) {
    errno = EPERM;
    return -1;
}

int HostFails(int argc, char** argv) {
    CpicTrcInit(1, 0, 0, 0, u"STIInit");
    CpicSetHostNameFnForTest(FailingHostName);
    int rc = -1;
    Print("start",
          STInitGlobals(&rc, static_cast<unsigned char>(argc > 1 ? std::atoi(argv[1]) : 0), nullptr, 0));
    Print("initialized", cpic_initialized.load());
    PrintError();
    NI_NODEADDR addr;
    CpicGetMyHostAddr(&addr);
    VUN_UTF16 text[64];
    NiAddrToStr(&addr, text, 64, 0);
    Print("hostaddr", U8(text));
    Print("location", U8(ErrGetMyLocation()));
    if (argc > 2) {
        // The next caller starts again and keeps the slot table of the first try.
        CpicSetHostNameFnForTest(nullptr);
        Print("retry", STInitGlobals(&rc, 1, nullptr, 0));
        Print("retry_initialized", cpic_initialized.load());
        Print("slots", conv_proto_count.load());
    }
    Print("pid", long(getpid()));
    return 0;
}

// The start with every key of the thread library taken: it fails at the
// per-thread record's key and succeeds once a key is free again.
int KeysUsedUp(int, char**) {
    CpicTrcInit(1, 0, 0, 0, u"STIInit");
    // The thread's error information has its key before the keys run out.
    CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_CS_ERROR, nullptr, 0, u"none");
    ErrClear();
    std::vector<THR_KEY> taken;
    for (;;) {
        THR_KEY key = -1;
        int made = ThrKeyGet(&key, nullptr);
        if (made != THR_RC_OK) {
            Print("keyget", made);
            break;
        }
        taken.push_back(key);
    }
    int rc = -1;
    Print("start", STInitGlobals(&rc, 0, nullptr, 0));
    Print("rc", rc);
    Print("initialized", cpic_initialized.load());
    // Without a key there is no per-thread record, and the start's failure
    // stays the thread's error information.
    Print("glob_without_key", STIGetGlob() != nullptr ? 1 : 0);
    PrintError();
    ThrKeyDel(&taken.back());
    Print("retry", STInitGlobals(&rc, 0, nullptr, 0));
    Print("retry_initialized", cpic_initialized.load());
    Print("glob", STIGetGlob() != nullptr ? 1 : 0);
    Print("pid", long(getpid()));
    return 0;
}

// One first call with the own host name unreadable: only a conversation's
// initialise needs it.
int HostFailsCall(int argc, char** argv) {
    CpicSetHostNameFnForTest(FailingHostName);
    std::string call = argc > 1 ? argv[1] : "";
    int rc = -1;
    int result = -1;
    unsigned char id[8] = {};
    int handle = 0;
    int info[4] = {};
    if (call == "init") {
        result = STINIT(id, u"NOSUCHDEST", &rc);
    } else if (call == "stinfo") {
        result = VUN_STINFO(u"127.0.0.1", u"1", info, &rc);
    } else if (call == "selset") {
        result = STIInitSelSet(&rc);
    } else if (call == "regtp") {
        result = VUN_CMREGTP(u"HOSTTP", u"127.0.0.1", u"1", &handle, &rc);
    } else if (call == "accept") {
        result = STACCP(id, &rc);
    } else if (call == "maxconv") {
        result = VUN_CMMAXCONV(50);
    }
    Print("result", result);
    Print("initialized", cpic_initialized.load());
    PrintError();
    return 0;
}

// The gateway query as the first call of the process, with its host
// missing; then a set-up that asks for level 1 (an initialise's).
int StinfoTrace(int, char**) {
    int info[2] = {};
    int rc = -1;
    Print("pid", long(getpid()));
    Print("result", VUN_STINFO(nullptr, u"1", info, &rc));
    PrintError();
    CpicTrcInit(1, 1, 1, 0, u"STIInit");
    PrintTraceState();
    return 0;
}

// The first local id of the process in its counter form: every digit step
// of every position of the gateway's id is taken.
int LocalId(int, char**) {
    int rc = -1;
    if (STInitGlobals(&rc, 0, nullptr, 0) != 0) return 3;
    for (int pos = 0; pos < 8; ++pos) {
        for (char d = '0'; d <= '9'; ++d) {
            char id[9] = "12345678";
            id[pos] = d;
            if (d == "12345678"[pos] && pos > 0) continue;
            int index = -1;
            if (STIGetNewConv(u"test", &index) != 0) return 4;
            CpicSlotAssignId(CpicSlot(index), reinterpret_cast<const unsigned char*>(id));
        }
    }
    int index = -1;
    if (STIGetNewConv(u"test", &index) != 0) return 5;
    CONV_PROTO* slot = CpicSlot(index);
    CpicIdStore(slot->gw_conv_id_bits, reinterpret_cast<const unsigned char*>("12345678"));
    STIGenerateNewConvId(slot);
    unsigned char made[8];
    CpicIdLoad(slot->ext_conv_id_bits, made);
    Print("local_id", std::string(reinterpret_cast<char*>(made), 8));
    return 0;
}

// The slot count set before the start, and the calls after it.
int MaxConv(int argc, char** argv) {
    CpicTrcInit(1, 0, 0, 0, u"STIInit");
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "start") {
            int rc = -1;
            Print("start", STInitGlobals(&rc, 0, nullptr, 0));
        } else if (a == "take") {
            int index = -1;
            Print("take", STIGetNewConv(u"test", &index));
            if (CONV_PROTO* s = CpicSlot(index)) {
                Print("take_buffer_state", s->buffer_state);
                Print("take_trace_raw", s->trace_raw);
                Print("take_trace_appchdr", s->trace_appchdr);
            }
        } else if (a == "trace") {
            CpicSlot(0)->trace_level = 3;
            Print("trace_set", 1);
        } else {
            Print(("maxconv_" + a).c_str(), VUN_CMMAXCONV(std::atoi(a.c_str())));
        }
        Print(("slots_after_" + a).c_str(), conv_proto_count.load());
    }
    Print("slots", conv_proto_count.load());
    Print("max", cpic_max_conv.load());
    // Free slots without the values of a reset, new ones included.
    int unreset = 0;
    const unsigned char blanks[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    for (int i = 0; i < conv_proto_count.load(); ++i) {
        CONV_PROTO* s = CpicSlot(i);
        unsigned char id[8];
        CpicIdLoad(s->ext_conv_id_bits, id);
        if (s->in_use.load() == 0 && (s->gw_hdl != NI_INVALID_HDL || s->hdr_version != 6 ||
                                      s->reg_hook != -1 || std::memcmp(id, blanks, 8) != 0))
            ++unreset;
    }
    Print("unreset", unreset);
    Print("initialized", cpic_initialized.load());
    Print("slot0_level", CpicSlot(0) != nullptr ? CpicSlot(0)->trace_level.load() : -1);
    Print("pid", long(getpid()));
    return 0;
}

// Side-information lookups: sideinfo <trace file or -> <level> <command>...
// with the commands dest:NAME (a lookup), mark:KEY=VALUE (the caller sets a
// key before the next lookup), copy:FROM:TO (replaces a file), path:FILE (the
// later lookups pass FILE as their path), charproto (the later lookups ask
// for PROTOCOL as a character), every (the later lookups ask for every key
// COMMON_PART knows, by its type there, each with room to spare) and empty (a
// lookup without destination).
int SideInfo(int argc, char** argv) {
    if (argc < 3) return 2;
    FILE* trace = std::strcmp(argv[1], "-") == 0 ? nullptr : std::fopen(argv[1], "w");
    int level = std::atoi(argv[2]);
    int lookup = 0;
    unsigned char keep_open = 0;
    std::map<std::string, std::string> marks;
    std::u16string given_path;
    bool path_given = false;
    int protocol_type = CPIC_SI_STRING;
    bool every = false;
    for (int i = 3; i < argc; ++i) {
        std::string cmd = argv[i];
        if (cmd == "every") {
            every = true;
            continue;
        }
        if (cmd.rfind("path:", 0) == 0) {
            given_path = W(cmd.c_str() + 5);
            path_given = true;
            continue;
        }
        if (cmd == "charproto") {
            protocol_type = CPIC_SI_CHAR;
            continue;
        }
        if (cmd.rfind("mark:", 0) == 0) {
            size_t eq = cmd.find('=');
            marks[cmd.substr(5, eq - 5)] = cmd.substr(eq + 1);
            continue;
        }
        if (cmd == "keep") {
            keep_open = 1;
            continue;
        }
        if (cmd.rfind("cd:", 0) == 0) {  // where the default file name is looked for
            if (chdir(cmd.c_str() + 3) != 0) return 3;
            continue;
        }
        if (cmd.rfind("copy:", 0) == 0) {
            size_t colon = cmd.find(':', 5);
            std::string from = cmd.substr(5, colon - 5), to = cmd.substr(colon + 1);
            if (std::system(("cp '" + from + "' '" + to + "'").c_str()) != 0) return 3;
            continue;
        }
        VUN_UTF16 lu[129] = {}, tp[65] = {}, gwhost[130] = {}, gwserv[21] = {}, protocol[2] = {},
                  mode[5] = {};
        unsigned char snc_mode = 0xEE, snc_qop = 0xEE, opt = 0, bad = 0;
        int cpic_trace = -99;
        int16_t keep = -99;
        CPIC_SI keys[] = {
            {u"LU", 2, lu, 128, CPIC_SI_STRING, 0, 0, 0},
            {u"TP", 2, tp, 64, CPIC_SI_STRING, 0, 0, 0},
            {u"GWHOST", 6, gwhost, 129, CPIC_SI_STRING, 0, 0, 0},
            {u"GWSERV", 6, gwserv, 20, CPIC_SI_STRING, 0, 0, 0},
            {u"PROTOCOL", 8, protocol, 1, protocol_type, 0, 0, 0},
            {u"SNC_MODE", 8, &snc_mode, 0, CPIC_SI_DIGIT, 0, 0, 0},
            {u"SNC_QOP", 7, &snc_qop, 0, CPIC_SI_DIGIT, 0, 0, 0},
            {u"CPIC_TRACE", 10, &cpic_trace, 0, CPIC_SI_INT, 0, 0, 0},
            {u"KEEP_SESSION", 12, &keep, 0, CPIC_SI_SHORT, 0, 0, 0},
            {u"MODE_NAME", 9, mode, 4, CPIC_SI_STRING, 0, 0, 0},  // narrower than COMMON_PART's
            {u"OPT", 3, &opt, 0, CPIC_SI_CHAR, 0, 0, 0},
            {u"BAD", 3, &bad, 0, 9, 0, 0, 0},  // a type no one knows
            {nullptr, 0, nullptr, 0, 0, 0, 0, 0},
        };
        constexpr int S = CPIC_SI_STRING, D = CPIC_SI_DIGIT, C = CPIC_SI_CHAR, I = CPIC_SI_INT;
        static const struct {
            const char16_t* name;
            int type;
        } kEvery[] = {
            {u"LU", S},
            {u"TP", S},
            {u"GWHOST", S},
            {u"GWSERV", S},
            {u"SNC_PARTNERNAME", S},
            {u"SNC_MYNAME", S},
            {u"SNC_LIB", S},
            {u"SNC_MODE", D},
            {u"SNC_QOP", D},
            {u"SNC_ROLE", D},
            {u"PROTOCOL", C},
            {u"CPIC_TRACE", I},
            {u"SEC_USER_ID", S},
            {u"SEC_PASSWORD", S},
            {u"SEC_TYPE", I},
            {u"MODE_NAME", S},
            {u"LOCAL_LU", S},
            {u"UNIQUE_SESSION_NAME", S},
            {u"KEEP_SESSION", I},
            {u"CONV_TYPE", I},
            {u"PROFILE", S},
            {u"BUFFERING", I},
            {u"TRACE_RAW", I},
            {u"TRACE_APPCHDR", I},
        };
        struct alignas(8) Room {
            VUN_UTF16 units[300];
        };
        std::vector<Room> rooms(std::size(kEvery), Room{});
        std::vector<CPIC_SI> every_keys;
        for (size_t r = 0; r < std::size(kEvery); ++r)
            every_keys.push_back({kEvery[r].name, int(std::char_traits<char16_t>::length(kEvery[r].name)),
                                  rooms[r].units, 299, kEvery[r].type, 0, 0, 0});
        every_keys.push_back({nullptr, 0, nullptr, 0, 0, 0, 0, 0});
        CPIC_SI* table = every ? every_keys.data() : keys;
        std::vector<std::u16string> marked;
        for (CPIC_SI* k = table; k->name != nullptr; ++k) {
            auto it = marks.find(U8(k->name));
            if (it == marks.end() || k->type != CPIC_SI_STRING) continue;
            marked.push_back(W(it->second.c_str()));
            std::memcpy(k->value, marked.back().c_str(), (marked.back().size() + 1) * 2);
            k->found = 1;
        }
        marks.clear();
        int vunrc = -1;
        std::u16string dest = W(cmd.rfind("dest:", 0) == 0 ? cmd.c_str() + 5 : "");
        int rc = STIReadSideInfo(path_given ? given_path.c_str() : nullptr, dest.c_str(), table, keep_open,
                                 &vunrc, level, trace);
        std::string p = "l" + std::to_string(++lookup) + "_";
        Print((p + "rc").c_str(), rc);
        Print((p + "vunrc").c_str(), vunrc);
        if (rc != 0) {
            Print((p + "error").c_str(), U8(ErrGetFld(ERR_FLD_ERROR)));
            Print((p + "syscall").c_str(), U8(ErrGetFld(ERR_FLD_SYSCALL)));
            Print((p + "errno").c_str(), U8(ErrGetFld(ERR_FLD_ERRNO)));
            Print((p + "component").c_str(), U8(ErrGetFld(ERR_FLD_COMPONENT)));
            Print((p + "version").c_str(), U8(ErrGetFld(ERR_FLD_VERSION)));
        }
        for (CPIC_SI* k = table; k->name != nullptr; ++k) {
            if (k->found == 0) continue;
            std::string name = p + U8(k->name);
            switch (k->type) {
                case CPIC_SI_STRING:
                    Print(name.c_str(), U8(static_cast<VUN_UTF16*>(k->value)));
                    break;
                case CPIC_SI_CHAR:
                case CPIC_SI_DIGIT:
                    Print(name.c_str(), long(*static_cast<unsigned char*>(k->value)));
                    break;
                case CPIC_SI_SHORT:
                    Print(name.c_str(), long(*static_cast<int16_t*>(k->value)));
                    break;
                default:
                    Print(name.c_str(), long(*static_cast<int*>(k->value)));
            }
            Print((name + "_found").c_str(), k->found);
            Print((name + "_common").c_str(), k->from_common);
            Print((name + "_cap").c_str(), k->capacity);
            Print((name + "_len").c_str(), k->value_len);
        }
    }
    if (trace != nullptr) std::fclose(trace);
    return 0;
}

// VUN_CMUSEUDS(0) before the start, after it or never (argument 1), then one
// conversation to the gateway port (2) with NI's UNIX-domain path template (3).
int UseUds(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string when = argv[1];
    if (when == "before") Print("useuds", long(VUN_CMUSEUDS(0)));
    CpicTrcInit(0, 0, 0, 0, u"STIInit");
    int rc = -1;
    Print("start", STInitGlobals(&rc, 1, nullptr, 0));
    const std::string templ = argv[3];
    std::u16string path(templ.begin(), templ.end());
    NI_PARAM_DATA p{};
    p.param = NIP_UDS_PATH;
    p.datatype = NI_DT_UCPTR;
    p.value.ucptr_val = path.data();
    Print("uds_path", long(NiSetParamEx(&p)));
    if (when == "after") Print("useuds", long(VUN_CMUSEUDS(0)));
    const std::string port = argv[2];
    const std::u16string service(port.begin(), port.end());
    unsigned char id[8] = {};
    Print("init", long(VUN_STINIT4(id, nullptr, u"LU", u"TP", u"127.0.0.1", service.c_str(), 'I', 0, nullptr,
                                   nullptr, &rc)));
    STDEAL(id, &rc);
    return 0;
}

// Accept in a process without a select set, against the gateway port (1):
// the select-mode withdrawal gives 28, a plain registration is armed (its
// handle posted to no set), then the select-mode accept makes the set before
// it looks for its registration, and the withdrawal looks for one too.
int AcceptNoSet(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string port = argv[1];
    const std::u16string service(port.begin(), port.end());
    Print("pid", long(getpid()));
    int rc = -1;
    Print("unaccept3_before", long(VUN_CMUNACCPTP3(CPIC_REG_HDL_MAX, &rc)));
    Print("unaccept3_before_rc", long(rc));
    int sock = -1;
    Print("regtp", long(VUN_CMREGTP(u"ACC_NOSET", u"127.0.0.1", service.c_str(), &sock, &rc)));
    unsigned char id[8] = {};
    Print("arm", long(VUN_CMACCPTP(sock, -2, id, &rc)));
    Print("arm_rc", long(rc));
    Print("arm_id", std::string(reinterpret_cast<char*>(id), 8));
    Print("set_after_arm", long(CpicSelSetReady()));
    Print("accept3", long(VUN_CMACCPTP3(CPIC_REG_HDL_MAX, 0, id, nullptr, &rc)));
    PrintError();
    Print("set_after_accept3", long(CpicSelSetReady()));
    Print("unaccept3_after", long(VUN_CMUNACCPTP3(CPIC_REG_HDL_MAX, &rc)));
    Print("unaccept", long(VUN_CMUNACCPTP(sock, &rc)));
    Print("unregtp", long(VUN_CMUNREGTP(sock, &rc)));
    return 0;
}

// The defaults of VUN_STINIT (gateway port 1, protocol character 2) for a
// conversation whose destination has no side-information entry.
int Defaults(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string port = argv[1];
    const std::u16string service(port.begin(), port.end());
    Print("stinit", VUN_STINIT(nullptr, u"127.0.0.1", service.c_str(), VUN_UTF16(argv[2][0])));
    unsigned char id[8] = {};
    int rc = -1;
    Print("init", STINIT(id, u"NOENTRY", &rc));
    PrintError();
    if (rc == CM_OK) STDEAL(id, &rc);
    return 0;
}

// An initialise as the process's first CPI-C call, with the default options
// (whose level is 0) and a trace level argument (2): gateway port (1).
int InitTrace(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string port = argv[1];
    const std::u16string service(port.begin(), port.end());
    CPIC_INIT_OPT opt;
    VUN_INIT_OPTIONS(&opt);
    unsigned char id[8] = {};
    int rc = -1;
    Print("init", VUN_STINIT4(id, nullptr, u"LU", u"TP", u"127.0.0.1", service.c_str(), 'I',
                              std::atoi(argv[2]), nullptr, &opt, &rc));
    PrintTraceState();
    if (rc == CM_OK) STDEAL(id, &rc);
    return 0;
}

// An initialise that sends the partner LU's address (gateway port, LU), for
// NI with IPv6 switched on by the environment before it starts; with a third
// argument, the process defaults first take the program's name from that word.
int LuAddress(int argc, char** argv) {
    if (argc < 3) return 2;
    // The process keeps the list: it lives as long as the scenario.
    std::u16string word = W(argc > 3 ? argv[3] : "");
    VUN_UTF16* args[] = {word.data(), nullptr};
    if (argc > 3) Print("stinit", VUN_STINIT(args, nullptr, nullptr, u' '));
    const std::u16string service = W(argv[1]);
    const std::u16string lu = W(argv[2]);
    cpic_with_lu_addr = 1;
    unsigned char id[8] = {};
    int rc = -1;
    Print("init", VUN_STINIT4(id, nullptr, lu.c_str(), u"TP", u"127.0.0.1", service.c_str(), 'I', 0, nullptr,
                              nullptr, &rc));
    Print("own_name", U8(STIGetGlob()->own_name));
    if (rc == CM_OK) STDEAL(id, &rc);
    return 0;
}

// The gateway's address-to-name conversions of 127.0.0.1 before anything has
// said whether addresses are looked up.
int AddrToHost(int, char**) {
    NI_NODEADDR a{};
    a.addr[10] = a.addr[11] = 0xFF;
    a.addr[12] = 127;
    a.addr[15] = 1;
    VUN_UTF16 plain[64] = {};
    VUN_UTF16 quiet[64] = {};
    Print("host", U8(GwAddrToHost(&a, plain, 64)));
    Print("host2", U8(GwAddrToHost2(&a, quiet, 64)));
    return 0;
}

using Scenario = int (*)(int, char**);
const std::map<std::string, Scenario> kScenarios = {
    {"trace_env", TraceFromEnvironment},
    {"trace_before_setup", TraceBeforeSetUp},
    {"trace_symlink", TraceSymlink},
    {"trace_size", TraceSize},
    {"attach", Attach},
    {"detach_only", DetachOnly},
    {"tpname", TpName},
    {"stinit", Stinit},
    {"attach_name", AttachName},
    {"trace_args", TraceArgs},
    {"globals", Globals},
    {"globals_threads", GlobalsThreads},
    {"start_waits", StartWaits},
    {"host_fails", HostFails},
    {"host_fails_call", HostFailsCall},
    {"stinfo_trace", StinfoTrace},
    {"keys_used_up", KeysUsedUp},
    {"maxconv", MaxConv},
    {"local_id", LocalId},
    {"sideinfo", SideInfo},
    {"use_uds", UseUds},
    {"accept_no_set", AcceptNoSet},
    {"defaults", Defaults},
    {"init_trace", InitTrace},
    {"addr_to_host", AddrToHost},
    {"lu_address", LuAddress},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    auto it = kScenarios.find(argv[1]);
    if (it == kScenarios.end()) {
        std::fprintf(stderr, "unknown scenario %s\n", argv[1]);
        return 2;
    }
    const std::string name = argv[1];
    if (name != "attach" && name != "attach_name" && name != "detach_only") ThrProcInit();
    int rc = it->second(argc - 1, argv + 1);
    std::fflush(stdout);
    return rc;
}
