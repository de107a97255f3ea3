// File version markers: "#[%]VUN" lines embedded in program files.
#pragma once

// Reads the version markers of the file at path, or the library's own when
// path is null. The four texts are heap copies (release with free); the two
// numbers are optional. Returns 1 when the four texts were found, else 0 with
// the four texts null.
int GetVUNFileVersionEx(const char* path, char** fileVersion, char** productVersion, char** platform,
                        char** specialBuild, int* fileVersionNumber, int* compatibilityLevel);
int GetVUNFileVersion(const char* path, char** fileVersion, char** productVersion, char** platform,
                      char** specialBuild);
