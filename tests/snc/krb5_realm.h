// A throw-away MIT Kerberos realm SNC.TEST with its own KDC on a free
// loopback port, made in a private temporary directory. The test process and
// every child it starts see it through the variables it exports; nothing
// under /etc is read or written.
#pragma once

#include <cstdlib>
#include <string>

namespace snctest {

class Krb5Realm {
public:
    // Starts the realm once per process (later calls return the same one,
    // its variables exported again); null when it cannot be made, with the
    // reason in *why.
    static Krb5Realm* Get(std::string* why);
    // Stops the KDC and removes the directory; the death signal covers a
    // crash of the test process.
    static void Stop();

    const std::string& dir() const { return dir_; }
    int port() const { return port_; }
    int kdc_pid() const { return kdc_pid_; }

private:
    bool Start(std::string* why);
    // Points the Kerberos variables of the process at this realm.
    void Export() const;
    bool StartKdc(std::string* why);

    std::string dir_;
    int port_ = 0;
    int kdc_pid_ = -1;
};

// CI installs the KDC and MIT's library (./dev deps): there a realm that
// cannot be made fails the test instead of skipping it.
inline bool RealmRequired() { return std::getenv("VUN_CI") != nullptr; }

}  // namespace snctest
