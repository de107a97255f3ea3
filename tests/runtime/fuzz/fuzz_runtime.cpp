// Fuzz targets for the runtime's readers of outside bytes, one per mode
// (support/fuzz/fuzz_mode.h):
//   1 the UTF-8 decoders (to UTF-16, UCS-2 and UCS-4, native and swapped) and
//     the string wrappers: a conversion cut into destinations of any size
//     gives what one call gives, a swapped member the swapped units of its
//     native twin, and every result keeps the converter convention;
//   2 the encoders to UTF-8 and the UTF-16/UCS-4 copies, the same way, and a
//     round trip of any units through the unchecked encoder and back;
//   3 the UTF-8 file readers over a stream of the bytes: every call moves on,
//     the line and block readers give the units the character reader gives,
//     and the writer's bytes read back as the units written;
//   4 formatted input and integer parsing over units: results in range, and
//     the integer parsers agree with the C library on 7-bit text;
//   5 the operating-system layer's UTF-8 decoders: measure, exact and short
//     buffers agree, and the counted form substitutes what it measured;
//   6 the network field copies: codes of the convention, lengths within the
//     destination;
//   7 the version markers of a file: a version found has its four texts.
// The first input bytes choose the member, the sizes and the options.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/netfield.h"
#include "runtime/osutf8.h"
#include "runtime/u16file.h"
#include "runtime/u16scanf.h"
#include "runtime/u16strtol.h"
#include "runtime/u16trace.h"
#include "runtime/utfconv.h"
#include "runtime/utfwrap.h"
#include "runtime/vunversion.h"
#include "support/fuzz/fuzz_mode.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Units = std::vector<VUN_UTF16>;
using Values = std::vector<uint32_t>;

