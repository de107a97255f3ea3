// The code-page error stack: one record of up to five entries per thread,
// the codes and source letters, the three line writers and the switches that
// ask for a report at every error.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "runtime/u16types.h"

// Return codes: one bit each, 0 is success.
enum : int {
    RSCPEINTERN = 1,
    RSCPEIO = 8,
    RSCPEINVAL = 16,
    RSCPETOOLONG = 32,
    RSCPECALL = 64,
    RSCPENOOBJ = 128,
    RSCPEBUSY = 256,
    RSCPEUNIQ = 512,
    RSCPENOCONV = 2048,
    RSCPEBADO = 4096,
    RSCPEODATA = 8192,
    RSCPEROLLBACK = 16384,
};

// Text fields are blank-padded units without terminator.
struct duvi_error_entry {
    VUN_UTF16 source;
    int32_t code;
    VUN_UTF16 module[8];
    int32_t location;
    int32_t line;
    VUN_UTF16 msg_class[20];
    VUN_UTF16 msg_number[3];
    VUN_UTF16 msg_id[3];
    VUN_UTF16 par1[64];
    uint8_t par1_len;
    VUN_UTF16 par2[64];
    uint8_t par2_len;
    VUN_UTF16 text[68];
    uint8_t logged;
    int64_t call_number;
};

struct duvi_error_info {
    int16_t depth;  // keeps counting past 5
    duvi_error_entry entries[5];
    int32_t err_no;
    int32_t rtab_code;
    int32_t rsql_code;
    int32_t ntab_code;
    int32_t sql_code;
    VUN_UTF16 sql_msg[68];
    uint8_t rtab_kind;
    VUN_UTF16 table_name[30];
    VUN_UTF16 db_key[30];
    VUN_UTF16 file_text[72];
    VUN_UTF16 impromptu_caller[30];
};

// Records an error on the calling thread and returns code; a code outside
// errmask is fatal. Parameter lengths: -1 measured, 0 none.
int rscpe__error(int code, VUN_UTF16 source, int errmask, const VUN_UTF16* module, int location, int line,
                 const VUN_UTF16* text, const VUN_UTF16* msgId, const VUN_UTF16* par1, int par1Len,
                 const VUN_UTF16* par2, int par2Len);
// The next error (or sub-error) is pushed on top instead of restarting the stack.
void rscpeas__append_source();

void rscpeft__err_from_rtab(int rtabCode, unsigned char operation, int kind, const VUN_UTF16* table,
                            const VUN_UTF16* key);
void rscpefn__err_from_ntab(int ntabCode);
void rscpefs__err_from_rsql(int rsqlCode);
void rscpefq__err_from_sql(int sqlCode, const VUN_UTF16* msg, int msgLen);
void rscpeff__err_from_filesystem(int errnum, const VUN_UTF16* file, int fileLen);

duvi_error_info* rscple_last_error();
void rscpce_clear_error();
void rscpcei_clear_error_info(duvi_error_info* info);
void rscpcse__clear_sub_error(duvi_error_info* info, int index);
void rscproe__remember_old_error(const duvi_error_info* saved);

int rscpeStartingErrorCode(const duvi_error_info* info);
int rscpeFinalErrorCode(const duvi_error_info* info);
int rscpeFinalErrorText(const duvi_error_info* info, VUN_UTF16* buf, int size);
int rscpeFinalErrorTextU8(const duvi_error_info* info, char* buf, int size);
int rscpeFinalErrorParams(const duvi_error_info* info, VUN_UTF16* buf1, int* len1, int size1, VUN_UTF16* buf2,
                          int* len2, int size2);
int rscpeFinalErrorProc(const duvi_error_info* info, VUN_UTF16* buf, int size, int* location);
int rscpeFinalSqlCode(const duvi_error_info* info);
int rscpeFinalSqlMsg(const duvi_error_info* info, VUN_UTF16* buf, int size);

