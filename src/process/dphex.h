// Hex dumps into the trace, 16 bytes a line, with EBCDIC 273 / Latin-1
// conversion of the character column and hiding of password-like values.
#pragma once

#include <cstddef>

#include "process/dptrc.h"
#include "runtime/u16types.h"

extern const unsigned char ct_ebcdic_to_ascii[256];
extern const unsigned char ct_ascii_to_ebcdic[256];

// Character sets of a dump: 0 as is, 1 EBCDIC to ASCII, 2 ASCII to EBCDIC.
using PR_CONVERTER = unsigned char (*)(unsigned char);
unsigned char PrEcho(unsigned char c);
unsigned char PrToAscii(unsigned char c);
unsigned char PrToEbcdic(unsigned char c);

struct DP_HIDE_INFO {
    unsigned char hiding;
    int start;
    int end;  // -1 while the end is not known
    int row;
    int show;  // pattern bytes still to show
    int form;  // 0 8-bit, 1 UTF-16LE, 2 UTF-16BE, 3 EBCDIC
};
void DpTrcInitHideInfo(DP_HIDE_INFO* state);

// Builds one line into the caller's buffer (at least 128 units); 0.
int DpTraceLine(VUN_UTF16* line, const unsigned char* line_address, int offset, int line_number,
                int printed_offset, const unsigned char* data, int length, int lines, int last_valid,
                PR_CONVERTER convert, int raw_prefix, int first_line, DP_HIDE_INFO* hide);
void DpPrintBin(TRACE_HANDLE h, const VUN_UTF16* title, const void* data, int length, int charset, int write,
                int raw_prefix);
void PrBinAll(TRACE_HANDLE h, const VUN_UTF16* title, const void* data, int length, int charset);
const VUN_UTF16* PrPtrToStr(const void* p);  // per-thread buffer
