// The admin storage file: the lines written for each kind of entry, loading
// through the executor, files that must leave the storage as it was, entries
// that cannot be written so that they load back equal, and write failures
// that must leave the old file in place.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "admin/admin_text.h"
#include "admin/adtl_internal.h"
#include "support/temp_dir.h"
#include "support/trace_file.h"

namespace {

using admintest::Field;
using admintest::U16;

// Returns an empty string when the path cannot be opened, so a missing file and an empty one look
// the same here. Binary mode keeps the bytes exact for the comparisons.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Rewrites an existing file in place, so its mode stays. The stream closes on return, which puts
// the text on disk before a load follows.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A request through the executor on the current storage: the first reply.
struct FirstReply {
    int rc;
    // The value of a read entry starts at byte 44, behind four header bytes and a name of 20
    // two-byte units.
    unsigned char b[200];
};
// Builds the request by hand: type, name length, value offset and value length in bytes 0 to 3,
// the name from byte 4, the value from byte 44. valueBytes may be at most 156, the room left in
// req.
FirstReply Do(int type, const std::u16string& name, const void* value = nullptr, size_t valueBytes = 0) {
    FirstReply a{};
    unsigned char req[200] = {};
    req[0] = static_cast<unsigned char>(type);
    req[1] = 20;
    // The length counts elements, not bytes. Types ending in 1 hold 10 integers (40 bytes), the
    // others sent through here hold 40 UTF-16 units (80 bytes).
    req[3] = type % 10 == 1 ? 10 : 40;
    std::memcpy(req + 4, Field(name, 20).data(), 40);
    if (value != nullptr) std::memcpy(req + 44, value, valueBytes);
    unsigned char more = 1;
    a.rc = AdXStrg(reinterpret_cast<VUN_UTF16*>(req), reinterpret_cast<VUN_UTF16*>(a.b), &more);
    return a;
}

// Stores the ten values first to first + 9, most significant byte first. A failed ASSERT_EQ leaves
// only this helper, so the calling test runs on.
void PutInts(const std::u16string& name, int first) {
    unsigned char v[40];
    for (int i = 0; i < 10; i++) {
        // Going through unsigned makes the shifts well defined for negative input: -7 becomes FF
        // FF FF F9.
        const uint32_t x = static_cast<uint32_t>(first + i);
        v[4 * i] = static_cast<unsigned char>(x >> 24);
        v[4 * i + 1] = static_cast<unsigned char>(x >> 16);
        v[4 * i + 2] = static_cast<unsigned char>(x >> 8);
        v[4 * i + 3] = static_cast<unsigned char>(x);
    }
    ASSERT_EQ(Do(31, name, v, 40).rc, 0);
}

// Stores a plain text padded with spaces to the full 40 units, which is why saved T lines carry
// trailing blanks.
void PutText(const std::u16string& name, const std::u16string& value) {
    const std::u16string f = Field(value, 40);
    ASSERT_EQ(Do(32, name, f.data(), 80).rc, 0);
}

// The 80 value bytes of a logon-group record.
std::vector<unsigned char> Group(int vers, const std::vector<unsigned char>& addr, int srv,
                                 const std::u16string& rel, int id = 0, int type = 0, int timeReread = 0,
                                 int logonReread = 0) {
    std::vector<unsigned char> v(80, 0);
    // Nine UTF-16 units, so the eye-catcher fills bytes 0 to 17 and the version byte follows at
    // 18.
    std::memcpy(v.data(), u"LG_EYECAT", 18);
    v[18] = static_cast<unsigned char>(vers);
    // Four bytes mean IPv4: bytes 19 to 22, then four spaces up to 26. Otherwise 16 bytes are
    // copied to 38 to 53, so a vector of any size but 4 must hold at least 16.
    if (addr.size() == 4) {
        std::memcpy(v.data() + 19, addr.data(), 4);
        std::memset(v.data() + 23, ' ', 4);
    } else {
        std::memcpy(v.data() + 38, addr.data(), 16);
    }
    // The service is big-endian: 3200 is 0x0C80, stored as 0C 80. Byte 29 stays zero as a gap
    // before the release at 30.
    v[27] = static_cast<unsigned char>(srv >> 8);
    v[28] = static_cast<unsigned char>(srv);
    std::memcpy(v.data() + 30, Field(rel, 4).data(), 8);
    // The extra fields sit where the address of that version does not. Version 2 has its address
    // at 19, so they go to 38; version 4 has its address at 38, so they go to 21. A version 2
    // record therefore needs a 4-byte address and a version 4 record a 16-byte one, or the two
    // overlap.
    unsigned char* ids = v.data() + (vers == 2 ? 38 : 21);
    if (vers == 2 || vers == 4) {
        ids[0] = static_cast<unsigned char>(id);
        ids[1] = static_cast<unsigned char>(type);
        // The reread times are signed 16-bit values: -20 is stored as FF EC, 300 as 01 2C.
        ids[2] = static_cast<unsigned char>(timeReread >> 8);
        ids[3] = static_cast<unsigned char>(timeReread);
        ids[4] = static_cast<unsigned char>(logonReread >> 8);
        ids[5] = static_cast<unsigned char>(logonReread);
    }
    return v;
}

// Splits at newlines and drops them. A newline at the end adds no empty element, while an empty
// line in the middle is kept.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Gives each test its own directory and a freshly set up default storage, and clears both
// afterwards. A test that creates another handle has to destroy it itself.
class StorageFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the real name into the template, so dir_ can be taken from it only after
        // the call.
        std::string tmpl = vuntest::TempPattern("adtl_file_");
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        AdDefOpcode(AD_RZL_STRG, AdXStrg);
        AdDefOpcodeSec(AD_RZL_STRG, AdXStrgSec);
        // The default handle has to be current before the free and the init, since both work on
        // the storage that is selected.
        AdtlSetHdl(nullptr);
        AdtlFree();
        // Room for 200 entries of a kind; ReplacementIsAtomic stores 200 integer entries and
        // depends on it.
        ASSERT_EQ(AdtlInit(200, 200, 200), 0);
    }
    void TearDown() override {
        AdtlSetHdl(nullptr);
        AdtlFree();
        // The write bits come back first because rm cannot remove entries from a directory that
        // lacks them.
        std::system(("chmod -R u+w " + dir_ + " 2>/dev/null; rm -rf " + dir_).c_str());
    }
    std::string Path(const std::string& name) { return dir_ + "/" + name; }
    // Returns 0 on success and 1 on failure. The minor number shows up in the first line: 5 gives
    // "# version 1.5".
    int Save(const std::string& path, int minor = 5) { return AdtlSerialize(U16(path).c_str(), minor); }
    int Load(const std::string& path) { return AdtlDeserialize(U16(path).c_str()); }
    // Takes a snapshot of the current storage as text, so that two calls can be compared to show
    // whether anything changed. It goes through check.txt, which the next call overwrites.
    std::string Saved() {
        const std::string p = Path("check.txt");
        EXPECT_EQ(Save(p), 0);
        return ReadFile(p);
    }
    std::string dir_;
};

