// Sending and receiving against a peer on a loopback socket that reads and
// writes the bytes of the header table, typed here: the sending rules, the
// data limits, NI's queue marks and write failures, wake-ups and pings,
// messages that are no message server's, frames at and past the buffer,
// closes and resets, slow drips, and whom a message is for.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "ms/ms_internal.h"
#include "process/errinfo.h"
#include "support/trace_file.h"

namespace {

using ms_test::Framed;
using ms_test::Hex;
using ms_test::ReadFrame;
using ms_test::SendAll;
using ms_test::U8;

using ms_test::Pad;

// A version-4 header with the fields a test sets, the rest as a server sends them.
struct Msg {
    char version = 4;
    char mserrno = 0;
    // Bytes() joins the fields as they are, so names must have exactly 40 characters and the key
    // 8. A shorter one would shift every field behind it.
    std::string toname = Pad("CLIENT_77", 40);
    char msgtypes = 0;
    char domain = 0;
    std::string key = std::string(8, '\0');
    char msflag = MS_REPLY;
    char msiflag = MS_SEND_NAME;
    std::string fromname = Pad("MSG_SERVER", 40);
    std::string data;

    std::string Bytes() const {
        // The fixed part is 12 + 1 + 1 + 40 + 4 + 8 + 2 + 40 + 2 = 110 bytes, with the data
        // directly behind it.
        return std::string("**MESSAGE**") + '\0' + version + mserrno + toname + msgtypes + '\0' + domain +
               '\0' + key + msflag + msiflag + fromname + '\0' + '\0' + data;
    }
};

// The same in the 70-byte layout of an old server.
std::string V3Bytes(const std::string& to20, const std::string& from20, char msiflag,
                    const std::string& data) {
    // Names must come padded to 20 characters: 12 + 2 + 20 + 4 + 8 + 2 + 20 + 2 = 70 bytes before
    // the data.
    return std::string("**MESSAGE**") + '\0' + '\x03' + '\0' + to20 + '\0' + std::string(3, '\0') +
           std::string(8, '\0') + '\x03' + msiflag + from20 + '\0' + '\0' + data;
}

using ms_test::ErrField;

bool NothingArrives(int fd, int waitMs = 200) {
    pollfd p{fd, POLLIN, 0};
    // Only a full wait without an event gives 0. Data gives a positive number and so does the
    // peer's close, so a true result also tells that the connection was not shut during the wait.
    return ::poll(&p, 1, waitMs) == 0;
}

// Pairs one client connection with the raw socket of its peer. fd_ is the peer's end of the latest
// attach; tests that attach repeatedly leave the earlier ends open, and accepted_ counts them for
// the check in TearDown.
class MsTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MsIInit(), 0);
        ErrClear();
        // Counted after the initialisation and with the listener already open, so neither is
        // mistaken for a leak later.
        descriptors_ = ms_test::OpenDescriptors();
    }
    void TearDown() override {
        // The detach must come before the count, or the client's own socket would be counted as
        // left open.
        MsIDetach(&conn_);
        // No path leaves an NI handle open: only the peer's ends remain.
        EXPECT_EQ(ms_test::OpenDescriptors(), descriptors_ + accepted_);
    }
    void Attach(const ms_test::AttachAs& as = {u"CLIENT_77", 0x01}) {
        // Connects before the accept: the listener's backlog completes the connection, so no
        // second thread is needed.
        ASSERT_EQ(ms_test::TestAttach(&conn_, u"127.0.0.1", ms_test::Port(peer_.port()), as), 0);
        fd_ = peer_.accept();
        ASSERT_GE(fd_, 0);
        ++accepted_;
    }
    // The peer goes with a reset.
    void Reset() {
        peer_.reset(fd_);
        fd_ = -1;
        // The reset closes the peer's end, so it no longer belongs to the descriptors expected at
        // the end.
        --accepted_;
    }
    int Send(const void* data, int len, const VUN_UTF16* to, unsigned char flag,
             unsigned char iflag = MS_SEND_NAME, int mserrno = 0) {
        // A fixed key and the type 0x02 go with every message sent here. The expected headers
        // repeat both.
        unsigned char key[8] = {'K', 'E', 'Y', '-', '0', '0', '0', '1'};
        return MsISnd2(&conn_, data, len, nullptr, 0, to, 0x02, key, flag, iflag, mserrno);
    }
    std::string Next() {
        std::string payload;
        // EXPECT instead of ASSERT, because gtest's ASSERT cannot be used in a function that
        // returns a value. After a failure the caller goes on with whatever was read.
        EXPECT_TRUE(ReadFrame(fd_, &payload));
        return payload;
    }
    // The peer stops reading with small socket buffers on both ends; NI's
    // out-queue takes maxQueue messages, the warning comes warnQueue before.
    void HoldPeer(uint32_t maxQueue, uint32_t warnQueue) {
        // With small socket buffers a few large messages are enough to fill the path to the peer,
        // and the rest reaches NI's queue.
        int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_EQ(NiSetSO_SndBuf(conn_.hdl, 4096), 0);
        // Both marks are set on this handle alone, so other connections keep theirs.
        for (const auto& [id, value] :
             {std::pair{NIBUFHP_MAXQUEUE, maxQueue}, {NIBUFHP_WARNQUEUE, warnQueue}}) {
            NI_PARAM_DATA p{};
            p.param = id;
            p.datatype = NI_DT_UINT;
            p.value.uint_val = value;
            ASSERT_EQ(NiSetHdlParamEx(conn_.hdl, &p), 0);
        }
        conn_.ms_timeS = 0;
    }
    int Receive(int timeout = 5000, unsigned char quiet = 0) {
        // Passes the fixture's members as outputs. Several tests rely on their old values
        // surviving a receive that does not fill them.
        return MsIReceive(&conn_, &data_, &dataLen_, key_, &flag_, from_, timeout, quiet);
    }

    ms_test::RawListener peer_;
    MS_CONNECTION conn_;
    int fd_ = -1;
    int accepted_ = 0;
    int descriptors_ = 0;
    unsigned char* data_ = nullptr;
    int dataLen_ = -1;
    unsigned char key_[8] = {};
    unsigned char flag_ = 0;
    VUN_UTF16 from_[MS_NAME_LEN] = {};
};

