// Threads, keys, the per-thread area and the reentrant helpers, threaded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "locale_support.h"
#include "process/process.h"
#include "runtime/sanitizers.h"
#include "runtime/thread_slot.h"
#include "thread_start.h"

namespace {

using process_test::kThreaded;

std::u16string Widen(const char* s) {
    std::u16string out;
    for (; *s != 0; ++s) out += static_cast<char16_t>(static_cast<unsigned char>(*s));
    return out;
}

TEST(ThrKeys, LazyKeysAndPerThreadValues) {
    ASSERT_TRUE(kThreaded);
    THR_KEY key = -1;
    EXPECT_EQ(ThrKeyVarGet(&key), nullptr);
    ASSERT_NE(key, -1);
    THR_KEY made = key;
    EXPECT_EQ(ThrKeyGet(&key, nullptr), THR_RC_EXISTS);
    EXPECT_EQ(key, made);
    int here = 1;
    EXPECT_EQ(ThrKeyVarSet(&key, &here), 0);
    EXPECT_EQ(ThrKeyVarGet(&key), &here);
    std::thread([&] { EXPECT_EQ(ThrKeyVarGet(&key), nullptr); }).join();
    EXPECT_EQ(ThrKeyDel(&key), 0);
    EXPECT_EQ(key, -1);
    EXPECT_EQ(ThrKeyDel(&key), THR_RC_INVALID_PARAM);
    // A variable naming no key of ours is taken as -1.
    THR_KEY stray = 12345;
    EXPECT_EQ(ThrKeyGet(&stray, nullptr), 0);
    EXPECT_NE(stray, 12345);
    EXPECT_EQ(ThrKeyDel(&stray), 0);
}

std::atomic<int> destroyed{0};

TEST(ThrKeys, DestructorsRunAtThreadExit) {
    THR_KEY key = -1;
    ASSERT_EQ(ThrKeyGet(&key,
                        [](void* v) {
                            destroyed += *static_cast<int*>(v);
                            delete static_cast<int*>(v);
                        }),
              0);
    for (int i = 0; i < 4; ++i) {
        std::thread([&] { ThrKeyVarSet(&key, new int(10)); }).join();
    }
    EXPECT_EQ(destroyed.load(), 40);
    ThrKeyDel(&key);
}

// Deleted keys give their places to new ones; when the OS has no key left,
// 14 and the variable -1, and a deletion makes room again.
TEST(ThrKeys, DeletedKeysMakeRoomAndExhaustionIsRefused) {
    for (int i = 0; i < 3 * PTHREAD_KEYS_MAX; ++i) {
        THR_KEY key = -1;
        ASSERT_EQ(ThrKeyGet(&key, nullptr), 0) << i;
        ASSERT_EQ(ThrKeyDel(&key), 0) << i;
    }
    std::vector<THR_KEY> keys;
    int rc = 0;
    while (keys.size() <= PTHREAD_KEYS_MAX) {
        THR_KEY key = 99999;  // names no key: taken as -1
        rc = ThrKeyGet(&key, nullptr);
        if (rc != 0) {
            EXPECT_EQ(key, -1);
            break;
        }
        keys.push_back(key);
    }
    EXPECT_EQ(rc, THR_RC_NO_RESOURCES);
    EXPECT_LE(keys.size(), size_t{PTHREAD_KEYS_MAX});
    ASSERT_FALSE(keys.empty());
    THR_KEY last = keys.back();
    keys.pop_back();
    ASSERT_EQ(ThrKeyDel(&last), 0);
    THR_KEY again = -1;
    EXPECT_EQ(ThrKeyGet(&again, nullptr), 0);
    keys.push_back(again);
    for (THR_KEY& k : keys) EXPECT_EQ(ThrKeyDel(&k), 0);
}

std::atomic<int> firstKeyDestroyed{0}, secondKeyDestroyed{0};

// A deleted key takes its values with it: the next key made in its place
// starts empty, and a thread that ends after the deletion hands its value of
// the deleted key to no destructor.
TEST(ThrKeys, ADeletedKeysPlaceStartsEmpty) {
    THR_KEY first = -1;
    ASSERT_EQ(ThrKeyGet(&first, [](void*) { ++firstKeyDestroyed; }), 0);
    const THR_KEY place = first;
    int value = 1;
    ASSERT_EQ(ThrKeyVarSet(&first, &value), 0);
    std::latch set(1), deleted(1);
    std::thread other([&] {
        EXPECT_EQ(ThrKeyVarSet(&first, &value), 0);
        set.count_down();
        deleted.wait();
    });
    set.wait();
    ASSERT_EQ(ThrKeyDel(&first), 0);
    THR_KEY second = -1;
    ASSERT_EQ(ThrKeyGet(&second, [](void*) { ++secondKeyDestroyed; }), 0);
    ASSERT_EQ(second, place);
    EXPECT_EQ(ThrKeyVarGet(&second), nullptr);
    deleted.count_down();
    other.join();
    EXPECT_EQ(firstKeyDestroyed.load(), 0);
    EXPECT_EQ(secondKeyDestroyed.load(), 0);
    EXPECT_EQ(ThrKeyDel(&second), 0);
}

std::atomic<int> unloadDestroyed{0};
void CountUnloadDestroyed(void* value) {
    ++unloadDestroyed;
    delete static_cast<int*>(value);
}

// The unload's one deletion: keys are the runtime's slots, so ThreadSlotsDelete
// frees the calling thread's values through the keys' destructors and deletes
// the OS keys; a thread alive meanwhile keeps its value, and its end runs no
// destructor (the library would be gone). The key stays usable: a later set
// gets a fresh OS key, whose destructor runs again at a thread's end.
TEST(ThrKeys, UnloadDeletesThemWithTheRuntimesSlots) {
    THR_KEY key = -1;
    ASSERT_EQ(ThrKeyGet(&key, CountUnloadDestroyed), 0);
    std::latch set(1), deleted(1);
    int* live = new int(1);
    std::thread other([&] {
        EXPECT_EQ(ThrKeyVarSet(&key, live), 0);
        set.count_down();
        deleted.wait();
        EXPECT_EQ(ThrKeyVarGet(&key), nullptr);
    });
    set.wait();
    ASSERT_EQ(ThrKeyVarSet(&key, new int(2)), 0);
    ASSERT_NE(ThrIGlobGet(), nullptr);  // the library's own area goes too (the leak checker sees it)

    ThreadSlotsDelete();
    EXPECT_EQ(unloadDestroyed.load(), 1);
    EXPECT_EQ(ThrKeyVarGet(&key), nullptr);
    deleted.count_down();
    other.join();
    EXPECT_EQ(unloadDestroyed.load(), 1);
    delete live;  // what the unloaded library would leave behind

    EXPECT_EQ(ThrKeyGet(&key, CountUnloadDestroyed), THR_RC_EXISTS);
    std::thread([&] {
        int* mine = new int(3);
        EXPECT_EQ(ThrKeyVarSet(&key, mine), 0);
        EXPECT_EQ(ThrKeyVarGet(&key), mine);
    }).join();
    EXPECT_EQ(unloadDestroyed.load(), 2);
    EXPECT_EQ(ThrKeyDel(&key), 0);
    EXPECT_EQ(ThrKeyDel(&key), THR_RC_INVALID_PARAM);
}

TEST(ThrThreads, CreateWaitAndExitCodes) {
    static std::atomic<bool> release{false};
    THR_ID id;
    ASSERT_EQ(ThrCreate(
                  [](void*) -> void* {
                      while (!release) std::this_thread::yield();
                      return reinterpret_cast<void*>(7);
                  },
                  nullptr, &id),
              0);
    int before = ThrIIDCount(nullptr);
    void* value = nullptr;
    EXPECT_EQ(ThrExitCode(id, &value), THR_RC_STILL_ALIVE);
    EXPECT_EQ(ThrExitCode(ThrGetCurrentId(), &value), THR_RC_STILL_ALIVE);
    EXPECT_EQ(ThrWait(ThrGetCurrentId(), &value), THR_RC_DEADLOCK);
    release = true;
    EXPECT_EQ(ThrWait(id, &value), 0);
    EXPECT_EQ(value, reinterpret_cast<void*>(7));
    EXPECT_EQ(ThrIIDCount(nullptr), before - 1);
    EXPECT_EQ(ThrWait(id, &value), THR_RC_INVALID_ID);  // gone from the list, never joined twice

    // A tiny stack is raised to what the OS accepts; ThrExit ends with a value.
    THR_ATTR attr{0, 0, 100};
    ASSERT_EQ(ThrCreate2(
                  &attr, [](void*) -> void* { ThrExit(reinterpret_cast<void*>(9)); }, nullptr, &id),
              0);
    value = nullptr;
    int rc;
    while ((rc = ThrExitCode(id, &value)) == THR_RC_STILL_ALIVE) std::this_thread::yield();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(value, reinterpret_cast<void*>(9));

    // Waiting for all joins every other registered thread and gives the last
    // exit value that was not null.
    THR_ID a, b;
    ThrCreate([](void*) -> void* { return reinterpret_cast<void*>(1); }, nullptr, &a);
    ThrCreate([](void*) -> void* { return nullptr; }, nullptr, &b);
    value = reinterpret_cast<void*>(99);
    EXPECT_EQ(ThrWait(THR_INVALID_ID, &value), 0);
    EXPECT_EQ(value, reinterpret_cast<void*>(1));
    EXPECT_EQ(ThrIIDCount(nullptr), before - 1);

    // A detached thread is counted as such; waiting for any one then has nobody.
    THR_ATTR detached{0, 2, 0};
    ASSERT_EQ(ThrCreate2(
                  &detached, [](void*) -> void* { return nullptr; }, nullptr, &a),
              0);
    int dcount = 0;
    ThrIIDCount(&dcount);
    EXPECT_EQ(dcount, 1);
    EXPECT_EQ(ThrIIDFree(a), 0);
    EXPECT_EQ(ThrIIDFree(a), THR_RC_INVALID_ID);
}

// Thread-local data larger than the smallest stack the OS takes: a tiny stack
// request must still give a thread, not an OS error.
thread_local char bigTls[64 * 1024];

TEST(ThrThreads, TinyStackGrowsPastLargeThreadLocalData) {
    bigTls[0] = 1;
    THR_ATTR attr{0, 0, 100};
    THR_ID id;
    ASSERT_EQ(
        ThrCreate2(
            &attr, [](void*) -> void* { return reinterpret_cast<void*>(bigTls[sizeof bigTls - 1] + 5); },
            nullptr, &id),
        0);
    void* value = nullptr;
    EXPECT_EQ(ThrWait(id, &value), 0);
    EXPECT_EQ(value, reinterpret_cast<void*>(5));
}

TEST(ThrThreads, DetachCancelAndSignal) {
    static std::atomic<bool> release{false};
    THR_ID id;
    ASSERT_EQ(ThrCreate(
                  [](void*) -> void* {
                      while (!release) std::this_thread::yield();
                      return nullptr;
                  },
                  nullptr, &id),
              0);
    EXPECT_EQ(ThrKill(id, 0), 0);
    EXPECT_EQ(ThrKill(id, 9999), THR_RC_INVALID_PARAM);
    int before = 0;
    ThrIIDCount(&before);
    EXPECT_EQ(ThrDetach(id), 0);
    int detached = 0;
    ThrIIDCount(&detached);
    EXPECT_EQ(detached, before + 1);
#if !defined(VUN_THREAD_SANITIZER)  // its registry aborts on a second detach, which glibc refuses
    EXPECT_EQ(ThrDetach(id), THR_RC_INVALID_ID);  // the OS has it detached already
    ThrIIDCount(&detached);
    EXPECT_EQ(detached, before + 1);
#endif
    EXPECT_EQ(ThrDetach(THR_ID{12345}), THR_RC_INVALID_ID);  // not a thread of the list
    EXPECT_EQ(ThrIIDFree(id), 0);
    release = true;

    // A cancelled thread leaves the list; its end is no longer the library's.
    THR_ID victim;
    ASSERT_EQ(ThrCreate(
                  [](void*) -> void* {
                      for (;;) pause();
                  },
                  nullptr, &victim),
              0);
    const int listed = ThrIIDCount(nullptr);
    EXPECT_EQ(ThrCancel(victim), 0);
    EXPECT_EQ(ThrIIDCount(nullptr), listed - 1);
    void* value = nullptr;
    EXPECT_EQ(pthread_join(victim, &value), 0);
    EXPECT_EQ(value, PTHREAD_CANCELED);
}

// Stack size 0 takes the OS default, raised to at least 512 KiB.
TEST(ThrThreads, DefaultStackIsAtLeastHalfAMebibyte) {
    pthread_attr_t saved;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_t small;
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, 128 * 1024);
    ASSERT_EQ(pthread_setattr_default_np(&small), 0);
    pthread_attr_destroy(&small);
    THR_ID id;
    const int rc = ThrCreate(
        [](void*) -> void* {
            pthread_attr_t mine;
            size_t size = 0;
            if (pthread_getattr_np(pthread_self(), &mine) == 0) {
                pthread_attr_getstacksize(&mine, &size);
                pthread_attr_destroy(&mine);
            }
            return reinterpret_cast<void*>(size);
        },
        nullptr, &id);
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&saved);
    ASSERT_EQ(rc, 0);
    void* size = nullptr;
    ASSERT_EQ(ThrWait(id, &size), 0);
    EXPECT_GE(reinterpret_cast<size_t>(size), size_t{0x80000});
}