// An initialized storage without entries still gets its section headings, unlike one that has been
// freed.
const char kEmpty[] =
    "# version 1.5\n# Integer storage\n#\n# text storage (with logon groups)\n#\n# long text storage\n";

TEST_F(StorageFile, LinesOfEachKind) {
    EXPECT_EQ(Saved(), kEmpty);
    // Saving a freed storage succeeds too, but writes a note in place of the sections.
    AdtlFree();
    EXPECT_EQ(Saved(), "# version 1.5\n# Adm Strg Area not initialized\n");

    // No init comes before this write, so the executor has to set up the storage again by itself.
    PutInts(u"ABCDE", 1);
    // Version 5 is not a known layout: it is accepted into the storage, but the file gets only a
    // comment line for it.
    const std::vector<unsigned char> v5 = Group(5, {10, 0, 0, 1}, 3200, u"753");
    ASSERT_EQ(Do(32, u"G5", v5.data(), 80).rc, 0);
    const std::vector<unsigned char> v1 = Group(1, {10, 1, 2, 3}, 3201, u"7");
    ASSERT_EQ(Do(32, u"G1", v1.data(), 80).rc, 0);
    std::vector<unsigned char> a6(16, 0);
    // Together these bytes are 2001:0db8 followed by zeros and a final 7, printed in short form as
    // 2001:db8::7.
    a6[0] = 0x20;
    a6[1] = 0x01;
    a6[2] = 0x0d;
    a6[3] = 0xb8;
    a6[15] = 7;
    // 65535 is the largest service two bytes can hold, and -20 shows that the reread time is
    // printed with its sign.
    const std::vector<unsigned char> v4 = Group(4, a6, 65535, u"800A", 3, 202, 300, -20);
    ASSERT_EQ(Do(32, u"G4", v4.data(), 80).rc, 0);
    PutText(u"T", u"value");
    unsigned char piece[140];
    std::memcpy(piece, u"long text", 18);
    // Built by hand because Do would send a length of 40: this long text is 9 units, hence 9 in
    // byte 3 and 18 bytes copied.
    unsigned char req[200] = {33, 20, 0, 9};
    std::memcpy(req + 4, Field(u"L", 20).data(), 40);
    std::memcpy(req + 44, piece, 18);
    FirstReply a{};
    unsigned char more = 1;
    ASSERT_EQ(AdXStrg(reinterpret_cast<VUN_UTF16*>(req), reinterpret_cast<VUN_UTF16*>(a.b), &more), 0);
    const std::vector<std::string> lines = Lines(Saved());
    // Names are padded to 20 characters, releases to 4, texts to 40 (5 + 35) and long texts to 200
    // (9 + 191).
    const std::vector<std::string> expect = {
        "# version 1.5",
        "# Integer storage",
        "I\tABCDE               \t1\t2\t3\t4\t5\t6\t7\t8\t9\t10",
        "#",
        "# text storage (with logon groups)",
        "# unknown fav version (5)",
        "G\tG1                  \t1\t10.1.2.3\t3201\t7   ",
        "G\tG4                  \t4\t2001:db8::7\t65535\t800A\t3\t202\t300\t-20",
        "T\tT                   \tvalue" + std::string(35, ' '),
        "#",
        "# long text storage",
        "L\tL                   \tlong text" + std::string(191, ' '),
    };
    EXPECT_EQ(lines, expect);
}

