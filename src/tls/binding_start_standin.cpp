// Stand-in for the binding's start and stop until the binding lands: a table
// of operations that are not there yet, and a start that can be made to fail.
#include "tls/tls_internal.h"

std::atomic<int> kelmssl_standin_start_rc{0};

namespace {

int NotYet(...) { return SSSLERR_NOT_YET_IMPLEMENTED; }

constexpr KELMSSL_FUNCS MakeTable() {
    KELMSSL_FUNCS table{};
    for (KELMSSL_OP& op : table.slot) op = NotYet;
    return table;
}

constexpr KELMSSL_FUNCS kStandinFuncs = MakeTable();

}  // namespace

int KelmSSL_Init(unsigned char, const vunssl_init_params*, const KELMSSL_FUNCS** table) {
    *table = nullptr;
    if (const int rc = kelmssl_standin_start_rc.load(); rc != 0) return rc;
    *table = &kStandinFuncs;
    return VUN_O_K;
}

int KelmSSL_Done() { return VUN_O_K; }
