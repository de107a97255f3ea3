// The public calls that move application data through a started session and
// tell what its handshake negotiated. The outputs that point into the
// handle live until the session ends.
#include <cstdlib>
#include <cstring>

#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "tls/tls_internal.h"
#include "tls/tls_name_match.h"
#include "tls/tls_names.h"

namespace {

// The answer of a call that needs an established session, by state.
int NeedEstablished(const SSSL_HDL_DESC* hdl) {
    switch (hdl->state) {
        case SSSL_STATE_ESTABLISHED:
            return VUN_O_K;
        case SSSL_STATE_READY:
        case SSSL_STATE_NO_CRED:
            return SSSLERR_SESSION_NOT_STARTED;
        // Takes the handshake state as well as any state not named above.
        default:
            return SSSLERR_NO_CONTEXT_YET;
    }
}

// One handshake step of a non-blocking call in state 2, then the completion
// when the step ended the handshake or failed.
int HandshakeStep(SSSL_HDL_DESC* hdl, bool write) {
    // A null buffer of length 0 moves no application data, so the call can only push the handshake
    // on. The direction merely picks the table entry, and n is not looked at afterwards.
    int n = 0;
    int rc = write ? TlsTable()->write_nb(hdl, nullptr, 0, &n) : TlsTable()->read_nb(hdl, nullptr, 0, &n);
    // The completion is skipped only while SSSL_IO_HANDSHAKE is set and rc is 0 or
    // SSSLRC_EWOULDBLOCK: the handshake is then still under way and the caller has to come back. A
    // would-block without that bit, or any other nonzero rc, goes to VunISSLSessionStartFin, whose
    // result replaces rc.
    if ((hdl->io_state & SSSL_IO_HANDSHAKE) == 0 || (rc != 0 && rc != SSSLRC_EWOULDBLOCK))
        rc = VunISSLSessionStartFin(nullptr, hdl, rc);
    return rc;
}

// The non-blocking read or write after its own argument check (bad_args):
// the handle, a handshake step first in state 2, then the data (op) once
// established, the other states answering; then the outputs both calls
// share (more only for the read) and the exit line, whose text describe
// writes, given the handle only when the call got past its checks.
template <typename Op, typename Describe>
int NonBlocking(const VUN_UTF16* name, SSSL_HDL sssl_hdl, bool bad_args, unsigned flags, int timeout,
                bool write, unsigned* IOstate, unsigned char* more, Op op, Describe describe) {
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = nullptr;
    // Set only when every check has passed. It decides whether the outputs and the exit line may
    // use the I/O fields of the handle.
    bool ran = false;
    // The chain ends at the first refusal. VunISSLCheckedHdl is given rc to report its own reason,
    // so the branch for a null handle is empty, and the branches after it can use hdl.
    if (bad_args) {
        rc = SSSLERR_FUNC_ARGS;
    } else if ((hdl = VunISSLCheckedHdl(sssl_hdl, &rc)) == nullptr) {
    } else if (hdl->state == SSSL_STATE_READY || hdl->state == SSSL_STATE_NO_CRED) {
        rc = SSSLERR_SESSION_NOT_STARTED;
    } else if (hdl->state != SSSL_STATE_HANDSHAKE && hdl->state != SSSL_STATE_ESTABLISHED) {
        rc = SSSLERR_NO_CONTEXT_YET;
    } else if (hdl->block_mode != SSSL_BLOCKMODE_NB) {
        rc = SSSLERR_BLOCKMODE_MISMATCH;
    } else {
        ran = true;
        // read_nb and write_nb take neither flags nor timeout as arguments. The handle carries
        // them, so they must be stored before the first step.
        hdl->io_flags = flags;
        hdl->io_timeout = timeout;
        // Cleared before the step because HandshakeStep tests SSSL_IO_HANDSHAKE afterwards, and a
        // bit left by an earlier call could pass for an unfinished handshake.
        hdl->io_state = 0;
        rc = hdl->state == SSSL_STATE_HANDSHAKE ? HandshakeStep(hdl, write) : VUN_O_K;
        // The state is read again because the step may have changed it: a handshake that ends here
        // goes on to the data within the same call. If the step returns 0 and the session is not
        // yet established, op is skipped and the caller gets 0 with a count of 0.
        if (rc == 0 && hdl->state == SSSL_STATE_ESTABLISHED) {
            // Drops the status of the handshake step, so that IOstate tells about the data
            // transfer.
            hdl->io_state = 0;
            rc = op(hdl);
        }
    }
    // A refused call hands out nothing: what a blocking call left in the
    // handle is not this call's.
    if (ran && (hdl->state == SSSL_STATE_HANDSHAKE || hdl->state == SSSL_STATE_ESTABLISHED)) {
        *IOstate = hdl->io_state;
        if (more != nullptr) *more = hdl->more_data;
    }
    // Would-block is an everyday answer for a non-blocking caller, so below trace level 2 it
    // returns as quietly as success, without formatting any text. This path does not pass through
    // VunISSLCallExit, so last_rc is stored here.
    if (ct_level < 2 && (rc == 0 || rc == SSSLRC_EWOULDBLOCK) && hdl != nullptr) {
        hdl->last_rc = rc;
        return rc;
    }
    VUN_UTF16 text[128];
    // Refused calls come here too, so both describe callbacks must cope with a null handle.
    describe(text, 128, ran ? hdl : nullptr);
    return VunISSLCallExit(hdl, name, rc, text, true);
}

// The peer is the other side: a server looks at the client's chain, any other role at the
// server's. The chain stays with the handle, and element 0 is what VunSSLGetPeerInfo hands out as
// the peer's certificate. That call runs VunISSLGetPeerInfo first and uses the chain only when it
// returned 0.
SSSL_CERT_DATA* PeerChain(SSSL_HDL_DESC* hdl) {
    return hdl->role == SSSL_ROLE_SERVER ? hdl->client_chain : hdl->server_chain;
}

}  // namespace

