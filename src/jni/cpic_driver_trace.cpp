// The CpicDriver natives of traces, error texts, versions, UUIDs and the
// host-cache life times. Most pass one Java value to one call and return its
// code; the trace-level natives also open and close the bridge's own file.
#include <jni.h>

#include <cstdint>

#include <unistd.h>

#include "cpic/conversation.h"
#include "cpic/cpic.h"
#include "jni/driver_args.h"
#include "jni/hux3_main.h"
#include "jni/java_conversions.h"
#include "names/names.h"
#include "process/thr.h"
#include "process/uuid.h"
#include "runtime/u16printf.h"

namespace {

constexpr const VUN_UTF16* kCpicDriverTraceFile = u"jni/cpic_driver_trace";
constexpr int kCpicDriverTracePathUnits = 2049;
// The longest name has 31 units (4 for "doru", up to 11 for each signed 32-bit number, 1 for the
// underscore, 4 for ".trc"), so 256 leaves ample room.
constexpr int kTraceNameUnits = 256;
constexpr int kUuidLen = 16;
// Release and patch number also stand as text in kVersion in hux3_main.cpp. Nothing ties the two
// together, so a new release must change both.
constexpr int kCpicDriverTraceRelease = 753;
constexpr int kPatchNumber = 1425;

template <class... Args>
void errLineCpicDriverTrace(int line, const VUN_UTF16* format, Args... args) {
    HuxErrLine(kCpicDriverTraceFile, line, format, args...);
}

// The format must take the name as %s first and the code as %d second. A code of 0 writes nothing,
// so callers can pass every result through here without a test of their own.
void traceRc(int line, const VUN_UTF16* format, const VUN_UTF16* name, int rc) {
    if (rc != 0) errLineCpicDriverTrace(line, format, name, rc);
}

// A host-cache life time: the reader's NI code, or the seconds.
jint lifeTime(int (*reader)(unsigned*)) {
    unsigned value = 0;
    int rc = reader(&value);
    // The seconds are used only when the reader returned 0; otherwise its code takes their place
    // in the same return value.
    return rc != 0 ? rc : static_cast<jint>(value);
}

}  // namespace

extern "C" JNIEXPORT jstring JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_VUN_1CMPERR(JNIEnv* env,
                                                                                         jclass) {
    // Declared first in each native, so it is destroyed last and covers every return path. While
    // the count is above 0, Hux3ProcessDetach leaves the lower layers up instead of taking them
    // down under a running native.
    Hux3NativeCall counted;
    return ucsToJStr_ex(env, VUN_CMPERR(), kCpicDriverTraceFile, __LINE__);
}

extern "C" JNIEXPORT jint JNICALL
Java_com_vun_conn_rfc_driver_CpicDriver_nativeChangeCpicTraceFile(JNIEnv* env, jclass, jstring path) {
    Hux3NativeCall counted;
    VUN_UTF16 text[kCpicDriverTracePathUnits];
    // A failed conversion returns its own code before CPI-C is called, so the current trace file
    // stays in use.
    if (int rc = jStrToUcs_ex(env, path, text, kCpicDriverTracePathUnits, kCpicDriverTraceFile, __LINE__);
        rc != 0)
        return rc;
    int rc = VUN_CMCHANGETRACEFILE(text);
    traceRc(__LINE__, u"DORU> %s VUN_CMCHANGETRACEFILE returned %d\n",
            DRIVER_NATIVE_NAME(nativeChangeCpicTraceFile), rc);
    return rc;
}

