// After a library call that may have advanced a handshake: whether it ended,
// whether the peer and the negotiated facts meet the session's needs, and
// which result of the layer a library error means. Also the small readers of
// negotiated facts the checks and the peer information use.
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/u16printf.h"
#include "tls/tls_binding.h"
#include "tls/tls_credentials.h"
#include "tls/tls_diagnostics.h"
#include "tls/tls_host_list.h"
#include "tls/tls_name_match.h"
#include "tls/tls_names.h"
#include "tls/tls_session.h"
#include "tls/tls_session_cache.h"
#include "tls/tls_socket_io.h"

namespace {

// Judges the outcome of handshake and read calls on a session. For a result of zero or below, the
// client and server finals map the library's error to a result of the layer; otherwise they
// collect version, ALPN, resumption and certificate facts, check that the handshake state is done
// and note the session id and resumption. The library's last error is shared state, so it is read
// before calls that could replace it. The peer's certificate list stays in the session record,
// from which kelmssl_getcertificate copies single certificates.
constexpr int kStateDone = VC_STATE_OK;
constexpr int kStateCertRequest = 0x2160;
constexpr int kStateServerWaiting = 0x1210;
constexpr int kCtrlClientCertFacts = 259;

// Clears the library's error and answers rc.
int Cleared(int rc) {
    TlsLib()->aux_free_error();
    return rc;
}

// I/O codes that tell the peer closed the connection.
bool Closed(int io) { return io == VC_IO_NONE || io == VC_IO_CONNECTION_LOST || io == VC_IO_CLOSE_NOTIFY; }

// Both ends belong to the range, so it spans 0x400 codes.
bool IsAlertHandshakeFinal(int code) {
    return code >= VC_ERR_ALERT_BASE && code <= VC_ERR_ALERT_BASE + 0x3ff;
}

// Serves the narrow trace calls: a unit of 128 or above becomes '?', and a null text gives an
// empty string.
std::string NarrowHandshakeFinal(const VUN_UTF16* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) out.push_back(*text < 128 ? static_cast<char>(*text) : '?');
    return out;
}

// The peer's certificates into the record; false when it sent none (the
// library's error is cleared then) or the fetch failed (traced unless quiet).
// A fetch that succeeds without a list counts as none sent.
bool FetchPeerCerts(KELMSSL_SESSION* record, const VUN_UTF16* caller, bool trace_failure, int* error) {
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    *error = 0;
    VC_Certificates* list = nullptr;
    const int fetched = lib->SSL_get_peer_certificates(record->ssl, &list);
    if (fetched != 0 && list != nullptr) {
        record->peer_certs = list;
        return true;
    }
    // Drops the pointer of an earlier fetch, so that later readers of the record find no chain
    // instead of an outdated one.
    record->peer_certs = nullptr;
    *error = fetched != 0 ? VC_ERR_NO_PEER_CERT : lib->th_last_error();
    // The code is already in *error, so clearing the library's own copy does not lose the reason
    // for the caller.
    if (*error == VC_ERR_NO_PEER_CERT || !trace_failure) {
        lib->aux_free_error();
    } else {
        kelmssl_ErrTrace(caller, u"SSL_get_peer_certificates", record, record->ssl, 0);
    }
    return false;
}

int CountPeerCerts(KELMSSL_SESSION* record) {
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    auto* list = static_cast<VC_Certificates*>(record->peer_certs);
    // Certificates are numbered from 1 and the first null ends the count: a list of three answers
    // 1, 2 and 3, gives null for 4 and counts as 3. The bound of 64 ends the loop on longer lists.
    int n = 0;
    while (n < 64 && lib->aux_get_Certificate_n_from_Certificates(list, n + 1) != nullptr) ++n;
    // The probe past the end can leave an error that has nothing to do with the handshake.
    lib->aux_free_error();
    return n;
}

// Versions, the ALPN result when one was asked for, and whether the session
// was resumed (-1 when the query failed).
int CommonStart(const VUN_UTF16* caller, SSSL_HDL_DESC* hdl, KELMSSL_SESSION* record,
                const VUN_UTF16** version_name, int* resumed) {
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    int first = 0, second = 0;
    const VUN_UTF16* second_name = nullptr;
    kelmssl_get_protocol_versions(record, &first, version_name, &second, &second_name);
    // Either the handle's own list or the context's setting is enough to look for a result.
    const bool alpn_asked = hdl->alpn_list.data != nullptr || VunISSLContextAsksAlpn(record->context);
    if (alpn_asked) {
        // Only running out of memory comes back as nonzero here; a session whose ALPN query fails
        // still passes.
        if (const int rc = kelmssl_get_alpn_result(caller, record); rc != 0) return rc;
    }
    int value = 0;
    *resumed = lib->SSL_is_session_resumed(record->ssl, &value) != 0 ? (value != 0 ? 1 : 0) : -1;
    return VUN_O_K;
}