TEST(ThrThreads, WaitAllReturnsTheThreadThatEnded) {
    THR_ID id, got = 0;
    ASSERT_EQ(ThrCreate([](void*) -> void* { return reinterpret_cast<void*>(5); }, nullptr, &id), 0);
    void* value = nullptr;
    EXPECT_EQ(ThrWaitAll(&got, &value), 0);
    EXPECT_TRUE(ThrIdEqual(got, id));
    EXPECT_EQ(value, reinterpret_cast<void*>(5));
    EXPECT_EQ(ThrWaitAll(&got, &value), THR_RC_DEADLOCK);  // only the caller is left
    EXPECT_EQ(got, THR_INVALID_ID);
}

TEST(ThrThreads, IdText) {
    for (THR_ID id : {THR_ID{0}, THR_ID{7}, THR_ID{139872340981504UL}, ~THR_ID{0}, ThrGetCurrentId()}) {
        char expect[32];
        snprintf(expect, sizeof expect, "%lu", id);
        VUN_UTF16 buf[21];
        EXPECT_EQ(ThrId2Str(buf, id), buf);
        EXPECT_EQ(std::u16string(buf), Widen(expect));
        EXPECT_TRUE(ThrIdEqual(ThrIIDtoOSID(id), id));
        EXPECT_TRUE(ThrIdEqual(ThrIOSIDtoID(id), id));
    }
}

