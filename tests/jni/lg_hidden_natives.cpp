// LG natives called from C++ in a JVM of the test program against the test
// message server. The three the JVM must not bind: the address forms write the
// chosen server's address text as UTF-8 into 100 bytes (the SNC form also the
// SNC name's bytes), the list form rows that carry the SNC names; null
// strings and a result array of another length give 1. A bound host lookup
// with a host array shorter than its 1024 bytes, whose warning line a JVM's
// test cannot read.
#include <gtest/gtest.h>
#include <jni.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jni/embedded_jvm.h"
#include "lg/lg.h"
#include "process/thr.h"
#include "support/test_msgserver.h"
#include "support/trace_file.h"

#define LG_NATIVE(part) Java_com_vun_conn_rfc_driver_LG_##part

extern "C" {
jint LG_NATIVE(nativeGet_1MS)(JNIEnv*, jclass, jstring, jstring, jstring, jbyteArray, jintArray);
jint LG_NATIVE(nativeGet_1MS_1SNC)(JNIEnv*, jclass, jstring, jstring, jstring, jobject, jbyteArray,
                                   jbyteArray, jintArray);
jint LG_NATIVE(nativeLgApplSrvInfo)(JNIEnv*, jclass, jstring, jstring, jobjectArray);
jint LG_NATIVE(nativeGet_1MS_1Host)(JNIEnv*, jclass, jstring, jstring, jstring, jbyteArray, jintArray);
}

namespace {

class LgHiddenNatives : public vuntest::JvmTest {
protected:
    // The peer starts before the program's JVM does.
    static void SetUpTestSuite() {
        ms_ = new vuntest::TestMsgServer(vuntest::testMsgServerScript(), {"--serve", "--deadline", "120"});
    }
    static void TearDownTestSuite() {
        delete ms_;
        ms_ = nullptr;
    }
    void SetUp() override {
        JvmTest::SetUp();
        ThrProcInit();
        ASSERT_EQ(LgInit(false), 0);
        ASSERT_TRUE(ms_->running());
        ASSERT_TRUE(ms_->ok("set",
                            R"("storage": {"on": true, "mode": 2}, "servers": [{"name": "app_a",)"
                            R"( "host": "hosta", "serv": "vunsrv", "msgtypes": 1, "ipv4": "127.0.0.1",)"
                            R"( "servno": 3200}], "keys": {"by_addr": {"127.0.0.1:3200": "p:CN=app_a"},)"
                            R"( "default": "p:CN=favourite"})"));
        ASSERT_TRUE(ms_->ok("storage", R"("intg": [["app_a", [0,0,0,0,0,0,0,0,1073741824,0]]],)"
                                       R"( "groups": [{"name": "LB", "id": 2, "type": 201, "port": 3201}])"));
        serv_ = env->NewStringUTF(ms_->service().c_str());
        host_ = env->NewStringUTF("127.0.0.1");
        group_ = env->NewStringUTF("LB");
    }

    jbyteArray Bytes(int n, jbyte fill) {
        jbyteArray a = env->NewByteArray(n);
        const std::vector<jbyte> v(static_cast<size_t>(n), fill);
        env->SetByteArrayRegion(a, 0, n, v.data());
        return a;
    }
    std::vector<jbyte> Of(jbyteArray a) {
        std::vector<jbyte> v(static_cast<size_t>(env->GetArrayLength(a)));
        env->GetByteArrayRegion(a, 0, static_cast<jsize>(v.size()), v.data());
        return v;
    }
    std::string Utf(jobject s) {
        const char* p = env->GetStringUTFChars(static_cast<jstring>(s), nullptr);
        std::string out(p);
        env->ReleaseStringUTFChars(static_cast<jstring>(s), p);
        return out;
    }
    // The rows of a String[n][k][2] as "key=value" lists.
    std::vector<std::vector<std::string>> Rows(jobject array) {
        std::vector<std::vector<std::string>> rows;
        auto outer = static_cast<jobjectArray>(array);
        for (jsize r = 0; r < env->GetArrayLength(outer); ++r) {
            auto row = static_cast<jobjectArray>(env->GetObjectArrayElement(outer, r));
            std::vector<std::string> pairs;
            for (jsize f = 0; f < env->GetArrayLength(row); ++f) {
                auto pair = static_cast<jobjectArray>(env->GetObjectArrayElement(row, f));
                pairs.push_back(Utf(env->GetObjectArrayElement(pair, 0)) + "=" +
                                Utf(env->GetObjectArrayElement(pair, 1)));
            }
            rows.push_back(pairs);
        }
        return rows;
    }