// The session id of a finished handshake into the record.
void NoteSessionId(KELMSSL_SESSION* record) {
    // Goes in as the room in the record's array and is read back as the length of the id.
    int length = static_cast<int>(sizeof record->session_id);
    kelmssl_get_session_id(record, record->session_id, &length);
    record->session_id_length = length;
}

// A count of 2 or more marks a renegotiation, the same limit the session lines of both finals use.
const char* IncompleteKind(const KELMSSL_SESSION* record) {
    return record->handshake_count > 1 ? "renego" : "initial";
}

}  // namespace

// The handle works through one of two socket kinds, and a set si_sock_ref decides which one is
// asked. The blocking flag matters only for that kind. Callers here take 0 as nothing to report
// and return any other status as their own result.
int kelmssl_socket_status(SSSL_HDL_DESC* hdl, bool blocking) {
    return hdl->si_sock_ref != nullptr ? VunISSLSiSockGetStatus(hdl->si_sock_ref, blocking ? 1 : 0)
                                       : VunISSLNiHdlGetStatus(hdl->ni_hdl);
}

// The last digits of each code, read as decimal, are the TLS alert number: 0x20001048 ends in 48,
// unknown CA, and 0x20001112 in 112, unrecognized name. A code without a case becomes the general
// handshake failure, which kelmssl_server_handshake_final uses to tell named alerts from the rest.
int kelmssl_kelmor_err_2_alertrc(int code) {
    switch (code) {
        case 0x20001010:
            return SSSLERR_ALERT_UNEXPECTED_MESSAGE;
        case 0x20001020:
            return SSSLERR_ALERT_BAD_RECORD_MAC;
        case 0x20001040:
            return SSSLERR_ALERT_HANDSHAKE_FAILURE;
        case 0x20001042:
            return SSSLERR_ALERT_BAD_CERTIFICATE;
        case 0x20001043:
            return SSSLERR_ALERT_UNSUPP_CERTIFICATE;
        case 0x20001044:
            return SSSLERR_ALERT_CERTIFICATE_REVOKED;
        case 0x20001045:
            return SSSLERR_ALERT_CERTIFICATE_EXPIRED;
        case 0x20001046:
            return SSSLERR_ALERT_CERTIFICATE_UNKNOWN;
        case 0x20001047:
            return SSSLERR_ALERT_ILLEGAL_PARAMETER;
        case 0x20001048:
            return SSSLERR_ALERT_UNKNOWN_CA;
        case 0x20001049:
            return SSSLERR_ALERT_ACCESS_DENIED;
        case 0x20001050:
            return SSSLERR_ALERT_DECODE_ERROR;
        case 0x20001051:
            return SSSLERR_ALERT_DECRYPT_ERROR;
        case 0x20001070:
            return SSSLERR_ALERT_PROTOCOL_VERSION;
        case 0x20001071:
            return SSSLERR_ALERT_INSUFF_SECURITY;
        case 0x20001080:
            return SSSLERR_ALERT_INTERNAL_ERROR;
        case 0x20001112:
            return SSSLERR_ALERT_UNRECOGNIZED_NAME;
        default:
            return SSSLERR_HANDSHAKE_FAILURE;
    }
}

void kelmssl_get_protocol_versions(KELMSSL_SESSION* record, int* first, const VUN_UTF16** first_name,
                                   int* second, const VUN_UTF16** second_name) {
    *first = *second = 0;
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    // The query is optional in the loaded library. Without it, or when it fails, both numbers are
    // set back to 0, since a failed call may have written one of them, and the names are then
    // those for 0.
    if (lib->SSL_get_protocol_version_numbers == nullptr ||
        lib->SSL_get_protocol_version_numbers(record->ssl, first, second) != 1) {
        *first = *second = 0;
        lib->aux_free_error();
    }
    *first_name = VunISSLProtoVersString(static_cast<unsigned>(*first));
    *second_name = VunISSLProtoVersString(static_cast<unsigned>(*second));
}

// On success the name is a heap copy that the caller frees, as the server final does. It can still
// be null then, when the library knows the suite but gives no text, so callers need a substitute.
int kelmssl_cur_cipher_suite(const VUN_UTF16* caller, KELMSSL_SESSION* record, bool quiet, VUN_UTF16** name,
                             int* id) {
    *name = nullptr;
    *id = 0;
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    int suite = 0;
    const char* text = nullptr;
    if (lib->SSL_get_cipher_suite_used(record->ssl, &suite) == 0 ||
        lib->SSL_CIPHER_SUITE_get_name_info(suite, &text) == 0) {
        // Quiet callers treat the suite as decoration for a trace line, so the failed query must
        // not leave an error behind for them.
        if (quiet) {
            lib->aux_free_error();
        } else {
            kelmssl_ErrTrace(caller, u"SSL_get_cipher_suite_used", record, nullptr, 0);
        }
        return SSSLERR_PEER_INFO_FAILED;
    }
    if (text != nullptr) {
        if (const int rc = VunISSLCopyString(caller, nullptr, text, 0, name, nullptr); rc != 0) return rc;
    }
    *id = suite & 0xffff;
    // The id taken from the suite number above is only a fallback; the protocol's own bytes
    // replace it when the optional query answers with at least two.
    unsigned char bytes[4] = {0};
    int length = 0;
    if (lib->SSL_get_cipher_suite_used_id != nullptr &&
        lib->SSL_get_cipher_suite_used_id(record->ssl, bytes, 4, &length) == 1 && length >= 2) {
        // The bytes are in network order: 0x13 and 0x01 give 0x13 * 256 + 1 = 0x1301.
        int value = bytes[0] * 256 + bytes[1];
        // The mask below keeps the last two bytes of three, so 01 00 80 becomes 0x010080 and then
        // 0x0080.
        if (length == 3) value = (value << 8) | bytes[2];
        *id = value & 0xffff;
    }
    // A failed id query does not fail the method, so its error must not stay for the next reader.
    lib->aux_free_error();
    return VUN_O_K;
}

