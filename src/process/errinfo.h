// Error information: the calling thread's record of its last failure, its
// network form, and its printed forms.
//
// The record is 21 NUL-terminated UTF-16 strings in one buffer of at most 500
// units (ERR_INFO_MAX). Texts the readers return point into the calling
// thread's buffers and stay valid until that thread's record changes.
//
// Formats of ErrSet, ErrSetSys, ErrSetMyLocation and ErrReplace must be program
// constants. Outside text (host names, paths, peer or system texts) goes in
// only as a "%s" argument, or through ErrSafeAsFmtString first.
#pragma once

#include <cstddef>

#include "process/dptrc.h"
#include "runtime/u16types.h"

enum : int {
    ERRINFO_RC_OK = 0,
    ERRINFO_RC_TOO_LARGE = -1,
    ERRINFO_RC_NO_INFO = -2,
    ERRINFO_RC_BAD_FIELD = -3,
    ERRINFO_RC_BAD_LENGTH = -4,
    ERRINFO_RC_NO_MEMORY = -5,
    ERRINFO_RC_BAD_EYECATCHER = -6,
    ERRINFO_RC_INCOMPLETE = -7,
    ERRINFO_RC_CONVERSION = -8,
};

inline constexpr int ERR_INFO_MAX = 500;       // units of a record
inline constexpr int ERR_INFO_NET_MAX = 1500;  // bytes of a received UTF-8 form
inline constexpr int ERR_INFO_FIELDS = 21;
inline constexpr int ERR_WORK_SIZE = 683;  // units of ErrPr's text

// Field numbers of ERR_INFO_RECORD.
enum : int {
    ERR_FLD_EYE = 0,
    ERR_FLD_VERSION_NO = 1,
    ERR_FLD_ERROR = 2,
    ERR_FLD_RC = 3,
    ERR_FLD_COMPONENT = 4,
    ERR_FLD_RELEASE = 5,
    ERR_FLD_VERSION = 6,
    ERR_FLD_MODULE = 7,
    ERR_FLD_LINE = 8,
    ERR_FLD_DETAIL = 9,
    ERR_FLD_TIME = 10,
    ERR_FLD_SYSCALL = 11,
    ERR_FLD_ERRNO = 12,
    ERR_FLD_ERRNO_TEXT = 13,
    ERR_FLD_COUNTER = 14,
    ERR_FLD_LOCATION = 15,
    ERR_FLD_DESCR_MSG_NO = 16,
    ERR_FLD_DESCR_VARGS = 17,
    ERR_FLD_DETAIL_MSG_NO = 18,
    ERR_FLD_DETAIL_VARGS = 19,
    ERR_FLD_EYE_END = 20,
};

extern const VUN_UTF16 err_eye[];
extern const VUN_UTF16 err_version[];
extern const VUN_UTF16 dummy_err_info[];
// Labels by field number; null for 0, 1 and 20.
extern const VUN_UTF16* const field_name[ERR_INFO_FIELDS];

// ---- setting
int ErrSet(const VUN_UTF16* component, int version, const VUN_UTF16* module, int line,
           const VUN_UTF16* text_format, int rc, const VUN_UTF16* detail_format, ...);
int ErrSetSys(const VUN_UTF16* component, int version, const VUN_UTF16* module, int line, unsigned char log,
              const VUN_UTF16* text_format, int rc, const VUN_UTF16* detail_format, const VUN_UTF16* syscall,
              int err, ...);
int ErrISetSys(const VUN_UTF16* component, int version, const VUN_UTF16* module, int line, unsigned char log,
               const VUN_UTF16* text, int rc, const VUN_UTF16* detail, const VUN_UTF16* syscall, int err,
               const VUN_UTF16* descr_msg_no, const VUN_UTF16* descr_vargs, const VUN_UTF16* detail_msg_no,
               const VUN_UTF16* detail_vargs);
int ErrSetMyLocation(const VUN_UTF16* format, ...);
const VUN_UTF16* ErrGetMyLocation();

// ---- reading
const VUN_UTF16* ErrGetFld(int n);
int ErrGet(const VUN_UTF16** component, const VUN_UTF16** version, const VUN_UTF16** module,
           const VUN_UTF16** line, const VUN_UTF16** error, const VUN_UTF16** rc, const VUN_UTF16** detail,
           const VUN_UTF16** syscall, const VUN_UTF16** err_no, const VUN_UTF16** location,
           const VUN_UTF16** time, const VUN_UTF16** release, const VUN_UTF16** errno_text,
           const VUN_UTF16** counter);
int ErrGetAll(const VUN_UTF16** component, const VUN_UTF16** version, const VUN_UTF16** module,
              const VUN_UTF16** line, const VUN_UTF16** error, const VUN_UTF16** rc, const VUN_UTF16** detail,
              const VUN_UTF16** syscall, const VUN_UTF16** err_no, const VUN_UTF16** location,
              const VUN_UTF16** time, const VUN_UTF16** release, const VUN_UTF16** errno_text,
              const VUN_UTF16** counter, const VUN_UTF16** descr_msg_no, const VUN_UTF16** descr_vargs,
              const VUN_UTF16** detail_msg_no, const VUN_UTF16** detail_vargs);
int ErrGetL(int ignored, const VUN_UTF16** component, const VUN_UTF16** version, const VUN_UTF16** module,
            const VUN_UTF16** line, const VUN_UTF16** error, const VUN_UTF16** rc, const VUN_UTF16** detail,
            const VUN_UTF16** syscall, const VUN_UTF16** err_no, const VUN_UTF16** location,
            const VUN_UTF16** time, const VUN_UTF16** release, const VUN_UTF16** errno_text,
            const VUN_UTF16** counter);
const VUN_UTF16* ErrGetFldL(int n, int ignored);
int ErrGetAttr(VUN_UTF16** record, int* length);
bool ErrIsAInfo();

// ---- maintenance
int ErrClear();
int ErrSetLength(unsigned length);
void ErrFree(void* area);
void ErrProExit();

// ---- small services
VUN_UTF16* ErrPrErrno2(int err, VUN_UTF16* buffer, int size);
const VUN_UTF16* ErrPrErrno(int err);  // per-thread buffer
VUN_UTF16* ErrSafeAsFmtString(const VUN_UTF16* source, VUN_UTF16* destination, int size);
int ErrVersion();
void ErrVunDllRelease(VUN_UTF16* buffer, int size);
int ErrPrBadInfo(const VUN_UTF16* record, int length, const VUN_UTF16* title);

// ---- transfer and network form
int ErrCpIntToNet(unsigned char* output, int* output_length, int output_size);
int ErrCpIntToNet2(unsigned char* output, int* output_length, int output_size, const VUN_UTF16* record,
                   int record_length);
int ErrCpNetToInt(const unsigned char* bytes, int length);
int ErrCpTo(const VUN_UTF16* record, int length);
int ErrCpFrom(VUN_UTF16* buffer, int size);
int ErrReplace(int field, ...);

// ---- printing
const VUN_UTF16* ErrPr();
const VUN_UTF16* ErrPrL(int ignored);
int ErrTrace(TRACE_HANDLE handle);
int ErrITrace(const VUN_UTF16* prefix, const VUN_UTF16* label, const VUN_UTF16* value, VUN_UTF16* output,
              int size);
