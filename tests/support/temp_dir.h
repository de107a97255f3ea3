// Temporary files and folders of the tests. They go under $TMPDIR (./dev test
// points it at a folder of its own and reports whatever a run leaves there),
// else /tmp, and the process that made them removes them, also when a check
// fails on the way.
#pragma once

#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vuntest {

// The folder temporary files go to: $TMPDIR when set, else /tmp.
inline std::string TempRoot() {
    const char* t = std::getenv("TMPDIR");
    std::string root = t != nullptr && t[0] != '\0' ? t : "/tmp";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

// A template for mkstemp or mkdtemp: "<root>/<prefix>XXXXXX".
inline std::string TempPattern(std::string_view prefix) {
    return TempRoot() + "/" + std::string(prefix) + "XXXXXX";
}

// Removes a file or a folder with everything in it. A folder a test made
// read-only is opened up first, so that a run as another user than root
// cleans up too.
inline void RemoveTree(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path, ec);
}

// A fresh folder, removed with its contents when the object goes. Only the
// process that made it removes it: a forked child that runs the destructors
// at its exit leaves the folder to its parent.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "vuntest") : owner_(getpid()) {
        std::string pattern = TempPattern(prefix);
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        if (!path_.empty() && getpid() == owner_) RemoveTree(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the folder could not be made.
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
    pid_t owner_;
};

// A fresh empty file (mkstemp), closed and removed when the object goes;
// the same rule on forked children as TempDir.
class TempFile {
public:
    explicit TempFile(std::string_view prefix = "vuntest") : owner_(getpid()) {
        std::string pattern = TempPattern(prefix);
        fd_ = mkstemp(pattern.data());
        if (fd_ >= 0) path_ = pattern;
    }
    ~TempFile() {
        Close();
        if (!path_.empty() && getpid() == owner_) unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // -1 when the file could not be made or after Close.
    int fd() const { return fd_; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // Empty when the file could not be made.
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    pid_t owner_;
};

}  // namespace vuntest