int kelmssl_get_alpn_result(const VUN_UTF16*, KELMSSL_SESSION* record) {
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    // One unit more than the 256 offered to the library, to leave room for a terminator.
    char text[257];
    int length = 0;
    // A missing or failing query is traced and otherwise ignored; the handshake checks go on
    // without an ALPN result.
    if (lib->SSL_get_alpn_protocol == nullptr ||
        lib->SSL_get_alpn_protocol(record->ssl, text, 256, &length) == 0) {
        VunISSLLineA7(2, "  Huh?  SSL::SSL_get_alpn_protocol() failed!?\n");
        if (lib->SSL_get_alpn_protocol != nullptr) lib->aux_free_error();
        return VUN_O_K;
    }
    // The length comes from the library, so it is forced into 0 to 255 before it is used as an
    // index.
    if (length > 255) length = 255;
    if (length < 0) length = 0;
    text[length] = 0;
    VunISSLLineA7(3, "  ALPN-result: \"%.256s\"\n", text);
    if (length > 0) {
        // Clears the top bit of each byte in the stored copy, so 0xE9 is kept as 0x69. The trace
        // line above shows the bytes before this step.
        for (int i = 0; i < length; ++i) text[i] = static_cast<char>(text[i] & 0x7f);
        char* copy = VunISSLDupStringB7(text, static_cast<size_t>(length));
        if (copy == nullptr) return SSSLERR_OUT_OF_MEMORY;
        // The old result is released only once the new copy exists, so running out of memory
        // leaves the record as it was.
        std::free(record->alpn_result);
        record->alpn_result = copy;
    }
    return VUN_O_K;
}

