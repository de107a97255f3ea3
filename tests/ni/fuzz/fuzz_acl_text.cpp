// Fuzz target for access-list texts: the first byte chooses the caller's
// text (the bytes as units) or a list file holding the bytes; a listening
// handle on loopback takes the list, and each load is checked and dumped.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ni/access_control_lists.h"
#include "ni/api/ni_calls.h"
#include "process/errinfo.h"
#include "support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static NI_HDL listener = [] {
        NiInit2(16);
        NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
        uint16_t port = NI_FINDSERV_OS;
        NI_HDL l = -1;
        NiServerHandleForAddr(&loop, &port, &l);
        return l;
    }();
    struct TempFile {
        std::string path = vuntest::TempRoot() + "/fuzz_acl_" + std::to_string(::getpid());
        ~TempFile() { ::unlink(path.c_str()); }
    };
    static const TempFile file;
    const std::string& path = file.path;
    if (listener < 0 || size == 0) return 0;
    const bool fromFile = (data[0] & 1) != 0;
    ++data;
    --size;
    NiAclDelete(listener);
    if (fromFile) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return 0;
        std::fwrite(data, 1, size, f);
        std::fclose(f);
        std::u16string name(path.begin(), path.end());
        NiAclCreate(listener, nullptr, name.c_str());
    } else {
        std::vector<VUN_UTF16> text(data, data + size);
        text.push_back(0);
        NiAclCreate(listener, text.data(), nullptr);
    }
    NI_NODEADDR probe = NI_ADDR_LOCAL_I4_INIT;
    NiAclCheckAddr(listener, &probe);
    VUN_UTF16 buffer[300];
    FILE* none = nullptr;
    NiAclDump(listener, &none, buffer, 300);
    ErrClear();
    return 0;
}
