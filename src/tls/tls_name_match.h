// Target host names, the matching of certificate names against them, the
// peer information of a session and the names of protocol versions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tls/cryptolib.h"
#include "tls/tls_internal.h"

inline constexpr int SSSL_TARGET_MAX_LABELS = 10;

struct SSSL_TARGET_NAME {
    const VUN_UTF16* name;  // as the caller set it
    char* name7;            // without port and trailing dots (owned)
    uint32_t length;
    uint32_t label_count;
    uint32_t label_start[SSSL_TARGET_MAX_LABELS];
    uint32_t label_length[SSSL_TARGET_MAX_LABELS];
};

// 0, -47 or -4; the name field must be set. Free name7 with std::free.
int VunISSLParseTargetName(SSSL_TARGET_NAME* parsed);
// 0 when the certificate's name pattern fits the target, else -30. label is
// what the trace shows before the pattern ("dNSName=\"", "iPAddress=\"",
// "\"CN=").
int VunISSLMatchTargetName(const SSSL_TARGET_NAME* parsed, const char* label, const char* pattern);
// The older matcher, over a subject's text form: 0 when a "CN=" value of
// letters, digits, '-', '_' and '.' (ending at ',' or the end) equals the
// target, or begins with "*." and the target is one label in front of the
// rest; else -30. The target counts up to its first ':' or 256 units. Its
// wildcard rule is looser than VunISSLMatchTargetName's ("*.b" fits "a.b"),
// and nothing in the library checks a peer with it.
int VunISSLOldMatchTargetName(const VUN_UTF16* subject, const VUN_UTF16* target);
// The server name against a certificate: its alternative names, and its
// common names only when it has no DNS name. An address target is compared
// with the iPAddress names only, by address bytes. 0, -30 or the target
// parse's failure; a mismatch on a handle leaves a detail text in it.
int kelmssl_MatchServerNameToCert(SSSL_HDL_DESC* hdl, VC_Certificate* cert, const VUN_UTF16* server_name);

// The peer's first certificate, names, cipher and version, fetched once.
int VunISSLGetPeerInfo(SSSL_HDL_DESC* hdl, unsigned char failed);
// The rest of the peer's chain, fetched once; outputs optional.
int VunISSLGetPeerInfo2(SSSL_HDL_DESC* hdl, SSSL_CERT_DATA** chain, int* count, unsigned char* has_root,
                        unsigned char failed);
const VUN_UTF16* VunISSLProtoVersString(unsigned version);

// Adds a piece to a detail text of capacity units: 1 added (or nothing to
// add), 0 when it does not fit (nothing added then).
int kelmssl_AddStringToBuffer(VUN_UTF16* buffer, bool newline, size_t capacity, const VUN_UTF16* text,
                              size_t length, size_t* used);
inline constexpr unsigned SSSL_ADD_NEWLINE = 1, SSSL_ADD_QUOTES = 2, SSSL_ADD_BRACKETS = 4;
// The same for a UTF-16 text (length 0: all of it) or else a 7-bit one, cut
// to maximum units (when above 0) with "..." inside its quotes or brackets.
int kelmssl_AddStringToBufferEx(VUN_UTF16* buffer, unsigned flags, size_t capacity, const VUN_UTF16* text,
                                size_t length, const char* text7, size_t length7, size_t maximum,
                                size_t* used);
