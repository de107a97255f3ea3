// The network-text converters on arbitrary bytes, with every output size up
// to the input's: output stays inside its buffer, is terminated, and holds
// only printable ASCII or '?'.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "snc/snc_internal.h"

namespace {

void Check(const char* out, size_t written, size_t size) {
    if (written >= size || out[size - 1] != 0 || out[written] != 0) std::abort();
    for (size_t i = 0; i < written; ++i)
        if (out[i] != '?' && (out[i] < 32 || out[i] > 126)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the output size, the rest is the text.
    size_t out_size = size_t(data[0]) % 40 + 1;
    std::vector<char> text(data + 1, data + size);
    text.push_back(0);
    std::vector<char> out(out_size);
    Check(out.data(), SncPStringToNet(out.data(), text.data(), out_size), out_size);
    Check(out.data(), SncPNetToString(out.data(), text.data(), out_size), out_size);

    std::vector<char> raw(data + 1, data + size);  // not terminated
    size_t n = 0;
    if (char* net = SncPExternalizeString(raw.data(), raw.size(), out_size, &n)) {
        if (n > out_size || std::strlen(net) != n) std::abort();
        std::free(net);
    }
    if (char* local = SncPLocalizeString(raw.data(), raw.size(), out_size)) {
        if (std::strlen(local) > out_size) std::abort();
        std::free(local);
    }
    return 0;
}
