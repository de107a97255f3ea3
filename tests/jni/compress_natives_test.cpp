// The trace lines and the staging-area bounds of the Compress natives, called
// in a JVM started in this process (the stream behaviour is tested from Java
// in tests/java).
#include <gtest/gtest.h>
#include <jni.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "compress/compress.h"
#include "jni/embedded_jvm.h"
#include "support/trace_file.h"

extern "C" {
// The natives are declared here by their exported JNI names and called as plain functions; the
// tests pass nullptr for the jclass argument.
jint Java_com_vun_conn_rfc_engine_Compress_CsRInitDecompress(JNIEnv*, jclass, jint, jbyteArray);
jint Java_com_vun_conn_rfc_engine_Compress_CsRCompress(JNIEnv*, jclass, jint, jint, jbyteArray, jint, jint,
                                                       jbyteArray, jint, jint, jint, jintArray);
// The argument order differs from compressing: the output length follows the output array
// directly, where CsRCompress takes a 0 first and then the length.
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
    // A stream head that the native refuses with -50; both halves of the test use it, so only the
    // trace level differs between them.
    jbyteArray bad = Bytes(env, {-24, 3, 0, 0, 0x12, 0x1F, -98, 2});
    {
        // The inner block ends this trace object before the one at level 2 is made. At level 1 the
        // failure must come back as a code alone, without a line.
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

// The result array is the only null argument. Both calls return -1, which does not name the cause,
// so the trace text is searched for each native's own line.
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

// Each call moves at most 4,128 bytes in and 2,080 out when compressing, and
// the reverse when decompressing: a range at the bound runs, one byte more is
// refused before anything runs (-1, the results untouched).
TEST_F(CompressNatives, StagingAreaBounds) {
    constexpr jint kIn = 4128, kOut = 2080;
    std::vector<jbyte> text(kIn + 1);
    // The remainder binds before the addition, so the letters repeat every seven bytes as a, b, e,
    // c, c, e, b. Text this regular lets 4,128 bytes pack into the 2,080 allowed for output.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<jbyte>('a' + i * i % 7);
    // The arrays hold one byte more than the bound, so a range of 4,129 or 2,081 still lies inside
    // the Java array and only the staging bound can refuse it.
    jbyteArray data = env->NewByteArray(kIn + 1);
    env->SetByteArrayRegion(data, 0, kIn + 1, text.data());
    jbyteArray packed = env->NewByteArray(kOut + 1);
    jbyteArray unpacked = env->NewByteArray(kIn + 1);
    jintArray res = env->NewIntArray(3);
    auto results = [&] {
        std::vector<jint> r(3);
        env->GetIntArrayRegion(res, 0, 3, r.data());
        return r;
    };
    // Values set before each refused call; finding all three again shows that the native wrote
    // none of the results.
    const std::vector<jint> untouched{-7, -7, -7};
    auto reset = [&] { env->SetIntArrayRegion(res, 0, 3, untouched.data()); };

    int h = 0;
    ASSERT_EQ(CsRGetHandle(&h), 0);
    const int start = CS_INIT | CS_ALGORITHM_LZH | (2 << CS_LEVEL_SHIFT);
    // Each pair breaks one bound only: 4,129 in with 2,080 out, then 4,128 in with 2,081 out.
    for (auto [inLen, outLen] : {std::pair{kIn + 1, kOut}, std::pair{kIn, kOut + 1}}) {
        reset();
        EXPECT_EQ(Java_com_vun_conn_rfc_engine_Compress_CsRCompress(env, nullptr, h, kIn, data, 0, inLen,
                                                                    packed, 0, outLen, start, res),
                  -1)
            << inLen << " in, " << outLen << " out";
        EXPECT_EQ(results(), untouched);
    }
    // The same handle and start options still work after the two refusals, which shows that those
    // left the stream unstarted.
    ASSERT_EQ(Java_com_vun_conn_rfc_engine_Compress_CsRCompress(env, nullptr, h, kIn, data, 0, kIn, packed, 0,
                                                                kOut, start, res),
              0);
    // Element 0 is the input consumed, element 1 the output produced, element 2 the call's status.
    const std::vector<jint> c = results();
    EXPECT_EQ(c[0], kIn);
    EXPECT_EQ(c[2], CS_END_OF_STREAM);
    // An assertion that ends the test, because the stream is split below into its head and a body
    // that must not be empty.
    ASSERT_GT(c[1], CS_HEAD_SIZE);
    CsRCloseHandle(h);

    // The stream, then filler up to the decompression's input bound.
    ASSERT_EQ(CsRGetHandle(&h), 0);
    std::vector<jbyte> stream(kOut + 1, 0);
    env->GetByteArrayRegion(packed, 0, c[1], stream.data());
    jbyteArray head = env->NewByteArray(CS_HEAD_SIZE);
    env->SetByteArrayRegion(head, 0, CS_HEAD_SIZE, stream.data());
    ASSERT_EQ(Java_com_vun_conn_rfc_engine_Compress_CsRInitDecompress(env, nullptr, h, head), 0);
    jbyteArray body = env->NewByteArray(kOut + 1);
    // The head went to CsRInitDecompress, so the body starts behind it. The array's last
    // CS_HEAD_SIZE bytes keep the zeros a new Java array has, so 2,081 bytes can be asked for.
    env->SetByteArrayRegion(body, 0, kOut + 1 - CS_HEAD_SIZE, stream.data() + CS_HEAD_SIZE);
    for (auto [inLen, outLen] : {std::pair{kOut + 1, kIn}, std::pair{kOut, kIn + 1}}) {
        reset();
        EXPECT_EQ(Java_com_vun_conn_rfc_engine_Compress_CsRDecompress(env, nullptr, h, body, 0, inLen,
                                                                      unpacked, outLen, 0, res),
                  -1)
            << inLen << " in, " << outLen << " out";
        EXPECT_EQ(results(), untouched);
    }
    ASSERT_EQ(Java_com_vun_conn_rfc_engine_Compress_CsRDecompress(env, nullptr, h, body, 0, kOut, unpacked,
                                                                  kIn, 0, res),
              0);
    // Element 0 is not checked: the 2,080 bytes offered include filler behind the end of the
    // stream.
    const std::vector<jint> d = results();
    EXPECT_EQ(d[1], kIn);
    EXPECT_EQ(d[2], CS_END_OF_STREAM);
    std::vector<jbyte> back(kIn);
    env->GetByteArrayRegion(unpacked, 0, kIn, back.data());
    // The comparison runs over the 4,128 bytes of the result, since the source text has one byte
    // more that was never compressed.
    EXPECT_TRUE(std::equal(back.begin(), back.end(), text.begin()));
    CsRCloseHandle(h);
}

}  // namespace
