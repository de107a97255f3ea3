// Character classes and case mapping through nine process-wide function
// pointers, bound at the first call to ICU (loaded at run time), to the
// built-in Unicode 3.1 tables when ICU cannot be used, or to 7-bit functions.
#pragma once

#include <atomic>
#include <cstdint>

// One switchable function of a code point. Calls load the target with a
// relaxed read: binding publishes complete targets only, and a caller racing
// a switch may see either side of it, never a null.
template <typename R>
class VunUnitFn {
public:
    using Fn = R (*)(int32_t);
    constexpr explicit VunUnitFn(Fn f) : fn_(f) {}
    R operator()(int32_t c) const { return fn_.load(std::memory_order_relaxed)(c); }
    Fn get() const { return fn_.load(std::memory_order_relaxed); }
    void set(Fn f) { fn_.store(f, std::memory_order_release); }

private:
    std::atomic<Fn> fn_;
};

// Class pointers answer an 8-bit truth value; case pointers a code point.
extern VunUnitFn<int8_t> isalnumU;
extern VunUnitFn<int8_t> isalphaU;
extern VunUnitFn<int8_t> iscntrlU;
extern VunUnitFn<int8_t> islowerU;
extern VunUnitFn<int8_t> isprintU;
extern VunUnitFn<int8_t> isspaceU;
extern VunUnitFn<int8_t> isupperU;
extern VunUnitFn<int32_t> tolowerU;
extern VunUnitFn<int32_t> toupperU;

// Derived classes, 0 or 1; isgraphU and ispunctU call through the pointers.
int8_t isgraphU(int32_t ch);
int8_t ispunctU(int32_t ch);
int8_t isxdigitU(int32_t ch);

// Bind all nine to the 7-bit functions.
void setCtype7bit();
// The same, and keep the loader from opening ICU until useICUCtype.
void useFallBackCtype();
// Back to ICU when it is open; otherwise the binding stays as it is. Returns 0.
int useICUCtype();
// Bind all nine from the open ICU common library: 0, or -1 (binding unchanged).
int mapCtypeFunctions();
