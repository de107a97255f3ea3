// Java strings and arrays to and from native buffers. Array data moves with
// the JNI region calls, never by pinning: HotSpot copies pinned arrays anyway,
// and a region call on a checked range cannot fail.
#include "jni/java_conversions.h"

#include <algorithm>

#include "jni/bridge_trace.h"
#include "process/process.h"
#include "runtime/u16string.h"
#include "runtime/utfwrap.h"

namespace {

constexpr const VUN_UTF16* kJavaConversionsFile = u"jni/java_conversions";
constexpr int kUtf8Room = 2048;      // outgoing strings, terminator included
constexpr int kHuxTraceRoom = 6143;  // units of one Java trace line

template <class... Args>
void errLineJavaConversions(int line, const VUN_UTF16* format, Args... args) {
    HuxErrLine(kJavaConversionsFile, line, format, args...);
}

void lengthWarning(unsigned arrayLen, unsigned length, const VUN_UTF16* file, int line) {
    HuxTrcLineAt(1, u"DORU> Warning GetArrayLength %u does not match with leng %u %s %d\n", arrayLen, length,
                 file, line);
}

// Java array to native: copies min(array length, length) from index 0.
template <class JArray, class Elem, class Get>
int fromJava(JNIEnv* env, JArray array, Elem* target, int length, const VUN_UTF16* nullText,
             const VUN_UTF16* file, int line, Get get) {
    if (array == nullptr) {
        errLineJavaConversions(__LINE__, nullText, file, line);
        return 1;
    }
    if (target == nullptr) {
        errLineJavaConversions(__LINE__, u"DORU> target == NULL: %s %d\n", file, line);
        return 1;
    }
    // Read as unsigned, a negative length would take the whole array into a
    // buffer sized for less.
    if (length < 0) {
        errLineJavaConversions(__LINE__, u"DORU> negative length %d: %s %d\n", length, file, line);
        return 1;
    }
    auto n = static_cast<unsigned>(env->GetArrayLength(array));
    auto want = static_cast<unsigned>(length);
    if (want < n) lengthWarning(n, want, file, line);
    (env->*get)(array, 0, static_cast<jsize>(std::min(n, want)), target);
    return 0;
}

// Native to Java array: copies min(array length, length) to index 0.
template <class JArray, class Elem, class Set>
int toJava(const Elem* src, int length, JNIEnv* env, JArray array, const VUN_UTF16* nullText,
           const VUN_UTF16* file, int line, Set set) {
    if (src == nullptr) {
        errLineJavaConversions(__LINE__, u"DORU> src == NULL: %s %d\n", file, line);
        return 1;
    }
    if (array == nullptr) {
        errLineJavaConversions(__LINE__, nullText, file, line);
        return 1;
    }
    if (length < 0) {
        errLineJavaConversions(__LINE__, u"DORU> negative length %d: %s %d\n", length, file, line);
        return 1;
    }
    auto n = static_cast<unsigned>(env->GetArrayLength(array));
    auto want = static_cast<unsigned>(length);
    if (want > n) lengthWarning(n, want, file, line);
    (env->*set)(array, 0, static_cast<jsize>(std::min(n, want)), src);
    return 0;
}

}  // namespace

int jStrToUcs_ex(JNIEnv* env, jstring jstr, VUN_UTF16* target, int capacity, const VUN_UTF16* file,
                 int line) {
    if (env == nullptr) {
        errLineJavaConversions(__LINE__, u"DORU> env == NULL: %s %d\n", file, line);
        return 1;
    }
    if (jstr == nullptr) {
        errLineJavaConversions(__LINE__, u"DORU> jstr == NULL: %s %d\n", file, line);
        return 1;
    }
    const char* text = env->GetStringUTFChars(jstr, nullptr);
    if (text == nullptr) {
        env->ExceptionClear();
        errLineJavaConversions(__LINE__, u"DORU> GetStringUTFChars failed: %s %d\n", file, line);
        return 1;
    }
    int count = 0;
    int rc = Utf8sToUcs(target, capacity, &count, text);
    env->ReleaseStringUTFChars(jstr, text);
    // Java writes a supplementary character as two surrogate forms; a cut
    // between them must not leave half a pair.
    if (rc == 32 && count > 0 && count < capacity && target[count - 1] >= 0xD800 &&
        target[count - 1] <= 0xDBFF) {
        target[count - 1] = 0;
    }
    if (rc != 0) {
        errLineJavaConversions(__LINE__, u"DORU> Utf8sToUcs failed (%d): %s %d\n", rc, file, line);
        return rc;
    }
    return 0;
}