// glibc's asctime_r and ctime_r write the text; the trace stamp and the
// error record's TIME take it from here.
TEST(ThrThreads, TimeTextsAsTheCLibraryWritesThem) {
    struct Case {
        const char* name;
        int year, mon, mday, wday, hour;
    } cases[] = {
        {"two-digit day", 126, 11, 10, 4, 21}, {"one-digit day", 126, 0, 5, 1, 0},
        {"year 9999", 8099, 11, 31, 5, 23},    {"year 10000", 8100, 0, 1, 6, 0},  // no text
        {"year 0", -1900, 0, 1, 6, 0},         {"fields out of range", 70, -1, 123, 9, 99},
    };
    for (const Case& c : cases) {
        struct tm t {};
        t.tm_year = c.year;
        t.tm_mon = c.mon;
        t.tm_mday = c.mday;
        t.tm_wday = c.wday;
        t.tm_hour = c.hour;
        char expect[64];
        VUN_UTF16 buf[THR_TIME_TEXT_UNITS];
        if (asctime_r(&t, expect) == nullptr) {
            EXPECT_EQ(ThrAsctime(&t, buf), nullptr) << c.name;
            continue;
        }
        ASSERT_EQ(ThrAsctime(&t, buf), buf) << c.name;
        EXPECT_EQ(std::u16string(buf), Widen(expect)) << c.name;
    }
    for (time_t when : {time_t{0}, time_t{1765401863}, time(nullptr)}) {
        char expect[64];
        ASSERT_NE(ctime_r(&when, expect), nullptr);
        VUN_UTF16 buf[THR_TIME_TEXT_UNITS];
        ASSERT_EQ(ThrCtime(&when, buf), buf);
        EXPECT_EQ(std::u16string(buf), Widen(expect)) << when;
    }
}

