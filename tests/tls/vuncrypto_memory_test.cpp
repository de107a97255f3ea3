// Two stand-in connections handshake and exchange data by lending each
// other's output through memory records, as the layer's record reader does.
#include <openssl/sha.h>

#include <string>
#include <thread>
#include <vector>

#include "tls/vuncrypto_support.h"

using namespace vctest;

namespace {

// The whole TLS records at the front of bytes (a partial one stays).
std::vector<std::string> Records(const std::string& bytes) {
    std::vector<std::string> out;
    size_t at = 0;
    while (bytes.size() - at >= 5) {
        // A TLS record has a 5-byte header whose last two bytes give the length of the rest, high
        // byte first: 0 and 26 make 5 + 26 = 31. Without the casts a byte from 0x80 up would be
        // negative where char is signed.
        size_t len = 5 + ((static_cast<unsigned char>(bytes[at + 3]) << 8) |
                          static_cast<unsigned char>(bytes[at + 4]));
        // Stops before at could pass the end, which also keeps the unsigned subtraction above from
        // wrapping. The callers notice a partial record because the sizes no longer add up to the
        // output.
        if (bytes.size() - at < len) break;
        out.push_back(bytes.substr(at, len));
        at += len;
    }
    return out;
}

int State(VC_SSL* ssl) {
    int s = -1;
    L().SSL_get_state(ssl, &s);
    return s;
}

// A client c_ and a server s_ joined only by the test: what one writes is taken with TakeOutput
// and appended to the inbox of the other, and Lend lets a library call read that inbox. Tests that
// move data call Handshake first, and once, as it expects the server in its starting state. If
// SetUp fails, googletest skips the test body.
class MemoryPair : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Pki().empty());
        sctx_ = MakeCtx(3, P("server.pse"));
        cctx_ = MakeCtx(2, P("anon.pse"));
        ASSERT_NE(sctx_, nullptr);
        ASSERT_NE(cctx_, nullptr);
        ASSERT_TRUE(s_.Make(sctx_, 3, 0));
        ASSERT_TRUE(c_.Make(cctx_, 2, 11));
    }
    void TearDown() override {
        // The members s_ and c_ are destroyed only after TearDown, so the connections here outlive
        // the test's own hold on their contexts.
        L().SSL_CTX_free(sctx_);
        L().SSL_CTX_free(cctx_);
    }
    // Feeds every pending record of from's output to to with SSL_read(, 0):
    // one record at a time, or all at once.
    void Feed(MemConn& from, MemConn& to, bool one_at_a_time) {
        std::string out = from.TakeOutput();
        std::vector<std::string> recs = Records(out);
        size_t whole = 0;
        for (const std::string& r : recs) whole += r.size();
        // In a helper, ASSERT leaves only the helper: Handshake goes on after a failure here, and
        // its round limit ends it.
        ASSERT_EQ(whole, out.size()) << "output is whole records";
        char buf[1];
        if (one_at_a_time) {
            for (const std::string& r : recs) {
                to.inbox += r;
                // A read of 0 bytes still takes in the record and moves the handshake on. It has
                // no data to deliver, so WANT_READ is the expected answer even for the record that
                // completes the handshake.
                int rc = to.Lend([&] { return L().SSL_read(to.ssl, buf, 0); });
                EXPECT_TRUE(to.inbox.empty());
                int io = -1;
                L().SSL_check_last_io(to.ssl, rc, &io);
                EXPECT_EQ(io, VC_IO_WANT_READ);
            }
        } else if (!out.empty()) {
            to.inbox += out;
            int rc = to.Lend([&] { return L().SSL_read(to.ssl, buf, 0); });
            int io = -1;
            L().SSL_check_last_io(to.ssl, rc, &io);
            EXPECT_EQ(io, VC_IO_WANT_READ);
        }
    }
    void Handshake(bool one_at_a_time) {
        EXPECT_EQ(State(s_.ssl), 0x1210);
        // Only the client is started explicitly: SSL_connect writes the first flight and then
        // lacks an answer, hence WANT_READ. The server gets no accept call; the reads in Feed
        // carry both handshakes from here.
        int r = L().SSL_connect(c_.ssl);
        int io = -1;
        L().SSL_check_last_io(c_.ssl, r, &io);
        ASSERT_EQ(io, VC_IO_WANT_READ);
        // Each round moves the waiting output once in each direction. The limit of 6 makes a stuck
        // handshake fail at the state checks below instead of looping forever.
        for (int i = 0; i < 6 && (State(c_.ssl) != VC_STATE_OK || State(s_.ssl) != VC_STATE_OK); ++i) {
            Feed(c_, s_, one_at_a_time);
            Feed(s_, c_, one_at_a_time);
        }
        EXPECT_EQ(State(c_.ssl), VC_STATE_OK);
        EXPECT_EQ(State(s_.ssl), VC_STATE_OK);
    }
    // Sends data from one side and reads it on the other in 16 KiB reads.
    std::string Transfer(MemConn& from, MemConn& to, const std::string& data) {
        size_t at = 0;
        while (at < data.size()) {
            // Pieces of at most 1 MiB, so the length fits the int argument. The position moves on
            // by n whatever the call returned, so the loop ends even when a write fails.
            int n = static_cast<int>(std::min<size_t>(data.size() - at, 1 << 20));
            EXPECT_EQ(L().SSL_write(from.ssl, data.data() + at, n), n);
            at += static_cast<size_t>(n);
        }
        std::string out = from.TakeOutput();
        size_t whole = 0;
        for (const std::string& r : Records(out)) whole += r.size();
        EXPECT_EQ(whole, out.size()) << "output is whole records";
        to.inbox += out;
        std::string got;
        std::vector<char> buf(16384);
        // 1 MiB takes at least 64 of these reads; guard only stops an endless run of tiny ones. A
        // read of 0 or less ends the loop early, and the caller sees the loss in the size or the
        // digest.
        for (int guard = 0; got.size() < data.size() && guard < 100000; ++guard) {
            int r = to.Lend([&] { return L().SSL_read(to.ssl, buf.data(), static_cast<int>(buf.size())); });
            if (r <= 0) break;
            got.append(buf.data(), static_cast<size_t>(r));
        }
        return got;
    }
    VC_SSL_CTX* sctx_ = nullptr;
    VC_SSL_CTX* cctx_ = nullptr;
    MemConn s_, c_;
};

