// The printable-name parser and the ACL-key importer on arbitrary bytes, with
// one Kerberos-like adapter in slot 0: a parsed name stays inside its record,
// an imported key keeps the input's bytes after the mechanism id.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "snc/snc_internal.h"

namespace {

unsigned char nt_bytes[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02, 0x01};
gss_OID_desc nt{sizeof nt_bytes, nt_bytes};

void Setup() {
    static SNC_ADAPTER adapter = [] {
        SNC_ADAPTER a{};
        a.mech_id = 2;
        std::strcpy(a.prefix, "krb5");
        for (int t : {2, 3, 4, 5, 6}) a.nt_oids[t] = &nt;
        return a;
    }();
    snc_ads[0] = &adapter;
    snc_ads_count = 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    std::vector<char> text(data, data + size);
    text.push_back(0);
    SNC_XPNAME name{};
    if (SncPImportPrName(nullptr, "fuzz", text.data(), size, &name) == 0) {
        size_t n = strnlen(name.printable, sizeof name.printable);
        if (n >= sizeof name.printable || name.printable_offset > n || name.printable_nt == 0) std::abort();
    }
    SncPFreeXPName(&name);
    std::vector<unsigned char> key(data, data + size);
    if (SncPImportAclKey(nullptr, &name, key.data(), key.size()) == 0) {
        if (name.aclkey_len != size || std::memcmp(name.aclkey + 2, key.data() + 2, size - 2) != 0 ||
            name.aclkey[size] != 0)
            std::abort();
    }
    SncPFreeXPName(&name);
    return 0;
}
