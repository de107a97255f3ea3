// The network form of the error information, copies in and out, and field
// replacement. Python decodes and builds the peer's forms independently.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "process/errinfo_internal.h"
#include "thread_start.h"
#include "trace_support.h"

using namespace trace_test;

namespace {

using process_test::kThreaded;

std::u16string Fld(int n) { return ErrGetFld(n); }

// Copies every field into owned strings, so a snapshot taken before ErrClear or another copy in
// can still be compared with the fields afterwards.
std::vector<std::u16string> Fields() {
    std::vector<std::u16string> out;
    for (int i = 0; i < ERR_INFO_FIELDS; ++i) out.push_back(ErrGetFld(i));
    return out;
}

// Gives the record's raw units, including the NUL after each string, as a copy that later changes
// to the record cannot touch. Tests use its size for the 500-unit limit and its content for exact
// comparison.
std::vector<VUN_UTF16> Record() {
    VUN_UTF16* rec;
    int len = 0;
    ErrGetAttr(&rec, &len);
    return std::vector<VUN_UTF16>(rec, rec + len);
}

// Runs a Python program with the file as its argument; returns its output.
std::string Python(const std::string& program, const std::string& file) {
    // The program stands between single quotes for the shell, so it must not contain one itself;
    // the programs here use double quotes throughout. The file name is not quoted and must be a
    // plain path.
    std::string cmd = "python3 -c '" + program + "' " + file;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Waits for Python to end, so files the program wrote are complete when this returns;
    // EbcdicFormsFromPython reads them straight afterwards.
    pclose(p);
    return out;
}

void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}
std::vector<unsigned char> ReadBytes(const std::string& path) {
    // Plain char may be signed, so the bytes are moved to unsigned char; otherwise a comparison
    // such as form[1] with 0xC5 could fail on equal bytes.
    std::string s = ReadFile(path);
    return std::vector<unsigned char>(s.begin(), s.end());
}

// Fields as Python sees them: one line of code points per field.
std::string CodePoints(const std::vector<std::u16string>& fields) {
    std::string out;
    for (const auto& f : fields) {
        std::string line;
        // Prints one number per UTF-16 unit, which equals Python's ord() only for characters
        // outside the surrogate range. A surrogate pair would give two numbers here and one in
        // Python, so compared texts must do without them. An empty field gives an empty line.
        for (char16_t c : f) line += (line.empty() ? "" : ",") + std::to_string(c);
        out += line + "\n";
    }
    return out;
}

// Each test starts without a record and with a trace file of its own in dir_; path_ is kept so
// that Body(path_) can check the lines the calls write.
class ErrNetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kThreaded);
        path_ = OpenTrace(dir_);
        ErrClear();
    }
    // TearDown runs before the fixture's members are destroyed, so the trace is reset while dir_
    // still exists.
    void TearDown() override { ResetTrace(); }
    TempDir dir_;
    std::string path_;
};

TEST_F(ErrNetTest, RoundTripToAnotherThreadAndPython) {
    ASSERT_EQ(ErrSetSys(u"NI (network interface)", 40, u"base/ni/nixxi", 99, 0, u"(12345)caf\u00e9 %d", -10,
                        u"connect to %s", u"connect", ECONNREFUSED, 7, u"h\u00e9st"),
              0);
    std::vector<std::u16string> sent = Fields();
    std::vector<VUN_UTF16> rec = Record();
    std::vector<unsigned char> net(2000);
    int len = 0;
    ASSERT_EQ(ErrCpIntToNet(net.data(), &len, static_cast<int>(net.size())), 0);
    int accents = 0;
    for (VUN_UTF16 u : rec) accents += u == 0xE9;
    EXPECT_EQ(accents, 3);  // ERROR, DETAIL and the detail's value list
    // U+00E9 is one unit in the record but two bytes in UTF-8, and the other characters take one
    // byte each, so three accents make the form exactly three bytes longer than the record has
    // units.
    EXPECT_EQ(len, static_cast<int>(rec.size()) + accents);
    net.resize(len);

    std::string file = dir_.File("form.bin");
    WriteFile(file, net);
    // The final NUL is cut off before the split; left in place, it would yield one more empty
    // string and so one line more than CodePoints prints.
    std::string py = Python(
        "import sys\n"
        "d = open(sys.argv[1], \"rb\").read()\n"
        "assert d.endswith(b\"\\0\")\n"
        "for f in d[:-1].decode(\"utf-8\").split(\"\\0\"): print(\",\".join(str(ord(c)) for c in f))\n",
        file);
    EXPECT_EQ(py, CodePoints(sent));

    std::vector<std::u16string> received;
    int rc = -99;
    // The fields are read inside the lambda, on the thread that took the form in, and join() comes
    // before the main thread looks at rc and received.
    std::thread([&] {
        rc = ErrCpNetToInt(net.data(), len);
        received = Fields();
    }).join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(received, sent);

    // One byte short of room.
    EXPECT_EQ(ErrCpIntToNet(net.data(), &len, len - 1), ERRINFO_RC_CONVERSION);
    // 7-bit only: one byte a unit.
    ASSERT_EQ(ErrSet(u"C", 1, u"m", 2, u"plain", 3, u"text"), 0);
    rec = Record();
    ASSERT_EQ(ErrCpIntToNet2(net.data(), &len, 2000, rec.data(), static_cast<int>(rec.size())), 0);
    EXPECT_EQ(len, static_cast<int>(rec.size()));
    // An unpaired surrogate cannot be sent.
    rec[8] = 0xD800;
    EXPECT_EQ(ErrCpIntToNet2(net.data(), &len, 2000, rec.data(), static_cast<int>(rec.size())),
              ERRINFO_RC_CONVERSION);
}

