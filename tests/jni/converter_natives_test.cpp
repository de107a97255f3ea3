// The converter natives' error text, called in a JVM started in this process
// (the natives' behaviour is tested from Java in tests/java): the boxed
// report of the thread's error stack, cut at 1,024 characters.
#include <gtest/gtest.h>
#include <jni.h>

#include <cstring>
#include <string>
#include <vector>

#include "codepage/cache.h"
#include "codepage/cache_tables.h"
#include "codepage/conv.h"
#include "codepage/conv_internal.h"
#include "codepage/cp_error.h"
#include "jni/embedded_jvm.h"

extern "C" {
jstring Java_com_vun_i18n_cp_ConverterJNI_GetLastError(JNIEnv*, jobject);
jintArray Java_com_vun_i18n_cp_ConverterJNI_GetDb2UcTab(JNIEnv*, jobject, jbyteArray, jbyteArray, jcharArray,
                                                        jcharArray, jintArray);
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

std::vector<std::u16string> g_lines;
int keepLine(const VUN_UTF16* t, int n) {
    g_lines.emplace_back(t, static_cast<size_t>(n));
    return 0;
}

// A pair above U+FFFF reaches Java whole only as units of the machine's byte
// order; the other order's pair whose low half is no low surrogate is cut to
// that half, with a line on standard error. Tables of the test's own in the
// started cache: every byte a character of its own but 0x81, whose trail
// 0x40 is the code point of the case, written by the output rule of the case.
TEST_F(ConverterNatives, DoubleByteTableKeepsOnlyWholeSurrogatePairs) {
    if (!rscpmpGet()) {
        ASSERT_EQ(rscpi_init(-1), 0);
    }
    ASSERT_EQ(duviRequestSemaAndWritePermission(1), 0);
    const uint16_t lead = rscpc1__create_t1(), trail = rscpc1__create_t1();
    const int32_t t2 = rscpc2__create_t2();
    duviReleaseWritePermissionAndSema(2);
    ASSERT_TRUE(lead && trail && t2);
    CCCC* b = rscpmpGet();
    auto t1 = [b](uint16_t n) { return reinterpret_cast<uint32_t*>(duvi_bytes(b) + n * kCcccT1Bytes); };
    for (uint32_t i = 0; i < 256; ++i) {
        t1(lead)[i] = t1Entry(kT1TwoBytes, 1, i << 8);
        t1(trail)[i] = t1Entry(kT1TwoBytes, 2, 0x3000 + i);
    }
    t1(lead)[0x81] = t1Entry(kT1NextTab, 0, trail);
    t1(trail)[0x0A] = t1Entry(kT1TwoBytes, 1, 0x3F00);  // 81 0A: '?' for the lead, 0A read again
    struct Case {
        int rule;  // 16 little-endian pairs, 13 big-endian ones
        uint32_t cp, element;
        const char16_t* line;  // null: none
    } cases[] = {
        {16, 0x20000, 0xD840DC00, nullptr},
        {13, 0x20000, 0x00DC, u"Correct wrong surrogate: 40 40d800dc"},
        // Low surrogate DCDC reads as itself in either order.
        {13, 0x200DC, 0x40D8DCDC, nullptr},
    };
    for (const Case& c : cases) {
        t1(trail)[0x40] = t1Entry(kT1Code, 2, c.cp);
        reinterpret_cast<uint16_t*>(duvi_bytes(b) + t2)[c.cp / 128] = static_cast<uint16_t>(kT2Rule | c.rule);
        duviCObj_t o = rscpeci_empty_ccc_info_s;
        memcpy(o.incode, u"8000", 8);
        memcpy(o.outcode, c.rule == 16 ? u"4103" : u"4102", 8);
        o.method = VUNCCM_tab;
        o.ctrlcodes = 1;
        o.ownCh = 0;
        o.on_drop = 1;
        o.in_no = lead;
        o.out_no = t2;
        o.timestamp = duvi_current_generation();
        jbyteArray obj = env->NewByteArray(sizeof o);
        env->SetByteArrayRegion(obj, 0, sizeof o, reinterpret_cast<const jbyte*>(&o));
        jintArray rc = env->NewIntArray(1);
        jbyteArray lengths = env->NewByteArray(256);
        jcharArray values = env->NewCharArray(256), brokens = env->NewCharArray(256);
        g_lines.clear();
        const duviLineWriter old = rscpst_set_trace(&keepLine, 1);
        jintArray pages =
            Java_com_vun_i18n_cp_ConverterJNI_GetDb2UcTab(env, nullptr, obj, lengths, values, brokens, rc);
        rscpst_set_trace(old, 1);
        jint code = -1;
        env->GetIntArrayRegion(rc, 0, 1, &code);
        EXPECT_EQ(code, 0) << c.rule;
        ASSERT_NE(pages, nullptr);
        ASSERT_EQ(env->GetArrayLength(pages), 256);
        jint at[2] = {};
        env->GetIntArrayRegion(pages, 0x3F, 2, at);
        EXPECT_EQ(static_cast<uint32_t>(at[0]), 0x3F30u) << c.rule;  // bytes 30 3F
        EXPECT_EQ(static_cast<uint32_t>(at[1]), c.element) << c.rule << " " << std::hex << c.cp;
        // The lead tables as Java receives them.
        jbyte length[2] = {};
        env->GetByteArrayRegion(lengths, 0x80, 2, length);
        EXPECT_EQ(length[0], 1);
        EXPECT_EQ(length[1], 2);
        jchar value[2] = {}, broken = 0;
        env->GetCharArrayRegion(values, 0x80, 2, value);
        EXPECT_EQ(value[0], 0x0080);  // bytes 80 00
        EXPECT_EQ(value[1], 0);       // the first page
        env->GetCharArrayRegion(brokens, 0x81, 1, &broken);
        EXPECT_EQ(broken, 0x003F);
        env->GetIntArrayRegion(pages, 0x0A, 1, at);
        EXPECT_EQ(at[0], 0xFFFF);
        if (c.line) {
            ASSERT_EQ(g_lines.size(), 1u) << c.rule;
            EXPECT_EQ(g_lines[0], c.line);
        } else {
            EXPECT_TRUE(g_lines.empty()) << c.rule;
        }
    }
}

}  // namespace
