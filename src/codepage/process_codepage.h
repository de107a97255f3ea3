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

// ---- set-up of language, code page and locale, for a host at start and
// after a logon (nothing in this library runs them)
using duviProfileCallback = void (*)(const VUN_UTF16* locale, long a, long b);
// A text environment: language first, then a locale text of up to 80 units
// and the MBCP.
struct duviTextEnv {
    VUN_UTF16 lang;
    VUN_UTF16 locale[80];
    VUN_UTF16 mbcp[4];
};
int vunsac_set_any_collate();
int vunitee_ignore_textenv_errors();
int vuni1lcl_init1_lang_cp_loc();
int vuni2lcl_init2_lang_cp_loc();
int vunrlcl_reinit_lang_cp_loc();
int vuni3lcl_init3_lang_cp_loc();
// 0; 2 without code page or MBCP; 4 when the code page is not allowed (only
// "4103" is); 1 when a locale could not be set.
int vunslcl_set_lang_cp_loc(const VUN_UTF16* lang, const VUN_UTF16* cp, const VUN_UTF16* mbcp,
                            const VUN_UTF16* locale);
// Bits: 1 language, 2 code page, 4 locale differ between system and user.
int vuntlcl_test_lang_cp_loc();
int vunclcl_cur_lang_cp_loc(VUN_UTF16* lang, VUN_UTF16* cp5, VUN_UTF16* locale256, VUN_UTF16* front5);
int vunsl__set_lang_only(const VUN_UTF16* lang);
int vun1slcl_set_lang_cp_loc(const duviTextEnv* env);
bool vun1tlcl_test_lang_cp_loc(const duviTextEnv* env);
// Sets the environment's language and MBCP when they differ; failures are
// reported on failures 1 to 7, then once per 21, and past 50 once per 51.
int vun1alcl_assess_lang_cp_loc(const duviTextEnv* env);
void vuncpan_zeph_sysinfo_now(duviProfileCallback cb, long a, long b);
