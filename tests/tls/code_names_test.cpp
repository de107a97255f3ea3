// The TLS layer's return-code table, its name and description lookups, and the
// texts of its enumerations.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tls/tls_names.h"
#include "tls/tls_trace.h"
#include "tls_test_support.h"

using tlstest::Narrow;

namespace {

// Counts rows up to the first null name. The end of the table is marked by that null name and not
// by code 0, because the success row has code 0 and a real name and must be counted like the
// others. The end marker itself is left out of the count.
int RowCount() {
    int n = 0;
    while (vunssl_errorname[n].name != nullptr) ++n;
    return n;
}

// The description comes back through the out parameter, and the returned name is dropped. The
// result is a std::string, so a caller compares a text of its own and not a pointer into the
// layer's storage.
std::string Description(int rc) {
    const VUN_UTF16* desc = nullptr;
    VunISSLErrorNameAndDesc(rc, &desc);
    return Narrow(desc);
}

// Checks the structure of the table: its size, both ends, unique codes, name prefixes and the gaps
// in the numbering. The full list of names is left to the next test.
TEST(TlsCodeTable, HoldsEveryCodeOnceInItsOrder) {
    // This must stop the test on failure: the loop below reads 126 rows by index, and with a
    // shorter table it would meet the end marker's null name or run past the array.
    ASSERT_EQ(RowCount(), 126);
    // Row 0 holds -1, row 124 the lowest code and row 125 success, so the success row comes after
    // the negative codes although 0 is the highest value.
    EXPECT_EQ(vunssl_errorname[0].code, -1);
    EXPECT_EQ(vunssl_errorname[124].code, -401);
    EXPECT_EQ(vunssl_errorname[125].code, 0);
    EXPECT_EQ(Narrow(vunssl_errorname[125].name), "VUN_O_K");

    // insert() reports false in its second member when the code is already there, which is how a
    // duplicate row shows. The filled set then serves the gap checks below.
    std::set<int> codes;
    for (int i = 0; i < 126; ++i) {
        const VUNSSL_ERRORNAME& row = vunssl_errorname[i];
        EXPECT_TRUE(codes.insert(row.code).second) << row.code;
        const std::string name = Narrow(row.name);
        EXPECT_TRUE(name.starts_with("SSSLERR_") || name.starts_with("SSSLRC_") || name == "VUN_O_K") << name;
        EXPECT_FALSE(Narrow(row.description).empty()) << name;
        // The outcomes that are not errors are exactly the SSSLRC_ codes and 0.
        EXPECT_EQ(name.starts_with("SSSLERR_"), row.code != 0 && !name.starts_with("SSSLRC_")) << name;
    }
    // Seven scattered codes and the nine from -111 to -119 make 16 gaps. Giving one of them a row
    // breaks this list, the count below and the size above, so the three have to change together.
    for (int absent :
         {-34, -35, -50, -51, -53, -89, -99, -111, -112, -113, -114, -115, -116, -117, -118, -119}) {
        EXPECT_EQ(codes.count(absent), 0u) << absent;
    }
    // Codes from -1 to -139 are present except the absent ones: a table that
    // lost or duplicated a row shows here.
    int present = 0;
    // count() on a set gives 0 or 1, so the sum is the number of distinct codes in the range. 139
    // - 16 = 123 codes here, plus -400, -401 and 0, give the 126 rows of the table.
    for (int c = -1; c >= -139; --c) present += static_cast<int>(codes.count(c));
    EXPECT_EQ(present, 139 - 16);
}

// Compares the whole table as one text, so a row that is missing, added, renamed or moved fails
// the test. A new code therefore needs its entry in this string at the position it has in the
// table.
TEST(TlsCodeTable, EveryCodeAndNameInTableOrder) {
    // Trace lines and the NI layer's error information print these names.
    const std::string want =
        "-1 SSSLERR_LIB_NOT_FOUND -2 SSSLERR_INCOMPATIBLE_LIB -3 SSSLERR_LIBINIT_FAILED "
        "-4 SSSLERR_OUT_OF_MEMORY -5 SSSLERR_FUNC_ARGS -6 SSSLERR_INIT_FIRST "
        "-7 SSSLERR_NOT_YET_IMPLEMENTED -8 SSSLERR_INTERNAL_BUG -9 SSSLERR_UNKNOWN_BEHAVIOUR "
        "-10 SSSLRC_CONN_CLOSED -11 SSSLERR_SERVER_ONLY -12 SSSLERR_CLIENT_ONLY "
        "-13 SSSLERR_NO_CONTEXT_YET -14 SSSLERR_BAD_SSSL_HDL -15 SSSLERR_BAD_AUTH_TYPE "
        "-16 SSSLERR_BAD_ROLE -17 SSSLERR_SESSION_NOT_STARTED -18 SSSLERR_SESSION_ALREADY_STARTED "
        "-19 SSSLERR_PEER_INFO_FAILED -20 SSSLERR_NO_CLIENT_CERT -21 SSSLERR_NO_SERVER_CERT "
        "-22 SSSLERR_VUNPARAM_MISSING -23 SSSLERR_NEED_NI_HDL -24 SSSLERR_BAD_NI_HDL "
        "-25 SSSLRC_NO_SSL_REQUEST -26 SSSLRC_HTTP_REQUEST -27 SSSLRC_HTTPS_PROXY_REQUEST "
        "-28 SSSLERR_MISSING_TARGET_HOSTNAME -29 SSSLERR_THREAD_MALFUNCT "
        "-30 SSSLERR_SERVER_CERT_MISMATCH -31 SSSLERR_ROLE_NOT_AVAIL -32 SSSLERR_NEED_SI_SOCK "
        "-33 SSSLERR_BAD_SI_SOCK -36 SSSLERR_SISEND -37 SSSLERR_SIRECV -38 SSSLERR_SIPEEK "
        "-39 SSSLERR_PLATFORM_UNSUPPORTED -40 SSSLERR_PSE_ERROR -41 SSSLERR_FILENAME_TRUNCATED "
        "-42 SSSLERR_CRED_NOT_FOUND -43 SSSLERR_NOT_SUPPORTED_BY_LIB -44 SSSLERR_NOT_IMPLEMENTED_SERVER "
        "-45 SSSLERR_NOT_IMPLEMENTED_CLIENT -46 SSSLERR_BAD_CRED_HDL -47 SSSLERR_BAD_TARGET_NAME "
        "-48 SSSLERR_BAD_MATCH_TYPE -49 SSSLERR_BAD_MATCH_VALUE -52 SSSLERR_CERT_PRIVKEY_MISMATCH "
        "-54 SSSLERR_SSLCTX_NEW -55 SSSLERR_SSL_NEW -56 SSSLERR_SSL_ACCEPT -57 SSSLERR_SSL_CONNECT "
        "-58 SSSLERR_SSL_READ -59 SSSLERR_SSL_WRITE -60 SSSLERR_SSL_SHUTDOWN -61 SSSLERR_SSL_SET_TYPE "
        "-62 SSSLERR_SSL_SET_FD -63 SSSLERR_BIO_MEM_NEW -64 SSSLERR_SSL_SET_BIO -65 SSSLERR_BIO_ERROR "
        "-66 SSSLERR_SSL_CTRL -67 SSSLERR_SSL_SET_VERIFY_MODE -68 SSSLERR_SET_ALPN_PROTOCOLS "
        "-69 SSSLERR_SESSION_CIPHERSUITES -70 SSSLERR_LIB_WITHOUT_NONBLOCK -71 SSSLRC_EWOULDBLOCK "
        "-72 SSSLERR_BLOCKMODE_MISMATCH -73 SSSLERR_TLS_RECORD_TOO_LARGE "
        "-74 SSSLERR_BAD_SSL2_CLIENTHELLO -75 SSSLRC_NO_SSL_RESPONSE -76 SSSLERR_SRVNAME_NOTSERVICED "
        "-77 SSSLERR_UNSENT_DATA -78 SSSLERR_UNSENT_CLNOTIFY -79 SSSLERR_UNKNOWN_PARAM "
        "-80 SSSLERR_BAD_X500DN_IN_CERT -81 SSSLERR_OWN_CERT_EXPIRED -82 SSSLERR_PSE_MISSING_PIN "
        "-83 SSSLERR_PSE_NOT_EXISTING -84 SSSLERR_BAD_CRED_BUNDLE -85 SSSLERR_CRED_BUNDLE_LIMIT "
        "-86 SSSLERR_MISSING_SESSION_CRED -87 SSSLERR_BAD_PARAM_VALUE -88 SSSLERR_CRED_ROLE_MISMATCH "
        "-90 SSSLERR_UNKNOWN_SESSION_PARAM -91 SSSLERR_INVALID_SESSION_PARAM "
        "-92 SSSLERR_BUFFER_TOO_SMALL -93 SSSLERR_NO_IPADDR_NAME -94 SSSLERR_NAME_TOO_LONG "
        "-95 SSSLERR_BAD_SRVNAME -96 SSSLERR_UNKNOWN_CRED_PARAM -97 SSSLERR_BAD_CRED_PARAM "
        "-98 SSSLERR_BAD_ALPN_LIST -100 SSSLERR_NO_COMMON_CIPHERSUITE -101 SSSLERR_PEER_CERT_EXPIRED "
        "-102 SSSLERR_PEER_CERT_UNTRUSTED -103 SSSLERR_HANDSHAKE_FAILURE "
        "-104 SSSLERR_ALPN_NO_COMMON_PROTOCOL -105 SSSLERR_ALPN_SERVER_ABORTED "
        "-106 SSSLERR_MISSING_CLIENT_CERT -107 SSSLERR_INAPPROPRIATE_FALLBACK "
        "-108 SSSLERR_UNSUPP_PROTOCOL_VERSION -109 SSSLERR_CLIENT_CERT_UNTRUSTED "
        "-110 SSSLERR_CLIENT_CERT_EXPIRED -120 SSSLERR_ALERT_UNEXPECTED_MESSAGE "
        "-121 SSSLERR_ALERT_BAD_RECORD_MAC -122 SSSLERR_ALERT_HANDSHAKE_FAILURE "
        "-123 SSSLERR_ALERT_BAD_CERTIFICATE -124 SSSLERR_ALERT_UNSUPP_CERTIFICATE "
        "-125 SSSLERR_ALERT_CERTIFICATE_REVOKED -126 SSSLERR_ALERT_CERTIFICATE_EXPIRED "
        "-127 SSSLERR_ALERT_CERTIFICATE_UNKNOWN -128 SSSLERR_ALERT_ILLEGAL_PARAMETER "
        "-129 SSSLERR_ALERT_UNKNOWN_CA -130 SSSLERR_ALERT_ACCESS_DENIED -131 SSSLERR_ALERT_DECODE_ERROR "
        "-132 SSSLERR_ALERT_DECRYPT_ERROR -133 SSSLERR_ALERT_PROTOCOL_VERSION "
        "-134 SSSLERR_ALERT_INSUFF_SECURITY -135 SSSLERR_ALERT_INTERNAL_ERROR "
        "-136 SSSLERR_ALERT_INAPPROPRIATE_FB -137 SSSLERR_ALERT_MISSING_EXTENSION "
        "-138 SSSLERR_ALERT_UNRECOGNIZED_NAME -139 SSSLERR_ALERT_CERT_REQUIRED "
        "-400 SSSLRC_SNI_BLOCKLIST_MATCH -401 SSSLRC_AUTOMAGIC_SNI_INACTIVE 0 VUN_O_K";
    // The blank goes in front of each row but the first, which leaves none at the end and matches
    // the form of the expected text, for example "-1 SSSLERR_LIB_NOT_FOUND -2 ...".
    std::string got;
    for (int i = 0; vunssl_errorname[i].name != nullptr; ++i) {
        if (!got.empty()) got += ' ';
        got += std::to_string(vunssl_errorname[i].code) + ' ' + Narrow(vunssl_errorname[i].name);
        // Looks the row up again by its code. This ties the lookup to the table: a search that
        // stopped at a wrong row would return another name, even with the table itself correct.
        EXPECT_EQ(Narrow(VunISSLErrorName(vunssl_errorname[i].code)), Narrow(vunssl_errorname[i].name));
    }
    EXPECT_EQ(got, want);
}

// An unknown code is shown as the hexadecimal form of its 32 bits, padded to at least four digits.
// So -34 gives 0xffffffde, 1 gives 0x0001, and 0x12345 keeps its five digits. The smallest int is
// written as a subtraction because 2147483648 does not fit into an int.
TEST(TlsCodeTable, NamesKnownAndUnknownCodes) {
    struct Case {
        int rc;
        const char* name;
    } cases[] = {
        {0, "VUN_O_K"},
        {-1, "SSSLERR_LIB_NOT_FOUND"},
        {-14, "SSSLERR_BAD_SSSL_HDL"},
        {-71, "SSSLRC_EWOULDBLOCK"},
        {-139, "SSSLERR_ALERT_CERT_REQUIRED"},
        {-400, "SSSLRC_SNI_BLOCKLIST_MATCH"},
        {-401, "SSSLRC_AUTOMAGIC_SNI_INACTIVE"},
        {-34, "SSSLERR-Unknown-0xffffffde"},
        {-111, "SSSLERR-Unknown-0xffffff91"},
        {1, "SSSLERR-Unknown-0x0001"},
        {0x12345, "SSSLERR-Unknown-0x12345"},
        {-2147483647 - 1, "SSSLERR-Unknown-0x80000000"},
    };
    // The public function and the two internal ones must agree on known and unknown codes alike.
    for (const Case& c : cases) {
        EXPECT_EQ(Narrow(VunSSLErrorName(c.rc)), c.name) << c.rc;
        EXPECT_EQ(Narrow(VunISSLErrorName(c.rc)), c.name) << c.rc;
        // The description pointer is optional: with a null pointer the function still returns the
        // name.
        EXPECT_EQ(Narrow(VunISSLErrorNameAndDesc(c.rc, nullptr)), c.name) << c.rc;
    }
}

// Keeps the pointer from the first lookup across a call to the other function and then reads it
// again. A shared buffer would pass the first check of the name and fail the second.
TEST(TlsCodeTable, UnknownCodeHasPlaceholderDescriptionAndBuffersOfItsOwn) {
    const VUN_UTF16* desc = nullptr;
    const VUN_UTF16* name = VunISSLErrorNameAndDesc(-34, &desc);
    EXPECT_EQ(Narrow(name), "SSSLERR-Unknown-0xffffffde");
    EXPECT_EQ(Narrow(desc), "<?>");
    // The two functions format into separate buffers.
    const VUN_UTF16* other = VunISSLErrorName(-35);
    // The text of -34 must still stand here. Had both functions used one buffer, this would now
    // read 0xffffffdd, the text of -35.
    EXPECT_EQ(Narrow(name), "SSSLERR-Unknown-0xffffffde");
    EXPECT_EQ(Narrow(other), "SSSLERR-Unknown-0xffffffdd");
}

// Callers see these texts as they are, so a change of wording in the table has to be made here
// too. The list is a selection: the codes -54 to -69 and -120 to -139 follow fixed patterns and
// are checked by the next test.
TEST(TlsCodeTable, GivenDescriptionsAreExact) {
    struct Case {
        int rc;
        const char* desc;
    } cases[] = {
        {-1, "External library (VUNCRYPTOLIB) could not be loaded"},
        {-2, "External library not compatible with VunSSL (maybe old lib?)"},
        {-3, "Initialization of external library (VUNCRYPTOLIB) failed"},
        {-4, "Memory allocation failed"},
        {-5, "Caller Bug: Invalid function arguments supplied"},
        {-6, "VunSSLInit() was not called yet (or maybe it failed?)"},
        {-10, "Remote Peer has closed the network connection"},
        {-13, "Operation (or info) not yet available prior to SSL handshake completion"},
        {-14, "Invalid SSSL_HDL provided (caller programming error or memory corruption)"},
        {-17, "Caller Bug: session/handshake not yet started for supplied SSSL_HDL"},
        {-18, "Caller Bug: session/handshake already started for supplied SSSL_HDL"},
        {-20, "Client did not provide/use SSL client certificate for this session"},
        {-25, "The client is *not* talking SSL/TLS protocol to me"},
        {-26, "Received a cleartext HTTP request instead of SSL/TLS ClientHello"},
        {-27, "Received a cleartext HTTP CONNECT proxy traversal request instead of SSL/TLS ClientHello"},
        {-28, "Caller Bug: No Target Hostname supplied before call to VunSSLSessionStart()"},
        {-29, "VUN Thr() multi-threading initialization unexpectedly failed"},
        {-30,
         "Server certificate not valid for supplied TargetHostname (fatal rfc2818 section 3.1 mismatch)"},
        {-31, "Caller Bug: no default credential available for role (as requested during VunSSLInit()"},
        {-46, "Invalid CRED_HDL supplied (caller programming error or memory corruption)"},
        {-48, "The supplied matchparam is not understood/invalid"},
        {-71,
         "(no error) non-blocking network read/write did not complete within caller-specified time limit"},
        {-72, "Caller Bug: mixing blocking and non-blocking API calls on VunSSLL is not supported"},
        {-73, "Received TLS record size significantly exceeds protocol limit"},
        {-75, "Server did not respond with SSL/TLS protocol to my ClientHello handshake proposal"},
        {-76, "Aborting SSL/TLS handshake, no cred in session CRED_BUNDLE fits client-requested server name"},
        {-84, "Invalid CRED_BUNDLE supplied (caller programming error or memory corruption)"},
        {-86, "Caller Bug: no credential has been been configured for SSSL_HDL, can not start handshake"},
        {-92, "(no error) supplied Buffer is too small for requested data, call again with larger buffer"},
        {-107, "Client-requested \"Kick-Me\" handshake failure (rfc7507 TLS_FALLBACK_SCSV)"},
        {-400, "(no error) hostname found on sni blocklist"},
        {-401, "(no error) automagic adding of TLS extension SNI is not enabled"},
        {0, "No error"},
    };
    for (const Case& c : cases) EXPECT_EQ(Description(c.rc), c.desc) << c.rc;
}

// Checks two runs of codes whose descriptions are a fixed sentence around one changing part, and
// then which descriptions carry the "(no error) " prefix.
TEST(TlsCodeTable, DescriptionRules) {
    // The position in this array decides the code: entry i belongs to -54 - i, so SSL_CTX_new is
    // -54 and SSL_set_cipher_suites, entry 15, is -69. Reordering the entries breaks the mapping.
    const char* functions[] = {"SSL_CTX_new",
                               "SSL_new",
                               "SSL_accept",
                               "SSL_connect",
                               "SSL_read",
                               "SSL_write",
                               "SSL_shutdown",
                               "SSL_set_type",
                               "SSL_set_fd",
                               "BIO_mem_new",
                               "SSL_set_bio",
                               "BIO_mem_get_mem",
                               "SSL_ctrl",
                               "SSL_set_verify_mode",
                               "SSL*set_alpn_protocols",
                               "SSL_set_cipher_suites"};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(Description(-54 - i), std::string("VUNCRYPTO:") + functions[i] + "() failed") << -54 - i;
    }
    // Entry i belongs to -120 - i, so bad_certificate, entry 3, is -123. The number in brackets is
    // the alert's number in the TLS protocol; it has gaps, which is why it is written out and not
    // computed from the code.
    const char* alerts[] = {
        "unexpected_message(10)",  "bad_record_mac(20)",          "handshake_failure(40)",
        "bad_certificate(42)",     "unsupported_certificate(43)", "certificate_revoked(44)",
        "certificate_expired(45)", "certificate_unknown(46)",     "illegal_parameter(47)",
        "unknown_ca(48)",          "access_denied(49)",           "decode_error(50)",
        "decrypt_error(51)",       "protocol_version(70)",        "insufficient_security(71)",
        "internal_error(80)",      "inappropriate_fallback(86)",  "missing_extension(109)",
        "unrecognized_name(112)",  "certificate_required(116)"};
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(Description(-120 - i),
                  std::string("Peer aborted TLS handshake with fatal TLS ") + alerts[i] + " alert")
            << -120 - i;
    }
    // Exactly four outcomes say they are no error.
    std::set<int> no_error;
    // Goes through the whole table and not just the expected codes, so a prefix added to some
    // other row is found as well.
    for (int i = 0; vunssl_errorname[i].name != nullptr; ++i) {
        if (Narrow(vunssl_errorname[i].description).starts_with("(no error) "))
            no_error.insert(vunssl_errorname[i].code);
    }
    // The prefix does not follow from the name: -92 is an SSSLERR_ code and has it, while -10 is
    // an SSSLRC_ code and lacks it. Code 0 is not in the set because its text is "No error",
    // without the brackets.
    EXPECT_EQ(no_error, (std::set<int>{-71, -92, -400, -401}));
}