TEST_F(ErrNetTest, LongNonAsciiRecordsTravel) {
    // 450 three-byte characters: far more than 500 bytes, within 500 units.
    std::u16string euros(450, u'\u20ac');
    ASSERT_EQ(ErrSet(u"C", 0, nullptr, 0, u"%s", 0, nullptr, euros.c_str()), 0);
    std::vector<std::u16string> sent = Fields();
    std::vector<unsigned char> net(ERR_INFO_NET_MAX);
    int len = 0;
    ASSERT_EQ(ErrCpIntToNet(net.data(), &len, ERR_INFO_NET_MAX), 0);
    // 450 characters of three bytes are 1350 bytes in UTF-8, so the limit of 500 has to be counted
    // in units and not in bytes of the form.
    EXPECT_GT(len, 1300);
    // Without the clear, the comparison below would also hold if the copy in did nothing.
    ErrClear();
    ASSERT_EQ(ErrCpNetToInt(net.data(), len), 0);
    EXPECT_EQ(Fields(), sent);

    std::vector<unsigned char> big(ERR_INFO_NET_MAX + 1, 'a');
    ASSERT_EQ(ErrSet(u"C", 0, nullptr, 0, u"kept", 0, nullptr), 0);
    // The byte limit is checked before the old record is given up, so "kept" survives. The
    // conversion failures further down behave differently: after them there is no record at all.
    EXPECT_EQ(ErrCpNetToInt(big.data(), static_cast<int>(big.size())), ERRINFO_RC_TOO_LARGE);
    EXPECT_EQ(Fld(2), u"kept");
    // More than 500 units after decoding.
    std::vector<unsigned char> many(ERR_INFO_NET_MAX, 'a');
    // This form passes the byte limit exactly, but each 'a' decodes to one unit, which gives far
    // more than 500 units.
    EXPECT_EQ(ErrCpNetToInt(many.data(), static_cast<int>(many.size())), ERRINFO_RC_CONVERSION);
    EXPECT_FALSE(ErrIsAInfo());
    // A sequence cut by the end of the data.
    ASSERT_EQ(ErrSet(u"C", 0, nullptr, 0, u"x", 0, nullptr), 0);
    ASSERT_EQ(ErrCpIntToNet(net.data(), &len, ERR_INFO_NET_MAX), 0);
    // 0xE2 opens a three-byte sequence. As the last byte handed over it has no continuation, and
    // the decoder must notice that from the length alone.
    net[len] = 0xE2;
    EXPECT_EQ(ErrCpNetToInt(net.data(), len + 1), ERRINFO_RC_CONVERSION);
    EXPECT_FALSE(ErrIsAInfo());
}