extern "C" JNIEXPORT jint JNICALL
Java_com_vun_conn_rfc_driver_CpicDriver_nativeChangeCpicTraceLevel(JNIEnv*, jclass, jint level) {
    Hux3NativeCall counted;
    // doruTraceBit runs first and acts on the bridge's own file: level 6 opens it if needed and
    // passes 2 on, while level 2 closes it if open and passes 2 on. That step is not undone when
    // CPI-C then returns an error.
    int rc = VUN_CMCHANGETRACELEVEL(doruTraceBit(level));
    traceRc(__LINE__, u"DORU> %s VUN_CMCHANGETRACELEVEL returned %d\n",
            DRIVER_NATIVE_NAME(nativeChangeCpicTraceLevel), rc);
    return rc;
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeSetCpicTrace(JNIEnv* env,
                                                                                             jclass,
                                                                                             jint level,
                                                                                             jstring path) {
    Hux3NativeCall counted;
    VUN_UTF16 text[kCpicDriverTracePathUnits];
    // The path is converted before doruTraceBit runs, so a path that fails leaves the bridge's own
    // file and trace level as they were.
    if (int rc = jStrToUcs_ex(env, path, text, kCpicDriverTracePathUnits, kCpicDriverTraceFile, __LINE__);
        rc != 0)
        return rc;
    int rc = VUN_CMTRACE(doruTraceBit(level), text);
    traceRc(__LINE__, u"DORU> %s VUN_CMTRACE returned %d\n", DRIVER_NATIVE_NAME(nativeSetCpicTrace), rc);
    return rc;
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeGetCpicTrace(JNIEnv*,
                                                                                             jclass) {
    Hux3NativeCall counted;
    int level = 0;
    int rc = VUN_CMGETTRACE(&level);
    if (rc != CM_OK) {
        // A CPI-C code is 19 or above, so it cannot pass for a level.
        errLineCpicDriverTrace(__LINE__, u"DORU> %s VUN_CMGETTRACE returned %d\n",
                               DRIVER_NATIVE_NAME(nativeGetCpicTrace), rc);
        return rc;
    }
    // This is the level as CPI-C holds it. Bit 4 was stripped before CPI-C saw it and is not added
    // back: after a set with 6, CPI-C was given 2.
    return level;
}

extern "C" JNIEXPORT jint JNICALL
Java_com_vun_conn_rfc_driver_CpicDriver_nativeSetCpicTraceFileSize(JNIEnv*, jclass, jint mb) {
    Hux3NativeCall counted;
    int rc = VUN_CMSetTraceFileSize(mb);
    traceRc(__LINE__, u"DORU> %s VUN_CMSetTraceFileSize returned %d\n",
            DRIVER_NATIVE_NAME(nativeSetCpicTraceFileSize), rc);
    return rc;
}

extern "C" JNIEXPORT jint JNICALL
Java_com_vun_conn_rfc_driver_CpicDriver_nativeSetAcceptRemoteTrace(JNIEnv*, jclass, jint on) {
    Hux3NativeCall counted;
    int rc = VUN_CMACCEPT_REMOTE_TRACE(on);
    traceRc(__LINE__, u"DORU> %s VUN_CMACCEPT_REMOTE_TRACE returned %d\n",
            DRIVER_NATIVE_NAME(nativeSetAcceptRemoteTrace), rc);
    return rc;
}

// Only a name for Java to use: nothing is opened.
extern "C" JNIEXPORT jstring JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_getTraceFileName(JNIEnv* env,
                                                                                              jclass) {
    Hux3NativeCall counted;
    // The low half of the thread id, read as signed: often negative on Linux.
    auto thread = static_cast<int32_t>(static_cast<uint32_t>(ThrGetCurrentId()));
    VUN_UTF16 name[kTraceNameUnits];
    // The precision in %.5d counts digits only, while the width in %05d includes the sign: process
    // 42 with thread value -1 gives "doru00042_-0001.trc". Longer numbers are not cut.
    if (sprintf_sU16(name, kTraceNameUnits, u"doru%.5d_%05d.trc", static_cast<int>(getpid()), thread) < 0) {
        return nullptr;
    }
    return ucsToJStr_ex(env, name, kCpicDriverTraceFile, __LINE__);
}

extern "C" JNIEXPORT jint JNICALL
Java_com_vun_conn_rfc_driver_CpicDriver_nativeCpicGetVersion(JNIEnv* env, jclass, jintArray numbers) {
    Hux3NativeCall counted;
    // The order is what Java sees: element 0 is the release, 753, and element 1 the patch number,
    // 1425.
    const int version[2] = {kCpicDriverTraceRelease, kPatchNumber};
    return arrToJIarr_ex(version, 2, env, numbers, kCpicDriverTraceFile, __LINE__);
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeCreateUUID(JNIEnv* env,
                                                                                           jclass,
                                                                                           jbyteArray uuid) {
    Hux3NativeCall counted;
    // The length must match exactly: null, 15 or 17 bytes all return 6 with the array untouched.
    // This also keeps the region copy below within bounds.
    if (uuid == nullptr || env->GetArrayLength(uuid) != kUuidLen) return 6;
    // Zeroed because the copy to Java happens whatever the code: bytes the call leaves unwritten
    // arrive as 0, not as stack contents.
    unsigned char bytes[kUuidLen] = {};
    // What the call wrote reaches Java with any code: after 3 it is a UUID
    // in the system's own order.
    int rc = pfcreate_vun_uuid(bytes);
    env->SetByteArrayRegion(uuid, 0, kUuidLen, reinterpret_cast<const jbyte*>(bytes));
    return rc;
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeSetDNSCacheTTL(JNIEnv*,
                                                                                               jclass,
                                                                                               jint s) {
    Hux3NativeCall counted;
    return NiSetHostBufTimeout(s);
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeGetDNSCacheTTL(JNIEnv*,
                                                                                               jclass) {
    Hux3NativeCall counted;
    // lifeTime calls the reader it is handed, so this native and nativeGetDNSNegativeCacheTTL
    // differ only in that function; a change in lifeTime alters both.
    return lifeTime(NiGetHostBufTimeout);
}

extern "C" JNIEXPORT jint JNICALL
Java_com_vun_conn_rfc_driver_CpicDriver_nativeSetDNSNegativeCacheTTL(JNIEnv*, jclass, jint s) {
    Hux3NativeCall counted;
    return NiSetHostBufTimeoutInvalid(s);
}

extern "C" JNIEXPORT jint JNICALL
Java_com_vun_conn_rfc_driver_CpicDriver_nativeGetDNSNegativeCacheTTL(JNIEnv*, jclass) {
    Hux3NativeCall counted;
    return lifeTime(NiGetHostBufTimeoutInvalid);
}
