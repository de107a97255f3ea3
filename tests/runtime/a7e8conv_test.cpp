// 7-bit, byte and EBCDIC converters: both code page 500 tables over all 256
// positions against glibc iconv IBM500 and ICU ibm-500, and every form on its
// edge cases.
#include <gtest/gtest.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "runtime/a7e8conv.h"
#include "runtime/sanitizers.h"
#include "runtime/utfwrap.h"

namespace {

using U16 = std::u16string;

// The positions that map to the blank instead of their code page 500 image.
const std::set<int> kBlanked = {0x04, 0x06, 0x08, 0x09, 0x0A, 0x14, 0x15, 0x17, 0x1A, 0x1B, 0x1D, 0x1E,
                                0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x30,
                                0x31, 0x33, 0x34, 0x35, 0x36, 0x38, 0x39, 0x3A, 0x3B, 0x3E, 0xCA, 0xFF};

std::vector<uint16_t> iconvIbm500() {
    iconv_t cd = iconv_open("UTF-16LE", "IBM500");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string in(256, '\0');
    for (int i = 0; i < 256; ++i) in[static_cast<size_t>(i)] = static_cast<char>(i);
    std::vector<uint16_t> out(256);
    char* ip = in.data();
    size_t il = in.size();
    char* op = reinterpret_cast<char*>(out.data());
    size_t ol = out.size() * 2;
    EXPECT_EQ(iconv(cd, &ip, &il, &op, &ol), 0u);
    iconv_close(cd);
    return out;
}

std::vector<uint16_t> icuIbm500() {
    UErrorCode ec = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open("ibm-500", &ec);
    EXPECT_TRUE(U_SUCCESS(ec));
    std::vector<uint16_t> out(256);
    for (int i = 0; i < 256; ++i) {
        char b = static_cast<char>(i);
        UChar u[2] = {0, 0};
        ec = U_ZERO_ERROR;
        EXPECT_EQ(ucnv_toUChars(cnv, u, 2, &b, 1, &ec), 1);
        out[static_cast<size_t>(i)] = u[0];
    }
    ucnv_close(cnv);
    return out;
}

TEST(Ebcdic, TablesAreCodePage500WithTheBlankedPositions) {
    const auto ref = iconvIbm500();
    EXPECT_EQ(ref, icuIbm500());
    std::set<uint16_t> images;
    for (int b = 0; b < 256; ++b) {
        uint16_t want = kBlanked.count(b) ? 0x20 : ref[static_cast<size_t>(b)];
        EXPECT_EQ(rscpuc2_E2U[b], want) << b;
        if (rscpuc2_E2U[b] != 0x20) images.insert(rscpuc2_E2U[b]);
    }
    EXPECT_EQ(images.size(), 219u);
    for (int u = 0; u < 256; ++u) {
        if (images.count(static_cast<uint16_t>(u))) {
            EXPECT_EQ(rscpuc2_E2U[rscpuc2_U2E[u]], u) << u;  // the inverse
        } else {
            EXPECT_EQ(rscpuc2_U2E[u], 0x40) << u;  // the blank and the 36 without a byte
        }
    }
    for (int u : {0x1D, 0x1E, 0x1F, 0x80, 0x9F, 0xAD}) EXPECT_EQ(rscpuc2_U2E[u], 0x40) << u;
    // The control range as written in the table of the format.
    const uint8_t controls[64] = {
        0x00, 0x01, 0x02, 0x03, 0x20, 0x09, 0x20, 0x7F, 0x20, 0x20, 0x20, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
        0x10, 0x11, 0x12, 0x13, 0x20, 0x20, 0x08, 0x20, 0x18, 0x19, 0x20, 0x20, 0x1C, 0x20, 0x20, 0x20,
        0x20, 0x20, 0x20, 0x20, 0x20, 0x0A, 0x17, 0x1B, 0x20, 0x20, 0x20, 0x20, 0x20, 0x05, 0x06, 0x07,
        0x20, 0x20, 0x16, 0x20, 0x20, 0x20, 0x20, 0x04, 0x20, 0x20, 0x20, 0x20, 0x14, 0x15, 0x20, 0x1A};
    for (int b = 0; b < 64; ++b) EXPECT_EQ(rscpuc2_E2U[b], controls[b]) << b;
}

TEST(SingleCharacters, SevenBitEbcdicAndCounters) {
    UcsToA7s_ErrReset();
    EXPECT_EQ(UcToA7(u'a'), 'a');
    EXPECT_EQ(UcToA7(0xE4), '#');
    EXPECT_EQ(B8ToA7(0x7F), 0x7F);
    EXPECT_EQ(B8ToA7(0x80), '#');
    EXPECT_EQ(UcsToA7s_ErrCnt(), 2);
    char out[2];
    VUN_UTF16 in[1] = {0xE4};
    UcnToA7n(out, in, 1);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(UcToB7(0x100), '#');
    EXPECT_EQ(UcsToA7s_ErrCnt(), 2);  // only the single-character A7 forms count
    UcsToA7s_ErrReset();
    EXPECT_EQ(UcsToA7s_ErrCnt(), 0);
    // The count is read as its low 32 bits, not fewer.
    for (int i = 0; i < 65537; ++i) B8ToA7(0xFF);
    EXPECT_EQ(UcsToA7s_ErrCnt(), 65537);
    UcsToA7s_ErrReset();
    EXPECT_EQ(UcToE8(u'A'), 0xC1);
    EXPECT_EQ(UcToE8(0xFF), 0xDF);  // the last unit with a table entry
    EXPECT_EQ(UcToE8(0x100), 0x7B);
    EXPECT_EQ(UcToE8(0x85), 0x40);
    EXPECT_EQ(E8ToUc(0x25), 0x0A);
    EXPECT_EQ(E8ToUc(0x15), 0x20);
    EXPECT_EQ(E8ToA7(0x4A), '[');
    EXPECT_EQ(E8ToA7(0x41), '#');
    EXPECT_EQ(E8ToB8(0x41), 0xA0);
    EXPECT_EQ(B8ToE8(0xA0), 0x41);
    EXPECT_EQ(A7ToE8('a'), 0x81);
    EXPECT_EQ(A7ToE8(0xE4), 0x7B);
    UcsToE8s_ErrReset();
    EXPECT_EQ(UcsToE8s_ErrCnt(), 0);
}

TEST(Strings, WideningAndNarrowing) {
    VUN_UTF16 w[8];
    std::fill(std::begin(w), std::end(w), u'#');
    A7sToUcs(w, "a\xE4z");
    EXPECT_TRUE(U16(w, 4) == U16(u"a\xE4z\0", 4));
    std::fill(std::begin(w), std::end(w), u'#');
    B7nToUcn(w, "abc", 2);
    EXPECT_TRUE(U16(w, 3) == u"ab#");
    E8sToUcs(w, "\xC8\x85\x25");
    EXPECT_TRUE(U16(w, 4) == U16(u"He\n\0", 4));
    std::fill(std::begin(w), std::end(w), u'#');
    E8nToUcn(w, "\xC1\x00", 2);
    EXPECT_TRUE(U16(w, 3) == U16(u"A\0#", 3));
    A7nToUcn(w, "zz", 0);
    A7nToUcn(w, "zz", -3);
    EXPECT_EQ(w[0], u'A');

    char b[8];
    auto fillb = [&] { std::fill(std::begin(b), std::end(b), '*'); };
    fillb();
    EXPECT_EQ(UcsToA7sCheck(b,
                            u"ab\xE4"
                            u"c"),
              1);
    EXPECT_EQ(std::string(b, 4), std::string("ab\0*", 4));
    fillb();
    EXPECT_EQ(UcsToA7sCheck(b, u"abc"), 0);
    EXPECT_EQ(std::string(b, 5), std::string("abc\0*", 5));
    // The last unit each check lets pass.
    fillb();
    EXPECT_EQ(UcsToA7sCheck(b, u"a\x7F"), 0);
    EXPECT_EQ(std::string(b, 3), std::string("a\x7F\0", 3));
    EXPECT_EQ(UcnToA7nCheck(b, u"\x7F", 1), 0);
    EXPECT_EQ(UcsToE8sCheck(b, u"a\xFF"), 0);
    EXPECT_EQ(std::string(b, 3), std::string("\x81\xDF\0", 3));
    EXPECT_EQ(UcnToE8nCheck(b, u"\xFF", 1), 0);
    EXPECT_EQ(b[0], '\xDF');
    fillb();
    EXPECT_EQ(UcnToA7nCheck(b,
                            u"ab\xE4"
                            u"c",
                            4),
              1);
    EXPECT_EQ(std::string(b, 4), "ab**");
    fillb();
    UcsToA7sSubst(b, u"a\xE4", u'?');
    EXPECT_EQ(std::string(b, 3), std::string("a?\0", 3));
    UcsToA7sSubst(b, u"a\xE4", 0xE9);
    EXPECT_EQ(std::string(b, 3), std::string("a#\0", 3));
    fillb();
    UcnToA7nSubst(b, u"\x100x", 2, u'_');
    EXPECT_EQ(std::string(b, 3), "_x*");
    fillb();
    UcsToB7s(b, u"\x7F\x80");
    EXPECT_EQ(std::string(b, 3), std::string("\x7F#\0", 3));
    fillb();
    UcnToB7n(b, u"q\x80", 2);
    EXPECT_EQ(std::string(b, 3), "q#*");
    fillb();
    EXPECT_EQ(UcsToE8sCheck(b, u"A\xE4"), 0);
    EXPECT_EQ(std::string(b, 3), std::string("\xC1\x43\0", 3));
    fillb();
    EXPECT_EQ(UcsToE8sCheck(b,
                            u"A\x100"
                            u"B"),
              1);
    EXPECT_EQ(std::string(b, 3), std::string("\xC1\0*", 3));
    fillb();
    EXPECT_EQ(UcnToE8nCheck(b, u"A\x100", 2), 1);
    EXPECT_EQ(std::string(b, 2), "\xC1*");
    fillb();
    UcsToE8sSubst(b, u"A\x20AC", u'a');
    EXPECT_EQ(std::string(b, 3), std::string("\xC1\x81\0", 3));
    UcsToE8sSubst(b, u"A\x20AC", 0x20AC);
    EXPECT_EQ(std::string(b, 3), std::string("\xC1\x7B\0", 3));
    fillb();
    UcnToE8nSubst(b, u"\x20AC", 1, u'[');
    EXPECT_EQ(std::string(b, 2), "\x4A*");
    fillb();
    UcnToE8n(b, u"a\x20AC", 2);
    EXPECT_EQ(std::string(b, 3), "\x81\x7B*");
    fillb();
    UcnToE8n(b, u"a", 0);
    UcnToA7n(b, u"a", -1);
    UcnToA7nSubst(b, u"a", 0, u'x');
    EXPECT_EQ(UcnToA7nCheck(b, u"a", 0), 0);
    EXPECT_EQ(std::string(b, 1), "*");
}

TEST(Strings, InPlaceAndRoundTrips) {
    char hello[] = "Hello\x80";
    A7nToE8nInPlace(hello, 6);
    EXPECT_EQ(std::string(hello, 6), "\xC8\x85\x93\x93\x96\x7B");
    E8nToA7nInPlace(hello, 6);
    EXPECT_EQ(std::string(hello, 6), "Hello#");
    A7nToE8nInPlace(hello, 0);
    EXPECT_EQ(std::string(hello, 6), "Hello#");
    // Every 7-bit character that is not blanked survives the round trip.
    for (int c = 1; c < 128; ++c) {
        char b = static_cast<char>(c);
        A7nToE8nInPlace(&b, 1);
        E8nToA7nInPlace(&b, 1);
        if (rscpuc2_U2E[c] != 0x40 || c == 0x20) {
            EXPECT_EQ(b, c) << c;
        }
    }
}

TEST(Ring, VolaFormsLandInTheRingAndStayValid) {
    std::thread([] {
        VUN_UTF16* w = A7sToUcsVola("abc");
        EXPECT_TRUE(U16(w) == u"abc");
        char* n = UcsToA7sVola(u"x\xE4y");
        EXPECT_EQ(std::string(n), "x#y");
        char* b7 = UcsToB7sVola(u"q");
        EXPECT_EQ(std::string(b7), "q");
        VUN_UTF16* r = A7nToUcnVola("hij", 2);
        EXPECT_TRUE(U16(r, 2) == u"hi");
        VUN_UTF16* b = B7sToUcsVola("z");
        EXPECT_TRUE(U16(b) == u"z");
        char* an = UcnToA7nVola(u"\x100k", 2);
        EXPECT_EQ(std::string(an, 2), "#k");
        // The earlier results hold until the ring comes round again.
        for (int i = 0; i < 33; ++i) A7sToUcsVola("filler");
        EXPECT_TRUE(U16(w) == u"abc");
        EXPECT_EQ(std::string(n), "x#y");
        UcsToA7s_ErrReset();
        UcsToA7sVola(u"\xE4");
        EXPECT_EQ(UcsToA7s_ErrCnt(), 0);
    }).join();
}

// A text of `units` elements 'a' and a terminator in address space only: one
// 2 MiB file mapped over and over, so that a text of gigabytes costs 2 MiB.
// The last two chunks are private copies, where setEnd moves the terminator.
template <class E>
E* hugeText(size_t units) {
    const size_t chunk = 2u << 20;
    const size_t total = ((units + 2) * sizeof(E) + chunk - 1) / chunk * chunk + chunk;
    const int fd = memfd_create("vun_text", 0);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(chunk)) != 0) _exit(30);
    void* fill = mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fill == MAP_FAILED) _exit(31);
    std::fill_n(static_cast<E*>(fill), chunk / sizeof(E), static_cast<E>('a'));
    munmap(fill, chunk);
    char* base = static_cast<char*>(mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED) _exit(32);
    for (size_t off = 0; off < total; off += chunk) {
        const bool last = off + 2 * chunk >= total;
        void* at = mmap(base + off, chunk, last ? PROT_READ | PROT_WRITE : PROT_READ,
                        (last ? MAP_PRIVATE : MAP_SHARED) | MAP_FIXED, fd, 0);
        if (at == MAP_FAILED) _exit(33);
    }
    close(fd);
    E* text = reinterpret_cast<E*>(base);
    text[units] = 0;
    return text;
}

