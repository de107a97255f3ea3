/*
 * Keeps nine process-wide function pointers and swaps them as a set between ICU, built-in tables
 * and 7-bit functions. Each pointer starts at a stub that runs the loader once and then repeats
 * the call through whatever was bound. All later changes go through bind, which stores the set and
 * its kind under the loader's lock. The public switches call bind while already holding that lock,
 * so it has to be recursive.
 */
#include "runtime/uctype.h"

#include <cwctype>
#include <mutex>

#include "runtime/icuload.h"
#include "runtime/icuload_internal.h"
#include "runtime/u16ctab.h"
#include "runtime/u16ctype.h"

namespace {

using vun::icu::Binding;
using vun::icu::CtypeFns;

// One flag serves the stubs of all nine pointers, so the load is tried once whichever function is
// called first.
std::once_flag g_lazyOnce;
std::atomic<Binding> g_binding{Binding::Lazy};

// Initial value of every pointer: load ICU (binding all nine), then answer.
template <typename R, VunUnitFn<R>* P>
R lazy(int32_t ch) {
    // Other threads wait here until the load is done. The loader must not call through a pointer
    // that is still unbound, because call_once would then be entered from inside itself.
    std::call_once(g_lazyOnce, [] { loadIcuDo(0); });
    // Still finding the stub means the load bound nothing. This binds all nine, not only the one
    // being called.
    if (P->get() == &lazy<R, P>) vun::icu::bindBuiltin();  // never loop back here
    return (*P)(ch);
}

// Only traces. The callers go on and answer for the character anyway.
void report7bit(int32_t ch, const char* name) {
    if ((ch & 0xFF80) == 0) return;
    VUN_ICU_TRC(Low, "ERROR: Non 7-bit character U+%04X encountered in function %s\n",
                static_cast<unsigned>(ch), name);
    VUN_ICU_TRC(Low, "This is not supported in 7-bit mode.\n");
}

// The 7-bit classes ask the C library in the current locale.
#define VUN_CLASS_7BIT(name, isw)                         \
    int8_t name##_7bit(int32_t ch) {                      \
        report7bit(ch, #name);                            \
        return isw(static_cast<wint_t>(ch)) != 0 ? 1 : 0; \
    }
// The result is folded to 0 or 1 because a true value such as 0x100 would turn into 0 when cut to
// int8_t.
VUN_CLASS_7BIT(isalnumU, iswalnum)
VUN_CLASS_7BIT(isalphaU, iswalpha)
VUN_CLASS_7BIT(iscntrlU, iswcntrl)
VUN_CLASS_7BIT(islowerU, iswlower)
VUN_CLASS_7BIT(isprintU, iswprint)
VUN_CLASS_7BIT(isspaceU, iswspace)
VUN_CLASS_7BIT(isupperU, iswupper)
#undef VUN_CLASS_7BIT

int32_t tolowerU_7bit(int32_t ch) {
    report7bit(ch, "tolowerU");
    return ch >= 0x41 && ch <= 0x5A ? ch + 0x20 : ch;
}

int32_t toupperU_7bit(int32_t ch) {
    report7bit(ch, "toupperU");
    return ch >= 0x61 && ch <= 0x7A ? ch - 0x20 : ch;
}

// Filled by position, so the order must follow the members of CtypeFns. Two swapped class
// functions would still compile.
constexpr CtypeFns k7bit = {isalnumU_7bit, isalphaU_7bit, iscntrlU_7bit, islowerU_7bit, isprintU_7bit,
                            isspaceU_7bit, isupperU_7bit, tolowerU_7bit, toupperU_7bit};

#define VUN_CLASS_BUILTIN(name) \
    int8_t name##_builtin(int32_t ch) { return static_cast<int8_t>(name##16(ch)); }
VUN_CLASS_BUILTIN(isalnumU)
VUN_CLASS_BUILTIN(isalphaU)
VUN_CLASS_BUILTIN(iscntrlU)
VUN_CLASS_BUILTIN(islowerU)
VUN_CLASS_BUILTIN(isprintU)
VUN_CLASS_BUILTIN(isspaceU)
VUN_CLASS_BUILTIN(isupperU)
#undef VUN_CLASS_BUILTIN
int32_t tolowerU_builtin(int32_t ch) { return tolowerU16(ch); }
int32_t toupperU_builtin(int32_t ch) { return toupperU16(ch); }

constexpr CtypeFns kBuiltin = {isalnumU_builtin, isalphaU_builtin, iscntrlU_builtin,
                               islowerU_builtin, isprintU_builtin, isspaceU_builtin,
                               isupperU_builtin, tolowerU_builtin, toupperU_builtin};

}  // namespace