TEST_F(ErrNetTest, EbcdicFormsFromPython) {
    std::string file = dir_.File("ebcdic.bin");
    // Writes two EBCDIC forms, a good one and a ".bad" one whose last eyecatcher is changed.
    // Escapes pass through two languages: the four backslashes here are two in the Python source
    // and one in the field, which is what the check of field 9 expects.
    Python(
        "import sys\n"
        "f = [\"*ERR*\", \"1\", \"Partner not reached\", \"-10\", \"GW (gateway)\", \"753\", \"2\", "
        "\"gwr3cpic\", "
        "\"42\", \"[a-z] {x} \\\\ | ~ !\", \"Mon Jan  1 00:00:00 2024\", \"\", \"\", \"\", \"9\", \"\", "
        "\"\", \"\", "
        "\"\", \"\", \"*ERR*\"]\n"
        "open(sys.argv[1], \"wb\").write(\"\\0\".join(f).encode(\"cp500\") + b\"\\0\")\n"
        "f[20] = \"*ERX*\"\n"
        "open(sys.argv[1] + \".bad\", \"wb\").write(\"\\0\".join(f).encode(\"cp500\") + b\"\\0\")\n",
        file);
    std::vector<unsigned char> form = ReadBytes(file);
    // Guards the indexing below and, with the two byte checks, proves that Python really produced
    // "*E" in EBCDIC before the library is tested with it.
    ASSERT_GE(form.size(), 5u);
    ASSERT_EQ(form[0], 0x5C);
    ASSERT_EQ(form[1], 0xC5);
    ASSERT_EQ(ErrCpNetToInt(form.data(), static_cast<int>(form.size())), 0);
    EXPECT_EQ(Fld(2), u"Partner not reached");
    // Brackets, braces, the backslash, the bar and the exclamation mark sit at different codes in
    // different EBCDIC code pages, so this field shows that the decoding agrees with cp500.
    EXPECT_EQ(Fld(9), u"[a-z] {x} \\ | ~ !");
    // The network road keeps the peer's COUNTER, whereas ErrCpTo overwrites it with its own count,
    // as CopiesInAndOut checks.
    EXPECT_EQ(Fld(14), u"9");  // the sender's counter stays
    // EBCDIC stays one byte a unit: at most 500.
    form.resize(501, 0x40);
    EXPECT_EQ(ErrCpNetToInt(form.data(), 501), ERRINFO_RC_TOO_LARGE);
    EXPECT_EQ(Fld(2), u"Partner not reached");
    // All 21 strings, but the last eyecatcher broken: refused, and no record is left.
    std::vector<unsigned char> bad = ReadBytes(file + ".bad");
    ASSERT_GT(bad.size(), 5u);
    EXPECT_EQ(ErrCpNetToInt(bad.data(), static_cast<int>(bad.size())), ERRINFO_RC_BAD_EYECATCHER);
    EXPECT_NE(Body(path_).find("ErrCpNetToInt: bad err info (eyecatcher destroyed)"), std::string::npos);
    EXPECT_FALSE(ErrIsAInfo());
}

// A record as units with the given strings.
std::vector<VUN_UTF16> Make(const std::vector<std::u16string>& strings) {
    std::vector<VUN_UTF16> out;
    for (const auto& s : strings) {
        out.insert(out.end(), s.begin(), s.end());
        // Every string gets its NUL, the last one too. A list of 21 strings therefore has 21 NULs,
        // and cases with a missing terminator have to remove it from the result.
        out.push_back(0);
    }
    return out;
}
std::vector<unsigned char> Utf8Of(const std::vector<VUN_UTF16>& units) {
    // Three bytes a unit is the most UTF-8 can need, since a surrogate pair takes four bytes for
    // two units. The extra byte keeps the buffer from being empty. The conversion does not check
    // the record's structure, so broken records can be turned into forms here as well.
    std::vector<unsigned char> out(units.size() * 3 + 1);
    int len = 0;
    EXPECT_EQ(ErrCpIntToNet2(out.data(), &len, static_cast<int>(out.size()), units.data(),
                             static_cast<int>(units.size())),
              0);
    out.resize(len);
    return out;
}

// The smallest record a peer sends (version "1"): 32 units.
std::vector<std::u16string> Smallest() {
    std::vector<std::u16string> s(ERR_INFO_FIELDS);
    // Two eyecatchers with their NULs are 12 units, "1" with its NUL is 2, and the 18 empty fields
    // are one NUL each: 32 together.
    s[0] = s[20] = u"*ERR*";
    s[1] = u"1";
    return s;
}
// Every field but the eyecatchers empty: 31 units.
std::vector<std::u16string> AllEmpty() {
    std::vector<std::u16string> s = Smallest();
    s[1] = u"";
    return s;
}

