// Conversion wrappers and the per-thread result ring: every wrapper row on
// its edge cases, valid text against ICU, and the ring's reuse, growth and
// failure rules.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "runtime/conv_harness.h"
#include "runtime/sanitizers.h"
#include "runtime/utfwrap.h"

using namespace convtest;

namespace {

using U16 = std::u16string;
using U8 = unsigned char;

// The sample mixes characters of one, two, three and four UTF-8 bytes, the last as a surrogate
// pair. It is 21 UTF-16 units and 32 UTF-8 bytes long, so it fits the 64-element destinations
// below with room for a terminator.
const U16 kText = u"Grüße, Мир, 中文, \U0001F600 ok";

U16 icuUtf16(const std::string& s) {
    // UTF-16 never needs more units than UTF-8 needs bytes, so the byte count plus one for the
    // terminator is enough and no sizing pass is required.
    U16 out(s.size() + 1, u'\0');
    int32_t len = 0;
    UErrorCode ec = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, s.data(),
                         static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &ec);
    EXPECT_TRUE(U_SUCCESS(ec));
    // Drops the spare units and the terminator, so the result compares by length as well as by
    // content.
    out.resize(static_cast<size_t>(len));
    return out;
}

using ToUtf8 = int (*)(char*, int, int*, const VUN_UTF16*);
using ToUcs = int (*)(VUN_UTF16*, int, int*, const char*);

// Order matters: the overlap test picks entries 2 and 3 by index, so the forms that accept a
// shared buffer must stay in the last two places.
const std::pair<const char*, ToUtf8> kToUtf8[] = {{"UcsToUtf8sFast", &UcsToUtf8sFast},
                                                  {"UcsToUtf8s", &UcsToUtf8s},
                                                  {"UcsToUtf8sFastOverlap", &UcsToUtf8sFastOverlap},
                                                  {"UcsToUtf8sOverlap", &UcsToUtf8sOverlap}};
// The last two entries are likewise selected by index in the overlap test.
const std::pair<const char*, ToUcs> kToUcs[] = {{"Utf8sToUcsFast", &Utf8sToUcsFast},
                                                {"Utf8sToUcs", &Utf8sToUcs},
                                                {"Utf8sToUcsFastOverlap", &Utf8sToUcsFastOverlap},
                                                {"Utf8sToUcsOverlap", &Utf8sToUcsOverlap}};

TEST(StringWrappers, ToUtf8) {
    // Codes expected here: 0 is success, 32 a full destination, 512 a source that ends inside a
    // character, 2048 a malformed unit. Size counts the terminator: two euro signs need 3 + 3 + 1
    // = 7 bytes, so at size 6 only the first is written and the length is 3. On each error the
    // text converted so far stays in place, terminated, and its length is still reported.
    struct Row {
        U16 src;
        int size;
        int rc;
        std::string dst;  // including the terminator
        int outLen;
    } rows[] = {
        {kText, 64, 0, icuUtf8(kText) + '\0', static_cast<int>(icuUtf8(kText).size())},
        {u"€€", 4, 32, std::string("\xE2\x82\xAC\0", 4), 3},
        {u"€€", 7, 0, std::string("\xE2\x82\xAC\xE2\x82\xAC\0", 7), 6},
        {u"€€", 6, 32, std::string("\xE2\x82\xAC\0", 4), 3},
        {u"ab\xDC00z", 16, 2048, std::string("ab\0", 3), 2},
        {u"ab\xD800", 16, 512, std::string("ab\0", 3), 2},
        {u"", 1, 0, std::string("\0", 1), 0},
        {u"a", 1, 32, std::string("\0", 1), 0},
    };
    for (auto [name, fn] : kToUtf8) {
        for (const auto& r : rows) {
            // Four guard bytes follow the declared size; they must still be '#' after the call,
            // which shows that the wrapper respects the size it was given.
            std::string dst(static_cast<size_t>(r.size) + 4, '#');
            int outLen = -1;
            SCOPED_TRACE(std::string(name) + " size " + std::to_string(r.size));
            EXPECT_EQ(fn(dst.data(), r.size, &outLen, r.src.c_str()), r.rc);
            EXPECT_EQ(outLen, r.outLen);
            // Compares only up to and including the terminator; what lies between it and the
            // declared size is left open.
            EXPECT_EQ(dst.substr(0, r.dst.size()), r.dst);
            EXPECT_EQ(dst.substr(static_cast<size_t>(r.size)), "####");
            // The length pointer is optional, and leaving it out must not change the return code.
            EXPECT_EQ(fn(dst.data(), r.size, nullptr, r.src.c_str()), r.rc);
        }
        // With size 0 there is no room even for a terminator, so the buffer stays untouched while
        // the length is still set to 0.
        std::string dst(4, '#');
        int outLen = -1;
        EXPECT_EQ(fn(dst.data(), 0, &outLen, u"a"), 32) << name;
        EXPECT_EQ(dst, "####") << name;
        EXPECT_EQ(outLen, 0);
    }
}

