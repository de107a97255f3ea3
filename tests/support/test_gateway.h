// Drives the Python test gateway (tests/peers/testgw/testgw.py) from a test:
// starts it as a child process, sends its JSON-line commands and reads the
// answers. The gateway's records are the oracle of the CPI-C tests, so this
// class only carries text: it encodes nothing of the gateway protocol.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vuntest {

// One JSON value as the gateway writes it. Objects keep their members' raw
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

#ifdef VUN_SOURCE_DIR
inline std::string testGatewayScript() {
    return std::string(VUN_SOURCE_DIR) + "/tests/peers/testgw/testgw.py";
}
#endif

class TestGateway {
public:
    // Starts the gateway script (testGatewayScript()); with a UDS path it
    // also listens there.
    explicit TestGateway(const std::string& script, const std::string& udsPath = "");
    ~TestGateway();
    TestGateway(const TestGateway&) = delete;
    TestGateway& operator=(const TestGateway&) = delete;

    bool running() const { return pid_ > 0 && tcp4_ > 0; }
    int tcp4Port() const { return tcp4_; }
    int tcp6Port() const { return tcp6_; }
    const std::string& udsPath() const { return uds_; }

    // One command: `name` with the members in `args` (JSON members without
    // braces, e.g. R"("version": 5, "once": true)"). Returns the answer;
    // an answer that never comes gives an object with "ok" false.
    Json command(const std::string& name, const std::string& args = "", int waitMs = 20000);
    // The next record that matches (`match` as JSON members), or nothing.
    std::optional<Json> expect(const std::string& match, int timeoutMs = 5000);
    // Every record so far that matches.
    std::vector<Json> records(const std::string& match = "");

private:
    bool readLine(std::string* line, int waitMs);

    pid_t pid_ = -1;
    int in_ = -1;   // the gateway's stdin
    int out_ = -1;  // its stdout
    std::string pending_;
    int tcp4_ = 0;
    int tcp6_ = 0;
    std::string uds_;
    int nextId_ = 1;
};

}  // namespace vuntest
