// Texts from outside the TLS layer: a host list (configuration or a caller's
// parameter) and the host names matched against it. The first input byte
// chooses add or replace; the rest up to a zero byte is the list text, each
// later zero-separated piece a host. Every stored entry must keep the list's
// invariants and match itself.
#include <stdint.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "tls/tls_host_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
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