std::string Sha256(const std::string& s) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    return std::string(reinterpret_cast<char*>(d), sizeof d);
}

TEST_F(MemoryPair, HandshakeOneRecordAtATime) {
    Handshake(true);
    int version = 0, offered = 0;
    ASSERT_EQ(L().SSL_get_protocol_version_numbers(c_.ssl, &version, &offered), 1);
    EXPECT_EQ(version, 0x0303);
}

TEST_F(MemoryPair, HandshakeWholeFlightsAndDataIntact) {
    Handshake(false);
    // Sizes around the 16384-byte limit of a record's plaintext: one byte, exactly one full
    // record, one byte more and so a second record, and 1 MiB, enough to fill 64. The letters only
    // set the length and are overwritten below.
    std::string sizes_data[] = {std::string(1, 'x'), std::string(16384, 'a'), std::string(16385, 'b'),
                                std::string(1 << 20, 'c')};
    unsigned seed = 7;
    for (std::string& d : sizes_data) {
        // The comma steps seed first, then takes bits 16 to 23 of the new value as the byte. From
        // 7 the step gives 3429651764 after wrapping at 2^32; shifted by 16 that is 52332, whose
        // low byte is 108. The sequence is the same in every run and carries on from one size to
        // the next.
        for (char& ch : d) ch = static_cast<char>(seed = seed * 1103515245 + 12345, seed >> 16);
        std::string got = Transfer(c_, s_, d);
        EXPECT_EQ(got.size(), d.size());
        EXPECT_EQ(Sha256(got), Sha256(d));
        got = Transfer(s_, c_, d);
        EXPECT_EQ(Sha256(got), Sha256(d));
    }
}

