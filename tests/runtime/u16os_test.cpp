// Operating-system calls with UTF-16 arguments, against glibc on the UTF-8
// names in a temporary directory; dirname and basename against libgen.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <libgen.h>

#include "runtime/u16os.h"
#include "runtime/u16string.h"
#include "support/temp_dir.h"
#include "support/trace_capture.h"

namespace {

using U16 = std::u16string;

// Decodes by hand, without the runtime's own conversion, so expected values don't depend on the
// code under test. The input must be well-formed UTF-8: nothing checks continuation bytes or a
// sequence cut off at the end.
U16 widenPath(const std::string& s) {
    U16 r;
    for (size_t i = 0; i < s.size();) {  // UTF-8 test names only
        unsigned char c = s[i];
        uint32_t v;
        // The lead byte alone gives the sequence length: 0xC3 starts two bytes, 0xF0 four.
        int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
        // for four. For C3 A4 that leaves 3, and (3 << 6) | 0x24 is 0xE4.
        v = n == 1 ? c : c & (0xFF >> (n + 1));
        for (int k = 1; k < n; ++k) v = (v << 6) | (s[i + k] & 0x3F);
        // Above the BMP the value becomes a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
        // top bits 0x3D give 0xD83D and whose low ten bits 0x200 give 0xDE00.
        if (v > 0xFFFF) {
            r += static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10));
            r += static_cast<char16_t>(0xDC00 + ((v - 0x10000) & 0x3FF));
        } else {
            r += static_cast<char16_t>(v);
        }
        i += n;
    }
    return r;
}

// Gives each test its own temporary directory. path() and upath() name the same file in UTF-8 and
// UTF-16, so what a wrapper does through one can be checked with glibc through the other.
class OsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        dir_ = tmp_.path();
    }
    std::string path(const std::string& leaf) { return dir_ + "/" + leaf; }
    U16 upath(const std::string& leaf) { return widenPath(path(leaf)); }
    // Uses lstat, so a symbolic link counts as existing even when its target does not.
    static bool exists(const std::string& p) {
        struct stat st;
        return lstat(p.c_str(), &st) == 0;
    }
    vuntest::TempDir tmp_{"vun_os_"};
    std::string dir_;
};

const std::string kUml = "\xC3\xA4";            // U+00E4
const std::string kSmile = "\xF0\x9F\x98\x80";  // U+1F600