// Writes upper-case hex with a blank after every four bytes: 01 02 03 04 05 becomes "01020304 05".
// An id of 32 bytes takes 64 digits and 7 blanks, which fits the 128 units both finals offer. The
// result is the caller's own buffer.
VUN_UTF16* kelmssl_session_id_string(const unsigned char* bytes, int length, VUN_UTF16* buffer,
                                     size_t units) {
    if (buffer == nullptr || units == 0) return buffer;
    buffer[0] = 0;
    // Nine units or fewer get just the empty string; the steps below rely on having at least ten.
    if (units <= 9) return buffer;
    if (length <= 0) {
        snprintfU(buffer, units, u"<empty>");
        return buffer;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    size_t used = 0;
    int i = 0;
    for (; i < length; ++i) {
        // Room for this byte, its blank and a closing "..." with the terminator.
        if (units - used < 5 + 3) break;
        if (i > 0 && i % 4 == 0) buffer[used++] = u' ';
        buffer[used++] = static_cast<VUN_UTF16>(kHex[bytes[i] >> 4]);
        buffer[used++] = static_cast<VUN_UTF16>(kHex[bytes[i] & 15]);
    }
    // Reached early only for lack of room. With 10 units, two bytes are written, the third finds 6
    // units left, and the text ends as four digits and "...".
    if (i < length) {
        for (int k = 0; k < 3; ++k) buffer[used++] = u'.';
    }
    buffer[used] = 0;
    return buffer;
}

// Gives colon-separated hex on the heap, which the caller frees. Null stands for an absent or
// empty serial number as well as for failed memory, so the caller cannot tell these apart.
VUN_UTF16* kelmssl_serialno_string(const VC_OctetString* serial) {
    if (serial == nullptr || serial->data == nullptr || serial->length <= 0) return nullptr;
    // Each byte needs two digits and one more unit, a colon or, after the last byte, the
    // terminator: 01 A2 0F gives "01:A2:0F", 8 units plus 1, which is 3 * 3.
    const size_t units = static_cast<size_t>(serial->length) * 3;
    auto* text = static_cast<VUN_UTF16*>(std::malloc(units * sizeof(VUN_UTF16)));
    if (text == nullptr) return nullptr;
    static constexpr char kHex[] = "0123456789ABCDEF";
    size_t used = 0;
    for (int i = 0; i < serial->length; ++i) {
        if (i > 0) text[used++] = u':';
        text[used++] = static_cast<VUN_UTF16>(kHex[serial->data[i] >> 4]);
        text[used++] = static_cast<VUN_UTF16>(kHex[serial->data[i] & 15]);
    }
    text[used] = 0;
    return text;
}

// Copies certificate n of the fetched list, counted from 1: 1 is the peer's own and higher numbers
// are its chain. A caller can walk upwards until the result is good but encoded->data is null,
// which marks the end. The copy is heap memory that the caller frees.
int kelmssl_getcertificate(KELMSSL_SESSION* record, int n, SSSL_CERT_DATA* encoded, int* root_index,
                           bool force_trace) {
    *root_index = -1;
    encoded->data = nullptr;
    encoded->length = 0;
    auto* list = static_cast<VC_Certificates*>(record->peer_certs);
    // Without a fetched list the call succeeds with empty output, just as at the end of the chain.
    if (list == nullptr) return VUN_O_K;
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    VC_Certificate* cert = lib->aux_get_Certificate_n_from_Certificates(list, n);
    if (cert == nullptr) {
        // A missing first certificate is an error because the list exists; a missing later one
        // just ends the walk.
        if (n > 1) {
            lib->aux_free_error();
            return VUN_O_K;  // the end of the chain
        }
        kelmssl_ErrTrace(u"kelmssl_getcertificate", u"aux_get_Certificate_n_from_Certificates", record,
                         nullptr, 0);
        return SSSLERR_PEER_INFO_FAILED;
    }
    if (n > 1) {
        VC_DName* subject = lib->aux_get_subject_of_Certificate(cert);
        VC_DName* issuer = subject != nullptr ? lib->aux_get_issuer_of_Certificate(cert) : nullptr;
        if (subject == nullptr || issuer == nullptr) {
            kelmssl_ErrTrace(
                u"kelmssl_getcertificate",
                subject == nullptr ? u"aux_get_subject_of_Certificate" : u"aux_get_issuer_of_Certificate",
                record, nullptr, 0);
            return SSSLERR_PEER_INFO_FAILED;
        }
        // Equal subject and issuer names mark a root. This compares names and checks no signature,
        // and it is skipped for n = 1, so a self-signed peer certificate leaves *root_index at -1.
        if (lib->aux_cmp_DName(subject, issuer) == 0) *root_index = n;
    }
    VC_OctetString* octets = lib->e_Certificate(cert);
    int rc = VUN_O_K;
    // Failures from here on set rc instead of returning, so that the library's encoding is
    // released on one common path.
    if (octets == nullptr || octets->length <= 0 || octets->data == nullptr) {
        kelmssl_ErrTrace(u"kelmssl_getcertificate", u"e_Certificate", record, nullptr, 0);
        rc = SSSLERR_PEER_INFO_FAILED;
    } else {
        auto* copy = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(octets->length)));
        if (copy == nullptr) {
            VunISSLLineA7(3, "ERROR: %.64s(): malloc(%lu) failed!\n", "kelmssl_getcertificate",
                          static_cast<unsigned long>(octets->length));
            rc = SSSLERR_OUT_OF_MEMORY;
        } else {
            // The library owns the encoding and it is freed below, so the caller needs bytes of
            // its own.
            std::memcpy(copy, octets->data, static_cast<size_t>(octets->length));
            encoded->data = copy;
            encoded->length = octets->length;
        }
    }
    if (octets != nullptr) lib->aux_free_OctetString(&octets);
    // Forcing makes the dump appear from trace level 2 on, where it otherwise needs 3.
    const int level = force_trace ? 2 : 3;
    if (rc == 0 && ct_level >= level) {
        VUN_UTF16 label[64];
        if (n == 1) {
            snprintfU(label, 64, u"peer certificate");
        } else {
            // Chain numbers leave out the peer's own certificate, so n = 2 is shown as #1.
            snprintfU(label, 64, u"peer chain certificate #%d%.32s", n - 1,
                      *root_index == n ? u" =rootCA" : u"");
        }
        VunISSLDumpCert(level, label, encoded->data, static_cast<size_t>(encoded->length));
    }
    return rc;
}

// Purely for the trace: the result is VUN_O_K whatever the library answers. It clears the
// library's error at the end, so a caller that still needs that error must have read it before.
int kelmssl_ShowCaDNames(KELMSSL_SESSION* record, int level, bool renegotiation) {
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    if (lib->SSL_get_certificate_request_ca_dnames == nullptr || record->ssl == nullptr) return VUN_O_K;
    const char* const* names = nullptr;
    int count = 0;
    if (lib->SSL_get_certificate_request_ca_dnames(record->ssl, &names, &count) != 0) {
        VunISSLLineA7(level, "  Server's List of trusted CAs (from %s CertRequest message):\n",
                      renegotiation ? "renego" : "initial");
        for (int i = 0; i < count && names != nullptr; ++i) {
            if (names[i] != nullptr && names[i][0] != 0) {
                VunISSLLineA7(level, "    #%-2d \"%.512s\"\n", i + 1, names[i]);
            } else {
                VunISSLLineA7(level, "    #%-2d HUH!? -- EMPTY DNAME\n", i + 1);
            }
        }
    } else if (lib->th_last_error() == VC_ERR_NO_CERT_REQUEST) {
        VunISSLLineA7(level, "  (No certificate request received from Server)\n");
    }
    lib->aux_free_error();
    return VUN_O_K;
}

