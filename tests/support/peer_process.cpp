/*
 * Runs a python3 script as a child process and talks to it in lines of JSON, with commands going
 * out over a socket and answers coming back through a pipe. The constructor takes the child's
 * first line as its ready message. After that each command carries a number, and lines are read
 * until one bears the same number. Bytes read past a line end stay in pending_ for the next read,
 * so readLine() must be the sole reader of the pipe. The small JSON reader keeps nested values as
 * raw text and parses them again when an accessor asks for them.
 */
#include "support/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vuntest {
namespace {

// The cursor `at` is shared by the readers below: each one moves it past what it consumed, and it
// may come to rest at s.size().
void skipSpace(const std::string& s, size_t* at) {
    while (*at < s.size() && (s[*at] == ' ' || s[*at] == '\t' || s[*at] == '\n' || s[*at] == '\r')) ++*at;
}

// Reads one JSON string at `at` (the opening quote) into `out`.
bool readString(const std::string& s, size_t* at, std::string* out) {
    if (*at >= s.size() || s[*at] != '"') return false;
    ++*at;
    while (*at < s.size()) {
        char c = s[(*at)++];
        if (c == '"') return true;
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        if (*at >= s.size()) return false;
        char e = s[(*at)++];
        switch (e) {
            case 'n':
                out->push_back('\n');
                break;
            case 't':
                out->push_back('\t');
                break;
            case 'r':
                out->push_back('\r');
                break;
            case 'b':
                out->push_back('\b');
                break;
            case 'f':
                out->push_back('\f');
                break;
            case 'u': {
                if (*at + 4 > s.size()) return false;
                // The four digits are cut out first, because strtoul would otherwise run on into
                // hex letters or digits that follow the escape.
                unsigned v = static_cast<unsigned>(std::strtoul(s.substr(*at, 4).c_str(), nullptr, 16));
                *at += 4;
                if (v >= 0xD800 && v < 0xDC00 && *at + 6 <= s.size() && s[*at] == '\\' && s[*at + 1] == 'u') {
                    unsigned lo =
                        static_cast<unsigned>(std::strtoul(s.substr(*at + 2, 4).c_str(), nullptr, 16));
                    *at += 6;
                    v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
                }
                // UTF-8 of the code point.
                if (v < 0x80) {
                    out->push_back(static_cast<char>(v));
                } else if (v < 0x800) {
                    // For example U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
                    out->push_back(static_cast<char>(0xC0 | (v >> 6)));
                    out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
                } else if (v < 0x10000) {
                    out->push_back(static_cast<char>(0xE0 | (v >> 12)));
                    out->push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
                    out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
                } else {
                    out->push_back(static_cast<char>(0xF0 | (v >> 18)));
                    out->push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
                    out->push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
                    out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
                }
                break;
            }
            default:
                // Quote, backslash and slash stand for themselves after a backslash.
                out->push_back(e);
                break;
        }
    }
    return false;
}

// Skips one value at `at`; false on malformed text.
bool skipValue(const std::string& s, size_t* at) {
    skipSpace(s, at);
    if (*at >= s.size()) return false;
    char c = s[*at];
    if (c == '"') {
        std::string ignored;
        return readString(s, at, &ignored);
    }
    if (c == '{' || c == '[') {
        // The opening bracket decides the closing one, so a list ended by '}' is malformed.
        char close = c == '{' ? '}' : ']';
        ++*at;
        skipSpace(s, at);
        if (*at < s.size() && s[*at] == close) {
            ++*at;
            return true;
        }
        while (true) {
            if (c == '{') {
                std::string key;
                skipSpace(s, at);
                if (!readString(s, at, &key)) return false;
                skipSpace(s, at);
                if (*at >= s.size() || s[*at] != ':') return false;
                ++*at;
            }
            // Nested values recurse, so the depth of the text is the depth of the call stack.
            if (!skipValue(s, at)) return false;
            skipSpace(s, at);
            if (*at >= s.size()) return false;
            if (s[*at] == ',') {
                ++*at;
                continue;
            }
            if (s[*at] != close) return false;
            ++*at;
            return true;
        }
    }
    while (*at < s.size() && std::strchr(",}] \t\r\n", s[*at]) == nullptr) ++*at;
    // A number, true, false or null is just the run up to the next delimiter; its spelling is not
    // checked. The run can be empty, and parse() refuses that at the top level.
    return true;
}

}  // namespace

