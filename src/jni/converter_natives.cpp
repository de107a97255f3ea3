// Natives of com.vun.i18n.cp.ConverterJNI: converter objects kept by Java as
// 172-byte arrays, conversions of byte arrays, strings and array regions,
// the error text, the system code page and the versions.
//
// Every argument from Java is checked before any array is touched: a null
// array or string, an object array of another length than 172, a region
// outside its array or an rc array of another length than 1 or 2 give 16 and
// nothing is written (an rc array of 3 or more gets the 16 in element 0).
// Arrays are copied by region, sized exactly; no native returns with an
// exception pending: a failed allocation in the JVM is cleared and reported
// as "Out of memory" (1) on the thread's error stack, where GetLastError
// finds it, as it finds the errors of the conversion runs.
#include <jni.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "codepage/cache.h"
#include "codepage/cache_pin.h"
#include "codepage/conv.h"
#include "codepage/conv_export.h"
#include "codepage/conv_internal.h"
#include "codepage/cp_error.h"
#include "codepage/cp_hooks.h"
#include "codepage/process_codepage.h"
#include "jni/converter_buffers.h"
#include "runtime/u16printf.h"

namespace {

using namespace vun_jni_cnv;

constexpr jsize kObjBytes = sizeof(duviCObj_t);
constexpr int kConverterNativesRelease = 3;
constexpr int kFunctional = 1;
constexpr char kVersionText[] = "3.1.0";

// ---- the layer's reports

// A failed JNI allocation leaves OutOfMemoryError pending: cleared, reported.
bool cleared(JNIEnv* env) {
    if (!env->ExceptionCheck()) return false;
    env->ExceptionClear();
    return true;
}

// Whether a JNI allocation failed, its exception cleared. A result means
// success (nothing can be pending before it): no call into the VM then.
bool failed(JNIEnv* env, jobject result) {
    if (result) return false;
    cleared(env);
    return true;
}

// ---- argument checks, before any array is read

bool objOk(JNIEnv* env, jbyteArray obj) { return obj && env->GetArrayLength(obj) == kObjBytes; }

bool regionOk(JNIEnv* env, jarray a, jint start, jint end) {
    return a && start >= 0 && start <= end && end <= env->GetArrayLength(a);
}

// 0 when rc has one or two elements (their number in *length); 16
// otherwise, stored in element 0 of a longer array.
int rcCheck(JNIEnv* env, jintArray rc, jsize* length = nullptr) {
    if (!rc) return RSCPEINVAL;
    const jsize n = env->GetArrayLength(rc);
    if (length) *length = n;
    if (n == 1 || n == 2) return 0;
    if (n > 2) {
        const jint code = RSCPEINVAL;
        env->SetIntArrayRegion(rc, 0, 1, &code);
    }
    return RSCPEINVAL;
}

// The return code and the input consumed, as far as the array has room
// (rc already checked, or null; length its elements when rcCheck told them).
void Duvi4jSetReturnCodeCnv(JNIEnv* env, int code, size_t consumed, jintArray rc, jsize length = 0) {
    if (!rc) return;
    const jint values[2] = {code, static_cast<jint>(consumed)};
    env->SetIntArrayRegion(rc, 0, std::min<jsize>(length ? length : env->GetArrayLength(rc), 2), values);
}

void Duvi4jSetReturnCode(JNIEnv* env, int code, jintArray rc) { Duvi4jSetReturnCodeCnv(env, code, 0, rc); }

// ---- objects

void readObj(JNIEnv* env, jbyteArray a, duviCObj_t* o) {
    env->GetByteArrayRegion(a, 0, kObjBytes, reinterpret_cast<jbyte*>(o));
}

void writeObj(JNIEnv* env, jbyteArray a, const duviCObj_t* o) {
    env->SetByteArrayRegion(a, 0, kObjBytes, reinterpret_cast<const jbyte*>(o));
}

// Written back only when the run re-activated the object or changed its
// ISO-2022 state.
void writeIfChanged(JNIEnv* env, jbyteArray a, const duviCObj_t* o, const duviCSnapshot& before) {
    if (!duviCCmpSnapshot(o, &before)) writeObj(env, a, o);
}

bool twoByteMajor(int major) {
    return major == NLS_UCS_2h || major == NLS_UTF_16h || major == NLS_UCS_2l || major == NLS_UTF_16l ||
           major == NLS_VUN16;
}

// Whether a side of an activated object is made of 2-byte units, so that it
// can fill or be read from a char array. A direct pair carries no major:
// its code page's row answers.
bool twoByteSide(const duviCObj_t& o, bool output) {
    if (o.method < VUNCCM_direct || o.method > VUNCCM_A7_to_U6sw) return true;  // the run refuses it
    if (o.method != VUNCCM_direct) return twoByteMajor(output ? o.out_major : o.in_major);
    if (duviHook_GetSemaphore()(290, 0)) return false;
    int major = -1;
    if (CCCC* b = duvi_pin_block()) {
        if (const duvi_cp_row* row = duvi_find_row(b, o.incode)) major = row->major;
        duvi_unpin_block(b);
    }
    duviHook_RelSemaphore()(291, 0);
    return twoByteMajor(major);
}

// The checks of the whole-array natives: rc, the object and the input
// present; the object's Java side (output for X to C, input for C to X) of
// 2-byte units. False with rc set when the call is refused.
enum class JavaSide { none, input, output };
bool wholeArrayArgs(JNIEnv* env, jbyteArray obj, jobject in, jintArray rc, JavaSide side, duviCObj_t* o,
                    jsize* rcLength) {
    if (rcCheck(env, rc, rcLength)) return false;
    bool ok = objOk(env, obj) && in;
    if (ok) {
        readObj(env, obj, o);
        ok = side == JavaSide::none || twoByteSide(*o, side == JavaSide::output);
    }
    if (!ok) Duvi4jSetReturnCode(env, RSCPEINVAL, rc);
    return ok;
}

// ---- results

jstring emptyString(JNIEnv* env) {
    const jchar none = 0;
    jstring s = env->NewString(&none, 0);
    failed(env, s);
    return s;
}

jbyteArray emptyBytes(JNIEnv* env) {
    jbyteArray a = env->NewByteArray(0);
    failed(env, a);
    return a;
}

// ---- object creation

// 16 unless the array holds exactly 4 characters; "0000" stands for 4103.
int Duvi4jGetCodePage(const char*, JNIEnv* env, jcharArray a, VUN_UTF16* cp) {
    if (!a || env->GetArrayLength(a) != 4) return RSCPEINVAL;
    env->GetCharArrayRegion(a, 0, 4, reinterpret_cast<jchar*>(cp));
    if (!memcmp(cp, u"0000", 8)) memcpy(cp, u"4103", 8);
    return 0;
}

// The objects this thread activated last. One is handed out again while the
// cache keeps the generation it was activated in, the runs' own test of an
// object being current: activation would look up the same rows and tables.
struct RecentObject {
    VUN_UTF16 in[4], out[4];
    bool subst;
    duviCObj_t obj;
};
constexpr int kRecentObjects = 4;
thread_local RecentObject tRecent[kRecentObjects];
thread_local int tRecentCount = 0, tRecentNext = 0;

bool recentObject(const VUN_UTF16* in, const VUN_UTF16* out, bool subst, duviCObj_t* o) {
    for (int i = 0; i < tRecentCount; ++i) {
        const RecentObject& r = tRecent[i];
        if (r.subst != subst || memcmp(r.in, in, sizeof r.in) || memcmp(r.out, out, sizeof r.out)) continue;
        if (!duvi_tables_readable(duvi_ccc_state())) return false;
        DuviPinnedBlock pin;
        if (!pin.get() ||
            r.obj.timestamp !=
                static_cast<uint32_t>(std::atomic_ref<int32_t>(const_cast<CCCC*>(pin.get())->reorg_version)
                                          .load(std::memory_order_acquire)))
            return false;
        *o = r.obj;
        return true;
    }
    return false;
}

void rememberObject(const VUN_UTF16* in, const VUN_UTF16* out, bool subst, const duviCObj_t& o) {
    RecentObject& r = tRecent[tRecentNext];
    memcpy(r.in, in, sizeof r.in);
    memcpy(r.out, out, sizeof r.out);
    r.subst = subst;
    r.obj = o;
    tRecentNext = (tRecentNext + 1) % kRecentObjects;
    tRecentCount = std::min(tRecentCount + 1, kRecentObjects);
}

int Duvi4jInitCnvObj(duviCObj_t* o, const VUN_UTF16* in, const VUN_UTF16* out, bool subst) {
    // The Java side is the cache's host: it starts the cache as a host does,
    // not as a start the host forgot (which is logged on standard error).
    if (int rc = rscpi_init(-1)) return rc;
    if (int rc = duviCInit(o, in, out, subst ? 1 : 0, 1, 0)) return rc;
    if (int rc = duviCSetCtrlCodeCv(o, 1)) return rc;
    if (int rc = duviCSetVUNOwnChCv(o, 0)) return rc;
    return duviCActivate(o);
}

// The error record's boxed report, as much of it as 1,024 characters hold.
struct ErrBuf {
    jchar text[1024];
    int used = 0;
};

void Duvi4jLineToErrBuf(const VUN_UTF16* line, int len, void* ud) {
    auto* b = static_cast<ErrBuf*>(ud);
    const int room = 1024 - b->used;
    if (room <= 0 || len < 0) return;
    const int n = std::min(len, room);
    memcpy(b->text + b->used, line, static_cast<size_t>(n) * 2);
    b->used += n;
    if (b->used < 1024) b->text[b->used++] = u'\n';
}

}  // namespace

