// File version markers: the library's own values, and marker files built
// byte by byte (chunk boundaries, over-long lines, restarts, missing texts).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/vunversion.h"
#include "runtime/vunversion_build.h"

namespace {

using namespace std::string_literals;

// Checks the reading of version markers, from the library itself and from files written byte by
// byte. A marker is a fixed prefix, a key with its value and a closing zero byte. Tests join such
// markers into a byte string, the fixture writes it to a temporary file, and one helper runs the
// reader and copies its outputs into a result preset with values that no test expects from the
// reader. An output that still has its preset value was therefore not written.
std::string marker(const std::string& keyAndValue) { return "#[%]VUN" + keyAndValue + '\0'; }

// These four texts together make a lookup return 1. There is no CompatibilityLevel among them, so
// a test that asks for the level gets 0 from this string alone.
const std::string kFour = marker("FileVersion: 7210, 5, 0, 0") + marker("ProductVersion: 721, patch 5") +
                          marker("Platform: linuxx86_64") + marker("SpecialBuild: optU (x)");

struct Result {
    int rc = -2;
    std::string text[4];
    bool isNull[4] = {};
    int number = -7;
    int level = -7;
};

// The reader hands out heap strings that the caller owns, so each is copied and then freed here.
// The null flag is noted separately because a null text and an empty one would look the same in
// the copy.
Result read(const char* path, bool wantLevel = true) {
    char* t[4] = {};
    Result r;
    r.rc = GetVUNFileVersionEx(path, &t[0], &t[1], &t[2], &t[3], &r.number, wantLevel ? &r.level : nullptr);
    for (int i = 0; i < 4; ++i) {
        r.isNull[i] = t[i] == nullptr;
        if (t[i] != nullptr) r.text[i] = t[i];
        free(t[i]);
    }
    return r;
}

class MarkerFile : public ::testing::Test {
protected:
    // The process id keeps test processes that run at the same time from writing each other's
    // file.
    void SetUp() override { path_ = ::testing::TempDir() + "vun_markers_" + std::to_string(getpid()); }
    void TearDown() override { remove(path_.c_str()); }
    // Opening with "wb" truncates, so a test can call this repeatedly and each call reads just the
    // bytes it passed.
    Result readBytes(const std::string& bytes, bool wantLevel = true) {
        FILE* f = fopen(path_.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return read(path_.c_str(), wantLevel);
    }
    std::string path_;
};

TEST(OwnVersion, NullPathGivesTheBuildsValues) {
    Result r = read(nullptr);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.text[0], "7530, 1425, 0, 0");
    EXPECT_EQ(r.text[1], "753, patch 1425, changelist 0");
    EXPECT_EQ(r.text[2], "linuxx86_64");
    EXPECT_EQ(r.text[3], VUN_SPECIAL_BUILD);  // optU or dbgU by build type, then the build time
    EXPECT_EQ(r.number, 7530);
    EXPECT_EQ(r.level, 1);
    char* t[4] = {};
    EXPECT_EQ(GetVUNFileVersion(nullptr, &t[0], &t[1], &t[2], &t[3]), 1);
    EXPECT_STREQ(t[2], "linuxx86_64");
    for (char* p : t) free(p);
}

TEST_F(MarkerFile, FourTextsAndLevel) {
    Result r = readBytes("junk"s + kFour + marker("CompatibilityLevel: 3") + "tail");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.text[0], "7210, 5, 0, 0");
    EXPECT_EQ(r.text[1], "721, patch 5");
    EXPECT_EQ(r.text[2], "linuxx86_64");
    EXPECT_EQ(r.text[3], "optU (x)");
    EXPECT_EQ(r.number, 7210);
    EXPECT_EQ(r.level, 3);
}

TEST_F(MarkerFile, EmptyFileVersionLeavesTheNumber) {
    Result r = readBytes(kFour + marker("FileVersion: "));  // read on for the level
    EXPECT_EQ(r.number, 7210);
    // Two of the four texts are not enough, so the result is 0, and the empty value gives no
    // number to store.
    r = readBytes(marker("FileVersion: ") + marker("ProductVersion: 2"));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.number, -7);  // no file version read: untouched
}

TEST_F(MarkerFile, SplitAcrossTheChunkBoundary) {
    // A marker that straddles byte 8192, then a value that straddles 16384.
    std::string bytes(8190, 'x');
    // The first marker starts at 8190, so its "#[" lies before the boundary and "%]VUN" after it.
    // The cut at Platform drops the last two markers, which are added again further on.
    bytes += kFour.substr(0, kFour.find("#[%]VUNPlatform"));
    // Padding up to 16364 puts the next marker's 17 bytes of prefix and key before 16381, so "abc"
    // ends the second chunk and "d" starts the third.
    bytes += std::string(16384 - 20 - bytes.size(), 'y');
    bytes += marker("Platform: abcdefghijklmnopqrstuvwxyz");
    bytes += marker("SpecialBuild: s");
    Result r = readBytes(bytes, false);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.text[0], "7210, 5, 0, 0");
    EXPECT_EQ(r.text[2], "abcdefghijklmnopqrstuvwxyz");
}

