// The hook table: everything the code-page library needs of its host goes
// through one of these pointers. Each setter installs a function (null puts
// the default back) and returns what is now installed; a hook is never null.
#pragma once

#include <cstddef>

#include "codepage/cp_error.h"
#include "runtime/u16types.h"

// An array of these goes to the rslgwparams hook together with its element count. The count says
// how many pieces there are, while each len belongs to one text only.
struct duviSyslogParam {
    int len;
    const VUN_UTF16* text;
};

using duviRstgGetFn = void* (*)(int area, int flags, const VUN_UTF16* tag, size_t size, int fill, int);
using duviRstgFreeFn = int (*)(int area, void* p, int kind, int);
using duviRslgwri2Fn = void (*)(int type, const VUN_UTF16* id3, const VUN_UTF16* text64);
using duviRslgw1paramFn = void (*)(const VUN_UTF16* text, int len);
using duviRslgwparamsFn = void (*)(int count, const duviSyslogParam* list);
using duviRslgtstampFn = void (*)(VUN_UTF16* stamp16);
using duviRstrSleepFn = int (*)(int seconds);
using duviRstrcusrFn = bool (*)();
using duviRstrfnFlushNextFn = void (*)();
using duviRstrw2usrUFn = void (*)(int, const VUN_UTF16* ident, int line, const VUN_UTF16* text, int);
using duviRstrwcfFn = void (*)(const VUN_UTF16* fn, int, const void*, int, void** handle, int location);
using duviRstrwrfFn = void (*)(int rc, int, int, void** handle);
using duviRstrwefbFn = void (*)(const VUN_UTF16* block, void** handle);
using duviRstrwlfbFn = void (*)(void** handle);
using duviRstrSetlocaleFn = const VUN_UTF16* (*)(int category, const VUN_UTF16* locale);
using duviVunDextFn = void (*)(int type, const VUN_UTF16* msgClass, int msgNo, int, int,
                               const VUN_UTF16* par1, int len1, const VUN_UTF16* par2, int len2);
using duviVungparamFn = const VUN_UTF16* (*)(const VUN_UTF16* name);
// The full parameter look-up: value, default value and ten further outputs
// (origin and flags); any output may be null.
using duviVungfparamFn = void (*)(const VUN_UTF16* name, const VUN_UTF16** value, const VUN_UTF16** defValue,
                                  void** more10);
using duviUserCodePageFn = int (*)(VUN_UTF16* codepage4);
using duviUserLangFn = int (*)(VUN_UTF16* lang);
using duviSemaFn = int (*)(int location, unsigned char flag);
using duviDescrSemaFn = int (*)(const VUN_UTF16* holder, int location, duviLineWriterUd writer, void* ud,
                                int level, int* warnings);
// (&block, &first flag, &attached flag, allocator name of 12 units, size,
// location, two values the default ignores)
using duviAllocateFn = int (*)(void** block, char* first, char* attached, VUN_UTF16* allocator12, int size,
                               int location, int, int);
using duviReleaseFn = int (*)(void* block, int location, char* destroyed);
using duviWaitBefClearFn = int (*)(int seconds);
using duviActivateNormalizationFn = unsigned char (*)(unsigned char on);

// Defaults.
void* rscph_rstg_get(int area, int flags, const VUN_UTF16* tag, size_t size, int fill, int);
// The pointer comes in by value, so the caller's own copy still holds the old address after the
// call and must not be used again.
int rscph_rstg_free(int area, void* p, int kind, int);
// No lengths are passed. The parameter names carry the sizes, 3 units for id3 and 64 for text64,
// and a replacement has to rely on them because the compiler sees only plain pointers.
void dummy_rslgwri2(int type, const VUN_UTF16* id3, const VUN_UTF16* text64);
void dummy_rslgw1param(const VUN_UTF16* text, int len);
void dummy_rslgwparams(int count, const duviSyslogParam* list);
// The caller supplies the buffer. Its size, 16 units, stands only in the parameter name, so a
// replacement must not write past it.
void rscph_rslgtstamp(VUN_UTF16* stamp16);
int default_rstr_sleep(int seconds);
bool dummy_rstrcusr();
void dummy_rstrfn_flush_next();
void dummy_rstrw2usru(int, const VUN_UTF16*, int, const VUN_UTF16*, int);
void dummy_rstrwcf__called_c_func(const VUN_UTF16*, int, const void*, int, void**, int);
void dummy_rstrwrf__return_from_c(int, int, int, void**);
void dummy_rstrwefb__enter_function_block(const VUN_UTF16*, void**);
void dummy_rstrwlfb__leave_function_block(void**);
const VUN_UTF16* dummy_rstr_setlocale(int category, const VUN_UTF16* locale);
void dummy_vun_dext(int, const VUN_UTF16*, int, int, int, const VUN_UTF16*, int, const VUN_UTF16*, int);
const VUN_UTF16* dummy_vungparam(const VUN_UTF16* name);
void dummy_vungfparam(const VUN_UTF16* name, const VUN_UTF16** value, const VUN_UTF16** defValue,
                      void** more10);