// A broken property names itself, then stops the run as a finding.
#define CHECK(...)                                                                                   \
    do {                                                                                             \
        if (!(__VA_ARGS__)) {                                                                        \
            std::fprintf(stderr, "fuzz_runtime.cpp:%d: %s does not hold\n", __LINE__, #__VA_ARGS__); \
            std::abort();                                                                            \
        }                                                                                            \
    } while (0)

bool isCode(int rc) { return rc == 0 || rc == 32 || rc == 512 || rc == 2048; }

// What a conversion of the whole source gives: the elements written, the
// final code (never 32 when the destination could always take the next
// character) and the elements of the source converted.
template <class O>
struct Outcome {
    std::vector<O> out;
    int rc = 0;
    size_t taken = 0;
    bool operator==(const Outcome& o) const { return out == o.out && rc == o.rc && taken == o.taken; }
};

// Runs a converter over the source into destinations of `chunk` elements
// each (at least two, so that every character fits a fresh one), checking
// the convention at every call.
template <class I, class O, class Conv>
Outcome<O> runChunked(const std::vector<I>& src, size_t chunk, Conv conv) {
    Outcome<O> r;
    // Exact-size copies, so that a read or write past either end is reported.
    std::unique_ptr<I[]> in(new I[src.size() ? src.size() : 1]);
    if (!src.empty()) std::memcpy(in.get(), src.data(), src.size() * sizeof(I));
    const I* s = in.get();
    const I* end = in.get() + src.size();
    for (;;) {
        std::unique_ptr<O[]> dst(new O[chunk]);
        O* d = dst.get();
        const I* before = s;
        const int rc = conv(&s, end, &d, dst.get() + chunk);
        CHECK(isCode(rc));
        CHECK(s >= before && s <= end && d >= dst.get() && d <= dst.get() + chunk);
        r.out.insert(r.out.end(), dst.get(), d);
        r.rc = rc;
        if (rc == 0) CHECK(s == end);
        if (rc != 32) break;
        CHECK(s != before);  // a fresh destination of two elements always takes something
    }
    r.taken = static_cast<size_t>(s - in.get());
    return r;
}

uint16_t swap16(uint16_t v) { return __builtin_bswap16(v); }
uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

template <class O>
Outcome<O> swappedOutcome(Outcome<O> o) {
    for (O& e : o.out) {
        if constexpr (sizeof(O) == 2)
            e = swap16(e);
        else
            e = swap32(e);
    }
    return o;
}

using Dec16 = int (*)(const unsigned char**, const unsigned char*, VUN_UTF16**, VUN_UTF16*, const int*, int*);
using Dec32 = int (*)(const unsigned char**, const unsigned char*, uint32_t**, uint32_t*, const int*, int*);
using Raw16 = int (*)(const unsigned char**, const unsigned char*, VUN_UTF16**, VUN_UTF16*);
using Raw32 = int (*)(const unsigned char**, const unsigned char*, uint32_t**, uint32_t*);

struct Dec16Pair {
    Dec16 native, swapped;  // swapped may be null
};
const Dec16Pair kDec16[] = {
    {Utf8nToUtf16nSubst, nullptr},
    {Utf8nToUtf16nNoCCSubst, nullptr},
    {Utf8nToUtf16nSubstAll, nullptr},
    {Utf8nToUtf16nSubstStrict, nullptr},
    {Utf8nToUtf16nSubstOld, Utf8nToUtf16nSwSubst},
    {Utf8nToUtf16nNoCCSubstOld, Utf8nToUtf16nSwNoCCSubst},
    {Utf8nToUtf16nSubstAllOld, nullptr},
    {Utf8nToU2nSubst, Utf8nToU2nSwSubst},
    {Utf8nToU2nNoCCSubst, Utf8nToU2nSwNoCCSubst},
};
struct Dec32Pair {
    Dec32 native, swapped;
};
const Dec32Pair kDec32[] = {
    {Utf8nToU4nSubst, Utf8nToU4nSwSubst},
    {Utf8nToU4nNoCCSubst, Utf8nToU4nSwNoCCSubst},
};
struct Raw16Pair {
    Raw16 native, swapped;
};
const Raw16Pair kRaw16[] = {
    {Utf8nToUtf16nGDOld, Utf8nToUtf16nSwGD},
    {Utf8nToU2nGD, Utf8nToU2nSwGD},
    {Utf8nToUtf16nGD, nullptr},
};
struct Raw32Pair {
    Raw32 native, swapped;
};
const Raw32Pair kRaw32[] = {{Utf8nToU4nGD, Utf8nToU4nSwGD}};

// The member chosen, in destinations of a chosen size and of the whole
// output's size, and its swapped twin when it has one.
template <class O, class Conv>
void decodeBoth(const Bytes& src, size_t chunk, Conv native, const Conv* swapped) {
    const Outcome<O> whole = runChunked<unsigned char, O>(src, 2 * src.size() + 2, native);
    CHECK(whole.rc != 32);
    CHECK(runChunked<unsigned char, O>(src, chunk, native) == whole);
    if (swapped) CHECK(runChunked<unsigned char, O>(src, chunk, *swapped) == swappedOutcome(whole));
}

// A member with a substitute and a counter bound to the four cursor arguments.
template <class O>
auto bindSubst(int (*f)(const unsigned char**, const unsigned char*, O**, O*, const int*, int*),
               const int* sub, int* count) {
    return [f, sub, count](const unsigned char** s, const unsigned char* se, O** d, O* de) {
        return f(s, se, d, de, sub, count);
    };
}

template <class O, class Pair>
void decodePair(const Bytes& src, size_t chunk, const Pair& p, const int* sub, int* count) {
    const auto native = bindSubst<O>(p.native, sub, count);
    if (p.swapped) {
        const auto swapped = bindSubst<O>(p.swapped, sub, count);
        decodeBoth<O>(src, chunk, native, &swapped);
    } else {
        decodeBoth<O>(src, chunk, native, static_cast<const decltype(native)*>(nullptr));
    }
}

template <class O, class Raw>
void decodeRaw(const Bytes& src, size_t chunk, Raw native, Raw swapped) {
    decodeBoth<O>(src, chunk, native, swapped ? &swapped : nullptr);
}

void fuzzDecoders(const uint8_t* data, size_t size) {
    if (size < 2) return;
    const unsigned pick = data[0];
    const size_t chunk = 2 + data[1] % 24;
    const bool withSubst = data[1] & 0x80;
    const Bytes src(data + 2, data + size);
    const int substitute = withSubst ? 0x3F : 0;
    const int* sub = withSubst ? &substitute : nullptr;
    int count = 0;
    constexpr unsigned kMembers =
        std::size(kDec16) + std::size(kDec32) + std::size(kRaw16) + std::size(kRaw32) + 2;
    unsigned m = pick % kMembers;
    if (m < std::size(kDec16)) {
        decodePair<VUN_UTF16>(src, chunk, kDec16[m], sub, &count);
        return;
    }
    m -= std::size(kDec16);
    if (m < std::size(kDec32)) {
        decodePair<uint32_t>(src, chunk, kDec32[m], sub, &count);
        return;
    }
    m -= std::size(kDec32);
    if (m < std::size(kRaw16)) {
        decodeRaw<VUN_UTF16>(src, chunk, kRaw16[m].native, kRaw16[m].swapped);
        return;
    }
    m -= std::size(kRaw16);
    if (m < std::size(kRaw32)) {
        decodeRaw<uint32_t>(src, chunk, kRaw32[m].native, kRaw32[m].swapped);
        return;
    }
    m -= std::size(kRaw32);
    // The string wrappers over the bytes up to the first 0, into dstSize
    // units or bytes: the result is terminated where the length says.
    const int dstSize = static_cast<int>(data[1] % 40);
    std::unique_ptr<char[]> text(new char[src.size() + 1]);
    if (!src.empty()) std::memcpy(text.get(), src.data(), src.size());
    text[src.size()] = 0;
    int outLen = -1;
    if (m == 0) {
        std::unique_ptr<VUN_UTF16[]> dst(new VUN_UTF16[dstSize ? dstSize : 1]);
        const int rc = (pick & 0x80) ? Utf8sToUcsFastOverlap(dst.get(), dstSize, &outLen, text.get())
                                     : Utf8sToUcs(dst.get(), dstSize, &outLen, text.get());
        CHECK(rc == 0 || rc == 32 || rc == 512);
        if (dstSize >= 1) CHECK(outLen >= 0 && outLen < dstSize && dst[outLen] == 0);
    } else {
        // Units from the bytes, terminated, to UTF-8.
        std::unique_ptr<VUN_UTF16[]> units(new VUN_UTF16[src.size() / 2 + 1]);
        size_t n = 0;
        for (size_t i = 0; i + 1 < src.size(); i += 2) {
            const VUN_UTF16 u = static_cast<VUN_UTF16>(src[i] | (src[i + 1] << 8));
            if (u == 0) break;
            units[n++] = u;
        }
        units[n] = 0;
        std::unique_ptr<char[]> dst(new char[dstSize ? dstSize : 1]);
        const int rc = (pick & 0x80) ? UcsToUtf8sFastOverlap(dst.get(), dstSize, &outLen, units.get())
                                     : UcsToUtf8s(dst.get(), dstSize, &outLen, units.get());
        CHECK(isCode(rc));
        if (dstSize >= 1) CHECK(outLen >= 0 && outLen < dstSize && dst[outLen] == 0);
    }
}

using Enc16 = int (*)(const VUN_UTF16**, const VUN_UTF16*, unsigned char**, unsigned char*);
using Enc32 = int (*)(const uint32_t**, const uint32_t*, unsigned char**, unsigned char*);
struct Enc16Pair {
    Enc16 native, swapped;
};
const Enc16Pair kEnc16[] = {
    {Utf16nToUtf8n, Utf16nSwToUtf8n},
    {Utf16nToUtf8nNoCCOld, Utf16nSwToUtf8nNoCC},
    {Utf16nToUtf8nGDOld, Utf16nSwToUtf8nGD},
    {Utf16nToUtf8nSubstAll, nullptr},
    {U2nToUtf8n, U2nSwToUtf8n},
    {U2nToUtf8nNoCC, U2nSwToUtf8nNoCC},
    {Utf16nToUtf8nNoCC, nullptr},
    {Utf16nToUtf8nGD, nullptr},
};
struct Enc32Pair {
    Enc32 native, swapped;
};
const Enc32Pair kEnc32[] = {
    {U4nToUtf8n, U4nSwToUtf8n},
    {U4nToUtf8nNoCC, U4nSwToUtf8nNoCC},
    {U4nToUtf8nGD, U4nSwToUtf8nGD},
};

template <class I>
std::vector<I> elements(const uint8_t* data, size_t size) {
    std::vector<I> v(size / sizeof(I));
    if (!v.empty()) std::memcpy(v.data(), data, v.size() * sizeof(I));
    return v;
}

template <class I, class Conv>
void encodeBoth(const std::vector<I>& src, size_t chunk, Conv native, Conv swapped) {
    const Outcome<unsigned char> whole = runChunked<I, unsigned char>(src, 6 * src.size() + 6, native);
    CHECK(whole.rc != 32);
    CHECK(runChunked<I, unsigned char>(src, chunk, native) == whole);
    if (swapped) {
        std::vector<I> sw(src);
        for (I& e : sw) {
            if constexpr (sizeof(I) == 2)
                e = swap16(e);
            else
                e = swap32(e);
        }
        CHECK(runChunked<I, unsigned char>(sw, chunk, swapped) == whole);
    }
}

void fuzzEncoders(const uint8_t* data, size_t size) {
    if (size < 2) return;
    const unsigned pick = data[0];
    const size_t chunk = 6 + data[1] % 24;  // a six-byte form always fits a fresh one
    data += 2;
    size -= 2;
    constexpr unsigned kMembers = std::size(kEnc16) + std::size(kEnc32) + 4;
    unsigned m = pick % kMembers;
    if (m < std::size(kEnc16)) {
        encodeBoth(elements<VUN_UTF16>(data, size), chunk, kEnc16[m].native, kEnc16[m].swapped);
        return;
    }
    m -= std::size(kEnc16);
    if (m < std::size(kEnc32)) {
        encodeBoth(elements<uint32_t>(data, size), chunk, kEnc32[m].native, kEnc32[m].swapped);
        return;
    }
    m -= std::size(kEnc32);
    const Units units = elements<VUN_UTF16>(data, size);
    const size_t small = 2 + chunk % 5;
    switch (m) {
        case 0: {  // the validating copy
            const auto whole = runChunked<VUN_UTF16, VUN_UTF16>(units, units.size() + 2, Utf16nToUtf16n);
            CHECK(whole.rc != 32);
            // A stop happens only at a high surrogate that ends the source.
            if (whole.taken < units.size()) CHECK(whole.taken + 1 == units.size() && whole.rc == 512);
            break;
        }
        case 1: {
            const auto whole = runChunked<VUN_UTF16, uint32_t>(units, units.size() + 2, Utf16nToU4n);
            CHECK(runChunked<VUN_UTF16, uint32_t>(units, small, Utf16nToU4n) == whole);
            break;
        }
        case 2: {
            const Values values = elements<uint32_t>(data, size);
            const auto whole = runChunked<uint32_t, VUN_UTF16>(values, 2 * values.size() + 2, U4nToUtf16n);
            CHECK(whole.rc == 0);
            CHECK(runChunked<uint32_t, VUN_UTF16>(values, small, U4nToUtf16n) == whole);
            break;
        }
        default: {
            // Any units through the unchecked encoder come back whole through
            // the decoder that lets surrogates pass, but a high surrogate at
            // the very end.
            const auto bytes =
                runChunked<VUN_UTF16, unsigned char>(units, 3 * units.size() + 3, Utf16nToUtf8nGD);
            const Bytes b(bytes.out);
            const auto back = runChunked<unsigned char, VUN_UTF16>(
                b, b.size() + 2, [](auto... a) { return Utf8nToUtf16nSubst(a..., nullptr, nullptr); });
            CHECK(back.rc == 0);
            CHECK(back.out == Units(units.begin(), units.begin() + static_cast<long>(bytes.taken)));
            break;
        }
    }
}

// A read stream over an exact copy of the bytes.
struct MemStream {
    explicit MemStream(const Bytes& b) : copy(b) {
        f = copy.empty() ? std::fopen("/dev/null", "r") : fmemopen(copy.data(), copy.size(), "r");
    }
    ~MemStream() { std::fclose(f); }
    Bytes copy;
    FILE* f;
};

// The units the character reader gives for the whole stream (pairs for
// characters above U+FFFF).
Units readAllByCharacter(const Bytes& b) {
    MemStream m(b);
    Units u;
    unsigned char rec[5];
    for (size_t calls = 0;; ++calls) {
        CHECK(calls <= b.size());
        const long before = std::ftell(m.f);
        const int c = getc_unlockedU16(m.f, rec);
        if (c == -1) break;
        CHECK(std::ftell(m.f) > before);
        CHECK(c >= 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF));
        if (c > 0xFFFF) {
            u.push_back(static_cast<VUN_UTF16>(0xD800 + ((c - 0x10000) >> 10)));
            u.push_back(static_cast<VUN_UTF16>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            u.push_back(static_cast<VUN_UTF16>(c));
        }
    }
    return u;
}

void fuzzFileReaders(const uint8_t* data, size_t size) {
    if (size < 2) return;
    const int size16 = 3 + data[0] % 40;  // room for any pair
    const size_t item = 1 + data[1] % 4;
    const Bytes b(data + 2, data + size);
    const Units all = readAllByCharacter(b);
    {
        // Lines of room for a pair: together they give the same units. A 0
        // unit read ends a line early for the caller; only streams without
        // one are compared.
        bool zero = false;
        for (VUN_UTF16 u : all) zero = zero || u == 0;
        MemStream m(b);
        Units lines;
        std::unique_ptr<VUN_UTF16[]> buf(new VUN_UTF16[size16]);
        for (size_t calls = 0; fgetsU16(buf.get(), size16, m.f) != nullptr; ++calls) {
            CHECK(calls <= b.size());
            size_t n = 0;
            while (n < static_cast<size_t>(size16) && buf[n] != 0) ++n;
            CHECK(n < static_cast<size_t>(size16) && (n > 0 || zero));
            lines.insert(lines.end(), buf.get(), buf.get() + n);
        }
        if (!zero) CHECK(lines == all);
    }
    {
        // Blocks: complete items, the rest of the last one stored.
        MemStream m(b);
        Units blocks;
        const size_t count = 1 + data[0] % 7;
        std::unique_ptr<VUN_UTF16[]> buf(new VUN_UTF16[item * count]);
        for (size_t calls = 0;; ++calls) {
            CHECK(calls <= b.size() + 1);
            const size_t got = freadU16(buf.get(), item, count, m.f);
            CHECK(got <= count);
            blocks.insert(blocks.end(), buf.get(), buf.get() + got * item);
            if (got < count) break;
        }
        CHECK(blocks.size() <= all.size());
    }
    {
        // The smallest steps still move on: one unit of room at a time.
        MemStream m(b);
        VUN_UTF16 two[2];
        size_t calls = 0;
        while (fgetsU16(two, 2, m.f) != nullptr) CHECK(++calls <= b.size());
        MemStream n(b);
        calls = 0;
        while (freadU16(two, 1, 1, n.f) == 1) CHECK(++calls <= b.size());
        MemStream o(b);
        calls = 0;
        while (fgetcU16(o.f) != -1) CHECK(++calls <= b.size());
    }
    {
        // The writer's bytes read back as the units written, each unpaired
        // surrogate as '#'.
        const Units units = elements<VUN_UTF16>(b.data(), b.size());
        char* out = nullptr;
        size_t outLen = 0;
        FILE* w = open_memstream(&out, &outLen);
        CHECK(fwriteU16(units.data(), 1, units.size(), w) == units.size());
        std::fclose(w);
        const Bytes written(out, out + outLen);
        std::free(out);
        Units want;
        for (size_t i = 0; i < units.size(); ++i) {
            const VUN_UTF16 u = units[i];
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                units[i + 1] <= 0xDFFF) {
                want.push_back(u);
                want.push_back(units[++i]);
            } else {
                want.push_back(u >= 0xD800 && u <= 0xDFFF ? u'#' : u);
            }
        }
        CHECK(readAllByCharacter(written) == want);
    }
}

