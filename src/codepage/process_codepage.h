// The process and user code page and language. The host gives no context
// here: the context records stay zero-filled and every user query answers
// its default with 128 ("4103", 'E', ...); callers treat 0 and 128 alike.
// All calls may be made from any thread.
#pragma once

#include "codepage/cache_queries.h"
#include "runtime/u16types.h"

// ---- process code page ("4103" until set)
void GetProcessCodePage(VUN_UTF16* codepage4);
void GetProcessCodePageR(unsigned char* codepage4);
// A terminated copy kept per thread.
const VUN_UTF16* GetProcessCodePageU();
// 0 stored; 1 when one was stored from the environment before.
int SetProcessCodePageFromEnv(const VUN_UTF16* codepage4);
int SetProcessCodePageFromProfile(const VUN_UTF16* codepage4);

// ---- user and login (0 from the context, else the fallback and 128)
int duviGetUserUsingCodePage(VUN_UTF16* codepage4);
int duviGetUserLoginCodePage(VUN_UTF16* codepage4);
int duviGetUserUsingMBCP(VUN_UTF16* codepage4);
int duviGetUserLoginMBCP(VUN_UTF16* codepage4);
int duviGetUserFrontCodePage(VUN_UTF16* codepage4);
int duviGetASLang(VUN_UTF16* lang);
int duviGet2ndLang(VUN_UTF16* lang);
int duviGetUserLoginLang(VUN_UTF16* lang);
int duviGetUserUsingLang(VUN_UTF16* lang);
// "E" blank-padded to size units and 128; 32 when size is below 1.
int duviGetLangEnglishOnly(VUN_UTF16* list, int size);
bool duviIsLangASLogin(VUN_UTF16 lang);
int duviGetLoadedLangList(VUN_UTF16* list, int size);
int duviGetAllowedLangList(VUN_UTF16* list, int size);
bool duviIsLangLoaded(VUN_UTF16 lang);
bool duviIsLangAllowed(VUN_UTF16 lang);
void SaveCodePageAfterLogin();

// A code-page number in ASCII, EBCDIC or UTF-16 of either order as 4 units;
// anything else: the 8 bytes as 4 native units.
VUN_S_CODEPAGE duviUnderstandCodePageNumber(const unsigned char* field8);

// ---- database code pages
using duviDbCodePagesFn = int (*)(VUN_UTF16 (*out)[4], int max, int* count);
int SetDBCodePageFromDUVI(duviDbCodePagesFn fn);
// 0, or 1 (ignored) once the cache registered its query.
int SetDBCodePageFromProfile(const VUN_UTF16* value);
int GetDBCodePages(VUN_UTF16 (*out)[4], int max, int* count);

int vunsil_set_individual_locale();
int vunmnc_MNLS_CONVERSION();
int vunfc_FRONT_CONVERSION();