// Clears the outputs, checks the arguments and leaves the session states to NonBlocking, which
// gets one lambda for the transfer and one for the trace text. Both lambdas share got, so the text
// shows the count the transfer reported even when it failed.
int VunSSLReadNB(SSSL_HDL sssl_hdl, void* buf, int buf_max, unsigned flags, int timeout,
                 unsigned char* bMoreData, unsigned* IOstate, int* readlen) {
    static constexpr const VUN_UTF16* kName = u"VunSSLReadNB";
    if (ct_level >= 3) {
        VunISSLLine(3,
                    u"->> %.64s(sssl_hdl=%p, buf=%p, buf_max=%d, flags=0x%04x, timeout=%d, &bMoreData=%p, "
                    u"&IOstate=%p, "
                    u"&readlen=%p)\n",
                    kName, sssl_hdl, buf, buf_max, flags, timeout, static_cast<void*>(bMoreData),
                    static_cast<void*>(IOstate), static_cast<void*>(readlen));
    }
    // The outputs are cleared before the argument check, so a refused call leaves zeros behind.
    // Each pointer is tested because a null one is only refused further down.
    if (bMoreData != nullptr) *bMoreData = 0;
    if (IOstate != nullptr) *IOstate = 0;
    if (readlen != nullptr) *readlen = 0;
    int got = 0;
    // A null buf is accepted when buf_max is 0, which lets a caller drive the handshake without
    // offering a buffer. The lowest timeout accepted is -1; -2 is refused.
    const bool bad_args = (buf == nullptr && buf_max > 0) || bMoreData == nullptr || IOstate == nullptr ||
                          readlen == nullptr || timeout < -1 || buf_max < 0;
    return NonBlocking(
        kName, sssl_hdl, bad_args, flags, timeout, false, IOstate, bMoreData,
        [&](SSSL_HDL_DESC* hdl) {
            // The count goes out whatever r is, unlike in the blocking calls, which hand it out
            // only on success.
            const int r = TlsTable()->read_nb(hdl, buf, buf_max, &got);
            *readlen = got;
            return r;
        },
        [&](VUN_UTF16* text, size_t size, const SSSL_HDL_DESC* hdl) {
            // A full buffer is marked: buf_max 100 with 100 bytes read gives "max=100, got=100
            // (max)". The test for got > 0 keeps a read of length 0 from being marked as full.
            snprintfU(text, size, u"fl=0x%02x, max=%d, got=%d%.16s, more=%c, io=%.16s", flags, buf_max, got,
                      got > 0 && got == buf_max ? u" (max)" : u"",
                      hdl != nullptr && hdl->more_data ? u'Y' : u'N',
                      VunISSLIoStatusDesc(hdl != nullptr ? hdl->io_state : 0));
        });
}

