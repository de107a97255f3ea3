// The converter natives' error text, called in a JVM started in this process
// (the natives' behaviour is tested from Java in tests/java): the boxed
// report of the thread's error stack, cut at 1,024 characters.
#include <gtest/gtest.h>
#include <jni.h>

#include <string>

#include "codepage/cp_error.h"
#include "jni/embedded_jvm.h"

extern "C" {
jstring Java_com_vun_i18n_cp_ConverterJNI_GetLastError(JNIEnv*, jobject);
}

namespace {

using ConverterNatives = vuntest::JvmTest;

void collect(const VUN_UTF16* text, int len, void* ud) {
    auto* s = static_cast<std::u16string*>(ud);
    s->append(text, static_cast<size_t>(len));
    s->push_back(u'\n');
}

// The report as the printer writes it, each line ended by a line feed.
std::u16string fullReport() {
    std::u16string s;
    rscpep4_err_print4(rscple_last_error(), collect, &s);
    return s;
}

std::u16string lastError(JNIEnv* env) {
    jstring s = Java_com_vun_i18n_cp_ConverterJNI_GetLastError(env, nullptr);
    EXPECT_NE(s, nullptr);
    if (!s) return {};
    const jsize n = env->GetStringLength(s);
    std::u16string text(static_cast<size_t>(n), u' ');
    env->GetStringRegion(s, 0, n, reinterpret_cast<jchar*>(text.data()));
    return text;
}

TEST_F(ConverterNatives, ErrorTextIsTheBoxedReportCutAt1024) {
    rscpce_clear_error();
    rscpe__error(2048, u'C', -1, u"x", 21, 1, u"character not convertable", u"F40", u"len=1,data=81", -1,
                 u"&1160&4103&", -1);
    const std::u16string one = fullReport();
    ASSERT_LT(one.size(), 1024u);
    EXPECT_EQ(lastError(env), one);
    // Five entries make a report longer than the box: the first 1,024 characters.
    for (int i = 0; i < 4; ++i) {
        rscpeas__append_source();
        rscpe__error(16, u'C', -1, u"x", 100 + i, 2, u"invalid call with a rather long text to fill the box",
                     u"CP9", u"a parameter that takes up most of its line, and then some more", -1,
                     u"and a second parameter just as long, so that each entry takes four lines", -1);
    }
    const std::u16string all = fullReport();
    ASSERT_GT(all.size(), 1024u);
    const std::u16string cut = lastError(env);
    EXPECT_EQ(cut.size(), 1024u);
    EXPECT_EQ(cut, all.substr(0, 1024));
    rscpce_clear_error();
}

}  // namespace