TEST_F(StorageFile, LoadsGroupsIntegersAndTexts) {
    const std::string file = Path("in.txt");
    // The fields are unpadded, and two names appear twice. The L line must not end the load, which
    // the AFTER line behind it proves; AFTER also holds the smallest and largest 32-bit values.
    WriteFile(file,
              "# version 1.5\n"
              "I\tCNT\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\n"
              "I\tCNT\t9\t9\t9\t9\t9\t9\t9\t9\t9\t9\n"
              "G\tGRP\t2\t127.0.0.1\t3200\t753\t5\t201\t-1\t32767\n"
              "T\tT1\tshort\n"
              "T\tT1\tsecond wins\n"
              "L\tLONG\tpassed over\n"
              "I\tAFTER\t-2147483648\t2147483647\t0\t0\t0\t0\t0\t0\t0\t-1\n");
    vuntest::TraceFile trace(2);
    ASSERT_EQ(Load(file), 0);
    EXPECT_NE(trace.Text().find("AdtlDeserialize: not implemented"), std::string::npos);
    FirstReply cnt = Do(21, u"CNT");
    ASSERT_EQ(cnt.rc, 0);
    // Bytes 47 and 83 are the low bytes of the first and the tenth integer. They read 1 and 10,
    // not 9, so the first line for CNT wins.
    EXPECT_EQ(cnt.b[47], 1);
    EXPECT_EQ(cnt.b[83], 10);
    EXPECT_EQ(Do(21, u"AFTER").rc, 0);
    FirstReply t = Do(22, u"T1");
    ASSERT_EQ(t.rc, 0);
    // For texts it is the other way round: the later line replaces the earlier one.
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(t.b + 44), 40), Field(u"second wins", 40));
    FirstReply g = Do(22, u"GRP");
    ASSERT_EQ(g.rc, 0);
    const unsigned char* v = g.b + 44;
    EXPECT_EQ(v[18], 2);
    EXPECT_EQ(std::vector<unsigned char>(v + 19, v + 27),
              (std::vector<unsigned char>{127, 0, 0, 1, 32, 32, 32, 32}));
    EXPECT_EQ(v[27] << 8 | v[28], 3200);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(v + 30), 4), u"753 ");
    EXPECT_EQ(v[38], 5);
    EXPECT_EQ(v[39], 201);
    // -1 is FF FF in two bytes; 32767 is 7F FF, so its high byte at 42 is 7F.
    EXPECT_EQ(v[40], 0xFF);
    EXPECT_EQ(v[41], 0xFF);
    EXPECT_EQ(v[42], 0x7F);
    // The extra fields of version 2 end at byte 43, and the rest of the value has to be zero.
    EXPECT_EQ(std::vector<unsigned char>(v + 44, v + 80), std::vector<unsigned char>(36, 0));
    EXPECT_EQ(v[29], 0);
    // Saving writes the padded form, so the line differs from the one loaded: the name has 20
    // characters and the release is "753 ".
    const std::vector<std::string> lines = Lines(Saved());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "G\tGRP                 \t2\t127.0.0.1\t3200\t753 \t5\t201\t-1\t32767"),
              lines.end());
}

