// Icons, symbols and the code-range iterators with which rule-based code
// pages are entered into the tables.
#pragma once

#include <cstdint>

#include "runtime/u16types.h"

inline constexpr uint32_t hIconBaseI = 0x110100;
inline constexpr int hIconOffsetI = 256;
inline constexpr int kDuviIconCount = 3844;

// Six bytes and their count.
struct duviIconBytes {
    unsigned char bytes[6];
    int length;
};

struct duviSymbInfo {
    VUN_UTF16 codepoint[6];  // hexadecimal, no terminator
    unsigned char bytes[6];  // DB FF DF 02, then the key character big-endian
    unsigned char unused[2];
    int length;  // 6; 0 ends the table
};

// The icon of a two-character name, or 0 when a character is not one of the 62.
uint32_t duvi__GetIcon_AA_i(unsigned char c1, unsigned char c2);
// The intro bytes and the name of an icon (per-thread record).
const duviIconBytes* duvi__GetIcon_i_bbbbbb(uint32_t codepoint);
// A 6-unit code point text for a name (per-thread buffer), built from the
// symbol base: U+110000 plus the index.
const VUN_UTF16* duvi__GetIcon(const VUN_UTF16* name2);
const VUN_UTF16* duvi__GetIconBase();
const VUN_UTF16* duvi__GetSymbBase();
const VUN_UTF16* duvi__GetSymbIntro();
const VUN_UTF16* duvi__GetPrtCntrl();
VUN_UTF16 duvi__GetIconIntro();
const duviSymbInfo* duvi__GetSymb(const VUN_UTF16* key);
const duviSymbInfo* duvi__GetSymbI(int key);
const unsigned char* duvi__GetSymbAsUtf16(const VUN_UTF16* key);

struct duviIconState {
    int run;  // the iteration goes on while below 9
    int count;
    unsigned char c1, c2;
};
struct duviIconAttrState {
    duviIconState icon;
    uint16_t kind;  // 40 to 44
    unsigned char prefix[10];
    unsigned char suffix[10];
    int prefixLen;
    int suffixLen;
};
duviIconState duvi__IterIconStart(int run);
duviIconState duvi__IterIconUtf8Start(int run);
int duvi__IterIconNext(duviIconState* s, uint32_t* codepoint, VUN_UTF16* name2);
int duvi__IterIconUtf8Next(duviIconState* s, uint32_t* codepoint, unsigned char* intro3,
                           unsigned char* name2);
// Prefix and suffix: hexadecimal texts of at most 10 bytes each; 0 (and an
// empty state) when one is longer.
int duvi__IterIconAttrStart(duviIconAttrState* s, int run, uint16_t kind, const VUN_UTF16* prefix,
                            int prefixLen, const VUN_UTF16* suffix, int suffixLen);
int duvi__IterIconAttrNext(duviIconAttrState* s, uint32_t* codepoint, unsigned char* buf, int capacity,
                           int* length);

int duvi__IterUCS2Start();
int duvi__IterUTF16_2bStart(int* next);
int duvi__IterUTF16_4bStart();
int duvi__IterUTF32bStart(int* next);
int duvi__IterUCS2Next(int* next, uint32_t* codepoint);
int duvi__IterUTF16_2bNext(int* next, uint32_t* codepoint);
int duvi__IterUTF32bNext(int* next, uint32_t* codepoint);
int duvi__IterUTF16_4bNext(int* next, uint32_t* codepoint, unsigned char* bytes4);

struct duviUtf8State {
    int next;
};
duviUtf8State duvi__IterUTF8_1Start();
duviUtf8State duvi__IterUTF8_2Start();
duviUtf8State duvi__IterUTF8_3Start();
void duvi__IterUTF8_4Start(duviUtf8State* s);
int duvi__IterUTF8_1Next(duviUtf8State* s, uint32_t* codepoint, unsigned char* bytes);
int duvi__IterUTF8_2Next(duviUtf8State* s, uint32_t* codepoint, unsigned char* bytes);
int duvi__IterUTF8_3Next(duviUtf8State* s, uint32_t* codepoint, unsigned char* bytes);
int duvi__IterUTF8_4Next(duviUtf8State* s, uint32_t* codepoint, unsigned char* bytes);

struct duviXmlRangeState {
    uint32_t next;
    uint32_t last;
    int n;  // 1 to 4
    unsigned char cur[4], min[4], max[4];
};
// 0 when n is outside 1..4.
int duvi__IterXMLRangeStart(duviXmlRangeState* s, uint32_t first, uint32_t last, int n,
                            const unsigned char* cur, const unsigned char* min, const unsigned char* max);
int duvi__IterXMLRangeNext(duviXmlRangeState* s, uint32_t* codepoint, unsigned char* bytes);