// The result text goes into the caller's buffer of 4 units, and the int return is separate from
// it.
int dummy_GetUserUsingCodePage(VUN_UTF16* codepage4);
int dummy_GetUserUsingLang(VUN_UTF16* lang);
int dummy_GetUserFrontCodePage(VUN_UTF16* codepage4);
// This signature is shared by six hooks: the two Init, Get and Rel semaphore hooks and the two
// write permission hooks. The compiler therefore accepts a release function where a get function
// belongs, so check the name at each installation.
int rscph_Init1Semaphore(int location, unsigned char flag);
int rscph_Init2Semaphore(int location, unsigned char flag);
int rscph_GetSemaphore(int location, unsigned char flag);
int rscph_RelSemaphore(int location, unsigned char flag);
// The description goes out through writer, which gets ud as its third argument. A caller can pass
// its own state that way instead of using globals. The warnings pointer is a separate output.
int rscph_DescrSemaphore(const VUN_UTF16* holder, int location, duviLineWriterUd writer, void* ud, int level,
                         int* warnings);
int dummy_GetWritePermission(int location, unsigned char flag);
int dummy_RelWritePermission(int location, unsigned char flag);
// block, first, attached and allocator12 are outputs. first and attached each point to one flag,
// not to a string, and allocator12 must have room for 12 units.
int rscph_AllocateCCCC(void** block, char* first, char* attached, VUN_UTF16* allocator12, int size,
                       int location, int, int);
// destroyed points to a single flag, like first and attached in the allocation. block is passed by
// value here, whereas the allocation takes its address, so the caller's pointer is not reset.
int rscph_ReleaseCCCC(void* block, int location, char* destroyed);
// The argument counts seconds, as in default_rstr_sleep. Both have the same signature, so mixing
// them up compiles without complaint.
int default_WaitBefClearCCCC(int seconds);
unsigned char rscph_activateNormalization(unsigned char on);

// The installed hooks, read on every call.
duviRstgGetFn duviHook_rstg_get();
// Each accessor returns the pointer and does not run the hook, so a use needs two pairs of
// parentheses: duviHook_rstg_free()(area, p, kind, 0) first fetches the function, then calls it.
// Fetch it anew for each use, since a kept pointer misses a later installation.
duviRstgFreeFn duviHook_rstg_free();
duviRslgwri2Fn duviHook_rslgwri2();
duviRslgw1paramFn duviHook_rslgw1param();
duviRslgwparamsFn duviHook_rslgwparams();
duviRslgtstampFn duviHook_rslgtstamp();
// The exception in this table: the result is a pointer to bytes to be read, not a function to be
// called.
const unsigned char* duviHook_rstrswbptr();
duviRstrSleepFn duviHook_rstr_sleep();
duviRstrcusrFn duviHook_rstrcusr();
duviRstrfnFlushNextFn duviHook_rstrfn_flush_next();
duviRstrw2usrUFn duviHook_rstrw2usrU();
duviRstrwcfFn duviHook_rstrwcf__();
duviRstrwrfFn duviHook_rstrwrf__();
duviRstrwefbFn duviHook_rstrwefb__();
duviRstrwlfbFn duviHook_rstrwlfb__();
duviRstrSetlocaleFn duviHook_rstr_setlocale();
duviVunDextFn duviHook_vun_dext();
duviVungparamFn duviHook_vungparam();
duviVungfparamFn duviHook_vungfparam();
duviUserCodePageFn duviHook_GetUserUsingCodePage();
// duviUserLangFn and duviUserCodePageFn are aliases of one and the same type. A code page
// function, which fills 4 units, would thus be accepted in the language slot, where the caller's
// buffer may be smaller.
duviUserLangFn duviHook_GetUserUsingLang();
duviUserCodePageFn duviHook_GetUserFrontCodePage();
duviSemaFn duviHook_Init1Semaphore();
duviSemaFn duviHook_Init2Semaphore();
duviSemaFn duviHook_GetSemaphore();
duviSemaFn duviHook_RelSemaphore();
duviDescrSemaFn duviHook_DescrSemaphore();
duviSemaFn duviHook_GetWritePermission();
duviSemaFn duviHook_RelWritePermission();
duviAllocateFn duviHook_AllocateCCCC();
duviReleaseFn duviHook_ReleaseCCCC();
duviWaitBefClearFn duviHook_WaitBefClearCCCC();
duviActivateNormalizationFn duviHook_activateNormalization();