TEST_F(ErrNetTest, AcceptanceOfReceivedRecords) {
    // Accepted on both roads in, and whole for the validating reader.
    for (const auto& strings : {Smallest(), AllEmpty()}) {
        std::vector<VUN_UTF16> rec = Make(strings);
        std::vector<unsigned char> net = Utf8Of(rec);
        ASSERT_EQ(ErrCpNetToInt(net.data(), static_cast<int>(net.size())), 0) << rec.size();
        EXPECT_EQ(Record(), rec);
        // Passing null for every output asks only for the verdict; 0 rather than
        // ERRINFO_RC_INCOMPLETE means that the whole record could be walked.
        EXPECT_EQ(ErrGet(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr),
                  0)
            << rec.size();
        ErrClear();
        EXPECT_EQ(ErrCpTo(rec.data(), static_cast<int>(rec.size())), 0) << rec.size();
    }
    // Despite its name, this holds the AllEmpty() record of 31 units, not the 32 units of
    // Smallest().
    std::vector<VUN_UTF16> smallest = Make(AllEmpty());
    ASSERT_EQ(smallest.size(), 31u);

    struct Case {
        const char* name;
        std::vector<VUN_UTF16> units;
        const char* line;
    };
    std::vector<std::u16string> twenty = Smallest();
    // The text makes the record 49 units long although one string is missing, so it is refused for
    // its number of strings and not for being short.
    twenty[2] = u"a text long enough";
    twenty.erase(twenty.begin() + 5);
    std::vector<std::u16string> thirty_units = AllEmpty();  // one NUL short
    thirty_units.erase(thirty_units.begin() + 5);
    std::vector<std::u16string> bad_end = Smallest();
    bad_end[20] = u"*ERX*";
    std::vector<std::u16string> longer_end = Smallest();
    // This string still ends in "*ERR*" and its NUL, so looking only at the record's last six
    // units would let it through.
    longer_end[20] = u"x*ERR*";
    std::vector<std::u16string> longer_start = Smallest();
    // Here the first five units are right, and only the missing NUL after them gives the string
    // away.
    longer_start[0] = u"*ERR*x";
    // All 21 strings, then "*ERR*x" without a NUL after it.
    std::vector<VUN_UTF16> trailing = Make(Smallest());
    for (char16_t c : std::u16string(u"*ERR*x")) trailing.push_back(c);
    std::vector<Case> cases = {
        {"20 strings", Make(twenty), "incomplete (20 fields only)"},
        {"bad last eyecatcher", Make(bad_end), "eyecatcher destroyed"},
        {"last string longer", Make(longer_end), "eyecatcher destroyed"},
        {"30 units", Make(thirty_units), "incomplete (20 fields only)"},
        {"two eyecatchers only", Make({u"*ERR*", u"*ERR*"}), "incomplete (2 fields only)"},
        {"first unit gone", std::vector<VUN_UTF16>(smallest.begin() + 1, smallest.end()),
         "eyecatcher destroyed"},
        {"no final NUL", std::vector<VUN_UTF16>(smallest.begin(), smallest.end() - 1),
         "eyecatcher destroyed"},
        {"first string longer", Make(longer_start), "eyecatcher destroyed"},
        {"last string longer without NUL", trailing, "eyecatcher destroyed"},
    };
    for (Case& c : cases) {
        // Exact-size copies: the sanitizer sees any read past the units.
        std::vector<unsigned char> bytes = Utf8Of(c.units);
        auto exact = std::make_unique<unsigned char[]>(bytes.size());
        memcpy(exact.get(), bytes.data(), bytes.size());
        // A known record is set before each attempt because the two roads treat it differently on
        // refusal: ErrCpNetToInt leaves no record, while ErrCpTo leaves the old one untouched.
        ASSERT_EQ(ErrSet(u"C", 0, nullptr, 0, u"old", 0, nullptr), 0);
        EXPECT_EQ(ErrCpNetToInt(exact.get(), static_cast<int>(bytes.size())), ERRINFO_RC_BAD_EYECATCHER)
            << c.name;
        EXPECT_FALSE(ErrIsAInfo()) << c.name;

        auto units = std::make_unique<VUN_UTF16[]>(c.units.size());
        memcpy(units.get(), c.units.data(), c.units.size() * sizeof(VUN_UTF16));
        ASSERT_EQ(ErrSet(u"C", 0, nullptr, 0, u"old", 0, nullptr), 0);
        EXPECT_EQ(ErrCpTo(units.get(), static_cast<int>(c.units.size())), ERRINFO_RC_BAD_EYECATCHER)
            << c.name;
        EXPECT_EQ(Fld(2), u"old") << c.name;
        EXPECT_NE(Body(path_).find(c.line), std::string::npos) << c.name;
    }
    EXPECT_NE(Body(path_).find("ErrCpNetToInt: error info incomplete (20 fields only)"), std::string::npos);
    EXPECT_NE(Body(path_).find("ErrCpTo: bad err info (eyecatcher destroyed)"), std::string::npos);
    EXPECT_EQ(ErrCpNetToInt(nullptr, 0), ERRINFO_RC_BAD_EYECATCHER);
    EXPECT_EQ(ErrCpTo(nullptr, 40), ERRINFO_RC_BAD_EYECATCHER);
    // Only all five bytes of the EBCDIC eyecatcher choose EBCDIC, with its limit of 500 bytes:
    // the eyecatcher alone is EBCDIC, refused; four of its bytes are UTF-8, and not valid.
    const unsigned char eye[] = {0x5C, 0xC5, 0xD9, 0xD9, 0x5C};
    auto five = std::make_unique<unsigned char[]>(5);
    std::copy(std::begin(eye), std::end(eye), five.get());
    // Remembers where the trace ends, so the search below sees only what the next call writes.
    size_t before = Body(path_).size();
    EXPECT_EQ(ErrCpNetToInt(five.get(), 5), ERRINFO_RC_BAD_EYECATCHER);
    // The dump shows the decoded units with the low byte first: '*' is 2a00, 'E' is 4500 and 'R'
    // is 5200.
    EXPECT_NE(Body(path_).find("2a004500 52005200 2a00", before), std::string::npos)
        << "the dump of \"*ERR*\"";
    // With 501 bytes the choice of encoding shows in the return code: EBCDIC would answer
    // ERRINFO_RC_TOO_LARGE. Read as UTF-8, 0xC5 needs a continuation byte and 0xD9 is not one,
    // hence the conversion error.
    std::vector<unsigned char> four(501, 0x40);
    std::copy(eye, eye + 4, four.begin());
    EXPECT_EQ(ErrCpNetToInt(four.data(), 501), ERRINFO_RC_CONVERSION);
    // Four bytes in a block of exactly four: testing for the eyecatcher must not read a fifth.
    auto exact = std::make_unique<unsigned char[]>(4);
    std::copy(eye, eye + 4, exact.get());
    EXPECT_EQ(ErrCpNetToInt(exact.get(), 4), ERRINFO_RC_CONVERSION);
}