TEST(TlsEnumTexts, EachValueAndTheFallback) {
    // Two lookups take their value apart. A record type counts by its low byte: 0x117 is read as
    // 0x17 = 23, while 0x100 leaves 0 and is unknown. An I/O status has direction bits 1 and 2 and
    // a prefix from 0x100 or 0x200: 0x103 gives "(HS)R+W". Both prefix bits together, as in 0x301,
    // or a stray bit, as in 0x104, make the whole value unknown.
    struct Case {
        const VUN_UTF16* got;
        const char* want;
    } cases[] = {
        {VunISSLRoleName(SSSL_ROLE_CLIENT), "CLIENT"},
        {VunISSLRoleName(SSSL_ROLE_SERVER), "SERVER"},
        {VunISSLRoleName(SSSL_ROLE_ANONYMOUS_CLIENT), "ANONYMOUS-CLIENT"},
        {VunISSLRoleName(static_cast<SSSL_ROLE_T>(0)), "???"},
        {VunISSLRoleName(static_cast<SSSL_ROLE_T>(4)), "???"},
        {VunISSLRoleAbbrev(SSSL_ROLE_CLIENT), "cli"},
        {VunISSLRoleAbbrev(SSSL_ROLE_SERVER), "srv"},
        {VunISSLRoleAbbrev(SSSL_ROLE_ANONYMOUS_CLIENT), "acli"},
        {VunISSLRoleAbbrev(static_cast<SSSL_ROLE_T>(-1)), "???"},
        {VunISSLAuthTypeName(SSSL_AUTH_NO_CLIENT_CERT), "NO_CLIENT_CERT"},
        {VunISSLAuthTypeName(SSSL_AUTH_ASK_CLIENT_CERT), "ASK_CLIENT_CERT"},
        {VunISSLAuthTypeName(SSSL_AUTH_REQUIRE_CLIENT_CERT), "REQUIRE_CLIENT_CERT"},
        {VunISSLAuthTypeName(SSSL_AUTH_USE_CLIENT_CERT), "USE_CLIENT_CERT"},
        {VunISSLAuthTypeName(SSSL_AUTH_ANON_SRVCERT_NO_VERIFY), "ANON_SRVCERT_NO_VERIFY"},
        {VunISSLAuthTypeName(SSSL_AUTH_SRVCERT_NO_VERIFY), "SRVCERT_NO_VERIFY"},
        {VunISSLAuthTypeName(static_cast<SSSL_AUTH_T>(6)), "???"},
        {VunISSLReloadMethod(0), "IFCHANGED"},
        {VunISSLReloadMethod(1), "UNCONDITIONAL"},
        {VunISSLReloadMethod(2), "???"},
        {VunISSLParamName(1), "AUTOMAGIC_SNI"},
        {VunISSLParamName(2), "ADD_SNI_BLOCKLIST"},
        {VunISSLParamName(3), "REPLACE_SNI_BLOCKLIST"},
        {VunISSLParamName(4), "FLUSH_SNI_BLOCKLIST"},
        {VunISSLParamName(0), "<Unknown_Param>"},
        {VunISSLParamName(5), "<Unknown_Param>"},
        {VunISSLCredParamName(4), "TLSEXT_ALPN_LIST"},
        {VunISSLCredParamName(1), "<Unknown_CParam>"},
        {VunISSLSessionParamName(1), "TLSEXT_SNI_HOSTNAME"},
        {VunISSLSessionParamName(2), "CHBIND_TLS_UNIQUE"},
        {VunISSLSessionParamName(3), "BLOCKING_TYPE"},
        {VunISSLSessionParamName(4), "TLSEXT_ALPN_LIST"},
        {VunISSLSessionParamName(5), "TLSEXT_ALPN_RESULT"},
        {VunISSLSessionParamName(6), "SESSION_CIPHERSUITES"},
        {VunISSLSessionParamName(7), "<Unknown_SParam>"},
        {VunISSLRecordTypeName(20), "ChangeCipherSpec"},
        {VunISSLRecordTypeName(21), "Alert"},
        {VunISSLRecordTypeName(22), "Handshake"},
        {VunISSLRecordTypeName(23), "Application Data"},
        {VunISSLRecordTypeName(0x117), "Application Data"},
        {VunISSLRecordTypeName(24), "??"},
        {VunISSLRecordTypeName(0x100), "??"},
        {VunISSLIoStatusDesc(0), "idle"},
        {VunISSLIoStatusDesc(1), "R"},
        {VunISSLIoStatusDesc(2), "W"},
        {VunISSLIoStatusDesc(3), "R+W"},
        {VunISSLIoStatusDesc(0x100), "(HS)??"},
        {VunISSLIoStatusDesc(0x101), "(HS)R"},
        {VunISSLIoStatusDesc(0x102), "(HS)W"},
        {VunISSLIoStatusDesc(0x103), "(HS)R+W"},
        {VunISSLIoStatusDesc(0x200), "(RE)??"},
        {VunISSLIoStatusDesc(0x201), "(RE)R"},
        {VunISSLIoStatusDesc(0x202), "(RE)W"},
        {VunISSLIoStatusDesc(0x203), "(RE)R+W"},
        {VunISSLIoStatusDesc(0x104), "??"},
        {VunISSLIoStatusDesc(0x301), "??"},
        {VunISSLIoStatusDesc(0x10001), "??"},
    };
    // The lookups have all run by now, since the array was filled first. A function that formatted
    // its texts into one reused buffer would fail here, because its earlier results would have
    // been overwritten.
    for (const Case& c : cases) EXPECT_EQ(Narrow(c.got), c.want);
}

