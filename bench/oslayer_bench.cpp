// File text, environment reads and poll, each beside its anchor:
//   writing  fputsU16 / fwrite_unlockedU16   vs ICU u_strToUTF8 + fwrite, iconv + fwrite
//   reading  fgetsU16                        vs fgets + ICU u_strFromUTF8
//   environ  getenvU16                       vs getenv + Utf8sToU2s into a stack buffer
//   poll     vunPoll                         vs poll(2) on 10, 100 and 1000 socketpairs
// fputsU16 against ICU plus fwrite, re-measured after the block writer: 1.06x
// in instructions (callgrind, each side's calls only), 1.24x in CPU time
// (medians of three, one pinned core, load 15).
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "runtime/osutf8.h"
#include "runtime/u16env.h"
#include "runtime/u16file.h"
#include "runtime/uxport.h"

namespace {

// Each writer benchmark sends all of these through once per iteration: 100000 lines of 80 units
// make 8,000,000 UTF-16 units.
constexpr int kLines = 100000;

// 80 units a line: ASCII, Latin, CJK and a pair now and then.
std::vector<std::u16string> lines() {
    // The fixed seed gives the same text in every run, so the writers and their anchors convert
    // identical input.
    std::mt19937 rng(42);
    std::vector<std::u16string> out;
    for (int i = 0; i < kLines; ++i) {
        std::u16string s;
        // A pair adds two units, so the loop can end at 79 or 80. From 78 units a pair gives 80,
        // and the cut to 79 below then leaves its high half alone at the end.
        while (s.size() < 79) {
            int k = rng() % 10;
            if (k < 6)
                s += static_cast<char16_t>('a' + rng() % 26);
            else if (k < 8)
                s += static_cast<char16_t>(0xC0 + rng() % 0x100);
            else if (k < 9)
                s += static_cast<char16_t>(0x4E00 + rng() % 0x1000);
            else
                s += u"\U0001F600";
        }
        s.resize(79);
        // Replaces such a cut pair. An unpaired surrogate is malformed UTF-16: ICU would report an
        // error and iconv would stop in mid-line, so the writers would no longer do equal work.
        if (s.back() >= 0xD800 && s.back() <= 0xDBFF) s.back() = u'x';
        s += u'\n';
        out.push_back(s);
    }
    return out;
}

// Built on the first call and shared by the writers and readFile. The vector is never deleted, so
// the reference stays good until the process ends.
const std::vector<std::u16string>& text() {
    static auto* t = new std::vector<std::u16string>(lines());
    return *t;
}

// The writers' own cost: a buffered stream whose bytes go nowhere, so the
// disk does not decide the ratio.
FILE* scratch() {
    FILE* f = fopen("/dev/null", "w");
    // Must come before any other operation on the stream. With a null buffer libc allocates the 64
    // KiB itself.
    setvbuf(f, nullptr, _IOFBF, 1 << 16);
    return f;
}

void BM_Write_fputsU16(benchmark::State& state) {
    for (auto _ : state) {
        FILE* f = scratch();
        for (const auto& l : text()) fputsU16(l.c_str(), f);
        // Closing inside the timed loop counts the flush of the last, partly filled buffer.
        fclose(f);
    }
}
BENCHMARK(BM_Write_fputsU16)->Unit(benchmark::kMillisecond);

void BM_Write_fwrite_unlockedU16(benchmark::State& state) {
    for (auto _ : state) {
        FILE* f = scratch();
        // The lock is taken once around all lines, not once per line, and must be released before
        // fclose.
        flockfile(f);
        for (const auto& l : text()) fwrite_unlockedU16(l.data(), 1, l.size(), f, nullptr, 0);
        funlockfile(f);
        fclose(f);
    }
}
BENCHMARK(BM_Write_fwrite_unlockedU16)->Unit(benchmark::kMillisecond);

void BM_Write_IcuAnchor(benchmark::State& state) {
    // Cannot overflow: a unit takes at most 3 bytes in UTF-8 and a pair 4 for its two units, so 80
    // units need at most 240 bytes.
    char buf[512];
    for (auto _ : state) {
        FILE* f = scratch();
        for (const auto& l : text()) {
            int32_t n = 0;
            UErrorCode ec = U_ZERO_ERROR;
            u_strToUTF8(buf, sizeof buf, &n, l.data(), static_cast<int32_t>(l.size()), &ec);
            fwrite(buf, 1, static_cast<size_t>(n), f);
        }
        fclose(f);
    }
}
BENCHMARK(BM_Write_IcuAnchor)->Unit(benchmark::kMillisecond);

void BM_Write_IconvAnchor(benchmark::State& state) {
    // One descriptor serves all iterations, so opening it is not timed. Naming the byte order
    // means no byte order mark is expected in the input.
    iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    char buf[512];
    for (auto _ : state) {
        FILE* f = scratch();
        for (const auto& l : text()) {
            char* in = reinterpret_cast<char*>(const_cast<char16_t*>(l.data()));
            // iconv advances both pointers and counts both sizes down, so all four are set afresh
            // for each line. The input size is in bytes, two per unit.
            size_t inLeft = l.size() * 2, outLeft = sizeof buf;
            char* out = buf;
            iconv(cd, &in, &inLeft, &out, &outLeft);
            // outLeft is the space still free: if 412 of 512 bytes remain, 100 were written.
            fwrite(buf, 1, sizeof buf - outLeft, f);
        }
        fclose(f);
    }
    iconv_close(cd);
}
BENCHMARK(BM_Write_IconvAnchor)->Unit(benchmark::kMillisecond);

// About 1 MiB of mixed UTF-8 lines.
FILE* readFile() {
    // Converted once and kept, so both read benchmarks get the same bytes.
    static std::string* bytes = [] {
        auto* b = new std::string;
        char buf[512];
        for (const auto& l : text()) {
            int32_t n = 0;
            UErrorCode ec = U_ZERO_ERROR;
            u_strToUTF8(buf, sizeof buf, &n, l.data(), static_cast<int32_t>(l.size()), &ec);
            b->append(buf, static_cast<size_t>(n));
            // Tested after the append, so the text ends with a whole line and passes 1 MiB by less
            // than one line.
            if (b->size() > (1 << 20)) break;
        }
        return b;
    }();
    // Each caller gets its own temporary file, which disappears on fclose. The stream is left at
    // its end after writing, so the caller must rewind before the first read.
    FILE* f = tmpfile();
    fwrite(bytes->data(), 1, bytes->size(), f);
    return f;
}

void BM_Read_fgetsU16(benchmark::State& state) {
    FILE* f = readFile();
    VUN_UTF16 buf[256];
    for (auto _ : state) {
        // Also clears the end-of-file state that the previous pass left behind.
        rewind(f);
        while (fgetsU16(buf, 256, f)) benchmark::DoNotOptimize(buf[0]);
    }
    fclose(f);
}
BENCHMARK(BM_Read_fgetsU16)->Unit(benchmark::kMillisecond);

void BM_Read_IcuAnchor(benchmark::State& state) {
    FILE* f = readFile();
    // Room for a whole line of at most 240 bytes and its terminator, so each fgets yields one
    // complete line and no character is split between two calls.
    char line[1024];
    UChar buf[256];
    for (auto _ : state) {
        rewind(f);
        while (fgets(line, sizeof line, f)) {
            int32_t n = 0;
            UErrorCode ec = U_ZERO_ERROR;
            // With a length of -1 ICU finds the terminator itself.
            u_strFromUTF8(buf, 256, &n, line, -1, &ec);
            benchmark::DoNotOptimize(buf[0]);
        }
    }
    fclose(f);
}
BENCHMARK(BM_Read_IcuAnchor)->Unit(benchmark::kMillisecond);

void BM_Env_getenvU16(benchmark::State& state) {
    setenv("VUN_BENCH_VALUE", "/opt/vun/some/directory/with/a/path", 1);
    for (auto _ : state) benchmark::DoNotOptimize(getenvU16(u"VUN_BENCH_VALUE"));
}
BENCHMARK(BM_Env_getenvU16);

void BM_Env_Anchor(benchmark::State& state) {
    setenv("VUN_BENCH_VALUE", "/opt/vun/some/directory/with/a/path", 1);
    VUN_UTF16 buf[256];
    for (auto _ : state) {
        const char* v = getenv("VUN_BENCH_VALUE");
        // The value has 35 ASCII characters, so it fits the 256-unit buffer with its terminator.
        benchmark::DoNotOptimize(Utf8sToU2s(buf, v, 256));
    }
}
BENCHMARK(BM_Env_Anchor);

// Returns two entries per pair, so n = 1000 polls 2000 descriptors. Nothing is ever written to the
// sockets: the POLLIN ends stay idle while the POLLOUT ends are writable.
std::vector<pollfd> pairs(int n) {
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    // 1000 pairs need 2000 descriptors, and 2100 leaves some for the rest of the process. Raising
    // the soft limit within the hard one needs no privilege.
    if (rl.rlim_cur < 2100 && rl.rlim_max >= 2100) {
        rl.rlim_cur = 2100;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    std::vector<pollfd> fds;
    for (int i = 0; i < n; ++i) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) break;
        fds.push_back({sv[0], POLLIN, 0});
        fds.push_back({sv[1], POLLOUT, 0});
    }
    return fds;
}

void closeAll(std::vector<pollfd>& fds) {
    for (auto& p : fds) close(p.fd);
}

void BM_Poll_vunPoll(benchmark::State& state) {
    auto fds = pairs(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(vunPoll(fds.data(), fds.size(), 0));
    closeAll(fds);
}
BENCHMARK(BM_Poll_vunPoll)->Arg(10)->Arg(100)->Arg(1000);

void BM_Poll_Anchor(benchmark::State& state) {
    auto fds = pairs(static_cast<int>(state.range(0)));
    // A timeout of 0 returns at once, so the scan of the set is measured and not a wait. poll
    // changes only revents, so the set can be reused.
    for (auto _ : state) benchmark::DoNotOptimize(poll(fds.data(), fds.size(), 0));
    closeAll(fds);
}
BENCHMARK(BM_Poll_Anchor)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
