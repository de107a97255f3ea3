// Runs SNC start cases in a fresh process (SncInit caches library names for
// the life of the process). The parent sets the environment; the arguments
// are steps run in order:
//   init:<type>  SncInit(type, ...)        init:null  SncInit(0) without sec_avail
//   done         SncDone()                  check:<identity>  SncCheck
//   setlib:<slot>:<name>  the library name of a slot, as SncSetParam sets it
// Each step prints "<step> rc=<code>"; the end prints the state as
// key=value lines. Trace lines go to standard error at SNC_RUNNER_LEVEL.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "process/process.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

extern int snc_init_rc, snc_prg, snc_refresh_watermark, snc_req_lifetime;
extern int sncqop_min, sncqop_max, sncqop_use, sncqop_maxavail;
extern char* snc_libname[SNC_MAX_ADAPTERS];
extern int snc_libsrc[SNC_MAX_ADAPTERS];
int SncISetLibname(const char* name, int slot);

// MIT's gss_acquire_cred (1.20) keeps a copy of the principal it did not
// find in the keytab; the copy is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:krb5_copy_principal\n"; }

int main(int argc, char** argv) {
    ThrProcInit();
    // Kept mapped after SncDone, so that a leak report names MIT's frames.
    dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    const char* level = std::getenv("SNC_RUNNER_LEVEL");
    ct_level = level != nullptr ? std::atoi(level) : 2;
    for (int i = 1; i < argc; ++i) {
        std::string step = argv[i];
        int rc = 0;
        if (step.rfind("init:", 0) == 0) {
            unsigned char avail = 0xEE;
            bool null_avail = step == "init:null";
            rc = SncInit(null_avail ? 0 : std::atoi(step.c_str() + 5), nullptr, null_avail ? nullptr : &avail,
                         nullptr);
            std::printf("%s rc=%d avail=%d\n", step.c_str(), rc, int(avail));
        } else if (step == "done") {
            SncDone();
            std::printf("%s\n", step.c_str());
        } else if (step.rfind("check:", 0) == 0) {
            std::u16string identity(step.begin() + 6, step.end());
            rc = SncCheck(identity.c_str());
            std::printf("%s rc=%d\n", step.c_str(), rc);
        } else if (step.rfind("setlib:", 0) == 0) {
            int slot = step[7] - '0';
            rc = SncISetLibname(step.c_str() + 9, slot);
            std::printf("%s rc=%d\n", step.c_str(), rc);
        } else {
            std::printf("unknown step %s\n", step.c_str());
            return 2;
        }
    }
    std::printf("initialized=%d\nsec_avail=%d\ninit_rc=%d\nprg=%d\n", int(snc_initialized.load()),
                int(snc_sec_avail.load()), snc_init_rc, snc_prg);
    std::printf("watermark=%d\nlifetime=%d\n", snc_refresh_watermark, snc_req_lifetime);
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