// Takes the same path as VunSSLReadNB with write set, so a handshake step goes through write_nb.
// There is no flag for more data, and NonBlocking gets null in its place.
int VunSSLWriteNB(SSSL_HDL sssl_hdl, const void* buf, int len, unsigned flags, int timeout, unsigned* IOstate,
                  int* written) {
    static constexpr const VUN_UTF16* kName = u"VunSSLWriteNB";
    if (ct_level >= 3) {
        VunISSLLine(
            3,
            u"->> %.64s(sssl_hdl=%p, buf=%p, len=%d, flags=0x%04x, timeout=%d, &IOstate=%p, &written=%p)\n",
            kName, sssl_hdl, buf, len, flags, timeout, static_cast<void*>(IOstate),
            static_cast<void*>(written));
    }
    if (IOstate != nullptr) *IOstate = 0;
    if (written != nullptr) *written = 0;
    int taken = 0;
    // A negative length counts as an empty write, where VunSSLReadNB refuses a negative buf_max.
    // This has to come before bad_args is worked out: with len -5 and a null buf the test then
    // sees length 0 and does not object to the buffer. The entry line above has already shown the
    // length as it was passed.
    if (len < 0) len = 0;
    const bool bad_args =
        (buf == nullptr && len > 0) || timeout < -1 || IOstate == nullptr || written == nullptr;
    return NonBlocking(
        kName, sssl_hdl, bad_args, flags, timeout, true, IOstate, nullptr,
        [&](SSSL_HDL_DESC* hdl) {
            const int r = TlsTable()->write_nb(hdl, buf, len, &taken);
            *written = taken;
            return r;
        },
        [&](VUN_UTF16* text, size_t size, const SSSL_HDL_DESC* hdl) {
            snprintfU(text, size, u"buf= %p, written= %d of %d%.16s io=%.16s", buf, taken, len,
                      taken > 0 && taken == len ? u" (all)" : u"",
                      VunISSLIoStatusDesc(hdl != nullptr ? hdl->io_state : 0));
        });
}

