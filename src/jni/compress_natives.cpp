// Natives of com.vun.conn.rfc.engine.Compress: compression handles and the
// stream calls on Java byte arrays. Each call moves at most a staging area's
// worth: 4,128 bytes in and 2,080 out when compressing, 2,080 in and 4,128
// out when decompressing. Every argument from Java is checked before the
// stream call, so a refused call writes nothing and leaves the stream as it
// was; only then are the ranges needed copied. Nothing here throws.
#include <jni.h>

#include <algorithm>
#include <cstdint>

#include "compress/compress.h"
#include "jni/bridge_trace.h"
#include "jni/java_conversions.h"
#include "process/process.h"

namespace {

constexpr const VUN_UTF16* kCompressNativesFile = u"jni/compress_natives";
constexpr int kCompressIn = 4128;
constexpr int kCompressOut = 2080;
constexpr int kDecompressIn = 2080;
constexpr int kDecompressOut = 4128;
constexpr int kResults = 3;  // read, written, the stream call's result

// off and len select a range of the array that also fits the staging area.
bool RangeOk(JNIEnv* env, jbyteArray array, jint off, jint len, int area) {
    if (array == nullptr || off < 0 || len < 0) return false;
    int64_t end = int64_t{off} + len;
    return end <= std::min<int64_t>(env->GetArrayLength(array), area);
}

bool ResultsOk(JNIEnv* env, jintArray res, const VUN_UTF16* native) {
    if (res == nullptr) {
        if (ct_level >= 1) {
            DpLock();
            CTrcSaveLocation(kCompressNativesFile, __LINE__);
            DpTrcErr(tf.load(), u"DORU> %s res_iarr is NULL\n", native);
            DpUnlock();
        }
        return false;
    }
    return env->GetArrayLength(res) >= kResults;
}

void StoreResults(JNIEnv* env, jintArray res, int read, int written, int rc) {
    const jint values[kResults] = {read, written, rc};
    env->SetIntArrayRegion(res, 0, kResults, values);
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_engine_Compress_CsRGetHandle(JNIEnv*, jclass) {
    int handle = 0;
    CsRGetHandle(&handle);
    return handle;
}

// Starts an LZH level-2 stream and writes its 8-byte header to out[0..7];
// 0, 1 for an out array missing or shorter than the header, or the start's
// negative code.
extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_engine_Compress_CsRInitCompress(
    JNIEnv* env, jclass, jint handle, jbyteArray out, jint streamLen, jint) {
    if (out == nullptr || env->GetArrayLength(out) < CS_HEAD_SIZE) return 1;
    unsigned char head[CS_HEAD_SIZE];
    int rc = CsRInitCompress(handle, head, streamLen, CS_ALGORITHM_LZH | (2 << CS_LEVEL_SHIFT));
    if (rc != 0) return rc;
    return arrToJBarr_ex(head, CS_HEAD_SIZE, env, out, kCompressNativesFile, __LINE__);
}

extern "C" JNIEXPORT void JNICALL Java_com_vun_conn_rfc_engine_Compress_CsRCloseHandle(JNIEnv*, jclass,
                                                                                       jint handle) {
    CsRCloseHandle(handle);
}

// One compression call: in[inOff, inOff + inLen) to out[outOff, outOff +
// outLen); read, written and the result into res. 0 when the call ran, -1
// when an argument was refused (nothing ran).
extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_engine_Compress_CsRCompress(
    JNIEnv* env, jclass, jint handle, jint streamLen, jbyteArray in, jint inOff, jint inLen, jbyteArray out,
    jint outOff, jint outLen, jint options, jintArray res) {
    if (!ResultsOk(env, res, u"Java_com_vun_conn_rfc_engine_Compress_CsRCompress")) return -1;
    if (!RangeOk(env, in, inOff, inLen, kCompressIn) || !RangeOk(env, out, outOff, outLen, kCompressOut))
        return -1;
    unsigned char inArea[kCompressIn];
    unsigned char outArea[kCompressOut];
    env->GetByteArrayRegion(in, inOff, inLen, reinterpret_cast<jbyte*>(inArea));
    int read = 0, written = 0;
    int rc = CsRCompress(handle, streamLen, inArea, inLen, outArea, outLen, options, &read, &written);
    written = std::clamp(written, 0, int{outLen});
    env->SetByteArrayRegion(out, outOff, written, reinterpret_cast<const jbyte*>(outArea));
    StoreResults(env, res, read, written, rc);
    return 0;
}

// Starts a decompression from the 8-byte header in header[0..7]: 0, -1 for
// a header array missing or shorter than 8 bytes, or the start's code.
extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_engine_Compress_CsRInitDecompress(JNIEnv* env, jclass,
                                                                                          jint handle,
                                                                                          jbyteArray header) {
    if (header == nullptr || env->GetArrayLength(header) < CS_HEAD_SIZE) return -1;
    unsigned char head[CS_HEAD_SIZE];
    env->GetByteArrayRegion(header, 0, CS_HEAD_SIZE, reinterpret_cast<jbyte*>(head));
    int rc = CsRInitDecompress(handle, head);
    if (rc != 0) {
        HuxTrcLine(u"DORU> %s CsRInitDecompress failed (%d)\n",
                   u"Java_com_vun_conn_rfc_engine_Compress_CsRInitDecompress", rc);
    }
    return rc;
}

// One decompression call: in[inOff, inOff + inLen) to out[0, outLen); read,
// written and the result into res. 0 when the call ran, -1 when an argument
// was refused (nothing ran).
extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_engine_Compress_CsRDecompress(
    JNIEnv* env, jclass, jint handle, jbyteArray in, jint inOff, jint inLen, jbyteArray out, jint outLen,
    jint options, jintArray res) {
    if (!ResultsOk(env, res, u"Java_com_vun_conn_rfc_engine_Compress_CsRDecompress")) return -1;
    if (!RangeOk(env, in, inOff, inLen, kDecompressIn) || !RangeOk(env, out, 0, outLen, kDecompressOut))
        return -1;
    unsigned char inArea[kDecompressIn];
    unsigned char outArea[kDecompressOut];
    env->GetByteArrayRegion(in, inOff, inLen, reinterpret_cast<jbyte*>(inArea));
    int read = 0, written = 0;
    int rc = CsRDecompress(handle, inArea, inLen, outArea, outLen, options, &read, &written);
    written = std::clamp(written, 0, int{outLen});
    StoreResults(env, res, read, written, rc);
    env->SetByteArrayRegion(out, 0, written, reinterpret_cast<const jbyte*>(outArea));
    return 0;
}
