// Shared harness of the converter tests: one calling shape for every
// converter, a recording error hook, and the convention checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/utfconv.h"

namespace convtest {

using Elems = std::vector<uint32_t>;

struct Outcome {
    int rc;
    size_t consumed;  // source elements
    Elems out;        // destination elements written
};

// Runs a converter on src[from, to) into a fresh destination of room
// elements. Both buffers are exact heap allocations, so AddressSanitizer sees
// any read or write past them.
using Step = std::function<Outcome(const Elems& src, size_t from, size_t to, size_t room)>;

template <class S, class D>
Step makeStep(int (*fn)(const S**, const S*, D**, D*)) {
    return [fn](const Elems& src, size_t from, size_t to, size_t room) {
        size_t n = to - from;
        std::unique_ptr<S[]> s(new S[n ? n : 1]);
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<S>(src[from + i]);
        std::unique_ptr<D[]> d(new D[room ? room : 1]);
        const S* sp = s.get();
        D* dp = d.get();
        int rc = fn(&sp, s.get() + n, &dp, d.get() + room);
        Outcome o{rc, static_cast<size_t>(sp - s.get()), {}};
        for (D* p = d.get(); p < dp; ++p) o.out.push_back(static_cast<uint32_t>(*p));
        return o;
    };
}

// Converts all of src with ample room.
inline Outcome oneShot(const Step& step, const Elems& src) {
    return step(src, 0, src.size(), src.size() * 6 + 8);
}

// Converts src handing out input and room in the given chunk sizes, resuming
// after 512 with more input and after 32 with a fresh destination; stops at
// any other code. maxIn 0 hands out all input at once. Returns the last code,
// what was consumed and all output.
inline Outcome chunked(const Step& step, const Elems& src, std::mt19937& rng, size_t maxIn, size_t maxRoom) {
    Outcome total{0, 0, {}};
    size_t avail = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        if (maxIn == 0) {
            avail = src.size();
        } else if (avail < src.size() && (avail == total.consumed || rng() % 2)) {
            avail = std::min(src.size(), avail + 1 + rng() % maxIn);
        }
        size_t room = 1 + rng() % maxRoom;
        Outcome o = step(src, total.consumed, avail, room);
        total.consumed += o.consumed;
        total.out.insert(total.out.end(), o.out.begin(), o.out.end());
        total.rc = o.rc;
        if (o.rc == 32) continue;
        if (o.rc == 512 && avail < src.size()) continue;
        if (o.rc == 0 && avail < src.size()) continue;
        break;
    }
    return total;
}

inline Elems bytesOf(std::initializer_list<int> b) { return Elems(b.begin(), b.end()); }
inline Elems unitsOf(const std::u16string& s) { return Elems(s.begin(), s.end()); }
inline Elems swapUnits(Elems e) {
    for (auto& u : e) u = __builtin_bswap16(static_cast<uint16_t>(u));
    return e;
}
inline Elems swapU4(Elems e) {
    for (auto& u : e) u = __builtin_bswap32(u);
    return e;
}

// One report as the hook received it.
struct Report {
    int errClass;
    VUN_UTF16 letter;
    int mask;
    std::u16string module;
    int number;
    int line;
    std::u16string text;
    bool restNull;  // message id and both parameters null, lengths 0
};

// Records every report of the calling thread; returns a chosen result.
struct Recorder {
    std::vector<Report> reports;
    bool returnZero = false;
    static Recorder*& current() {
        static thread_local Recorder* r = nullptr;
        return r;
    }
    static int hook(int cls, VUN_UTF16 letter, int mask, const VUN_UTF16* module, int number, int line,
                    const VUN_UTF16* text, const VUN_UTF16* id, const VUN_UTF16* p1, int l1,
                    const VUN_UTF16* p2, int l2) {
        Recorder* r = current();
        if (!r) return cls;
        r->reports.push_back({cls, letter, mask, module ? std::u16string(module) : u"(null)", number, line,
                              text ? std::u16string(text) : u"(null)",
                              id == nullptr && p1 == nullptr && l1 == 0 && p2 == nullptr && l2 == 0});
        return r->returnZero ? 0 : cls;
    }
    Recorder() {
        current() = this;
        duviSetHook_rscpe__error(&Recorder::hook);
    }
    ~Recorder() { current() = nullptr; }
};

// Report situations, with the input that provokes each after the prefix 'A'.
struct Situation {
    int errClass;
    const char16_t* text;  // null: the member's own text for values beyond range
    Elems input;
    size_t extraRoom;  // destination room after the prefix's output
};

// Decoders: full, control near end, start byte near end, cut, control, start
// byte, C1 control, follow-up, overlong, surrogate, beyond, pair full.
inline const std::vector<Situation>& decSituations() {
    static const std::vector<Situation> s = {
        {32, u"dest buffer overflow", {0x42}, 0},
        {2048, u"control codes not allowed here", {0x01}, 16},
        {2048, u"illegal start byte", {0x80}, 16},
        {512, u"source exhausted within a char", {0xE2, 0x82}, 16},
        {2048, u"control codes not allowed here", {0x01, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41}, 16},
        {2048, u"illegal start byte", {0x80, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41}, 16},
        {2048, u"control codes not allowed here", {0xC2, 0x85}, 16},
        {2048, u"illegal follow-up byte", {0xE2, 0x41, 0x42}, 16},
        {2048, u"overlong UTF-8 sequence", {0xC0, 0x80}, 16},
        {2048, u"surrogate area", {0xED, 0xA0, 0x80}, 16},
        {2048, nullptr, {0xF4, 0x90, 0x80, 0x80}, 16},
        {32, u"dest buffer overflow", {0xF0, 0x9F, 0x98, 0x80}, 1},
    };
    return s;
}

inline std::string hex(const Elems& e) {
    std::string s;
    char b[16];
    for (auto v : e) {
        snprintf(b, sizeof b, "%s%X", s.empty() ? "" : " ", v);
        s += b;
    }
    return s;
}

}  // namespace convtest
