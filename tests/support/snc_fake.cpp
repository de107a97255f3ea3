/*
 * Fills the engine's function table with functions that build and check plain-text tokens and
 * simple frames. Install resets the scripted state and hooks the table in; apart from the two
 * error helpers, the table functions first pass through Enter, which counts the call and may
 * return a failure a test asked for. Handshake progress and returned buffers live in a Session for
 * each end, while options, logs, failures and holds are globals under one mutex. An initiator
 * starts with ProcessOutput, both ends advance through ProcessInput, and once established the same
 * two functions wrap and unwrap data.
 */
#include "support/snc_fake.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

namespace sncfake {
namespace {

struct Session {
    int role = 0;  // 1 initiator, 2 acceptor
    std::u16string myname, partner, peer;
    // For an initiator the number of the token it sent last, for an acceptor the number it read
    // last; 0 before the first.
    int step = 0;
    bool established = false;
    // Callers get pointers into these buffers, so a result lasts until the same buffer is filled
    // again or SessionDone deletes the session.
    std::vector<unsigned char> out, app, back, key;
};

struct Failure {
    std::string call;
    int remaining;
    int rc;
};

// Guards the globals below, not the fields of a Session. It is not recursive: Enter and KeyOf take
// it themselves, so they must be called without it.
std::mutex mutex;
std::condition_variable held_cv;
Options options;
std::vector<std::string> calls;
std::map<std::string, int> counts;
std::vector<Failure> failures;
int negative_at = 0;
int open_sessions = 0;
std::map<std::u16string, std::vector<unsigned char>> acl_keys;
std::u16string held_partner;
bool hold_active = false;
int holding = 0;

// Non-ASCII characters become '?', so an acceptor, which learns the name from the token text, sees
// them that way too.
std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? char(c) : '?';
    return out;
}
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Counts the call and gives the failure asked for it, if any.
int Enter(const std::string& call, const std::string& logged = "") {
    std::lock_guard<std::mutex> lock(mutex);
    ++counts[call];
    if (!logged.empty()) calls.push_back(logged);
    for (auto it = failures.begin(); it != failures.end(); ++it) {
        // Only entries for this call count down, and the first to reach 0 ends the loop before
        // later ones are lowered. With FailAt(x, 1, a) and then FailAt(x, 2, b), call 1 gives a
        // and leaves the second entry at 2, so b comes on call 3.
        if (it->call != call || --it->remaining > 0) continue;
        int rc = it->rc;
        failures.erase(it);
        return rc;
    }
    return 0;
}

std::vector<unsigned char> KeyOf(const std::u16string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = acl_keys.find(name);
    if (it != acl_keys.end()) return it->second;
    std::string text = "KEY:" + Narrow(name);
    return {text.begin(), text.end()};
}

uint32_t Sum(const unsigned char* p, size_t n) {
    uint32_t h = 2166136261u;
    // The unsigned product wraps modulo 2^32, as the sum needs. No data gives the start value
    // 2166136261 rather than 0.
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

void Put32(unsigned char* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
uint32_t Get32(const unsigned char* p) {
    // Each of the upper bytes is widened before its shift; as a promoted int, a first byte of 0x80
    // or more would run into the sign bit.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

constexpr char kWrap[] = "FAKE-WRAP";
// The mark without its terminating zero, plus the length field: 9 + 4 = 13 bytes.
constexpr size_t kWrapHead = sizeof kWrap - 1 + 4;

std::vector<unsigned char> Frame(const unsigned char* data, size_t length, int overhead, bool checksum) {
    const size_t extra = size_t(overhead > 0 ? overhead : 0);
    // Filling the whole frame with 0xA5 leaves that value in the overhead bytes once the other
    // fields are written. 5 data bytes with overhead 2 give 13 + 5 + 2 + 4 = 24 bytes.
    std::vector<unsigned char> frame(kWrapHead + length + extra + 4, 0xA5);
    std::memcpy(frame.data(), kWrap, sizeof kWrap - 1);
    Put32(frame.data() + sizeof kWrap - 1, uint32_t(length));
    if (length > 0) std::memcpy(frame.data() + kWrapHead, data, length);
    Put32(frame.data() + frame.size() - 4, checksum ? Sum(data, length) : 0);
    return frame;
}

// A token "FAKE-TOKEN <kind> <k>/<n>[ <name>]": false when it is not one.
bool ParseToken(const std::string& text, const char* kind, int* k, int* n, std::string* name) {
    std::string head = std::string("FAKE-TOKEN ") + kind + " ";
    if (text.compare(0, head.size(), head) != 0) return false;
    char rest[300] = {};
    // The name is optional, so two matches are enough. It ends at a newline, which keeps the
    // padding of a long first token out of it, and 299 characters leave room for the terminating
    // zero.
    if (std::sscanf(text.c_str() + head.size(), "%d/%d %299[^\n]", k, n, rest) < 2) return false;
    *name = rest;
    return true;
}

void Set(std::vector<unsigned char>& to, const std::string& text) { to.assign(text.begin(), text.end()); }

int SetTraceFile(FILE*) { return Enter("SetTraceFile"); }
int SetParamU(int, const VUN_UTF16* value, int) {
    return Enter("SetParamU", "SetParamU(" + Narrow(value != nullptr ? value : u"") + ")");
}
int Init(int type, const VUN_UTF16*, unsigned char* available) {
    // Enter has released the mutex when it returns, so it can be locked again below to read the
    // options.
    int rc = Enter("Init", "Init(" + std::to_string(type) + ")");
    std::lock_guard<std::mutex> lock(mutex);
    *available = rc == 0 ? options.available : 0;
    return rc;
}
int SessionInit(SNC_HDL* session) {
    int rc = Enter("SessionInit", "SessionInit");
    // A requested failure returns before anything is allocated or counted, so there is no session
    // to end.
    if (rc != 0) return rc;
    *session = new Session;
    std::lock_guard<std::mutex> lock(mutex);
    ++open_sessions;
    return 0;
}
int SetMyNameU(SNC_HDL session, const VUN_UTF16* name) {
    int rc = Enter("SetMyNameU", "SetMyNameU(" + Narrow(name) + ")");
    if (rc == 0) static_cast<Session*>(session)->myname = name;
    return rc;
}
int SessionInitiatorU(SNC_HDL session, int, int, const VUN_UTF16* partner) {
    int rc = Enter("SessionInitiatorU", "SessionInitiatorU(" + Narrow(partner) + ")");
    if (rc != 0) return rc;
    auto* s = static_cast<Session*>(session);
    s->role = 1;
    s->partner = partner;
    return 0;
}
int SessionAcceptor(SNC_HDL session, int) {
    int rc = Enter("SessionAcceptor", "SessionAcceptor");
    if (rc == 0) static_cast<Session*>(session)->role = 2;
    return rc;
}
int SetQOP(SNC_HDL, int min, int max, int use) {
    return Enter("SetQOP", "SetQOP(" + std::to_string(min) + "," + std::to_string(max) + "," +
                               std::to_string(use) + ")");
}

// An initiator towards the held partner waits before its first token.
void MaybeHold(const Session* s) {
    std::unique_lock<std::mutex> lock(mutex);
    // Other partners pass straight through. The waiting session has sent nothing yet, since its
    // step is still 0.
    if (!hold_active || s->partner != held_partner) return;
    ++holding;
    // Wakes WaitHeld, which waits on the same condition variable for holding to rise.
    held_cv.notify_all();
    auto limit = std::chrono::milliseconds(options.hold_ms > 0 ? options.hold_ms : 20000);
    // The wait gives up the mutex, so other sessions and Release can go on. When the limit runs
    // out the handshake simply continues.
    held_cv.wait_for(lock, limit, [] { return !hold_active; });
    --holding;
}

int ProcessOutput(SNC_HDL session, const void* data, int length, unsigned char* done, void** out,
                  int* out_length) {
    int rc = Enter("ProcessOutput");
    if (rc != 0) return rc;
    auto* s = static_cast<Session*>(session);
    *done = 0;
    if (!s->established) {
        // Only the initiator's first token comes from here; later tokens of both sides are
        // returned by ProcessInput.
        if (s->role != 1 || s->step != 0) return SNCERR_TRY_LATER;
        MaybeHold(s);
        int rounds = 0;
        size_t padded = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            rounds = options.rounds;
            padded = size_t(options.first_token_size > 0 ? options.first_token_size : 0);
        }
        s->step = 1;
        std::string token = InitToken(1, rounds, Narrow(s->myname.empty() ? u"p:CN=fake-client" : s->myname));
        // The newline counts towards the size: a 36-byte token padded to 100 gets the newline and
        // 63 'P'. A size of at most one byte more than the token adds nothing.
        if (padded > token.size() + 1) token += "\n" + std::string(padded - token.size() - 1, 'P');
        Set(s->out, token);
    } else {
        int overhead = 0;
        bool checksum = true;
        {
            std::lock_guard<std::mutex> lock(mutex);
            overhead = options.overhead;
            checksum = options.checksum;
        }
        const auto* p = static_cast<const unsigned char*>(data);
        s->out = Frame(p, size_t(length), overhead, checksum);
        *done = 1;
    }
    *out = s->out.data();
    *out_length = int(s->out.size());
    return 0;
}

int ProcessInput(SNC_HDL session, const void* frame, int length, void** data, int* data_length, void** token,
                 int* token_length) {
    int rc = Enter("ProcessInput");
    if (rc != 0) return rc;
    auto* s = static_cast<Session*>(session);
    *data = nullptr;
    *data_length = 0;
    *token = nullptr;
    *token_length = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Counts only calls that Enter let through. The hit returns success with length -1 and no
        // token, before the frame is looked at, so the session does not move on.
        if (negative_at > 0 && --negative_at == 0) {
            *data_length = -1;
            return 0;
        }
    }
    const auto* p = static_cast<const unsigned char*>(frame);
    std::string text(reinterpret_cast<const char*>(p), size_t(length));
    int k = 0, n = 0;
    std::string name;
    if (!s->established && s->role == 1) {
        // The answer must carry the number of the token sent last. With two rounds, ACPT 1/2 at
        // step 1 yields INIT 2/2, and ACPT 2/2 at step 2 establishes the session without a further
        // token.
        if (!ParseToken(text, "ACPT", &k, &n, &name) || k != s->step) return SNCERR_WRONG_FRAME;
        if (k < n) {
            s->step = k + 1;
            Set(s->back, InitToken(k + 1, n, Narrow(s->myname.empty() ? u"p:CN=fake-client" : s->myname)));
            *token = s->back.data();
            *token_length = int(s->back.size());
            return 0;
        }
        s->established = true;
        bool with_data = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            with_data = options.data_in_last_answer;
        }
        if (with_data) {
            Set(s->app, "too early");
            *data = s->app.data();
            *data_length = int(s->app.size());
        }
        return 0;
    }
    if (!s->established && s->role == 2) {
        // Tokens must arrive in order from 1; a repeated or skipped number is refused and leaves
        // the step as it was.
        if (!ParseToken(text, "INIT", &k, &n, &name) || k != s->step + 1) return SNCERR_WRONG_FRAME;
        if (k == 1) s->peer = Widen(name);
        s->step = k;
        // The acceptor is established in the call that produces its last answer, before the
        // initiator has read it.
        s->established = k >= n;
        Set(s->back, AcceptToken(k, n));
        *token = s->back.data();
        *token_length = int(s->back.size());
        return 0;
    }
    if (!s->established) return SNCERR_WRONG_FRAME;
    // The shortest frame is 17 bytes, head and sum around no data; this check also keeps the
    // subtraction below from wrapping.
    if (size_t(length) < kWrapHead + 4 || std::memcmp(p, kWrap, sizeof kWrap - 1) != 0)
        return SNCERR_WRONG_FRAME;
    uint32_t plain = Get32(p + sizeof kWrap - 1);
    // A smaller length is accepted because overhead may follow the data: a 24-byte frame may claim
    // up to 7 bytes, and one with overhead 2 claims 5.
    if (plain > uint32_t(length) - kWrapHead - 4) return SNCERR_INVALID_FRAME;
    bool checksum = true;
    {
        std::lock_guard<std::mutex> lock(mutex);
        checksum = options.checksum;
    }
    if (checksum && Get32(p + length - 4) != Sum(p + kWrapHead, plain)) return SNCERR_INVALID_FRAME;
    s->app.assign(p + kWrapHead, p + kWrapHead + plain);
    *data = s->app.data();
    *data_length = int(plain);
    return 0;
}

int SessionDone(SNC_HDL* session) {
    int rc = Enter("SessionDone", "SessionDone");
    // The session is freed and the count lowered even when a failure was requested; that changes
    // only the return code.
    delete static_cast<Session*>(*session);
    *session = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    --open_sessions;
    return rc;
}

int GetPeerNameU(SNC_HDL session, const VUN_UTF16** name) {
    int rc = Enter("GetPeerNameU");
    if (rc != 0) return rc;
    auto* s = static_cast<Session*>(session);
    if (!s->established) return SNCERR_NOT_AVAIL;
    *name = s->role == 1 ? s->partner.c_str() : s->peer.c_str();
    return 0;
}

int GetPeerAclKey(SNC_HDL session, const unsigned char** key, int* key_length) {
    int rc = Enter("GetPeerAclKey");
    if (rc != 0) return rc;
    auto* s = static_cast<Session*>(session);
    if (!s->established) return SNCERR_NOT_AVAIL;
    s->key = KeyOf(s->role == 1 ? s->partner : s->peer);
    *key = s->key.data();
    *key_length = int(s->key.size());
    return 0;
}

int NameToAclKeyU_r(const VUN_UTF16* name, unsigned char* key, int capacity, int* key_length) {
    int rc = Enter("NameToAclKeyU_r");
    if (rc != 0) return rc;
    std::vector<unsigned char> k = KeyOf(name);
    // The key has no terminator, so it may fill the buffer exactly.
    if (int(k.size()) > capacity) return SNCERR_BUFFER_TOO_SMALL;
    std::memcpy(key, k.data(), k.size());
    *key_length = int(k.size());
    return 0;
}

int AclKeyToNameU_r(const unsigned char* key, int key_length, VUN_UTF16* name, int capacity) {
    int rc = Enter("AclKeyToNameU_r");
    if (rc != 0) return rc;
    std::vector<unsigned char> k(key, key + key_length);
    std::u16string found;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // There is no early exit: if several names share a key, the last in map order is taken.
        for (const auto& [n, v] : acl_keys)
            if (v == k) found = n;
    }
    if (found.empty()) {
        std::string text(k.begin(), k.end());
        if (text.compare(0, 4, "KEY:") != 0) return SNCERR_INVALID_NAME;
        found = Widen(text.substr(4));
    }
    // Capacity is in characters and includes the terminating zero, so a name of 3 needs 4.
    if (int(found.size()) >= capacity) return SNCERR_BUFFER_TOO_SMALL;
    std::memcpy(name, found.c_str(), (found.size() + 1) * sizeof(VUN_UTF16));
    return 0;
}

