// The layer's own reading of TLS records (block modes NB and NEW): records
// come from the socket into the session's buffer, every header is checked,
// complete handshake records are merged into one flight, and each is lent to
// the library through the read memory BIO. A server inspects its first
// record (SSLv2-format hellos, clear-text requests, the ClientHello's server
// name) before its library connection exists, so that a credential can be
// chosen by name.
#include <cstdlib>
#include <cstring>

#include "runtime/u16printf.h"
#include "tls/tls_binding.h"
#include "tls/tls_credentials.h"
#include "tls/tls_diagnostics.h"
#include "tls/tls_names.h"
#include "tls/tls_session.h"
#include "tls/tls_socket_io.h"

namespace {

// Moves TLS records from the socket through the session's buffer into the library and hands
// plaintext back. kelmssl_read drives it all: it decodes a header, reads until that record is
// complete, lends the bytes to SSL_read, and then follows the handshake state. The buffer keeps
// its position between calls, so a call that ends early is resumed by the next one. On a server
// the first record goes through the ClientHello inspection and credential choice, which must
// precede kelmssl_SSL_prepare.
constexpr int kOversized = 18432;

// Grows in coarse steps so that slightly larger records do not each cause a new allocation: 3585
// gives 8128. The result is always larger than the request.
int Grown(int size) {
    if (size <= 3584) return 4064;
    if (size <= 7680) return 8128;
    if (size <= 11776) return 12224;
    if (size <= 15872) return 16320;
    if (size <= 18464) return 20400;
    return size + 32;
}

// 16 stays 16, 17 becomes 32.
int RoundUp16(int n) { return (n + 15) / 16 * 16; }

// A lone ChangeCipherSpec record is 5 header bytes and 1 byte of content, so a length of 7 or more
// means that further records were merged behind it.
const char* KindOf(int type, int length) {
    switch (type) {
        case 20:
            return length < 7 ? "ccs" : "css+fin";
        case 21:
            return "alert";
        case 22:
            return "hs";
        case 23:
            return "data";
        default:
            return "-?-";
    }
}

// Leaves a trace line and nothing else; a hello that cannot be read here is not an error for the
// caller.
void ParseFailed(bool extensions) {
    if (extensions) {
        VunISSLLineA7(2, "%.32s(): parsing TLS extensions failed\n", "kelmssl_check_TLSext_SNI");
    } else {
        VunISSLLineA7(2, "%.32s(): parsing ClientHello failed\n", "kelmssl_check_TLSext_SNI");
    }
}

}  // namespace

// Ensures a capacity of at least size. Growing also moves the unread bytes to the front, so
// pointers into the old area are invalid afterwards.
int kelmssl_realloc_rdbuf(int size, KELMSSL_READ_BUFFER* rb, bool prefill) {
    // Nothing moves in this case, and consumed may still be above 0.
    if (size <= rb->capacity) return VUN_O_K;
    if (prefill && size >= KELMSSL_MAX_PREFILL) {
        VunISSLErrLineA7("REJECTING excessively large Prefill data_len (req=%d, max=%d)!\n", size,
                         KELMSSL_MAX_PREFILL);
        return SSSLERR_BAD_PARAM_VALUE;
    }
    if (!prefill && size > KELMSSL_MAX_RECORD) {
        VunISSLErrLineA7("REJECTING excessively large TLS record size (req=%d, max=%d)!\n", size,
                         KELMSSL_MAX_RECORD);
        return SSSLERR_TLS_RECORD_TOO_LARGE;
    }
    if (size > KELMSSL_MAX_RECORD)
        VunISSLLineA7(3, "  Warning: huge Prefill data len (req=%d, max=%d)!\n", size, KELMSSL_MAX_PREFILL);
    const int capacity = Grown(size);
    auto* area = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(capacity)));
    // The old buffer is released after this point, so a failed allocation loses no data.
    if (area == nullptr) return SSSLERR_OUT_OF_MEMORY;
    const int available = rb->filled - rb->consumed;
    if (available > 0) std::memcpy(area, rb->data + rb->consumed, static_cast<size_t>(available));
    std::free(rb->data);
    rb->data = area;
    rb->capacity = capacity;
    rb->consumed = 0;
    rb->filled = available > 0 ? available : 0;
    return VUN_O_K;
}