namespace {

// The blocking read and write: both wait without limit.
int Blocking(SSSL_HDL sssl_hdl, void* rbuf, const void* wbuf, int length, int timeout, int* count) {
    // A non-null wbuf is what makes the call a write. VunSSLRead passes null for wbuf, and
    // VunSSLWrite passes null for rbuf.
    const bool write = wbuf != nullptr;
    const VUN_UTF16* name = write ? u"VunSSLWrite" : u"VunSSLRead";
    if (ct_level >= 3) {
        VunISSLLine(3,
                    write ? u"->> %.64s(sssl_hdl=%p, buf=%p, len=%d, timeout=%d, &writelen=%p)\n"
                          : u"->> %.64s(sssl_hdl=%p, buf=%p, buf_max=%d, timeout=%d, &readlen=%p)\n",
                    name, sssl_hdl, write ? wbuf : rbuf, length, timeout, static_cast<void*>(count));
    }
    if (count != nullptr) *count = 0;
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = nullptr;
    int done = 0;
    // Stricter than the non-blocking pair: a null buffer or a length of 0 is refused here, as
    // there is no handshake that an empty call could drive.
    if ((write ? wbuf : rbuf) == nullptr || length <= 0 || timeout < -1 || count == nullptr) {
        rc = SSSLERR_FUNC_ARGS;
    } else if ((hdl = VunISSLCheckedHdl(sssl_hdl, &rc)) == nullptr) {
    } else if (hdl->state == SSSL_STATE_NO_CRED) {
        // A missing credential has its own answer here, while the non-blocking calls report it as
        // a session not started.
        rc = SSSLERR_MISSING_SESSION_CRED;
    } else if (hdl->state == SSSL_STATE_READY || hdl->state == SSSL_STATE_HANDSHAKE) {
        // A session still in its handshake is refused as well, because this function has no
        // handshake step of its own.
        rc = SSSLERR_SESSION_NOT_STARTED;
    } else if (hdl->state != SSSL_STATE_ESTABLISHED) {
        rc = SSSLERR_NO_CONTEXT_YET;
    } else if (hdl->block_mode == SSSL_BLOCKMODE_NB) {
        // The non-blocking calls refuse all other modes with the same code, so a handle is used
        // through one pair of calls or the other, as its block mode says.
        rc = SSSLERR_BLOCKMODE_MISMATCH;
    } else {
        // These calls take no flags, so any left in the handle are cleared. The handle gets -1 as
        // its timeout whatever value passed the range check.
        hdl->io_flags = 0;
        hdl->io_timeout = -1;
        hdl->io_state = 0;
        const KELMSSL_FUNCS* t = TlsTable();
        // SSSL_BLOCKMODE_OLD has its own pair of entries in the table. Any other mode that gets
        // this far uses the _nb entries, with the timeout of -1 stored above.
        if (hdl->block_mode == SSSL_BLOCKMODE_OLD) {
            rc = write ? t->write(hdl, wbuf, length, &done) : t->read(hdl, rbuf, length, &done);
        } else {
            rc = write ? t->write_nb(hdl, wbuf, length, &done) : t->read_nb(hdl, rbuf, length, &done);
        }
        // After a failure the caller's count stays 0, though the trace text below still shows what
        // done holds.
        if (rc == 0) *count = done;
    }
    VUN_UTF16 text[128];
    if (write) {
        snprintfU(text, 128, u"buf= %p, written= %lu of %lu%.16s", wbuf, static_cast<unsigned long>(done),
                  static_cast<unsigned long>(length), done > 0 && done == length ? u" (all)" : u"");
    } else {
        snprintfU(text, 128, u"buf= %p, max=%lu, received=%lu%.16s", rbuf, static_cast<unsigned long>(length),
                  static_cast<unsigned long>(done), done > 0 && done == length ? u" (max)" : u"");
    }
    return VunISSLCallExit(hdl, name, rc, text, true);
}

}  // namespace

int VunSSLRead(SSSL_HDL sssl_hdl, void* buf, int buf_max, int timeout, int* readlen) {
    return Blocking(sssl_hdl, buf, nullptr, buf_max, timeout, readlen);
}

int VunSSLWrite(SSSL_HDL sssl_hdl, const void* buf, int len, int timeout, int* writelen) {
    return Blocking(sssl_hdl, nullptr, buf, len, timeout, writelen);
}

int VunSSLReadPending(SSSL_HDL sssl_hdl, int* pendlen) {
    static constexpr const VUN_UTF16* kName = u"VunSSLReadPending";
    if (ct_level >= 3)
        VunISSLLine(3, u"->> %.64s(sssl_hdl=%p, &pendlen=%p)\n", kName, sssl_hdl,
                    static_cast<void*>(pendlen));
    // The count is the only output of this call, so a null pointer is an error here, while
    // VunSSLReadPendingNB accepts null for each of its outputs.
    if (pendlen == nullptr) return VunISSLCallExit(nullptr, kName, SSSLERR_FUNC_ARGS, nullptr);
    *pendlen = 0;
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = VunISSLCheckedHdl(sssl_hdl, &rc);
    if (hdl != nullptr) {
        if (hdl->state == SSSL_STATE_READY) {
            rc = SSSLERR_SESSION_NOT_STARTED;
        } else if (hdl->state == SSSL_STATE_HANDSHAKE) {
            rc = SSSLERR_NO_CONTEXT_YET;
        } else if (hdl->state == SSSL_STATE_ESTABLISHED) {
            *pendlen = hdl->pending_len;
        }
    }
    if (ct_level < 2 && rc == 0) return rc;
    return VunPSSLApiTrace(hdl, kName, rc, SSSL_ARG_INLINE, u"pendlen", nullptr,
                           static_cast<unsigned long>(*pendlen));
}