// Found by the error-information fuzzer: a record from caller memory whose
// version is empty, with COUNTER (or RC) emptied by ErrReplace, is 31 units,
// and must come back through the network form and through caller memory.
TEST_F(ErrNetTest, WhatTheLibraryWritesItReadsBack) {
    for (int field : {ERR_FLD_COUNTER, ERR_FLD_RC}) {
        std::vector<std::u16string> peer = AllEmpty();
        peer[field] = u"2";
        std::vector<VUN_UTF16> rec = Make(peer);
        ASSERT_EQ(rec.size(), 32u);
        // ErrCpTo writes its own count into COUNTER: both are emptied.
        ASSERT_EQ(ErrCpTo(rec.data(), static_cast<int>(rec.size())), 0) << field;
        // A number of 0 empties COUNTER and RC instead of writing "0", which brings the record
        // down from its units to the 31 of AllEmpty().
        ASSERT_EQ(ErrReplace(ERR_FLD_COUNTER, 0), 0) << field;
        ASSERT_EQ(ErrReplace(ERR_FLD_RC, 0), 0) << field;
        std::vector<VUN_UTF16> written = Record();
        ASSERT_EQ(written.size(), 31u) << field;

        unsigned char net[ERR_INFO_NET_MAX];
        int n = 0;
        ASSERT_EQ(ErrCpIntToNet(net, &n, sizeof net), 0) << field;
        ErrClear();
        auto exact = std::make_unique<unsigned char[]>(n);
        memcpy(exact.get(), net, n);
        EXPECT_EQ(ErrCpNetToInt(exact.get(), n), 0) << field;
        EXPECT_EQ(Record(), written) << field;

        std::vector<VUN_UTF16> out(written.size());
        ASSERT_EQ(ErrCpFrom(out.data(), static_cast<int>(out.size())), 0) << field;
        ErrClear();
        EXPECT_EQ(ErrCpTo(out.data(), static_cast<int>(out.size())), 0) << field;
        EXPECT_EQ(Fld(ERR_FLD_EYE_END), u"*ERR*") << field;
    }
}