TEST(StringWrappers, ToUcs) {
    const std::string valid = icuUtf8(kText);
    // Unlike the opposite direction, malformed input does not stop the conversion: each bad
    // sequence becomes one U+FFFD and the code stays 0. C3 28 gives U+FFFD and '(', since 28 is no
    // continuation byte, and C0 80 together gives a single U+FFFD. Only a sequence cut off by the
    // end of the string yields 512. A surrogate pair is never split: F0 9F 98 80 needs 2 + 1
    // units, so size 2 gives an empty string and 32. Some literals are written in pieces because a
    // following 'b' would be read as another hex digit.
    struct Row {
        std::string src;
        int size;
        int rc;
        U16 dst;  // including the terminator
        int outLen;
    } rows[] = {
        {valid, 64, 0, kText + u'\0', static_cast<int>(kText.size())},
        {"\xC3\x28", 8, 0, U16(u"\xFFFD(\0", 3), 2},
        {"A\xE2\x82", 8, 512, U16(u"A\0", 2), 1},
        {"a\x80"
         "b\xC0\x80",
         8, 0,
         U16(u"a\xFFFD"
             u"b\xFFFD\0",
             5),
         4},
        {"\xF0\x9F\x98\x80", 2, 32, U16(u"\0", 1), 0},
        {"\xF0\x9F\x98\x80", 3, 0, U16(u"\xD83D\xDE00\0", 3), 2},
        {"abc", 3, 32, U16(u"ab\0", 3), 2},
    };
    for (auto [name, fn] : kToUcs) {
        for (const auto& r : rows) {
            U16 dst(static_cast<size_t>(r.size) + 4, u'#');
            int outLen = -1;
            SCOPED_TRACE(std::string(name) + " size " + std::to_string(r.size));
            EXPECT_EQ(fn(dst.data(), r.size, &outLen, r.src.c_str()), r.rc);
            EXPECT_EQ(outLen, r.outLen);
            EXPECT_TRUE(dst.substr(0, r.dst.size()) == r.dst) << hex(unitsOf(dst));
            EXPECT_TRUE(dst.substr(static_cast<size_t>(r.size)) == u"####");
        }
        // Valid text agrees with ICU.
        U16 dst(256, u'#');
        EXPECT_EQ(fn(dst.data(), 256, nullptr, valid.c_str()), 0);
        // Building the string from the pointer stops at the first NUL, so this also depends on the
        // wrapper having written its terminator.
        EXPECT_TRUE(U16(dst.c_str()) == icuUtf16(valid));
    }
}

TEST(StringWrappers, OverlapFormsMayShareTheSourceBuffer) {
    // UTF-8 result written over its own UTF-16 source.
    for (auto [name, fn] : {kToUtf8[2], kToUtf8[3]}) {
        // The zero fill supplies the source terminator, as the copy below brings over only the
        // text itself.
        std::vector<VUN_UTF16> buf(64, 0);
        std::copy(kText.begin(), kText.end(), buf.begin());
        int outLen = 0;
        // The size counts destination elements, which are bytes here: 64 units make 128. In the
        // opposite direction below the same buffer is passed as 64.
        EXPECT_EQ(fn(reinterpret_cast<char*>(buf.data()), 128, &outLen, buf.data()), 0) << name;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data())), icuUtf8(kText)) << name;
    }
    // UTF-16 result written over its own UTF-8 source, shifted by one byte
    // pair so that the two overlap without coinciding.
    for (auto [name, fn] : {kToUcs[2], kToUcs[3]}) {
        std::vector<VUN_UTF16> buf(64, u'#');
        std::string s = icuUtf8(kText);
        // With this offset a plain forward pass would destroy its own input. The source has 'e' at
        // byte 8 and ',' at byte 9, while 'e' is the fifth output unit and covers bytes 8 and 9,
        // so the comma would be lost before it was read.
        std::memcpy(reinterpret_cast<char*>(buf.data()) + 2, s.c_str(), s.size() + 1);
        int outLen = 0;
        EXPECT_EQ(fn(buf.data(), 64, &outLen, reinterpret_cast<char*>(buf.data()) + 2), 0) << name;
        EXPECT_EQ(outLen, static_cast<int>(kText.size()));
        EXPECT_TRUE(U16(buf.data(), kText.size() + 1) == kText + u'\0') << name;
    }
}