// Goes straight to the built-in table, so it is neither counted nor open to FailAt.
VUN_UTF16* ErrorNameU_r(int code, VUN_UTF16* buffer, int capacity) {
    return cpic_snc_builtin.ErrorNameU_r(code, buffer, capacity);
}
void ErrSet(int code) { cpic_snc_builtin.ErrSet(code); }

// The entries are positional and must follow the member order of CPIC_SNC_FUNCS.
const CPIC_SNC_FUNCS kTable = {
    SetTraceFile,      SetParamU,       Init,          SessionInit,     SetMyNameU,
    SessionInitiatorU, SessionAcceptor, SetQOP,        ProcessOutput,   ProcessInput,
    SessionDone,       GetPeerNameU,    GetPeerAclKey, NameToAclKeyU_r, AclKeyToNameU_r,
    ErrorNameU_r,      ErrSet,
};

}  // namespace

void Install(const Options& o) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Leaves open_sessions alone: it tracks live sessions, whose SessionDone still lowers it.
        options = o;
        calls.clear();
        counts.clear();
        failures.clear();
        negative_at = 0;
        acl_keys.clear();
        hold_active = false;
    }
    CpicSetSncFuncs(&kTable);
}

void Remove() { CpicSetSncFuncs(nullptr); }

void FailAt(const std::string& call, int nth, int rc) {
    std::lock_guard<std::mutex> lock(mutex);
    // Requests add up, unlike NegativeLengthAt, where a new one replaces the old and 0 cancels it.
    failures.push_back({call, nth, rc});
}

