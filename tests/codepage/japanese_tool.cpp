// Drives the Japanese conversions for japanese_check.py: each input line is
// "<function> <hex bytes>", each output line "<rc> <hex bytes> <input length>".
// "fast<major>" answers duviFastLengthOf1stChar of the bytes as the rc.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codepage/conv_queries.h"
#include "codepage/japanese.h"

namespace {

using StrFn = int (*)(unsigned char*, int*, const unsigned char*, int*);
using PairFn = void (*)(unsigned char*, unsigned char*);

struct Named {
    const char* name;
    StrFn str;
    PairFn pair;
};
const Named kFns[] = {
    {"sjis_jis", nullptr, nls_sjis_jis},         {"jis_sjis", nullptr, nls_jis_sjis},
    {"sjis_euc", nullptr, nls_sjis_euc},         {"euc_sjis", nullptr, nls_euc_sjis},
    {"sjisl1_jis", nullptr, nls_sjisl1_jis},     {"jis_sjisl1", nullptr, nls_jis_sjisl1},
    {"euc_sjisl1", nullptr, nls_euc_sjisl1},     {"sjisl1_euc", nullptr, nls_sjisl1_euc},
    {"str_sjis_euc", nls_str_sjis_euc, nullptr}, {"str_euc_sjis", nls_str_euc_sjis, nullptr},
    {"str_jis_sjis", nls_str_jis_sjis, nullptr}, {"str_jis_euc", nls_str_jis_euc, nullptr},
    {"str_euc_jis", nls_str_euc_jis, nullptr},   {"str_sjis_jis", nls_str_sjis_jis, nullptr},
};

}  // namespace

int main() {
    char line[65536];
    while (fgets(line, sizeof line, stdin)) {
        char* sp = strchr(line, ' ');
        if (!sp) return 2;
        *sp = 0;
        std::vector<unsigned char> in;
        for (char* p = sp + 1; p[0] && p[1] && p[0] != '\n'; p += 2)
            in.push_back(std::stoi(std::string(p, 2), nullptr, 16));
        if (!strncmp(line, "fast", 4)) {
            printf("%d  %d\n",
                   duviFastLengthOf1stChar(in.data(), static_cast<int32_t>(in.size()), atoi(line + 4)),
                   static_cast<int>(in.size()));
            continue;
        }
        const Named* f = nullptr;
        for (const auto& n : kFns)
            if (!strcmp(n.name, line)) f = &n;
        if (!f) return 2;
        std::vector<unsigned char> out(in.size() * 4 + 16);
        int rc = 0, outLen = 0, inLen = static_cast<int>(in.size());
        if (f->pair) {
            if (in.size() != 2) return 2;
            out[0] = in[0], out[1] = in[1];
            f->pair(&out[0], &out[1]);
            outLen = 2;
        } else {
            outLen = static_cast<int>(out.size());
            rc = f->str(out.data(), &outLen, in.data(), &inLen);
        }
        printf("%d ", rc);
        for (int k = 0; k < outLen; ++k) printf("%02X", out[k]);
        printf(" %d\n", inLen);
    }
    return 0;
}
