// The calling thread's last error, its text and the error stack kept from
// OpenSSL's queue at the failure, and the codes made from OpenSSL's reasons.
#include <openssl/err.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "vuncrypto/vuncrypto_impl.h"

namespace vci {
namespace {

// Turns a failure into a numeric code, a short text and a longer multi-line stack, and keeps all
// three per thread until the next failure or clear on that thread. Failures come in two ways:
// SetError takes those the library finds itself, and ErrorFromOpenSsl empties OpenSSL's queue,
// picks a code from it and then goes through SetError too. The exported getters read this state,
// so they have to be called on the thread that saw the failure.
thread_local int t_error = 0;
thread_local char t_text[256];
thread_local char t_stack[4096];

// Adds to what the buffer already holds and cuts the text off at the buffer's end. The buffer has
// to be NUL-terminated on entry and stays so.
void Append(char* buf, size_t size, const char* text) {
    size_t used = strlen(buf);
    if (used + 1 < size) snprintf(buf + used, size - used, "%s", text);
}

// A received alert: its number's decimal digits read as hex above the base.
int AlertCode(int alert) {
    if (alert == SSL_AD_NO_APPLICATION_PROTOCOL) return VC_ERR_ALERT_NO_APPLICATION_PROTOCOL;
    int hex = 0;
    int shift = 0;
    // Each decimal digit becomes one hex digit, lowest first: alert 40 gives 0x40 and alert 112
    // gives 0x112.
    for (int v = alert; v > 0 && shift < 12; v /= 10, shift += 4) hex |= (v % 10) << shift;
    return VC_ERR_ALERT_BASE + hex;
}

int CodeFromReason(SSL* ssl, int reason, bool in_handshake) {
    // OpenSSL reports a received alert as a reason of 1000 plus the alert number, so reason 1040
    // is alert 40.
    if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
        return AlertCode(reason - SSL_AD_REASON_OFFSET);
    switch (reason) {
        case SSL_R_HTTP_REQUEST:
        case SSL_R_HTTPS_PROXY_REQUEST:
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_RECORD_LENGTH_MISMATCH:
            // A server stays in this state until it has read a ClientHello, so the same reasons
            // mean bytes that are not TLS before that point and a version or handshake failure
            // after it.
            if (ssl != nullptr && SSL_get_state(ssl) == TLS_ST_BEFORE) return VC_ERR_NOT_TLS;
            return reason == SSL_R_WRONG_VERSION_NUMBER ? VC_ERR_UNSUPPORTED_VERSION
                                                        : VC_ERR_HANDSHAKE_FAILURE;
        case SSL_R_NO_SHARED_CIPHER:
            return VC_ERR_NO_SHARED_CIPHER;
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_VERSION_TOO_LOW:
        case SSL_R_VERSION_TOO_HIGH:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
            return VC_ERR_UNSUPPORTED_VERSION;
        case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
            return VC_ERR_NO_CLIENT_CERT_SENT;
        case SSL_R_INAPPROPRIATE_FALLBACK:
            return VC_ERR_INAPPROPRIATE_FALLBACK;
        case SSL_R_NO_APPLICATION_PROTOCOL:
            return VC_ERR_NO_COMMON_ALPN;
        case SSL_R_UNEXPECTED_EOF_WHILE_READING:
            return VC_ERR_EOF_WITHOUT_CLOSE_NOTIFY;
        case SSL_R_CERTIFICATE_VERIFY_FAILED: {
            // Without a connection there is no verify result to ask for, and the outcome is the
            // untrusted code.
            long v = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
            if (v == X509_V_ERR_CERT_HAS_EXPIRED || v == X509_V_ERR_CERT_NOT_YET_VALID)
                return VC_ERR_CERT_TIME;
            return VC_ERR_CERT_UNTRUSTED;
        }
        default:
            return in_handshake ? VC_ERR_HANDSHAKE_FAILURE : VC_ERR_SSL;
    }
}

}  // namespace

void SetError(int code, const char* text) {
    t_error = code;
    snprintf(t_text, sizeof t_text, "%s", text != nullptr ? text : "");
    // The stack restarts with one line for this failure, so whatever is to be appended must come
    // after SetError.
    snprintf(t_stack, sizeof t_stack, "0x%08x %s\n", static_cast<unsigned>(code), t_text);
}

void ClearError() {
    t_error = 0;
    t_text[0] = 0;
    t_stack[0] = 0;
    // OpenSSL's queue goes too, so that an old entry is not taken for the cause of a later
    // failure.
    ERR_clear_error();
}

// Returns 0 so that a caller can record the error and fail in one return statement. A function for
// which 0 means success has to return a code of its own instead.
int BadArgument(const char* call) {
    char text[128];
    snprintf(text, sizeof text, "invalid argument to %s()", call);
    SetError(VC_ERR_ARGUMENT, text);
    return 0;
}

int ErrorFromOpenSsl(SSL* ssl, bool in_handshake) {
    struct Entry {
        unsigned long code;
        std::string line;
    };
    std::vector<Entry> entries;
    const char* file = nullptr;
    const char* func = nullptr;
    const char* data = nullptr;
    int line = 0;
    int flags = 0;
    unsigned long e;
    // The queue gives its oldest entry first. Sixteen are kept; a seventeenth is taken off before
    // the size test ends the loop, and ERR_clear_error drops what is left.
    while ((e = ERR_get_error_all(&file, &line, &func, &data, &flags)) != 0 && entries.size() < 16) {
        char reason[256];
        char text[512];
        ERR_error_string_n(e, reason, sizeof reason);
        bool has_data = (flags & ERR_TXT_STRING) != 0 && data != nullptr && data[0] != 0;
        snprintf(text, sizeof text, "0x%08lx %s (%s:%d)%s%s\n", e, reason, file != nullptr ? file : "?", line,
                 has_data ? " " : "", has_data ? data : "");
        entries.push_back({e, text});
    }
    ERR_clear_error();
    // The first SSL reason in the queue tells the cause; later entries are
    // the calls it passed through.
    int code = in_handshake ? VC_ERR_HANDSHAKE_FAILURE : VC_ERR_SSL;
    for (const Entry& entry : entries) {
        if (ERR_GET_LIB(entry.code) == ERR_LIB_SSL) {
            code = CodeFromReason(ssl, ERR_GET_REASON(entry.code), in_handshake);
            break;
        }
    }
    char text[256];
    // The text is that of the oldest entry, whatever library raised it, while the code comes from
    // the first SSL entry, so the two can stem from different entries.
    if (!entries.empty())
        ERR_error_string_n(entries.front().code, text, sizeof text);
    else
        snprintf(text, sizeof text, "%s", in_handshake ? "handshake failure" : "SSL failure");
    SetError(code, text);
    Append(t_stack, sizeof t_stack, "SSL API error\n");
    for (const Entry& entry : entries) Append(t_stack, sizeof t_stack, entry.line.c_str());
    if (ssl != nullptr && (code == VC_ERR_CERT_UNTRUSTED || code == VC_ERR_CERT_TIME)) {
        long v = SSL_get_verify_result(ssl);
        char entry[320];
        snprintf(entry, sizeof entry, "certificate verification: %ld (%s)\n", v,
                 X509_verify_cert_error_string(v));
        Append(t_stack, sizeof t_stack, entry);
    }
    return code;
}

}  // namespace vci

extern "C" {

int vci_th_last_error(void) { return vci::t_error; }

int vci_SSL_API_get_last_error(void) { return vci::t_error; }

// The text lies in the thread's own buffer: the caller does not free it, and the next failure or
// clear on this thread overwrites it.
const char* vci_th_get_last_error_text(void) { return vci::t_text; }

void vci_aux_free_error(void) { vci::ClearError(); }

char* vci_aux_sprint_error(void*, void*, int, int) {
    // Null means that no error is recorded. Otherwise the caller owns the copy and releases it
    // with vci_aux_free or vci_aux_free_String.
    if (vci::t_stack[0] == 0) return nullptr;
    return strdup(vci::t_stack);
}

void vci_aux_free(void* p) { free(p); }

void vci_aux_free_String(char** text) {
    if (text == nullptr) return;
    free(*text);
    *text = nullptr;
}

}  // extern "C"