// The ring slots fn takes: the ring stands on the slot of `first` before the
// call, and is put back there afterwards.
template <class Fn>
int slotsTaken(void* first, Fn fn) {
    fn();
    int requests = 1;
    while (rscpuc_next_buff(8) != first)
        if (++requests > 40) _exit(34);
    for (int i = 1; i < 40; ++i) rscpuc_next_buff(1);
    return requests == 1 ? 0 : 41 - requests;
}

// Runs in a process whose address space is cut to what it uses plus 4 MiB,
// so that ring buffers of a few MiB cannot be had; exits with 0 when all
// holds. With `stringLimits`, also the string forms at the largest size an
// int holds and one past it (texts of 1 and 4 GiB, some seconds of reading).
[[noreturn, maybe_unused]] void volaWithoutRingBuffer(bool stringLimits) {
    const size_t big = 8u << 20;
    const std::string bytes(big, 'a');
    const U16 units(big, u'a');
    const size_t a7Limit = INT_MAX / 2 - 1;  // (length + 1) * 2 bytes
    char* a7Text = stringLimits ? hugeText<char>(a7Limit) : nullptr;
    const size_t u16Limit = INT_MAX - 1;  // length + 1 bytes
    VUN_UTF16* u16Text = stringLimits ? hugeText<VUN_UTF16>(u16Limit) : nullptr;
    void* first = rscpuc_next_buff(64);
    for (int i = 1; i < 40; ++i) rscpuc_next_buff(1);
    unsigned long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm || std::fscanf(statm, "%lu", &pages) != 1) _exit(10);
    std::fclose(statm);
    const rlim_t cap = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (4u << 20);
    const rlimit lim{cap, cap};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(11);
    // A size that just fits in an int takes a slot and asks for it (here in
    // vain); one more is refused before the ring is asked.
    const void* got = &got;
    if (slotsTaken(first, [&] { got = A7nToUcnVola("abc", INT_MAX / 2); }) != 1 || got) _exit(12);
    if (slotsTaken(first, [&] { got = A7nToUcnVola("abc", INT_MAX / 2 + 1); }) != 0 || got) _exit(13);
    if (slotsTaken(first, [&] { got = A7nToUcnVola("abc", INT_MAX); }) != 0 || got) _exit(14);
    const VUN_UTF16* w = nullptr;
    const char* n = nullptr;
    if (stringLimits) {
        if (slotsTaken(first, [&] { w = A7sToUcsVola(a7Text); }) != 1 || !w || w[0] != 0) _exit(15);
        a7Text[a7Limit] = 'a';
        a7Text[a7Limit + 1] = 0;
        if (slotsTaken(first, [&] { w = A7sToUcsVola(a7Text); }) != 0 || !w || w[0] != 0) _exit(16);
        if (slotsTaken(first, [&] { n = UcsToA7sVola(u16Text); }) != 1 || !n || n[0] != 0) _exit(17);
        u16Text[u16Limit] = u'a';
        u16Text[u16Limit + 1] = 0;
        if (slotsTaken(first, [&] { n = UcsToA7sVola(u16Text); }) != 0 || !n || n[0] != 0) _exit(18);
    }
    // The string forms give an empty string, the run forms null.
    w = A7sToUcsVola(bytes.c_str());
    if (w == nullptr || w[0] != 0) _exit(19);
    w = B7sToUcsVola(bytes.c_str());
    if (w == nullptr || w[0] != 0) _exit(19);
    n = UcsToA7sVola(units.c_str());
    if (n == nullptr || n[0] != 0) _exit(20);
    n = UcsToB7sVola(units.c_str());
    if (n == nullptr || n[0] != 0) _exit(20);
    if (A7nToUcnVola(bytes.data(), static_cast<int>(big)) != nullptr) _exit(21);
    if (UcnToA7nVola(units.data(), static_cast<int>(big)) != nullptr) _exit(22);
    // Small results still come.
    w = A7sToUcsVola("ok");
    if (w == nullptr || U16(w) != u"ok") _exit(23);
    _exit(0);
}

// In a fresh process: one that ran other tests may hold freed heap enough
// for the requests.
TEST(Ring, VolaFormsWithoutARingBuffer) {
#if defined(VUN_ADDRESS_SANITIZER)
    GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer's shadow memory";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(volaWithoutRingBuffer(false), testing::ExitedWithCode(0), "");
#endif
}

TEST(Ring, VolaStringSizesAtTheIntLimit) {
#if defined(VUN_ADDRESS_SANITIZER)
    GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer's shadow memory";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(volaWithoutRingBuffer(true), testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
