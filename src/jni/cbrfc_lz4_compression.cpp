// Natives of com.vun.conn.rfc.engine.cbrfc.compress.CbRfcLZ4Compression:
// LZ4 blocks compressed from two Java input arrays in turn, each with the
// previous block as dictionary, into one Java output array. Nothing here
// throws; refusals return null or -1 before any array is touched.
#include <jni.h>

#include <algorithm>

#include <lz4.h>

#include "jni/lz4_objects.h"

extern "C" JNIEXPORT jobject JNICALL
Java_com_vun_conn_rfc_engine_cbrfc_compress_CbRfcLZ4Compression_createCompressor(JNIEnv* env, jclass,
                                                                                 jbyteArray in0,
                                                                                 jbyteArray in1,
                                                                                 jbyteArray out) {
    return lz4jni::Create(env, DOruLZ4Compressor::kKind, in0, in1, out);
}

// Compresses the first length bytes of the input array of the current index
// into the output array: the compressed size, or -1 (the stream then starts
// afresh and the index stays).
extern "C" JNIEXPORT jint JNICALL
Java_com_vun_conn_rfc_engine_cbrfc_compress_CbRfcLZ4Compression_LZ4_1compress_1fast_1continue(JNIEnv* env,
                                                                                              jclass,
                                                                                              jobject obj,
                                                                                              jint length) {
    lz4jni::Lease lease(env, obj, DOruLZ4Compressor::kKind);
    DOruLZ4Compressor* c = lz4jni::Get<DOruLZ4Compressor>(lease);
    if (c == nullptr) return -1;
    jbyteArray in = c->input[c->blocks.index()];
    if (length < 0 || length > std::min(env->GetArrayLength(in), LZ4B_MAX_BLOCK)) return -1;
    unsigned char* area = c->blocks.InputArea(length);
    if (area == nullptr) return -1;
    env->GetByteArrayRegion(in, 0, length, reinterpret_cast<jbyte*>(area));
    // A short output array bounds what LZ4 may write; it fails rather than overflows.
    int capacity = std::min(env->GetArrayLength(c->output), LZ4_compressBound(length));
    const unsigned char* block = nullptr;
    int size = c->blocks.Compress(length, capacity, &block);
    if (size < 0) return -1;
    env->SetByteArrayRegion(c->output, 0, size, reinterpret_cast<const jbyte*>(block));
    return size;
}

extern "C" JNIEXPORT void JNICALL
Java_com_vun_conn_rfc_engine_cbrfc_compress_CbRfcLZ4Compression_deleteCompressor(JNIEnv* env, jclass,
                                                                                 jobject obj) {
    lz4jni::Delete(env, obj, DOruLZ4Compressor::kKind);
}