// ---- sending

TEST_F(MsTransfer, RefusedSendsLeaveNothingOnTheWire) {
    EXPECT_EQ(Send(nullptr, 0, u"APP1", MS_ONE_WAY), MSEINVAL);  // not attached
    Attach({u"-"});
    EXPECT_EQ(Send(nullptr, 0, u"APP1", MS_REQUEST), MSEINVAL);        // anonymous request to a client
    // The name differs from the server's only in the tenth character, so a comparison that ends
    // earlier would let this request through.
    EXPECT_EQ(Send(nullptr, 0, u"MSG_SERVEX", MS_REQUEST), MSEINVAL);  // all ten characters count
    EXPECT_EQ(Send(nullptr, 0, u"MSG_SERVER", MS_REPLY), MSEINVAL);
    EXPECT_EQ(Send(nullptr, 0, u"APP1", MS_REPLY), MSEINVAL);  // anonymous reply
    // A flag outside the known ones is refused too.
    EXPECT_EQ(Send(nullptr, 0, u"APP1", 5), MSEINVAL);
    EXPECT_EQ(Send(nullptr, 0, u"ABC\u00e9DEF", MS_ONE_WAY), MSEINVAL);  // a name the network cannot carry
    // One wait covers all the refusals above: a single byte from any of them would end it early.
    // The connection is still attached, since a refusal is no connection failure.
    EXPECT_TRUE(NothingArrives(fd_));
    EXPECT_EQ(conn_.attached, 1);
}

TEST_F(MsTransfer, AnonymousClientSendsWhatItMay) {
    // The last value is the domain, which is expected as 1 in each header below.
    Attach({u"-", 0, 4, 4, 1});
    vuntest::TraceFile trace(2);
    const struct {
        const VUN_UTF16* to;
        std::string toField;
        char flag;
    } cases[] = {
        {u"APP1", Pad("APP1", 40), MS_ONE_WAY},
        {u"MSG_SERVER", Pad("MSG_SERVER", 40), MS_REQUEST},
        {u"-", Pad("-", 40), MS_ADMIN},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Send("abc", 3, c.to, static_cast<unsigned char>(c.flag), MS_ADM_OPCODES, -28), 0);
        Msg m;
        // The error number is one signed byte on the wire: -28 is 0xE4.
        m.mserrno = '\xE4';
        m.toname = c.toField;
        m.msgtypes = 0x02;
        m.domain = 1;
        m.key = "KEY-0001";
        m.msflag = c.flag;
        m.msiflag = MS_ADM_OPCODES;
        m.fromname = Pad("-", 40);
        m.data = "abc";
        // Compared as hex, so that a difference in the binary fields can be read in the failure
        // output.
        EXPECT_EQ(Hex(Next()), Hex(m.Bytes())) << int(c.flag);
    }
    EXPECT_NE(trace.Text().find("MsISnd2: send msg (ms hdr/msg 110/3 bytes) to name "), std::string::npos);
    EXPECT_EQ(trace.Text().find("transform data"), std::string::npos);  // nothing to convert
}

TEST_F(MsTransfer, TwoPartsArriveAsOneRunOfData) {
    Attach();
    unsigned char key[8] = {};
    ASSERT_EQ(MsISnd2(&conn_, "0123456789", 10, "abcdefghijklmnopqrst", 20, u"APP1", 0, key, MS_ONE_WAY,
                      MS_SEND_NAME, 0),
              0);
    const std::string m = Next();
    // 110 header bytes, then 10 and 20 data bytes. The sender's name starts at offset 68.
    ASSERT_EQ(m.size(), 140u);
    EXPECT_EQ(m.substr(110), "0123456789abcdefghijklmnopqrst");
    EXPECT_EQ(m.substr(68, 10), "CLIENT_77 ");
    // A missing part counts as empty once its length passed the checks.
    ASSERT_EQ(MsISnd2(&conn_, nullptr, 99, "xy", 2, u"APP1", 0, key, MS_ONE_WAY, MS_SEND_NAME, 0), 0);
    EXPECT_EQ(Next().substr(110), "xy");
    // The length is checked before the pointer: a null part with -1 is refused, while a null part
    // with 99 above goes through as empty.
    EXPECT_EQ(MsISnd2(&conn_, nullptr, -1, "xy", 2, u"APP1", 0, key, MS_ONE_WAY, MS_SEND_NAME, 0), MSEINVAL);
    EXPECT_TRUE(NothingArrives(fd_));
    // The stated lengths add up to 2 + 31999 = 32001, one past the limit, although the second part
    // is null. A reply is not refused for that: it goes out as a bare header with an error number,
    // so the requester does not wait in vain.
    ASSERT_EQ(MsISnd2(&conn_, "xy", 2, nullptr, 31999, u"APP1", 0, key, MS_REPLY, MS_SEND_NAME, 0), 0);
    const std::string empty = Next();
    ASSERT_EQ(empty.size(), 110u);
    // Error numbers are negative, so byte 13 has to be read as signed whatever the platform's
    // plain char is.
    EXPECT_EQ(static_cast<signed char>(empty[13]), MSEREPLYTOOLARGE);
}

