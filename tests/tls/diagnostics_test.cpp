// Traces and detail texts of failed library calls, with the errors the
// cryptographic library really raises: a missing PSE, handshakes that fail
// between two connections of its own, alerts.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tls/tls_binding.h"
#include "tls/tls_cryptolib.h"
#include "tls/tls_diagnostics.h"
#include "tls/tls_host_list.h"
#include "tls/tls_session.h"
#include "tls/tls_socket_io.h"
#include "tls_test_support.h"
#include "vuncrypto_support.h"

using tlstest::LayerTrace;
using tlstest::Narrow;
using tlstest::Unprefixed;
using vctest::L;
using vctest::MakeCtx;
using vctest::MemConn;
using vctest::P;

namespace {

// Checks the traces and detail texts that the TLS layer writes for failed library calls. Errors
// come from real handshakes between two in-memory connections or from replacement functions. For
// the latter a case copies the binding's function table, overwrites some entries and swaps the
// copy into kelmssl_lib, which has to be put back afterwards. Replacement functions take their
// answers from file-level globals such as answers, g_answer and g_error, so each row sets these
// before it calls the layer. The two derived fixtures keep the copied table as a member, and their
// TearDown ends the loan and drops the connection before this class frees the contexts.
class TlsDiagnostics : public ::testing::Test {
protected:
    // GoogleTest calls this once per test suite, and the derived fixtures inherit it. A run of the
    // whole file therefore passes here three times, and loading the library has to answer 0 on
    // each pass.
    static void SetUpTestSuite() {
        ASSERT_FALSE(vctest::Pki().empty());
        L();  // started once
        const std::u16string lib = vctest::Wide(vctest::LibPath("libvuncrypto.so"));
        // The string is a named local because the call gets only a raw pointer into it. Loading
        // comes before the cases, many of which copy *TlsLib() without checking the pointer first.
        ASSERT_EQ(kelmssl_LoadLibrary(reinterpret_cast<const VUN_UTF16*>(lib.c_str()), 0), 0);
    }
    // Clears the thread's last error so that one case's failure is not reported by the next. The
    // contexts go only now: connections declared in a test body are already destroyed, and the
    // derived fixtures reset theirs before they call this.
    void TearDown() override {
        L().aux_free_error();
        for (VC_SSL_CTX* c : ctxs_) L().SSL_CTX_free(c);
        kelmssl_detail_limit = kept_limit_;
    }
    // Makes a context that the fixture owns: the caller borrows the pointer and must not free it.
    // A failed creation returns null and is not recorded, so the caller has to check it. The cases
    // pass type 3 for servers and 2 for clients.
    VC_SSL_CTX* Ctx(int type, const std::string& pse, const char* suites = "PFS:HIGH") {
        VC_SSL_CTX* c = MakeCtx(type, pse, suites);
        if (c != nullptr) ctxs_.push_back(c);
        return c;
    }
    // Drives a handshake until one side fails; that side's error stays its
    // thread's last error. 1 the client failed, 2 the server, 0 neither.
    // By default the client does not trust the server: the client fails on
    // the certificate, and the server then on the client's alert.
    int FailedHandshake(MemConn* c, MemConn* s, const char* client_pse = "anon_other.pse",
                        const char* server_pse = "server.pse", const char* client_suites = "PFS:HIGH") {
        // The server's context is created first, so in a case that made no context before,
        // ctxs_[0] is the server's and ctxs_[1] the client's. DetailTextOfAFailedHandshake picks
        // the client's by that index.
        VC_SSL_CTX* sctx = Ctx(3, P(server_pse));
        VC_SSL_CTX* cctx = Ctx(2, P(client_pse), client_suites);
        // A setup that fails answers 0, the same as a handshake in which neither side failed. The
        // callers assert 1 or 2, so both outcomes stop the case.
        if (sctx == nullptr || cctx == nullptr || !s->Make(sctx, 3, 0) || !c->Make(cctx, 2, 11)) return 0;
        // Ten rounds bound the loop, so that two sides which only wait for each other end in 0
        // instead of hanging the test.
        for (int i = 0; i < 10; ++i) {
            // Returns before the client's output is taken. The alert that the client wrote for its
            // failure therefore still waits in c, and AlertsShowNoStack delivers it to the server
            // afterwards.
            if (Failed(c, c->Lend([&] { return L().SSL_connect(c->ssl); }))) return 1;
            s->inbox += c->TakeOutput();
            if (Failed(s, s->Lend([&] { return L().SSL_accept(s->ssl); }))) return 2;
            c->inbox += s->TakeOutput();
        }
        return 0;
    }
    // Tells a real failure from a handshake step that only waits. Result 1 is completion; for
    // other results the library is asked about that same call, and wanting to read or write means
    // the step is to be repeated once bytes have moved.
    static bool Failed(MemConn* m, int result) {
        if (result == 1) return false;
        int io = 0;
        L().SSL_check_last_io(m->ssl, result, &io);
        return io != VC_IO_WANT_READ && io != VC_IO_WANT_WRITE;
    }
    // Contexts made through Ctx, in order of creation. ProtocolFlagNames adds one that it created
    // itself, so that TearDown frees it too.
    std::vector<VC_SSL_CTX*> ctxs_;
    const size_t kept_limit_ = kelmssl_detail_limit;  // the layer's own, put back after cases that lower it
};

// With a null session, a null connection and an empty error queue there is nothing to describe.
// The trace must then say so in one line, and must not open a stack block that would have no
// content.
TEST_F(TlsDiagnostics, WithoutALastErrorOnlyTheFallbackLine) {
    L().aux_free_error();
    LayerTrace trace(1);
    kelmssl_ErrTrace(u"VunSSLTest", u"SSL_read", nullptr, nullptr, 0);
    EXPECT_NE(trace.Text().find("  (No LastError / Kelm-SSL ErrorStack available!)\n"), std::string::npos);
    EXPECT_EQ(trace.Text().find("ErrStack:"), std::string::npos);
}

TEST_F(TlsDiagnostics, AMissingPseIsTracedWithItsStackAndCleared) {
    EXPECT_EQ(MakeCtx(3, "/nonexistent/dir/missing.pse"), nullptr);
    // The number is read before the trace because kelmssl_ErrTrace clears the last error, which
    // the end of this case checks. Read afterwards, it would be 0 and the expected heading could
    // not be built.
    const int error = L().th_last_error();
    ASSERT_NE(error, 0);
    LayerTrace trace(1);
    kelmssl_ErrTrace(u"VunSSLTest", u"SSL_CTX_set_default_pse_by_name", nullptr, nullptr, 0);
    const std::string text = Unprefixed(trace.Text());
    char head[160];
    // The heading shows the same number in decimal and in hex. The expected part stops right after
    // the opening quote, which leaves the library's wording of the error open.
    std::snprintf(head, sizeof head,
                  "VunSSLTest: SSL_CTX_set_default_pse_by_name() failed  (%u/0x%08x)\n   => \"",
                  static_cast<unsigned>(error), static_cast<unsigned>(error));
    EXPECT_NE(text.find(head), std::string::npos) << text;
    EXPECT_NE(text.find(">> ===== KelmSSL ErrStack: =====\n"), std::string::npos) << text;
    EXPECT_NE(text.find("<< =============================\n"), std::string::npos) << text;
    EXPECT_EQ(L().th_last_error(), 0);  // cleared
}

// Gets the stack of one error twice, whole at level 3 and shortened at level 2. The expected short
// form is cut out of the whole one, so the case does not depend on what the library writes in the
// remaining lines.
TEST_F(TlsDiagnostics, StacksAreShortenedBelowLevelThree) {
    // The server finds no suite it shares with a client that refuses ECDSA.
    MemConn c, s;
    ASSERT_EQ(FailedHandshake(&c, &s, "anon.pse", "server_ec.pse", "PFS:HIGH:!aECDSA"), 2);
    const int error = L().th_last_error();
    ASSERT_NE(error, 0);
    // An alert would not do here: for numbers in this range the function returns null, and there
    // would be no stack to compare.
    ASSERT_FALSE(error >= 0x20001000 && error <= 0x200013ff) << std::hex << error;
    char* whole = nullptr;
    {
        LayerTrace trace(3);
        whole = kelmssl_cleansed_ErrStack(error);
    }
    ASSERT_NE(whole, nullptr);
    const std::string full = whole;
    // The returned string belongs to the caller and goes back through the library's own free
    // function, here and for the shortened one below.
    L().aux_free(whole);
    // The heading has to begin right behind the first line break, which makes it the second line.
    // The shortened stack starts 14 characters further on, the length of "SSL API error" with its
    // line break, and so at the third line.
    ASSERT_EQ(full.find("SSL API error\n"), full.find('\n') + 1) << full;  // the second line
    EXPECT_EQ(full.back(), '\n');
    LayerTrace trace(2);
    char* shortened = kelmssl_cleansed_ErrStack(error);
    ASSERT_NE(shortened, nullptr);
    EXPECT_EQ(std::string(shortened), full.substr(full.find("SSL API error\n") + 14));
    L().aux_free(shortened);
}

// This error belongs to the group whose stack starts after its last "0x" line. At level 2 the text
// must therefore open with the verification message itself, with no heading or code line before
// it.
TEST_F(TlsDiagnostics, AnUntrustedServerStackStartsAfterItsCodes) {
    MemConn c, s;
    ASSERT_EQ(FailedHandshake(&c, &s), 1);
    const int error = L().th_last_error();
    ASSERT_EQ(error, VC_ERR_CERT_UNTRUSTED);
    LayerTrace trace(2);
    char* stack = kelmssl_cleansed_ErrStack(error);
    ASSERT_NE(stack, nullptr);
    EXPECT_TRUE(std::string(stack).starts_with("certificate verification: ")) << stack;
    L().aux_free(stack);
}

// The client's failure comes first, and its alert then makes the server fail. The error examined
// is the server's, an alert received from the peer. Its stack is withheld even at level 3, where
// other stacks are shown whole.
TEST_F(TlsDiagnostics, AlertsShowNoStack) {
    MemConn c, s;
    ASSERT_EQ(FailedHandshake(&c, &s), 1);
    s.inbox += c.TakeOutput();  // the client's alert
    // The result is not looked at: what counts is the last error this call leaves behind, which
    // the next lines read and check against the alert range.
    s.Lend([&] { return L().SSL_accept(s.ssl); });
    const int error = L().th_last_error();
    ASSERT_TRUE(error >= 0x20001000 && error <= 0x200013ff) << std::hex << error;
    EXPECT_EQ(kelmssl_cleansed_ErrStack(error), nullptr);
    LayerTrace trace(3);
    kelmssl_ErrTrace(u"VunSSLTest", u"SSL_accept", nullptr, nullptr, 0);
    EXPECT_EQ(trace.Text().find("ErrStack"), std::string::npos) << trace.Text();
}

// Stacks as the library could print them, handed in through a copy of the
// binding's table.
const char* odd_stack = nullptr;
// Depth and flags of the last request. They start at -1, which no expectation uses, so a call that
// never reached OddStack could not pass for one with depth 3 and flags 0.
int odd_stack_depth = -1, odd_stack_flags = -1;
// Returns a fresh copy for each request because the receiver disposes of it through aux_free. The
// cases that use this function set aux_free to OddFree, so that strdup is matched by std::free and
// no memory crosses into the library's own allocator.
char* OddStack(void*, void*, int depth, int flags) {
    odd_stack_depth = depth;
    odd_stack_flags = flags;
    return strdup(odd_stack);
}
void OddFree(void* p) { std::free(p); }

// Checks how line ends are tidied, at level 3 so that nothing is shortened at the same time. The
// error number is neither an alert nor one of the three with "0x" lines, so line ends are the only
// thing that may change.
TEST_F(TlsDiagnostics, StackLineEnds) {
    struct Row {
        const char* stack;
        const char* cleaned;
    };
    // Carriage returns disappear and several line breaks at the end become one: "a\r\nb\r\n" gives
    // "a\nb\n", and "\n\n" gives "\n". A last line without an end stays so in a plain stack,
    // "a\nb", but gets one when the stack had carriage returns: "a\r\nb" gives "a\nb\n".
    const Row rows[] = {{"a\nb", "a\nb"},     {"a\nb\n\n", "a\nb\n"}, {"a\r\nb\r", "a\nb\n"},
                        {"a\r\nb", "a\nb\n"}, {"\n\n", "\n"},         {"a\r\nb\r\n", "a\nb\n"}};
    KELMSSL_LIB_FUNCS odd = *TlsLib();
    odd.aux_sprint_error = &OddStack;
    odd.aux_free = &OddFree;
    // The exchange returns the table in use, which is kept for the end of the case. From here on
    // the layer's library calls go through odd, with only the two replaced entries differing.
    const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
    LayerTrace trace(3);
    for (const Row& r : rows) {
        odd_stack = r.stack;
        char* cleaned = kelmssl_cleansed_ErrStack(0x20000100);
        ASSERT_NE(cleaned, nullptr);
        EXPECT_STREQ(cleaned, r.cleaned) << r.stack;
        std::free(cleaned);
    }
    // The stack is asked for three levels deep, without flags.
    EXPECT_EQ(odd_stack_depth, 3);
    EXPECT_EQ(odd_stack_flags, 0);
    kelmssl_lib = kept;
}

// Below level 3 a stack starts where its error says: after the last "0x"
// line among its first 31 lines for three errors, at the third line after an
// API error line for the others; at level 3 it stays whole.
TEST_F(TlsDiagnostics, StacksShortenedByTheirError) {
    std::string lines30;
    // Thirty lines of two characters each, for the limit on noted lines. Without its first two
    // characters the string has 29 lines, so an appended "0x" line is the 30th and the text after
    // it is the 31st, still noted. After the full thirty, "0x" is the 31st line and its successor
    // is too late.
    for (int i = 0; i < 30; ++i) lines30 += "l\n";
    // The last "0x" line is the third, so the errors that look for one start at the fourth, "why".
    // The same text under 0x20000100 stays whole, because its second line is not an API error
    // heading.
    const std::string codes = "head\n0x1 a\n0x2 b\nwhy\nmore";
    struct Row {
        int error;
        std::string stack, cleaned;
        // Most rows run at level 2, where shortening applies. Those that give 3 repeat the input
        // of a shortened row and expect it unchanged.
        int level = 2;
    };
    const Row rows[] = {
        {0x5ff, codes, "why\nmore"},
        {0x20000510, codes, "why\nmore"},
        {0x2000051d, codes, "why\nmore"},
        {0x2000051d, codes, codes, 3},
        {0x20000510, "0x1 a\nwhy", "0x1 a\nwhy"},            // the "0x" line is the first
        {0x20000510, "head\n0x1 a", "head\n0x1 a"},          // nothing after it
        {0x2000051d, "a\nb\nc\nd", "a\nb\nc\nd"},            // no "0x" line at all
        {0x5ff, "head\n0x1\n0b\nwhy", "0b\nwhy"},            // "0" alone is no code line
        {0x5ff, "head\n0x1\n\n", "head\n0x1\n"},             // only an empty line after it
        {0x20000510, lines30.substr(2) + "0x\nwhy", "why"},  // the 30th line
        // The 31st line is the last one noted: the line after it is not.
        {0x20000510, lines30 + "0x\nwhy", lines30 + "0x\nwhy"},
        {0x20000100, codes, codes},
        {0x20000100, "head\nVUNCRYPTO API error\nwhy\n", "why\n"},
        {0x20000100, "head\nSSL API error\nwhy", "why"},
        {0x20000100, "head\nSSL API error", "head\nSSL API error"},
        {0x20000100, "head\nSSL API error\nwhy", "head\nSSL API error\nwhy", 3},
        {0x20000100, "head\nOther error\nwhy", "head\nOther error\nwhy"},
        {0x20000100, "head\nVUNCRYPTO API erro\nwhy", "head\nVUNCRYPTO API erro\nwhy"},
        {0x20000100, "head\nSSL API erro\nwhy", "head\nSSL API erro\nwhy"},
    };
    KELMSSL_LIB_FUNCS odd = *TlsLib();
    odd.aux_sprint_error = &OddStack;
    odd.aux_free = &OddFree;
    const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
    for (const Row& r : rows) {
        odd_stack = r.stack.c_str();
        // Made anew for each row because the level is part of the row, and the layer has to see it
        // before the stack is asked for.
        LayerTrace trace(r.level);
        char* cleaned = kelmssl_cleansed_ErrStack(r.error);
        ASSERT_NE(cleaned, nullptr);
        EXPECT_EQ(std::string(cleaned), r.cleaned) << std::hex << r.error << " " << r.stack;
        std::free(cleaned);
    }
    // Alerts, 0x20001000 to 0x200013ff, have no stack worth showing.
    odd_stack = "a\nb";
    // Both ends of the alert range and the numbers just outside it. The first element is written
    // as std::pair because the bare braces after it take their type from it.
    for (const auto& [error, shown] :
         {std::pair{0x20000fff, true}, {0x20001000, false}, {0x200013ff, false}, {0x20001400, true}}) {
        char* cleaned = kelmssl_cleansed_ErrStack(error);
        EXPECT_EQ(cleaned != nullptr, shown) << std::hex << error;
        // Also runs for the alerts, where the pointer is null; std::free then does nothing.
        std::free(cleaned);
    }
    kelmssl_lib = kept;
}

// Builds the handle, context record and session record by hand around a connection that really
// failed, then checks the detail text at the usual limit, at one too small for the stack, at 40
// units, and without a library error.
TEST_F(TlsDiagnostics, DetailTextOfAFailedHandshake) {
    MemConn c, s;
    ASSERT_EQ(FailedHandshake(&c, &s), 1);
    SSSL_CTX_REC ctx{};
    // The client's context, the second that FailedHandshake created. Its suites appear in the text
    // with the number 134, where a server's context in other cases shows 135.
    ctx.library_ctx = ctxs_[1];
    ctx.role = SSSL_ROLE_CLIENT;
    ctx.created = 1736172189;
    KELMSSL_SESSION record{};
    record.ssl = c.ssl;
    record.context = &ctx;
    record.pse_name = "anon_other.pse";
    SSSL_HDL_DESC* hdl = VunISSLNewHdl();
    hdl->role = SSSL_ROLE_CLIENT;
    // The record lives on this function's stack and is only lent to the handle. The pointer is
    // cleared again before the handle is freed, so that freeing the handle cannot reach it.
    hdl->binding_session = &record;
    VunISSLCopyString(u"test", u"a.test", nullptr, 0, &hdl->target_hostname, nullptr);
    hdl->target_hostname_len = 6;

    // Nothing since the handshake may have replaced the client's error, because the detail
    // function takes it from the thread and gets no error number as an argument.
    ASSERT_EQ(L().th_last_error(), VC_ERR_CERT_UNTRUSTED);
    {
        LayerTrace trace(1);
        kelmssl_ErrTrace_detail(hdl, u"SSL_connect");
    }
    const std::string detail = Narrow(hdl->detail_text);
    EXPECT_TRUE(detail.starts_with("  SSL:SSL_connect() failed  (536872221/0x2000051d)\n  => \"")) << detail;
    EXPECT_NE(detail.find("  SSL:SSL_get_state()==0x"), std::string::npos) << detail;
    EXPECT_NE(detail.find("  cli SSL session PSE \"anon_other.pse\" (load="), std::string::npos) << detail;
    EXPECT_NE(detail.find("  SSL_CTX ciphersuites=134:PFS:HIGH:!aECDSA::EC_X25519:EC_P256:EC_HIGH\n"),
              std::string::npos)
        << detail;
    EXPECT_NE(detail.find("  no TLSextSNI was sent\n"), std::string::npos) << detail;
    EXPECT_NE(detail.find("  Target Hostname=\"a.test\"\n"), std::string::npos) << detail;
    EXPECT_NE(detail.find(">> ---- KelmSSL ErrStack: ----\ncertificate verification: "), std::string::npos)
        << detail;
    EXPECT_NE(detail.find("<< ---------------------------\n"), std::string::npos) << detail;
    // The length counts the units before the terminator, so it equals the size of the converted
    // text.
    EXPECT_EQ(hdl->detail_len, detail.size());
    EXPECT_LE(hdl->detail_len, 3000u);
    EXPECT_GT(hdl->detail_room, 0u);

    // The exit tracer then puts its summary line in front.
    VunPSSLApiTrace(hdl, u"VunSSLSessionStart", SSSLERR_PEER_CERT_UNTRUSTED, 0);
    EXPECT_TRUE(
        Narrow(hdl->detail_text).starts_with("VunSSLSessionStart()==SSSLERR_PEER_CERT_UNTRUSTED\n  SSL:"));

    // No room for the stack: neither it nor its delimiters, never past the limit.
    kelmssl_detail_limit = detail.find(">> ----") + 5;
    // Reports the same failure again without a new library call in between. Unlike
    // kelmssl_ErrTrace, the detail function leaves the last error in place, which is why the case
    // clears it by hand before the part without one.
    kelmssl_ErrTrace_detail(hdl, u"SSL_connect");
    const std::string small = Narrow(hdl->detail_text);
    EXPECT_EQ(small.find("KelmSSL ErrStack"), std::string::npos) << small;
    EXPECT_EQ(small.find("<< ----"), std::string::npos) << small;
    EXPECT_LE(small.size(), kelmssl_detail_limit);
    EXPECT_TRUE(small.starts_with("  SSL:SSL_connect() failed"));
    {
        // A text past the limit is cut to it, and the error line says so.
        kelmssl_detail_limit = 40;
        LayerTrace trace(1);
        kelmssl_ErrTrace_detail(hdl, u"SSL_connect");
        EXPECT_EQ(hdl->detail_len, 40u);
        // Cutting keeps the beginning: the text is the first 40 characters of the one produced
        // before, even if that ends in the middle of a line.
        EXPECT_EQ(Narrow(hdl->detail_text), small.substr(0, 40));
        EXPECT_NE(
            trace.Text().find("*** ERROR => kelmssl_ErrTrace_detail(): Huh? Unexpected ErrString size ("),
            std::string::npos)
            << trace.Text();
    }

    // Without a library error: the call and the connection's I/O state.
    L().aux_free_error();
    kelmssl_detail_limit = 3000;
    // The handle's last return code takes part only when there is no library error. A code other
    // than 0 is named in the line; with 0 the line shows the I/O state of the connection instead.
    hdl->last_rc = SSSLRC_CONN_CLOSED;
    kelmssl_ErrTrace_detail(hdl, u"SSL_read");
    EXPECT_TRUE(Narrow(hdl->detail_text).starts_with("  SSL_read() failed   rc==SSSLRC_CONN_CLOSED\n"));
    hdl->last_rc = 0;
    kelmssl_ErrTrace_detail(hdl, u"SSL_read");
    EXPECT_TRUE(Narrow(hdl->detail_text).starts_with("  SSL_read()==SSL_ERROR_")) << Narrow(hdl->detail_text);
    hdl->binding_session = nullptr;
    VunISSLFreeHdl(hdl);
}

// Runs the failing handshake step by step, because the trace needs the result of the very call
// that failed. FailedHandshake reports only which side failed.
TEST_F(TlsDiagnostics, PropertiesOfAFailure) {
    MemConn c, s;
    SSSL_CTX_REC ctx{};
    ctx.role = SSSL_ROLE_CLIENT;
    KELMSSL_SESSION record{};
    record.context = &ctx;
    record.pse_name = "anon_other.pse";
    // The record's field is not const, hence the cast. The literal may only be read, and nothing
    // may try to free it through the record.
    record.sni_hostname = const_cast<char*>("a.test");
    VC_SSL_CTX* sctx = Ctx(3, P("server.pse"));
    VC_SSL_CTX* cctx = Ctx(2, P("anon_other.pse"));
    ASSERT_TRUE(s.Make(sctx, 3, 0) && c.Make(cctx, 2, 11));
    ctx.library_ctx = cctx;
    record.ssl = c.ssl;
    int result = c.Lend([&] { return L().SSL_connect(c.ssl); });
    s.inbox += c.TakeOutput();
    s.Lend([&] { return L().SSL_accept(s.ssl); });
    c.inbox += s.TakeOutput();
    // The second call of the client fails on the server's certificate. It overwrites the result of
    // the first, which only produced the hello, and this value goes to the trace together with the
    // connection.
    result = c.Lend([&] { return L().SSL_connect(c.ssl); });
    LayerTrace trace(1);
    kelmssl_ErrTrace(u"KelmSSL_SessionStart", u"SSL_connect", &record, c.ssl, result);
    const std::string text = Unprefixed(trace.Text());
    EXPECT_NE(text.find("*** ERROR in KelmSSL_SessionStart: SSL_connect() lasterr 0x2000051d"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  SSL_get_state()==0x"), std::string::npos) << text;
    EXPECT_NE(text.find("  cli SSL session PSE \"anon_other.pse\""), std::string::npos) << text;
    EXPECT_NE(text.find("  TLSextSNI server_name=\"a.test\""), std::string::npos) << text;
    // The property block comes first; the library's error follows it.
    const size_t block = text.find("*** ERROR in KelmSSL_SessionStart");
    const size_t failed = text.find("KelmSSL_SessionStart: SSL_connect() failed  (536872221/0x2000051d)");
    EXPECT_NE(failed, std::string::npos) << text;
    EXPECT_LT(block, failed) << text;
}

// Sets flags on a context, reads them back and compares their names. The value 901 is 0x385, the
// sum 0x200 + 0x100 + 0x80 + 4 + 1, and by the table in IoAndProtocolFlagNames that gives TLSv1.2,
// TLSv1.1, TLSv1.0, NO_GAP and BC.
TEST_F(TlsDiagnostics, ProtocolFlagNames) {
    VC_SSL_CTX* ctx = nullptr;
    ASSERT_EQ(L().SSL_CTX_new(&ctx, 515, 3), 1);
    // This context did not come from Ctx, so it has to be entered by hand to be freed in TearDown.
    ctxs_.push_back(ctx);
    ASSERT_EQ(L().SSL_CTX_set_protocol_version_flags(ctx, 901), 1);
    unsigned flags = 0;
    ASSERT_EQ(L().SSL_CTX_get_protocol_version_flags(ctx, &flags), 1);
    ASSERT_EQ(flags, 901u);
    VUN_UTF16 text[256];
    kelmssl_pvflags_string(ctx, nullptr, u"test", u"  ", SSSL_ROLE_SERVER, text, 256);
    const std::string line = Narrow(text);
    EXPECT_TRUE(line.starts_with("  Server SSL_CTX ")) << line;
    EXPECT_TRUE(line.ends_with(" pvflags=901 (TLSv1.2,TLSv1.1,TLSv1.0,NO_GAP,BC)")) << line;
    // With neither context nor connection there is no source of flags. The buffer must then be
    // emptied, and the line that the previous call left in it must not survive.
    kelmssl_pvflags_string(nullptr, nullptr, u"test", u"  ", 1, text, 256);
    EXPECT_EQ(Narrow(text), "");
    LayerTrace trace(1);
    // Role 0 has no name, so nothing stands between the prefix "= " and " SSL_CTX ". That accounts
    // for the two spaces in the expected text.
    kelmssl_show_pvflags(ctx, nullptr, u"test", u"= ", 0, 1);
    EXPECT_NE(trace.Text().find("=  SSL_CTX "), std::string::npos) << trace.Text();
}

// Library calls answer 1 for success, so a function that returns 0 and leaves its output untouched
// plays a failed query. NoCtxFlags is the other case: a query that succeeds and reports no flag at
// all.
int FailingCtxFlags(VC_SSL_CTX*, unsigned*) { return 0; }
int FailingSslFlags(VC_SSL*, unsigned*) { return 0; }
int NoCtxFlags(VC_SSL_CTX*, unsigned* flags) {
    *flags = 0;
    return 1;
}

int FailingState(VC_SSL*, int*) { return 0; }
// Reports a fixed state, so that the rows can go on to the description and let that fail or come
// back empty. The expected texts print this number.
int OpenState(VC_SSL*, int* state) {
    *state = 0x2110;
    return 1;
}
int FailingDescription(VC_SSL*, const char**) { return 0; }
int EmptyDescription(VC_SSL*, const char** text) {
    *text = "";
    return 1;
}

// The state trace and the state text of the detail when the library cannot
// tell the state or describe it.
TEST_F(TlsDiagnostics, StateQueriesThatFail) {
    VC_SSL_CTX* ctx = Ctx(3, P("server.pse"));
    ASSERT_NE(ctx, nullptr);
    MemConn s;
    ASSERT_TRUE(s.Make(ctx, 3, 0));
    KELMSSL_SESSION record{};
    record.ssl = s.ssl;
    struct Row {
        const char* what;
        SSL_get_state_fn state;
        SSL_get_state_description_long_fn description;
        const char* shown;  // the trace's state line, or its fallback
        const char* error;  // the error line of the text's query
        const char* text;   // the state text
    };
    // When the state itself cannot be read, the text stays empty. An empty description counts as
    // an error in the trace but not in the text, which quotes it as it is, so that row expects no
    // error line.
    const Row rows[] = {
        {"state fails", &FailingState, nullptr, "  (No LastError / Kelm-SSL ErrorStack available!)\n",
         "*** ERROR => KelmSSL:SSL_get_state() failed(0/0x0000)} [", ""},
        {"description fails", &OpenState, &FailingDescription,
         "  SSL_get_state()==0x2110 \"(internal KELMOR error)\"\n",
         "*** ERROR => KelmSSL:SSL_get_state_description_long() failed (0/0x0000) [",
         "  SSL:SSL_get_state()==0x2110 \"(?missing text?)\""},
        {"empty description", &OpenState, &EmptyDescription,
         "  SSL_get_state()==0x2110 \"(internal KELMOR error)\"\n", nullptr,
         "  SSL:SSL_get_state()==0x2110 \"\""},
    };
    for (const Row& r : rows) {
        // A fresh copy for each row, so that a call replaced for one row is the real one again in
        // the next.
        KELMSSL_LIB_FUNCS odd = *TlsLib();
        odd.SSL_get_state = r.state;
        if (r.description != nullptr) odd.SSL_get_state_description_long = r.description;
        const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
        LayerTrace trace(1);
        kelmssl_showstate(&record);
        const std::string shown = trace.Text();
        // Starts with an "x" so that a function which does not touch the buffer is noticed: the
        // first row expects an empty text, not one left as it was.
        VUN_UTF16 text[256] = {u'x', 0};
        LayerTrace second(1);
        kelmssl_state_string(&record, text, 256);
        // The real table returns before the comparisons, and the texts of both traces are held in
        // strings by then.
        kelmssl_lib = kept;
        const std::string errors = second.Text();
        EXPECT_NE(shown.find(r.shown), std::string::npos) << r.what << "\n" << shown;
        if (r.error != nullptr) {
            EXPECT_NE(errors.find(r.error), std::string::npos) << r.what << "\n" << errors;
        } else {
            EXPECT_EQ(errors.find("failed"), std::string::npos) << r.what << "\n" << errors;
        }
        EXPECT_EQ(Narrow(text), r.text) << r.what;
    }
}

// Shows which source the flag text uses. A context is asked first; the connection serves when no
// context is given or the library lacks the context call. If the chosen query fails, the text
// stays empty, an error is traced and the other source is not tried.
TEST_F(TlsDiagnostics, ProtocolFlagSources) {
    VC_SSL_CTX* ctx = Ctx(3, P("server.pse"));
    ASSERT_NE(ctx, nullptr);
    // Has to come before the connection is made, since the rows that read the connection's flags
    // expect 901 there as well.
    ASSERT_EQ(L().SSL_CTX_set_protocol_version_flags(ctx, 901), 1);
    MemConn s;
    ASSERT_TRUE(s.Make(ctx, 3, 0));
    struct Row {
        const char* what;
        SSL_CTX_get_protocol_version_flags_fn ctx_flags;  // NULL: not in the library
        SSL_get_protocol_version_flags_fn ssl_flags;
        bool give_ctx;
        const char* text;  // the start of the buffer, "" for an empty one
        const char* error;
    };
    const Row rows[] = {
        {"context query fails", &FailingCtxFlags, nullptr, true, "", "SSL_CTX_get_protocol_version_flags("},
        {"no flags", &NoCtxFlags, nullptr, true, "", nullptr},
        {"connection only", nullptr, nullptr, false, "  Server SSL ", nullptr},
        {"without the context call", nullptr, nullptr, true, "  Server SSL ", nullptr},
        {"connection query fails", nullptr, &FailingSslFlags, false, "", "SSL_get_protocol_version_flags("},
    };
    for (const Row& r : rows) {
        KELMSSL_LIB_FUNCS odd = *TlsLib();
        // Assigned even when null, because a null entry is how a row says that the library does
        // not have this call. The connection's entry is replaced only when the row gives a
        // function.
        odd.SSL_CTX_get_protocol_version_flags = r.ctx_flags;
        if (r.ssl_flags != nullptr) odd.SSL_get_protocol_version_flags = r.ssl_flags;
        const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
        VUN_UTF16 text[256] = {u'x', 0};
        LayerTrace trace(1);
        kelmssl_pvflags_string(r.give_ctx ? ctx : nullptr, s.ssl, u"test", u"  ", SSSL_ROLE_SERVER, text,
                               256);
        kelmssl_lib = kept;
        const std::string line = Narrow(text);
        // An empty expectation has to be compared as a whole. Every line starts with the empty
        // string, so starts_with would accept any text here.
        if (*r.text == 0) {
            EXPECT_EQ(line, "") << r.what;
        } else {
            EXPECT_TRUE(line.starts_with(r.text)) << r.what << ": " << line;
            EXPECT_TRUE(line.ends_with(" pvflags=901 (TLSv1.2,TLSv1.1,TLSv1.0,NO_GAP,BC)"))
                << r.what << ": " << line;
        }
        const std::string shown = trace.Text();
        if (r.error != nullptr) {
            EXPECT_NE(shown.find(r.error), std::string::npos) << r.what << "\n" << shown;
            EXPECT_NE(shown.find(") failed!"), std::string::npos) << r.what << "\n" << shown;
            EXPECT_NE(shown.find("(No LastError / Kelm-SSL ErrorStack available!)"), std::string::npos)
                << r.what << "\n"
                << shown;
        } else {
            EXPECT_EQ(shown.find("failed"), std::string::npos) << r.what << "\n" << shown;
        }
    }
    // The display needs the context call in the library.
    KELMSSL_LIB_FUNCS odd = *TlsLib();
    odd.SSL_CTX_get_protocol_version_flags = nullptr;
    const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
    LayerTrace trace(1);
    // The connection could supply the flags, and the text function did use it in the row without
    // the context call. The display prints nothing in the same situation.
    kelmssl_show_pvflags(nullptr, s.ssl, u"test", u"  ", SSSL_ROLE_SERVER, 1);
    kelmssl_lib = kept;
    EXPECT_EQ(trace.Text().find("pvflags="), std::string::npos) << trace.Text();
}

// Covers joining suite names within a fixed buffer, then the suites of a context, of a connection,
// and those a client offered in its hello.
TEST_F(TlsDiagnostics, CipherSuiteDisplays) {
    std::vector<std::string> long_names(60, std::string(30, 'S'));
    const char* names[60];
    for (int i = 0; i < 60; ++i) names[i] = long_names[i].c_str();
    // The joining function is not told a size, so a caller has to pass at least 1024 characters:
    // up to 1023 of text and the terminator.
    char text[1024];
    // Sixty names of 30 characters with 59 separators need 1859 characters, far more than fit, so
    // the text must end in the mark for omitted names.
    kelmssl_join_cipher_names(names, 60, text);
    EXPECT_TRUE(std::string(text).ends_with("...")) << text;
    EXPECT_LE(std::strlen(text), 1023u);
    const char* few[] = {"A", nullptr, "B"};
    // A null name is left out together with its separator, giving "A:B" and not "A::B".
    kelmssl_join_cipher_names(few, 3, text);
    EXPECT_STREQ(text, "A:B");
    // "..." replaces the last three of at least four characters.
    const std::string too_long(1020, 'L');
    // Joined with the long name, "abc" needs 3 + 1 + 1020 = 1024 characters, one too many, and
    // "abcd" needs 1025. Both lose the second name. "abcd" can give up three characters for the
    // dots, while "abc" is too short and stays unmarked.
    for (const auto& [first, joined] : {std::pair{"abcd", "a..."}, {"abc", "abc"}}) {
        const char* two[] = {first, too_long.c_str()};
        kelmssl_join_cipher_names(two, 2, text);
        EXPECT_STREQ(text, joined);
    }
    // 32 names of 31 characters and their separators fill exactly 1023; one more character does not fit.
    const std::string n31(31, 'N'), n32(32, 'N');
    const char* fill[32];
    // Bound by reference so that the array itself is filled. The sum is 32 * 31 = 992 characters
    // of names plus 31 separators, exactly 1023.
    for (const char*& name : fill) name = n31.c_str();
    kelmssl_join_cipher_names(fill, 32, text);
    EXPECT_EQ(std::strlen(text), 1023u);
    EXPECT_EQ(std::string(text).find('.'), std::string::npos);
    fill[0] = n32.c_str();
    kelmssl_join_cipher_names(fill, 32, text);
    std::string kept = n32;  // the 32nd name is left out, the 31st ends in "..."
    for (int i = 1; i < 31; ++i) kept += ":" + n31;
    EXPECT_EQ(std::string(text), kept.substr(0, kept.size() - 3) + "...");

    SSSL_CTX_REC ctx{};
    ctx.library_ctx = Ctx(3, P("server.pse"));
    ctx.role = SSSL_ROLE_SERVER;
    LayerTrace trace(2);
    // The answer 0 means that no suite's name lookup failed. CipherSuiteNamesTheLibraryCannotShow
    // gets 1 for a list in which one did.
    EXPECT_EQ(kelmssl_show_cipher_suites(u"  ", &ctx), 0);
    const std::string shown = trace.Text();
    EXPECT_NE(shown.find("   SSL_CTX ciphersuites=135:PFS:HIGH::EC_X25519:EC_P256:EC_HIGH"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("  The Server SSL_CTX provides these "), std::string::npos) << shown;
    EXPECT_NE(shown.find("      1.  "), std::string::npos) << shown;

    MemConn c, s;
    ASSERT_TRUE(s.Make(static_cast<VC_SSL_CTX*>(ctx.library_ctx), 3, 0));
    LayerTrace suites(2);
    kelmssl_show_ssl_cipher_suites(s.ssl, u"test", 2);
    EXPECT_NE(suites.Text().find("  Server-configured Ciphersuites: \""), std::string::npos) << suites.Text();

    // What a client offered reaches the server with its hello.
    ASSERT_TRUE(c.Make(Ctx(2, P("anon.pse"), "PFS:HIGH"), 2, 0));
    c.Lend([&] { return L().SSL_connect(c.ssl); });
    s.inbox += c.TakeOutput();
    // The server has to take this step to read the hello; before it, the connection has no offer
    // that could be shown. Whether the handshake would go on from here does not matter.
    s.Lend([&] { return L().SSL_accept(s.ssl); });
    KELMSSL_SESSION record{};
    record.ssl = s.ssl;
    LayerTrace offered(3);
    kelmssl_show_client_cipher_suites(&record, u"test", 3);
    const std::string line = offered.Text();
    EXPECT_NE(line.find("  Client-offered Ciphersuites: \"ECDHE-"), std::string::npos) << line;
    LayerTrace quiet(2);
    kelmssl_show_client_cipher_suites(&record, u"test", 3);
    EXPECT_EQ(quiet.Text().find("Client-offered"), std::string::npos) << quiet.Text();
}

// A context with three suites: a name of 255 characters, one of 256 and one
// the library cannot name.
int ThreeSuites(VC_SSL_CTX*, int* ids, int* count) {
    // The ids are plain indexes, which OddSuiteName uses to choose the kind of name it answers
    // with.
    for (int i = 0; i < 3; ++i) ids[i] = i;
    *count = 3;
    return 1;
}
int NoSuites(VC_SSL_CTX*, int*, int*) { return 0; }
int OddSuiteName(int suite, const char** name) {
    // Static because only a pointer is handed out, and the caller reads the text after this
    // function has returned.
    static const std::string at(255, 'N'), past(256, 'P');
    if (suite == 2) return 0;
    *name = suite == 0 ? at.c_str() : past.c_str();
    return 1;
}

// Looks at names at and past the length the display accepts, a name that cannot be had, and a
// context whose list cannot be read. One bad name does not end the list: the others are still
// shown and the function returns 1.
TEST_F(TlsDiagnostics, CipherSuiteNamesTheLibraryCannotShow) {
    SSSL_CTX_REC ctx{};
    ctx.library_ctx = Ctx(3, P("server.pse"));
    // A role the display does not know, which it prints as "<?huh?>" where a client or server
    // would be named.
    ctx.role = 0;
    ctx.ciphersuites = const_cast<char*>("HIGH");
    KELMSSL_LIB_FUNCS odd = *TlsLib();
    odd.SSL_CTX_get_default_cipher_suites = &ThreeSuites;
    odd.SSL_CIPHER_SUITE_get_name_info = &OddSuiteName;
    const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
    std::string text;
    int rc = 0;
    {
        LayerTrace trace(2);
        rc = kelmssl_show_cipher_suites(u"  ", &ctx);
        text = trace.Text();
    }
    // The installed table is this very object, so the new entry takes effect at once without
    // another exchange.
    odd.SSL_CTX_get_default_cipher_suites = &NoSuites;
    std::string refused;
    int refused_rc = -1;
    {
        LayerTrace trace(2);
        refused_rc = kelmssl_show_cipher_suites(u"  ", &ctx);
        refused = trace.Text();
    }
    kelmssl_lib = kept;
    EXPECT_EQ(rc, 1);
    EXPECT_NE(text.find("   SSL_CTX ciphersuites=HIGH\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  The <?huh?> SSL_CTX provides these 3 cipher suites:"), std::string::npos) << text;
    // The line break right after 250 letters shows that the name of 255 is cut for display. The
    // one of 256 is not cut but replaced by a note giving its length.
    EXPECT_NE(text.find("      1.  " + std::string(250, 'N') + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("      2.  name too long to display (256)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("      3.  error!\n"), std::string::npos) << text;
    EXPECT_NE(text.find("(No LastError / Kelm-SSL ErrorStack available!)"), std::string::npos) << text;
    // A context whose suites cannot be read shows none.
    EXPECT_EQ(refused_rc, 0);
    EXPECT_NE(refused.find("(No LastError / Kelm-SSL ErrorStack available!)"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("provides these"), std::string::npos) << refused;
}

// A library that answers the CA-name and cipher-suite questions as a row says.
int g_answer = 0;
int g_error = 0;
int AnsweredLastError() { return g_error; }
void ClearAnsweredError() { g_error = 0; }
// Answer 0 fails with the error that the display words as no certificate request received, and
// answer 1 fails with another that gets no such note. Any other answer succeeds with three names,
// of which the second is empty and the third null.
int CaNames(VC_SSL*, const char* const** names, int* count) {
    // The last entry lies past the count.
    static const char* const list[] = {"CN=Root A,O=Vun Test", "", nullptr, "CN=Past The Count"};
    if (g_answer == 0) {
        g_error = 0x2000050f;
        return 0;
    }
    if (g_answer == 1) {
        g_error = 0x20000501;
        return 0;
    }
    *names = list;
    *count = 3;
    return 1;
}
// The number is wider than 16 bits on purpose: when the id bytes are too short, the expected id is
// 0xc02f, its lower 16 bits.
int SuiteUsed(VC_SSL*, int* suite) {
    *suite = 0x1c02f;
    return g_answer != 0 ? 1 : 0;
}
int SuiteName(int, const char** name) {
    *name = "TLS_TEST_SUITE";
    return 1;
}
// The room offered for the id bytes in the last call. Each row sets it to 0 first, so 0 afterwards
// means that the bytes were not asked for.
int g_id_room = 0;
// Gives the first g_answer of four fixed bytes and reports that count as the length. The copy is
// limited to the room offered, and the source has four bytes, so rows must not ask for more than
// four.
int SuiteBytes(VC_SSL*, unsigned char* buffer, int room, int* length) {
    g_id_room = room;
    const unsigned char four[] = {0x01, 0x02, 0x03, 0x04};
    *length = g_answer;
    std::memcpy(buffer, four, static_cast<size_t>(std::min(g_answer, room)));
    return 1;
}

// A client connection whose library answers through the test's own calls.
class TlsAnsweredLibrary : public TlsDiagnostics {
protected:
    // Copies the real table but does not install it yet. A case first replaces the entries it
    // needs and then calls Answer, so that creating the connection still runs on the real library.
    void SetUp() override {
        conn_ = std::make_unique<MemConn>();
        ASSERT_TRUE(conn_->Make(Ctx(2, P("anon.pse")), 2, 0));
        record_.ssl = conn_->ssl;
        odd_ = *TlsLib();
    }
    // Puts the table back only if Answer was called, which kept_ tells. The connection goes before
    // the base class frees its context. GoogleTest runs this after a failed assertion too, so the
    // layer is not left pointing into a destroyed fixture.
    void TearDown() override {
        if (kept_ != nullptr) kelmssl_lib = kept_;
        conn_.reset();
        TlsDiagnostics::TearDown();
    }
    // Lends the fixture's own table to the layer. Entries changed in odd_ afterwards take effect
    // immediately, since the layer holds a pointer and not a copy.
    void Answer() { kept_ = kelmssl_lib.exchange(&odd_); }
    std::unique_ptr<MemConn> conn_;
    KELMSSL_SESSION record_{};
    KELMSSL_LIB_FUNCS odd_{};
    const KELMSSL_LIB_FUNCS* kept_ = nullptr;
};

// The display numbers the names from 1, marks empty and null entries alike, and tells the first
// request from one in a renegotiation. A failed query gives the note about no request for one
// error only; in each case the library error is cleared at the end.
TEST_F(TlsAnsweredLibrary, CaNamesOfACertificateRequest) {
    odd_.SSL_get_certificate_request_ca_dnames = &CaNames;
    odd_.th_last_error = &AnsweredLastError;
    odd_.aux_free_error = &ClearAnsweredError;
    struct Row {
        int answer;
        bool renegotiation;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {2,
         false,
         {"  Server's List of trusted CAs (from initial CertRequest message):\n",
          "    #1  \"CN=Root A,O=Vun Test\"\n", "    #2  HUH!? -- EMPTY DNAME\n",
          "    #3  HUH!? -- EMPTY DNAME\n"}},
        {2, true, {"  Server's List of trusted CAs (from renego CertRequest message):\n"}},
        {0, false, {"  (No certificate request received from Server)\n"}},
        {1, false, {}},
    };
    Answer();
    for (const Row& row : rows) {
        g_answer = row.answer;
        LayerTrace trace(2);
        kelmssl_ShowCaDNames(&record_, 2, row.renegotiation);
        const std::string text = trace.Text();
        for (const std::string& line : row.lines)
            EXPECT_NE(text.find(line), std::string::npos) << line << text;
        // A row without lines expects no note in parentheses, because its error does not mean that
        // no request was received.
        if (row.lines.empty()) {
            EXPECT_EQ(text.find("  ("), std::string::npos) << text;
        }
        // The list holds a fourth name behind the reported count of three. Seeing "#4" would mean
        // that the display had read past the count.
        EXPECT_EQ(text.find("#4"), std::string::npos) << text;
        EXPECT_EQ(g_error, 0) << row.answer;  // the library error is cleared at the end
    }
    // Below its level the list is not shown.
    g_answer = 2;
    LayerTrace quiet(1);
    kelmssl_ShowCaDNames(&record_, 2, false);
    EXPECT_EQ(quiet.Text().find("trusted CAs"), std::string::npos);
}

// Shows how the two-byte id is taken from what the library gives. Of two or three bytes the last
// two count, so 01 02 03 becomes 0x0203; of four bytes the first two count, giving 0x0102. When
// the suite cannot be had at all, the caller gets an error code, a null name and id 0.
TEST_F(TlsAnsweredLibrary, CipherSuiteOfTheSession) {
    odd_.SSL_get_cipher_suite_used = &SuiteUsed;
    odd_.SSL_CIPHER_SUITE_get_name_info = &SuiteName;
    odd_.SSL_get_cipher_suite_used_id = &SuiteBytes;
    struct Row {
        int answer;  // 0: the library fails; else the length of the id bytes
        bool quiet;
        int rc;
        int id;
        bool traced;
    };
    const Row rows[] = {
        {2, false, 0, 0x0102, false},
        {3, false, 0, 0x0203, false},
        {4, false, 0, 0x0102, false},  // four bytes, the room given: the first two
        {1, false, 0, 0xc02f, false},  // too short: the low 16 bits of the suite's number
        {0, false, SSSLERR_PEER_INFO_FAILED, 0, true},
        {0, true, SSSLERR_PEER_INFO_FAILED, 0, false},
    };
    Answer();
    for (const Row& row : rows) {
        g_answer = row.answer;
        g_id_room = 0;
        VUN_UTF16* name = nullptr;
        // Starts at a value no row expects, so the 0 after a failure shows that the function set
        // it.
        int id = -1;
        LayerTrace trace(1);
        EXPECT_EQ(kelmssl_cur_cipher_suite(u"VunSSLTest", &record_, row.quiet, &name, &id), row.rc)
            << row.answer;
        EXPECT_EQ(id, row.id) << row.answer;
        EXPECT_EQ(Narrow(name), row.rc == 0 ? "TLS_TEST_SUITE" : "(null)") << row.answer;
        EXPECT_EQ(trace.Text().find("(No LastError") != std::string::npos, row.traced) << trace.Text();
        // Four bytes of room are offered on success. After a failed query the id bytes must not be
        // asked for, which leaves 0 here.
        EXPECT_EQ(g_id_room, row.rc == 0 ? 4 : 0) << row.answer;
        // The name is allocated for the caller, who releases it with std::free; it is null after a
        // failure, which std::free accepts.
        std::free(name);
    }
}

// A validity text without a line break.
char* OneLineValidity(void*, VC_Validity*) { return strdup("valid for a test"); }
void FreeOneLine(char** text) {
    std::free(*text);
    *text = nullptr;
}

// The mask selects the parts by bit: 1 the subject, 2 the issuer, 4 the serial number and 8 both
// ends of the validity. 15 is their sum and shows everything, 0 shows nothing.
TEST_F(TlsDiagnostics, CertificateDetails) {
    VC_SSL_CTX* ctx = Ctx(3, P("server.pse"));
    ASSERT_NE(ctx, nullptr);
    VC_Certificate* cert = nullptr;
    int validity = 0;
    ASSERT_EQ(L().SSL_CTX_get_default_pse_cert(ctx, -1, &cert, &validity, nullptr), 1);
    struct Row {
        int mask;
        std::vector<std::string> lines;
    };
    const std::vector<std::string> all = {
        "=   Subject : ", "=   Issuer  : ", "=   SerialNo: ", "=   notBefore=", "=   notAfter="};
    const Row rows[] = {
        {15, all}, {1, {all[0]}}, {2, {all[1]}}, {4, {all[2]}}, {8, {all[3], all[4]}}, {0, {}},
    };
    for (const Row& r : rows) {
        LayerTrace trace(1);
        kelmssl_trace_certinfo(cert, r.mask);
        const std::string text = trace.Text();
        for (const std::string& line : all) {
            const bool wanted = std::find(r.lines.begin(), r.lines.end(), line) != r.lines.end();
            // Each of the five lines is checked in every row, the selected ones for presence and
            // the others for absence, so a bit that shows too much is noticed as well.
            EXPECT_EQ(text.find(line) != std::string::npos, wanted) << r.mask << ": " << line << "\n" << text;
        }
        if (r.mask == 15) {
            EXPECT_NE(text.find("a.test"), std::string::npos) << text;
            EXPECT_NE(text.find("=   SerialNo: 10:"), std::string::npos) << text;
        }
    }
    {
        LayerTrace quiet(0);
        kelmssl_trace_certinfo(cert, 15);
        EXPECT_EQ(quiet.Text().find("Subject"), std::string::npos);
    }
    // Once the layer runs the prefix is "  "; a validity text of one line is one line.
    KELMSSL_LIB_FUNCS odd = *TlsLib();
    odd.aux_sprint_Validity = &OneLineValidity;
    odd.aux_free_String = &FreeOneLine;
    const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
    // A global of the layer, switched on only around this one call. The rows above ran with it off
    // and had the "= " prefix.
    sssl_is_initialized = true;
    LayerTrace trace(1);
    kelmssl_trace_certinfo(cert, 8);
    sssl_is_initialized = false;
    kelmssl_lib = kept;
    const std::string text = Unprefixed(trace.Text());
    // The line break in front makes sure that the line starts with exactly four spaces. The second
    // form covers a trace that holds this line alone.
    EXPECT_TRUE(text.ends_with("\n    valid for a test") || text == "    valid for a test") << text;
}

// The ALPN result the library names: at most 255 of the 256 bytes it may
// write, traced as given and stored 7-bit, only when not empty; a refusal is
// said at level 2 and cleared, and the session goes on.
int g_room = 0;
// Fills the whole room without a terminator, so the receiver has to end the text by the length it
// is told. The first byte is 0xe8, which keeps its low seven bits as 0x68, the letter h; the next
// is "b", since the letters run with the index.
int AlpnResult(VC_SSL*, char* text, int room, int* length) {
    g_room = room;
    if (g_answer < 0) {
        g_error = 0x20000501;
        return 0;
    }
    for (int i = 0; i < room; ++i) text[i] = static_cast<char>(i == 0 ? 0xe8 : 'a' + i % 26);
    *length = g_answer;
    return 1;
}

TEST_F(TlsAnsweredLibrary, AlpnResultOfTheSession) {
    odd_.SSL_get_alpn_protocol = &AlpnResult;
    odd_.th_last_error = &AnsweredLastError;
    odd_.aux_free_error = &ClearAnsweredError;
    struct Row {
        int answer;  // the length the library gives; -1 it refuses
        int level;
        size_t stored;  // the length of the stored result, 0 none
        const char* line;
        const char* absent;
    };
    // Length 2 is traced at level 3 only. Length 256 would leave no place for a terminator and is
    // stored as 255. Length 0 is traced as an empty result but stored as none. The refusal is
    // mentioned at level 2 and not at level 1.
    const Row rows[] = {
        {2, 3, 2, "b\"\n", nullptr},
        {2, 2, 2, "", "ALPN-result"},
        {255, 3, 255, "  ALPN-result: \"", nullptr},
        {256, 3, 255, "  ALPN-result: \"", nullptr},
        {0, 3, 0, "  ALPN-result: \"\"\n", nullptr},
        {-1, 2, 0, "  Huh?  SSL::SSL_get_alpn_protocol() failed!?\n", nullptr},
        {-1, 1, 0, "", "Huh?"},
    };
    Answer();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        g_answer = row.answer;
        g_room = 0;
        std::string text;
        {
            LayerTrace trace(row.level);
            // The answer is 0 in every row, the refused one included: not learning the ALPN result
            // must not fail the session.
            EXPECT_EQ(kelmssl_get_alpn_result(u"VunSSLTest", &record_), 0);
            text = trace.Text();
        }
        EXPECT_EQ(g_room, 256);
        EXPECT_NE(text.find(row.line), std::string::npos) << text;
        if (row.absent != nullptr) {
            EXPECT_EQ(text.find(row.absent), std::string::npos) << text;
        }
        if (row.stored == 0) {
            EXPECT_EQ(record_.alpn_result, nullptr);
        } else {
            ASSERT_NE(record_.alpn_result, nullptr);
            EXPECT_EQ(std::strlen(record_.alpn_result), row.stored);
            EXPECT_EQ(record_.alpn_result[0], 'h');
            if (row.level >= 3) {
                // Compared from the second character on, because the first is traced as the
                // library gave it and stored with its high bit removed.
                EXPECT_NE(text.find(std::string(record_.alpn_result + 1) + "\"\n"), std::string::npos)
                    << text;
            }
        }
        EXPECT_EQ(g_error, 0);
        std::free(record_.alpn_result);
        // The text was freed by the test, and the same record serves the next row, which must
        // start without a result.
        record_.alpn_result = nullptr;
    }
}

// The completion of a handshake step and the classification of a failed
// read, given the library's answers through a copy of the binding's table.
struct StepAnswers {
    // What the replaced calls report as last error, handshake state, I/O code and resumption. Rows
    // fill it by position, so the order of the members matters.
    int error, state, io, resumed;
};
// Read at the moment of each call. A last error set here stays until a case changes it, since the
// library's clearing function does not touch it.
StepAnswers answers{};
int AnsweredError() { return answers.error; }
int AnsweredState(VC_SSL*, int* state) {
    *state = answers.state;
    return 1;
}
// Ignores which result is being asked about, so a row can combine any I/O code with any result of
// the call.
int AnsweredIo(VC_SSL*, int, int* code) {
    *code = answers.io;
    return 1;
}
int OfferedSuites(VC_SSL*, char* text, int size) {
    std::snprintf(text, static_cast<size_t>(size), "TLS_OFFERED_SUITE");
    return 1;
}
int AnsweredResumed(VC_SSL*, int* resumed) {
    *resumed = answers.resumed;
    return 1;
}
int OneCaName(VC_SSL*, const char* const** names, int* count) {
    static const char* const list[] = {"CN=Root A,O=Vun Test"};
    *names = list;
    *count = 1;
    return 1;
}

// Feeds one outcome at a time to the final step of a client or server handshake or to the read
// error handler, and checks the return code and what was traced. The connection is real but takes
// no step, as error, state and I/O code all come from the row.
TEST_F(TlsDiagnostics, CompletionAndReadResults) {
    enum Check { kClient, kServer, kRead };
    struct Row {
        const char* name;
        Check check;
        // op is the result of the library call: 1 for success, 0 or -1 for failure. handshakes
        // goes into the record's count, where 1 makes the trace speak of the initial handshake and
        // 2 of a renegotiation.
        int op, error, state, io, handshakes, rc;
        // An empty string is found in any text, so rows with "" here really test only the return
        // code and the absent text.
        const char* line;
        const char* absent = nullptr;
        int level = 3;
        bool reset = false;  // the socket's peer went away with bytes unread
        int resumed = 0;     // the session was resumed
    };
    // The first number of the alert range; rows add an offset to it, so 0x48 stands for
    // 0x20001048. The range ends at offset 0x3ff, and the rows at -1 and 0x400 expect the general
    // code of the failed call.
    constexpr int kAlert = 0x20001000, kBusy = 0x2000;
    // Errors without a code of their own return the one passed in. The connection counts as closed
    // for a lost peer, a missing close notify or a reset socket. "Not TLS" needs its error, state
    // 0x1210 and VC_IO_SSL together. A client lists the server's CAs from state 0x2160 on, at
    // level 2, or at level 1 after alert 0x40, and not for a resumed session.
    const Row rows[] = {
        {"ServerNotTls", kServer, -1, VC_ERR_NOT_TLS, 0x1210, VC_IO_SSL, 1, SSSLRC_NO_SSL_REQUEST,
         "  VunSSLTest(): client doesn't talk SSL/TLS!\n"},
        {"ServerNoSharedCipher", kServer, -1, VC_ERR_NO_SHARED_CIPHER, kBusy, VC_IO_SSL, 1,
         SSSLERR_NO_COMMON_CIPHERSUITE, " *** ERROR => No common SSL/TLS ciphersuite with SSL/TLS client!\n"},
        {"ServerNoSharedCipher306", kServer, -1, 0x20000306, kBusy, VC_IO_SSL, 1,
         SSSLERR_NO_COMMON_CIPHERSUITE, " *** ERROR => No common SSL/TLS ciphersuite with SSL/TLS client!\n"},
        {"ServerNoSharedCipherAtLevel1", kServer, -1, VC_ERR_NO_SHARED_CIPHER, kBusy, VC_IO_SSL, 1,
         SSSLERR_NO_COMMON_CIPHERSUITE, " *** ERROR => No common SSL/TLS ciphersuite with SSL/TLS client!\n",
         "Ciphersuites: \"", 1},
        {"ServerNoSharedCipherBelowItsLevel", kServer, -1, VC_ERR_NO_SHARED_CIPHER, kBusy, VC_IO_SSL, 1,
         SSSLERR_NO_COMMON_CIPHERSUITE, "", "No common", 0},
        {"ServerNoSharedCipherItsSuites", kServer, -1, VC_ERR_NO_SHARED_CIPHER, kBusy, VC_IO_SSL, 1,
         SSSLERR_NO_COMMON_CIPHERSUITE, "  Server-configured Ciphersuites: \"", nullptr, 2},
        {"ServerNoSharedCipherTheClientsSuites", kServer, -1, VC_ERR_NO_SHARED_CIPHER, kBusy, VC_IO_SSL, 1,
         SSSLERR_NO_COMMON_CIPHERSUITE, "  Client-offered Ciphersuites: \"TLS_OFFERED_SUITE\"\n", nullptr, 2},
        {"ServerFallbackAtLevel1", kServer, -1, VC_ERR_INAPPROPRIATE_FALLBACK, kBusy, VC_IO_SSL, 1,
         SSSLERR_INAPPROPRIATE_FALLBACK,
         " *** SSL-Info: Client-requested \"Kick Me!\" Handshake failure (rfc7507 TLS_FALLBACK_SCSV)\n",
         nullptr, 1},
        {"ServerFallbackBelowItsLevel", kServer, -1, VC_ERR_INAPPROPRIATE_FALLBACK, kBusy, VC_IO_SSL, 1,
         SSSLERR_INAPPROPRIATE_FALLBACK, "", "Kick Me", 0},
        {"ServerNoClientCertAtLevel1", kServer, -1, VC_ERR_NO_CLIENT_CERT_SENT, kBusy, VC_IO_SSL, 1,
         SSSLERR_MISSING_CLIENT_CERT,
         " *** SSL-Info: Server-configured Handshake failure, client did not send _required_ client cert\n",
         nullptr, 1},
        {"ServerNoClientCertBelowItsLevel", kServer, -1, VC_ERR_NO_CLIENT_CERT_SENT, kBusy, VC_IO_SSL, 1,
         SSSLERR_MISSING_CLIENT_CERT, "", "_required_", 0},
        {"ServerNoCloseNotifyAtLevel2", kServer, -1, VC_ERR_EOF_WITHOUT_CLOSE_NOTIFY, kBusy, VC_IO_SSL, 1,
         SSSLRC_CONN_CLOSED, "  no TLS close notify alert messages have been exchanged\n", nullptr, 2},
        {"ServerFallback", kServer, -1, VC_ERR_INAPPROPRIATE_FALLBACK, kBusy, VC_IO_SSL, 1,
         SSSLERR_INAPPROPRIATE_FALLBACK,
         " *** SSL-Info: Client-requested \"Kick Me!\" Handshake failure (rfc7507 TLS_FALLBACK_SCSV)\n"},
        {"ServerNoClientCert", kServer, -1, VC_ERR_NO_CLIENT_CERT_SENT, kBusy, VC_IO_SSL, 1,
         SSSLERR_MISSING_CLIENT_CERT,
         " *** SSL-Info: Server-configured Handshake failure, client did not send _required_ client cert\n"},
        {"ServerPeerClosed", kServer, -1, VC_ERR_SSL, kBusy, VC_IO_CONNECTION_LOST, 1, SSSLRC_CONN_CLOSED,
         "  peer has closed connection\n", "failed  ("},
        {"ServerNoCloseNotify", kServer, -1, VC_ERR_EOF_WITHOUT_CLOSE_NOTIFY, kBusy, VC_IO_SSL, 1,
         SSSLRC_CONN_CLOSED, "  no TLS close notify alert messages have been exchanged\n"},
        {"ServerPeerGone", kServer, -1, VC_ERR_SSL, kBusy, VC_IO_NONE, 1, SSSLRC_CONN_CLOSED,
         "  peer has closed connection\n", "failed  ("},
        {"ServerPeerClosedNotify", kServer, -1, VC_ERR_SSL, kBusy, VC_IO_CLOSE_NOTIFY, 1, SSSLRC_CONN_CLOSED,
         "  peer has closed connection\n", "failed  ("},
        {"ServerPeerClosedOneLevelUp", kServer, -1, VC_ERR_SSL, kBusy, VC_IO_CONNECTION_LOST, 1,
         SSSLRC_CONN_CLOSED, "", "peer has closed", 2},
        {"ServerNoCloseNotifyOneLevelUp", kServer, -1, VC_ERR_EOF_WITHOUT_CLOSE_NOTIFY, kBusy, VC_IO_SSL, 1,
         SSSLRC_CONN_CLOSED, "", "close notify", 1},
        {"ServerNotTlsBusy", kServer, -1, VC_ERR_NOT_TLS, kBusy, VC_IO_SSL, 1, SSSLERR_SSL_ACCEPT,
         "VunSSLTest: SSL_accept() failed", "talk SSL"},
        {"ServerNotTlsMoreInput", kServer, -1, VC_ERR_NOT_TLS, 0x1210, VC_IO_WANT_READ, 1, SSSLERR_SSL_ACCEPT,
         "VunSSLTest: SSL_accept() failed", "talk SSL"},
        {"ServerNotTlsOtherError", kServer, -1, VC_ERR_SSL, 0x1210, VC_IO_SSL, 1, SSSLERR_SSL_ACCEPT,
         "VunSSLTest: SSL_accept() failed", "talk SSL"},
        {"ServerNotTlsOneLevelUp", kServer, -1, VC_ERR_NOT_TLS, 0x1210, VC_IO_SSL, 1, SSSLRC_NO_SSL_REQUEST,
         "", "talk SSL", 1},
        {"ServerSocketReset", kServer, -1, VC_ERR_SSL, kBusy, VC_IO_SSL, 1, SSSLRC_CONN_CLOSED,
         "  SSL:SiSockStatus(sock=", "failed  (", 3, true},
        {"ServerNoAlpn", kServer, -1, VC_ERR_NO_COMMON_ALPN, kBusy, VC_IO_SSL, 1,
         SSSLERR_ALPN_NO_COMMON_PROTOCOL, "  SSL_get_state()==0x2000 \""},
        {"ServerVersion", kServer, -1, VC_ERR_UNSUPPORTED_VERSION, kBusy, VC_IO_SSL, 1,
         SSSLERR_UNSUPP_PROTOCOL_VERSION, "VunSSLTest: SSL_accept() failed  (536871687/0x20000307)"},
        {"ServerCertExpired", kServer, -1, VC_ERR_CERT_TIME, kBusy, VC_IO_SSL, 1, SSSLERR_CLIENT_CERT_EXPIRED,
         "VunSSLTest: SSL_accept() failed"},
        {"ServerCertUntrusted", kServer, -1, VC_ERR_CERT_UNTRUSTED, kBusy, VC_IO_SSL, 1,
         SSSLERR_CLIENT_CERT_UNTRUSTED, "VunSSLTest: SSL_accept() failed"},
        {"ServerHandshakeFailure", kServer, -1, VC_ERR_HANDSHAKE_FAILURE, kBusy, VC_IO_SSL, 1,
         SSSLERR_HANDSHAKE_FAILURE, "VunSSLTest: SSL_accept() failed"},
        {"ServerAlertUnknownCa", kServer, -1, kAlert + 0x48, kBusy, VC_IO_SSL, 1, SSSLERR_ALERT_UNKNOWN_CA,
         "VunSSLTest: SSL_accept() failed"},
        {"ServerAlert86", kServer, -1, kAlert + 0x86, kBusy, VC_IO_SSL, 1, SSSLERR_HANDSHAKE_FAILURE,
         "VunSSLTest: SSL_accept() failed"},
        {"ServerAlertRangeFirst", kServer, -1, kAlert, kBusy, VC_IO_SSL, 1, SSSLERR_HANDSHAKE_FAILURE,
         "VunSSLTest: SSL_accept() failed"},
        {"ServerAlertRangeLast", kServer, -1, kAlert + 0x3ff, kBusy, VC_IO_SSL, 1, SSSLERR_HANDSHAKE_FAILURE,
         "VunSSLTest: SSL_accept() failed"},
        {"ServerPastTheAlertRange", kServer, -1, kAlert + 0x400, kBusy, VC_IO_SSL, 1, SSSLERR_SSL_ACCEPT,
         "VunSSLTest: SSL_accept() failed"},
        {"ServerBeforeTheAlertRange", kServer, -1, kAlert - 1, kBusy, VC_IO_SSL, 1, SSSLERR_SSL_ACCEPT,
         "VunSSLTest: SSL_accept() failed"},
        {"ServerOther", kServer, -1, VC_ERR_SSL, kBusy, VC_IO_SSL, 1, SSSLERR_SSL_ACCEPT,
         "VunSSLTest: SSL_accept() failed"},
        {"ServerIncomplete", kServer, 1, 0, kBusy, VC_IO_NONE, 1, SSSLERR_UNKNOWN_BEHAVIOUR,
         "VunSSLTest(): incomplete initial SSL/TLS handshake [tls"},
        {"ServerIncompleteRenego", kServer, 1, 0, kBusy, VC_IO_NONE, 2, SSSLERR_UNKNOWN_BEHAVIOUR,
         "VunSSLTest(): incomplete renego SSL/TLS handshake [tls"},
        {"ClientCertExpired", kClient, -1, VC_ERR_CERT_TIME, kBusy, VC_IO_SSL, 1, SSSLERR_PEER_CERT_EXPIRED,
         "VunSSLTest: SSL_connect() failed"},
        {"ClientCertUntrusted", kClient, -1, VC_ERR_CERT_UNTRUSTED, kBusy, VC_IO_SSL, 1,
         SSSLERR_PEER_CERT_UNTRUSTED, "VunSSLTest: SSL_connect() failed"},
        {"ClientHandshakeFailure", kClient, -1, VC_ERR_HANDSHAKE_FAILURE, kBusy, VC_IO_SSL, 1,
         SSSLERR_HANDSHAKE_FAILURE, "VunSSLTest: SSL_connect() failed"},
        {"ClientNoAlpn", kClient, -1, VC_ERR_ALERT_NO_APPLICATION_PROTOCOL, kBusy, VC_IO_SSL, 1,
         SSSLERR_ALPN_SERVER_ABORTED, "  SSL_get_state()==0x2000 \""},
        {"ClientAlertUnknownCa", kClient, -1, kAlert + 0x48, kBusy, VC_IO_SSL, 1, SSSLERR_ALERT_UNKNOWN_CA,
         "VunSSLTest: SSL_connect() failed"},
        {"ClientCaNames", kClient, -1, VC_ERR_SSL, 0x2160, VC_IO_SSL, 1, SSSLERR_SSL_CONNECT,
         "  Server's List of trusted CAs (from initial CertRequest message):\n", nullptr, 2},
        {"ClientCaNamesOneLevelUp", kClient, -1, VC_ERR_SSL, 0x2160, VC_IO_SSL, 1, SSSLERR_SSL_CONNECT,
         "VunSSLTest: SSL_connect() failed", "trusted CAs", 1},
        {"ClientCaNamesAfterAHandshakeFailureAlert", kClient, -1, kAlert + 0x40, 0x2160, VC_IO_SSL, 1,
         SSSLERR_ALERT_HANDSHAKE_FAILURE,
         "  Server's List of trusted CAs (from initial CertRequest message):\n", nullptr, 1},
        {"ClientCaNamesBeforeTheRequest", kClient, -1, VC_ERR_SSL, 0x215f, VC_IO_SSL, 1, SSSLERR_SSL_CONNECT,
         "VunSSLTest: SSL_connect() failed", "trusted CAs", 2},
        {"ClientCaNamesOfAResumedSession", kClient, -1, VC_ERR_SSL, 0x2160, VC_IO_SSL, 1, SSSLERR_SSL_CONNECT,
         "VunSSLTest: SSL_connect() failed", "trusted CAs", 2, false, 1},
        {"ClientCaNamesAfterAHandshakeFailureAlertAtLevel0", kClient, -1, kAlert + 0x40, 0x2160, VC_IO_SSL, 1,
         SSSLERR_ALERT_HANDSHAKE_FAILURE, "", "trusted CAs", 0},
        {"ClientEndedWithZero", kClient, 0, VC_ERR_SSL, kBusy, VC_IO_SSL, 1, SSSLERR_SSL_CONNECT,
         "VunSSLTest: SSL_connect() failed", "incomplete"},
        {"ServerEndedWithZero", kServer, 0, VC_ERR_SSL, kBusy, VC_IO_SSL, 1, SSSLERR_SSL_ACCEPT,
         "VunSSLTest: SSL_accept() failed", "incomplete"},
        {"ClientAlert86", kClient, -1, kAlert + 0x86, kBusy, VC_IO_SSL, 1, SSSLERR_HANDSHAKE_FAILURE,
         "VunSSLTest: SSL_connect() failed"},
        {"ClientAlertRangeFirst", kClient, -1, kAlert, kBusy, VC_IO_SSL, 1, SSSLERR_HANDSHAKE_FAILURE,
         "VunSSLTest: SSL_connect() failed"},
        {"ClientAlertRangeLast", kClient, -1, kAlert + 0x3ff, kBusy, VC_IO_SSL, 1, SSSLERR_HANDSHAKE_FAILURE,
         "VunSSLTest: SSL_connect() failed"},
        {"ClientPastTheAlertRange", kClient, -1, kAlert + 0x400, kBusy, VC_IO_SSL, 1, SSSLERR_SSL_CONNECT,
         "VunSSLTest: SSL_connect() failed"},
        {"ClientOther", kClient, -1, VC_ERR_SSL, kBusy, VC_IO_SSL, 1, SSSLERR_SSL_CONNECT,
         "VunSSLTest: SSL_connect() failed"},
        {"ClientIncomplete", kClient, 1, 0, kBusy, VC_IO_NONE, 1, SSSLERR_SSL_CONNECT,
         "VunSSLTest(): incomplete initial SSL/TLS handshake [tls"},
        {"ReadPeerClosed", kRead, -1, VC_ERR_SSL, kBusy, VC_IO_CLOSE_NOTIFY, 1, SSSLRC_CONN_CLOSED,
         "  peer has closed connection\n"},
        {"ReadPeerClosedOneLevelUp", kRead, -1, VC_ERR_SSL, kBusy, VC_IO_CLOSE_NOTIFY, 1, SSSLRC_CONN_CLOSED,
         "", "peer has closed", 2},
        {"ReadNoCloseNotifyAtLevel2", kRead, -1, VC_ERR_EOF_WITHOUT_CLOSE_NOTIFY, kBusy, VC_IO_SSL, 1,
         SSSLRC_CONN_CLOSED, "  no SSL close notify alert messages have been exchanged\n", nullptr, 2},
        {"ReadNoCloseNotifyOneLevelUp", kRead, -1, VC_ERR_EOF_WITHOUT_CLOSE_NOTIFY, kBusy, VC_IO_SSL, 1,
         SSSLRC_CONN_CLOSED, "", "close notify", 1},
        {"ReadEndNoCloseNotifyAtLevel2", kRead, 0, VC_ERR_EOF_WITHOUT_CLOSE_NOTIFY, kBusy, VC_IO_SSL, 1,
         SSSLRC_CONN_CLOSED, "  no SSL close notify alert messages have been exchanged\n", nullptr, 2},
        {"ReadEndNoCloseNotifyOneLevelUp", kRead, 0, VC_ERR_EOF_WITHOUT_CLOSE_NOTIFY, kBusy, VC_IO_SSL, 1,
         SSSLRC_CONN_CLOSED, "", "close notify", 1},
        {"ReadEndNotAvailableOneLevelUp", kRead, 0, VC_ERR_NOT_AVAILABLE, kBusy, VC_IO_SSL, 1,
         SSSLRC_CONN_CLOSED, "", "Huh?", 2},
        {"ReadEndPeerClosedOneLevelUp", kRead, 0, 0, kBusy, VC_IO_CONNECTION_LOST, 1, SSSLRC_CONN_CLOSED, "",
         "peer has closed", 2},
        {"ReadNoCloseNotify", kRead, -1, VC_ERR_EOF_WITHOUT_CLOSE_NOTIFY, kBusy, VC_IO_SSL, 1,
         SSSLRC_CONN_CLOSED, "  no SSL close notify alert messages have been exchanged\n"},
        {"ReadNotAvailable", kRead, -1, VC_ERR_NOT_AVAILABLE, kBusy, VC_IO_SSL, 1, SSSLRC_CONN_CLOSED,
         "  Huh? Converting ESSL_API_FUNCTIONALITY_NOT_AVAILABLE into CONN_CLOSED\n"},
        {"ReadCertExpired", kRead, -1, VC_ERR_CERT_TIME, kBusy, VC_IO_SSL, 1, SSSLERR_PEER_CERT_EXPIRED,
         "VunSSLTest: SSL_read() failed"},
        {"ReadOther", kRead, -1, VC_ERR_SSL, kBusy, VC_IO_SSL, 1, SSSLERR_SSL_READ,
         "VunSSLTest: SSL_read() failed"},
        {"ReadPeerGone", kRead, -1, VC_ERR_SSL, kBusy, VC_IO_NONE, 1, SSSLRC_CONN_CLOSED,
         "  peer has closed connection\n", "failed  ("},
        {"ReadPeerLost", kRead, -1, VC_ERR_SSL, kBusy, VC_IO_CONNECTION_LOST, 1, SSSLRC_CONN_CLOSED,
         "  peer has closed connection\n", "failed  ("},
        {"ReadNotAvailableOneLevelUp", kRead, -1, VC_ERR_NOT_AVAILABLE, kBusy, VC_IO_SSL, 1,
         SSSLRC_CONN_CLOSED, "", "Huh?", 2},
        {"ReadSocketReset", kRead, -1, VC_ERR_SSL, kBusy, VC_IO_SSL, 1, SSSLRC_CONN_CLOSED,
         "  SSL:SiSockStatus(sock=", "failed  (", 3, true},
        {"ReadEndCloseNotify", kRead, 0, 0, kBusy, VC_IO_CLOSE_NOTIFY, 1, SSSLRC_CONN_CLOSED,
         "  peer has closed connection\n"},
        {"ReadEndNothingToSay", kRead, 0, 0, kBusy, VC_IO_SSL, 1, SSSLRC_CONN_CLOSED, "", "failed  ("},
        {"ReadEndNoCloseNotify", kRead, 0, VC_ERR_EOF_WITHOUT_CLOSE_NOTIFY, kBusy, VC_IO_SSL, 1,
         SSSLRC_CONN_CLOSED, "  no SSL close notify alert messages have been exchanged\n"},
        {"ReadEndNotAvailable", kRead, 0, VC_ERR_NOT_AVAILABLE, kBusy, VC_IO_SSL, 1, SSSLRC_CONN_CLOSED,
         "  Huh? Returning CONN_CLOSED for missing method error...\n"},
        {"ReadEndPeerClosed", kRead, 0, 0, kBusy, VC_IO_CONNECTION_LOST, 1, SSSLRC_CONN_CLOSED,
         "  peer has closed connection\n"},
        {"ReadEndOther", kRead, 0, VC_ERR_SSL, kBusy, VC_IO_SSL, 1, SSSLRC_CONN_CLOSED,
         "VunSSLTest: SSL_read() failed"},
    };
    VC_SSL_CTX* ctx = Ctx(3, P("server.pse"));
    ASSERT_NE(ctx, nullptr);
    // A connected pair that stays open during the whole loop, so that the socket status finds
    // nothing wrong in rows without a reset.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        MemConn conn;
        ASSERT_TRUE(conn.Make(ctx, r.check == kClient ? 2 : 3, 0));
        SSSL_CTX_REC context{};
        context.library_ctx = ctx;
        context.role = r.check == kClient ? SSSL_ROLE_CLIENT : SSSL_ROLE_SERVER;
        KELMSSL_SESSION record{};
        record.ssl = conn.ssl;
        record.context = &context;
        record.handshake_count = r.handshakes;
        SSSL_HDL_DESC* hdl = VunISSLNewHdl();
        hdl->role = static_cast<SSSL_ROLE_T>(context.role);
        hdl->auth_type = SSSL_AUTH_NO_CLIENT_CERT;
        hdl->block_mode = SSSL_BLOCKMODE_NB;
        hdl->binding_session = &record;
        int gone[2] = {-1, -1};
        if (r.reset) {
            // Its peer closed with a byte unread: the socket answers a reset.
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, gone), 0);
            ASSERT_EQ(send(gone[0], "x", 1, 0), 1);
            close(gone[1]);
        }
        // The layer asks this socket for its status when it classifies a failure. A reset row
        // gives it the end whose peer is gone, the other rows share the healthy one.
        hdl->si_sock = SI_SOCK{r.reset ? gone[0] : pair[0], AF_UNIX, SOCK_STREAM, 0};
        hdl->si_sock_ref = &hdl->si_sock;
        // Argument 0 switches the socket to non-blocking, which the check at the end of the loop
        // relies on.
        ASSERT_EQ(VunISSLSiSetBlockmode(hdl->si_sock_ref, 0), 0);
        KELMSSL_LIB_FUNCS odd = *TlsLib();
        odd.th_last_error = &AnsweredError;
        odd.SSL_get_state = &AnsweredState;
        odd.SSL_check_last_io = &AnsweredIo;
        odd.SSL_is_session_resumed = &AnsweredResumed;
        odd.SSL_get_cipher_suites_peer = &OfferedSuites;
        odd.SSL_get_certificate_request_ca_dnames = &OneCaName;
        // Filled before the table is exchanged, so that the first call through it already gets
        // this row's answers.
        answers = StepAnswers{r.error, r.state, r.io, r.resumed};
        const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
        int rc = 0;
        std::string text;
        {
            LayerTrace trace(r.level);
            switch (r.check) {
                case kClient:
                    // The error code passed in is the fallback for errors without their own:
                    // ClientOther gets it back, while ClientCertExpired does not. Result 1 with an
                    // unfinished state is a failure too, reported as an incomplete handshake.
                    rc = kelmssl_client_handshake_final(u"VunSSLTest", u"SSL_connect", SSSLERR_SSL_CONNECT,
                                                        hdl, r.op);
                    break;
                case kServer:
                    // Takes the same arguments as the client's function but maps some errors
                    // differently. An expired certificate is here the client's, and an incomplete
                    // handshake gives SSSLERR_UNKNOWN_BEHAVIOUR instead of the code passed in.
                    rc = kelmssl_server_handshake_final(u"VunSSLTest", u"SSL_accept", SSSLERR_SSL_ACCEPT, hdl,
                                                        r.op);
                    break;
                case kRead:
                    // For result -1 the code depends on the error. For result 0, the end of the
                    // stream, each row expects SSSLRC_CONN_CLOSED whatever the error is, and only
                    // the trace differs.
                    rc = kelmssl_read_error(u"VunSSLTest", hdl, r.op);
                    break;
            }
            text = trace.Text();
        }
        kelmssl_lib = kept;
        EXPECT_EQ(rc, r.rc);
        EXPECT_NE(text.find(r.line), std::string::npos) << text;
        if (r.absent != nullptr) {
            EXPECT_EQ(text.find(r.absent), std::string::npos) << text;
        }
        // Asking the socket's status leaves a non-blocking session's socket so.
        EXPECT_NE(fcntl(hdl->si_sock.socketNo, F_GETFL) & O_NONBLOCK, 0);
        // Only this end is left to close, as the other was closed to cause the reset.
        if (r.reset) close(gone[0]);
        hdl->binding_session = nullptr;
        VunISSLFreeHdl(hdl);
        L().aux_free_error();
    }
    close(pair[0]);
    close(pair[1]);
}

// A library whose last error, its text, the state and the last I/O code are
// those of a row; it prints no error stack.
const char* g_diag_error_text = nullptr;
// Null plays a library that knows the error's number but has no text for it, for which the detail
// writes "(?text missing?)".
const char* DiagErrorText() { return g_diag_error_text; }
int DiagDescription(VC_SSL*, const char** text) {
    *text = "test state";
    return 1;
}
// Without a stack the expected texts consist only of lines whose content the row determines.
// DetailStackAtItsLimit replaces this entry again to get one.
char* DiagNoStack(void*, void*, int, int) { return nullptr; }

// One failure as the library would report it, with the texts that have to appear and those that
// must not. Rows are filled by position, so a new member belongs at the end with a default value,
// or the existing rows shift.
struct DiagnosedFailure {
    const char* what;
    int error = 0;
    const char* error_text = nullptr;
    int state = 0x2110;
    int io = VC_IO_SSL;
    int role = SSSL_ROLE_CLIENT;  // of the context; 0 none
    const char* sni = nullptr;
    const char* session_suites = nullptr;
    std::vector<std::string> lines{};
    std::vector<std::string> absent{};
    bool connection = true;  // false: the session has no library connection yet
    int handle_role = 0;     // of the handle, when not the context's
};

// Runs the layer on a table whose error, state and I/O calls are replaced, for a handle with a
// target name and a socket path. The table is installed in SetUp already, so cases change entries
// of odd_ in place. Prepare sets up the records for a row, and Check compares the result.
class TlsStubbedFailure : public TlsDiagnostics {
protected:
    void SetUp() override {
        lib_ctx_ = Ctx(3, P("server.pse"));
        ASSERT_NE(lib_ctx_, nullptr);
        // Comes before the connection is made from the context. The value is the one whose names
        // the expected "pvflags=901" texts spell out.
        ASSERT_EQ(L().SSL_CTX_set_protocol_version_flags(lib_ctx_, 901), 1);
        conn_ = std::make_unique<MemConn>();
        ASSERT_TRUE(conn_->Make(lib_ctx_, 3, 0));
        hdl_ = VunISSLNewHdl();
        VunISSLCopyString(u"test", u"a.test", nullptr, 0, &hdl_->target_hostname, nullptr);
        hdl_->target_hostname_len = 6;
        VunISSLCopyString(u"test", u"/run/t.sock", nullptr, 0, &hdl_->uds_path, nullptr);
        // The reference points into the handle itself. Cases that want no socket line set it to
        // null.
        hdl_->si_sock_ref = &hdl_->si_sock;
        odd_ = *TlsLib();
        odd_.th_last_error = &AnsweredError;
        odd_.th_get_last_error_text = &DiagErrorText;
        odd_.SSL_get_state = &AnsweredState;
        odd_.SSL_get_state_description_long = &DiagDescription;
        odd_.SSL_check_last_io = &AnsweredIo;
        odd_.aux_sprint_error = &DiagNoStack;
        kept_ = kelmssl_lib.exchange(&odd_);
    }
    // The real table returns first, then the handle is freed without the record, which is a member
    // of the fixture. The connection goes next and the contexts last, in the base class, because
    // the connection was made from one of them.
    void TearDown() override {
        kelmssl_lib = kept_;
        hdl_->binding_session = nullptr;
        VunISSLFreeHdl(hdl_);
        conn_.reset();
        TlsDiagnostics::TearDown();
    }
    // The row's session: its handle, context record and session record.
    void Prepare(const DiagnosedFailure& f) {
        answers = StepAnswers{f.error, f.state, f.io, 0};
        g_diag_error_text = f.error_text;
        ctx_ = SSSL_CTX_REC{};
        ctx_.library_ctx = lib_ctx_;
        ctx_.role = f.role;
        ctx_.created = 1736172189;
        // Appears in the PSE line as the number after "rcnt=", which the detail text writes with a
        // space before it and the property block without.
        ctx_.generation = 3;
        record_ = KELMSSL_SESSION{};
        record_.ssl = f.connection ? conn_->ssl : nullptr;
        record_.context = f.role != 0 ? &ctx_ : nullptr;
        record_.pse_name = "test.pse";
        record_.sni_hostname = const_cast<char*>(f.sni);
        record_.ciphersuites = const_cast<char*>(f.session_suites);
        hdl_->role = static_cast<SSSL_ROLE_T>(f.handle_role != 0 ? f.handle_role
                                              : f.role != 0      ? f.role
                                                                 : SSSL_ROLE_CLIENT);
        hdl_->binding_session = &record_;
    }
    static void Check(const DiagnosedFailure& f, const std::string& text) {
        for (const std::string& line : f.lines)
            EXPECT_NE(text.find(line), std::string::npos) << f.what << ": " << line << "\n" << text;
        for (const std::string& line : f.absent)
            EXPECT_EQ(text.find(line), std::string::npos) << f.what << ": " << line << "\n" << text;
    }
    // Formats the time that Prepare puts into the context record with the layer's own function.
    // The expected PSE line then follows that function's format instead of repeating it as fixed
    // text.
    static std::string LoadTime() {
        VUN_UTF16 stamp[32];
        VunISSLTimeStampStringU(stamp, 32, 1736172189);
        return Narrow(stamp);
    }
    VC_SSL_CTX* lib_ctx_ = nullptr;
    std::unique_ptr<MemConn> conn_;
    SSSL_HDL_DESC* hdl_ = nullptr;
    SSSL_CTX_REC ctx_{};
    KELMSSL_SESSION record_{};
    KELMSSL_LIB_FUNCS odd_{};
    const KELMSSL_LIB_FUNCS* kept_ = nullptr;
};

// The pieces of a session's detail text, each on a line of its own.
TEST_F(TlsStubbedFailure, DetailTextPieces) {
    const std::string pse = "  cli SSL session PSE \"test.pse\" (load=" + LoadTime() + ", rcnt= 3)\n";
    // The session's own suites replace the context's only once there is a connection; before that
    // the context's are shown. A note that no server name was sent appears for clients, not for
    // servers or an unknown role, while a name that is set is shown even without a context.
    const DiagnosedFailure rows[] = {
        {"error without its text",
         0x2000051d,
         nullptr,
         0x2110,
         VC_IO_SSL,
         SSSL_ROLE_CLIENT,
         nullptr,
         nullptr,
         {"  SSL:SSL_connect() failed  (536872221/0x2000051d) (?text missing?)\n",
          "  SSL:SSL_get_state()==0x2110 \"test state\"\n",
          "  SSL SI-sock: unix domain socket=\"/run/t.sock\"\n", pse, "  no TLSextSNI was sent\n",
          "  Target Hostname=\"a.test\"\n"},
         {"=>"}},
        {"error with its text",
         0x2000051d,
         "bad cert",
         0x2110,
         VC_IO_SSL,
         SSSL_ROLE_CLIENT,
         nullptr,
         nullptr,
         {"  SSL:SSL_connect() failed  (536872221/0x2000051d)\n  => \"bad cert\"\n"}},
        {"state 0 is shown",
         0,
         nullptr,
         0,
         VC_IO_SSL,
         SSSL_ROLE_CLIENT,
         nullptr,
         nullptr,
         {"  SSL_connect()==SSL_ERROR_SSL\n  SSL:SSL_get_state()==0x0000 \"test state\"\n"}},
        {"complete state is not",
         0,
         nullptr,
         0x300,
         VC_IO_SSL,
         SSSL_ROLE_CLIENT,
         nullptr,
         nullptr,
         {},
         {"SSL_get_state"}},
        {"the session's own suites",
         0,
         nullptr,
         0x300,
         VC_IO_SSL,
         SSSL_ROLE_CLIENT,
         nullptr,
         "HIGH:!LOW",
         {"  session-specific ciphersuites=HIGH:!LOW\n  Client SSL "},
         {"SSL_CTX ciphersuites"}},
        {"the session's own suites before its connection",
         0,
         nullptr,
         0x300,
         VC_IO_SSL,
         SSSL_ROLE_CLIENT,
         nullptr,
         "HIGH:!LOW",
         {"  SSL_CTX ciphersuites=134:PFS:HIGH:!aECDSA::EC_X25519:EC_P256:EC_HIGH\n  Client SSL_CTX ",
          " pvflags=901 (TLSv1.2,TLSv1.1,TLSv1.0,NO_GAP,BC)\n"},
         {"HIGH:!LOW", "session-specific"},
         false},
        {"the context's suites",
         0,
         nullptr,
         0x300,
         VC_IO_SSL,
         SSSL_ROLE_SERVER,
         nullptr,
         nullptr,
         {"  SSL_CTX ciphersuites=135:PFS:HIGH::EC_X25519:EC_P256:EC_HIGH\n  Server SSL_CTX ",
          " pvflags=901 (TLSv1.2,TLSv1.1,TLSv1.0,NO_GAP,BC)\n"},
         {"TLSextSNI"}},
        {"a server name sent",
         0,
         nullptr,
         0x300,
         VC_IO_SSL,
         SSSL_ROLE_CLIENT,
         "b.test",
         nullptr,
         {"  TLSextSNI server_name=\"b.test\"\n"},
         {"no TLSextSNI"}},
        {"a server name without a context",
         0,
         nullptr,
         0x300,
         VC_IO_SSL,
         0,
         "b.test",
         nullptr,
         {"  TLSextSNI server_name=\"b.test\"\n  Target Hostname=\"a.test\"\n"},
         {"ciphersuites", "SSL session PSE"}},
        {"a context of no role sends no name",
         0,
         nullptr,
         0x300,
         VC_IO_SSL,
         7,
         nullptr,
         nullptr,
         {"  SSL_CTX ciphersuites="},
         {"TLSextSNI"}},
        // An anonymous session may take a client's credential: its PSE line
        // names the session's role, the rest the context's.
        {"an anonymous session on a client context",
         0,
         nullptr,
         0x300,
         VC_IO_SSL,
         SSSL_ROLE_CLIENT,
         nullptr,
         nullptr,
         {"  acli SSL session PSE \"test.pse\"", "  Client SSL_CTX "},
         {"  cli SSL session PSE"},
         true,
         SSSL_ROLE_ANONYMOUS_CLIENT},
    };
    for (const DiagnosedFailure& f : rows) {
        Prepare(f);
        kelmssl_ErrTrace_detail(hdl_, u"SSL_connect");
        const std::string text = Narrow(hdl_->detail_text);
        Check(f, text);
        EXPECT_EQ(hdl_->detail_len, text.size()) << f.what;
    }
    // Without a library error and a call there is no error line.
    Prepare(DiagnosedFailure{"no call"});
    kelmssl_ErrTrace_detail(hdl_, nullptr);
    EXPECT_TRUE(Narrow(hdl_->detail_text).starts_with("  SSL:SSL_get_state()==0x2110"))
        << Narrow(hdl_->detail_text);
}

// The property block of a failure, at level 1.
TEST_F(TlsStubbedFailure, PropertiesOfAFailureTable) {
    const std::string pse = "  srv SSL session PSE \"test.pse\" (load=" + LoadTime() + ", rcnt=3)\n";
    // The first line of the certificate block. Finding it shows that the own certificate was
    // printed, its absence that it was not.
    const std::string subject = "  Subject : ";
    // An alert about the certificate, such as 0x20001046, brings up the own one, but not for an
    // anonymous client. After 0x20001040 it appears only for a client that had got as far as state
    // 0x21d0; at 0x21c0, or for a server, it does not.
    const DiagnosedFailure rows[] = {
        {"not a library error",
         0x2000051d,
         "bad cert",
         0x2110,
         VC_IO_WANT_READ,
         SSSL_ROLE_SERVER,
         nullptr,
         nullptr,
         {"*** ERROR during VunSSLTest() from SSL_accept()==SSL_ERROR_SHOULD_READ\n",
          "  SSL_get_state()==0x2110 \"test state\"\n", "  SSL SI-sock: unix domain socket=\"/run/t.sock\"\n",
          pse, "  SSL_CTX ciphersuites=135:PFS:HIGH::EC_X25519:EC_P256:EC_HIGH\n", "  Server SSL_CTX ",
          "  Target Hostname=\"a.test\"\n"},
         {"lasterr", "TLSextSNI", subject}},
        {"a library error",
         0x2000051d,
         "bad cert",
         0x2110,
         VC_IO_SSL,
         SSSL_ROLE_SERVER,
         nullptr,
         nullptr,
         {"*** ERROR in VunSSLTest: SSL_accept() lasterr 0x2000051d\n", "  => \"bad cert\"\n"},
         {"ERROR during"}},
        {"a library error without its text",
         0x2000051d,
         nullptr,
         0x2110,
         VC_IO_SSL,
         SSSL_ROLE_SERVER,
         nullptr,
         nullptr,
         {"*** ERROR in VunSSLTest: SSL_accept() lasterr 0x2000051d\n"},
         {"=>"}},
        {"no library error",
         0,
         nullptr,
         0x2110,
         VC_IO_SSL,
         SSSL_ROLE_SERVER,
         nullptr,
         nullptr,
         {"*** ERROR during VunSSLTest() from SSL_accept()==SSL_ERROR_SSL\n"}},
        {"the session's own suites",
         0,
         nullptr,
         0x2110,
         VC_IO_SSL,
         SSSL_ROLE_CLIENT,
         "b.test",
         "HIGH:!LOW",
         {"  session-specific ciphersuites=HIGH:!LOW\n", "  Client SSL ",
          "  TLSextSNI server_name=\"b.test\"\n"},
         {"SSL_CTX ciphersuites", "no TLSextSNI"}},
        {"a client sent no name",
         0,
         nullptr,
         0x2110,
         VC_IO_SSL,
         SSSL_ROLE_ANONYMOUS_CLIENT,
         nullptr,
         nullptr,
         {"  no TLSextSNI was sent\n"}},
        {"a context of no role",
         0,
         nullptr,
         0x2110,
         VC_IO_SSL,
         7,
         nullptr,
         nullptr,
         {"  SSL_CTX ciphersuites="},
         {"TLSextSNI"}},
        // The own certificate is shown for the errors about it.
        {"own certificate refused",
         0x20001046,
         nullptr,
         0x2110,
         VC_IO_SSL,
         SSSL_ROLE_SERVER,
         nullptr,
         nullptr,
         {subject, "  Issuer  : ", "  SerialNo: "}},
        {"own certificate of an anonymous client",
         0x20001046,
         nullptr,
         0x2110,
         VC_IO_SSL,
         SSSL_ROLE_ANONYMOUS_CLIENT,
         nullptr,
         nullptr,
         {},
         {subject}},
        {"handshake failure after the client's certificate",
         0x20001040,
         nullptr,
         0x21d0,
         VC_IO_SSL,
         SSSL_ROLE_CLIENT,
         nullptr,
         nullptr,
         {subject}},
        {"handshake failure before it",
         0x20001040,
         nullptr,
         0x21c0,
         VC_IO_SSL,
         SSSL_ROLE_CLIENT,
         nullptr,
         nullptr,
         {},
         {subject}},
        {"handshake failure of a server",
         0x20001040,
         nullptr,
         0x21d0,
         VC_IO_SSL,
         SSSL_ROLE_SERVER,
         nullptr,
         nullptr,
         {},
         {subject}},
        {"another alert",
         0x20001041,
         nullptr,
         0x21d0,
         VC_IO_SSL,
         SSSL_ROLE_SERVER,
         nullptr,
         nullptr,
         {},
         {subject}},
    };
    for (const DiagnosedFailure& f : rows) {
        Prepare(f);
        const VUN_UTF16* name = nullptr;
        int io = 0;
        // Gives the I/O code and its name as the tracing function expects them. The code comes
        // from the row, through AnsweredIo.
        kelmssl_get_io_error(&record_, record_.ssl, -1, &name, &io);
        LayerTrace trace(1);
        kelmssl_ErrTraceSslProps(u"VunSSLTest", u"SSL_accept", name, io, hdl_, &record_);
        Check(f, Unprefixed(trace.Text()));
    }
    // The errors about the own certificate, and their neighbours.
    for (const auto& [error, shown] : {std::pair{0x20001042, true},
                                       {0x20001044, true},
                                       {0x20001045, true},
                                       {0x20001046, true},
                                       {0x20001048, true},
                                       {0x20001043, false},
                                       {0x20001047, false},
                                       {0x20001049, false}}) {
        // Members beyond those given keep their defaults, so these sessions differ only in the
        // error number. The rows cover the numbers that show the certificate and those in between
        // that do not.
        Prepare(DiagnosedFailure{"own certificate", error, nullptr, 0x2110, VC_IO_SSL, SSSL_ROLE_SERVER});
        LayerTrace trace(1);
        kelmssl_ErrTraceSslProps(u"VunSSLTest", u"SSL_accept", u"SSL_ERROR_SSL", VC_IO_SSL, hdl_, &record_);
        EXPECT_EQ(trace.Text().find(subject) != std::string::npos, shown) << std::hex << error;
    }
    // An empty target name is no target.
    Prepare(rows[0]);
    // Changes the fixture's handle, which Prepare does not restore, so the parts after this one
    // run without a target name too.
    hdl_->target_hostname[0] = 0;
    hdl_->target_hostname_len = 0;
    {
        LayerTrace trace(1);
        kelmssl_ErrTraceSslProps(u"VunSSLTest", u"SSL_accept", u"SSL_ERROR_SSL", VC_IO_SSL, hdl_, &record_);
        EXPECT_EQ(trace.Text().find("Target Hostname"), std::string::npos) << trace.Text();
    }
    // Without a handle: the state alone, no socket and no target.
    Prepare(rows[0]);
    LayerTrace trace(1);
    kelmssl_ErrTraceSslProps(u"VunSSLTest", u"SSL_accept", u"SSL_ERROR_SSL", VC_IO_SSL, nullptr, &record_);
    // Only the expected and the forbidden lines of this object are used; the values between them
    // just fill the positions before those two members.
    Check(DiagnosedFailure{"no handle",
                           0,
                           nullptr,
                           0,
                           0,
                           0,
                           nullptr,
                           nullptr,
                           {"  SSL_get_state()==0x2110 \"test state\"\n"},
                           {"SI-sock", "Target Hostname"}},
          Unprefixed(trace.Text()));
}

// The library's information line follows a failure at most once a minute.
TEST_F(TlsStubbedFailure, LibraryInformationOncePerMinute) {
    Prepare(DiagnosedFailure{"information"});
    std::snprintf(kelmssl_lib_info, sizeof kelmssl_lib_info, "%s", "test library 1.0");
    const time_t now = std::time(nullptr);
    // After 61 seconds the line appears again, after 30 or 0 it does not.
    struct Row {
        time_t shown;  // seconds ago
        bool again;
    } rows[] = {{61, true}, {30, false}, {0, false}};
    for (const Row& r : rows) {
        kelmssl_lib_info_shown = now - r.shown;
        LayerTrace trace(1);
        kelmssl_ErrTraceSslProps(u"VunSSLTest", u"SSL_accept", u"SSL_ERROR_SSL", VC_IO_SSL, hdl_, &record_);
        EXPECT_EQ(trace.Text().find("  test library 1.0\n") != std::string::npos, r.again) << r.shown;
        // Showing the line also renews the time. The row with 0 seconds had set it to now itself,
        // so it passes this comparison without a renewal.
        EXPECT_EQ(kelmssl_lib_info_shown.load() >= now, r.again || r.shown == 0) << r.shown;
    }
    kelmssl_lib_info[0] = 0;
    kelmssl_lib_info_shown = 0;
}

// The names of the I/O codes, and of the protocol flags bit by bit.
unsigned g_pv_flags = 0;
int GivenCtxFlags(VC_SSL_CTX*, unsigned* flags) {
    *flags = g_pv_flags;
    return 1;
}

// Checks the first and last known I/O codes and the numbers just outside them, then each protocol
// flag alone and all of them together.
TEST_F(TlsStubbedFailure, IoAndProtocolFlagNames) {
    Prepare(DiagnosedFailure{"names"});
    for (const auto& [io, name] : {std::pair{-1, "** unknown SSL error code ***"},
                                   {0, "SSL_ERROR_NONE"},
                                   {1, "SSL_ERROR_CONNECTION_LOST"},
                                   {7, "SSL_ERROR_UNKNOWN"},
                                   {8, "** unknown SSL error code ***"}}) {
        answers.io = io;
        const VUN_UTF16* shown = nullptr;
        int code = -2;
        kelmssl_get_io_error(&record_, record_.ssl, -1, &shown, &code);
        EXPECT_EQ(code, io);
        EXPECT_EQ(Narrow(shown), name) << io;
    }
    const VUN_UTF16* shown = u"x";
    int code = -2;
    // Without a connection the name is set to null and the code to 0. Both variables start with
    // other values, so leaving them alone would be noticed.
    kelmssl_get_io_error(&record_, nullptr, -1, &shown, &code);
    EXPECT_EQ(shown, nullptr);
    EXPECT_EQ(code, 0);

    odd_.SSL_CTX_get_protocol_version_flags = &GivenCtxFlags;
    // Bit 8 has no name and gives empty parentheses. The full value 0x7ff contains that bit as
    // well but lists just the ten names, from the highest bit down.
    const std::pair<unsigned, const char*> flags[] = {
        {0x400, "TLSv1.3"},
        {0x200, "TLSv1.2"},
        {0x100, "TLSv1.1"},
        {0x80, "TLSv1.0"},
        {0x40, "SSLv3"},
        {0x20, "STRICT"},
        {0x10, "CCec"},
        {4, "NO_GAP"},
        {2, "BEST"},
        {1, "BC"},
        {8, ""},
        {0x7ff, "TLSv1.3,TLSv1.2,TLSv1.1,TLSv1.0,SSLv3,STRICT,CCec,NO_GAP,BEST,BC"},
    };
    for (const auto& [value, names] : flags) {
        g_pv_flags = value;
        VUN_UTF16 text[256];
        kelmssl_pvflags_string(lib_ctx_, nullptr, u"test", u"  ", SSSL_ROLE_CLIENT, text, 256);
        const std::string line = Narrow(text);
        EXPECT_TRUE(line.ends_with(" pvflags=" + std::to_string(value) + " (" + names + ")")) << line;
        EXPECT_TRUE(line.starts_with("  Client SSL_CTX ")) << line;
    }
}

// What the displays ask of the library and show of its answers: the room
// they offer, at most 63 suites of a context, the client's offer up to 1023
// characters, a serial number's every byte, and nothing below their levels.
int g_capacity = 0;
// On entry the count is the room for ids, on return the number of suites. The ids stay within the
// room while the count goes one beyond it, so a display that trusts the count would read an id
// that was not written.
int SixtyFourSuites(VC_SSL_CTX*, int* ids, int* count) {
    g_capacity = *count;
    for (int i = 0; i < *count; ++i) ids[i] = i;
    *count += 1;  // a library that claims one more than there was room for
    return 1;
}
// Builds the names once and does not change the vector afterwards, so the pointers given out stay
// valid. Suite numbers have to stay below 70.
int SuiteNumberName(int suite, const char** name) {
    static std::vector<std::string> names;
    if (names.empty())
        for (int i = 0; i < 70; ++i) names.push_back("SUITE_" + std::to_string(i));
    *name = names[suite].c_str();
    return 1;
}
// Writes one character more than the size it is told and leaves no terminator. The buffer behind
// it therefore needs 1024 characters, and the layer has to end the text itself, which yields 1023.
int LongOffer(VC_SSL*, char* text, int size) {
    g_capacity = size;
    std::memset(text, 'o', 1024);  // the whole buffer
    return 1;
}
int SixtyFiveSuites(VC_SSL*, int* ids, int* count) {
    g_capacity = *count;
    for (int i = 0; i < *count; ++i) ids[i] = i;
    *count += 1;
    return 1;
}
int g_suites = 0;  // suites the next call gives
// Counts the names asked for, to show that a display looks up only the suites it was given and not
// the whole array.
int g_lookups = 0;
int GivenSuites(VC_SSL*, int* ids, int* count) {
    for (int i = 0; i < g_suites; ++i) ids[i] = i;
    *count = g_suites;
    return 1;
}
int CountedSuiteName(int suite, const char** name) {
    ++g_lookups;
    return SuiteNumberName(suite, name);
}
// The bytes and the structure are static, so they outlive the call and must not be freed. The
// length of 2 has to end the display before the third byte.
VC_OctetString* TwoByteSerial(VC_Certificate*) {
    static unsigned char bytes[3] = {0x0f, 0xa5, 0x77};  // the third is not part of it
    static VC_OctetString serial{2, bytes};
    return &serial;
}
VC_OctetString* EmptySerial(VC_Certificate*) {
    static unsigned char byte = 0x42;
    static VC_OctetString serial{0, &byte};
    return &serial;
}
// Replaces the library's free function for the serial numbers above, which are static objects. It
// only clears the caller's pointer.
void KeepOctetString(VC_OctetString** s) { *s = nullptr; }

// Lets the library claim more than was asked for, or exactly fill the room, and checks that the
// displays stay within their arrays. The later parts check that nothing is traced below the
// required level.
TEST_F(TlsStubbedFailure, DisplaysWithinTheirBounds) {
    Prepare(DiagnosedFailure{"displays", 0, nullptr, 0x2110, VC_IO_SSL, SSSL_ROLE_CLIENT});
    odd_.SSL_CTX_get_default_cipher_suites = &SixtyFourSuites;
    odd_.SSL_CIPHER_SUITE_get_name_info = &SuiteNumberName;
    odd_.SSL_get_cipher_suites_peer = &LongOffer;
    odd_.aux_get_serialnumber_of_Certificate = &TwoByteSerial;
    odd_.aux_free_OctetString = &KeepOctetString;
    {
        LayerTrace trace(2);
        EXPECT_EQ(kelmssl_show_cipher_suites(u"  ", &ctx_), 0);
        const std::string text = trace.Text();
        EXPECT_EQ(g_capacity, 63);
        // The heading repeats the 64 that the library claimed, but the list ends with the 63rd,
        // named SUITE_62 because the ids start at 0.
        EXPECT_NE(text.find("  The Client SSL_CTX provides these 64 cipher suites:\n"), std::string::npos)
            << text;
        EXPECT_NE(text.find("     63.  SUITE_62\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("SUITE_63"), std::string::npos) << text;
    }
    {
        LayerTrace trace(3);
        kelmssl_show_client_cipher_suites(&record_, u"test", 3);
        EXPECT_EQ(g_capacity, 1023);
        EXPECT_NE(trace.Text().find("  Client-offered Ciphersuites: \"" + std::string(1023, 'o') + "\"\n"),
                  std::string::npos)
            << trace.Text();
    }
    VC_Certificate* cert = nullptr;
    int validity = 0;
    ASSERT_EQ(L().SSL_CTX_get_default_pse_cert(lib_ctx_, -1, &cert, &validity, nullptr), 1);
    {
        LayerTrace trace(1);
        kelmssl_trace_certinfo(cert, 4);
        EXPECT_NE(trace.Text().find("=   SerialNo: 0F:A5\n"), std::string::npos) << trace.Text();
    }
    {
        // A serial number without bytes has no text: its line is left out.
        odd_.aux_get_serialnumber_of_Certificate = &EmptySerial;
        LayerTrace trace(1);
        kelmssl_trace_certinfo(cert, 4);
        EXPECT_EQ(trace.Text().find("SerialNo"), std::string::npos) << trace.Text();
    }
    {
        odd_.SSL_get_cipher_suites = &SixtyFiveSuites;
        LayerTrace trace(2);
        kelmssl_show_ssl_cipher_suites(record_.ssl, u"test", 2);
        // The suites of a connection have room for 64, one more than those of a context. The
        // library claims 65, and the line still ends with SUITE_63.
        EXPECT_EQ(g_capacity, 64);
        std::string all;
        for (int i = 0; i < 64; ++i) all += (i > 0 ? ":SUITE_" : "SUITE_") + std::to_string(i);
        EXPECT_NE(trace.Text().find("  Server-configured Ciphersuites: \"" + all + "\"\n"), std::string::npos)
            << trace.Text();
    }
    // Fewer than 64: one name asked per suite given, none for the unused room.
    odd_.SSL_get_cipher_suites = &GivenSuites;
    odd_.SSL_CIPHER_SUITE_get_name_info = &CountedSuiteName;
    // A short list and one that is a single suite below the room.
    for (int given : {3, 63}) {
        g_suites = given;
        g_lookups = 0;
        LayerTrace trace(2);
        kelmssl_show_ssl_cipher_suites(record_.ssl, u"test", 2);
        EXPECT_EQ(g_lookups, given);
        std::string all;
        for (int i = 0; i < given; ++i) all += (i > 0 ? ":SUITE_" : "SUITE_") + std::to_string(i);
        EXPECT_NE(trace.Text().find("  Server-configured Ciphersuites: \"" + all + "\"\n"), std::string::npos)
            << given << trace.Text();
    }
    odd_.SSL_CIPHER_SUITE_get_name_info = &SuiteNumberName;
    // Below their levels: the state, the suites of a context, a failure's trace.
    {
        LayerTrace trace(0);
        kelmssl_ErrTrace(u"VunSSLTest", u"SSL_accept", nullptr, nullptr, 0);
        // Stays set for the next block too. The trace does clear the library's error, but that
        // does not reach this variable, so the level 1 trace below still finds it.
        answers.error = 0x2000051d;
        kelmssl_ErrTrace(u"VunSSLTest", u"SSL_accept", nullptr, nullptr, 0);
        EXPECT_EQ(trace.Text().find("VunSSLTest"), std::string::npos) << trace.Text();
        EXPECT_EQ(trace.Text().find("LastError"), std::string::npos) << trace.Text();
    }
    {
        // A library error without its text.
        LayerTrace trace(1);
        kelmssl_ErrTrace(u"VunSSLTest", u"SSL_accept", nullptr, nullptr, 0);
        EXPECT_NE(Unprefixed(trace.Text())
                      .find("VunSSLTest: SSL_accept() failed  (536872221/0x2000051d)\n   => \"none\"\n"),
                  std::string::npos)
            << trace.Text();
    }
    {
        LayerTrace trace(0);
        kelmssl_showstate(&record_);
        EXPECT_EQ(trace.Text().find("SSL_get_state"), std::string::npos) << trace.Text();
    }
    {
        LayerTrace trace(1);
        // Below its level the display prints nothing and answers 0, the same as for a list without
        // trouble.
        EXPECT_EQ(kelmssl_show_cipher_suites(u"  ", &ctx_), 0);
        EXPECT_EQ(trace.Text().find("SSL_CTX"), std::string::npos) << trace.Text();
    }
    // A small buffer gets what fits and its terminator.
    VUN_UTF16 small[12];
    kelmssl_pvflags_string(lib_ctx_, nullptr, u"test", u"  ", SSSL_ROLE_CLIENT, small, 12);
    EXPECT_EQ(Narrow(small), "  Client SS");
}

// The error stack in the detail text: whole lines within the limit, less the
// planned pieces (264 units of slack, the error line and its line end, the
// two 30-unit frames and 2), used only when 10 units are left beyond them.
TEST_F(TlsStubbedFailure, DetailStackAtItsLimit) {
    Prepare(DiagnosedFailure{"stack", 0x20000100, "t", 0x300, VC_IO_SSL, 0});
    hdl_->si_sock_ref = nullptr;  // no socket line, no target: the error line alone
    hdl_->target_hostname_len = 0;
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += "a\n";
    // The last "a" has no line break. Only whole lines are taken over, so it is missing from the
    // expected text even where there is plenty of room.
    const std::string stack = lines + "a";
    odd_stack = stack.c_str();
    odd_.aux_sprint_error = &OddStack;
    odd_.aux_free = &OddFree;
    const std::string error_line = "  SSL:SSL_read() failed  (536871168/0x20000100)\n  => \"t\"\n";
    const std::string open = ">> ---- KelmSSL ErrStack: ----\n", close = "<< ---------------------------\n";
    // With an error line of 57 characters this is 264 + 56 + 1 + 60 + 2 = 383. At the limit of
    // 3000 that leaves 2617 units for the stack.
    const size_t framed = 264 + (error_line.size() - 1) + 1 + 30 + 30 + 2;
    // The layer's own limit, 3000 units: a first stack line ending in the last
    // unit left is kept; one unit longer, the stack is left out.
    for (const size_t x : {3000 - framed - 1, 3000 - framed}) {
        const std::string edge = std::string(x, 'x') + "\nb\n";
        odd_stack = edge.c_str();
        kelmssl_ErrTrace_detail(hdl_, u"SSL_read");
        const bool kept = x < 3000 - framed;
        EXPECT_EQ(Narrow(hdl_->detail_text),
                  kept ? error_line + open + std::string(x, 'x') + "\n" + close : error_line)
            << x;
    }
    odd_stack = stack.c_str();
    // Produces the detail text under a given limit and returns it, together with whether the layer
    // complained about an unexpected size. The limit stays set after the call; TearDown puts the
    // usual one back.
    auto detail = [&](size_t limit) {
        kelmssl_detail_limit = limit;
        LayerTrace trace(1);
        kelmssl_ErrTrace_detail(hdl_, u"SSL_read");
        EXPECT_EQ(trace.Text().find("Dazed"), std::string::npos) << trace.Text();
        return std::make_pair(Narrow(hdl_->detail_text),
                              trace.Text().find("Huh? Unexpected") != std::string::npos);
    };
    EXPECT_EQ(detail(3000).first, error_line + open + lines + close);
    EXPECT_EQ(hdl_->detail_room, 276u);  // 12 more than planned, less the terminator
    struct Row {
        size_t left;  // units of the limit beyond the planned pieces
        int shown;    // stack lines kept, -1 none
    } rows[] = {{10, -1}, {11, 5}, {12, 6}, {13, 6}};
    for (const Row& r : rows) {
        const auto [text, huh] = detail(framed + r.left);
        std::string kept;
        for (int i = 0; i < r.shown; ++i) kept += "a\n";
        EXPECT_EQ(text, r.shown < 0 ? error_line : error_line + open + kept + close) << r.left;
        EXPECT_FALSE(huh) << r.left;
        // A stack left out still counts its frames in the plan: 62 units more.
        EXPECT_EQ(hdl_->detail_room, r.shown < 0 ? 337u : 276u) << r.left;
    }
    // A text of exactly the limit stays whole; one unit less is cut.
    EXPECT_EQ(detail(error_line.size()), std::make_pair(error_line, false));
    EXPECT_EQ(detail(error_line.size() - 1),
              std::make_pair(error_line.substr(0, error_line.size() - 1), true));
}

}  // namespace