// Has a single exit, so that every failure, a library error as well as a failed check, passes the
// cache removal at the end. default_rc is the answer where nothing more exact is known, and also
// for a call that succeeded but left the handshake unfinished.
int kelmssl_client_handshake_final(const VUN_UTF16* caller, const VUN_UTF16* operation, int default_rc,
                                   SSSL_HDL_DESC* hdl, int op_result) {
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    const VUN_UTF16* version = nullptr;
    int resumed = 0;
    int rc = VUN_O_K;
    if (op_result <= 0) {
        // The library's error first: reading negotiated facts would replace it.
        const int error = lib->th_last_error();
        int value = 0;
        // Here a failed query counts as not resumed; the value only decides whether the CA list is
        // shown.
        resumed = lib->SSL_is_session_resumed(record->ssl, &value) != 0 && value != 0 ? 1 : 0;
        // The state line needs the library's error kept for the traces below.
        int state = kelmssl_showstate(record);
        // Has a result of its own and skips the general error trace, the CA list and the
        // certificate fetch.
        if (error == VC_ERR_ALERT_NO_APPLICATION_PROTOCOL) {
            rc = SSSLERR_ALPN_SERVER_ABORTED;
            kelmssl_ErrTrace_detail(hdl, operation);
            lib->aux_free_error();
        } else {
            // Replaces the fallback that the switch below uses, so an alert without a case there
            // still gets its own result.
            if (IsAlertHandshakeFinal(error)) default_rc = kelmssl_kelmor_err_2_alertrc(error);
            kelmssl_ErrTrace_detail(hdl, operation);
            kelmssl_ErrTrace(caller, operation, record, record->ssl, op_result);
            // The list helps only in a full handshake that got as far as the certificate request.
            // Below trace level 2 it is shown just for 0x20001040, the handshake failure alert.
            if (resumed != 1 && state >= kStateCertRequest && (ct_level >= 2 || error == 0x20001040))
                kelmssl_ShowCaDNames(record, 1, false);
            int ignored = 0;
            // Keeps the certificates the peer did send within reach of later peer information. The
            // result rests on the error saved at the top, so the outcome of this fetch is ignored.
            FetchPeerCerts(record, caller, false, &ignored);
            switch (error) {
                case VC_ERR_CERT_TIME:
                    rc = SSSLERR_PEER_CERT_EXPIRED;
                    break;
                case VC_ERR_CERT_UNTRUSTED:
                    rc = SSSLERR_PEER_CERT_UNTRUSTED;
                    break;
                case VC_ERR_HANDSHAKE_FAILURE:
                    rc = SSSLERR_HANDSHAKE_FAILURE;
                    break;
                default:
                    rc = default_rc;
                    break;
            }
        }
        (void)state;
    } else if ((rc = CommonStart(caller, hdl, record, &version, &resumed)) == 0) {
        int state = 0;
        lib->SSL_get_state(record->ssl, &state);
        bool session_line = true;
        // With the handshake done, a failed resumption query is an error. Otherwise rc stays 0 and
        // the check for an incomplete handshake further down gives the result.
        if (resumed < 0) {
            kelmssl_ErrTrace(caller, u"SSL_is_session_resumed", record, nullptr, 0);
            if (state == kStateDone) rc = SSSLERR_UNKNOWN_BEHAVIOUR;
            session_line = false;
            resumed = 0;
        }
        if (rc == 0 && session_line && ct_level >= 3) {
            const char* description = "";
            // Stays -1 unless the library fills it in, and the description is then left empty.
            int facts = -1;
            if (lib->SSL_ctrl != nullptr &&
                lib->SSL_ctrl(record->ssl, kCtrlClientCertFacts, &facts, nullptr) == 1 && facts != -1) {
                // The low byte selects the row and the next byte the column: 0x0101 gives
                // "CertReq+CertSent" and 0x0002 gives "empty CertReq-NoCert". Values outside the
                // table fall back to 0 before they are used as indexes.
                int kind = facts & 0xff;
                int sent = (facts >> 8) & 0xff;
                if (kind > 2) kind = 0;
                if (sent > 1) sent = 0;
                static constexpr const char* kTexts[3][2] = {
                    {"no CertRequest", "*forbidden*!? no CertReq+CertSent"},
                    {"CertReq-NoCert", "CertReq+CertSent"},
                    {"empty CertReq-NoCert", "empty CertReq+CertSent"}};
                description = kTexts[kind][sent];
            }
            lib->aux_free_error();
            const std::string name = NarrowHandshakeFinal(version);
            if (resumed == 1) {
                VunISSLLineA7(3, "  SSLSessionStart: resumed SSL session (%.32s) %.32s\n", name.c_str(),
                              description);
            } else {
                VunISSLLineA7(3, "  SSLSessionStart: %.20s SSL session (%.32s) %.32s\n",
                              record->handshake_count >= 2 ? "renego" : "new", name.c_str(), description);
            }
        }
        if (rc == 0) {
            int error = 0;
            const bool have = FetchPeerCerts(record, caller, true, &error);
            // A client insists on a server certificate, for resumed sessions too. A failed fetch
            // and an absent certificate get different results, but both count only once the
            // handshake is done; before that, the check for an incomplete handshake decides.
            if (!have && error != VC_ERR_NO_PEER_CERT && state == kStateDone) {
                rc = SSSLERR_UNKNOWN_BEHAVIOUR;
            } else if (!have && state == kStateDone) {
                VunISSLLineA7(3, "  Stop! Required server certificate not present\n");
                rc = SSSLERR_NO_SERVER_CERT;
            } else if (have) {
                // Set only when a list is really in the record.
                hdl->peer_cert_received = 1;
                VunISSLLineA7(3, "  Server Certificate available (FCPath-Len= %d)\n",
                              CountPeerCerts(record) - 1);
            }
        }
        if (rc == 0 && ct_level >= 2 && resumed != 1 && (state == kStateDone || state >= kStateCertRequest))
            kelmssl_ShowCaDNames(record, 2, false);
        // A positive result of the call alone does not prove the handshake ended; the state has to
        // say so.
        if (rc == 0 && state != kStateDone) {
            VunISSLErrLineA7("%.64s(): incomplete %s SSL/TLS handshake\n",
                             NarrowHandshakeFinal(caller).c_str(), IncompleteKind(record));
            rc = default_rc;
        }
        // The handle and the cache are touched only after all checks have passed, so a rejected
        // session is neither marked as resumed nor added.
        if (rc == 0) {
            hdl->session_resumed = resumed == 1 ? 1 : 0;
            NoteSessionId(record);
            // A resumed session is not added again. The session id is noted first.
            if (resumed != 1) kelmssl_AddSSL2Cache(hdl, true);
            if (ct_level >= 2) {
                VUN_UTF16 text[128];
                kelmssl_session_id_string(record->session_id, record->session_id_length, text, 128);
                VunISSLLine(
                    2, u"  %s TLS session_id=\"%s\"\n",
                    record->handshake_count >= 2 ? u"renego " : (resumed == 1 ? u"resumed" : u"new    "),
                    text);
            }
        }
    }
    // Takes a session that failed out of the cache through the entry kept in the record.
    if (rc != 0) VunISSLDeleteFromCache(&record->cache_entry, 0, 1);
    return rc;
}