TEST(CountedWrappers, NoTerminatorAndLengthAfterErrors) {
    using ToUtf8n = int (*)(char*, int, int*, const VUN_UTF16*, int);
    using ToUcsn = int (*)(VUN_UTF16*, int, int*, const char*, int);
    // The counted forms take the source length as last argument and write no terminator: 'a', the
    // euro sign and 'b' give 1 + 3 + 1 = 5 bytes, and the remaining three keep their '#'.
    for (ToUtf8n fn : {&UcnToUtf8nFastOverlap_2, &UcnToUtf8nOverlap_2}) {
        std::string dst(8, '#');
        int outLen = -1;
        EXPECT_EQ(fn(dst.data(), 8, &outLen, u"a€b", 3), 0);
        EXPECT_EQ(dst,
                  "a\xE2\x82\xAC"
                  "b###");
        EXPECT_EQ(outLen, 5);
        dst.assign(8, '#');
        // After 'a' two bytes are left and the euro sign needs three, so nothing of it is written
        // and the length counts just the complete character.
        EXPECT_EQ(fn(dst.data(), 3, &outLen, u"a€b", 3), 32);
        EXPECT_EQ(dst, "a#######");
        EXPECT_EQ(outLen, 1);
        EXPECT_EQ(fn(dst.data(), 8, &outLen, u"ab\xDC00", 3), 2048);
        EXPECT_EQ(outLen, 2);
        EXPECT_EQ(fn(dst.data(), 8, &outLen, u"a\0b", 3), 0);  // a NUL is text here
        EXPECT_EQ(outLen, 3);
        // An empty source is a success, and the length is reset to 0 instead of keeping the value
        // of the previous call.
        EXPECT_EQ(fn(dst.data(), 8, &outLen, u"abc", 0), 0);
        EXPECT_EQ(outLen, 0);
    }
    for (ToUcsn fn : {&Utf8nToUcnFastOverlap_2, &Utf8nToUcnOverlap_2}) {
        U16 dst(6, u'#');
        int outLen = -1;
        EXPECT_EQ(fn(dst.data(), 6, &outLen, "a\xC3\xA9z", 4), 0);
        EXPECT_TRUE(dst == u"aéz###");
        EXPECT_EQ(outLen, 3);
        EXPECT_EQ(fn(dst.data(), 6, &outLen, "a\xE2\x82", 3), 512);
        EXPECT_EQ(outLen, 1);
        EXPECT_EQ(fn(dst.data(), 6, &outLen, "\x80q", 2), 0);
        EXPECT_TRUE(dst.substr(0, 2) == u"\xFFFDq");
        // Without a terminator the text may fill the destination completely, so the length can
        // equal the size, here 1.
        EXPECT_EQ(fn(dst.data(), 1, &outLen, "abc", 3), 32);
        EXPECT_EQ(outLen, 1);
    }
}

// Adapts a (cobj, &dst, dstEnd, &src, srcEnd) or (&dst, dstEnd, &src, srcEnd)
// wrapper to the harness.
template <class D, class S>
Step cpStep(int (*fn)(void*, D**, D*, const S**, const S*)) {
    return [fn](const Elems& src, size_t from, size_t to, size_t room) {
        // The harness passes the source before the destination and the wrappers expect the
        // reverse, so the lambda swaps the pairs. The leading object pointer is passed as null.
        auto call = [fn](const S** s, const S* se, D** d, D* de) { return fn(nullptr, d, de, s, se); };
        return runConverter<S, D>(call, src, from, to, room);
    };
}
// Same adapter for the wrappers that have no leading object pointer.
template <class D, class S>
Step dfStep(int (*fn)(D**, D*, const S**, const S*)) {
    return [fn](const Elems& src, size_t from, size_t to, size_t room) {
        auto call = [fn](const S** s, const S* se, D** d, D* de) { return fn(d, de, s, se); };
        return runConverter<S, D>(call, src, from, to, room);
    };
}

