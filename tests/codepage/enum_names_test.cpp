// Names of the code-page enumerations.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "codepage/enum_names.h"

namespace {

using U16 = std::u16string;

// Checks the functions that turn enumeration values into UTF-16 texts, mostly at the edges of
// their ranges, and the parsing of a drop letter. A value without a name still yields a text,
// which for several functions carries the number. The second test checks how long such a text
// lasts: eight threads each hold one while all of them request more.
TEST(EnumNames, NamesAndFallbacks) {
    struct Case {
        const VUN_UTF16* (*fn)(int);
        int value;
        U16 want;
    } cases[] = {
        {rscpnm__name_method, 0, u"unknownMeth"},
        {rscpnm__name_method, 49, u"A7_to_U6sw"},
        {rscpnm__name_method, 50, u"unknown(50)"},
        {rscpnm__name_method, -1, u"unknown(-1)"},
        {rscpnn__name_nlsmajor, 9, u"unknown(9)"},
        {rscpnn__name_nlsmajor, 19, u"NLS_VUN16"},
        {rscpnn__name_nlsmajor, 39, u"NLS_AsianUni"},
        {rscpnn__name_nlsmajor, 40, u"unknown(40)"},
        {rscpnlb__name_lang_by, 8, u"lang_by_lateLangFld"},
        {rscpnlb__name_lang_by, 9, u"unknown_lang_by(9)"},
        {rscpnmi__name_miss, 4, u"?illigal_rscpmiss"},
        {rscpnf__name_fill, -1, u"?illigal_rscpfill"},
        {rscpnb__name_broken, 3, u"?illigal_rscpbroken"},
        {rscpncc__name_CtrlCodeCv, 2, u"?illegal_duviCtrlCodeCv"},
        {rscpnoc__name_VUNOwnChCv, 1, u"t=try"},
        {rscpnf1__name_useF1, 0, u"?illegal_useF1"},
        {rscpnf1__name_useF1, 5, u"c=customizable"},
        {rscpnd__name_drop, 3, u"s=space"},
        {rscpntk__name_tab_kind, 4, u"?tab_kind"},
        {rscpncsf__name_charsize_factor, 5, u"2_to_1"},
        {rscpnck__name_container_kind, 9, u"binary"},
        {rscpnccec__name_cctlErrCode, 7, u"unknown_cctlErrCode(7)"},
        {rscpnt__name_table, 9, u"TCP0F"},
        {rscpnt__name_table, 31, u"UMGNTCD6"},
        {rscpnt__name_table, 32, u"unknown table"},
        {rscpnt__name_table, -1, u"unknown table"},
    };
    for (const Case& c : cases) EXPECT_EQ(U16(c.fn(c.value)), c.want) << c.value;
    // Input and output rules are named separately: 71 has a name as an input rule and none as an
    // output rule.
    EXPECT_EQ(U16(rscpnir__name_inrule(71)), u"in_rule_2022_SW");
    EXPECT_EQ(U16(rscpnor__name_outrule(71)), u"unknown_out_rule(71)");
    EXPECT_EQ(U16(rscpnor__name_outrule(17)), u"unknown_out_rule(17)");
    EXPECT_EQ(U16(rscpnor__name_outrule(68)), u"out_rule_URange");
    EXPECT_EQ(U16(rscpnir__name_inrule(9)), u"unknown_in_rule(9)");
    struct Drop {
        VUN_UTF16 letter;
        int mode;
    } drops[] = {{u'.', 0}, {u'r', 2}, {u'R', 2}, {u's', 3}, {u'S', 3}, {u'm', 1}, {u' ', 1}, {u'x', 1}};
    // Letters count in either case, and those other than '.', r and s, the blank included, give
    // mode 1.
    for (const Drop& d : drops) EXPECT_EQ(duviCParseDrop(d.letter), d.mode);
}

TEST(EnumNames, UnnamedTextsBelongToTheirThread) {
    constexpr int kThreads = 8;
    std::latch all(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &all] {
            // The pointer is kept, not a copy, so the text must survive the other threads' calls
            // and this thread's own 1000 calls of another name function.
            const VUN_UTF16* mine = rscpnm__name_method(1000 + t);
            all.arrive_and_wait();  // every thread has its text before any checks
            for (int i = 0; i < 1000; ++i) rscpnn__name_nlsmajor(100 + i);
            // Thread 3 expects unknown(1003); the single last digit limits kThreads to 10.
            std::u16string want =
                u"unknown(" + std::u16string(1, u'1') + u"00" + std::u16string(1, char16_t(u'0' + t)) + u")";
            EXPECT_EQ(std::u16string(mine), want);
        });
    for (auto& th : threads) th.join();
}

}  // namespace