// On failure this is a ladder in which the first match wins: named library errors first, then a
// closed connection, then the socket's status, then the general mapping. Moving a step changes
// which result the caller sees when several apply. Unlike the client final it returns from many
// places and removes nothing from the cache.
int kelmssl_server_handshake_final(const VUN_UTF16* caller, const VUN_UTF16* operation, int default_rc,
                                   SSSL_HDL_DESC* hdl, int op_result) {
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    const VUN_UTF16* version = nullptr;
    int resumed = 0;
    if (op_result <= 0) {
        // Saved before the state and I/O queries, which could replace it.
        const int error = lib->th_last_error();
        int state = 0;
        lib->SSL_get_state(record->ssl, &state);
        int io = VC_IO_UNKNOWN;
        lib->SSL_check_last_io(record->ssl, op_result, &io);
        // All three signs must agree: a protocol error, a server still waiting for its first
        // message and data that is not TLS. A later error of the same kind goes on to the steps
        // below.
        if (io == VC_IO_SSL && state == kStateServerWaiting && error == VC_ERR_NOT_TLS) {
            VunISSLLine(2, u"  %.64s(): client doesn't talk SSL/TLS!\n", caller);
            return Cleared(SSSLRC_NO_SSL_REQUEST);
        }
        if (error == VC_ERR_NO_SHARED_CIPHER || error == 0x20000306) {
            VunISSLLineA7(1, " *** ERROR => No common SSL/TLS ciphersuite with SSL/TLS client!\n");
            if (ct_level >= 2) {
                kelmssl_show_ssl_cipher_suites(record->ssl, caller, 2);
                kelmssl_show_client_cipher_suites(record, caller, 2);
            }
            kelmssl_ErrTrace_detail(hdl, operation);
            return Cleared(SSSLERR_NO_COMMON_CIPHERSUITE);
        }
        if (error == VC_ERR_INAPPROPRIATE_FALLBACK) {
            VunISSLLineA7(1,
                          " *** SSL-Info: Client-requested \"Kick Me!\" Handshake failure (rfc7507 "
                          "TLS_FALLBACK_SCSV)\n");
            return Cleared(SSSLERR_INAPPROPRIATE_FALLBACK);
        }
        // Comes before the test for a closed connection, so the missing certificate is reported
        // even if the peer has also gone away.
        if (error == VC_ERR_NO_CLIENT_CERT_SENT) {
            VunISSLLineA7(
                1,
                " *** SSL-Info: Server-configured Handshake failure, client did not send _required_ "
                "client cert\n");
            kelmssl_ErrTrace_detail(hdl, operation);
            return Cleared(SSSLERR_MISSING_CLIENT_CERT);
        }
        if (Closed(io)) {
            VunISSLLineA7(3, "  peer has closed connection\n");
            return Cleared(SSSLRC_CONN_CLOSED);
        }
        if (error == VC_ERR_EOF_WITHOUT_CLOSE_NOTIFY) {
            VunISSLLineA7(2, "  no TLS close notify alert messages have been exchanged\n");
            return Cleared(SSSLRC_CONN_CLOSED);
        }
        // Only SSSL_BLOCKMODE_OLD asks for the status as blocking. A socket problem explains the
        // failure better than the TLS error it caused, so it takes precedence and nothing is
        // traced as a TLS failure.
        if (const int status = kelmssl_socket_status(hdl, hdl->block_mode == SSSL_BLOCKMODE_OLD); status != 0)
            return Cleared(status);
        kelmssl_showstate(record);
        if (error == VC_ERR_NO_COMMON_ALPN) {
            kelmssl_ErrTrace_detail(hdl, operation);
            return Cleared(SSSLERR_ALPN_NO_COMMON_PROTOCOL);
        }
        kelmssl_ErrTrace_detail(hdl, operation);
        kelmssl_ErrTrace(caller, operation, record, record->ssl, op_result);
        if (error == VC_ERR_UNSUPPORTED_VERSION) return SSSLERR_UNSUPP_PROTOCOL_VERSION;
        int ignored = 0;
        FetchPeerCerts(record, caller, false, &ignored);
        if (error == VC_ERR_CERT_TIME) return SSSLERR_CLIENT_CERT_EXPIRED;
        if (error == VC_ERR_CERT_UNTRUSTED) return SSSLERR_CLIENT_CERT_UNTRUSTED;
        if (error == VC_ERR_HANDSHAKE_FAILURE) return SSSLERR_HANDSHAKE_FAILURE;
        // Works on the code saved at the top, because the quiet fetch above may have cleared the
        // library's own.
        if (IsAlertHandshakeFinal(error)) {
            const int rc = kelmssl_kelmor_err_2_alertrc(error);
            // A named alert says it all, so the library's error is dropped.
            if (rc != SSSLERR_HANDSHAKE_FAILURE) lib->aux_free_error();
            return rc;
        }
        return default_rc;
    }

    if (const int rc = CommonStart(caller, hdl, record, &version, &resumed); rc != 0) return rc;
    // Milder than the client: a failed query is traced and the session then counts as new.
    if (resumed < 0) {
        kelmssl_ErrTrace(caller, u"SSL_is_session_resumed", record, nullptr, 0);
        resumed = 0;
    }
    if (ct_level >= 3) {
        kelmssl_show_ssl_cipher_suites(record->ssl, caller, 3);
        kelmssl_show_client_cipher_suites(record, caller, 3);
    }
    int state = 0;
    lib->SSL_get_state(record->ssl, &state);
    // An unfinished handshake shows its certificate facts at low trace levels too.
    const bool show = state != kStateDone || ct_level >= 3;
    bool have = false;
    // No certificate was asked for, so none is fetched and have stays false.
    if (hdl->auth_type == SSSL_AUTH_NO_CLIENT_CERT) {
        if (show) {
            VunISSLLine(1, u"  No Client Cert requested (AUTH_%.64s)\n", VunISSLAuthTypeName(hdl->auth_type));
        }
    } else {
        int error = 0;
        have = FetchPeerCerts(record, caller, true, &error);
        // Absence alone is no failure here; only SSSL_AUTH_REQUIRE_CLIENT_CERT turns it into one
        // below.
        if (!have) {
            if (show) VunISSLLineA7(1, "  No Client Certificate\n");
        } else {
            hdl->peer_cert_received = 1;
            if (show) {
                VunISSLLineA7(3, "  %.32s Client Certificate available (FCPath-Len= %d)\n",
                              hdl->auth_type == SSSL_AUTH_ASK_CLIENT_CERT ? "Optional" : "REQUIRED",
                              CountPeerCerts(record) - 1);
            }
        }
    }
    // Stands before the certificate check, so an unfinished handshake is not reported as a missing
    // client certificate.
    if (state != kStateDone) {
        VunISSLErrLineA7("%.64s(): incomplete %s SSL/TLS handshake\n", NarrowHandshakeFinal(caller).c_str(),
                         IncompleteKind(record));
        return SSSLERR_UNKNOWN_BEHAVIOUR;
    }
    if (hdl->auth_type == SSSL_AUTH_REQUIRE_CLIENT_CERT && !have) {
        VunISSLLineA7(3, "  Stop! Required client certificate not present\n");
        return SSSLERR_NO_CLIENT_CERT;
    }
    if (ct_level >= 2) {
        VUN_UTF16* name = nullptr;
        int id = 0;
        // The result is ignored: name and id are preset to null and 0, and the trace line has a
        // substitute for a null name.
        kelmssl_cur_cipher_suite(caller, record, true, &name, &id);
        VunISSLLine(2, u"  %s (%.32s, %.64s{%02x,%02x})\n",
                    resumed == 1 ? u"Cached session resumed" : u"New session", version,
                    name != nullptr ? name : u"<?missing cipher suite name?>", (id >> 8) & 0xff, id & 0xff);
        std::free(name);
    }
    // Only a new session gets the context's lifetime, and a lifetime of 0 or less leaves the
    // library's own timeout. Failures are traced but do not undo a handshake that has already
    // passed its checks.
    if (resumed != 1 && record->context != nullptr) {
        VC_SSL_SESSION* session = nullptr;
        if (lib->SSL_get_session(record->ssl, &session) == 0 || session == nullptr) {
            kelmssl_ErrTrace(caller, u"SSL_get_session", record, nullptr, 0);
        } else if (const int lifetime = VunISSLContextLifetime(record->context);
                   lifetime > 0 && lib->SSL_SESSION_set_timeout(session, lifetime) == 0) {
            kelmssl_ErrTrace(caller, u"SSL_SESSION_set_timeout", record, nullptr, 0);
        }
    }
    NoteSessionId(record);
    hdl->session_resumed = resumed == 1 ? 1 : 0;
    if (ct_level >= 2) {
        VUN_UTF16 text[128];
        kelmssl_session_id_string(record->session_id, record->session_id_length, text, 128);
        // The order decides: a renegotiation is named first even if it was resumed. A client that
        // sent a long session id without getting a resumption shows as a failed resume.
        const VUN_UTF16* kind = record->handshake_count >= 2           ? u"renego "
                                : resumed == 1                         ? u"resumed"
                                : record->client_hello_long_session_id ? u"(failed resume)  new"
                                                                       : u"new    ";
        VunISSLLine(2, u"  %s TLS session_id=\"%s\"\n", kind, text);
    }
    return VUN_O_K;
}

