// Profile parameters, read from the environment: the parameter "a/b/c" is the
// variable a_b_c. Nothing else defines a parameter, so the other calls answer
// "not defined". Also the system number, the argument store and the joining
// of a directory and a file name.
#pragma once

#include "runtime/u16types.h"

// The value (owned by the runtime), or NULL when unset or the name is longer
// than 99 units.
const VUN_UTF16* vungparam(const VUN_UTF16* name);
const VUN_UTF16* vungdefparam(const VUN_UTF16* name);
// Sets every given output to NULL or 0.
void vungfparam(const VUN_UTF16* name, void** o1, void** o2, void** o3, void** o4, void** o5,
                unsigned char* o6, void** o7, void** o8, void** o9, void** o10, unsigned char* o11,
                void** o12);
void vungaparam();
void vungsparam(void* ignored);
int vungnparam(void* a, void* b, void* c);
int vungnparam_usub(void* a, void* b, void* c);
void vunpardem();
unsigned char is_vunparam_initialized();
int vunparam_get_parameter_origin(const VUN_UTF16* name);

// The argument store keeps the caller's pointers; before vunargv it holds
// the count 1 and {"$0_unknown", NULL}.
void vunargv(int argc, VUN_UTF16** argv);
void vunargrem(int* argc, VUN_UTF16*** argv);

// Two units of the system number from VUNSYSTEM ("00" when unset or empty),
// without terminator.
void vunsystem(VUN_UTF16* buf);

// dir, separator ('\' for the platform "VUNonNT", else '/') and file into out:
// 0, or -1 when an argument is missing or the result does not fit (out empty).
int ComposeDsSpec(const VUN_UTF16* dir, const VUN_UTF16* file, const VUN_UTF16* platform, VUN_UTF16* out,
                  int outSize);
