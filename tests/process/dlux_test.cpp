// The dynamic loader against real libraries: libm, the GSS-API library, a
// missing file, and symlinks in a temporary directory.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "process/dlux.h"
#include "process/errinfo.h"
#include "thread_start.h"
#include "trace_support.h"

using namespace trace_test;

namespace {

using process_test::kThreaded;

// Serves as target of the symlinks and source of the copy below, and also as the path that the
// bare name "libm.so.6" is expected to resolve to in the trace.
constexpr const char* kLibm = "/lib/x86_64-linux-gnu/libm.so.6";

// Narrows UTF-16 to char by keeping the low byte of each unit, so the result is right for ASCII
// text only. The input must be non-null and end in a zero unit.
std::string A(const VUN_UTF16* s) {
    std::string out;
    for (; *s != 0; ++s) out += static_cast<char>(*s);
    return out;
}

// Gives each test its own temporary directory with a trace file in it, which the tests read back
// through Body(path_). TearDown resets the trace before dir_ is destroyed, since members outlive
// TearDown.
class DlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kThreaded);
        path_ = OpenTrace(dir_, "dev.trc", 3);
    }
    void TearDown() override { ResetTrace(); }
    TempDir dir_;
    std::string path_;
};

TEST_F(DlTest, SameNameTwiceIsOneHandleWithACount) {
    // The start value 99 is neither a valid handle nor -1, so the checks can tell that the call
    // wrote the variable.
    DL_HANDLE a = 99, b = 99;
    ASSERT_EQ(DlLoadLib(u"libm.so.6", &a), 0);
    ASSERT_EQ(DlLoadLib(u"libm.so.6", &b), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(vun::dl::UseCount(a), 2);
    // A name is the same only in all its units: its beginning is another name.
    DL_HANDLE prefix = 99;
    EXPECT_EQ(DlLoadLib(u"libm.so.", &prefix), DLENOACCESS);
    EXPECT_EQ(prefix, -1);
    void* fn = nullptr;
    ASSERT_EQ(DlLoadFunc(a, u"cos", nullptr, &fn), 0);
    EXPECT_EQ(reinterpret_cast<double (*)(double)>(fn)(0.0), 1.0);
    // A failed symbol lookup must leave the output pointer alone, unlike a failed load, which sets
    // the handle to -1. The address of fn is just a recognisable non-null value.
    void* untouched = &fn;
    EXPECT_EQ(DlLoadFunc(a, u"no_such_symbol_here", nullptr, &untouched), DLENOACCESS);
    EXPECT_EQ(untouched, &fn);

    // DlUnloadLib sets the caller's variable to -1 even while the library stays in use, so a copy
    // of the number is needed to look at the slot afterwards.
    DL_HANDLE keep = a;
    ASSERT_EQ(DlUnloadLib(&a), 0);
    EXPECT_EQ(a, -1);
    EXPECT_EQ(vun::dl::UseCount(keep), 1);
    EXPECT_EQ(DlLoadFunc(keep, u"sin", nullptr, &fn), 0);
    ASSERT_EQ(DlUnloadLib(&b), 0);
    // The second unload takes the count from 1 to 0 and frees the slot. UseCount then reports -1,
    // not 0, and the old number is refused as invalid.
    EXPECT_EQ(vun::dl::UseCount(keep), -1);
    EXPECT_EQ(DlLoadFunc(keep, u"sin", nullptr, &fn), DLEINVAL);
    DL_HANDLE again = keep;
    EXPECT_EQ(DlUnloadLib(&again), DLEINVAL);
    // Handles run from 0 to 63, so 64 is the first number past the end.
    for (DL_HANDLE bad : {-1, 64, -7, 1000})
        EXPECT_EQ(DlLoadFunc(bad, u"cos", nullptr, &fn), DLEINVAL) << bad;

    std::string body = Body(path_);
    EXPECT_NE(
        body.find("DlLoadLib: successful dlopen(\"libm.so.6\"), hdl " + std::to_string(keep) + ", count 2"),
        std::string::npos)
        << body;
    EXPECT_NE(body.find("DlUnloadLib: counted (count=1)"), std::string::npos);
    EXPECT_NE(body.find("DlLoadLib: resolved \"" + std::string(kLibm) + "\""), std::string::npos) << body;
    EXPECT_NE(body.find("DlLoadFunc: invalid handle (64)"), std::string::npos);
    EXPECT_NE(body.find("DlLoadFunc: dlsym(no_such_symbol_here)= "), std::string::npos);
}

TEST_F(DlTest, GssApiLibrary) {
    DL_HANDLE h = -1;
    ASSERT_EQ(DlLoadLib(u"libgssapi_krb5.so.2", &h), 0);
    void* fn = nullptr;
    EXPECT_EQ(DlLoadFunc(h, u"gss_init_sec_context", nullptr, &fn), 0);
    // RTLD_NOLOAD succeeds only if the library is already in the process, which shows that
    // DlLoadLib really loaded it. It still takes a reference, hence the dlclose.
    void* direct = dlopen("libgssapi_krb5.so.2", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(fn, dlsym(direct, "gss_init_sec_context"));
    dlclose(direct);
    EXPECT_EQ(DlUnloadLib(&h), 0);
}

TEST_F(DlTest, NamesAndParameters) {
    DL_HANDLE h = 5;
    EXPECT_EQ(DlLoadLib(nullptr, &h), DLENOACCESS);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(DlLoadLib(u"", &h), DLENOACCESS);
    std::string body = Body(path_);
    EXPECT_NE(body.find("DlLoadLib: NULL libname supplied"), std::string::npos);
    EXPECT_NE(body.find("DlLoadLib: empty string libname supplied"), std::string::npos);

    // 255 units load (a symlink to libm), 256 are refused.
    std::string dir = dir_.path() + "/";
    // Pads the file name so that the whole path has 255 characters: a directory prefix of 20 would
    // get 235 letters.
    std::string name255 = dir + std::string(255 - dir.size(), 'l');
    ASSERT_EQ(symlink(kLibm, name255.c_str()), 0);
    std::u16string u255 = U16(name255);
    ASSERT_EQ(u255.size(), 255u);
    ASSERT_EQ(DlLoadLib(u255.c_str(), &h), 0);
    EXPECT_EQ(DlUnloadLib(&h), 0);
    // No file exists under this longer name, so DLEINVAL rather than DLENOACCESS shows that the
    // length was the reason for the refusal.
    std::u16string u256 = u255 + u"x";
    EXPECT_EQ(DlLoadLib(u256.c_str(), &h), DLEINVAL);
    EXPECT_NE(Body(path_).find("DlLoadLib: libname too long (256 chars, max 256)"), std::string::npos);

    EXPECT_EQ(DlSetParam(0), 0);
    EXPECT_EQ(DlSetParam(1), DLENOTSUPP);
    // Both 0x001 and 0x002 give lazy binding, 0x040 and 0x100 add nothing to the mode, and 0x011
    // shows that bits combine: 0x001 gives RTLD_LAZY and 0x010 gives RTLD_GLOBAL.
    struct Case {
        int flags, mode;
    } cases[] = {
        {0x001, RTLD_LAZY},     {0x002, RTLD_LAZY},   {0x004, RTLD_NOW},
        {0x008, RTLD_LOCAL},    {0x010, RTLD_GLOBAL}, {0x020, RTLD_NOLOAD},
        {0x200, RTLD_NODELETE}, {0x040 | 0x100, 0},   {0x011, RTLD_LAZY | RTLD_GLOBAL},
    };
    for (const Case& c : cases) EXPECT_EQ(vun::dl::convert_2_rtld_flags(c.flags), c.mode) << c.flags;
}

TEST_F(DlTest, FailedLoadSetsTheErrorInformation) {
    const char* missing = "/nonexistent-dir/libnope.so.1";
    DL_HANDLE h = 3;
    EXPECT_EQ(DlLoadLib(U16(missing).c_str(), &h), DLENOACCESS);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_COMPONENT)), "DL (Dynamic Loader)");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_RC)), "-2");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_VERSION)), "4");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_ERROR)), "DlLoadLib()==DLENOACCESS");
    // Clears any pending loader message, and errno is zeroed next, so that both values read below
    // come from the direct dlopen. That call repeats the failure to obtain the system's own text
    // for comparison.
    dlerror();
    errno = 0;
    ASSERT_EQ(dlopen(missing, RTLD_LAZY), nullptr);
    // Saved at once, because later library calls may change errno.
    int err = errno;
    std::string system_text = dlerror();
    std::string detail = A(ErrGetFld(ERR_FLD_DETAIL));
    // The errno part (empty when dlopen left errno 0) follows the system's text.
    std::string errno_part = err != 0 ? " (errno=" + std::to_string(err) + "," + strerror(err) + ")" : "";
    // The closing quote is followed by one space, and a non-empty errno part starts with its own,
    // so two spaces appear before "(errno=". With errno 0 the text ends in a single space.
    EXPECT_EQ(detail,
              std::string("dlopen(\"") + missing + "\") FAILED\n  \"" + system_text + "\" " + errno_part);
    EXPECT_NE(Body(path_).find("DlLoadLib()==DLENOACCESS - dlopen("), std::string::npos);
    // The path's '%' stays as it is in DETAIL.
    EXPECT_EQ(DlLoadLib(u"/nonexistent-dir/lib%%s.so", &h), DLENOACCESS);
    // The literal holds two percent signs. Had the path been used as a format string, they would
    // have collapsed into one and the search would fail.
    EXPECT_NE(A(ErrGetFld(ERR_FLD_DETAIL)).find("lib%%s.so"), std::string::npos)
        << A(ErrGetFld(ERR_FLD_DETAIL));
}

