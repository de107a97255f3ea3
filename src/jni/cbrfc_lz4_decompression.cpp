// Natives of com.vun.conn.rfc.engine.cbrfc.decompress.CbRfcLZ4Decompression:
// LZ4 blocks from one Java input array decompressed into two Java output
// arrays in turn, each with the end of the previous output as dictionary.
// The blocks come from a peer: every length is bounded before use and only
// the safe decoder runs. Nothing here throws.
#include <jni.h>

#include <algorithm>

#include "jni/lz4_objects.h"

extern "C" JNIEXPORT jobject JNICALL
Java_com_vun_conn_rfc_engine_cbrfc_decompress_CbRfcLZ4Decompression_createDecompressor(JNIEnv* env, jclass,
                                                                                       jbyteArray out0,
                                                                                       jbyteArray out1,
                                                                                       jbyteArray in) {
    return lz4jni::Create(env, JRfclz4Decompressor::kKind, out0, out1, in);
}

// Decompresses the first inLen bytes of the input array into at most outLen
// bytes of the output array of the current index. The decoded size (its bytes
// copied, the index flipped), or a negative value with nothing copied and the
// index and dictionary kept.
extern "C" JNIEXPORT jint JNICALL
Java_com_vun_conn_rfc_engine_cbrfc_decompress_CbRfcLZ4Decompression_LZ4_1decompress_1safe_1usingDict(
    JNIEnv* env, jclass, jobject obj, jint outLen, jint inLen) {
    lz4jni::Lease lease(env, obj, JRfclz4Decompressor::kKind);
    JRfclz4Decompressor* d = lz4jni::Get<JRfclz4Decompressor>(lease);
    if (d == nullptr) return -1;
    jbyteArray out = d->output[d->blocks.index()];
    if (inLen < 0 || inLen > std::min(env->GetArrayLength(d->input), LZ4B_MAX_COMPRESSED)) return -1;
    if (outLen < 0 || outLen > env->GetArrayLength(out)) return -1;
    unsigned char* area = d->blocks.InputArea(inLen);
    if (area == nullptr) return -1;
    env->GetByteArrayRegion(d->input, 0, inLen, reinterpret_cast<jbyte*>(area));
    const unsigned char* data = nullptr;
    int r = d->blocks.Decompress(inLen, outLen, &data);
    if (r > 0) env->SetByteArrayRegion(out, 0, r, reinterpret_cast<const jbyte*>(data));
    return r;
}

extern "C" JNIEXPORT void JNICALL
Java_com_vun_conn_rfc_engine_cbrfc_decompress_CbRfcLZ4Decompression_deleteDecompressor(JNIEnv* env, jclass,
                                                                                       jobject obj) {
    lz4jni::Delete(env, obj, JRfclz4Decompressor::kKind);
}
