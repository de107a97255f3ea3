// Texts from outside the TLS layer. The first input byte chooses:
// 0-1 (and 4-5 ...): a host list (configuration or a caller's parameter) and
// the hosts matched against it; bit 0 chooses add or replace; the rest up to
// a zero byte is the list text, each later zero-separated piece a host. Every
// stored entry must keep the list's invariants and match itself.
// 2: an ALPN list; every name must be 1 to 255 bytes and counted.
// 3: a target host name and certificate name patterns (zero-separated); each
// pattern also goes to the older matcher as a subject's text form.
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tls/tls_credentials.h"
#include "tls/tls_host_list.h"
#include "tls/tls_name_match.h"

namespace {

void Alpn(const std::string& input) {
    std::u16string list;
    for (unsigned char c : input) list.push_back(c);
    SSSL_ALPN_LIST record{};
    if (VunISSLParseAlpnList(reinterpret_cast<const VUN_UTF16*>(list.c_str()), &record) != 0) {
        if (record.data != nullptr) abort();
        return;
    }
    int count = 0;
    for (int at = 0; at < record.length; ++count) {
        const size_t n = strnlen(reinterpret_cast<char*>(record.data) + at, record.length - at);
        if (n == 0 || n > 255 || at + static_cast<int>(n) >= record.length) abort();
        at += static_cast<int>(n) + 1;
    }
    if (count != record.count) abort();
    VunISSLParseAlpnList(nullptr, &record);
}

void Names(const std::string& input) {
    size_t cut = input.find('\0');
    std::u16string name;
    for (unsigned char c : input.substr(0, cut)) name.push_back(c);
    SSSL_TARGET_NAME t{};
    t.name = reinterpret_cast<const VUN_UTF16*>(name.c_str());
    if (VunISSLParseTargetName(&t) != 0) {
        if (t.name7 != nullptr) abort();
        return;
    }
    if (t.label_count < 1 || t.label_count > 10 || std::strlen(t.name7) != t.length) abort();
    // The target's own text (without a '*') always matches it exactly.
    if (std::strchr(t.name7, '*') == nullptr && VunISSLMatchTargetName(&t, "dNSName=\"", t.name7) != 0)
        abort();
    while (cut != std::string::npos && cut < input.size()) {
        size_t end = input.find('\0', cut + 1);
        const std::string pattern =
            input.substr(cut + 1, end == std::string::npos ? std::string::npos : end - cut - 1);
        std::u16string subject;
        for (unsigned char c : pattern) subject.push_back(c);
        // The older matcher finds names only behind "CN=".
        if (VunISSLOldMatchTargetName(reinterpret_cast<const VUN_UTF16*>(subject.c_str()),
                                      reinterpret_cast<const VUN_UTF16*>(name.c_str())) == 0 &&
            pattern.find("CN=") == std::string::npos)
            abort();
        const int rc = VunISSLMatchTargetName(&t, "dNSName=\"", pattern.c_str());
        // A match never crosses into another label count, nor comes from a tail.
        if (rc == 0 && (pattern[0] == '.' || std::count(pattern.begin(), pattern.end(), '.') + 1 !=
                                                 static_cast<long>(t.label_count)))
            abort();
        cut = end;
    }
    std::free(t.name7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 3) == 2) {
        Alpn(input);
        return 0;
    }
    if ((data[0] & 3) == 3) {
        Names(input);
        return 0;
    }
    const size_t cut = input.find('\0');
    const std::string text = input.substr(0, cut);
    SSSL_HOST_LIST* list = nullptr;
    if (VunISSLHostListAddEntries("seed.example,*.seed", 0, &list) != 0) abort();
    if (VunISSLHostListAddEntries(text.c_str(), data[0] & 1, &list) != 0) abort();
    if (list != nullptr) {
        for (size_t i = 0; i < list->entries.size(); ++i) {
            const SSSL_HOST_ENTRY& e = list->entries[i];
            const char* t = list->Text(i);
            if (e.length == 0 || std::strlen(t) != e.length) abort();
            if (t[0] == ' ' || t[0] == '\t' || t[e.length - 1] == ' ' || t[e.length - 1] == '\t') abort();
            const char* star = std::strchr(t, '*');
            if ((star == nullptr ? -1 : star - t) != e.wildcard) abort();
            if (star != nullptr && std::strchr(star + 1, '*') != nullptr) abort();
            // A plain entry matches its own text; a pattern its text with the '*' filled.
            std::string self(t, e.length);
            if (star != nullptr) self[e.wildcard] = 'x';
            if (VunISSLMatchHostList(self.c_str(), self.size(), &list) != 0) abort();
        }
    }
    size_t at = cut == std::string::npos ? input.size() : cut + 1;
    while (at < input.size()) {
        size_t end = input.find('\0', at);
        if (end == std::string::npos) end = input.size();
        VunISSLMatchHostList(input.data() + at, end - at, &list);
        at = end + 1;
    }
    VunISSLFreeHostList(&list);
    return 0;
}