// Reports what earlier calls left in the handle: the pending length, the flag for more data and
// the I/O state. It makes no read of its own through the table, so the values are as old as the
// last call that set them. Each output is optional.
int VunSSLReadPendingNB(SSSL_HDL sssl_hdl, int* plen, unsigned char* more, unsigned* ios) {
    static constexpr const VUN_UTF16* kName = u"VunSSLReadPendingNB";
    if (ct_level >= 3) {
        VunISSLLine(3, u"->> %.64s(sssl_hdl=%p, &plen=%p, &more=%p, &ios=%p)\n", kName, sssl_hdl,
                    static_cast<void*>(plen), static_cast<void*>(more), static_cast<void*>(ios));
    }
    if (plen != nullptr) *plen = 0;
    if (more != nullptr) *more = 0;
    if (ios != nullptr) *ios = 0;
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = VunISSLCheckedHdl(sssl_hdl, &rc);
    if (hdl != nullptr) {
        if (hdl->state == SSSL_STATE_READY || hdl->state == SSSL_STATE_NO_CRED) {
            rc = SSSLERR_SESSION_NOT_STARTED;
        } else if (hdl->state == SSSL_STATE_HANDSHAKE) {
            rc = SSSLERR_NO_CONTEXT_YET;
        } else if (hdl->state == SSSL_STATE_ESTABLISHED) {
            if (plen != nullptr) *plen = hdl->pending_len;
            if (more != nullptr) *more = hdl->more_data;
            if (ios != nullptr) *ios = hdl->io_state;
        }
    }
    if (ct_level < 2 && rc == 0) return rc;
    VUN_UTF16 text[64];
    // The fields of the handle are read only when rc is 0; otherwise the line shows a length of 0,
    // N and the text for state 0.
    snprintfU(text, 64, u"pendlen=%d, more=%c, io=%.16s", hdl != nullptr && rc == 0 ? hdl->pending_len : 0,
              hdl != nullptr && rc == 0 && hdl->more_data ? u'Y' : u'N',
              VunISSLIoStatusDesc(hdl != nullptr && rc == 0 ? hdl->io_state : 0));
    return VunISSLCallExit(hdl, kName, rc, text);
}

int VunSSLIsSessionResumed(SSSL_HDL sssl_hdl, unsigned char* session_is_resumed) {
    static constexpr const VUN_UTF16* kName = u"VunSSLIsSessionResumed";
    if (ct_level >= 3) {
        VunISSLLine(3, u"->> %.64s(sssl_hdl=%p, &session_is_resumed=%p)\n", kName, sssl_hdl,
                    static_cast<void*>(session_is_resumed));
    }
    if (session_is_resumed != nullptr) *session_is_resumed = 0;
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = VunISSLCheckedHdl(sssl_hdl, &rc);
    // The order of the tests matters. NeedEstablished overwrites rc only when there is a handle,
    // so the reason given by VunISSLCheckedHdl survives. The output pointer is tested last, so a
    // caller that passes null still learns from rc whether the session is established.
    if (hdl != nullptr && (rc = NeedEstablished(hdl)) == 0 && session_is_resumed != nullptr)
        *session_is_resumed = hdl->session_resumed;
    if (ct_level < 2 && rc == 0) return rc;
    return VunPSSLApiTrace(hdl, kName, rc, SSSL_ARG_INLINE, u"is_resumed", nullptr,
                           static_cast<unsigned long>(hdl != nullptr && rc == 0 ? hdl->session_resumed : 0));
}