TEST_F(StorageFile, RoundTrip) {
    // The first entry runs from -7 to 2, so both signs pass through the file.
    for (int i = 0; i < 30; i++) PutInts(U16("INT" + std::to_string(i)), i * 1000 - 7);
    // These characters take two and three bytes in UTF-8; the entry after the loop adds a
    // surrogate pair, which takes four.
    for (int i = 0; i < 30; i++)
        PutText(U16("TXT" + std::to_string(i)), u"v\u00e4l\u20ac " + U16(std::to_string(i)));
    PutText(u"PAIR\U0001F600", u"\U0001F600 pair");
    // One record for each of the versions 1 to 4, with an IPv4-mapped address in version 3 and the
    // lowest 16-bit value, -32768, in version 4.
    const std::vector<unsigned char> groups[] = {
        Group(1, {192, 168, 0, 1}, 3200, u"753"),
        Group(2, {10, 0, 0, 2}, 3201, u"754", 1, 2, -1, 60),
        Group(3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 172, 16, 0, 3}, 3202, u"755"),
        Group(4, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3203, u"756", 9, 101, 0, -32768),
    };
    for (size_t i = 0; i < 4; i++)
        ASSERT_EQ(Do(32, U16("GRP" + std::to_string(i)), groups[i].data(), 80).rc, 0);
    const std::string first = Path("first.txt"), second = Path("second.txt");
    ASSERT_EQ(Save(first), 0);
    AD_STRG_HDL* h = AdtlIGetHdl();
    // The slots are copied by value because AdtlFree gives up the area they live in.
    std::vector<AD_STRG_TEXT> texts(h->area->text.slots, h->area->text.slots + h->area->text.peek);
    std::vector<AD_STRG_INTG> ints(h->area->intg.slots, h->area->intg.slots + h->area->intg.peek);
    AdtlFree();
    ASSERT_EQ(Load(first), 0);
    ASSERT_EQ(Save(second), 0);
    EXPECT_EQ(std::system(("cmp -s " + first + " " + second).c_str()), 0)
        << ReadFile(first) << ReadFile(second);
    // iconv fails on a malformed sequence, so a zero status shows that the file is valid UTF-8.
    EXPECT_EQ(std::system(("iconv -f UTF-8 -t UTF-8 " + first + " > /dev/null").c_str()), 0);
    // Every entry reads back equal, slot for slot.
    h = AdtlIGetHdl();
    // The counts must agree before the loops index both sides. Comparing slots as well as files
    // catches a difference that the writer would not put into a line.
    ASSERT_EQ(h->area->text.peek, static_cast<int>(texts.size()));
    ASSERT_EQ(h->area->intg.peek, static_cast<int>(ints.size()));
    for (size_t i = 0; i < texts.size(); i++)
        EXPECT_EQ(std::memcmp(&texts[i], &h->area->text.slots[i], sizeof texts[i]), 0) << "text slot " << i;
    for (size_t i = 0; i < ints.size(); i++)
        EXPECT_EQ(std::memcmp(&ints[i], &h->area->intg.slots[i], sizeof ints[i]), 0) << "integer slot " << i;
}

