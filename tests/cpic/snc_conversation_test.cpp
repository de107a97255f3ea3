// SNC-protected conversations through the real engine with the fake
// mechanism of tests/support/snc_fake.h: settings, the start and the
// sessions, the wire bytes in the test gateway's records (scripted replies),
// and both ends of a relayed conversation in this process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cpic/data_fixture.h"
#include "cpic/snc_fixture.h"

namespace {

using namespace snctest;

// The engine's SNC lines of a trace, without the writer's thread ids.
std::string SncLines(const std::string& text) {
    // Works line by line and keeps the trace's order, so tests can compare the result with one
    // exact string. Lines that do not begin with STISnc are dropped, among them error lines that
    // begin with asterisks, so those must be looked for in the whole trace text instead.
    std::string out;
    for (std::string line : cpictest::Lines(text)) {
        // Both conditions are needed: without a closing "] " find gives npos, and npos + 2 wraps
        // round to 1, so the erase would cut one character off a line that has no thread prefix to
        // lose.
        if (line.rfind("[Thr ", 0) == 0 && line.find("] ") != std::string::npos)
            line.erase(0, line.find("] ") + 2);
        if (line.rfind("STISnc", 0) == 0) out += line + "\n";
    }
    return out;
}

// ======== settings

TEST_F(SncConversation, SettingsFromArgumentsAndEnvironment) {
    // The strings and the vector are static, so pointers to them stay valid after the test body
    // ends. The first entry stands for the program name and a null entry ends the vector.
    static VUN_UTF16 a0[] = u"prog", a1[] = u"SNC_PARTNERNAME=p:CN=arg", a2[] = u"SNC_LIB=/opt/arg/lib.so",
                     a3[] = u"SNC_QOP=3";
    static VUN_UTF16* argv[] = {a0, a1, a2, a3, nullptr};
    // One unit longer than the longest value taken. substr(1) gives the 256 units that fit; the
    // whole string of 257 leaves the field empty and traces that the key was found, without a
    // value line.
    const std::string long_name(257, 'n');
    const std::string g = "STISncGetEnv: ";
    // args says whether the argument vector is handed over, flag whether STISncGetEnv may use it.
    // The two are separate: the "initialised" case has args true and flag 0, so SNC_LIB and
    // SNC_QOP, which stand only in the arguments there, stay unset.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> env;
        bool args;
        int flag;
        int rc;
        unsigned char mode, role, qop;
        std::string partner, lib;
        std::string value;  // in the error text of a refused mode
        std::string lines;  // the trace at level 2 (a refusal's error text follows)
    } cases[] = {
        {"mode 2 and SNC_MODE unset", {}, false, 0, 0, 2, 0, 0, "", "", "", ""},
        {"SNC_MODE=0",
         {{"SNC_MODE", "0"}, {"SNC_ROLE", "2"}},
         false,
         0,
         0,
         0,
         0,
         0,
         "",
         "",
         "",
         g + "SNC_MODE from env\n" + g + "SNC_MODE=0\n"},
        {"SNC_MODE=3",
         {{"SNC_MODE", "3"}},
         false,
         0,
         CM_PARAMETER_ERROR,
         3,
         0,
         0,
         "",
         "",
         "0x3",
         g + "SNC_MODE from env\n" + g + "SNC_MODE=3\n" + g + "invalid mode (3)\n"},
        // Cut to a byte it would read 0 and switch SNC off.
        {"SNC_MODE=256",
         {{"SNC_MODE", "256"}},
         false,
         0,
         CM_PARAMETER_ERROR,
         255,
         0,
         0,
         "",
         "",
         "0xFF",
         g + "SNC_MODE from env\n" + g + "SNC_MODE=255\n" + g + "invalid mode (255)\n"},
        // Both digits count: read as 1, a mode of 10 would switch SNC on.
        {"SNC_MODE=10",
         {{"SNC_MODE", "10"}},
         false,
         0,
         CM_PARAMETER_ERROR,
         10,
         0,
         0,
         "",
         "",
         "0xA",
         g + "SNC_MODE from env\n" + g + "SNC_MODE=10\n" + g + "invalid mode (10)\n"},
        {"SNC_QOP=9, the configured maximum",
         {{"SNC_QOP", "9"}},
         false,
         0,
         0,
         2,
         0,
         9,
         "",
         "",
         "",
         g + "SNC_QOP from env\n" + g + "SNC_QOP=9\n"},
        // Every digit counts until the number has passed 255.
        {"SNC_QOP=1000",
         {{"SNC_QOP", "1000"}},
         false,
         0,
         0,
         2,
         0,
         255,
         "",
         "",
         "",
         g + "SNC_QOP from env\n" + g + "SNC_QOP=255\n"},
        {"started program: the argument wins",
         {{"SNC_PARTNERNAME", "p:CN=env"}, {"SNC_QOP", "2"}},
         true,
         1,
         0,
         2,
         0,
         3,
         "p:CN=arg",
         "/opt/arg/lib.so",
         "",
         g + "SNC_PARTNERNAME from cmdline\n" + g + "SNC_PARTNERNAME=p:CN=arg\n" + g +
             "SNC_LIB from cmdline\n" + g + "SNC_LIB=/opt/arg/lib.so\n" + g + "SNC_QOP from cmdline\n" + g +
             "SNC_QOP=3\n"},
        {"initialised: only the environment",
         {{"SNC_PARTNERNAME", "p:CN=env"}, {"SNC_LIB", "/env/lib.so"}, {"SNC_MYNAME", "p:CN=own"}},
         true,
         0,
         0,
         2,
         0,
         0,
         "p:CN=env",
         "",
         "",
         g + "SNC_PARTNERNAME from env\n" + g + "SNC_PARTNERNAME=p:CN=env\n" + g + "SNC_MYNAME from env\n" +
             g + "SNC_MYNAME=p:CN=own\n"},
        {"SNC_ROLE INITIATOR",
         {{"SNC_ROLE", "INITIATOR"}},
         false,
         0,
         0,
         2,
         1,
         0,
         "",
         "",
         "",
         g + "SNC_ROLE from env\n" + g + "SNC_ROLE=1\n"},
        {"SNC_ROLE 2",
         {{"SNC_ROLE", "2"}},
         false,
         0,
         0,
         2,
         2,
         0,
         "",
         "",
         "",
         g + "SNC_ROLE from env\n" + g + "SNC_ROLE=2\n"},
        {"SNC_ROLE ACCEPTOR",
         {{"SNC_ROLE", "ACCEPTOR"}},
         false,
         0,
         0,
         2,
         0,
         0,
         "",
         "",
         "",
         g + "SNC_ROLE from env\n" + g + "SNC_ROLE=0\n"},
        {"256 units fit",
         {{"SNC_PARTNERNAME", long_name.substr(1)}},
         false,
         0,
         0,
         2,
         0,
         0,
         long_name.substr(1),
         "",
         "",
         g + "SNC_PARTNERNAME from env\n" + g + "SNC_PARTNERNAME=" + long_name.substr(1) + "\n"},
        {"257 units do not",
         {{"SNC_PARTNERNAME", long_name}},
         false,
         0,
         0,
         2,
         0,
         0,
         "",
         "",
         "",
         g + "SNC_PARTNERNAME from env\n"},
        {"SNC_QOP digits first",
         {{"SNC_QOP", "2x"}},
         false,
         0,
         0,
         2,
         0,
         2,
         "",
         "",
         "",
         g + "SNC_QOP from env\n" + g + "SNC_QOP=2\n"},
    };
    // Each case starts from a cleared environment and a new slot with mode 2, the undecided value,
    // and every other setting empty. What the fields hold after the call therefore comes from that
    // case's own sources.
    for (const Case& c : cases) {
        ClearSncEnv();
        for (const auto& [k, v] : c.env) setenv(k, v.c_str(), 1);
        // The vector is handed over anew in each case, null where the case has no arguments, so
        // that no case depends on what the one before it passed.
        VUN_CMACCP(c.args ? argv : nullptr);
        CONV_PROTO* slot = bareSlot(Snc(2, 0));
        CpicTraceFile trace(0);
        slot->trace_file = trace.stream();
        // The level is raised for the one call under test and lowered right after it, so the trace
        // holds the lines of STISncGetEnv alone and can be compared whole.
        slot->trace_level = 2;
        EXPECT_EQ(STISncGetEnv(slot, c.flag), c.rc) << c.name;
        slot->trace_level = 0;
        EXPECT_EQ(slot->snc_data->snc_mode, c.mode) << c.name;
        EXPECT_EQ(slot->snc_data->snc_role, c.role) << c.name;
        EXPECT_EQ(slot->snc_data->snc_qop, c.qop) << c.name;
        EXPECT_EQ(U8(slot->snc_data->partnername), c.partner) << c.name;
        EXPECT_EQ(U8(slot->snc_data->lib), c.lib) << c.name;
        const std::string text = SncLines(trace.Text());
        if (c.rc == 0) {
            // Equality, not a search: a key that was sought and traced without need would fail the
            // case too. For a refused mode only the beginning is compared, as the error text comes
            // behind the expected lines.
            EXPECT_EQ(text, c.lines) << c.name;
        } else {
            EXPECT_EQ(text.substr(0, c.lines.size()), c.lines) << c.name;
        }
        if (c.rc != 0) {
            EXPECT_EQ(VunRc(), 769) << c.name;
            std::string error = U8(VUN_CMPERR());
            EXPECT_NE(error.find("snc_mode"), std::string::npos) << error;
            // The error text gives the mode in hexadecimal: 3 appears as 0x3 and 10 as 0xA. 256 is
            // first held at 255, the most a byte can take, and so appears as 0xFF.
            EXPECT_NE(error.find(c.value), std::string::npos) << error;
            // The error text follows the lines at level 2.
            EXPECT_NE(trace.Text().find("snc_mode"), std::string::npos) << trace.Text();
        }
        // The stream belongs to the trace object of this iteration, so the slot must let go of it
        // before that object is destroyed at the closing brace.
        slot->trace_file = nullptr;
    }
    // A set field is never replaced.
    setenv("SNC_PARTNERNAME", "p:CN=env", 1);
    // The record already names a partner while the environment offers another. STISncGetEnv must
    // succeed and leave the given name as it was.
    CONV_PROTO* slot = bareSlot(Snc(1, 1, u"p:CN=mine"));
    EXPECT_EQ(STISncGetEnv(slot, 0), 0);
    EXPECT_EQ(U8(slot->snc_data->partnername), "p:CN=mine");
    // A mode above 2 the caller gave is refused as one from the environment.
    ClearSncEnv();
    // With the environment cleared, the 3 can come from nowhere but the record, so this shows that
    // the range check covers given values and not just those read from SNC_MODE.
    CONV_PROTO* given = bareSlot(Snc(3, 0));
    EXPECT_EQ(STISncGetEnv(given, 0), CM_PARAMETER_ERROR);
    EXPECT_EQ(VunRc(), 769);
    EXPECT_NE(U8(VUN_CMPERR()).find("0x3"), std::string::npos) << U8(VUN_CMPERR());
    // The check alone: 0 to 2 pass, 3 is the first refused.
    for (unsigned char mode : {0, 1, 2, 3}) {
        // The slot of the refused call is used again with its mode overwritten, so STSncCheckMode
        // is tried on its own, without the search through arguments and environment.
        given->snc_data->snc_mode = mode;
        EXPECT_EQ(STSncCheckMode(given), mode <= 2 ? CM_OK : CM_PARAMETER_ERROR) << int(mode);
    }
}

