// The binding's session I/O: the handshake (blocking in mode OLD, step by
// step in modes NB and NEW), application data both ways, the count of
// decrypted bytes waiting, and bytes the caller already took from the socket.
#include <cstring>

#include "tls/tls_binding.h"
#include "tls/tls_diagnostics.h"
#include "tls/tls_session.h"
#include "tls/tls_socket_io.h"

namespace {

// Largest piece WriteNB hands to one SSL_write, equal to the plaintext limit of one TLS record. A
// 40000-byte write goes out as 16384, 16384 and 7232.
constexpr int kChunk = 16384;
constexpr int kStartBuffer = 3500;

// Decides on SNI in the blocking start alone. KelmSSL_SessionStartNB instead treats every role
// other than server as a client.
bool IsClientSessionIo(const SSSL_HDL_DESC* hdl) {
    return hdl->role == SSSL_ROLE_CLIENT || hdl->role == SSSL_ROLE_ANONYMOUS_CLIENT;
}

// Counts the handshake as running until its last output is flushed, so ReadNB still sends that
// output with the caller's timeout even after handshake_in_progress has dropped to 0.
bool Handshaking(const KELMSSL_SESSION* record) {
    return record->handshake_in_progress != 0 || record->flush_handshake_output != 0;
}

// The first byte of the unsent output: the type of its first record.
int UnsentType(const KELMSSL_SESSION* record) {
    // The cast keeps a byte of 0x80 or above from turning negative and being confused with -1,
    // which means nothing is unsent. data[0] is read only after the count has shown there is a
    // byte.
    return kelmssl_unsent(record) > 0 ? static_cast<unsigned char>(record->write_mem->data[0]) : -1;
}

}  // namespace

// Runs the handshake in one blocking call. Success and failure both go through the
// *_handshake_final functions, which turn the library result r into the return code, so r is not
// tested here.
int KelmSSL_SessionStart(SSSL_HDL_DESC* hdl) {
    hdl->session_resumed = 0;
    if (const int rc = kelmssl_socket_prepare(hdl); rc != 0) return rc;
    // SNI is set up before kelmssl_SSL_prepare, the same order as in the non-blocking start. Its
    // outcome is not checked, so it cannot stop the handshake from here.
    if (IsClientSessionIo(hdl) && sssl_csni_enabled) kelmssl_automagic_clientSNI(hdl);
    if (const int rc = kelmssl_SSL_prepare(hdl); rc != 0) return rc;
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    if (hdl->role == SSSL_ROLE_SERVER) {
        const int r = lib->SSL_accept(record->ssl);
        return kelmssl_server_handshake_final(u"KelmSSL_SessionStart", u"SSL_accept", SSSLERR_SSL_ACCEPT, hdl,
                                              r);
    }
    const int r = lib->SSL_connect(record->ssl);
    return kelmssl_client_handshake_final(u"KelmSSL_SessionStart", u"SSL_connect", SSSLERR_SSL_CONNECT, hdl,
                                          r);
}

