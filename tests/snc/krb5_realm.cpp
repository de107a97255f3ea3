/*
 * Builds a temporary Kerberos realm, SNC.TEST, with its own KDC on a loopback port and points the
 * environment of the process at it. The first Get creates a directory, writes the configuration,
 * makes the database, principals and keytabs with the admin tools and starts the KDC; later calls
 * export the variables again and return the same object. When the KDC does not come up, Start
 * picks another port and keeps the database. Stop runs at exit, ends the KDC and then removes the
 * directory.
 */
#include "krb5_realm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace snctest {

namespace {

// Set only after Start has succeeded and null again after Stop, so a failed Get leaves nothing
// behind here and the next call tries afresh. Stop deletes the object.
Krb5Realm* realm = nullptr;

// A loopback port free for TCP and for UDP: the KDC listens on both and
// gives up when either is taken.
int FreePort() {
    for (int tries = 0; tries < 20; ++tries) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        int port = 0;
        // The first bind asks for port 0, so the kernel chooses one. getsockname writes that port
        // into `a`, and the UDP bind then asks for the same number. If UDP is taken, port stays 0
        // and the loop tries again.
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0 &&
            bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            port = ntohs(a.sin_port);
        // Both sockets must be closed for the KDC to bind the port. Another process can take it in
        // between, which is why Start makes several attempts.
        close(s);
        close(u);
        if (port != 0) return port;
    }
    return 0;
}

