// A library that leaves a mark when anything loads it: its constructor
// creates the file named by CPIC_MARKER_PATH. A test names it where a peer
// could name a library, and checks the mark never appears.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

__attribute__((constructor)) static void LeaveMark() {
    const char* path = std::getenv("CPIC_MARKER_PATH");
    if (path == nullptr) return;
    int fd = open(path, O_CREAT | O_WRONLY, 0600);
    if (fd >= 0) close(fd);
}