// Needs at least five readable bytes at b. On success the length includes the 5 header bytes; on
// failure length and type are both 0.
int kelmssl_decode_tlsrec(SSSL_HDL_DESC* hdl, const unsigned char* b, int available, int* record_length,
                          unsigned char* record_type) {
    *record_length = 0;
    *record_type = 0;
    const bool server = hdl->role == SSSL_ROLE_SERVER;
    if (!(b[0] >= 20 && b[0] <= 23 && b[1] == 3 && b[2] <= 31)) {
        // An alert header with version 0.0 and length 2. A client accepts it as a record of 7
        // bytes, so that the alert reaches the library; a server refuses it like other foreign
        // data.
        const bool alert_response = b[0] == 21 && b[1] == 0 && b[2] == 0 && b[3] == 0 && b[4] == 2;
        const int count = available < 16 ? (available < 5 ? 5 : available) : 16;
        char text[17];
        // Each byte takes three characters, a blank and two digits, and the terminator comes once.
        char hex[16 * 3 + 1];
        for (int i = 0; i < count; ++i) {
            text[i] = b[i] >= 32 && b[i] <= 126 ? static_cast<char>(b[i]) : '.';
            std::snprintf(hex + 3 * i, 4, " %02x", b[i]);
        }
        text[count] = 0;
        char line[300];
        std::snprintf(
            line, sizeof line, "%.64s %.20s [\"%.*s\"%.*s]",
            alert_response ? "Invalid TLS record with TLS alert response from" : "Peer is no SSL/TLS",
            server ? "Client" : "Server", count, text, count * 3, hex);
        VunISSLLineA7(1, "*** WARNING =>  %.256s\n", line);
        if (server) {
            // "GET " needs four bytes, which are there; "POST " is compared only when five bytes
            // are known to have arrived.
            if (std::memcmp(b, "GET ", 4) == 0 || (available >= 5 && std::memcmp(b, "POST ", 5) == 0))
                return SSSLRC_HTTP_REQUEST;
            if (std::memcmp(b, "CONNE", 5) == 0) return SSSLRC_HTTPS_PROXY_REQUEST;
            return SSSLRC_NO_SSL_REQUEST;
        }
        if (!alert_response) return SSSLRC_NO_SSL_RESPONSE;
    }
    const int length = b[3] << 8 | b[4];
    // Payloads above this mark are reported, but refused only beyond KELMSSL_MAX_RECORD_DATA.
    if (length > kOversized) {
        char text[80];
        std::snprintf(text, sizeof text, "  SSL:read() oversized TLS record (len=%d)", length + 5);
        if (length > KELMSSL_MAX_RECORD_DATA) {
            VunISSLErrLineA7("%s\n", text);
            return SSSLERR_TLS_RECORD_TOO_LARGE;
        }
        VunISSLLineA7(2, "  %128s\n", text);
    }
    *record_length = length + 5;
    *record_type = b[0];
    return VUN_O_K;
}

// Returns 0 for a valid hello, 1 when more bytes are needed to judge, and an error code otherwise.
// The caller has already seen the high bit in the first byte and a 1 in the third.
int kelmssl_check_sslv2_hello(SSSL_HDL_DESC* hdl, const unsigned char* b, int available, int* record_length) {
    *record_length = 0;
    if (b[3] == 2 && b[4] == 0) {
        VunISSLErrLineA7("%s(): Client offers only SSL 2.0 -- which we do not support\n", "kelmssl_read");
        return SSSLRC_NO_SSL_REQUEST;
    }
    // The three length fields end at byte 10, so 11 bytes are needed to read them.
    if (available < 11) return 1;
    const int suites = b[5] << 8 | b[6];
    const int session_id = b[7] << 8 | b[8];
    const int challenge = b[9] << 8 | b[10];
    // Implausible fields mean this is no SSLv2 hello. The record decoder then describes and
    // classifies the bytes for the trace and the return code.
    if (!(b[3] == 3 && b[4] <= 31 && (session_id == 0 || session_id == 16) && challenge >= 1 &&
          challenge <= 255)) {
        unsigned char type = 0;
        return kelmssl_decode_tlsrec(hdl, b, available, record_length, &type);
    }
    const int length = (b[0] & 0x7f) << 8 | b[1];
    // The 9 fixed bytes are the type, the version and three lengths. With 24 bytes of suites, no
    // session id and a challenge of 16 the sum is 49, and the whole record is 51 with its two
    // header bytes.
    const int sum = 9 + suites + session_id + challenge;
    if (length != sum) {
        VunISSLErrLineA7("%s(): Invalid SSLv2 record length (%02x %02x)\n", "kelmssl_read", b[0], b[1]);
        return SSSLERR_BAD_SSL2_CLIENTHELLO;
    }
    *record_length = sum + 2;
    VunISSLLineA7(2, "  Initial SSL 2.0 CLIENT-HELLO (clv=%d,%d)\n", b[3], b[4]);
    return VUN_O_K;
}

