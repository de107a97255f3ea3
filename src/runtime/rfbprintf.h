// Bounded formatting of byte strings over the C library's vsnprintf.
//
// sprintf_sRFB: -1 when the text was cut (or size is 0), else the bytes written.
// snprintf_sRFB: size when the text was cut, 0 for size 0, else the bytes written.
// Whenever the text was cut the buffer holds a terminated prefix.
#pragma once

#include <cstdarg>
#include <cstddef>

int vsprintf_sRFB(char* buf, size_t size, const char* format, va_list ap)
    __attribute__((format(printf, 3, 0)));
int sprintf_sRFB(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf_sRFB(char* buf, size_t size, const char* format, va_list ap)
    __attribute__((format(printf, 3, 0)));
int snprintf_sRFB(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
