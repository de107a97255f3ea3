// The trace lines of the Compress natives, called in a JVM started in this
// process (the stream behaviour is tested from Java in tests/java).
#include <gtest/gtest.h>
#include <jni.h>

#include <string>

#include "compress/compress.h"
#include "jni/embedded_jvm.h"
#include "support/trace_file.h"

extern "C" {
jint Java_com_vun_conn_rfc_engine_Compress_CsRInitDecompress(JNIEnv*, jclass, jint, jbyteArray);
jint Java_com_vun_conn_rfc_engine_Compress_CsRCompress(JNIEnv*, jclass, jint, jint, jbyteArray, jint, jint,
                                                       jbyteArray, jint, jint, jint, jintArray);
jint Java_com_vun_conn_rfc_engine_Compress_CsRDecompress(JNIEnv*, jclass, jint, jbyteArray, jint, jint,
                                                         jbyteArray, jint, jint, jintArray);
}

namespace {

using CompressNatives = vuntest::JvmTest;

jbyteArray Bytes(JNIEnv* env, std::initializer_list<jbyte> v) {
    jbyteArray a = env->NewByteArray(static_cast<jsize>(v.size()));
    env->SetByteArrayRegion(a, 0, static_cast<jsize>(v.size()), v.begin());
    return a;
}

TEST_F(CompressNatives, FailedStartIsTracedAtLevelTwo) {
    int h = 0;
    ASSERT_EQ(CsRGetHandle(&h), 0);
    jbyteArray bad = Bytes(env, {-24, 3, 0, 0, 0x12, 0x1F, -98, 2});
    {
        vuntest::TraceFile trace(1);
        EXPECT_EQ(Java_com_vun_conn_rfc_engine_Compress_CsRInitDecompress(env, nullptr, h, bad), -50);
        EXPECT_EQ(trace.Text().find("CsRInitDecompress failed"), std::string::npos);
    }
    vuntest::TraceFile trace(2);
    EXPECT_EQ(Java_com_vun_conn_rfc_engine_Compress_CsRInitDecompress(env, nullptr, h, bad), -50);
    EXPECT_NE(
        trace.Text().find("DORU> Java_com_vun_conn_rfc_engine_Compress_CsRInitDecompress CsRInitDecompress "
                          "failed (-50)\n"),
        std::string::npos)
        << trace.Text();
    CsRCloseHandle(h);
}

TEST_F(CompressNatives, MissingResultArrayIsAnErrorLine) {
    vuntest::TraceFile trace(1);
    jbyteArray in = env->NewByteArray(16);
    jbyteArray out = env->NewByteArray(16);
    EXPECT_EQ(Java_com_vun_conn_rfc_engine_Compress_CsRCompress(env, nullptr, 302, 16, in, 0, 16, out, 0, 16,
                                                                1, nullptr),
              -1);
    EXPECT_EQ(Java_com_vun_conn_rfc_engine_Compress_CsRDecompress(env, nullptr, 302, in, 0, 16, out, 16, 0,
                                                                  nullptr),
              -1);
    std::string text = trace.Text();
    EXPECT_NE(text.find("DORU> Java_com_vun_conn_rfc_engine_Compress_CsRCompress res_iarr is NULL"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("DORU> Java_com_vun_conn_rfc_engine_Compress_CsRDecompress res_iarr is NULL"),
              std::string::npos)
        << text;
}

}  // namespace