// For an unknown version the text is overwritten by the thread's next such call, so it must be
// used or copied before that.
const VUN_UTF16* kelmssl_tls_version(int major, int minor) {
    if (major == 3 && minor >= 0 && minor <= 5) {
        static constexpr const VUN_UTF16* kNames[] = {u"SSLv3",   u"TLSv1.0", u"TLSv1.1",
                                                      u"TLSv1.2", u"TLSv1.3", u"TLSv1.4"};
        return kNames[minor];
    }
    // Each thread has its own text: sessions run on many threads at once.
    static thread_local VUN_UTF16 text[16];
    // Masking keeps each number to three digits: (3,9) gives "(003,009)", nine characters and a
    // terminator.
    snprintfU(text, 16, u"(%03d,%03d)", major & 0xff, minor & 0xff);
    return text;
}

// Collects facts from the ClientHello: server name, a long session id, and an offer of TLS 1.3. A
// malformed hello still returns success, and what was recorded before the bad spot stays. Running
// out of memory is the one error returned.
int kelmssl_check_TLSext_SNI(SSSL_HDL_DESC* hdl, int record_type, const unsigned char* rec,
                             int record_length) {
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    record->client_hello_inspected = 1;
    if (record_type != 22 || record_length < 5 || rec[1] != 3 || rec[2] > 15) return VUN_O_K;
    // The record must be exactly as long as its header says and must not be empty.
    if (record_length != (rec[3] << 8 | rec[4]) + 5 || record_length == 5) {
        ParseFailed(false);
        return VUN_O_K;
    }
    const unsigned char* payload = rec + 5;
    const int payload_length = record_length - 5;
    // 1 is the handshake type of a ClientHello.
    if (payload[0] != 1) return VUN_O_K;
    // A handshake length the record does not hold whole is not read.
    if (payload_length < 4) {
        ParseFailed(false);
        return VUN_O_K;
    }
    const int hs_length = payload[1] << 16 | payload[2] << 8 | payload[3];
    // The hello continues in a further record. It is not put together here, so no server name is
    // found.
    if (hs_length + 4 > payload_length) {
        if (hs_length > 16380) {
            VunISSLErrLineA7(
                "huge TLS ClientHello handshake message > 16 KByte not currently supported by VunSSL "
                "(len=%d, "
                "reclen=%d)!\n",
                hs_length, record_length);
        } else {
            VunISSLErrLineA7(
                "fragmented TLS ClientHello handshake message not currently supported by VunSSL (len=%d, "
                "reclen=%d)!\n",
                hs_length, record_length);
        }
        ParseFailed(false);
        return VUN_O_K;
    }
    // 41 is the smallest hello: version 2, random 32, session id length 1, suites length 2, one
    // suite 2, compression length 1, one method 1.
    if (hs_length + 4 != payload_length || hs_length < 41) {
        ParseFailed(false);
        return VUN_O_K;
    }
    const unsigned char* p = payload + 4;
    const unsigned char* end = p + hs_length;
    if (p[0] != 3 || p[1] > 15) {
        ParseFailed(false);
        return VUN_O_K;
    }
    if (ct_level >= 2) {
        VunISSLLine(2, u"  (%d,%d) ClientHello client_version=%d,%d (%s)  (len=%d)\n", rec[1], rec[2], p[0],
                    p[1], kelmssl_tls_version(p[0], p[1]), hs_length);
    }
    // Skips the version and the random.
    p += 2 + 32;
    const int session_id_length = p[0];
    // The 4 extra bytes make sure that the suites length, read next, lies inside the hello.
    if (session_id_length > 32 || end - p < 1 + session_id_length + 4) {
        ParseFailed(false);
        return VUN_O_K;
    }
    if (session_id_length >= 16) record->client_hello_long_session_id = 1;
    if (ct_level >= 2) {
        VUN_UTF16 text[100];
        kelmssl_session_id_string(p + 1, session_id_length, text, 100);
        VunISSLLine(2, u"        ClientHello session_id=\"%.96s\"\n", text);
    }
    p += 1 + session_id_length;
    const int suites_length = p[0] << 8 | p[1];
    // Suites are two bytes each, and a compression length and one method must still follow.
    if (suites_length < 2 || suites_length % 2 != 0 || end - p < 2 + suites_length + 2) {
        ParseFailed(false);
        return VUN_O_K;
    }
    p += 2 + suites_length;
    const int compression_length = p[0];
    if (compression_length < 1 || end - p < 1 + compression_length) {
        ParseFailed(false);
        return VUN_O_K;
    }
    p += 1 + compression_length;
    // A hello may end here, as extensions are optional.
    if (p == end) {
        VunISSLLineA7(3, "        ClientHello without TLS extensions\n");
        return VUN_O_K;
    }
    // The extensions block must fill the rest of the hello exactly.
    if (end - p < 2 || (p[0] << 8 | p[1]) != end - p - 2) {
        ParseFailed(true);
        return VUN_O_K;
    }
    p += 2;
    bool sni_seen = false;
    while (p < end) {
        if (end - p < 4) {
            ParseFailed(true);
            return VUN_O_K;
        }
        const int type = p[0] << 8 | p[1];
        const int length = p[2] << 8 | p[3];
        const unsigned char* data = p + 4;
        if (end - data < length) {
            ParseFailed(true);
            return VUN_O_K;
        }
        // p moves on before the content is looked at, so extensions of other types are skipped
        // without further code.
        p = data + length;
        if (type == 0 && length > 0) {
            // The list must end inside its extension.
            const int list_length = length >= 2 ? (data[0] << 8 | data[1]) : -1;
            if (list_length < 0 || list_length > length - 2) {
                ParseFailed(true);
                return VUN_O_K;
            }
            const unsigned char* entry = data + 2;
            const unsigned char* list_end = entry + list_length;
            // An entry has a type byte and a two-byte length; one or two bytes left at the end of
            // the list are ignored.
            while (list_end - entry >= 3) {
                const int name_type = entry[0];
                const int name_length = entry[1] << 8 | entry[2];
                const unsigned char* name = entry + 3;
                if (list_end - name < name_length) {
                    ParseFailed(true);
                    return VUN_O_K;
                }
                entry = name + name_length;
                // Only non-empty entries of type 0, a host name, are of interest.
                if (name_type != 0 || name_length == 0) continue;
                sni_seen = true;
                if (name_length > 255) {
                    ParseFailed(true);
                    return VUN_O_K;
                }
                auto* copy = static_cast<char*>(std::malloc(static_cast<size_t>(name_length) + 1));
                if (copy == nullptr) {
                    ParseFailed(true);
                    return SSSLERR_OUT_OF_MEMORY;
                }
                for (int i = 0; i < name_length; ++i) {
                    unsigned char c = name[i];
                    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
                    // A zero or 8-bit byte would cut or widen the name.
                    copy[i] = c == 0 || c > 127 ? '#' : static_cast<char>(c);
                }
                copy[name_length] = 0;
                // If several names are sent, the last one stays, and the earlier copy is freed
                // first.
                std::free(record->sni_hostname);
                record->sni_hostname = copy;
                VunISSLLineA7(2, "        ClientHello TLSextSNI=\"%.255s\"\n", copy);
            }
        } else if (type == 43 && length > 0) {
            // One count byte, then two bytes per version: a count of 4 with 03 04 03 03 offers TLS
            // 1.3 and 1.2.
            const int count = data[0];
            if (count == 0 || count % 2 != 0 || count > length - 1) {
                ParseFailed(true);
                return VUN_O_K;
            }
            // Eleven entries take 6 + 10 * 7 = 76 characters and ", ..." another 5, so the text
            // fits. Later entries are still checked for TLS 1.3.
            char versions[128] = "";
            size_t used = 0;
            for (int i = 0; i < count / 2; ++i) {
                const unsigned char major = data[1 + 2 * i], minor = data[2 + 2 * i];
                if (major == 3 && minor == 4) record->client_hello_tls13 = 1;
                if (i < 11) {
                    used +=
                        static_cast<size_t>(std::snprintf(versions + used, sizeof versions - used,
                                                          "%s0x%02x%02x", i > 0 ? "," : "", major, minor));
                } else if (i == 11) {
                    used +=
                        static_cast<size_t>(std::snprintf(versions + used, sizeof versions - used, ", ..."));
                }
            }
            VunISSLLineA7(2, "        ClientHello TLSext supported_versions(43)=\"%s\"\n", versions);
        }
    }
    if (!sni_seen) VunISSLLineA7(3, "        ClientHello with TLS extensions but *without* TLSextSNI\n");
    return VUN_O_K;
}

