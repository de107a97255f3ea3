// A private KELMDIR for starts of the TLS layer without a record: copies of
// the test PKI's PSE files under the default names.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vuncrypto_support.h"

namespace tlstest {

// A private folder holding copies of the test PKI's PSE files under the
// default names.
class PseFolder {
public:
    PseFolder() {
        std::string dir = vuntest::TempPattern("tls_kelmdir_");
        EXPECT_NE(mkdtemp(dir.data()), nullptr);
        dir_ = dir;
    }
    ~PseFolder() {
        for (const std::string& f : files_) unlink((dir_ + "/" + f).c_str());
        rmdir(dir_.c_str());
    }
    void Put(const std::string& pki_file, const std::string& as) {
        std::ifstream from(vctest::P(pki_file), std::ios::binary);
        std::ofstream to(dir_ + "/" + as, std::ios::binary);
        to << from.rdbuf();
        files_.push_back(as);
    }
    // A file made by a command run in the folder, with PKI naming the test PKI.
    void Make(const std::string& command, const std::string& as) {
        const std::string line =
            "cd " + dir_ + " && PKI=" + vctest::Pki() + " OPENSSL_CONF=/dev/null; " + command;
        EXPECT_EQ(system(line.c_str()), 0) << command;
        files_.push_back(as);
    }
    // A file another process put there, removed with the folder.
    void Own(const std::string& as) { files_.push_back(as); }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::vector<std::string> files_;
};

}  // namespace tlstest