// Each value is sought only while its field is unset, and every key of a
// started program's arguments wins over the environment.
TEST_F(SncConversation, SetFieldsKeptAndEveryKeyFromTheArguments) {
    // SNC_PARTNERNAME is left out of the arguments on purpose. In the case of the started program
    // it still comes from the environment, which shows that the choice between the two sources is
    // made key by key and not once for the whole set.
    static VUN_UTF16 a0[] = u"prog", a1[] = u"SNC_MODE=1", a2[] = u"SNC_MYNAME=p:CN=argme",
                     a3[] = u"SNC_ROLE=INITIATOR", a4[] = u"SNC_LIB=/opt/arg/lib.so", a5[] = u"SNC_QOP=3";
    static VUN_UTF16* argv[] = {a0, a1, a2, a3, a4, a5, nullptr};
    // The same environment serves all four cases. It has no SNC_LIB, so where the arguments are
    // not used the library stays empty and no line about it is traced.
    const std::vector<std::pair<const char*, const char*>> env = {{"SNC_MODE", "0"},
                                                                  {"SNC_MYNAME", "p:CN=envme"},
                                                                  {"SNC_ROLE", "2"},
                                                                  {"SNC_QOP", "1"},
                                                                  {"SNC_PARTNERNAME", "p:CN=env"}};
    const std::string g = "STISncGetEnv: ";
    // Snc takes the mode, the role, the partner, the level of protection and the own name, in that
    // order. With the library copied in below, no field is left for STISncGetEnv to fill.
    CPIC_SNC_DATA all_set = Snc(1, 2, u"p:CN=mine", 9, u"p:CN=me");
    // Snc has no parameter for the library, so it is written into the record directly. sizeof of
    // the literal counts bytes and includes the terminating zero, which the field needs to end the
    // name.
    std::memcpy(all_set.lib, u"/given/lib.so", sizeof u"/given/lib.so");
    struct Case {
        const char* name;
        CPIC_SNC_DATA given;
        bool args;
        unsigned char mode, role, qop;
        std::string partner, own, lib;
        std::string lines;
    } cases[] = {
        {"mode 1 kept, the rest from the environment", Snc(1, 0), false, 1, 2, 1, "p:CN=env", "p:CN=envme",
         "",
         g + "SNC_PARTNERNAME from env\n" + g + "SNC_PARTNERNAME=p:CN=env\n" + g + "SNC_MYNAME from env\n" +
             g + "SNC_MYNAME=p:CN=envme\n" + g + "SNC_QOP from env\n" + g + "SNC_QOP=1\n" + g +
             "SNC_ROLE from env\n" + g + "SNC_ROLE=2\n"},
        {"mode 0 kept, nothing sought", Snc(0, 0), true, 0, 0, 0, "", "", "", ""},
        {"every field set, nothing sought", all_set, true, 1, 2, 9, "p:CN=mine", "p:CN=me", "/given/lib.so",
         ""},
        {"started program: the arguments win", Snc(2, 0), true, 1, 1, 3, "p:CN=env", "p:CN=argme",
         "/opt/arg/lib.so",
         g + "SNC_MODE from cmdline\n" + g + "SNC_MODE=1\n" + g + "SNC_PARTNERNAME from env\n" + g +
             "SNC_PARTNERNAME=p:CN=env\n" + g + "SNC_MYNAME from cmdline\n" + g + "SNC_MYNAME=p:CN=argme\n" +
             g + "SNC_LIB from cmdline\n" + g + "SNC_LIB=/opt/arg/lib.so\n" + g + "SNC_QOP from cmdline\n" +
             g + "SNC_QOP=3\n" + g + "SNC_ROLE from cmdline\n" + g + "SNC_ROLE=1\n"},
    };
    // The arguments are handed over in every case here; c.args only becomes the flag of
    // STISncGetEnv. The first case thus has arguments at hand and must still take its values from
    // the environment.
    for (const Case& c : cases) {
        for (const auto& [k, v] : env) setenv(k, v, 1);
        VUN_CMACCP(argv);
        CONV_PROTO* slot = bareSlot(c.given);
        CpicTraceFile trace(0);
        slot->trace_file = trace.stream();
        slot->trace_level = 2;
        EXPECT_EQ(STISncGetEnv(slot, c.args ? 1 : 0), CM_OK) << c.name;
        slot->trace_level = 0;
        slot->trace_file = nullptr;
        EXPECT_EQ(slot->snc_data->snc_mode, c.mode) << c.name;
        EXPECT_EQ(slot->snc_data->snc_role, c.role) << c.name;
        EXPECT_EQ(slot->snc_data->snc_qop, c.qop) << c.name;
        EXPECT_EQ(U8(slot->snc_data->partnername), c.partner) << c.name;
        EXPECT_EQ(U8(slot->snc_data->myname), c.own) << c.name;
        EXPECT_EQ(U8(slot->snc_data->lib), c.lib) << c.name;
        // The exact text also fixes the order of the search: mode, partner, own name, library,
        // level, role. The mode has to come first, because a mode of 0 ends the search before any
        // other key is looked up.
        EXPECT_EQ(SncLines(trace.Text()), c.lines) << c.name;
    }
    VUN_CMACCP(nullptr);
}

// The set-ups of this test share one log of the fake's calls, which is not reset in between. The
// counts checked towards the end therefore include the calls made for the first slot.
TEST_F(SncConversation, SetUpRunsUnlessModeIsZero) {
    // Mode 2 (undecided) sets up; only 0 skips.
    // A name in quotes, and one with only the opening quote.
    CONV_PROTO* undecided = bareSlot(Snc(2, 0, u"\"p:CN=quoted\"", 0, u"\"p:CN=me"));
    {
        // The trace has a block of its own so that its stream is taken from the slot before the
        // file goes away, while the slot itself is used again further down.
        CpicTraceFile trace(0);
        undecided->trace_file = trace.stream();
        undecided->trace_level = 2;
        EXPECT_EQ(STISncSetUpInit(undecided), CM_OK);
        undecided->trace_level = 0;
        undecided->trace_file = nullptr;
        EXPECT_EQ(SncLines(trace.Text()),
                  "STISncInit: strip off quotes SNC_PARTNERNAME\n"
                  "STISncInit: strip off quotes SNC_MYNAME\n"
                  "STISncInit: set snc state to SNC_ENABLED\n");
    }
    // 1 is the state of a protected conversation and 2 that of one without SNC; the set-up moves
    // from 2 to 1 once the session stands, and ending the session goes back to 2.
    EXPECT_EQ(undecided->snc_active, 1);
    EXPECT_NE(undecided->snc_ctx, nullptr);
    // The set-up starts from "no SNC" whatever the slot held before.
    CONV_PROTO* off = bareSlot(Snc(0, 0));
    // A leftover of an earlier use of the slot is imitated: marked as protected, with a context
    // that points at this local variable. Mode 0 returns early, so the reset must come before the
    // mode is looked at, or the stale pointer would survive.
    int stale = 0;
    off->snc_active = 1;
    off->snc_ctx = &stale;
    EXPECT_EQ(STISncSetUpInit(off), CM_OK);
    EXPECT_EQ(off->snc_active, 2);
    EXPECT_EQ(off->snc_ctx, nullptr);
    // The quotes never reach the SNC layer; the start ran once, as initiator.
    std::vector<std::string> calls = sncfake::Calls();
    // The list is read after both set-ups, so it also shows that the one with mode 0 made no call
    // at all. The library is handed over even when it is empty, and SetQOP is missing because the
    // level is 0.
    EXPECT_EQ(calls, (std::vector<std::string>{"SetParamU()", "Init(9)", "SessionInit", "SetMyNameU(p:CN=me)",
                                               "SessionInitiatorU(p:CN=quoted)"}));
    // Releasing the conversation must end its session as well: one SessionDone, the state back at
    // 2 and the context pointer cleared.
    EXPECT_EQ(STIDEAL(undecided), CM_OK);
    EXPECT_EQ(sncfake::Count("SessionDone"), 1);
    EXPECT_EQ(undecided->snc_active, 2);
    EXPECT_EQ(undecided->snc_ctx, nullptr);
    // Two quotes or one alone leave no own name: none is handed over.
    for (const char16_t* own : {u"\"\"", u"\""}) {
        CONV_PROTO* quotes = bareSlot(Snc(1, 0, u"p:CN=srv", 0, own));
        EXPECT_EQ(STISncSetUpInit(quotes), CM_OK);
        EXPECT_EQ(U8(quotes->snc_data->myname), "");
        // The count of 1 is the call made for the first slot, p:CN=me. It does not rise in either
        // turn of the loop, so a name that is empty once its quotes are gone is not passed on.
        EXPECT_EQ(sncfake::Count("SetMyNameU"), 1);
        EXPECT_EQ(STISncDone(quotes), 0);
    }
}

// The fake's session calls, recording the numbers each role passes.
const CPIC_SNC_FUNCS* role_funcs = nullptr;
// The recorders append to this one flat list in the order of the calls, with no marks between
// them. The test empties it before the calls it wants to see and compares it as a whole.
std::vector<int> role_args;
// Each recorder notes the numbers it is given and then passes the call on to the table kept in
// role_funcs, so the session behaves as it would without the recording.
int RecordInitiator(SNC_HDL session, int auth_type, int size_hint, const VUN_UTF16* partner) {
    role_args.insert(role_args.end(), {auth_type, size_hint});
    return role_funcs->SessionInitiatorU(session, auth_type, size_hint, partner);
}
int RecordAcceptor(SNC_HDL session, int size_hint) {
    role_args.push_back(size_hint);
    return role_funcs->SessionAcceptor(session, size_hint);
}
int RecordParam(int number, const VUN_UTF16* value, int flags) {
    role_args.insert(role_args.end(), {number, flags});
    return role_funcs->SetParamU(number, value, flags);
}
// Holds the stream pointers themselves, so the test can tell which conversation's trace was handed
// over and in which order.
std::vector<FILE*> handed_streams;
int RecordTrace(FILE* stream) {
    handed_streams.push_back(stream);
    return role_funcs->SetTraceFile(stream);
}

TEST_F(SncConversation, SessionCallsPerRole) {
    // calls lists what follows the start of the layer. The two roles differ in order as well as in
    // calls: an initiator sets the level after SessionInitiatorU and leaves it out when it is 0,
    // while an acceptor sets it before SessionAcceptor, and with a level of 0 passes 8, 9 and 9.
    struct Case {
        const char* name;
        bool acceptor;
        unsigned char qop;
        std::u16string myname;
        std::vector<std::string> calls;
    } cases[] = {
        {"initiator, nothing set", false, 0, u"", {"SessionInit", "SessionInitiatorU(p:CN=srv)"}},
        {"initiator with name and level",
         false,
         3,
         u"p:CN=me",
         {"SessionInit", "SetMyNameU(p:CN=me)", "SessionInitiatorU(p:CN=srv)", "SetQOP(3,9,3)"}},
        {"acceptor, nothing set", true, 0, u"", {"SessionInit", "SetQOP(8,9,9)", "SessionAcceptor"}},
        {"acceptor with level", true, 2, u"", {"SessionInit", "SetQOP(2,9,2)", "SessionAcceptor"}},
    };
    for (const Case& c : cases) {
        // Clearing the flag makes the next set-up start the layer again, which puts SetParamU and
        // Init at the head of each case's list. The checks below rely on these two places.
        cpic_snc_initialized = 0;
        sncfake::Install();
        CONV_PROTO* slot = bareSlot(Snc(1, c.acceptor ? 2 : 1, u"p:CN=srv", c.qop, c.myname));
        EXPECT_EQ(c.acceptor ? STISncSetUpAccp(slot) : STISncSetUpInit(slot), CM_OK) << c.name;
        std::vector<std::string> calls = sncfake::Calls();
        // Stops the test if the two calls of the start are missing, since the next lines read
        // calls[1] and copy from the third entry on.
        ASSERT_GE(calls.size(), 2u) << c.name;
        // The start: the library of the record, program type 9 or 0.
        EXPECT_EQ(calls[1], c.acceptor ? "Init(0)" : "Init(9)") << c.name;
        EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()), c.calls) << c.name;
        EXPECT_EQ(slot->snc_active, 1) << c.name;
        EXPECT_EQ(STISncDone(slot), 0);
    }
    // The start hands the library over as parameter 1 without flags. The
    // initiator names its partner by a printable name (1) without a size
    // hint (0); the acceptor gives no size hint either. Each set-up hands the
    // layer its own conversation's trace stream, not the CPI-C trace's.
    static CPIC_SNC_FUNCS recording;
    // The returned table is the one in force until now. The recorders pass their calls on to it
    // and the end of the test puts it back. The new table is static because the engine goes on
    // using it after this statement.
    role_funcs = ReplaceSncCalls(&recording, [](CPIC_SNC_FUNCS* t) {
        t->SetParamU = RecordParam;
        t->SessionInitiatorU = RecordInitiator;
        t->SessionAcceptor = RecordAcceptor;
        t->SetTraceFile = RecordTrace;
    });
    role_args.clear();
    handed_streams.clear();
    // Without this the layer would count as started from the cases above, and the hand-over of the
    // library, the first pair of numbers in the expected list, would not be recorded.
    cpic_snc_initialized = 0;
    CONV_PROTO* initiator = bareSlot(Snc(1, 1, u"p:CN=srv"));
    CONV_PROTO* acceptor = bareSlot(Snc(1, 2));
    CONV_PROTO* off = bareSlot(Snc(0, 1));
    // Three different streams, so that comparing pointers shows whose trace was passed. The third
    // belongs to the conversation with mode 0 and must not turn up.
    FILE* streams[] = {std::tmpfile(), std::tmpfile(), std::tmpfile()};
    initiator->trace_file = streams[0];
    acceptor->trace_file = streams[1];
    off->trace_file = streams[2];
    EXPECT_EQ(STISncSetUpInit(initiator), CM_OK);
    EXPECT_EQ(STISncSetUpAccp(acceptor), CM_OK);
    EXPECT_EQ(STISncSetUpInit(off), CM_OK);  // mode 0: nothing handed over
    // Read as calls: 1 and 0 are the parameter number and flags of SetParamU, the next 1 and 0 the
    // kind of name and the size hint of the initiator, the last 0 the acceptor's size hint.
    // SetParamU appears once for two set-ups because the layer starts only once.
    EXPECT_EQ(role_args, (std::vector<int>{1, 0, 1, 0, 0}));
    EXPECT_EQ(handed_streams, (std::vector<FILE*>{streams[0], streams[1]}));
    // The slots let go of the streams before these are closed, as the set-ups and ends further
    // down still work on the same slots.
    for (CONV_PROTO* s : {initiator, acceptor, off}) s->trace_file = nullptr;
    for (FILE* f : streams) std::fclose(f);
    // An enabled conversation keeps its session; the acceptor's set-up does
    // not look at the mode, its callers decided.
    const int sessions = sncfake::Count("SessionInit");
    EXPECT_EQ(STISncSetUpAccp(acceptor), CM_OK);
    // The second set-up reports success but opens nothing. A new session here would replace the
    // context pointer and leave the first session without an owner.
    EXPECT_EQ(sncfake::Count("SessionInit"), sessions);
    CONV_PROTO* mode0 = bareSlot(Snc(0, 2));
    EXPECT_EQ(STISncSetUpAccp(mode0), CM_OK);
    EXPECT_EQ(mode0->snc_active, 1);
    // The three are those of the initiator, the acceptor and mode0; the slot named off never had
    // one. The repeated set-up of the acceptor added none.
    EXPECT_EQ(sncfake::OpenSessions(), 3);
    EXPECT_EQ(STISncDone(initiator), 0);
    EXPECT_EQ(STISncDone(acceptor), 0);
    EXPECT_EQ(STISncDone(mode0), 0);
    // The recording functions read role_funcs whenever they are called, so the table from before
    // is put back at the end and other tests do not run through them.
    CpicSetSncFuncs(role_funcs);
}