// Delivers up to room bytes of plaintext and carries any handshake along on the way. A room of 0
// asks whether data has come without taking it. Success with nothing delivered is possible, so
// callers must look at delivered and not at the return code alone.
int kelmssl_read(SSSL_HDL_DESC* hdl, KELMSSL_READ_BUFFER* rb, unsigned char* dest, int room, int* timeout,
                 int* delivered) {
    static constexpr const VUN_UTF16* kName = u"kelmssl_read";
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    const bool server = hdl->role == SSSL_ROLE_SERVER;
    const uint32_t flags = hdl->io_flags;
    *delivered = 0;
    int rc = VUN_O_K;
    int flush_rc = VUN_O_K;

    // Plaintext the library still holds from an earlier record is served first, without touching
    // the socket. With 500 pending and 200 read, 300 stay noted; with no room, success alone
    // reports that data is there.
    if (hdl->pending_len > 0) {
        if (record->ssl == nullptr) return SSSLERR_INTERNAL_BUG;
        if (room > 0) {
            const int r = lib->SSL_read(record->ssl, dest, room);
            if (r <= 0) {
                hdl->pending_len = 0;
                return kelmssl_read_error(kName, hdl, r);
            }
            *delivered = r;
            hdl->pending_len = r < hdl->pending_len ? hdl->pending_len - r : 0;
        }
        return VUN_O_K;
    }

    // Top starts another turn at once, LoopTest does so only while a handshake or its output is
    // unfinished, and End leaves the loop.
    enum class Next { Top, LoopTest, End };
    for (;;) {
        Next next = Next::End;
        int available = rb->filled - rb->consumed;
        // A header, when five bytes are there and none is decoded yet.
        if (available >= 5 && rb->record_length == 0) {
            const unsigned char* at = rb->data + rb->consumed;
            // Possible only for a server's first record: the first byte of a TLS record is 20 to
            // 23, never 0x80 or more.
            if (server && record->expect_client_hello && at[0] >= 0x80 && at[2] == 1) {
                int length = 0;
                const int v2 = kelmssl_check_sslv2_hello(hdl, at, available, &length);
                if (v2 < 0) {
                    rc = v2;
                    break;
                }
                // With a result of 1 the length stays 0, and the read below fetches the missing
                // bytes up to 11.
                if (v2 == 0) {
                    rb->record_length = length;
                    rb->content_type = 22;
                    record->handshake_in_progress = 1;
                }
            } else {
                int length = 0;
                unsigned char type = 0;
                if ((rc = kelmssl_decode_tlsrec(hdl, at, available, &length, &type)) != 0) break;
                rb->record_length = length;
                rb->content_type = type;
                if (type == 22) record->handshake_in_progress = 1;
                if (ct_level >= 4) {
                    VunISSLLine(4, u"  TLS record type=%d (%s)  len=%d\n", type, VunISSLRecordTypeName(type),
                                length - 5);
                }
                // Complete records of a flight go to the library in one call.
                while (rb->content_type != 23 && available >= rb->record_length + 5) {
                    int next_length = 0;
                    unsigned char next_type = 0;
                    rc = kelmssl_decode_tlsrec(hdl, at + rb->record_length, available - rb->record_length,
                                               &next_length, &next_type);
                    if (rc != 0) break;
                    if (next_type == 23 || available < rb->record_length + next_length) break;
                    rb->record_length += next_length;
                    // Needed because the block's type no longer shows that a ChangeCipherSpec is
                    // inside.
                    if (next_type == 20) rb->ccs_seen = 1;
                    if (ct_level >= 4) {
                        VunISSLLine(4, u"  merging TLS record type=%d (%s)  len=%d  (total=%d)\n", next_type,
                                    VunISSLRecordTypeName(next_type), next_length - 5, rb->record_length);
                    }
                }
                if (rc != 0) break;
            }
        }
        // Once data is in hand, the turn has served to decode the next header if it was already
        // buffered; waiting on the socket now would hold the data back.
        if (*delivered > 0 || flush_rc != 0) break;

        const bool decoded = rb->record_length > 0;
        // A server's first read asks for 11 bytes, enough to judge an SSLv2 hello.
        const int needed = decoded ? rb->record_length : (server && record->expect_client_hello ? 11 : 5);
        const bool complete = decoded && available >= rb->record_length;
        // Counts the space as it will be after the unread bytes have moved to the front.
        const int free_room = (rb->capacity - available) / 16 * 16;
        int read_size = 16;
        if (!decoded) {
            if ((flags & SSSL_NBF_READ_ALL) != 0 && (flags & SSSL_NBF_READ_EXACT) == 0) read_size = free_room;
        } else if (!complete) {
            const int missing = rb->record_length - available;
            if ((flags & SSSL_NBF_READ_EXACT) != 0) {
                read_size = missing;
            } else {
                // The 5 extra bytes aim at the next record's header: 100 missing bytes ask for
                // 112.
                read_size = RoundUp16(missing + 5);
                if ((flags & SSSL_NBF_READ_ALL) != 0 && free_room > read_size) read_size = free_room;
            }
        }
        // Without room the reader takes in what is not application data and
        // only looks whether a data record has come.
        if (room == 0) {
            // A data record stays in the buffer here: a complete one is reported as success, and
            // for an incomplete one the socket is checked.
            if (decoded && rb->content_type == 23 && !rb->continued) {
                if (record->handshake_in_progress) {
                    VunISSLErrLineA7("%s(): app data record (len=%d) received during handshake!\n",
                                     "kelmssl_read", rb->record_length - 5);
                    rc = SSSLERR_SSL_READ;
                } else {
                    rc = complete ? VUN_O_K : VunISSLNetCheck(hdl, timeout);
                }
                break;
            }
            // Limits what is taken from the socket when the caller merely asks whether something
            // has come.
            if (!decoded && !record->handshake_in_progress && read_size > 16) read_size = 16;
        }
        // The flags may have chosen less than the header or record still needs, for example when
        // free_room is 0.
        if (read_size < needed - available) read_size = needed - available;

        if (!complete) {
            if ((rc = kelmssl_realloc_rdbuf(read_size + available, rb, false)) != 0) break;
            // Still above 0 only if the buffer did not have to grow, since growing has already
            // moved the bytes.
            if (rb->consumed > 0) {
                std::memmove(rb->data, rb->data + rb->consumed, static_cast<size_t>(available));
                rb->consumed = 0;
                rb->filled = available;
            }
            int got = 0;
            rc = VunISSLNetRead(hdl, rb->data + rb->filled, read_size, needed - rb->filled, timeout, &got);
            // Counted before the return code is looked at, so bytes that came before a timeout are
            // kept for the next call.
            rb->filled += got;
            if (rc != 0) break;
            // The new bytes may complete a header, which the top of the loop decodes.
            if (!decoded) continue;
            available = rb->filled - rb->consumed;
        }

        if (available < rb->record_length || (room == 0 && rb->content_type == 23)) {
            next = Next::LoopTest;
        } else {
            // Runs once per session, as the mark is cleared first. The name leads to the
            // credential, and the credential must be set before the library connection is
            // prepared.
            if (record->expect_client_hello) {
                record->expect_client_hello = 0;
                // The result is not used: without a readable name the choice is made with whatever
                // sni_hostname holds.
                kelmssl_check_TLSext_SNI(hdl, rb->content_type, rb->data + rb->consumed, rb->record_length);
                if (hdl->cred_bundle != nullptr) {
                    SSSL_CRED_ENTRY* cred = nullptr;
                    int kind = 0;
                    VunISSLGetServerCredFromBundle(hdl->cred_bundle, record->sni_hostname, &cred, &kind);
                    if (cred == nullptr) {
                        kelmssl_trace_cred(record, nullptr, hdl->auth_type, kind);
                        static constexpr unsigned char kUnrecognizedName[] = {0x15, 0x03, 0x01, 0x00,
                                                                              0x02, 0x02, 0x70};
                        int alert_timeout = 50, written = 0;
                        // Sent directly because the library connection does not exist yet. Whether
                        // the write succeeds makes no difference to the error returned.
                        VunISSLNetWrite(hdl, kUnrecognizedName, sizeof kUnrecognizedName, &alert_timeout,
                                        &written);
                        rc = SSSLERR_SRVNAME_NOTSERVICED;
                        break;
                    }
                    int auth = 0;
                    rc = KelmSSL_SetSessionCredHdl(hdl, cred, &auth);
                    kelmssl_trace_cred(record, cred, hdl->auth_type, kind);
                    if (rc != 0) break;
                }
                if ((rc = kelmssl_SSL_prepare(hdl)) != 0) break;
            }

            // The record (or flight) goes to the library.
            const unsigned char type = rb->content_type;
            // Asks for one more handshake to be counted when the library next wants to read.
            if (type == 20 || rb->ccs_seen) {
                rb->count_handshake = 1;
                rb->ccs_seen = 0;
            }
            if (type == 20 || type == 22) {
                record->handshake_in_progress = 1;
            } else if (type == 23 && record->handshake_in_progress && !rb->continued) {
                // Leftover bytes of a block already begun are exempt; a fresh data record is
                // refused while a handshake runs.
                VunISSLErrLineA7("%s(): app data record (len=%d) received during handshake!\n",
                                 "kelmssl_read", rb->record_length - 5);
                rc = SSSLERR_SSL_READ;
                break;
            }
            // Kept from before the call, because the flag may be cleared further down while the
            // result still has to be judged by the earlier state.
            const bool in_handshake = record->handshake_in_progress != 0;
            VC_MemRecord* in = record->read_mem;
            // The library reads straight from the session's buffer without a copy, so the loan
            // must end before the buffer can move or grow.
            in->data = reinterpret_cast<char*>(rb->data + rb->consumed);
            in->length = in->size = rb->record_length;
            int r = lib->SSL_read(record->ssl, dest + *delivered, room - *delivered);
            // The library lowers length as it reads; size keeps the amount that was offered.
            const int taken = in->size - in->length;
            const int remain = rb->record_length - taken;
            if (ct_level >= 2) {
                char rest[32] = "";
                if (remain > 0) std::snprintf(rest, sizeof rest, "  (remain=%d)", remain);
                if (in_handshake) {
                    VunISSLLineA7(2, "  SSL:SSL_read(netin=%5d) %.8s, processed=%5d%.32s\n",
                                  rb->record_length, KindOf(type, rb->record_length), taken, rest);
                } else {
                    VunISSLLineA7(2, "  SSL:SSL_read(reclen=%5d) %.8s, out=%5d%.32s\n", rb->record_length,
                                  KindOf(type, rb->record_length), r, rest);
                }
            }
            rb->consumed += taken;
            in->data = nullptr;
            in->length = in->size = 0;
            // Bytes the library left are the rest of the same block, not a header.
            rb->record_length = remain > 0 ? remain : 0;
            rb->continued = remain > 0 ? 1 : 0;
            // The library may have produced output while reading. Handshake output is sent within
            // the caller's timeout; other output gets one attempt without waiting, and a socket
            // that would block is no error.
            if (kelmssl_unsent(record) > 0) {
                if (record->handshake_in_progress || record->flush_handshake_output) {
                    flush_rc = kelmssl_write_pending(hdl, record, timeout);
                } else if ((flags & SSSL_NBF_NO_FLUSH) == 0) {
                    int no_wait = 0;
                    const int pushed = kelmssl_write_pending(hdl, record, &no_wait);
                    if (pushed != SSSLRC_EWOULDBLOCK) flush_rc = pushed;
                }
            }

            if (r > 0 && !in_handshake) {
                // Plaintext may come from application data records alone.
                if (type != 23) {
                    VunISSLErrLineA7("%s(): Huh!? app data (len=%d) returned from handshake message!?\n",
                                     "kelmssl_read", r);
                    rc = SSSLERR_INTERNAL_BUG;
                    break;
                }
                *delivered += r;
                hdl->pending_len = 0;
                // With the caller's buffer full, the library may hold the rest of the record; the
                // amount is noted for the next call.
                if (*delivered >= room) {
                    int pending = 0;
                    if (lib->SSL_pending(record->ssl, &pending) != 0) {
                        hdl->pending_len = pending;
                    } else {
                        kelmssl_ErrTrace(kName, u"SSL_pending", record, nullptr, 0);
                    }
                }
                // With nothing pending, one more turn decodes a header that is already buffered,
                // and then the loop ends because data was delivered.
                next = hdl->pending_len == 0 ? Next::Top : Next::LoopTest;
            } else {
                int state = 0;
                lib->SSL_get_state(record->ssl, &state);
                int io = VC_IO_UNKNOWN;
                lib->SSL_check_last_io(record->ssl, r, &io);
                if (record->handshake_in_progress) {
                    bool ended = false;
                    if (io == VC_IO_WANT_READ) {
                        if (rb->count_handshake) {
                            ++record->handshake_count;
                            rb->count_handshake = 0;
                        }
                        // The library wants more input although its state is OK, so the handshake
                        // is complete. The -1 in r becomes 1 before r goes to the final step.
                        if (state == VC_STATE_OK) {
                            ++hdl->renegotiations;
                            record->handshake_in_progress = 0;
                            // Unsent handshake output keeps the mark, so that later turns go on
                            // flushing it.
                            if (kelmssl_unsent(record) == 0) record->flush_handshake_output = 0;
                            if (r == -1) r = 1;
                            ended = true;
                        }
                    }
                    int check = VUN_O_K;
                    // Both an end and a failure go to the role's final step, whose result becomes
                    // the return code.
                    if (io != VC_IO_WANT_READ || ended) {
                        check = server ? kelmssl_server_handshake_final(kName, u"SSL_read", SSSLERR_SSL_READ,
                                                                        hdl, r)
                                       : kelmssl_client_handshake_final(kName, u"SSL_read", SSSLERR_SSL_READ,
                                                                        hdl, r);
                        rc = check;
                    } else if (r == -1) {
                        // The block was taken in and the handshake needs more from the peer, so
                        // the loop goes on to read it.
                        next = Next::LoopTest;
                    }
                    if (next != Next::LoopTest)
                        next = flush_rc == 0 && check == 0 && *delivered < room ? Next::Top : Next::End;
                } else if (r == -1 && io == VC_IO_WANT_READ && type == 23) {
                    VunISSLLineA7(
                        3, "  TLS app_data(23) record with 0 Bytes payload received (SSL_read()==-1)\n");
                    rc = VUN_O_K;
                    // An empty data record is valid. Reading goes on if another header is
                    // buffered; otherwise the call succeeds with nothing delivered.
                    next = rb->filled - rb->consumed >= 5 ? Next::Top : Next::End;
                } else {
                    rc = kelmssl_read_error(kName, hdl, r);
                    next = Next::End;
                }
            }
        }
        if (next == Next::Top) continue;
        // A failed flush ends the loop even in the middle of a handshake.
        if (next == Next::LoopTest && flush_rc == 0 &&
            (record->handshake_in_progress || record->flush_handshake_output)) {
            continue;
        }
        break;
    }
    // A flush error is reported only if reading gave no real error of its own.
    if (flush_rc != 0 && (rc == VUN_O_K || rc == SSSLRC_EWOULDBLOCK)) rc = flush_rc;
    return rc;
}
