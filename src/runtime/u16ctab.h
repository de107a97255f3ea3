// Character classes and simple case mappings of single UTF-16 units from
// built-in Unicode 3.1 tables: no run-time library, no locale, all data const.
//
// Every function takes any int; values outside U+0000..U+FFFF belong to no
// class and map to themselves. isspaceU16 lives in u16ctype.h.
#pragma once

int isxdigitU16(int u);
int isalnumU16(int u);
int isalphaU16(int u);
int islowerU16(int u);
int isupperU16(int u);
int isprintU16(int u);
int isgraphU16(int u);
int ispunctU16(int u);
int iscntrlU16(int u);
int tolowerU16(int u);
int toupperU16(int u);