// The names an initialise hands to the SNC layer, each at most 256 units: an
// own name that begins with a blank counts as given but is not used, so
// SNC_MYNAME may still fill it.
TEST_F(SncConversation, NamesOfAnInitialise) {
    const std::u16string full(256, u'n');
    const std::string cut(256, 'n');
    struct Case {
        const char* name;
        std::u16string own, partner, lib;              // 257 units: the whole field, no terminator
        const char* env;                               // SNC_MYNAME, or null
        std::string own_seen, partner_seen, lib_seen;  // own "": no name set
    } cases[] = {
        {"given", u"p:CN=cli", u"p:CN=srv", u"libfake.so", nullptr, "p:CN=cli", "p:CN=srv", "libfake.so"},
        {"given, the environment's not taken", u"p:CN=cli", u"p:CN=srv", u"libfake.so", "p:CN=env",
         "p:CN=cli", "p:CN=srv", "libfake.so"},
        {"a blank", u" ", u"p:CN=srv", u"libfake.so", nullptr, "", "p:CN=srv", "libfake.so"},
        {"a blank, the environment's taken", u" ", u"p:CN=srv", u"libfake.so", "p:CN=env", "p:CN=env",
         "p:CN=srv", "libfake.so"},
        {"beginning with a blank", u" p:CN=cli", u"p:CN=srv", u"libfake.so", nullptr, "", "p:CN=srv",
         "libfake.so"},
        {"own name of 256 units", full, u"p:CN=srv", u"libfake.so", nullptr, cut, "p:CN=srv", "libfake.so"},
        {"own name of 257 units", full + u'x', u"p:CN=srv", u"libfake.so", nullptr, cut, "p:CN=srv",
         "libfake.so"},
        {"partner of 256 units", u" ", full, u"libfake.so", nullptr, "", cut, "libfake.so"},
        {"partner of 257 units", u" ", full + u'x', u"libfake.so", nullptr, "", cut, "libfake.so"},
        {"library of 256 units", u" ", u"p:CN=srv", full, nullptr, "", "p:CN=srv", cut},
        {"library of 257 units", u" ", u"p:CN=srv", full + u'x', nullptr, "", "p:CN=srv", cut},
    };
    // A text of 257 units fills the field to its last place, and a terminator would then be
    // written past the end. A text of 256 units still gets its zero, in the last place.
    auto put = [](VUN_UTF16* field, const std::u16string& text) {
        std::copy(text.begin(), text.end(), field);
        if (text.size() < 257) field[text.size()] = 0;
    };
    for (const Case& c : cases) {
        // Every case needs its own start of the layer, since the expected list begins with the
        // library and Init, which appear only when the layer has not been started yet.
        restart({});
        if (c.env != nullptr) setenv("SNC_MYNAME", c.env, 1);
        CPIC_SNC_DATA snc = Snc(1, 1, u"", 8);
        put(snc.partnername, c.partner);
        put(snc.myname, c.own);
        put(snc.lib, c.lib);
        unsigned char id[8];
        int rc = -1;
        // The destination name is null, so the values come from the other arguments and the
        // record. The call must succeed even for names of 257 units: they are cut to 256, not
        // refused.
        ASSERT_EQ(VUN_STINIT4(id, nullptr, u"LU", u"SNCTP", u"127.0.0.1", port_.c_str(), 'I', 0, &snc,
                              nullptr, &rc),
                  CM_OK)
            << c.name;
        std::vector<std::string> want = {"SetParamU(" + c.lib_seen + ")", "Init(9)", "SessionInit"};
        // An empty own_seen means that SetMyNameU is not called at all. That is the outcome for a
        // name beginning with a blank when SNC_MYNAME offers nothing in its place.
        if (!c.own_seen.empty()) want.push_back("SetMyNameU(" + c.own_seen + ")");
        want.insert(want.end(), {"SessionInitiatorU(" + c.partner_seen + ")", "SetQOP(8,9,8)"});
        EXPECT_EQ(sncfake::Calls(), want) << c.name;
        EXPECT_EQ(STIDEAL(STISearchConv(id, 0, 0)), CM_OK) << c.name;
        unsetenv("SNC_MYNAME");
    }
}

// The role the caller gives picks the set-up an initialise runs.
TEST_F(SncConversation, InitialiseRunsTheSetUpOfItsRole) {
    // Both lists come from the same record except for its role. The role changes the program type
    // given to Init, 9 or 0, and whether the level is set after or before the role's own session
    // call.
    const std::vector<std::string> initiator = {"SetParamU(libfake.so)", "Init(9)", "SessionInit",
                                                "SessionInitiatorU(p:CN=srv)", "SetQOP(8,9,8)"};
    const std::vector<std::string> acceptor = {"SetParamU(libfake.so)", "Init(0)", "SessionInit",
                                               "SetQOP(8,9,8)", "SessionAcceptor"};
    for (unsigned char role : {1, 2}) {
        restart({});
        // The own name is a single blank, which counts as given but unused, so SetMyNameU is
        // missing from both lists.
        CPIC_SNC_DATA snc = Snc(1, role, u"p:CN=srv", 8, u" ");
        std::memcpy(snc.lib, u"libfake.so", sizeof u"libfake.so");
        unsigned char id[8];
        int rc = -1;
        ASSERT_EQ(VUN_STINIT4(id, nullptr, u"LU", u"SNCTP", u"127.0.0.1", port_.c_str(), 'I', 0, &snc,
                              nullptr, &rc),
                  CM_OK)
            << int(role);
        EXPECT_EQ(sncfake::Calls(), role == 2 ? acceptor : initiator) << int(role);
        EXPECT_EQ(STIDEAL(STISearchConv(id, 0, 0)), CM_OK) << int(role);
    }
}

// The side information fills only the SNC values the caller did not give:
// here every second one (the own name, the mode, the role).
TEST_F(SncConversation, SideInformationFillsTheValuesNotGiven) {
    cpictest::TempDir dir;
    const std::string path = dir.file("sideinfo");
    // The stream is a temporary, destroyed at the end of the statement, so the file is written and
    // closed before the engine reads it.
    std::ofstream(path) << "DEST=SNCSIDE\nSNC_PARTNERNAME=p:CN=side\nSNC_MYNAME=p:CN=sideme\n"
                        << "SNC_LIB=libside.so\nSNC_MODE=1\nSNC_QOP=3\nSNC_ROLE=2\n";
    setenv("SIDE_INFO", path.c_str(), 1);
    // The partner, the level 8 and the library are given and must outlast the file's values. Mode
    // 3 and role 0 stand for values not given, as does the absent own name, and the file supplies
    // them.
    CPIC_SNC_DATA snc = Snc(3, 0, u"p:CN=srv", 8);
    std::memcpy(snc.lib, u"libfake.so", sizeof u"libfake.so");
    unsigned char id[8];
    int rc = -1;
    ASSERT_EQ(
        VUN_STINIT4(id, u"SNCSIDE", u"LU", u"SNCTP", u"127.0.0.1", port_.c_str(), 'I', 0, &snc, nullptr, &rc),
        CM_OK)
        << U8(VUN_CMPERR());
    unsetenv("SIDE_INFO");
    // Init(0) and SessionAcceptor show the role 2 of the file, and p:CN=sideme its own name. The
    // library and the level 8 are the caller's, although the file offers libside.so and 3.
    EXPECT_EQ(sncfake::Calls(),
              (std::vector<std::string>{"SetParamU(libfake.so)", "Init(0)", "SessionInit",
                                        "SetMyNameU(p:CN=sideme)", "SetQOP(8,9,8)", "SessionAcceptor"}));
    EXPECT_EQ(STIDEAL(STISearchConv(id, 0, 0)), CM_OK);
}

TEST_F(SncConversation, FailingSessionStepsAndTheStart) {
    // call is the fake's function that fails, line the name of that step in the error line. The
    // record has an own name and a level above 0, so that SetMyNameU and SetQOP are reached. Init
    // comes last because the checks after the loop build on its failed start.
    struct Case {
        const char* call;
        bool acceptor;
        const char* line;
    } cases[] = {
        {"SessionInit", false, "SncSessionInit"},
        {"SetMyNameU", false, "SncSetIdentity"},
        {"SessionInitiatorU", false, "SncSessionInitiator"},
        {"SetQOP", false, "SncSetQOP"},
        {"SetQOP", true, "SncSetQOP"},
        {"SessionAcceptor", true, "SncSessionAcceptor"},
        {"Init", false, "SncInit"},
    };
    for (const Case& c : cases) {
        CpicTraceFile trace(1);
        sncfake::Install();
        cpic_snc_initialized = 0;
        // The 1 picks the first call of this function. Steps before it succeed, so in the later
        // cases a session is already open when the set-up fails.
        sncfake::FailAt(c.call, 1, SNCERR_GSSAPI);
        CONV_PROTO* slot = bareSlot(Snc(1, c.acceptor ? 2 : 1, u"p:CN=srv", 2, u"p:CN=me"));
        slot->trace_file = trace.stream();
        slot->trace_level = 1;
        EXPECT_EQ(c.acceptor ? STISncSetUpAccp(slot) : STISncSetUpInit(slot), CM_PRODUCT_SPECIFIC_ERROR)
            << c.call;
        EXPECT_EQ(slot->snc_active, 2) << c.call;
        EXPECT_EQ(slot->snc_ctx, nullptr) << c.call;
        std::string text = trace.Text();
        // An error line of the set-up, naming the step and the SNC error.
        EXPECT_NE(text.find(std::string("*** ERROR => STISncInit: ") + c.line + " (SNCERR_GSSAPI) ["),
                  std::string::npos)
            << c.call << text;
        // The SNC error is the thread's, and no session is left behind.
        EXPECT_NE(U8(VUN_CMPERR()).find("SNC"), std::string::npos) << c.call;
        // Where SessionInit succeeded and a later step failed, the set-up itself must end the
        // session it opened. The slot's context is null by then, so its caller could no longer do
        // it.
        EXPECT_EQ(sncfake::OpenSessions(), 0) << c.call;
        slot->trace_file = nullptr;
        slot->trace_level = 0;
    }
    // After the failed start the next set-up tries again.
    CONV_PROTO* slot = bareSlot(Snc(1, 1, u"p:CN=srv"));
    EXPECT_EQ(STISncSetUpInit(slot), CM_OK);
    // The two calls are the one that failed in the last case and the one just made. Had the
    // failure marked the layer as started, the second would be missing and the set-up would run on
    // a layer that never came up.
    EXPECT_EQ(sncfake::Count("Init"), 2);
    EXPECT_EQ(cpic_snc_initialized.load(), 1);
    // A failing end: its line at level 1, the SNC error the thread's, the SNC code returned.
    CpicTraceFile trace(1);
    slot->trace_file = trace.stream();
    slot->trace_level = 1;
    sncfake::FailAt("SessionDone", 1, SNCERR_CONTEXT_EXPIRED);
    // The end returns the SNC code itself, where a failing set-up returns
    // CM_PRODUCT_SPECIFIC_ERROR. The context pointer is cleared although SessionDone failed, so
    // the same session is not ended a second time.
    EXPECT_EQ(STISncDone(slot), SNCERR_CONTEXT_EXPIRED);
    EXPECT_EQ(slot->snc_ctx, nullptr);
    EXPECT_NE(trace.Text().find("*** ERROR => STISncDone: SncSessionDone (SNCERR_CONTEXT_EXPIRED) ["),
              std::string::npos)
        << trace.Text();
    EXPECT_NE(U8(VUN_CMPERR()).find("SNCERR_CONTEXT_EXPIRED"), std::string::npos) << U8(VUN_CMPERR());
    slot->trace_file = nullptr;
    slot->trace_level = 0;
}