TEST_F(MsTransfer, DataLimits) {
    Attach();
    // One byte more than the limit, so the same string serves the sends on both sides of it.
    const std::string big(32001, 'd');
    ASSERT_EQ(Send(big.data(), 32000, u"APP1", MS_REPLY), 0);
    EXPECT_EQ(Next().size(), 32110u);
    // Returns 0 although the data is dropped. Only the header's error number tells the receiver.
    ASSERT_EQ(Send(big.data(), 32001, u"APP1", MS_REPLY), 0);
    const std::string empty = Next();
    ASSERT_EQ(empty.size(), 110u);
    EXPECT_EQ(static_cast<signed char>(empty[13]), MSEREPLYTOOLARGE);
    // A one-way message or a request that is too long is refused here, unlike the reply, because
    // the caller can still act on the return code.
    EXPECT_EQ(Send(big.data(), 32001, u"APP1", MS_ONE_WAY), MSEINVAL);
    EXPECT_EQ(Send(big.data(), 32001, u"MSG_SERVER", MS_REQUEST), MSEINVAL);
    EXPECT_EQ(Send(big.data(), -1, u"APP1", MS_ONE_WAY), MSEINVAL);
    EXPECT_TRUE(NothingArrives(fd_));
    // An old header carries 10000 data bytes; more is refused, or a reply sent empty.
    conn_.version_neg = 3;
    {
        vuntest::TraceFile trace(2);
        ASSERT_EQ(Send(big.data(), 10000, u"APP1", MS_ONE_WAY), 0);
        EXPECT_NE(trace.Text().find("transform data to ( 4 >> 3 )\n"), std::string::npos) << trace.Text();
    }
    const std::string v3 = Next();
    // 70 header bytes and 10000 data bytes. The target name is cut to its 20-character field.
    ASSERT_EQ(v3.size(), 10070u);
    EXPECT_EQ(v3[12], '\x03');
    EXPECT_EQ(v3.substr(14, 20), Pad("APP1", 20));
    EXPECT_EQ(Send(big.data(), 10001, u"APP1", MS_ONE_WAY), MSEINVAL);
    // The rule for replies holds for the old limit as well: 10001 bytes leave as an empty header
    // of 70 bytes.
    ASSERT_EQ(Send(big.data(), 10001, u"APP1", MS_REPLY), 0);
    const std::string v3empty = Next();
    ASSERT_EQ(v3empty.size(), 70u);
    EXPECT_EQ(static_cast<signed char>(v3empty[13]), MSEREPLYTOOLARGE);
}

// A peer that stops reading: the messages wait in NI's out-queue.
TEST_F(MsTransfer, QueueMarksOfAPeerOnHold) {
    Attach();
    // Room for three messages in the queue, with the warning one message before that.
    HoldPeer(3, 1);
    const std::string data(30000, 'q');
    int rc = 0, zeros = 0, queued = 0;
    // How many messages the sockets swallow before the queue fills depends on the system, so the
    // loop counts them and gives up at 100.
    while (rc == 0 && zeros < 100) {
        rc = Send(data.data(), 30000, u"APP1", MS_ONE_WAY);
        zeros += rc == 0;
    }
    EXPECT_GT(zeros, 0);
    // The message that gets this code is queued and not lost. The connection lives on, and a
    // caller can slow down before the queue is full.
    ASSERT_EQ(rc, MSENIQUEUE);  // past the warning mark
    while (rc == MSENIQUEUE && ++queued < 10) rc = Send(data.data(), 30000, u"APP1", MS_ONE_WAY);
    // The queue full: the connection is given up and its buffer freed.
    EXPECT_EQ(rc, MSENILAYER);
    // After the failure the connection is back in its detached state: no handle and no buffer, so
    // TearDown has nothing more to close.
    EXPECT_EQ(conn_.attached, 0);
    EXPECT_EQ(conn_.nibuf, nullptr);
    EXPECT_EQ(conn_.hdl, -1);
}

// The trace as it is written, for a thread that waits for a line to appear:
// a gate on what the client has done, instead of a guess at how long it takes.
class TraceWatch {
public:
    // Remembers the process-wide trace stream and level, which the destructor puts back.
    explicit TraceWatch(int level) : oldTf_(tf.load()), oldLevel_(ct_level.load()) {
        cookie_io_functions_t io{};
        // Called by stdio whenever the stream hands over its buffer, on the thread that writes the
        // trace. A waiting thread therefore sees a line once it has been flushed. As a plain C
        // callback it cannot capture, so the object comes in as the cookie.
        io.write = [](void* self, const char* buf, size_t n) -> ssize_t {
            auto* w = static_cast<TraceWatch*>(self);
            {
                std::lock_guard<std::mutex> lock(w->mutex_);
                w->text_.append(buf, n);
            }
            // Wakes the waiter after the lock is released, so that it can take the mutex at once.
            w->changed_.notify_all();
            // Reports the whole piece as taken; a smaller number would look like a write error to
            // stdio.
            return static_cast<ssize_t>(n);
        };
        file_ = ::fopencookie(this, "w", io);
        tf = file_;
        ct_level = level;
    }
    ~TraceWatch() {
        // The old stream goes back in before this one is closed, or a trace line in between would
        // go to a closed file. The close can still flush into the hook, which is fine because the
        // members live until the destructor's body ends.
        tf = oldTf_;
        ct_level = oldLevel_;
        std::fclose(file_);
    }
    // The stream holds the address of this object, so a copy would share the stream and close it
    // twice.
    TraceWatch(const TraceWatch&) = delete;
    TraceWatch& operator=(const TraceWatch&) = delete;
    bool WaitFor(const std::string& line, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Searches everything collected so far, so a line written before the call is found too and
        // no wake-up can be missed. False means that the limit passed.
        return changed_.wait_for(lock, limit, [&] { return text_.find(line) != std::string::npos; });
    }
    std::string Text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    int Count(const std::string& line) {
        // Works on a copy, so the lock is not held during the search and the client can go on
        // tracing.
        const std::string text = Text();
        int n = 0;
        // Counts places and not lines, and moves on by one character, so overlapping finds count
        // as well: "aa" is found twice in "aaa".
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }

private:
    FILE* file_ = nullptr;
    FILE* oldTf_;
    int oldLevel_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
};