// The local forms break the time down in the process's zone, the UTC one does not.
TEST(ThrThreads, LocalTimeFollowsTheZone) {
    const char* was = std::getenv("TZ");
    std::string saved = was != nullptr ? was : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    time_t zero = 0;
    VUN_UTF16 buf[THR_TIME_TEXT_UNITS];
    ASSERT_EQ(ThrCtime(&zero, buf), buf);
    EXPECT_EQ(std::u16string(buf), u"Thu Jan  1 01:00:00 1970\n");
    struct tm tm {};
    ASSERT_EQ(ThrLocaltime(&zero, &tm), &tm);
    EXPECT_EQ(tm.tm_hour, 1);
    ASSERT_EQ(ThrGmtime(&zero, &tm), &tm);
    EXPECT_EQ(tm.tm_hour, 0);
    if (was != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(ThrThreads, ErrorTexts) {
    VUN_UTF16 buf[256];
    EXPECT_EQ(ThrStrError(EINVAL, buf, 0), nullptr);
    EXPECT_EQ(std::u16string(ThrStrError(EINVAL, buf, 256)), Widen(strerror(EINVAL)));
    EXPECT_EQ(std::u16string(ThrStrError(EINVAL, buf, 10)), u"(22) - er");
    EXPECT_EQ(std::u16string(ThrStrError(EINVAL, buf, 1)), u"");
    // A text of n units needs a size of n + 1.
    const std::u16string full = Widen(strerror(EADDRNOTAVAIL));
    const int n = static_cast<int>(full.size());
    EXPECT_EQ(std::u16string(ThrStrError(EADDRNOTAVAIL, buf, n + 1)), full);
    EXPECT_EQ(std::u16string(ThrStrError(EADDRNOTAVAIL, buf, n)),
              u"(" + Widen(std::to_string(EADDRNOTAVAIL).c_str()) + u") - error text too long");
    EXPECT_EQ(std::u16string(ThrStrError(99999, buf, 256)), u"(99999) - illegal errno");

    // A text translated for the thread's locale comes in its characters; the
    // room it needs is counted in units, not in the locale's bytes.
    locale_test::TranslatedErrorTexts translated;
    ASSERT_TRUE(translated.ok());
    const std::u16string own = locale_test::kEinvalText16;
    const int units = static_cast<int>(own.size());
    ASSERT_LT(units, static_cast<int>(sizeof locale_test::kEinvalText) - 1);
    EXPECT_EQ(std::u16string(ThrStrError(EINVAL, buf, units + 1)), own);
    EXPECT_EQ(std::u16string(ThrStrError(EINVAL, buf, units)), u"(22) - error text too long");
}

TEST(ThrThreads, TerminalNameOfARealPseudoTerminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    char expect[256];
    ASSERT_EQ(ttyname_r(slave, expect, sizeof expect), 0);
    char* name = ThrTtyname(slave);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, expect);
    EXPECT_EQ(ThrTtyname(slave), name);  // the thread's one buffer
    // Freeing the calling thread's area directly leaves it a fresh one.
    ThrIDestructor(nullptr);
    ASSERT_NE(ThrTtyname(slave), nullptr);
    EXPECT_STREQ(ThrTtyname(slave), expect);
    std::thread([&] {
        char* other = ThrTtyname(slave);
        ASSERT_NE(other, nullptr);
        EXPECT_NE(other, name);
        EXPECT_STREQ(other, expect);
    }).join();
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    EXPECT_EQ(ThrTtyname(pipe_fds[0]), nullptr);
    EXPECT_EQ(ThrTtyname(-1), nullptr);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    close(slave);
    close(master);
}

TEST(ThrThreads, SmallHelpers) {
    VUN_UTF16 text[] = u"a,b";
    VUN_UTF16* save = nullptr;
    EXPECT_EQ(std::u16string(ThrStrtok(text, u",", &save)), u"a");
    EXPECT_EQ(std::u16string(ThrStrtok(nullptr, u",", &save)), u"b");
    unsigned seed = 1, seed2 = 1;
    EXPECT_EQ(ThrRand(&seed), rand_r(&seed2));
    time_t t = 86400;
    struct tm tm {};
    EXPECT_EQ(ThrGmtime(&t, &tm), &tm);
    EXPECT_EQ(tm.tm_mday, 2);
    void* p = ThrMalloc(8);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(ThrFree(p), 0);
}

}  // namespace