int VunSSLGetPeerInfo(SSSL_HDL sssl_hdl, const unsigned char** cert, int* cert_len,
                      const VUN_UTF16** subject_dn, const VUN_UTF16** issuer_dn,
                      const VUN_UTF16** csuite_name) {
    static constexpr const VUN_UTF16* kName = u"VunSSLGetPeerInfo";
    if (ct_level >= 3) {
        VunISSLLine(3,
                    u"->> %.64s(sssl_hdl=%p, &cert=%p, &cert_len=%p,\n\t &subject_dn=%p, &issuer_dn=%p, "
                    u"&csuite_name=%p)\n",
                    kName, sssl_hdl, static_cast<const void*>(cert), static_cast<void*>(cert_len),
                    static_cast<const void*>(subject_dn), static_cast<const void*>(issuer_dn),
                    static_cast<const void*>(csuite_name));
    }
    if (cert != nullptr) *cert = nullptr;
    if (cert_len != nullptr) *cert_len = 0;
    if (subject_dn != nullptr) *subject_dn = nullptr;
    if (issuer_dn != nullptr) *issuer_dn = nullptr;
    if (csuite_name != nullptr) *csuite_name = nullptr;
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = nullptr;
    // The certificate and its length are given together or left out together. The code below
    // relies on it: it tests cert alone and then writes through both pointers.
    if ((cert == nullptr) != (cert_len == nullptr)) {
        rc = SSSLERR_FUNC_ARGS;
    } else if ((hdl = VunISSLCheckedHdl(sssl_hdl, &rc)) != nullptr && (rc = NeedEstablished(hdl)) == 0 &&
               (rc = VunISSLGetPeerInfo(hdl, 0)) == 0) {
        // Reached only after VunISSLGetPeerInfo has returned 0, so the peer's fields are not read
        // before that call has run. A server hands out the client's names, any other role the
        // server's.
        const bool server = hdl->role == SSSL_ROLE_SERVER;
        if (cert != nullptr) {
            *cert = PeerChain(hdl)[0].data;
            *cert_len = PeerChain(hdl)[0].length;
        }
        if (subject_dn != nullptr) *subject_dn = server ? hdl->client_cert_subject : hdl->server_cert_subject;
        if (issuer_dn != nullptr) *issuer_dn = server ? hdl->client_cert_issuer : hdl->server_cert_issuer;
        if (csuite_name != nullptr) *csuite_name = hdl->cipher_name;
    }
    if (ct_level < 2 && rc == 0) return rc;
    VUN_UTF16 text[512] = {0};
    // Uses hdl without a null test, so VunISSLCheckedHdl must set a nonzero rc whenever it returns
    // null. On failure the text stays empty and the exit line is given null instead.
    if (rc == 0) {
        const bool server = hdl->role == SSSL_ROLE_SERVER;
        const VUN_UTF16* subject = server ? hdl->client_cert_subject : hdl->server_cert_subject;
        const VUN_UTF16* issuer = server ? hdl->client_cert_issuer : hdl->server_cert_issuer;
        const int length = PeerChain(hdl)[0].length;
        VUN_UTF16 size[24];
        snprintfU(size, 24, u"%d bytes", length);
        // The limits keep the line within the array: 128 for each name, 64 for the cipher, 23 for
        // the size and 37 for the fixed words make 380 at most. Null names print as empty text.
        snprintfU(text, 512, u"subject=\"%.128s\", issuer=\"%.128s\", cert=%s, cipher=%.64s",
                  subject != nullptr ? subject : u"", issuer != nullptr ? issuer : u"",
                  length > 0 ? size : u"<no cert>", hdl->cipher_name != nullptr ? hdl->cipher_name : u"");
    }
    return VunISSLCallExit(hdl, kName, rc, text[0] != 0 ? text : nullptr);
}