// With a retry time, a full queue gets a second chance with the same
// message: the peer starts reading once the client waits in the retry and
// gets every message once, in order.
TEST_F(MsTransfer, RetryAfterAWriteTimeOutSendsTheSameMessageOnce) {
    Attach();
    // One message fits into the queue, so the send after the one at the mark has to wait.
    HoldPeer(1, 0);
    conn_.ms_timeR = 120000;
    std::string data(20000, 'r');
    int count = 0, rc = 0;
    for (; count < 100 && rc == 0; ++count) {
        // The first four data bytes are a serial number, always four digits because count stays
        // below 100. It lets the reader tell the messages apart.
        data.replace(0, 4, std::to_string(1000 + count));
        rc = Send(data.data(), 20000, u"APP1", MS_ONE_WAY);
    }
    // The loop also counts the message that got this code. If the third send returns it, 1000 to
    // 1002 are on their way, count is 3, and the message sent below is 1003.
    ASSERT_EQ(rc, MSENIQUEUE);  // the queue at its mark
    TraceWatch trace(1);
    std::vector<std::string> seen;
    // The reader waits for the trace line before it takes a byte, so the first write attempt is
    // sure to time out. If the line does not appear it returns, and the size check below fails
    // instead of the test hanging.
    std::thread reader([&] {
        if (!trace.WaitFor("MsINiWrite: retrying for 120000 ms after timeout", std::chrono::seconds(60)))
            return;
        std::string payload;
        // Reads up to count + 1 messages: those of the loop and the retried one. The serial number
        // stands right behind the 110-byte header. count does not change while this thread runs,
        // so it needs no lock.
        while (static_cast<int>(seen.size()) <= count && ReadFrame(fd_, &payload, 60000))
            seen.push_back(payload.substr(110, 4));
    });
    data.replace(0, 4, std::to_string(1000 + count));
    rc = Send(data.data(), 20000, u"APP1", MS_ONE_WAY);
    // The join makes it valid to read seen without a lock and ensures that the thread is done with
    // trace before that goes out of scope.
    reader.join();
    // Either result is right: it depends on how far the reader has emptied the queue by the time
    // the retry ends.
    EXPECT_TRUE(rc == 0 || rc == MSENIQUEUE) << rc;
    ASSERT_EQ(static_cast<int>(seen.size()), count + 1) << trace.Text();
    // A message written twice or dropped by the retry would shift the serial numbers from that
    // place on.
    for (int i = 0; i <= count; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], std::to_string(1000 + i));
    EXPECT_EQ(trace.Count("MsINiWrite: retrying for"), 1);
    EXPECT_EQ(trace.Count("MsINiWrite: blocking write finished"), 1);
}

// A peer that never reads: the retry fails too, the connection is given up
// and the buffer freed; the retry's line is written once, at level 1.
TEST_F(MsTransfer, RetryThatTimesOutToo) {
    Attach();
    HoldPeer(1, 0);
    const std::string data(20000, 'r');
    int rc = 0;
    for (int i = 0; i < 100 && rc == 0; ++i) rc = Send(data.data(), 20000, u"APP1", MS_ONE_WAY);
    ASSERT_EQ(rc, MSENIQUEUE);
    // Set only now, so that filling the queue above does not run into the retry.
    conn_.ms_timeR = 500;
    TraceWatch trace(1);
    // The peer still does not read, so the first attempt and the 500 ms retry both time out. The
    // code is then MSENILAYER, no longer the milder MSENIQUEUE.
    EXPECT_EQ(Send(data.data(), 20000, u"APP1", MS_ONE_WAY), MSENILAYER);
    EXPECT_EQ(trace.Count("MsINiWrite: retrying for 500 ms after timeout"), 1) << trace.Text();
    EXPECT_EQ(trace.Count("blocking write finished"), 0);
    EXPECT_NE(trace.Text().find("MsINiWrite: NiBufSend (rc=NIETIMEOUT)"), std::string::npos) << trace.Text();
    EXPECT_EQ(conn_.attached, 0);
    EXPECT_EQ(conn_.nibuf, nullptr);
    EXPECT_EQ(conn_.hdl, -1);
}

// The first write of a connection failing means the connect failed: -35
// naming the server; a later failure is the NI layer's.
TEST_F(MsTransfer, WriteFailuresFirstAndLater) {
    for (bool first : {true, false}) {
        SCOPED_TRACE(first);
        Attach();
        // A message that goes through beforehand moves the connection past its first write, which
        // changes the code expected for the next failure.
        if (!first) {
            ASSERT_EQ(Send("x", 1, u"APP1", MS_ONE_WAY), 0);
            Next();
        }
        Reset();
        // Waits until the client's socket has seen the reset. A write before that could still
        // succeed into the socket buffer, and the test would depend on timing.
        ASSERT_NE(NiPeek(conn_.hdl, 10000), NIETIMEOUT);  // the reset arrived
        ErrClear();
        const int rc = Send("x", 1, u"APP1", MS_ONE_WAY);
        EXPECT_EQ(rc, first ? MSECONNECTFAILED : MSENILAYER);
        EXPECT_EQ(conn_.attached, 0);
        if (first) {
            // Only the first write's failure is checked for a text with host and port, as there it
            // is the server that could not be reached.
            EXPECT_EQ(ErrField(ERR_FLD_RC), "-35");
            EXPECT_NE(ErrField(ERR_FLD_ERROR)
                          .find("message server (127.0.0.1 / " + std::to_string(peer_.port()) + ") failed"),
                      std::string::npos)
                << ErrField(ERR_FLD_ERROR);
        }
    }
}

