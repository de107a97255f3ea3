// ICU as a direct oracle of the conversion methods, for the pages ICU has:
// where a run stops (STOP callbacks against miss mode 0), what it writes
// with substitution ('#' in the page's own bytes through ucnv_setSubstChars
// against miss mode 1), and how many bytes each character and each
// malformed sequence takes (ucnv_getNextUChar, character by character).
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codepage/conv.h"
#include "codepage/cptest_icu.h"
#include "codepage/cptest_run.h"

namespace {

using cptest::activated;
using cptest::Bytes;
using cptest::hexOf;
using cptest::Icu;

class ConvIcuOracle : public cptest::StartedCacheTest {};

struct IcuPage {
    const char* page;
    const char* icu;
    int longest;  // bytes of the longest character
    // Characters that ICU's edition of the page maps elsewhere: left out.
    std::vector<uint32_t> otherEdition = {};
};

const std::vector<IcuPage>& icuPages() {
    static const std::vector<IcuPage> pages = {
        {"1100", "ISO-8859-1", 1},
        {"1160", "ibm-5348_P100-1997", 1},
        {"1504", "ibm-5347_P100-1998", 1},
        {"1401", "ibm-912_P100-1995", 1},
        {"0120", "ibm-500_P100-1995", 1},
        {"0100", "ibm-273_P100-1995", 1},
        {"1103", "ibm-850_P100-1995", 1},
        {"1503", "ibm-866_P100-1995", 1},
        {"8000", "ibm-943_P15A-2003", 2},
        {"8008", "ibm-943_P15A-2003", 2},
        {"8400", "windows-936-2000", 2},
        {"8500", "windows-949-2000", 2},
        {"8300", "windows-950-2000", 2},
        {"8401", "gb18030", 4, {0x1E3F, 0xE7C7}}};  // first edition: A8BC is U+E7C7
    return pages;
}

// ICU's callbacks that substitute (cptest::Icu sets those that stop).
void icuSubstitutes(UConverter* cnv) {
    UErrorCode e = U_ZERO_ERROR;
    ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &e);
    ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &e);
}

bool controlPoint(uint32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }
// The data set gives noncharacters no bytes; ICU's GB 18030 reads them.
bool nonCharacter(uint32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

// One run of ours over in[at, end) into a reused buffer; no copies of the
// rest, so a walk from stop to stop stays linear.
struct Ran {
    int rc;
    size_t consumed;
    Bytes out;
};
Ran oursAt(duviCObj_t& o, const Bytes& in, size_t at, size_t end, std::vector<uint8_t>& room) {
    const unsigned char* ip = in.data() + at;
    unsigned char* op = room.data();
    const int rc = duviCConvert(&o, &op, room.data() + room.size(), &ip, in.data() + end);
    return {rc, static_cast<size_t>(ip - (in.data() + at)), Bytes(room.data(), op)};
}

Bytes utf16le(const UChar* u, size_t n) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) b.insert(b.end(), {uint8_t(u[i]), uint8_t(u[i] >> 8)});
    return b;
}

// ICU's run from at with the callbacks set: what it wrote, how far its
// source got, and the bytes or units of the sequence it refused.
struct IcuRan {
    UErrorCode code;
    size_t consumed;
    size_t refused;
    Bytes out;
};

IcuRan icuToU(UConverter* c, const Bytes& in, size_t at, std::vector<UChar>& room) {
    ucnv_resetToUnicode(c);
    const char* s = reinterpret_cast<const char*>(in.data() + at);
    UChar* t = room.data();
    UErrorCode e = U_ZERO_ERROR;
    ucnv_toUnicode(c, &t, room.data() + room.size(), &s, reinterpret_cast<const char*>(in.data() + in.size()),
                   nullptr, true, &e);
    IcuRan r{e, static_cast<size_t>(s - reinterpret_cast<const char*>(in.data() + at)), 0,
             utf16le(room.data(), static_cast<size_t>(t - room.data()))};
    if (U_FAILURE(e)) {
        char bad[32];
        int8_t n = sizeof bad;
        UErrorCode e2 = U_ZERO_ERROR;
        ucnv_getInvalidChars(c, bad, &n, &e2);
        r.refused = static_cast<size_t>(n);
    }
    return r;
}

