// Conversion wrappers over the UTF converters: string and counted forms,
// forms in the argument order of the code-page methods, destination-first
// forms, copies and byte order, blank-padded field copies, and the per-thread
// result ring.
//
// Sizes are ints: bytes for UTF-8 destinations, units for UTF-16 ones,
// terminator included. Output lengths exclude the terminator; outLen may be
// null. Results are the converter codes 0, 32, 512 and 2048. UTF-16 to UTF-8
// is strict; UTF-8 to UTF-16 writes U+FFFD for invalid input.
#pragma once

#include <cstdint>

#include "runtime/u16types.h"

// Result ring: 40 buffers per thread, handed out in turn. A buffer stays valid
// until the 40th further request of the same thread. Returns null when a
// buffer cannot be allocated; the slot then keeps its old buffer. A size of 0
// or less returns the slot's current buffer (null if it never had one).
void* rscpuc_next_buff(int size);
// Ends the process; kept for callers that cannot go on without memory.
[[noreturn]] void rscpsc2_c__no_more_malloc__abort();

// String forms: the source up to its terminator, the result terminated where
// the conversion stopped. dstSize below 1 returns 32 and writes nothing.
int UcsToUtf8sFast(char* dst, int dstSize, int* outLen, const VUN_UTF16* src);
int UcsToUtf8s(char* dst, int dstSize, int* outLen, const VUN_UTF16* src);
int Utf8sToUcsFast(VUN_UTF16* dst, int dstSize, int* outLen, const char* src);
int Utf8sToUcs(VUN_UTF16* dst, int dstSize, int* outLen, const char* src);

// The same through a ring buffer, so dst may overlap src. When no ring buffer
// can be had, dst holds an empty string, outLen 0, and the result is 32.
int UcsToUtf8sFastOverlap(char* dst, int dstSize, int* outLen, const VUN_UTF16* src);
int UcsToUtf8sOverlap(char* dst, int dstSize, int* outLen, const VUN_UTF16* src);
int Utf8sToUcsFastOverlap(VUN_UTF16* dst, int dstSize, int* outLen, const char* src);
int Utf8sToUcsOverlap(VUN_UTF16* dst, int dstSize, int* outLen, const char* src);

// Counted forms: srcLen units or bytes into dstSize, no terminator read or
// written; outLen is stored after an error too. Despite their names they
// convert straight into dst and are NOT safe when dst overlaps src.
int UcnToUtf8nFastOverlap_2(char* dst, int dstSize, int* outLen, const VUN_UTF16* src, int srcLen);
int UcnToUtf8nOverlap_2(char* dst, int dstSize, int* outLen, const VUN_UTF16* src, int srcLen);
int Utf8nToUcnFastOverlap_2(VUN_UTF16* dst, int dstSize, int* outLen, const char* src, int srcLen);
int Utf8nToUcnOverlap_2(VUN_UTF16* dst, int dstSize, int* outLen, const char* src, int srcLen);

// The argument order of the code-page methods; the converter object is unused.
int Utf8nToUcnCPFast(void* cobj, VUN_UTF16** dst, VUN_UTF16* dstEnd, const unsigned char** src,
                     const unsigned char* srcEnd);
int Utf8nToUcnCP(void* cobj, VUN_UTF16** dst, VUN_UTF16* dstEnd, const unsigned char** src,
                 const unsigned char* srcEnd);
// Reports invalid input (2048) instead of substituting.
int Utf8nToUcnCP_4(void* cobj, VUN_UTF16** dst, VUN_UTF16* dstEnd, const unsigned char** src,
                   const unsigned char* srcEnd);
// Substitutes also a sequence cut by the end of the input.
int Utf8nToUcnCP_5(void* cobj, VUN_UTF16** dst, VUN_UTF16* dstEnd, const unsigned char** src,
                   const unsigned char* srcEnd);
int UcnToUtf8nCPFast(void* cobj, unsigned char** dst, unsigned char* dstEnd, const VUN_UTF16** src,
                     const VUN_UTF16* srcEnd);
