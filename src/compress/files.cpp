// File functions: compress a file into another, decompress it back, compare
// two files. Each call holds its handle, buffers and files only while it runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "compress/compress.h"
#include "runtime/osutf8.h"

namespace {

constexpr int kDefaultBuffer = 8096;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct HandleGuard {
    int h = -1;
    ~HandleGuard() {
        if (h >= 0) CsRCloseHandle(h);
    }
};

struct Buffer {
    unsigned char* p = nullptr;
    ~Buffer() { std::free(p); }
};

// Opens a UTF-16 path. Files are never inherited by child programs, and a
// destination that is a symbolic link is refused rather than followed.
File Open(const VUN_UTF16* path, bool destination) {
    if (!path) return nullptr;
    long need = U2sToUtf8s(nullptr, path, 0);
    if (need < 0) return nullptr;
    std::unique_ptr<char[]> name(new (std::nothrow) char[static_cast<size_t>(need) + 1]);
    if (!name || U2sToUtf8s(name.get(), path, need + 1) != need) return nullptr;
    int fd = destination ? ::open(name.get(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)
                         : ::open(name.get(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, destination ? "wb+" : "rb");
    if (!f) ::close(fd);
    return File(f);
}

int BufferSize(const CS_FILE_INFO* info, int CS_FILE_INFO::*field) {
    if (!info || info->*field <= 50) return kDefaultBuffer;
    return info->*field;
}

// Processor time of this thread in milliseconds: clock() would count every thread of the JVM.
int64_t ThreadMillis() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool WriteAll(FILE* f, const unsigned char* p, size_t n) { return n == 0 || std::fwrite(p, 1, n, f) == n; }

// The read-call-write loop both directions share.
template <typename Call>
int Pump(FILE* src, FILE* dst, unsigned char* in, int inSize, unsigned char* out, int outSize, Call call,
         int64_t* totalRead, int64_t* totalWritten, int64_t* lastMillis) {
    int inAvail = 0, inPos = 0, outPos = 0;
    int rc = CS_END_INBUFFER;
    int idle = 0;
    for (;;) {
        if (rc == CS_END_INBUFFER) {
            inAvail = static_cast<int>(std::fread(in, 1, static_cast<size_t>(inSize), src));
            inPos = 0;
        }
        int rd = 0, wr = 0;
        int64_t t0 = ThreadMillis();
        int before = rc;
        rc = call(in + inPos, inAvail - inPos, out + outPos, outSize - outPos, &rd, &wr);
        *lastMillis = ThreadMillis() - t0;
        if (rc < 0) return rc;
        inPos += rd;
        outPos += wr;
        *totalRead += rd;
        *totalWritten += wr;
        if (outPos == outSize || rc == CS_END_OF_STREAM || rc == CS_END_OUTBUFFER) {
            if (!WriteAll(dst, out, static_cast<size_t>(outPos))) return CS_E_FILE_WRITE;
            outPos = 0;
        }
        if (rc == CS_END_OF_STREAM) return rc;
        // The file ended but the stream wants more: truncated, or shrunk since its size was taken.
        if (rc == CS_END_INBUFFER && inAvail == 0 && before == CS_END_INBUFFER) return CS_E_IN_EXPECTED;
        idle = (rd == 0 && wr == 0) ? idle + 1 : 0;
        if (idle >= 3) return CS_E_IN_EXPECTED;
    }
}

void Report(CS_FILE_INFO* info, int64_t written, int64_t read, int64_t millis) {
    if (!info) return;
    info->bytesWritten = static_cast<int>(written);
    info->bytesRead = static_cast<int>(read);
    info->time = millis;
}

// What a compress or decompress holds while it runs.
struct FileRun {
    File src, dst;
    HandleGuard h;
    Buffer in, out;
    int inSize = 0, outSize = 0;

    // Opens both files and takes a handle: 0 or the code of what failed.
    int Begin(const VUN_UTF16* source, const VUN_UTF16* destination) {
        src = Open(source, false);
        if (!src) return CS_E_FILE_OPEN_SRC;
        dst = Open(destination, true);
        if (!dst) return CS_E_FILE_OPEN_DST;
        if (CsRGetHandle(&h.h) != 0) {
            h.h = -1;
            return CS_E_FILE_NO_HANDLE;
        }
        return 0;
    }

    // The buffers of the sizes info asks for: 0 or CS_E_NO_MEMORY.
    int Buffers(const CS_FILE_INFO* info) {
        inSize = BufferSize(info, &CS_FILE_INFO::inBufSize);
        outSize = BufferSize(info, &CS_FILE_INFO::outBufSize);
        in.p = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(inSize)));
        out.p = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(outSize)));
        return in.p && out.p ? 0 : CS_E_NO_MEMORY;
    }

    // The stream pumped through call after what the caller read and wrote
    // itself, the figures reported; the last code, or a failed write.
    template <typename Call>
    int Finish(CS_FILE_INFO* info, int64_t read, int64_t written, Call call) {
        int64_t millis = 0;
        int rc = Pump(src.get(), dst.get(), in.p, inSize, out.p, outSize, call, &read, &written, &millis);
        Report(info, written, read, millis);
        if (rc == CS_END_OF_STREAM && std::fflush(dst.get()) != 0) return CS_E_FILE_WRITE;
        return rc;
    }
};

}  // namespace

