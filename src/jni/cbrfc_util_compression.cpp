// Natives of com.vun.conn.rfc.engine.cbrfc.util.CbRfcUtilCompression.
#include <jni.h>

#include "compress/lz4_blocks.h"

// The output array size Java allocates for a compressed 1 MiB block.
extern "C" JNIEXPORT jint JNICALL
Java_com_vun_conn_rfc_engine_cbrfc_util_CbRfcUtilCompression_getCompBufferSize(JNIEnv*, jclass) {
    return LZ4B_MAX_COMPRESSED;
}