TEST_F(SncConversation, SecurityNotAvailable) {
    sncfake::Options o;
    // The layer reports that it offers no security. The set-up then has to fail with 768, a
    // different number from the 769 of a refused mode, and before it opens a session.
    o.available = 0;
    sncfake::Install(o);
    CONV_PROTO* slot = bareSlot(Snc(1, 1, u"p:CN=srv"));
    CpicTraceFile trace(0);
    slot->trace_file = trace.stream();
    slot->trace_level = 2;
    EXPECT_EQ(STISncSetUpInit(slot), CM_PRODUCT_SPECIFIC_ERROR);
    slot->trace_level = 0;
    slot->trace_file = nullptr;
    EXPECT_EQ(VunRc(), 768);
    EXPECT_EQ(sncfake::Count("SessionInit"), 0);
    // The error text goes to the conversation's trace.
    EXPECT_NE(trace.Text().find("SNC not available (STISncInit)"), std::string::npos) << trace.Text();
}

TEST_F(SncConversation, SixteenFirstSetUpsStartTheLayerOnce) {
    constexpr int kThreads = 16;
    std::vector<CONV_PROTO*> slots;
    for (int i = 0; i < kThreads; ++i) slots.push_back(bareSlot(Snc(1, 1, u"p:CN=srv")));
    // ready is a starting gate: each thread adds itself and spins until the count reaches 16, so
    // the first set-ups fall together as closely as possible. Both counters are atomic because all
    // the threads change them.
    std::atomic<int> ready{0}, ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            if (STISncSetUpInit(slots[i]) == CM_OK) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    // The threads that did not start the layer themselves must succeed too. Together with the
    // single calls of SetParamU and Init, this shows that they neither repeat the start nor fail
    // because another thread is busy with it.
    EXPECT_EQ(ok.load(), kThreads);
    EXPECT_EQ(sncfake::Count("SetParamU"), 1);
    EXPECT_EQ(sncfake::Count("Init"), 1);
    for (CONV_PROTO* s : slots) STISncDone(s);
}

// ======== the wire, against scripted replies

TEST_F(SncConversation, HandshakeAndDataMessagesOnTheWire) {
    unsigned char id[8];
    ASSERT_EQ(initSnc(Snc(1, 1, u"p:CN=srv", 0, u"p:CN=cli"), id), CM_OK);
    auto init = in(1);
    ASSERT_TRUE(init.has_value());
    EXPECT_EQ(init->bytes("hex")[10] & 0x20, 0x20);

    const std::string payload = "hello through the handshake";
    CONV_PROTO* client = STISearchConv(id, 0, 0);
    ASSERT_NE(client, nullptr);
    CpicTraceFile wrap_trace(0);
    client->trace_file = wrap_trace.stream();
    client->trace_level = 2;
    std::atomic<int> result{-1};
    // The send does not return until the handshake is answered, so it needs its own thread while
    // this one plays the gateway. result is atomic because both threads touch it.
    std::thread sender([&] {
        int n = int(payload.size()), rts = 0;
        result = STSEND2(id, reinterpret_cast<const unsigned char*>(payload.data()), &n, &rts, 0x01020304,
                         nullptr);
    });
    auto hs = in(203);
    ASSERT_TRUE(hs.has_value());
    Bytes m = hs->bytes("hex");
    const std::string token = sncfake::InitToken(1, 1, "p:CN=cli");
    const int n = int(token.size());
    // A handshake message is the 80-byte header, the token and a closing block of 8 bytes: two
    // big-endian numbers, the token's length and 34048.
    ASSERT_EQ(int(m.size()), 80 + n + 8);
    // The header whole: the conversation's values, the handshake's own, zeros elsewhere.
    const Bytes first = init->bytes("hex");
    // An index of -1 would put 0xFF into the last two bytes, just as in the two bytes before them,
    // so the comparison means more with a real index.
    ASSERT_NE(client->conn_idx, -1);
    Bytes want(80, 0);
    want[0] = 6;
    // 0xCB is 203, the request number under which the test waited for this message.
    want[1] = 0xCB;
    want[2] = first[2];
    want[4] = want[5] = 0xFF;
    want[10] = 0x28;
    want[11] = first[11];
    const Bytes counter{0x01, 0x02, 0x03, 0x04};
    // These are the four bytes of 0x01020304, the number given to STSEND2 above, with the highest
    // byte first.
    std::copy(counter.begin(), counter.end(), want.begin() + 22);
    want[27] = 8;
    want[30] = 5;
    want[31] = 0x0C;
    std::copy(id, id + 8, want.begin() + 40);
    // 0x85 followed by the zero already in the next byte reads 0x8500, which is 34048, the same
    // number that ends the block behind the token.
    want[50] = 0x85;
    want[76] = want[77] = 0xFF;
    want[78] = static_cast<unsigned char>(uint16_t(client->conn_idx) >> 8);
    want[79] = static_cast<unsigned char>(client->conn_idx & 0xFF);
    EXPECT_EQ(Hex(Bytes(m.begin(), m.begin() + 80)), Hex(want));
    EXPECT_EQ(std::string(m.begin() + 80, m.begin() + 80 + n), token);
    EXPECT_EQ(Be32(m.data() + 80 + n), n);
    EXPECT_EQ(Be32(m.data() + 84 + n), 34048);
    answer(B(sncfake::AcceptToken(1, 1)));
    auto data = in(8);
    sender.join();
    EXPECT_EQ(result.load(), CM_OK);
    ASSERT_TRUE(data.has_value());
    Bytes d = data->bytes("hex");
    // The handshake message had 0x28 here. The data message keeps 0x08 and drops the 0x20, and
    // this is how the two kinds are told apart on the wire.
    EXPECT_EQ(d[10], 0x08);
    // In a plain send the wrapped frame runs to the end of the message. There is no closing block
    // of 8 bytes as in the handshake and the combined request.
    EXPECT_EQ(Bytes(d.begin() + 80, d.end()), sncfake::Wrap(B(payload)));
    client->trace_level = 0;
    client->trace_file = nullptr;
    // The handshake's token, the answer's empty result, then the wrap.
    const std::string w = std::to_string(sncfake::Wrap(B(payload)).size());
    // The sequence expected within one send: the token goes out, the answer is read, it yields
    // neither data nor another token, and the caller's data are wrapped. 27 is the length of the
    // payload, and w the length it has once wrapped.
    const std::string wrap_lines[] = {
        "STISncOut: snc_done=0,snc_outbuflen=" + std::to_string(n) + "\n",
        // The answer is read into the header area with the full length asked.
        "STIAsRcvFromGw: rcv length=34048, req length=34048\n",
        "STISncOut:SncProcessInput: snc_rbuflen=0,snc_backbuflen=0\n",
        "STISncOut: snc_done=1,snc_outbuflen=" + w + "\n",
        "STISncOut: recalculate send_length (27/" + w + ")\n",
    };
    const std::string wrap_text = wrap_trace.Text();
    size_t at = 0;
    for (const std::string& line : wrap_lines) {
        // Each search starts where the line before it was found, so the lines must appear in this
        // order and not merely somewhere in the trace.
        at = wrap_text.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << wrap_text;
    }
    EXPECT_EQ(wrap_text.find("save data"), std::string::npos) << "the caller's own data need no copy";

    // Length 0 leaves unwrapped, and is still traced as sent after SNC.
    int zero = 0, rts = 0;
    {
        CpicTraceFile trace(0);
        client->trace_file = trace.stream();
        client->trace_level = 2;
        ASSERT_EQ(STSEND(id, reinterpret_cast<const unsigned char*>(""), &zero, &rts, nullptr), CM_OK);
        client->trace_level = 0;
        client->trace_file = nullptr;
        const std::string text = trace.Text();
        EXPECT_EQ(text.find("snc processing"), std::string::npos) << text;
        const size_t sent = text.find("STIAsSendToGw: Send to Gateway o.k.\n");
        ASSERT_NE(sent, std::string::npos) << text;
        EXPECT_NE(text.find("] data after snc\n", sent), std::string::npos) << text;
    }
    auto empty = in(8);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->num("len"), 80);
    EXPECT_EQ(empty->bytes("hex")[10], 0x08);

    // 5000 unwrapped bytes in requests of 2000: one read, then pieces. With
    // CPIC_TRACE_RAW set only the trace of the wrapped data goes.
    Bytes big(5000);
    // A fixed seed gives the same 5000 bytes in every run, so a failure can be repeated.
    std::mt19937 random(44);
    for (auto& b : big) b = static_cast<unsigned char>(random());
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    ASSERT_NE(slot, nullptr);
    for (int raw : {0, 1}) {
        CpicTraceFile trace(2);
        slot->trace_file = trace.stream();
        slot->trace_level = 2;
        slot->trace_raw = raw;
        // The reply waits at the gateway before the first receive, so no second thread is needed.
        // Its two values describe the whole message and must reach the caller with the last piece
        // only.
        answer(sncfake::Wrap(big), R"(, "data_received": 2, "status_received": 1)");
        Bytes got;
        const int expect_len[] = {2000, 2000, 1000};
        for (int i = 0; i < 3; ++i) {
            unsigned char buffer[2000];
            int requested = 2000, data_received = 0, length = 0, status = 0, r = 0;
            ASSERT_EQ(STRCV(id, buffer, &requested, &data_received, &length, &status, &r, nullptr), CM_OK)
                << i;
            EXPECT_EQ(length, expect_len[i]) << i;
            // 5000 bytes in requests of 2000 come as 2000, 2000 and 1000. The first two report
            // incomplete data and no status; the last reports complete data and hands over the
            // turn to send.
            EXPECT_EQ(data_received, i < 2 ? CM_INCOMPLETE_DATA_RECEIVED : CM_COMPLETE_DATA_RECEIVED) << i;
            EXPECT_EQ(status, i < 2 ? 0 : CM_SEND_RECEIVED) << i;
            got.insert(got.end(), buffer, buffer + length);
        }
        EXPECT_EQ(got, big) << raw;
        const std::string text = trace.Text();
        const size_t before = text.find("data before snc\n");
        EXPECT_EQ(before != std::string::npos, raw == 0) << raw;
        // The wrapped message whole: its header, then its data.
        if (before != std::string::npos) {
            const size_t header = text.find("received raw data from gateway (appc header)", before);
            ASSERT_NE(header, std::string::npos) << text;
            EXPECT_LT(header, text.find("received raw data from gateway (user data)", before)) << text;
        }
        // The reply's local-buffer line comes after the read and leads the
        // unwrapping; none follows it before the outputs.
        const size_t unwrap = text.find(raw == 0 ? "data before snc\n" : "---> start snc processing\n");
        const size_t unwrapped = text.find("<--- end snc processing\n", unwrap);
        ASSERT_NE(unwrapped, std::string::npos) << text;
        // The search runs backwards from the unwrapping and so finds the last such line before it,
        // which must lie behind the read from the gateway.
        EXPECT_LT(text.find("STIAsRcvFromGw"), text.rfind("STIRCV: use local buffer\n", unwrap)) << text;
        const size_t outputs = text.find("STIRCV: data_received:", unwrapped);
        EXPECT_EQ(text.substr(unwrapped, outputs - unwrapped).find("use local buffer"), std::string::npos)
            << text;
        // One request for the three pieces.
        EXPECT_TRUE(in(9).has_value()) << raw;
        // A record that should not exist can only be shown by waiting in vain, so the wait is cut
        // to 300 milliseconds. A second request would mean that a later piece was asked of the
        // gateway instead of being taken from the slot's buffer.
        EXPECT_FALSE(in(9, 300).has_value()) << raw;
        slot->trace_level = 0;
        slot->trace_file = nullptr;
    }

    // The frame is all that came behind the header, whatever the length field says.
    const Bytes small = B("frame length from what arrived");
    const int frame = int(sncfake::Wrap(small).size());
    // The values are none at all, one byte less and one byte more than the real frame, and far too
    // many. In each case the receive must return the same text, so the length field plays no part
    // in the unwrapping.
    for (int field : {0, frame - 1, frame + 1, 30000}) {
        answer(sncfake::Wrap(small), R"(, "fields": {"rec_len": )" + std::to_string(field) + "}");
        unsigned char buffer[100];
        int requested = 100, data_received = 0, length = 0, status = 0, r = 0;
        ASSERT_EQ(STRCV(id, buffer, &requested, &data_received, &length, &status, &r, nullptr), CM_OK)
            << field;
        EXPECT_EQ(Bytes(buffer, buffer + length), small) << field;
        EXPECT_TRUE(in(9).has_value()) << field;
    }
    // A reply with nothing behind its header has nothing to unwrap.
    answer({});
    unsigned char buffer[100];
    // The outputs start at -1 so that the 0 expected in both can only have been written by the
    // call.
    int requested = 100, data_received = -1, length = -1, status = 0, r = 0;
    ASSERT_EQ(STRCV(id, buffer, &requested, &data_received, &length, &status, &r, nullptr), CM_OK);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(data_received, CM_NO_DATA_RECEIVED);
    EXPECT_NE(STISearchConv(id, 0, 0), nullptr);
}

