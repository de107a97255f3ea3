// UTF-16 <-> UTF-8 converters and the string wrappers side by side with ICU
// and glibc iconv on the same corpora; EBCDIC converters side by side with
// iconv IBM500 and ICU ibm-500. Bytes per second are counted on the UTF-8 side
// (EBCDIC: on the byte side).
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <string>
#include <vector>

#include "runtime/a7e8conv.h"
#include "runtime/utfconv.h"
#include "runtime/utfwrap.h"

namespace {

// The values index the pieces array in corpus(), so both must keep the same order. corpora() also
// walks from the first to the last value, so a new kind belongs between them or must move the end
// of that loop.
enum Corpus { kAscii, kGerman, kCyrillic, kCjk, kEmoji, kMixed };

// Repeats the chosen piece until at least the requested number of UTF-16 units is there, then cuts
// to exactly that number.
std::u16string corpus(int kind, size_t units) {
    static const std::u16string pieces[] = {
        u"The quick brown fox jumps over the lazy dog. ",
        u"Größere Übungen für Bäcker und Köche, äußerst schön. ",
        u"Съешь же ещё этих мягких французских булок, да выпей чаю. ",
        u"我能吞下玻璃而不伤身体。日本語の文章も少し混ぜる。",
        u"\U0001F600\U0001F680\U0001F44D\U0001F3B5\U0001F30D\U0001F525",
        u"Mixed: naïve café, Москва, 東京, \U0001F600 and plain ASCII text. ",
    };
    std::u16string s;
    while (s.size() < units) s += pieces[kind];
    s.resize(units);
    // The cut may fall inside a surrogate pair, for example after D83D of D83D DE00. Replacing the
    // lone high half keeps the text well formed without changing its length, so strict converters
    // do not stop with an error. The size test comes first because back() on an empty string is
    // undefined.
    if (s.size() && s.back() >= 0xD800 && s.back() <= 0xDBFF) s.back() = u'x';
    return s;
}

std::string toUtf8(const std::u16string& s) {
    // Three bytes per unit is the worst case: a single unit needs at most three, and a surrogate
    // pair needs four for its two units. The extra byte leaves room for a terminator.
    std::string out(s.size() * 3 + 1, '\0');
    int32_t len = 0;
    UErrorCode ec = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, s.data(), static_cast<int32_t>(s.size()),
                &ec);
    out.resize(static_cast<size_t>(len));
    return out;
}

// The second argument selects 512 units (1 KiB of UTF-16) or 1,048,576 units (2 MiB). The UTF-8
// size differs by corpus: 512 ASCII units make 512 bytes, 512 CJK units make 1536.
size_t unitsFor(const benchmark::State& st) { return st.range(1) ? 1u << 20 : 1024u / 2; }

// --- UTF-16 -> UTF-8 ---

