// LG natives called from C++ in a JVM of the test program against the test
// message server. The three the JVM must not bind: the address forms write the
// chosen server's address text as UTF-8 into 100 bytes (the SNC form also the
// SNC name's bytes), the list form rows that carry the SNC names; null
// strings and a result array of another length give 1. A bound host lookup
// with a host array shorter than its 1024 bytes, whose warning line a JVM's
// test cannot read. Every native given a route string through two test
// routers: no trace line shows its passwords.
#include <gtest/gtest.h>
#include <jni.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "jni/embedded_jvm.h"
#include "lg/lg.h"
#include "process/errinfo.h"
#include "process/thr.h"
#include "runtime/utfwrap.h"
#include "support/test_msgserver.h"
#include "support/test_router.h"
#include "support/trace_file.h"

// Calls the LG natives as plain C functions with the embedded JVM's env, so the ones no Java class
// binds can be driven too. The fixture keeps one message server process for the suite and loads
// the same server, group and SNC keys into it before each test, so exact bytes, ports and rows can
// be compared. The address, list and host tests talk to that server directly. The last test
// reaches it through two routers and passes the trace and error text to SecretShown, which a test
// of its own checks first. In the macro's argument, "_1" is JNI's spelling of an underscore in the
// Java name.
#define LG_NATIVE(part) Java_com_vun_conn_rfc_driver_LG_##part

extern "C" {
// These prototypes are written by hand, and C linkage keeps parameter types out of the symbol, so
// the linker reports no mismatch with the definitions. The group comes first here, then host and
// service.
jint LG_NATIVE(nativeGet_1MS)(JNIEnv*, jclass, jstring, jstring, jstring, jbyteArray, jintArray);
// The SNC name array stands before the address array. Both are jbyteArray, so swapping them would
// still compile.
jint LG_NATIVE(nativeGet_1MS_1SNC)(JNIEnv*, jclass, jstring, jstring, jstring, jobject, jbyteArray,
                                   jbyteArray, jintArray);
jint LG_NATIVE(nativeLgApplSrvInfo)(JNIEnv*, jclass, jstring, jstring, jobjectArray);
jint LG_NATIVE(nativeGet_1MS_1Host)(JNIEnv*, jclass, jstring, jstring, jstring, jbyteArray, jintArray);
jint LG_NATIVE(nativeGet_1MS_1SNC_1Host)(JNIEnv*, jclass, jstring, jstring, jstring, jobject, jbyteArray,
                                         jbyteArray, jintArray);
// Host and service come first here and the group last, unlike the lookups above. All three are
// jstring, so the compiler catches no mix-up.
jint LG_NATIVE(nativeGetAsForLG)(JNIEnv*, jclass, jstring, jstring, jstring, jobjectArray);
jint LG_NATIVE(nativeLgApplSrvInfo_1Host)(JNIEnv*, jclass, jstring, jstring, jobjectArray);
jint LG_NATIVE(nativeGetSID)(JNIEnv*, jclass, jstring, jstring, jobjectArray);
}