// Takes the first handshake step and returns. The server waits for the client's opening message
// and so begins with ReadNB; a client produces its message with SSL_connect and sends it through
// WriteNB. Later ReadNB and WriteNB calls carry the handshake on.
int KelmSSL_SessionStartNB(SSSL_HDL_DESC* hdl) {
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    hdl->io_state = 0;
    hdl->state = SSSL_STATE_HANDSHAKE;
    int rc = kelmssl_socket_prepare(hdl);
    if (rc == 0) rc = kelmssl_realloc_rdbuf(kStartBuffer, &record->read_buffer, false);
    if (rc == 0 && hdl->role == SSSL_ROLE_SERVER) {
        // Bytes stored earlier by KelmSSL_PrefillReadBuffer are still unread in the buffer; they
        // are only traced here.
        const int held = record->read_buffer.filled - record->read_buffer.consumed;
        if (held > 0) {
            VunISSLLineA7(2, "  SSL:  Recv(sock=%4d)     (Pre-fill)    (in=%d)\n", hdl->si_sock_ref->socketNo,
                          held);
        }
        int got = 0;
        unsigned char scratch[1];
        // A length of 0 asks for no application data. ReadNB still reads because
        // handshake_in_progress alone is enough to enter its read step; scratch merely supplies a
        // valid pointer.
        rc = KelmSSL_ReadNB(hdl, scratch, 0, &got);
    } else if (rc == 0) {
        if (sssl_csni_enabled) kelmssl_automagic_clientSNI(hdl);
        rc = kelmssl_SSL_prepare(hdl);
        if (rc == 0) {
            const KELMSSL_LIB_FUNCS* lib = TlsLib();
            const int r = lib->SSL_connect(record->ssl);
            int io = VC_IO_UNKNOWN;
            if (r <= 0) lib->SSL_check_last_io(record->ssl, r, &io);
            // A result of -1 with VC_IO_WANT_READ is the normal outcome: the client's first
            // message is ready and the reply is still to come. Any other result of 0 or below is a
            // real failure.
            if (r > 0 || (r == -1 && io == VC_IO_WANT_READ)) {
                int written = 0;
                unsigned char scratch[1];
                // The zero-length write flushes the message SSL_connect produced and, if the
                // handshake is still running, also tries to read the reply.
                rc = KelmSSL_WriteNB(hdl, scratch, 0, &written);
                if (rc == SSSLRC_CONN_CLOSED) {
                    // Called for its side effects: the result is dropped, so the caller still gets
                    // SSSLRC_CONN_CLOSED and the state becomes failed below.
                    kelmssl_client_handshake_final(u"KelmSSL_SessionStartNB", u"SSL_write", SSSLERR_SSL_WRITE,
                                                   hdl, 1);
                }
            } else {
                kelmssl_ErrTrace(u"KelmSSL_SessionStartNB", u"SSL_connect", record, record->ssl, r);
                kelmssl_showstate(record);
                rc = SSSLERR_SSL_CONNECT;
            }
        }
    }
    // SSSLRC_EWOULDBLOCK means the handshake is waiting for the network, so it must not mark the
    // session as failed.
    if (rc != 0 && rc != SSSLRC_EWOULDBLOCK) hdl->state = SSSL_STATE_FAILED;
    return rc;
}

int KelmSSL_Read(SSSL_HDL_DESC* hdl, void* buffer, int max, int* got) {
    *got = 0;
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    lib->aux_free_error();
    // The blocking calls serve mode OLD alone; the other modes keep their network bytes in the
    // record's buffers and must use the NB calls.
    if (hdl->block_mode != SSSL_BLOCKMODE_OLD) return SSSLERR_BLOCKMODE_MISMATCH;
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    const int r = lib->SSL_read(record->ssl, buffer, max);
    if (r <= 0) {
        hdl->pending_len = 0;
        return kelmssl_read_error(u"KelmSSL_Read", hdl, r);
    }
    *got = r;
    hdl->pending_len = 0;
    // Only a read that filled the buffer is followed by a query for leftovers. If max is 100 and
    // 150 decrypted bytes remain, pending_len becomes 150; after a shorter read it stays 0.
    if (r == max) {
        int pending = 0;
        if (lib->SSL_pending(record->ssl, &pending) != 0) hdl->pending_len = pending;
    }
    record->bytes_read += static_cast<uint32_t>(r);
    // A read can also process handshake messages from the peer, so clients check for a renewed
    // session after each successful one.
    if (hdl->role != SSSL_ROLE_SERVER) kelmssl_cli_cache_update_on_renego(hdl);
    return VUN_O_K;
}

// All or nothing for the caller: written is either the full length or 0, whatever the error.
int KelmSSL_Write(SSSL_HDL_DESC* hdl, const void* buffer, int length, int* written) {
    *written = 0;
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    lib->aux_free_error();
    if (hdl->block_mode != SSSL_BLOCKMODE_OLD) return SSSLERR_BLOCKMODE_MISMATCH;
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    const int r = lib->SSL_write(record->ssl, buffer, length);
    if (r == length) {
        *written = length;
        record->bytes_written += static_cast<uint32_t>(r);
        return VUN_O_K;
    }
    if (r > 0) {
        VunISSLErrLineA7("SSL_write() wrote less than requested ?!\n");
        lib->aux_free_error();
        return SSSLERR_SSL_WRITE;
    }
    // Failures are sorted step by step: a missing close notify, then an I/O reason that means the
    // peer is gone, then the socket's own status. Only what none of these explains is traced and
    // returned as SSSLERR_SSL_WRITE.
    if (lib->th_last_error() == VC_ERR_EOF_WITHOUT_CLOSE_NOTIFY) {
        VunISSLLineA7(2, "  no SSL close notify alert messages have been exchanged\n");
        lib->aux_free_error();
        return SSSLRC_CONN_CLOSED;
    }
    int io = VC_IO_UNKNOWN;
    lib->SSL_check_last_io(record->ssl, r, &io);
    if (io == VC_IO_NONE || io == VC_IO_CONNECTION_LOST || io == VC_IO_CLOSE_NOTIFY) {
        VunISSLLineA7(3, "  peer has closed connection\n");
        lib->aux_free_error();
        return SSSLRC_CONN_CLOSED;
    }
    if (const int status = kelmssl_socket_status(hdl, true); status != 0) {
        lib->aux_free_error();
        return status;
    }
    kelmssl_ErrTrace_detail(hdl, u"SSL_write");
    kelmssl_ErrTrace(u"KelmSSL_Write", u"SSL_write", record, record->ssl, r);
    return SSSLERR_SSL_WRITE;
}

