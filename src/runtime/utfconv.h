// Buffer converters between UTF-16, UTF-8, UCS-2 and UCS-4, and their error hook.
//
// Every converter takes &src, srcEnd, &dst, dstEnd, advances both cursors as far
// as it got and returns 0 (all input converted), 32 (destination full), 512
// (input ends inside a character) or 2048 (invalid input). After an error the
// source cursor stands on the first unit or byte of the failing character and
// nothing of that character has been written, so a caller can resume with more
// room or more input. Every error goes through duviHook_rscpe__error, whose
// result becomes the converter's return code.
//
// Suffixes name the policy: none strict, GD unchecked, NoCC control codes
// refused, Subst invalid input substituted, SubstAll substituted with U+FFFD, Sw
// the byte-swapped side. The Old forms behave exactly as their plain twins and
// differ only in the report numbers they pass to the hook.
//
// Substitutes of the decoders are given by pointer (null: none), counters by
// pointer (null: not counted). UCS-2 units share VUN_UTF16; UCS-4 values are
// uint32_t. No pointer is tested for null.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/u16types.h"

// The error function: class, source letter, error mask, module name, report
// number, line, text, message id, first parameter and its length, second
// parameter and its length. Converters pass 'O', -1 and nulls and zeros for the
// last five.
using duviErrorFn = int (*)(int errClass, VUN_UTF16 sourceLetter, int errMask, const VUN_UTF16* module,
                            int reportNo, int line, const VUN_UTF16* text, const VUN_UTF16* msgId,
                            const VUN_UTF16* par1, int par1Len, const VUN_UTF16* par2, int par2Len);

// Returns the class unchanged.
int rscph_rscpe__error(int errClass, VUN_UTF16 sourceLetter, int errMask, const VUN_UTF16* module,
                       int reportNo, int line, const VUN_UTF16* text, const VUN_UTF16* msgId,
                       const VUN_UTF16* par1, int par1Len, const VUN_UTF16* par2, int par2Len);

// Process-wide; read at every report. Never destroyed.
extern std::atomic<duviErrorFn> duviHook_rscpe__error;

// Installs fn; null installs rscph_rscpe__error again.
void duviSetHook_rscpe__error(duviErrorFn fn);

// The default substitute of the decoders.
inline constexpr int duviReplacementCharacter = 0xFFFD;

// UTF-16 to UTF-8. Policy 0 strict, 1 GD, 2 NoCC, 3 Subst (substitute up to
// 0x7FFFFFFF; a larger one is written as U+FFFD).
int Utf16nToUtf8nBase(const VUN_UTF16** src, const VUN_UTF16* srcEnd, unsigned char** dst,
                      unsigned char* dstEnd, int substitute, int policy);
int Utf16nToUtf8n(const VUN_UTF16** src, const VUN_UTF16* srcEnd, unsigned char** dst, unsigned char* dstEnd);
int Utf16nToUtf8nNoCC(const VUN_UTF16** src, const VUN_UTF16* srcEnd, unsigned char** dst,
                      unsigned char* dstEnd);
int Utf16nToUtf8nGD(const VUN_UTF16** src, const VUN_UTF16* srcEnd, unsigned char** dst,
                    unsigned char* dstEnd);
int Utf16nToUtf8nSubst(const VUN_UTF16** src, const VUN_UTF16* srcEnd, unsigned char** dst,
                       unsigned char* dstEnd, int substitute);
int Utf16nToUtf8nSubstAll(const VUN_UTF16** src, const VUN_UTF16* srcEnd, unsigned char** dst,
                          unsigned char* dstEnd);
int Utf16nToUtf8nOld(const VUN_UTF16** src, const VUN_UTF16* srcEnd, unsigned char** dst,
                     unsigned char* dstEnd);
int Utf16nToUtf8nNoCCOld(const VUN_UTF16** src, const VUN_UTF16* srcEnd, unsigned char** dst,
                         unsigned char* dstEnd);
int Utf16nToUtf8nGDOld(const VUN_UTF16** src, const VUN_UTF16* srcEnd, unsigned char** dst,
                       unsigned char* dstEnd);
int Utf16nToUtf8nSubstOld(const VUN_UTF16** src, const VUN_UTF16* srcEnd, unsigned char** dst,
                          unsigned char* dstEnd, int substitute);
int Utf16nToUtf8nSubstAllOld(const VUN_UTF16** src, const VUN_UTF16* srcEnd, unsigned char** dst,
                             unsigned char* dstEnd);
int Utf16nSwToUtf8n(const VUN_UTF16** src, const VUN_UTF16* srcEnd, unsigned char** dst,
                    unsigned char* dstEnd);
