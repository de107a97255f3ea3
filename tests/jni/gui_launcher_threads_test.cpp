// The GUI client launcher called from several threads at once, as Java may:
// each launch gets its own program's answer, and the list of launched
// programs that every launch reaps stays whole.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jni/gui_launcher.h"
#include "support/temp_dir.h"

namespace {

// The states of this process's children ('Z': ended, not yet reaped).
std::vector<char> ChildStates() {
    std::vector<char> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) continue;
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == getpid()) out.push_back(state);
    }
    return out;
}

bool AllChildrenEnded() {
    auto states = ChildStates();
    return std::all_of(states.begin(), states.end(), [](char s) { return s == 'Z'; });
}

TEST(GuiLauncherThreads, EachLaunchGetsItsOwnAnswer) {
    vuntest::TempDir dir("gui");
    // The option value comes back as the connect string: $4 after "-n -b -o".
    const std::string gui = dir.path() + "/gui";
    std::ofstream(gui) << "#!/bin/sh\necho \"RFC_OK $4\"\n";
    chmod(gui.c_str(), 0700);
    setenv("VUNGUI", gui.c_str(), 1);
    constexpr int kThreads = 4;
    constexpr int kLaunches = 5;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < kLaunches; ++i) {
                std::u16string mine = u"t" + std::u16string(1, static_cast<char16_t>(u'0' + t)) + u"-" +
                                      std::u16string(1, static_cast<char16_t>(u'0' + i));
                VUN_UTF16 message[kGuiMessageUnits] = {};
                if (launchGui(mine.c_str(), u"RFC1", u"XYZ", 0, message) != 0 || mine != message) ++wrong[t];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;

    // Once all have ended, one more launch reaps them all: only its own program is left.
    for (int i = 0; i < 12000 && !AllChildrenEnded(); ++i) usleep(10000);
    ASSERT_TRUE(AllChildrenEnded());
    VUN_UTF16 message[kGuiMessageUnits] = {};
    EXPECT_EQ(launchGui(u"o", u"RFC1", u"XYZ", 0, message), 0);
    EXPECT_EQ(ChildStates().size(), 1u);
    unsetenv("VUNGUI");
}

}  // namespace