bool Connects(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Runs a program with stdin from `input`; its output goes to `log`.
int Run(const std::vector<std::string>& argv, const std::string& input, const std::string& log) {
    int in[2];
    if (pipe(in) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        // If the child kept the write end, its own copy would hold the pipe open and its stdin
        // would never reach the end.
        close(in[1]);
        // Opened for appending, so the output of all the setup tools collects in one log that can
        // be quoted in the error text.
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    if (!input.empty() && write(in[1], input.data(), input.size()) != ssize_t(input.size())) {
    }
    // Closing the last write end gives the program its end of input; without it the waitpid below
    // could wait forever.
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that does not exist gives an empty string. StartKdc relies on this while it polls for a
// log not yet written.
std::string Slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

Krb5Realm* Krb5Realm::Get(std::string* why) {
    if (realm != nullptr) {
        // A case run since may have pointed the variables elsewhere.
        realm->Export();
        return realm;
    }
    auto* r = new Krb5Realm;
    if (!r->Start(why)) {
        delete r;
        return nullptr;
    }
    realm = r;
    // Registered after the pointer is set, and only on the path that started a realm.
    std::atexit(&Krb5Realm::Stop);
    return realm;
}

void Krb5Realm::Stop() {
    if (realm == nullptr) return;
    // The pid is -1 when no KDC runs, and kill with -1 would signal every process the user may
    // signal.
    if (realm->kdc_pid_ > 0) {
        kill(realm->kdc_pid_, SIGTERM);
        int status = 0;
        bool gone = false;
        // 250 rounds of 20 ms give the KDC about five seconds to end before it is killed.
        for (int i = 0; i < 250 && !gone; ++i) {
            gone = waitpid(realm->kdc_pid_, &status, WNOHANG) == realm->kdc_pid_;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!gone) {
            kill(realm->kdc_pid_, SIGKILL);
            waitpid(realm->kdc_pid_, &status, 0);
        }
    }
    // The overload with an error code does not throw on a failed removal, which matters in an exit
    // handler.
    std::error_code ec;
    std::filesystem::remove_all(realm->dir_, ec);
    delete realm;
    realm = nullptr;
}

// The admin tools and the KDC inherit these variables, so Start has to call this before it runs
// any of them.
void Krb5Realm::Export() const {
    setenv("KRB5_CONFIG", (dir_ + "/krb5.conf").c_str(), 1);
    setenv("KRB5_KDC_PROFILE", (dir_ + "/kdc.conf").c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + dir_ + "/cc").c_str(), 1);
    setenv("KRB5_KTNAME", ("FILE:" + dir_ + "/service.keytab").c_str(), 1);
    setenv("KRB5_CLIENT_KTNAME", ("FILE:" + dir_ + "/client.keytab").c_str(), 1);
    setenv("KRB5RCACHEDIR", dir_.c_str(), 1);
}

bool Krb5Realm::Start(std::string* why) {
    for (const char* tool : {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local"}) {
        if (access(tool, X_OK) != 0) {
            *why = std::string(tool) + " missing (./dev deps installs it)";
            return false;
        }
    }
    // mkdtemp replaces the end of the pattern in place, so the string holds the real directory
    // name afterwards.
    std::string tmpl = vuntest::TempPattern("snc_realm_");
    if (mkdtemp(tmpl.data()) == nullptr) {
        *why = "mkdtemp failed";
        return false;
    }
    dir_ = tmpl;
    chmod(dir_.c_str(), 0700);
    Export();

    // A master password of this run only; never stored.
    std::random_device rd;
    std::string password;
    for (int i = 0; i < 24; ++i) password += char('a' + rd() % 26);
    std::string log = dir_ + "/setup.log";
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreePort();
        std::string p = std::to_string(port_);
        Write(dir_ + "/krb5.conf",
              "[libdefaults]\n default_realm = SNC.TEST\n dns_lookup_kdc = false\n"
              " dns_lookup_realm = false\n rdns = false\n dns_canonicalize_hostname = false\n"
              "[realms]\n SNC.TEST = {\n  kdc = 127.0.0.1:" +
                  p + "\n }\n");
        Write(dir_ + "/kdc.conf",
              "[kdcdefaults]\n kdc_listen = 127.0.0.1:" + p + "\n kdc_tcp_listen = 127.0.0.1:" + p +
                  "\n[realms]\n SNC.TEST = {\n  database_name = " + dir_ +
                  "/principal\n  key_stash_file = " + dir_ + "/stash\n  acl_file = " + dir_ +
                  "/kadm5.acl\n }\n[logging]\n kdc = FILE:" + dir_ + "/kdc.log\n");
        // The database and keytabs do not contain the port, so they are made once. Later attempts
        // only rewrite the two configuration files.
        if (attempt == 0) {
            if (Run({"/usr/sbin/kdb5_util", "-r", "SNC.TEST", "create", "-s", "-P", password}, "", log) !=
                0) {
                *why = "kdb5_util create failed:\n" + Slurp(log);
                return false;
            }
            // By default ktadd gives a principal new random keys. The last command uses -norandkey
            // because host/localhost is already in service.keytab, and new keys would make that
            // entry useless.
            std::string script =
                "addprinc -randkey host/localhost\naddprinc -randkey alice\naddprinc -randkey bob\n"
                "addprinc -randkey svc/other\naddprinc -randkey -maxlife 20s svc/short\n"
                "ktadd -k " +
                dir_ +
                "/service.keytab host/localhost svc/other svc/short\n"
                "ktadd -k " +
                dir_ +
                "/client.keytab alice bob\n"
                // The host principal may also initiate (start type 1 needs both).
                "ktadd -norandkey -k " +
                dir_ + "/client.keytab host/localhost\n";
            // The exit code is not relied on alone: the client keytab has to exist as well.
            if (Run({"/usr/sbin/kadmin.local", "-r", "SNC.TEST"}, script, log) != 0 ||
                access((dir_ + "/client.keytab").c_str(), R_OK) != 0) {
                *why = "kadmin.local failed:\n" + Slurp(log);
                return false;
            }
        }
        if (StartKdc(why)) {
            // A port lost to another process on an earlier try is no failure:
            // callers take a non-empty text for one.
            why->clear();
            return true;
        }
    }
    return false;
}

// The KDC is up once its log says so: it writes that line only after both
// sockets are bound, so whatever then answers on the port is this KDC. A
// connect alone may reach another process that took the port first (a
// second realm of a parallel test, say) while this KDC fails to bind.
bool Krb5Realm::StartKdc(std::string* why) {
    const std::string log = dir_ + "/kdc.log";
    // A start line left by an earlier attempt would be taken for this one's.
    unlink(log.c_str());
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, the death signal would never come. The
        // changed parent pid reveals that, and the child leaves.
        if (getppid() != parent) _exit(1);
        int fd = open((dir_ + "/kdc.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        // -n keeps the KDC in the foreground, so the forked pid stays its own and waitpid notices
        // when it ends.
        execl("/usr/sbin/krb5kdc", "krb5kdc", "-n", "-r", "SNC.TEST", static_cast<char*>(nullptr));
        _exit(127);
    }
    kdc_pid_ = pid;
    // 3000 rounds of 20 ms make the 60 seconds named in the message below.
    for (int i = 0; i < 3000; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // The process has been reaped and its pid may be reused, so Stop must not signal it
            // any more.
            kdc_pid_ = -1;
            *why = "krb5kdc exited:\n" + Slurp(log) + Slurp(dir_ + "/kdc.out");
            std::fprintf(stderr, "%s\n", why->c_str());
            return false;
        }
        if (Slurp(log).find("commencing operation") != std::string::npos && Connects(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    kdc_pid_ = -1;
    *why = "krb5kdc did not start within 60 s:\n" + Slurp(log) + Slurp(dir_ + "/kdc.out");
    return false;
}

}  // namespace snctest
