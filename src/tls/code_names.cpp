// The return-code table of the TLS layer and its name lookups.
#include <cstdio>

#include "process/dptrc.h"
#include "tls/tls_names.h"
#include "tls/tls_trace.h"

namespace {

// Room of an unknown-code text, in units.
constexpr int kUnknownRoom = 64;

// "SSSLERR-Unknown-0x%04x" of rc into buffer; the code prints as unsigned, so
// a negative one shows all eight digits.
const VUN_UTF16* FormatUnknown(int rc, VUN_UTF16 (&buffer)[kUnknownRoom]) {
    // snprintf writes plain char while callers expect UTF-16 units, so the text is built here
    // first and widened afterwards. It holds ASCII only, so one char becomes exactly one unit.
    char narrow[kUnknownRoom];
    // The 4 in the format is a minimum width, not a limit: 5 prints as 0x0005, 0x12345 keeps its
    // five digits and -7 becomes 0xfffffff9. The part up to and including "0x" takes 18
    // characters, so with a 32-bit int the whole text has 22 to 26 and fits the 64 units with its
    // terminator.
    const int n = std::snprintf(narrow, sizeof narrow, "SSSLERR-Unknown-0x%04x", static_cast<unsigned>(rc));
    // Declared outside the loop because its final value is the place of the terminator.
    int i = 0;
    // Two limits apply. n ends the copy at the length snprintf reported, and kUnknownRoom - 1
    // keeps the last unit free for the terminator, which matters if the format ever grows, since
    // snprintf reports the length it wanted rather than the length it stored. A negative n, its
    // sign of failure, skips the loop and yields an empty text. The cast keeps a char above 127
    // from being sign-extended where char is signed.
    for (; i < n && i < kUnknownRoom - 1; ++i) buffer[i] = static_cast<unsigned char>(narrow[i]);
    // The buffer is reused, so the end must be written each time. After -7 has filled 26 units, a
    // later text ending in 0x1234 covers only 22, and without this zero the old digits "fff9"
    // would still trail behind it.
    buffer[i] = 0;
    // This is the caller's own array, so it must outlive the caller's return. Both users pass a
    // thread_local one; an ordinary local array would leave the returned pointer dangling.
    return buffer;
}

// Finds the row of a code by walking the table from the top, which needs no sorting of the rows.
// The result points into the constant table, so it stays valid and must not be freed. Both lookups
// below build on it and treat null as "not listed".
const VUNSSL_ERRORNAME* FindCode(int rc) {
    // The end is recognised by the null name and not by the code. The closing row carries code 0,
    // which is a value a caller may well ask for, and the loop stops before that row is ever
    // compared.
    for (const VUNSSL_ERRORNAME* row = vunssl_errorname; row->name != nullptr; ++row) {
        // The first match wins, so if two constants shared a value, the row further down would
        // never be reported.
        if (row->code == rc) return row;
    }
    // Null makes the callers fall back to the formatted hexadecimal text, so they never return a
    // null name themselves.
    return nullptr;
}

}  // namespace

