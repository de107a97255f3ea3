// The natives of the Java class CpicDriver.
#include <jni.h>

#include "jni/hux3_main.h"

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_INIT(JNIEnv*, jclass) {
    Hux3NativeCall counted;
    return doruInit();
}
