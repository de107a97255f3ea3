// Runs admin-storage request blocks through the library's local executor for
// adtl_model.py. Lines on standard input:
//   init I T LT      fresh built-in storage (I < 0: set up on first use)
//   exec MODE HEX    execute the block; answers "RC HEXREPLY" (or "RC")
//   load PATH        AdtlDeserialize; answers RC
//   save PATH MINOR  AdtlSerialize; answers RC
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "admin/adtl.h"

int main() {
    AdDefOpcode(AD_RZL_STRG, AdXStrg);
    AdDefOpcodeSec(AD_RZL_STRG, AdXStrgSec);
    std::string word;
    while (std::cin >> word) {
        if (word == "init") {
            int i = 0, t = 0, lt = 0;
            std::cin >> i >> t >> lt;
            AdtlSetHdl(nullptr);
            AdtlFree();
            if (i >= 0) AdtlInit(i, t, lt);
            std::cout << "ok" << std::endl;
            continue;
        }
        if (word == "load" || word == "save") {
            std::string path;
            int minor = 0;
            std::cin >> path;
            if (word == "save") std::cin >> minor;
            const std::u16string name(path.begin(), path.end());
            std::cout << (word == "load" ? AdtlDeserialize(name.c_str()) : AdtlSerialize(name.c_str(), minor))
                      << std::endl;
            continue;
        }
        int mode = 0;
        std::string hex;
        std::cin >> mode >> hex;
        std::vector<unsigned char> block(hex.size() / 2);
        for (size_t i = 0; i < block.size(); i++)
            block[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        AD_BLOCK* reply = nullptr;
        int len = 0;
        const int rc = AdExecBlkConvSec(reinterpret_cast<AD_BLOCK*>(block.data()),
                                        static_cast<int>(block.size()), &reply, &len, 0, mode);
        std::cout << rc;
        if (rc == 0) {
            static const char digits[] = "0123456789abcdef";
            std::string out(2 * static_cast<size_t>(len), '0');
            const auto* p = reinterpret_cast<const unsigned char*>(reply);
            for (int i = 0; i < len; i++) {
                out[2 * i] = digits[p[i] >> 4];
                out[2 * i + 1] = digits[p[i] & 15];
            }
            std::cout << ' ' << out;
        }
        std::cout << std::endl;
    }
    return 0;
}
