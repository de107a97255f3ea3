// The anchor native of LgBench: the arguments of LG.nativeGet_MS_Host, the
// same arrays copied (the strings in, 1024 host bytes and the port out, with
// region calls), no lookup.
#include <jni.h>

#include <algorithm>
#include <cstring>

namespace {
constexpr int kHostBytes = 1024;
constexpr int kTextUnits = 2048;

int CopyIn(JNIEnv* env, jstring s, jchar* units) {
    const int n = std::min(env->GetStringLength(s), kTextUnits);
    env->GetStringRegion(s, 0, n, units);
    return n;
}
}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_LgBench_00024Anchors_copyHost(JNIEnv* env, jclass, jstring group,
                                                                     jstring mshost, jstring msserv,
                                                                     jbyteArray host, jintArray port) {
    jchar units[3][kTextUnits];
    const int n =
        CopyIn(env, group, units[0]) + CopyIn(env, mshost, units[1]) + CopyIn(env, msserv, units[2]);
    unsigned char bytes[kHostBytes] = {};
    std::memcpy(bytes, "127.0.0.1", 9);
    const int room = std::min(env->GetArrayLength(host), kHostBytes);
    env->SetByteArrayRegion(host, 0, room, reinterpret_cast<const jbyte*>(bytes));
    const jint value = 3300 + (n & 1);
    env->SetIntArrayRegion(port, 0, 1, &value);
    return 0;
}