const VUN_UTF16* const kFormats[] = {
    u"%d %s",    u"%i%n%x", u"%5c",     u"%[a-z]%d",    u"%[^,],%s",  u"%p %o",
    u"%f %lf",   u"%Lf%n",  u"%*d %3s", u"%hhd%hd%lld", u"a%db%3s",   u"%02x%s",
    u"%[]a-]%c", u"%e%g%u", u"%0[a-c]", u"%ju %zd %td", u"%*[^ ] %X", u"%4f%2i",
};

void fuzzScan(const uint8_t* data, size_t size) {
    if (size < 2) return;
    const VUN_UTF16* format = kFormats[data[0] % std::size(kFormats)];
    const int base = data[1] % 40 - 1;
    Units text = elements<VUN_UTF16>(data + 2, size - 2);
    for (VUN_UTF16& u : text)
        if (u == 0) u = u' ';
    text.push_back(0);
    // Text destinations as long as the input; numbers in 16-byte slots.
    const size_t n = text.size();
    std::vector<Units> strings(4, Units(n + 1));
    alignas(16) unsigned char numbers[8][16];
    void* args[8] = {numbers[0], numbers[1], numbers[2], numbers[3],
                     numbers[4], numbers[5], numbers[6], numbers[7]};
    // Each format's destinations in order: text ones where it takes text.
    auto dest = [&](int i, bool isText) -> void* { return isText ? strings[i].data() : args[i]; };
    int rc = 0;
    switch (data[0] % std::size(kFormats)) {
        case 0:
            rc = sscanfU16(text.data(), format, dest(0, false), dest(1, true));
            break;
        case 3:
            rc = sscanfU16(text.data(), format, dest(0, true), dest(1, false));
            break;
        case 4:
            rc = sscanfU16(text.data(), format, dest(0, true), dest(1, true));
            break;
        case 2:
            rc = sscanfU16(text.data(), format, dest(0, true));
            break;
        case 8:
            rc = sscanfU16(text.data(), format, dest(0, true));
            break;
        case 10:
            rc = sscanfU16(text.data(), format, dest(0, false), dest(1, true));
            break;
        case 11:
            rc = sscanfU16(text.data(), format, dest(0, false), dest(1, true));
            break;
        case 12:
            rc = sscanfU16(text.data(), format, dest(0, true), dest(1, true));
            break;
        case 14:
            rc = sscanfU16(text.data(), format, dest(0, true));
            break;
        default:
            rc = sscanfU16(text.data(), format, dest(0, false), dest(1, false), dest(2, false),
                           dest(3, false));
            break;
    }
    CHECK(rc >= -1 && rc <= 4);
    // Integer parsing: the end stays in the text; on 7-bit text without the
    // extra blanks U+001C..U+001F the C library gives the same.
    VUN_UTF16* end = nullptr;
    errno = 0;
    const int64_t sv = strtolU16(text.data(), &end, base);
    const int serr = errno;
    CHECK(end >= text.data() && end < text.data() + n);
    const size_t send = static_cast<size_t>(end - text.data());
    errno = 0;
    const uint64_t uv = strtoulU16(text.data(), &end, base);
    const int uerr = errno;
    const size_t uend = static_cast<size_t>(end - text.data());
    bool plain = true;
    std::string narrow;
    for (size_t i = 0; i + 1 < n; ++i) {
        const VUN_UTF16 u = text[i];
        plain = plain && u < 0x80 && !(u >= 0x1C && u <= 0x1F);
        narrow += static_cast<char>(u);
    }
    if (plain) {
        // For a bad base the C library leaves the end pointer alone; ours
        // sets the start.
        const bool badBase = base < 0 || base == 1 || base > 36;
        char* cend = narrow.data();
        errno = 0;
        const long long cv = std::strtoll(narrow.c_str(), &cend, base);
        CHECK(cv == sv && errno == serr && (badBase || static_cast<size_t>(cend - narrow.c_str()) == send));
        errno = 0;
        cend = narrow.data();
        const unsigned long long cu = std::strtoull(narrow.c_str(), &cend, base);
        CHECK(cu == uv && errno == uerr && (badBase || static_cast<size_t>(cend - narrow.c_str()) == uend));
        if (badBase) CHECK(send == 0 && uend == 0);
    }
}