extern "C" {

JNIEXPORT jbyteArray JNICALL Java_com_vun_i18n_cp_ConverterJNI_ConvertInit(JNIEnv* env, jobject,
                                                                           jcharArray inCp, jcharArray outCp,
                                                                           jboolean subst, jintArray rc) {
    jsize rcLength = 0;
    const bool rcOk = rcCheck(env, rc, &rcLength) == 0;
    int code = rcOk ? 0 : RSCPEINVAL;
    duviCObj_t o{};
    VUN_UTF16 in[4], out[4];
    if (!code) code = Duvi4jGetCodePage("InCp", env, inCp, in);
    if (!code) code = Duvi4jGetCodePage("OutCp", env, outCp, out);
    if (!code && !recentObject(in, out, subst == JNI_TRUE, &o)) {
        code = Duvi4jInitCnvObj(&o, in, out, subst == JNI_TRUE);
        if (!code) rememberObject(in, out, subst == JNI_TRUE, o);
    }
    jbyteArray result = env->NewByteArray(kObjBytes);
    if (failed(env, result)) {
        code = Duvi4jSetMemError(1, kCnvModule, __LINE__, kObjBytes);
        result = nullptr;
    } else if (code == 0) {
        writeObj(env, result, &o);
    }
    // A failed object stays zero-filled: method 0, whose every run fails.
    if (rcOk) Duvi4jSetReturnCodeCnv(env, code, 0, rc, rcLength);
    return result;
}

JNIEXPORT void JNICALL Java_com_vun_i18n_cp_ConverterJNI_ConvertFinish(JNIEnv* env, jobject, jbyteArray obj) {
    if (!objOk(env, obj)) return;
    duviCObj_t o;
    readObj(env, obj, &o);
    duviCFinish(&o);
    writeObj(env, obj, &o);
}

JNIEXPORT jstring JNICALL Java_com_vun_i18n_cp_ConverterJNI_ConvertXToC(JNIEnv* env, jobject, jbyteArray obj,
                                                                        jbyteArray in, jintArray rc) {
    duviCObj_t o;
    jsize rcLength = 0;
    if (!wholeArrayArgs(env, obj, in, rc, JavaSide::output, &o, &rcLength)) return emptyString(env);
    duviCSnapshot before;
    duviCTakeSnapshot(&o, &before);
    Duvi4jAutoByteArrayCls input;
    const jsize inLen = env->GetArrayLength(in);
    if (!input.hold(env, in, 0, inLen)) {
        Duvi4jSetReturnCode(env, Duvi4jSetMemError(2, kCnvModule, __LINE__, static_cast<size_t>(inLen)), rc);
        return emptyString(env);
    }
    Duvi4jCnvBufCls buf;
    Progress p;
    int code = growingConversion(&o, reinterpret_cast<const unsigned char*>(input.get()), input.size(), buf,
                                 kMaxCharsOut, 3, &p);
    const size_t chars = wholeUnits(p, &code);
    jstring result =
        env->NewString(reinterpret_cast<const jchar*>(buf.GetBuffer()), static_cast<jsize>(chars));
    if (failed(env, result)) {
        Duvi4jSetReturnCode(env, Duvi4jSetMemError(3, kCnvModule, __LINE__, p.written), rc);
        result = emptyString(env);
    } else {
        Duvi4jSetReturnCodeCnv(env, code, p.consumed, rc, rcLength);
    }
    writeIfChanged(env, obj, &o, before);
    return result;
}

}  // extern "C"

