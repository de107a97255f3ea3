// Runs a command inside the throw-away Kerberos realm of the SNC tests
// (tests/snc/krb5_realm.h): the realm's variables are exported to it, the
// KDC lives as long as it runs. A JVM cannot set its own environment, so the
// Java tests that need the realm start under this program.
//   krb5_realm_run COMMAND [ARGS...]   the command's exit code; 77 (skip)
//                                      when no realm can be made, a failure
//                                      under VUN_CI (./dev deps installs the
//                                      KDC there)
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "snc/krb5_realm.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: krb5_realm_run COMMAND [ARGS...]\n");
        return 2;
    }
    std::string why;
    snctest::Krb5Realm* realm = snctest::Krb5Realm::Get(&why);
    if (realm == nullptr) {
        if (snctest::RealmRequired()) {
            std::printf("no Kerberos realm (VUN_CI set): %s\n", why.c_str());
            return 1;
        }
        std::printf("SKIPPED: no Kerberos realm: %s\n", why.c_str());
        return 77;
    }
    std::printf("realm SNC.TEST, KDC on 127.0.0.1:%d, files in %s\n", realm->port(), realm->dir().c_str());
    std::fflush(stdout);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The command goes when this program is killed (a test time-out).
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        execvp(argv[1], argv + 1);
        std::perror(argv[1]);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return 1;
    snctest::Krb5Realm::Stop();
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "%s: signal %d\n", argv[1], WTERMSIG(status));
        return 1;
    }
    return WEXITSTATUS(status);
}
