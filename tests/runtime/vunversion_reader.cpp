// Reads the version markers of a file and compares them with the library's own.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/vunversion.h"

// Exits with 2 on wrong usage, 1 if the file's markers can't be read or differ, and 0 if all
// match.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    char* file[4] = {};
    char* own[4] = {};
    int fileNumber = 0, fileLevel = 0, ownNumber = 0, ownLevel = 0;
    if (GetVUNFileVersionEx(argv[1], &file[0], &file[1], &file[2], &file[3], &fileNumber, &fileLevel) != 1)
        return 1;
    // A null path asks for the library's own markers.
    GetVUNFileVersionEx(nullptr, &own[0], &own[1], &own[2], &own[3], &ownNumber, &ownLevel);
    int rc = fileNumber == ownNumber && fileLevel == ownLevel ? 0 : 1;
    // The loop goes on after a mismatch so that all pairs are printed and freed.
    for (int i = 0; i < 4; ++i) {
        printf("%s | %s\n", file[i], own[i]);
        if (strcmp(file[i], own[i]) != 0) rc = 1;
        free(file[i]);
        free(own[i]);
    }
    printf("%d %d | %d %d\n", fileNumber, fileLevel, ownNumber, ownLevel);
    return rc;
}