// A route string's password never shows in the error information.
TEST_F(MsTransfer, HostTextsAreMasked) {
    Attach();
    // The connection owns this string as malloc memory, so the old one is freed and the new one
    // must come from an allocation that free accepts.
    std::free(conn_.mshost);
    conn_.mshost = strdupU16(u"/H/127.0.0.1/W/secret99/H/gw1");
    Reset();
    ASSERT_NE(NiPeek(conn_.hdl, 10000), NIETIMEOUT);
    // The failed first write puts the host text into the error information. The check then wants
    // the route up to the password's marker, but not the password.
    EXPECT_EQ(Send("x", 1, u"APP1", MS_ONE_WAY), MSECONNECTFAILED);
    const std::string text = ErrField(ERR_FLD_ERROR);
    EXPECT_EQ(text.find("secret99"), std::string::npos) << text;
    EXPECT_NE(text.find("/H/127.0.0.1/W/"), std::string::npos) << text;
}

TEST_F(MsTransfer, SendToOneClientOfATypeAndChanges) {
    VUN_UTF16 taker[MS_NAME_LEN];
    EXPECT_EQ(MsISndTypeOnce(&conn_, "x", 1, 1, MS_ONE_WAY, taker), MSEINVAL);  // not attached
    Attach();
    // Sending by type allows no reply, and its data limit of 32000 is the same as for a send by
    // name.
    EXPECT_EQ(MsISndTypeOnce(&conn_, "x", 1, 1, MS_REPLY, taker), MSEINVAL);
    EXPECT_EQ(MsISndTypeOnce(&conn_, "x", 32001, 1, MS_ONE_WAY, taker), MSEINVAL);
    EXPECT_EQ(MsISndTypeOnce(&conn_, nullptr, -1, 1, MS_ONE_WAY, taker), MSEINVAL);
    EXPECT_TRUE(NothingArrives(fd_));
    // A request: the message server's reply names the client that took it.
    std::thread server([this] {
        const std::string request = Next();
        Msg reply;
        reply.toname = Pad("CLIENT_77", 40);
        reply.fromname = Pad("APP_TAKER", 40);
        // The answer leaves before the comparison, so the client's wait ends whatever the
        // comparison finds.
        SendAll(fd_, Framed(reply.Bytes()));
        Msg expected;
        expected.toname = Pad("-", 40);
        expected.msgtypes = 0x10;
        expected.msflag = MS_REQUEST;
        expected.msiflag = MS_SEND_TYPE_ONCE;
        expected.fromname = Pad("CLIENT_77", 40);
        expected.data = "job";
        EXPECT_EQ(Hex(request), Hex(expected.Bytes()));
    });
    // The type 0x10 stands in the header's type field and the target is "-". The client that took
    // the message is known only from the reply's sender.
    EXPECT_EQ(MsISndTypeOnce(&conn_, "job", 3, 0x10, MS_REQUEST, taker), 0);
    server.join();
    EXPECT_EQ(ms_test::U8n(taker, MS_NAME_LEN), Pad("APP_TAKER", 40));

    vuntest::TraceFile trace(2);
    ASSERT_EQ(MsIModTypes(&conn_, 0x81), 0);
    ASSERT_EQ(MsIModState(&conn_, MS_STATE_SHUTDOWN), 0);
    // Both changes use the same header byte: the type field carries the new types in one message
    // and the new state in the other. The flag is 0, so no answer is awaited.
    for (const auto& [iflag, value] : {std::pair{MS_MOD_MSGTYPES, '\x81'}, {MS_MOD_STATE, '\x03'}}) {
        Msg m;
        m.toname = Pad("-", 40);
        m.msgtypes = value;
        m.msflag = 0;
        m.msiflag = static_cast<char>(iflag);
        m.fromname = Pad("CLIENT_77", 40);
        EXPECT_EQ(Hex(Next()), Hex(m.Bytes()));
    }
    EXPECT_EQ(conn_.msgtypes, 0x81);
    const std::string text = trace.Text();
    // The attach gave 0x01, traced as DIA, and 0x81 adds the bit traced as DOV. The old value is
    // still known when the line is written.
    EXPECT_NE(text.find("MsIModTypes: change msgtypes from DIA  to DIA DOV "), std::string::npos) << text;
    EXPECT_NE(text.find("MsIModState: change state to SHUTDOWN"), std::string::npos);
}

// ---- receiving

TEST_F(MsTransfer, WakeUpsSilenceAndPings) {
    Attach();
    // A frame of three bytes is too short for a header and counts as a wake-up. The receive after
    // it gets nothing more.
    ASSERT_TRUE(SendAll(fd_, Framed("abc")));
    vuntest::TraceFile trace(2);
    EXPECT_EQ(Receive(1000), MSEWAKEUP);
    EXPECT_NE(trace.Text().find("MsIReadFromHdl: WAKEUP MSG received"), std::string::npos);
    EXPECT_EQ(Receive(300), MSENOMSG);
    ASSERT_TRUE(SendAll(fd_, Framed(std::string("NI_PING") + '\0')));
    EXPECT_EQ(Receive(5000), MSEWAKEUP);
    // The pong was written by the receive itself; the test only reads it back from the peer's end.
    EXPECT_EQ(Next(), std::string("NI_PONG") + '\0');
    // Wake-ups before a message are passed over; an eyecatcher alone too.
    Msg m;
    m.data = "payload";
    // Three frames in one write: a short one, a bare eyecatcher of 12 bytes and a real message.
    // The receive skips the first two and returns 0 for the third, so a wake-up is reported only
    // when no message follows in time.
    ASSERT_TRUE(SendAll(fd_, Framed("x") + Framed(std::string("**MESSAGE**") + '\0') + Framed(m.Bytes())));
    EXPECT_EQ(Receive(5000), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data_), static_cast<size_t>(dataLen_)), "payload");
    EXPECT_EQ(conn_.attached, 1);
}

