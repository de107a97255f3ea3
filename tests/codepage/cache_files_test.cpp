// "TCPDB.DAT" in a fresh working directory, read by a start in a child
// process under an alarm, with standard error captured through a pipe.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "codepage/cptest_cache.h"
#include "runtime/sanitizers.h"
#include "support/temp_dir.h"

namespace {

using cptest::CacheTest;

// The status is the raw wait status, so callers decode it with WIFEXITED and WEXITSTATUS. A count
// of -1 means that no result line came back, while 0 is a real answer from a start that found no
// entries.
struct ChildResult {
    int status = -1;
    std::string err;                 // everything the child wrote to standard error
    std::vector<std::string> pages;  // the database code pages after the start
    long count = -1;                 // TCPDB_count
};

// mkdtemp rewrites the pattern in place, so dir itself holds the final name afterwards. The caller
// owns the directory and removes it with removeAll.
std::string tempDir() {
    std::string dir = vuntest::TempPattern("vun_cp_tcpdb");
    EXPECT_NE(mkdtemp(dir.data()), nullptr);
    return dir;
}

// Runs a start in a child whose working directory is dir.
ChildResult startIn(const std::string& dir) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // From here on, whatever the start writes to descriptor 2 goes into the pipe, and so does
        // the result line below.
        dup2(fds[1], 2);
        // A start that blocks, for instance by opening a FIFO without a writer, is ended by the
        // alarm signal. The parent then sees a status that is not a normal exit.
        alarm(20);
        // The exit codes 3, 4 and 5 tell which step failed. _exit avoids running the exit handlers
        // and flushing the stream buffers inherited from the test process.
        if (chdir(dir.c_str()) != 0) _exit(3);
        if (rscpi_init(-1) != 0) _exit(4);
        const CCCC* b = rscpmpGet();
        // The leading newline is part of the marker the parent looks for, so the marker is found
        // even when the error output before it ends in the middle of a line.
        std::string line = "\nRESULT " + std::to_string(b->TCPDB_count);
        for (int i = 0; i < b->db_cp_count; ++i) {
            // Each page becomes a blank and four ASCII characters, which lets the parent split the
            // list at white space.
            line += ' ';
            for (int k = 0; k < 4; ++k)
                line += static_cast<char>(b->db_cps[i][k] < 0x80 ? b->db_cps[i][k] : '?');
        }
        line += "\n";
        if (write(2, line.data(), line.size()) < 0) _exit(5);
        _exit(0);
    }
    // The parent must give up its own write end first, otherwise read would never report the end
    // of the pipe and the loop would hang.
    close(fds[1]);
    ChildResult r;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    // Waiting comes after draining the pipe, because a child with much output would block on a
    // full pipe and could not exit.
    waitpid(pid, &r.status, 0);
    // The last marker counts, in case the start's own output contains the same text. The 8 below
    // is its length: a newline, six letters and a blank.
    size_t at = r.err.rfind("\nRESULT ");
    if (at != std::string::npos) {
        std::istringstream in(r.err.substr(at + 8));
        in >> r.count;
        std::string p;
        while (in >> p) r.pages.push_back(p);
        // Cutting the result line off leaves only the start's own output, which the line counts in
        // the tests rely on.
        r.err.resize(at);
    }
    return r;
}

