// Host lists: host names and patterns with one '*', from comma-separated text,
// matched without regard to case. The layer keeps one, the client SNI block list.
#include <cctype>
#include <cstring>
#include <new>

#include "process/dptrc.h"
#include "tls/tls_host_list.h"
#include "tls/tls_internal.h"
#include "tls/tls_trace.h"

// Splits comma-separated text into lower-case entries packed in one character store, and tells
// whether a host equals an entry or fits its '*'. A change is built in a separate list and swapped
// into the caller's pointer under the host-list mutex, so a reader finds the old list or the new
// one, whole. Readers hold the same mutex while they look. Matching returns 0 for a hit and 1 for
// everything else, a missing list included.
SSSL_HOST_LIST* sssl_csni_host_blocklist = nullptr;
// The arrays' capacity is a multiple of 16 kept within 24 bits: 16777200.
size_t sssl_host_list_max_entries = 0xfffff0;

namespace {

// The list's mutex exists only while the layer is started; before that the
// lists are used by the starting thread alone.
class HostListLock {
public:
    // The flag is read once and kept in held_, so the destructor releases just what was taken here
    // even if threads_available changes in between.
    HostListLock() : held_(threads_available) {
        if (held_) ThrMtxLock(&sssl_hostlist_mtx);
    }
    ~HostListLock() {
        if (held_) ThrMtxUnlock(&sssl_hostlist_mtx);
    }
    HostListLock(const HostListLock&) = delete;
    HostListLock& operator=(const HostListLock&) = delete;

private:
    bool held_;
};

bool Separator(char c) { return c == ',' || c == ' ' || c == '\t'; }

bool SameText(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// EntLev is raised and put back to 2 inside DpLock, so the raised value covers this one line.
void EntryLine(const char* format, long index, int length, const char* entry) {
    if (ct_level < 4) return;
    DpLock();
    EntLev = 3;
    DpTrcA7(sssltf.load(), format, index, length, entry);
    EntLev = 2;
    DpUnlock();
}

// Calls each(entry, length) for every entry of text: separators are skipped
// one at a time, an entry runs to the next comma, its trailing blanks dropped.
template <typename Each>
void ForEachEntry(const char* text, Each each) {
    const char* p = text;
    while (*p != 0) {
        if (Separator(*p)) {
            ++p;
            continue;
        }
        // An entry starts at a non-separator, so it has at least one character. Blanks inside it
        // stay: "a b , c" yields "a b" and "c".
        const char* start = p;
        while (*p != 0 && *p != ',') ++p;
        const char* end = p;
        while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
        each(start, static_cast<size_t>(end - start));
    }
}

// Adds the entries of text to list; false when memory ran out.
bool AddEntries(SSSL_HOST_LIST* list, const char* text) {
    // A first pass only counts, so that memory is reserved before anything is added. Duplicates
    // and rejected entries count too, which makes this an upper bound.
    size_t candidates = 0;
    ForEachEntry(text, [&](const char*, size_t) { ++candidates; });
    // Too many entries for the list to address: refused, list unchanged.
    if (list->entries.size() + candidates > sssl_host_list_max_entries) return false;
    try {
        // Rounds up to a multiple of 16: 20 entries and 3 candidates give 38 & ~15 = 32.
        list->entries.reserve((list->entries.size() + candidates + 15) & ~static_cast<size_t>(15));
        // Each entry needs its length and a zero byte. The comma after an entry pays for that byte
        // and the extra 1 covers the last entry, so the push_backs below do not reallocate.
        list->store.reserve(list->store.size() + std::strlen(text) + 1);
        ForEachEntry(text, [&](const char* entry, size_t length) {
            for (size_t i = 0; i < list->entries.size(); ++i) {
                const SSSL_HOST_ENTRY& e = list->entries[i];
                if (e.length == length && SameText(list->Text(i), entry, length)) {
                    EntryLine("  duplicate to hostlist entry #%ld '%.*s'\n", static_cast<long>(i),
                              static_cast<int>(length), entry);
                    return;
                }
            }
            const void* star = std::memchr(entry, '*', length);
            // Position of the '*' in the entry, or -1 for a plain name: 0 for "*.a.com", 3 for
            // "www*.a.com".
            const int wildcard =
                star != nullptr ? static_cast<int>(static_cast<const char*>(star) - entry) : -1;
            if (wildcard >= 0 && std::memchr(entry + wildcard + 1, '*', length - wildcard - 1) != nullptr) {
                if (ct_level >= 4) {
                    DpLock();
                    EntLev = 3;
                    DpTrcA7(sssltf.load(),
                            "  ignoring hostlist entry with two wildcard characters--\n  BAD entry '%.*s'\n",
                            static_cast<int>(length), entry);
                    EntLev = 2;
                    DpUnlock();
                }
                // Leaves the lambda only: this entry is skipped and the remaining ones are still
                // added.
                return;
            }
            // An offset, unlike a pointer, stays right when the store moves or the whole list is
            // copied for an append.
            const size_t offset = list->store.size();
            for (size_t i = 0; i < length; ++i) {
                list->store.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(entry[i]))));
            }
            list->store.push_back('\0');
            list->entries.push_back({offset, length, wildcard});
            if (ct_level >= 4) {
                DpLock();
                EntLev = 3;
                DpTrcA7(sssltf.load(), "  new hostlist entry #%ld '%.256s'\n",
                        static_cast<long>(list->entries.size() - 1), list->Text(list->entries.size() - 1));
                EntLev = 2;
                DpUnlock();
            }
        });
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool Matches(const SSSL_HOST_LIST& list, size_t i, const char* host, size_t length) {
    const SSSL_HOST_ENTRY& e = list.entries[i];
    const char* text = list.Text(i);
    if (e.wildcard < 0) return e.length == length && SameText(text, host, length);
    // '*' stands for one character or more, dots included.
    if (length < e.length) return false;
    // "*.a.com" has length 7, so before is 0 and after is 6: "x.a.com" matches on its last 6
    // characters, while "a.com" with 5 already failed the length test. That test also keeps the
    // two compared parts of host from overlapping.
    const size_t before = static_cast<size_t>(e.wildcard), after = e.length - before - 1;
    return SameText(text, host, before) && SameText(text + before + 1, host + length - after, after);
}

}  // namespace

