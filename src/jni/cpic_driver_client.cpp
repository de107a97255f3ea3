// The CpicDriver natives of client conversations and of the process-wide
// settings that shape new ones. Each takes its Java arguments apart, makes one
// CPI-C call on the calling thread and hands its code back; 1 is the bridge's
// own refusal, with a trace line and the thread's error information untouched.
#include <jni.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "cpic/conversation.h"
#include "cpic/conversation_data.h"
#include "cpic/cpic.h"
#include "cpic/gw/message_exchange.h"
#include "cpic/registered_server.h"
#include "jni/driver_args.h"
#include "jni/hux3_main.h"
#include "jni/java_conversions.h"
#include "ni/ni.h"
#include "runtime/u16string.h"

namespace {

constexpr const VUN_UTF16* kCpicDriverClientFile = u"jni/cpic_driver_client";

// Text capacities, terminator included.
constexpr int kDestUnits = 128;
constexpr int kCpicDriverClientNameUnits = 1025;  // LU, TP, gateway host
constexpr int kCpicDriverClientServUnits = 33;
constexpr int kProtocolUnits = 32;
constexpr int kCpicDriverClientSncUnits = 257;
constexpr int kLocalAddrUnits = 1025;
constexpr int kPartnerLuUnits = 2048;
// The most one send or receive moves; up to this the data pass through a
// buffer on the stack, filled and emptied with region copies of just the
// bytes that move.
constexpr int kDataMax = 32000;
constexpr int kResultCount = 3;  // data_received, status_received, received_length

template <class... Args>
void errLineCpicDriverClient(int line, const VUN_UTF16* format, Args... args) {
    HuxErrLine(kCpicDriverClientFile, line, format, args...);
}

// The SNC record of an initiating conversation; false when a name does not
// convert (a null partner name among them).
bool FillInitSnc(JNIEnv* env, jint qop, jstring myName, jstring partnerName, jstring lib,
                 CPIC_SNC_DATA* snc) {
    snc->version = 1;
    snc->snc_mode = 1;
    snc->snc_role = 1;
    if (myName != nullptr && jStrToUcs_ex(env, myName, snc->myname, kCpicDriverClientSncUnits,
                                          kCpicDriverClientFile, __LINE__) != 0) {
        return false;
    }
    // One blank stands for an own name that is present but empty.
    if (snc->myname[0] == 0) strcpyU16(snc->myname, u" ");
    if (jStrToUcs_ex(env, partnerName, snc->partnername, kCpicDriverClientSncUnits, kCpicDriverClientFile,
                     __LINE__) != 0)
        return false;
    if (lib != nullptr &&
        jStrToUcs_ex(env, lib, snc->lib, kCpicDriverClientSncUnits, kCpicDriverClientFile, __LINE__) != 0)
        return false;
    snc->snc_qop = qop == 0 ? 8 : static_cast<unsigned char>(qop);
    return true;
}

jint Init(JNIEnv* env, const VUN_UTF16* name, jbyteArray conv, jstring dest, jstring lu, jstring tp,
          jstring gwhost, jstring gwserv, jstring protocol, jint streaming, jint trace, jint sncMode,
          jint qop, jstring sncMyName, jstring sncPartnerName, jstring sncLib) {
    VUN_UTF16 destText[kDestUnits];
    VUN_UTF16 luText[kCpicDriverClientNameUnits];
    VUN_UTF16 tpText[kCpicDriverClientNameUnits];
    VUN_UTF16 hostText[kCpicDriverClientNameUnits];
    VUN_UTF16 servText[kCpicDriverClientServUnits];
    VUN_UTF16 protocolText[kProtocolUnits];
    if (jStrToUcs_ex(env, dest, destText, kDestUnits, kCpicDriverClientFile, __LINE__) != 0 ||
        jStrToUcs_ex(env, lu, luText, kCpicDriverClientNameUnits, kCpicDriverClientFile, __LINE__) != 0 ||
        jStrToUcs_ex(env, tp, tpText, kCpicDriverClientNameUnits, kCpicDriverClientFile, __LINE__) != 0 ||
        jStrToUcs_ex(env, gwhost, hostText, kCpicDriverClientNameUnits, kCpicDriverClientFile, __LINE__) !=
            0 ||
        jStrToUcs_ex(env, gwserv, servText, kCpicDriverClientServUnits, kCpicDriverClientFile, __LINE__) !=
            0 ||
        jStrToUcs_ex(env, protocol, protocolText, kProtocolUnits, kCpicDriverClientFile, __LINE__) != 0) {
        return 1;
    }
    CPIC_INIT_OPT options;
    VUN_INIT_OPTIONS(&options);
    options.streaming = streaming;
    CPIC_SNC_DATA snc{};
    if (sncMode == 1) {
        // The protection level is one byte: a wider value must not wrap to 0,
        // which would mean "not set".
        if (qop < 0 || qop > 255) {
            errLineCpicDriverClient(__LINE__, u"DORU> %s qop %d out of range\n", name, qop);
            return 1;
        }
        if (!FillInitSnc(env, qop, sncMyName, sncPartnerName, sncLib, &snc)) return 1;
    }
    DriverConvId id(env, conv);
    if (!id.ok()) {
        DriverConvRefused(kCpicDriverClientFile, __LINE__, name);
        return 1;
    }
    int rc = CM_OK;
    VUN_STINIT4(id.data(), destText, luText, tpText, hostText, servText, protocolText[0], trace,
                sncMode == 1 ? &snc : nullptr, &options, &rc);
    id.writeBack();
    return rc;
}

// One receive of up to `requested` bytes into the Java buffer; only the bytes
// received are copied back. False when the buffer cannot be had.
struct Received {
    int rc = CM_OK;
    int dataReceived = 0;
    int receivedLength = 0;
    int statusReceived = 0;
};
bool Receive(JNIEnv* env, unsigned char* conv, jbyteArray buffer, int requested, Received* out) {
    int rts = 0;
    if (requested <= kDataMax) {
        unsigned char bytes[kDataMax];
        STRCV(conv, bytes, &requested, &out->dataReceived, &out->receivedLength, &out->statusReceived, &rts,
              &out->rc);
        // A negative request is the call's to refuse; nothing then comes back.
        int n = std::clamp(out->receivedLength, 0, std::max(requested, 0));
        if (n > 0) env->SetByteArrayRegion(buffer, 0, n, reinterpret_cast<const jbyte*>(bytes));
        return true;
    }
    // More than one receive may ask for: the call gives its own answer.
    DriverBytes bytes(env, buffer);
    if (!bytes.ok()) return false;
    STRCV(conv, bytes.data(), &requested, &out->dataReceived, &out->receivedLength, &out->statusReceived,
          &rts, &out->rc);
    bytes.writeBack(std::clamp(out->receivedLength, 0, requested));
    return true;
}

void WriteResult(JNIEnv* env, jintArray result, const Received& r) {
    const jint values[kResultCount] = {r.dataReceived, r.statusReceived, r.receivedLength};
    env->SetIntArrayRegion(result, 0, kResultCount, values);
}

// A conversation's receive time-out; a failure is only traced.
void SetReceiveTimeout(unsigned char* conv, int ms, const VUN_UTF16* name) {
    int rc = CM_OK;
    VUN_CMTIMEOUT2(conv, ms, &rc);
    if (rc != CM_OK) errLineCpicDriverClient(__LINE__, u"DORU> %s VUN_CMTIMEOUT2 returns %d\n", name, rc);
}

// Both receive natives: the result array checked first (before the id is
// touched), then the id and the buffer, before any call. requested is the
// Java length, or none for the buffer's length. The native with a time-out
// of its own (timeout given) answers any receive that ends in 10001 with -1
// and leaves the result array alone, whichever time-out ran out: Java takes
// -1 as "interrupted, receive again or cancel". A timeout above 0 is the
// conversation's receive time-out for this receive only.
jint ReceiveNative(JNIEnv* env, const VUN_UTF16* name, const VUN_UTF16* resultLine, jbyteArray conv,
                   jbyteArray buffer, std::optional<jint> length, std::optional<jint> timeout,
                   jintArray result) {
    if (!DriverIntsFit(env, result, kResultCount)) {
        errLineCpicDriverClient(__LINE__, resultLine, name);
        return 1;
    }
    DriverConvId id(env, conv);
    if (!id.ok()) {
        DriverConvRefused(kCpicDriverClientFile, __LINE__, name);
        return 1;
    }
    // Checked before the time-out is set, which the refusal would leave behind.
    if (buffer == nullptr) {
        DriverBufferRefused(kCpicDriverClientFile, __LINE__, name);
        return 1;
    }
    int requested = length.value_or(env->GetArrayLength(buffer));
    // A requested length past the array would let the call write beyond the
    // JVM's copy; a negative one goes to the call, which refuses it with 19
    // and its error information before the buffer is touched.
    if (requested > env->GetArrayLength(buffer)) {
        errLineCpicDriverClient(__LINE__, u"DORU> %s length %d outside the buffer\n", name, requested);
        return 1;
    }
    const bool ownTimeout = timeout.value_or(0) > 0;
    if (ownTimeout) SetReceiveTimeout(id.data(), *timeout == 1 ? 0 : *timeout, name);
    Received r;
    if (!Receive(env, id.data(), buffer, requested, &r)) {
        DriverBufferRefused(kCpicDriverClientFile, __LINE__, name);
        return 1;
    }
    if (ownTimeout && (r.rc == CM_OK || r.rc == CM_VUN_TIMEOUT_RETRY)) SetReceiveTimeout(id.data(), -1, name);
    if (timeout.has_value() && r.rc == CM_VUN_TIMEOUT_RETRY) return -1;
    WriteResult(env, result, r);
    return r.rc;
}

// The close of a conversation and its registration behind the Java close
// and abort paths; no Java class binds these natives.
void CloseOrAbort(JNIEnv* env, const VUN_UTF16* name, jbyteArray conv, jint handle, jboolean noDeallocate,
                  jboolean unregister, bool abort) {
    if (noDeallocate == JNI_FALSE) {
        DriverConvId id(env, conv);
        if (!id.ok()) {
            DriverConvRefused(kCpicDriverClientFile, __LINE__, name);
            if (!abort) return;
        } else {
            int rc = CM_OK;
            STDEAL(id.data(), &rc);
            if (abort && rc != CM_OK)
                errLineCpicDriverClient(__LINE__, u"DORU> %s CMDEAL returned %d\n", name, rc);
        }
    }
    if (unregister != JNI_FALSE) {
        int rc = CM_OK;
        VUN_CMUNREGTP(handle, &rc);
        if (abort && rc != CM_OK)
            errLineCpicDriverClient(__LINE__, u"DORU> %s VUN_CMUNREGTP returned %d\n", name, rc);
    }
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMINIT4(
    JNIEnv* env, jclass, jbyteArray conv, jstring dest, jstring lu, jstring tp, jstring gwhost,
    jstring gwserv, jstring protocol, jint streaming, jint trace, jint sncMode, jint qop, jstring sncMyName,
    jstring sncPartnerName, jstring sncLib) {
    Hux3NativeCall counted;
    return Init(env, DRIVER_NATIVE_NAME(nativeVUN_1CMINIT4), conv, dest, lu, tp, gwhost, gwserv, protocol,
                streaming, trace, sncMode, qop, sncMyName, sncPartnerName, sncLib);
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMINIT3(
    JNIEnv* env, jclass, jbyteArray conv, jstring dest, jstring lu, jstring tp, jstring gwhost,
    jstring gwserv, jstring protocol, jint trace, jint sncMode, jint qop, jstring sncMyName,
    jstring sncPartnerName, jstring sncLib) {
    Hux3NativeCall counted;
    return Init(env, DRIVER_NATIVE_NAME(nativeVUN_1CMINIT3), conv, dest, lu, tp, gwhost, gwserv, protocol, 1,
                trace, sncMode, qop, sncMyName, sncPartnerName, sncLib);
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeCMALLC(JNIEnv* env, jclass,
                                                                                       jbyteArray conv) {
    Hux3NativeCall counted;
    DriverConvId id(env, conv);
    if (!id.ok()) {
        DriverConvRefused(kCpicDriverClientFile, __LINE__, DRIVER_NATIVE_NAME(nativeCMALLC));
        return 1;
    }
    int rc = CM_OK;
    STALLC(id.data(), &rc);
    return rc;
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeCMSEND(JNIEnv* env, jclass,
                                                                                       jbyteArray conv,
                                                                                       jbyteArray data,
                                                                                       jint length) {
    Hux3NativeCall counted;
    const VUN_UTF16* name = DRIVER_NATIVE_NAME(nativeCMSEND);
    DriverConvId id(env, conv);
    if (!id.ok()) {
        DriverConvRefused(kCpicDriverClientFile, __LINE__, name);
        return 1;
    }
    // The length comes from Java apart from the array: past its end the
    // JVM's copy would be read beyond its end and the bytes sent.
    if (data == nullptr) {
        DriverBufferRefused(kCpicDriverClientFile, __LINE__, name);
        return 1;
    }
    if (!DriverBytesFit(env, data, length)) {
        errLineCpicDriverClient(__LINE__, u"DORU> %s length %d outside the data array\n", name, length);
        return 1;
    }
    int sendLength = length;
    int rts = 0;
    int rc = CM_OK;
    if (length <= kDataMax) {
        unsigned char bytes[kDataMax];
        env->GetByteArrayRegion(data, 0, length, reinterpret_cast<jbyte*>(bytes));
        // A send repeated after a time-out sends the length of the first try,
        // which may be more than this call gave: never an earlier call's bytes.
        std::memset(bytes + length, 0, sizeof bytes - static_cast<size_t>(length));
        STSEND(id.data(), bytes, &sendLength, &rts, &rc);
    } else {
        // Longer than one send may be: the call gives its own answer.
        DriverBytes bytes(env, data);
        if (!bytes.ok()) {
            DriverBufferRefused(kCpicDriverClientFile, __LINE__, name);
            return 1;
        }
        STSEND(id.data(), bytes.data(), &sendLength, &rts, &rc);
    }
    return rc;
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeCMSPLN(
    JNIEnv* env, jclass, jbyteArray conv, jstring partnerLuName) {
    Hux3NativeCall counted;
    VUN_UTF16 lu[kPartnerLuUnits];
    if (int rc = jStrToUcs_ex(env, partnerLuName, lu, kPartnerLuUnits, kCpicDriverClientFile, __LINE__);
        rc != 0)
        return rc;
    int length = static_cast<int>(strlenU16(lu));
    DriverConvId id(env, conv);
    if (!id.ok()) {
        DriverConvRefused(kCpicDriverClientFile, __LINE__, DRIVER_NATIVE_NAME(nativeCMSPLN));
        return 1;
    }
    int rc = CM_OK;
    STSPLN(id.data(), lu, &length, &rc);
    return rc;
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeCMDEAL(JNIEnv* env, jclass,
                                                                                       jbyteArray conv) {
    Hux3NativeCall counted;
    DriverConvId id(env, conv);
    if (!id.ok()) {
        DriverConvRefused(kCpicDriverClientFile, __LINE__, DRIVER_NATIVE_NAME(nativeCMDEAL));
        return 1;
    }
    int rc = CM_OK;
    STDEAL(id.data(), &rc);
    return rc;
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMKEEPALIVE(
    JNIEnv* env, jclass, jbyteArray conv, jint timeout) {
    Hux3NativeCall counted;
    DriverConvId id(env, conv);
    if (!id.ok()) {
        DriverConvRefused(kCpicDriverClientFile, __LINE__, DRIVER_NATIVE_NAME(nativeVUN_1CMKEEPALIVE));
        return -1;
    }
    int rc = CM_OK;
    return VUN_CMKEEPALIVE(id.data(), timeout, &rc);
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMSETLOCALADDR(
    JNIEnv* env, jclass, jstring address, jintArray niRc) {
    Hux3NativeCall counted;
    const VUN_UTF16* name = DRIVER_NATIVE_NAME(nativeVUN_1CMSETLOCALADDR);
    VUN_UTF16 text[kLocalAddrUnits];
    if (jStrToUcs_ex(env, address, text, kLocalAddrUnits, kCpicDriverClientFile, __LINE__) != 0) return 1;
    if (!DriverIntsFit(env, niRc, 1)) {
        errLineCpicDriverClient(__LINE__, u"DORU> %s nirc_iarr is NULL\n", name);
        return 1;
    }
    // Element 0 ends as the call leaves it, as if the call wrote into Java.
    jint code = 0;
    env->GetIntArrayRegion(niRc, 0, 1, &code);
    int rc = VUN_CMSETLOCALADDR(text, static_cast<int>(strlenU16(text)), &code);
    if (rc != CM_OK) {
        errLineCpicDriverClient(__LINE__,
                                u"DORU> %s VUN_CMSETLOCALADDR(\"%s\") returned %d with NI return code %d\n",
                                name, text, rc, code);
    }
    env->SetIntArrayRegion(niRc, 0, 1, &code);
    return rc;
}

extern "C" JNIEXPORT jint JNICALL
Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMCONNECTTIMEOUT(JNIEnv*, jclass, jint ms) {
    Hux3NativeCall counted;
    int rc = CM_OK;
    VUN_CMCONNECTTIMEOUT(ms, &rc);
    return rc;
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_setBufferSize(JNIEnv*, jclass,
                                                                                        jint bytes) {
    Hux3NativeCall counted;
    NI_PARAM_DATA param{};
    param.param = NIP_SOCK_BUFFER_SIZE;
    param.datatype = NI_DT_UINT;
    param.value.uint_val = static_cast<uint32_t>(bytes);
    int rc = NiSetParamEx(&param);
    if (rc != 0) {
        errLineCpicDriverClient(
            __LINE__, u"DORU> %s NiSetParamEx failed to write SocketBufferSize (NIP_SOCK_BUFFER_SIZE)",
            DRIVER_NATIVE_NAME(setBufferSize));
    }
    return rc;
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMMAXCONV(JNIEnv*,
                                                                                               jclass,
                                                                                               jint slots) {
    Hux3NativeCall counted;
    return VUN_CMMAXCONV(slots);
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeCpic_1coxread(
    JNIEnv* env, jclass, jbyteArray conv, jint timeout, jbyteArray buffer, jintArray result) {
    Hux3NativeCall counted;
    return ReceiveNative(env, DRIVER_NATIVE_NAME(nativeCpic_1coxread), u"DORU> %s res_iarr is NULL\n", conv,
                         buffer, std::nullopt, timeout, result);
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeRflushCMRCV(
    JNIEnv* env, jclass, jbyteArray conv, jbyteArray buffer, jint length, jintArray result) {
    Hux3NativeCall counted;
    return ReceiveNative(env, DRIVER_NATIVE_NAME(nativeRflushCMRCV), u"DORU> %s result_iarr is NULL\n", conv,
                         buffer, length, std::nullopt, result);
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMCANCEL(
    JNIEnv* env, jclass, jbyteArray conv, jint cancelType) {
    Hux3NativeCall counted;
    DriverConvId id(env, conv);
    if (!id.ok()) {
        DriverConvRefused(kCpicDriverClientFile, __LINE__, DRIVER_NATIVE_NAME(nativeVUN_1CMCANCEL));
        return 1;
    }
    int type = cancelType;
    int rc = CM_OK;
    VUN_CMCANCEL(id.data(), &type, &rc);
    return rc;
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMSETPING(
    JNIEnv*, jclass, jint ping, jint reply, jint period, jint pingTimeout) {
    Hux3NativeCall counted;
    int rc = CM_OK;
    return VUN_CMSETPING(ping, reply, period, pingTimeout, &rc);
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMSETPING2(
    JNIEnv*, jclass, jint ping, jint reply, jint replyTimeout, jint period, jint pingTimeout) {
    Hux3NativeCall counted;
    // With answers to wait for, one unanswered check ends the connection.
    int checks = ping != 0 && reply != 0 && replyTimeout > 0 ? 1 : 5;
    if (int result = VUN_CMNO_NICHECK(checks); result != 0) {
        errLineCpicDriverClient(
            __LINE__,
            u"DORU> Warning: Failed to set value %d for checking the number of NI pings without "
            u"receiving a NI "
            u"pong (%d)\n",
            checks, result);
    }
    int rc = CM_OK;
    return VUN_CMSETPING2(ping, reply, replyTimeout, period, pingTimeout, &rc);
}

extern "C" __attribute__((visibility("hidden"))) void Java_com_vun_conn_rfc_driver_CpicDriver_nativeCoxclose(
    JNIEnv* env, jclass, jbyteArray conv, jint handle, jboolean noDeallocate, jboolean unregister) {
    Hux3NativeCall counted;
    CloseOrAbort(env, DRIVER_NATIVE_NAME(nativeCoxclose), conv, handle, noDeallocate, unregister, false);
}

extern "C" __attribute__((visibility("hidden"))) void Java_com_vun_conn_rfc_driver_CpicDriver_nativeCoxabort(
    JNIEnv* env, jclass, jbyteArray conv, jint handle, jboolean noDeallocate, jboolean unregister) {
    Hux3NativeCall counted;
    CloseOrAbort(env, DRIVER_NATIVE_NAME(nativeCoxabort), conv, handle, noDeallocate, unregister, true);
}
