// Library life: the driver start behind the INIT native, and the count of
// natives in flight that lets an unload during process exit leave running
// natives their lower layers.
#pragma once

#include <atomic>

// The load and unload steps, run by the library's static initialiser and
// terminator; always 0.
int Hux3ProcessAttach();
int Hux3ProcessDetach();

// The start sequence of the thread library, the code-page cache and CPI-C,
// once per process: 0, the code-page cache's code, or 1. A failed start is
// run again by the next call; concurrent first calls run it once.
int doruInit();

// The trace-level bit of value 4 of the trace natives: with it the bridge's
// own file "dev_hux_native.trc" is opened (once) as the process trace at
// level 1; without it that file is closed and the level 0. Returns the level
// to pass on to CPI-C (bits 0 and 1 when the bit was set).
int doruTraceBit(int level);

// The library's version text.
const char* Hux3GetVersion();

// Counts a native in for its lifetime.
class Hux3NativeCall {
public:
    Hux3NativeCall();
    ~Hux3NativeCall();
    Hux3NativeCall(const Hux3NativeCall&) = delete;
    Hux3NativeCall& operator=(const Hux3NativeCall&) = delete;
};

// Natives running now.
int Hux3NativesInFlight();