// The combined send and receive at the level that shows data: the wrapped
// data it sends, then the wrapped reply under "data before SNC" with its dump,
// before the reply is unwrapped into the caller's buffer.
TEST_F(SncConversation, CombinedSendTracesTheWrappedReplyBeforeUnwrapping) {
    unsigned char id[8];
    ASSERT_EQ(initSnc(Snc(1, 1, u"p:CN=srv", 0, u"p:CN=cli"), id), CM_OK);
    ASSERT_TRUE(in(1).has_value());
    // A plain send completes the handshake first. The combined call under test then sends its data
    // at once and its trace has no tokens in it.
    std::thread handshake([&] {
        int n = 5, rts = 0;
        EXPECT_EQ(STSEND(id, reinterpret_cast<const unsigned char*>("first"), &n, &rts, nullptr), CM_OK);
    });
    ASSERT_TRUE(in(203).has_value());
    answer(B(sncfake::AcceptToken(1, 1)));
    ASSERT_TRUE(in(8).has_value());
    handshake.join();

    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    ASSERT_NE(slot, nullptr);
    CpicTraceFile trace(3);
    slot->trace_file = trace.stream();
    slot->trace_level = 3;
    const Bytes reply = B("REPLY-MARKER-42");
    // One buffer serves both directions: the question goes out of its first 8 bytes and the
    // unwrapped reply comes back into the same place.
    Bytes buffer(32000);
    std::memcpy(buffer.data(), "question", 8);
    int n = 8, requested = 32000, data_received = 0, length = 0, status = 0, rts = 0;
    std::atomic<int> result{-1};
    std::thread sender([&] {
        result = VUN_CMVSEND(id, buffer.data(), &n, &requested, &data_received, &length, &status, &rts,
                             nullptr, 0x08);
    });
    ASSERT_TRUE(in(203).has_value());
    answer(sncfake::Wrap(reply), R"(, "data_received": 2, "status_received": 1)");
    sender.join();
    EXPECT_EQ(result.load(), CM_OK);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), reply);
    const std::string text = trace.Text();

    const size_t after = text.find("data after SNC\n");
    const size_t before = text.find("data before SNC\n");
    ASSERT_NE(after, std::string::npos) << text;
    ASSERT_NE(before, std::string::npos) << text;
    // The search is case-sensitive. The combined call writes SNC in capitals here and the plain
    // receive writes snc, so finding the small form would mean that the combined call had gone
    // through the receive's trace line.
    EXPECT_EQ(text.find("data before snc"), std::string::npos) << "the receive's own word";
    EXPECT_LT(after, before);
    // The dump follows the line, showing the wrapped reply, and the unwrapping comes after it.
    const size_t header = text.find("received raw data from gateway (appc header)", before);
    const size_t dump = text.find("received raw data from gateway (user data)", before);
    const size_t unwrap = text.find("---> start snc processing", before);
    ASSERT_NE(header, std::string::npos) << text;
    ASSERT_NE(dump, std::string::npos) << text;
    EXPECT_LT(header, dump);
    ASSERT_NE(unwrap, std::string::npos) << text;
    EXPECT_LT(dump, unwrap);
    // Its first row: the wrapped reply's first 16 bytes, in words of four.
    const Bytes wrapped = sncfake::Wrap(reply);
    ASSERT_GE(wrapped.size(), 16u);
    // Builds the row as the dump prints it: four groups of 4 bytes in hexadecimal with a blank
    // between them, together the first 16 bytes of the wrapped reply.
    std::string row;
    for (size_t i = 0; i < 16; i += 4)
        row += (i > 0 ? " " : "") + Hex(Bytes(wrapped.begin() + long(i), wrapped.begin() + long(i) + 4));
    EXPECT_NE(text.substr(dump, unwrap - dump).find(row), std::string::npos) << row << "\n" << text;
    // Nothing to send: nothing is wrapped, the message is header and block;
    // the line after the write still says the conversation is protected.
    n = 0;
    // The trace goes on in the same file, so its present length marks where the second call
    // begins, and substr cuts off what the first call wrote.
    const size_t mark = trace.Text().size();
    std::thread empty([&] {
        result = VUN_CMVSEND(id, buffer.data(), &n, &requested, &data_received, &length, &status, &rts,
                             nullptr, 0x08);
    });
    auto request = in(203);
    ASSERT_TRUE(request.has_value());
    // 80 bytes of header and 8 of block. An empty frame of the SNC layer would have made the
    // message longer.
    EXPECT_EQ(request->num("len"), 88);
    answer(sncfake::Wrap(reply));
    empty.join();
    EXPECT_EQ(result.load(), CM_OK);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), reply);
    const std::string second = trace.Text().substr(mark);
    slot->trace_level = 0;
    slot->trace_file = nullptr;
    const size_t written = second.find("STIAsSendToGw: Send to Gateway o.k.\n");
    ASSERT_NE(written, std::string::npos) << second;
    const size_t line = second.find("data after SNC\n", written);
    ASSERT_NE(line, std::string::npos) << second;
    EXPECT_LT(line, second.find("STIAsRcvFromGw: timeout value", written)) << second;
    // Nothing was wrapped before the write.
    EXPECT_GT(second.find("---> start snc processing\n"), written) << second;
}

// A combined request whose wrap sets the context up first: the handshake
// uses the header area, and the data message gets its own header again, with
// only the SNC bit in byte 10; its block names the wrapped length and 34048.
TEST_F(SncConversation, CombinedRequestAfterItsOwnHandshake) {
    unsigned char id[8];
    ASSERT_EQ(initSnc(Snc(1, 1, u"p:CN=srv", 0, u"p:CN=cli"), id), CM_OK);
    ASSERT_TRUE(in(1).has_value());
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    ASSERT_NE(slot, nullptr);
    const Bytes question = B("question");
    Bytes buffer(32000);
    std::copy(question.begin(), question.end(), buffer.begin());
    int n = 8, requested = 100, data_received = 0, length = 0, status = 0, rts = 0;
    std::atomic<int> result{-1};
    std::thread sender([&] {
        result = VUN_CMVSEND(id, buffer.data(), &n, &requested, &data_received, &length, &status, &rts,
                             nullptr, 0x08);
    });
    // Both messages of this call arrive as request 203. The first is the token, known by 0x28 in
    // byte 10, and the second, sent once the token is answered, carries the question.
    auto token = in(203);
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->bytes("hex")[10], 0x28);
    answer(B(sncfake::AcceptToken(1, 1)));
    auto request = in(203);
    ASSERT_TRUE(request.has_value());
    const Bytes reply = B("answer");
    answer(sncfake::Wrap(reply));
    sender.join();
    EXPECT_EQ(result.load(), CM_OK);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), reply);
    const Bytes m = request->bytes("hex");
    const Bytes wrapped = sncfake::Wrap(question);
    const int w = int(wrapped.size());
    ASSERT_EQ(int(m.size()), 80 + w + 8);
    // The expected header is built from the slot and not from the token message, so anything the
    // handshake left behind in the shared header area would show as a difference.
    Bytes want = datatest::RequestHeader(slot, 0, slot->conn_idx);
    want[1] = 203;
    want[10] = 0x08;
    want[27] = 8;
    want[30] = 5;
    want[31] = 0x0C;
    EXPECT_EQ(Hex(Bytes(m.begin(), m.begin() + 80)), Hex(want));
    EXPECT_EQ(Bytes(m.begin() + 80, m.begin() + 80 + w), wrapped);
    // The block names the length of the wrapped frame, not the 8 bytes the caller passed.
    EXPECT_EQ(Be32(m.data() + 80 + w), w);
    EXPECT_EQ(Be32(m.data() + 84 + w), 34048);
}

// A gateway id in use gets a local id; when every id one digit away in its
// first seven places is taken too, the local id differs in the last byte
// alone. The handshake carries the caller's id whole, the data the gateway's.
TEST_F(SncConversation, HandshakeCarriesTheCallersIdWhereItDiffersFromTheGateways) {
    const std::string gateway_id = "12345678";
    // Takes 64 ids in all: the gateway's own and, for each of the first seven places, the nine
    // with another digit there, 7 times 9 being 63. The last place is left free.
    std::vector<std::string> taken{gateway_id};
    for (size_t pos = 0; pos < 7; ++pos)
        for (char digit = '0'; digit <= '9'; ++digit)
            if (digit != gateway_id[pos]) {
                std::string id = gateway_id;
                id[pos] = digit;
                taken.push_back(id);
            }
    for (const std::string& id : taken)
        CpicSlotAssignId(bareSlot(Snc(0, 0)), reinterpret_cast<const unsigned char*>(id.data()));
    gw_->command("inject", R"("on": 1, "count": 1, "fault": {"fields": {"conv_id": ")" + gateway_id + "\"}}");
    unsigned char id[8];
    ASSERT_EQ(initSnc(Snc(1, 1, u"p:CN=srv", 0, u"p:CN=cli"), id), CM_OK);
    const std::string own_id(reinterpret_cast<const char*>(id), 8);
    // The rest of the test means something only if the two ids differ, so this is asserted first.
    // 12345679 differs from the gateway's 12345678 in the last digit alone, so comparing fewer
    // than 8 bytes could miss it.
    ASSERT_EQ(own_id, "12345679");
    auto [result, hs, data] = sendThroughOneRound(id, "id check");
    EXPECT_EQ(result, CM_OK);
    ASSERT_TRUE(hs.has_value());
    ASSERT_TRUE(data.has_value());
    const Bytes m = hs->bytes("hex"), d = data->bytes("hex");
    // Bytes 40 to 47 hold the conversation id. The initiator's token message carries the caller's
    // id there, while the data message of the same send carries the gateway's.
    EXPECT_EQ(std::string(m.begin() + 40, m.begin() + 48), own_id);
    EXPECT_EQ(std::string(d.begin() + 40, d.begin() + 48), gateway_id);
}

TEST_F(SncConversation, AcceptorAnswersTokensWithTheGatewaysId) {
    unsigned char id[8];
    ASSERT_EQ(initSnc(Snc(1, 2, u"p:CN=any"), id), CM_OK);
    auto init = in(1);
    ASSERT_TRUE(init.has_value());
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    ASSERT_NE(slot, nullptr);
    CpicTraceFile trace(0);
    slot->trace_file = trace.stream();
    slot->trace_level = 2;
    std::atomic<int> result{-1};
    Bytes got;
    int status = 0;
    // The acceptor's context is set up inside its first receive: the receive asks for data, is
    // given the partner's token and answers it before any data arrive. It therefore blocks in a
    // thread while this one plays the partner.
    std::thread receiver([&] {
        unsigned char buffer[100];
        int requested = 100, data_received = 0, length = 0, r = 0;
        result = STRCV(id, buffer, &requested, &data_received, &length, &status, &r, nullptr);
        got.assign(buffer, buffer + length);
    });
    ASSERT_TRUE(in(9).has_value());
    answer(B(sncfake::InitToken(1, 2, "p:CN=peer")));
    auto first = in(203);
    ASSERT_TRUE(first.has_value());
    Bytes m = first->bytes("hex");
    unsigned char gw[8];
    CpicIdLoad(slot->gw_conv_id_bits, gw);
    // The acceptor's token message goes out under the gateway's id, unlike the initiator's, which
    // carries the caller's.
    EXPECT_EQ(Bytes(m.begin() + 40, m.begin() + 48), Bytes(gw, gw + 8));
    EXPECT_EQ(std::string(m.begin() + 80, m.end() - 8), sncfake::AcceptToken(1, 2));
    answer(B(sncfake::InitToken(2, 2, "p:CN=peer")));
    auto second = in(203);
    ASSERT_TRUE(second.has_value());
    // The data frame is the answer to the second token message. The receive goes on reading after
    // its last token, without the test waiting for another receive request.
    answer(sncfake::Wrap(B("after two rounds")), R"(, "status_received": 1)");
    receiver.join();
    EXPECT_EQ(result.load(), CM_OK);
    EXPECT_EQ(std::string(got.begin(), got.end()), "after two rounds");
    EXPECT_EQ(status, CM_SEND_RECEIVED);
    slot->trace_level = 0;
    slot->trace_file = nullptr;
    // Each token answered, then the data unwrapped.
    const std::string text = trace.Text();
    const std::string lines[] = {
        "STISncIn: SncProcessInput: snc_rbuflen=0,snc_backbuflen=" +
            std::to_string(sncfake::AcceptToken(1, 2).size()) + "\n",
        "STIAsRcvFromGw: rcv length=34048, req length=34048\n",
        "STISncIn: SncProcessInput: snc_rbuflen=0,snc_backbuflen=",
        "STISncIn: SncProcessInput: snc_rbuflen=16,snc_backbuflen=0\n",
    };
    size_t at = 0;
    for (const std::string& line : lines) {
        at = text.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << text;
        // The first and the third line begin alike, so the search has to move past each hit;
        // otherwise one line of the trace could serve for two. 16 in the last line is the length
        // of "after two rounds".
        at += line.size();
    }
    // A frame that unwraps to no data is a receive of 0 bytes, not a fault.
    int length = -1;
    std::thread again([&] {
        unsigned char buffer[100];
        int requested = 100, data_received = 0, r = 0;
        result = STRCV(id, buffer, &requested, &data_received, &length, &status, &r, nullptr);
    });
    ASSERT_TRUE(in(9).has_value());
    answer(sncfake::Wrap(B("")), R"(, "status_received": 1)");
    again.join();
    EXPECT_EQ(result.load(), CM_OK);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(status, CM_SEND_RECEIVED);
    EXPECT_NE(STISearchConv(id, 0, 0), nullptr);
}