// Each row holds a code, its constant's name as text and a description. A new code needs a row
// here, or it is reported as unknown with its hexadecimal value. The name is typed by hand and
// must be kept equal to the constant beside it. Rows may stand in any order as long as codes are
// unique, but they must come before the closing row with the null name: the search has no other
// end and would run past the array without it. Every row before that one needs both texts, since
// they are handed out unchecked.
const VUNSSL_ERRORNAME vunssl_errorname[] = {
    {SSSLERR_LIB_NOT_FOUND, u"SSSLERR_LIB_NOT_FOUND", u"External library (VUNCRYPTOLIB) could not be loaded"},
    {SSSLERR_INCOMPATIBLE_LIB, u"SSSLERR_INCOMPATIBLE_LIB",
     u"External library not compatible with VunSSL (maybe old lib?)"},
    {SSSLERR_LIBINIT_FAILED, u"SSSLERR_LIBINIT_FAILED",
     u"Initialization of external library (VUNCRYPTOLIB) failed"},
    {SSSLERR_OUT_OF_MEMORY, u"SSSLERR_OUT_OF_MEMORY", u"Memory allocation failed"},
    {SSSLERR_FUNC_ARGS, u"SSSLERR_FUNC_ARGS", u"Caller Bug: Invalid function arguments supplied"},
    {SSSLERR_INIT_FIRST, u"SSSLERR_INIT_FIRST", u"VunSSLInit() was not called yet (or maybe it failed?)"},
    {SSSLERR_NOT_YET_IMPLEMENTED, u"SSSLERR_NOT_YET_IMPLEMENTED",
     u"Requested functionality is not yet implemented"},
    {SSSLERR_INTERNAL_BUG, u"SSSLERR_INTERNAL_BUG", u"Internal programming error detected inside VunSSL"},
    {SSSLERR_UNKNOWN_BEHAVIOUR, u"SSSLERR_UNKNOWN_BEHAVIOUR",
     u"External library showed an unknown or unexpected behaviour"},
    {SSSLRC_CONN_CLOSED, u"SSSLRC_CONN_CLOSED", u"Remote Peer has closed the network connection"},
    {SSSLERR_SERVER_ONLY, u"SSSLERR_SERVER_ONLY", u"Operation is only available for SSL server sessions"},
    {SSSLERR_CLIENT_ONLY, u"SSSLERR_CLIENT_ONLY", u"Operation is only available for SSL client sessions"},
    {SSSLERR_NO_CONTEXT_YET, u"SSSLERR_NO_CONTEXT_YET",
     u"Operation (or info) not yet available prior to SSL handshake completion"},
    {SSSLERR_BAD_SSSL_HDL, u"SSSLERR_BAD_SSSL_HDL",
     u"Invalid SSSL_HDL provided (caller programming error or memory corruption)"},
    {SSSLERR_BAD_AUTH_TYPE, u"SSSLERR_BAD_AUTH_TYPE",
     u"Caller Bug: Invalid or unsupported authentication type supplied"},
    {SSSLERR_BAD_ROLE, u"SSSLERR_BAD_ROLE", u"Caller Bug: Invalid or unsupported role supplied"},
    {SSSLERR_SESSION_NOT_STARTED, u"SSSLERR_SESSION_NOT_STARTED",
     u"Caller Bug: session/handshake not yet started for supplied SSSL_HDL"},
    {SSSLERR_SESSION_ALREADY_STARTED, u"SSSLERR_SESSION_ALREADY_STARTED",
     u"Caller Bug: session/handshake already started for supplied SSSL_HDL"},
    {SSSLERR_PEER_INFO_FAILED, u"SSSLERR_PEER_INFO_FAILED",
     u"Retrieval of the peer's certificate information failed"},
    {SSSLERR_NO_CLIENT_CERT, u"SSSLERR_NO_CLIENT_CERT",
     u"Client did not provide/use SSL client certificate for this session"},
    {SSSLERR_NO_SERVER_CERT, u"SSSLERR_NO_SERVER_CERT",
     u"Server did not provide an SSL server certificate for this session"},
    {SSSLERR_VUNPARAM_MISSING, u"SSSLERR_VUNPARAM_MISSING", u"A required profile parameter is missing"},
    {SSSLERR_NEED_NI_HDL, u"SSSLERR_NEED_NI_HDL",
     u"Caller Bug: operation requires an NI handle for this SSSL_HDL"},
    {SSSLERR_BAD_NI_HDL, u"SSSLERR_BAD_NI_HDL", u"Invalid NI handle supplied"},
    {SSSLRC_NO_SSL_REQUEST, u"SSSLRC_NO_SSL_REQUEST", u"The client is *not* talking SSL/TLS protocol to me"},
    {SSSLRC_HTTP_REQUEST, u"SSSLRC_HTTP_REQUEST",
     u"Received a cleartext HTTP request instead of SSL/TLS ClientHello"},
    {SSSLRC_HTTPS_PROXY_REQUEST, u"SSSLRC_HTTPS_PROXY_REQUEST",
     u"Received a cleartext HTTP CONNECT proxy traversal request instead of SSL/TLS ClientHello"},
    {SSSLERR_MISSING_TARGET_HOSTNAME, u"SSSLERR_MISSING_TARGET_HOSTNAME",
     u"Caller Bug: No Target Hostname supplied before call to VunSSLSessionStart()"},
    {SSSLERR_THREAD_MALFUNCT, u"SSSLERR_THREAD_MALFUNCT",
     u"VUN Thr() multi-threading initialization unexpectedly failed"},
    {SSSLERR_SERVER_CERT_MISMATCH, u"SSSLERR_SERVER_CERT_MISMATCH",
     u"Server certificate not valid for supplied TargetHostname (fatal rfc2818 section 3.1 mismatch)"},
    {SSSLERR_ROLE_NOT_AVAIL, u"SSSLERR_ROLE_NOT_AVAIL",
     u"Caller Bug: no default credential available for role (as requested during VunSSLInit()"},
    {SSSLERR_NEED_SI_SOCK, u"SSSLERR_NEED_SI_SOCK",
     u"Caller Bug: operation requires an SI socket for this SSSL_HDL"},
    {SSSLERR_BAD_SI_SOCK, u"SSSLERR_BAD_SI_SOCK",
     u"Invalid SI socket supplied (or its blocking mode could not be set)"},
    {SSSLERR_SISEND, u"SSSLERR_SISEND", u"Sending on the network connection failed"},
    {SSSLERR_SIRECV, u"SSSLERR_SIRECV", u"Receiving from the network connection failed"},
    {SSSLERR_SIPEEK, u"SSSLERR_SIPEEK", u"Peeking at the network connection failed"},
    {SSSLERR_PLATFORM_UNSUPPORTED, u"SSSLERR_PLATFORM_UNSUPPORTED",
     u"Operation is not supported on this platform"},
    {SSSLERR_PSE_ERROR, u"SSSLERR_PSE_ERROR", u"Access to the PSE (credential file) failed"},
    {SSSLERR_FILENAME_TRUNCATED, u"SSSLERR_FILENAME_TRUNCATED",
     u"Filename too long, it would have been truncated"},
    {SSSLERR_CRED_NOT_FOUND, u"SSSLERR_CRED_NOT_FOUND",
     u"No credential found for the requested PSE name and role"},
    {SSSLERR_NOT_SUPPORTED_BY_LIB, u"SSSLERR_NOT_SUPPORTED_BY_LIB",
     u"Operation is not supported by the external library (VUNCRYPTOLIB)"},
    {SSSLERR_NOT_IMPLEMENTED_SERVER, u"SSSLERR_NOT_IMPLEMENTED_SERVER",
     u"Operation is not implemented for the SSL server role"},
    {SSSLERR_NOT_IMPLEMENTED_CLIENT, u"SSSLERR_NOT_IMPLEMENTED_CLIENT",
     u"Operation is not implemented for the SSL client role"},
    {SSSLERR_BAD_CRED_HDL, u"SSSLERR_BAD_CRED_HDL",
     u"Invalid CRED_HDL supplied (caller programming error or memory corruption)"},
    {SSSLERR_BAD_TARGET_NAME, u"SSSLERR_BAD_TARGET_NAME", u"Invalid target hostname supplied"},
    {SSSLERR_BAD_MATCH_TYPE, u"SSSLERR_BAD_MATCH_TYPE", u"The supplied matchparam is not understood/invalid"},
    {SSSLERR_BAD_MATCH_VALUE, u"SSSLERR_BAD_MATCH_VALUE", u"The supplied match value is invalid"},
    {SSSLERR_CERT_PRIVKEY_MISMATCH, u"SSSLERR_CERT_PRIVKEY_MISMATCH",
     u"Certificate and private key of the PSE do not match"},
    {SSSLERR_SSLCTX_NEW, u"SSSLERR_SSLCTX_NEW", u"VUNCRYPTO:SSL_CTX_new() failed"},
    {SSSLERR_SSL_NEW, u"SSSLERR_SSL_NEW", u"VUNCRYPTO:SSL_new() failed"},
    {SSSLERR_SSL_ACCEPT, u"SSSLERR_SSL_ACCEPT", u"VUNCRYPTO:SSL_accept() failed"},
    {SSSLERR_SSL_CONNECT, u"SSSLERR_SSL_CONNECT", u"VUNCRYPTO:SSL_connect() failed"},
    {SSSLERR_SSL_READ, u"SSSLERR_SSL_READ", u"VUNCRYPTO:SSL_read() failed"},
    {SSSLERR_SSL_WRITE, u"SSSLERR_SSL_WRITE", u"VUNCRYPTO:SSL_write() failed"},
    {SSSLERR_SSL_SHUTDOWN, u"SSSLERR_SSL_SHUTDOWN", u"VUNCRYPTO:SSL_shutdown() failed"},
    {SSSLERR_SSL_SET_TYPE, u"SSSLERR_SSL_SET_TYPE", u"VUNCRYPTO:SSL_set_type() failed"},
    {SSSLERR_SSL_SET_FD, u"SSSLERR_SSL_SET_FD", u"VUNCRYPTO:SSL_set_fd() failed"},
    {SSSLERR_BIO_MEM_NEW, u"SSSLERR_BIO_MEM_NEW", u"VUNCRYPTO:BIO_mem_new() failed"},
    {SSSLERR_SSL_SET_BIO, u"SSSLERR_SSL_SET_BIO", u"VUNCRYPTO:SSL_set_bio() failed"},
    {SSSLERR_BIO_ERROR, u"SSSLERR_BIO_ERROR", u"VUNCRYPTO:BIO_mem_get_mem() failed"},
    {SSSLERR_SSL_CTRL, u"SSSLERR_SSL_CTRL", u"VUNCRYPTO:SSL_ctrl() failed"},
    {SSSLERR_SSL_SET_VERIFY_MODE, u"SSSLERR_SSL_SET_VERIFY_MODE", u"VUNCRYPTO:SSL_set_verify_mode() failed"},
    {SSSLERR_SET_ALPN_PROTOCOLS, u"SSSLERR_SET_ALPN_PROTOCOLS", u"VUNCRYPTO:SSL*set_alpn_protocols() failed"},
    {SSSLERR_SESSION_CIPHERSUITES, u"SSSLERR_SESSION_CIPHERSUITES",
     u"VUNCRYPTO:SSL_set_cipher_suites() failed"},
    {SSSLERR_LIB_WITHOUT_NONBLOCK, u"SSSLERR_LIB_WITHOUT_NONBLOCK",
     u"External library (VUNCRYPTOLIB) does not support non-blocking I/O"},
    {SSSLRC_EWOULDBLOCK, u"SSSLRC_EWOULDBLOCK",
     u"(no error) non-blocking network read/write did not complete within caller-specified time limit"},
    {SSSLERR_BLOCKMODE_MISMATCH, u"SSSLERR_BLOCKMODE_MISMATCH",
     u"Caller Bug: mixing blocking and non-blocking API calls on VunSSLL is not supported"},
    {SSSLERR_TLS_RECORD_TOO_LARGE, u"SSSLERR_TLS_RECORD_TOO_LARGE",
     u"Received TLS record size significantly exceeds protocol limit"},
    {SSSLERR_BAD_SSL2_CLIENTHELLO, u"SSSLERR_BAD_SSL2_CLIENTHELLO",
     u"Received a malformed SSLv2 ClientHello"},
    {SSSLRC_NO_SSL_RESPONSE, u"SSSLRC_NO_SSL_RESPONSE",
     u"Server did not respond with SSL/TLS protocol to my ClientHello handshake proposal"},
    {SSSLERR_SRVNAME_NOTSERVICED, u"SSSLERR_SRVNAME_NOTSERVICED",
     u"Aborting SSL/TLS handshake, no cred in session CRED_BUNDLE fits client-requested server name"},
    {SSSLERR_UNSENT_DATA, u"SSSLERR_UNSENT_DATA", u"Unsent data is still pending on the network connection"},
    {SSSLERR_UNSENT_CLNOTIFY, u"SSSLERR_UNSENT_CLNOTIFY",
     u"The TLS close_notify alert could not be sent completely"},
    {SSSLERR_UNKNOWN_PARAM, u"SSSLERR_UNKNOWN_PARAM", u"Unknown parameter supplied"},
    {SSSLERR_BAD_X500DN_IN_CERT, u"SSSLERR_BAD_X500DN_IN_CERT",
     u"Certificate contains a malformed X.500 distinguished name"},
    {SSSLERR_OWN_CERT_EXPIRED, u"SSSLERR_OWN_CERT_EXPIRED", u"Own certificate in the PSE has expired"},
    {SSSLERR_PSE_MISSING_PIN, u"SSSLERR_PSE_MISSING_PIN",
     u"PSE is protected by a PIN, but no PIN is available"},
    {SSSLERR_PSE_NOT_EXISTING, u"SSSLERR_PSE_NOT_EXISTING", u"PSE (credential file) does not exist"},
    {SSSLERR_BAD_CRED_BUNDLE, u"SSSLERR_BAD_CRED_BUNDLE",
     u"Invalid CRED_BUNDLE supplied (caller programming error or memory corruption)"},
    {SSSLERR_CRED_BUNDLE_LIMIT, u"SSSLERR_CRED_BUNDLE_LIMIT",
     u"Maximum number of credentials in the CRED_BUNDLE reached"},
    {SSSLERR_MISSING_SESSION_CRED, u"SSSLERR_MISSING_SESSION_CRED",
     u"Caller Bug: no credential has been been configured for SSSL_HDL, can not start handshake"},
    {SSSLERR_BAD_PARAM_VALUE, u"SSSLERR_BAD_PARAM_VALUE", u"Invalid parameter value supplied"},
    {SSSLERR_CRED_ROLE_MISMATCH, u"SSSLERR_CRED_ROLE_MISMATCH",
     u"Role of the supplied credential does not fit the session role"},
    {SSSLERR_UNKNOWN_SESSION_PARAM, u"SSSLERR_UNKNOWN_SESSION_PARAM", u"Unknown session parameter supplied"},
    {SSSLERR_INVALID_SESSION_PARAM, u"SSSLERR_INVALID_SESSION_PARAM",
     u"Session parameter is invalid in the current session state"},
    {SSSLERR_BUFFER_TOO_SMALL, u"SSSLERR_BUFFER_TOO_SMALL",
     u"(no error) supplied Buffer is too small for requested data, call again with larger buffer"},
    {SSSLERR_NO_IPADDR_NAME, u"SSSLERR_NO_IPADDR_NAME", u"An IP address is not allowed as server name"},
    {SSSLERR_NAME_TOO_LONG, u"SSSLERR_NAME_TOO_LONG", u"Supplied name is too long"},
    {SSSLERR_BAD_SRVNAME, u"SSSLERR_BAD_SRVNAME", u"Invalid server name supplied"},
    {SSSLERR_UNKNOWN_CRED_PARAM, u"SSSLERR_UNKNOWN_CRED_PARAM", u"Unknown credential parameter supplied"},
    {SSSLERR_BAD_CRED_PARAM, u"SSSLERR_BAD_CRED_PARAM", u"Invalid credential parameter value supplied"},
    {SSSLERR_BAD_ALPN_LIST, u"SSSLERR_BAD_ALPN_LIST", u"Invalid ALPN protocol list supplied"},
    {SSSLERR_NO_COMMON_CIPHERSUITE, u"SSSLERR_NO_COMMON_CIPHERSUITE",
     u"No common cipher suite with the peer"},
    {SSSLERR_PEER_CERT_EXPIRED, u"SSSLERR_PEER_CERT_EXPIRED", u"Certificate of the peer has expired"},
    {SSSLERR_PEER_CERT_UNTRUSTED, u"SSSLERR_PEER_CERT_UNTRUSTED", u"Certificate of the peer is not trusted"},
    {SSSLERR_HANDSHAKE_FAILURE, u"SSSLERR_HANDSHAKE_FAILURE", u"SSL/TLS handshake failed"},
    {SSSLERR_ALPN_NO_COMMON_PROTOCOL, u"SSSLERR_ALPN_NO_COMMON_PROTOCOL",
     u"No common ALPN protocol with the peer"},
    {SSSLERR_ALPN_SERVER_ABORTED, u"SSSLERR_ALPN_SERVER_ABORTED",
     u"Server aborted the handshake because of the ALPN protocol list"},
    {SSSLERR_MISSING_CLIENT_CERT, u"SSSLERR_MISSING_CLIENT_CERT",
     u"Server requires a client certificate, but the client sent none"},
    {SSSLERR_INAPPROPRIATE_FALLBACK, u"SSSLERR_INAPPROPRIATE_FALLBACK",
     u"Client-requested \"Kick-Me\" handshake failure (rfc7507 TLS_FALLBACK_SCSV)"},
    {SSSLERR_UNSUPP_PROTOCOL_VERSION, u"SSSLERR_UNSUPP_PROTOCOL_VERSION",
     u"Peer does not support an acceptable SSL/TLS protocol version"},
    {SSSLERR_CLIENT_CERT_UNTRUSTED, u"SSSLERR_CLIENT_CERT_UNTRUSTED",
     u"Certificate of the client is not trusted"},
    {SSSLERR_CLIENT_CERT_EXPIRED, u"SSSLERR_CLIENT_CERT_EXPIRED", u"Certificate of the client has expired"},
    {SSSLERR_ALERT_UNEXPECTED_MESSAGE, u"SSSLERR_ALERT_UNEXPECTED_MESSAGE",
     u"Peer aborted TLS handshake with fatal TLS unexpected_message(10) alert"},
    {SSSLERR_ALERT_BAD_RECORD_MAC, u"SSSLERR_ALERT_BAD_RECORD_MAC",
     u"Peer aborted TLS handshake with fatal TLS bad_record_mac(20) alert"},
    {SSSLERR_ALERT_HANDSHAKE_FAILURE, u"SSSLERR_ALERT_HANDSHAKE_FAILURE",
     u"Peer aborted TLS handshake with fatal TLS handshake_failure(40) alert"},
    {SSSLERR_ALERT_BAD_CERTIFICATE, u"SSSLERR_ALERT_BAD_CERTIFICATE",
     u"Peer aborted TLS handshake with fatal TLS bad_certificate(42) alert"},
    {SSSLERR_ALERT_UNSUPP_CERTIFICATE, u"SSSLERR_ALERT_UNSUPP_CERTIFICATE",
     u"Peer aborted TLS handshake with fatal TLS unsupported_certificate(43) alert"},
    {SSSLERR_ALERT_CERTIFICATE_REVOKED, u"SSSLERR_ALERT_CERTIFICATE_REVOKED",
     u"Peer aborted TLS handshake with fatal TLS certificate_revoked(44) alert"},
    {SSSLERR_ALERT_CERTIFICATE_EXPIRED, u"SSSLERR_ALERT_CERTIFICATE_EXPIRED",
     u"Peer aborted TLS handshake with fatal TLS certificate_expired(45) alert"},
    {SSSLERR_ALERT_CERTIFICATE_UNKNOWN, u"SSSLERR_ALERT_CERTIFICATE_UNKNOWN",
     u"Peer aborted TLS handshake with fatal TLS certificate_unknown(46) alert"},
    {SSSLERR_ALERT_ILLEGAL_PARAMETER, u"SSSLERR_ALERT_ILLEGAL_PARAMETER",
     u"Peer aborted TLS handshake with fatal TLS illegal_parameter(47) alert"},
    {SSSLERR_ALERT_UNKNOWN_CA, u"SSSLERR_ALERT_UNKNOWN_CA",
     u"Peer aborted TLS handshake with fatal TLS unknown_ca(48) alert"},
    {SSSLERR_ALERT_ACCESS_DENIED, u"SSSLERR_ALERT_ACCESS_DENIED",
     u"Peer aborted TLS handshake with fatal TLS access_denied(49) alert"},
    {SSSLERR_ALERT_DECODE_ERROR, u"SSSLERR_ALERT_DECODE_ERROR",
     u"Peer aborted TLS handshake with fatal TLS decode_error(50) alert"},
    {SSSLERR_ALERT_DECRYPT_ERROR, u"SSSLERR_ALERT_DECRYPT_ERROR",
     u"Peer aborted TLS handshake with fatal TLS decrypt_error(51) alert"},
    {SSSLERR_ALERT_PROTOCOL_VERSION, u"SSSLERR_ALERT_PROTOCOL_VERSION",
     u"Peer aborted TLS handshake with fatal TLS protocol_version(70) alert"},
    {SSSLERR_ALERT_INSUFF_SECURITY, u"SSSLERR_ALERT_INSUFF_SECURITY",
     u"Peer aborted TLS handshake with fatal TLS insufficient_security(71) alert"},
    {SSSLERR_ALERT_INTERNAL_ERROR, u"SSSLERR_ALERT_INTERNAL_ERROR",
     u"Peer aborted TLS handshake with fatal TLS internal_error(80) alert"},
    {SSSLERR_ALERT_INAPPROPRIATE_FB, u"SSSLERR_ALERT_INAPPROPRIATE_FB",
     u"Peer aborted TLS handshake with fatal TLS inappropriate_fallback(86) alert"},
    {SSSLERR_ALERT_MISSING_EXTENSION, u"SSSLERR_ALERT_MISSING_EXTENSION",
     u"Peer aborted TLS handshake with fatal TLS missing_extension(109) alert"},
    {SSSLERR_ALERT_UNRECOGNIZED_NAME, u"SSSLERR_ALERT_UNRECOGNIZED_NAME",
     u"Peer aborted TLS handshake with fatal TLS unrecognized_name(112) alert"},
    {SSSLERR_ALERT_CERT_REQUIRED, u"SSSLERR_ALERT_CERT_REQUIRED",
     u"Peer aborted TLS handshake with fatal TLS certificate_required(116) alert"},
    {SSSLRC_SNI_BLOCKLIST_MATCH, u"SSSLRC_SNI_BLOCKLIST_MATCH",
     u"(no error) hostname found on sni blocklist"},
    {SSSLRC_AUTOMAGIC_SNI_INACTIVE, u"SSSLRC_AUTOMAGIC_SNI_INACTIVE",
     u"(no error) automagic adding of TLS extension SNI is not enabled"},
    {VUN_O_K, u"VUN_O_K", u"No error"},
    {0, nullptr, nullptr},
};