// Reports success even before the SSL object exists, with a count of 0. Encrypted bytes still in
// read_buffer are not included.
int KelmSSL_ReadPending(SSSL_HDL_DESC* hdl, int* count) {
    *count = 0;
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    int n = 0;
    if (record != nullptr && record->ssl != nullptr && TlsLib()->SSL_pending(record->ssl, &n) == 1)
        *count = n;
    return VUN_O_K;
}

// Flushes old output, reads, then describes in io_state and more_data what the caller should do
// next. These two are rebuilt on every call, so they are valid only until the next one.
int KelmSSL_ReadNB(SSSL_HDL_DESC* hdl, void* buffer, int max, int* got) {
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    KELMSSL_READ_BUFFER* rb = &record->read_buffer;
    *got = 0;
    hdl->io_state = 0;
    hdl->more_data = 0;
    auto* cursor = static_cast<unsigned char*>(buffer);
    int room = max;
    int timeout = hdl->io_timeout;
    TlsLib()->aux_free_error();

    int rc = VUN_O_K;
    int delivered = 0;
    bool stopped = false;
    bool read_closed = false;  // only a read's close leaves a record that cannot complete
    if (kelmssl_unsent(record) > 0) {
        // Handshake output has to leave before reading, as the peer may be waiting for it; if some
        // remains, the read is skipped. Application output is merely tried without waiting, and a
        // full socket does not hold up the read. SSSL_NBF_NO_FLUSH leaves it alone.
        if (Handshaking(record)) {
            rc = kelmssl_write_pending(hdl, record, &timeout);
            stopped = rc != 0 || kelmssl_unsent(record) > 0;
        } else if ((hdl->io_flags & SSSL_NBF_NO_FLUSH) == 0) {
            int no_wait = 0;
            rc = kelmssl_write_pending(hdl, record, &no_wait);
            if (rc == SSSLRC_EWOULDBLOCK) rc = VUN_O_K;
            stopped = rc != 0;
        }
    }
    if (!stopped &&
        (record->handshake_in_progress || room > 0 || (hdl->io_flags & SSSL_NBF_READ_EMPTY) != 0)) {
        int n = 0;
        rc = kelmssl_read(hdl, rb, cursor, room, &timeout, &n);
        cursor += n;
        room -= n;
        delivered += n;
        // More complete records wait: take them without waiting.
        while ((hdl->io_flags & SSSL_NBF_READ_ALL) != 0 && rc == 0 && room > 0 && rb->content_type == 23 &&
               n > 0) {
            // The caller's timeout applies to the first read only. The loop ends when the buffer
            // is full, a read yields nothing or fails, or the last record was not application data
            // (type 23).
            int no_wait = 0;
            rc = kelmssl_read(hdl, rb, cursor, room, &no_wait, &n);
            cursor += n;
            room -= n;
            delivered += n;
        }
        read_closed = rc == SSSLRC_CONN_CLOSED;
    }

    const int unsent_type = UnsentType(record);
    if (unsent_type >= 0) {
        hdl->io_state |= SSSL_IO_NEED_WRITE;
        // Types 22 and 20 are handshake and change cipher spec. An unsent alert or application
        // record sets SSSL_IO_NEED_WRITE without the handshake flag.
        if (unsent_type == 22 || unsent_type == 20) hdl->io_state |= SSSL_IO_HANDSHAKE;
    }
    if (record->handshake_in_progress) {
        hdl->io_state |= SSSL_IO_HANDSHAKE;
        // While own output is unsent, the caller is told to write first; waiting for the peer
        // makes sense only once that is gone.
        if (unsent_type < 0) hdl->io_state |= SSSL_IO_NEED_READ;
    } else {
        const int held = rb->filled - rb->consumed;
        // A complete record is already in memory, so the socket may never signal for it and the
        // caller must read again. With record_length 1200, 1500 held bytes set more_data, while
        // 700 lead to SSSL_IO_NEED_READ.
        if (hdl->pending_len > 0 || (rb->record_length > 0 && rb->record_length <= held)) {
            hdl->more_data = 1;
        } else if (held > 0) {
            if (read_closed) {
                if (rb->record_length == 0) {
                    VunISSLLineA7(2, "  Incomplete TLS record header (%d bytes) on conn close!\n", held);
                } else {
                    VunISSLLineA7(2, "  Incomplete TLS record (%d of %d bytes) on conn close!\n", held,
                                  rb->record_length);
                }
            } else {
                hdl->io_state |= SSSL_IO_NEED_READ;
            }
        }
    }
    *got = delivered;
    if (delivered > 0) {
        record->bytes_read += static_cast<uint32_t>(delivered);
        // Delivered data takes precedence: 5000 bytes followed by a would-block or a close are
        // returned as success. Other errors keep their code, although got is still set.
        if (rc == SSSLRC_EWOULDBLOCK || rc == SSSLRC_CONN_CLOSED) rc = VUN_O_K;
    }
    return rc;
}