TEST(CursorWrappers, EachUsesItsConverter) {
    const uint32_t F = 0xFFFD;
    // Each row pins down how one wrapper treats bad input and spare room. The _4 forms stop in
    // front of a malformed element, while the _5 forms replace it and go on, even for a cut-off
    // sequence at the end. UcnToUtf16nCP puts 0x23 for a lone surrogate and converts the rest, yet
    // still returns 2048. The two CPGD forms copy units without checking surrogates. The _2 forms
    // fill the unused room with blanks, also after an error, and the _3 forms leave it alone.
    struct Row {
        const char* name;
        Step step;
        Elems in;
        size_t room;
        int rc;
        size_t consumed;
        Elems out;
    } rows[] = {
        {"Utf8nToUcnCPFast", cpStep(&Utf8nToUcnCPFast), {0x80, 0x41, 0xE2, 0x82}, 8, 512, 2, {F, 0x41}},
        {"Utf8nToUcnCP", cpStep(&Utf8nToUcnCP), {0x80, 0x41, 0xE2, 0x82}, 8, 512, 2, {F, 0x41}},
        {"Utf8nToUcnCP_4", cpStep(&Utf8nToUcnCP_4), {0x41, 0x80, 0x41}, 8, 2048, 1, {0x41}},
        {"Utf8nToUcnCP_5", cpStep(&Utf8nToUcnCP_5), {0x80, 0x41, 0xE2, 0x82}, 8, 0, 4, {F, 0x41, F}},
        {"UcnToUtf8nCPFast", cpStep(&UcnToUtf8nCPFast), {0x41, 0xDC00}, 8, 2048, 1, {0x41}},
        {"UcnToUtf8nCP", cpStep(&UcnToUtf8nCP), {0x41, 0xDC00}, 8, 2048, 1, {0x41}},
        {"UcnToUtf8nCP_4", cpStep(&UcnToUtf8nCP_4), {0x41, 0x20AC}, 3, 32, 1, {0x41}},
        {"UcnToUtf8nCP_5", cpStep(&UcnToUtf8nCP_5), {0x41, 0xDC00}, 8, 0, 2, {0x41, 0xEF, 0xBF, 0xBD}},
        {"UcnToUtf16nCP", cpStep(&UcnToUtf16nCP), {0x41, 0xDC00, 0x42}, 8, 2048, 3, {0x41, 0x23, 0x42}},
        {"Utf16nToUcnCP", cpStep(&Utf16nToUcnCP), {0xD83D, 0xDE00, 0x42}, 8, 0, 3, {0xD83D, 0xDE00, 0x42}},
        {"UcnToUtf16nCPGD", cpStep(&UcnToUtf16nCPGD), {1, 2, 0xDC00, 4, 5}, 3, 32, 3, {1, 2, 0xDC00}},
        {"Utf16nToUcnCPGD", cpStep(&Utf16nToUcnCPGD), {1, 2, 0xDC00}, 3, 0, 3, {1, 2, 0xDC00}},
        {"UcnToUcmbn", dfStep(&UcnToUcmbn), {0x41, 0xDC00}, 8, 2048, 1, {0x41}},
        {"UcmbnToUcn", dfStep(&UcmbnToUcn), {0x80, 0x41, 0xE2, 0x82}, 8, 512, 2, {F, 0x41}},
        {"Utf8nToUcn_2", dfStep(&Utf8nToUcn_2), {0x61, 0x62, 0x63}, 5, 0, 3, {0x61, 0x62, 0x63, 0x20, 0x20}},
        {"Utf8nToUcn_2 error",
         dfStep(&Utf8nToUcn_2),
         {0x61, 0xE2, 0x82},
         4,
         512,
         1,
         {0x61, 0x20, 0x20, 0x20}},
        {"Utf8nToUcn_3", dfStep(&Utf8nToUcn_3), {0x61, 0x62, 0x63}, 5, 0, 3, {0x61, 0x62, 0x63}},
        {"UcnToUtf8n_2", dfStep(&UcnToUtf8n_2), {0x61, 0xE9}, 5, 0, 2, {0x61, 0xC3, 0xA9, 0x20, 0x20}},
        {"UcnToUtf8n_2 full", dfStep(&UcnToUtf8n_2), {0x61, 0x20AC}, 3, 32, 1, {0x61, 0x20, 0x20}},
        {"UcnToUtf8n_3", dfStep(&UcnToUtf8n_3), {0x61, 0xE9}, 5, 0, 2, {0x61, 0xC3, 0xA9}},
    };
    for (const auto& r : rows) {
        // The whole input goes through in one call, so a cut-off sequence at its end really is the
        // end of the source.
        Outcome o = r.step(r.in, 0, r.in.size(), r.room);
        SCOPED_TRACE(r.name);
        expectOutcome(o, r.rc, r.consumed, r.out);
    }
    // The codes are OR-ed, so the result is 0 only if all four calls return 0.
    EXPECT_EQ(Utf8nToUcn_2prep() | UcnToUtf8n_2prep() | Utf8nToUcn_3prep() | UcnToUtf8n_3prep(), 0);
}

