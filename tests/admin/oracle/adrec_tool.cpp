// Runs the library's record conversions and block writer and reader on cases
// read from standard input, one per line in hex, and prints the results in
// hex, for the independent encoder in adrec.py to compare with.
//
//   X <internal record> <external record before>  -> <external record> <internal record after>
//   I <external record> <internal record before>  -> <internal record>
//   F <0|1>                                        (the foreign-peer flag for later X lines)
//   W <internal record>...                         -> <rc> <block>   (mode 1, then mode 2)
//   R <block>                                      -> <rc> <internal record>...
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/admin_internal.h"

namespace {

std::vector<unsigned char> FromHex(const std::string& s) {
    std::vector<unsigned char> out(s.size() / 2);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = static_cast<unsigned char>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
    return out;
}

std::string ToHex(const void* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s(2 * n, '0');
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; i++) {
        s[2 * i] = digits[b[i] >> 4];
        s[2 * i + 1] = digits[b[i] & 15];
    }
    return s;
}

template <typename T>
bool Load(const std::string& hex, T* out) {
    const std::vector<unsigned char> bytes = FromHex(hex);
    if (bytes.size() != sizeof(T)) return false;
    std::memcpy(out, bytes.data(), sizeof(T));
    return true;
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string op;
        words >> op;
        if (op == "X") {
            std::string a, b;
            words >> a >> b;
            AD_RECORD in;
            AD_RECORD_EXT out;
            if (!Load(a, &in) || !Load(b, &out)) return 2;
            AdCvtRecToExt(&in, &out);
            std::cout << ToHex(&out, sizeof out) << ' ' << ToHex(&in, sizeof in) << '\n';
        } else if (op == "I") {
            std::string a, b;
            words >> a >> b;
            AD_RECORD_EXT in;
            AD_RECORD out;
            if (!Load(a, &in) || !Load(b, &out)) return 2;
            AdCvtRecToInt(&in, &out);
            std::cout << ToHex(&out, sizeof out) << '\n';
        } else if (op == "F") {
            words >> ad_client_is_ex;
            std::cout << "ok\n";
        } else if (op == "W") {
            std::string a;
            AD_BLOCK* block = nullptr;
            int len = 0;
            int rc = 0;
            unsigned char mode = 1;
            while (rc == 0 && words >> a) {
                AD_RECORD rec;
                if (!Load(a, &rec)) return 2;
                rc = AdWriteRec(&rec, mode, &block, &len);
                mode = 2;
            }
            std::cout << rc << ' ' << (block != nullptr ? ToHex(block, static_cast<size_t>(len)) : "-")
                      << '\n';
        } else if (op == "R") {
            std::string a;
            words >> a;
            const std::vector<unsigned char> block = FromHex(a);
            unsigned char state = 1;
            int rc = 0;
            std::string recs;
            for (int guard = 0; guard <= AD_LONG_MAX_RECS && rc == 0 && state != 3; guard++) {
                AD_RECORD* rec = nullptr;
                rc = AdReadRec(reinterpret_cast<const AD_BLOCK*>(block.data()),
                               static_cast<int>(block.size()), &state, &rec);
                if (rc == 0 && rec != nullptr) recs += ' ' + ToHex(rec, sizeof *rec);
            }
            std::cout << rc << recs << '\n';
        } else if (!op.empty()) {
            return 2;
        }
        std::cout.flush();
    }
    return 0;
}
