// Real files as corpora beside the generated ones: a program of the system, a
// large text and ICU's data library, copied into the test's folder at run time.
// Our LZH streams of them decode with zlib to the same bytes, and zlib's
// streams of them decode with ours, whole and in small areas.
#include <glob.h>

#include <filesystem>
#include <string>
#include <vector>

#include "compress/cs_helpers.h"

namespace {

using namespace cstest;

// The first file the pattern names, copied into the test's folder; empty when none.
Bytes CopiedFile(const std::string& pattern) {
    glob_t g{};
    std::string first;
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) first = g.gl_pathv[0];
    ::globfree(&g);
    if (first.empty()) return {};
    const std::string copy = TempDir() + "/" + std::filesystem::path(first).filename().string();
    std::filesystem::copy_file(first, copy, std::filesystem::copy_options::overwrite_existing);
    Bytes data = ReadFile(copy);
    std::filesystem::remove(copy);
    return data;
}

TEST(RealFiles, BothWaysAgainstZlib) {
    struct File {
        const char* pattern;
        std::vector<int> levels;
        size_t outChunk;  // our decoder's output areas besides the whole stream
    } files[] = {
        {"/usr/bin/perl", {1, 2, 6, 9}, 4096},
        {"/usr/share/perl/5.*/unicore/Name.pl", {1, 2, 6, 9}, 4096},
        {"/usr/lib/x86_64-linux-gnu/libicudata.so.7*", {2}, 65536},
    };
    int tried = 0;
    for (const File& f : files) {
        const Bytes data = CopiedFile(f.pattern);
        if (data.empty()) {
            std::fprintf(stderr, "not on this machine: %s\n", f.pattern);
            continue;
        }
        ++tried;
        for (int level : f.levels) {
            SCOPED_TRACE(std::string(f.pattern) + " level " + std::to_string(level));
            const Bytes ours = Compress(data, CS_ALGORITHM_LZH | (level << 4));
            Bytes got;
            ASSERT_TRUE(ZlibInflateLzh(ours, &got));
            EXPECT_TRUE(got == data);
            const Bytes theirs = ZlibMakeLzh(data, level, Z_DEFAULT_STRATEGY, 1);
            DecodeResult whole = Decompress(theirs);
            EXPECT_EQ(whole.rc, CS_END_OF_STREAM);
            EXPECT_TRUE(whole.data == data);
            DecodeResult pieces = Decompress(theirs, 7, f.outChunk);
            EXPECT_EQ(pieces.rc, CS_END_OF_STREAM);
            EXPECT_TRUE(pieces.data == data);
        }
    }
    if (tried == 0) GTEST_SKIP() << "none of the files is on this machine";
}

}  // namespace