// Constant initialisation makes the pointers usable from static constructors in other files. Each
// stub gets its own pointer as template argument, so it knows which one to read again.
constinit VunUnitFn<int8_t> isalnumU{&lazy<int8_t, &isalnumU>};
constinit VunUnitFn<int8_t> isalphaU{&lazy<int8_t, &isalphaU>};
constinit VunUnitFn<int8_t> iscntrlU{&lazy<int8_t, &iscntrlU>};
constinit VunUnitFn<int8_t> islowerU{&lazy<int8_t, &islowerU>};
constinit VunUnitFn<int8_t> isprintU{&lazy<int8_t, &isprintU>};
constinit VunUnitFn<int8_t> isspaceU{&lazy<int8_t, &isspaceU>};
constinit VunUnitFn<int8_t> isupperU{&lazy<int8_t, &isupperU>};
constinit VunUnitFn<int32_t> tolowerU{&lazy<int32_t, &tolowerU>};
constinit VunUnitFn<int32_t> toupperU{&lazy<int32_t, &toupperU>};

namespace vun::icu {

// Callers take no lock, so during a switch one may see some pointers old and others new.
void bind(const CtypeFns& f, Binding kind) {
    std::lock_guard l(lock());
    isalnumU.set(f.isalnum);
    isalphaU.set(f.isalpha);
    iscntrlU.set(f.iscntrl);
    islowerU.set(f.islower);
    isprintU.set(f.isprint);
    isspaceU.set(f.isspace);
    isupperU.set(f.isupper);
    tolowerU.set(f.tolower);
    toupperU.set(f.toupper);
    g_binding.store(kind);
}

void bindBuiltin() { bind(kBuiltin, Binding::Builtin); }

Binding binding() { return g_binding.load(); }

}  // namespace vun::icu

int8_t isgraphU(int32_t ch) { return isprintU(ch) && ch != 0x20 ? 1 : 0; }

int8_t ispunctU(int32_t ch) { return isprintU(ch) && ch != 0x20 && !isalnumU(ch) ? 1 : 0; }

int8_t isxdigitU(int32_t ch) {
    // Digits below the start of a range wrap to large values and fail, as negative input does. No
    // pointer is called, so this never starts the load.
    const auto u = static_cast<uint32_t>(ch);
    return (u - 0x30 <= 9 || u - 0x41 <= 5 || u - 0x61 <= 5) ? 1 : 0;
}

void setCtype7bit() {
    vun::icu::bind(k7bit, Binding::SevenBit);
    VUN_ICU_TRC(High, "Unicode ctype functions are replaced with 7bit fallback functions");
}

void useFallBackCtype() {
    // Held over both steps, so no other holder of the lock can see the 7-bit binding without the
    // request that goes with it.
    std::lock_guard l(vun::icu::lock());
    vun::icu::bind(k7bit, Binding::SevenBit);
    vun::icu::setFallbackRequest(true);
}

int useICUCtype() {
    std::lock_guard l(vun::icu::lock());
    vun::icu::setFallbackRequest(false);
    mapCtypeFunctions();
    return 0;
}

int mapCtypeFunctions() {
    std::lock_guard l(vun::icu::lock());
    void* common = vun::icu::commonHandle();
    // Resolved into a local first, so an incomplete set never reaches the pointers.
    CtypeFns fns;
    // A null handle would search the whole process.
    if (common == nullptr || vun::icu::resolveCtype(common, &fns) != 0) return -1;
    vun::icu::bind(fns, Binding::Icu);
    return 0;
}
