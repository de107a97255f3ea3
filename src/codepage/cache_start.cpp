// Cache start and finish: the cache state of the process and its history.
#include <atomic>
#include <mutex>

#include "codepage/cp_internal.h"

namespace {

std::mutex g_init_func_mutex;
std::atomic<bool> h_ccc_init_nice{false};
VUN_UTF16 h_ccc_init_func[30] = {u'c', u'o', u'm', u'p', u'i', u'l', u'e', u'_', u't', u'i',
                                 u'm', u'e', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ',
                                 u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' '};

}  // namespace

bool duvi_ccc_init_nice() { return h_ccc_init_nice.load(std::memory_order_relaxed); }

void duvi_copy_init_func(VUN_UTF16* dst30) {
    std::lock_guard<std::mutex> g(g_init_func_mutex);
    for (int i = 0; i < 30; ++i) dst30[i] = h_ccc_init_func[i];
}