// The operating-system layer's decoders over the bytes: the measure, a
// buffer of exactly that size and every shorter one agree, and the counted
// form with a counter gives what it measured.
void fuzzOsDecoders(const uint8_t* data, size_t size) {
    if (size < 2) return;
    const unsigned pick = data[0];
    const Bytes src(data + 2, data + size);
    std::unique_ptr<char[]> text(new char[src.size() + 1]);
    if (!src.empty()) std::memcpy(text.get(), src.data(), src.size());
    text[src.size()] = 0;
    const long whole = Utf8sToU2s(nullptr, text.get(), 0);
    if (whole < 0) {
        std::unique_ptr<VUN_UTF16[]> dst(new VUN_UTF16[src.size() + 1]);
        CHECK(Utf8sToU2s(dst.get(), text.get(), static_cast<long>(src.size()) + 1) == -1);
    } else {
        std::unique_ptr<VUN_UTF16[]> all(new VUN_UTF16[whole + 1]);
        CHECK(Utf8sToU2s(all.get(), text.get(), whole + 1) == whole && all[whole] == 0);
        const long k = whole == 0 ? 0 : static_cast<long>(data[1]) % whole;
        std::unique_ptr<VUN_UTF16[]> cut(new VUN_UTF16[k ? k : 1]);
        if (k > 0)
            CHECK(Utf8sToU2s(cut.get(), text.get(), k) == k && std::memcmp(cut.get(), all.get(), k * 2) == 0);
    }
    // Counted, over all bytes (NULs included) or up to the first NUL.
    const long length = (pick & 1) ? -1 : static_cast<long>(src.size());
    const char* from = (pick & 1) ? text.get() : reinterpret_cast<const char*>(src.data());
    int bad = -1;
    const long need = Utf8snToU2n(nullptr, 0, from, length, &bad, 0xFFFD);
    CHECK(need >= 0 && bad >= 0);
    std::unique_ptr<VUN_UTF16[]> out(new VUN_UTF16[need ? need : 1]);
    int bad2 = -1;
    if (need > 0) {
        CHECK(Utf8snToU2n(out.get(), need, from, length, &bad2, 0xFFFD) == need && bad2 == bad);
    }
    if (need > 1) {  // a size of 0 would only measure
        errno = 0;
        CHECK(Utf8snToU2n(out.get(), need - 1, from, length, &bad2, 0xFFFD) == 0 && errno == ERANGE);
    }
    errno = 0;
    const long strict = Utf8snToU2n(out.get(), need, from, length, nullptr, 0xFFFD);
    CHECK(bad == 0 ? strict == need : strict == 0 && errno == EILSEQ);
}