TEST_F(StorageFile, BadFilesKeepTheStorage) {
    PutInts(u"KEEP", 42);
    // A second, empty storage, so that the refusals are checked on a created handle as well as on
    // the default one.
    AD_STRG_HDL* other = AdtlCreateHdl(10, 10, 10);
    const std::string before = Saved();
    // A valid line placed before a faulty one: if the load kept what it had read so far, NEW would
    // show up in the snapshot.
    const std::string good = "I\tNEW\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\n";
    struct Case {
        const char* what;
        std::string text;
        int rc;
    };
    // Ends in a tab, ready for the four extra fields. Its first six characters, "G\tGRP\t", also
    // start the case with an IPv6 address in version 2.
    const std::string g2 = "G\tGRP\t2\t127.0.0.1\t3200\t753\t";
    // The numeric cases lie just outside the range of their field, such as 65536 for a service or
    // 256 for an id. The overlong name alone gives 2 instead of 1.
    const Case cases[] = {
        {"empty line", good + "\n", 1},
        {"unknown tag", good + "X\tA\tB\n", 1},
        {"integer without its last field", good + "I\tA\t1\t2\t3\t4\t5\t6\t7\t8\t9\n", 1},
        {"text without its value", "T\tA\n", 1},
        {"group without logon reread", g2 + "1\t2\t3\n", 1},
        {"group without release", "G\tGRP\t1\t127.0.0.1\t3200\n", 1},
        {"not a number", "I\tA\t1x\t2\t3\t4\t5\t6\t7\t8\t9\t10\n", 1},
        {"beyond 32 bits", "I\tA\t2147483648\t2\t3\t4\t5\t6\t7\t8\t9\t10\n", 1},
        {"below 32 bits", "I\tA\t-2147483649\t2\t3\t4\t5\t6\t7\t8\t9\t10\n", 1},
        {"far beyond", "I\tA\t99999999999999999999\t2\t3\t4\t5\t6\t7\t8\t9\t10\n", 1},
        {"service 65536", "G\tGRP\t1\t127.0.0.1\t65536\t753\n", 1},
        {"id 256", g2 + "256\t1\t1\t1\n", 1},
        {"type -1", g2 + "1\t-1\t1\t1\n", 1},
        {"reread 32768", g2 + "1\t1\t32768\t1\n", 1},
        {"reread -32769", g2 + "1\t1\t1\t-32769\n", 1},
        {"version 0", "G\tGRP\t0\t127.0.0.1\t3200\t753\n", 1},
        {"version 5", "G\tGRP\t5\t127.0.0.1\t3200\t753\n", 1},
        {"address", "G\tGRP\t1\tno.such.address\t3200\t753\n", 1},
        {"IPv6 in version 1", "G\tGRP\t1\t2001:db8::1\t3200\t753\n", 1},
        {"IPv6 in version 2", g2.substr(0, 6) + "2\t::1\t3200\t753\t1\t1\t1\t1\n", 1},
        {"address of 46 units", "G\tGRP\t3\t" + std::string(46, '1') + "\t3200\t753\n", 1},
        {"name of 21 units", "I\t" + std::string(21, 'n') + "\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\n", 2},
    };
    // The cast gives both list elements the same type; with a bare nullptr the loop could not
    // deduce one.
    for (AD_STRG_HDL* current : {static_cast<AD_STRG_HDL*>(nullptr), other}) {
        AdtlSetHdl(current);
        const std::string expected = Saved();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string file = Path("bad.txt");
            WriteFile(file, c.text);
            EXPECT_EQ(Load(file), c.rc);
            // Loading must not touch the file it reads either.
            EXPECT_EQ(ReadFile(file), c.text);
            EXPECT_EQ(AdtlIGetHdl(), current == nullptr ? AdtlIGetHdl() : current);
            EXPECT_EQ(Saved(), expected);
        }
        EXPECT_EQ(Load(Path("missing.txt")), 1);
        EXPECT_EQ(Load(dir_), 1);  // a read error: the directory itself
        EXPECT_EQ(AdtlDeserialize(nullptr), 1);
        EXPECT_EQ(Saved(), expected);
    }
    // Back on the default storage, KEEP must still be its only entry.
    AdtlSetHdl(nullptr);
    EXPECT_EQ(Saved(), before);
    // With no handler for the storage opcode every line is refused.
    AdClearOpcodes();
    const std::string file = Path("good.txt");
    WriteFile(file, good);
    EXPECT_EQ(Load(file), 1);
    EXPECT_EQ(Saved(), before);
    // Registering this one handler is enough for the same file to load, so loading depends on it
    // and not on AdDefOpcode.
    AdDefOpcodeSec(AD_RZL_STRG, AdXStrgSec);
    EXPECT_EQ(Load(file), 0);
    EXPECT_NE(Saved(), before);
    // TearDown frees only the default storage, so this handle is destroyed here, after it has
    // stopped being the current one.
    AdtlDestroyHdl(&other);
}