TEST_F(ErrNetTest, CopiesInAndOut) {
    ASSERT_EQ(ErrSet(u"C", 0, nullptr, 0, u"mine", 0, nullptr), 0);
    ASSERT_EQ(ErrSet(u"C", 0, nullptr, 0, u"mine", 0, nullptr), 0);
    std::u16string count = Fld(14);
    // COUNTER holds decimal digits, so narrowing its units to char loses nothing. The next record
    // taken in by ErrCpTo must carry this number plus one, not the peer's 777.
    int next = std::stoi(std::string(count.begin(), count.end())) + 1;
    std::vector<std::u16string> peer = Smallest();
    peer[2] = u"peer text";
    peer[14] = u"777";
    std::vector<VUN_UTF16> rec = Make(peer);
    ASSERT_EQ(ErrCpTo(rec.data(), static_cast<int>(rec.size())), 0);
    EXPECT_EQ(Fld(2), u"peer text");
    EXPECT_EQ(Fld(14), U16(std::to_string(next)));

    std::vector<VUN_UTF16> now = Record();
    std::vector<VUN_UTF16> out(now.size());
    EXPECT_EQ(ErrCpFrom(out.data(), static_cast<int>(now.size()) - 1), ERRINFO_RC_TOO_LARGE);
    EXPECT_NE(Body(path_).find("ErrCpFrom: user error area too small"), std::string::npos);
    ASSERT_EQ(ErrCpFrom(out.data(), static_cast<int>(out.size())), 0);
    EXPECT_EQ(out, now);

    std::vector<std::u16string> huge = Smallest();
    // The smallest record has 32 units, so 480 more make 512 and are refused, while the 468 used
    // below make exactly 500.
    huge[2] = std::u16string(480, u'h');
    rec = Make(huge);
    EXPECT_EQ(ErrCpTo(rec.data(), static_cast<int>(rec.size())), ERRINFO_RC_TOO_LARGE);
    EXPECT_EQ(Fld(2), u"peer text");
    // 500 units come in (COUNTER then has no room to grow), 501 do not.
    huge[2] = std::u16string(468, u'h');
    rec = Make(huge);
    ASSERT_EQ(rec.size(), 500u);
    EXPECT_EQ(ErrCpTo(rec.data(), 500), 0);
    EXPECT_EQ(Fld(2), huge[2]);
    EXPECT_EQ(std::u16string(ErrGetFldL(2, 0)), huge[2]);  // the validating reader takes 500 units
    huge[2] += u'h';
    rec = Make(huge);
    EXPECT_EQ(ErrCpTo(rec.data(), 501), ERRINFO_RC_TOO_LARGE);
    EXPECT_NE(Body(path_).find("ErrCpTo: error info too large (501 bytes)"), std::string::npos);

    // A refused record is dumped; with no units there is nothing to dump.
    rec = Make(Smallest());
    // Turns the first eyecatcher into "*EXR*" and leaves the length as it is.
    rec[2] = u'X';
    size_t before = Body(path_).size();
    EXPECT_EQ(ErrCpTo(rec.data(), static_cast<int>(rec.size())), ERRINFO_RC_BAD_EYECATCHER);
    EXPECT_NE(Body(path_).find("bad err info", before), std::string::npos);
    // Counts the line ends written after the given offset; a result of 1 below means the message
    // came without any dump lines.
    auto lines_since = [&](size_t from) {
        std::string tail = Body(path_).substr(from);
        return std::count(tail.begin(), tail.end(), '\n');
    };
    // Two ways of passing no units: a valid pointer with length 0, and a null pointer with length
    // 40.
    const VUN_UTF16* roads[] = {rec.data(), nullptr};
    for (const VUN_UTF16* none : roads) {
        before = Body(path_).size();
        EXPECT_EQ(ErrCpTo(none, none != nullptr ? 0 : 40), ERRINFO_RC_BAD_EYECATCHER);
        EXPECT_EQ(lines_since(before), 1) << Body(path_).substr(before);
    }

    // No record: nothing to copy, into no room.
    ErrClear();
    EXPECT_EQ(ErrCpFrom(nullptr, 0), 0);
    unsigned char room[1];
    // Starts at a value other than 0, so the check proves that the call itself stored the length.
    int written = 7;
    EXPECT_EQ(ErrCpIntToNet(room, &written, 0), 0);
    EXPECT_EQ(written, 0);
    written = 7;
    EXPECT_EQ(ErrCpIntToNet2(room, &written, 0, nullptr, 0), 0);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(ErrCpIntToNet2(room, &written, 1, nullptr, 1), ERRINFO_RC_CONVERSION);
}