// A gateway of an older header version: the handshake messages leave in its
// version, and an answer's token is what follows the answer's own header,
// shorter or longer than 80 bytes, on either side.
TEST_F(SncConversation, HandshakeInOlderHeaderVersions) {
    const struct {
        int version;
        size_t len;  // its header's length
    } versions[] = {{1, 76}, {4, 138}, {5, 78}};
    for (const auto& [version, len] : versions) {
        SCOPED_TRACE("version " + std::to_string(version));
        // The setting counts for one connection, so it is given before each initialise, once for
        // the initiator and once for the acceptor.
        const std::string once = R"("version": )" + std::to_string(version) + R"(, "once": true)";
        // The initiator's first send sets the context up.
        gw_->command("connect", once);
        unsigned char id[8];
        ASSERT_EQ(initSnc(Snc(1, 1, u"p:CN=srv", 0, u"p:CN=cli"), id), CM_OK);
        // Makes sure that the conversation took over the gateway's version; otherwise the offsets
        // below would be tested against the wrong header.
        ASSERT_EQ(STISearchConv(id, 0, 0)->hdr_version, version);
        const std::string payload = "through an older header";
        auto [sent, hs, data] = sendThroughOneRound(id, payload);
        EXPECT_EQ(sent, CM_OK);
        ASSERT_TRUE(hs.has_value());
        ASSERT_TRUE(data.has_value());
        const std::string token = sncfake::InitToken(1, 1, "p:CN=cli");
        Bytes m = hs->bytes("hex");
        ASSERT_EQ(m.size(), len + token.size() + 8);
        EXPECT_EQ(m[0], version);
        // The token starts where this version's header ends and stops before the 8-byte block.
        // With version 4, for example, it begins at byte 138; a fixed offset of 80 would land
        // inside the header.
        EXPECT_EQ(std::string(m.begin() + long(len), m.end() - 8), token);
        const Bytes d = data->bytes("hex");
        ASSERT_GE(d.size(), len);
        EXPECT_EQ(Bytes(d.begin() + long(len), d.end()), sncfake::Wrap(B(payload)));

        // The acceptor's first receive answers the partner's token.
        gw_->command("connect", once);
        ASSERT_EQ(initSnc(Snc(1, 2, u"p:CN=any"), id), CM_OK);
        Bytes got;
        std::atomic<int> result{-1};
        std::thread receiver([&] {
            unsigned char buffer[100];
            int requested = 100, data_received = 0, length = 0, status = 0, r = 0;
            result = STRCV(id, buffer, &requested, &data_received, &length, &status, &r, nullptr);
            got.assign(buffer, buffer + length);
        });
        // The outcome is kept and checked after the join. A failing ASSERT leaves the function at
        // once, and destroying a thread that has not been joined ends the whole process.
        const bool asked = in(9).has_value();
        answer(B(sncfake::InitToken(1, 1, "p:CN=peer")));
        auto back = in(203);
        answer(sncfake::Wrap(B("unwrapped after the token")), R"(, "status_received": 1)");
        receiver.join();
        EXPECT_TRUE(asked);
        EXPECT_EQ(result.load(), CM_OK);
        EXPECT_EQ(std::string(got.begin(), got.end()), "unwrapped after the token");
        ASSERT_TRUE(back.has_value());
        m = back->bytes("hex");
        ASSERT_GE(m.size(), len + 8);
        EXPECT_EQ(std::string(m.begin() + long(len), m.end() - 8), sncfake::AcceptToken(1, 1));
    }
}

// Writes through the network layer until the count runs out, then fail as
// on a broken connection.
std::atomic<int> writes_left{-1};
// fetch_sub returns the count before the subtraction. With 1 the first write goes through and the
// second finds 0 and fails; with 0 the first one fails already. The count only falls, so the
// connection stays broken from then on.
int WriteUntilBroken(NI_HDL hdl, const unsigned char* data, int length, int timeout, int* written, int slot) {
    if (writes_left.fetch_sub(1) <= 0) return NIECONN_BROKEN;
    return STINiWrite(hdl, data, length, timeout, written, slot);
}

TEST_F(SncConversation, HandshakeAndFrameFaults) {
    // answer drives a case twice: before the call it arms a fault in the fake, a short time-out or
    // a failing write, and during the call it selects what the gateway sends back. Names that no
    // branch of the script treats specially get a good token as their answer.
    struct Case {
        const char* name;
        bool acceptor;
        // The scripted answer: "" none (time-out), "-" empty, "rc" a CPI-C code, "write-fails" the token
        // cannot leave, "close" the gateway's end, "version" another header version; or the fault of the
        // SNC layer.
        std::string answer;
        int result;
        const char* line;       // in the trace, or ""
        bool errinfo;           // 766 and 6 told to the gateway
        bool combined = false;  // the combined request instead of the send or the receive
    } cases[] = {
        {"data during the handshake", false, "last-with-data", CM_PRODUCT_SPECIFIC_ERROR,
         "SncProcessInput(snc_rbuflen>0)", true},
        {"answer carries a CPI-C code", false, "rc", CM_DEALLOCATED_ABEND, "", false},
        {"answer carries a CPI-C code, the session's end fails", false, "rc-end-fails", CM_DEALLOCATED_ABEND,
         "", false},
        {"no answer in time", false, "", CM_PRODUCT_SPECIFIC_ERROR, "", false},
        {"wrap fails", false, "fail-wrap", CM_PRODUCT_SPECIFIC_ERROR, "STISncOut failed 20", true},
        {"token cannot be written", false, "write-fails", CM_PRODUCT_SPECIFIC_ERROR,
         "STIAsSendToGw: STINiWrite failed (NIECONN_BROKEN)", false},
        {"answer to the token fails", false, "fail-token-input", CM_PRODUCT_SPECIFIC_ERROR,
         "STISncOut failed 20", true},
        {"negative length during the handshake", false, "negative", CM_PRODUCT_SPECIFIC_ERROR,
         "SncProcessInput(snc_rbuflen>0)", true},
        {"gateway closes instead of answering", false, "close", CM_PRODUCT_SPECIFIC_ERROR, "", false},
        {"answer in another header version", false, "version", CM_PRODUCT_SPECIFIC_ERROR, "", false},
        {"acceptor: answer carries a CPI-C code", true, "rc", CM_DEALLOCATED_ABEND, "", false},
        {"acceptor: gateway closes instead of answering", true, "close", CM_PRODUCT_SPECIFIC_ERROR, "",
         false},
        {"acceptor: no answer in time", true, "", CM_PRODUCT_SPECIFIC_ERROR, "", false},
        {"acceptor: token cannot be written", true, "write-fails", CM_PRODUCT_SPECIFIC_ERROR,
         "STIAsSendToGw: STINiWrite failed (NIECONN_BROKEN)", false},
        {"answer without data", true, "-", CM_PRODUCT_SPECIFIC_ERROR, "no SNC data received", true},
        {"negative length without token", true, "negative", CM_PRODUCT_SPECIFIC_ERROR, "STISncIn failed 20",
         true},
        {"unwrap fails", true, "corrupt", CM_PRODUCT_SPECIFIC_ERROR, "STISncIn failed 20", true},
        {"combined: wrap fails", false, "fail-wrap", CM_PRODUCT_SPECIFIC_ERROR, "STISEND:STISncOut failed 20",
         true, true},
        {"combined: unwrap fails", true, "corrupt", CM_PRODUCT_SPECIFIC_ERROR, "STISEND:STISncIn failed 20",
         true, true},
    };
    for (const Case& c : cases) {
        CpicTraceFile trace(1);
        sncfake::Options o;
        o.data_in_last_answer = c.answer == "last-with-data";
        restart(o);
        unsigned char id[8];
        ASSERT_EQ(initSnc(Snc(1, c.acceptor ? 2 : 1, u"p:CN=srv"), id), CM_OK) << c.name;
        ASSERT_TRUE(in(1).has_value());
        // Shortens the wait to 300 milliseconds, so that the cases without an answer end soon and
        // still run into a real time-out.
        if (c.answer.empty()) VUN_CMTIMEOUT2(id, 300, nullptr);
        // For an initiator the first ProcessOutput yields the token and the second wraps the data,
        // so failing the second lets the handshake complete first.
        if (c.answer == "fail-wrap") sncfake::FailAt("ProcessOutput", 2, SNCERR_GSSAPI);
        if (c.answer == "negative") sncfake::NegativeLengthAt(1);
        if (c.answer == "fail-token-input") sncfake::FailAt("ProcessInput", 1, SNCERR_CONTEXT_EXPIRED);
        if (c.answer == "rc-end-fails") sncfake::FailAt("SessionDone", 1, SNCERR_CONTEXT_EXPIRED);
        if (c.answer == "write-fails") {
            // The acceptor's receive request still leaves.
            writes_left = c.acceptor ? 1 : 0;
            STISearchConv(id, 0, 0)->write_fn = WriteUntilBroken;
        }
        std::atomic<int> result{-1}, vun_rc{-1};
        std::string error;
        std::thread caller([&] {
            if (c.combined) {
                // The acceptor sends nothing: its request carries no data to wrap.
                unsigned char buffer[100] = "abcde";
                int n = c.acceptor ? 0 : 5, requested = 100, dr = 0, length = 0, status = 0, r = 0;
                result = VUN_CMVSEND(id, buffer, &n, &requested, &dr, &length, &status, &r, nullptr, 0x08);
            } else if (c.acceptor) {
                unsigned char buffer[100];
                int requested = 100, dr = 0, length = 0, status = 0, r = 0;
                result = STRCV(id, buffer, &requested, &dr, &length, &status, &r, nullptr);
            } else {
                int n = 5, rts = 0;
                result = STSEND(id, reinterpret_cast<const unsigned char*>("abcde"), &n, &rts, nullptr);
            }
            // The error record belongs to the thread that made the call, so its number and text
            // are read here and not after the join.
            vun_rc = VunRc();
            error = U8(VUN_CMPERR());
        });
        if (c.acceptor) {
            ASSERT_TRUE(in(c.combined ? 203 : 9).has_value()) << c.name;
            if (c.answer == "corrupt") {
                // One flipped bit makes the frame differ from what the fake wrapped. It is sent as
                // the direct answer to the request, without a token round before it, so the fault
                // shows in STISncIn at once.
                Bytes frame = sncfake::Wrap(B("abc"));
                frame[14] ^= 1;
                answer(frame);
            } else if (c.answer == "negative") {
                answer(B(sncfake::InitToken(1, 1, "p:CN=peer")));
            } else {
                answer(B(sncfake::InitToken(1, 1, "p:CN=peer")));
                // When the write fails, the token never reaches the gateway and there is no
                // message 203 to wait for.
                if (c.answer != "write-fails") {
                    ASSERT_TRUE(in(203).has_value()) << c.name;
                }
                if (c.answer == "-") {
                    // Here the empty reply comes within the receive that has just answered a token
                    // and is still waiting for a frame, so it is a fault. An empty reply to a
                    // receive on a finished context is merely a receive without data.
                    answer({});
                } else if (c.answer == "rc") {
                    answer({}, R"(, "appc_rc": 17, "vun_rc": 474)");
                } else if (c.answer == "close") {
                    gw_->command("close");
                }
            }
        } else if (c.answer != "write-fails") {
            ASSERT_TRUE(in(203).has_value()) << c.name;
            // The comparison at position 0 covers both cases whose name begins with rc, the plain
            // one and the one whose session end fails as well.
            if (c.answer.rfind("rc", 0) == 0) {
                answer({}, R"(, "appc_rc": 17, "vun_rc": 474)");
            } else if (c.answer == "close") {
                gw_->command("close");
            } else if (c.answer == "version") {
                // The token itself is good; only the version in the answer's header differs from
                // the one the conversation uses, and that alone must end it.
                answer(B(sncfake::AcceptToken(1, 1)), R"(, "fault": {"version": 5})");
            } else if (!c.answer.empty()) {
                answer(B(sncfake::AcceptToken(1, 1)));
            }
        }
        caller.join();
        EXPECT_EQ(result.load(), c.result) << c.name;
        // A handshake answer that does not come in time is named as such.
        if (c.answer.empty()) {
            EXPECT_EQ(vun_rc.load(), C_TIMEOUT_BLOCK) << c.name;
        }
        if (*c.line != 0) {
            EXPECT_NE(trace.Text().find(c.line), std::string::npos) << c.name << trace.Text();
        }
        // The failing step's own SNC error, not a later one's.
        if (c.answer == "fail-token-input") {
            EXPECT_NE(error.find("SNCERR_CONTEXT_EXPIRED"), std::string::npos) << error;
        }
        // A refusing answer releases with the thread's record kept only around the close: the session's end
        // that failed before it has the last word.
        if (c.answer == "rc-end-fails") {
            EXPECT_NE(error.find("SNCERR_CONTEXT_EXPIRED"), std::string::npos) << error;
        }
        // A handshake that failed released the conversation itself: no line of the wrap's or unwrap's caller.
        if (!c.errinfo) {
            EXPECT_EQ(trace.Text().find(c.acceptor ? "STISncIn failed" : "STISncOut failed"),
                      std::string::npos)
                << c.name << trace.Text();
        }
        // Where the gateway must be told, the message has up to 5 seconds to come; where it must
        // not be told, 300 milliseconds of silence are enough.
        auto dealloc = in(11, c.errinfo ? 5000 : 300);
        EXPECT_EQ(dealloc.has_value(), c.errinfo) << c.name;
        if (dealloc) {
            Bytes h = dealloc->bytes("hex");
            EXPECT_EQ(h[30], 0x11) << c.name;
            EXPECT_EQ(Be32(h.data() + 32), 6) << c.name;
            EXPECT_EQ(Be32(h.data() + 36), 766) << c.name;
        }
        // Every fault ends the conversation and its session.
        EXPECT_EQ(STISearchConv(id, 0, 0), nullptr) << c.name;
        EXPECT_EQ(sncfake::OpenSessions(), 0) << c.name;
        // The conversation has ended itself, as the search for its id has just shown, so the
        // fixture's list is emptied by hand and nothing is left there to release twice.
        open_.clear();
        gw_->command("forget");
    }
}