// Parses the first value in `text` and ignores what follows it. Kinds are 's' for a string, 'o'
// for an object, 'a' for an array and 'v' for other scalars. Just one level is taken apart here.
std::optional<Json> Json::parse(const std::string& text) {
    Json j;
    size_t at = 0;
    skipSpace(text, &at);
    size_t start = at;
    if (!skipValue(text, &at)) return std::nullopt;
    j.raw_ = text.substr(start, at - start);
    const std::string& r = j.raw_;
    if (r.empty()) return std::nullopt;
    if (r[0] == '"') {
        j.kind_ = 's';
        size_t p = 0;
        readString(r, &p, &j.text_);
    } else if (r[0] == '{' || r[0] == '[') {
        j.kind_ = r[0] == '{' ? 'o' : 'a';
        size_t p = 1;
        skipSpace(r, &p);
        // skipValue() has already accepted this text, so the results of the readers are not tested
        // in this second walk, and either bracket can end it.
        while (p < r.size() && r[p] != '}' && r[p] != ']') {
            std::string key;
            if (j.kind_ == 'o') {
                readString(r, &p, &key);
                skipSpace(r, &p);
                ++p;  // ':'
            }
            skipSpace(r, &p);
            size_t v = p;
            skipValue(r, &p);
            if (j.kind_ == 'o') {
                // The raw text is stored, quotes included; a repeated key keeps its last value.
                j.members_[key] = r.substr(v, p - v);
            } else {
                j.items_.push_back(r.substr(v, p - v));
            }
            skipSpace(r, &p);
            if (p < r.size() && r[p] == ',') ++p;
            skipSpace(r, &p);
        }
    } else {
        j.kind_ = 'v';
        j.text_ = r;
    }
    return j;
}

// Gives a string without quotes and escapes, a scalar as spelled, and an object or array as raw
// JSON. A missing key gives an empty string.
std::string Json::str(const std::string& key) const {
    auto it = members_.find(key);
    if (it == members_.end()) return "";
    auto v = parse(it->second);
    if (!v) return "";
    return v->kind_ == 's' || v->kind_ == 'v' ? v->text_ : v->raw_;
}

// Converts the raw text, so a quoted number such as "5" gives 0, the same as a missing key.
long long Json::num(const std::string& key) const {
    auto it = members_.find(key);
    return it == members_.end() ? 0 : std::strtoll(it->second.c_str(), nullptr, 10);
}

bool Json::truth(const std::string& key) const {
    auto it = members_.find(key);
    return it != members_.end() && it->second == "true";
}

Json Json::obj(const std::string& key) const {
    auto it = members_.find(key);
    if (it == members_.end()) return Json{};
    return parse(it->second).value_or(Json{});
}

// A missing key or a value that is not an array gives an empty list, since items_ is filled for
// arrays alone.
std::vector<Json> Json::list(const std::string& key) const {
    std::vector<Json> out;
    Json a = obj(key);
    for (const auto& item : a.items_) {
        if (auto v = parse(item)) out.push_back(*v);
    }
    return out;
}

// Reads the value as pairs of hex digits: "0aff" gives 0x0A and 0xFF. An odd digit at the end is
// dropped.
std::vector<unsigned char> Json::bytes(const std::string& key) const {
    std::string h = str(key);
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::strtoul(h.substr(i, 2).c_str(), nullptr, 16)));
    }
    return out;
}

