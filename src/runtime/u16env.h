// Environment access with UTF-16 names and values.
//
// Every read and write of the process environment that the library makes
// holds nls_mutex, so a set never moves environ under one of our reads.
#pragma once

#include <mutex>
#include <string>

#include "runtime/u16types.h"

// The value as UTF-16, owned by the runtime and never freed: one copy per
// distinct name and value. NULL when unset, when the name's UTF-8 form does
// not fit 255 bytes (ENAMETOOLONG) or the value is not UTF-8 (EILSEQ); one
// constant empty string for an empty value.
const VUN_UTF16* getenvU16(const VUN_UTF16* name);
// Sets "name=value" in the process environment: 0, or -1 with errno.
int putenvU16(const VUN_UTF16* assignment);
inline const VUN_UTF16* getenvU(const VUN_UTF16* name) { return getenvU16(name); }
inline int putenvU(const VUN_UTF16* assignment) { return putenvU16(assignment); }

std::mutex& nls_mutex();

// The 8-bit value of a variable, read under nls_mutex; false when unset.
bool vun_env_read8(const char* name, std::string* value);