// Null or empty text removes the list. Text made of separators alone, when it does not extend a
// list, installs one without entries, which matches nothing. Each error return comes before
// *holder changes, and the lock's destructor releases the mutex on the way out.
int VunISSLHostListAddEntries(const char* text, unsigned char replace, SSSL_HOST_LIST** holder) {
    SSSL_HOST_LIST* old = nullptr;
    {
        HostListLock hold;
        if (text == nullptr || *text == 0) {
            old = *holder;
            *holder = nullptr;
        } else if (*holder != nullptr && replace == 0) {
            // Entries go into a copy so that a failure leaves the list as it was.
            SSSL_HOST_LIST* grown = new (std::nothrow) SSSL_HOST_LIST;
            if (grown == nullptr) return SSSLERR_OUT_OF_MEMORY;
            try {
                *grown = **holder;
            } catch (const std::bad_alloc&) {
                delete grown;
                return SSSLERR_OUT_OF_MEMORY;
            }
            if (!AddEntries(grown, text)) {
                delete grown;
                return SSSLERR_OUT_OF_MEMORY;
            }
            old = *holder;
            *holder = grown;
        } else {
            SSSL_HOST_LIST* fresh = new (std::nothrow) SSSL_HOST_LIST;
            if (fresh == nullptr) return SSSLERR_OUT_OF_MEMORY;
            if (!AddEntries(fresh, text)) {
                delete fresh;
                return SSSLERR_OUT_OF_MEMORY;
            }
            old = *holder;
            *holder = fresh;
        }
    }
    delete old;  // freed outside the mutex
    return VUN_O_K;
}

// The pointer is taken away under the lock first, so no matcher is still walking the list when it
// is deleted.
void VunISSLFreeHostList(SSSL_HOST_LIST** holder) {
    if (holder == nullptr) return;
    SSSL_HOST_LIST* old;
    {
        HostListLock hold;
        old = *holder;
        *holder = nullptr;
    }
    delete old;
}

// The answer holds for the moment of the call; another thread may set or free the list right
// after.
bool VunISSLHostListPresent(SSSL_HOST_LIST** holder) {
    HostListLock hold;
    return *holder != nullptr;
}

int VunISSLHostListCount() {
    HostListLock hold;
    return sssl_csni_host_blocklist != nullptr ? static_cast<int>(sssl_csni_host_blocklist->entries.size())
                                               : 0;
}

// Length 0 means that host ends with a zero byte and is measured here; with a length given, host
// needs no terminator.
int VunISSLMatchHostList(const char* host, size_t length, SSSL_HOST_LIST** holder) {
    if (host == nullptr) return 1;
    if (length == 0) length = std::strlen(host);
    if (length == 0) return 1;
    // Held through the whole walk, since a concurrent replacement would otherwise delete the list
    // in use.
    HostListLock hold;
    const SSSL_HOST_LIST* list = *holder;
    if (list == nullptr) return 1;
    for (size_t i = 0; i < list->entries.size(); ++i) {
        if (Matches(*list, i, host, length)) return 0;
    }
    return 1;
}
