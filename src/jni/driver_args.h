// Arguments of the CpicDriver natives. Everything from Java is checked before
// a lower layer sees it, and moves with region copies or copied elements, so
// no native holds a JNI critical region while it waits in the network and a
// read-only array is never written back over another thread's changes.
#pragma once

#include <jni.h>

#include "jni/bridge_trace.h"

inline constexpr int kConvIdLen = 8;

// A conversation id from Java: refused when null or shorter than an id,
// otherwise copied in. Only natives whose call sets the id write it back.
class DriverConvId {
public:
    DriverConvId(JNIEnv* env, jbyteArray array) : env_(env), array_(array) {
        if (array == nullptr || env->GetArrayLength(array) < kConvIdLen) return;
        env->GetByteArrayRegion(array, 0, kConvIdLen, reinterpret_cast<jbyte*>(id_));
        ok_ = true;
    }
    bool ok() const { return ok_; }
    unsigned char* data() { return id_; }
    void writeBack() {
        if (ok_) env_->SetByteArrayRegion(array_, 0, kConvIdLen, reinterpret_cast<const jbyte*>(id_));
    }

private:
    JNIEnv* env_;
    jbyteArray array_;
    unsigned char id_[kConvIdLen] = {};
    bool ok_ = false;
};

// The elements of a Java byte array for a call that may wait: the JVM's own
// copy (HotSpot copies anyway), released without copying back unless the
// caller hands back a count of bytes the call wrote.
class DriverBytes {
public:
    DriverBytes(JNIEnv* env, jbyteArray array) : env_(env), array_(array) {
        if (array == nullptr) return;
        data_ = env->GetByteArrayElements(array, nullptr);
        if (data_ == nullptr) env->ExceptionClear();
    }
    ~DriverBytes() {
        if (data_ != nullptr) env_->ReleaseByteArrayElements(array_, data_, JNI_ABORT);
    }
    DriverBytes(const DriverBytes&) = delete;
    DriverBytes& operator=(const DriverBytes&) = delete;
    bool ok() const { return data_ != nullptr; }
    unsigned char* data() { return reinterpret_cast<unsigned char*>(data_); }
    // The first count bytes back to Java (the rest of the array stays as Java has it).
    void writeBack(int count) {
        if (data_ != nullptr && count > 0) env_->SetByteArrayRegion(array_, 0, count, data_);
    }

private:
    JNIEnv* env_;
    jbyteArray array_;
    jbyte* data_ = nullptr;
};

// An int array that must hold at least `need` elements.
inline bool DriverIntsFit(JNIEnv* env, jintArray array, int need) {
    return array != nullptr && env->GetArrayLength(array) >= need;
}

// A byte array whose first `length` bytes are to be read or written.
inline bool DriverBytesFit(JNIEnv* env, jbyteArray array, int length) {
    return array != nullptr && length >= 0 && env->GetArrayLength(array) >= length;
}

// The exported name of a CpicDriver native, as its trace lines show it.
#define DRIVER_NATIVE_NAME(part) u"Java_com_vun_conn_rfc_driver_CpicDriver_" #part

// The line of a refused conversation id, in the words of an id that could
// not be pinned.
inline void DriverConvRefused(const VUN_UTF16* file, int line, const VUN_UTF16* name) {
    HuxErrLine(file, line, u"DORU> %s conv_id == NULL (out of native memory): %s %d\n", name, file, line);
}

inline void DriverBufferRefused(const VUN_UTF16* file, int line, const VUN_UTF16* name) {
    HuxErrLine(file, line, u"DORU> %s buffer == NULL (out of native memory): %s %d\n", name, file, line);
}
