// The set-up of language, code page and locale a host would run; it changes
// process-wide context, so it has a program of its own.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <utility>
#include <vector>

#include "codepage/cache.h"
#include "codepage/cp_hooks.h"
#include "codepage/cptest_cache.h"
#include "codepage/process_codepage.h"

namespace {

using cptest::Params;
using cptest::U16;

TEST(ProcessSetup, LanguagesCodePageAndTheAssessCadence) {
    {
        Params p(std::map<U16, U16>{{u"zcsa/system_language", u"E"}});
        EXPECT_EQ(vuni1lcl_init1_lang_cp_loc(), 0);
    }
    VUN_UTF16 l = 0;
    EXPECT_EQ(duviGetASLang(&l), 0);
    EXPECT_EQ(l, u'E');
    EXPECT_EQ(duviGet2ndLang(&l), 0);
    EXPECT_EQ(l, u'D');
    EXPECT_EQ(vuni2lcl_init2_lang_cp_loc(), 0);
    EXPECT_EQ(vuntlcl_test_lang_cp_loc(), 0);
    VUN_UTF16 cp[4];
    EXPECT_EQ(duviGetUserUsingCodePage(cp), 0);
    EXPECT_EQ(U16(cp, 4), u"4103");
    VUN_UTF16 cp5[5], front[5], locale[256];
    EXPECT_EQ(vunclcl_cur_lang_cp_loc(&l, cp5, locale, front), 0);
    EXPECT_EQ(U16(cp5), u"4103");
    EXPECT_EQ(U16(locale), u"C");
    EXPECT_EQ(U16(front), u"");

    // Only "4103" is allowed.
    testing::internal::CaptureStderr();
    const VUN_UTF16 d = u'D';
    EXPECT_EQ(vunslcl_set_lang_cp_loc(&d, u"1100", u"0000", nullptr), 4);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("return code set to 4"), std::string::npos);
    EXPECT_EQ(vunslcl_set_lang_cp_loc(&d, u"", u"0000", nullptr), 2);
    EXPECT_EQ(vuntlcl_test_lang_cp_loc(), 0);

    // A text environment that cannot be set (no MBCP), 60 times: reported on
    // failures 1 to 7, then after 20 silent ones (28 and 49).
    cptest::CaptureSyslog log;
    cptest::CaptureWriters w;
    duviTextEnv env{};
    env.lang = u'X';
    for (int i = 0; i < 60; ++i) EXPECT_EQ(vun1alcl_assess_lang_cp_loc(&env), 2);
    int cpm = 0;
    for (auto& e : cptest::CaptureSyslog::entries()) cpm += e.id == u"CPM";
    EXPECT_EQ(cpm, 9);
}

std::vector<std::pair<int, U16>> g_setlocale;
const VUN_UTF16* g_setlocaleAnswer = u"ok";
const VUN_UTF16* recordSetlocale(int category, const VUN_UTF16* locale) {
    g_setlocale.emplace_back(category, locale ? U16(locale) : U16(u"-"));
    return g_setlocaleAnswer;
}

// With the locale switch on, the locale is set for collation and character
// type, and numbers go back to "C", by this platform's category numbers.
TEST(ProcessSetup, LocaleCategories) {
    ASSERT_EQ(rscpso_set_option(27, 1, -1), 0);
    duviSetHook_rstr_setlocale(&recordSetlocale);
    const VUN_UTF16 e = u'E';
    EXPECT_EQ(vunslcl_set_lang_cp_loc(&e, u"4103", u"0000", u"de_DE.UTF-8"), 0);
    const std::vector<std::pair<int, U16>> want = {
        {LC_COLLATE, u"de_DE.UTF-8"}, {LC_CTYPE, u"de_DE.UTF-8"}, {LC_NUMERIC, u"C"}};
    EXPECT_EQ(g_setlocale, want);
    VUN_UTF16 locale[256];
    EXPECT_EQ(vunclcl_cur_lang_cp_loc(nullptr, nullptr, locale, nullptr), 0);
    EXPECT_EQ(U16(locale), u"de_DE.UTF-8");
    // A collation the host refuses stops the set-up.
    g_setlocale.clear();
    g_setlocaleAnswer = nullptr;
    EXPECT_EQ(vunslcl_set_lang_cp_loc(&e, u"4103", u"0000", u"xx_YY"), 1);
    EXPECT_EQ(g_setlocale, (std::vector<std::pair<int, U16>>{{LC_COLLATE, u"xx_YY"}}));
    g_setlocaleAnswer = u"ok";
    duviSetHook_rstr_setlocale(nullptr);
    ASSERT_EQ(rscpso_set_option(27, 0, -1), 0);
}

// The 7-bit form of the process code page marks a unit it cannot show.
TEST(ProcessSetup, SevenBitProcessCodePage) {
    EXPECT_EQ(SetProcessCodePageFromProfile(u"41\u00e43"), 0);
    unsigned char bytes[4];
    GetProcessCodePageR(bytes);
    EXPECT_EQ(std::string(bytes, bytes + 4), "41#3");
    EXPECT_EQ(SetProcessCodePageFromProfile(u"4103"), 0);
    GetProcessCodePageR(bytes);
    EXPECT_EQ(std::string(bytes, bytes + 4), "4103");
}

U16 g_cbLocale;
long g_cbA = 0, g_cbB = 0;
void profileCallback(const VUN_UTF16* locale, long a, long b) {
    g_cbLocale = locale;
    g_cbA = a;
    g_cbB = b;
}

// The profile callback hears the user's locale, now and at every set-up.
TEST(ProcessSetup, ProfileCallback) {
    ASSERT_EQ(vuni1lcl_init1_lang_cp_loc(), 0);  // the system locale "C"
    vuncpan_zeph_sysinfo_now(&profileCallback, 3, 4);
    EXPECT_EQ(g_cbA, 3);
    EXPECT_EQ(g_cbB, 4);
    VUN_UTF16 locale[256];
    vunclcl_cur_lang_cp_loc(nullptr, nullptr, locale, nullptr);
    EXPECT_EQ(g_cbLocale, U16(locale));
    g_cbLocale = u"-";
    vuncpan_zeph_sysinfo_now(nullptr, 5, 6);  // the registered one stays
    EXPECT_EQ(g_cbA, 5);
    EXPECT_EQ(g_cbLocale, U16(locale));
    g_cbLocale = u"-";
    EXPECT_EQ(vuni2lcl_init2_lang_cp_loc(), 0);
    EXPECT_EQ(g_cbLocale, u"C");
    EXPECT_EQ(g_cbA, 0);
}

}  // namespace