std::string jsonQuote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string hexOf(const void* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

PeerProcess::PeerProcess(const std::string& script, const std::vector<std::string>& args) {
    // The child's input is a socket, so that a write after its end fails
    // with EPIPE instead of raising SIGPIPE in the test.
    int toChild[2];
    int fromChild[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toChild) != 0) return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 leaves descriptors 0 and 1 without close-on-exec, so they survive the exec while the
    // originals close in the child.
    posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
    std::vector<std::string> all = {"python3", script};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, which must stay unchanged until the spawn returns.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // Both ends are stored before the spawn result is looked at, so the destructor closes them
    // after a failed start too.
    in_ = toChild[1];
    out_ = fromChild[0];
    if (rc != 0) return;
    pid_ = pid;
    std::string line;
    // A python3 found through a version manager's shim starts in seconds
    // when the machine runs eight builds.
    if (!readLine(&line, 60000)) return;
    ready_ = Json::parse(line).value_or(Json{});
}

PeerProcess::~PeerProcess() {
    if (pid_ > 0) {
        std::string quit = "{\"cmd\": \"quit\"}\n";
        if (::send(in_, quit.data(), quit.size(), MSG_NOSIGNAL) < 0) {
            // The peer is gone already; waiting below reaps it.
        }
        // Gives the peer up to 3 seconds to answer or end its output; the line itself is dropped.
        std::string line;
        readLine(&line, 3000);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
        int status = 0;
        // Polls for the exit for about 2 seconds, 100 times 20 ms, before killing the child. The
        // wait after SIGKILL reaps it.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
            ::usleep(20000);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
}

// Returns one line without its newline. False means the time ran out or the output ended; an
// unfinished line stays in pending_.
bool PeerProcess::readLine(std::string* line, int waitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (true) {
        // The buffer is searched before the clock, so a line already received is returned even
        // when no time is left.
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            *line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count();
        if (left <= 0 || out_ < 0) return false;
        pollfd p = {out_, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        // After a timeout or an interrupting signal the loop works out the remaining time again
        // and decides there.
        if (n <= 0) continue;
        char buf[65536];
        ssize_t got = ::read(out_, buf, sizeof buf);
        if (got <= 0) return false;
        pending_.append(buf, static_cast<size_t>(got));
    }
}

// `args` is the inside of a JSON object, without braces: "port": 80 is appended after the id.
// Failures come back as an object with ok false, so callers test that member.
Json PeerProcess::command(const std::string& name, const std::string& args, int waitMs) {
    int id = nextId_++;
    std::string text = "{\"cmd\": " + jsonQuote(name) + ", \"id\": " + std::to_string(id);
    if (!args.empty()) text += ", " + args;
    text += "}\n";
    size_t done = 0;
    while (done < text.size()) {
        // A send may take part of the text, so the loop goes on from what was accepted.
        ssize_t n = ::send(in_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return *Json::parse(R"({"ok": false, "error": "peer gone"})");
        done += static_cast<size_t>(n);
    }
    std::string line;
    while (readLine(&line, waitMs)) {
        // Lines with another id are skipped, such as a late answer to a command that had timed
        // out.
        auto answer = Json::parse(line);
        if (answer && answer->num("id") == id) return *answer;
    }
    return *Json::parse(R"({"ok": false, "error": "no answer"})");
}

// The peer gets the timeout itself and this side waits 20 seconds longer, so that the peer's own
// answer arrives first: 5000 ms there means 25000 ms here.
std::optional<Json> PeerProcess::expect(const std::string& match, int timeoutMs) {
    Json a = command("expect", "\"match\": {" + match + "}, \"timeout_ms\": " + std::to_string(timeoutMs),
                     timeoutMs + 20000);
    if (!a.truth("ok")) return std::nullopt;
    return a.obj("record");
}

// An error answer has no "records" member, so a failure gives an empty list just as no match does.
std::vector<Json> PeerProcess::records(const std::string& match) {
    // A long record list (hundreds of 32 KB messages in hex) took the peer more
    // than the usual 20 s to write on a loaded machine.
    return command("records", "\"match\": {" + match + "}", 120000).list("records");
}

}  // namespace vuntest
