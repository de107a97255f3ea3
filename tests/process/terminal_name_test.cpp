// The terminal name against the system's, on a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "process/terminal_name.h"

namespace {

TEST(TerminalName, PseudoTerminalAndNoTerminal) {
    // /dev/null opens but is no terminal, so the result must be null.
    int devnull = open("/dev/null", O_RDONLY);
    EXPECT_EQ(ttynameU16(devnull), nullptr);
    close(devnull);
    int pt = posix_openpt(O_RDWR | O_NOCTTY);
    // Where no pseudo-terminal can be had, the comparison is skipped and the test still passes.
    // grantpt and unlockpt must come before the slave side is opened.
    if (pt >= 0 && grantpt(pt) == 0 && unlockpt(pt) == 0) {
        int slave = open(ptsname(pt), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        char name[128];
        ASSERT_EQ(ttyname_r(slave, name, sizeof name), 0);
        const VUN_UTF16* t = ttynameU(slave);
        ASSERT_NE(t, nullptr);
        // Terminal device names are ASCII.
        EXPECT_EQ(std::u16string(t), std::u16string(name, name + strlen(name)));
        close(slave);
    }
    if (pt >= 0) close(pt);
}

}  // namespace
