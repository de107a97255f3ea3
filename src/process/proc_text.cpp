#include "process/proc_text.h"

#include "runtime/osutf8.h"
#include "runtime/u16string.h"

namespace vun::proc {

std::string ToUtf8(const VUN_UTF16* s) {
    if (s == nullptr) return {};
    size_t units = strlenU16(s);
    std::string out(3 * (units + 1), '\0');  // always enough for the encoder
    long n = U2sToUtf8s(out.data(), s, static_cast<long>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace vun::proc