TEST_F(MarkerFile, OverLongLineKeeps126BytesAndIsSearchedOn) {
    // The key "FileVersion: " takes 13 bytes, so a value of 187 makes a line of 200, counted
    // behind the prefix.
    std::string value(200 - 13, 'v');
    // A marker that begins at byte 130 of the long line.
    value.replace(130 - 13, 24, "#[%]VUNPlatform: inside"s + '\0');
    std::string bytes =
        marker("FileVersion: " + value) + marker("ProductVersion: p") + marker("SpecialBuild: s");
    Result r = readBytes(bytes);
    EXPECT_EQ(r.rc, 1);
    // The 126 bytes kept include the 13 of the key, which leaves 113 for the value. The marker at
    // byte 130 lies in the cut-off part and must still be found.
    EXPECT_EQ(r.text[0].size(), 126u - 13u);
    EXPECT_EQ(r.text[2], "inside");
}

struct FileCase {
    const char* name;
    std::string bytes;
    bool wantLevel;
    int rc;
    const char* fileVersion;  // null: expected null
    const char* platform;
    // A row that does not ask for the level expects -7, the preset value; a failed lookup that
    // asks for it gives -1.
    int level;
};

TEST_F(MarkerFile, Cases) {
    const FileCase cases[] = {
        {"restart inside a marker", "#[%"s + kFour, true, 1, "7210, 5, 0, 0", "linuxx86_64", 0},
        {"a later empty value keeps the earlier", kFour + marker("Platform: "), true, 1, "7210, 5, 0, 0",
         "linuxx86_64", 0},
        {"only an empty platform",
         marker("FileVersion: 1") + marker("ProductVersion: 2") + marker("Platform: ") +
             marker("SpecialBuild: 4"),
         true, 0, nullptr, nullptr, -1},
        // Without the level the search stops at the fourth text; with it, a
        // later marker replaces the earlier value and the level ends as 0.
        {"stops at the fourth text", kFour + marker("FileVersion: 9"), false, 1, "7210, 5, 0, 0",
         "linuxx86_64", -7},
        {"reads on for the level", kFour + marker("FileVersion: 9"), true, 1, "9", "linuxx86_64", 0},
        {"level -1 counts as missing", kFour + marker("CompatibilityLevel: -1"), true, 1, "7210, 5, 0, 0",
         "linuxx86_64", 0},
        {"no markers", "plain bytes\n"s, true, 0, nullptr, nullptr, -1},
        {"an empty level is 0 and ends the search",
         kFour + marker("CompatibilityLevel: ") + marker("FileVersion: 9"), true, 1, "7210, 5, 0, 0",
         "linuxx86_64", 0},
        {"a key without its blank is no key",
         marker("FileVersion: 1") + marker("ProductVersion: 2") + marker("Platform:xy") +
             marker("SpecialBuild: 4"),
         true, 0, nullptr, nullptr, -1},
        {"line cut by the end", kFour.substr(0, kFour.size() - 1), true, 1, "7210, 5, 0, 0", "linuxx86_64",
         0},
    };
    for (const FileCase& c : cases) {
        Result r = readBytes(c.bytes, c.wantLevel);
        EXPECT_EQ(r.rc, c.rc) << c.name;
        // A lookup that lacks one text gives back none of them, so rows with rc 0 expect null even
        // where the file has a FileVersion.
        EXPECT_EQ(r.isNull[0], c.fileVersion == nullptr) << c.name;
        if (c.fileVersion != nullptr) {
            EXPECT_EQ(r.text[0], c.fileVersion) << c.name;
        }
        EXPECT_EQ(r.isNull[2], c.platform == nullptr) << c.name;
        if (c.platform != nullptr) {
            EXPECT_EQ(r.text[2], c.platform) << c.name;
        }
        EXPECT_EQ(r.level, c.level) << c.name;
    }
}

TEST(MissingFile, NothingFound) {
    Result r = read("/nonexistent/vun/file");
    EXPECT_EQ(r.rc, 0);
    for (bool n : r.isNull) EXPECT_TRUE(n);
    // A file that cannot be opened looks like one without markers: the level is set to -1 while
    // the number stays untouched.
    EXPECT_EQ(r.level, -1);
    EXPECT_EQ(r.number, -7);
}

}  // namespace
