// SNC and host names of the servers a group resolves to, as far as the
// message server tells them.
#include "lg/lg_internal.h"
#include "runtime/u16string.h"

unsigned char LgIServerSncname(LG_ASLIST_LB* server) {
    const LG_MSGETSNC_FN hook = lg_msgetsnc.load();
    VUN_UTF16* name = nullptr;
    if (hook == nullptr || hook(server->hadrstr, server->snrstr, &name) != 0 || name == nullptr ||
        name[0] == 0)
        return LG_SNC_NONE;
    strncpy_sU16(server->sncname, LG_SNC_LB_LEN, name, LG_SNC_LEN);
    LgTrc(2, u"snc=%s\n", server->sncname);
    return LG_SNC_FOUND;
}

void LgIServerHostname(const LG_LIST*, LG_ASLIST_LB* server) { server->hostname[0] = 0; }

void LgIGroupHostname(LG_LIST*) {}
