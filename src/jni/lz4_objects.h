// The native objects of the LZ4 block-stream classes and the registry that
// hands them to Java. Java holds an object as a direct byte buffer of
// capacity 0 whose address is a registry number, never a pointer: a buffer
// from anywhere else, a deleted object or an object of the other kind is
// refused, and a number is never reused.
#pragma once

#include <jni.h>

#include "compress/lz4_blocks.h"

// Global references to the two input arrays used in turn and the output
// array, and the block state.
struct DOruLZ4Compressor {
    static constexpr int kKind = 1;
    jbyteArray input[2];
    jbyteArray output;
    Lz4BlockCompressor blocks;
};

// Global references to the two output arrays used in turn and the input
// array, and the block state.
struct JRfclz4Decompressor {
    static constexpr int kKind = 2;
    jbyteArray output[2];
    jbyteArray input;
    Lz4BlockDecompressor blocks;
};

namespace lz4jni {

struct Entry;

// Registers a new object over global references to the three arrays; returns
// its buffer, or null with nothing kept (a null array, no memory, or the JVM
// could not make the references or the buffer). No exception stays pending.
jobject Create(JNIEnv* env, int kind, jbyteArray first, jbyteArray second, jbyteArray third);

// One native call's hold on a live object of a kind: refused (get() null)
// when the buffer is null, not a registered object of that kind, or in use
// by another call. A delete during the hold frees the object when it ends.
class Lease {
public:
    Lease(JNIEnv* env, jobject buffer, int kind);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    void* get() const;

private:
    JNIEnv* env_;
    Entry* entry_;
};

template <class T>
T* Get(const Lease& lease) {
    return static_cast<T*>(lease.get());
}

// Unregisters the object of that kind; frees it now, or after the call that
// holds it. Anything else is ignored.
void Delete(JNIEnv* env, jobject buffer, int kind);

}  // namespace lz4jni