    static inline vuntest::TestMsgServer* ms_ = nullptr;
    jstring serv_ = nullptr, host_ = nullptr, group_ = nullptr;
};

TEST_F(LgHiddenNatives, AddressFormsWriteTheAddressTextInOneHundredBytes) {
    jbyteArray addr = Bytes(120, 7);
    jintArray port = env->NewIntArray(1);
    ASSERT_EQ(LG_NATIVE(nativeGet_1MS)(env, nullptr, group_, host_, serv_, addr, port), 0);
    std::vector<jbyte> want(120, 7);
    std::fill(want.begin(), want.begin() + 100, 0);
    std::copy_n("127.0.0.1", 9, want.begin());
    EXPECT_EQ(Of(addr), want) << "the text, zeros to byte 100, the rest untouched";
    jint p = 0;
    env->GetIntArrayRegion(port, 0, 1, &p);
    EXPECT_EQ(p, 3200) << "the server's own port: the address forms look up as LgGroup does";

    jbyteArray snc = Bytes(64, 9);
    addr = Bytes(100, 7);
    ASSERT_EQ(LG_NATIVE(nativeGet_1MS_1SNC)(env, nullptr, group_, host_, serv_, nullptr, snc, addr, port), 0);
    const std::vector<jbyte> got = Of(snc);
    EXPECT_EQ(std::string(got.begin(), got.begin() + 10), "p:CN=app_a");
    EXPECT_EQ(got[10], 9) << "only the name's bytes";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Of(addr).data())), "127.0.0.1");

    // Null strings and arrays: 1, nothing asked.
    EXPECT_EQ(LG_NATIVE(nativeGet_1MS)(env, nullptr, nullptr, host_, serv_, addr, port), 1);
    EXPECT_EQ(LG_NATIVE(nativeGet_1MS)(env, nullptr, group_, nullptr, serv_, addr, port), 1);
    EXPECT_EQ(LG_NATIVE(nativeGet_1MS)(env, nullptr, group_, host_, nullptr, addr, port), 1);
    EXPECT_EQ(LG_NATIVE(nativeGet_1MS_1SNC)(env, nullptr, nullptr, host_, serv_, nullptr, snc, addr, port),
              1);
    EXPECT_EQ(LG_NATIVE(nativeGet_1MS_1SNC)(env, nullptr, group_, host_, serv_, nullptr, nullptr, addr, port),
              1);
}

TEST_F(LgHiddenNatives, ListFormCarriesTheSncNames) {
    jobjectArray result = env->NewObjectArray(2, env->FindClass("java/lang/Object"), nullptr);
    ASSERT_EQ(LG_NATIVE(nativeLgApplSrvInfo)(env, nullptr, host_, serv_, result), 0);
    const auto groups = Rows(env->GetObjectArrayElement(result, 0));
    const auto servers = Rows(env->GetObjectArrayElement(result, 1));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0], (std::vector<std::string>{"cname=LB", "hadrstr=127.0.0.1", "snrstr=3201",
                                                   "release=753", "snc=p:CN=favourite"}));
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0],
              (std::vector<std::string>{"asname=app_a", "hname=hosta", "hadrstr=127.0.0.1", "sname=vunsrv",
                                        "snrstr=3200", "vunserv=DIA ", "snc=p:CN=app_a"}));

    // Only a result array of two: one short or one past gives 1 and leaves the array as it was.
    for (const jsize n : {1, 3}) {
        jobjectArray other = env->NewObjectArray(n, env->FindClass("java/lang/Object"), nullptr);
        std::vector<jstring> kept;
        for (jsize i = 0; i < n; ++i) {
            kept.push_back(env->NewStringUTF("kept"));
            env->SetObjectArrayElement(other, i, kept.back());
        }
        EXPECT_EQ(LG_NATIVE(nativeLgApplSrvInfo)(env, nullptr, host_, serv_, other), 1) << n;
        for (jsize i = 0; i < n; ++i)
            EXPECT_TRUE(env->IsSameObject(env->GetObjectArrayElement(other, i), kept[i])) << n << ": " << i;
    }
    EXPECT_EQ(LG_NATIVE(nativeLgApplSrvInfo)(env, nullptr, nullptr, serv_, result), 1);
    EXPECT_EQ(LG_NATIVE(nativeLgApplSrvInfo)(env, nullptr, host_, nullptr, result), 1);
}

TEST_F(LgHiddenNatives, ShortHostArrayGetsItsLengthAndAWarningLine) {
    jintArray port = env->NewIntArray(1);
    jbyteArray full = Bytes(1024, 7);
    ASSERT_EQ(LG_NATIVE(nativeGet_1MS_1Host)(env, nullptr, group_, host_, serv_, full, port), 0);
    const std::vector<jbyte> whole = Of(full);
    const size_t len = std::string(reinterpret_cast<const char*>(whole.data())).size();
    ASSERT_GT(len, 0u);
    ASSERT_LT(len, 12u) << "the name leaves zeros in a 12-byte array";

    vuntest::TraceFile trace(1);
    jbyteArray shortArray = Bytes(12, 7);
    EXPECT_EQ(LG_NATIVE(nativeGet_1MS_1Host)(env, nullptr, group_, host_, serv_, shortArray, port), 0)
        << "a shorter array is no failure";
    EXPECT_EQ(Of(shortArray), std::vector<jbyte>(whole.begin(), whole.begin() + 12))
        << "the name, then zeros to the array's end";
    const std::string text = trace.Text();
    EXPECT_NE(text.find("DORU> Warning GetArrayLength 12 does not match with leng 1024 "), std::string::npos)
        << text;

    vuntest::TraceFile quiet(0);
    ASSERT_EQ(LG_NATIVE(nativeGet_1MS_1Host)(env, nullptr, group_, host_, serv_, Bytes(12, 7), port), 0);
    EXPECT_EQ(quiet.Text().find("GetArrayLength"), std::string::npos) << "level 0 writes no warning";
}

}  // namespace
