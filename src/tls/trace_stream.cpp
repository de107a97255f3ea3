// The layer's trace stream, which NI hands over before each session start.
#include <cstdio>

#include "process/dptrc.h"
#include "tls/tls.h"
#include "tls/tls_trace.h"

std::atomic<FILE*> sssltf{nullptr};
std::atomic<FILE*> frk_tf{nullptr};

int VunSSLSetTraceFile(FILE* fp) {
    FILE* previous = sssltf.exchange(fp);
    // The library's target follows the layer's stream unless someone pointed
    // it at a stream of its own.
    FILE* expected = nullptr;
    if (!frk_tf.compare_exchange_strong(expected, fp)) {
        expected = previous;
        frk_tf.compare_exchange_strong(expected, fp);
    }
    if (ct_level >= 2) {
        DpTrcAtLevel(fp, 2, u"<<- VunSSLSetTraceFile(fp=%p)==VUN_O_K\n", static_cast<void*>(fp));
    }
    return VUN_O_K;
}