TEST_F(StorageFile, SerializeRefusesWhatCannotLoadBackEqual) {
    struct Case {
        const char* what;
        int type;
        std::u16string name;
        std::u16string value;
        // Part of the trace line that has to name the kind of storage, the slot and the reason.
        const char* line;
    };
    // Half of a surrogate pair has no valid UTF-8 form, so it could not be read back.
    const std::u16string lone(1, static_cast<char16_t>(0xD800));
    // Tab and newline separate fields and lines in the file. Written as it is, the text with
    // "EVIL" would load back as a short text and a separate group line.
    const Case cases[] = {
        {"tab in a name", 31, u"A\tB", u"", "integer storage slot 0: name not writable"},
        {"newline in a text", 32, u"T", u"x\nG\tEVIL\t1\t1.2.3.4\t1\t1",
         "text storage slot 100: value not writable"},
        {"tab in a text", 32, u"T", u"a\tb", "text storage slot 100: value not writable"},
        {"unpaired surrogate", 32, u"T", u"a" + lone + u"b", "text storage slot 100: value not writable"},
        {"surrogate in a name", 31, lone, u"", "integer storage slot 0: name not writable"},
        {"empty text", 32, u"T", std::u16string(1, u'\0') + u"hidden",
         "text storage slot 100: empty value not writable"},
        {"newline in a long text", 33, u"L", u"a\nb", "long text storage slot 0: value not writable"},
    };
    const std::string file = Path("out.txt");
    // Known contents, so that any write to the target shows.
    WriteFile(file, "old contents\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from nothing leaves one entry per case, which makes the slot number in the
        // trace predictable.
        AdtlFree();
        std::u16string v = c.value;
        // Pads to the 40 units copied below, with zeros for a long text and spaces for the rest.
        // The offending unit lies within the first ten in these cases.
        v.resize(40, c.type == 33 ? u'\0' : u' ');
        unsigned char req[200] = {static_cast<unsigned char>(c.type), 20, 0,
                                  static_cast<unsigned char>(c.type == 33 ? 40 : 10)};
        std::memcpy(req + 4, Field(c.name, 20).data(), 40);
        std::memcpy(req + 44, v.data(), 80);
        unsigned char reply[200];
        unsigned char more = 1;
        // The executor takes these entries without complaint; the refusal comes only on saving.
        ASSERT_EQ(AdXStrg(reinterpret_cast<VUN_UTF16*>(req), reinterpret_cast<VUN_UTF16*>(reply), &more), 0);
        vuntest::TraceFile trace(1);
        EXPECT_EQ(Save(file), 1);
        EXPECT_NE(trace.Text().find(c.line), std::string::npos) << trace.Text();
        EXPECT_EQ(ReadFile(file), "old contents\n");
    }
    // A group record whose release is empty would lose its fields on loading.
    AdtlFree();
    std::vector<unsigned char> g = Group(1, {1, 2, 3, 4}, 1, u"");
    // Group pads an empty release with spaces, so the zeros are put over it here to make it truly
    // empty.
    std::memset(g.data() + 30, 0, 8);
    ASSERT_EQ(Do(32, u"G", g.data(), 80).rc, 0);
    EXPECT_EQ(Save(file), 1);
    EXPECT_EQ(ReadFile(file), "old contents\n");
    // Counts names containing "tmp", to show that a refused save leaves no temporary file. The
    // output is read instead of the status, because grep reports failure when the count is 0.
    std::system(("ls " + dir_ + " | grep -c tmp > " + Path("count")).c_str());
    EXPECT_EQ(ReadFile(Path("count")), "0\n");
}