void BM_Utf16nToUtf8n(benchmark::State& st) {
    auto s = corpus(static_cast<int>(st.range(0)), unitsFor(st));
    std::string out(s.size() * 3, '\0');
    size_t bytes = 0;
    for (auto _ : st) {
        // Both pointers are set anew in each pass because the converter moves them; otherwise the
        // second pass would start at the end of the input.
        const VUN_UTF16* sp = s.data();
        auto* dp = reinterpret_cast<unsigned char*>(out.data());
        Utf16nToUtf8n(&sp, s.data() + s.size(), &dp, dp + out.size());
        // The distance dp has moved is the UTF-8 output size. It is the same in every pass, so the
        // last value times the iteration count gives the total.
        bytes = static_cast<size_t>(dp - reinterpret_cast<unsigned char*>(out.data()));
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}
void BM_UcsToUtf8sFast(benchmark::State& st) {
    auto s = corpus(static_cast<int>(st.range(0)), unitsFor(st));
    std::string out(s.size() * 3 + 1, '\0');
    int len = 0;
    for (auto _ : st) {
        // No source length is passed, so this one relies on the terminator of s, unlike the
        // pointer-range call above.
        UcsToUtf8sFast(out.data(), static_cast<int>(out.size()), &len, s.c_str());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * len);
}
void BM_icu_u_strToUTF8(benchmark::State& st) {
    auto s = corpus(static_cast<int>(st.range(0)), unitsFor(st));
    std::string out(s.size() * 3, '\0');
    int32_t len = 0;
    for (auto _ : st) {
        // ICU functions return at once when the code they are given already holds a failure, so it
        // is reset for each pass.
        UErrorCode ec = U_ZERO_ERROR;
        // For the CJK corpus the output fills the buffer exactly: 512 units give 1536 bytes. ICU
        // then reports only a missing terminator, which is a warning and not a failure.
        u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, s.data(),
                    static_cast<int32_t>(s.size()), &ec);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * len);
}
void BM_icu_ucnv_convert_to8(benchmark::State& st) {
    auto s = corpus(static_cast<int>(st.range(0)), unitsFor(st));
    std::string out(s.size() * 3, '\0');
    int32_t len = 0;
    for (auto _ : st) {
        UErrorCode ec = U_ZERO_ERROR;
        // Takes converter names instead of open converters, so looking them up and opening them is
        // part of each timed call; this weighs most on the small size. Source and target lengths
        // are in bytes, hence the factor of two. UTF-16LE matches the memory layout of s on a
        // little-endian host.
        len = ucnv_convert("UTF-8", "UTF-16LE", out.data(), static_cast<int32_t>(out.size()),
                           reinterpret_cast<const char*>(s.data()), static_cast<int32_t>(s.size() * 2), &ec);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * len);
}
void BM_iconv_to8(benchmark::State& st) {
    auto s = corpus(static_cast<int>(st.range(0)), unitsFor(st));
    std::string out(s.size() * 3, '\0');
    // Opened outside the loop, so only the conversion is timed, in contrast to ucnv_convert.
    iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    size_t bytes = 0;
    for (auto _ : st) {
        // iconv advances both pointers and counts both sizes down, so all four are set again for
        // each pass.
        char* ip = reinterpret_cast<char*>(s.data());
        size_t il = s.size() * 2;
        char* op = out.data();
        size_t ol = out.size();
        iconv(cd, &ip, &il, &op, &ol);
        // ol holds the space left over, so the difference is the number of bytes written.
        bytes = out.size() - ol;
        benchmark::ClobberMemory();
    }
    iconv_close(cd);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}

// --- UTF-8 -> UTF-16 ---

