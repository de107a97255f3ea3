// Text of ERROR frames travels as 7-bit network codes; only the printable
// ASCII range has a local character.
#include <array>
#include <cstdlib>
#include <cstring>

#include "process/dptrc.h"
#include "snc/host_bridge.h"
#include "snc/snc_internal.h"

namespace {

constexpr std::array<unsigned char, 128> MakeAsciiTable() {
    std::array<unsigned char, 128> t{};
    for (int c = 32; c <= 126; ++c) t[c] = static_cast<unsigned char>(c);
    return t;
}

// The inverse, built as the start would build it: the last network code
// without a character (127) lands on local character 0.
constexpr std::array<unsigned char, 256> MakeLocalTable() {
    std::array<unsigned char, 256> t{};
    constexpr std::array<unsigned char, 128> ascii = MakeAsciiTable();
    for (int c = 0; c < 128; ++c) t[ascii[c]] = static_cast<unsigned char>(c);
    return t;
}

}  // namespace

// Built at compile time rather than by the start, so no thread ever sees
// them half written.
extern const std::array<unsigned char, 128> snc_dbg_ascii_table = MakeAsciiTable();
extern const std::array<unsigned char, 256> snc_dbg_loc_to_ascii = MakeLocalTable();
static_assert(MakeLocalTable()[0] == 127 && MakeLocalTable()['A'] == 'A' && MakeLocalTable()[9] == 0);

namespace {

size_t Convert(char* out, const char* text, size_t size, const char* function, const char* kind,
               bool to_net) {
    if (out == nullptr || size == 0) return 0;
    out[size - 1] = 0;
    size_t n = 0;
    size_t end = size;
    unsigned unrecognized = 256;
    if (text != nullptr) {
        for (; n < size - 1 && text[n] != 0; ++n) {
            auto c = static_cast<unsigned char>(text[n]);
            unsigned char mapped;
            if (to_net) {
                mapped = snc_dbg_loc_to_ascii[c];
                if (mapped == 0) {
                    unrecognized = c;
                    mapped = '?';
                }
            } else if (c >= 128) {
                unrecognized = c;
                mapped = '?';
            } else {
                mapped = snc_dbg_ascii_table[c];
                // A code without a local character ends the text; the rest
                // is still looked at for the unrecognized-code line.
                if (mapped == 0 && end == size) end = n;
            }
            if (n < end) out[n] = char(mapped);
        }
    }
    if (end < n) n = end;
    std::memset(out + n, 0, size - n);
    if (unrecognized != 256 && ct_level.load() > 1)
        SncPDevTrace(2, "%.32s(): unrecognized char code %u in \"%s\" string:\n    \"%.300s\"\n", function,
                     unrecognized, kind, text);
    return n;
}

}  // namespace

size_t SncPStringToNet(char* out, const char* text, size_t size) {
    return Convert(out, text, size, "SncPStringToNet", "local", true);
}

size_t SncPNetToString(char* out, const char* text, size_t size) {
    return Convert(out, text, size, "SncPNetToString", "network", false);
}

char* SncPExternalizeString(const char* text, size_t length, size_t maximum, size_t* out_length) {
    if (out_length != nullptr) *out_length = 0;
    if (text == nullptr) return nullptr;
    if (length == 0) length = std::strlen(text);
    if (length == 0) return nullptr;
    size_t n = length < maximum ? length : maximum;
    auto* out = static_cast<char*>(SncPXAlloc(n + 1, false));
    if (out == nullptr) return nullptr;
    // The input need not be terminated within its length.
    char* bounded = static_cast<char*>(SncPXAlloc(n + 1, false));
    if (bounded == nullptr) {
        std::free(out);
        return nullptr;
    }
    std::memcpy(bounded, text, strnlen(text, n));
    bounded[strnlen(text, n)] = 0;
    size_t written = SncPStringToNet(out, bounded, n + 1);
    std::free(bounded);
    if (out_length != nullptr) *out_length = written;
    return out;
}

char* SncPLocalizeString(const char* text, size_t length, size_t maximum) {
    if (text == nullptr || length == 0 || maximum == 0) return nullptr;
    size_t n = length < maximum ? length : maximum;
    auto* out = static_cast<char*>(SncPXAlloc(n + 1, false));
    if (out == nullptr) return nullptr;
    char* bounded = static_cast<char*>(SncPXAlloc(n + 1, true));
    if (bounded == nullptr) {
        std::free(out);
        return nullptr;
    }
    std::memcpy(bounded, text, n);
    SncPNetToString(out, bounded, n + 1);
    std::free(bounded);
    return out;
}