// The setters return the hook now in force, not the one replaced. To restore a hook later, read it
// through its accessor before setting: after old = duviHook_rstg_get(), duviSetHook_rstg_get(fn)
// returns fn, and duviSetHook_rstg_get(old) puts the earlier one back.
duviRstgGetFn duviSetHook_rstg_get(duviRstgGetFn fn);
// Exchange this together with rstg_get, and not while blocks are outstanding: storage must go back
// to the allocator it came from.
duviRstgFreeFn duviSetHook_rstg_free(duviRstgFreeFn fn);
duviRslgwri2Fn duviSetHook_rslgwri2(duviRslgwri2Fn fn);
// A duviLineWriter takes the same arguments but returns int, so it cannot be installed here
// directly and needs a small wrapper returning void.
duviRslgw1paramFn duviSetHook_rslgw1param(duviRslgw1paramFn fn);
duviRslgwparamsFn duviSetHook_rslgwparams(duviRslgwparamsFn fn);
duviRslgtstampFn duviSetHook_rslgtstamp(duviRslgtstampFn fn);
const unsigned char* duviSetHook_rstrswbptr(const unsigned char* switches);
duviRstrSleepFn duviSetHook_rstr_sleep(duviRstrSleepFn fn);
duviRstrcusrFn duviSetHook_rstrcusr(duviRstrcusrFn fn);
duviRstrfnFlushNextFn duviSetHook_rstrfn_flush_next(duviRstrfnFlushNextFn fn);
duviRstrw2usrUFn duviSetHook_rstrw2usrU(duviRstrw2usrUFn fn);
duviRstrwcfFn duviSetHook_rstrwcf__(duviRstrwcfFn fn);
duviRstrwrfFn duviSetHook_rstrwrf__(duviRstrwrfFn fn);  // installs nothing
// Enter and leave share one handle, passed by address so that enter can fill it for leave. Install
// both from the same host, or leave receives a handle it does not understand.
duviRstrwefbFn duviSetHook_rstrwefb__(duviRstrwefbFn fn);
duviRstrwlfbFn duviSetHook_rstrwlfb__(duviRstrwlfbFn fn);
duviRstrSetlocaleFn duviSetHook_rstr_setlocale(duviRstrSetlocaleFn fn);
duviVunDextFn duviSetHook_vun_dext(duviVunDextFn fn);
duviVungparamFn duviSetHook_vungparam(duviVungparamFn fn);
duviVungfparamFn duviSetHook_vungfparam(duviVungfparamFn fn);
duviUserCodePageFn duviSetHook_GetUserUsingCodePage(duviUserCodePageFn fn);
duviUserLangFn duviSetHook_GetUserUsingLang(duviUserLangFn fn);
duviUserCodePageFn duviSetHook_GetUserFrontCodePage(duviUserCodePageFn fn);
duviSemaFn duviSetHook_Init1Semaphore(duviSemaFn fn);
duviSemaFn duviSetHook_Init2Semaphore(duviSemaFn fn);
duviSemaFn duviSetHook_GetSemaphore(duviSemaFn fn);
duviSemaFn duviSetHook_RelSemaphore(duviSemaFn fn);
duviDescrSemaFn duviSetHook_DescrSemaphore(duviDescrSemaFn fn);
duviSemaFn duviSetHook_GetWritePermission(duviSemaFn fn);
duviSemaFn duviSetHook_RelWritePermission(duviSemaFn fn);
duviAllocateFn duviSetHook_AllocateCCCC(duviAllocateFn fn);
duviReleaseFn duviSetHook_ReleaseCCCC(duviReleaseFn fn);
duviWaitBefClearFn duviSetHook_WaitBefClearCCCC(duviWaitBefClearFn fn);
duviActivateNormalizationFn duviSetHook_activateNormalization(duviActivateNormalizationFn fn);

// Seven hooks have this second getter, with the same type as their duviHook_ accessor. The others
// are read through duviHook_ alone.
duviRslgwri2Fn duviGetHook_rslgwri2();
duviRslgw1paramFn duviGetHook_rslgw1param();
duviRslgtstampFn duviGetHook_rslgtstamp();
duviRstrw2usrUFn duviGetHook_rstrw2usrU();
duviRstrwcfFn duviGetHook_rstrwcf__();
duviRstrwrfFn duviGetHook_rstrwrf__();
duviRstrSetlocaleFn duviGetHook_rstr_setlocale();

// The syslog lines' limit: at most this many lines per message id and minute,
// then one "suppressed" line until the minute is over.
inline constexpr int kDuviSyslogLinesPerMinute = 100;
