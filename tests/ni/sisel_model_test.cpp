// Random add, set, clear, remove, select and next over up to 300 real socket
// pairs above 1024, for all three sets, checked against a plain model of the
// members and against poll(2) on the model's descriptors as the oracle.
#include <gtest/gtest.h>
#include <poll.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "sisel_support.h"

using namespace sisel_test;

namespace {

// Google Test runs SetUp before the first test, so the limit is already raised when each set kind
// opens its 300 pairs, 600 descriptors in all.
class ModelEnv : public ::testing::Environment {
    void SetUp() override { RaiseFdLimit(); }
};
// The variable exists so that its initializer registers the environment before main runs. Google
// Test owns the object and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ModelEnv);

struct SiMember {
    unsigned char mode;
    const void* data;
};

// READ and WRITE together give POLLIN | POLLOUT. Mode 0 asks for no events, yet the descriptor
// stays in the poll list just as it stays a member of the set.
short EventsOf(unsigned char mode) {
    return short(((mode & SISEL::READ) ? POLLIN : 0) | ((mode & SISEL::READ_PRI) ? POLLPRI : 0) |
                 ((mode & SISEL::WRITE) ? POLLOUT : 0));
}

enum class Kind { Poll, Select, SelNt };

std::unique_ptr<SISEL_SPEC> Make(Kind k) {
    if (k == Kind::Poll) return std::make_unique<SISEL_POLL>();
    if (k == Kind::Select) return std::make_unique<SISEL_SELECT>();
    return std::make_unique<SISEL_SEL_NT>();
}

class ModelTest : public ::testing::TestWithParam<Kind> {};

// Each round applies 20 random operations to the set and the model in step, then compares members,
// modes and data, and last the result of select and next with poll. The model must change exactly
// when the set does, or later rounds fail far from the cause.
TEST_P(ModelTest, RandomOperationsAgreeWithTheModelAndPoll) {
    constexpr int kPairs = 300;
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < kPairs; ++i) {
        pairs.push_back(UnixPair(1100));
        ASSERT_TRUE(pairs.back()) << i;
        // Descriptors above 1024 lie beyond the usual fd_set of the GNU libc, so the select kinds
        // have to cope with larger sets.
        ASSERT_GT(pairs.back()->member.socketNo, 1024);
    }
    std::unique_ptr<SISEL_SPEC> set = Make(GetParam());
    ASSERT_EQ(set->init(kPairs), SI_OK);
    std::map<int, SiMember> model;  // descriptor -> mode, data
    // The seed is fixed for each kind, so a failing round can be reproduced by running the test
    // again.
    std::mt19937 rng(20261212u + unsigned(GetParam()));
    auto pick = [&] { return pairs[rng() % kPairs].get(); };
    // The result is only a tag to compare and is not dereferenced. The offset of 0 to 6 lets two
    // calls for the same pair carry different data, which shows whether the second one replaced
    // the first.
    auto dataOf = [&](Pair* p, unsigned salt) {
        return static_cast<const void*>(reinterpret_cast<const char*>(p) + (salt % 7));
    };