jstring ucsToJStr_ex(JNIEnv* env, const VUN_UTF16* text, const VUN_UTF16* file, int line) {
    if (env == nullptr) {
        errLineJavaConversions(__LINE__, u"DORU> env == NULL: %s %d\n", file, line);
        return nullptr;
    }
    if (text == nullptr) {
        HuxTrcLineAt(3, u"DORU> warning: source is NULL: %s %d\n", file, line);
        text = u"";
    }
    char utf8[kUtf8Room];
    int count = 0;
    int rc = UcsToUtf8s(utf8, kUtf8Room, &count, text);
    if (rc != 0) {
        errLineJavaConversions(__LINE__, u"Could not convert String: %s to Utf8 (%d)\n", text, rc);
        return nullptr;
    }
    // The UTF-8 form only checks and bounds the text: the JVM reads modified
    // UTF-8 and would mangle a four-byte sequence, so the string is made from
    // the checked UTF-16 units.
    jstring result =
        env->NewString(reinterpret_cast<const jchar*>(text), static_cast<jsize>(strlenU16(text)));
    if (result == nullptr) {
        env->ExceptionClear();
        if (ct_level >= 1) {
            DpLock();
            CTrcSaveLocation(kJavaConversionsFile, __LINE__);
            DpTrcErr(tf.load(), u"DORU> NewStringUTF failed: %s %d\n", file, line);
            DpTrcErr(tf.load(), u"      could not convert Utf8-String: %s to jstring\n", text);
            DpTrcErr(tf.load(), u"      No enough memory available?");
            DpUnlock();
        }
    }
    return result;
}

int jBarrToArr_ex(JNIEnv* env, jbyteArray j_barr, void* target, int length, const VUN_UTF16* file, int line) {
    return fromJava(env, j_barr, static_cast<jbyte*>(target), length, u"DORU> j_barr == NULL: %s %d\n", file,
                    line, &JNIEnv::GetByteArrayRegion);
}

int jIarrToArr_ex(JNIEnv* env, jintArray j_iarr, int* target, int count, const VUN_UTF16* file, int line) {
    static_assert(sizeof(jint) == sizeof(int));
    return fromJava(env, j_iarr, reinterpret_cast<jint*>(target), count, u"DORU> j_iarr == NULL: %s %d\n",
                    file, line, &JNIEnv::GetIntArrayRegion);
}

int arrToJBarr_ex(const void* src, int length, JNIEnv* env, jbyteArray j_barr, const VUN_UTF16* file,
                  int line) {
    return toJava(static_cast<const jbyte*>(src), length, env, j_barr, u"DORU> j_barr == NULL: %s %d\n", file,
                  line, &JNIEnv::SetByteArrayRegion);
}

int arrToJIarr_ex(const int* src, int count, JNIEnv* env, jintArray j_iarr, const VUN_UTF16* file, int line) {
    return toJava(reinterpret_cast<const jint*>(src), count, env, j_iarr, u"DORU> j_iarr == NULL: %s %d\n",
                  file, line, &JNIEnv::SetIntArrayRegion);
}

void huxTrace(int level, const char* text) {
    if (text == nullptr) return;
    VUN_UTF16 buffer[kHuxTraceRoom + 1];  // room for the newline after a full text
    int count = 0;
    if (Utf8sToUcs(buffer, kHuxTraceRoom, &count, text) != 0) return;
    buffer[count] = u'\n';
    buffer[count + 1] = 0;
    switch (level) {
        case 0:
            errLineJavaConversions(__LINE__, u"%s", buffer);
            break;
        case 1:
        case 2:
            HuxTrcLineAt(level, u"%s", buffer);
            break;
        default:
            HuxTrcLineAt(3, u"%s", buffer);
            break;
    }
}
