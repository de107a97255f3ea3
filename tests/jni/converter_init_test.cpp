// ConvertInit hands out an object it activated before on the same thread
// while the cache keeps that generation: the same bytes a new activation
// gives. After an invalidation it activates again.
#include <gtest/gtest.h>
#include <jni.h>

#include <cstring>
#include <vector>

#include "codepage/cache.h"
#include "codepage/conv.h"
#include "jni/embedded_jvm.h"

extern "C" {
jbyteArray Java_com_vun_i18n_cp_ConverterJNI_ConvertInit(JNIEnv*, jobject, jcharArray, jcharArray, jboolean,
                                                         jintArray);
}

namespace {

using ConverterInit = vuntest::JvmTest;

jcharArray page(JNIEnv* env, const char16_t* digits) {
    jcharArray a = env->NewCharArray(4);
    env->SetCharArrayRegion(a, 0, 4, reinterpret_cast<const jchar*>(digits));
    return a;
}

std::vector<unsigned char> init(JNIEnv* env, const char16_t* in, const char16_t* out, bool subst) {
    jintArray rc = env->NewIntArray(2);
    jbyteArray o = Java_com_vun_i18n_cp_ConverterJNI_ConvertInit(env, nullptr, page(env, in), page(env, out),
                                                                 subst ? JNI_TRUE : JNI_FALSE, rc);
    jint code[2] = {-1, -1};
    env->GetIntArrayRegion(rc, 0, 2, code);
    EXPECT_EQ(code[0], 0);
    std::vector<unsigned char> bytes(sizeof(duviCObj_t));
    if (o)
        env->GetByteArrayRegion(o, 0, static_cast<jsize>(bytes.size()),
                                reinterpret_cast<jbyte*>(bytes.data()));
    return bytes;
}

// What a new activation of the pair gives, as ConvertInit sets it up.
std::vector<unsigned char> activated(const char16_t* in, const char16_t* out, bool subst) {
    duviCObj_t o;
    EXPECT_EQ(duviCInit(&o, in, out, subst ? 1 : 0, 1, 0), 0);
    duviCSetCtrlCodeCv(&o, 1);
    duviCSetVUNOwnChCv(&o, 0);
    EXPECT_EQ(duviCActivate(&o), 0);
    std::vector<unsigned char> bytes(sizeof o);
    memcpy(bytes.data(), &o, sizeof o);
    return bytes;
}

uint32_t timestamp(const std::vector<unsigned char>& o) {
    uint32_t t;
    memcpy(&t, o.data(), sizeof t);
    return t;
}

TEST_F(ConverterInit, RemembersObjectsWhileTheGenerationLasts) {
    struct Pair {
        const char16_t *in, *out;
        bool subst;
    };
    // More pairs than are remembered, and one pair with both substitution settings.
    const Pair pairs[] = {{u"1160", u"4103", true}, {u"1160", u"4103", false}, {u"4103", u"8008", true},
                          {u"8008", u"4103", true}, {u"4103", u"4103", true},  {u"4110", u"4103", true}};
    for (int round = 0; round < 2; ++round)
        for (const Pair& p : pairs)
            EXPECT_EQ(init(env, p.in, p.out, p.subst), activated(p.in, p.out, p.subst));
    EXPECT_NE(init(env, u"1160", u"4103", true), init(env, u"1160", u"4103", false));

    const uint32_t before = timestamp(init(env, u"1160", u"4103", true));
    ASSERT_EQ(rscpict3_invalidate_convert_tables(0, 0, u"test", 4, -1), 0);
    const std::vector<unsigned char> after = init(env, u"1160", u"4103", true);
    EXPECT_NE(timestamp(after), before);
    EXPECT_EQ(after, activated(u"1160", u"4103", true));
}

}  // namespace
