// Helpers of the CPI-C tests: UTF-16 text, reference EBCDIC from iconv, and a
// CPI-C trace captured in a temporary file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cpic/cpic_internal.h"

namespace cpictest {

inline std::string U8(const VUN_UTF16* s) {
    std::string out;
    if (s == nullptr) return out;
    for (; *s != 0; ++s) out += *s < 0x80 ? char(*s) : '?';
    return out;
}

inline std::string U8n(const VUN_UTF16* s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s[i] < 0x80 ? char(s[i]) : '?';
    return out;
}

inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The bytes iconv makes of UTF-8 text in code page IBM500: the reference that
// does not share our converters.
inline std::vector<unsigned char> Ibm500(const std::string& text) {
    char path[] = "/tmp/cpic_iconv_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::string cmd = std::string("iconv -f UTF-8 -t IBM500 ") + path;
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<unsigned char> out;
    int c;
    while (p != nullptr && (c = std::fgetc(p)) != EOF) out.push_back(static_cast<unsigned char>(c));
    if (p != nullptr) pclose(p);
    std::remove(path);
    return out;
}

// Routes the CPI-C trace into a temporary file at a level; restores on exit.
class CpicTraceFile {
public:
    explicit CpicTraceFile(int level) {
        file_ = std::tmpfile();
        DpLock();
        old_level_ = cpic_tl.exchange(level);
        old_stream_ = cpic_tf.exchange(file_);
        DpUnlock();
    }
    ~CpicTraceFile() {
        DpLock();
        cpic_tl = old_level_;
        cpic_tf = old_stream_;
        DpUnlock();
        std::fclose(file_);
    }
    std::string Text() {
        DpLock();
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        int c;
        while ((c = std::fgetc(file_)) != EOF) out += char(c);
        std::fseek(file_, 0, SEEK_END);
        DpUnlock();
        return out;
    }
    FILE* stream() const { return file_; }

private:
    FILE* file_;
    int old_level_;
    FILE* old_stream_;
};

}  // namespace cpictest