TEST_F(ErrNetTest, ReplaceFields) {
    // Without a record every field number answers "no info", also those that
    // are never replaceable, and each call writes the line.
    for (int field : {3, 10, 0, 20, 21, -1}) EXPECT_EQ(ErrReplace(field, 5), ERRINFO_RC_NO_INFO) << field;
    const std::string line = ThrPrefix() + "ErrReplace: no error info available\n";
    std::string none = Body(path_);
    size_t lines = 0;
    // Counts the complete lines, prefix and line end included, one for each of the six field
    // numbers tried above.
    for (size_t at = none.find(line); at != std::string::npos; at = none.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 6u) << none;
    // At level 1 the return code stays the same but the trace must not grow. Level 2 is set again
    // afterwards because later checks search for trace lines.
    ct_level = 1;
    EXPECT_EQ(ErrReplace(10, 5), ERRINFO_RC_NO_INFO);
    EXPECT_EQ(Body(path_), none);
    ct_level = 2;
    ASSERT_EQ(ErrSetSys(u"C", 1, u"m", 2, 0, u"(11111)err %d", 3, u"det", u"read", EPIPE, 9), 0);
    EXPECT_EQ(ErrReplace(10, u"x"), ERRINFO_RC_BAD_FIELD);
    EXPECT_EQ(ErrReplace(0, u"x"), ERRINFO_RC_BAD_FIELD);
    EXPECT_EQ(ErrReplace(20, u"x"), ERRINFO_RC_BAD_FIELD);
    EXPECT_EQ(ErrReplace(3, 0), 0);
    EXPECT_EQ(Fld(3), u"");
    // Field 12 treats 0 differently from field 3: it shows "0" and empties the text in field 13. A
    // real errno such as ENOENT fills field 13 with its system text.
    EXPECT_EQ(ErrReplace(12, 0), 0);
    EXPECT_EQ(Fld(12), u"0");
    EXPECT_EQ(Fld(13), u"");
    EXPECT_EQ(ErrReplace(12, ENOENT), 0);
    EXPECT_EQ(Fld(13), u"No such file or directory");
    // A format without a leading number in parentheses also empties fields 16 and 17, so the
    // number and value of the replaced ERROR do not linger.
    EXPECT_EQ(ErrReplace(2, u"now %s", u"plain"), 0);
    EXPECT_EQ(Fld(2), u"now plain");
    EXPECT_EQ(Fld(16), u"");
    EXPECT_EQ(Fld(17), u"");
    // The number in parentheses is taken off into field 18, and the values 4 and "x" are joined by
    // ";;;;" in field 19.
    EXPECT_EQ(ErrReplace(9, u"(22222)det %d/%s", 4, u"x"), 0);
    EXPECT_EQ(Fld(9), u"det 4/x");
    EXPECT_EQ(Fld(18), u"22222");
    EXPECT_EQ(Fld(19), u"4;;;;x");
    EXPECT_EQ(ErrReplace(15, u"at %d", 8), 0);
    EXPECT_EQ(Fld(15), u"at 8");
    EXPECT_EQ(ErrReplace(7, u"other/module"), 0);
    EXPECT_EQ(Fld(7), u"other/module");
    EXPECT_EQ(ErrReplace(13, static_cast<const VUN_UTF16*>(nullptr)), 0);  // no text: empty
    EXPECT_EQ(Fld(13), u"");
    EXPECT_EQ(Fld(20), u"*ERR*");
    // ERROR splits off its message number and values as DETAIL does; the
    // message numbers are formats, the value lists texts as they are.
    EXPECT_EQ(ErrReplace(2, u"(33333)err %d", 6), 0);
    EXPECT_EQ(Fld(2), u"err 6");
    EXPECT_EQ(Fld(16), u"33333");
    EXPECT_EQ(Fld(17), u"6");
    EXPECT_EQ(ErrReplace(16, u"%d", 44444), 0);
    EXPECT_EQ(Fld(16), u"44444");
    EXPECT_EQ(ErrReplace(18, u"%d", 55555), 0);
    EXPECT_EQ(Fld(18), u"55555");
    EXPECT_EQ(ErrReplace(17, u"50%%"), 0);
    EXPECT_EQ(Fld(17), u"50%%");
    EXPECT_EQ(ErrReplace(19, u"a%%b"), 0);
    EXPECT_EQ(Fld(19), u"a%%b");

    std::vector<VUN_UTF16> before = Record();
    // 450 units overflow only together with the other fields, 600 exceed the limit alone. Both
    // must leave the record exactly as it was.
    std::u16string big(450, u'b');
    EXPECT_EQ(ErrReplace(11, big.c_str()), ERRINFO_RC_TOO_LARGE);
    std::u16string huge(600, u'b');
    EXPECT_EQ(ErrReplace(11, huge.c_str()), ERRINFO_RC_TOO_LARGE);
    EXPECT_EQ(Record(), before);
    EXPECT_NE(Body(path_).find("ErrReplace: error info too large"), std::string::npos);

    // Field walks stop at the record's end.
    ASSERT_EQ(ErrSetLength(static_cast<unsigned>(before.size()) - 8), 0);
    EXPECT_EQ(ErrReplace(19, u"v"), ERRINFO_RC_INCOMPLETE);
    ASSERT_EQ(ErrSetLength(static_cast<unsigned>(before.size())), 0);

    // An empty COUNTER: ErrPr ends with an empty line.
    EXPECT_EQ(ErrReplace(14, 0), 0);
    std::u16string pr = ErrPr();
    ASSERT_GE(pr.size(), 2u);
    EXPECT_EQ(pr.substr(pr.size() - 2), u"\n\n");
    EXPECT_EQ(pr.find(u"COUNTER"), std::u16string::npos);

    // The record grows to 500 units and no further; at 500 it still takes replacements.
    size_t syscall = Fld(11).size();
    // The old text of field 11 makes room for the new one. In a record of 120 units where it holds
    // 4, the new text gets 500 - 120 + 4 = 384 units, and the result is exactly 500.
    std::u16string fits(500 - Record().size() + syscall, u's');
    ASSERT_EQ(ErrReplace(11, fits.c_str()), 0);
    EXPECT_EQ(Record().size(), 500u);
    std::u16string over = fits + u"s";
    EXPECT_EQ(ErrReplace(11, over.c_str()), ERRINFO_RC_TOO_LARGE);
    std::u16string same(fits.size(), u't');
    EXPECT_EQ(ErrReplace(11, same.c_str()), 0);
    EXPECT_EQ(Fld(11), same);
}