TEST(CopiesAndByteOrder, CopiesAndSwaps) {
    U16 dst(6, u'#');
    // The terminated copy does not validate: a lone surrogate passes through unchanged, and units
    // behind the terminator are not touched.
    UcsToU2s(dst.data(), u"ab\xD800");
    EXPECT_TRUE(dst == U16(u"ab\xD800\0##", 6));
    dst.assign(4, u'#');
    UcnToU2n(dst.data(), u"xyz", 2);
    // A count of zero or below copies nothing; 'xy' from the call before must survive both calls.
    UcnToU2n(dst.data(), u"qqq", 0);
    UcnToU2n(dst.data(), u"qqq", -1);
    EXPECT_TRUE(dst == u"xy##");
    UcnToU2n(dst.data(), u"q", 1);
    EXPECT_TRUE(dst == u"qy##");
    U16 buf = u"\x4100\x0042";
    changeEndianessInPlace(buf.data(), 2);
    EXPECT_TRUE(buf == u"\x0041\x4200");
    U16 out(2, u'#');
    changeEndianessCopying(out.data(), buf.data(), 2);
    EXPECT_TRUE(out == u"\x4100\x0042");
    // Source and destination may be the same buffer here.
    NeutralUcnToUcn(out.data(), out.data(), 2);
    EXPECT_TRUE(out == u"\x0041\x4200");
    // Only one unit is converted, so the second unit of the target keeps its earlier value 0x4200.
    UcnToNeutralUcn(buf.data(), out.data(), 1);
    EXPECT_TRUE(buf == u"\x4100\x4200");
}

TEST(CopiesAndByteOrder, SwapUnicodeBuffer) {
    // Takes the field by value and returns a byte-swapped copy, which stands for the same text as
    // written by a machine of the opposite byte order.
    auto sw = [](U16 f) {
        for (auto& u : f) u = static_cast<char16_t>(__builtin_bswap16(u));
        return f;
    };
    // The four-character field decides whether the buffer is swapped, and it is recognised in
    // either byte order. Return code and swap are independent: the byte-swapped 1100 yields 512
    // and still swaps the buffer, whereas 1100 in native order yields 512 and leaves it alone.
    struct Row {
        U16 field;
        int rc;
        bool swapsBuffer;
    } rows[] = {
        {u"4102", 0, true},       {sw(u"4102"), 0, true},  {u"4100", 0, true},        {sw(u"4100"), 0, true},
        {u"4103", 0, false},      {sw(u"4103"), 0, false}, {u"4101", 0, false},       {u"1100", 512, false},
        {sw(u"1100"), 512, true}, {u"abcd", 128, false},   {sw(u"abcd"), 128, false}, {u"41x2", 512, false},
    };
    for (const auto& r : rows) {
        // Built anew for every row, because the call swaps in place and a previous swap would
        // otherwise carry over.
        U16 buf = u"\x4100\x4200";  // bytes 00 41 00 42
        EXPECT_EQ(SwapUnicodeBuffer(r.field.data(), buf.data(), 2), r.rc) << hex(unitsOf(r.field));
        EXPECT_TRUE(buf == (r.swapsBuffer ? U16(u"AB") : U16(u"\x4100\x4200"))) << hex(unitsOf(r.field));
    }
}