int VunSSLGetPeerInfo2(SSSL_HDL sssl_hdl, unsigned char omit_root, const SSSL_CERT_DATA** cert_array,
                       int* cert_array_size, const unsigned char** cipher_id, unsigned* cipher_id_len,
                       unsigned* cipher_key_size) {
    static constexpr const VUN_UTF16* kName = u"VunSSLGetPeerInfo2";
    if (ct_level >= 3) {
        VunISSLLine(3,
                    u"->> %.64s(sssl_hdl=%p, &cert_array=%p, &cert_array_size=%p,\n\t &cipher_id=%p, "
                    u"&cipher_id_len=%p, "
                    u"&cipher_key_size=%p)\n",
                    kName, sssl_hdl, static_cast<const void*>(cert_array),
                    static_cast<void*>(cert_array_size), static_cast<const void*>(cipher_id),
                    static_cast<void*>(cipher_id_len), static_cast<void*>(cipher_key_size));
    }
    if (cert_array != nullptr) *cert_array = nullptr;
    if (cert_array_size != nullptr) *cert_array_size = 0;
    if (cipher_id != nullptr) *cipher_id = nullptr;
    if (cipher_id_len != nullptr) *cipher_id_len = 0;
    if (cipher_key_size != nullptr) *cipher_key_size = 0;
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = nullptr;
    int count = 0;
    // Each pointer goes with its length, both or neither. cipher_key_size stands alone and may be
    // left out freely.
    if ((cert_array == nullptr) != (cert_array_size == nullptr) ||
        (cipher_id == nullptr) != (cipher_id_len == nullptr)) {
        rc = SSSLERR_FUNC_ARGS;
    } else if ((hdl = VunISSLCheckedHdl(sssl_hdl, &rc)) != nullptr && (rc = NeedEstablished(hdl)) == 0 &&
               (rc = VunISSLGetPeerInfo(hdl, 0)) == 0) {
        SSSL_CERT_DATA* chain = nullptr;
        unsigned char root = 0;
        rc = VunISSLGetPeerInfo2(hdl, &chain, &count, &root, 0);
        if (rc == 0) {
            // Lowering the count hides the last entry and leaves the array untouched. With root
            // set, a chain of 3 is handed out as 2, while a chain of 1 stays whole, so the caller
            // does not lose the only certificate there is.
            if (omit_root && root && count > 1) --count;
            if (cert_array != nullptr) {
                *cert_array = chain;
                *cert_array_size = count;
            }
            if (cipher_id != nullptr) {
                *cipher_id = hdl->cipher_id;
                *cipher_id_len = hdl->cipher_id_len;
            }
            if (cipher_key_size != nullptr) *cipher_key_size = hdl->cipher_key_size;
        }
    }
    if (ct_level < 2 && rc == 0) return rc;
    VUN_UTF16 text[256] = {0};
    if (rc == 0) {
        VUN_UTF16 cipher[32];
        // The id is printed by its length: the two bytes 0xc0 and 0x2f give "c02f", a longer id
        // shows its first three bytes, and one of fewer than two bytes counts as not available.
        if (hdl->cipher_id_len < 2) {
            snprintfU(cipher, 32, u"<Not available>");
        } else if (hdl->cipher_id_len > 2) {
            snprintfU(cipher, 32, u"%02x%02x%02x", hdl->cipher_id[0], hdl->cipher_id[1], hdl->cipher_id[2]);
        } else {
            snprintfU(cipher, 32, u"%02x%02x", hdl->cipher_id[0], hdl->cipher_id[1]);
        }
        // The count shown is the one after the root was left out, and it is filled in even when
        // the caller did not ask for the array.
        snprintfU(text, 256, u"#certs= %d, keysize= %d, cipher= %.128s", count,
                  static_cast<int>(hdl->cipher_key_size), cipher);
    }
    return VunISSLCallExit(hdl, kName, rc, text[0] != 0 ? text : nullptr);
}

