// The cryptographic library against raw OpenSSL in the same run: bulk data
// through a connection pair over memory records (16 KiB writes, AES-256-GCM),
// and a full handshake, with the same key, certificate and suite.
//   build/bench/vuncrypto_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "process/dlux.h"
#include "tls/cryptolib.h"

namespace {

constexpr const char kSuite[] = "ECDHE-RSA-AES256-GCM-SHA384";
// The largest plaintext a single TLS record may carry, so one write fits one record.
constexpr int kChunk = 16384;

// VUNCRYPTO_CALLS expands once here into a function pointer per call and again in L() into the
// code that binds it. A name that cannot be resolved stays null.
struct Lib {
    DL_HANDLE handle = -1;
#define BENCH_FIELD(ret, name, params, required) name##_fn name = nullptr;
    VUNCRYPTO_CALLS(BENCH_FIELD)
#undef BENCH_FIELD
};

// One RSA key with a self-signed certificate, as PEM texts.
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::string pse;  // key, certificate, and the certificate as anchor
};

const Identity& Id() {
    static Identity id = [] {
        Identity i;
        i.key = EVP_RSA_gen(2048);
        i.cert = X509_new();
        // The stored version counts from zero, so 2 means X.509 v3.
        X509_set_version(i.cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(i.cert), 1);
        // Valid from a minute ago until one day ahead, in seconds relative to now.
        X509_gmtime_adj(X509_getm_notBefore(i.cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(i.cert), 86400);
        X509_set_pubkey(i.cert, i.key);
        X509_NAME* n = X509_get_subject_name(i.cert);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("bench.test"), -1, -1, 0);
        X509_set_issuer_name(i.cert, n);
        // The signature covers the fields set above, so signing has to come last.
        X509_sign(i.cert, i.key, EVP_sha256());
        BIO* out = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(out, i.key, nullptr, nullptr, 0, nullptr, nullptr);
        PEM_write_bio_X509(out, i.cert);
        PEM_write_bio_X509_AUX(out, i.cert);
        char* data = nullptr;
        // data points into the memory of the BIO, so the text is copied into pse before the BIO is
        // freed.
        long len = BIO_get_mem_data(out, &data);
        i.pse.assign(data, static_cast<size_t>(len));
        BIO_free(out);
        return i;
    }();
    return id;
}