TEST_F(OsTest, FilesAndDirectoriesUnderUtf8Names) {
    std::string d = "d" + kUml + kSmile, f = "f" + kSmile + ".txt", g = "g" + kUml;
    ASSERT_EQ(mkdirU16(upath(d).c_str(), 0750), 0);
    struct stat st;
    ASSERT_EQ(stat(path(d).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    FILE* fp = fopenU16(upath(f).c_str(), u"w");
    ASSERT_NE(fp, nullptr);
    // The mode "w" doesn't ask for close-on-exec, so the flag has to come from fopenU16 itself.
    EXPECT_TRUE(fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC);
    fputs("data", fp);
    fclose(fp);
    EXPECT_TRUE(exists(path(f)));

    EXPECT_EQ(renameU16(upath(f).c_str(), upath(g).c_str()), 0);
    EXPECT_FALSE(exists(path(f)));
    EXPECT_TRUE(exists(path(g)));
    // The rename left only g; the link brings f back as a second name of the same inode, hence the
    // link count of 2 below.
    EXPECT_EQ(linkU16(upath(g).c_str(), upath(f).c_str()), 0);
    EXPECT_EQ(stat(path(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(chmodU16(upath(g).c_str(), 0604), 0);
    EXPECT_EQ(stat(path(g).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    EXPECT_EQ(accessU16(upath(g).c_str(), R_OK), 0);
    // Access time first, then modification time; the second value is the one checked through
    // st_mtime.
    struct utimbuf times = {1000000, 2000000};
    EXPECT_EQ(utimeU16(upath(g).c_str(), &times), 0);
    EXPECT_EQ(stat(path(g).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 2000000);
    // Giving the file to its present owner and group needs no privilege, so this also succeeds for
    // an ordinary user.
    EXPECT_EQ(chownU16(upath(g).c_str(), getuid(), getgid()), 0);
    EXPECT_EQ(mkfifoU16(upath("fifo" + kUml).c_str(), 0600), 0);
    EXPECT_EQ(stat(path("fifo" + kUml).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    struct statvfs a, b;
    EXPECT_EQ(statvfsU16(upath(d).c_str(), &a), 0);
    EXPECT_EQ(statvfs(path(d).c_str(), &b), 0);
    EXPECT_EQ(a.f_bsize, b.f_bsize);

    // The same failures and errno as glibc on the 8-bit names.
    struct Case {
        int mine, theirs;
    } failures[] = {
        {rmdirU16(upath(g).c_str()), rmdir(path(g).c_str())},
        {mkdirU16(upath(d).c_str(), 0700), mkdir(path(d).c_str(), 0700)},
        {unlinkU16(upath("none").c_str()), unlink(path("none").c_str())},
        {accessU16(upath("none").c_str(), F_OK), access(path("none").c_str(), F_OK)},
    };
    for (const auto& c : failures) EXPECT_EQ(c.mine, c.theirs);
    // Cleared so that an ENOENT left by the failures above can't satisfy the check.
    errno = 0;
    EXPECT_EQ(unlinkU16(upath("none").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);

    int fd = creatU16(upath("c" + kSmile).c_str(), 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    EXPECT_EQ(unlinkU16(upath(f).c_str()), 0);
    EXPECT_EQ(removeU16(upath(g).c_str()), 0);
    EXPECT_EQ(rmdirU16(upath(d).c_str()), 0);
    EXPECT_FALSE(exists(path(d)));
}

TEST_F(OsTest, OpenPassesTheModeOnlyWhenCreating) {
    // With no umask the permission bits on disk are exactly the mode that was passed. The mask
    // belongs to the whole process, so it is put back below.
    mode_t old = umask(0);
    int fd = openU16(upath("o" + kUml).c_str(), O_CREAT | O_WRONLY, 0640);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    struct stat st;
    fstat(fd, &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    close(fd);
    // O_TMPFILE creates too: without the mode the file would get mode 0.
    fd = openU(widenPath(dir_).c_str(), O_TMPFILE | O_RDWR, 0600);
    // Not every filesystem supports O_TMPFILE; where the open fails, the mode check is skipped.
    if (fd >= 0) {
        fstat(fd, &st);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        close(fd);
    }
    umask(old);
    fd = openU16(upath("o" + kUml).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST_F(OsTest, LimitsMakeNoCall) {
    // A real file at a path of exactly 1025 bytes: a wrapper that called
    // unlink would remove it.
    std::string p = dir_;
    // Components of 100 characters stay below the usual 255-byte name limit. The loop ends with at
    // least 825 bytes, leaving a last name of at most 199. With p at 830 bytes, the slash and 194
    // 'f's make 1025.
    while (p.size() < 1025 - 200) {
        p += "/" + std::string(100, 'd');
        ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    }
    std::string last = p + "/" + std::string(1025 - p.size() - 1, 'f');
    ASSERT_EQ(last.size(), 1025u);
    // One 'f' shorter: 1024 bytes, the longest path the wrappers accept. It names a different file
    // in the same directory.
    std::string fits = last.substr(0, 1024);
    // glibc's open takes both lengths, so both files really exist and a refusal below can't be
    // mistaken for a missing file.
    for (const auto& s : {last, fits}) {
        int fd = open(s.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    errno = 0;
    EXPECT_EQ(unlinkU16(widenPath(last).c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_TRUE(exists(last));
    EXPECT_EQ(unlinkU16(widenPath(fits).c_str()), 0);
    EXPECT_FALSE(exists(fits));
    // 1023 bytes and a two-byte character: cut before it would name 'fits'.
    int fd = open(fits.c_str(), O_CREAT | O_WRONLY, 0600);
    close(fd);
    // This is 1024 UTF-16 units but 1025 bytes, so the refusal also shows that the limit counts
    // converted bytes, not units.
    U16 cut = widenPath(last.substr(0, 1023)) + u"\u00E4";
    errno = 0;
    EXPECT_EQ(unlinkU16(cut.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_TRUE(exists(fits));

    // A bad second path renames nothing.
    EXPECT_EQ(renameU16(widenPath(fits).c_str(), widenPath(last + "x").c_str()), -1);
    // The source path is within the limit, so only the destination of 1026 bytes can have stopped
    // the rename.
    EXPECT_TRUE(exists(fits));
    EXPECT_EQ(fopenU16(widenPath(last).c_str(), u"r"), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);

    // Modes of 63 characters pass, 64 do not.
    U16 mode63 = u"r" + U16(62, u'b');
    // The repeated 'b' changes nothing on Linux, so the length is the only difference between this
    // mode and the refused one below.
    FILE* f = fopenU16(widenPath(fits).c_str(), mode63.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    fclose(f);
    errno = 0;
    EXPECT_EQ(fopenU16(widenPath(fits).c_str(), (mode63 + u"b").c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(OsTest, OpenTraceOnlyAtHighWithTheLast80Units) {
    std::string name = std::string(20, 'A') + std::string(80, 'z');
    for (int level : {U16_TRACE_MEDIUM, U16_TRACE_HIGH, -1}) {
        vuntest::TraceCapture cap(level);
        FILE* f = fopenU16(upath(name).c_str(), u"w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        EXPECT_EQ(fopenU16(upath("missing/x").c_str(), u"r"), nullptr);  // never traced
        // The opening quote directly before the 80 'z's makes the match exact: one unit more of
        // the path would put an 'A' between them. The pattern stops before the descriptor number,
        // which can vary.
        int traced = cap.count("fopenU16 \"" + std::string(80, 'z') + "\" (fileno 0x");
        EXPECT_EQ(traced, level == U16_TRACE_MEDIUM ? 0 : 1) << level;
        EXPECT_EQ(cap.count("missing"), 0);
    }
}

TEST_F(OsTest, ReadlinkAndGetcwd) {
    std::string target = "t" + kUml + kSmile;  // 5 units
    ASSERT_EQ(symlinkU16(widenPath(target).c_str(), upath("l").c_str()), 0);
    char raw[64];
    // readlink writes no terminator, so the string is built from the returned length.
    ssize_t n = readlink(path("l").c_str(), raw, sizeof raw);
    ASSERT_EQ(std::string(raw, n), target);
    VUN_UTF16 buf[16];
    // The result leaves out the terminator: 't', U+00E4 and the surrogate pair are 4 units. That
    // is why a buffer of 4 fails below.
    EXPECT_EQ(readlinkU16(upath("l").c_str(), buf, 16), 4);
    EXPECT_EQ(U16(buf), widenPath(target));
    EXPECT_EQ(readlinkU16(upath("l").c_str(), buf, 4), -1);  // no room for the terminator
    EXPECT_EQ(readlinkU16(upath("none").c_str(), buf, 16), -1);
    EXPECT_EQ(errno, ENOENT);
    for (long size : {0L, -1L}) {  // no room at all, as readlink itself answers
        errno = 0;
        EXPECT_EQ(readlinkU16(upath("l").c_str(), buf, size), -1);
        EXPECT_EQ(errno, EINVAL);
    }

    std::string sub = path("w" + kSmile);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    // The working directory is shared by the whole process; it is saved here and restored before
    // the fixture's directory goes away.
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdirU16(widenPath(sub).c_str()), 0);
    // The expected text comes from getcwd rather than from sub, because getcwd resolves any
    // symbolic links in the temporary path.
    char there[4096];
    ASSERT_NE(getcwd(there, sizeof there), nullptr);
    VUN_UTF16 cwd[512];
    EXPECT_EQ(getcwdU16(cwd, 512), cwd);
    EXPECT_EQ(U16(cwd), widenPath(there));
    // With a null buffer the result is allocated, and the caller releases it with free.
    VUN_UTF16* alloc = getcwdU16(nullptr, 512);
    ASSERT_NE(alloc, nullptr);
    EXPECT_EQ(U16(alloc), widenPath(there));
    free(alloc);
    // Length without the terminator: a buffer of this size is one unit short and gives ERANGE, one
    // more unit succeeds.
    size_t units = widenPath(there).size();
    errno = 0;
    EXPECT_EQ(getcwdU16(cwd, static_cast<long>(units)), nullptr);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(getcwdU16(cwd, static_cast<long>(units) + 1), cwd);
    for (long size : {0L, -1L}) {  // getcwd's own answer for an empty buffer
        errno = 0;
        EXPECT_EQ(getcwdU16(cwd, size), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    ASSERT_EQ(chdir(here), 0);

    // Names that are no UTF-8: the link text and the working directory.
    const std::string bad = "b\xC3\x28";
    // 0xC3 announces a two-byte sequence, but 0x28 is no continuation byte. Such a name can't go
    // through widenPath, so glibc creates it and enters it.
    ASSERT_EQ(symlink(bad.c_str(), path("bl").c_str()), 0);
    errno = 0;
    EXPECT_EQ(readlinkU16(upath("bl").c_str(), buf, 16), -1);
    EXPECT_EQ(errno, EILSEQ);
    ASSERT_EQ(mkdir(path(bad).c_str(), 0700), 0);
    ASSERT_EQ(chdir(path(bad).c_str()), 0);
    // Both ways of returning the text must report the failure: the caller's buffer and the
    // allocated one.
    for (VUN_UTF16* into : {cwd, static_cast<VUN_UTF16*>(nullptr)}) {
        errno = 0;
        EXPECT_EQ(getcwdU16(into, 512), nullptr);
        EXPECT_EQ(errno, EILSEQ);
    }
    ASSERT_EQ(chdir(here), 0);
}

TEST_F(OsTest, MkstempPopenSystemAndDl) {
    EXPECT_EQ(mkstempU16(nullptr), -1);
    U16 pattern = upath("m" + kUml + "XXXXXX");
    // The X's are replaced in place, so the argument must be writable; pattern afterwards holds
    // the name of the created file.
    int fd = mkstempU16(pattern.data());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    EXPECT_EQ(pattern.find(u"XXXXXX"), U16::npos);
    std::string made;
    // Looks up the name as it is on disk. The new file is the only entry starting with 'm', so the
    // order of readdir doesn't matter.
    for (DIR* d = opendir(dir_.c_str()); d;) {
        dirent* e = readdir(d);
        if (!e) {
            closedir(d);
            break;
        }
        if (e->d_name[0] == 'm') made = path(e->d_name);
    }
    EXPECT_EQ(widenPath(made), pattern);
    U16 bad = upath("noX");
    EXPECT_EQ(mkstempU16(bad.data()), -1);
    EXPECT_EQ(errno, EINVAL);

    // The shell's printf turns the octal escapes into the bytes C3 A4, the UTF-8 form of U+00E4.
    FILE* p = popenU16(u"printf '\\303\\244'", u"r");
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(fcntl(fileno(p), F_GETFD) & FD_CLOEXEC);
    char out[8] = {};
    EXPECT_EQ(fread(out, 1, sizeof out, p), 2u);
    EXPECT_EQ(std::string(out), kUml);
    pclose(p);
    EXPECT_NE(systemU16(nullptr), 0);
    int st = systemU16(u"exit 3");
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3);

    // No loader error may be pending at this point. Reading an error also clears it, which the
    // second null check below confirms.
    EXPECT_EQ(dlerrorU16(), nullptr);
    EXPECT_EQ(dlopenU16(u"/nonexistent/libvun\u00E4.so", RTLD_NOW), nullptr);
    VUN_UTF16* e = dlerrorU16();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(dlopen("/nonexistent/libvun\xC3\xA4.so", RTLD_NOW), nullptr);
    EXPECT_EQ(U16(e), widenPath(dlerror()));
    EXPECT_EQ(dlerrorU16(), nullptr);
    // The text's buffer holds 5119 units and the terminator: a missing symbol
    // whose name makes the loader's text that long, and one unit longer.
    dlsym(RTLD_DEFAULT, "vun_no_such_symbol");
    // Length of the loader's message without the symbol name. If that were 40, a name of 5079
    // characters would give a text of exactly 5119. Calling dlerror here also clears the error
    // before the loop.
    const size_t around = strlen(dlerror()) - strlen("vun_no_such_symbol");
    for (size_t units : {size_t{5119}, size_t{5120}}) {
        const std::string name(units - around, 's');
        dlsym(RTLD_DEFAULT, name.c_str());
        errno = 0;
        VUN_UTF16* text = dlerrorU16();
        if (units == 5119) {
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(strlenU16(text), units);
        } else {
            // A text that doesn't fit is reported as an error, not returned cut short.
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(errno, ENAMETOOLONG);
        }
    }
    // A null name opens the main program itself.
    void* self = dlopenU16(nullptr, RTLD_NOW);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(dlsymU16(RTLD_DEFAULT, u"strlen"), dlsym(RTLD_DEFAULT, "strlen"));
    dlclose(self);
}

TEST(DirBaseName, AgreeWithLibgen) {
    const char* rows[] = {"/usr/lib", "/usr",      "usr", "/",  "a//b/",
                          "abc/",     "/usr/lib/", "a/",  "",   "///a",
                          "a/b",      "//a//b//",  "./x", "..", "\xC3\xA4/\xF0\x9F\x98\x80"};
    for (const char* r : rows) {
        std::string s8 = r;
        // Both functions may write into their argument, so each call gets its own copy of the row.
        U16 d16 = widenPath(s8), b16 = widenPath(s8);
        std::string d8 = s8, b8 = s8;
        U16 dir = U16(dirnameU16(d16.data()));
        U16 base = U16(basenameU16(b16.data()));
        EXPECT_EQ(dir, widenPath(dirname(d8.data()))) << "dirname of '" << r << "'";
        // The POSIX basename. The GNU one returns an empty string for a path with a trailing
        // slash, such as "abc/", and would not agree.
        EXPECT_EQ(base, widenPath(__xpg_basename(b8.data()))) << "basename of '" << r << "'";
    }
    // glibc keeps "//" (POSIX leaves it open); the root is the answer here
    U16 two = u"//", two2 = u"//";
    EXPECT_EQ(U16(dirnameU16(two.data())), u"/");
    EXPECT_EQ(U16(basenameU16(two2.data())), u"/");
    EXPECT_EQ(U16(dirnameU16(nullptr)), u".");
    EXPECT_EQ(U16(basenameU16(nullptr)), u".");
    U16 p = u"/usr/lib/";
    EXPECT_EQ(U16(basenameU16(p.data())), u"lib");
    // c_str() is read only up to the terminator written over the slash; the size of p itself is
    // still 9.
    EXPECT_EQ(U16(p.c_str()), u"/usr/lib");  // trailing slash cleared in place
    U16 r = u"usr";
    VUN_UTF16* dot = dirnameU16(r.data());
    EXPECT_NE(dot, r.data());  // the static "."
    EXPECT_EQ(U16(dot), u".");
}

}  // namespace
