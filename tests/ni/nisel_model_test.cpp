// Random NiSelSet, NiSelClear, NiSelClearSet, NiSelSelect and NiSelNext over
// up to 300 loopback TCP connections made through the NI core and a few
// listen handles, for each set type, checked against a plain model (handle ->
// mode, data) and against poll(2) on the model's descriptors as the oracle.
// Members are closed and their handle entries and descriptors reused on the
// way, so stale positions are part of the run; half the members' descriptors
// lie above 1024. NISEL_MODEL_SEED picks the seed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ni/ni_fixture.h"
#include "ni/nip.h"
#include "ni/nisel.h"
#include "ni/sisel_support.h"

namespace {

constexpr int kConns = 300;
constexpr int kListeners = 4;
constexpr int kRounds = 500;
constexpr int kOpsPerRound = 24;

unsigned seedFromEnv() {
    const char* s = std::getenv("NISEL_MODEL_SEED");
    return s != nullptr ? unsigned(std::strtoul(s, nullptr, 0)) : 20261212u;
}

struct Member {
    unsigned char mode;  // NI bits
    const void* data;
};

// Socket bits a position waits for, as poll(2) events.
short pollEvents(bool listen, unsigned char niMode) {
    if (listen) return (niMode & NISEL::CONNECT) ? short(POLLIN | POLLPRI) : 0;
    return short(((niMode & NI_READ) ? POLLIN | POLLPRI : 0) | ((niMode & NI_WRITE) ? POLLOUT : 0));
}

struct ModelConn {
    NITAB* member = nullptr;
    NITAB* peer = nullptr;
};

struct Listener {
    NITAB* h = nullptr;
    uint16_t port = 0;  // network order
    std::vector<int> clients;
};

class NiSelModel : public ::testing::TestWithParam<unsigned char> {
protected:
    void SetUp() override {
        sisel_test::RaiseFdLimit();
        ThrProcInit();
        trace = trace_test::OpenTrace(dir, "ni.trc", 1);
        ASSERT_EQ(NiInit2(1024), 0);
        ni_test::setUdsPath(dir.path());
        niBufSelHooks = niBufSelDefaultHooks;
    }
    void TearDown() override {
        if (set != nullptr) NiSelDestroySet(&set);
        for (Listener& l : listeners)
            for (int fd : l.clients) ::close(fd);
        while (niIsInitialized.load() > 0) NiExit();
        niIsInitialized = 0;
        trace_test::ResetTrace();
    }

    // A connection through the NI core; the member side alternates between
    // the connecting and the accepted end.
    void connect(ModelConn* c, bool acceptedMember, bool lift) {
        NITAB *out = nullptr, *in = nullptr;
        ASSERT_EQ(NiIConnect(&NI_ADDR_LOCAL_I4_INIT, hubPort, NI_PROTO_FAM_IPv4, 2000, &tf, &out), 0);
        ASSERT_EQ(NiIAccept(hub, 2000, &tf, &in), 0);
        ASSERT_EQ(out->con.mSocket.family, SI_AF_INET);
        c->member = acceptedMember ? in : out;
        c->peer = acceptedMember ? out : in;
        // Half the members sit above 1024, where glibc's fd_set ends.
        if (lift) {
            int& fd = c->member->con.mSocket.socketNo;
            fd = sisel_test::Lift(fd, 1100);
            ASSERT_GE(fd, 1100);
        }
    }

