// 7-bit ASCII (A7), unchecked bytes (B7), ISO 8859-1 bytes (B8) and EBCDIC
// code page 500 (E8) to and from VUN_UTF16.
//
// String forms (s) stop at the terminator and write one; run forms (n)
// convert n elements without terminator, nothing when n <= 0. Widening never
// checks. Narrowing to 7 bits writes '#' (or a substitute) for units above
// 0x7F, to EBCDIC 0x7B for units above 0xFF. No pointer is tested for null.
#pragma once

#include <cstdint>

#include "runtime/u16types.h"

// 36 EBCDIC positions map to the blank; U+0020 and the 36 characters that no
// byte maps to give 0x40.
extern const VUN_UTF16 rscpuc2_E2U[256];
extern const unsigned char rscpuc2_U2E[256];

// Single characters. UcToA7 and B8ToA7 count every '#' they write.
unsigned char B8ToA7(unsigned char c);
unsigned char UcToA7(VUN_UTF16 u);
unsigned char UcToB7(VUN_UTF16 u);
VUN_UTF16 E8ToUc(unsigned char c);
unsigned char UcToE8(VUN_UTF16 u);
unsigned char E8ToB8(unsigned char c);
unsigned char B8ToE8(unsigned char c);
unsigned char A7ToE8(unsigned char c);
unsigned char E8ToA7(unsigned char c);

// Widening.
void A7sToUcs(VUN_UTF16* dst, const char* src);
void B7sToUcs(VUN_UTF16* dst, const char* src);
void A7nToUcn(VUN_UTF16* dst, const char* src, int n);
void B7nToUcn(VUN_UTF16* dst, const char* src, int n);
void E8sToUcs(VUN_UTF16* dst, const char* src);
void E8nToUcn(VUN_UTF16* dst, const char* src, int n);

// Narrowing. The Check forms stop at the first unit out of range and return 1
// (the string form writes a NUL in its place), else 0. The Subst forms use
// subst when it is itself in range, else '#' or 0x7B.
int UcsToA7sCheck(char* dst, const VUN_UTF16* src);
int UcnToA7nCheck(char* dst, const VUN_UTF16* src, int n);
void UcsToA7sSubst(char* dst, const VUN_UTF16* src, VUN_UTF16 subst);
void UcnToA7nSubst(char* dst, const VUN_UTF16* src, int n, VUN_UTF16 subst);
void UcnToA7n(char* dst, const VUN_UTF16* src, int n);
void UcsToB7s(char* dst, const VUN_UTF16* src);
void UcnToB7n(char* dst, const VUN_UTF16* src, int n);
int UcsToE8sCheck(char* dst, const VUN_UTF16* src);
int UcnToE8nCheck(char* dst, const VUN_UTF16* src, int n);
void UcsToE8sSubst(char* dst, const VUN_UTF16* src, VUN_UTF16 subst);
void UcnToE8nSubst(char* dst, const VUN_UTF16* src, int n, VUN_UTF16 subst);
void UcnToE8n(char* dst, const VUN_UTF16* src, int n);

// In place on n bytes.
void A7nToE8nInPlace(char* buf, int n);
void E8nToA7nInPlace(char* buf, int n);

// Results in the calling thread's result ring, valid until its 40th further
// request. When no ring buffer can be had, or its size in bytes does not fit
// in an int, the string forms return an empty string and the run forms null.
VUN_UTF16* A7sToUcsVola(const char* src);
VUN_UTF16* B7sToUcsVola(const char* src);
VUN_UTF16* A7nToUcnVola(const char* src, int n);
char* UcsToA7sVola(const VUN_UTF16* src);
char* UcsToB7sVola(const VUN_UTF16* src);
char* UcnToA7nVola(const VUN_UTF16* src, int n);

// Process-wide error counters: low 32 bits, and reset. Nothing raises the E8
// counter.
int UcsToA7s_ErrCnt();
void UcsToA7s_ErrReset();
int UcsToE8s_ErrCnt();
void UcsToE8s_ErrReset();
