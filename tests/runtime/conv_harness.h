// Shared harness of the converter tests: one calling shape for every
// converter, a recording error hook, and the convention checks.
#pragma once

#include <gtest/gtest.h>
#include <iconv.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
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

// Runs call(&src, srcEnd, &dst, dstEnd) on exact heap copies of
// src[from, to) and a destination of room elements.
template <class S, class D, class Call>
Outcome runConverter(Call call, const Elems& src, size_t from, size_t to, size_t room) {
    size_t n = to - from;
    std::unique_ptr<S[]> s(new S[n ? n : 1]);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<S>(src[from + i]);
    std::unique_ptr<D[]> d(new D[room ? room : 1]);
    const S* sp = s.get();
    D* dp = d.get();
    int rc = call(&sp, s.get() + n, &dp, d.get() + room);
    Outcome o{rc, static_cast<size_t>(sp - s.get()), {}};
    for (D* p = d.get(); p < dp; ++p) o.out.push_back(static_cast<uint32_t>(*p));
    return o;
}

template <class S, class D>
Step makeStep(int (*fn)(const S**, const S*, D**, D*)) {
    return [fn](const Elems& src, size_t from, size_t to, size_t room) {
        return runConverter<S, D>(fn, src, from, to, room);
    };
}

// A decoder with its substitute (none when empty) and counter bound.
template <class S, class D>
Step substStep(int (*fn)(const S**, const S*, D**, D*, const int*, int*),
               std::optional<int> sub = std::nullopt, int* counter = nullptr) {
    return [fn, sub, counter](const Elems& src, size_t from, size_t to, size_t room) {
        int value = sub.value_or(0);
        auto call = [&](const S** a, const S* b, D** c, D* d) {
            return fn(a, b, c, d, sub ? &value : nullptr, counter);
        };
        return runConverter<S, D>(call, src, from, to, room);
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

// Checks one report site: the converter stops on the first element after the
// prefix with the situation's class, and the hook gets the site's module,
// number and text with 'O', -1 and no message id or parameters. A hook that
// returns 0 makes the converter return 0 at the same place.
inline void expectReportSite(const Step& step, const Elems& in, const Situation& s,
                             const std::u16string& module, int number, const std::u16string& text) {
    for (bool zero : {false, true}) {
        Recorder rec;
        rec.returnZero = zero;
        Outcome o = step(in, 0, in.size(), 1 + s.extraRoom);
        SCOPED_TRACE(zero ? "hook returns 0" : "default result");
        EXPECT_EQ(o.rc, zero ? 0 : s.errClass);
        EXPECT_EQ(o.consumed, 1u);
        EXPECT_EQ(o.out.size(), 1u);
        ASSERT_EQ(rec.reports.size(), 1u);
        const Report& r = rec.reports[0];
        EXPECT_EQ(r.errClass, s.errClass);
        EXPECT_EQ(r.letter, u'O');
        EXPECT_EQ(r.mask, -1);
        EXPECT_TRUE(r.module == module);
        EXPECT_EQ(r.number, number);
        EXPECT_GT(r.line, 0);
        EXPECT_TRUE(r.text == text) << std::string(r.text.begin(), r.text.end());
        EXPECT_TRUE(r.restNull);
    }
}

// The result of a run on arbitrary input: a documented code, no more read
// than given, no more written than room, and all read when the code is 0.
inline void expectDocumented(const Outcome& o, size_t n, size_t room) {
    ASSERT_TRUE(o.rc == 0 || o.rc == 32 || o.rc == 512 || o.rc == 2048) << o.rc;
    ASSERT_LE(o.consumed, n);
    ASSERT_LE(o.out.size(), room);
    if (o.rc == 0) {
        ASSERT_EQ(o.consumed, n);
    }
}

inline void expectOutcome(const Outcome& o, int rc, size_t consumed, const Elems& out) {
    EXPECT_EQ(o.rc, rc);
    EXPECT_EQ(o.consumed, consumed);
    EXPECT_EQ(hex(o.out), hex(out));
}

// An edge case of a decoder, one call over all of in: its outcome and how
// many substitutions the step's counter counted.
struct DecRow {
    const char* what;
    Step step;
    Elems in;
    int rc;
    size_t consumed;
    Elems out;
    int counted = 0;
};

inline void expectDecRows(std::span<const DecRow> rows, int& counter) {
    for (const DecRow& r : rows) {
        counter = 0;
        Outcome o = oneShot(r.step, r.in);
        SCOPED_TRACE(r.what);
        expectOutcome(o, r.rc, r.consumed, r.out);
        EXPECT_EQ(counter, r.counted);
    }
}

// UTF-8 of well-formed UTF-16, by ICU.
inline std::string icuUtf8(const std::u16string& s) {
    std::string out(s.size() * 3 + 1, '\0');
    int32_t len = 0;
    UErrorCode ec = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, s.data(), static_cast<int32_t>(s.size()),
                &ec);
    EXPECT_TRUE(U_SUCCESS(ec));
    out.resize(static_cast<size_t>(len));
    return out;
}

// All of in converted by glibc iconv.
inline std::string iconvAll(const char* to, const char* from, const std::string& in) {
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string out(in.size() * 4 + 16, '\0');
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1)) << from << " -> " << to;
    out.resize(out.size() - ol);
    iconv_close(cd);
    return out;
}

}  // namespace convtest