Lib& L() {
    static Lib lib = [] {
        Lib l;
        std::string path8 = std::string(VUNCRYPTO_LIB_DIR) + "/libvuncrypto.so";
        std::u16string path(path8.begin(), path8.end());
        DlLoadLib(reinterpret_cast<const VUN_UTF16*>(path.c_str()), &l.handle);
// The empty u"" literal joined to the stringized name turns the whole name into a UTF-16 literal.
// Only a return of 0 from DlLoadFunc stores the pointer.
#define BENCH_BIND(ret, name, params, required)                                                     \
    {                                                                                               \
        void* fn = nullptr;                                                                         \
        if (DlLoadFunc(l.handle, reinterpret_cast<const VUN_UTF16*>(u"" #name), nullptr, &fn) == 0) \
            l.name = reinterpret_cast<name##_fn>(fn);                                               \
    }
        VUNCRYPTO_CALLS(BENCH_BIND)
#undef BENCH_BIND
        l.SSL_API_startup();
        return l;
    }();
    return lib;
}

// A stand-in pair over memory records.
struct StandinPair {
    VC_SSL_CTX* sctx = nullptr;
    VC_SSL_CTX* cctx = nullptr;
    struct Side {
        VC_SSL* ssl = nullptr;
        VC_MemRecord* rrec = nullptr;
        VC_MemRecord* wrec = nullptr;
        // Bytes sent by the peer that this side has not consumed yet.
        std::string inbox;
    } s, c;
    const char* pse = nullptr;

    // The PSE is created and filled from the identity before either context refers to it by name.
    // The contexts then serve every handshake of this pair.
    StandinPair() {
        Lib& l = L();
        l.vun_create_memory_PSE(&pse);
        l.vun_load_memory_PSE(pse, Id().pse.data(), static_cast<int>(Id().pse.size()));
        l.SSL_CTX_new(&sctx, 515, 3);
        l.SSL_CTX_new(&cctx, 768, 2);
        l.SSL_CTX_set_default_pse_by_name(sctx, pse, nullptr, 0, 0);
        l.SSL_CTX_set_default_pse_by_name(cctx, pse, nullptr, 0, 0);
        l.SSL_CTX_set_default_cipher_suites(sctx, "PFS:HIGH");
        l.SSL_CTX_set_default_cipher_suites(cctx, "PFS:HIGH");
    }
    ~StandinPair() {
        Free();
        L().SSL_CTX_free(sctx);
        L().SSL_CTX_free(cctx);
        L().vun_delete_memory_PSE(pse);
    }
    // Attaches one memory BIO per direction and keeps a pointer to the record behind each. Those
    // pointers belong to the current connection, so they are fetched again whenever a side is
    // rebuilt.
    void MakeSide(Side& side, VC_SSL_CTX* ctx, int type, int verify) {
        Lib& l = L();
        VC_BIO* r = nullptr;
        VC_BIO* w = nullptr;
        l.SSL_new(&side.ssl, ctx);
        l.SSL_set_type(side.ssl, type);
        l.SSL_set_verify_mode(side.ssl, verify);
        l.BIO_new(&r, VC_BIO_TYPE_MEM);
        l.BIO_new(&w, VC_BIO_TYPE_MEM);
        l.SSL_set_bio(side.ssl, r, w);
        l.SSL_set_read_ahead_mode(side.ssl, 1);
        l.BIO_mem_get_mem(r, &side.rrec);
        l.BIO_mem_get_mem(w, &side.wrec);
    }
    void Free() {
        if (s.ssl != nullptr) L().SSL_free(s.ssl);
        if (c.ssl != nullptr) L().SSL_free(c.ssl);
        s.ssl = c.ssl = nullptr;
    }
    // Carries the output of one side to the inbox of the other. A null data pointer counts as
    // empty, and setting the length to 0 keeps the same bytes from being delivered twice.
    static void Move(Side& from, Side& to) {
        to.inbox.append(from.wrec->data != nullptr ? from.wrec->data : "",
                        static_cast<size_t>(from.wrec->length));
        from.wrec->length = 0;
    }
    // Lends the inbox to the read record for the duration of one call, without copying. Afterwards
    // the record's length is what remains unread: with 100 bytes lent and 30 left, the first 70
    // are erased. The pointer is then cleared, because the next append may move the string's
    // storage.
    template <typename F>
    static int Lend(Side& side, F call) {
        side.rrec->data = side.inbox.data();
        side.rrec->length = side.rrec->size = static_cast<int>(side.inbox.size());
        int r = call();
        side.inbox.erase(0, side.inbox.size() - static_cast<size_t>(side.rrec->length));
        side.rrec->length = side.rrec->size = 0;
        side.rrec->data = nullptr;
        return r;
    }
    bool Handshake() {
        Lib& l = L();
        Free();
        MakeSide(s, sctx, 3, 0);
        MakeSide(c, cctx, 2, 11);
        int rc = 0, rs = 0;
        // The client goes first because it opens the handshake. A side waiting for more data
        // returns a value of 0 or less and is called again after its peer has answered; ten rounds
        // bound the loop if the two never agree.
        for (int i = 0; i < 10 && (rc <= 0 || rs <= 0); ++i) {
            rc = Lend(c, [&] { return l.SSL_connect(c.ssl); });
            Move(c, s);
            rs = Lend(s, [&] { return l.SSL_accept(s.ssl); });
            Move(s, c);
        }
        return rc == 1 && rs == 1;
    }
};

// A raw OpenSSL pair over standard memory BIOs.
struct RawPair {
    SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    SSL* s = nullptr;
    SSL* c = nullptr;
    RawPair() {
        for (SSL_CTX* ctx : {sctx, cctx}) {
            // Equal minimum and maximum pin TLS 1.2, the version that the cipher list below
            // applies to.
            SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
            SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
            SSL_CTX_set_cipher_list(ctx, kSuite);
            // Without tickets and the session cache no session can be resumed, so each handshake
            // is a full one.
            SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
            SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        }
        SSL_CTX_use_certificate(sctx, Id().cert);
        SSL_CTX_use_PrivateKey(sctx, Id().key);
        // The certificate is self-signed, so the client needs it as its own trust anchor for peer
        // verification to succeed.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), Id().cert);
        SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
    }
    ~RawPair() {
        Free();
        SSL_CTX_free(sctx);
        SSL_CTX_free(cctx);
    }
    // SSL_free accepts null and also releases the attached BIOs. Clearing the pointers makes a
    // second call harmless, as when the destructor follows a handshake.
    void Free() {
        SSL_free(s);
        SSL_free(c);
        s = c = nullptr;
    }
    bool Handshake() {
        Free();
        s = SSL_new(sctx);
        c = SSL_new(cctx);
        // SSL_set_bio takes ownership of both BIOs, so they are not freed separately.
        SSL_set_bio(s, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_bio(c, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_accept_state(s);
        SSL_set_connect_state(c);
        int rc = 0, rs = 0;
        for (int i = 0; i < 10 && (rc <= 0 || rs <= 0); ++i) {
            rc = SSL_do_handshake(c);
            Move(c, s);
            rs = SSL_do_handshake(s);
            Move(s, c);
        }
        return rc == 1 && rs == 1;
    }
    static void Move(SSL* from, SSL* to) {
        char buf[32768];
        int n;
        while ((n = BIO_read(SSL_get_wbio(from), buf, sizeof buf)) > 0) BIO_write(SSL_get_rbio(to), buf, n);
    }
};

void BM_BulkStandin(benchmark::State& state) {
    StandinPair p;
    if (!p.Handshake()) {
        state.SkipWithError("handshake failed");
        return;
    }
    int suite = 0;
    const char* name = nullptr;
    L().SSL_get_cipher_suite_used(p.c.ssl, &suite);
    L().SSL_CIPHER_SUITE_get_name_info(suite, &name);
    if (name == nullptr || std::string(name) != kSuite) {
        state.SkipWithError("unexpected suite");
        return;
    }
    std::vector<char> data(kChunk, 'x'), buf(kChunk);
    Lib& l = L();
    for (auto _ : state) {
        l.SSL_write(p.c.ssl, data.data(), kChunk);
        StandinPair::Move(p.c, p.s);
        int got = 0;
        while (got < kChunk) {
            int r = StandinPair::Lend(p.s, [&] { return l.SSL_read(p.s.ssl, buf.data(), kChunk); });
            if (r <= 0) break;
            got += r;
        }
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}
BENCHMARK(BM_BulkStandin);

void BM_BulkRawOpenSsl(benchmark::State& state) {
    RawPair p;
    if (!p.Handshake()) {
        state.SkipWithError("handshake failed");
        return;
    }
    std::vector<char> data(kChunk, 'x'), buf(kChunk);
    for (auto _ : state) {
        SSL_write(p.c, data.data(), kChunk);
        RawPair::Move(p.c, p.s);
        int got = 0;
        while (got < kChunk) {
            int r = SSL_read(p.s, buf.data(), kChunk);
            if (r <= 0) break;
            got += r;
        }
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}
BENCHMARK(BM_BulkRawOpenSsl);

void BM_HandshakeStandin(benchmark::State& state) {
    StandinPair p;
    for (auto _ : state) {
        if (!p.Handshake()) {
            state.SkipWithError("handshake failed");
            return;
        }
    }
}
BENCHMARK(BM_HandshakeStandin)->Unit(benchmark::kMicrosecond);

void BM_HandshakeRawOpenSsl(benchmark::State& state) {
    RawPair p;
    for (auto _ : state) {
        if (!p.Handshake()) {
            state.SkipWithError("handshake failed");
            return;
        }
    }
}
BENCHMARK(BM_HandshakeRawOpenSsl)->Unit(benchmark::kMicrosecond);

}  // namespace