void NegativeLengthAt(int nth) {
    std::lock_guard<std::mutex> lock(mutex);
    negative_at = nth;
}

std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
}

int Count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    // Uses find so that asking about a call that was not made adds no entry.
    auto it = counts.find(name);
    return it == counts.end() ? 0 : it->second;
}

int OpenSessions() {
    std::lock_guard<std::mutex> lock(mutex);
    return open_sessions;
}

void SetAclKey(const std::u16string& name, const std::vector<unsigned char>& key) {
    std::lock_guard<std::mutex> lock(mutex);
    acl_keys[name] = key;
}

void Hold(const std::u16string& partner) {
    std::lock_guard<std::mutex> lock(mutex);
    // One partner is held at a time; a second Hold replaces the name, but sessions already waiting
    // stay until Release or their limit.
    held_partner = partner;
    hold_active = true;
}

void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold_active = false;
    held_cv.notify_all();
}

bool WaitHeld(int ms) {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is tested before waiting, so a session already held returns true at once.
    return held_cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return holding > 0; });
}

std::vector<unsigned char> Wrap(const std::vector<unsigned char>& data, int overhead) {
    return Frame(data.data(), data.size(), overhead, true);
}

std::string InitToken(int step, int rounds, const std::string& own_name) {
    return "FAKE-TOKEN INIT " + std::to_string(step) + "/" + std::to_string(rounds) + " " + own_name;
}

std::string AcceptToken(int step, int rounds) {
    return "FAKE-TOKEN ACPT " + std::to_string(step) + "/" + std::to_string(rounds);
}

}  // namespace sncfake
