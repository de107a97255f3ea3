// Shared between the ICU loader and the class pointers, and seen by tests.
// Nothing here is exported from the shared library.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// Loader trace level: 0 none, 1 low, 4 medium, 16 high.
extern std::atomic<int> nlsui_init_trace_level;

namespace vun::icu {

constexpr int kMaxPathLn = 1025;

enum class Lvl { Low, Medium, High, LowBelowHigh };

// One loader message to stderr: the text, at medium and high padded with blanks
// to 79 characters, then " [file line] pid = N\n".
void trace(Lvl level, const char* file, int line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
// A lone line feed at high level.
void traceLineFeed();
#define VUN_ICU_TRC(level, ...) \
    ::vun::icu::trace(::vun::icu::Lvl::level, __FILE_NAME__, __LINE__, __VA_ARGS__)

// Guards the loader state and every switch of the nine pointers.
std::recursive_mutex& lock();

struct CtypeFns {
    int8_t (*isalnum)(int32_t);
    int8_t (*isalpha)(int32_t);
    int8_t (*iscntrl)(int32_t);
    int8_t (*islower)(int32_t);
    int8_t (*isprint)(int32_t);
    int8_t (*isspace)(int32_t);
    int8_t (*isupper)(int32_t);
    int32_t (*tolower)(int32_t);
    int32_t (*toupper)(int32_t);
};

enum class Binding { Lazy, Icu, Builtin, SevenBit };

// Publish all nine (under lock()).
void bind(const CtypeFns& fns, Binding kind);
void bindBuiltin();
Binding binding();

// Resolve the nine ICU class functions from a library handle: 0, or -1 after
// the two failure lines for the first missing symbol.
int resolveCtype(void* handle, CtypeFns* out);
void* commonHandle();
// Clears the 7-bit request mark of useFallBackCtype; sets it when on.
void setFallbackRequest(bool on);

void nlsui_build_full_path(const char* dir, const char* file, char* out);

enum class Family { Util, BiDi, Shaping, Norm, Break, IDNA, Collation, Trans };
bool available(Family f);

// Test seam: the three library file names the search uses instead of the
// build's own. Internal to the static runtime; never read from the environment.
void setLibraryNamesForTest(const char* common, const char* data, const char* i18n);

}  // namespace vun::icu