// One buffer per function and thread: a text handed out stays intact while
// other threads look up unknown codes.
const VUN_UTF16* VunISSLErrorName(int rc) {
    // A listed code returns the table's own text, which lasts as long as the program, and leaves
    // the buffer below untouched.
    if (const VUNSSL_ERRORNAME* row = FindCode(rc)) return row->name;
    // The text lasts only until the same thread asks this function for another unknown code. Code
    // that keeps two such pointers, say to print both in one message, would see the second text
    // twice, so it has to copy the first one. The storage also ends with its thread and must not
    // be passed on to one that lives longer.
    thread_local VUN_UTF16 unknown[kUnknownRoom];
    // The array goes in by reference with its size as part of the type, so a buffer of another
    // length would not compile.
    return FormatUnknown(rc, unknown);
}

// Gives name and description of a code together. Neither comes back null: an unlisted code yields
// the formatted name and a placeholder as its description. The description always has static
// storage, whereas the name of an unlisted code lives in a buffer that the next such call
// overwrites.
const VUN_UTF16* VunISSLErrorNameAndDesc(int rc, const VUN_UTF16** desc) {
    // One search serves both results, so name and description come from the same row.
    const VUNSSL_ERRORNAME* row = FindCode(rc);
    // Callers that want only the name may pass null. For the others the output is set in every
    // case, before either return, so they need not preset it.
    if (desc != nullptr) *desc = row != nullptr ? row->description : u"<?>";
    if (row != nullptr) return row->name;
    // Separate from the buffer in VunISSLErrorName, so an unknown name obtained here survives a
    // later call of that function on the same thread, though not a later call of this one.
    thread_local VUN_UTF16 unknown[kUnknownRoom];
    // An unlisted 0x1234 ends here as "SSSLERR-Unknown-0x1234", with "<?>" already stored as its
    // description.
    return FormatUnknown(rc, unknown);
}

// Adds call tracing around VunISSLErrorName and changes nothing in the result. It therefore shares
// that function's buffer too: an unknown name returned here is overwritten when the same thread
// looks up another unknown code through either of the two.
const VUN_UTF16* VunSSLErrorName(int rc) {
    // The level is tested before the call so that an untraced lookup costs one comparison and does
    // not even load the trace file. Entry is logged from level 3 and the result from level 2, so
    // at level 2 only the second line appears.
    if (ct_level >= 3) DpTrcAtLevel(sssltf.load(), 3, u"->> %.64s(rc=%d)\n", u"VunSSLErrorName", rc);
    // Kept in a variable so that the traced text and the returned one are the same pointer from a
    // single lookup.
    const VUN_UTF16* name = VunISSLErrorName(rc);
    // This line leaves out rc, but at level 2 an unlisted code can still be read from the
    // hexadecimal digits in its name. The limit of 128 is well above the 26 characters such a name
    // needs.
    if (ct_level >= 2) DpTrcAtLevel(sssltf.load(), 2, u"<<- %.64s()==%.128s\n", u"VunSSLErrorName", name);
    // The caller must not free this pointer, as it leads either into the constant table or into
    // the thread's buffer.
    return name;
}
