// Names and descriptions of the TLS layer's return codes and the texts of its
// enumerations, as the trace lines of the layer print them. Every text is
// constant except the unknown-code texts, which live in buffers of the calling
// thread until its next unknown lookup of the same function.
#pragma once

#include "runtime/u16types.h"
#include "tls/tls.h"

struct VUNSSL_ERRORNAME {
    int code;
    const VUN_UTF16* name;  // NULL ends the table
    const VUN_UTF16* description;
};

// 126 rows in a fixed order, then the terminating row; 0 is the last real row.
extern const VUNSSL_ERRORNAME vunssl_errorname[];

// Name of rc, or "SSSLERR-Unknown-0x%04x" of it (a negative code prints as
// eight hexadecimal digits).
const VUN_UTF16* VunISSLErrorName(int rc);
// The same name (from a buffer of its own for unknown codes) and, when desc is
// not NULL, the description ("<?>" for an unknown code).
const VUN_UTF16* VunISSLErrorNameAndDesc(int rc, const VUN_UTF16** desc);

// Texts of the enumerations; an unlisted value gives the fallback text.
const VUN_UTF16* VunISSLRoleName(SSSL_ROLE_T role);      // "???"
const VUN_UTF16* VunISSLRoleAbbrev(SSSL_ROLE_T role);    // "???"
const VUN_UTF16* VunISSLAuthTypeName(SSSL_AUTH_T auth);  // "???"
const VUN_UTF16* VunISSLReloadMethod(int method);        // "???"
const VUN_UTF16* VunISSLParamName(int param);            // "<Unknown_Param>"
const VUN_UTF16* VunISSLCredParamName(int param);        // "<Unknown_CParam>"
const VUN_UTF16* VunISSLSessionParamName(int param);     // "<Unknown_SParam>"
// TLS content type; only the low byte counts.
const VUN_UTF16* VunISSLRecordTypeName(int type);  // "??"
// IOstate word, matched whole: any other bit set gives "??".
const VUN_UTF16* VunISSLIoStatusDesc(unsigned io_state);
