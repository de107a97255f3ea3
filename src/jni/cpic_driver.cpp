// The natives of the Java class CpicDriver.
#include <jni.h>

#include "jni/gui_launcher.h"
#include "jni/hux3_main.h"
#include "jni/java_conversions.h"

namespace {
constexpr const VUN_UTF16* kCpicDriverFile = u"jni/cpic_driver";
}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_INIT(JNIEnv*, jclass) {
    Hux3NativeCall counted;
    return doruInit();
}

extern "C" JNIEXPORT jobjectArray JNICALL Java_com_vun_conn_rfc_driver_CpicDriver_nativeLaunchVunGui(
    JNIEnv* env, jclass, jstring optionValue, jstring rfcValue, jstring systemId, jint flag) {
    Hux3NativeCall counted;
    VUN_UTF16 option[1025];
    VUN_UTF16 rfc[33];
    VUN_UTF16 sid[33];
    // The chain stops at the first string that fails to convert, and null goes back before
    // anything is launched. Each size passed must match its array above.
    if (jStrToUcs_ex(env, optionValue, option, 1025, kCpicDriverFile, __LINE__) != 0 ||
        jStrToUcs_ex(env, rfcValue, rfc, 33, kCpicDriverFile, __LINE__) != 0 ||
        jStrToUcs_ex(env, systemId, sid, 33, kCpicDriverFile, __LINE__) != 0) {
        return nullptr;
    }
    jclass stringClass = env->FindClass("java/lang/String");
    // Allocated before the launch, so a failure here returns null with no GUI started.
    jobjectArray result = stringClass != nullptr ? env->NewObjectArray(2, stringClass, nullptr) : nullptr;
    if (result == nullptr) {
        // A failed FindClass or NewObjectArray leaves a Java exception pending; clearing it lets
        // the caller see null instead of a throw.
        env->ExceptionClear();
        return nullptr;
    }
    // Zero-filled, so the text is empty if launchGui writes nothing.
    VUN_UTF16 message[kGuiMessageUnits] = {};
    int rc = launchGui(option, rfc, sid, flag, message);
    if (jstring text = ucsToJStr_ex(env, message, kCpicDriverFile, __LINE__); text != nullptr) {
        // The index tells the outcome: rc 0 gives {text, null}, rc 5 gives {null, text}. If the
        // text can't be created, both elements stay null.
        env->SetObjectArrayElement(result, rc == 0 ? 0 : 1, text);
        env->DeleteLocalRef(text);
    }
    return result;
}
