// The shared library of the bridge benchmark: the real CpicDriver natives
// with their send and receive calls answered at once (the linker's --wrap on
// the calls' mangled names), and the anchor natives of DriverBench.Anchors
// with the same arguments: one that does nothing, one that copies the same
// bytes with region calls.
#include <jni.h>

#include <algorithm>

namespace {
constexpr int kMax = 32000;
}  // namespace

int FakeSend(const unsigned char*, const unsigned char*, int*, int*,
             int*) __asm__("__wrap__Z6STSENDPKhS0_PiS1_S1_");
int FakeSend(const unsigned char*, const unsigned char* data, int* length, int* rts, int* rc) {
    // Reads the data as a real send would.
    volatile unsigned char sink = *length > 0 ? data[*length - 1] : 0;
    (void)sink;
    *rts = 0;
    *rc = 0;
    return 0;
}

int FakeReceive(const unsigned char*, unsigned char*, const int*, int*, int*, int*, int*,
                int*) __asm__("__wrap__Z5STRCVPKhPhPKiPiS4_S4_S4_S4_");
int FakeReceive(const unsigned char*, unsigned char* buffer, const int* requested, int* data_received,
                int* received_length, int* status, int* rts, int* rc) {
    if (*requested > 0) buffer[*requested - 1] = 1;
    *data_received = 2;
    *received_length = *requested;
    *status = 1;
    *rts = 0;
    *rc = 0;
    return 0;
}

extern "C" JNIEXPORT jint JNICALL Java_DriverBench_00024Anchors_emptySend(JNIEnv*, jclass, jbyteArray,
                                                                          jbyteArray, jint) {
    return 0;
}

extern "C" JNIEXPORT jint JNICALL Java_DriverBench_00024Anchors_regionSend(JNIEnv* env, jclass,
                                                                           jbyteArray conv, jbyteArray data,
                                                                           jint length) {
    unsigned char id[8];
    unsigned char bytes[kMax];
    env->GetByteArrayRegion(conv, 0, 8, reinterpret_cast<jbyte*>(id));
    env->GetByteArrayRegion(data, 0, std::min(length, kMax), reinterpret_cast<jbyte*>(bytes));
    return bytes[0] + id[0] == 512 ? 1 : 0;
}

extern "C" JNIEXPORT jint JNICALL Java_DriverBench_00024Anchors_emptyRead(JNIEnv*, jclass, jbyteArray, jint,
                                                                          jbyteArray, jintArray) {
    return 0;
}

extern "C" JNIEXPORT jint JNICALL Java_DriverBench_00024Anchors_regionRead(JNIEnv* env, jclass,
                                                                           jbyteArray conv, jint,
                                                                           jbyteArray buffer,
                                                                           jintArray result) {
    unsigned char id[8];
    unsigned char bytes[kMax];
    env->GetByteArrayRegion(conv, 0, 8, reinterpret_cast<jbyte*>(id));
    int n = std::min(env->GetArrayLength(buffer), kMax);
    bytes[n - 1] = id[0];
    env->SetByteArrayRegion(buffer, 0, n, reinterpret_cast<const jbyte*>(bytes));
    const jint values[3] = {2, 1, n};
    env->SetIntArrayRegion(result, 0, 3, values);
    return 0;
}
