// Names of the code-page library's enumerations, for traces, object dumps
// and the status report. Texts of unnamed values live in a per-thread buffer
// of each function, overwritten by its next call on the same thread.
#pragma once

#include <cstdint>

#include "runtime/u16types.h"

const VUN_UTF16* rscpnm__name_method(int value);
const VUN_UTF16* rscpnn__name_nlsmajor(int value);
const VUN_UTF16* rscpnir__name_inrule(uint16_t value);
const VUN_UTF16* rscpnor__name_outrule(uint16_t value);
const VUN_UTF16* rscpnlb__name_lang_by(int value);
const VUN_UTF16* rscpnmi__name_miss(int value);
const VUN_UTF16* rscpnf__name_fill(int value);
const VUN_UTF16* rscpnb__name_broken(int value);
const VUN_UTF16* rscpncc__name_CtrlCodeCv(int value);
const VUN_UTF16* rscpnoc__name_VUNOwnChCv(int value);
const VUN_UTF16* rscpnf1__name_useF1(int value);
const VUN_UTF16* rscpnd__name_drop(int value);
const VUN_UTF16* rscpntk__name_tab_kind(int value);
const VUN_UTF16* rscpnDBCPS__name_DBCPStatus(int value);
const VUN_UTF16* rscpncsf__name_charsize_factor(int value);
const VUN_UTF16* rscpnck__name_container_kind(int value);
const VUN_UTF16* rscpnccec__name_cctlErrCode(int value);
const VUN_UTF16* rscpnt__name_table(int value);
// "." 0 stop, "R"/"r" 2 remove, "S"/"s" 3 space, anything else 1 like miss.
int duviCParseDrop(VUN_UTF16 letter);