IcuRan icuFromU(UConverter* c, const std::vector<UChar>& in, size_t at, std::vector<char>& room) {
    ucnv_resetFromUnicode(c);
    const UChar* s = in.data() + at;
    char* t = room.data();
    UErrorCode e = U_ZERO_ERROR;
    ucnv_fromUnicode(c, &t, room.data() + room.size(), &s, in.data() + in.size(), nullptr, true, &e);
    IcuRan r{e, static_cast<size_t>(s - (in.data() + at)), 0,
             Bytes(reinterpret_cast<uint8_t*>(room.data()), reinterpret_cast<uint8_t*>(t))};
    if (U_FAILURE(e)) {
        UChar bad[8];
        int8_t n = 8;
        UErrorCode e2 = U_ZERO_ERROR;
        ucnv_getInvalidUChars(c, bad, &n, &e2);
        r.refused = static_cast<size_t>(n);
    }
    return r;
}

// True when ICU reads the bytes, character by character, without a
// control or a private-use character (those are the control segments' and
// the user-defined maps' business, and triaged elsewhere).
bool plainForIcu(const IcuPage& p, UConverter* cnv, const Bytes& b) {
    ucnv_resetToUnicode(cnv);
    const char* s = reinterpret_cast<const char*>(b.data());
    const char* end = s + b.size();
    while (s < end) {
        UErrorCode e = U_ZERO_ERROR;
        const UChar32 c = ucnv_getNextUChar(cnv, &s, end, &e);
        if (U_FAILURE(e)) {
            ucnv_resetToUnicode(cnv);
            continue;
        }
        const auto u = static_cast<uint32_t>(c);
        if (controlPoint(u) || (u >= 0xE000 && u <= 0xF8FF) || u >= 0xF0000 || nonCharacter(u) ||
            std::ranges::count(p.otherEdition, u))
            return false;
    }
    return true;
}

// The page's bytes to decode: every byte, then for multi-byte pages every
// lead byte with every trail from 0x21, each pair followed by 'A' so that a
// refused pair resynchronises at once, for GB 18030 four-byte sequences
// across its ranges, some broken, and last a lead byte cut by the end. A
// piece ICU reads as a control or a private-use character is left out, and
// so is one that keep refuses.
Bytes decodeInput(const IcuPage& p, UConverter* cnv, const std::function<bool(const Bytes&)>& keep = {}) {
    Bytes in;
    auto add = [&](const Bytes& piece) {
        if (plainForIcu(p, cnv, piece) && (!keep || keep(piece)))
            in.insert(in.end(), piece.begin(), piece.end());
    };
    for (int b = 0; b < (p.longest == 1 ? 256 : 0x81); ++b) add({static_cast<uint8_t>(b)});
    if (p.longest == 1) return in;
    for (int lead = 0x81; lead <= 0xFF; ++lead)
        for (int trail = 0x21; trail <= 0xFF; ++trail) add({uint8_t(lead), uint8_t(trail), 'A'});
    if (p.longest == 4)
        for (int b1 : {0x81, 0x82, 0x84, 0x85, 0x8F, 0x90, 0xE3, 0xE4, 0xFE})
            for (int b2 = 0x30; b2 <= 0x39; ++b2)
                for (int b3 = 0x81; b3 <= 0xFE; b3 += 7)
                    for (int b4 : {0x30, 0x35, 0x39, 0x20, 0x81})
                        add({uint8_t(b1), uint8_t(b2), uint8_t(b3), uint8_t(b4), 'A'});
    in.push_back(0x81);
    return in;
}

// The bytes ours takes for one substitute at at: one '#' written, then the
// room is full; SIZE_MAX when the run writes anything else.
size_t ourSubstituteLength(duviCObj_t& subst, const Bytes& in, size_t at) {
    std::vector<uint8_t> room(2);
    const Ran r = oursAt(subst, in, at, in.size(), room);
    return r.out == Bytes{'#', 0} ? r.consumed : SIZE_MAX;
}

// Each sequence ICU refuses in the bytes, as ucnv_getNextUChar measures it:
// where it starts, its length, and ICU's reason.
struct Refusal {
    size_t at, length;
    UErrorCode reason;
};
std::vector<Refusal> icuRefusals(UConverter* cnv, const Bytes& in) {
    std::vector<Refusal> out;
    ucnv_resetToUnicode(cnv);
    const char* const begin = reinterpret_cast<const char*>(in.data());
    const char* const end = begin + in.size();
    for (const char* s = begin; s < end;) {
        const char* before = s;
        UErrorCode e = U_ZERO_ERROR;
        ucnv_getNextUChar(cnv, &s, end, &e);
        if (U_FAILURE(e)) {
            out.push_back({static_cast<size_t>(before - begin), static_cast<size_t>(s - before), e});
            ucnv_resetToUnicode(cnv);
        }
    }
    return out;
}

