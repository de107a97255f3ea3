// File version markers: the library's own marker lines, and the search for
// marker lines in any file.
#include "runtime/vunversion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/vunversion_build.h"

namespace {

// The marker lines are constant data of the library file itself, so that the
// same search run on the library finds them; used and retain keep them through
// the linker's garbage collection.
#define VUN_MARKER(name, text) __attribute__((used, retain)) const char name[] = "#[%]VUN" text
VUN_MARKER(kOwnFileVersion, "FileVersion: " VUN_FILE_VERSION);
VUN_MARKER(kOwnProductVersion, "ProductVersion: " VUN_PRODUCT_VERSION);
VUN_MARKER(kOwnPlatform, "Platform: " VUN_PLATFORM);
VUN_MARKER(kOwnSpecialBuild, "SpecialBuild: " VUN_SPECIAL_BUILD);
VUN_MARKER(kOwnCompatibilityLevel, "CompatibilityLevel: " VUN_COMPATIBILITY_LEVEL);
#undef VUN_MARKER

constexpr char kMarker[] = "#[%]VUN";
constexpr size_t kMarkerLen = sizeof kMarker - 1;
constexpr size_t kChunk = 8192;
constexpr size_t kLineMax = 126;

constexpr char kFileVersionKey[] = "FileVersion: ";
constexpr char kProductVersionKey[] = "ProductVersion: ";
constexpr char kPlatformKey[] = "Platform: ";
constexpr char kSpecialBuildKey[] = "SpecialBuild: ";
constexpr char kLevelKey[] = "CompatibilityLevel: ";

// The value of an own marker: the text after the marker and its key.
template <size_t N>
const char* ownValue(const char* marker, const char (&)[N]) {
    return marker + kMarkerLen + (N - 1);
}

template <size_t N>
const char* valueOf(const char* line, size_t len, const char (&key)[N]) {
    return len >= N - 1 && memcmp(line, key, N - 1) == 0 ? line + (N - 1) : nullptr;
}

struct Outputs {
    char** text[4];  // file version, product version, platform, special build
    int* fileVersionNumber;
    int* level;

    bool complete() const {
        for (char** t : text) {
            if (*t == nullptr) return false;
        }
        return level == nullptr || *level != -1;
    }

    void replace(char** out, const char* value) {
        if (*value == 0) return;
        free(*out);
        *out = strdup(value);
    }

    void take(const char* line, size_t len) {
        if (const char* v = valueOf(line, len, kFileVersionKey)) {
            replace(text[0], v);
            if (*v != 0 && fileVersionNumber != nullptr) *fileVersionNumber = atoi(v);
        } else if (const char* v = valueOf(line, len, kProductVersionKey)) {
            replace(text[1], v);
        } else if (const char* v = valueOf(line, len, kPlatformKey)) {
            replace(text[2], v);
        } else if (const char* v = valueOf(line, len, kSpecialBuildKey)) {
            replace(text[3], v);
        } else if (const char* v = valueOf(line, len, kLevelKey)) {
            if (level != nullptr) *level = atoi(v);
        }
    }
};

// Scans the file for marker lines until the outputs are complete; true then.
bool scanVunversion(FILE* f, Outputs& out) {
    std::vector<char> chunk(kChunk);
    char line[kLineMax + 1];
    size_t lineLen = 0;
    bool inLine = false;
    size_t matched = 0;
    auto endLine = [&] {
        line[lineLen] = 0;
        out.take(line, lineLen);
        inLine = false;
        lineLen = 0;
        return out.complete();
    };
    size_t n;
    while ((n = fread(chunk.data(), 1, kChunk, f)) > 0) {
        for (size_t i = 0; i < n; ++i) {
            char c = chunk[i];
            if (inLine) {
                // The byte past the longest line is dropped and ends the line.
                if (c == 0 || lineLen == kLineMax) {
                    if (endLine()) return true;
                } else {
                    line[lineLen++] = c;
                }
                continue;
            }
            if (c == kMarker[matched]) {
                if (++matched == kMarkerLen) {
                    matched = 0;
                    inLine = true;
                }
            } else {
                matched = c == kMarker[0] ? 1 : 0;
            }
        }
    }
    return inLine && endLine();
}

}  // namespace

int GetVUNFileVersionEx(const char* path, char** fileVersion, char** productVersion, char** platform,
                        char** specialBuild, int* fileVersionNumber, int* compatibilityLevel) {
    if (path == nullptr) {
        *fileVersion = strdup(ownValue(kOwnFileVersion, kFileVersionKey));
        *productVersion = strdup(ownValue(kOwnProductVersion, kProductVersionKey));
        *platform = strdup(ownValue(kOwnPlatform, kPlatformKey));
        *specialBuild = strdup(ownValue(kOwnSpecialBuild, kSpecialBuildKey));
        if (fileVersionNumber != nullptr)
            *fileVersionNumber = atoi(ownValue(kOwnFileVersion, kFileVersionKey));
        if (compatibilityLevel != nullptr)
            *compatibilityLevel = atoi(ownValue(kOwnCompatibilityLevel, kLevelKey));
        return 1;
    }
    Outputs out{{fileVersion, productVersion, platform, specialBuild}, fileVersionNumber, compatibilityLevel};
    for (char** t : out.text) *t = nullptr;
    if (compatibilityLevel != nullptr) *compatibilityLevel = -1;
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return 0;
    bool complete = scanVunversion(f, out);
    fclose(f);
    if (complete) return 1;
    bool texts = true;
    for (char** t : out.text) texts = texts && *t != nullptr;
    if (texts) {
        // Only the level is missing: it is optional.
        *compatibilityLevel = 0;
        return 1;
    }
    for (char** t : out.text) {
        free(*t);
        *t = nullptr;
    }
    return 0;
}

int GetVUNFileVersion(const char* path, char** fileVersion, char** productVersion, char** platform,
                      char** specialBuild) {
    return GetVUNFileVersionEx(path, fileVersion, productVersion, platform, specialBuild, nullptr, nullptr);
}
