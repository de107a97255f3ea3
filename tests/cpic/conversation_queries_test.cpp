// Queries of conversations, the argument list and the gateway, and the
// process settings, against the Python test gateway.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "cpic/conversation.h"
#include "cpic/conversation_fixture.h"
#include "cpic/cpic_fixture.h"
#include "cpic/cpic_internal.h"
#include "process/errinfo.h"
#include "support/trace_file.h"

namespace {

using convtest::VunRc;
using cpictest::U16;
using cpictest::U8;

// Runs first in this program: nothing has started the slot table yet.
TEST(QueriesBeforeStart, CountersAndArgumentList) {
    // The three variables start at 0 so that the -1 checks prove the call wrote each output.
    // Before the slot table is started the query still returns 0 and reports -1 for all three
    // counters.
    int c = 0, p = 0, m = 0;
    EXPECT_EQ(VUN_CMGETCONVINFO(&c, &p, &m), 0);
    EXPECT_EQ(c, -1);
    EXPECT_EQ(p, -1);
    EXPECT_EQ(m, -1);
    // Every output of the counter query may be null, and passing none is still a successful call.
    EXPECT_EQ(VUN_CMGETCONVINFO(nullptr, nullptr, nullptr), 0);

    const VUN_UTF16* text = nullptr;
    int rc = 0;
    // The trace is opened at level 2 before the first refused call and stays open for the whole
    // test. Text() is therefore cumulative, and the later searches only show that a line was
    // written at some point before them.
    cpictest::CpicTraceFile trace(2);
    EXPECT_EQ(VUN_CMGWHOST(&text, &rc), 19);
    EXPECT_EQ(VunRc(), 486);
    EXPECT_NE(trace.Text().find("no VUN_CMACCP executed before"), std::string::npos) << trace.Text();
    EXPECT_NE(trace.Text().find("*************** VUN_CMGWHOST ***************\n"), std::string::npos);
    // No argument list has been handed over yet at this point, but the missing output gives 769
    // and not the 486 of the call above. The argument check thus comes before the check for a
    // list.
    EXPECT_EQ(VUN_CMGWHOST(nullptr, &rc), 19);
    EXPECT_EQ(VunRc(), 769);
    // The texts and lists are static because the queries hand back the caller's own pointers, as
    // the comparisons of text with host and serv show. They have to stay valid for as long as the
    // list is in use, which is not tied to this function's scope.
    static VUN_UTF16 prog[] = u"prog";
    static VUN_UTF16 host[] = u"gwhost";
    static VUN_UTF16 empty[] = u"";
    static VUN_UTF16* no_prog[] = {empty, host, nullptr};
    // VUN_CMACCP accepts an incomplete list with 0, and the gap shows only when a query needs an
    // entry. The code then tells which entry ended the list: 487 for the program at index 0, 488
    // for the host at index 1, 489 for the service at index 2.
    ASSERT_EQ(VUN_CMACCP(no_prog), 0);
    EXPECT_EQ(VUN_CMGWHOST(&text, &rc), 20);
    EXPECT_EQ(VunRc(), 487);
    static VUN_UTF16* only_prog[] = {prog, nullptr};
    ASSERT_EQ(VUN_CMACCP(only_prog), 0);
    EXPECT_EQ(VUN_CMGWHOST(&text, &rc), 20);
    EXPECT_EQ(VunRc(), 488);
    // The list ends at its first null entry: what follows it is not read.
    static VUN_UTF16 serv_after_end[] = u"vungw01";
    static VUN_UTF16* ended[] = {prog, nullptr, serv_after_end, nullptr};
    ASSERT_EQ(VUN_CMACCP(ended), 0);
    EXPECT_EQ(VUN_CMGWSERV(&text, &rc), 20);
    EXPECT_EQ(VunRc(), 488);
    static VUN_UTF16* prog_host[] = {prog, host, empty, nullptr};
    // An empty service does not harm the host query, which succeeds with the same list that makes
    // the service query fail with 489. Each query judges only the entries up to the one it
    // returns.
    ASSERT_EQ(VUN_CMACCP(prog_host), 0);
    EXPECT_EQ(VUN_CMGWHOST(&text, &rc), 0);
    // This compares addresses, not characters: the query must return the entry itself and not a
    // copy of it.
    EXPECT_EQ(text, host);
    EXPECT_EQ(VUN_CMGWSERV(&text, &rc), 20);
    EXPECT_EQ(VunRc(), 489);
    // A list that ends after the host has no service either.
    static VUN_UTF16* host_last[] = {prog, host, nullptr};
    ASSERT_EQ(VUN_CMACCP(host_last), 0);
    EXPECT_EQ(VUN_CMGWSERV(&text, &rc), 20);
    EXPECT_EQ(VunRc(), 489);
    static VUN_UTF16 serv[] = u"vungw00";
    // The list ends at its first empty entry: a service behind an empty host is not there.
    static VUN_UTF16* empty_host[] = {prog, empty, serv, nullptr};
    ASSERT_EQ(VUN_CMACCP(empty_host), 0);
    EXPECT_EQ(VUN_CMGWSERV(&text, &rc), 20);
    EXPECT_EQ(VunRc(), 488);
    static VUN_UTF16* whole[] = {prog, host, serv, nullptr};
    ASSERT_EQ(VUN_CMACCP(whole), 0);
    EXPECT_EQ(VUN_CMGWSERV(&text, &rc), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, serv);
    EXPECT_NE(trace.Text().find("VUN_CMGWSERV: ok\n"), std::string::npos) << trace.Text();
    EXPECT_EQ(VUN_CMGWSERV(nullptr, &rc), 19);
    EXPECT_NE(U8(ErrGetFld(ERR_FLD_ERROR)).find("parameter=gwserv / value=<NULL>"), std::string::npos);
}

// The gateway query sets the CPI-C trace up as the first call of a process:
// CPIC_TRACE opens the file with its missing-argument text in it; without
// the variable the set-up is over, and a later one asking for a level opens
// nothing.
TEST(QueriesTraceSetUp, GatewayQueryAsFirstCall) {
    // The cast gives both list entries the type const char*. A bare nullptr beside a string
    // literal would leave the loop's list without a common element type, and it would not compile.
    for (const char* level : {"2", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(level != nullptr ? level : "unset");
        cpictest::TempDir dir;
        auto run = cpictest::RunScenario({"stinfo_trace"},
                                         {{"CPIC_TRACE", level}, {"CPIC_TRACE_DIR", dir.path().c_str()}});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run["result"], "19");
        EXPECT_EQ(run["vunrc"], "769");
        EXPECT_EQ(run["init_trace"], "0");
        if (level == nullptr) {
            // Without the variable no stream exists and the level is 1, so there is no file to
            // read and the loop goes on before the file checks.
            EXPECT_EQ(run["stream"], "none");
            EXPECT_EQ(run["cpic_tl"], "1");
            continue;
        }
        EXPECT_EQ(run["stream"], "file");
        EXPECT_EQ(run["cpic_tl"], "2");
        // The file name ends in the process id of the scenario run, which the scenario reports
        // itself. The directory is the temporary one passed in CPIC_TRACE_DIR, so each pass of the
        // loop reads a file of its own.
        const std::string text = cpictest::Slurp(dir.file("CPICTRC" + run["pid"]));
        EXPECT_NE(text.find("opened by VUN_STINFO (version="), std::string::npos) << text;
        EXPECT_NE(text.find("illegal parameter value ( function=VUN_STINFO /"), std::string::npos) << text;
        EXPECT_NE(text.find("parameter=gwhost / value=<NULL> )"), std::string::npos) << text;
        // The banner must be absent because a call with a missing argument ends before it gets to
        // write one.
        EXPECT_EQ(text.find("*************** VUN_STINFO"), std::string::npos) << text;
    }
}

class Queries : public convtest::ConversationTest {
protected:
    // Opens a conversation to the test gateway without a destination name, which is why a query
    // for the destination of such a conversation returns 20. ASSERT_EQ leaves by a plain return,
    // so the function has to be void, and a failure ends open() but not the test that called it.
    void open(unsigned char* id) {
        ASSERT_EQ(init(nullptr, u"LU", u"TP", 'I', nullptr, u"127.0.0.1", nullptr, id), 0);
    }
};

TEST_F(Queries, HandlesOfAnOpenConversation) {
    unsigned char id[8];
    open(id);
    // The tests use the slot itself, both to compare a query's answer with the stored field and to
    // put the conversation into states that the interface does not offer, such as a missing
    // connection.
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    int hdl = -5, sock = -5, rc = 0;
    FILE* stream = std::tmpfile();
    ASSERT_EQ(VUN_CMSETCONVTRACE(id, 2, stream, &rc), 0);
    ASSERT_EQ(VUN_CMNIHANDLE(id, &hdl, &rc), 0);
    EXPECT_EQ(hdl, slot->io_hdl);
    // VUN_CMNIHANDLE gives the NI handle stored in the slot, while VUN_CMHANDLE gives the socket
    // descriptor behind it. The second is proved from the system's side: the descriptor must be a
    // socket, and its peer port must be the test gateway's.
    ASSERT_EQ(VUN_CMHANDLE(id, &sock, &rc), 0);
    struct stat st {};
    ASSERT_EQ(fstat(sock, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ASSERT_EQ(getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(ntohs(peer.sin_port), gw_->tcp4Port());

    EXPECT_EQ(VUN_CMNIHANDLE(id, nullptr, &rc), 19);
    // The refused call before this left error information behind. It is cleared so that the
    // VunRc() of 0 further down proves that a missing connection sets none.
    ErrClear();
    // The real handle is kept aside and put back before releaseAll(), so that the release works on
    // the connection that was opened and not on -1 or 30000.
    NI_HDL io = slot->io_hdl;
    slot->io_hdl = -1;
    EXPECT_EQ(VUN_CMNIHANDLE(id, &hdl, &rc), 20);
    EXPECT_EQ(VunRc(), 0);
    EXPECT_EQ(VUN_CMHANDLE(id, &sock, &rc), 20);
    EXPECT_EQ(rc, 20);
    // A handle NI does not know has no socket.
    slot->io_hdl = 30000;
    EXPECT_EQ(VUN_CMHANDLE(id, &sock, &rc), 20);
    slot->io_hdl = io;
    releaseAll();
    // The stream belongs to the test. It is read while still open and closed only after the
    // release, because until then the conversation can still write its trace to it.
    const std::string lines = vuntest::StreamText(stream);
    std::fclose(stream);
    // A conversation id is eight bytes without a terminating zero, so the length must be given.
    const std::string shown(reinterpret_cast<char*>(id), 8);
    for (const std::string& fn : std::initializer_list<std::string>{"VUN_CMNIHANDLE", "VUN_CMHANDLE"})
        for (const std::string& line : {"*************** " + fn + " ***************\n",
                                        fn + ": conversation_ID: " + shown + "\n", fn + ": ok\n"})
            EXPECT_NE(lines.find(line), std::string::npos) << line << lines;

    const unsigned char unknown[8] = {'N', 'O', 'S', 'U', 'C', 'H', 'I', 'D'};
    // The return code and 769 are the same at both levels. Only the error text depends on the
    // level: it is written at 2 and not at 1.
    for (int level : {1, 2}) {
        cpictest::CpicTraceFile trace(level);
        EXPECT_EQ(VUN_CMNIHANDLE(unknown, &hdl, &rc), 19);
        EXPECT_EQ(VunRc(), 769);
        EXPECT_EQ(trace.Text().find("conversation_ID / value=NOSUCHID") != std::string::npos, level == 2)
            << trace.Text();
    }
    // The handle queries have the lookup report its own error first; the
    // information query does not.
    for (const char* fn : {"VUN_CMHANDLE", "VUN_CMNIHANDLE", "VUN_CMCONVINFO"}) {
        SCOPED_TRACE(fn);
        cpictest::CpicTraceFile trace(2);
        VUN_UTF16* text = nullptr;
        const std::string name(fn);
        EXPECT_EQ(name == "VUN_CMHANDLE"     ? VUN_CMHANDLE(unknown, &sock, &rc)
                  : name == "VUN_CMNIHANDLE" ? VUN_CMNIHANDLE(unknown, &hdl, &rc)
                                             : VUN_CMCONVINFO(unknown, 1, &text, nullptr, &rc),
                  19);
        EXPECT_EQ(VunRc(), 769);
        const std::string lines = trace.Text();
        EXPECT_NE(lines.find("conversation_ID / value=NOSUCHID"), std::string::npos) << lines;
        // The comparison works in both directions: the lookup's own message must be present for
        // the two handle queries and absent for VUN_CMCONVINFO.
        EXPECT_EQ(lines.find("no conversation found with id NOSUCHID") != std::string::npos,
                  name != "VUN_CMCONVINFO")
            << lines;
    }
}

// Every road of the one-slot queries writes its lines, and only those, in
// this order on the conversation's trace ("<id>" stands for the id).
TEST_F(Queries, LinesOfEveryRoadInOrder) {
    unsigned char id[8];
    open(id);
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    const NI_HDL io = slot->io_hdl;
    // The lookup finds the conversation as the thread's current one.
    const std::string lookup = "STISearchConv: found conv without search";
    const std::string banner_h = "*************** VUN_CMHANDLE ***************";
    const std::string banner_n = "*************** VUN_CMNIHANDLE ***************";
    const std::string banner_c = "*************** VUN_CMCONVINFO ***************";
    // One row is one path through a query: the handle the slot holds during the call, the call,
    // its return code and the full list of lines it writes. The calls are lambdas without
    // captures, since only those convert to a plain function pointer, so each declares its own
    // outputs.
    struct Road {
        const char* name;
        NI_HDL hdl;  // io_hdl for the call
        int (*call)(const unsigned char*);
        int rc;
        std::vector<std::string> lines;
    } roads[] = {
        {"handle_ok",
         io,
         [](const unsigned char* c) {
             int s = 0, r = 0;
             return VUN_CMHANDLE(c, &s, &r);
         },
         0,
         {lookup, banner_h, "VUN_CMHANDLE: conversation_ID: <id>", "VUN_CMHANDLE: ok"}},
        {"nihandle_ok",
         io,
         [](const unsigned char* c) {
             int h = 0, r = 0;
             return VUN_CMNIHANDLE(c, &h, &r);
         },
         0,
         {lookup, banner_n, "VUN_CMNIHANDLE: conversation_ID: <id>", "VUN_CMNIHANDLE: ok"}},
        {"handle_null_output",
         io,
         [](const unsigned char* c) {
             // Only the lookup line is expected here. The conversation is searched for before the
             // output is checked, and the banner comes after that check.
             int r = 0;
             return VUN_CMHANDLE(c, nullptr, &r);
         },
         19,
         {lookup}},
        {"nihandle_no_connection",
         -1,
         [](const unsigned char* c) {
             int h = 0, r = 0;
             return VUN_CMNIHANDLE(c, &h, &r);
         },
         20,
         {lookup, banner_n, "VUN_CMNIHANDLE: conversation_ID: <id>",
          "*** ERROR => VUN_CMNIHANDLE: no connection to gateway"}},
        {"handle_no_connection",
         -1,
         [](const unsigned char* c) {
             int s = 0, r = 0;
             return VUN_CMHANDLE(c, &s, &r);
         },
         20,
         {lookup, banner_h, "VUN_CMHANDLE: conversation_ID: <id>",
          "*** ERROR => VUN_CMHANDLE: no connection to gateway"}},
        {"handle_no_socket",
         30000,
         [](const unsigned char* c) {
             // Handle 30000 gets past the test for a missing connection and fails later, when the
             // socket is asked for. The return code is 20 as with -1, but no error line follows
             // the id line.
             int s = 0, r = 0;
             return VUN_CMHANDLE(c, &s, &r);
         },
         20,
         {lookup, banner_h, "VUN_CMHANDLE: conversation_ID: <id>"}},
        {"convinfo_host",
         io,
         [](const unsigned char* c) {
             // The text is allocated for the caller, who has to release it with free().
             VUN_UTF16* t = nullptr;
             int r = VUN_CMCONVINFO(c, 1, &t, nullptr, nullptr);
             std::free(t);
             return r;
         },
         0,
         {lookup, banner_c, "VUN_CMCONVINFO: conversation_ID: <id>"}},
        {"convinfo_type",
         io,
         [](const unsigned char* c) { return VUN_CMCONVINFO(c, 5, nullptr, nullptr, nullptr); },
         19,
         {lookup, banner_c, "VUN_CMCONVINFO: conversation_ID: <id>"}},
        {"convinfo_no_destination",
         io,
         [](const unsigned char* c) {
             VUN_UTF16* t = nullptr;
             return VUN_CMCONVINFO(c, 3, &t, nullptr, nullptr);
         },
         20,
         {lookup, banner_c, "VUN_CMCONVINFO: conversation_ID: <id>"}},
    };
    const std::string shown(reinterpret_cast<char*>(id), 8);
    FILE* stream = std::tmpfile();
    int rc = 0;
    ASSERT_EQ(VUN_CMSETCONVTRACE(id, 2, stream, &rc), 0);
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        // All roads write to the same stream, so its length before the call marks where this
        // road's lines begin.
        const size_t before = vuntest::StreamText(stream).size();
        // Each road gets a fresh CPI-C trace at level 2, so that the final check for an empty text
        // speaks for this road alone.
        cpictest::CpicTraceFile cpic_trace(2);
        slot->io_hdl = road.hdl;
        EXPECT_EQ(road.call(id), road.rc);
        // The real handle goes back right after the call. The check before it is an EXPECT, which
        // does not leave the function on failure, so this line is reached in either case.
        slot->io_hdl = io;
        std::vector<std::string> got;
        for (std::string line : cpictest::Lines(vuntest::StreamText(stream).substr(before))) {
            // Removes the thread prefix, whose content changes from run to run: "[Thr 1]
            // VUN_CMHANDLE: ok" has its "] " at index 6, so eight characters are erased and
            // "VUN_CMHANDLE: ok" remains.
            if (line.rfind("[Thr ", 0) == 0) line.erase(0, line.find("] ") + 2);
            if (line.empty() || vuntest::IsTimeStampLine(line)) continue;
            // A line without the source position is kept whole, because find() then returns npos
            // and substr() takes everything.
            got.push_back(line.substr(0, line.find(" [kemocpic")));  // no source line numbers
        }
        std::vector<std::string> want;
        for (std::string line : road.lines) {
            // The placeholder's four characters give way to the eight of the real id, which is
            // known only once the conversation is open. One replacement per line is enough, as no
            // expected line holds two placeholders.
            if (size_t at = line.find("<id>"); at != std::string::npos) line.replace(at, 4, shown);
            want.push_back(line);
        }
        // Comparing whole lists makes a missing line, an extra line and a changed order all fail.
        EXPECT_EQ(got, want);
        // Nothing of a found conversation's road goes to the CPI-C trace.
        EXPECT_EQ(cpic_trace.Text(), "");
    }
    releaseAll();
    std::fclose(stream);
    // Without a conversation the roads write the error texts on the CPI-C
    // trace: the lookup's own first where it is asked for, then the query's.
    const unsigned char unknown[8] = {'N', 'O', 'S', 'U', 'C', 'H', 'I', 'D'};
    // The errors are the first lines of the error texts expected on the CPI-C trace, in order. An
    // empty list means that a null id is refused with 19 without any such line, unlike an id that
    // is given but unknown.
    struct Missing {
        const char* name;
        int (*call)(const unsigned char*);
        const unsigned char* id;
        std::vector<std::string> errors;
    } missing[] = {
        {"handle",
         [](const unsigned char* c) {
             int s = 0;
             return VUN_CMHANDLE(c, &s, nullptr);
         },
         unknown,
         {"no conversation found with id NOSUCHID", "illegal parameter value ( function=VUN_CMHANDLE /"}},
        {"nihandle",
         [](const unsigned char* c) {
             int h = 0;
             return VUN_CMNIHANDLE(c, &h, nullptr);
         },
         unknown,
         {"no conversation found with id NOSUCHID", "illegal parameter value ( function=VUN_CMNIHANDLE /"}},
        {"convinfo",
         [](const unsigned char* c) { return VUN_CMCONVINFO(c, 1, nullptr, nullptr, nullptr); },
         unknown,
         {"illegal parameter value ( function=VUN_CMCONVINFO /"}},
        {"handle_null_id",
         [](const unsigned char* c) {
             int s = 0;
             return VUN_CMHANDLE(c, &s, nullptr);
         },
         nullptr,
         {}},
        {"convinfo_null_id",
         [](const unsigned char* c) { return VUN_CMCONVINFO(c, 4, nullptr, nullptr, nullptr); },
         nullptr,
         {}},
    };
    for (const Missing& m : missing) {
        SCOPED_TRACE(m.name);
        cpictest::CpicTraceFile cpic_trace(2);
        EXPECT_EQ(m.call(m.id), 19);
        std::vector<std::string> errors;
        for (std::string line : cpictest::Lines(cpic_trace.Text())) {
            if (line.rfind("[Thr ", 0) == 0) line.erase(0, line.find("] ") + 2);
            // The marker "ERROR" and its seven blanks make twelve characters, which are cut off.
            // Continuation lines begin with blanks instead and are not collected, so one error
            // text counts as one entry.
            if (line.rfind("ERROR       ", 0) == 0) errors.push_back(line.substr(12));
        }
        EXPECT_EQ(errors, m.errors);
    }
}

TEST_F(Queries, NoConnectionLineAtLevelOneKeepsTheErrorInformation) {
    for (int level : {0, 1}) {
        SCOPED_TRACE(level);
        unsigned char id[8];
        open(id);
        CONV_PROTO* slot = STISearchConv(id, 0, 0);
        FILE* stream = std::tmpfile();
        int rc = 0, hdl = 0;
        ASSERT_EQ(VUN_CMSETCONVTRACE(id, level, stream, &rc), 0);
        // This refused call puts a 769 into the error information on purpose. The call without a
        // connection that follows must leave both the code and the text as they are, even at level
        // 1, where it writes an error line.
        EXPECT_EQ(VUN_CMNIHANDLE(id, nullptr, &rc), 19);
        // The text is copied into a string of its own, so the later comparison does not depend on
        // what the next call does to the error information.
        const std::string before = U8(VUN_CMPERR());
        NI_HDL io = slot->io_hdl;
        slot->io_hdl = -1;
        EXPECT_EQ(VUN_CMNIHANDLE(id, &hdl, &rc), 20);
        slot->io_hdl = io;
        EXPECT_EQ(VunRc(), 769);
        EXPECT_EQ(U8(VUN_CMPERR()), before);
        releaseAll();
        std::string text;
        std::rewind(stream);
        // The variable is an int because EOF lies outside the range of character values returned
        // by fgetc().
        for (int c; (c = std::fgetc(stream)) != EOF;) text += char(c);
        std::fclose(stream);
        EXPECT_EQ(text.find("VUN_CMNIHANDLE: no connection to gateway") != std::string::npos, level == 1)
            << text;
    }
}

TEST_F(Queries, ConversationInfo) {
    unsigned char id[8];
    open(id);
    FILE* stream = std::tmpfile();
    VUN_UTF16* text = nullptr;
    int version = 0, rc = 0;
    ASSERT_EQ(VUN_CMSETCONVTRACE(id, 2, stream, &rc), 0);
    ErrClear();
    // The second argument selects the answer: 1 is the gateway host, 2 the service, 3 the
    // destination, all as text, and 4 is the version as a number. A destination that was never
    // given returns 20 and leaves the cleared error information at 0.
    EXPECT_EQ(VUN_CMCONVINFO(id, 3, &text, nullptr, &rc), 20);
    EXPECT_EQ(VunRc(), 0);
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    // The pointer is saved and put back straight after the one call that needs it missing, since
    // the slot goes on being used by the queries below and by the release.
    VUN_UTF16* gwhost = slot->gwhost;
    slot->gwhost = nullptr;  // a slot without gateway texts
    EXPECT_EQ(VUN_CMCONVINFO(id, 1, &text, nullptr, &rc), 20);
    slot->gwhost = gwhost;
    // Only the output that belongs to the type is needed: type 4 fills the number and accepts a
    // null text pointer, and the text types above accept a null number.
    EXPECT_EQ(VUN_CMCONVINFO(id, 4, nullptr, &version, &rc), 0);
    EXPECT_EQ(version, 6);
    // The type is tested before either output.
    for (int type : {0, 5, -1}) {
        EXPECT_EQ(VUN_CMCONVINFO(id, type, nullptr, nullptr, &rc), 19);
        EXPECT_EQ(VunRc(), 769);
        EXPECT_NE(U8(VUN_CMPERR()).find("value=" + std::to_string(type)), std::string::npos);
    }
    VUN_UTF16* host = nullptr;
    VUN_UTF16* serv = nullptr;
    ASSERT_EQ(VUN_CMCONVINFO(id, 1, &host, nullptr, &rc), 0);
    ASSERT_EQ(VUN_CMCONVINFO(id, 2, &serv, nullptr, &rc), 0);
    // The conversation is released before host and serv are compared. They must still be readable
    // then, which shows that they are copies owned by the caller and not pointers into the slot.
    releaseAll();
    const std::string lines = vuntest::StreamText(stream);
    std::fclose(stream);
    EXPECT_NE(lines.find("*************** VUN_CMCONVINFO ***************\n"), std::string::npos) << lines;
    EXPECT_NE(
        lines.find("VUN_CMCONVINFO: conversation_ID: " + std::string(reinterpret_cast<char*>(id), 8) + "\n"),
        std::string::npos)
        << lines;
    // Unlike the two handle queries, a successful information query ends without an ok line.
    EXPECT_EQ(lines.find("VUN_CMCONVINFO: ok"), std::string::npos) << lines;
    EXPECT_EQ(U8(host), "127.0.0.1");
    EXPECT_EQ(U8(serv), U8(port_.c_str()));
    std::free(host);
    std::free(serv);
    unsigned char named[8];
    ASSERT_EQ(init(u"DEST1", u"LU", u"TP", 'I', nullptr, u"127.0.0.1", nullptr, named), 0);
    VUN_UTF16* dest = nullptr;
    ASSERT_EQ(VUN_CMCONVINFO(named, 3, &dest, nullptr, &rc), 0);
    EXPECT_EQ(U8(dest), "DEST1");
    std::free(dest);
    const unsigned char unknown[8] = {'N', 'O', 'S', 'U', 'C', 'H', 'I', 'D'};
    EXPECT_EQ(VUN_CMCONVINFO(unknown, 1, &host, nullptr, &rc), 19);
    EXPECT_NE(U8(VUN_CMPERR()).find("conversation_ID"), std::string::npos);
}

TEST_F(Queries, GatewayInformation) {
    cpictest::CpicTraceFile trace(2);
    // The reply holds two signed 16-bit numbers, high byte first: 0007 is 7, and fff6 is 65526,
    // which less 65536 gives -10. The negative one checks that the sign survives the widening to
    // int.
    gw_->command("connect", R"("info": "0007fff6", "once": true)");
    int info[2] = {}, rc = 0;
    ASSERT_EQ(VUN_STINFO(u"127.0.0.1", port_.c_str(), info, &rc), 0);
    EXPECT_EQ(info[0], 7);
    EXPECT_EQ(info[1], -10);
    EXPECT_EQ(VUN_STINFO(u"127.0.0.1", port_.c_str(), nullptr, &rc), 19);
    // Service 1 stands for a port where no gateway answers. The failed connection gives 20 with
    // 236, and the error text names the host and service that were tried.
    EXPECT_EQ(VUN_STINFO(u"127.0.0.1", u"1", info, &rc), 20);
    EXPECT_EQ(VunRc(), 236);
    EXPECT_NE(U8(VUN_CMPERR()).find("host 127.0.0.1, service 1"), std::string::npos);
    const std::string text = trace.Text();
    EXPECT_NE(text.find("VUN_STINFO: ok (tcp=7, sna=-10)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("connect to VUN gateway failed (host 127.0.0.1, service 1)"), std::string::npos)
        << text;
}

// The gateway query's lines on the CPI-C trace, in order: a missing argument
// gives its error text before any banner; at level 1 nothing is written.
TEST_F(Queries, GatewayInformationLines) {
    static std::u16string service;
    // The service is static so that the lambdas can use it without a capture. It is assigned in a
    // statement of its own because a static initialiser runs only once, whereas the port belongs
    // to the current fixture object.
    service = port_.c_str();
    // Here 0102 is 258 and fffe is 65534 less 65536, so -2, the values expected in the last row.
    // That row connects twice, once at each level, so the reply has to serve more than one
    // connection.
    gw_->command("connect", R"("info": "0102fffe")");
    const std::string banner = "*************** VUN_STINFO ***************";
    const std::string no_arg = "illegal parameter value ( function=VUN_STINFO /";
    struct Road {
        const char* name;
        int (*call)();
        int rc;
        std::vector<std::string> lines;
    } roads[] = {
        {"no_host",
         [] {
             int info[2];
             return VUN_STINFO(nullptr, service.c_str(), info, nullptr);
         },
         19,
         {no_arg, "parameter=gwhost / value=<NULL> )"}},
        {"no_service",
         [] {
             int info[2];
             return VUN_STINFO(u"127.0.0.1", nullptr, info, nullptr);
         },
         19,
         {no_arg, "parameter=gwserv / value=<NULL> )"}},
        {"no_info",
         [] { return VUN_STINFO(u"127.0.0.1", service.c_str(), nullptr, nullptr); },
         19,
         {no_arg, "parameter=gwinfo / value=<NULL> )"}},
        {"no_gateway",
         [] {
             int info[2];
             return VUN_STINFO(u"127.0.0.1", u"1", info, nullptr);
         },
         20,
         {banner, "connect to VUN gateway failed (host 127.0.0.1, service 1)"}},
        {"ok",
         [] {
             int info[2];
             return VUN_STINFO(u"127.0.0.1", service.c_str(), info, nullptr);
         },
         0,
         {banner, "VUN_STINFO: ok (tcp=258, sna=-2)"}},
    };
    for (const Road& road : roads) {
        for (int level : {1, 2}) {
            SCOPED_TRACE(std::string(road.name) + " at level " + std::to_string(level));
            // Road and level each get a fresh trace, so nothing written by an earlier call can
            // appear in the comparison.
            cpictest::CpicTraceFile trace(level);
            EXPECT_EQ(road.call(), road.rc);
            // Only the query's own lines are gathered, so other trace output does not disturb the
            // comparison. A line indented by twelve blanks counts as a continuation only once
            // something has been collected. A missing host thus gives two entries, the "illegal
            // parameter" line and the "parameter=gwhost" line.
            std::vector<std::string> got;
            for (std::string line : cpictest::Lines(trace.Text())) {
                if (line.rfind("[Thr ", 0) == 0) line.erase(0, line.find("] ") + 2);
                // The error text's own line and its continuations, and the call's lines.
                if (line.rfind("ERROR       ", 0) == 0 ||
                    (line.rfind("            ", 0) == 0 && !got.empty()))
                    got.push_back(line.substr(12));
                else if (line.rfind("VUN_STINFO", 0) == 0 || line == banner)
                    got.push_back(line);
            }
            EXPECT_EQ(got, level == 2 ? road.lines : std::vector<std::string>{});
        }
    }
}

// Two open after a third was deleted: the peak counts the third.
TEST_F(Queries, CountersWithTwoOpen) {
    unsigned char a[8], b[8], gone[8];
    open(a);
    open(b);
    open(gone);
    int rc = 0;
    ASSERT_EQ(VUN_CMDELETE(gone, &rc), CM_OK);
    int c = 0, p = 0, m = 0;
    cpictest::CpicTraceFile trace(2);
    EXPECT_EQ(VUN_CMGETCONVINFO(&c, &p, &m), 0);
    EXPECT_EQ(c, 2);
    // The current count is exact, but the peak is only bounded from below, because earlier
    // conversations in the same process may have raised it above 3.
    EXPECT_GE(p, 3);
    EXPECT_EQ(m, cpic_max_conv.load());
    // The expected line is built from the returned peak and maximum, so the trace has to agree
    // with the outputs whatever those numbers are in this run.
    const std::string line =
        "VUN_CMGETCONVINFO: current=2, peak=" + std::to_string(p) + ", max=" + std::to_string(m) + "\n";
    EXPECT_NE(trace.Text().find(line), std::string::npos) << trace.Text();
    EXPECT_NE(trace.Text().find("VUN_CMGETCONVINFO: ok\n"), std::string::npos);
}

// Missing arguments of the one-slot queries and of the gateway query, each
// named in the error.
TEST_F(Queries, MissingArgumentsAreNamed) {
    unsigned char id[8];
    open(id);
    VUN_UTF16* text = nullptr;
    int value = 0, rc = 0, info[2] = {};
    // All calls share one signature, so the loop can pass the same valid arguments to each. Every
    // lambda then replaces exactly one of them with null, and in_error is the text that must name
    // that one.
    struct Case {
        const char* name;
        int (*call)(const unsigned char*, VUN_UTF16**, int*, int*);
        const char* in_error;
    } cases[] = {
        {"convinfo_sinfo",
         [](const unsigned char* c, VUN_UTF16**, int* v, int* r) {
             return VUN_CMCONVINFO(c, 1, nullptr, v, r);
         },
         "parameter=sInfo / value=<NULL>"},
        {"convinfo_iinfo",
         [](const unsigned char* c, VUN_UTF16** t, int*, int* r) {
             return VUN_CMCONVINFO(c, 4, t, nullptr, r);
         },
         "parameter=iInfo / value=<NULL>"},
        {"convinfo_convid",
         [](const unsigned char*, VUN_UTF16** t, int* v, int* r) {
             return VUN_CMCONVINFO(nullptr, 1, t, v, r);
         },
         "parameter=convid / value=<NULL>"},
        {"handle_socket",
         [](const unsigned char* c, VUN_UTF16**, int*, int* r) { return VUN_CMHANDLE(c, nullptr, r); },
         "parameter=handle / value=<NULL>"},
        {"handle_convid",
         [](const unsigned char*, VUN_UTF16**, int* v, int* r) { return VUN_CMHANDLE(nullptr, v, r); },
         "parameter=convid / value=<NULL>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before each case so that the code and text of the case before cannot satisfy the
        // checks.
        ErrClear();
        EXPECT_EQ(c.call(id, &text, &value, &rc), 19);
        // The return code is also stored through the last argument, even when the call is refused.
        EXPECT_EQ(rc, 19);
        EXPECT_EQ(VunRc(), 769);
        EXPECT_NE(U8(ErrGetFld(ERR_FLD_ERROR)).find(c.in_error), std::string::npos)
            << U8(ErrGetFld(ERR_FLD_ERROR));
    }
    // The gateway query takes other arguments than the table's signature allows, so its three
    // cases stand alone.
    EXPECT_EQ(VUN_STINFO(nullptr, port_.c_str(), info, &rc), 19);
    EXPECT_NE(U8(ErrGetFld(ERR_FLD_ERROR)).find("parameter=gwhost / value=<NULL>"), std::string::npos);
    EXPECT_EQ(VUN_STINFO(u"127.0.0.1", nullptr, info, &rc), 19);
    EXPECT_NE(U8(ErrGetFld(ERR_FLD_ERROR)).find("parameter=gwserv / value=<NULL>"), std::string::npos);
    EXPECT_EQ(VUN_STINFO(u"127.0.0.1", port_.c_str(), nullptr, &rc), 19);
    EXPECT_NE(U8(ErrGetFld(ERR_FLD_ERROR)).find("parameter=gwinfo / value=<NULL>"), std::string::npos);
}

TEST_F(Queries, ProcessSettings) {
    cpictest::CpicTraceFile trace(2);
    EXPECT_EQ(VUN_CMUSEUDS(-1), 19);
    // A negative value is refused and leaves the setting at 0. Further down 2 is stored as 1, so
    // the setting holds only whether the value was nonzero.
    EXPECT_EQ(cpic_use_uds.load(), 0);
    // The setting belongs to the process and not to this test, so its value is kept and set again
    // after the range checks.
    int before = cpic_no_nicheck.load();
    // The accepted range is 1 to 10000. The values just outside, 0 and 10001, are refused and
    // change nothing, and the two ends themselves are taken.
    EXPECT_EQ(VUN_CMNO_NICHECK(0), 19);
    EXPECT_EQ(VUN_CMNO_NICHECK(10001), 19);
    EXPECT_EQ(cpic_no_nicheck.load(), before);
    EXPECT_EQ(VUN_CMNO_NICHECK(1), 0);
    EXPECT_EQ(cpic_no_nicheck.load(), 1);
    EXPECT_EQ(VUN_CMNO_NICHECK(10000), 0);
    EXPECT_EQ(cpic_no_nicheck.load(), 10000);
    VUN_CMNO_NICHECK(before);
    EXPECT_EQ(VUN_CMACCEPT_REMOTE_TRACE(1), 0);
    EXPECT_EQ(cpic_accept_remote_trace.load(), 1);
    EXPECT_EQ(VUN_CMACCEPT_REMOTE_TRACE(0), 0);
    EXPECT_EQ(cpic_accept_remote_trace.load(), 0);
    // This copy is taken before the first accepted VUN_CMUSEUDS call. Its lines can therefore show
    // that the refused -1 wrote nothing, which the full text could not, as it holds the lines of
    // the accepted calls too.
    const std::string refused = trace.Text();
    EXPECT_EQ(VUN_CMUSEUDS(2), 0);
    EXPECT_EQ(cpic_use_uds.load(), 1);
    EXPECT_EQ(VUN_CMUSEUDS(0), 0);
    EXPECT_EQ(cpic_use_uds.load(), 0);
    const std::string text = trace.Text();
    // The number after "correct to" is the value that stays in force, not a limit of the range.
    // The plain literals are wrapped in std::string to give the list a single element type.
    for (const std::string& line :
         {"VUN_CMNO_NICHECK: no_nicheck=0 out of range, correct to " + std::to_string(before) + " [",
          std::string("VUN_CMNO_NICHECK: cpic_ni_nocheck = 10000\n"),
          std::string("VUN_CMACCEPT_REMOTE_TRACE: accept remote trace = TRUE\n"),
          std::string("VUN_CMACCEPT_REMOTE_TRACE: accept remote trace = FALSE\n"),
          std::string("VUN_CMUSEUDS: use unix domain sockets = TRUE\n"),
          std::string("VUN_CMUSEUDS: use unix domain sockets = FALSE\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_EQ(refused.find("use unix domain sockets"), std::string::npos) << "a refused value writes no line";
    // At level 1 the refusal's error line alone.
    cpictest::CpicTraceFile error_only(1);
    EXPECT_EQ(VUN_CMNO_NICHECK(10001), 19);
    // Setting the value already in force succeeds, and at level 1 it must leave no line, so only
    // the refusal above shows in this trace.
    EXPECT_EQ(VUN_CMNO_NICHECK(before), 0);
    const std::string at_one = error_only.Text();
    EXPECT_NE(
        at_one.find("VUN_CMNO_NICHECK: no_nicheck=10001 out of range, correct to " + std::to_string(before)),
        std::string::npos)
        << at_one;
    EXPECT_EQ(at_one.find("cpic_ni_nocheck ="), std::string::npos) << at_one;
}

TEST_F(Queries, LocalAddress) {
    cpictest::CpicTraceFile trace(2);
    // The last argument tells the reasons apart where the return code does not: 1 is a missing
    // name, 2 a length of zero or less, 3 a length of 128 or more, and a negative value is the
    // result of the failed name resolution.
    int func_rc = -1;
    EXPECT_EQ(VUN_CMSETLOCALADDR(nullptr, 3, &func_rc), 19);
    EXPECT_EQ(func_rc, 1);
    EXPECT_EQ(VUN_CMSETLOCALADDR(u"127.0.0.2", 0, &func_rc), 19);
    EXPECT_EQ(func_rc, 2);
    // Reset because the call before already left a 2, which would otherwise hide a call that
    // writes nothing.
    func_rc = -1;
    EXPECT_EQ(VUN_CMSETLOCALADDR(u"127.0.0.2", -1, &func_rc), 19);
    EXPECT_EQ(func_rc, 2);
    std::u16string long_name(128, u'a');
    EXPECT_EQ(VUN_CMSETLOCALADDR(long_name.c_str(), 128, &func_rc), 19);
    EXPECT_EQ(func_rc, 3);
    // The length counts the 20 characters without the terminating zero. The top-level name
    // "invalid" is reserved and never resolves, so the failure does not depend on the network the
    // test runs in.
    EXPECT_EQ(VUN_CMSETLOCALADDR(u"no-such-host.invalid", 20, &func_rc), 20);
    EXPECT_LT(func_rc, 0);
    // The expected line is put together now, because the calls that follow overwrite func_rc.
    const std::string failed =
        "VUN_CMSETLOCALADDR: NiHostToAddr (no-such-host.invalid) failed (rc=" + std::to_string(func_rc) +
        ")\n";
    // 127 units are taken whole: the name is tried, the length is not refused.
    EXPECT_EQ(VUN_CMSETLOCALADDR(std::u16string(127, u'a').c_str(), 127, &func_rc), 20);
    EXPECT_LT(func_rc, 0);
    // The address is valid here, so the 19 comes from the missing func_rc alone.
    EXPECT_EQ(VUN_CMSETLOCALADDR(u"127.0.0.2", 9, nullptr), 19);
    ASSERT_EQ(VUN_CMSETLOCALADDR(u"127.0.0.2", 9, &func_rc), 0);
    EXPECT_EQ(func_rc, 0);
    // A name that does not resolve leaves the address set before in use.
    EXPECT_EQ(VUN_CMSETLOCALADDR(u"no-such-host.invalid", 20, &func_rc), 20);
    const std::string lines = trace.Text();
    EXPECT_NE(lines.find(failed), std::string::npos) << lines;
    for (const char* line : {"VUN_CMSETLOCALADDR: hostname has illegal value (NULL)\n",
                             "VUN_CMSETLOCALADDR: address string has zero length \n",
                             "VUN_CMSETLOCALADDR: address string has illegal length ( >= 128 )\n",
                             "VUN_CMSETLOCALADDR: NiHostToAddr (no-such-host.invalid) failed (rc=",
                             "VUN_CMSETLOCALADDR: func_rc is NULL\n",
                             "VUN_CMSETLOCALADDR: NiHostToAddr of 127.0.0.2 translates to 127.0.0.2\n"})
        EXPECT_NE(lines.find(line), std::string::npos) << line << lines;
    unsigned char id[8];
    open(id);
    int sock = -1, rc = 0;
    ASSERT_EQ(VUN_CMHANDLE(id, &sock, &rc), 0);
    sockaddr_in own{};
    socklen_t len = sizeof own;
    // The local end of the socket shows that the address was really bound, and not merely stored
    // by the setting call.
    ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&own), &len), 0);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &own.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.2");
    auto rec = gw_->expect(R"("kind": "connect")");
    ASSERT_TRUE(rec.has_value());
    auto b = rec->bytes("hex");
    ASSERT_GE(b.size(), 6u);
    EXPECT_EQ(b[2], 0x7F);
    EXPECT_EQ(b[5], 0x02);
    releaseAll();
    // Only the any address itself, to its last byte, makes connections plain again.
    NI_NODEADDR in_use{};
    ASSERT_EQ(VUN_CMSETLOCALADDR(u"0.0.0.1", 7, &func_rc), 0);
    EXPECT_TRUE(CpicGetOutgoingAdapter(&in_use));
    ASSERT_EQ(VUN_CMSETLOCALADDR(u"0.0.0.0", 7, &func_rc), 0);
    EXPECT_FALSE(CpicGetOutgoingAdapter(&in_use));
    // This thread bound its last connection to 127.0.0.2: its next one is plain.
    open(id);
    ASSERT_EQ(VUN_CMHANDLE(id, &sock, &rc), 0);
    ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&own), &len), 0);
    inet_ntop(AF_INET, &own.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.1");
    releaseAll();
}

}  // namespace