TEST_F(StorageFile, ReplacementIsAtomic) {
    for (int i = 0; i < 200; i++) PutInts(U16("I" + std::to_string(i)), i);
    const std::string file = Path("store.txt");
    WriteFile(file, "old\n");
    // A mode other than the 0600 a new file gets, so the check below shows that the replacement
    // takes over the mode of the old file.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(Save(file), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    const std::string full = ReadFile(file);
    const std::string fresh = Path("fresh.txt");
    ASSERT_EQ(Save(fresh), 0);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A file-size limit below the file: the write fails, the old file stays.
    WriteFile(file, "old\n");
    // The limit is set in a child so that it cannot affect the rest of the test run.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Crossing the limit would otherwise kill the process by signal; ignored, it makes the
        // write fail with an error that Save can report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {static_cast<rlim_t>(full.size() / 2), static_cast<rlim_t>(full.size() / 2)};
        setrlimit(RLIMIT_FSIZE, &lim);
        // _exit hands the result of Save to the parent and skips the exit handlers copied from the
        // test process.
        _exit(Save(file));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadFile(file), "old\n");

    // A symlink at the target is replaced, never followed.
    const std::string victim = Path("victim.txt");
    WriteFile(victim, "victim\n");
    const std::string link = Path("link.txt");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(Save(link), 0);
    EXPECT_EQ(ReadFile(victim), "victim\n");
    // lstat looks at the link itself; stat would report a regular file even if the link were still
    // there.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(link), full);

    // A directory without write permission (root writes anyway).
    if (geteuid() != 0) {
        const std::string locked = Path("locked");
        // Mode 0500 allows entering the directory but not creating a file in it.
        ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
        EXPECT_EQ(Save(locked + "/x.txt"), 1);
    }
    EXPECT_EQ(AdtlSerialize(nullptr, 1), 1);
    // Missing parent directories are not created.
    EXPECT_EQ(Save(Path("no/such/dir.txt")), 1);
    // The -a option includes names that start with a dot, so a hidden temporary file would be
    // counted too.
    std::system(("ls -a " + dir_ + " | grep -c tmp > " + Path("count")).c_str());
    EXPECT_EQ(ReadFile(Path("count")), "0\n");
}

}  // namespace