// Mutated forms must be refused or give a record that reads back whole.
TEST_F(ErrNetTest, MutatedFormsStayInsideTheirBuffers) {
    ct_level = 0;
    // The accented value puts a two-byte sequence into the form, so byte edits can also break the
    // encoding and not only the structure.
    ASSERT_EQ(ErrSet(u"COMP", 1, u"mod", 2, u"(12345)some %s", 3, u"detail %d", u"t\u00e9xt", 4), 0);
    std::vector<VUN_UTF16> base = Record();
    std::vector<unsigned char> net = Utf8Of(base);
    // The seed is fixed, so a failing round comes back on the next run.
    std::mt19937 rng(12345);
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<unsigned char> b = net;
        std::vector<VUN_UTF16> u = base;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 4) {
                case 0:
                    b[rng() % b.size()] = static_cast<unsigned char>(rng());
                    break;
                case 1:
                    b.resize(rng() % (b.size() + 1));
                    // Later edits in the same round take rng() modulo b.size(), which must not be
                    // zero.
                    if (b.empty()) b.push_back(0);
                    break;
                case 2:
                    // Two out of three inserted bytes are NUL, because extra terminators shift the
                    // fields and strain the walk more than random letters do.
                    b.insert(b.begin() + rng() % b.size(), static_cast<unsigned char>(rng() % 3 ? 0 : rng()));
                    break;
                case 3:
                    u[rng() % u.size()] = static_cast<VUN_UTF16>(rng() % 3 ? 0 : rng());
                    break;
            }
        }
        auto exact = std::make_unique<unsigned char[]>(b.size());
        memcpy(exact.get(), b.data(), b.size());
        if (ErrCpNetToInt(exact.get(), static_cast<int>(b.size())) == 0) {
            ++accepted;
            const VUN_UTF16* comp = nullptr;
            // An accepted form may still be reported as incomplete here; what counts is that
            // reading it gives one of these two answers and stays inside the record.
            int rc = ErrGet(&comp, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr);
            EXPECT_TRUE(rc == 0 || rc == ERRINFO_RC_INCOMPLETE);
            ErrPr();
        }
        // Drops 0 to 7 units from the end. Any cut of at least one already takes the final NUL, so
        // an intact end is left in about one round of eight.
        size_t cut = u.size() - rng() % 8;
        auto units = std::make_unique<VUN_UTF16[]>(cut);
        memcpy(units.get(), u.data(), cut * sizeof(VUN_UTF16));
        if (ErrCpTo(units.get(), static_cast<int>(cut)) == 0) {
            ++accepted;
            // Each field gets the kind of argument it takes: a number for 3, 12 and 14, plain text
            // for the value lists 17 and 19, and a format for the rest. The result is not checked,
            // since a mutated record may rightly refuse the change.
            static const int fields[] = {2, 3, 9, 12, 14, 15, 17, 19};
            int f = fields[rng() % 8];
            if (f == 3 || f == 12 || f == 14) {
                ErrReplace(f, static_cast<int>(rng()));
            } else if (f == 17 || f == 19) {
                ErrReplace(f, u"vv");
            } else {
                ErrReplace(f, u"(99999)r %s", u"s");
            }
            ErrPr();
        }
    }
    // Keeps the test from passing idly: if nearly every mutation were refused, the reading and
    // replacing code above would hardly run.
    EXPECT_GT(accepted, 100);
}

}  // namespace
