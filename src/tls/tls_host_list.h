// Host lists of the TLS layer (the client SNI block list) and the text
// utilities of its traces.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/u16types.h"

struct SSSL_HOST_ENTRY {
    size_t offset;  // of the entry's lower-case text in the store
    size_t length;  // bytes, without the terminator
    int wildcard;   // offset of the '*' in the entry, -1 when none
};

// Entries are non-empty, without leading or trailing blanks, with at most one
// '*', and unique without regard to case.
struct SSSL_HOST_LIST {
    std::string store;  // every entry, lower case, each followed by a zero byte
    std::vector<SSSL_HOST_ENTRY> entries;

    const char* Text(size_t i) const { return store.data() + entries[i].offset; }
};

// Most entries one list holds; a test may lower it.
extern size_t sssl_host_list_max_entries;

// The client SNI block list, under "SSSL_HOSTLIST"; NULL when empty.
extern SSSL_HOST_LIST* sssl_csni_host_blocklist;

// Adds the entries of the comma-separated text to the holder's list, or makes
// a new one (replace, or none yet); an empty or NULL text empties the holder.
// 0, or -4 with the holder's list as it was (also when the entries would pass
// the limit).
int VunISSLHostListAddEntries(const char* text, unsigned char replace, SSSL_HOST_LIST** holder);
void VunISSLFreeHostList(SSSL_HOST_LIST** holder);
// Whether the list exists (it may hold no entries), asked under the list's mutex.
bool VunISSLHostListPresent(SSSL_HOST_LIST** holder);
// Entries of the client SNI block list.
int VunISSLHostListCount();
// 0 when host (length 0: up to its terminator) matches an entry, else 1.
int VunISSLMatchHostList(const char* host, size_t length, SSSL_HOST_LIST** holder);

// ---- text utilities
// "%3.3s %3.3s %2u %02u:%02u:%02u %04u" of the local time (0: now); always
// terminated at size - 1.
VUN_UTF16* VunISSLTimeStampStringU(VUN_UTF16* buffer, size_t size, time_t when);
// Appends source at position; limit (when not 0) counts the terminator.
// Returns the new length.
size_t VunISSLSafeStringAppend(VUN_UTF16* destination, size_t size, size_t position, const VUN_UTF16* source,
                               size_t limit);
// Units VunISSLb64enc writes for length bytes.
size_t VunISSLb64Length(size_t length, bool line_breaks);
// Base64 of data into destination (VunISSLb64Length units, no terminator).
void VunISSLb64enc(const unsigned char* data, size_t length, bool line_breaks, VUN_UTF16* destination,
                   size_t* written);
// PEM text of an encoded certificate into the trace.
void VunISSLDumpCert(int level, const VUN_UTF16* label, const unsigned char* certificate, size_t length);
// Whole days of seconds; the rest as hours, minutes and seconds.
long kelmssl_convert_time_dhms(long seconds, int* hours, int* minutes, int* rest_seconds);
