// The library loaded with dlopen and closed with dlclose, three times in one
// process: each close must run the unload routine and leave the process's
// maps, each new load start afresh. The natives run on a thread that ends
// first (UnloadLiveThreadTest has one that lives on).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jni.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

// Each load leaves the runtime's process-lifetime singletons behind (made
// once with new so that no static destructor can pull them from under a late
// caller): about 80 bytes a load, which the leak checker cannot attribute
// once the library is unmapped.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

bool Mapped() {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("libvunhux3.so") != std::string::npos;
}

// Whether one of the process's descriptors is open on the file.
bool OpenHere(const std::string& file) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        if (fs::read_symlink(fd.path(), ec) == file) return true;
    }
    return false;
}

using NoArgs = jint (*)(JNIEnv*, jclass);
using OneInt = jint (*)(JNIEnv*, jclass, jint);

TEST(UnloadByDlclose, LoadStartCloseThreeTimes) {
    ASSERT_FALSE(Mapped());
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        void* lib = dlopen(VUN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto init = reinterpret_cast<NoArgs>(dlsym(lib, "Java_com_vun_conn_rfc_driver_CpicDriver_INIT"));
        auto ttl = reinterpret_cast<NoArgs>(
            dlsym(lib, "Java_com_vun_conn_rfc_driver_CpicDriver_nativeGetDNSCacheTTL"));
        auto connect = reinterpret_cast<OneInt>(
            dlsym(lib, "Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMCONNECTTIMEOUT"));
        ASSERT_NE(init, nullptr);
        ASSERT_NE(ttl, nullptr);
        ASSERT_NE(connect, nullptr);
        // Helpers stay hidden.
        EXPECT_EQ(dlsym(lib, "Hux3GetVersion"), nullptr);
        EXPECT_EQ(dlsym(lib, "Java_com_vun_conn_rfc_driver_CpicDriver_nativeCoxclose"), nullptr);
        std::thread([&] {
            EXPECT_EQ(init(nullptr, nullptr), 0);
            EXPECT_EQ(init(nullptr, nullptr), 0);
            EXPECT_EQ(connect(nullptr, nullptr, 1500), 0);
            EXPECT_EQ(ttl(nullptr, nullptr), -24);  // no host cache before NI starts
        }).join();
        EXPECT_EQ(dlclose(lib), 0);
        EXPECT_FALSE(Mapped());
    }
}

// A library that Java loads and never starts is still shut down at unload:
// every layer's end runs on layers the start never reached, and the trace
// file the load opened is closed. A start after that load runs afresh.
TEST(UnloadByDlclose, CloseWithoutStartClosesTheLoadsTrace) {
    ASSERT_FALSE(Mapped());
    vuntest::TempDir dir("unloaddlopen");
    ASSERT_FALSE(dir.path().empty());
    // As the descriptors name it.
    const std::string file =
        std::filesystem::canonical(dir.path()).string() + "/HUXNATIVE_" + std::to_string(getpid()) + ".trc";
    setenv("HUXNATIVE_TRACE", "2", 1);
    setenv("HUXNATIVE_TRACE_DIR", dir.path().c_str(), 1);
    void* lib = dlopen(VUN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    unsetenv("HUXNATIVE_TRACE");
    unsetenv("HUXNATIVE_TRACE_DIR");
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_TRUE(OpenHere(file));
    EXPECT_EQ(dlclose(lib), 0);
    EXPECT_FALSE(Mapped());
    EXPECT_FALSE(OpenHere(file));
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("trc level: 2"), std::string::npos) << text.str();

    lib = dlopen(VUN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto init = reinterpret_cast<NoArgs>(dlsym(lib, "Java_com_vun_conn_rfc_driver_CpicDriver_INIT"));
    ASSERT_NE(init, nullptr);
    std::thread([&] { EXPECT_EQ(init(nullptr, nullptr), 0); }).join();
    EXPECT_EQ(dlclose(lib), 0);
    EXPECT_FALSE(Mapped());
}

}  // namespace