// A time-out of 0 (a poll) is none for the handshake: its answer is awaited
// with the connect time-out, the process's when the conversation's is 0.
TEST_F(SncConversation, HandshakeAnswerOutlastsATimeOutOfZero) {
    for (const char* which : {"receive time-out 0", "connect time-out 0 at the start"}) {
        restart({});
        unsigned char id[8];
        ASSERT_EQ(initSnc(Snc(1, 1, u"p:CN=srv"), id), CM_OK) << which;
        ASSERT_TRUE(in(1).has_value()) << which;
        // The first letter of the description selects the variant: the connect time-out is written
        // straight into the slot, while the receive time-out goes through the call meant for it.
        if (which[0] == 'c') {
            // As a process connect time-out of 0 at the slot's start leaves it.
            STISearchConv(id, 0, 0)->connect_timeout = 0;
        } else {
            VUN_CMTIMEOUT2(id, 0, nullptr);
        }
        std::atomic<int> result{-1};
        std::thread sender([&] {
            int n = 3, rts = 0;
            result = STSEND(id, reinterpret_cast<const unsigned char*>("abc"), &n, &rts, nullptr);
        });
        const bool sent = in(203).has_value();
        // The answer comes later than a poll would look.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // If a 0 were taken as a poll, the send would have given up during the pause before this
        // answer, and result would not be CM_OK.
        if (sent) answer(B(sncfake::AcceptToken(1, 1)));
        sender.join();
        EXPECT_TRUE(sent) << which;
        EXPECT_EQ(result.load(), CM_OK) << which;
        EXPECT_TRUE(in(8).has_value()) << which;
        releaseAll();
        gw_->command("forget");
    }
}

TEST_F(SncConversation, WrappedFrameThatDoesNotFitIsRefused) {
    // The fake adds overhead + 17 bytes to 32000. An overhead of 3000 makes 35017, too much for
    // the buffer. CPIC_SNC_SEND_ROOM - 32000 - 17 gives a frame of exactly that room, and for the
    // combined request 16 in place of 17 gives one byte more than its room.
    struct Case {
        bool combined;  // the combined request, whose 8-byte block follows the frame
        int overhead;   // a wrap of 32000 bytes gives 32000 + overhead + 17
        bool fits;
    } cases[] = {
        {false, 3000, false},  // no room behind the header
        {false, CPIC_SNC_SEND_ROOM - 32000 - 17, true},
        {true, CPIC_SNC_COMBINED_ROOM - 32000 - 17, true},
        {true, CPIC_SNC_COMBINED_ROOM - 32000 - 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.combined) + " " + std::to_string(c.overhead));
        const int overhead = c.overhead;
        sncfake::Options o;
        o.overhead = overhead;
        restart(o);
        unsigned char id[8];
        ASSERT_EQ(initSnc(Snc(1, 1, u"p:CN=srv"), id), CM_OK);
        // The send runs on this thread, so the answer to its token comes from a second one. The
        // peer answers the handshake and nothing else; the frame that follows needs no reply in
        // either form of the call.
        std::thread peer([&] {
            if (in(203).has_value()) {
                answer(B(sncfake::AcceptToken(1, 1)));
            }
        });
        std::string data(32000, 'x');
        int n = 32000, rts = 0, requested = 0, dr = -1, length = -1, status = -1;
        int result = c.combined
                         ? VUN_CMVSEND(id, reinterpret_cast<unsigned char*>(data.data()), &n, &requested, &dr,
                                       &length, &status, &rts, nullptr, 0)
                         : STSEND(id, reinterpret_cast<const unsigned char*>(data.data()), &n, &rts, nullptr);
        peer.join();
        if (!c.fits) {
            EXPECT_EQ(result, CM_PRODUCT_SPECIFIC_ERROR);
            auto dealloc = in(11);
            ASSERT_TRUE(dealloc.has_value());
            EXPECT_EQ(Be32(dealloc->bytes("hex").data() + 36), 766);
            // The refusal must come before anything is written: neither a plain nor a combined
            // data message may appear, only the message that ends the conversation.
            EXPECT_FALSE(in(c.combined ? 204 : 8, 300).has_value());
            open_.clear();
        } else {
            // The frame that just fits the buffer leaves whole.
            EXPECT_EQ(result, CM_OK);
            auto sent = in(c.combined ? 204 : 8);
            ASSERT_TRUE(sent.has_value());
            // One length fits both forms. The plain frame fills the room alone, and the combined
            // frame is 8 bytes shorter with its block making up the difference, so both messages
            // end at the same byte of the buffer.
            EXPECT_EQ(sent->num("len"), 80 + CPIC_SNC_SEND_ROOM);
        }
        releaseAll();
        gw_->command("forget");
    }
}

TEST_F(SncConversation, HandshakeTokenAtTheRoomAndOnePast) {
    // The token and its 8-byte block fill the room behind the header.
    for (int size : {CPIC_SNC_COMBINED_ROOM, CPIC_SNC_COMBINED_ROOM + 1}) {
        sncfake::Options o;
        o.first_token_size = size;
        restart(o);
        unsigned char id[8];
        ASSERT_EQ(initSnc(Snc(1, 1, u"p:CN=srv"), id), CM_OK);
        std::atomic<int> result{-1};
        std::thread sender([&] {
            int n = 3, rts = 0;
            result = STSEND(id, reinterpret_cast<const unsigned char*>("abc"), &n, &rts, nullptr);
        });
        // The token that is one byte too long must not leave, so half a second of waiting is
        // enough for it, while the one that fits has the full 5 seconds.
        auto token = in(203, size > CPIC_SNC_COMBINED_ROOM ? 500 : 5000);
        if (size == CPIC_SNC_COMBINED_ROOM) {
            ASSERT_TRUE(token.has_value());
            EXPECT_EQ(token->num("len"), 80 + size + 8);
            answer(B(sncfake::AcceptToken(1, 1)));
        }
        sender.join();
        if (size == CPIC_SNC_COMBINED_ROOM) {
            EXPECT_EQ(result.load(), CM_OK);
            EXPECT_TRUE(in(8).has_value());
        } else {
            EXPECT_FALSE(token.has_value());
            EXPECT_EQ(result.load(), CM_PRODUCT_SPECIFIC_ERROR);
            // A token that cannot be sent ends the conversation during the handshake, before the
            // caller's three bytes are wrapped at all.
            EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
        }
        releaseAll();
        gw_->command("forget");
    }
}

// The fake's own calls, and the last tokens cut to their smallest lengths.
const CPIC_SNC_FUNCS* fake_funcs = nullptr;
// While *done is 0 the output is a handshake token and not wrapped data. Its length alone is set
// to 0; wrapped data pass unchanged, so the message sent after the handshake stays intact.
int EmptyFirstToken(SNC_HDL session, const void* data, int length, unsigned char* done, void** out,
                    int* out_length) {
    int rc = fake_funcs->ProcessOutput(session, data, length, done, out, out_length);
    if (rc == 0 && *done == 0) *out_length = 0;
    return rc;
}
// Shortens a back token to its first byte. A length of 0 is left alone, because it means that
// there is no token to answer, and a made-up one would add a message that the handshake does not
// have.
int OneByteBackToken(SNC_HDL session, const void* frame, int length, void** data, int* data_length,
                     void** token, int* token_length) {
    int rc = fake_funcs->ProcessInput(session, frame, length, data, data_length, token, token_length);
    if (rc == 0 && *token_length > 1) *token_length = 1;
    return rc;
}

// A handshake token of no bytes still leaves (the initiator's first), and
// back tokens of one byte leave too (the initiator's second, the acceptor's).
TEST_F(SncConversation, HandshakeTokensAtTheirSmallestLengths) {
    sncfake::Options two_rounds;
    two_rounds.rounds = 2;
    sncfake::Install(two_rounds);
    static CPIC_SNC_FUNCS cut;
    // fake_funcs has to hold the table installed just before, as both replacements call through
    // it. The same table is put back at the end of the test.
    fake_funcs = ReplaceSncCalls(&cut, [](CPIC_SNC_FUNCS* t) {
        t->ProcessOutput = EmptyFirstToken;
        t->ProcessInput = OneByteBackToken;
    });
    unsigned char cid[8];
    ASSERT_EQ(initSnc(Snc(1, 1, u"p:CN=srv"), cid), CM_OK);
    ASSERT_TRUE(in(1).has_value());
    std::atomic<int> result{-1};
    std::thread sender([&] {
        int n = 3, rts = 0;
        result = STSEND(cid, reinterpret_cast<const unsigned char*>("abc"), &n, &rts, nullptr);
    });
    auto empty = in(203);
    ASSERT_TRUE(empty.has_value());
    const Bytes e = empty->bytes("hex");
    // 80 bytes of header, no token and 8 bytes of block, which must say 0 and still name 34048. An
    // engine that took a length of 0 for nothing to send would leave the partner waiting.
    ASSERT_EQ(e.size(), 88u);
    EXPECT_EQ(Be32(e.data() + 80), 0);
    EXPECT_EQ(Be32(e.data() + 84), 34048);
    answer(B(sncfake::AcceptToken(1, 2)));
    auto second = in(203);
    ASSERT_TRUE(second.has_value());
    const Bytes t = second->bytes("hex");
    EXPECT_EQ(t.size(), 89u);
    // The block begins at byte 81, behind the single byte of the token, and is read only if the
    // size is right. The check does not leave the function, so the exchange with the waiting
    // sender goes on.
    if (t.size() == 89u) {
        EXPECT_EQ(Be32(t.data() + 81), 1);
    }
    answer(B(sncfake::AcceptToken(2, 2)));
    EXPECT_TRUE(in(8).has_value());
    sender.join();
    EXPECT_EQ(result.load(), CM_OK);

    unsigned char sid[8];
    ASSERT_EQ(initSnc(Snc(1, 2, u"p:CN=any"), sid), CM_OK);
    ASSERT_TRUE(in(1).has_value());
    Bytes got;
    std::thread receiver([&] {
        unsigned char buffer[100];
        int requested = 100, data_received = 0, length = 0, status = 0, r = 0;
        result = STRCV(sid, buffer, &requested, &data_received, &length, &status, &r, nullptr);
        got.assign(buffer, buffer + length);
    });
    ASSERT_TRUE(in(9).has_value());
    // The token says that it is the first of one, so the acceptor is done after a single answer,
    // although the fake was installed with two rounds for its own initiators.
    answer(B(sncfake::InitToken(1, 1, "p:CN=peer")));
    auto one = in(203);
    ASSERT_TRUE(one.has_value());
    const Bytes o = one->bytes("hex");
    ASSERT_EQ(o.size(), 89u);
    // The byte sent must be the first of the fake's real answer, which shows that the start of the
    // token was kept and only its length cut.
    EXPECT_EQ(o[80], sncfake::AcceptToken(1, 1)[0]);
    EXPECT_EQ(Be32(o.data() + 81), 1);
    answer(sncfake::Wrap(B("after one byte")), R"(, "status_received": 1)");
    receiver.join();
    EXPECT_EQ(result.load(), CM_OK);
    EXPECT_EQ(std::string(got.begin(), got.end()), "after one byte");
    CpicSetSncFuncs(fake_funcs);
}

