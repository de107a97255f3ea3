// Context export and import: to a freshly started process through a pipe,
// fixed exports, the block's structure checks; frame detection and the
// parameter calls.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "session_pair.h"
#include "snc_test_support.h"

namespace {

using namespace snctest;

// Checks how a session is turned into a block of bytes and back, and how frame detection,
// parameter and state queries answer. Tests mostly connect a pair, export one side, alter the
// block or the adapter's function table where needed, import the block and send data to the
// partner that stayed. A block is a 2016-byte image followed by the context token, the own key and
// the peer's key, and offsets are computed from these lengths. Adapters and start flags are
// global, so tests put changed entries back.
std::string Here() {
    char self[PATH_MAX] = {};
    // One byte is left out of the size because readlink writes no terminator. If it fails, the
    // path is empty, rfind finds nothing and the result is an empty string.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? size_t(n) : 0);
    return path.substr(0, path.rfind('/'));
}

// Frames a message as a 4-byte length in host byte order followed by its bytes, which Get reads
// back. A failed ASSERT leaves this helper but not the test that called it.
void Put(int fd, const Bytes& b) {
    uint32_t n = uint32_t(b.size());
    ASSERT_EQ(write(fd, &n, sizeof n), ssize_t(sizeof n));
    ASSERT_EQ(write(fd, b.data(), n), ssize_t(n));
}

// A pipe may deliver a message in pieces, so the body is read in a loop until n bytes are there.
// End of file, an error and a message of length zero all give empty Bytes.
Bytes Get(int fd) {
    uint32_t n = 0;
    if (read(fd, &n, sizeof n) != ssize_t(sizeof n)) return {};
    Bytes b(n);
    size_t at = 0;
    while (at < n) {
        ssize_t r = read(fd, b.data() + at, n - at);
        if (r <= 0) return {};
        at += size_t(r);
    }
    return b;
}

// Copies the block into Bytes, so tests can alter it and compare it freely. On success the export
// takes the session and sets the caller's handle to null; a failed export fails the test's
// expectation, and without a block the result is empty.
Bytes Export(SNC_HDL* h, unsigned char* fix) {
    const unsigned char* block = nullptr;
    int len = 0;
    EXPECT_EQ(SncExportContext(h, &block, &len, fix), 0);
    return block != nullptr ? Bytes(block, block + len) : Bytes();
}

// The copy through memcpy allows offsets that are not aligned for a 32-bit read. The value is in
// host byte order, and the caller must make sure that at + 4 lies within the block.
uint32_t Field(const Bytes& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void SetField(Bytes* b, size_t at, uint32_t v) { std::memcpy(b->data() + at, &v, 4); }

class SncExport : public SncRealmTest {};

TEST_F(SncExport, EstablishedSessionMovesToAFreshProcess) {
    Pair p;
    p.Establish();
    const unsigned char* key = nullptr;
    int key_len = 0;
    ASSERT_EQ(SncGetMyAclKey(p.acc, &key, &key_len), 0);
    // The bytes are copied now because the next call overwrites the pointer and the export below
    // takes the session itself away.
    const Bytes mine(key, key + key_len);
    ASSERT_EQ(SncGetPeerAclKey(p.acc, &key, &key_len), 0);
    const Bytes peer(key, key + key_len);
    unsigned char fix = 9;
    Bytes block = Export(&p.acc, &fix);
    // A successful export consumes the session. The fix flag of 0 says that the block may leave
    // this process.
    EXPECT_EQ(p.acc, nullptr);
    EXPECT_EQ(fix, 0);
    ASSERT_GT(block.size(), 2016u);
    // The image begins with its own size, followed at offset 4 by the length of the token. The
    // total must then be exactly 2016 + g + own key + peer key, with no padding between the parts.
    EXPECT_EQ(Field(block, 0), 2016u);
    uint32_t g = Field(block, 4);
    EXPECT_GT(g, 500u);
    EXPECT_LT(g, 4000u);
    // The own key, then the peer's, behind the context token.
    ASSERT_FALSE(mine.empty());
    ASSERT_FALSE(peer.empty());
    ASSERT_EQ(block.size(), 2016u + g + mine.size() + peer.size());
    EXPECT_EQ(Bytes(block.begin() + 2016 + g, block.begin() + 2016 + g + long(mine.size())), mine);
    EXPECT_EQ(Bytes(block.end() - long(peer.size()), block.end()), peer);

    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    std::string runner = Here() + "/snc_session_runner";
    // Writes out pending stdio output before the fork, so that the child does not inherit a copy
    // of it in its buffers.
    std::fflush(nullptr);
    pid_t pid = fork();
    // The child gets the pipes as its standard input and output. It has to close its copy of the
    // write end of its own input, or it would wait for an end of file that cannot come. If execl
    // fails, _exit(127) leaves without running the test program's exit handlers, and the status
    // check below reports it.
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        close(to_child[1]);
        close(from_child[0]);
        execl(runner.c_str(), runner.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent gives up the child's ends. With from_child[1] still open here, a child that died
    // early would leave Get blocked instead of giving it an end of file.
    close(to_child[0]);
    close(from_child[1]);
    Put(to_child[1], block);
    // The initiator stayed in this process and goes on with the keys of the old handshake. Its
    // wrapped frame can be read by the child only if the import restored the acceptor's half of
    // the context.
    Sent wrap = Output(p.ini, B("to the child"));
    ASSERT_EQ(wrap.rc, 0);
    EXPECT_EQ(Parse(wrap.out).info.type, uint32_t(SNC_FRAME_DATA_WRAP));
    Put(to_child[1], wrap.out);
    // The child answers twice: first the plain text it unwrapped, then a frame it wrapped itself,
    // so both directions of the moved context are tried.
    EXPECT_EQ(Get(from_child[0]), B("to the child"));
    Bytes reply = Get(from_child[0]);
    // Both ends are closed before the wait, so that a child still reading sees the end of its
    // input and can finish.
    close(to_child[1]);
    close(from_child[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Sent got = Input(p.ini, reply);
    ASSERT_EQ(got.rc, 0);
    EXPECT_EQ(got.out, B("reply to to the child"));
}

// Credentials of the library, taken over from a session that acquired them.
void HandCredentials(SNC_HDL to) {
    Pair q;
    // If the pair holds no credentials, the ASSERT returns here and the target session is left as
    // it was.
    ASSERT_NE(D(q.ini)->cred, nullptr);
    D(to)->cred = D(q.ini)->cred;
    // Clearing the source leaves a single holder; otherwise both sessions would refer to the same
    // credentials when they end.
    D(q.ini)->cred = nullptr;
}

// A session that never started, with nothing or with credentials: the export
// lets the credentials go, so nothing ties the session to this process.
TEST_F(SncExport, SessionWithoutContext) {
    for (const bool creds : {false, true}) {
        SCOPED_TRACE(creds ? "credentials held" : "nothing held");
        SNC_HDL h = nullptr;
        ASSERT_EQ(SncSessionInit(&h), 0);
        if (creds) HandCredentials(h);
        TraceFile trace(2);
        unsigned char fix = 9;
        Bytes block = Export(&h, &fix);
        // Even with credentials held the flag must be 0, since they are dropped and not tied to
        // the block.
        EXPECT_EQ(fix, 0);
        ASSERT_EQ(block.size(), 2016u);
        EXPECT_EQ(Field(block, 4), 0u);
        SNC_HDL back = nullptr;
        ASSERT_EQ(SncImportContext(block.data(), block.size(), &back), 0);
        EXPECT_EQ(D(back)->state, uint32_t(SNC_STATE_NONE));
        // Both calls give the block's make-up as their exit trace's entries.
        char handle_line[64];
        // The handle's value is known only after the import, so the expected trace line is built
        // here.
        std::snprintf(handle_line, sizeof handle_line, "    out: &snc_hdl = %p\n", back);
        const std::string text = trace.Unstamped();
        // The trace uses "Huh?" for objects that tie a session to the process; here there must be
        // none.
        EXPECT_EQ(text.find("Huh?"), std::string::npos) << text;
        for (const std::string& line : {
                 std::string("<<- SncExportContext()==VUN_O_K\n"
                             "         result = \"2016 bytes (snc=2016/me=0/peer=0  gssapi=0)\"\n"),
                 std::string("<<- SncImportContext()==VUN_O_K\n"
                             "     in: input context = \"2016 bytes (snc=2016/me=0/peer=0  gssapi=0)\"\n") +
                     handle_line,
             })
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
        SncSessionDone(&back);
    }
}

TEST_F(SncExport, FixedContextStaysInThisProcess) {
    // The adapter counts as unable to export only while the handshake runs. The session keeps what
    // it learned then, so resetting the flag right afterwards does not make this context movable.
    snc_ads[0]->exportable = 0;
    Pair p;
    p.Establish();
    snc_ads[0]->exportable = 1;
    unsigned char fix = 0;
    ASSERT_EQ(SncQueryFixProcess(p.ini, &fix), 0);
    EXPECT_EQ(fix, 1);
    Bytes block = Export(&p.ini, &fix);
    EXPECT_EQ(fix, 1);
    // No token is written, because the context cannot become bytes. The block stands for objects
    // that stay in this process, and its import picks them up again.
    EXPECT_EQ(Field(block, 4), 0u);
    SNC_HDL back = nullptr;
    ASSERT_EQ(SncImportContext(block.data(), block.size(), &back), 0);
    EXPECT_EQ(Pair::Send(back, p.acc, B("still here")).out, B("still here"));
    // Its objects went back with the first import.
    SNC_HDL again = nullptr;
    // The same bytes are refused the second time, which keeps two sessions from sharing one
    // context.
    EXPECT_EQ(SncImportContext(block.data(), block.size(), &again), SNCERR_INTERNAL);
    EXPECT_EQ(again, nullptr);
    SncSessionDone(&back);
}

// A session that chose its side but has not begun the handshake holds the
// target's name and its credentials; both go with the block within this
// process, so the imported session can still start.
TEST_F(SncExport, SessionBeforeItsHandshakeStaysInThisProcess) {
    Pair p;
    ASSERT_EQ(D(p.ini)->state, uint32_t(SNC_STATE_DO_INITIATE));
    ASSERT_NE(D(p.ini)->gname, nullptr);
    unsigned char fix = 0;
    Bytes block = Export(&p.ini, &fix);
    EXPECT_EQ(fix, 1);
    SNC_HDL back = nullptr;
    ASSERT_EQ(SncImportContext(block.data(), block.size(), &back), 0);
    EXPECT_NE(D(back)->gname, nullptr);
    // The pair takes over the imported handle, so that Establish runs the whole handshake with it
    // and the pair ends it later.
    p.ini = back;
    p.Establish();
}

TEST_F(SncExport, CopyFormNeedsRoom) {
    Pair p;
    p.Establish();
    // The 0xAA filling makes it visible that the unused rest of the buffer is overwritten with
    // zeros.
    Bytes buf(28000, 0xAA);
    size_t len = 0;
    unsigned char fix = 0;
    // The copying form refuses a buffer below 28000 bytes as an argument error, however short the
    // block itself would be. The session must survive this, as the next export uses it.
    EXPECT_EQ(SncExportContext_r(&p.ini, buf.data(), 27999, &len, &fix), SNCERR_FUNC_ARGS);
    ASSERT_NE(p.ini, nullptr);
    ASSERT_EQ(SncExportContext_r(&p.ini, buf.data(), buf.size(), &len, &fix), 0);
    EXPECT_EQ(p.ini, nullptr);
    EXPECT_EQ(Field(buf, 0), 2016u);
    // The rest of the caller's buffer is zeroed.
    EXPECT_EQ(std::count(buf.begin() + len, buf.end(), 0), ptrdiff_t(buf.size() - len));
    SNC_HDL back = nullptr;
    ASSERT_EQ(SncImportContext(buf.data(), len, &back), 0);
    EXPECT_EQ(Pair::Send(back, p.acc, B("after import")).out, B("after import"));
    SncSessionDone(&back);
}

TEST_F(SncExport, ImportChecksTheBlock) {
    Pair p;
    p.Establish();
    unsigned char fix = 0;
    // The acceptor's context token is the longer one.
    Bytes good = Export(&p.acc, &fix);
    ASSERT_FALSE(good.empty());
    uint32_t g = Field(good, 4);
    struct Row {
        const char* what;
        Bytes block;
        int rc;
        std::string line;        // the error line it writes
        std::string input = "";  // the make-up of the block the exit trace shows, when checked
    };
    Bytes shorter(good.begin(), good.end() - 1), longer = good, magic = good, size = good, state = good,
                                                 no_slot = good;
    // Slot 0xFFFF means that no adapter was chosen yet. An image may say so, but not together with
    // a token, for then no library is named that could read the token.
    SetField(&no_slot, offsetof(SNC_HDL_DESC, idx), 0xFFFF);
    longer.push_back(0);
    SetField(&magic, 8, 0xcaffee1);
    SetField(&size, 0, 2017);
    // State 15 lies outside the known states, while the lengths and the magic number of this block
    // still agree.
    SetField(&state, offsetof(SNC_HDL_DESC, state), 15);
    // An own key of 1024 bytes (the limit) and of 1025: the key padded, the
    // token and the peer key kept.
    const size_t k1_at = offsetof(SNC_HDL_DESC, me) + offsetof(SNC_XPNAME, aclkey_len);
    // The key lengths are 16-bit fields inside the image. They are read from the good block, as
    // they depend on the names of the test realm.
    uint16_t k1 = 0;
    std::memcpy(&k1, good.data() + k1_at, 2);
    // Builds a block whose own key has n bytes: image, token and old key are kept, the length
    // field is set, the key is padded with blanks and the peer's key is appended. For n = 1025 the
    // block has 2016 + g + 1025 + k2 bytes, just as its fields say, so only the limit on the key
    // can refuse it.
    auto with_key = [&](uint16_t n) {
        Bytes b(good.begin(), good.begin() + 2016 + g + k1);
        std::memcpy(b.data() + k1_at, &n, 2);
        b.resize(2016 + g + n, 0x20);
        b.insert(b.end(), good.begin() + 2016 + g + k1, good.end());
        return b;
    };
    uint16_t k2 = 0;
    std::memcpy(&k2, good.data() + offsetof(SNC_HDL_DESC, peer) + offsetof(SNC_XPNAME, aclkey_len), 2);
    // The trace names the parts that the image claims and the size that really came, and the tests
    // below compare both. This string fits the good block; rows that alter the size or the first
    // fields are expected to show the same text.
    const std::string make_up = std::to_string(good.size()) + " bytes (snc=2016/me=" + std::to_string(k1) +
                                "/peer=" + std::to_string(k2) + "  gssapi=" + std::to_string(g) + ")";
    const std::string bit_rot =
        "*** ERROR => SncImportContext(): Bit rot?!  context should be " + std::to_string(good.size()) +
        " bytes\n\t(snc=2016, gss=" + std::to_string(g) + " + me=" + std::to_string(k1) +
        " + peer=" + std::to_string(k2) + "), but it is ";
    Row rows[] = {
        {"2015 bytes", Bytes(good.begin(), good.begin() + 2015), SNCERR_FUNC_ARGS,
         "*** ERROR => SncImportContext(): context_len=2015 < sizeof(SNC_HDL)=2016 ! [krn/snc/sn "},
        {"one short", shorter, SNCERR_INTERNAL, bit_rot + std::to_string(good.size() - 1) + " [krn/snc/sn ",
         make_up},
        {"one long", longer, SNCERR_INTERNAL, bit_rot + std::to_string(good.size() + 1) + " [krn/snc/sn ",
         make_up},
        {"magic", magic, SNCERR_INTERNAL,
         "*** ERROR => SncImportContext(): invalid magic number? Is this really an\n    exported context? "
         "(context=0x",
         make_up},
        {"first field", size, SNCERR_INTERNAL,
         "*** ERROR => SncImportContext(): Cannot import context --\nsizeof(SNC_HDL_DESC)=2016, but context "
         "says 2017 [krn/snc/sn ",
         make_up},
        {"own key of 1025 bytes", with_key(1025), SNCERR_INTERNAL,
         "*** ERROR => SncImportContext(): Bit rot?!  context should be "},
        {"state 15", state, SNCERR_INTERNAL, ""},
        {"a token without a slot", no_slot, SNCERR_INTERNAL,
         "*** ERROR => SncImportContext(): Invalid idx(65535) in exported context -- can not import!\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TraceFile trace(1);
        // The handle starts as a value that is not null, so the check after the call proves that a
        // refusal clears it.
        SNC_HDL h = reinterpret_cast<SNC_HDL>(0x1);
        EXPECT_EQ(SncImportContext(r.block.data(), r.block.size(), &h), r.rc);
        EXPECT_EQ(h, nullptr);
        EXPECT_NE(trace.Unstamped().find(r.line), std::string::npos) << r.line << "\n---\n"
                                                                     << trace.Unstamped();
        // Once the image is read, every refusal shows what it claims.
        const std::string text = trace.Unstamped();
        // With 2015 bytes there is no complete image to describe, so that row must not show the
        // input line, while the other rows must.
        EXPECT_EQ(text.find("     in: input context = \"") != std::string::npos, r.block.size() >= 2016)
            << text;
        // Rows without an expected make-up leave the field empty and are checked only for having
        // some input line.
        if (!r.input.empty()) {
            EXPECT_NE(text.find("     in: input context = \"" + r.input + "\"\n"), std::string::npos) << text;
        }
    }
    // Exactly 1024 bytes are still accepted. This also shows that the refusal of 1025 is due to
    // the limit and not to the way with_key builds its blocks.
    SNC_HDL at_limit = nullptr;
    Bytes limit = with_key(1024);
    ASSERT_EQ(SncImportContext(limit.data(), limit.size(), &at_limit), 0);
    EXPECT_EQ(D(at_limit)->me.aclkey_len, 1024);
    // The peer's key comes from the block's end.
    const size_t k2_at = offsetof(SNC_HDL_DESC, peer) + offsetof(SNC_XPNAME, aclkey_len);
    ASSERT_GT(k2, 0);
    ASSERT_EQ(D(at_limit)->peer.aclkey_len, k2);
    // The own key has grown here, so a peer key read from the old offset would come out as blanks
    // or a mixture. Comparing with the end of the good block shows that the offset follows the
    // lengths in the image.
    EXPECT_EQ(Bytes(D(at_limit)->peer.aclkey, D(at_limit)->peer.aclkey + k2),
              Bytes(good.end() - k2, good.end()));
    SncSessionDone(&at_limit);
    // The peer's key at the limit and one past it.
    for (uint16_t n : {uint16_t(1024), uint16_t(1025)}) {
        SCOPED_TRACE(n);
        // Removes the peer's key from the end and appends n bytes in its place, with the length
        // field changed to match. As before, the total stays right and only the limit separates
        // 1024 from 1025.
        Bytes b(good.begin(), good.end() - k2);
        std::memcpy(b.data() + k2_at, &n, 2);
        b.resize(b.size() + n, 0x21);
        SNC_HDL h = nullptr;
        EXPECT_EQ(SncImportContext(b.data(), b.size(), &h), n == 1024 ? 0 : SNCERR_INTERNAL);
        if (h != nullptr) SncSessionDone(&h);
    }
    // A total that wraps at 32 bits: G + 2^32 - 1 and one byte of key.
    Bytes wrapped = good;
    SetField(&wrapped, 4, uint32_t(0xFFFFFFFFu));
    uint16_t one = 1;
    std::memcpy(wrapped.data() + offsetof(SNC_HDL_DESC, peer) + offsetof(SNC_XPNAME, aclkey_len), &one, 2);
    uint16_t zero = 0;
    std::memcpy(wrapped.data() + offsetof(SNC_HDL_DESC, me) + offsetof(SNC_XPNAME, aclkey_len), &zero, 2);
    wrapped.resize(2016);
    SNC_HDL h = nullptr;
    EXPECT_EQ(SncImportContext(wrapped.data(), wrapped.size(), &h), SNCERR_INTERNAL);
    EXPECT_EQ(h, nullptr);
}

// A session whose image names another transport imports, and the frame
// calls and a further export refuse it.
TEST_F(SncExport, ForeignTransportIsRefused) {
    Pair p;
    p.Establish();
    unsigned char fix = 0;
    Bytes block = Export(&p.ini, &fix);
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(Field(block, offsetof(SNC_HDL_DESC, transport)), 1u);
    // The import accepts the foreign number; it is the later calls that compare the transport.
    SetField(&block, offsetof(SNC_HDL_DESC, transport), 2);
    SNC_HDL h = nullptr;
    ASSERT_EQ(SncImportContext(block.data(), block.size(), &h), 0);
    ASSERT_EQ(D(h)->state, uint32_t(SNC_STATE_ESTABLISHED));
    const Bytes data = B("not sent");
    // The outputs are preset to 9 so that the checks show whether a refused call touched them.
    unsigned char done = 9;
    int out_len = 9, back_len = 9;
    void* out = nullptr;
    void* back = nullptr;
    EXPECT_EQ(SncProcessOutput(h, data.data(), int(data.size()), &done, &out, &out_len),
              SNCERR_WRONG_TRANSPORT);
    EXPECT_EQ(done, 9);
    EXPECT_EQ(SncProcessInput(h, data.data(), int(data.size()), &out, &out_len, &back, &back_len),
              SNCERR_WRONG_TRANSPORT);
    EXPECT_EQ(out_len, 9);
    const unsigned char* again = nullptr;
    int again_len = 0;
    EXPECT_EQ(SncExportContext(&h, &again, &again_len, &fix), SNCERR_WRONG_TRANSPORT);
    // The refused export leaves the handle and its state alone, so the session still has to be
    // ended here.
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(D(h)->state, uint32_t(SNC_STATE_ESTABLISHED));
    SncSessionDone(&h);
}

// A library whose exported context is larger than any caller's buffer: it
// keeps the real context aside, and gives it back on import unless told to
// fail.
gss_ctx_id_t kept_context = nullptr;
// Chooses what ImportKept does; the test sets it anew in each round.
bool import_fails = false;
OM_uint32 HugeExport(OM_uint32* minor, gss_ctx_id_t* ctx, gss_buffer_t token) {
    *minor = 0;
    kept_context = *ctx;
    *ctx = nullptr;
    // With 30000 bytes the token alone is larger than the 28000-byte buffer that the test passes
    // first.
    token->length = 30000;
    token->value = std::calloc(1, token->length);
    return GSS_S_COMPLETE;
}
OM_uint32 ImportKept(OM_uint32* minor, gss_buffer_t, gss_ctx_id_t* ctx) {
    *minor = 0;
    // A failed import keeps kept_context set, so the test can still delete the real context.
    if (import_fails) return GSS_S_FAILURE;
    *ctx = kept_context;
    // The context goes back to one owner, and a later round cannot pick up a stale pointer.
    kept_context = nullptr;
    return GSS_S_COMPLETE;
}

// Each value field of a block's image at its limit and one past it; a block
// of a session without context, so that only the image decides.
TEST_F(SncExport, ImportChecksEachValueOfTheImage) {
    SNC_HDL h = nullptr;
    ASSERT_EQ(SncSessionInit(&h), 0);
    unsigned char fix = 9;
    // With neither token nor keys the block is the bare image, so the lengths agree in every row
    // and a refusal comes from the altered value.
    const Bytes base = Export(&h, &fix);
    ASSERT_EQ(base.size(), 2016u);
    // The rows named "slot 1 of one" rely on exactly one loaded adapter; with two, slot 1 would be
    // valid.
    ASSERT_EQ(snc_ads_count, 1);
    // Copies the first size bytes of v, so a 2-byte field gets the low half of the value. This
    // relies on a little-endian host.
    auto put = [](Bytes* b, size_t at, uint32_t v, size_t size) { std::memcpy(b->data() + at, &v, size); };
    const size_t me = offsetof(SNC_HDL_DESC, me), peer = offsetof(SNC_HDL_DESC, peer);
    // Inside this test the struct hides the helper function of the same name, so Field(block, at)
    // cannot be called here.
    struct Field {
        const char* what;
        size_t at;
        size_t size;
        uint32_t value;
        int rc;
    } rows[] = {
        {"state ERROR", offsetof(SNC_HDL_DESC, state), 4, SNC_STATE_ERROR, 0},
        {"state past ERROR", offsetof(SNC_HDL_DESC, state), 4, SNC_STATE_ERROR + 1, SNCERR_INTERNAL},
        {"role 3", offsetof(SNC_HDL_DESC, role), 4, 3, 0},
        {"role 4", offsetof(SNC_HDL_DESC, role), 4, 4, SNCERR_INTERNAL},
        {"role -1", offsetof(SNC_HDL_DESC, role), 4, 0xFFFFFFFFu, SNCERR_INTERNAL},
        {"slot 0", offsetof(SNC_HDL_DESC, idx), 4, 0, 0},
        {"slot 1 of one", offsetof(SNC_HDL_DESC, idx), 4, 1, SNCERR_INTERNAL},
        {"slot undecided", offsetof(SNC_HDL_DESC, idx), 4, 0xFFFF, 0},
        {"slot 0xFFFE", offsetof(SNC_HDL_DESC, idx), 4, 0xFFFE, SNCERR_INTERNAL},
        {"last level 3", offsetof(SNC_HDL_DESC, qop_last_in), 4, 3, 0},
        {"last level 4", offsetof(SNC_HDL_DESC, qop_last_in), 4, 4, SNCERR_INTERNAL},
        {"highest level 4", offsetof(SNC_HDL_DESC, qop_maxavail), 4, 4, SNCERR_INTERNAL},
        {"own name type 9", me + offsetof(SNC_XPNAME, printable_nt), 4, 9, 0},
        {"own name type 10", me + offsetof(SNC_XPNAME, printable_nt), 4, 10, SNCERR_INTERNAL},
        {"own key type 3", me + offsetof(SNC_XPNAME, aclkey_nt), 4, 3, 0},
        {"own key type 2", me + offsetof(SNC_XPNAME, aclkey_nt), 4, 2, SNCERR_INTERNAL},
        {"own name offset 255", me + offsetof(SNC_XPNAME, printable_offset), 2, 255, 0},
        {"own name offset 256", me + offsetof(SNC_XPNAME, printable_offset), 2, 256, SNCERR_INTERNAL},
        {"own name slot 0", me + offsetof(SNC_XPNAME, adapter_idx), 2, 0, 0},
        {"own name slot 1 of one", me + offsetof(SNC_XPNAME, adapter_idx), 2, 1, SNCERR_INTERNAL},
        {"own name slot undecided", me + offsetof(SNC_XPNAME, adapter_idx), 2, 0xFFFF, 0},
        {"own name slot 0xFFFE", me + offsetof(SNC_XPNAME, adapter_idx), 2, 0xFFFE, SNCERR_INTERNAL},
        {"peer name type 10", peer + offsetof(SNC_XPNAME, printable_nt), 4, 10, SNCERR_INTERNAL},
    };
    // The levels in their order: min <= use <= max <= highest, each 0 to 3.
    struct Levels {
        const char* what;
        uint32_t min, use, max, avail;
        int rc;
    } levels[] = {
        {"all 3", 3, 3, 3, 3, 0},  {"min above use", 2, 1, 3, 3, SNCERR_INTERNAL},
        {"all 1", 1, 1, 1, 1, 0},  {"use above max", 1, 3, 2, 3, SNCERR_INTERNAL},
        {"rising", 0, 1, 2, 3, 0}, {"max above highest", 1, 1, 3, 2, SNCERR_INTERNAL},
    };
    // Runs one import and ties the handle to the result: there is a handle exactly when the code
    // is 0. The session is ended at once, so the rows do not influence each other.
    auto import = [&](const Bytes& block, int rc) {
        SNC_HDL made = nullptr;
        EXPECT_EQ(SncImportContext(block.data(), block.size(), &made), rc);
        EXPECT_EQ(made != nullptr, rc == 0);
        if (made != nullptr) SncSessionDone(&made);
    };
    // Each row changes one field of a fresh copy, so two wrong values cannot cover for each other.
    for (const Field& r : rows) {
        SCOPED_TRACE(r.what);
        Bytes b = base;
        put(&b, r.at, r.value, r.size);
        import(b, r.rc);
    }
    // Each refused row breaks one link of the order. In "use above max", 1 <= 3 holds and 2 <= 3
    // holds, but use 3 exceeds max 2, although each value by itself lies within 0 to 3.
    for (const Levels& l : levels) {
        SCOPED_TRACE(l.what);
        Bytes b = base;
        put(&b, offsetof(SNC_HDL_DESC, qop_min), l.min, 4);
        put(&b, offsetof(SNC_HDL_DESC, qop_use), l.use, 4);
        put(&b, offsetof(SNC_HDL_DESC, qop_max), l.max, 4);
        put(&b, offsetof(SNC_HDL_DESC, qop_maxavail), l.avail, 4);
        import(b, l.rc);
    }
    // Flags are taken as flags, and the printable name ends within its field.
    Bytes b = base;
    // Values other than 0 and 1 are accepted and become 1. The two names get different flags, so
    // the checks of the zero ones show that a flag lands in its own field.
    b[me + offsetof(SNC_XPNAME, mech_prefixed)] = 5;
    b[peer + offsetof(SNC_XPNAME, kelmor_prefixed)] = 7;
    // Fills all 256 bytes and leaves no terminator. The import must end the name itself, which
    // leaves 255 characters.
    std::memset(b.data() + me + offsetof(SNC_XPNAME, printable), 'x', 256);
    SNC_HDL made = nullptr;
    ASSERT_EQ(SncImportContext(b.data(), b.size(), &made), 0);
    EXPECT_EQ(D(made)->me.mech_prefixed, 1);
    EXPECT_EQ(D(made)->me.kelmor_prefixed, 0);
    EXPECT_EQ(D(made)->peer.kelmor_prefixed, 1);
    EXPECT_EQ(D(made)->peer.mech_prefixed, 0);
    EXPECT_EQ(std::string(D(made)->me.printable), std::string(255, 'x'));
    SncSessionDone(&made);

    // Flags of the session likewise, levels of the peer as levels, and the
    // peer's adapter text ends within its field.
    b = base;
    for (size_t at : {offsetof(SNC_HDL_DESC, auth_type), offsetof(SNC_HDL_DESC, privacy_avail),
                      offsetof(SNC_HDL_DESC, ctx_movable), offsetof(SNC_HDL_DESC, acceptor_requested),
                      offsetof(SNC_HDL_DESC, refresh_requested), offsetof(SNC_HDL_DESC, me_set),
                      offsetof(SNC_HDL_DESC, bound)})
        b[at] = 9;
    // A zero among the nonzero flags shows that the import keeps 0 and does not simply set each
    // flag.
    b[offsetof(SNC_HDL_DESC, integrity_avail)] = 0;
    // Levels reported for the peer are cut down to 3 instead of being refused, unlike the
    // session's own levels, where 4 ends the import.
    for (size_t at : {offsetof(SNC_HDL_DESC, peer_qop_min), offsetof(SNC_HDL_DESC, peer_qop_max),
                      offsetof(SNC_HDL_DESC, peer_qop_use)})
        put(&b, at, 7, 4);
    // The operand of sizeof is not evaluated, so it does not matter that the session behind made
    // is already ended.
    std::memset(b.data() + offsetof(SNC_HDL_DESC, peer_adapter), 'y', sizeof D(made)->peer_adapter);
    ASSERT_EQ(SncImportContext(b.data(), b.size(), &made), 0);
    const SNC_HDL_DESC* d = D(made);
    EXPECT_EQ(d->auth_type, 1u);
    EXPECT_EQ(d->privacy_avail, 1);
    EXPECT_EQ(d->integrity_avail, 0);
    // Each of the five flags was given as 9 and has to come out as 1, which makes the sum 5.
    EXPECT_EQ(d->ctx_movable + d->acceptor_requested + d->refresh_requested + d->me_set + d->bound, 5);
    EXPECT_EQ(d->peer_qop_min, 3u);
    EXPECT_EQ(d->peer_qop_max, 3u);
    EXPECT_EQ(d->peer_qop_use, 3u);
    EXPECT_EQ(std::string(d->peer_adapter), std::string(sizeof d->peer_adapter - 1, 'y'));
    SncSessionDone(&made);
}

// A block that does not fit the caller's buffer: the context goes back into
// the session, which stays the caller's; when it cannot go back it is lost.
TEST_F(SncExport, ContextBackAfterABlockTooLarge) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "import fails" : "import succeeds");
        Pair p;
        p.Establish();
        SNC_ADAPTER* a = snc_ads[0];
        // The adapter is shared by all sessions, so both entries are saved here and restored right
        // after the call, before an ASSERT can leave the test. The handshake above and the data
        // sent below need the library's own functions.
        const gss_any_f saved[2] = {a->funcs[GSS_SLOT_EXPORT_SEC_CONTEXT],
                                    a->funcs[GSS_SLOT_IMPORT_SEC_CONTEXT]};
        a->funcs[GSS_SLOT_EXPORT_SEC_CONTEXT] = reinterpret_cast<gss_any_f>(&HugeExport);
        a->funcs[GSS_SLOT_IMPORT_SEC_CONTEXT] = reinterpret_cast<gss_any_f>(&ImportKept);
        import_fails = fails;
        Bytes buf(28000, 0xAA);
        // Length and flag start with values that the call must replace even though it fails.
        size_t len = 7;
        unsigned char fix = 9;
        TraceFile trace(1);
        ErrClear();
        int rc = SncExportContext_r(&p.ini, buf.data(), buf.size(), &len, &fix);
        a->funcs[GSS_SLOT_EXPORT_SEC_CONTEXT] = saved[0];
        a->funcs[GSS_SLOT_IMPORT_SEC_CONTEXT] = saved[1];
        ASSERT_NE(p.ini, nullptr);
        // The session stays in this process, so the flag is 1, the length is 0 and the buffer is
        // cleared from its 0xAA filling.
        EXPECT_EQ(fix, 1);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(buf[0], 0);
        const std::string text = trace.Unstamped();
        EXPECT_NE(text.find("SncExportContext(): Buffer too small: need="), std::string::npos) << text;
        EXPECT_NE(text.find(", supplied=28000\n"), std::string::npos) << text;
        if (!fails) {
            EXPECT_EQ(rc, SNCERR_BUFFER_TOO_SMALL);
            // Data still passes because the emergency import put the very same context back into
            // the session.
            EXPECT_EQ(Pair::Send(p.ini, p.acc, B("still mine")).out, B("still mine"));
            // One byte short of the block is still too small; its own size takes it.
            const size_t need = std::stoul(text.substr(text.find("need=") + 5));
            // The order matters: the attempt with one byte too few must leave the session usable,
            // since the second attempt exports it for good.
            for (size_t size : {need - 1, need}) {
                SCOPED_TRACE(size);
                a->funcs[GSS_SLOT_EXPORT_SEC_CONTEXT] = reinterpret_cast<gss_any_f>(&HugeExport);
                a->funcs[GSS_SLOT_IMPORT_SEC_CONTEXT] = reinterpret_cast<gss_any_f>(&ImportKept);
                // The functions were restored after the first call, so they are replaced again for
                // each attempt and restored before the checks.
                Bytes exact(size, 0xAA);
                rc = SncExportContext_r(&p.ini, exact.data(), exact.size(), &len, &fix);
                a->funcs[GSS_SLOT_EXPORT_SEC_CONTEXT] = saved[0];
                a->funcs[GSS_SLOT_IMPORT_SEC_CONTEXT] = saved[1];
                EXPECT_EQ(rc, size == need ? 0 : int(SNCERR_BUFFER_TOO_SMALL));
                EXPECT_EQ(len, size == need ? need : 0u);
                // The handle becomes null only when the block was really delivered.
                EXPECT_EQ(p.ini == nullptr, size == need);
            }
            // The library's context the block took along.
            OM_uint32 minor = 0;
            reinterpret_cast<gss_delete_sec_context_f>(a->funcs[GSS_SLOT_DELETE_SEC_CONTEXT])(
                &minor, &kept_context, nullptr);
            continue;
        }
        // The failed import outweighs the small buffer: the caller gets SNCERR_GSSAPI, and the
        // error information names the import as the failing call.
        EXPECT_EQ(rc, SNCERR_GSSAPI);
        EXPECT_NE(text.find("SncExportContext(): Memory shortage, malloc("), std::string::npos) << text;
        EXPECT_NE(text.find(") failed\n\tSecurity context lost!"), std::string::npos) << text;
        SNC_ERROR_INFO info;
        // The handle is still valid for asking about the error, although its context is gone.
        ASSERT_EQ(SncErrorInformation(p.ini, SNCERR_GSSAPI, &info), 0);
        EXPECT_STREQ(info.message, "Emergency re-import of security context failed");
        EXPECT_STREQ(info.gss_call, "gss_import_sec_context");
        // The library's context that never came back.
        OM_uint32 minor = 0;
        reinterpret_cast<gss_delete_sec_context_f>(a->funcs[GSS_SLOT_DELETE_SEC_CONTEXT])(
            &minor, &kept_context, nullptr);
    }
}

// A library whose export goes wrong in one of the ways a library can, and a
// session whose context is already spoilt: what the export leaves behind.
enum class ExportFault { kNone, kFails, kFailsLeavingBytes, kKeepsContext, kEmptyToken };
// Selects the behaviour of FaultyExport. It must be set before the export call, as the function
// has no other way to learn which row is running.
ExportFault export_fault = ExportFault::kNone;
// Address of the bytes that a failed export left in its token; null as long as no such bytes were
// made.
void* left_token = nullptr;
bool left_token_released = false;
// The library's release function, to which NotingRelease passes each call on. It must be set
// before NotingRelease is put into the table.
gss_release_buffer_f real_release = nullptr;
OM_uint32 FaultyExport(OM_uint32* minor, gss_ctx_id_t* ctx, gss_buffer_t token) {
    *minor = 0;
    // Starts from an empty token, so a fault that adds nothing gives back no bytes. For
    // kKeepsContext nothing else happens: the call reports success, yet the context pointer stays
    // set and there is no token.
    token->length = 0;
    token->value = nullptr;
    if (export_fault == ExportFault::kFails) return GSS_S_FAILURE;
    if (export_fault == ExportFault::kFailsLeavingBytes) {
        token->length = 8;
        // The bytes are remembered as well as returned, because an export that reports failure may
        // still leave memory the caller has to release.
        token->value = left_token = std::calloc(1, 8);
        return GSS_S_FAILURE;
    }
    if (export_fault == ExportFault::kEmptyToken) {
        // Takes the context as a successful export does but leaves the token empty. The pointer is
        // kept so that the test can delete the context.
        kept_context = *ctx;
        *ctx = nullptr;
    }
    return GSS_S_COMPLETE;
}
// The library's release, noting the token a failed export left.
OM_uint32 NotingRelease(OM_uint32* minor, gss_buffer_t buffer) {
    // The address is compared before the call is passed on, since the release may clear the
    // buffer. The test for null keeps an empty buffer from matching while left_token is still
    // null.
    if (buffer->value != nullptr && buffer->value == left_token) left_token_released = true;
    return real_release(minor, buffer);
}

TEST_F(SncExport, WhatAFaultyExportLeavesBehind) {
    struct Row {
        const char* what;
        ExportFault fault;
        uint32_t state;  // set before the export; 0 leaves it ESTABLISHED
        int rc;
        int fix;
        bool token;          // the block carries a token
        const char* line;    // a line the export writes
        bool creds = false;  // the session holds credentials
    } rows[] = {
        {"library fails", ExportFault::kFails, 0, SNCERR_GSSAPI, 1, false,
         "*** ERROR => SncExportContext()==SNCERR_GSSAPI"},
        {"library fails leaving bytes", ExportFault::kFailsLeavingBytes, 0, SNCERR_GSSAPI, 1, false,
         "*** ERROR => SncExportContext()==SNCERR_GSSAPI"},
        {"context left in the library", ExportFault::kKeepsContext, 0, 0, 1, false,
         "Huh? SncExportContext() fails -- persistent GSS-API object(s): context "},
        {"empty token", ExportFault::kEmptyToken, 0, 0, 0, false,
         "SncExportContext(): Huh? Exported gssapi sec_context has 0 bytes?\n"},
        {"empty token while initiating", ExportFault::kEmptyToken, SNC_STATE_INITIATING, 0, 0, false,
         "SncExportContext(): Huh? Exported gssapi sec_context has 0 bytes?\n"},
        {"session in ERROR", ExportFault::kNone, SNC_STATE_ERROR, 0, 0, false, ""},
        {"session in DEAD", ExportFault::kNone, SNC_STATE_DEAD, 0, 0, false, ""},
        {"established", ExportFault::kNone, 0, 0, 0, true, ""},
        {"established holding credentials", ExportFault::kNone, 0, 0, 0, true, "", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Pair p;
        p.Establish();
        SNC_ADAPTER* a = snc_ads[0];
        const gss_any_f saved = a->funcs[GSS_SLOT_EXPORT_SEC_CONTEXT];
        const gss_any_f saved_release = a->funcs[GSS_SLOT_RELEASE_BUFFER];
        // Rows without a fault use the library's real export, while the release function is
        // watched in every row.
        if (r.fault != ExportFault::kNone)
            a->funcs[GSS_SLOT_EXPORT_SEC_CONTEXT] = reinterpret_cast<gss_any_f>(&FaultyExport);
        real_release = reinterpret_cast<gss_release_buffer_f>(saved_release);
        a->funcs[GSS_SLOT_RELEASE_BUFFER] = reinterpret_cast<gss_any_f>(&NotingRelease);
        left_token = nullptr;
        left_token_released = false;
        export_fault = r.fault;
        // The state is forced after a real handshake, so the session still holds a context that
        // the export has to deal with.
        if (r.state != 0) D(p.ini)->state = r.state;
        // Not movable: only the deletion of the spoilt context frees it.
        if (r.state == SNC_STATE_DEAD || r.state == SNC_STATE_ERROR) D(p.ini)->ctx_movable = 0;
        if (r.creds) HandCredentials(p.ini);
        // Read before the call, because a successful export takes the session away and the lengths
        // are needed to check the block.
        const unsigned k1 = D(p.ini)->me.aclkey_len;
        const unsigned k2 = D(p.ini)->peer.aclkey_len;
        TraceFile trace(2);
        ErrClear();
        unsigned char fix = 9;
        const unsigned char* out = nullptr;
        int len = 0;
        int rc = SncExportContext(&p.ini, &out, &len, &fix);
        // Both entries are restored before the checks, which send data and import sessions with
        // the library's own functions.
        a->funcs[GSS_SLOT_EXPORT_SEC_CONTEXT] = saved;
        a->funcs[GSS_SLOT_RELEASE_BUFFER] = saved_release;
        // Whatever the library left in the token went back to it.
        EXPECT_EQ(left_token_released, left_token != nullptr);
        const Bytes block = out != nullptr ? Bytes(out, out + len) : Bytes();
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(fix, r.fix);
        const std::string text = trace.Unstamped();
        // Rows without an expected line have an empty string, which find locates at position 0, so
        // the check passes for them.
        EXPECT_NE(text.find(r.line), std::string::npos) << text;
        EXPECT_EQ(text.find("ERROR => Huh?"), std::string::npos) << text;
        if (r.fault != ExportFault::kEmptyToken) {
            EXPECT_EQ(text.find("Huh? Exported"), std::string::npos) << text;
        }
        // A library that refuses the export has not given up the context. The session must
        // therefore still work, which the message sent to the partner shows.
        if (rc != 0) {
            ASSERT_NE(p.ini, nullptr);
            EXPECT_EQ(block.size(), 0u);
            SNC_ERROR_INFO info;
            ASSERT_EQ(SncErrorInformation(p.ini, SNCERR_GSSAPI, &info), 0);
            EXPECT_STREQ(info.message, "Export of security context failed");
            EXPECT_STREQ(info.gss_call, "gss_export_sec_context");
            EXPECT_EQ(Pair::Send(p.ini, p.acc, B("kept")).out, B("kept"));
            continue;
        }
        EXPECT_EQ(p.ini, nullptr);
        ASSERT_GE(block.size(), 2016u);
        const uint32_t g = Field(block, 4);
        EXPECT_EQ(g != 0, r.token);
        // The exit trace gives the block's make-up.
        unsigned total = 0, me = 0, peer = 0, gss = 0;
        const size_t at = text.find("         result = \"");
        ASSERT_NE(at, std::string::npos) << text;
        // The line is read back with sscanf, as its numbers vary with the keys and the token. Four
        // converted values mean that the whole pattern up to gssapi was found.
        ASSERT_EQ(std::sscanf(text.c_str() + at,
                              "         result = \"%u bytes (snc=2016/me=%u/peer=%u  gssapi=%u)\"", &total,
                              &me, &peer, &gss),
                  4)
            << text;
        EXPECT_EQ(total, block.size());
        EXPECT_EQ(gss, g);
        EXPECT_EQ(me, k1);
        EXPECT_EQ(peer, k2);
        EXPECT_EQ(2016u + g + k1 + k2, block.size());
        // With keys of equal length, a trace that swapped me and peer would go unnoticed.
        EXPECT_NE(k1, k2);
        // The block says it has no token, so there is no context to bring back. The one the fault
        // took aside is deleted here, and the import is left out.
        if (r.fault == ExportFault::kEmptyToken) {
            OM_uint32 minor = 0;
            reinterpret_cast<gss_delete_sec_context_f>(a->funcs[GSS_SLOT_DELETE_SEC_CONTEXT])(
                &minor, &kept_context, nullptr);
            continue;
        }
        // The block makes a session again: the kept context comes back with
        // it, a spoilt one stays gone.
        SNC_HDL back = nullptr;
        ASSERT_EQ(SncImportContext(block.data(), block.size(), &back), 0);
        // A dead or failed session keeps its state through the block but comes back without a
        // context. Its flag is 1 again although 0 was set before, because the deletion removed
        // what held it here.
        if (r.state != 0) {
            EXPECT_EQ(D(back)->state, r.state);
            EXPECT_EQ(D(back)->ctx, nullptr);
            // Nothing of the library is left to pin the session down.
            EXPECT_EQ(D(back)->ctx_movable, 1);
        } else {
            // Covers a context that moved as a token and one that stayed in the library, where the
            // block leads back to the kept object.
            EXPECT_EQ(Pair::Send(back, p.acc, B("moved")).out, B("moved"));
        }
        SncSessionDone(&back);
    }
}

// Refusals of the export and of the session parameters: what is looked at
// before the handle, and the exit trace's make-up of the block.
TEST_F(SncExport, RefusalsBeforeAndAfterTheHandle) {
    SNC_HDL h = nullptr;
    ASSERT_EQ(SncSessionInit(&h), 0);
    // A descriptor of zeros is real memory but not a handle the library made, so the handle check
    // can refuse it without reading a wild address.
    SNC_HDL_DESC fake{};
    SNC_HDL bad = &fake;
    TraceFile trace(2);
    const unsigned char* block = nullptr;
    int len = 0;
    size_t got = 0;
    Bytes room(28000);
    // Built before the rows and kept until the end of the test, because a row stores only the
    // pointer from c_str().
    const std::string past_slots =
        "*** ERROR => SncExportContext(): p_snc_hdl->idx(" + std::to_string(snc_ads_count) + ") invalid!\n";
    struct Row {
        const char* what;
        std::function<int(unsigned char*)> call;
        int rc;
        // A flag still at 9 means that the call was refused before it accepted the handle; from
        // then on a refusal sets it to 1, as the session stays here. The "result" entry of the
        // trace follows the same border.
        int fix;                // the flag afterwards (set to 9 before)
        bool traced;            // a "result" entry
        const char* line = "";  // an error line before it
    } rows[] = {
        {"no handle pointer", [&](unsigned char* f) { return SncExportContext(nullptr, &block, &len, f); },
         SNCERR_FUNC_ARGS, 9, false},
        {"no flag, bad handle", [&](unsigned char*) { return SncExportContext(&bad, &block, &len, nullptr); },
         SNCERR_FUNC_ARGS, 9, false},
        {"bad handle", [&](unsigned char* f) { return SncExportContext(&bad, &block, &len, f); },
         SNCERR_BAD_SNC_HDL, 9, false},
        {"no block pointer", [&](unsigned char* f) { return SncExportContext(&h, nullptr, &len, f); },
         SNCERR_FUNC_ARGS, 1, true},
        {"no buffer", [&](unsigned char* f) { return SncExportContext_r(&h, nullptr, 28000, &got, f); },
         SNCERR_FUNC_ARGS, 1, true},
        {"no length",
         [&](unsigned char* f) { return SncExportContext_r(&h, room.data(), 28000, nullptr, f); },
         SNCERR_FUNC_ARGS, 1, true},
        {"another transport",
         [&](unsigned char* f) {
             D(h)->transport = 2;
             int rc = SncExportContext(&h, &block, &len, f);
             D(h)->transport = 1;
             return rc;
         },
         SNCERR_WRONG_TRANSPORT, 1, true},
        {"data held without a slot",
         [&](unsigned char* f) {
             const uint32_t idx = D(h)->idx;
             // The first index behind the loaded adapters is invalid, and the length of 1 makes
             // the session look as if it held data from a library. Both are put back before the
             // row returns, since the later rows and the final export use the same session.
             D(h)->idx = uint32_t(snc_ads_count);  // the first slot past the loaded ones
             D(h)->unwrapped.length = 1;
             int rc = SncExportContext(&h, &block, &len, f);
             D(h)->unwrapped.length = 0;
             D(h)->idx = idx;
             return rc;
         },
         SNCERR_INTERNAL, 1, true, past_slots.c_str()},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ErrClear();
        trace.Clear();
        unsigned char fix = 9;
        // Each row calls on the same session h or on the fake one, so a row must leave h as it
        // found it.
        EXPECT_EQ(r.call(&fix), r.rc);
        EXPECT_EQ(fix, r.fix);
        ASSERT_NE(h, nullptr);
        std::string text = trace.Unstamped();
        const std::string exit = std::string("<<- ERROR: SncExportContext()==") + SncErrorName(r.rc) + "\n";
        EXPECT_NE(text.find(exit), std::string::npos) << text;
        EXPECT_NE(text.find(r.line), std::string::npos) << text;
        // The entry has to follow the exit line directly, so the two strings are searched as one.
        EXPECT_EQ(text.find(exit + "         result = \"") != std::string::npos, r.traced) << text;
        if (r.traced) {
            EXPECT_NE(text.find(" bytes (snc=2016/me=0/peer=0  gssapi=0)\"\n"), std::string::npos) << text;
        }
    }
    // A session that refused its export is still whole; without a slot it
    // exports while it holds nothing of a library.
    D(h)->idx = SNC_IDX_UNDECIDED;
    unsigned char fix = 9;
    ASSERT_EQ(SncExportContext(&h, &block, &len, &fix), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(len, 2016);

    // An unknown type is refused before the handle.
    const char* text = "x";
    int number = 7;
    // The handle is invalid in all three calls. Types 0 and 11 are refused for the type, and only
    // a known type gets as far as the handle.
    EXPECT_EQ(SncGetSessionParam(bad, 0, &text, &number), SNCERR_UNKNOWN_PARAM);
    EXPECT_EQ(SncGetSessionParam(bad, 11, &text, &number), SNCERR_UNKNOWN_PARAM);
    EXPECT_EQ(SncGetSessionParam(bad, SNC_PARAM_SESSION_MECH, &text, &number), SNCERR_BAD_SNC_HDL);
    // Text and number were preset to "x" and 7, so they show that refused queries clear their
    // outputs.
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(number, 0);
}

TEST_F(SncExport, DetectFrameAndParameters) {
    {
        TraceFile trace(2);
        // The eight letters alone are not a frame yet; a ninth byte must follow, whatever it
        // holds.
        EXPECT_EQ(SncDetectFrame("SNCFRAME", 8), 0);
        EXPECT_NE(trace.Unstamped().find("<<- SncDetectFrame()==VUN_O_K\n    out: result = \"false\"\n"),
                  std::string::npos)
            << trace.Unstamped();
        trace.Clear();
        EXPECT_EQ(SncDetectFrame("SNCFRAMEx", 9), 1);
        EXPECT_NE(trace.Unstamped().find("<<- SncDetectFrame()==VUN_O_K\n    out: result = \"true\"\n"),
                  std::string::npos)
            << trace.Unstamped();
    }
    // Nine bytes are enough, but the eighth letter differs, so the length alone does not decide.
    EXPECT_EQ(SncDetectFrame("SNCFRAMx", 9), 0);
    EXPECT_EQ(SncDetectFrame(nullptr, 9), 0);
    const char* text = "x";
    int number = 7;
    {
        // Below level 2 the parameter calls trace their failures only.
        TraceFile trace(1);
        // The setter tells two refusals apart: a library name is a known type that may not be
        // changed now, while a mechanism is no type for setting at all.
        EXPECT_EQ(SncSetParam(SNC_PARAM_LIBNAME, "other.so"), SNCERR_PARAM_DENIED);
        EXPECT_EQ(SncSetParam(SNC_PARAM_MECH_1, "x"), SNCERR_UNKNOWN_PARAM);
        EXPECT_EQ(SncGetParam(11, &text, &number), SNCERR_UNKNOWN_PARAM);
        EXPECT_EQ(SncGetParam(SNC_PARAM_LIBNAME, &text, &number), 0);
        const std::string lines = trace.Unstamped();
        for (const char* line :
             {"SncSetParam()==SNCERR_PARAM_DENIED\n", "SncSetParam()==SNCERR_UNKNOWN_PARAM\n",
              "SncGetParam()==SNCERR_UNKNOWN_PARAM\n"})
            EXPECT_NE(lines.find(line), std::string::npos) << line << "\n---\n" << lines;
        EXPECT_EQ(lines.find("SncGetParam()==VUN_O_K"), std::string::npos) << lines;
    }
    // An empty slot is not an error: the call succeeds with a null text and the number 0.
    EXPECT_EQ(SncGetParam(SNC_PARAM_MECH_2, &text, &number), 0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(number, 0);
    ASSERT_EQ(SncGetParam(SNC_PARAM_MECH_1, &text, &number), 0);
    EXPECT_STREQ(text, "krb5");
    EXPECT_EQ(number, 2);
    ASSERT_EQ(SncGetParam(SNC_PARAM_LIBNAME, &text, nullptr), 0);
    EXPECT_STREQ(text, "libgssapi_krb5.so.2");

    Pair p(nullptr);
    // The acceptor has chosen its side but seen no token, so it has no adapter yet. The answer is
    // to try later, not that the type is wrong.
    ASSERT_EQ(SncSessionAcceptor(p.acc, 0), 0);
    EXPECT_EQ(SncGetSessionParam(p.acc, SNC_PARAM_SESSION_MECH, &text, &number), SNCERR_TRY_LATER);
    // Type 11 is refused as unknown in the same state, so the type is checked before the state.
    EXPECT_EQ(SncGetSessionParam(p.acc, 11, &text, &number), SNCERR_UNKNOWN_PARAM);
    // Types up to 10 are known: the session's state decides first.
    EXPECT_EQ(SncGetSessionParam(p.acc, SNC_PARAM_LIBNAME_3, &text, &number), SNCERR_TRY_LATER);
    // From INITIATING on, the session has an adapter to name.
    Pair q;
    ASSERT_EQ(SncSessionAcceptor(q.acc, 0), 0);
    // Output without data starts the handshake and moves the initiator to INITIATING, where its
    // adapter is already fixed.
    ASSERT_EQ(Output(q.ini, {}).rc, 0);
    ASSERT_EQ(D(q.ini)->state, uint32_t(SNC_STATE_INITIATING));
    ASSERT_EQ(SncGetSessionParam(q.ini, SNC_PARAM_SESSION_MECH, &text, &number), 0);
    EXPECT_STREQ(text, "krb5");
}

// What each parameter type gives for an established session, for the
// process and to a setter once SNC runs.
TEST_F(SncExport, ParametersByType) {
    Pair p;
    p.Establish();
    SNC_ADAPTER* a = snc_ads[0];
    const uint8_t saved[2] = {a->crypto_lib_family, a->snc_check_supported};
    // Family and identity check get one nonzero and one zero value, and the two are exchanged
    // further down. An answer that is fixed or read from the wrong field fails in one of the two
    // rounds.
    a->crypto_lib_family = 1;
    a->snc_check_supported = 0;
    const char* kNoText = "unset";
    struct Row {
        const char* what;
        int type;
        // Say whether the call gets a pointer for the text and for the number. A type that gives
        // just one of the two needs that pointer, while the mechanism is content with either.
        bool want_text, want_number;
        int rc;
        const char* text;  // null: none given back
        int number;
    } rows[] = {
        {"library name", SNC_PARAM_LIBNAME, true, true, 0, "libgssapi_krb5.so.2", 0},
        {"library name, no text pointer", SNC_PARAM_LIBNAME, false, true, SNCERR_FUNC_ARGS, nullptr, 0},
        {"mechanism", SNC_PARAM_SESSION_MECH, true, true, 0, "krb5", 2},
        {"mechanism, number only", SNC_PARAM_SESSION_MECH, false, true, 0, nullptr, 2},
        {"mechanism, text only", SNC_PARAM_SESSION_MECH, true, false, 0, "krb5", 0},
        {"mechanism, no pointer", SNC_PARAM_SESSION_MECH, false, false, SNCERR_FUNC_ARGS, nullptr, 0},
        {"library family", SNC_PARAM_CRYPTO_FAMILY, true, true, 0, nullptr, 1},
        {"library family, no number pointer", SNC_PARAM_CRYPTO_FAMILY, true, false, SNCERR_FUNC_ARGS, nullptr,
         0},
        {"identity check", SNC_PARAM_CHECK_SUPPORTED, true, true, 0, nullptr, 0},
        {"identity check, no number pointer", SNC_PARAM_CHECK_SUPPORTED, true, false, SNCERR_FUNC_ARGS,
         nullptr, 0},
        {"process mechanism", SNC_PARAM_MECH_1, true, true, SNCERR_UNKNOWN_PARAM, nullptr, 0},
        {"second slot", SNC_PARAM_MECH_2, true, true, SNCERR_UNKNOWN_PARAM, nullptr, 0},
        {"third library", SNC_PARAM_LIBNAME_3, true, true, SNCERR_UNKNOWN_PARAM, nullptr, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const char* text = kNoText;
        int number = 7;
        // Text and number are preset, so a row that expects null or 0 proves that the call wrote
        // them, also where it fails.
        EXPECT_EQ(SncGetSessionParam(p.ini, r.type, r.want_text ? &text : nullptr,
                                     r.want_number ? &number : nullptr),
                  r.rc);
        if (r.want_text) {
            if (r.text == nullptr) {
                EXPECT_EQ(text, nullptr);
            } else {
                EXPECT_STREQ(text, r.text);
            }
        }
        if (r.want_number) {
            EXPECT_EQ(number, r.number);
        }
    }
    a->crypto_lib_family = 0;
    a->snc_check_supported = 1;
    int number = 7;
    // Asks the other side of the pair this time, which uses the same adapter and so must see the
    // exchanged values.
    EXPECT_EQ(SncGetSessionParam(p.acc, SNC_PARAM_CHECK_SUPPORTED, nullptr, &number), 0);
    EXPECT_EQ(number, 1);
    EXPECT_EQ(SncGetSessionParam(p.acc, SNC_PARAM_CRYPTO_FAMILY, nullptr, &number), 0);
    EXPECT_EQ(number, 0);
    a->crypto_lib_family = saved[0];
    a->snc_check_supported = saved[1];
    // A session without a valid slot has no adapter to ask.
    const uint32_t idx = D(p.ini)->idx;
    // The state is still ESTABLISHED, so this shows that the index is checked as well before it is
    // used to look up an adapter.
    D(p.ini)->idx = uint32_t(snc_ads_count);
    EXPECT_EQ(SncGetSessionParam(p.ini, SNC_PARAM_SESSION_MECH, nullptr, &number), SNCERR_TRY_LATER);
    D(p.ini)->idx = idx;

    // The process: library names of each slot; the second and third slot
    // are empty.
    for (int type : {SNC_PARAM_LIBNAME, SNC_PARAM_LIBNAME_1, SNC_PARAM_LIBNAME_2, SNC_PARAM_LIBNAME_3}) {
        SCOPED_TRACE(type);
        const char* text = kNoText;
        number = 7;
        ASSERT_EQ(SncGetParam(type, &text, &number), 0);
        EXPECT_EQ(number, 0);
        // The plain library type and the first numbered one both mean slot 0. EXPECT_STREQ takes
        // two null pointers as equal, which covers slots without a name.
        EXPECT_STREQ(text, snc_libname[type == SNC_PARAM_LIBNAME_2   ? 1
                                       : type == SNC_PARAM_LIBNAME_3 ? 2
                                                                     : 0]);
        EXPECT_EQ(SncSetParam(type, "other.so"), SNCERR_PARAM_DENIED);
    }
    EXPECT_STREQ(snc_libname[0], "libgssapi_krb5.so.2");
    // The third slot by its own types, the second left empty.
    char third_name[] = "third.so";
    char* const saved_name = snc_libname[2];
    snc_libname[2] = third_name;
    // A copy of the loaded adapter with its own prefix and number. Without different values, an
    // answer taken from slot 0 could not be told from one of slot 2.
    SNC_ADAPTER third = *snc_ads[0];
    std::strcpy(third.prefix, "third");
    third.mech_id = 9;
    // The global table now points to a local variable. Until it is reset, results are only
    // collected into locals; the checks come afterwards, so none of them can leave the function
    // with the pointer still in place.
    snc_ads[2] = &third;
    const char* got = nullptr;
    number = 7;
    const int third_rc = SncGetParam(SNC_PARAM_LIBNAME_3, &got, &number);
    // A std::string must not be built from a null pointer, so a missing name gets a visible text.
    const std::string third_lib = got != nullptr ? got : "(null)";
    got = nullptr;
    const int second_lib_rc = SncGetParam(SNC_PARAM_LIBNAME_2, &got, &number);
    const std::string second_lib = got != nullptr ? got : "(null)";
    const char* mech = nullptr;
    const int mech_rc = SncGetParam(SNC_PARAM_MECH_3, &mech, &number);
    const std::string third_mech = mech != nullptr ? mech : "(null)";
    // Saved before the next call overwrites number with its answer for the second slot.
    const int third_id = number;
    const int second_rc = SncGetParam(SNC_PARAM_MECH_2, &mech, &number);
    snc_ads[2] = nullptr;
    snc_libname[2] = saved_name;
    EXPECT_EQ(third_rc, 0);
    EXPECT_EQ(third_lib, "third.so");
    EXPECT_EQ(second_lib_rc, 0);
    // Slot 1 lies empty between two filled ones, so a search that ran on to the next filled slot
    // would give the name of the third.
    EXPECT_NE(second_lib, "third.so");
    EXPECT_EQ(mech_rc, 0);
    EXPECT_EQ(third_mech, "third");
    EXPECT_EQ(third_id, 9);
    EXPECT_EQ(second_rc, 0);
    EXPECT_EQ(mech, nullptr);
    EXPECT_EQ(number, 0);
    // Both outputs may be left out when the process is asked, unlike the session query, which
    // needs at least one.
    ASSERT_EQ(SncGetParam(SNC_PARAM_MECH_3, nullptr, nullptr), 0);
    for (int type : {0, int(SNC_PARAM_SESSION_MECH), int(SNC_PARAM_CRYPTO_FAMILY),
                     int(SNC_PARAM_CHECK_SUPPORTED), 11, -1}) {
        SCOPED_TRACE(type);
        const char* text = kNoText;
        number = 7;
        EXPECT_EQ(SncGetParam(type, &text, &number), SNCERR_UNKNOWN_PARAM);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(number, 0);
        EXPECT_EQ(SncSetParam(type, "other.so"), SNCERR_UNKNOWN_PARAM);
    }
    // Without security the mechanisms are not there to name; a session's
    // parameters are refused before its outputs are touched.
    snc_sec_avail = false;
    const char* text = kNoText;
    EXPECT_EQ(SncGetParam(SNC_PARAM_MECH_1, &text, &number), SNCERR_NO_SEC);
    EXPECT_EQ(text, nullptr);
    for (int rc : {int(SNCERR_NO_SEC), int(SNCERR_INIT_FIRST)}) {
        SCOPED_TRACE(rc);
        // The first round is started without security, the second not started at all. Security is
        // still off in the second, so its code shows that the start is checked first.
        snc_initialized = rc == SNCERR_NO_SEC;
        text = kNoText;
        number = 7;
        EXPECT_EQ(SncGetSessionParam(p.ini, SNC_PARAM_SESSION_MECH, &text, &number), rc);
        // Compares the pointers themselves, which proves that the output was not written, even
        // with an equal text.
        EXPECT_EQ(text, kNoText);
        EXPECT_EQ(number, 7);
    }
    // snc_initialized is still false from the last round, which is what this call and the next two
    // rely on.
    EXPECT_EQ(SncGetParam(SNC_PARAM_MECH_2, &text, &number), SNCERR_INIT_FIRST);
    // Frame detection and the parameter types answer before the start too.
    EXPECT_EQ(SncDetectFrame("SNCFRAMEx", 9), 1);
    EXPECT_EQ(SncSetParam(SNC_PARAM_MECH_1, "x"), SNCERR_UNKNOWN_PARAM);
    snc_initialized = true;
    snc_sec_avail = true;
}

// The fix query and the refresh request in the states around their edges.
TEST_F(SncExport, FixQueryAndRefreshByState) {
    TraceFile trace(2);
    unsigned char fix = 9;
    EXPECT_EQ(SncQueryFixProcess(nullptr, &fix), SNCERR_BAD_SNC_HDL);
    // The flag is cleared even though the handle is null, so a caller that ignores the code does
    // not read an old value.
    EXPECT_EQ(fix, 0);
    Pair p;
    EXPECT_EQ(SncQueryFixProcess(p.ini, nullptr), SNCERR_FUNC_ARGS);
    p.Establish();
    const uint8_t movable = D(p.ini)->ctx_movable;
    // With a context that cannot move, the state alone decides the answer in the rows below.
    D(p.ini)->ctx_movable = 0;
    struct Row {
        uint32_t state;
        unsigned char fix;
        int refresh;
    } rows[] = {
        {SNC_STATE_DO_INITIATE, 1, SNCERR_TRY_LATER},
        {SNC_STATE_ACC_REFR, 1, SNCERR_TRY_LATER},
        {SNC_STATE_ESTABLISHED, 1, 0},
        {SNC_STATE_SHUTDOWN_MSG, 1, 0},
        {SNC_STATE_DEAD, 0, 0},
        {SNC_STATE_ERROR, 0, 0},
    };
    const uint32_t state = D(p.ini)->state;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.state);
        D(p.ini)->state = r.state;
        // The request stays set once made, so without this reset a refused row would see the 1 of
        // an earlier one.
        D(p.ini)->refresh_requested = 0;
        fix = 9;
        EXPECT_EQ(SncQueryFixProcess(p.ini, &fix), 0);
        EXPECT_EQ(fix, r.fix);
        // Before the session is established the request is put off with SNCERR_TRY_LATER and
        // leaves no mark. From ESTABLISHED on it is accepted and noted, even for DEAD and ERROR.
        EXPECT_EQ(SncRefreshContext(p.ini), r.refresh);
        EXPECT_EQ(D(p.ini)->refresh_requested, r.refresh == 0 ? 1 : 0);
    }
    D(p.ini)->state = state;
    D(p.ini)->refresh_requested = 0;
    // The counterpart to the ESTABLISHED row: same state, but a movable context, and the flag
    // turns from 1 to 0.
    D(p.ini)->ctx_movable = 1;
    EXPECT_EQ(SncQueryFixProcess(p.ini, &fix), 0);
    EXPECT_EQ(fix, 0);
    D(p.ini)->ctx_movable = movable;
    const std::string text = trace.Unstamped();
    // The pattern for the failed query ends with the start of the next exit line, so it matches
    // only if no output entry stands between them.
    for (const char* line : {"<<- SncQueryFixProcess()==VUN_O_K\n    out: fix = \"TRUE\"\n",
                             "<<- SncQueryFixProcess()==VUN_O_K\n    out: fix = \"FALSE\"\n",
                             "<<- ERROR: SncQueryFixProcess()==SNCERR_FUNC_ARGS\n<<- ",
                             "<<- SncRefreshContext()==VUN_O_K\n     in: &snc_hdl = "})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
}

}  // namespace
