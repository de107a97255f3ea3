// Runs SNC start cases in a fresh process (SncInit caches library names for
// the life of the process). The parent sets the environment; the arguments
// are steps run in order:
//   init:<type>[:<ini file name>]  SncInit(type, ...)
//   init:null    SncInit(0) without sec_avail
//   done         SncDone()                  check:<identity>  SncCheck
//   checknull    SncCheck without an identity
//   setlib:<slot>:<name>  the library name of a slot, as SncSetParam sets it
//   setparamu:<type>:<name>  SncSetParamU(type, name)
//   getparamu    SncGetParamU of slot 0's library name: its length in units
//   pair:<qop>   a fresh pair (alice to host/localhost, the initiator at
//                QOP qop, the acceptor at any) through INIT and ACCEPT; then, if established, its
//                fix flag, an export and import of the initiator and one
//                message from the imported session
//   override     with two adapters: a session whose own name belongs to the
//                second starts towards a target of the first
//   dlload:<name>  the library loaded through the process's loader, as
//                another layer of the process would; the end prints its
//                use count
// Each step prints "<step> rc=<code>"; the end prints the state as
// key=value lines. Trace lines go to standard error at SNC_RUNNER_LEVEL.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "process/dlux.h"
#include "process/process.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

extern int snc_init_rc, snc_prg, snc_refresh_watermark, snc_req_lifetime;
extern int sncqop_min, sncqop_max, sncqop_use, sncqop_maxavail;
extern char* snc_libname[SNC_MAX_ADAPTERS];
extern int snc_libsrc[SNC_MAX_ADAPTERS];
int SncISetLibname(const char* name, int slot);

namespace {

SNC_HDL_DESC* D(SNC_HDL h) { return static_cast<SNC_HDL_DESC*>(h); }

// Prints key=value lines of what the pair went through; the last code.
int Pair(int qop) {
    SNC_HDL ini = nullptr, acc = nullptr;
    if (SncSessionInit(&ini) != 0 || SncSessionInit(&acc) != 0) return -1;
    std::printf("fresh_idx=%u\nfresh_peer_idx=%d\nfresh_use=%u\n", D(ini)->idx, D(ini)->peer.adapter_idx,
                D(ini)->qop_use);
    int rc = SncSetMyName(ini, "p:alice@SNC.TEST");
    if (rc == 0) rc = SncSessionInitiator(ini, 1, 0, "p:host/localhost@SNC.TEST");
    if (rc == 0) rc = SncSetQOP(ini, qop, 9, qop);
    // The acceptor takes any level, so that the initiator's decides.
    if (rc == 0) rc = SncSetQOP(acc, 1, 9, 3);
    if (rc == 0) rc = SncSessionAcceptor(acc, 0);
    unsigned char done = 0, fix = 9;
    void *out = nullptr, *data = nullptr, *back = nullptr;
    int len = 0, dlen = 0, blen = 0;
    if (rc == 0) rc = SncProcessOutput(ini, nullptr, 0, &done, &out, &len);
    if (rc == 0) rc = SncProcessInput(acc, out, len, &data, &dlen, &back, &blen);
    if (rc == 0) rc = SncProcessInput(ini, back, blen, &data, &dlen, &out, &len);
    std::printf("handshake=%d\nini_state=%u\nacc_state=%u\nidx=%u\n", rc, D(ini)->state, D(acc)->state,
                D(ini)->idx);
    if (rc == 0 && SncQueryFixProcess(ini, &fix) == 0) std::printf("fix=%d\n", int(fix));
    if (rc == 0) {
        const unsigned char* block = nullptr;
        int length = 0;
        fix = 9;
        rc = SncExportContext(&ini, &block, &length, &fix);
        uint32_t token = 0;
        if (rc == 0 && length >= 8) std::memcpy(&token, block + 4, sizeof token);
        std::printf("export=%d\nexport_fix=%d\nexport_token=%u\n", rc, int(fix), token);
        if (rc == 0) rc = SncImportContext(block, size_t(length), &ini);
        std::printf("import=%d\n", rc);
        const char message[] = "still here";
        if (rc == 0) rc = SncProcessOutput(ini, message, int(sizeof message), &done, &out, &len);
        if (rc == 0) rc = SncProcessInput(acc, out, len, &data, &dlen, &back, &blen);
        std::printf("delivered=%d\n", rc == 0 && dlen == int(sizeof message) &&
                                          std::memcmp(data, message, sizeof message) == 0);
    }
    if (ini != nullptr) SncSessionDone(&ini);
    SncSessionDone(&acc);
    return rc;
}

// The own name of the second adapter, the target of the first: binding to
// the first replaces the own name by that adapter's default.
int Override() {
    if (snc_ads_count < 2 || snc_ads[1] == nullptr) return -1;
    SNC_HDL h = nullptr;
    int rc = SncSessionInit(&h);
    if (rc != 0) return rc;
    const std::string mine = std::string("p/") + snc_ads[1]->prefix + ":alice@SNC.TEST";
    rc = SncSetMyName(h, mine.c_str());
    std::printf("own_idx=%d\n", D(h)->me.adapter_idx);
    if (rc == 0) rc = SncSessionInitiator(h, 1, 0, "p/krb5:host/localhost@SNC.TEST");
    std::printf("bound_idx=%u\nbound_own_idx=%d\n", D(h)->idx, D(h)->me.adapter_idx);
    SncSessionDone(&h);
    // Without a session: the default identity of the name's adapter changes.
    int set = SncSetMyName(nullptr, mine.c_str());
    std::printf("set_default=%d\ndefault0_mine=%d\ndefault1_mine=%d\n", set,
                int(mine == snc_ads[0]->default_hdl->me.printable),
                int(mine == snc_ads[1]->default_hdl->me.printable));
    return rc;
}

}  // namespace