void BM_Utf8nToUtf16nSubst(benchmark::State& st) {
    // The UTF-8 input is prepared before timing starts.
    auto b = toUtf8(corpus(static_cast<int>(st.range(0)), unitsFor(st)));
    // UTF-16 never needs more units than UTF-8 has bytes: sequences of one to three bytes give one
    // unit, and four bytes give two.
    std::u16string out(b.size() + 1, u'\0');
    const int sub = 0xFFFD;
    for (auto _ : st) {
        auto* sp = reinterpret_cast<const unsigned char*>(b.data());
        VUN_UTF16* dp = out.data();
        // The end pointer is computed from sp before the call begins, so it is still based on the
        // start of the input.
        Utf8nToUtf16nSubst(&sp, sp + b.size(), &dp, dp + out.size(), &sub, nullptr);
        benchmark::ClobberMemory();
    }
    // Counts the input here, and the output in the other direction, so both directions report
    // UTF-8 bytes.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
}
void BM_Utf8sToUcsFast(benchmark::State& st) {
    auto b = toUtf8(corpus(static_cast<int>(st.range(0)), unitsFor(st)));
    std::u16string out(b.size() + 1, u'\0');
    for (auto _ : st) {
        Utf8sToUcsFast(out.data(), static_cast<int>(out.size()), nullptr, b.c_str());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
}
void BM_icu_u_strFromUTF8WithSub(benchmark::State& st) {
    auto b = toUtf8(corpus(static_cast<int>(st.range(0)), unitsFor(st)));
    std::u16string out(b.size() + 1, u'\0');
    for (auto _ : st) {
        UErrorCode ec = U_ZERO_ERROR;
        int32_t len = 0;
        // Uses the same substitute, U+FFFD, as the Utf8nToUtf16nSubst benchmark.
        u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, b.data(),
                             static_cast<int32_t>(b.size()), 0xFFFD, nullptr, &ec);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
}
void BM_icu_ucnv_convert_to16(benchmark::State& st) {
    auto b = toUtf8(corpus(static_cast<int>(st.range(0)), unitsFor(st)));
    // A byte buffer here: two bytes for each possible unit, plus two for a UTF-16 terminator.
    std::string out(b.size() * 2 + 2, '\0');
    for (auto _ : st) {
        UErrorCode ec = U_ZERO_ERROR;
        ucnv_convert("UTF-16LE", "UTF-8", out.data(), static_cast<int32_t>(out.size()), b.data(),
                     static_cast<int32_t>(b.size()), &ec);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
}
void BM_iconv_to16(benchmark::State& st) {
    auto b = toUtf8(corpus(static_cast<int>(st.range(0)), unitsFor(st)));
    std::string out(b.size() * 2 + 2, '\0');
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    for (auto _ : st) {
        char* ip = b.data();
        size_t il = b.size();
        char* op = out.data();
        size_t ol = out.size();
        iconv(cd, &ip, &il, &op, &ol);
        benchmark::ClobberMemory();
    }
    iconv_close(cd);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
}

// Registers twelve combinations, six corpora at each of two sizes. The order inside Args is fixed:
// corpus is read as range(0) and size as range(1).
void corpora(benchmark::internal::Benchmark* b) {
    b->ArgNames({"corpus", "large"});
    for (int size : {0, 1})
        for (int c = kAscii; c <= kMixed; ++c) b->Args({c, size});
}

BENCHMARK(BM_Utf16nToUtf8n)->Apply(corpora);
BENCHMARK(BM_UcsToUtf8sFast)->Apply(corpora);
BENCHMARK(BM_icu_u_strToUTF8)->Apply(corpora);
BENCHMARK(BM_icu_ucnv_convert_to8)->Apply(corpora);
BENCHMARK(BM_iconv_to8)->Apply(corpora);
BENCHMARK(BM_Utf8nToUtf16nSubst)->Apply(corpora);
BENCHMARK(BM_Utf8sToUcsFast)->Apply(corpora);
BENCHMARK(BM_icu_u_strFromUTF8WithSub)->Apply(corpora);
BENCHMARK(BM_icu_ucnv_convert_to16)->Apply(corpora);
BENCHMARK(BM_iconv_to16)->Apply(corpora);

// --- EBCDIC, on 80-byte records and 1 MiB ---

std::string ebcdicText(size_t n) {
    std::string s;
    const char* line = "GW HEADER 0042 conv id 12345678 user SMITH      ";
    while (s.size() < n) s += line;
    s.resize(n);
    // The line is ASCII and is translated in place, one byte to one byte, so the text keeps its
    // length n.
    A7nToE8nInPlace(s.data(), static_cast<int>(s.size()));
    return s;
}
// Gives 80 bytes for argument 0 and 1,048,576 for argument 1.
size_t ebcdicSize(const benchmark::State& st) { return st.range(0) ? 1u << 20 : 80u; }

void BM_E8nToUcn(benchmark::State& st) {
    auto e = ebcdicText(ebcdicSize(st));
    // Each EBCDIC byte becomes one UTF-16 unit, so equal counts are enough; the call takes a
    // length and no terminator is reserved.
    std::u16string out(e.size(), u'\0');
    for (auto _ : st) {
        E8nToUcn(out.data(), e.data(), static_cast<int>(e.size()));
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * e.size()));
}
void BM_UcnToE8n(benchmark::State& st) {
    auto e = ebcdicText(ebcdicSize(st));
    std::u16string u(e.size(), u'\0');
    // The UTF-16 input is derived from the EBCDIC text first. After that e is free to serve as the
    // output buffer, which has the right size because the mapping is one to one.
    E8nToUcn(u.data(), e.data(), static_cast<int>(e.size()));
    for (auto _ : st) {
        UcnToE8n(e.data(), u.data(), static_cast<int>(u.size()));
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * e.size()));
}
void BM_A7nToE8nInPlace(benchmark::State& st) {
    std::string a(ebcdicSize(st), 'x');
    // Repeated passes see EBCDIC bytes, which cost the same table lookup.
    for (auto _ : st) {
        A7nToE8nInPlace(a.data(), static_cast<int>(a.size()));
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * a.size()));
}
void BM_iconv_IBM500_to16(benchmark::State& st) {
    auto e = ebcdicText(ebcdicSize(st));
    std::u16string out(e.size(), u'\0');
    iconv_t cd = iconv_open("UTF-16LE", "IBM500");
    for (auto _ : st) {
        char* ip = e.data();
        size_t il = e.size();
        char* op = reinterpret_cast<char*>(out.data());
        // iconv counts bytes, so the room is twice the number of units.
        size_t ol = out.size() * 2;
        iconv(cd, &ip, &il, &op, &ol);
        benchmark::ClobberMemory();
    }
    iconv_close(cd);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * e.size()));
}
void BM_iconv_IBM500_from16(benchmark::State& st) {
    auto e = ebcdicText(ebcdicSize(st));
    std::u16string u(e.size(), u'\0');
    E8nToUcn(u.data(), e.data(), static_cast<int>(e.size()));
    iconv_t cd = iconv_open("IBM500", "UTF-16LE");
    for (auto _ : st) {
        char* ip = reinterpret_cast<char*>(u.data());
        size_t il = u.size() * 2;
        // Writes back over e, whose original content was needed only to build u.
        char* op = e.data();
        size_t ol = e.size();
        iconv(cd, &ip, &il, &op, &ol);
        benchmark::ClobberMemory();
    }
    iconv_close(cd);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * e.size()));
}
void BM_icu_ibm500_to16(benchmark::State& st) {
    auto e = ebcdicText(ebcdicSize(st));
    std::u16string out(e.size() + 1, u'\0');
    UErrorCode ec = U_ZERO_ERROR;
    // One converter is opened ahead of the loop and reused, so these figures leave out the opening
    // cost that ucnv_convert pays above.
    UConverter* cnv = ucnv_open("ibm-500", &ec);
    for (auto _ : st) {
        // Cleared for each pass, since a failure left from an earlier one would turn the call into
        // a no-op.
        ec = U_ZERO_ERROR;
        ucnv_toUChars(cnv, out.data(), static_cast<int32_t>(out.size()), e.data(),
                      static_cast<int32_t>(e.size()), &ec);
        benchmark::ClobberMemory();
    }
    ucnv_close(cnv);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * e.size()));
}
void BM_icu_ibm500_from16(benchmark::State& st) {
    auto e = ebcdicText(ebcdicSize(st));
    std::u16string u(e.size(), u'\0');
    E8nToUcn(u.data(), e.data(), static_cast<int>(e.size()));
    UErrorCode ec = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open("ibm-500", &ec);
    // A separate buffer with one byte more than the text, so that ICU can add its terminator.
    std::string out(e.size() + 1, '\0');
    for (auto _ : st) {
        ec = U_ZERO_ERROR;
        ucnv_fromUChars(cnv, out.data(), static_cast<int32_t>(out.size()), u.data(),
                        static_cast<int32_t>(u.size()), &ec);
        benchmark::ClobberMemory();
    }
    ucnv_close(cnv);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * e.size()));
}

void sizes(benchmark::internal::Benchmark* b) { b->ArgNames({"large"})->Arg(0)->Arg(1); }
BENCHMARK(BM_E8nToUcn)->Apply(sizes);
BENCHMARK(BM_iconv_IBM500_to16)->Apply(sizes);
BENCHMARK(BM_icu_ibm500_to16)->Apply(sizes);
BENCHMARK(BM_UcnToE8n)->Apply(sizes);
BENCHMARK(BM_iconv_IBM500_from16)->Apply(sizes);
BENCHMARK(BM_icu_ibm500_from16)->Apply(sizes);
BENCHMARK(BM_A7nToE8nInPlace)->Apply(sizes);

}  // namespace