TEST_F(MemoryPair, CutRecordWaitsForItsRemainder) {
    Handshake(true);
    const std::string msg = "hello through a cut record";
    ASSERT_EQ(L().SSL_write(c_.ssl, msg.data(), static_cast<int>(msg.size())), static_cast<int>(msg.size()));
    std::string rec = c_.TakeOutput();
    ASSERT_EQ(rec[0], 23);
    char buf[256];
    s_.inbox = rec.substr(0, rec.size() / 2);
    int r = s_.Lend([&] { return L().SSL_read(s_.ssl, buf, sizeof buf); });
    int io = -1;
    L().SSL_check_last_io(s_.ssl, r, &io);
    EXPECT_LE(r, 0);
    EXPECT_EQ(io, VC_IO_WANT_READ);
    // Appended rather than assigned, so bytes of the first half that are still in the inbox stay
    // in front of the remainder.
    s_.inbox += rec.substr(rec.size() / 2);
    r = s_.Lend([&] { return L().SSL_read(s_.ssl, buf, sizeof buf); });
    ASSERT_EQ(r, static_cast<int>(msg.size()));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(r)), msg);
}

TEST_F(MemoryPair, ZeroLengthReadKeepsDataPending) {
    Handshake(true);
    const std::string msg = "pending bytes";
    ASSERT_EQ(L().SSL_write(c_.ssl, msg.data(), static_cast<int>(msg.size())), static_cast<int>(msg.size()));
    s_.inbox = c_.TakeOutput();
    char buf[64];
    int r = s_.Lend([&] { return L().SSL_read(s_.ssl, buf, 0); });
    EXPECT_LE(r, 0);
    // The empty inbox shows that the record was taken in although no bytes were asked for; its 13
    // bytes of data now wait inside the connection.
    EXPECT_TRUE(s_.inbox.empty());
    int pending = -1;
    ASSERT_EQ(L().SSL_pending(s_.ssl, &pending), 1);
    EXPECT_EQ(pending, static_cast<int>(msg.size()));
    // No Lend here: the bytes must come from what the connection already holds.
    r = L().SSL_read(s_.ssl, buf, sizeof buf);
    ASSERT_EQ(r, static_cast<int>(msg.size()));
}

TEST_F(MemoryPair, CloseNotifyIsSeenAsCode2) {
    Handshake(true);
    int out = -1;
    ASSERT_EQ(L().SSL_shutdown(c_.ssl, &out), 1);
    s_.inbox = c_.TakeOutput();
    ASSERT_EQ(s_.inbox[0], 21);
    char buf[16];
    int r = s_.Lend([&] { return L().SSL_read(s_.ssl, buf, sizeof buf); });
    int io = -1;
    L().SSL_check_last_io(s_.ssl, r, &io);
    // An orderly close gives 0 and an I/O code of its own, so it is not confused with the
    // WANT_READ of an input that has merely run dry.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(io, VC_IO_CLOSE_NOTIFY);
}

