// Environment access. Every read and write of the process environment that
// the library makes holds nls_mutex, so a set never moves environ under a read.
#pragma once

#include <mutex>
#include <string>

std::mutex& nls_mutex();

// The 8-bit value of a variable, read under nls_mutex; false when unset.
bool vun_env_read8(const char* name, std::string* value);