TEST_F(MsTransfer, MessageWithoutEyecatcherIsNoServers) {
    Attach();
    // Twenty bytes, so the dump needs a full row of 16 and a second one with 4. The carriage
    // returns and line feeds appear as dots in the text column.
    const std::string twenty = "HTTP/1.0 200 OK\r\n\r\nx";
    ASSERT_EQ(twenty.size(), 20u);
    ASSERT_TRUE(SendAll(fd_, Framed(twenty)));
    vuntest::TraceFile trace(2);
    int len = 0, niRc = 0;
    // Goes below MsIReceive to see the specific code, which the receive would turn into
    // MSENILAYER.
    EXPECT_EQ(MsINiRead(&conn_, 5000, 0, &len, &niRc), MSEWRONGSERVER);
    EXPECT_EQ(ErrField(ERR_FLD_RC), "-29");
    const std::vector<std::string> lines = ms_test::TraceLines(trace.Text());
    const std::string dump[] = {
        "+--------+-------------------------------------+------------------+",
        "| Offset | Data (20 bytes)",
        "+--------+-------------------------------------+------------------+",
        "| 000000 | 48545450 2f312e30 20323030 204f4b0d | HTTP/1.0 200 OK. |",
        "| 000016 | 0a0d0a78                            | ...x             |",
        "+--------+-------------------------------------+------------------+",
    };
    // The trace holds other lines too, so the box is looked up by its first border, and its lines
    // must then follow without interruption.
    auto at = std::find(lines.begin(), lines.end(), dump[0]);
    ASSERT_NE(at, lines.end()) << trace.Text();
    for (const std::string& line : dump) {
        ASSERT_NE(at, lines.end());
        EXPECT_EQ(*at++, line);
    }
}

// The dump of a bad message is written at trace level 1 too, and the process
// level stays as it was; at most 64 bytes are shown.
TEST_F(MsTransfer, BadMessageDumpLeavesTheLevel) {
    Attach();
    ASSERT_TRUE(SendAll(fd_, Framed(std::string(100, 'z'))));
    vuntest::TraceFile trace(1);
    EXPECT_EQ(Receive(5000), MSENILAYER);
    // MsPrintBinary writes nothing at level 1, as the dump test at the end shows. The dump appears
    // here nevertheless, so the level must be back at 1 afterwards.
    EXPECT_EQ(ct_level.load(), 1);
    const std::string text = trace.Text();
    EXPECT_NE(text.find("| Offset | Data (64 bytes)"), std::string::npos) << text;
    EXPECT_EQ(conn_.attached, 0);
}

TEST_F(MsTransfer, EbcdicEyecatcherIsAccepted) {
    Attach();
    Msg m;
    std::string bytes = m.Bytes();
    // Replaces only the 12 eyecatcher bytes; the names stay ASCII. With the code page switch off
    // they are read as they stand, so the sender still comes out as MSG_SERVER. The explicit
    // length keeps the closing zero.
    bytes.replace(0, 12, std::string("\x5C\x5C\xD4\xC5\xE2\xE2\xC1\xC7\xC5\x5C\x5C\x00", 12));
    ASSERT_TRUE(SendAll(fd_, Framed(bytes)));
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(ms_test::U8n(from_, MS_NAME_LEN), Pad("MSG_SERVER", 40));
}

TEST_F(MsTransfer, FramesAtAndPastTheBuffer) {
    for (size_t size : {size_t{32110}, size_t{32111}, size_t{40000}, size_t{8 * 1024 * 1024 + 1}}) {
        SCOPED_TRACE(size);
        Attach();
        Msg m;
        m.data = std::string(32000, 'w');
        std::string payload = m.Bytes();
        // The header and 32000 data bytes are 32110, the buffer's size. The resize keeps that or
        // appends filler up to the size under test.
        payload.resize(size, 'w');
        // Only the length of the largest: NI refuses it by the length.
        std::thread writer(
            [&] { SendAll(fd_, size > 40000 ? Framed(payload).substr(0, 4) : Framed(payload)); });
        int len = 0, niRc = 0;
        const int rc = MsINiRead(&conn_, 10000, 0, &len, &niRc);
        // Writing from a thread keeps a frame larger than the socket buffers from blocking the
        // test before the client starts to read.
        writer.join();
        if (size == 32110) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(len, 32110);
        } else {
            // Above 8 MiB NI's framing refuses the length before the buffer is asked.
            EXPECT_EQ(rc, MSEWRONGSERVER);
            // 32111 and 40000 pass the framing and fail for want of buffer space, which gives
            // another NI code than the length above 8 MiB. The client's own code is the same for
            // all three.
            EXPECT_EQ(niRc, size > 40000 ? NIEINTERN : NIETOO_BIG);
        }
        MsIDetach(&conn_);
    }
}

TEST_F(MsTransfer, ClosesAndResets) {
    const struct {
        const char* what;
        int before;  // messages sent before the close
        bool reset;
        int expected;
    } cases[] = {
        {"close before any message", 0, false, MSECONNECTFAILED},
        {"close after one", 1, false, MSEREADFAILED},
        {"reset within the second", 1, true, MSEREADFAILED},
    };
    Msg m;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Attach();
        for (int i = 0; i < c.before; ++i) {
            ASSERT_TRUE(SendAll(fd_, Framed(m.Bytes())));
            ASSERT_EQ(Receive(), 0);
        }
        if (c.reset) {
            // Fifty bytes are the 4-byte length and 46 bytes of the header, so the reset strikes
            // inside a message.
            SendAll(fd_, Framed(m.Bytes()).substr(0, 50));
            Reset();
        } else {
            ::shutdown(fd_, SHUT_WR);
        }
        int len = 0, niRc = 0;
        // With no message received before, the close counts as a failed connect, otherwise as a
        // failed read. The NI code is the same in each case.
        const int rc = MsINiRead(&conn_, 10000, 0, &len, &niRc);
        EXPECT_EQ(rc, c.expected);
        EXPECT_EQ(niRc, NIECONN_BROKEN);
        MsIDetach(&conn_);
    }
}