namespace {

// gtest builds a new fixture object for each test, so the strings below are made anew each time,
// while the static server pointer lasts for the whole suite.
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
    // The base SetUp has to run first because the string creation at the end uses env. A failed
    // ASSERT here makes gtest skip the test's body, so no test runs against a half-loaded server.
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
        // The group's port 3201 differs on purpose from the server's 3200, so a lookup's port
        // shows which of the two was returned. The route test clears this storage and puts it back
        // with the same text, so change both together.
        ASSERT_TRUE(ms_->ok("storage", R"("intg": [["app_a", [0,0,0,0,0,0,0,0,1073741824,0]]],)"
                                       R"( "groups": [{"name": "LB", "id": 2, "type": 201, "port": 3201}])"));
        serv_ = env->NewStringUTF(ms_->service().c_str());
        host_ = env->NewStringUTF("127.0.0.1");
        group_ = env->NewStringUTF("LB");
    }

    // A nonzero fill lets a test tell bytes the native wrote, zeros included, from bytes it left
    // alone.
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
    // The characters are copied into out before the release, since p may not be used after it. The
    // argument must be a non-null String.
    std::string Utf(jobject s) {
        const char* p = env->GetStringUTFChars(static_cast<jstring>(s), nullptr);
        std::string out(p);
        env->ReleaseStringUTFChars(static_cast<jstring>(s), p);
        return out;
    }
    // The rows of a String[n][k][2] as "key=value" lists.
    std::vector<std::vector<std::string>> Rows(jobject array) {
        // Rows and pairs keep their array order, so comparing with a literal list checks the order
        // of the fields as well as their values.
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
    // 120 bytes leave 20 behind the 100 the native may write, so an overrun would show as a
    // changed 7.
    jbyteArray addr = Bytes(120, 7);
    jintArray port = env->NewIntArray(1);
    ASSERT_EQ(LG_NATIVE(nativeGet_1MS)(env, nullptr, group_, host_, serv_, addr, port), 0);
    std::vector<jbyte> want(120, 7);
    // Expected in the end: 9 characters of address, 91 zeros, then 20 bytes still at 7.
    std::fill(want.begin(), want.begin() + 100, 0);
    std::copy_n("127.0.0.1", 9, want.begin());
    EXPECT_EQ(Of(addr), want) << "the text, zeros to byte 100, the rest untouched";
    jint p = 0;
    env->GetIntArrayRegion(port, 0, 1, &p);
    EXPECT_EQ(p, 3200) << "the server's own port: the address forms look up as LgGroup does";

    // The array is longer than the 10-byte name and filled with 9, so a terminating zero or
    // padding after the name would be noticed.
    jbyteArray snc = Bytes(64, 9);
    addr = Bytes(100, 7);
    ASSERT_EQ(LG_NATIVE(nativeGet_1MS_1SNC)(env, nullptr, group_, host_, serv_, nullptr, snc, addr, port), 0);
    const std::vector<jbyte> got = Of(snc);
    EXPECT_EQ(std::string(got.begin(), got.begin() + 10), "p:CN=app_a");
    EXPECT_EQ(got[10], 9) << "only the name's bytes";
    // The vector from Of lives until the end of this statement, long enough for the string to copy
    // from it. The copy stops at the first zero, which must lie within the 100 bytes.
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
    // Slot 0 receives the groups and slot 1 the servers.
    jobjectArray result = env->NewObjectArray(2, env->FindClass("java/lang/Object"), nullptr);
    ASSERT_EQ(LG_NATIVE(nativeLgApplSrvInfo)(env, nullptr, host_, serv_, result), 0);
    const auto groups = Rows(env->GetObjectArrayElement(result, 0));
    const auto servers = Rows(env->GetObjectArrayElement(result, 1));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0], (std::vector<std::string>{"cname=LB", "hadrstr=127.0.0.1", "snrstr=3201",
                                                   "release=753", "snc=p:CN=favourite"}));
    ASSERT_EQ(servers.size(), 1u);
    // The blank after DIA is part of the expected value.
    EXPECT_EQ(servers[0],
              (std::vector<std::string>{"asname=app_a", "hname=hosta", "hadrstr=127.0.0.1", "sname=vunsrv",
                                        "snrstr=3200", "vunserv=DIA ", "snc=p:CN=app_a"}));

    // Only a result array of two: one short or one past gives 1 and leaves the array as it was.
    for (const jsize n : {1, 3}) {
        jobjectArray other = env->NewObjectArray(n, env->FindClass("java/lang/Object"), nullptr);
        // The String objects themselves are kept because IsSameObject compares identity: a slot
        // overwritten with another "kept" would still fail.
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
    // The length is taken up to the first zero, so the native must have ended the name inside the
    // 1024 bytes.
    const size_t len = std::string(reinterpret_cast<const char*>(whole.data())).size();
    ASSERT_GT(len, 0u);
    // With fewer than 12 characters, the first 12 bytes hold the whole name and at least one zero,
    // so the comparison below also covers the padding.
    ASSERT_LT(len, 12u) << "the name leaves zeros in a 12-byte array";

    // Opened after the full-length call, so that the warning looked for comes from the 12-byte
    // call.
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

// How a secret would show in a trace: "" when it does not. Plain, as its
// bytes in hexadecimal (in a row or spaced, either case), as the hexadecimal
// column of the message dumps read across their lines, or as UTF-16 (its
// bytes, or their hexadecimal).
std::string SecretShown(const std::string& text, const std::string& secret) {
    // The separator goes before each byte but the first. Taking the bytes as unsigned char keeps c
    // >> 4 within 0 to 15; for example 'p', 0x70, gives "70".
    auto hex = [](const std::string& bytes, const char* digits, const char* between) {
        std::string out;
        for (unsigned char c : bytes) {
            if (!out.empty()) out += between;
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    };
    // Each char becomes one UTF-16 unit with a zero high byte, which is right only for ASCII
    // secrets.
    std::string utf16le, utf16be;
    for (char c : secret) {
        utf16le += {c, '\0'};
        utf16be += {'\0', c};
    }
    std::string dumped;  // the dumps' hexadecimal columns, without blanks
    // 35 is four groups of eight digits plus three blanks. A short last line still matches because
    // its column is padded with blanks.
    const std::regex dumpLine(R"(\| \d{6} \| ([0-9a-f ]{35,})\|)");
    for (std::sregex_iterator m(text.begin(), text.end(), dumpLine), end; m != end; ++m)
        for (char c : (*m)[1].str())
            if (c != ' ') dumped += c;
    // The first form found is the one reported. A secret whose hexadecimal has digits only looks
    // the same in both cases and is reported as the lower-case form.
    const struct {
        const char* form;
        std::string seen;
    } forms[] = {
        {"plain", secret},
        {"UTF-16", utf16le},
        {"UTF-16 big-endian", utf16be},
        {"hex", hex(secret, "0123456789abcdef", "")},
        {"HEX", hex(secret, "0123456789ABCDEF", "")},
        {"spaced hex", hex(secret, "0123456789abcdef", " ")},
        {"spaced HEX", hex(secret, "0123456789ABCDEF", " ")},
        {"hex of UTF-16", hex(utf16le, "0123456789abcdef", "")},
        {"hex of UTF-16 big-endian", hex(utf16be, "0123456789abcdef", "")},
    };
    for (const auto& f : forms)
        if (text.find(f.seen) != std::string::npos) return f.form;
    // Joining the columns finds a secret split between two dump lines, such as 7077 at the end of
    // one and 2d31 at the start of the next.
    if (dumped.find(hex(secret, "0123456789abcdef", "")) != std::string::npos) return "dumped";
    return "";
}

// If the search missed a form, the route test would pass without proving anything, so samples with
// known answers are tried here.
TEST(LgTraceSecrets, TheSearchFindsEachForm) {
    const std::string s = "pw-1";
    EXPECT_EQ(SecretShown("a pw-1 b", s), "plain");
    EXPECT_EQ(SecretShown("x 70772d31 y", s), "hex");
    EXPECT_EQ(SecretShown("x 70 77 2D 31 y", s), "spaced HEX");
    // The length 8 is needed because the text holds zeros. "\000" takes three octal digits, so the
    // 1 after it stays a character of its own.
    EXPECT_EQ(SecretShown(std::string("p\0w\0-\0001\0", 8), s), "UTF-16");
    EXPECT_EQ(SecretShown("7000770"
                          "02d003100",
                          s),
              "hex of UTF-16");
    EXPECT_EQ(SecretShown("| 000000 | 00000000 00000000 00000000 00007077 | ..............pw |\n"
                          "| 000016 | 2d310000                            | -1.. |\n",
                          s),
              "dumped");
    EXPECT_EQ(SecretShown("/P/***/H/host", s), "");
}

// The five natives and the three unbound ones, each with the message
// server's host given as a route string: the first router's password behind
// "/P/", the message server's hop's behind "/W/" (carried to it from the
// second router's hop). At level 1 the failures' lines, at level 3 every
// line: none shows a password, and the masked route shows where the host is
// written.
TEST_F(LgHiddenNatives, RoutePasswordsReachNoTraceLine) {
    vuntest::TestRouter first({"--password", "rt-pass-P7"});
    vuntest::TestRouter second;
    ASSERT_GT(first.port(), 0);
    ASSERT_GT(second.port(), 0);
    // The password the first router accepts, the one for the message server's hop, and the one the
    // first router refuses.
    const std::string secrets[] = {"rt-pass-P7", "nx-pass-W9", "rt-wrong-P3"};
    auto route = [&](const std::string& password) {
        return first.hop() + "/P/" + password + second.hop() + "/W/nx-pass-W9/H/127.0.0.1";
    };
    const std::string good = route("rt-pass-P7");
    const std::string refused = route("rt-wrong-P3");
    // The number picks the native and also indexes names and hostInErrors, so a new case needs an
    // entry in both and a higher loop bound. Each call gets fresh arrays.
    auto call = [&](int native, jstring mshost) -> jint {
        jintArray port = env->NewIntArray(1);
        jobjectArray two = env->NewObjectArray(2, env->FindClass("java/lang/Object"), nullptr);
        jobjectArray one = env->NewObjectArray(1, env->FindClass("java/lang/Object"), nullptr);
        switch (native) {
            case 0:
                return LG_NATIVE(nativeGet_1MS_1Host)(env, nullptr, group_, mshost, serv_, Bytes(1024, 0),
                                                      port);
            case 1:
                return LG_NATIVE(nativeGet_1MS_1Host)(env, nullptr, env->NewStringUTF("ANY"), mshost, serv_,
                                                      Bytes(1024, 0), port);
            case 2:
                return LG_NATIVE(nativeGet_1MS_1SNC_1Host)(env, nullptr, group_, mshost, serv_, nullptr,
                                                           Bytes(256, 0), Bytes(1024, 0), port);
            case 3:
                return LG_NATIVE(nativeGetAsForLG)(env, nullptr, mshost, serv_, group_, one);
            case 4:
                return LG_NATIVE(nativeLgApplSrvInfo_1Host)(env, nullptr, mshost, serv_, two);
            case 5:
                return LG_NATIVE(nativeGetSID)(env, nullptr, mshost, serv_, one);
            case 6:
                return LG_NATIVE(nativeGet_1MS)(env, nullptr, group_, mshost, serv_, Bytes(100, 0), port);
            case 7:
                return LG_NATIVE(nativeGet_1MS_1SNC)(env, nullptr, group_, mshost, serv_, nullptr,
                                                     Bytes(256, 0), Bytes(100, 0), port);
            // The checks in this case are EXPECT because ASSERT returns without a value, which a
            // lambda returning jint cannot do.
            case 8: {
                // The message server knows no group at all.
                EXPECT_TRUE(ms_->ok("storage", R"("clear": true)"));
                const jint rc = LG_NATIVE(nativeGet_1MS_1Host)(env, nullptr, env->NewStringUTF("ANY"), mshost,
                                                               serv_, Bytes(1024, 0), port);
                // Restored before returning, whatever the lookup gave, since later calls look up
                // LB again.
                EXPECT_TRUE(ms_->ok("storage",
                                    R"("intg": [["app_a", [0,0,0,0,0,0,0,0,1073741824,0]]],)"
                                    R"( "groups": [{"name": "LB", "id": 2, "type": 201, "port": 3201}])"));
                return rc;
            }
            default:
                return LG_NATIVE(nativeLgApplSrvInfo)(env, nullptr, mshost, serv_, two);
        }
    };
    const char* const names[] = {
        "host lookup", "host lookup of ANY", "SNC host lookup",    "servers of a group", "groups and servers",
        "system ID",   "address lookup",     "SNC address lookup", "ANY without groups", "unbound lists"};
    // The natives whose error lines name the host (at level 1 the only lines with it).
    const bool hostInErrors[] = {true, true, true, false, true, false, false, false, true, false};
    for (const int level : {1, 3}) {
        for (int native = 0; native < 10; ++native) {
            const std::string what = std::string(names[native]) + " at level " + std::to_string(level);
            // A new trace for each native and level ties a shown secret to one pair of calls.
            vuntest::TraceFile trace(level);
            const jint goodRc = call(native, env->NewStringUTF(good.c_str()));
            // Without groups the lookup fails even over the good route, so this case puts the
            // accepted password through the error path too.
            if (native == 8) {
                EXPECT_NE(goodRc, 0) << what;
            } else {
                EXPECT_EQ(goodRc, 0) << what;
            }
            // Clears what the first call left, so the error text read below belongs to the refused
            // route.
            ErrClear();
            EXPECT_NE(call(native, env->NewStringUTF(refused.c_str())), 0) << what;
            const std::string text = trace.Text();
            char errText[4096];
            UcsToUtf8s(errText, sizeof errText, nullptr, ErrPr());
            for (const std::string& secret : secrets) {
                // Comparing with "" makes a failure name the form in which the secret appeared.
                EXPECT_EQ(SecretShown(text, secret), "") << what << ": " << secret << " in\n" << text;
                EXPECT_EQ(SecretShown(errText, secret), "") << what << ": " << secret << " in\n" << errText;
            }
            // The secret checks above have already run for this native; only the search for the
            // masked route is skipped, as its level 1 lines do not name the host.
            if (level == 1 && !hostInErrors[native]) continue;
            // Finding the masked route proves that the host was traced at all; without it, a trace
            // lacking the route would pass the secret checks too.
            EXPECT_NE(text.find("/P/***/H/127.0.0.1/S/"), std::string::npos) << what << ":\n" << text;
            EXPECT_NE(text.find("/W/***/H/127.0.0.1"), std::string::npos) << what << ":\n" << text;
        }
    }
}

}  // namespace
