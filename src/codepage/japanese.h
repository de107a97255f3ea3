// Table-free conversions between the Japanese encodings: Shift_JIS, its
// level-1 form (sjisl1: double-byte leads 0x81-0x9F only), EUC-JP, JIS
// (JIS X 0208 between ISO-2022-JP escapes) and three printer forms of JIS
// (ESC/P, ESC/Page, NEC). Pure byte arithmetic: no tables, no state, no
// error stack; safe from any thread.
//
// Safety: the string converters never read at or past in + *inLen and never
// write at or past out + *outLen, whatever the bytes; a pair or escape cut by
// the input end is taken as single bytes.
#pragma once

#include "runtime/u16types.h"

// ---- one double-byte character, converted in place (modulo 256, no check)

void nls_sjis_jis(unsigned char* first, unsigned char* second);
void nls_sjisl1_jis(unsigned char* first, unsigned char* second);  // 0x70 offset for every lead
void nls_jis_sjis(unsigned char* first, unsigned char* second);
void nls_jis_sjisl1(unsigned char* first, unsigned char* second);
void nls_sjis_euc(unsigned char* first, unsigned char* second);
void nls_sjisl1_euc(unsigned char* first, unsigned char* second);
void nls_euc_sjis(unsigned char* first, unsigned char* second);
void nls_euc_sjisl1(unsigned char* first, unsigned char* second);
void nls_jis_euc(unsigned char* first, unsigned char* second);
void nls_euc_jis(unsigned char* first, unsigned char* second);

// ---- strings
//
// All take (out, &outLen, in, &inLen): *outLen is the room on entry and the
// bytes written on return; *inLen the bytes offered. 0: the whole input was
// converted (*inLen unchanged unless said). 32: the next item (character,
// pair or escape) did not fit, or the output is full while input remains.
// 2048: input not convertible (nls_str_o_sjisl1_euc only). After 32 or 2048
// the lengths mean nothing. Input and output must not overlap, except for
// nls_str_sjis_euc, which converts a shared buffer through a 256-byte copy
// and then cuts *inLen to 256.
//
// Converters into JIS open every call with an escape (ESC $ B or ESC ( J)
// and close two-byte mode with ESC ( J; the printer forms start in one-byte
// mode and bracket double-byte runs with FS & / FS . (ESC/P) or the ESC/Page
// GS sequences; the NEC form writes two bytes per character and no escapes.

int nls_str_sjis_euc(unsigned char* out, int* outLen, const unsigned char* in, int* inLen);
int nls_str_o_sjisl1_euc(unsigned char* out, int* outLen, const unsigned char* in, int* inLen);
int nls_str_euc_sjis(unsigned char* out, int* outLen, const unsigned char* in, int* inLen);
int nls_str_euc_sjisl1(unsigned char* out, int* outLen, const unsigned char* in, int* inLen);
// JIS input: ESC $ B enters two-byte mode, ESC ( J and ESC ( B leave it;
// each call starts in one-byte mode.
int nls_str_jis_sjis(unsigned char* out, int* outLen, const unsigned char* in, int* inLen);
int nls_str_jis_sjisl1(unsigned char* out, int* outLen, const unsigned char* in, int* inLen);
int nls_str_jis_euc(unsigned char* out, int* outLen, const unsigned char* in, int* inLen);
int nls_str_euc_jis(unsigned char* out, int* outLen, const unsigned char* in, int* inLen);
int nls_str_sjis_jis(unsigned char* out, int* outLen, const unsigned char* in, int* inLen);
int nls_str_sjisl1_jis(unsigned char* out, int* outLen, const unsigned char* in, int* inLen);
int nls_str_sjis_escp(unsigned char* out, int* outLen, const unsigned char* in, int* inLen);
int nls_str_sjisl1_escp(unsigned char* out, int* outLen, const unsigned char* in, int* inLen);
int nls_str_sjis_escp_macro(unsigned char* out, int* outLen, const unsigned char* in, int* inLen);
int nls_str_sjisl1_escp_macro(unsigned char* out, int* outLen, const unsigned char* in, int* inLen);
int nls_str_sjis_NEC(unsigned char* out, int* outLen, const unsigned char* in, int* inLen);
int nls_str_sjisl1_NEC(unsigned char* out, int* outLen, const unsigned char* in, int* inLen);
// Dispatchers: the input is cut to its leading run of double-byte pairs
// (*inLen returns that run), which goes to the converter of the output code
// page (4 UTF-16 digits): 8200 JIS, 8210 ESC/P, 8211 ESC/Page, else NEC.
int nls_str_sjis_some_jis(unsigned char* out, int* outLen, const unsigned char* in, int* inLen,
                          const VUN_UTF16* outcode);
int nls_str_sjisl1_some_jis(unsigned char* out, int* outLen, const unsigned char* in, int* inLen,
                            const VUN_UTF16* outcode);

// JIS input with the shift mode carried across calls: *twoByte in (the mode
// to start in) and out (the mode at the end of the input, 1 two-byte).
// Otherwise as nls_str_jis_sjis / _sjisl1 / _euc.
enum : int { kNlsJisToSjis = 0, kNlsJisToSjisl1 = 1, kNlsJisToEuc = 2 };
int nls_str_jis_any(int target, unsigned char* out, int* outLen, const unsigned char* in, int* inLen,
                    int* twoByte);

// The leading run of JIS input (starting in two-byte mode when twoByte) that
// the JIS converters convert faithfully: controls, ASCII and half-width
// katakana in one-byte mode, row/cell pairs of 0x21-0x7E in two-byte mode,
// the three escapes. *stop says what ends it: the end of the input, an
// escape or pair cut by the end, or an item the arithmetic cannot convert.
enum : int { kNlsJisEnd = 0, kNlsJisCut = 1, kNlsJisInvalid = 2 };
int nls_jis_span(const unsigned char* in, int n, int twoByte, int* stop);

// ---- lengths of the first character; 0 when none fits in length bytes

// 2 for an EUC-JP pair, 1 for any other byte (0x8F included), 0 for a pair
// cut by the end.
int nls_euc_lg(const unsigned char* bytes, int length);
// 1 for a byte from 0x20; 3 for ESC ( J; ESC $ B with its double-byte run up
// to the closing ESC ( J counts as one character (the result may pass length
// by up to 2 when the run is cut); 0 for any other control sequence.
int nls_jis_lg(const unsigned char* bytes, int length);
