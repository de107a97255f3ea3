// STAND-IN for the periphery of the cache until the code-page periphery
// lands: the table buffers and the database start (nothing to do), the
// status report (writes nothing), and the hand-over of the database code
// pages to the process code page (kept here for the queries).
#include <cstring>
#include <mutex>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"

namespace {

std::mutex g_db_mutex;
VUN_UTF16 g_db_cps[kCcccDbCpMax][4];
int g_db_count = 0;

}  // namespace

int rscpf1t__flush_one_table(const VUN_UTF16*) { return 0; }

int duvi_flush_tables() {
    int rc = 0;
    for (const VUN_UTF16* t :
         {u"TCP00", u"TCP00A", u"TCP01", u"TCP09", u"TCP0C", u"TCP0D", u"TCPDB", u"TCP0F", u"TCP0I",
          u"TCPSBUILD", u"TCPSEG", u"TCPSPTL", u"TCPSPTS", u"TCPSRULE"}) {
        int r = rscpf1t__flush_one_table(t);
        if (r) rc = r;
    }
    return rc;
}

int rscpgdi__general_db_init() { return 0; }
int duvi_general_db_init() { return rscpgdi__general_db_init(); }

int rscpcs_cache_status(duviLineWriter, int) { return 0; }
void duvi_dump_cache_status(duviLineWriter writer) { rscpcs_cache_status(writer, 0xffff); }

int duviGetDBCodePages(VUN_UTF16 (*out)[4], int max, int* count) {
    std::lock_guard<std::mutex> g(g_db_mutex);
    int n = g_db_count < max ? g_db_count : max;
    if (out && n > 0) memcpy(out, g_db_cps, static_cast<size_t>(n) * sizeof g_db_cps[0]);
    if (count) *count = n < 0 ? 0 : n;
    return max < g_db_count ? 32 : 0;
}

int SetDBCodePageFromDUVI(int (*)(VUN_UTF16 (*)[4], int, int*)) { return 0; }

void duvi_db_codepages_to_process() {
    const CCCC* b = rscpmpGet();
    if (!b) return;
    {
        std::lock_guard<std::mutex> g(g_db_mutex);
        g_db_count = b->db_cp_count > kCcccDbCpMax ? kCcccDbCpMax : b->db_cp_count;
        memcpy(g_db_cps, b->db_cps, sizeof g_db_cps);
    }
    SetDBCodePageFromDUVI(&duviGetDBCodePages);
}