// The network field copy into exactly dstSize units, and the scratch ring
// copy: codes of the convention, lengths within the destination.
void fuzzNetFields(const uint8_t* data, size_t size) {
    if (size < 2) return;
    const bool zeroTerminate = data[0] & 1;
    const bool stopAtBlank = data[0] & 2;
    const bool whole = data[0] & 4;
    const int dstSize = data[1] % 48;
    const Bytes src(data + 2, data + size);
    std::unique_ptr<char[]> bytes(new char[src.size() + 1]);
    if (!src.empty()) std::memcpy(bytes.get(), src.data(), src.size());
    bytes[src.size()] = 0;  // "up to the NUL" must find one
    const int srcLen = whole ? kNetWholeText : static_cast<int>(src.size());
    std::unique_ptr<VUN_UTF16[]> dst(new VUN_UTF16[dstSize ? dstSize : 1]);
    int len = -1;
    const int rc = UtilCpyNetToUc(dst.get(), &len, dstSize, bytes.get(), srcLen, zeroTerminate, stopAtBlank);
    CHECK(isCode(rc));
    if (rc == 0 || rc == 32) {
        CHECK(len >= 0 && len <= (zeroTerminate ? dstSize - 1 : dstSize));
        if (zeroTerminate) CHECK(dst[len] == 0);
    } else {
        CHECK(len == -1);
    }
    const VUN_UTF16* ring = UtilConvNetToUc(bytes.get(), srcLen, zeroTerminate, stopAtBlank);
    CHECK(ring != nullptr);
    if (zeroTerminate) {
        size_t n = 0;
        while (ring[n] != 0) ++n;
        CHECK(n <= src.size());
    }
}