// An unwrap that gives more than the frame held, as a faulty security
// library might.
std::vector<unsigned char> inflated;
// Replaces the result only where there are data and no back token, so the token round before it
// runs normally. The data point into a vector outside the function, which stays valid after the
// return.
int InflatedData(SNC_HDL session, const void* frame, int length, void** data, int* data_length, void** token,
                 int* token_length) {
    int rc = fake_funcs->ProcessInput(session, frame, length, data, data_length, token, token_length);
    if (rc == 0 && *token_length == 0 && *data_length > 0) {
        *data = inflated.data();
        *data_length = int(inflated.size());
    }
    return rc;
}

// Unwrapped data go where the frame lay, behind the header: what fits that
// room is handed out in pieces; one byte more ends the conversation with 766
// told to the gateway.
TEST_F(SncConversation, UnwrappedDataFitTheRoomBehindTheHeader) {
    static CPIC_SNC_FUNCS big;
    fake_funcs = ReplaceSncCalls(&big, [](CPIC_SNC_FUNCS* t) { t->ProcessInput = InflatedData; });
    for (int size : {CPIC_SNC_SEND_ROOM, CPIC_SNC_SEND_ROOM + 1}) {
        SCOPED_TRACE(size);
        // Every byte but the last is the same filler. The different last byte proves later that
        // the end of the data arrived as well, not just the right count.
        inflated.assign(size_t(size), 0x5A);
        inflated.back() = 0x42;
        unsigned char id[8];
        ASSERT_EQ(initSnc(Snc(1, 2, u"p:CN=any"), id), CM_OK);
        ASSERT_TRUE(in(1).has_value());
        std::atomic<int> result{-1}, vun_rc{-1};
        int length = 0, data_received = 0;
        std::thread receiver([&] {
            unsigned char buffer[100];
            int requested = 100, status = 0, r = 0;
            result = STRCV(id, buffer, &requested, &data_received, &length, &status, &r, nullptr);
            vun_rc = VunRc();
        });
        ASSERT_TRUE(in(9).has_value());
        answer(B(sncfake::InitToken(1, 1, "p:CN=peer")));
        ASSERT_TRUE(in(203).has_value());
        answer(sncfake::Wrap(B("abc")));
        receiver.join();
        if (size == CPIC_SNC_SEND_ROOM) {
            EXPECT_EQ(result.load(), CM_OK);
            EXPECT_EQ(length, 100);
            EXPECT_EQ(data_received, CM_INCOMPLETE_DATA_RECEIVED);
            CONV_PROTO* slot = STISearchConv(id, 0, 0);
            ASSERT_NE(slot, nullptr);
            // The caller took 100 bytes and the rest stays in the slot. offset plus the remaining
            // count, less one, is the place of the last byte, which must be the 0x42 set above, so
            // the whole result lies in local_data.
            EXPECT_EQ(slot->bytes_to_read, size - 100);
            EXPECT_EQ(slot->local_data[slot->offset + unsigned(slot->bytes_to_read) - 1], 0x42);
            releaseAll();
        } else {
            EXPECT_EQ(result.load(), CM_PRODUCT_SPECIFIC_ERROR);
            EXPECT_EQ(vun_rc.load(), C_SNC_ERROR);
            auto dealloc = in(11);
            ASSERT_TRUE(dealloc.has_value());
            Bytes h = dealloc->bytes("hex");
            EXPECT_EQ(Be32(h.data() + 32), 6);
            // The gateway is told 766 at byte 36 and 6 at byte 32, the same pair as for the other
            // faults of the SNC layer. The caller sees C_SNC_ERROR on its own thread.
            EXPECT_EQ(Be32(h.data() + 36), 766);
            EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
            open_.clear();
        }
        gw_->command("forget");
    }
    CpicSetSncFuncs(fake_funcs);
}

TEST_F(SncRelay, DataBothWaysTravelOnlyWrapped) {
    // The gateway's records may already hold messages from before this conversation. Their number
    // is kept so that they can be cut off before the counting.
    const size_t seen = gw_->records(R"("kind": "appc")").size();
    registerServer(u"SNC_ECHO");
    unsigned char cid[8];
    ASSERT_EQ(initSnc(Snc(1, 1, u"p:CN=echo", 0, u"p:CN=client"), cid, u"SNC_ECHO"), CM_OK);
    unsigned char sid[8];
    ASSERT_EQ(accept(sid), CM_OK);
    std::atomic<int> turns{0};
    std::atomic<int> server_end{-1};
    std::thread server([&] { server_end = EchoServer(sid, &turns); });
    std::mt19937 random(4);
    std::vector<Bytes> sent;
    for (int size : {1, 100, 31000, 32000}) {
        Bytes data(size_t(size), 0);
        for (auto& b : data) b = static_cast<unsigned char>(random());
        // A marker that would show in any record carrying plain data.
        if (size >= 16) std::memcpy(data.data(), "PLAIN-MARKER-123", 16);
        ASSERT_EQ(Send(cid, data), CM_OK) << size;
        Bytes echo;
        ASSERT_EQ(ReceiveTurn(cid, &echo), CM_OK) << size;
        EXPECT_EQ(echo, data) << size;
        sent.push_back(data);
    }
    // The partner's name as the acceptor's session authenticated it.
    CONV_PROTO* server_slot = STISearchConv(sid, 0, 0);
    ASSERT_NE(server_slot, nullptr);
    EXPECT_EQ(server_slot->snc_active, 1);
    EXPECT_EQ(STDEAL(cid, nullptr), CM_OK);
    open_.clear();
    server.join();
    // The server ends with the normal code because the client releases the conversation itself,
    // after four turns, one for each size.
    EXPECT_EQ(server_end.load(), CM_DEALLOCATED_NORMAL);
    EXPECT_EQ(turns.load(), 4);
    // Two rounds of tokens, then wrapped data only.
    std::vector<vuntest::Json> records = gw_->records(R"("kind": "appc")");
    records.erase(records.begin(), records.begin() + long(seen));
    int tokens = 0;
    for (const auto& rec : records)
        tokens += rec.str("dir") == "in" && rec.num("function") == 203 && rec.num("info2") == 0x28;
    // Two rounds with a message from each side make 4. Only messages arriving at the gateway are
    // counted, since a relayed message also goes out again and would be counted twice.
    EXPECT_EQ(tokens, 4);
    // Data travel only inside frames of the mechanism (the fake's frames are
    // readable, so the marker is looked for outside them).
    const std::string marker = vuntest::hexOf("PLAIN-MARKER-123", 16);
    const std::string frame = vuntest::hexOf("FAKE-", 5);
    int carried = 0;
    for (const auto& rec : records) {
        const std::string data = rec.str("data_hex");
        if (rec.str("dir") != "in" || data.empty()) continue;
        // Position 0 is checked, so the mechanism's frame must begin right at the start of the
        // data. Tokens and wrapped data both pass here; what carries the marker must further down
        // be a wrapped frame.
        EXPECT_EQ(data.rfind(frame, 0), 0u) << rec.raw();
        if (data.find(marker) == std::string::npos) continue;
        ++carried;
        EXPECT_EQ(data.rfind(vuntest::hexOf("FAKE-WRAP", 9), 0), 0u) << rec.raw();
    }
    EXPECT_EQ(carried, 6);  // three sizes with the marker, each way
    // Both sessions ended.
    EXPECT_EQ(sncfake::Count("SessionDone"), 2);
    EXPECT_EQ(sncfake::OpenSessions(), 0);
}

TEST_F(SncRelay, HeldDataAndCombinedSendSurviveTheHandshake) {
    for (int way = 0; way < 2; ++way) {
        cpic_snc_initialized = 0;
        sncfake::Install(options());
        const VUN_UTF16* tp = way == 0 ? u"SNC_HELD" : u"SNC_VSEND";
        registerServer(tp);
        unsigned char cid[8];
        ASSERT_EQ(initSnc(Snc(1, 1, u"p:CN=echo"), cid, tp), CM_OK);
        unsigned char sid[8];
        ASSERT_EQ(accept(sid), CM_OK);
        std::atomic<int> turns{0};
        std::thread server([&] { EchoServer(sid, &turns); });
        Bytes data(3000);
        // The values repeat every 256 bytes and are shifted by one between the two ways, so data
        // moved to the wrong place or left over from the first way would not compare equal.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + way);
        Bytes echo;
        CONV_PROTO* client = STISearchConv(cid, 0, 0);
        CpicTraceFile trace(0);
        client->trace_file = trace.stream();
        client->trace_level = 2;
        if (way == 0) {
            // Held by the send, then wrapped from the slot's buffer with the receive.
            STISearchConv(cid, 0, 0)->buffer_state = CPIC_BUFFER_EMPTY;
            // The send returns with the data merely held, so the handshake has not taken place
            // yet. The receive that follows must set the context up first and then wrap what was
            // held.
            ASSERT_EQ(Send(cid, data), CM_OK);
            ASSERT_EQ(ReceiveTurn(cid, &echo), CM_OK);
        } else {
            Bytes buffer(32000);
            std::memcpy(buffer.data(), data.data(), data.size());
            int n = int(data.size()), requested = 32000, dr = 0, length = 0, status = 0, rts = 0, rc = 0;
            ASSERT_EQ(VUN_CMVSEND(cid, buffer.data(), &n, &requested, &dr, &length, &status, &rts, &rc, 0x08),
                      CM_OK);
            echo.assign(buffer.begin(), buffer.begin() + length);
            // The combined call may return before the turn to send has come back. The echo is then
            // fetched with further receives before it is compared.
            if (status != CM_SEND_RECEIVED) {
                ASSERT_EQ(ReceiveTurn(cid, &echo), CM_OK);
            }
        }
        EXPECT_EQ(echo, data) << way;
        client->trace_level = 0;
        client->trace_file = nullptr;
        const std::string text = trace.Text();
        // In both ways the data lie in the buffer that the handshake also uses, so they are copied
        // away before the token is written and put back before they are wrapped. A plain send of
        // the caller's own buffer traces no such copy.
        const size_t saved = text.find("STISncOut: save data 3000\n");
        EXPECT_NE(saved, std::string::npos) << way << text;
        EXPECT_NE(text.find("STISncOut: restore data 3000\n", saved), std::string::npos) << way << text;
        EXPECT_EQ(STDEAL(cid, nullptr), CM_OK);
        open_.clear();
        server.join();
        // The registrations of this turn are ended before the next one registers under another
        // name.
        for (int h : handles_) VUN_CMUNREGTP3(h, nullptr);
        handles_.clear();
    }
}

TEST_F(SncRelay, HeldHandshakeStallsNoOtherConversation) {
    registerServer(u"SNC_BUSY");
    unsigned char cid[8];
    ASSERT_EQ(initSnc(Snc(1, 1, u"p:CN=echo"), cid, u"SNC_BUSY"), CM_OK);
    unsigned char sid[8];
    ASSERT_EQ(accept(sid), CM_OK);
    std::atomic<int> turns{0};
    std::thread server([&] { EchoServer(sid, &turns); });
    // One complete turn first, so that this conversation's context already stands when the other
    // one is held. The turns in the loop then need wrapping and unwrapping but no handshake.
    Bytes first(10, 1), echo;
    ASSERT_EQ(Send(cid, first), CM_OK);
    ASSERT_EQ(ReceiveTurn(cid, &echo), CM_OK);

    // Another conversation's handshake waits inside the SNC layer.
    sncfake::Hold(u"p:CN=held");
    unsigned char hid[8];
    ASSERT_EQ(initSnc(Snc(1, 1, u"p:CN=held"), hid, u"SNC_NOBODY"), CM_OK);
    // Nothing will answer this conversation, so its own wait is limited to 200 milliseconds. This
    // is what lets the held thread finish once it is released.
    VUN_CMTIMEOUT2(hid, 200, nullptr);
    std::atomic<int> held_result{-1};
    std::thread held([&] {
        int n = 3, rts = 0;
        held_result = STSEND(hid, reinterpret_cast<const unsigned char*>("abc"), &n, &rts, nullptr);
    });
    // The loop proves something only if the other thread is really inside the SNC layer, so the
    // test waits for that before it starts.
    ASSERT_TRUE(sncfake::WaitHeld(5000));
    // If the engine kept a lock across the calls into the SNC layer, the first of these turns
    // would block, because the held thread is not released until all 100 are done.
    for (int i = 0; i < 100; ++i) {
        Bytes data(64, static_cast<unsigned char>(i)), back;
        ASSERT_EQ(Send(cid, data), CM_OK) << i;
        ASSERT_EQ(ReceiveTurn(cid, &back), CM_OK) << i;
        ASSERT_EQ(back, data) << i;
    }
    sncfake::Release();
    held.join();
    // Nobody answers the held conversation's token: its bound ends it.
    EXPECT_EQ(held_result.load(), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(STDEAL(cid, nullptr), CM_OK);
    open_.clear();
    server.join();
}

}  // namespace