    for (int round = 0; round < 400; ++round) {
        for (int op = 0; op < 20; ++op) {
            Pair* p = pick();
            int fd = p->member.socketNo;
            // The mask can leave 0, so operations with an empty mode are covered too.
            unsigned char mode =
                static_cast<unsigned char>(rng() % 16) & (SISEL::READ | SISEL::WRITE | SISEL::READ_PRI);
            switch (rng() % 8) {
                case 0:
                case 1:
                case 2: {  // set, additive or absolute
                    unsigned char absolute = rng() % 2;
                    const void* d = dataOf(p, rng());
                    ASSERT_EQ(set->set(&p->member, mode, d, absolute), SI_OK);
                    // try_emplace ignores the new data when the descriptor is already there: a
                    // repeated set must change the mode but keep the first data. With READ stored,
                    // an additive WRITE gives both bits and an absolute one gives WRITE alone.
                    auto [it, added] = model.try_emplace(fd, SiMember{0, d});
                    it->second.mode = absolute ? mode : (it->second.mode | mode);
                    break;
                }
                case 3: {  // clear
                    int rc = set->clear(&p->member, mode);
                    auto it = model.find(fd);
                    ASSERT_EQ(rc, it == model.end() ? SI_EINVAL : SI_OK);
                    // A member whose last bit is cleared stays a member with mode 0; only remove
                    // and removeAll take it out.
                    if (it != model.end()) it->second.mode &= static_cast<unsigned char>(~mode);
                    break;
                }
                case 4: {  // remove, optimize 0 or 1
                    int rc = set->remove(&p->member, rng() % 2);
                    ASSERT_EQ(rc, model.erase(fd) ? SI_OK : SI_EINVAL);
                    break;
                }
                case 5:
                case 6:  // the peer writes
                    ASSERT_EQ(write(p->peer, "m", 1), 1);
                    break;
                default: {  // the member end drains
                    char buf[256];
                    // MSG_DONTWAIT ends the loop with -1 once the socket is empty, where a
                    // blocking recv would hang the test.
                    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                    }
                    break;
                }
            }
        }
        // Runs in rounds 49, 99 and so on. clearSet must reset the modes but keep the members and
        // their data.
        if (round % 50 == 49) {
            ASSERT_EQ(set->clearSet(), SI_OK);
            for (auto& [fd, m] : model) m.mode = 0;
        }
        // membership, modes and data
        for (auto& up : pairs) {
            // Goes over all pairs and not just the model, so a descriptor wrongly left in the set
            // is found as well.
            const SI_SOCK* s = &up->member;
            auto it = model.find(s->socketNo);
            ASSERT_EQ(set->isMember(s), it != model.end() ? 1 : 0) << s->socketNo;
            if (it == model.end()) continue;
            unsigned char mode = 0;
            const void* d = nullptr;
            ASSERT_EQ(set->getMode(s, &mode), SI_OK);
            ASSERT_EQ(mode, it->second.mode) << s->socketNo;
            ASSERT_EQ(set->getData(s, &d), SI_OK);
            ASSERT_EQ(d, it->second.data);
        }
        // the wait, against poll(2) on the same descriptors
        unsigned count = 0;
        // Both waits use timeout 0 and nothing is written or drained between them, so they see the
        // same socket states.
        ASSERT_EQ(set->select(0, &count), SI_OK);
        std::vector<pollfd> oracle;
        for (auto& [fd, m] : model) oracle.push_back(pollfd{fd, EventsOf(m.mode), 0});
        ASSERT_GE(::poll(oracle.data(), oracle.size(), 0), 0);
        std::map<int, short> ready;
        unsigned readyCount = 0;
        for (const pollfd& o : oracle)
            if (o.revents) {
                ready[o.fd] = o.revents;
                // The poll kind counts descriptors, the other two count set bits: a member both
                // readable and writable adds 1 for Poll and 2 for Select and SelNt.
                readyCount += GetParam() == Kind::Poll
                                  ? 1
                                  : ((o.revents & POLLIN) != 0) + ((o.revents & POLLOUT) != 0) +
                                        ((o.revents & POLLPRI) != 0);
            }
        ASSERT_EQ(count, readyCount) << "round " << round;
        std::set<int> seen;
        for (;;) {
            Hand h = NextAll(*set);
            ASSERT_EQ(h.rc, SI_OK);
            if (h.sock == nullptr) break;
            int fd = h.sock->socketNo;
            ASSERT_TRUE(seen.insert(fd).second) << "twice: " << fd;
            ASSERT_TRUE(ready.count(fd)) << "not ready: " << fd;
            ASSERT_EQ(h.data, model[fd].data);
            ASSERT_EQ(h.read, (ready[fd] & POLLIN) ? 1 : 0);
            ASSERT_EQ(h.write, (ready[fd] & POLLOUT) ? 1 : 0);
            // The peers send ordinary bytes only, so priority data is not expected even where
            // READ_PRI is set.
            ASSERT_EQ(h.readPri, 0);
            unsigned char stat = 0;
            ASSERT_EQ(set->getStat(h.sock, &stat), SI_OK);
            ASSERT_EQ(stat,
                      ((ready[fd] & POLLIN) ? SISEL::READ : 0) | ((ready[fd] & POLLOUT) ? SISEL::WRITE : 0));
        }
        // Every descriptor handed out was new and in ready, so equal sizes prove that none was
        // left out.
        ASSERT_EQ(seen.size(), ready.size()) << "round " << round;
        // Runs after the comparison in rounds 99, 199, 299 and 399, so the following round starts
        // from an empty set.
        if (round % 100 == 99) {
            ASSERT_EQ(set->removeAll(0), SI_OK);
            model.clear();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllSets, ModelTest, ::testing::Values(Kind::Poll, Kind::Select, Kind::SelNt),
                         [](const auto& info) {
                             return std::string(info.param == Kind::Poll     ? "Poll"
                                                : info.param == Kind::Select ? "Select"
                                                                             : "SelNt");
                         });

}  // namespace