// Each output can be left out independently, so unlike VunSSLGetPeerInfo and VunSSLGetPeerInfo2
// this call has no argument error of its own.
int VunSSLGetPeerInfo3(SSSL_HDL sssl_hdl, const VUN_UTF16** proto_vers, const VUN_UTF16** csuite_name,
                       unsigned* csuite_id, const VUN_UTF16** peer_subj_name, const VUN_UTF16** alpn_result,
                       const VUN_UTF16** tlsext_sni) {
    static constexpr const VUN_UTF16* kName = u"VunSSLGetPeerInfo3";
    if (ct_level >= 3) {
        VunISSLLine(3,
                    u"->> %.64s(sssl_hdl=%p, &proto_vers=%p, &csuite_name=%p,\n\t &csuite_id=%p, "
                    u"&peer_subj_name=%p,\n\t "
                    u"&alpn_result=%p, &tlsext_sni=%p)\n",
                    kName, sssl_hdl, static_cast<const void*>(proto_vers),
                    static_cast<const void*>(csuite_name), static_cast<void*>(csuite_id),
                    static_cast<const void*>(peer_subj_name), static_cast<const void*>(alpn_result),
                    static_cast<const void*>(tlsext_sni));
    }
    if (proto_vers != nullptr) *proto_vers = nullptr;
    if (csuite_name != nullptr) *csuite_name = nullptr;
    if (csuite_id != nullptr) *csuite_id = 0;
    if (peer_subj_name != nullptr) *peer_subj_name = nullptr;
    if (alpn_result != nullptr) *alpn_result = nullptr;
    if (tlsext_sni != nullptr) *tlsext_sni = nullptr;
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = VunISSLCheckedHdl(sssl_hdl, &rc);
    if (hdl != nullptr && (rc = NeedEstablished(hdl)) == 0 && (rc = VunISSLGetPeerInfo(hdl, 0)) == 0) {
        // ALPN result and SNI name come from the binding on first use.
        auto fetch = [&](int id, VUN_UTF16** field) {
            // A field already filled is kept, so a pointer handed out earlier is not replaced by a
            // later call.
            if (*field != nullptr) return;
            VUN_UTF16 buffer[259];
            // Goes in as the capacity of the buffer. A failed or empty answer leaves the field
            // null: the caller then gets null with rc still 0, and the next call asks again.
            int length = 259;
            if (TlsTable()->get_session_param(hdl, id, &length, buffer) == 0 && length > 0 && buffer[0] != 0)
                VunISSLCopyString(kName, buffer, nullptr, 0, field, nullptr);
        };
        // Only names the caller wants are fetched, so leaving out an output saves the call into
        // the binding.
        if (alpn_result != nullptr) fetch(SSSL_SPARAM_TLSEXT_ALPN_RESULT, &hdl->alpn_result);
        if (tlsext_sni != nullptr) fetch(SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, &hdl->sni_hostname);
        const VUN_UTF16* subject =
            hdl->role == SSSL_ROLE_SERVER ? hdl->client_cert_subject : hdl->server_cert_subject;
        // With a version of 0 the output keeps the null set above.
        if (proto_vers != nullptr && hdl->protocol_version != 0)
            *proto_vers = VunISSLProtoVersString(hdl->protocol_version);
        if (csuite_name != nullptr) *csuite_name = hdl->cipher_name;
        if (csuite_id != nullptr) *csuite_id = hdl->cipher_suite_id;
        if (peer_subj_name != nullptr) *peer_subj_name = subject;
        if (alpn_result != nullptr) *alpn_result = hdl->alpn_result;
        if (tlsext_sni != nullptr) *tlsext_sni = hdl->sni_hostname;
    }
    if (ct_level < 2 && rc == 0) return rc;
    VUN_UTF16 text[384] = {0};
    if (rc == 0) {
        const VUN_UTF16* subject =
            hdl->role == SSSL_ROLE_SERVER ? hdl->client_cert_subject : hdl->server_cert_subject;
        size_t used = 0;
        auto add = [&](const VUN_UTF16* format, auto... args) {
            // Stops once only the terminator's place is left. The clamp below keeps used inside
            // the array when a piece is cut: with 20 units free and a piece of 30, used moves on
            // by 19 to 383, and later pieces are dropped here.
            if (used + 1 >= 384) return;
            const int n = snprintfU(text + used, 384 - used, format, args...);
            if (n > 0) used += static_cast<size_t>(n) < 384 - used ? static_cast<size_t>(n) : 384 - used - 1;
        };
        if (proto_vers != nullptr && hdl->protocol_version != 0)
            add(u"pv=%.10s:", VunISSLProtoVersString(hdl->protocol_version));
        if (csuite_name != nullptr && hdl->cipher_name != nullptr) add(u"cs=%.48s:", hdl->cipher_name);
        // The id is split into its high and low byte: 0x1301 prints as {0x13,0x01}.
        if (csuite_id != nullptr)
            add(u"cs_id={0x%02x,0x%02x}:", (hdl->cipher_suite_id >> 8) & 0xff, hdl->cipher_suite_id & 0xff);
        if (alpn_result != nullptr) add(u"alpn=%.20s:", hdl->alpn_result != nullptr ? hdl->alpn_result : u"");
        if (tlsext_sni != nullptr) add(u"sni=%.20s:", hdl->sni_hostname != nullptr ? hdl->sni_hostname : u"");
        // A long subject may be cut here. With everything asked for, the pieces before it take up
        // to 135 units and this one up to 262, more than the 383 the array can hold beside its
        // terminator.
        if (subject != nullptr) {
            add(u"peer=<%.255s>", subject);
        } else {
            add(u"<no_peer_cert>");
        }
    }
    return VunISSLCallExit(hdl, kName, rc, text[0] != 0 ? text : nullptr);
}