int CsFileCompress(const VUN_UTF16* source, const VUN_UTF16* destination, CS_FILE_INFO* info) {
    FileRun r;
    if (int rc = r.Begin(source, destination); rc != 0) return rc;
    FILE* src = r.src.get();
    if (fseeko(src, 0, SEEK_END) != 0) return CS_E_FILE_OPEN_SRC;
    off_t size = ftello(src);
    if (fseeko(src, 0, SEEK_SET) != 0 || size < 0) return CS_E_FILE_OPEN_SRC;
    if (size == 0) return CS_E_FILE_EMPTY;
    // A stream length is an int: larger sources are refused before anything is written.
    if (size > 0x7FFFFFFF) return CS_E_STREAM_LEN;
    int options = info ? (info->options < 0 ? 0x22 : info->options) : CS_ALGORITHM_LZC;
    if (int rc = r.Buffers(info); rc != 0) return rc;
    int streamLen = static_cast<int>(size);
    int rc = CsRInitCompress(r.h.h, r.out.p, streamLen, options | CS_INIT);
    if (rc < 0) return rc;
    if (!WriteAll(r.dst.get(), r.out.p, CS_HEAD_SIZE)) return CS_E_FILE_WRITE;
    return r.Finish(info, 0, CS_HEAD_SIZE,
                    [&](const unsigned char* i, int il, unsigned char* o, int ol, int* rd, int* wr) {
                        return CsRCompress(r.h.h, streamLen, i, il, o, ol, 0, rd, wr);
                    });
}

int CsFileDecompress(const VUN_UTF16* source, const VUN_UTF16* destination, CS_FILE_INFO* info) {
    FileRun r;
    if (int rc = r.Begin(source, destination); rc != 0) return rc;
    if (int rc = r.Buffers(info); rc != 0) return rc;
    unsigned char head[CS_HEAD_SIZE];
    if (std::fread(head, 1, CS_HEAD_SIZE, r.src.get()) != CS_HEAD_SIZE) return CS_E_FILE_HEADER;
    if (CsRInitDecompress(r.h.h, head) < 0) return CS_E_FILE_HEADER;
    return r.Finish(info, CS_HEAD_SIZE, 0,
                    [&](const unsigned char* i, int il, unsigned char* o, int ol, int* rd, int* wr) {
                        return CsRDecompress(r.h.h, i, il, o, ol, 0, rd, wr);
                    });
}

int CsVerifyFiles(const VUN_UTF16* path1, const VUN_UTF16* path2) {
    File a = Open(path1, false);
    if (!a) return CS_E_FILE_OPEN_SRC;
    File b = Open(path2, false);
    if (!b) return CS_E_FILE_OPEN_DST;
    // Bytes, not decoded characters: binary files differ wherever their bytes do.
    unsigned char ba[8192], bb[8192];
    for (;;) {
        size_t na = std::fread(ba, 1, sizeof ba, a.get());
        size_t nb = std::fread(bb, 1, sizeof bb, b.get());
        if (na != nb || std::memcmp(ba, bb, na) != 0) return CS_E_FILES_DIFFER;
        if (na == 0) return 0;
    }
}
