// A JVM started inside a test program with -Xcheck:jni, for code that needs a
// real JNI environment. Its output is kept; a JNI warning fails the test that
// caused it.
#pragma once

#include <gtest/gtest.h>
#include <jni.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

// A program that includes this header links embedded_jvm_options.cpp (the
// sanitizer options a JVM needs).

namespace vuntest {

inline std::mutex jvm_output_mutex;
inline std::string jvm_output;

inline jint JNICALL CaptureJvmOutput(FILE* stream, const char* format, va_list args) {
    char line[4096];
    int n = std::vsnprintf(line, sizeof line, format, args);
    std::lock_guard<std::mutex> hold(jvm_output_mutex);
    jvm_output += line;
    std::fputs(line, stream);
    return n;
}

// The environment of this thread in the one JVM of the process, or null.
inline JNIEnv* Jvm() {
    static JNIEnv* env = [] {
        JavaVMOption options[5] = {};
        options[0].optionString = const_cast<char*>("-Xcheck:jni");
        options[1].optionString = const_cast<char*>("-Xrs");
        options[2].optionString = const_cast<char*>("vfprintf");
        options[2].extraInfo = reinterpret_cast<void*>(&CaptureJvmOutput);
        // One collector thread and the quick compiler only, as the tests'
        // other JVMs (VUN_TEST_JVM_OPTIONS, CMakeLists.txt).
        options[3].optionString = const_cast<char*>("-XX:+UseSerialGC");
        options[4].optionString = const_cast<char*>("-XX:TieredStopAtLevel=1");
        JavaVMInitArgs args{};
        args.version = JNI_VERSION_1_8;
        args.nOptions = 5;
        args.options = options;
        JavaVM* vm = nullptr;
        JNIEnv* e = nullptr;
        if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&e), &args) != JNI_OK) {
            return static_cast<JNIEnv*>(nullptr);
        }
        return e;
    }();
    return env;
}

// Each test runs in a local frame and must leave no exception and no JNI warning.
class JvmTest : public ::testing::Test {
protected:
    void SetUp() override {
        env = Jvm();
        ASSERT_NE(env, nullptr) << "no JVM";
        ASSERT_EQ(env->PushLocalFrame(64), 0);
    }
    void TearDown() override {
        EXPECT_FALSE(env->ExceptionCheck());
        env->PopLocalFrame(nullptr);
        std::lock_guard<std::mutex> hold(jvm_output_mutex);
        EXPECT_EQ(jvm_output.find("WARNING in native method"), std::string::npos) << jvm_output;
    }
    JNIEnv* env = nullptr;
};

}  // namespace vuntest