// The record is the layer's: a length beyond the size, a negative value or
// NULL data is refused, never read.
// What the peers negotiated, copied into buffers at their exact size and
// one short, and each call's success as 1.
TEST_F(MemoryPair, NegotiatedValuesFitTheirBuffersExactly) {
    Lib& l = L();
    const char* names[] = {"vun-proto"};
    EXPECT_EQ(l.SSL_set_alpn_protocols(c_.ssl, names, 1), 1);
    EXPECT_EQ(l.SSL_set_alpn_protocols(s_.ssl, names, 1), 1);
    EXPECT_EQ(l.SSL_set_cipher_suites(c_.ssl, "PFS:HIGH"), 1);
    Handshake(false);

    char text[16];
    int len = -1;
    // The name has 9 characters, so a size of 10 just holds it with its terminator; len counts the
    // characters only.
    EXPECT_EQ(l.SSL_get_alpn_protocol(c_.ssl, text, 10, &len), 1);
    EXPECT_EQ(len, 9);
    EXPECT_STREQ(text, "vun-proto");
    len = -1;
    EXPECT_EQ(l.SSL_get_alpn_protocol(c_.ssl, text, 9, &len), 0);  // no room for the terminator
    EXPECT_EQ(len, 0);

    int suite = 0;
    ASSERT_EQ(l.SSL_get_cipher_suite_used(c_.ssl, &suite), 1);
    unsigned char id[2] = {};
    len = -1;
    EXPECT_EQ(l.SSL_get_cipher_suite_used_id(c_.ssl, id, 2, &len), 1);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(id[0] << 8 | id[1], suite);
    EXPECT_EQ(l.SSL_get_cipher_suite_used_id(c_.ssl, id, 1, &len), 0);
    EXPECT_EQ(len, 0);

    // This pair's server keeps no session cache: a session without an id fits
    // a buffer of 0 bytes.
    VC_SSL_SESSION* session = nullptr;
    ASSERT_EQ(l.SSL_get_session(c_.ssl, &session), 1);
    unsigned char sid[32];
    int n = 0;
    EXPECT_EQ(l.SSL_SESSION_get_session_id(session, sid, &n), 1);
    EXPECT_EQ(n, 0);

    // The suites the client offered, as the server saw them: whole names only.
    int ids[64];
    // The count goes in as the room in ids and comes back as the number stored; a room of 0 is
    // accepted below and stores nothing.
    int count = 64;
    ASSERT_EQ(l.SSL_get_cipher_suites(c_.ssl, ids, &count), 1);
    ASSERT_GT(count, 0);
    int none = 0;
    EXPECT_EQ(l.SSL_get_cipher_suites(c_.ssl, ids, &none), 1);
    EXPECT_EQ(none, 0);
    char offered[2048];
    ASSERT_EQ(l.SSL_get_cipher_suites_peer(s_.ssl, offered, sizeof offered), 1);
    const std::string all = offered;
    EXPECT_FALSE(all.empty());
    EXPECT_EQ(all.find("(NONE)"), std::string::npos) << all;
    EXPECT_NE(all.back(), ':') << all;
    char cut[8];
    // A list that does not fit is cut, not refused like the ALPN name: 8 bytes take its first 7
    // characters and the terminator.
    ASSERT_EQ(l.SSL_get_cipher_suites_peer(s_.ssl, cut, sizeof cut), 1);
    EXPECT_EQ(std::string(cut), all.substr(0, 7));
    // The marker shows that a refused call with size 0 does not even write a terminator.
    cut[0] = 'q';
    EXPECT_EQ(l.SSL_get_cipher_suites_peer(s_.ssl, cut, 0), 0);
    EXPECT_EQ(cut[0], 'q');
    l.aux_free_error();
}

TEST_F(MemoryPair, BadReadRecordsAreRefused) {
    char bytes[8] = {22, 3, 3, 0, 1, 1, 0, 0};
    // The fields of one read record. The first case claims 8 bytes in a buffer of 4; the others
    // have a negative length, null data and a negative size.
    struct Case {
        int length;
        char* data;
        int size;
    } cases[] = {{8, bytes, 4}, {-1, bytes, 4}, {4, nullptr, 4}, {2, bytes, -3}};
    for (const Case& c : cases) {
        MemConn s;
        ASSERT_TRUE(s.Make(sctx_, 3, 0));
        s.rrec->length = c.length;
        s.rrec->data = c.data;
        s.rrec->size = c.size;
        char buf[16];
        int r = L().SSL_read(s.ssl, buf, 0);
        int io = -1;
        L().SSL_check_last_io(s.ssl, r, &io);
        EXPECT_LT(r, 0);
        // The failure has to be a hard one; WANT_READ would tell the caller to wait for more
        // input.
        EXPECT_EQ(io, VC_IO_SSL) << c.length << " " << c.size;
        // Empties the record before s is destroyed, so it no longer points at the local bytes.
        s.rrec->length = s.rrec->size = 0;
        s.rrec->data = nullptr;
        L().aux_free_error();
    }
}