namespace {

// The region natives, with or without rc: bytes to characters (ToChars) or
// characters to bytes.
template <bool ToChars>
jint regionNative(JNIEnv* env, jbyteArray obj, jarray in, jint inStart, jint inEnd, jarray out, jint outStart,
                  jint outEnd, jintArray rc, bool withRc) {
    using InArray = std::conditional_t<ToChars, jbyteArray, jcharArray>;
    using Holder = std::conditional_t<ToChars, Duvi4jAutoByteArrayCls, Duvi4jAutoCharArrayCls>;
    constexpr size_t inUnit = ToChars ? 1 : 2, outUnit = ToChars ? 2 : 1;
    constexpr int location = ToChars ? 4 : 7;
    jsize rcLength = 0;
    if (withRc && rcCheck(env, rc, &rcLength)) return 0;
    if (!withRc) rc = nullptr;
    duviCObj_t o;
    if (!objOk(env, obj) || !regionOk(env, in, inStart, inEnd) || !regionOk(env, out, outStart, outEnd)) {
        Duvi4jSetReturnCode(env, RSCPEINVAL, rc);
        return 0;
    }
    readObj(env, obj, &o);
    if (!twoByteSide(o, ToChars)) {
        Duvi4jSetReturnCode(env, RSCPEINVAL, rc);
        return 0;
    }
    duviCSnapshot before;
    duviCTakeSnapshot(&o, &before);
    Holder input;
    if (!input.hold(env, static_cast<InArray>(in), inStart, inEnd)) {
        const size_t size = static_cast<size_t>(inEnd - inStart);
        Duvi4jSetReturnCode(env, Duvi4jSetMemError(location, kCnvModule, __LINE__, size), rc);
        return 0;
    }
    Duvi4jCnvBufCls buf;
    Progress p;
    int code = fixedConversion(&o, reinterpret_cast<const unsigned char*>(input.get()), inUnit * input.size(),
                               buf, outUnit * static_cast<size_t>(outEnd - outStart), location, &p);
    size_t units = p.written;
    if constexpr (ToChars) {
        units = wholeUnits(p, &code);
        env->SetCharArrayRegion(static_cast<jcharArray>(out), outStart, static_cast<jsize>(units),
                                reinterpret_cast<const jchar*>(buf.GetBuffer()));
    } else {
        env->SetByteArrayRegion(static_cast<jbyteArray>(out), outStart, static_cast<jsize>(units),
                                reinterpret_cast<const jbyte*>(buf.GetBuffer()));
    }
    Duvi4jSetReturnCodeCnv(env, code, p.consumed / inUnit, rc, rcLength);
    writeIfChanged(env, obj, &o, before);
    return static_cast<jint>(units);
}

// A growing conversion whose result is a byte array; the object always
// goes back. inputUnit is 2 for characters (consumed counts them).
jbyteArray toBytes(JNIEnv* env, jbyteArray obj, duviCObj_t* o, const unsigned char* in, size_t inLen,
                   int inputUnit, int resultLocation, jintArray rc, jsize rcLength) {
    Duvi4jCnvBufCls buf;
    Progress p;
    const int code = growingConversion(o, in, inLen, buf, kMaxBytesOut, resultLocation, &p);
    jbyteArray result = env->NewByteArray(static_cast<jsize>(p.written));
    if (failed(env, result)) {
        Duvi4jSetReturnCode(env, Duvi4jSetMemError(resultLocation, kCnvModule, __LINE__, p.written), rc);
        result = emptyBytes(env);
    } else {
        env->SetByteArrayRegion(result, 0, static_cast<jsize>(p.written),
                                reinterpret_cast<const jbyte*>(buf.GetBuffer()));
        Duvi4jSetReturnCodeCnv(env, code, p.consumed / static_cast<size_t>(inputUnit), rc, rcLength);
    }
    writeObj(env, obj, o);
    return result;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_vun_i18n_cp_ConverterJNI_ConvertXToCArr(JNIEnv* env, jobject, jbyteArray obj,
                                                                        jbyteArray in, jint inStart,
                                                                        jint inEnd, jcharArray out,
                                                                        jint outStart, jint outEnd) {
    return regionNative<true>(env, obj, in, inStart, inEnd, out, outStart, outEnd, nullptr, false);
}

JNIEXPORT jint JNICALL Java_com_vun_i18n_cp_ConverterJNI_ConvertXToCArrR(JNIEnv* env, jobject, jbyteArray obj,
                                                                         jbyteArray in, jint inStart,
                                                                         jint inEnd, jcharArray out,
                                                                         jint outStart, jint outEnd,
                                                                         jintArray rc) {
    return regionNative<true>(env, obj, in, inStart, inEnd, out, outStart, outEnd, rc, true);
}

JNIEXPORT jint JNICALL Java_com_vun_i18n_cp_ConverterJNI_ConvertCToXArr(JNIEnv* env, jobject, jbyteArray obj,
                                                                        jcharArray in, jint inStart,
                                                                        jint inEnd, jbyteArray out,
                                                                        jint outStart, jint outEnd) {
    return regionNative<false>(env, obj, in, inStart, inEnd, out, outStart, outEnd, nullptr, false);
}

JNIEXPORT jint JNICALL Java_com_vun_i18n_cp_ConverterJNI_ConvertCToXArrR(JNIEnv* env, jobject, jbyteArray obj,
                                                                         jcharArray in, jint inStart,
                                                                         jint inEnd, jbyteArray out,
                                                                         jint outStart, jint outEnd,
                                                                         jintArray rc) {
    return regionNative<false>(env, obj, in, inStart, inEnd, out, outStart, outEnd, rc, true);
}

JNIEXPORT jbyteArray JNICALL Java_com_vun_i18n_cp_ConverterJNI_ConvertCToX(JNIEnv* env, jobject,
                                                                           jbyteArray obj, jstring in,
                                                                           jintArray rc) {
    duviCObj_t o;
    jsize rcLength = 0;
    if (!wholeArrayArgs(env, obj, in, rc, JavaSide::input, &o, &rcLength)) return emptyBytes(env);
    Duvi4jAutoStringCls input;
    if (!input.hold(env, in)) {
        Duvi4jSetReturnCode(
            env,
            Duvi4jSetMemError(5, kCnvModule, __LINE__, 2 * static_cast<size_t>(env->GetStringLength(in))),
            rc);
        writeObj(env, obj, &o);
        return emptyBytes(env);
    }
    return toBytes(env, obj, &o, reinterpret_cast<const unsigned char*>(input.get()), 2 * input.size(), 2, 6,
                   rc, rcLength);
}

JNIEXPORT jbyteArray JNICALL Java_com_vun_i18n_cp_ConverterJNI_ConvertXToX(JNIEnv* env, jobject,
                                                                           jbyteArray obj, jbyteArray in,
                                                                           jintArray rc) {
    duviCObj_t o;
    jsize rcLength = 0;
    if (!wholeArrayArgs(env, obj, in, rc, JavaSide::none, &o, &rcLength)) return emptyBytes(env);
    Duvi4jAutoByteArrayCls input;
    const jsize inLen = env->GetArrayLength(in);
    if (!input.hold(env, in, 0, inLen)) {
        Duvi4jSetReturnCode(env, Duvi4jSetMemError(8, kCnvModule, __LINE__, static_cast<size_t>(inLen)), rc);
        writeObj(env, obj, &o);
        return emptyBytes(env);
    }
    return toBytes(env, obj, &o, reinterpret_cast<const unsigned char*>(input.get()), input.size(), 1, 9, rc,
                   rcLength);
}

JNIEXPORT jstring JNICALL Java_com_vun_i18n_cp_ConverterJNI_GetLastError(JNIEnv* env, jobject) {
    ErrBuf buf;
    rscpep4_err_print4(rscple_last_error(), Duvi4jLineToErrBuf, &buf);
    jstring s = env->NewString(buf.text, buf.used);
    if (cleared(env)) return nullptr;
    return s;
}

JNIEXPORT jcharArray JNICALL Java_com_vun_i18n_cp_ConverterJNI_GetSystemCodePage(JNIEnv* env, jobject) {
    VUN_UTF16 cp[4];
    memcpy(cp, u"4103", sizeof cp);
    duviGetUserUsingCodePage(cp);
    jcharArray a = env->NewCharArray(4);
    if (cleared(env) || !a) return nullptr;
    env->SetCharArrayRegion(a, 0, 4, reinterpret_cast<const jchar*>(cp));
    return a;
}

JNIEXPORT jboolean JNICALL Java_com_vun_i18n_cp_ConverterJNI_CheckRequiredVersion(JNIEnv*, jobject,
                                                                                  jint major, jint minor) {
    return major < kConverterNativesRelease || (major == kConverterNativesRelease && minor <= kFunctional)
               ? JNI_TRUE
               : JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_com_vun_i18n_cp_ConverterJNI_GetVersion(JNIEnv* env, jobject) {
    jstring s = env->NewStringUTF(kVersionText);
    if (cleared(env)) return nullptr;
    return s;
}

}  // extern "C"

// ---- the tables of the pairs Java converts itself

namespace {

constexpr const VUN_UTF16* kTabModule = u"i18n/duvi4j/duvi4jctab";

// 1: "Incorrect array size" for a Java array of another length than expected.
int Duvi4jSetArrSizeError(int location, const VUN_UTF16* module, int line, const VUN_UTF16* name,
                          long expected, long actual) {
    VUN_UTF16 par[54];
    snprintfU16(par, 54, u"buf %s&%ld&!=&%ld", name, expected, actual);
    return rscpe__error(RSCPEINTERN, u'J', -1, module, location, line, u"Incorrect array size", u"CQ4", par,
                        -1, nullptr, 0);
}

// A checked array of exactly n elements, else the size error (location).
bool sized(JNIEnv* env, jarray a, jsize n, int location, int line, const VUN_UTF16* name) {
    const jsize actual = env->GetArrayLength(a);
    if (actual == n) return true;
    Duvi4jSetArrSizeError(location, kTabModule, line, name, n, actual);
    return false;
}

// Work areas of the table natives, freed on every path.
template <typename T>
std::unique_ptr<T[]> workArea(size_t n, int location, int line) {
    std::unique_ptr<T[]> a(new (std::nothrow) T[n]());
    if (!a) Duvi4jSetMemError(location, kTabModule, line, n * sizeof(T));
    return a;
}

// Keeps only pairs whose low half is a low surrogate: output in the other
// byte order than the machine's makes none.
void correctSurrogates(int32_t* pages, int count) {
    for (int k = 0; k < count * 256; ++k) {
        const uint32_t v = static_cast<uint32_t>(pages[k]);
        if (v <= 0xFFFF || (v & 0xFC00) == 0xDC00) continue;
        VUN_UTF16 line[64];
        const int n = snprintfU16(line, 64, u"Correct wrong surrogate: %x %x", static_cast<unsigned>(k), v);
        rscptf1__trace_function(line, n);
        pages[k] = static_cast<int32_t>(v & 0xFFFF);
    }
}

}  // namespace

extern "C" {

// 0 (no shortcut) also for a bad object array.
JNIEXPORT jint JNICALL Java_com_vun_i18n_cp_ConverterJNI_GetShortcutType(JNIEnv* env, jobject,
                                                                         jbyteArray obj) {
    if (!objOk(env, obj)) return 0;
    duviCObj_t o;
    readObj(env, obj, &o);
    return duviCGetShortCutType(&o);
}

JNIEXPORT jint JNICALL Java_com_vun_i18n_cp_ConverterJNI_GetSb2UcTab(JNIEnv* env, jobject, jbyteArray obj,
                                                                     jcharArray tab) {
    if (!objOk(env, obj) || !tab) return RSCPEINVAL;
    duviCObj_t o;
    readObj(env, obj, &o);
    uint16_t table[256] = {};
    const int code = duviCGetSingleByte2UnicodeTab(&o, table);
    if (!sized(env, tab, 256, 0, __LINE__, u"acSb2UcTab")) return RSCPEINTERN;
    env->SetCharArrayRegion(tab, 0, 256, reinterpret_cast<const jchar*>(table));
    return code;
}

JNIEXPORT jbyteArray JNICALL Java_com_vun_i18n_cp_ConverterJNI_GetUc2SbTab(JNIEnv* env, jobject,
                                                                           jbyteArray obj, jintArray rc) {
    if (rcCheck(env, rc)) return nullptr;
    if (!objOk(env, obj)) {
        Duvi4jSetReturnCode(env, RSCPEINVAL, rc);
        return nullptr;
    }
    duviCObj_t o;
    readObj(env, obj, &o);
    auto table = workArea<unsigned char>(65536, 11, __LINE__);
    if (!table) {
        Duvi4jSetReturnCode(env, RSCPEINTERN, rc);
        return nullptr;
    }
    int count = 0;
    const int code = duviCGetUnicode2SingleByteTab(&o, table.get(), &count);
    jbyteArray result = env->NewByteArray(count);
    if (cleared(env) || !result) {
        Duvi4jSetReturnCode(env, Duvi4jSetMemError(12, kTabModule, __LINE__, static_cast<size_t>(count)), rc);
        return nullptr;
    }
    env->SetByteArrayRegion(result, 0, count, reinterpret_cast<const jbyte*>(table.get()));
    Duvi4jSetReturnCode(env, code, rc);
    return result;
}

JNIEXPORT jintArray JNICALL
Java_com_vun_i18n_cp_ConverterJNI_GetDb2UcTab(JNIEnv* env, jobject, jbyteArray obj, jbyteArray lengthTab,
                                              jcharArray valueTab, jcharArray brokenTab, jintArray rc) {
    if (rcCheck(env, rc)) return nullptr;
    if (!objOk(env, obj) || !lengthTab || !valueTab || !brokenTab) {
        Duvi4jSetReturnCode(env, RSCPEINVAL, rc);
        return nullptr;
    }
    auto pages = workArea<int32_t>(65536, 1, __LINE__);
    if (!pages) {
        Duvi4jSetReturnCode(env, RSCPEINTERN, rc);
        return nullptr;
    }
    duviCObj_t o;
    readObj(env, obj, &o);
    uint8_t length[256] = {};
    uint16_t value[256] = {}, broken[256] = {};
    int count = 0;
    const int code = duviCGetDoubleByte2UnicodeTab(&o, length, value, pages.get(), &count, broken);
    correctSurrogates(pages.get(), count);
    if (!sized(env, lengthTab, 256, 2, __LINE__, u"abLeadByte2LengthTab")) {
        Duvi4jSetReturnCode(env, RSCPEINTERN, rc);
        return nullptr;
    }
    env->SetByteArrayRegion(lengthTab, 0, 256, reinterpret_cast<const jbyte*>(length));
    if (!sized(env, valueTab, 256, 3, __LINE__, u"acLeadByte2ValueTab")) {
        Duvi4jSetReturnCode(env, RSCPEINTERN, rc);
        return nullptr;
    }
    env->SetCharArrayRegion(valueTab, 0, 256, reinterpret_cast<const jchar*>(value));
    if (!sized(env, brokenTab, 256, 4, __LINE__, u"acBrokenDb2UcTab")) {
        Duvi4jSetReturnCode(env, RSCPEINTERN, rc);
        return nullptr;
    }
    env->SetCharArrayRegion(brokenTab, 0, 256, reinterpret_cast<const jchar*>(broken));
    jintArray result = env->NewIntArray(count * 256);
    if (cleared(env) || !result) {
        Duvi4jSetReturnCode(env, Duvi4jSetMemError(5, kTabModule, __LINE__, static_cast<size_t>(count) * 256),
                            rc);
        return nullptr;
    }
    env->SetIntArrayRegion(result, 0, count * 256, reinterpret_cast<const jint*>(pages.get()));
    Duvi4jSetReturnCode(env, code, rc);
    return result;
}

JNIEXPORT jcharArray JNICALL Java_com_vun_i18n_cp_ConverterJNI_GetUc2DbTab(JNIEnv* env, jobject,
                                                                           jbyteArray obj,
                                                                           jcharArray indexTab,
                                                                           jintArray rc) {
    if (rcCheck(env, rc)) return nullptr;
    if (!objOk(env, obj) || !indexTab) {
        Duvi4jSetReturnCode(env, RSCPEINVAL, rc);
        return nullptr;
    }
    duviCObj_t o;
    readObj(env, obj, &o);
    auto index = workArea<uint16_t>(65536, 21, __LINE__);
    auto pages = index ? workArea<uint16_t>(1024 * 1024, 22, __LINE__) : nullptr;
    if (!pages) {
        Duvi4jSetReturnCode(env, RSCPEINTERN, rc);
        return nullptr;
    }
    int count = 0;
    const int code = duviCGetUnicode2DoubleByteTab(&o, index.get(), pages.get(), &count);
    // A wrong-sized index array stops the native: nothing is copied.
    if (!sized(env, indexTab, 65536, 23, __LINE__, u"anUc2ValueTab")) {
        Duvi4jSetReturnCode(env, RSCPEINTERN, rc);
        return nullptr;
    }
    env->SetCharArrayRegion(indexTab, 0, 65536, reinterpret_cast<const jchar*>(index.get()));
    jcharArray result = env->NewCharArray(count * 1024);
    if (cleared(env) || !result) {
        Duvi4jSetReturnCode(
            env, Duvi4jSetMemError(24, kTabModule, __LINE__, static_cast<size_t>(count) * 1024), rc);
        return nullptr;
    }
    env->SetCharArrayRegion(result, 0, count * 1024, reinterpret_cast<const jchar*>(pages.get()));
    Duvi4jSetReturnCode(env, code, rc);
    return result;
}

}  // extern "C"