// Every read failure but a time-out, a ping and an old server's close detaches
// with -100; the error information tells why, unless quiet.
TEST_F(MsTransfer, ReadFailuresThroughTheReceive) {
    // The last two cases sit on the edges of the old layout: 69 bytes are one short of its header,
    // and 10001 data bytes are one over its limit.
    const struct {
        const char* what;
        int before;  // messages received first
        std::string bytes;
        bool close;
        const char* rc;
    } cases[] = {
        {"no eyecatcher", 0, Framed(std::string(40, 'n')), false, "-29"},
        {"too big", 0, Framed(std::string(32111, 'b')), false, "-29"},
        {"closed", 0, "", true, "-35"},
        {"closed after a message", 1, "", true, "-36"},
        {"short old header", 0, Framed(V3Bytes(Pad("A", 20), Pad("MSG_SERVER", 20), 1, "").substr(0, 69)),
         false, "-22"},
        {"old header with too much data", 0,
         Framed(V3Bytes(Pad("A", 20), Pad("MSG_SERVER", 20), 1, std::string(10001, 'o'))), false, "-29"},
    };
    for (unsigned char quiet : {0, 1}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (quiet ? " quiet" : ""));
            Attach();
            for (int i = 0; i < c.before; ++i) {
                ASSERT_TRUE(SendAll(fd_, Framed(Msg().Bytes())));
                ASSERT_EQ(Receive(), 0);
            }
            // The oversized frame may not fit into the socket buffers, so it is written beside the
            // receive.
            std::thread writer([&] {
                SendAll(fd_, c.bytes);
                if (c.close) ::shutdown(fd_, SHUT_WR);
            });
            ErrClear();
            // The return code is the same for every case here; only the error information tells
            // them apart, and in the quiet rounds the client adds none.
            EXPECT_EQ(Receive(10000, quiet), MSENILAYER);
            writer.join();
            EXPECT_EQ(conn_.attached, 0);
            EXPECT_EQ(conn_.hdl, -1);
            if (quiet) {  // NI may keep its own record, the client adds none
                EXPECT_NE(ErrField(ERR_FLD_COMPONENT), "MS (message handling interface, multithreaded)");
            } else {
                EXPECT_EQ(ErrField(ERR_FLD_RC), c.rc);
                EXPECT_EQ(ErrField(ERR_FLD_COMPONENT), "MS (message handling interface, multithreaded)");
                if (std::string(c.rc) != "-22") {  // the received length instead
                    EXPECT_NE(
                        ErrField(ERR_FLD_ERROR).find("(127.0.0.1 / " + std::to_string(peer_.port()) + ")"),
                        std::string::npos)
                        << ErrField(ERR_FLD_ERROR);
                }
            }
        }
    }
}

// An old server's close is the client's -29 or -35, not the NI layer's.
TEST_F(MsTransfer, OldServersClose) {
    for (int before : {0, 1}) {
        Attach();
        // Marks the server as an old one, which changes how its close is reported.
        conn_.old_connect = 1;
        if (before) {
            ASSERT_TRUE(SendAll(fd_, Framed(Msg().Bytes())));
            ASSERT_EQ(Receive(), 0);
        }
        ::shutdown(fd_, SHUT_WR);
        EXPECT_EQ(Receive(), before ? MSEWRONGSERVER : MSECONNECTFAILED);
        EXPECT_EQ(conn_.attached, 0);
        // The close is not recorded as an NI failure, yet the client is detached just as after
        // other read errors.
        EXPECT_EQ(conn_.last_ni_rc, 0);
    }
}

TEST_F(MsTransfer, DrippedMessages) {
    Attach();
    Msg m;
    m.data = std::string(40, 'd');
    const std::string bytes = Framed(m.Bytes());
    // 4 length bytes, 110 header bytes and 40 data bytes. In steps of 10 that makes 16 pieces, the
    // last one of 4 bytes.
    ASSERT_EQ(bytes.size(), 154u);
    std::thread drip([&] {
        for (size_t at = 0; at < bytes.size(); at += 10) {
            SendAll(fd_, bytes.substr(at, 10));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // The pieces take about 800 ms in all, well within the time-out, and one receive must bridge
    // every pause.
    EXPECT_EQ(Receive(10000), 0);
    drip.join();
    EXPECT_EQ(dataLen_, 40);
    EXPECT_EQ(Receive(200), MSENOMSG);  // once
    // Slower than the receive's time-out: the wait ends, the connection stays,
    // and the next receive gets the message whole.
    SendAll(fd_, bytes.substr(0, 10));
    // Ten bytes are the length and the first six of the eyecatcher. What was read so far has to be
    // kept across the time-out, or the rest sent below would be taken for the start of a new
    // frame.
    EXPECT_EQ(Receive(300), MSENOMSG);
    EXPECT_EQ(conn_.attached, 1);
    EXPECT_EQ(conn_.last_ni_rc, 0);
    SendAll(fd_, bytes.substr(10));
    EXPECT_EQ(Receive(20000), 0);
    EXPECT_EQ(dataLen_, 40);
}

TEST_F(MsTransfer, TwoMessagesInOneWrite) {
    Attach();
    Msg a, b;
    a.data = "first";
    b.data = "second";
    ASSERT_TRUE(SendAll(fd_, Framed(a.Bytes()) + Framed(b.Bytes())));
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data_), 5), "first");
    // A time-out of 0 finds the second message without waiting for the socket.
    EXPECT_EQ(Receive(0), 0);  // already here
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data_), 6), "second");
}