// The code table: 51-unit text, 3-unit number and the syslog flag; an unknown
// code gives the end row (51 blanks, "   ", no syslog).
struct RscpeText {
    int code;
    const VUN_UTF16* text;
    const VUN_UTF16* number;
    bool syslog;
};
const RscpeText& rscpe_text_row(int code);
// The 35-unit name of a source letter, or "stranger".
const VUN_UTF16* rscpe_source_name(VUN_UTF16 letter);

// Line writers: (text, length in units).
using duviLineWriter = int (*)(const VUN_UTF16* text, int len);
using duviStackTraceFn = int (*)(FILE* stream);
int rscpwes__write_err_stderr(const VUN_UTF16* text, int len);
int rscpwen__write_err_nowhere(const VUN_UTF16* text, int len);
int write_stderr(const VUN_UTF16* text, int len);
// Calls line writer 1, 2 or 3 (null writers write nothing).
int rscptf1__trace_function(const VUN_UTF16* text, int len);
int rscptf2__trace_function(const VUN_UTF16* text, int len);
int rscptf3__trace_function(const VUN_UTF16* text, int len);
duviLineWriter rscpst_set_trace(duviLineWriter writer, int which);
duviLineWriter rscpgt_get_trace(int which);
duviStackTraceFn rscpsst_set_stack_trace(duviStackTraceFn fn);
FILE* rscpstf_set_trace_file(FILE* stream);
FILE* rscpgtf_get_trace_file();
void rscpsrts_rstr_to_stderr(int on);
int rscpgrts_rstr_to_stderr();
int rscpsv__set_verbose(int level);
int rscpsv__set_err_trace(int level);

// Switches and counters of the process.
extern std::atomic<int> h_duvi_some_stderr;
extern std::atomic<int> h_duvi_verbose_stderr;
extern std::atomic<int> h_duvi_each_err_stderr;
extern std::atomic<int> h_duvi_each_err_trace;
extern std::atomic<int> h_rstr_to_stderr;
extern std::atomic<int64_t> rscpe_callcnt;
extern std::atomic<int64_t> rscpe_abortcnt;

// Utilities.
void rscpr2s__returncode_to_string(long code, const VUN_UTF16** text, int* len);
void rscprti__rtab_info(long code, const VUN_UTF16* prefix, const VUN_UTF16** text, int* len);
int duvi_strflen(const VUN_UTF16* field, int n);
void duvi_strzcpy(VUN_UTF16* dst, const VUN_UTF16* field, int n);
const VUN_UTF16* myModulnameFromWhatstring(const VUN_UTF16* ident);
const VUN_UTF16* rscpwfp__what_from_perforce(const VUN_UTF16* ident);
const VUN_UTF16* rscpvfp__version_from_perforce(const VUN_UTF16* ident);

// Reports of the record (the boxed and short reports come with the report
// writer; the syslog writer marks what it wrote).
using duviLineWriterUd = void (*)(const VUN_UTF16* text, int len, void* ud);
void rscpep1_err_print1(const duvi_error_info* info, FILE* stream);
void rscpep2_err_print2(const duvi_error_info* info, duviLineWriter writer);
void rscpep3_err_print3(duvi_error_info* info);
void rscpep4_err_print4(const duvi_error_info* info, duviLineWriterUd writer, void* ud);
// The short listing of the entries (text, parameters, place), oldest first
// in style 1, newest first in style 2.
void rscpep4s_err_print4_short(const duvi_error_info* info, duviLineWriterUd writer, void* ud);
void rscpep2s_err_print2_short(const duvi_error_info* info, duviLineWriter writer);
// Report style (2 short, else 1 boxed), call numbers (1 on), "from" lines of
// source 'C' (non-zero on).
void rscpsps__set_pri_style(int style);
void rscpspwn__set_pri_w_no(int on);
void rscpspwm__set_pri_w_me(int on);
int rscpgps__get_pri_style();
int rscpgpwn__get_pri_w_no();
int rscpgpwm__get_pri_w_me();
// The system's text of an error number (" " below 1), per thread.
const VUN_UTF16* get_errno_text(int errnum);