TEST_F(DlTest, PathRules) {
    DL_HANDLE h = -1;
    // A slash makes the name a path, which must then be absolute; a bare name such as "libm.so.6"
    // is accepted.
    EXPECT_EQ(DlLoadLib(u"lib/libm.so.6", &h), DLENOACCESS);
    EXPECT_NE(A(ErrGetFld(ERR_FLD_DETAIL)).find("must be absolute"), std::string::npos);
    EXPECT_EQ(DlLoadLib(u"./libm.so.6", &h), DLENOACCESS);

    // A copy of libm in an open directory, then in a private one.
    std::string open_dir = dir_.File("open");
    ASSERT_EQ(mkdir(open_dir.c_str(), 0755), 0);
    // The mode given to mkdir is cut down by the umask, so chmod is needed to make the directory
    // really writable by others.
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    std::string lib = open_dir + "/libcopy.so";
    ASSERT_EQ(std::system(("cp " + std::string(kLibm) + " " + lib).c_str()), 0);
    // With the file itself writable by its owner only, the refusal can come only from the
    // directory's mode.
    ASSERT_EQ(chmod(lib.c_str(), 0644), 0);
    EXPECT_EQ(DlLoadLib(U16(lib).c_str(), &h), DLENOACCESS);
    EXPECT_NE(A(ErrGetFld(ERR_FLD_DETAIL)).find("directory is writable"), std::string::npos);
    // In a sticky directory other users cannot replace a file they do not own, so the same library
    // now loads.
    ASSERT_EQ(chmod(open_dir.c_str(), 01777), 0);  // sticky, like /tmp
    ASSERT_EQ(DlLoadLib(U16(lib).c_str(), &h), 0);
    EXPECT_EQ(DlUnloadLib(&h), 0);
    // Closes the directory again, so that the next two refusals depend on the file's mode alone.
    ASSERT_EQ(chmod(open_dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(lib.c_str(), 0666), 0);
    EXPECT_EQ(DlLoadLib(U16(lib).c_str(), &h), DLENOACCESS);
    EXPECT_NE(A(ErrGetFld(ERR_FLD_DETAIL)).find("file is writable"), std::string::npos);
    ASSERT_EQ(chmod(lib.c_str(), 0664), 0);  // by the group alone
    EXPECT_EQ(DlLoadLib(U16(lib).c_str(), &h), DLENOACCESS);
    EXPECT_NE(A(ErrGetFld(ERR_FLD_DETAIL)).find("file is writable"), std::string::npos);
}

TEST_F(DlTest, SixtyFiveNamesAndThreads) {
    // The first 64 names fill the handle table and the last one finds it full. All of them link to
    // the same libm, so slots are counted by name, not by the library behind it.
    std::vector<std::u16string> names;
    for (int i = 0; i < 65; ++i) {
        std::string link = dir_.File("libm" + std::to_string(i) + ".so");
        ASSERT_EQ(symlink(kLibm, link.c_str()), 0);
        names.push_back(U16(link));
    }
    // Eight threads load the same 64 names at once: each name gets one slot.
    std::vector<std::vector<DL_HANDLE>> got(8, std::vector<DL_HANDLE>(64, -1));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Each thread covers all 64 names from a different start: thread 3 begins at 24,
            // reaches 63 and wraps to 0. Loads of new names thus mix with repeated loads.
            for (int i = 0; i < 64; ++i)
                DlLoadLib(names[(i + t * 8) % 64].c_str(), &got[t][(i + t * 8) % 64]);
        });
    }
    for (auto& th : threads) th.join();
    for (int i = 0; i < 64; ++i) {
        for (int t = 0; t < 8; ++t) ASSERT_EQ(got[t][i], got[0][i]) << i;
        // One use per thread. This also catches a load that failed everywhere, where the handles
        // would agree at -1.
        EXPECT_EQ(vun::dl::UseCount(got[0][i]), 8);
    }
    DL_HANDLE h = 7;
    EXPECT_EQ(DlLoadLib(names[64].c_str(), &h), DLENOHANDLE);
    EXPECT_EQ(h, -1);
    EXPECT_NE(Body(path_).find("DlLoadLib: no free handle (max 64)"), std::string::npos);
    // Each name was loaded eight times, so it takes eight unloads to free its slot.
    for (int t = 0; t < 8; ++t) {
        for (int i = 0; i < 64; ++i) ASSERT_EQ(DlUnloadLib(&got[t][i]), 0);
    }
    // The name refused before now loads, which shows that freed slots are used again.
    ASSERT_EQ(DlLoadLib(names[64].c_str(), &h), 0);
    EXPECT_EQ(DlUnloadLib(&h), 0);
}

}  // namespace
