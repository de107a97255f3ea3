// A test peer written in Python (test gateway, test message server) as a
// child process of the test: it starts the script, reads its first line (the
// "ready" event with the ports it listens on), sends JSON-line commands and
// reads their answers. The peers' records are the oracle of the tests, so
// this code only carries text: it encodes nothing of any protocol.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vuntest {

// One JSON value as the peers write it. Objects keep their members' raw
// text and parse them on demand; that is all the answers need.
class Json {
public:
    static std::optional<Json> parse(const std::string& text);

    bool isObject() const { return kind_ == 'o'; }
    bool has(const std::string& key) const { return members_.count(key) != 0; }
    // A member as text (strings unescaped; other values as written), number,
    // truth value, object or array; missing members give "", 0, false, {} and
    // an empty list.
    std::string str(const std::string& key) const;
    long long num(const std::string& key) const;
    bool truth(const std::string& key) const;
    Json obj(const std::string& key) const;
    std::vector<Json> list(const std::string& key) const;
    const std::string& raw() const { return raw_; }
    // A member's bytes given as hex text ("hex", "data_hex").
    std::vector<unsigned char> bytes(const std::string& key) const;

private:
    char kind_ = 0;  // 'o' object, 'a' array, 's' string, 'v' other
    std::string raw_;
    std::string text_;                            // a string's value
    std::map<std::string, std::string> members_;  // raw member texts
    std::vector<std::string> items_;              // raw array items
};

// Quotes a text for a JSON command.
std::string jsonQuote(const std::string& text);
// Hex text of bytes, for the commands that take "hex" or "data".
std::string hexOf(const void* data, size_t length);

class PeerProcess {
public:
    // Starts `python3 script args...` and waits (60 s at most) for its ready
    // line; ready() is then an object with "event" "ready".
    PeerProcess(const std::string& script, const std::vector<std::string>& args);
    // Sends "quit" and reaps the child (killed after 2 s).
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool started() const { return pid_ > 0 && ready_.str("event") == "ready"; }
    const Json& ready() const { return ready_; }

    // One command: `name` with the members in `args` (JSON members without
    // braces, e.g. R"("version": 5, "once": true)"). Returns the answer;
    // an answer that never comes gives an object with "ok" false.
    Json command(const std::string& name, const std::string& args = "", int waitMs = 20000);
    // The command's "ok".
    bool ok(const std::string& name, const std::string& args = "") { return command(name, args).truth("ok"); }
    // The next record that matches (`match` as JSON members), or nothing.
    // Each record is handed out once.
    std::optional<Json> expect(const std::string& match, int timeoutMs = 5000);
    // Every record so far that matches.
    std::vector<Json> records(const std::string& match = "");

private:
    bool readLine(std::string* line, int waitMs);

    pid_t pid_ = -1;
    int in_ = -1;   // the peer's stdin
    int out_ = -1;  // its stdout
    std::string pending_;
    Json ready_;
    int nextId_ = 1;
};

}  // namespace vuntest
