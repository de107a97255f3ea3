// Admin-storage requests and replies: every builder against the Python oracle
// written from the request table, the named edge cases, the parsers of reply
// bodies and the long-text assembly over whole reply blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "admin/adtl.h"
#include "support/trace_file.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes two digits per byte, so "1CB9" gives 0x1C and 0xB9. A single digit left at the end is
// dropped, and a pair such as "zz" makes std::stoi throw.
Bytes FromHex(const std::string& hex) {
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

// Copies the bytes as they lie, so the hex of a text has to be in the byte order of the machine
// that runs the test. An odd last byte is dropped, and an empty input skips the copy because
// data() may then be null.
std::u16string Units(const Bytes& b) {
    std::u16string s(b.size() / 2, u'\0');
    if (!s.empty()) std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

Bytes BodyBytes(const VUN_UTF16* body, size_t n = AD_STRG_BODY_LEN) {
    const auto* p = reinterpret_cast<const unsigned char*>(body);
    return Bytes(p, p + n);
}

// Collects standard output only. A pipe that cannot be opened gives an empty string and the exit
// status is dropped, so the caller has to notice a failed run by what the text lacks.
std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Order is kept within texts and within ints but not between the two, which is enough because the
// adapters pick arguments by index in each list.
struct Args {
    std::vector<std::u16string> texts;
    std::vector<int> ints;
};

using Builder = std::function<int(AD_RECORD*, const Args&)>;

// Maps each builder name to an adapter with one common signature. The adapters index texts and
// ints without a bounds check, so an oracle line must carry as many arguments as its builder
// reads. The inner lambdas copy f, because the parameter is gone when they run.
std::map<std::string, Builder> Builders() {
    std::map<std::string, Builder> m;
    auto none = [](int (*f)(VUN_UTF16*)) { return [f](AD_RECORD* r, const Args&) { return f(r->body); }; };
    auto window = [](int (*f)(VUN_UTF16*, int, int)) {
        return [f](AD_RECORD* r, const Args& a) { return f(r->body, a.ints[0], a.ints[1]); };
    };
    auto named = [](int (*f)(VUN_UTF16*, const VUN_UTF16*)) {
        return [f](AD_RECORD* r, const Args& a) { return f(r->body, a.texts[0].c_str()); };
    };
    // The builder gets a bare pointer and no count, so the line has to supply every value it
    // reads; NamedCases passes an array of ten.
    auto ints = [](int (*f)(VUN_UTF16*, const VUN_UTF16*, const int*)) {
        return [f](AD_RECORD* r, const Args& a) { return f(r->body, a.texts[0].c_str(), a.ints.data()); };
    };
    auto text = [](int (*f)(VUN_UTF16*, const VUN_UTF16*, const VUN_UTF16*)) {
        return
            [f](AD_RECORD* r, const Args& a) { return f(r->body, a.texts[0].c_str(), a.texts[1].c_str()); };
    };
    // Passes the record array and not one body, because a long text is spread over three records.
    auto longText = [](int (*f)(AD_RECORD*, const VUN_UTF16*, const VUN_UTF16*)) {
        return [f](AD_RECORD* r, const Args& a) { return f(r, a.texts[0].c_str(), a.texts[1].c_str()); };
    };
    m["AdtlStrgBldRqReadall"] = none(AdtlStrgBldRqReadall);
    m["AdtlStrgBldRqReadall2"] = window(AdtlStrgBldRqReadall2);
    m["AdtlStrgBldRqReadallIntg"] = none(AdtlStrgBldRqReadallIntg);
    m["AdtlStrgBldRqReadallIntg2"] = window(AdtlStrgBldRqReadallIntg2);
    m["AdtlStrgBldRqReadallText"] = none(AdtlStrgBldRqReadallText);
    m["AdtlStrgBldRqReadallText2"] = window(AdtlStrgBldRqReadallText2);
    m["AdtlStrgBldRqReadallLongText"] = none(AdtlStrgBldRqReadallLongText);
    m["AdtlStrgBldRqReadallTextLong2"] = window(AdtlStrgBldRqReadallTextLong2);
    m["AdtlStrgBldRqReadIntg"] = named(AdtlStrgBldRqReadIntg);
    m["AdtlStrgBldRqReadText"] = named(AdtlStrgBldRqReadText);
    m["AdtlStrgBldRqReadLongText"] = named(AdtlStrgBldRqReadLongText);
    m["AdtlStrgBldRqWriteIntg"] = ints(AdtlStrgBldRqWriteIntg);
    m["AdtlStrgBldRqCreateIntg"] = ints(AdtlStrgBldRqCreateIntg);
    m["AdtlStrgBldRqWriteText"] = text(AdtlStrgBldRqWriteText);
    m["AdtlStrgBldRqCreateText"] = text(AdtlStrgBldRqCreateText);
    m["AdtlStrgBldRqDelIntg"] = named(AdtlStrgBldRqDelIntg);
    m["AdtlStrgBldRqDelText"] = named(AdtlStrgBldRqDelText);
    m["AdtlStrgBldRqDelLongText"] = named(AdtlStrgBldRqDelLongText);
    m["AdtlStrgBldRqDump"] = none(AdtlStrgBldRqDump);
    m["AdtlStrgBldRqInv"] = none(AdtlStrgBldRqInv);
    m["AdtlStrgBldRqWriteLongText"] = longText(AdtlStrgBldRqWriteLongText);
    m["AdtlStrgBldRqCreateLongText"] = longText(AdtlStrgBldRqCreateLongText);
    return m;
}

// A line of the script holds the builder name, the return code, the arguments, "=" and then the
// expected bytes in hex, or "-" when the bodies must stay untouched. The seed is fixed and printed
// on failure, so a failing line can be produced again.
TEST(AdtlBuilders, AgreeWithTheOracle) {
    const int seed = 38;
    const std::string out = RunCommand("python3 " VUN_SOURCE_DIR "/tests/admin/oracle/adtl_builders.py " +
                                       std::to_string(seed) + " 25");
    const std::map<std::string, Builder> builders = Builders();
    std::istringstream lines(out);
    std::string line;
    std::map<std::string, int> seen;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name, word, expected;
        int rc = -1;
        words >> name >> rc;
        Args args;
        while (words >> word && word != "=") {
            // "h:" marks a text in hex, and "h:" alone is an empty text. Other words are numbers;
            // stoll lets one beyond int pass, so 4294967294 becomes -2 in the cast where stoi
            // would throw.
            if (word.rfind("h:", 0) == 0)
                args.texts.push_back(Units(FromHex(word.substr(2))));
            else
                args.ints.push_back(static_cast<int>(std::stoll(word)));
        }
        words >> expected;
        ASSERT_TRUE(builders.count(name)) << name;
        AD_RECORD recs[3];
        // The fill shows up wherever a builder leaves a byte unset, and a refusing builder must
        // leave it in all three bodies.
        std::memset(recs, 0xAB, sizeof recs);
        const int got = builders.at(name)(recs, args);
        ASSERT_EQ(got, rc) << "seed " << seed << ": " << line.substr(0, 200);
        Bytes body;
        // The expected length tells how many records to compare: 200 bytes mean one body, 600 mean
        // three. A refusal gives 0 here, and the loop then takes all three bodies to see that none
        // was touched.
        const size_t bodies = expected == "-" ? 0 : FromHex(expected).size() / AD_STRG_BODY_LEN;
        for (size_t i = 0; i < (bodies == 0 ? 3 : bodies); i++) {
            const Bytes b = BodyBytes(recs[i].body);
            body.insert(body.end(), b.begin(), b.end());
        }
        if (expected == "-") {
            EXPECT_EQ(body, Bytes(3 * AD_STRG_BODY_LEN, 0xAB)) << name;
        } else {
            const Bytes want = FromHex(expected);
            for (size_t i = 0; i < want.size(); i++)
                ASSERT_EQ(body[i], want[i])
                    << "seed " << seed << ", " << name << ", first difference at byte " << i;
        }
        seen[name]++;
    }
    // 22 is the number of entries in Builders(), so a builder the oracle leaves out is noticed. A
    // script that did not run is caught here too, as the loop then ends without a single
    // comparison.
    EXPECT_EQ(seen.size(), 22u) << out.substr(0, 500);
}

TEST(AdtlBuilders, NamedCases) {
    AD_RECORD r;
    unsigned char* b = reinterpret_cast<unsigned char*>(r.body);
    ASSERT_EQ(AdtlStrgBldRqReadallText2(r.body, 3, 290), 0);
    // Four numbers of four bytes, high byte first: 290 is 0x0122 and so becomes 0, 0, 1, 0x22.
    const unsigned char window[] = {0, 0, 0x1C, 0xB9, 0, 0, 0, 3, 0, 0, 1, 0x22, 0, 0, 0x1C, 0xB9};
    Bytes expect(200, 0);
    expect[0] = 16;
    expect[1] = 20;
    expect[3] = 40;
    // The value field starts at byte 44, behind four bytes of head and a name field of 20 units or
    // 40 bytes. A window request names no entry, so its name field stays zero.
    std::memcpy(expect.data() + 44, window, sizeof window);
    EXPECT_EQ(BodyBytes(r.body), expect);

    struct DelCase {
        std::u16string name;
        std::u16string field;
    };
    // A short name is filled with blanks to 20 units, one of 25 letters is cut to its first 20,
    // and one of exactly 20 goes in as it is.
    for (const DelCase& c : {DelCase{u"abc", u"abc                 "},
                             DelCase{u"abcdefghijklmnopqrstuvwxy", u"abcdefghijklmnopqrst"},
                             DelCase{u"abcdefghijklmnopqrst", u"abcdefghijklmnopqrst"}}) {
        ASSERT_EQ(AdtlStrgBldRqDelIntg(r.body, c.name.c_str()), 0);
        EXPECT_EQ(std::u16string(r.body + 2, 20), c.field);
        EXPECT_EQ(b[0], 41);
        EXPECT_EQ(b[3], 0);
    }

    // Refusals leave the body as it was.
    const int values[10] = {-2, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const VUN_UTF16 name[] = u"NAME                ";
    std::memset(&r, 0x5A, sizeof r);
    const Bytes before = BodyBytes(r.body);
    const VUN_UTF16 empty[] = u"";
    struct Refusal {
        const char* what;
        int rc;
    };
    // The calls run in order while the array is built, all against the same record. One comparison
    // of the body afterwards covers them together.
    const Refusal refusals[] = {
        {"read, empty name", AdtlStrgBldRqReadText(r.body, empty)},
        {"read, null name", AdtlStrgBldRqReadText(r.body, nullptr)},
        {"read, null body", AdtlStrgBldRqReadText(nullptr, name)},
        {"write, null values", AdtlStrgBldRqWriteIntg(r.body, name, nullptr)},
        {"write text, null value", AdtlStrgBldRqWriteText(r.body, name, nullptr)},
        {"create text, null value", AdtlStrgBldRqCreateText(r.body, name, nullptr)},
        {"delete, empty name", AdtlStrgBldRqDelIntg(r.body, empty)},
        {"dump, null body", AdtlStrgBldRqDump(nullptr)},
        {"window, null body", AdtlStrgBldRqReadall2(nullptr, 1, 2)},
        {"long text, null records", AdtlStrgBldRqWriteLongText(nullptr, name, name)},
        {"long text, null value", AdtlStrgBldRqWriteLongText(&r, name, nullptr)},
        {"create long text, null value", AdtlStrgBldRqCreateLongText(&r, name, nullptr)},
        {"long text, empty name", AdtlStrgBldRqCreateLongText(&r, empty, name)},
    };
    for (const Refusal& c : refusals) EXPECT_EQ(c.rc, AD_STRG_INVALID_ARG) << c.what;
    EXPECT_EQ(BodyBytes(r.body), before);

    ASSERT_EQ(AdtlStrgBldRqWriteIntg(r.body, name, values), 0);
    EXPECT_EQ(Bytes(b + 44, b + 48), (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
}

TEST(AdtlBuilders, WriteLongTextSendsUpTo200UnitsWhole) {
    const VUN_UTF16 name[] = u"LONG                ";
    struct Case {
        size_t length;
        int rc;
    };
    // 200 units is the longest text accepted; 201 is refused and not cut. An empty text is
    // accepted.
    for (const Case& c : {Case{0, 0}, Case{10, 0}, Case{200, 0}, Case{201, 2}, Case{250, 2}}) {
        SCOPED_TRACE(c.length);
        std::u16string value(c.length, u'v');
        // The running alphabet makes the pieces differ: the one at offset 70 starts with 's' (70 %
        // 26 = 18) and the one at 140 with 'k', so swapped or repeated pieces would show.
        for (size_t i = 0; i < c.length; i++) value[i] = static_cast<char16_t>(u'a' + i % 26);
        AD_RECORD recs[3];
        std::memset(recs, 0x77, sizeof recs);
        ASSERT_EQ(AdtlStrgBldRqWriteLongText(recs, name, value.c_str()), c.rc);
        if (c.rc != 0) {
            for (const AD_RECORD& r : recs) EXPECT_EQ(BodyBytes(r.body), Bytes(200, 0x77));
            continue;
        }
        std::u16string sent;
        // The pieces cover units 0 to 69, 70 to 139 and 140 to 199, whatever the length of the
        // text. Bytes 2 and 3 of a body hold its offset and length.
        const int offsets[3] = {0, 70, 140}, lengths[3] = {70, 70, 60};
        for (int i = 0; i < 3; i++) {
            const unsigned char* b = reinterpret_cast<const unsigned char*>(recs[i].body);
            EXPECT_EQ(b[0], 33);
            EXPECT_EQ(b[2], offsets[i]);
            EXPECT_EQ(b[3], lengths[i]);
            sent += std::u16string(recs[i].body + 22, static_cast<size_t>(lengths[i]));
        }
        std::u16string expect = value;
        // A short text is filled up with zeros, not blanks: for 10 units the other 190 are zero,
        // and the second and third records are still sent.
        expect.resize(200, u'\0');
        EXPECT_EQ(sent, expect);
    }
}

// A reply body of the given type with a name and a value field.
AD_RECORD ReplyRec(int type, const std::u16string& name, const std::u16string& value = u"", int errcode = 0,
                   int opcode = AD_RZL_STRG) {
    AD_RECORD r;
    std::memset(&r, 0, sizeof r);
    r.opcode = static_cast<unsigned char>(opcode);
    r.ex = 1;
    r.errcode = static_cast<unsigned char>(errcode);
    unsigned char* b = reinterpret_cast<unsigned char*>(r.body);
    b[0] = static_cast<unsigned char>(type);
    b[1] = 20;
    // Name and value are cut at 20 and 78 units, which with the two units in front make the 100
    // units of a body. Shorter input leaves zeros behind it, so a caller who wants blanks must
    // pass them.
    std::memcpy(r.body + 2, name.data(), std::min<size_t>(name.size(), 20) * 2);
    std::memcpy(r.body + 22, value.data(), std::min<size_t>(value.size(), 78) * 2);
    return r;
}

TEST(AdtlParsers, BodiesByType) {
    const VUN_UTF16* name = nullptr;
    const VUN_UTF16* value = nullptr;
    int nameWidth = 0, nameLen = 0, valueWidth = 0, valueLen = 0;
    AD_RECORD wrong = ReplyRec(21, u"X");
    EXPECT_EQ(AdtlStrgRspGetText(wrong.body, &name, &nameWidth, &nameLen, &value, &valueWidth, &valueLen), 2);
    EXPECT_EQ(name, nullptr);
    AD_RECORD text = ReplyRec(12, u"GROUP1              ", u"some value  ");
    ASSERT_EQ(AdtlStrgRspGetText(text.body, &name, &nameWidth, &nameLen, &value, &valueWidth, &valueLen), 0);
    // Lengths leave out trailing blanks and zeros, widths do not. The value has two blanks and
    // then zeros behind it and still counts 10, with the blank inside it kept.
    EXPECT_EQ(nameLen, 6);
    EXPECT_EQ(nameWidth, 20);
    EXPECT_EQ(valueWidth, 40);
    EXPECT_EQ(valueLen, 10);
    EXPECT_EQ(std::u16string(value, 10), u"some value");
    EXPECT_EQ(value, name + 20);  // one contiguous entry image
    EXPECT_EQ(AdtlStrgRspGetText(nullptr, &name, &nameWidth, &nameLen, &value, &valueWidth, &valueLen), 2);

    AD_RECORD ints = ReplyRec(11, u"CNT");
    const unsigned char big[8] = {0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 1, 0};
    std::memcpy(reinterpret_cast<unsigned char*>(ints.body) + 44, big, 8);
    int values[10] = {};
    ASSERT_EQ(AdtlStrgRspGetIntg(ints.body, &name, &nameWidth, &nameLen, values), 0);
    EXPECT_EQ(nameLen, 3);
    EXPECT_EQ(values[0], -2);
    EXPECT_EQ(values[1], 256);
    EXPECT_EQ(AdtlStrgRspGetIntg(text.body, &name, &nameWidth, &nameLen, values), 2);

    // Kind 1 is what the integer parser takes, 2 the texts and 3 the long texts, each with three
    // types. Other types, such as 31, give 0.
    const std::pair<int, int> types[] = {{11, 1}, {15, 1}, {21, 1}, {12, 2}, {16, 2}, {22, 2}, {13, 3},
                                         {17, 3}, {23, 3}, {31, 0}, {10, 0}, {0, 0},  {255, 0}};
    for (const auto& [type, kind] : types)
        EXPECT_EQ(AdtlStrgGetType(ReplyRec(type, u"A").body), kind) << type;
    EXPECT_EQ(AdtlStrgGetType(nullptr), 0);

    VUN_UTF16 buf[32];
    // A code without a name comes back as its decimal digits, also when it is negative. The text
    // goes into the caller's buffer, and without one the result is null.
    EXPECT_EQ(std::u16string(AdtlErrorText(6, buf)), u"6");
    EXPECT_EQ(std::u16string(AdtlErrorText(4, buf)), u"AD_RZL_STRG_NOT_FOUND");
    EXPECT_EQ(std::u16string(buf), u"AD_RZL_STRG_NOT_FOUND");
    EXPECT_EQ(std::u16string(AdtlErrorText(9, buf)), u"AD_RZL_ACCESS_DENIED");
    EXPECT_EQ(std::u16string(AdtlErrorText(-7, buf)), u"-7");
    EXPECT_EQ(AdtlErrorText(4, nullptr), nullptr);
}

// A reply block of the given records, laid out as the executor writes them.
Bytes ReplyBlock(const std::vector<AD_RECORD>& recs) {
    Bytes b(AD_HEAD_LEN + recs.size() * AD_REC_EXT_LEN);
    AdInitBlk(reinterpret_cast<AD_BLOCK*>(b.data()));
    b[13] = AD_REPLY;
    AdNumToUtf8(static_cast<int>(recs.size()), reinterpret_cast<AD_BLOCK*>(b.data())->recCount, 11);
    for (size_t i = 0; i < recs.size(); i++) {
        // Converted from a copy, because recs is const and AdCvtRecToExt takes a pointer to a
        // record it may change.
        AD_RECORD r = recs[i];
        AdCvtRecToExt(&r, reinterpret_cast<AD_RECORD_EXT*>(b.data() + AD_HEAD_LEN + i * AD_REC_EXT_LEN));
    }
    return b;
}

TEST(AdtlParsers, LongTextOverWholeBlocks) {
    std::u16string full(200, u' ');
    for (int i = 0; i < 190; i++) full[i] = static_cast<char16_t>(u'A' + i % 26);
    const std::u16string name = u"LT                  ";
    // Builds one piece with its offset at byte 2 and its length at byte 3. The default arguments
    // let a case spoil just the error code or the opcode.
    auto piece = [&](int offset, int length, int errcode = 0, int opcode = AD_RZL_STRG) {
        AD_RECORD r = ReplyRec(23, name, full.substr(offset, length), errcode, opcode);
        reinterpret_cast<unsigned char*>(r.body)[2] = static_cast<unsigned char>(offset);
        reinterpret_cast<unsigned char*>(r.body)[3] = static_cast<unsigned char>(length);
        return r;
    };
    const VUN_UTF16* n = nullptr;
    const VUN_UTF16* v = nullptr;
    int nw = 0, nl = 0, vw = 0, vl = 0;
    Bytes whole = ReplyBlock({ReplyRec(22, u"OTHER"), piece(0, 70), piece(70, 70), piece(140, 60)});
    ASSERT_EQ(AdtlStrgRspGetLongText(reinterpret_cast<AD_BLOCK*>(whole.data()), int(whole.size()), &n, &nw,
                                     &nl, &v, &vw, &vl),
              0);
    // Built from the bare pointer, so the assembled text also needs a zero right after its 200
    // units.
    EXPECT_EQ(std::u16string(v), full);
    EXPECT_EQ(vl, 190);
    EXPECT_EQ(vw, 200);
    EXPECT_EQ(nl, 2);

    struct Case {
        const char* what;
        std::vector<AD_RECORD> recs;
        int rc;
    };
    // The error code of a piece comes back as it is, here 4; an incomplete or absent text gives 2.
    // The last case shows that a further piece spoils a text already complete, so the rest of the
    // block has to be read before anything is handed out.
    const std::vector<Case> cases = {
        {"errcode 4 on the second piece", {piece(0, 70), piece(70, 70, 4), piece(140, 60)}, 4},
        {"ends before piece 140", {piece(0, 70), piece(70, 70)}, 2},
        {"another opcode", {piece(0, 70, 0, AD_PROFILE), piece(70, 70), piece(140, 60)}, 2},
        {"no long text", {ReplyRec(22, u"X")}, 2},
        {"complete, then a piece", {piece(0, 70), piece(70, 70), piece(140, 60), piece(0, 70)}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = ReplyBlock(c.recs);
        const VUN_UTF16* un = nullptr;
        const VUN_UTF16* uv = nullptr;
        // The outputs start at -1, and a sum of -4 afterwards stands for none of them written.
        int a = -1, bb = -1, cc = -1, d = -1;
        EXPECT_EQ(AdtlStrgRspGetLongText(reinterpret_cast<AD_BLOCK*>(b.data()), int(b.size()), &un, &a, &bb,
                                         &uv, &cc, &d),
                  c.rc);
        EXPECT_EQ(un, nullptr);
        EXPECT_EQ(uv, nullptr);
        EXPECT_EQ(a + bb + cc + d, -4);
    }
    // A bad block: the reader's code, told on the trace and never on standard output.
    vuntest::TraceFile trace(1);
    testing::internal::CaptureStdout();
    // This block was parsed without error above, so the changed first byte alone makes the reader
    // refuse it.
    whole[0] = 'X';
    EXPECT_EQ(AdtlStrgRspGetLongText(reinterpret_cast<AD_BLOCK*>(whole.data()), int(whole.size()), &n, &nw,
                                     &nl, &v, &vw, &vl),
              ADEHEAD_DESTROYED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(trace.Text().find("AdtlStrgRspGetLongText: AdReadRec (rc=ADEHEAD_DESTROYED)"),
              std::string::npos);
}

}  // namespace