// Where ICU and ours take a different number of bytes for one refused
// sequence: "PAGE REASON ICU-LENGTH OUR-LENGTH", counted.
std::string lengthDifference(const char* page, const Refusal& r, size_t ours) {
    return std::string(page) + " " + u_errorName(r.reason) + " " + std::to_string(r.length) + " " +
           (ours == SIZE_MAX ? std::string("other") : std::to_string(ours));
}

// The first byte at which two outputs differ.
size_t firstDifference(const Bytes& a, const Bytes& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

// Up to 8 bytes from at, for messages.
std::string bytesAt(const Bytes& b, size_t at) {
    at = std::min(at, b.size());
    return hexOf(Bytes(b.begin() + static_cast<ptrdiff_t>(at),
                       b.begin() + static_cast<ptrdiff_t>(std::min(at + 8, b.size()))));
}

// The text to encode: every BMP character but controls, surrogates, private
// use and the default-ignorable ones (ICU drops those silently where the
// page lacks them, ours refuses them as any other), and for GB 18030 every
// 97th supplementary one.
std::vector<UChar> encodeInput(const IcuPage& p) {
    std::vector<UChar> in;
    for (uint32_t c = 0x20; c <= 0xFFFF; ++c)
        if (!controlPoint(c) && (c < 0xD800 || c > 0xF8FF) && !std::ranges::count(p.otherEdition, c) &&
            !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
            in.push_back(static_cast<UChar>(c));
    if (p.longest == 4)
        for (uint32_t c = 0x10000; c <= 0x10FFFF; c += 97) {
            in.push_back(U16_LEAD(c));
            in.push_back(U16_TRAIL(c));
        }
    return in;
}

// Stops: from each stop, ICU with STOP and ours with miss 0 run over the
// rest; both write the same, and ours stops at the first unit of the
// sequence ICU refuses (2048, or 512 for one cut by the end). Both then go
// on behind it. count is in ICU's units, unit our bytes for one of them;
// the number of stops goes to *stops, the cases that differ are failures.
void walkStops(duviCObj_t& o, const Bytes& in, size_t count, size_t unit,
               const std::function<IcuRan(size_t)>& icuFrom, int* stops) {
    std::vector<uint8_t> room(in.size() * 4 + 64);
    int differ = 0;
    *stops = 0;
    for (size_t at = 0; at < count && differ < 5;) {
        const IcuRan theirs = icuFrom(at);
        const Ran ours = oursAt(o, in, unit * at, in.size(), room);
        const bool failed = U_FAILURE(theirs.code);
        const int rc = !failed ? 0 : theirs.code == U_TRUNCATED_CHAR_FOUND ? 512 : 2048;
        const size_t stop = theirs.consumed - theirs.refused;
        if (ours.rc != rc || ours.consumed != unit * stop || ours.out != theirs.out) {
            ++differ;
            ADD_FAILURE() << "from unit " << at << ": ICU " << u_errorName(theirs.code) << " at " << at + stop
                          << " refusing " << theirs.refused << ", ours " << ours.rc << " at "
                          << at + ours.consumed / unit << ", outputs differ from byte "
                          << firstDifference(ours.out, theirs.out) << " of " << ours.out.size() << "/"
                          << theirs.out.size() << "; our input there " << bytesAt(in, unit * (at + stop));
        }
        if (!failed) break;
        *stops += rc == 2048;
        at += theirs.consumed;
    }
}

TEST_F(ConvIcuOracle, StopsAsIcu) {
    for (const IcuPage& p : icuPages()) {
        SCOPED_TRACE(p.page);
        Icu icu(p.icu);
        ASSERT_TRUE(icu.cnv) << p.icu;
        const Bytes bytes = decodeInput(p, icu.cnv);
        duviCObj_t dec = activated(p.page, "4103", {.miss = 0});
        std::vector<UChar> units(bytes.size() * 2 + 64);
        int stops = 0;
        walkStops(
            dec, bytes, bytes.size(), 1, [&](size_t at) { return icuToU(icu.cnv, bytes, at, units); },
            &stops);
        if (p.longest > 1) {
            EXPECT_GT(stops, 1000) << "decoding";
        }

        const std::vector<UChar> text = encodeInput(p);
        const Bytes in = utf16le(text.data(), text.size());
        duviCObj_t enc = activated("4103", p.page, {.miss = 0});
        std::vector<char> written(in.size() * 4 + 64);
        walkStops(
            enc, in, text.size(), 2, [&](size_t at) { return icuFromU(icu.cnv, text, at, written); }, &stops);
        if (p.longest < 4) {
            EXPECT_GT(stops, 100) << "encoding";
        }
    }
}

// Ours over all of in in one run writes what ICU wrote.
void expectOneRunAs(duviCObj_t& o, const Bytes& in, const Bytes& theirs, const char* what) {
    std::vector<uint8_t> room(in.size() * 4 + 64);
    const Ran ours = oursAt(o, in, 0, in.size(), room);
    EXPECT_EQ(ours.rc, 0) << what;
    const size_t d = firstDifference(ours.out, theirs);
    EXPECT_EQ(d, theirs.size()) << what << ": ours " << bytesAt(ours.out, d) << "ICU " << bytesAt(theirs, d);
    EXPECT_EQ(ours.out.size(), theirs.size()) << what;
}

// Substitution: '#' in ICU's own bytes for the page, through
// ucnv_setSubstChars, against ours with miss mode 1 over the same text in
// one run; decoding, ICU's U+FFFD and U+001A stand for our '#'. Pieces with
// a refused sequence that takes ours another number of bytes are left out
// here (they are counted against the committed list below).
TEST_F(ConvIcuOracle, SubstitutesAsIcu) {
    for (const IcuPage& p : icuPages()) {
        SCOPED_TRACE(p.page);
        Icu icu(p.icu);
        ASSERT_TRUE(icu.cnv) << p.icu;
        icuSubstitutes(icu.cnv);
        char hash[8];
        UErrorCode e = U_ZERO_ERROR;
        const UChar h = u'#';
        const int32_t hashLen = ucnv_fromUChars(icu.cnv, hash, sizeof hash, &h, 1, &e);
        ASSERT_TRUE(U_SUCCESS(e) && hashLen > 0);
        ucnv_setSubstChars(icu.cnv, hash, static_cast<int8_t>(hashLen), &e);
        ASSERT_TRUE(U_SUCCESS(e));

        // broken 1: the character cut by the end is substituted too.
        duviCObj_t dec = activated(p.page, "4103", {.miss = 1, .broken = 1});
        Icu measure(p.icu);
        const Bytes bytes = decodeInput(p, icu.cnv, [&](const Bytes& piece) {
            for (const Refusal& r : icuRefusals(measure.cnv, piece))
                if (ourSubstituteLength(dec, piece, r.at) != r.length) return false;
            return true;
        });
        std::vector<UChar> icuRoom(bytes.size() * 2 + 64);
        Bytes theirs = icuToU(icu.cnv, bytes, 0, icuRoom).out;
        for (size_t i = 0; i + 1 < theirs.size(); i += 2) {
            const unsigned u = theirs[i] | theirs[i + 1] << 8;
            if (u == 0xFFFD || u == 0x1A) theirs[i] = '#', theirs[i + 1] = 0;
        }
        expectOneRunAs(dec, bytes, theirs, "decoding");

        const std::vector<UChar> text = encodeInput(p);
        const Bytes units = utf16le(text.data(), text.size());
        std::vector<char> icuBytes(units.size() * 4 + 64);
        const Bytes written = icuFromU(icu.cnv, text, 0, icuBytes).out;
        duviCObj_t enc = activated("4103", p.page);
        expectOneRunAs(enc, units, written, "encoding");
    }
}

// Character by character: each character ICU reads takes as many bytes in
// ours, which writes the same code point; ours stops at the first byte of
// each sequence ICU refuses, and takes as many bytes for its one substitute
// there, except as icu_method_differences.txt counts.
TEST_F(ConvIcuOracle, NextCharacterLengthsAsIcu) {
    std::map<std::string, int> found;
    for (const IcuPage& p : icuPages()) {
        SCOPED_TRACE(p.page);
        Icu icu(p.icu);
        ASSERT_TRUE(icu.cnv) << p.icu;
        const Bytes in = decodeInput(p, icu.cnv);
        duviCObj_t stop = activated(p.page, "4103", {.miss = 0});
        duviCObj_t subst = activated(p.page, "4103");
        std::vector<uint8_t> room(4);
        const char* const begin = reinterpret_cast<const char*>(in.data());
        const char* const end = begin + in.size();
        ucnv_resetToUnicode(icu.cnv);
        int refused = 0, differ = 0;
        for (const char* s = begin; s < end && differ < 5;) {
            const size_t at = static_cast<size_t>(s - begin);
            UErrorCode e = U_ZERO_ERROR;
            const UChar32 c = ucnv_getNextUChar(icu.cnv, &s, end, &e);
            const size_t n = static_cast<size_t>(s - begin) - at;
            std::string why;
            if (U_SUCCESS(e)) {
                UChar u[2];
                int32_t k = 0;
                U16_APPEND_UNSAFE(u, k, c);
                room.resize(2 * static_cast<size_t>(k));
                const Ran one = oursAt(stop, in, at, in.size(), room);
                if (one.consumed != n || one.out != utf16le(u, static_cast<size_t>(k)))
                    why = "ours " + hexOf(one.out) + "for " + std::to_string(one.consumed);
            } else {
                ++refused;
                room.resize(4);
                const Ran stopped = oursAt(stop, in, at, in.size(), room);
                const int rc = e == U_TRUNCATED_CHAR_FOUND ? 512 : 2048;
                if (stopped.rc != rc || stopped.consumed != 0)
                    why = "ours rc " + std::to_string(stopped.rc) + " after " +
                          std::to_string(stopped.consumed);
                const size_t ours = rc == 2048 ? ourSubstituteLength(subst, in, at) : n;
                if (ours != n) ++found[lengthDifference(p.page, {at, n, e}, ours)];
                ucnv_resetToUnicode(icu.cnv);
            }
            if (!why.empty()) {
                ++differ;
                ADD_FAILURE() << "at " << at << " "
                              << hexOf(Bytes(in.begin() + static_cast<ptrdiff_t>(at),
                                             in.begin() + static_cast<ptrdiff_t>(at + n)))
                              << "ICU " << u_errorName(e) << " U+" << std::hex << c << ": " << why;
            }
        }
        EXPECT_EQ(differ, 0);
        if (p.longest > 1) {
            EXPECT_GT(refused, 1000);
        }
    }
    std::ifstream f(std::string(VUN_SOURCE_DIR) + "/tests/codepage/icu_method_differences.txt");
    ASSERT_TRUE(f) << "icu_method_differences.txt";
    std::map<std::string, int> listed;
    for (std::string line; std::getline(f, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t cut = line.rfind(' ');
        listed[line.substr(0, cut)] = std::stoi(line.substr(cut + 1));
    }
    for (const auto& [what, count] : found) EXPECT_EQ(listed[what], count) << what;
    for (const auto& [what, count] : listed)
        EXPECT_TRUE(found.count(what)) << "listed but not found: " << what;
}

// ICU counts the substitutes of malformed UTF-8 as the committed table's
// Python column says.
TEST_F(ConvIcuOracle, MalformedUtf8CountsAsTheTable) {
    std::ifstream f(std::string(VUN_SOURCE_DIR) + "/tests/codepage/utf8_malformed.txt");
    ASSERT_TRUE(f);
    Icu icu("UTF-8");
    ASSERT_TRUE(icu.cnv);
    icuSubstitutes(icu.cnv);
    int rows = 0;
    for (std::string line; std::getline(f, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        Bytes in;
        std::string word;
        while (words >> word && word != "|") in.push_back(static_cast<uint8_t>(std::stoi(word, nullptr, 16)));
        int python = -1;
        words >> python;
        in.push_back('A');
        std::vector<UChar> room(64);
        const Bytes out = icuToU(icu.cnv, in, 0, room).out;
        int substitutes = 0;
        for (size_t i = 0; i + 1 < out.size(); i += 2) substitutes += out[i] == 0xFD && out[i + 1] == 0xFF;
        EXPECT_EQ(substitutes, python) << line;
        ++rows;
    }
    EXPECT_GT(rows, 20);
}

}  // namespace