// The entry line needs level 3 and the line with the result needs level 2; at level 1 the call
// leaves no line. Each level has a block of its own, so one trace object is gone before the next
// is made.
TEST(TlsCodeTrace, PublicNameCallTracesByLevel) {
    {
        tlstest::LayerTrace trace(3);
        VunSSLErrorName(-71);
        const std::string text = trace.Text();
        EXPECT_NE(text.find("->> VunSSLErrorName(rc=-71)\n"), std::string::npos) << text;
        // The line on return shows the name that was found, not the number, so it also reveals
        // what an unknown code was turned into, as the next block checks.
        EXPECT_NE(text.find("<<- VunSSLErrorName()==SSSLRC_EWOULDBLOCK\n"), std::string::npos) << text;
    }
    {
        tlstest::LayerTrace trace(2);
        VunSSLErrorName(-34);
        const std::string text = trace.Text();
        EXPECT_EQ(text.find("->>"), std::string::npos) << text;
        EXPECT_NE(text.find("<<- VunSSLErrorName()==SSSLERR-Unknown-0xffffffde\n"), std::string::npos)
            << text;
    }
    {
        tlstest::LayerTrace trace(1);
        VunSSLErrorName(-14);
        // Searches for the function's name and does not ask for an empty trace, so other lines in
        // the stream would not fail the test.
        EXPECT_EQ(trace.Text().find("VunSSLErrorName"), std::string::npos);
    }
}

