// The CpicDriver natives of SNC: the mode, partner name and partner ACL key
// of a conversation, and the ACL key of an SNC name.
#include <jni.h>

#include "cpic/conversation.h"
#include "cpic/cpic.h"
#include "jni/driver_args.h"
#include "jni/hux3_main.h"
#include "jni/java_conversions.h"

namespace {

constexpr const VUN_UTF16* kCpicDriverSncFile = u"jni/cpic_driver_snc";
constexpr int kSncNameUnits = 257;
// Room for the name the call returns, counted in UTF-16 units and not in bytes.
constexpr int kPartnerNameUnits = 2048;

// The caller passes __LINE__, so that the trace names the place of the failure and not this
// helper.
template <class... Args>
void errLineCpicDriverSnc(int line, const VUN_UTF16* format, Args... args) {
    HuxErrLine(kCpicDriverSncFile, line, format, args...);
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeSncMode(JNIEnv* env, jclass,
                                                                                        jbyteArray conv) {
    Hux3NativeCall counted;
    const VUN_UTF16* name = DRIVER_NATIVE_NAME(nativeSncMode);
    DriverConvId id(env, conv);
    if (!id.ok()) {
        DriverConvRefused(kCpicDriverSncFile, __LINE__, name);
        return 1;
    }
    unsigned char mode = 0;
    int rc = CM_OK;
    VUN_CMSNCMODE(id.data(), &mode, &rc);
    // The result is the mode itself and not a CPI-C code, so a failed call answers 0 and its code
    // appears only in the trace line.
    if (rc != CM_OK) {
        errLineCpicDriverSnc(__LINE__, u"DORU > Error %s error VUN_CMSNCMODE failed (%d)\n", name, rc);
        return 0;
    }
    return mode;
}

extern "C" JNIEXPORT jstring JNICALL
Java_com_vun_conn_rfc_driver_CpicDriver_nativeSncPartnerName(JNIEnv* env, jclass, jbyteArray conv) {
    Hux3NativeCall counted;
    const VUN_UTF16* name = DRIVER_NATIVE_NAME(nativeSncPartnerName);
    DriverConvId id(env, conv);
    if (!id.ok()) {
        DriverConvRefused(kCpicDriverSncFile, __LINE__, name);
        return nullptr;
    }
    // Zeroed, so the conversion below finds an empty text even if the call succeeds without
    // writing one.
    VUN_UTF16 partner[kPartnerNameUnits] = {};
    int rc = CM_OK;
    VUN_CMSNCNAME(id.data(), partner, kPartnerNameUnits, &rc);
    // Java gets null both for a refused id and for a failed call; the trace line tells which.
    if (rc != CM_OK) {
        errLineCpicDriverSnc(__LINE__, u"DORU> %s VUN_CMSNCNAME failed (%d)", name, rc);
        return nullptr;
    }
    return ucsToJStr_ex(env, partner, kCpicDriverSncFile, __LINE__);
}

// Answers the number of key bytes written into key, or -1 when a check or the call fails, which
// keeps failures apart from a length.
extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeSncPartnerAclKey(
    JNIEnv* env, jclass, jbyteArray conv, jbyteArray key) {
    Hux3NativeCall counted;
    const VUN_UTF16* name = DRIVER_NATIVE_NAME(nativeSncPartnerAclKey);
    if (key == nullptr) {
        errLineCpicDriverSnc(__LINE__, u"DORU> aclkey_barr is NULL in %s\n", name);
        return -1;
    }
    int n = env->GetArrayLength(key);
    DriverConvId id(env, conv);
    if (!id.ok()) {
        DriverConvRefused(kCpicDriverSncFile, __LINE__, name);
        return -1;
    }
    DriverBytes bytes(env, key);
    if (!bytes.ok()) {
        DriverBufferRefused(kCpicDriverSncFile, __LINE__, name);
        return -1;
    }
    // The call overwrites n with the key's length, so the array's size is kept separately. With an
    // array of 1024 bytes and a key of 60, capacity stays 1024, n becomes 60, and just 60 bytes
    // are copied back.
    const int capacity = n;
    int rc = CM_OK;
    VUN_CMACLKEY(id.data(), bytes.data(), capacity, &n, &rc);
    if (rc != CM_OK) {
        errLineCpicDriverSnc(__LINE__, u"DORU> %s VUN_CMACLKEY failed (%d)\n", name, rc);
        return -1;
    }
    // An empty key is no failure: it is traced, 0 is returned and the Java array is not written.
    if (n == 0) {
        errLineCpicDriverSnc(__LINE__, u"DORU> %s VUN_CMACLKEY Ok but acl_key is 0\n", name);
        return 0;
    }
    bytes.writeBack(n);
    return n;
}

// Needs no conversation, only the library and the name. Refusals are reported as CM_UNSUCCESSFUL,
// not as 1 or -1 as in the natives above. The last parameter is unnamed because it is not used.
extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_CMNAMETOACLKEY(
    JNIEnv* env, jclass, jstring sncLib, jstring sncName, jbyteArray key, jint keyBufferLength,
    jintArray keyLength, jint) {
    Hux3NativeCall counted;
    VUN_UTF16 lib[kSncNameUnits] = {};
    VUN_UTF16 name[kSncNameUnits] = {};
    // A null library is accepted and passed on as an empty text, while the name is always
    // converted.
    if (sncLib != nullptr && jStrToUcs_ex(env, sncLib, lib, kSncNameUnits, kCpicDriverSncFile, __LINE__) != 0)
        return CM_UNSUCCESSFUL;
    if (jStrToUcs_ex(env, sncName, name, kSncNameUnits, kCpicDriverSncFile, __LINE__) != 0)
        return CM_UNSUCCESSFUL;
    if (!DriverIntsFit(env, keyLength, 1)) {
        errLineCpicDriverSnc(__LINE__, u"DORU> %s GetIntArrayElements failed\n",
                             DRIVER_NATIVE_NAME(CMNAMETOACLKEY));
        return CM_UNSUCCESSFUL;
    }
    // The call is told keyBufferLength as the room it has, and that number comes from Java apart
    // from the array, so it is checked against the array first.
    if (!DriverBytesFit(env, key, keyBufferLength)) return CM_UNSUCCESSFUL;
    DriverBytes bytes(env, key);
    if (!bytes.ok()) return CM_UNSUCCESSFUL;
    jint length = 0;
    env->GetIntArrayRegion(keyLength, 0, 1, &length);
    // The call works on a copy, so length keeps Java's own value until the result is accepted
    // below. After a failed call element 0 is therefore written back unchanged, whatever the call
    // left in out_length.
    int out_length = length;
    int rc = CM_OK;
    int result = VUN_CMNAMETOACLKEY(lib, name, bytes.data(), keyBufferLength, &out_length, &rc);
    // Never more back to Java than its array holds.
    if (result == CM_OK && out_length >= 0 && out_length <= keyBufferLength) {
        // A returned length equal to keyBufferLength still passes: with room for 100 bytes, a key
        // of 100 is copied whole.
        bytes.writeBack(out_length);
        length = out_length;
    }
    env->SetIntArrayRegion(keyLength, 0, 1, &length);
    return result;
}