// Finishes earlier output, then a running handshake, and only then encrypts new data. A non-null
// step names the stage that held things up, and in that case nothing from buffer is taken.
int KelmSSL_WriteNB(SSSL_HDL_DESC* hdl, const void* buffer, int length, int* written) {
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    *written = 0;
    hdl->io_state = 0;
    const auto* cursor = static_cast<const unsigned char*>(buffer);
    int timeout = hdl->io_timeout;
    lib->aux_free_error();

    int rc = VUN_O_K;
    const VUN_UTF16* step = nullptr;
    if (kelmssl_unsent(record) > 0) {
        // Records must reach the peer in the order they were encrypted, so leftovers go before
        // anything new.
        rc = kelmssl_write_pending(hdl, record, &timeout);
        if (rc != 0 || kelmssl_unsent(record) > 0) step = u"SSL::SiSend";
    }
    if (step == nullptr && record->handshake_in_progress) {
        int got = 0;
        // With no room for data, this read serves to advance the handshake. If it produced output
        // that must be flushed, the write stops here and io_state reports it.
        rc = kelmssl_read(hdl, &record->read_buffer, nullptr, 0, &timeout, &got);
        if (rc != 0 || record->flush_handshake_output) step = u"SSL::SiRecv";
    }
    // Diagnostics for clients only; rc is left as it is. A close during the handshake is also kept
    // in last_rc.
    if (step != nullptr && rc == SSSLRC_CONN_CLOSED && hdl->role != SSSL_ROLE_SERVER) {
        if (hdl->state == SSSL_STATE_ESTABLISHED) {
            kelmssl_showstate(record);
        } else if (hdl->state == SSSL_STATE_HANDSHAKE) {
            hdl->last_rc = SSSLRC_CONN_CLOSED;
            kelmssl_ErrTraceSslProps(u"KelmSSL_WriteNB", step, u"SSSLRC_CONN_CLOSED", VC_IO_CONNECTION_LOST,
                                     hdl, record);
            kelmssl_ErrTrace_detail(hdl, step);
        }
    }

    int taken = 0;
    if (step == nullptr) {
        while (taken < length) {
            const int chunk = length - taken < kChunk ? length - taken : kChunk;
            const int r = lib->SSL_write(record->ssl, cursor + taken, chunk);
            if (ct_level >= 3) {
                // Lengths only: no payload byte ever reaches the trace.
                if (r > 0) {
                    VunISSLLineA7(3, "  SSL:SSL_write(len=%u) net=%u  (out=%u of %u, prev=%lu)\n",
                                  static_cast<unsigned>(chunk), static_cast<unsigned>(kelmssl_unsent(record)),
                                  static_cast<unsigned>(taken + r), static_cast<unsigned>(length),
                                  static_cast<unsigned long>(record->bytes_written));
                } else {
                    VunISSLLineA7(3, "  SSL:SSL_write(len=%u)==%d\n", static_cast<unsigned>(chunk), r);
                }
            }
            if (r < 0) {
                kelmssl_ErrTrace_detail(hdl, u"SSL_write");
                kelmssl_ErrTrace(u"KelmSSL_WriteNB", u"SSL_write", record, record->ssl, r);
                rc = SSSLERR_SSL_WRITE;
                break;
            }
            if (r == 0) {
                VunISSLLineA7(1, "%.64s(): strange -- SSL_write()==0 ?\n", "KelmSSL_WriteNB");
                rc = VUN_O_K;
                break;
            }
            // Bytes count as written once SSL_write has encrypted them, even if the network has
            // not taken them. If the second chunk of 40000 bytes blocks, written is 32768 with
            // success and SSSL_IO_NEED_WRITE; the caller must continue from there and not resend.
            taken += r;
            record->bytes_written += static_cast<uint32_t>(r);
            // Sending is a separate step after SSL_write, so an accepted chunk must have left
            // encrypted output behind; none is treated as an error.
            if (kelmssl_unsent(record) == 0) {
                VunISSLLineA7(1, "%.64s(): strange -- SSL_write()>0, but no network write data ?\n",
                              "KelmSSL_WriteNB");
                rc = SSSLERR_SSL_WRITE;
                break;
            }
            int no_wait = 0;
            rc = kelmssl_write_pending(
                hdl, record, (hdl->io_flags & SSSL_NBF_WRITE_NOWAIT) != 0 && taken > 0 ? &no_wait : &timeout);
            if (rc != 0) break;
        }
    }

    const int unsent_type = UnsentType(record);
    if (unsent_type >= 0) {
        hdl->io_state |= SSSL_IO_NEED_WRITE;
        if (unsent_type != 23) hdl->io_state |= SSSL_IO_HANDSHAKE;
    }
    if (record->handshake_in_progress) {
        hdl->io_state |= SSSL_IO_HANDSHAKE;
        if (unsent_type < 0) hdl->io_state |= SSSL_IO_NEED_READ;
    }
    *written = taken;
    if (rc == SSSLRC_EWOULDBLOCK && taken > 0) rc = VUN_O_K;
    return rc;
}

