// The mode of a fuzz program that serves several targets: each target is a
// link named <program>_<mode> to the one program (vun_fuzz_modes), and the
// mode is the number after the last '_' of the name it was started by, so
// fuzz_cpic_3 runs mode 3 and a finding reruns under the same name.
#pragma once

#include <errno.h>  // program_invocation_short_name

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vunfuzz {

// The mode, 1 to `modes`; another name stops the program at once.
inline int Mode(int modes) {
    static const int mode = [modes] {
        const char* name = program_invocation_short_name;
        const char* cut = std::strrchr(name, '_');
        const int m = cut != nullptr ? std::atoi(cut + 1) : 0;
        if (m < 1 || m > modes) {
            std::fprintf(stderr, "%s: start this program by a name <program>_<mode>, mode 1 to %d\n", name,
                         modes);
            std::_Exit(2);  // not as a finding of the target
        }
        return m;
    }();
    return mode;
}

}  // namespace vunfuzz