int UcnToUtf8nCP(void* cobj, unsigned char** dst, unsigned char* dstEnd, const VUN_UTF16** src,
                 const VUN_UTF16* srcEnd);
int UcnToUtf8nCP_4(void* cobj, unsigned char** dst, unsigned char* dstEnd, const VUN_UTF16** src,
                   const VUN_UTF16* srcEnd);
// Unpaired surrogates become U+FFFD.
int UcnToUtf8nCP_5(void* cobj, unsigned char** dst, unsigned char* dstEnd, const VUN_UTF16** src,
                   const VUN_UTF16* srcEnd);
// Validating copies (unpaired surrogates become '#').
int UcnToUtf16nCP(void* cobj, VUN_UTF16** dst, VUN_UTF16* dstEnd, const VUN_UTF16** src,
                  const VUN_UTF16* srcEnd);
int Utf16nToUcnCP(void* cobj, VUN_UTF16** dst, VUN_UTF16* dstEnd, const VUN_UTF16** src,
                  const VUN_UTF16* srcEnd);
// Plain copies of as many units as fit; 32 when not all did.
int UcnToUtf16nCPGD(void* cobj, VUN_UTF16** dst, VUN_UTF16* dstEnd, const VUN_UTF16** src,
                    const VUN_UTF16* srcEnd);
int Utf16nToUcnCPGD(void* cobj, VUN_UTF16** dst, VUN_UTF16* dstEnd, const VUN_UTF16** src,
                    const VUN_UTF16* srcEnd);

// Destination pair first. The _2 forms fill the rest of the destination with
// blanks, whatever the code, and leave the cursor at dstEnd.
int UcnToUcmbn(unsigned char** dst, unsigned char* dstEnd, const VUN_UTF16** src, const VUN_UTF16* srcEnd);
int UcmbnToUcn(VUN_UTF16** dst, VUN_UTF16* dstEnd, const unsigned char** src, const unsigned char* srcEnd);
int Utf8nToUcn_2(VUN_UTF16** dst, VUN_UTF16* dstEnd, const unsigned char** src, const unsigned char* srcEnd);
int Utf8nToUcn_3(VUN_UTF16** dst, VUN_UTF16* dstEnd, const unsigned char** src, const unsigned char* srcEnd);
int UcnToUtf8n_2(unsigned char** dst, unsigned char* dstEnd, const VUN_UTF16** src, const VUN_UTF16* srcEnd);
int UcnToUtf8n_3(unsigned char** dst, unsigned char* dstEnd, const VUN_UTF16** src, const VUN_UTF16* srcEnd);
// Nothing to prepare; they return 0.
int Utf8nToUcn_2prep();
int UcnToUtf8n_2prep();
int Utf8nToUcn_3prep();
int UcnToUtf8n_3prep();

// Copies and byte order.
void UcsToU2s(VUN_UTF16* dst, const VUN_UTF16* src);
void UcnToU2n(VUN_UTF16* dst, const VUN_UTF16* src, int n);
void changeEndianessInPlace(VUN_UTF16* buf, uint64_t n);
void changeEndianessCopying(VUN_UTF16* dst, const VUN_UTF16* src, uint64_t n);
// In place when dst equals src.
void NeutralUcnToUcn(VUN_UTF16* dst, const VUN_UTF16* src, uint64_t n);
void UcnToNeutralUcn(VUN_UTF16* dst, const VUN_UTF16* src, uint64_t n);
// Brings n units to native order by a four-digit code-page field (native or
// swapped): 0 for the UTF-16 and UCS-2 pages, 512 for any other, 128 when the
// field holds no digit.
int SwapUnicodeBuffer(const VUN_UTF16* codePage, VUN_UTF16* buf, int n);

// Blank-padded fields of n units. A null src gives n blanks; strffcpy leaves
// the field alone for a null src of length 0.
void rscpuc_strfcpy(VUN_UTF16* field, const VUN_UTF16* src, int n);
void rscpuc_strffcpy(VUN_UTF16* field, int n, const VUN_UTF16* src, int srcLen);