TEST(BlankFields, StrfcpyAndStrffcpy) {
    // The field is filled to exactly n units without a terminator: short text is padded with
    // blanks and long text is cut. A null source counts as empty text, and n of zero or below
    // writes nothing.
    struct Row {
        const char16_t* src;
        int n;
        U16 after;  // a field of 5 units pre-filled with '#'
    } fcpy[] = {{u"ab", 4, u"ab  #"}, {u"abcdef", 4, u"abcd#"}, {nullptr, 3, u"   ##"},
                {u"ab", 0, u"#####"}, {u"ab", -1, u"#####"},    {u"", 2, u"  ###"}};
    for (const auto& r : fcpy) {
        U16 f(5, u'#');
        rscpuc_strfcpy(f.data(), r.src, r.n);
        EXPECT_TRUE(f == r.after) << r.n;
    }
    // Here the source length is explicit, so a NUL inside it is copied like other text. With
    // length 0 the pointer makes a difference: a null source leaves the field untouched, a
    // non-null one blanks it.
    struct Row2 {
        const char16_t* src;
        int srcLen;
        int n;
        U16 after;
    } ffcpy[] = {{u"abcdef", 6, 4, u"abcd#"}, {u"ab\0d", 4, 4, U16(u"ab\0d#", 5)}, {u"ab", 2, 4, u"ab  #"},
                 {nullptr, 3, 4, u"    #"},   {nullptr, 0, 4, u"#####"},           {u"ab", 2, 0, u"#####"},
                 {u"ab", 0, 3, u"   ##"}};
    for (const auto& r : ffcpy) {
        U16 f(5, u'#');
        rscpuc_strffcpy(f.data(), r.n, r.src, r.srcLen);
        EXPECT_TRUE(f == r.after) << r.n << " " << r.srcLen;
    }
}

TEST(StringWrappers, RandomInputStaysInsideTheDestination) {
    // The fixed seed makes each run produce the same inputs, so a failure can be repeated.
    std::mt19937 rng(41);
    for (int round = 0; round < 3000; ++round) {
        int size = static_cast<int>(rng() % 12);
        U16 units(rng() % 10, u'a');
        // Half of the units on average are drawn from the surrogate range D800 to DFFF, to hit
        // broken pairs often. Zero is never produced, since it would end the string early for the
        // terminated wrappers.
        for (auto& u : units)
            u = static_cast<char16_t>(rng() % 2 ? 1 + rng() % 0xFFFF : 0xD800 + rng() % 0x800);
        std::string bytes(rng() % 10, 'a');
        for (auto& b : bytes) b = static_cast<char>(1 + rng() % 255);
        // Exact allocations: AddressSanitizer sees a write past dstSize.
        std::unique_ptr<char[]> d8(new char[size ? size : 1]);
        std::unique_ptr<VUN_UTF16[]> d16(new VUN_UTF16[size ? size : 1]);
        for (auto [name, fn] : kToUtf8) {
            int len = -1;
            int rc = fn(d8.get(), size, &len, units.c_str());
            ASSERT_TRUE(rc == 0 || rc == 32 || rc == 512 || rc == 2048) << name;
            // The terminator takes one element, so the length must stay below the size. Starting
            // from -1 exposes a wrapper that does not set it.
            ASSERT_TRUE(len >= 0 && (size == 0 || len < size)) << name;
        }
        for (auto [name, fn] : kToUcs) {
            int len = -1;
            int rc = fn(d16.get(), size, &len, bytes.c_str());
            // 2048 is not accepted in this direction, because malformed UTF-8 is replaced and not
            // reported.
            ASSERT_TRUE(rc == 0 || rc == 32 || rc == 512) << name;
            ASSERT_TRUE(len >= 0 && (size == 0 || len < size)) << name;
        }
        int len = -1;
        ASSERT_NE(UcnToUtf8nFastOverlap_2(d8.get(), size, &len, units.data(), static_cast<int>(units.size())),
                  -1);
        // The counted form needs no terminator, so a length equal to the size is allowed.
        ASSERT_LE(len, size);
        ASSERT_NE(
            Utf8nToUcnFastOverlap_2(d16.get(), size, &len, bytes.data(), static_cast<int>(bytes.size())), -1);
        ASSERT_LE(len, size);
    }
}

// ---------------------------------------------------------------------------
// The ring.

TEST(Ring, FortyFirstRequestReusesTheFirstBuffer) {
    // A new thread starts with an unused ring, so the result does not depend on what earlier tests
    // requested on the main thread.
    std::thread([] {
        void* first = rscpuc_next_buff(16);
        ASSERT_NE(first, nullptr);
        std::set<void*> seen{first};
        // Together with the first request this takes each of the 40 slots once; the next request
        // wraps around to the first slot.
        for (int i = 1; i < 40; ++i) seen.insert(rscpuc_next_buff(16));
        EXPECT_EQ(seen.size(), 40u);
        EXPECT_EQ(rscpuc_next_buff(16), first);
    }).join();
}

