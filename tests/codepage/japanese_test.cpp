// The Japanese arithmetic: pair functions over all of JIS X 0208 against ICU
// and glibc iconv, the string converters' escapes, printer forms and room
// checks, and the two length functions.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codepage/cptest_icu.h"
#include "codepage/japanese.h"

namespace {

using Bytes = std::vector<uint8_t>;
using StrFn = int (*)(unsigned char*, int*, const unsigned char*, int*);

struct JapaneseResult {
    int rc;
    Bytes out;
    int inLen;
};

// Runs f with `room` bytes of output inside a guarded buffer: a write past
// the room fails the test.
JapaneseResult run(StrFn f, const Bytes& in, int room) {
    std::vector<unsigned char> buf(static_cast<size_t>(room) + 16, 0xEE);
    int outLen = room, inLen = static_cast<int>(in.size());
    // A copy of exactly the input's size, so ASan sees any read past it.
    std::vector<unsigned char> src(in.begin(), in.end());
    const int rc = f(buf.data(), &outLen, src.data(), &inLen);
    for (size_t k = static_cast<size_t>(room); k < buf.size(); ++k)
        EXPECT_EQ(buf[k], 0xEE) << "write past the room at " << k;
    JapaneseResult r{rc, {}, inLen};
    if (rc == 0) r.out.assign(buf.begin(), buf.begin() + outLen);
    return r;
}

Bytes hex(const char* s) {
    Bytes b;
    for (; *s; ++s) {
        if (*s == ' ') continue;
        b.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
        ++s;
    }
    return b;
}

std::string show(const Bytes& b) {
    std::string s;
    char t[4];
    for (uint8_t c : b) snprintf(t, sizeof t, "%02X ", c), s += t;
    return s;
}

using PairFn = void (*)(unsigned char*, unsigned char*);
Bytes pair(PairFn f, int a, int b) {
    unsigned char x = static_cast<unsigned char>(a), y = static_cast<unsigned char>(b);
    f(&x, &y);
    return {x, y};
}

TEST(JapanesePairs, Goldens) {
    struct Case {
        PairFn f;
        const char* name;
        int a, b;
        const char* want;
    } cases[] = {
        {nls_sjis_jis, "sjis_jis", 0x88, 0x9F, "30 21"},
        {nls_jis_sjis, "jis_sjis", 0x30, 0x21, "88 9F"},
        {nls_jis_sjis, "jis_sjis", 0x21, 0x21, "81 40"},
        {nls_sjisl1_jis, "sjisl1_jis", 0xE0, 0x40, "DF 21"},
        {nls_sjis_jis, "sjis_jis", 0xE0, 0x40, "5F 21"},
        {nls_jis_sjisl1, "jis_sjisl1", 0x5F, 0x21, "A0 40"},
        {nls_jis_sjis, "jis_sjis", 0x5F, 0x21, "E0 40"},
        {nls_sjis_euc, "sjis_euc", 0x88, 0x9F, "B0 A1"},
        {nls_sjisl1_euc, "sjisl1_euc", 0x88, 0x9F, "B0 A1"},
        {nls_euc_sjis, "euc_sjis", 0xB0, 0xA1, "88 9F"},
        {nls_euc_sjisl1, "euc_sjisl1", 0xB0, 0xA1, "88 9F"},
        {nls_jis_euc, "jis_euc", 0x30, 0x21, "B0 A1"},
        {nls_euc_jis, "euc_jis", 0xB0, 0xA1, "30 21"},
        // Outside every range: arithmetic modulo 256, never a failure.
        {nls_sjis_jis, "sjis_jis", 0xFF, 0xFF, "9E 81"},
        {nls_jis_sjis, "jis_sjis", 0x00, 0x00, "70 7E"},
        {nls_jis_sjis, "jis_sjis", 0xFF, 0xFF, "30 1F"},
        {nls_euc_jis, "euc_jis", 0x00, 0x7F, "80 FF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(pair(c.f, c.a, c.b)), show(hex(c.want)))
            << c.name << " " << std::hex << c.a << " " << c.b;
}

// One iconv conversion of a whole buffer; false when iconv refuses it.
// One iconv converter, opened once: opening one per character made the
// whole-repertoire check slow enough to time out on a loaded machine.
class ReusedIconv {
public:
    ReusedIconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~ReusedIconv() {
        if (ok()) iconv_close(cd_);
    }
    ReusedIconv(const ReusedIconv&) = delete;
    ReusedIconv& operator=(const ReusedIconv&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    // The whole input converted from the initial shift state, with the closing shift.
    bool all(const Bytes& in, Bytes& out) {
        if (!ok()) return false;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::vector<char> src(in.begin(), in.end()), dst(in.size() * 4 + 16);
        char* ip = src.data();
        char* op = dst.data();
        size_t il = src.size(), ol = dst.size();
        bool done = iconv(cd_, &ip, &il, &op, &ol) != static_cast<size_t>(-1) &&
                    iconv(cd_, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
        out.assign(dst.data(), op);
        return done;
    }

private:
    iconv_t cd_;
};

bool iconvAll(const char* to, const char* from, const Bytes& in, Bytes& out) {
    return ReusedIconv(to, from).all(in, out);
}

// Every JIS X 0208 character: the EUC-JP pairs in the standard's rows (1-8,
// 16-84) that ICU's EUC-JP decodes to a character its ISO-2022-JP writes
// after ESC $ B. That leaves out the vendor rows (13, 89-92) and the user
// rows of ICU's tables. Python's euc_jp decodes 6,879 pairs from A1A1 to
// FEFE (the Python check counts them); ICU must agree.
struct Jis0208 {
    Bytes euc;
    uint32_t cp;
    Bytes iso;  // ESC $ B row cell ESC ( B
};
std::vector<Jis0208> jis0208FromIcu() {
    cptest::Icu euc("EUC-JP"), jis("ISO-2022-JP");
    std::vector<Jis0208> all;
    for (int a = 0xA1; a <= 0xF4; ++a)
        for (int b = 0xA1; b <= 0xFE; ++b) {
            if (a >= 0xA9 && a <= 0xAF) continue;
            uint32_t cp;
            Bytes j;
            const Bytes p{static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
            if (euc.decode(p, cp) && jis.encode(cp, j) && j.size() == 8 && j[1] == 0x24)
                all.push_back({p, cp, j});
        }
    return all;
}

TEST(JapanesePairs, EveryJisX0208CharacterAgainstIcu) {
    const auto all = jis0208FromIcu();
    ASSERT_EQ(all.size(), 6879u);
    cptest::Icu sjis("ibm-943_P15A-2003");
    int sjisCompared = 0;
    for (const auto& [euc, cp, j] : all) {
        SCOPED_TRACE(show(euc));
        EXPECT_EQ(show(pair(nls_euc_jis, euc[0], euc[1])), show({j[3], j[4]}));
        EXPECT_EQ(show(pair(nls_jis_euc, j[3], j[4])), show(euc));
        // Shift_JIS where ICU's IBM table names the same character.
        Bytes s;
        uint32_t back;
        if (!sjis.encode(cp, s) || s.size() != 2 || !sjis.decode(s, back) || back != cp) continue;
        ++sjisCompared;
        EXPECT_EQ(show(pair(nls_euc_sjis, euc[0], euc[1])), show(s));
        EXPECT_EQ(show(pair(nls_sjis_euc, s[0], s[1])), show(euc));
        EXPECT_EQ(show(pair(nls_sjis_jis, s[0], s[1])), show({j[3], j[4]}));
        EXPECT_EQ(show(pair(nls_jis_sjis, j[3], j[4])), show(s));
        // Level 1: the leads 0x81-0x9F, where both forms agree.
        if (s[0] <= 0x9F) {
            EXPECT_EQ(show(pair(nls_sjisl1_jis, s[0], s[1])), show({j[3], j[4]}));
            EXPECT_EQ(show(pair(nls_jis_sjisl1, j[3], j[4])), show(s));
            EXPECT_EQ(show(pair(nls_euc_sjisl1, euc[0], euc[1])), show(s));
            EXPECT_EQ(show(pair(nls_sjisl1_euc, s[0], s[1])), show(euc));
        }
    }
    EXPECT_GT(sjisCompared, 6800);
}

TEST(JapanesePairs, EveryJisX0208CharacterAgainstIconv) {
    int compared = 0;
    ReusedIconv toSjis("SHIFT_JIS", "EUC-JP"), toJis("ISO-2022-JP", "EUC-JP");
    for (const auto& [euc, cp, iso] : jis0208FromIcu()) {
        SCOPED_TRACE(show(euc));
        Bytes s, j;
        ASSERT_TRUE(toSjis.all(euc, s));
        ASSERT_TRUE(toJis.all(euc, j));
        ASSERT_EQ(show(j).substr(0, 9), "1B 24 42 ");
        EXPECT_EQ(show(pair(nls_euc_sjis, euc[0], euc[1])), show(s));
        EXPECT_EQ(show(pair(nls_sjis_euc, s[0], s[1])), show(euc));
        EXPECT_EQ(show(pair(nls_sjis_jis, s[0], s[1])), show({j[3], j[4]}));
        EXPECT_EQ(show(pair(nls_jis_sjis, j[3], j[4])), show(s));
        ++compared;
    }
    EXPECT_EQ(compared, 6879);
}

struct StrCase {
    StrFn f;
    const char* name;
    const char* in;
    int room;
    int rc;
    const char* out;  // on rc 0
};

// Goldens written from the rules, not produced by the code; the printer
// forms have no outside decoder.
TEST(JapaneseStrings, Goldens) {
    const StrCase cases[] = {
        {nls_str_sjis_jis, "sjis_jis", "88 9F", 8, 0, "1B 24 42 30 21 1B 28 4A"},
        {nls_str_sjis_jis, "sjis_jis", "88 9F", 7, 32, ""},
        {nls_str_sjis_jis, "sjis_jis", "41", 4, 0, "1B 28 4A 41"},
        {nls_str_sjis_jis, "sjis_jis", "41 88 9F 0A B1 88", 30, 0,
         "1B 28 4A 41 1B 24 42 30 21 1B 28 4A 0A B1 88"},
        {nls_str_sjis_jis, "sjis_jis", "", 0, 32, ""},
        {nls_str_sjis_jis, "sjis_jis", "", 1, 0, ""},
        {nls_str_sjis_escp, "sjis_escp", "41", 1, 0, "41"},
        {nls_str_sjis_escp, "sjis_escp", "41 88 9F 88 9F 42", 30, 0, "41 1C 26 30 21 30 21 1C 2E 42"},
        {nls_str_sjis_escp, "sjis_escp", "88 9F", 6, 0, "1C 26 30 21 1C 2E"},
        {nls_str_sjis_escp, "sjis_escp", "88 9F", 5, 32, ""},
        {nls_str_sjisl1_escp, "sjisl1_escp", "E0 40 88 9F", 30, 0, "E0 40 1C 26 30 21 1C 2E"},
        {nls_str_sjis_escp_macro, "sjis_escp_macro", "88 9F 41", 30, 0,
         "1D 31 3B 31 73 6D 4D 30 21 1D 30 3B 31 73 6D 4D 41"},
        {nls_str_sjisl1_escp_macro, "sjisl1_escp_macro", "88 9F", 16, 0,
         "1D 31 3B 31 73 6D 4D 30 21 1D 30 3B 31 73 6D 4D"},
        {nls_str_sjisl1_escp_macro, "sjisl1_escp_macro", "88 9F", 15, 32, ""},
        {nls_str_sjis_NEC, "sjis_NEC", "41 88 9F", 4, 0, "00 41 30 21"},
        {nls_str_sjis_NEC, "sjis_NEC", "41 88 9F", 3, 32, ""},
        // Any lead from 0x80 that is no katakana, whatever follows; a lead
        // at the very end is a single byte.
        {nls_str_sjis_NEC, "sjis_NEC", "B1 F0 20 80", 30, 0, "00 B1 7F 01 00 80"},
        {nls_str_sjis_NEC, "sjis_NEC", "7F 41 80 41", 30, 0, "00 7F 00 41 1F 22"},
        {nls_str_sjis_NEC, "sjis_NEC", "", 0, 32, ""},
        {nls_str_sjisl1_NEC, "sjisl1_NEC", "E0 40 88 9F", 30, 0, "00 E0 00 40 30 21"},
        // A level-1 lead needs a trail of its own.
        {nls_str_sjisl1_NEC, "sjisl1_NEC", "88 20", 30, 0, "00 88 00 20"},
        {nls_str_euc_jis, "euc_jis", "8E B1", 4, 0, "1B 28 4A B1"},
        {nls_str_euc_jis, "euc_jis", "8E B1 41", 5, 0, "1B 28 4A B1 41"},
        {nls_str_euc_jis, "euc_jis", "B0 A1 B0 A1", 30, 0, "1B 24 42 30 21 30 21 1B 28 4A"},
        {nls_str_euc_jis, "euc_jis", "8F A1 A1", 30, 0, "1B 28 4A 8F 1B 24 42 21 21 1B 28 4A"},
        {nls_str_jis_euc, "jis_euc", "1B 24 42 30 21 1B 28 42 41", 3, 0, "B0 A1 41"},
        {nls_str_jis_euc, "jis_euc", "B1 1B 24", 30, 0, "8E B1 1B 24"},
        {nls_str_jis_euc, "jis_euc", "B1", 2, 0, "8E B1"},
        {nls_str_jis_sjis, "jis_sjis", "1B 24 42 30 21 0A 1B 28 4A 5C", 30, 0, "88 9F 0A 5C"},
        {nls_str_jis_sjis, "jis_sjis", "1B 24 42 30 21 30", 30, 0, "88 9F 30"},
        {nls_str_jis_sjis, "jis_sjis", "1B 24 42 30 21", 2, 0, "88 9F"},
        // In two-byte mode a pair begins from 0x20; a control is a byte of its own.
        {nls_str_jis_sjis, "jis_sjis", "1B 24 42 20 21 1F 41", 30, 0, "80 9F 1F 41"},
        {nls_str_jis_sjis, "jis_sjis", "1B 24 42", 0, 32, ""},
        {nls_str_jis_sjis, "jis_sjis", "41 1B 28 42", 1, 32, ""},
        {nls_str_jis_sjis, "jis_sjis", "1B 24 43 41", 30, 0, "1B 24 43 41"},
        {nls_str_jis_sjisl1, "jis_sjisl1", "1B 24 42 5F 21", 30, 0, "A0 40"},
        {nls_str_sjis_euc, "sjis_euc", "88 9F B1 41 F0 40", 30, 0, "B0 A1 8E B1 41 F0 40"},
        {nls_str_sjis_euc, "sjis_euc", "B1", 1, 32, ""},
        {nls_str_sjis_euc, "sjis_euc", "B1", 2, 0, "8E B1"},
        {nls_str_sjis_euc, "sjis_euc", "88 9F", 2, 0, "B0 A1"},
        {nls_str_sjis_euc, "sjis_euc", "", 0, 32, ""},
        // The bounds of leads, katakana and trails: what no pair takes is a byte.
        {nls_str_sjis_euc, "sjis_euc", "80 40 81 40 9F 40 A0 40 A1 DF 40 E0 40 EF 40 F0 40", 40, 0,
         "80 40 A1 A1 DD A1 A0 40 8E A1 8E DF 40 DF A1 FD A1 F0 40"},
        {nls_str_sjis_euc, "sjis_euc", "81 3F 81 40 81 7E 81 7F 81 80 81 FC 81 FD", 40, 0,
         "81 3F A1 A1 A1 DF 81 7F A1 E0 A2 FE 81 FD"},
        {nls_str_euc_sjis, "euc_sjis", "A0 A1 A1 A1 A0 FE FE 41", 30, 0, "A0 81 40 A1 A0 EF FC 41"},
        {nls_str_euc_sjis, "euc_sjis", "B0 A1", 2, 0, "88 9F"},
        {nls_str_o_sjisl1_euc, "o_sjisl1_euc", "9F FC", 4, 0, "DE FE"},
        {nls_str_o_sjisl1_euc, "o_sjisl1_euc", "80 40", 4, 2048, ""},
        {nls_str_o_sjisl1_euc, "o_sjisl1_euc", "A0 40", 4, 2048, ""},
        {nls_str_euc_sjis, "euc_sjis", "B0 A1 8E B1 8F A1 A1 41", 30, 0, "88 9F B1 8F 81 40 41"},
        {nls_str_euc_sjisl1, "euc_sjisl1", "8E B1 B0 A1", 30, 0, "23 88 9F"},
        {nls_str_o_sjisl1_euc, "o_sjisl1_euc", "88 9F 81 40", 4, 0, "B0 A1 A1 A1"},
        {nls_str_o_sjisl1_euc, "o_sjisl1_euc", "88 9F 41", 30, 2048, ""},
        // A full output with input left is 32 before the next byte is judged.
        {nls_str_o_sjisl1_euc, "o_sjisl1_euc", "88 9F 41", 2, 32, ""},
        {nls_str_o_sjisl1_euc, "o_sjisl1_euc", "88", 30, 2048, ""},
        {nls_str_o_sjisl1_euc, "o_sjisl1_euc", "88 20", 30, 2048, ""},
        {nls_str_o_sjisl1_euc, "o_sjisl1_euc", "", 0, 32, ""},
    };
    for (const auto& c : cases) {
        const JapaneseResult r = run(c.f, hex(c.in), c.room);
        EXPECT_EQ(r.rc, c.rc) << c.name << " [" << c.in << "] room " << c.room;
        if (c.rc == 0) {
            EXPECT_EQ(show(r.out), show(hex(c.out))) << c.name << " [" << c.in << "]";
        }
    }
}

// Each converter with every room from 0 up: 32 until the output fits, the
// same bytes from then on, never a write past the room.
TEST(JapaneseStrings, RoomChecksAtEverySize) {
    const Bytes mixed =
        hex("41 88 9F B1 1B 28 4A 0A 88 A0 E0 40 5C 7E 8E B1 B0 A1 1B 24 42 30 21 1B 28 42 88");
    struct Fn {
        StrFn f;
        const char* name;
    } fns[] = {
        {nls_str_sjis_euc, "sjis_euc"},       {nls_str_euc_sjis, "euc_sjis"},
        {nls_str_euc_sjisl1, "euc_sjisl1"},   {nls_str_jis_sjis, "jis_sjis"},
        {nls_str_jis_sjisl1, "jis_sjisl1"},   {nls_str_jis_euc, "jis_euc"},
        {nls_str_euc_jis, "euc_jis"},         {nls_str_sjis_jis, "sjis_jis"},
        {nls_str_sjisl1_jis, "sjisl1_jis"},   {nls_str_sjis_escp, "sjis_escp"},
        {nls_str_sjisl1_escp, "sjisl1_escp"}, {nls_str_sjis_escp_macro, "sjis_escp_macro"},
        {nls_str_sjis_NEC, "sjis_NEC"},       {nls_str_sjisl1_NEC, "sjisl1_NEC"},
    };
    for (const auto& fn : fns) {
        const JapaneseResult full = run(fn.f, mixed, 200);
        ASSERT_EQ(full.rc, 0) << fn.name;
        const int need = static_cast<int>(full.out.size());
        for (int room = 0; room <= need + 2; ++room) {
            const JapaneseResult r = run(fn.f, mixed, room);
            EXPECT_EQ(r.rc, room < need ? 32 : 0) << fn.name << " room " << room;
            if (r.rc == 0) {
                EXPECT_EQ(r.out, full.out) << fn.name;
            }
        }
    }
}

TEST(JapaneseStrings, SjisToEucInPlaceConvertsAtMost256Bytes) {
    std::vector<unsigned char> buf(600, 0xB1);  // half-width katakana grow to two bytes
    int outLen = 600, inLen = 300;
    ASSERT_EQ(nls_str_sjis_euc(buf.data(), &outLen, buf.data(), &inLen), 0);
    EXPECT_EQ(inLen, 256);
    EXPECT_EQ(outLen, 512);
    for (int k = 0; k < 512; k += 2) ASSERT_TRUE(buf[k] == 0x8E && buf[k + 1] == 0xB1) << k;
    // Buffers that only touch share nothing: all of the input converts.
    for (bool outputFirst : {true, false}) {
        std::vector<unsigned char> both(900, 0xB1);
        unsigned char* out = outputFirst ? both.data() : both.data() + 300;
        const unsigned char* in = outputFirst ? both.data() + 600 : both.data();
        outLen = 600;
        inLen = 300;
        ASSERT_EQ(nls_str_sjis_euc(out, &outLen, in, &inLen), 0) << outputFirst;
        EXPECT_EQ(inLen, 300) << outputFirst;
        EXPECT_EQ(outLen, 600) << outputFirst;
    }
}

TEST(JapaneseStrings, DispatchersCutToTheLeadingPairs) {
    const VUN_UTF16 jis[] = u"8200", escp[] = u"8210", page[] = u"8211", nec[] = u"8220";
    struct Case {
        bool level1;
        const VUN_UTF16* cp;
        const char* in;
        const char* out;
        int run;
    } cases[] = {
        {false, jis, "88 9F 41", "1B 24 42 30 21 1B 28 4A", 2},
        {false, escp, "88 9F 88 9F 41", "1C 26 30 21 30 21 1C 2E", 4},
        {false, page, "88 9F", "1D 31 3B 31 73 6D 4D 30 21 1D 30 3B 31 73 6D 4D", 2},
        {false, nec, "88 9F 41 42", "30 21", 2},
        // The scan takes leads up to 0xFF and trails up to 0xFF; the JIS
        // converter then sees F0 and FF as single bytes.
        {false, jis, "F0 FF 88 9F", "1B 28 4A F0 FF 1B 24 42 30 21 1B 28 4A", 4},
        {true, jis, "88 9F E0 40", "1B 24 42 30 21 1B 28 4A", 2},
        {true, nec, "E0 40", "", 0},
        {true, nec, "88 20", "", 0},
        // The scan's own bounds: leads from 0xE0 beside level 1, trails 0x40-0x7E and from 0x80.
        {false, nec, "DF 40", "", 0},
        {false, nec, "88 3F", "", 0},
        {false, nec, "88 40 88 7E 88 80 88 7F", "2F 21 2F 5F 2F 60", 6},
        {false, jis, "88", "", 0},
    };
    for (const auto& c : cases) {
        const Bytes in = hex(c.in);
        unsigned char out[64];
        int outLen = 64, inLen = static_cast<int>(in.size());
        const int rc = c.level1 ? nls_str_sjisl1_some_jis(out, &outLen, in.data(), &inLen, c.cp)
                                : nls_str_sjis_some_jis(out, &outLen, in.data(), &inLen, c.cp);
        EXPECT_EQ(rc, 0) << c.in;
        EXPECT_EQ(inLen, c.run) << c.in;
        EXPECT_EQ(show(Bytes(out, out + outLen)), show(hex(c.out))) << c.in;
    }
}

// JIS text split anywhere and carried across calls with the mode equals the
// text converted in one call.
TEST(JapaneseStrings, JisModeCarriedAcrossCalls) {
    const Bytes jis = hex("41 1B 24 42 30 21 24 22 1B 28 42 42 1B 24 42 21 21 1B 28 4A 5C");
    for (int target : {kNlsJisToSjis, kNlsJisToSjisl1, kNlsJisToEuc}) {
        unsigned char whole[64];
        int wl = 64, il = static_cast<int>(jis.size()), two = 0;
        ASSERT_EQ(nls_str_jis_any(target, whole, &wl, jis.data(), &il, &two), 0);
        EXPECT_EQ(two, 0);
        // Splits between characters: after an escape or a pair.
        for (int cut : {1, 4, 6, 8, 11, 12, 15, 17}) {
            unsigned char out[64];
            int l1 = 64, n1 = cut, mode = 0;
            ASSERT_EQ(nls_str_jis_any(target, out, &l1, jis.data(), &n1, &mode), 0);
            int l2 = 64 - l1, n2 = static_cast<int>(jis.size()) - cut;
            ASSERT_EQ(nls_str_jis_any(target, out + l1, &l2, jis.data() + cut, &n2, &mode), 0);
            EXPECT_EQ(show(Bytes(out, out + l1 + l2)), show(Bytes(whole, whole + wl)))
                << target << " " << cut;
        }
    }
}

// The JIS output of mixed text, decoded by iconv's ISO-2022-JP, equals the
// input decoded by iconv. In the ESC ( J mode the converters write, 0x5C and
// 0x7E are JIS-Roman yen and overline; glibc's SHIFT_JIS reads them so too,
// so the Shift_JIS text may hold them and the EUC-JP text may not.
TEST(JapaneseStrings, JisOutputDecodesAsTheInputWithIconv) {
    struct Case {
        StrFn f;
        const char* from;
        const char* in;
    } cases[] = {
        {nls_str_sjis_jis, "SHIFT_JIS", "41 5C 7E 0A 88 9F 82 A0 83 41 09 20 93 FA 96 7B 8C EA 5C 81 40 7A"},
        {nls_str_sjisl1_jis, "SHIFT_JIS", "41 0A 88 9F 82 A0 83 41 09 20 93 FA 96 7B 8C EA 81 40 7E"},
        {nls_str_euc_jis, "EUC-JP", "41 0A B0 A1 A4 A2 A5 A2 09 20 C6 FC CB DC B8 EC A1 A1 7A"},
    };
    for (const auto& c : cases) {
        const Bytes in = hex(c.in);
        const JapaneseResult r = run(c.f, in, 200);
        ASSERT_EQ(r.rc, 0);
        Bytes fromJis, fromIn;
        ASSERT_TRUE(iconvAll("UTF-8", "ISO-2022-JP", r.out, fromJis)) << show(r.out);
        ASSERT_TRUE(iconvAll("UTF-8", c.from, in, fromIn));
        EXPECT_EQ(std::string(fromJis.begin(), fromJis.end()), std::string(fromIn.begin(), fromIn.end()))
            << c.in;
    }
}

// The run of JIS input the arithmetic converts: an escape or pair cut by the
// end waits, an item outside JIS ends it.
TEST(JapaneseLengths, JisSpan) {
    struct Case {
        const char* in;
        int twoByte, want, stop;
    } cases[] = {
        {"41 1B", 0, 1, kNlsJisCut},
        {"41 1B 24", 0, 1, kNlsJisCut},
        {"41 1B 28", 0, 1, kNlsJisCut},
        {"41 1B 24 42", 0, 4, kNlsJisEnd},
        {"1B 24 42 30", 0, 3, kNlsJisCut},
        {"1B 24 42 30 21", 0, 5, kNlsJisEnd},
        {"30", 1, 0, kNlsJisCut},
        {"30 21 30", 1, 2, kNlsJisCut},
        {"41 1B 41", 0, 3, kNlsJisEnd},
        {"1B 24 43", 0, 3, kNlsJisEnd},
        {"0A 1B", 1, 1, kNlsJisCut},
        {"", 0, 0, kNlsJisEnd},
        {"41 B1 0A", 0, 3, kNlsJisEnd},
        {"41 80 41", 0, 1, kNlsJisInvalid},
        {"41 E0", 0, 1, kNlsJisInvalid},
        {"30 21 30 7F", 1, 2, kNlsJisInvalid},
        {"30 21 20 21", 1, 2, kNlsJisInvalid},
        {"30 21 0A 30 21", 1, 5, kNlsJisEnd},
        // Both ways back to one byte, and the bounds of a pair and a byte.
        {"1B 24 42 30 21 1B 28 4A 41", 0, 9, kNlsJisEnd},
        {"1B 24 42 30 21 1B 28 42 41", 0, 9, kNlsJisEnd},
        {"30 21 1F 30 21", 1, 5, kNlsJisEnd},
        {"21 21 7E 7E", 1, 4, kNlsJisEnd},
        {"7F 21", 1, 0, kNlsJisInvalid},
        {"21 20", 1, 0, kNlsJisInvalid},
        {"7F", 0, 1, kNlsJisEnd},
    };
    for (const auto& c : cases) {
        const Bytes b = hex(c.in);
        std::vector<unsigned char> exact(b.begin(), b.end());
        int stop = -1;
        EXPECT_EQ(nls_jis_span(exact.data(), static_cast<int>(exact.size()), c.twoByte, &stop), c.want)
            << c.in;
        EXPECT_EQ(stop, c.stop) << c.in;
    }
}

TEST(JapaneseLengths, EucAndJis) {
    struct Case {
        int (*f)(const unsigned char*, int);
        const char* name;
        const char* bytes;
        int length;
        int want;
    } cases[] = {
        {nls_euc_lg, "euc", "B0 A1", 2, 2},
        {nls_euc_lg, "euc", "B0", 1, 0},
        {nls_euc_lg, "euc", "8F A1 A1", 3, 1},
        {nls_euc_lg, "euc", "8E B1", 2, 2},
        {nls_euc_lg, "euc", "B0 41", 2, 1},
        {nls_euc_lg, "euc", "B0 FF", 2, 1},
        {nls_euc_lg, "euc", "41", 1, 1},
        {nls_euc_lg, "euc", "41", 0, 0},
        {nls_euc_lg, "euc", "41", -3, 0},
        {nls_jis_lg, "jis", "1B 24 42 30 21 1B 28 4A 41", 9, 8},
        {nls_jis_lg, "jis", "41", 1, 1},
        {nls_jis_lg, "jis", "0A 41", 2, 0},
        {nls_jis_lg, "jis", "1B 28 4A", 3, 3},
        {nls_jis_lg, "jis", "1B 28 42", 3, 0},
        {nls_jis_lg, "jis", "1B 24", 2, 0},
        {nls_jis_lg, "jis", "00 28 4A", 3, 3},
        // Re-designation inside the run keeps two-byte mode.
        {nls_jis_lg, "jis", "1B 24 42 30 21 1B 24 42 30 21 1B 28 4A", 13, 13},
        // ESC ( B does not end the run; a cut pair or escape reaches past.
        {nls_jis_lg, "jis", "1B 24 42 1B 28 42 30 21 1B 28 4A", 11, 11},
        {nls_jis_lg, "jis", "1B 24 42 30", 4, 5},
        {nls_jis_lg, "jis", "1B 24 42 30 21 1B", 6, 7},
        {nls_jis_lg, "jis", "1B 24 42 30 21 1B 28", 7, 8},
        {nls_jis_lg, "jis", "1B 24 42", 3, 3},
        {nls_jis_lg, "jis", "41", 0, 0},
        // The control bound, first and inside a run; a re-designation before
        // the run goes on.
        {nls_jis_lg, "jis", "20", 1, 1},
        {nls_jis_lg, "jis", "1F 28 4A", 3, 3},
        {nls_jis_lg, "jis", "1B 24 42 1F 28 4A", 6, 6},
        {nls_jis_lg, "jis", "1B 24 42 20 28 4A 41", 7, 7},
        {nls_jis_lg, "jis", "1B 24 42 30 21 1B 24 42 30 21 41", 11, 12},
    };
    for (const auto& c : cases) {
        const Bytes b = hex(c.bytes);
        std::vector<unsigned char> exact(b.begin(), b.begin() + (c.length > 0 ? c.length : 0));
        EXPECT_EQ(c.f(exact.data(), c.length), c.want) << c.name << " [" << c.bytes << "] " << c.length;
    }
}

}  // namespace
