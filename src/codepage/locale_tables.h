// The locale file reader and the answers of the tables a host without a
// database does not have: TCP09, TCP0C ("TCP0C.DAT"), the Unicode-migration
// control tables and the database dictionary.
#pragma once

#include "codepage/cp_error.h"
#include "runtime/u16types.h"

// ---- the locale file: one search at a time per thread

// Fills the operating-system criterion for ".": two 20-unit scratch
// buffers, then the 17-unit criterion.
using duviOsNameFn = void (*)(VUN_UTF16* scratch1, VUN_UTF16* scratch2, VUN_UTF16* os17);
// The sysname of uname(2) ("Linux").
void duvi_uname_os(VUN_UTF16* scratch1, VUN_UTF16* scratch2, VUN_UTF16* os17);

// Opens a search of the calling thread: 0 ready; 1 the file cannot be opened
// (only a regular file, read up to 1 MiB, never following a link or
// blocking) or there is no memory for the search; 2 empty or not a TCP0C
// file; 3 a criterion too long (os 16, languages 30, country 3, modifier 16
// units), or "." without osName. A null criterion does not filter.
int rscpf21_InitTCP0C(const VUN_UTF16* file, const VUN_UTF16* os, const VUN_UTF16* langs,
                      const VUN_UTF16* country, const VUN_UTF16* modifier, duviOsNameFn osName);
// 0 with the next matching row's fields (valid until the next call of this
// thread; null outputs are not written); at the end the number of rows this
// search returned, or -1 for none; -1 without an open search.
int rscpf2r_ReadTCP0C(const VUN_UTF16** lang, const VUN_UTF16** country, const VUN_UTF16** modifier,
                      const VUN_UTF16** codepage, const VUN_UTF16** locale);
void rscpf29_FinishTCP0C();
// strcmpU16 where blanks (at most 26) past the shorter text do not count.
int strcmpTs(const VUN_UTF16* a, const VUN_UTF16* b);

// ---- locale tables

struct duvi_tcp0c_record {
    VUN_UTF16 os[16];
    VUN_UTF16 lang[1];
    VUN_UTF16 country[3];
    VUN_UTF16 modifier[8];
    VUN_UTF16 locale[255];
    VUN_UTF16 codepage[4];
};
int rscps09__select_from_TCP09(void* record, int errmask);
// The first row of "TCP0C.DAT" in the current directory matching the
// record's keys ("." as operating system: this system's); 128 ("CQA") when
// the file cannot be read or holds no such row.
int rscps0c__select_from_TCP0C(duvi_tcp0c_record* record, int errmask);
int duviGetASLoginLangList(VUN_UTF16* list, int size);

// ---- Unicode-migration control: no table, fixed answers
int use_UMGLANGCP();
int use_UMGLNOCP();
int duviLoadUmgCctlCacheW(duviLineWriter writer);
int duviGetUmgCctlNoofCP();
int duviGetUmgCctlLine(void*, void*, void*, void*, void*, void*, void*, int* end);
int duviUmgCctlCPToMCObj();
int duviUmgCctlCPToCPList();
void duviUmgCctlStatistic(duviLineWriter writer);
int duviGetCPForImportFrom(VUN_UTF16* codepage4, int* flag);
int rscpumgGetFallBackCP(VUN_UTF16* codepage4);
int rscpumgGetExportToSw(int* sw);
int rscpumgGetTransportSw(int* sw);
int duviIsCPLikeSystemCP(const VUN_UTF16* codepage4, int* differs, int* like);

// ---- database stubs
bool rscpdbconnect();
void rscpdbdisconnect();
void rscpdbcommit();
void rscpdbrollback();
void fprintf_db_name();
int rscpitdd__info_tabin_DD(int, int, VUN_UTF16* text, int length);
int rscpctdd__check_tabin_DD(const void*, const void*, const void*);
int rscpddio__direct_db_io();
int rscprdio__read_db_io();
int rscpgns_get_ntab_of_structure(const void*);