// The version markers of a file holding the bytes: a found version has its
// four texts, each within a line of 126 bytes, and the number of the last.
void fuzzVersionMarkers(const uint8_t* data, size_t size) {
    if (size < 1) return;
    const int fd = memfd_create("vun_markers", 0);
    if (fd < 0) return;
    const ssize_t written = write(fd, data + 1, size - 1);
    CHECK(written == static_cast<ssize_t>(size - 1));
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    char* text[4] = {};
    int number = -7;
    int level = -7;
    const bool wantLevel = data[0] & 1;
    const int rc = GetVUNFileVersionEx(path, &text[0], &text[1], &text[2], &text[3], &number,
                                       wantLevel ? &level : nullptr);
    close(fd);
    CHECK(rc == 0 || rc == 1);
    static const size_t kKeys[4] = {13, 16, 10, 14};
    for (int i = 0; i < 4; ++i) {
        CHECK((text[i] != nullptr) == (rc == 1));
        if (text[i] != nullptr) CHECK(text[i][0] != 0 && std::strlen(text[i]) + kKeys[i] <= 126);
    }
    if (rc == 1) {
        CHECK(number == std::atoi(text[0]));
        CHECK(!wantLevel || level != -1);
    }
    for (char* t : text) std::free(t);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    u16_set_trace(nullptr, 0);  // reports of invalid input would flood the run
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    switch (vunfuzz::Mode(7)) {
        case 1:
            fuzzDecoders(data, size);
            break;
        case 2:
            fuzzEncoders(data, size);
            break;
        case 3:
            fuzzFileReaders(data, size);
            break;
        case 4:
            fuzzScan(data, size);
            break;
        case 5:
            fuzzOsDecoders(data, size);
            break;
        case 6:
            fuzzNetFields(data, size);
            break;
        default:
            fuzzVersionMarkers(data, size);
            break;
    }
    return 0;
}
