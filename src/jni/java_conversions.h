// Moving text and arrays between Java and native buffers for the natives.
//
// None of these raises a Java exception: each reports through its result
// and the process trace, and clears what a failing JNI call left pending.
// The caller's file and line appear only in the trace lines. A negative
// length or count is refused with 1.
#pragma once

#include <jni.h>

#include "runtime/u16types.h"

// A Java string into target, at most capacity - 1 units and a terminator.
// 0; 1 for a null env or string, or when the JVM cannot give its UTF-8 form
// (target untouched); 32 when it was cut (target holds the terminated prefix);
// 512 when the text ends inside a sequence. An embedded U+0000 arrives as
// U+FFFD, a supplementary character as its surrogate pair.
int jStrToUcs_ex(JNIEnv* env, jstring jstr, VUN_UTF16* target, int capacity, const VUN_UTF16* file, int line);

// A new local reference to a Java string holding text (empty for a null
// text), or null: null env, text that is not well-formed UTF-16, UTF-8 form
// longer than 2,047 bytes, or no memory in the JVM.
jstring ucsToJStr_ex(JNIEnv* env, const VUN_UTF16* text, const VUN_UTF16* file, int line);

// The first min(array length, length) elements of the Java array into target.
// 0, or 1 for a null array or target or a negative length. A length below
// the array's writes a warning line.
int jBarrToArr_ex(JNIEnv* env, jbyteArray j_barr, void* target, int length, const VUN_UTF16* file, int line);
int jIarrToArr_ex(JNIEnv* env, jintArray j_iarr, int* target, int count, const VUN_UTF16* file, int line);

// The first min(array length, length) elements of src into the start of the
// Java array. 0, or 1 for a null source or array or a negative length. A
// length beyond the array's writes a warning line.
int arrToJBarr_ex(const void* src, int length, JNIEnv* env, jbyteArray j_barr, const VUN_UTF16* file,
                  int line);
int arrToJIarr_ex(const int* src, int count, JNIEnv* env, jintArray j_iarr, const VUN_UTF16* file, int line);

// A line of Java-side UTF-8 text into the process trace, unformatted: level 0
// an error line, 1 to 3 an ordinary line at that level (others count as 3).
// Text that does not convert completely is dropped.
void huxTrace(int level, const char* text);
