// A per-handle extension on a buffered handle, as a security layer would
// install one: it wraps what is sent and unwraps what arrives; control
// messages bypass it in router talk mode, and NiBufSend's ownership rules
// hold on its failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ni/buf_fixture.h"

namespace {

using ni_test::BufTest;
using ni_test::CtrlPeer;
using ni_test::hex;

// The extension: a '#' before every message; "!" alone is its own message;
// a message beginning with '+' or '-' unwraps into a text of its own, longer
// or shorter than the message.
unsigned char wrapped[1 << 16];
int wrapResult = 0;
unsigned char wrapDone = 1;
int unwraps = 0;

int wrap(NITAB*, NI_XHDL*, void*, const unsigned char* in, uint32_t len, unsigned char** out,
         uint32_t* outLen, unsigned char* done) {
    if (wrapResult != 0) return wrapResult;
    wrapped[0] = '#';
    std::memcpy(wrapped + 1, in, len);
    *out = wrapped;
    *outLen = len + 1;
    *done = wrapDone;
    return 0;
}

int unwrap(NITAB*, NI_XHDL*, void*, const unsigned char* in, uint32_t len, int, unsigned char** out,
           uint32_t* outLen) {
    ++unwraps;
    if (len == 1 && in[0] == '!') return NIEOPCODE;
    static unsigned char own[] = "unwrapped into a text longer than the message";
    if (len > 0 && (in[0] == '+' || in[0] == '-')) {
        *out = own;
        *outLen = in[0] == '+' ? sizeof own - 1 : 2;
        return 0;
    }
    if (len == 0 || in[0] != '#') return NIEINTERN;
    *out = const_cast<unsigned char*>(in + 1);
    *outLen = len - 1;
    return 0;
}

int released = 0;
void release(NITAB*, NI_XHDL*, void*) { ++released; }

const NIBUF_EXT_FUNCS kExt = {unwrap, wrap, release};

class Extension : public BufTest {
protected:
    NITAB* withExtension(const CtrlPeer& peer) {
        NITAB* h = bufferedTo(peer);
        h->con.mpXhdl->mpExtFuncs = &kExt;
        wrapResult = 0;
        wrapDone = 1;
        unwraps = 0;
        released = 0;
        return h;
    }
};

// Unwrapped data outside the received message are copied: into a new buffer
// when they do not fit the message's, else into its space.
TEST_F(Extension, UnwrappedDataElsewhereAreCopied) {
    CtrlPeer peer("data:+ab data:-abcdefgh sleep:200");
    NITAB* h = withExtension(peer);
    const struct {
        const char* text;
        uint32_t spaceLen;
        int level;  // the copy's line is written at 3
    } rows[] = {{"unwrapped into a text longer than the message", 45, 2}, {"un", 9, 3}};
    for (const auto& r : rows) {
        ct_level = r.level;
        NIBUFFER* in = nullptr;
        ASSERT_EQ(NiBufReceive(h->mHdl, &in, 3000), 0);
        ct_level = 2;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(in->data), in->len), r.text);
        EXPECT_EQ(in->data, in->space);
        EXPECT_EQ(in->spaceLen, r.spaceLen);
        NiBufFree(&in);
        const bool traced =
            body().find("NiBufICopyTo: save data in NIBUF len=" + std::to_string(std::strlen(r.text)) +
                        "\n") != std::string::npos;
        EXPECT_EQ(traced, r.level == 3);
    }
}

TEST_F(Extension, SendAndReceiveThroughIt) {
    CtrlPeer peer("data:#hello data:! data:#after frame");
    NITAB* h = withExtension(peer);
    EXPECT_EQ(ni_test::A(NiBufIGetExtText(h->con.mpXhdl)), "SNC");
    NIBUFFER* in = nullptr;
    ASSERT_EQ(NiBufReceive(h->mHdl, &in, 3000), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in->data), in->len), "hello");
    EXPECT_EQ(in->data, in->space + 1) << "unwrapped in place, never copied";
    EXPECT_EQ(body().find("Adjusting data in NIBUF"), std::string::npos) << "a level-3 line";
    NiBufFree(&in);
    ct_level = 3;
    ASSERT_EQ(NiBufReceive(h->mHdl, &in, 3000), 0) << "the extension's own message is read past";
    ct_level = 2;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in->data), in->len), "after");
    EXPECT_NE(body().find("NiBufICopyTo: Adjusting data in NIBUF len=5\n"), std::string::npos);
    NiBufFree(&in);
    NIBUFFER* b = nullptr;
    ASSERT_EQ(NiBufAlloc(&b, 3, nullptr), 0);
    std::memcpy(b->space, "abc", 3);
    b->len = 3;
    EXPECT_EQ(NiBufSend(h->mHdl, &b, 3000), 0);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(peer.finish(), hex(std::string("#abc")));
    NiICloseHandle(h, 1, 0);
    EXPECT_EQ(released, 1);
}

TEST_F(Extension, ControlMessagesBypassItInRouterMode) {
    CtrlPeer peer("ping pong rterr:40:0:-93:x");
    NITAB* h = withExtension(peer);
    NI_PARAM_DATA p{};
    p.param = NIBUFHP_TALKMODE;
    p.datatype = NI_DT_RAW;
    p.value.raw_val = NI_RAW_IO;
    unsigned char taken = 0;
    ASSERT_EQ(NiBufISetHdlParam(h, h->con.mpXhdl, &p, &taken), 0);
    EXPECT_EQ(h->con.mpXhdl->mTalkmode, NI_ROUT_IO) << "raw becomes router mode under an extension";
    const struct {
        const char* start;
        const char* line;
    } rows[] = {{"NI_PING", "NI_PING detected"},
                {"NI_PONG", "NI_PONG detected"},
                {"NI_RTERR", "error message detected"}};
    ct_level = 3;
    for (const auto& r : rows) {
        NIBUFFER* in = nullptr;
        ASSERT_EQ(NiBufReceive(h->mHdl, &in, 3000), 0);
        const std::string got(reinterpret_cast<char*>(in->data), in->len);
        EXPECT_EQ(got.substr(0, std::strlen(r.start) + 1), std::string(r.start, std::strlen(r.start) + 1));
        NiBufFree(&in);
        EXPECT_NE(body().find("NiBufIIn: " + std::string(r.line) + " on hdl " + std::to_string(h->mHdl)),
                  std::string::npos)
            << r.line;
    }
    ct_level = 2;
    EXPECT_EQ(unwraps, 0);
}

TEST_F(Extension, SendOwnershipOnItsFailures) {
    CtrlPeer peer("sleep:200");
    NITAB* h = withExtension(peer);
    NIBUFFER* b = nullptr;
    ASSERT_EQ(NiBufAlloc(&b, 3, nullptr), 0);
    b->len = 3;
    wrapResult = NIEINTERN;
    EXPECT_EQ(NiBufSend(h->mHdl, &b, 0), NIEINTERN);
    EXPECT_EQ(b, nullptr) << "a refused wrap releases the buffer";
    ASSERT_EQ(NiBufAlloc(&b, 3, nullptr), 0);
    b->len = 3;
    NIBUFFER* mine = b;
    wrapResult = 0;
    wrapDone = 0;
    h->con.mpXhdl->mMaxUserQueLen = 0;
    // Unconsumed by the wrap and no room in the user part: still the caller's.
    EXPECT_EQ(NiBufSend(h->mHdl, &b, 0), NIETIMEOUT);
    EXPECT_EQ(b, mine);
    NiBufFree(&b);
}

}  // namespace
