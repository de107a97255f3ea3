// Drives the Japanese conversions for japanese_check.py: each input line is
// "<function> <hex bytes>", each output line "<rc> <hex bytes> <input length>".
// "fast<major>" answers duviFastLengthOf1stChar of the bytes as the rc;
// "conv:<in>:<out>:<broken>:<cut>/<cut>/..." converts the bytes with an
// activated object in pieces that end at the cuts (each call starting where
// the last one stopped) and answers the last rc, the joined output and the
// bytes consumed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codepage/cache.h"
#include "codepage/conv.h"
#include "codepage/conv_queries.h"
#include "codepage/japanese.h"

namespace {

using StrFn = int (*)(unsigned char*, int*, const unsigned char*, int*);
using PairFn = void (*)(unsigned char*, unsigned char*);

// A row fills exactly one of the two pointers and leaves the other null. main tests pair first and
// otherwise calls str without a check, so a row with neither would call through null.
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

// Input is handled line by line until it ends, then the exit code is 0. A malformed line or
// unknown name exits with 2 and a failed set-up with 3, with no output line for that request.
int main() {
    char line[65536];
    while (fgets(line, sizeof line, stdin)) {
        char* sp = strchr(line, ' ');
        // The space is required even when no bytes follow it: a bare name ends the run.
        if (!sp) return 2;
        *sp = 0;
        std::vector<unsigned char> in;
        // The hex digits are packed without separators, so 889F gives the two bytes 88 and 9F.
        for (char* p = sp + 1; p[0] && p[1] && p[0] != '\n'; p += 2)
            in.push_back(std::stoi(std::string(p, 2), nullptr, 16));
        if (!strncmp(line, "fast", 4)) {
            // The two spaces enclose an empty hex field, so the line still has three fields.
            printf("%d  %d\n",
                   duviFastLengthOf1stChar(in.data(), static_cast<int32_t>(in.size()), atoi(line + 4)),
                   static_cast<int>(in.size()));
            continue;
        }
        if (!strncmp(line, "conv:", 5)) {
            // Being static, the set-up runs on the first conv line only, and its result serves all
            // later ones.
            static const bool started = rscpi_init(-1) == 0;
            if (!started) return 3;
            char from[5] = {}, to[5] = {};
            int broken = 0;
            if (sscanf(line, "conv:%4[0-9]:%4[0-9]:%d:", from, to, &broken) != 3) return 2;
            VUN_UTF16 a[4], b[4];
            for (int k = 0; k < 4; ++k)
                a[k] = static_cast<VUN_UTF16>(from[k]), b[k] = static_cast<VUN_UTF16>(to[k]);
            duviCObj_t o;
            duviCInit(&o, a, b, 1, broken, 0);
            o.ctrlcodes = 1;
            o.ownCh = 0;
            if (duviCActivate(&o)) return 3;
            std::vector<size_t> cuts;
            for (const char* c = strchr(line + 5 + 10, ':'); c && *c == ':';) {
                char* end;
                cuts.push_back(strtoul(c + 1, &end, 10));
                c = *end == '/' ? end : nullptr;
            }
            // The end of the input is the last cut, so the tail is offered even when the request
            // names no cut.
            cuts.push_back(in.size());
            std::vector<unsigned char> joined;
            size_t at = 0;
            int rc = 0;
            for (size_t cut : cuts) {
                if (cut < at || cut > in.size()) continue;
                std::vector<unsigned char> part(in.begin() + static_cast<ptrdiff_t>(at),
                                                in.begin() + static_cast<ptrdiff_t>(cut));
                std::vector<unsigned char> out(part.size() * 4 + 16);
                const unsigned char* ip = part.data();
                unsigned char* op = out.data();
                // The call moves op and ip, which give the bytes written and consumed. Input left
                // over is offered again at the start of the next piece, and o carries its state
                // across the calls. A nonzero rc does not stop the loop; the next call overwrites
                // it.
                rc = duviCConvert(&o, &op, out.data() + out.size(), &ip, part.data() + part.size());
                joined.insert(joined.end(), out.data(), op);
                at += static_cast<size_t>(ip - part.data());
            }
            printf("%d ", rc);
            for (unsigned char c : joined) printf("%02X", c);
            printf(" %d\n", static_cast<int>(at));
            continue;
        }
        const Named* f = nullptr;
        for (const auto& n : kFns)
            if (!strcmp(n.name, line)) f = &n;
        if (!f) return 2;
        // Escapes can outgrow the text: through str_sjis_jis the three bytes 41 88 9F become 12,
        // and the room here is 28. The extra 16 also keep the room above zero for empty input,
        // which the converters otherwise answer with 32.
        std::vector<unsigned char> out(in.size() * 4 + 16);
        int rc = 0, outLen = 0, inLen = static_cast<int>(in.size());
        if (f->pair) {
            if (in.size() != 2) return 2;
            // Pair functions rewrite their two bytes in place and report no failure, so rc stays
            // 0.
            out[0] = in[0], out[1] = in[1];
            f->pair(&out[0], &out[1]);
            outLen = 2;
        } else {
            // Both lengths go in as limits and come back as the bytes written and consumed.
            outLen = static_cast<int>(out.size());
            rc = f->str(out.data(), &outLen, in.data(), &inLen);
        }
        printf("%d ", rc);
        for (int k = 0; k < outLen; ++k) printf("%02X", out[k]);
        printf(" %d\n", inLen);
    }
    return 0;
}