TEST_F(MsTransfer, WhomAMessageIsFor) {
    // The name has 36 characters, four short of the field, and the types 0x05 have the bits 0x01
    // and 0x04 set.
    Attach({u"CLIENT_77_WITH_A_NAME_LONGER_THAN_20", 0x05});
    const struct {
        const char* what;
        std::string bytes;
        int expected;
    } cases[] = {
        {"to another name",
         [] {
             Msg m;
             m.toname = Pad("OTHER", 40);
             return m.Bytes();
         }(),
         MSEWRONGNAME},
        {"to this name",
         [] {
             Msg m;
             m.toname = Pad("CLIENT_77_WITH_A_NAME_LONGER_THAN_20", 40);
             return m.Bytes();
         }(),
         0},
        {"name ending in a zero byte",
         [] {
             Msg m;
             // Four zero bytes fill the field to 40. They count as padding just as blanks do.
             m.toname = "CLIENT_77_WITH_A_NAME_LONGER_THAN_20" + std::string(4, '\0');
             return m.Bytes();
         }(),
         0},
        {"all blank",
         [] {
             Msg m;
             m.toname = std::string(40, ' ');
             return m.Bytes();
         }(),
         0},
        {"by type, no common bit",
         [] {
             Msg m;
             // The target name stays "CLIENT_77", which is not this client's, so with this flag
             // the types alone decide: 0x02 shares no bit with 0x05.
             m.msiflag = MS_SEND_TYPE;
             m.msgtypes = 0x02;
             return m.Bytes();
         }(),
         MSEWRONGTYPE},
        {"by type, a common bit",
         [] {
             Msg m;
             m.msiflag = MS_SEND_TYPE;
             // 0x06 and 0x05 have the bit 0x04 in common, and one common bit is enough.
             m.msgtypes = 0x06;
             return m.Bytes();
         }(),
         0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(SendAll(fd_, Framed(c.bytes)));
        // A message for somebody else costs only a return code; the connection stays usable, so
        // all cases run over the same one.
        EXPECT_EQ(Receive(), c.expected) << c.what;
    }
    // An old server carries 20 characters of a name.
    conn_.version_neg = 3;
    ASSERT_TRUE(
        SendAll(fd_, Framed(V3Bytes("CLIENT_77_WITH_A_NAM", Pad("MSG_SERVER", 20), MS_SEND_NAME, "v3"))));
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(dataLen_, 2);
    // The 20-character sender of the old header is widened to 40 units with blanks.
    EXPECT_EQ(ms_test::U8n(from_, MS_NAME_LEN), Pad("MSG_SERVER", 40));
    // Differs from the client's name in the 20th character, the last one the old layout carries,
    // so all 20 must be compared.
    ASSERT_TRUE(
        SendAll(fd_, Framed(V3Bytes("CLIENT_77_WITH_A_NAX", Pad("MSG_SERVER", 20), MS_SEND_NAME, ""))));
    EXPECT_EQ(Receive(), MSEWRONGNAME);
}

TEST_F(MsTransfer, ErrnoOfTheMessage) {
    Attach();
    Msg more;
    more.mserrno = static_cast<char>(MSEMOREDATA);
    more.key = "KEY-MORE";
    more.msflag = MS_REPLY;
    more.data = "list part";
    ASSERT_TRUE(SendAll(fd_, Framed(more.Bytes())));
    // This code comes with a complete message: data, key, flag and sender are all filled in, and
    // the caller must use them although the result is not 0.
    EXPECT_EQ(Receive(), MSEMOREDATA);
    EXPECT_EQ(dataLen_, 9);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data_), 9), "list part");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key_), 8), "KEY-MORE");
    EXPECT_EQ(flag_, MS_REPLY);
    EXPECT_EQ(ms_test::U8n(from_, MS_NAME_LEN), Pad("MSG_SERVER", 40));
    // With these codes the message is only an error notice, and its data is not handed out.
    for (int code : {MSEMSGDESTROYED, MSEWRONGVERSION}) {
        Msg m;
        m.mserrno = static_cast<char>(code);
        m.data = "ignored";
        ASSERT_TRUE(SendAll(fd_, Framed(m.Bytes())));
        // Marker values that no receive would set here, to show that length and flag are left
        // alone.
        dataLen_ = -7;
        flag_ = 99;
        EXPECT_EQ(Receive(), code);
        EXPECT_EQ(dataLen_, -7);
        EXPECT_EQ(flag_, 99);
    }
}

TEST(MsDump, BoxedDumpOfTwentyBytes) {
    unsigned char bytes[20];
    // Runs from 0x41 up to 0x41 + 19 * 9 = 0xec, so every value fits into a byte and the row mixes
    // printable characters with others.
    for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(0x41 + i * 9);
    {
        vuntest::TraceFile trace(1);
        // The dump needs level 2: at level 1 it writes not a single line.
        MsPrintBinary(tf.load(), bytes, 20);
        EXPECT_TRUE(ms_test::TraceLines(trace.Text()).empty());
    }
    vuntest::TraceFile trace(2);
    MsPrintBinary(tf.load(), bytes, 20);
    // The first seven bytes are printable and give AJS\enw; from 0x80 on each byte is shown as a
    // dot. The short second row is filled with blanks, so the right border stays in line.
    const std::vector<std::string> expected = {
        "+--------+-------------------------------------+------------------+",
        "| Offset | Data (20 bytes)",
        "+--------+-------------------------------------+------------------+",
        "| 000000 | 414a535c 656e7780 89929ba4 adb6bfc8 | AJS\\enw......... |",
        "| 000016 | d1dae3ec                            | ....             |",
        "+--------+-------------------------------------+------------------+",
    };
    EXPECT_EQ(ms_test::TraceLines(trace.Text()), expected);
}

}  // namespace
