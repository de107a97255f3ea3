// The CpicDriver natives of registered server programs: register a program
// name at a gateway, wait on all registrations, take the next ready handle,
// accept a conversation on it, hand a pending receive to the shared wait,
// unregister, and count the registrations of a name.
#include <jni.h>

#include <algorithm>

#include "cpic/cpic.h"
#include "cpic/registered_server.h"
#include "jni/driver_args.h"
#include "jni/hux3_main.h"
#include "jni/java_conversions.h"

namespace {

constexpr const VUN_UTF16* kCpicDriverServerFile = u"jni/cpic_driver_server";
// Both capacities count the terminator, so a program name or host may hold 2048 units and a
// service 32.
constexpr int kCpicDriverServerNameUnits = 2049;  // TP name, gateway host
constexpr int kCpicDriverServerServUnits = 33;
constexpr int kCpicDriverServerSncUnits = 257;
constexpr int kListenRequest = 28000;
// The order is that of the out-parameters of VUN_CMNOREGTP and of the elements in Java's array, so
// it must not change on one side alone.
constexpr int kCounts = 4;  // total, init, waiting, running

// Ties the trace lines to this file's name. The line number has to come from the caller, because
// __LINE__ written in here would give this function's line every time.
template <class... Args>
void errLineCpicDriverServer(int line, const VUN_UTF16* format, Args... args) {
    HuxErrLine(kCpicDriverServerFile, line, format, args...);
}

// The three texts that name a program at a gateway, converted together for Register and for the
// count of registrations. The array sizes are also the capacities given to jStrToUcs_ex in
// TakeGatewayTexts, so the two must change together. One object takes 4131 units, about 8 KB, of
// the calling thread's stack.
struct GatewayTexts {
    VUN_UTF16 tp[kCpicDriverServerNameUnits];
    VUN_UTF16 host[kCpicDriverServerNameUnits];
    VUN_UTF16 serv[kCpicDriverServerServUnits];
};

// 0, or the first failing conversion's code.
int TakeGatewayTexts(JNIEnv* env, jstring tp, jstring gwhost, jstring gwserv, GatewayTexts* t) {
    // Stops at the first text that fails, so the later members are then uninitialised and callers
    // must return without reading them.
    if (int rc = jStrToUcs_ex(env, tp, t->tp, kCpicDriverServerNameUnits, kCpicDriverServerFile, __LINE__);
        rc != 0)
        return rc;
    if (int rc =
            jStrToUcs_ex(env, gwhost, t->host, kCpicDriverServerNameUnits, kCpicDriverServerFile, __LINE__);
        rc != 0)
        return rc;
    return jStrToUcs_ex(env, gwserv, t->serv, kCpicDriverServerServUnits, kCpicDriverServerFile, __LINE__);
}

using RegisterCall = int (*)(const VUN_UTF16*, const VUN_UTF16*, const VUN_UTF16*, int*, const CPIC_SNC_DATA*,
                             int*);

// Shared body of the two registering natives, which differ only in the CPI-C function passed as
// call. All conversions and checks come first, so a refusal leaves nothing registered. Java gets 0
// on success, the conversion's own code when a text does not convert, and 1 when the handle array
// does not fit or the registration fails.
jint Register(JNIEnv* env, const VUN_UTF16* name, RegisterCall call, jstring tp, jstring gwhost,
              jstring gwserv, jintArray handle, jstring sncMyName, jstring sncLib, jbyte qop, jboolean snc) {
    // The record is passed to the call in either case, never as a null pointer, so with SNC off
    // its zeroed mode is what says so.
    CPIC_SNC_DATA record{};  // all zero: SNC off
    if (snc != JNI_FALSE) {
        record.version = 1;
        record.snc_mode = 1;
        // The registering side takes role 2, where the client natives set 1 for a conversation
        // they initiate.
        record.snc_role = 2;
        // A null own name or library is allowed and leaves its zeroed field as an empty text.
        if (sncMyName != nullptr) {
            if (int rc = jStrToUcs_ex(env, sncMyName, record.myname, kCpicDriverServerSncUnits,
                                      kCpicDriverServerFile, __LINE__);
                rc != 0)
                return rc;
        }
        if (sncLib != nullptr) {
            if (int rc = jStrToUcs_ex(env, sncLib, record.lib, kCpicDriverServerSncUnits,
                                      kCpicDriverServerFile, __LINE__);
                rc != 0)
                return rc;
        }
        // A qop of 0 means "not set" and becomes 8, as for client conversations. No range check is
        // needed here because jbyte is already one byte wide: 3 stays 3, and -1 becomes 255, so no
        // other value can turn into 0.
        record.snc_qop = qop == 0 ? 8 : static_cast<unsigned char>(qop);
    }
    GatewayTexts texts;
    if (int rc = TakeGatewayTexts(env, tp, gwhost, gwserv, &texts); rc != 0) return rc;
    // Checked before registering: a handle Java never receives is a
    // registration it can never withdraw.
    if (!DriverIntsFit(env, handle, 1)) {
        errLineCpicDriverServer(__LINE__, u"DORU> %s reghandle_iarr is NULL\n", name);
        return 1;
    }
    int h = 0;
    int rc = CM_OK;
    // The function's return value is dropped; the outcome is read from rc alone.
    call(texts.tp, texts.host, texts.serv, &h, &record, &rc);
    // The CPI-C code is in the thread's error information.
    if (rc != CM_OK) return 1;
    // Reached only after a successful registration, so on every failure the Java array keeps its
    // old element.
    env->SetIntArrayRegion(handle, 0, 1, &h);
    return 0;
}

using AcceptCall = int (*)(jint handle, jint timeout, unsigned char* conv);

// The new id reaches Java only when the accept succeeded. With failLine, an
// accept that ends in neither 0, 18 nor 10001 is traced; a refused id is
// traced only as refused.
jint Accept(JNIEnv* env, const VUN_UTF16* name, jbyteArray conv, AcceptCall call, jint handle, jint timeout,
            const VUN_UTF16* failLine = nullptr) {
    // The call writes the new id into this native copy, so the Java array stays as it was until
    // writeBack.
    DriverConvId id(env, conv);
    if (!id.ok()) {
        DriverConvRefused(kCpicDriverServerFile, __LINE__, name);
        return 1;
    }
    // Here the function's return value is the outcome, so an AcceptCall must return its code and
    // not only store it.
    int rc = call(handle, timeout, id.data());
    if (rc == CM_OK) id.writeBack();
    // A normal deallocation and an expired wait are ordinary ends of an accept, so they go back to
    // Java without a trace line.
    if (failLine != nullptr && rc != CM_OK && rc != CM_DEALLOCATED_NORMAL && rc != CM_VUN_TIMEOUT_RETRY)
        errLineCpicDriverServer(__LINE__, failLine, name, rc);
    return rc;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMREGTP3(
    JNIEnv* env, jclass, jstring tp, jstring gwhost, jstring gwserv, jintArray handle, jstring sncMyName,
    jstring sncLib, jbyte qop, jboolean snc) {
    Hux3NativeCall counted;
    return Register(env, DRIVER_NATIVE_NAME(nativeVUN_1CMREGTP3), VUN_CMREGTP3, tp, gwhost, gwserv, handle,
                    sncMyName, sncLib, qop, snc);
}

// Hidden visibility keeps the symbol out of the library's export table, so the JVM's lookup by
// name does not find this native.
extern "C" __attribute__((visibility("hidden"))) jint
Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMREGTP2(JNIEnv* env, jclass, jstring tp, jstring gwhost,
                                                            jstring gwserv, jintArray handle,
                                                            jstring sncMyName, jstring sncLib, jbyte qop,
                                                            jboolean snc) {
    Hux3NativeCall counted;
    return Register(env, DRIVER_NATIVE_NAME(nativeVUN_1CMREGTP2), VUN_CMREGTP2, tp, gwhost, gwserv, handle,
                    sncMyName, sncLib, qop, snc);
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMUNREGTP3(JNIEnv*,
                                                                                                jclass,
                                                                                                jint handle) {
    Hux3NativeCall counted;
    int rc = CM_OK;
    // The handle is the one Java got from registering. A failure is not traced here, only
    // returned.
    VUN_CMUNREGTP3(handle, &rc);
    return rc;
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMLISTEN(JNIEnv*, jclass,
                                                                                              jint timeout) {
    Hux3NativeCall counted;
    int rc = CM_OK;
    // Takes no handle, since the wait covers all registrations; which one became ready is asked
    // for afterwards with nativeVUN_1CMGETNEXTHDL.
    VUN_CMLISTEN(timeout, &rc);
    return rc;
}

extern "C" JNIEXPORT jint JNICALL
Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMGETNEXTHDL(JNIEnv* env, jclass, jintArray handle) {
    Hux3NativeCall counted;
    const VUN_UTF16* name = DRIVER_NATIVE_NAME(nativeVUN_1CMGETNEXTHDL);
    // Checked before the call, because a handle taken with no array to put it in would be lost to
    // Java.
    if (!DriverIntsFit(env, handle, 1)) {
        errLineCpicDriverServer(__LINE__, u"DORU> %s reghandle_iarr is NULL\n", name);
        return 1;
    }
    // Element 0 ends as the call leaves it.
    jint h = 0;
    env->GetIntArrayRegion(handle, 0, 1, &h);
    int rc = CM_OK;
    VUN_CMGETNEXTHDL(&h, nullptr, &rc);
    // Written back before rc is looked at, so Java sees the element on failure too.
    env->SetIntArrayRegion(handle, 0, 1, &h);
    // A time-out code is an expected answer when asking for the next handle, so it is returned
    // without a trace line.
    if (rc != CM_OK && rc != CM_VUN_TIMEOUT_RETRY)
        errLineCpicDriverServer(__LINE__, u"DORU> %s VUN_CMGETNEXTHDL returned %d\n", name, rc);
    return rc;
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMACCPTP3(
    JNIEnv* env, jclass, jbyteArray conv, jint handle, jint timeout) {
    Hux3NativeCall counted;
    // The lambda captures nothing, which is what lets it convert to the plain function pointer
    // AcceptCall; handle and timeout therefore travel as arguments. No fail line is given, so a
    // failed accept is reported by its code alone.
    return Accept(
        env, DRIVER_NATIVE_NAME(nativeVUN_1CMACCPTP3), conv,
        [](jint h, jint t, unsigned char* id) {
            int rc = CM_OK;
            return VUN_CMACCPTP3(h, t, id, nullptr, &rc);
        },
        handle, timeout);
}

// Same path as nativeVUN_1CMACCPTP3 but through VUN_CMACCPTP, and with a fail line, so unexpected
// codes are traced as well as returned.
extern "C" __attribute__((visibility("hidden"))) jint
Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMACCPTP(JNIEnv* env, jclass, jbyteArray conv, jint handle,
                                                            jint timeout) {
    Hux3NativeCall counted;
    return Accept(
        env, DRIVER_NATIVE_NAME(nativeVUN_1CMACCPTP), conv,
        [](jint h, jint t, unsigned char* id) {
            int code = CM_OK;
            return VUN_CMACCPTP(h, t, id, &code);
        },
        handle, timeout, u"DORU> %s VUN_CMACCPTP returned %d\n");
}

extern "C" JNIEXPORT jint JNICALL
Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMLISTEN3(JNIEnv* env, jclass, jbyteArray conv) {
    Hux3NativeCall counted;
    DriverConvId id(env, conv);
    if (!id.ok()) {
        DriverConvRefused(kCpicDriverServerFile, __LINE__, DRIVER_NATIVE_NAME(nativeVUN_1CMLISTEN3));
        return 1;
    }
    // The call takes the length by address, so the constant needs a variable of its own. No buffer
    // is passed, so only the code comes back from here.
    int requested = kListenRequest;
    int rc = CM_OK;
    VUN_CMLISTEN3(id.data(), &requested, &rc);
    return rc;
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMNOREGTP(
    JNIEnv* env, jclass, jstring tp, jstring gwhost, jstring gwserv, jintArray counts) {
    Hux3NativeCall counted;
    const VUN_UTF16* name = DRIVER_NATIVE_NAME(nativeVUN_1CMNOREGTP);
    GatewayTexts texts;
    // The conversion's own code is returned and the gateway is not asked.
    if (int rc = TakeGatewayTexts(env, tp, gwhost, gwserv, &texts); rc != 0) return rc;
    jint values[kCounts] = {};
    int rc = CM_OK;
    VUN_CMNOREGTP(texts.tp, texts.host, texts.serv, &values[0], &values[1], &values[2], &values[3], &rc);
    // On failure the Java array is left untouched, so the zeros in values are never taken for real
    // counts.
    if (rc != CM_OK) {
        errLineCpicDriverServer(__LINE__, u"DORU> %s VUN_CMNOREGTP returned %d\n", name, rc);
        return rc;
    }
    if (counts == nullptr) {
        errLineCpicDriverServer(__LINE__, u"DORU> %s regno_jarr is NULL\n", name);
        return rc;
    }
    // As many of the four as the array holds.
    int n = std::min(env->GetArrayLength(counts), kCounts);
    // An array of 2 gets total and init only; one of 6 gets all four and keeps its last two
    // elements; an empty one gets nothing.
    if (n > 0) env->SetIntArrayRegion(counts, 0, n, values);
    return 0;
}