TEST_F(MemoryPair, RewrittenWriteRecordIsRefused) {
    char other[64];
    // The write record is the library's to fill, so a buffer put there from outside makes the
    // first write of the handshake fail.
    c_.wrec->data = other;
    c_.wrec->size = sizeof other;
    int r = L().SSL_connect(c_.ssl);
    int io = -1;
    L().SSL_check_last_io(c_.ssl, r, &io);
    EXPECT_LT(r, 0);
    EXPECT_EQ(io, VC_IO_SSL);
    // The connection outlives the local array, so the pointer is taken back before the test body
    // ends.
    c_.wrec->data = nullptr;
    c_.wrec->size = 0;
    L().aux_free_error();
}

// A memory BIO used directly: its arguments checked, a lent record read
// from its front, and a write record that holds at most 64 MiB.
TEST(VuncryptoMemoryBio, DirectReadsWritesAndTheWriteLimit) {
    Lib& l = L();
    VC_BIO* bio = nullptr;
    ASSERT_EQ(l.BIO_new(&bio, VC_BIO_TYPE_MEM), 1);
    char buf[8] = {};
    for (int call = 0; call < 4; ++call) {
        l.aux_free_error();
        // Null data or a length of 0, for reading and for writing. An argument error returns 0,
        // while the empty BIO below returns a negative value and records no error.
        const int rc = call == 0   ? l.BIO_read(bio, nullptr, 1)
                       : call == 1 ? l.BIO_read(bio, buf, 0)
                       : call == 2 ? l.BIO_write(bio, nullptr, 1)
                                   : l.BIO_write(bio, "x", 0);
        EXPECT_EQ(rc, 0) << call;
        EXPECT_EQ(l.th_last_error(), VC_ERR_ARGUMENT) << call;
    }
    l.aux_free_error();
    EXPECT_LT(l.BIO_read(bio, buf, 4), 0);  // nothing lent: try again later
    EXPECT_EQ(l.th_last_error(), 0);
    VC_MemRecord* rec = nullptr;
    ASSERT_EQ(l.BIO_mem_get_mem(bio, &rec), 1);
    char lent[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    rec->data = lent;
    // Lending means setting data, length and size by hand. Each read takes from the front and
    // lowers length: 6 becomes 2 after the first read, and the second, asking for 4, gets just
    // those 2.
    rec->length = rec->size = 6;
    EXPECT_EQ(l.BIO_read(bio, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(rec->length, 2);
    EXPECT_EQ(l.BIO_read(bio, buf, 4), 2);
    EXPECT_EQ(std::string(buf, 2), "ef");
    // The lent array is a local of this test, so it is taken out of the record before the BIO is
    // freed.
    rec->data = nullptr;
    rec->length = rec->size = 0;
    EXPECT_EQ(l.BIO_free(bio), 1);
    // Freed, it is no BIO any more: refused without a read through it, before
    // an allocation could take its address again.
    l.aux_free_error();
    EXPECT_EQ(l.BIO_free(bio), 0);
    EXPECT_EQ(l.th_last_error(), VC_ERR_ARGUMENT);
    EXPECT_EQ(l.BIO_mem_get_mem(bio, &rec), 0);
    EXPECT_EQ(rec, nullptr);
    l.aux_free_error();

    ASSERT_EQ(l.BIO_new(&bio, VC_BIO_TYPE_MEM), 1);
    ASSERT_EQ(l.BIO_mem_get_mem(bio, &rec), 1);
    // One byte under the limit of 67108864. The next byte fills it exactly, and the one after is
    // refused without changing length.
    const std::string big((64 << 20) - 1, 'w');
    EXPECT_EQ(l.BIO_write(bio, big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
    EXPECT_EQ(l.BIO_write(bio, "x", 1), 1);  // at the limit
    EXPECT_EQ(rec->length, 64 << 20);
    EXPECT_EQ(rec->data[(64 << 20) - 1], 'x');
    EXPECT_LT(l.BIO_write(bio, "y", 1), 0);  // one past it
    EXPECT_EQ(rec->length, 64 << 20);
    l.aux_free_error();
    EXPECT_EQ(l.BIO_free(bio), 1);

    // A BIO given to a connection stays the connection's to free.
    VC_SSL_CTX* ctx = MakeCtx(2, P("anon.pse"));
    ASSERT_NE(ctx, nullptr);
    {
        MemConn c;
        ASSERT_TRUE(c.Make(ctx, 2, 11));
        // The call reports success but the connection keeps its BIO, which the next line shows by
        // still getting its record.
        EXPECT_EQ(l.BIO_free(c.rbio), 1);
        EXPECT_EQ(l.BIO_mem_get_mem(c.rbio, &rec), 1);
    }
    l.SSL_CTX_free(ctx);
}

TEST(VuncryptoNullArguments, EveryCallRefusesNull) {
    Lib& l = L();
    EXPECT_EQ(l.SSL_new(nullptr, nullptr), 0);
    // A non-null value that must not survive: SSL_new has to set the out pointer to null when it
    // fails.
    VC_SSL* ssl = reinterpret_cast<VC_SSL*>(1);
    EXPECT_EQ(l.SSL_new(&ssl, nullptr), 0);
    EXPECT_EQ(ssl, nullptr);
    EXPECT_EQ(l.SSL_CTX_new(nullptr, 0, 3), 0);
    VC_SSL_CTX* ctx = nullptr;
    // The out pointer is good here, so the refusal comes from the numbers.
    EXPECT_EQ(l.SSL_CTX_new(&ctx, 515, 7), 0);
    EXPECT_EQ(l.SSL_check_last_io(nullptr, 0, nullptr), 0);
    EXPECT_EQ(l.SSL_duplicate(nullptr, nullptr), 0);
    EXPECT_EQ(l.SSL_set_session_by_ssl(nullptr, nullptr), 0);
    EXPECT_EQ(l.SSL_clear(nullptr), 0);
    EXPECT_EQ(l.SSL_set_fd(nullptr, 3), 0);
    EXPECT_LE(l.SSL_accept(nullptr), 0);
    EXPECT_LE(l.SSL_connect(nullptr), 0);
    EXPECT_LE(l.SSL_do_handshake(nullptr), 0);
    EXPECT_EQ(l.SSL_set_verify_mode(nullptr, 0), 0);
    EXPECT_EQ(l.SSL_get_state(nullptr, nullptr), 0);
    EXPECT_LT(l.SSL_read(nullptr, nullptr, 0), 0);
    EXPECT_LT(l.SSL_write(nullptr, nullptr, 1), 0);
    EXPECT_EQ(l.SSL_pending(nullptr, nullptr), 0);
    EXPECT_EQ(l.SSL_set_shutdown_mode(nullptr, 0), 0);
    EXPECT_EQ(l.SSL_shutdown(nullptr, nullptr), 0);
    l.SSL_free(nullptr);
    EXPECT_EQ(l.SSL_renegotiate(nullptr), 0);
    EXPECT_EQ(l.SSL_ctrl(nullptr, 256, nullptr, nullptr), 0);
    EXPECT_EQ(l.SSL_is_session_resumed(nullptr, nullptr), 0);
    EXPECT_EQ(l.SSL_get_session(nullptr, nullptr), 0);
    EXPECT_EQ(l.SSL_get_state_description_long(nullptr, nullptr), 0);
    EXPECT_EQ(l.SSL_get_certificate_request_ca_dnames(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(l.SSL_CTX_set_default_pse_by_name(nullptr, nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(l.SSL_CTX_get_default_pse_cert(nullptr, -1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(l.SSL_CTX_set_default_verify_mode(nullptr, 0), 0);
    EXPECT_EQ(l.SSL_CTX_set_options(nullptr, 0), 0);
    EXPECT_EQ(l.SSL_CTX_set_session_cache_mode(nullptr, 0), 0);
    EXPECT_EQ(l.SSL_CTX_set_session_cache_max_items(nullptr, 0), 0);
    EXPECT_EQ(l.SSL_CTX_get_session_cache_number(nullptr, nullptr), 0);
    EXPECT_EQ(l.SSL_CTX_get_default_cipher_suites(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(l.SSL_CTX_set_default_cipher_suites(nullptr, nullptr), 0);
    EXPECT_EQ(l.SSL_CTX_flush_session_cache(nullptr, 0), 0);
    l.SSL_CTX_free(nullptr);
    EXPECT_EQ(l.SSL_CTX_set_protocol_version_flags(nullptr, 0x200), 0);
    EXPECT_EQ(l.SSL_CTX_get_protocol_version_flags(nullptr, nullptr), 0);
    EXPECT_EQ(l.SSL_get_protocol_version_numbers(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(l.SSL_CTX_set_alpn_protocols(nullptr, nullptr, 0), 0);
    EXPECT_EQ(l.SSL_set_alpn_protocols(nullptr, nullptr, 0), 0);
    EXPECT_EQ(l.SSL_get_alpn_protocol(nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(l.SSL_set_protocol_version_flags(nullptr, 0x200), 0);
    EXPECT_EQ(l.SSL_get_protocol_version_flags(nullptr, nullptr), 0);
    EXPECT_EQ(l.SSL_set_cipher_suites(nullptr, nullptr), 0);
    EXPECT_EQ(l.SSL_get_peer_certificates(nullptr, nullptr), 0);
    // The suite number is a real one, which leaves the null out pointer as the reason to refuse.
    EXPECT_EQ(l.SSL_CIPHER_SUITE_get_name_info(0xc02f, nullptr), 0);
    EXPECT_EQ(l.SSL_CIPHER_SUITE_get_info(0xc02f, nullptr), 0);
    EXPECT_EQ(l.SSL_CIPHER_SUITE_get_sym_key_size(0xc02f, nullptr), 0);
    EXPECT_EQ(l.SSL_get_cipher_suite_used(nullptr, nullptr), 0);
    EXPECT_EQ(l.SSL_get_cipher_suite_used_id(nullptr, nullptr, 4, nullptr), 0);
    EXPECT_EQ(l.SSL_get_cipher_suites(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(l.SSL_get_cipher_suites_peer(nullptr, nullptr, 0), 0);
    EXPECT_EQ(l.SSL_SESSION_set_timeout(nullptr, 1), 0);
    EXPECT_EQ(l.SSL_SESSION_get_session_id(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(l.SSL_set_type(nullptr, 3), 0);
    EXPECT_EQ(l.SSL_set_read_ahead_mode(nullptr, 1), 0);
    EXPECT_EQ(l.SSL_set_bio(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(l.BIO_new(nullptr, VC_BIO_TYPE_MEM), 0);
    VC_BIO* bio = nullptr;
    EXPECT_EQ(l.BIO_new(&bio, 1), 0);
    EXPECT_EQ(l.BIO_free(nullptr), 0);
    // The address is non-null and readable but holds no BIO, so a null check alone would not be
    // enough.
    EXPECT_EQ(l.BIO_free(reinterpret_cast<VC_BIO*>(&bio)), 0);  // not a BIO of ours
    EXPECT_EQ(l.BIO_free_all(nullptr), 0);
    EXPECT_LE(l.BIO_read(nullptr, nullptr, 1), 0);
    EXPECT_LE(l.BIO_write(nullptr, nullptr, 1), 0);
    EXPECT_EQ(l.BIO_mem_get_mem(nullptr, nullptr), 0);
    l.aux_free(nullptr);
    EXPECT_EQ(l.aux_get_Certificate_n_from_Certificates(nullptr, 1), nullptr);
    EXPECT_EQ(l.e_Certificate(nullptr), nullptr);
    EXPECT_EQ(l.aux_get_serialnumber_of_Certificate(nullptr), nullptr);
    EXPECT_EQ(l.aux_get_validity_of_Certificate(nullptr), nullptr);
    EXPECT_EQ(l.aux_get_subject_of_Certificate(nullptr), nullptr);
    EXPECT_EQ(l.aux_get_issuer_of_Certificate(nullptr), nullptr);
    // Null must compare as different, and has to be noticed before the other argument, which is no
    // real name, is looked into.
    EXPECT_NE(l.aux_cmp_DName(nullptr, reinterpret_cast<VC_DName*>(&bio)), 0);
    EXPECT_EQ(l.aux_sprint_DName(nullptr, nullptr), nullptr);
    EXPECT_EQ(l.aux_sprint_Validity(nullptr, nullptr), nullptr);
    l.aux_free_String(nullptr);
    l.aux_free_OctetString(nullptr);
    // The vuncr_ and vun_ calls from here on signal refusal with a nonzero value, the other way
    // round from the SSL_ calls; this one is only held to not returning 1.
    EXPECT_NE(l.vuncr_get_kelmdir(nullptr, nullptr), 1);
    EXPECT_NE(l.vuncr_set_kelmdir(nullptr), 0);
    EXPECT_EQ(l.vunkelm_create_CertEntryList(nullptr, 0), nullptr);
    l.vunkelm_free_CertEntryList(nullptr);
    EXPECT_EQ(l.vunkelm_sprint_CertEntryList(nullptr), nullptr);
    EXPECT_NE(l.vun_create_memory_PSE(nullptr), 0);
    EXPECT_NE(l.vun_delete_memory_PSE(nullptr), 0);
    EXPECT_NE(l.vun_load_memory_PSE(nullptr, nullptr, 0), 0);
    EXPECT_NE(l.vuncr_set_property_int(nullptr, 0), 0);
    EXPECT_NE(l.vuncr_get_property_int(nullptr, nullptr), 0);
    EXPECT_NE(l.th_last_error(), 0);
    EXPECT_NE(l.th_get_last_error_text(), nullptr);
    char* stack = l.aux_sprint_error(nullptr, nullptr, 3, 0);
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(std::string(stack).rfind("0x", 0), 0u);
    l.aux_free(stack);
    l.aux_free_error();
    EXPECT_EQ(l.th_last_error(), 0);
    // With the errors cleared there is nothing to print, and the answer is null, not an empty
    // string.
    EXPECT_EQ(l.aux_sprint_error(nullptr, nullptr, 3, 0), nullptr);
}

// The last error belongs to its thread.
TEST(VuncryptoLastError, IsSeparatePerThread) {
    Lib& l = L();
    std::vector<std::thread> threads;
    // One slot per thread, sized beforehand, so no two threads write the same element; the slots
    // are read only after the joins.
    std::vector<int> seen(8, -1);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                l.aux_free_error();
                // Only even-numbered threads cause an error, while the odd ones just clear theirs.
                // An error seen in an odd thread must therefore come from another thread.
                if (t % 2 == 0) l.SSL_set_fd(nullptr, 1);
                int e = l.th_last_error();
                if ((t % 2 == 0) != (e != 0)) {
                    seen[t] = e;
                    return;
                }
            }
            seen[t] = 0;
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(seen[t], 0) << t;
}

}  // namespace
