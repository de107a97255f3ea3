// NI code names and message texts. A text may hold one "%s" placeholder; it is
// used as the message format of an error record, the filling as an argument.
#pragma once

#include "process/dptrc.h"
#include "runtime/u16types.h"

extern const VUN_UTF16 NI_COMPNAME_STR[];  // "NI (network interface)"
extern const VUN_UTF16 NI_ERROR_STR[];     // "*** ERROR ***"
extern const VUN_UTF16 NI_EINTERN_STR[];
extern const VUN_UTF16 NI_EHOST_UNKNOWN_STR[];
extern const VUN_UTF16 NI_ESERV_UNKNOWN_STR[];
extern const VUN_UTF16 NI_ESERV_USED_STR[];
extern const VUN_UTF16 NI_ETIMEOUT_STR[];
extern const VUN_UTF16 NI_ECONN_BROKEN_STR[];
extern const VUN_UTF16 NI_EINVAL_STR[];  // also the text of NIETOO_SMALL and NIEPING
extern const VUN_UTF16 NI_ECONN_REFUSED_STR[];
extern const VUN_UTF16 NI_ECONN_PENDING_STR[];
extern const VUN_UTF16 NI_EVERSION_STR[];
extern const VUN_UTF16 NI_ENOFREEPORT_STR[];
extern const VUN_UTF16 NI_EMYHOST_VERIFY_STR[];

// The code's name; an unknown code writes "%s: unknown error %d\n" at level 1
// to the trace handle and gives NI_ERROR_STR.
const VUN_UTF16* NiIErrorName(int code, TRACE_HANDLE tfh);
// The code's message text; unknown codes and codes without text (0 included)
// as NiIErrorName.
const VUN_UTF16* NiIErrorText(int code, TRACE_HANDLE tfh);
// True for 0 and every NI code of the code table.
bool NiIIsKnownCode(int code);
// True when the text has a "%s" to fill.
bool NiITextTakesArg(const VUN_UTF16* text);