// Counts occurrences rather than lines, and overlapping ones too, since the search resumes one
// character further on. Called with a newline it gives the number of finished lines.
int countLines(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// a child is started. Taking a string keeps embedded NUL bytes.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

void removeAll(const std::string& dir) {
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(TcpdbFile, ThePartsCases) {
    struct Case {
        std::string content;
        std::vector<std::string> pages;
        long count;
        std::vector<std::string> errLines;
    } cases[] = {
        {"TCPDB\n1100\n6100\n12345\n",
         {"4103", "1100", "6100"},
         2,
         {"TCPDB.DAT line 4: format error: \"12345\".", "Syslog: k CP6 : TCPDB&"}},
        {"1100\n", {"4103", "1100"}, 1, {}},
        {"1100\nTCPDB\n", {"4103", "1100"}, 1, {"TCPDB.DAT line 2: format error: \"TCPDB\"."}},
        {"1100\r\n4102\r\n", {"4103", "1100", "4102"}, 2, {}},
        {"\n4102\n", {"4103", "4102"}, 1, {"TCPDB.DAT line 1: format error: \"\"."}},
        {"4102\n4103", {"4103", "4102"}, 2, {}},
        {"", {"4103"}, 0, {}},
    };
    for (const Case& c : cases) {
        std::string dir = tempDir();
        writeFile(dir + "/TCPDB.DAT", c.content);
        ChildResult r = startIn(dir);
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
        EXPECT_EQ(r.pages, c.pages) << c.content;
        EXPECT_EQ(r.count, c.count) << c.content;
        for (const std::string& l : c.errLines)
            EXPECT_NE(r.err.find(l), std::string::npos) << l << "\n" << r.err;
        removeAll(dir);
    }
}

TEST(TcpdbFile, HostileFilesEndInBoundedOutcomes) {
    // When opened is false, the start must succeed as if the file had no entries. The NUL case
    // passes its length of 9, because a plain literal would end at the first NUL.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        bool opened;
        int maxFormatLines;
    } cases[] = {
        {"long line",
         [](const std::string& d) { writeFile(d + "/TCPDB.DAT", std::string(100000, '1') + "\n"); }, true,
         20},
        {"NUL bytes",
         [](const std::string& d) { writeFile(d + "/TCPDB.DAT", std::string("11\0\0\n\0\0\0\n", 9)); }, true,
         1},
        {"invalid UTF-8",
         [](const std::string& d) { writeFile(d + "/TCPDB.DAT", "\xff\xfe\xc0\n\xe2\x82\n"); }, true, 2},
        {"10 MB",  // read up to 64 KiB: the last line read is cut
         [](const std::string& d) {
             std::string s;
             // This makes 10485760 bytes. A limit of 65536 bytes holds 13107 whole lines of five
             // bytes and one byte of the next, hence the single format error allowed.
             for (int i = 0; i < 2 * 1024 * 1024; ++i) s += "1100\n";
             writeFile(d + "/TCPDB.DAT", s);
         },
         true, 1},
        {"many pages",
         [](const std::string& d) {
             std::string s;
             // All hundred numbers are well formed and different, so the count reaches 100 while
             // the list of pages stops at 50.
             for (int i = 1000; i < 1100; ++i) s += std::to_string(i) + "\n";
             writeFile(d + "/TCPDB.DAT", s);
         },
         true, 0},
        {"FIFO", [](const std::string& d) { ASSERT_EQ(mkfifo((d + "/TCPDB.DAT").c_str(), 0600), 0); }, false,
         0},
        {"symbolic link",
         [](const std::string& d) {
             // The target is a valid file, so a start that followed the link would show page 1100
             // and fail the check for 4103 alone.
             writeFile(d + "/real", "1100\n");
             ASSERT_EQ(symlink("real", (d + "/TCPDB.DAT").c_str()), 0);
         },
         false, 0},
        {"directory", [](const std::string& d) { ASSERT_EQ(mkdir((d + "/TCPDB.DAT").c_str(), 0700), 0); },
         false, 0},
    };
    for (const Case& c : cases) {
        std::string dir = tempDir();
        c.make(dir);
        ChildResult r = startIn(dir);
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << c.name << ": " << r.err;
        EXPECT_LE(r.pages.size(), 50u) << c.name;
        int formatLines = countLines(r.err, "format error:");
        EXPECT_LE(formatLines, c.maxFormatLines) << c.name;
        EXPECT_LE(countLines(r.err, "\n"), 60) << c.name;
        if (!c.opened) {
            EXPECT_EQ(r.pages, std::vector<std::string>{"4103"}) << c.name;
            EXPECT_EQ(r.count, 0) << c.name;
        }
        if (std::string(c.name) == "long line") {
            EXPECT_EQ(countLines(r.err, "further format errors suppressed"), 1);
        }
        if (std::string(c.name) == "many pages") {
            EXPECT_EQ(r.count, 100);
            EXPECT_EQ(r.pages.size(), 50u);
        }
        removeAll(dir);
    }
}

long vmRssKb() {
    // The label is six characters long; stol skips the blanks after it and stops before the unit.
    // The result is -1 when there is no such line.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST_F(CacheTest, StartFinishCyclesDoNotGrow) {
#if defined(VUN_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the sanitizer keeps freed blocks in quarantine";
#endif
    cptest::CaptureWriters capture;
    // The first twenty cycles let one-time allocations settle before the baseline is taken.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(rscpi_init(-1), 0);
        rscpf_finish(-1);
    }
    long before = vmRssKb();
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(rscpi_init(-1), 0);
        rscpf_finish(-1);
    }
    long after = vmRssKb();
    // 4096 kB over 200 cycles allows about 20 kB for each, so noise passes but a steady loss of
    // larger blocks does not.
    EXPECT_LT(after - before, 4096) << before << " -> " << after;
}

}  // namespace