// Must run before the handshake starts. It appends bytes the caller already took from the socket,
// so that the first handshake read finds them; data that does not fit is refused whole, never cut.
int KelmSSL_PrefillReadBuffer(SSSL_HDL_DESC* hdl, const void* data, int length, int* taken) {
    static constexpr const char* kName = "KelmSSL_PrefillReadBuffer";
    *taken = 0;
    if (hdl->state != SSSL_STATE_READY && hdl->state != SSSL_STATE_NO_CRED)
        return SSSLERR_SESSION_ALREADY_STARTED;
    KELMSSL_READ_BUFFER* rb = &static_cast<KELMSSL_SESSION*>(hdl->binding_session)->read_buffer;
    const int held = rb->filled - rb->consumed;
    if (length < 0 || length >= KELMSSL_MAX_PREFILL) {
        VunISSLErrLineA7("%.64s(): unacceptable data_len value (%d) (0<=x<=%d)\n", kName, length,
                         KELMSSL_MAX_PREFILL);
        return SSSLERR_BAD_PARAM_VALUE;
    }
    if (held + length > KELMSSL_MAX_PREFILL) {
        VunISSLErrLineA7("%.64s(): data_len value (%d) exceeds preread buffer (len=%d, max=%d)\n", kName,
                         length, held, KELMSSL_MAX_PREFILL);
        return SSSLERR_BAD_PARAM_VALUE;
    }
    // KelmSSL_Read goes straight to SSL_read and never looks at read_buffer, so a session with
    // prefilled bytes has to leave mode OLD. This happens even for a length of 0.
    if (hdl->block_mode == SSSL_BLOCKMODE_OLD) hdl->block_mode = SSSL_BLOCKMODE_NEW;
    hdl->prefilled = 1;
    if (length == 0) return VUN_O_K;
    // The size asked for is what remains after the consumed bytes are dropped. With filled 300,
    // consumed 100 and length 50, it is 250: 200 unread bytes move to the front and the new 50
    // follow.
    if (const int rc = kelmssl_realloc_rdbuf(held + length, rb, true); rc != 0) return rc;
    if (rb->consumed > 0) {
        // Source and target can overlap, hence memmove.
        std::memmove(rb->data, rb->data + rb->consumed, static_cast<size_t>(held));
        rb->consumed = 0;
        rb->filled = held;
    }
    std::memcpy(rb->data + rb->filled, data, static_cast<size_t>(length));
    rb->filled += length;
    *taken = length;
    return VUN_O_K;
}