// The layer's stream is sssltf and the library's is frk_tf. Setting the first also moves the
// second, but only while the second is unset or equal to the layer's previous stream. The steps
// build on each other, so their order matters.
TEST(TlsTraceStream, LibraryTargetFollowsUnlessPointedElsewhere) {
    FILE* a = std::tmpfile();
    FILE* b = std::tmpfile();
    FILE* third = std::tmpfile();
    // The level and both streams are globals shared with the other tests of the process, so the
    // level is saved here and put back at the end.
    const int old_level = ct_level.load();
    ct_level = 0;
    VunSSLSetTraceFile(nullptr);
    // Clearing the layer's stream alone would leave a library stream that had been pointed
    // elsewhere. The test needs both unset to begin with.
    frk_tf = nullptr;

    EXPECT_EQ(VunSSLSetTraceFile(a), 0);
    EXPECT_EQ(sssltf.load(), a);
    EXPECT_EQ(frk_tf.load(), a);  // unset: follows
    EXPECT_EQ(VunSSLSetTraceFile(b), 0);
    EXPECT_EQ(frk_tf.load(), b);  // was the previous stream: follows
    frk_tf = third;
    EXPECT_EQ(VunSSLSetTraceFile(a), 0);
    EXPECT_EQ(sssltf.load(), a);
    EXPECT_EQ(frk_tf.load(), third);  // a stream of its own stays

    ct_level = 2;
    // At level 2 the switch traces itself, and its line goes to the new stream b, not to a, which
    // was in use until this call.
    VunSSLSetTraceFile(b);
    const std::string text = vuntest::StreamText(b);
    // The line contains the stream's address, which differs from run to run, so the parts before
    // and after it are searched for separately.
    EXPECT_NE(text.find("<<- VunSSLSetTraceFile(fp="), std::string::npos) << text;
    EXPECT_NE(text.find(")==VUN_O_K\n"), std::string::npos) << text;

    ct_level = old_level;
    VunSSLSetTraceFile(nullptr);
    // The library stream still points to third, and the call above leaves such a stream alone, so
    // it is cleared by hand. Both globals must let go of the streams before these are closed, or
    // later trace output would use a closed file.
    frk_tf = nullptr;
    std::fclose(a);
    std::fclose(b);
    std::fclose(third);
}

}  // namespace
