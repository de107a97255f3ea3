// Runs the password comparison on equal-length texts that differ at the first
// or at the last byte, for an instruction count under callgrind.
#include <cstring>

#include "ni/traffic_control.h"

int main(int argc, char** argv) {
    static char ref[65], user[65];
    std::memset(ref, 'a', 64);
    std::memcpy(user, ref, 65);
    bool last = argc > 1 && std::strcmp(argv[1], "last") == 0;
    user[last ? 63 : 0] = 'b';
    int bad = 0;
    for (int i = 0; i < 1000; ++i) bad += NiITimeConstPasswordCheck(ref, user) != 0;
    return bad == 1000 ? 0 : 1;
}