int Utf16nSwToUtf8nNoCC(const VUN_UTF16** src, const VUN_UTF16* srcEnd, unsigned char** dst,
                        unsigned char* dstEnd);
int Utf16nSwToUtf8nGD(const VUN_UTF16** src, const VUN_UTF16* srcEnd, unsigned char** dst,
                      unsigned char* dstEnd);

// UTF-8 (lead bytes up to 0xFD) to UTF-16. Policy 0 checks only sequence
// lengths, 1 also follow-up bytes, overlong forms and values above U+10FFFF, 2
// also control codes, 3 substitutes always (U+FFFD unless substitute is
// given). With refuseSurrogates, U+D800..U+DFFF are invalid too.
int Utf8nToUtf16nBase(const unsigned char** src, const unsigned char* srcEnd, VUN_UTF16** dst,
                      VUN_UTF16* dstEnd, const int* substitute, int* counter, int policy,
                      bool refuseSurrogates);
int Utf8nToUtf16nGD(const unsigned char** src, const unsigned char* srcEnd, VUN_UTF16** dst,
                    VUN_UTF16* dstEnd);
int Utf8nToUtf16nSubst(const unsigned char** src, const unsigned char* srcEnd, VUN_UTF16** dst,
                       VUN_UTF16* dstEnd, const int* substitute, int* counter);
int Utf8nToUtf16nNoCCSubst(const unsigned char** src, const unsigned char* srcEnd, VUN_UTF16** dst,
                           VUN_UTF16* dstEnd, const int* substitute, int* counter);
int Utf8nToUtf16nSubstAll(const unsigned char** src, const unsigned char* srcEnd, VUN_UTF16** dst,
                          VUN_UTF16* dstEnd, const int* substitute, int* counter);
int Utf8nToUtf16nSubstStrict(const unsigned char** src, const unsigned char* srcEnd, VUN_UTF16** dst,
                             VUN_UTF16* dstEnd, const int* substitute, int* counter);
int Utf8nToUtf16nSubstOld(const unsigned char** src, const unsigned char* srcEnd, VUN_UTF16** dst,
                          VUN_UTF16* dstEnd, const int* substitute, int* counter);
int Utf8nToUtf16nNoCCSubstOld(const unsigned char** src, const unsigned char* srcEnd, VUN_UTF16** dst,
                              VUN_UTF16* dstEnd, const int* substitute, int* counter);
int Utf8nToUtf16nSubstAllOld(const unsigned char** src, const unsigned char* srcEnd, VUN_UTF16** dst,
                             VUN_UTF16* dstEnd, const int* substitute, int* counter);
int Utf8nToUtf16nSwSubst(const unsigned char** src, const unsigned char* srcEnd, VUN_UTF16** dst,
                         VUN_UTF16* dstEnd, const int* substitute, int* counter);
int Utf8nToUtf16nSwNoCCSubst(const unsigned char** src, const unsigned char* srcEnd, VUN_UTF16** dst,
                             VUN_UTF16* dstEnd, const int* substitute, int* counter);
// Unchecked copies: a stray byte becomes the unit of the same value; 512 when
// fewer bytes follow a lead byte than it announces (a stray byte announces 6).
int Utf8nToUtf16nGDOld(const unsigned char** src, const unsigned char* srcEnd, VUN_UTF16** dst,
                       VUN_UTF16* dstEnd);
int Utf8nToUtf16nSwGD(const unsigned char** src, const unsigned char* srcEnd, VUN_UTF16** dst,
                      VUN_UTF16* dstEnd);

// UCS-4 to UTF-16: values above U+10FFFF become U+FFFD.
int U4nToUtf16n(const uint32_t** src, const uint32_t* srcEnd, VUN_UTF16** dst, VUN_UTF16* dstEnd);
// UTF-16 to UCS-4: pairs combined, unpaired surrogates pass as values; 512 for
// a high surrogate as the last unit.
int Utf16nToU4n(const VUN_UTF16** src, const VUN_UTF16* srcEnd, uint32_t** dst, uint32_t* dstEnd);
// Validating copy: an unpaired surrogate is reported, becomes '#' and the copy
// goes on; the result is that of the last report. A high surrogate as the
// last unit stops with 512 before it, so a pair split across calls survives.
int Utf16nToUtf16n(const VUN_UTF16** src, const VUN_UTF16* srcEnd, VUN_UTF16** dst, VUN_UTF16* dstEnd);

