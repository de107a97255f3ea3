// Helpers shared by the files of the code-page library; not part of its interface.
#pragma once

#include <string>

#include "codepage/cp_error.h"
#include "runtime/u16types.h"

// Copies len units of src (-1: up to its terminator, at most n) into the
// n-unit field and pads it with blanks; a null src gives blanks.
void duvi_pad(VUN_UTF16* field, int n, const VUN_UTF16* src, int len);
// UTF-8 of len units (lone surrogates as their 3-byte forms).
std::string duvi_u16_to_utf8(const VUN_UTF16* text, int len);
// The newest slot of a record: min(depth, 5) - 1, at least 0.
inline int duvi_newest_slot(const duvi_error_info* r) {
    int d = r->depth;
    if (d > 5) d = 5;
    return d < 1 ? 0 : d - 1;
}
// Whether the host started the cache (else it was started impromptu), and the
// impromptu caller's 30-unit name.
bool duvi_ccc_init_nice();
void duvi_copy_init_func(VUN_UTF16* dst30);
// Module name used for this library's own reports.
inline constexpr const VUN_UTF16* kDuviModule = u"rscpmc";
// One line to the process trace at level 2 (when the trace is on).
void duvi_trace_line(const VUN_UTF16* text, int len);

// One report line: formatted into a 100-unit buffer (cut to 99 units) and
// handed to the writer with its length; fixed texts go as they are.
struct DuviReportOut {
    duviLineWriterUd writer;
    void* ud;
    void put(const VUN_UTF16* format, ...);
    void text(const VUN_UTF16* t);
};
// A two-argument writer as the writer of a DuviReportOut.
void duvi_call_line_writer(const VUN_UTF16* text, int len, void* writer);

// Small helpers several files of the folder share; each unit gets its own copy.
namespace {
inline int cpHexValue(VUN_UTF16 c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}
constexpr int kCpAttrMax = 20;
constexpr int kCpReportLine = 100;
constexpr const VUN_UTF16* kCpReportRule = u"-----------------";
}  // namespace