TEST(Ring, SlotKeepsItsBufferUntilARequestOutgrowsIt) {
    std::thread([] {
        EXPECT_EQ(rscpuc_next_buff(0), nullptr);  // a fresh slot has no buffer
        // Every request moves on by one slot, whatever its size. After 39 small ones the next call
        // lands on the slot under test again, and the same loop is repeated before each check
        // below.
        for (int i = 1; i < 40; ++i) rscpuc_next_buff(1);
        void* a = rscpuc_next_buff(100);
        std::memset(a, 'x', 100);
        for (int i = 1; i < 40; ++i) rscpuc_next_buff(1);
        EXPECT_EQ(rscpuc_next_buff(50), a);
        for (int i = 1; i < 40; ++i) rscpuc_next_buff(1);
        // A negative size is handled like a small one: the slot hands out the buffer it already
        // has.
        EXPECT_EQ(rscpuc_next_buff(-5), a);
        EXPECT_EQ(static_cast<char*>(a)[99], 'x');  // content is left alone
        for (int i = 1; i < 40; ++i) rscpuc_next_buff(1);
        // 200 exceeds the 100 bytes held, so the slot must grow. The address is not compared with
        // the old one, as the allocator may return either.
        void* b = rscpuc_next_buff(200);
        ASSERT_NE(b, nullptr);
        std::memset(b, 'y', 200);  // really 200 bytes: AddressSanitizer would see less
        for (int i = 1; i < 40; ++i) rscpuc_next_buff(1);
        EXPECT_EQ(rscpuc_next_buff(150), b);
    }).join();
}

TEST(Ring, ThreadsHaveRingsOfTheirOwn) {
    void* mine[40];
    // 40 requests are one full lap, so this collects every buffer of the ring wherever its
    // position was at the start.
    for (auto& p : mine) p = rscpuc_next_buff(8);
    std::set<void*> theirs;
    std::thread([&] {
        // Two laps, so that reused slots are covered as well as newly allocated ones.
        for (int i = 0; i < 80; ++i) theirs.insert(rscpuc_next_buff(8));
    }).join();
    for (void* p : mine) EXPECT_EQ(theirs.count(p), 0u);
    // This thread's ring went on where it was.
    EXPECT_EQ(rscpuc_next_buff(8), mine[0]);
}

TEST(Ring, FailedAllocationReturnsNullAndTheWrappersFailSoftly) {
#if defined(VUN_ADDRESS_SANITIZER)
    GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer's shadow memory";
#else
    // In a child: an address-space limit makes the large request fail.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through exit codes 10 to 14, one per step, and leaves with _exit so that
    // it does not run the exit handlers inherited from the test process. The limit also stays
    // confined to the child.
    if (pid == 0) {
        void* small = rscpuc_next_buff(64);
        for (int i = 1; i < 40; ++i) rscpuc_next_buff(1);
        // The limit is 512 MiB and the request below asks for 1 GiB, so it cannot be met whatever
        // the process already uses.
        rlimit lim{512u << 20, 512u << 20};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(10);
        if (rscpuc_next_buff(1 << 30) != nullptr) _exit(11);
        for (int i = 1; i < 40; ++i) rscpuc_next_buff(1);
        if (rscpuc_next_buff(10) != small) _exit(12);  // the slot kept its buffer
        for (int i = 1; i < 40; ++i) rscpuc_next_buff(1);
        std::vector<char> dst(8, '#');
        int outLen = -1;
        // The stated size is far beyond the 8 bytes really there; it serves to make the wrapper's
        // own buffer request fail. The expected outcome is code 32, an empty terminated string and
        // length 0.
        if (UcsToUtf8sOverlap(dst.data(), 1 << 30, &outLen, u"abc") != 32 || dst[0] != 0 || outLen != 0)
            _exit(13);
        U16 udst(8, u'#');
        outLen = -1;
        // The size counts two-byte units, so 1 << 29 again stands for 1 GiB.
        if (Utf8sToUcsFastOverlap(udst.data(), 1 << 29, &outLen, "abc") != 32 || udst[0] != 0 || outLen != 0)
            _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Separates a child that was killed by a signal from one that exited; only then does the exit
    // code tell which step failed.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