// UCS-2 to UTF-8: every unit by itself, surrogates included.
int U2nToUtf8n(const VUN_UTF16** src, const VUN_UTF16* srcEnd, unsigned char** dst, unsigned char* dstEnd);
int U2nSwToUtf8n(const VUN_UTF16** src, const VUN_UTF16* srcEnd, unsigned char** dst, unsigned char* dstEnd);
int U2nToUtf8nNoCC(const VUN_UTF16** src, const VUN_UTF16* srcEnd, unsigned char** dst,
                   unsigned char* dstEnd);
int U2nSwToUtf8nNoCC(const VUN_UTF16** src, const VUN_UTF16* srcEnd, unsigned char** dst,
                     unsigned char* dstEnd);
// UTF-8 to UCS-2; values above U+FFFF are refused ("UTF-8 bejond UCS-2") or
// substituted, and become U+FFFD in the unchecked forms.
int Utf8nToU2nGD(const unsigned char** src, const unsigned char* srcEnd, VUN_UTF16** dst, VUN_UTF16* dstEnd);
int Utf8nToU2nSwGD(const unsigned char** src, const unsigned char* srcEnd, VUN_UTF16** dst,
                   VUN_UTF16* dstEnd);
int Utf8nToU2nSubst(const unsigned char** src, const unsigned char* srcEnd, VUN_UTF16** dst,
                    VUN_UTF16* dstEnd, const int* substitute, int* counter);
int Utf8nToU2nSwSubst(const unsigned char** src, const unsigned char* srcEnd, VUN_UTF16** dst,
                      VUN_UTF16* dstEnd, const int* substitute, int* counter);
int Utf8nToU2nNoCCSubst(const unsigned char** src, const unsigned char* srcEnd, VUN_UTF16** dst,
                        VUN_UTF16* dstEnd, const int* substitute, int* counter);
int Utf8nToU2nSwNoCCSubst(const unsigned char** src, const unsigned char* srcEnd, VUN_UTF16** dst,
                          VUN_UTF16* dstEnd, const int* substitute, int* counter);

// UCS-4 to UTF-8 in forms of up to six bytes; values above 0x7FFFFFFF are
// refused ("UCS-4 has only 31 bits."), and become U+FFFD in the GD forms.
int U4nToUtf8n(const uint32_t** src, const uint32_t* srcEnd, unsigned char** dst, unsigned char* dstEnd);
int U4nSwToUtf8n(const uint32_t** src, const uint32_t* srcEnd, unsigned char** dst, unsigned char* dstEnd);
int U4nToUtf8nNoCC(const uint32_t** src, const uint32_t* srcEnd, unsigned char** dst, unsigned char* dstEnd);
int U4nSwToUtf8nNoCC(const uint32_t** src, const uint32_t* srcEnd, unsigned char** dst,
                     unsigned char* dstEnd);
int U4nToUtf8nGD(const uint32_t** src, const uint32_t* srcEnd, unsigned char** dst, unsigned char* dstEnd);
int U4nSwToUtf8nGD(const uint32_t** src, const uint32_t* srcEnd, unsigned char** dst, unsigned char* dstEnd);
// UTF-8 to UCS-4: every value up to 0x7FFFFFFF; the substitute is written
// whole.
int Utf8nToU4nGD(const unsigned char** src, const unsigned char* srcEnd, uint32_t** dst, uint32_t* dstEnd);
int Utf8nToU4nSwGD(const unsigned char** src, const unsigned char* srcEnd, uint32_t** dst, uint32_t* dstEnd);
int Utf8nToU4nSubst(const unsigned char** src, const unsigned char* srcEnd, uint32_t** dst, uint32_t* dstEnd,
                    const int* substitute, int* counter);
int Utf8nToU4nSwSubst(const unsigned char** src, const unsigned char* srcEnd, uint32_t** dst,
                      uint32_t* dstEnd, const int* substitute, int* counter);
int Utf8nToU4nNoCCSubst(const unsigned char** src, const unsigned char* srcEnd, uint32_t** dst,
                        uint32_t* dstEnd, const int* substitute, int* counter);
int Utf8nToU4nSwNoCCSubst(const unsigned char** src, const unsigned char* srcEnd, uint32_t** dst,
                          uint32_t* dstEnd, const int* substitute, int* counter);

// The UTF-8 decoding tables: follow-up bytes by lead byte (6: cannot start a
// sequence; 7 in the NoCC table: control byte), the offsets removed after
// accumulation, and the smallest value per sequence length.
extern const unsigned char bytesFromUTF8[256];
extern const unsigned char bytesFromUTF8NoCC[256];
extern const uint32_t offsetsFromUTF8[6];
extern const uint32_t minValForLength[6];
