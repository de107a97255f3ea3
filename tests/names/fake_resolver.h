// A resolver the tests control: names, reverse names and services from
// tables, failures by resolver code, and a count of every call.
#pragma once

#include <netdb.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "names/names.h"
#include "names/names_internal.h"
#include "names_fixture.h"

namespace names_test {

// Answers the name, address, service and interface queries of the names code from tables that a
// test fills beforehand. The query functions take the lock, search a table and reply with the
// return codes, byte orders and size rules their callers must cope with. Counters are raised
// before the lock is taken and are atomic, so a test can read them at any time; the tables have no
// such protection when a test writes them directly. UseFakeDns empties this shared state and
// installs the function table kFake for one test.
struct FakeDns {
    std::mutex m;
    std::map<std::string, std::vector<NI_NODEADDR>> hosts;
    std::map<std::string, std::string> canon;
    std::map<std::string, std::string> reverse;  // address hex -> name
    std::map<std::string, int> failures;         // name -> resolver code (EAI_*)
    std::map<std::string, uint16_t> services;    // name -> port (host order)
    std::vector<NI_NODEADDR> interfaces;
    int ifFailure = 0;  // the interface query's code when not 0
    std::string myName = "node1";
    std::atomic<int> byName{0}, byAddr{0}, servName{0}, servPort{0}, ifQueries{0};

    // The object lives as long as the process, so entries or counts left here would show up in the
    // next test.
    void clear() {
        std::lock_guard<std::mutex> g(m);
        hosts.clear();
        canon.clear();
        reverse.clear();
        failures.clear();
        services.clear();
        interfaces.clear();
        ifFailure = 0;
        myName = "node1";
        byName = byAddr = servName = servPort = ifQueries = 0;
    }
};

inline FakeDns& dns() {
    static FakeDns d;
    return d;
}

// count is the room in list on entry and the number of matching addresses on return. Two addresses
// with room for 1 store one, set count to 2 and return NIETOO_SMALL.
inline int fakeHostByName(const VUN_UTF16* name, bool ipv4Only, NI_NODEADDR* list, unsigned* count,
                          VUN_UTF16* canonBuf, unsigned canonLen, int* gai) {
    FakeDns& d = dns();
    ++d.byName;
    std::lock_guard<std::mutex> g(d.m);
    std::string n = narrow(name);
    *gai = 0;
    // Checked before the host table, so a failure set for a listed name wins.
    if (d.failures.count(n)) {
        *gai = d.failures[n];
        *count = 0;
        return *gai == EAI_NONAME ? NIEHOST_UNKNOWN : NIEINTERN;
    }
    auto it = d.hosts.find(n);
    if (it == d.hosts.end()) {
        *gai = EAI_NONAME;
        *count = 0;
        return NIEHOST_UNKNOWN;
    }
    if (canonBuf != nullptr && canonLen > 0) {
        std::string c = d.canon.count(n) ? d.canon[n] : n;
        unsigned i = 0;
        // Cuts a long name and keeps a unit for the zero: canonLen 4 turns "abcdef" into "abc".
        for (; i < c.size() && i + 1 < canonLen; ++i) canonBuf[i] = static_cast<unsigned char>(c[i]);
        canonBuf[i] = 0;
    }
    unsigned room = *count, total = 0;
    for (const NI_NODEADDR& a : it->second) {
        if (ipv4Only && !NiIAddrIsMapped(a)) continue;
        if (total < room) list[total] = a;
        ++total;
    }
    *count = total;
    // Reached when the name is listed but has no address of the wanted kind; gai stays 0 here.
    if (total == 0) return NIEHOST_UNKNOWN;
    return total > room ? NIETOO_SMALL : 0;
}

inline int fakeServByName(const VUN_UTF16* name, uint16_t* port, bool) {
    FakeDns& d = dns();
    ++d.servName;
    std::lock_guard<std::mutex> g(d.m);
    auto it = d.services.find(narrow(name));
    if (it == d.services.end()) return NIESERV_UNKNOWN;
    *port = htons(it->second);
    return 0;
}

// The first fitting name in map order wins when several share the port. A name too long for buf is
// passed over.
inline int fakeServByPort(uint16_t port, VUN_UTF16* buf, unsigned len, bool) {
    FakeDns& d = dns();
    ++d.servPort;
    std::lock_guard<std::mutex> g(d.m);
    for (auto& [name, p] : d.services)
        if (htons(p) == port && name.size() < len) {
            for (size_t i = 0; i <= name.size(); ++i) buf[i] = static_cast<unsigned char>(name.c_str()[i]);
            return 0;
        }
    return NIESERV_UNKNOWN;
}

// The table is keyed by the hex text of the address, not by its printed form.
inline int fakeHostByAddr(const NI_NODEADDR* addr, VUN_UTF16* buf, unsigned len, int* gai) {
    FakeDns& d = dns();
    ++d.byAddr;
    std::lock_guard<std::mutex> g(d.m);
    *gai = 0;
    auto it = d.reverse.find(hex(*addr));
    if (it == d.reverse.end()) {
        *gai = EAI_NONAME;
        return NIEHOST_UNKNOWN;
    }
    if (it->second.size() >= len) return NIETOO_SMALL;
    for (size_t i = 0; i <= it->second.size(); ++i)
        buf[i] = static_cast<unsigned char>(it->second.c_str()[i]);
    return 0;
}

// Returns 0 even when more than max addresses exist; the caller sees it by comparing count with
// max.
inline int fakeNodeAddrList(NI_NODEADDR* list, unsigned max, bool withLinkLocal, unsigned* count) {
    FakeDns& d = dns();
    ++d.ifQueries;
    std::lock_guard<std::mutex> g(d.m);
    if (d.ifFailure != 0) return d.ifFailure;
    unsigned n = 0;
    for (const NI_NODEADDR& a : d.interfaces) {
        if (!withLinkLocal && NiIsAddrLinkLocal(a)) continue;
        if (n < max) list[n] = a;
        ++n;
    }
    *count = n;
    return 0;
}

inline int fakeMyHostName(VUN_UTF16* buf, unsigned len) {
    FakeDns& d = dns();
    std::lock_guard<std::mutex> g(d.m);
    if (d.myName.size() >= len) return NIETOO_SMALL;
    for (size_t i = 0; i <= d.myName.size(); ++i) buf[i] = static_cast<unsigned char>(d.myName.c_str()[i]);
    return 0;
}

// Filled by position, so the order must follow the members of Resolver.
inline const vun::names::Resolver kFake = {fakeHostByName, fakeServByName,   fakeServByPort,
                                           fakeHostByAddr, fakeNodeAddrList, fakeMyHostName};

// Installs the fake resolver for one test and takes it away afterwards.
struct UseFakeDns {
    UseFakeDns() {
        dns().clear();
        vun::names::setResolver(&kFake);
    }
    ~UseFakeDns() { vun::names::setResolver(nullptr); }
};

}  // namespace names_test