    trace_test::TempDir dir;
    std::string trace;
    NISEL* set = nullptr;
    NITAB* hub = nullptr;
    uint16_t hubPort = 0;
    std::vector<ModelConn> conns;
    std::vector<Listener> listeners;
};

TEST_P(NiSelModel, RandomOperationsAgreeWithTheModelAndPoll) {
    const unsigned char type = GetParam();
    const unsigned seed = seedFromEnv() + type;
    std::mt19937 rng(seed);
    int step = 0;
    auto at = [&] { return "seed " + std::to_string(seed) + " step " + std::to_string(step); };

    NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
    ASSERT_EQ(NiIListen(&loop, &hubPort, NI_PROTO_FAM_IPv4, 0, 64, &hub, 0), 0);
    conns.resize(kConns);
    for (int i = 0; i < kConns; ++i) {
        connect(&conns[i], i % 2 == 1, i % 4 < 2);
        if (HasFatalFailure()) return;
    }
    listeners.resize(kListeners);
    for (Listener& l : listeners)
        ASSERT_EQ(NiIListen(nullptr, &l.port, NI_PROTO_FAM_UNSPEC, 0, 16, &l.h, 0), 0);
    ASSERT_EQ(NiSelNewSet3(&set, 1024, &type), 0);
    auto* impl = static_cast<NISEL_IMPL*>(set);

    std::map<int, Member> model;         // handle -> mode, data
    std::map<int, unsigned char> stale;  // descriptor of a closed member's position -> its NI mode
    struct {
        int reports = 0, listenReports = 0, staleDropped = 0, staleReplaced = 0, maxMembers = 0, recycled = 0,
            closedOnly = 0;
    } seen;
    char tags[64];
    auto tag = [&] { return static_cast<const void*>(&tags[rng() % 64]); };

    // The positions the set should hold: descriptor -> (handle or -1 for a stale one, events).
    struct Pos {
        int hdl;
        bool listen;
        short events;
    };
    auto positions = [&] {
        std::map<int, Pos> out;
        for (const Listener& l : listeners) {
            auto it = model.find(l.h->mHdl);
            if (it == model.end()) continue;
            for (const SI_SOCK* s : {&l.h->lis.mIPSocket, &l.h->lis.mUDSocket})
                if (s->socketNo != -1)
                    out[s->socketNo] = {l.h->mHdl, true, pollEvents(true, it->second.mode)};
        }
        for (const ModelConn& c : conns) {
            auto it = model.find(c.member->mHdl);
            if (it != model.end())
                out[c.member->con.mSocket.socketNo] = {c.member->mHdl, false,
                                                       pollEvents(false, it->second.mode)};
        }
        for (auto [fd, mode] : stale) out[fd] = {-1, false, pollEvents(false, mode)};
        return out;
    };
    auto oracle = [&](const std::map<int, Pos>& pos) {
        std::vector<pollfd> fds;
        for (auto& [fd, p] : pos) fds.push_back(pollfd{fd, p.events, 0});
        EXPECT_GE(::poll(fds.data(), fds.size(), 0), 0);
        std::map<int, short> out;
        for (const pollfd& p : fds) out[p.fd] = p.revents;
        return out;
    };
    auto isListen = [&](int hdl) {
        for (const Listener& l : listeners)
            if (l.h->mHdl == hdl) return true;
        return false;
    };
    auto socketOf = [&](int hdl) {
        NITAB* h = NiIHdlToEntry(hdl);
        return h != nullptr ? h->con.mSocket.socketNo : -1;
    };

    // Membership, modes and data of every handle as the model has them; a handle
    // whose descriptor a stale position still holds is left out.
    auto compare = [&] {
        std::vector<int> hdls;
        for (const ModelConn& c : conns) hdls.push_back(c.member->mHdl);
        for (const Listener& l : listeners) hdls.push_back(l.h->mHdl);
        for (int hdl : hdls) {
            if (!isListen(hdl) && stale.count(socketOf(hdl))) continue;
            auto it = model.find(hdl);
            ASSERT_EQ(NiSelIsMember(set, hdl), it != model.end() ? 1 : 0) << at() << " hdl " << hdl;
            if (it == model.end()) continue;
            unsigned char mode = 0xFF;
            const void* data = nullptr;
            ASSERT_EQ(set->getMode(hdl, &mode), 0) << at();
            ASSERT_EQ(mode, it->second.mode) << at() << " hdl " << hdl;
            ASSERT_EQ(set->getData(hdl, &data), 0) << at();
            ASSERT_EQ(data, it->second.data) << at() << " hdl " << hdl;
        }
    };

    // Part of every cycle only adds, so that the set fills up to all connections;
    // a shorter part takes most members out again.
    bool filling = false, draining = false;

    // One wait and the iteration over it, with members cleared on the way.
    auto waitAndIterate = [&] {
        std::map<int, Pos> pos = positions();
        std::map<int, short> before = oracle(pos);
        int rc = NiSelSelect(set, 0);
        std::map<int, short> after = oracle(pos);
        ASSERT_TRUE(rc == 0 || rc == NIETIMEOUT) << at() << " rc " << rc;

        // select(2) sees a descriptor only for the kinds asked; poll(2) reports a
        // closed one, a hang-up or an error whatever was asked.
        auto visible = [&](int fd, const std::map<int, short>& rev) {
            return rev.at(fd) != 0 && (type != 1 || pos[fd].events != 0);
        };
        // A select wait fails on a closed descriptor; the set of the select type
        // then reports only the closed members, and a wait of 0 ms has no time
        // left for a second pass.
        bool closedOnly = false;
        for (auto& [fd, p] : pos) closedOnly |= type == 1 && p.events != 0 && (before[fd] & POLLNVAL) != 0;

        // Stale positions: an event the wait sees drops them, none leaves them.
        for (auto it = stale.begin(); it != stale.end();) {
            int fd = it->first;
            SI_SOCK key{fd, 0, 0, 0};
            bool held = impl->spec->isMember(&key) == 1;
            if (closedOnly) {
                ASSERT_EQ(held, !(pos[fd].events != 0 && (before[fd] & POLLNVAL) != 0))
                    << at() << " stale sock " << fd;
            } else {
                if (visible(fd, before)) {
                    ASSERT_FALSE(held) << at() << " stale sock " << fd << " kept after an event";
                }
                if (!visible(fd, after)) {
                    ASSERT_TRUE(held) << at() << " stale sock " << fd << " dropped without an event";
                }
            }
            if (!held) ++seen.staleDropped;
            it = held ? std::next(it) : stale.erase(it);
        }

        // Live positions by handle: how many may and must come back.
        std::map<int, int> must, may;
        for (auto& [fd, p] : pos) {
            if (p.hdl == -1 || closedOnly) continue;
            if (visible(fd, before) && before[fd] == after[fd]) ++must[p.hdl];
            if (visible(fd, after)) ++may[p.hdl];
        }
        seen.closedOnly += closedOnly;
        std::map<int, int> got;
        std::set<int> removed;
        bool stopped = false;
        int reports = 0;
        for (;;) {
            ++step;
            unsigned char r = 9, w = 9, c = 9;
            const void* data = nullptr;
            int hdl = NiSelNext(set, &r, &w, &c, &data);
            if (hdl == -1) break;
            ++reports;
            ++seen.reports;
            ASSERT_EQ(removed.count(hdl), 0u) << at() << " hdl " << hdl << " reported after its removal";
            auto it = model.find(hdl);
            ASSERT_NE(it, model.end()) << at() << " hdl " << hdl << " is no member";
            ASSERT_EQ(data, it->second.data) << at() << " hdl " << hdl;
            ASSERT_LE(++got[hdl], may[hdl]) << at() << " hdl " << hdl << " reported too often";
            if (isListen(hdl)) {
                ++seen.listenReports;
                ASSERT_EQ(r, 0) << at();
                ASSERT_EQ(w, 0) << at();
                ASSERT_EQ(c, 1) << at();
            } else {
                int fd = socketOf(hdl);
                short b = before[fd], a = after[fd];
                ASSERT_EQ(c, 0) << at();
                if (b == a) {
                    ASSERT_EQ(r, (a & (POLLIN | POLLPRI)) ? 1 : 0) << at() << " hdl " << hdl;
                    ASSERT_EQ(w, (a & POLLOUT) ? 1 : 0) << at() << " hdl " << hdl;
                }
            }
            // The caller takes the handle out, or another member, or stops; while
            // draining so many go that the poll set compacts under the iteration.
            int roll = int(rng() % 40);
            bool dropThis = !filling && (draining ? roll < 12 : roll < 2);
            bool dropOther = !filling && (draining ? roll >= 12 && roll < 32 : roll == 2);
            if (draining && reports == 1) {
                // A burst right after the first report: the compaction moves the
                // entries still to come.
                for (const ModelConn& o : conns) {
                    if (o.member->mHdl == hdl || rng() % 3 != 0 || !model.erase(o.member->mHdl)) continue;
                    ASSERT_EQ(NiSelClear(set, o.member->mHdl, 255), 0) << at();
                    removed.insert(o.member->mHdl);
                }
            }
            stopped = roll == 39;
            if (dropThis) {
                ASSERT_EQ(NiSelClear(set, hdl, 255), 0) << at();
                model.erase(hdl);
                removed.insert(hdl);
            }
            if (dropOther) {
                const ModelConn& o = conns[rng() % kConns];
                if (model.erase(o.member->mHdl)) {
                    ASSERT_EQ(NiSelClear(set, o.member->mHdl, 255), 0) << at();
                    removed.insert(o.member->mHdl);
                }
            }
            if (stopped) break;
        }
        if (!stopped) {
            ASSERT_EQ(NiSelNext(set, nullptr, nullptr, nullptr, nullptr), -1) << at() << " after the end";
            for (auto [hdl, n] : must) {
                if (!removed.count(hdl)) {
                    ASSERT_EQ(got[hdl], n) << at() << " hdl " << hdl << " missing";
                }
            }
        }
        ASSERT_EQ(rc == 0, reports > 0) << at() << " rc " << rc;
    };

    for (int round = 0; round < kRounds; ++round) {
        filling = round % 150 >= 100;
        draining = round % 150 >= 60 && round % 150 < 66;
        for (int op = 0; op < kOpsPerRound; ++op) {
            ++step;
            bool onListener = rng() % 10 == 0;
            Listener& l = listeners[rng() % kListeners];
            ModelConn& c = conns[rng() % kConns];
            int hdl = onListener ? l.h->mHdl : c.member->mHdl;
            int fd = onListener ? -1 : c.member->con.mSocket.socketNo;
            unsigned char accepted = onListener ? NISEL::CONNECT : (NI_READ | NI_WRITE);
            // Sets outweigh clears so that the set grows towards all connections.
            static constexpr int kOpOf[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 3, 5, 5, 5, 5, 5, 8, 8, 9, 10};
            switch (kOpOf[rng() % 20]) {
                case 0: {  // set: bits are added, the first data pointer stays
                    // Now and then a bit of the other kind, which is refused.
                    auto mode =
                        static_cast<unsigned char>(onListener ? (rng() % 2) * NISEL::CONNECT : rng() % 4);
                    if (rng() % 10 == 0) mode |= onListener ? NI_READ << (rng() % 2) : NISEL::CONNECT;
                    const void* d = tag();
                    int rc = NiSelSet(set, hdl, mode, d);
                    if ((mode & ~accepted) != 0) {
                        ASSERT_EQ(rc, NIEINVAL) << at();
                        break;
                    }
                    ASSERT_EQ(rc, 0) << at();
                    seen.staleReplaced += int(stale.erase(fd));  // a stale position there is replaced
                    auto [it, added] = model.try_emplace(hdl, Member{0, d});
                    it->second.mode |= mode;
                    break;
                }
                case 3: {  // clear: 255 removes, a member left without bits goes
                    if (filling) break;
                    unsigned char mode = rng() % 5 == 0 ? 255 : static_cast<unsigned char>(rng() % 8);
                    ASSERT_EQ(NiSelClear(set, hdl, mode), 0) << at();
                    auto it = model.find(hdl);
                    auto st = stale.find(fd);
                    if (it != model.end()) {
                        it->second.mode &= static_cast<unsigned char>(~(mode & accepted));
                        if (mode == 255 || it->second.mode == 0) model.erase(it);
                    } else if (st != stale.end()) {
                        // The descriptor's position is still the closed member's.
                        st->second &= static_cast<unsigned char>(~(mode & accepted));
                        if (mode == 255 || st->second == 0) stale.erase(st);
                    }
                    break;
                }
                case 5:  // the peer writes
                    ASSERT_EQ(::send(c.peer->con.mSocket.socketNo, "m", 1, 0), 1) << at();
                    break;
                case 8: {  // the member end reads all
                    char buf[256];
                    while (::recv(c.member->con.mSocket.socketNo, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                    }
                    break;
                }
                case 9:  // a client connects to a listen handle, or one is accepted and closed
                    if (l.clients.size() < 3 && rng() % 2 == 0) {
                        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                        sockaddr_in a{};
                        a.sin_family = AF_INET;
                        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                        a.sin_port = l.port;
                        ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << at();
                        l.clients.push_back(s);
                    } else if (!l.clients.empty()) {
                        NITAB* in = nullptr;
                        ASSERT_EQ(NiIAccept(l.h, 2000, &tf, &in), 0) << at();
                        ASSERT_EQ(NiICloseHandle(in, 0, 0), 0);
                        ::close(l.clients.back());
                        l.clients.pop_back();
                    }
                    break;
                case 10: {  // the member is closed and a new connection takes its place
                    if (onListener || filling || rng() % 2 == 0) break;
                    if (auto it = model.find(hdl); it != model.end()) {
                        stale[fd] = it->second.mode;
                        model.erase(it);
                    }
                    int old = hdl;
                    ++seen.recycled;
                    ASSERT_EQ(NiICloseHandle(c.member, 0, 0), 0);
                    ASSERT_EQ(NiICloseHandle(c.peer, 0, 0), 0);
                    connect(&c, rng() % 2 == 0, rng() % 2 == 0);
                    if (HasFatalFailure()) return;
                    ASSERT_EQ(NiSelIsMember(set, old), NIEINVAL) << at();
                    break;
                }
                default:
                    break;
            }
        }
        if (round % 150 == 149) {
            ASSERT_EQ(NiSelClearSet(set), 0) << at();
            model.clear();
            stale.clear();
        }
        seen.maxMembers = std::max(seen.maxMembers, int(model.size()));
        compare();
        if (HasFatalFailure()) return;
        waitAndIterate();
        if (HasFatalFailure()) return;
    }
    std::printf(
        "%d reports (%d of listen handles), at most %d members, %d members closed and reused, stale "
        "positions: %d dropped by a wait, %d replaced by a set; %d waits that saw only closed members\n",
        seen.reports, seen.listenReports, seen.maxMembers, seen.recycled, seen.staleDropped,
        seen.staleReplaced, seen.closedOnly);
    EXPECT_EQ(NiSelGetError(set), 0);
    std::string text = trace_test::Body(trace);
    EXPECT_EQ(text.find("internal status error"), std::string::npos) << text.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(SetTypes, NiSelModel, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return "Type" + std::to_string(int(info.param)); });

}  // namespace