// Explains a read that brought no data. A negative result is sorted into a closed connection, a
// socket status or a read error, while zero always ends as SSSLRC_CONN_CLOSED.
int kelmssl_read_error(const VUN_UTF16* caller, SSSL_HDL_DESC* hdl, int read_result) {
    if (read_result > 0) return VUN_O_K;
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    int io = VC_IO_UNKNOWN;
    lib->SSL_check_last_io(record->ssl, read_result, &io);
    const int error = lib->th_last_error();
    if (read_result < 0) {
        // These cases are how a connection may simply end, so they are cleared and answered as
        // closed before anything is traced as an error.
        if (Closed(io)) {
            VunISSLLineA7(3, "  peer has closed connection\n");
            return Cleared(SSSLRC_CONN_CLOSED);
        }
        if (error == VC_ERR_EOF_WITHOUT_CLOSE_NOTIFY) {
            VunISSLLineA7(2, "  no SSL close notify alert messages have been exchanged\n");
            return Cleared(SSSLRC_CONN_CLOSED);
        }
        if (error == VC_ERR_NOT_AVAILABLE) {
            VunISSLLineA7(3, "  Huh? Converting ESSL_API_FUNCTIONALITY_NOT_AVAILABLE into CONN_CLOSED\n");
            return Cleared(SSSLRC_CONN_CLOSED);
        }
        // As in the server final, a nonzero socket status is returned instead of a TLS error.
        if (const int status = kelmssl_socket_status(hdl, hdl->block_mode == SSSL_BLOCKMODE_OLD); status != 0)
            return Cleared(status);
        kelmssl_ErrTrace_detail(hdl, u"SSL_read");
        kelmssl_ErrTrace(caller, u"SSL_read", record, record->ssl, read_result);
        return error == VC_ERR_CERT_TIME ? SSSLERR_PEER_CERT_EXPIRED : SSSLERR_SSL_READ;
    }
    // From here the result was zero, and the branches decide only what is traced and whether the
    // error is cleared.
    if (error == VC_ERR_EOF_WITHOUT_CLOSE_NOTIFY) {
        VunISSLLineA7(2, "  no SSL close notify alert messages have been exchanged\n");
        lib->aux_free_error();
    } else if (error == VC_ERR_NOT_AVAILABLE) {
        VunISSLLineA7(3, "  Huh? Returning CONN_CLOSED for missing method error...\n");
        lib->aux_free_error();
    } else if (Closed(io)) {
        VunISSLLineA7(3, "  peer has closed connection\n");
        lib->aux_free_error();
    } else if (error != 0) {
        kelmssl_ErrTrace(caller, u"SSL_read", record, record->ssl, read_result);
    }
    return SSSLRC_CONN_CLOSED;
}
