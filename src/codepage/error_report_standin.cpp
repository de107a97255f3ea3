// STAND-IN for the error reports of the code-page library, until the report
// writer lands: writes the record's entries one per line, newest first.
#include <cstdio>

#include "codepage/cp_error.h"
#include "codepage/cp_internal.h"
#include "runtime/u16printf.h"

// Writes an error record as plain lines, from the newest slot down to slot 0, through a writer
// given by the caller. The two-argument and stream forms wrap their target in a small adapter and
// call this function. The functions are the same as in error_report.cpp, so a program can link
// only one of the two.
void rscpep4_err_print4(const duvi_error_info* info, duviLineWriterUd writer, void* ud) {
    if (!info || !writer) return;
    for (int i = duvi_newest_slot(info); i >= 0; --i) {
        const duvi_error_entry& e = info->entries[i];
        VUN_UTF16 line[100];
        int n = snprintfU16(line, 100, u"%c %5d %.3s %.8s %d %.68s", static_cast<int>(e.source), e.code,
                            e.msg_id, e.module, e.location, e.text);
        // The length is brought into 0 to 99, whatever the formatter returns for a failure or a
        // cut line.
        writer(line, n < 0 ? 0 : n > 99 ? 99 : n, ud);
    }
}

void rscpep2_err_print2(const duvi_error_info* info, duviLineWriter writer) {
    if (!writer) return;
    rscpep4_err_print4(
        info, [](const VUN_UTF16* t, int n, void* w) { reinterpret_cast<duviLineWriter>(w)(t, n); },
        reinterpret_cast<void*>(writer));
}

void rscpep1_err_print1(const duvi_error_info* info, FILE* stream) {
    if (!stream) return;
    fputs(" \n", stream);
    rscpep4_err_print4(
        info,
        [](const VUN_UTF16* t, int n, void* f) {
            std::string s = duvi_u16_to_utf8(t, n);
            s += '\n';
            fwrite(s.data(), 1, s.size(), static_cast<FILE*>(f));
        },
        stream);
    fflush(stream);
}