// MIT's gss_acquire_cred (1.20) keeps a copy of the principal it did not
// find in the keytab; the copy is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:krb5_copy_principal\n"; }

int main(int argc, char** argv) {
    ThrProcInit();
    // Kept mapped after SncDone, so that a leak report names MIT's frames.
    dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    const char* level = std::getenv("SNC_RUNNER_LEVEL");
    ct_level = level != nullptr ? std::atoi(level) : 2;
    DL_HANDLE loaded = -1;
    for (int i = 1; i < argc; ++i) {
        std::string step = argv[i];
        int rc = 0;
        if (step.rfind("init:", 0) == 0) {
            unsigned char avail = 0xEE;
            bool null_avail = step == "init:null";
            const char* ini = std::strchr(step.c_str() + 5, ':');
            rc = SncInit(null_avail ? 0 : std::atoi(step.c_str() + 5), ini != nullptr ? ini + 1 : nullptr,
                         null_avail ? nullptr : &avail, nullptr);
            std::printf("%s rc=%d avail=%d\n", step.c_str(), rc, int(avail));
        } else if (step == "done") {
            SncDone();
            std::printf("%s\n", step.c_str());
        } else if (step == "checknull") {
            rc = SncCheck(nullptr);
            std::printf("%s rc=%d\n", step.c_str(), rc);
        } else if (step.rfind("check:", 0) == 0) {
            std::u16string identity(step.begin() + 6, step.end());
            rc = SncCheck(identity.c_str());
            std::printf("%s rc=%d\n", step.c_str(), rc);
        } else if (step.rfind("setlib:", 0) == 0) {
            int slot = step[7] - '0';
            rc = SncISetLibname(step.c_str() + 9, slot);
            std::printf("%s rc=%d\n", step.c_str(), rc);
        } else if (step.rfind("setparamu:", 0) == 0) {
            // The UTF-16 form: type, a colon, the name widened unit by unit.
            const char* rest = step.c_str() + 10;
            int type = std::atoi(rest);
            std::u16string name;
            for (const char* c = std::strchr(rest, ':') + 1; *c != 0; ++c) name.push_back(char16_t(*c));
            rc = SncSetParamU(type, reinterpret_cast<const VUN_UTF16*>(name.c_str()), 0);
            std::printf("%s rc=%d\n", step.c_str(), rc);
        } else if (step == "getparamu") {
            const VUN_UTF16* text = nullptr;
            rc = SncGetParamU(SNC_PARAM_LIBNAME, &text, nullptr);
            size_t units = 0;
            while (text != nullptr && text[units] != 0) ++units;
            std::printf("%s rc=%d units=%zu\n", step.c_str(), rc, units);
        } else if (step.rfind("dlload:", 0) == 0) {
            std::u16string name(step.begin() + 7, step.end());
            rc = DlLoadLib(reinterpret_cast<const VUN_UTF16*>(name.c_str()), &loaded);
            std::printf("%s rc=%d\n", step.c_str(), rc);
        } else if (step == "override") {
            rc = Override();
            std::printf("%s rc=%d\n", step.c_str(), rc);
        } else if (step.rfind("pair:", 0) == 0) {
            rc = Pair(std::atoi(step.c_str() + 5));
            std::printf("%s rc=%d\n", step.c_str(), rc);
        } else {
            std::printf("unknown step %s\n", step.c_str());
            return 2;
        }
    }
    std::printf("initialized=%d\nsec_avail=%d\ninit_rc=%d\nprg=%d\nmutex=%d\n", int(snc_initialized.load()),
                int(snc_sec_avail.load()), snc_init_rc, snc_prg, int(snc_global_mtx.load() != nullptr));
    std::printf("watermark=%d\nlifetime=%d\n", snc_refresh_watermark, snc_req_lifetime);
    if (loaded != -1) std::printf("dlload_count=%d\n", vun::dl::UseCount(loaded));
    std::printf("qop=%d,%d,%d\nmaxavail=%d\nads=%d\n", sncqop_min, sncqop_use, sncqop_max, sncqop_maxavail,
                snc_ads_count);
    for (int i = 0; i < SNC_MAX_ADAPTERS; ++i) {
        std::printf("lib%d=%s\nsrc%d=%d\n", i, snc_libname[i] != nullptr ? snc_libname[i] : "(null)", i,
                    snc_libsrc[i]);
        const SNC_ADAPTER* a = snc_ads[i];
        if (a == nullptr || a->default_hdl == nullptr) continue;
        const SNC_HDL_DESC* d = a->default_hdl;
        std::printf("mech%d=%d\ndesc%d=%u,%u,%u\nme%d=%s\n", i, a->mech_id, i, d->qop_min, d->qop_use,
                    d->qop_max, i, d->me.printable);
    }
    std::fflush(stdout);
    return 0;
}
