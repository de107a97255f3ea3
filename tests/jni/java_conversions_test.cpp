// The Java string and array helpers against a real JVM started in this
// process with -Xcheck:jni. A JNI warning fails the test.
#include "jni/java_conversions.h"

#include <gtest/gtest.h>
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "jni/embedded_jvm.h"
#include "process/process.h"
#include "support/trace_file.h"

using namespace std::literals;

namespace {

using vuntest::TraceFile;

// Passed to each helper together with a number. Both come back at the end of a trace line, as in
// "caller.cpp 11", so a test that gives a call its own number can tell which call wrote a line.
constexpr const VUN_UTF16* kCaller = u"caller.cpp";

// The helpers below use plain JNI calls, not the conversions under test, to build inputs and read
// results back. A fault in one direction of a conversion can therefore not be hidden by the same
// fault in the other.
class JavaConversions : public vuntest::JvmTest {
protected:
    // The length goes along with the units, so a zero inside the string is kept as a character and
    // does not end it.
    jstring Str(const std::u16string& units) {
        return env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()));
    }
    // GetStringRegion copies into the buffer sized from the string's own length, so there is
    // nothing to release and an embedded zero would show in the result.
    std::u16string Units(jstring s) {
        std::u16string out(static_cast<size_t>(env->GetStringLength(s)), u'\0');
        env->GetStringRegion(s, 0, static_cast<jsize>(out.size()), reinterpret_cast<jchar*>(out.data()));
        return out;
    }
    jbyteArray Bytes(std::vector<jbyte> v) {
        jbyteArray a = env->NewByteArray(static_cast<jsize>(v.size()));
        env->SetByteArrayRegion(a, 0, static_cast<jsize>(v.size()), v.data());
        return a;
    }
    // The reverse of the overload above. It returns a copy, so a later change to the Java array
    // needs another call to be seen.
    std::vector<jbyte> Bytes(jbyteArray a) {
        std::vector<jbyte> v(static_cast<size_t>(env->GetArrayLength(a)));
        env->GetByteArrayRegion(a, 0, static_cast<jsize>(v.size()), v.data());
        return v;
    }
};

// The capacity counts the terminator: 8 holds seven characters. Too long a string gives 32 and
// still leaves a terminated prefix, which must not end in half a pair. Traced for U+10000 and y at
// capacity 3: the string has three units, two fit, the pair stays whole and y is dropped. At
// capacity 2 just the high surrogate would fit, so it is taken back and the target is empty.
TEST_F(JavaConversions, StringIntoFixedBuffer) {
    struct Case {
        std::u16string java;
        // Stays below the 16 units the target really has, so a case tests the limit passed in and
        // not the end of the array.
        int capacity;
        int rc;
        std::u16string native;
    } cases[] = {
        {u"abcdefg", 8, 0, u"abcdefg"},        // capacity - 1 characters fit
        {u"abcdefgh", 8, 32, u"abcdefg"},      // capacity characters: cut, terminated
        {u"", 1, 0, u""},                      //
        {u"a\0b"s, 8, 0, u"a\uFFFDb"},         // Java's C0 80 is an overlong form
        {u"\U0001F600", 3, 0, u"\U0001F600"},  // Java's surrogate forms arrive as the pair
        {u"\U0001F600", 2, 32, u""},           // room for one unit: neither written
        {u"x\u00e9\u20ac\uFFFF", 8, 0, u"x\u00e9\u20ac\uFFFF"},
        // Only a high surrogate is taken back at a cut: the first and last
        // high ones, a whole pair, and the units just outside the range.
        {u"\U00010000", 2, 32, u""},
        {u"\U0010FFFF", 2, 32, u""},
        {u"\U00010000y", 3, 32, u"\U00010000"},
        {u"x\uD7FFy", 3, 32, u"x\uD7FF"},
        {u"x\uFFFFy", 3, 32, u"x\uFFFF"},
    };
    for (const Case& c : cases) {
        // Names the case by its length in UTF-16 units, in which a character beyond U+FFFF counts
        // two.
        SCOPED_TRACE(static_cast<int>(c.java.size()));
        VUN_UTF16 target[16];
        // No unit is zero before the call, so the terminator that ends the string compared below
        // must come from the call itself.
        std::fill(std::begin(target), std::end(target), u'#');
        EXPECT_EQ(jStrToUcs_ex(env, Str(c.java), target, c.capacity, kCaller, 7), c.rc);
        EXPECT_EQ(std::u16string(target), c.native);
    }
}

// Two kinds of failure are told apart here. A missing string or environment gives 1 and leaves the
// target as it was; a string too long for it gives 32 and overwrites the target with what fits.
TEST_F(JavaConversions, StringRefusalsLeaveTargetAndTrace) {
    TraceFile trace(1);
    VUN_UTF16 target[4] = {u'k', u'e', u'p', 0};
    EXPECT_EQ(jStrToUcs_ex(env, nullptr, target, 4, kCaller, 11), 1);
    EXPECT_EQ(jStrToUcs_ex(nullptr, Str(u"a"), target, 4, kCaller, 12), 1);
    EXPECT_EQ(jStrToUcs_ex(nullptr, nullptr, target, 4, kCaller, 15), 1);  // the environment first
    // Has to be looked at before the next call, which cuts "abcdef" to "abc" and so replaces the
    // old text although it fails.
    EXPECT_EQ(std::u16string(target), u"kep");
    EXPECT_EQ(jStrToUcs_ex(env, Str(u"abcdef"), target, 4, kCaller, 13), 32);
    // Nothing fits a capacity of 1: the unit before the target is not looked at.
    VUN_UTF16 before[2] = {0xD800, u'z'};
    // 0xD800 is a high surrogate, the kind of unit a cut takes back. With room for the terminator
    // alone, a step back without a check for the start of the target would overwrite before[0].
    // The terminator must land in before[1], in place of z.
    EXPECT_EQ(jStrToUcs_ex(env, Str(u"a"), before + 1, 1, kCaller, 14), 32);
    EXPECT_EQ(before[0], 0xD800);
    EXPECT_EQ(before[1], 0);
    std::string text = trace.Text();
    EXPECT_NE(text.find("*** ERROR => DORU> jstr == NULL: caller.cpp 11"), std::string::npos) << text;
    EXPECT_NE(text.find("*** ERROR => DORU> env == NULL: caller.cpp 12"), std::string::npos) << text;
    EXPECT_NE(text.find("*** ERROR => DORU> env == NULL: caller.cpp 15"), std::string::npos) << text;
    EXPECT_NE(text.find("*** ERROR => DORU> Utf8sToUcs failed (32): caller.cpp 13"), std::string::npos)
        << text;
}

TEST_F(JavaConversions, JavaStringFromText) {
    TraceFile trace(3);
    jstring s = ucsToJStr_ex(env, u"Gr\u00fc\u00dfe \u20ac", kCaller, 1);
    // ASSERT and not EXPECT: Units would hand a null string to JNI, which is not allowed to get
    // one, and the whole test process could go down with it.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Units(s), u"Gr\u00fc\u00dfe \u20ac");

    jstring supplementary = ucsToJStr_ex(env, u"a\U0001F600", kCaller, 1);
    ASSERT_NE(supplementary, nullptr);
    EXPECT_EQ(Units(supplementary), u"a\U0001F600");

    // A null text is no failure: it gives an empty Java string and a warning, where a null
    // environment gives a null result.
    jstring empty = ucsToJStr_ex(env, nullptr, kCaller, 21);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(env->GetStringLength(empty), 0);
    EXPECT_NE(trace.Text().find("DORU> warning: source is NULL: caller.cpp 21\n"), std::string::npos);
    EXPECT_EQ(trace.Text().find("NewStringUTF failed"), std::string::npos);
    // Without an environment nothing more is looked at: no warning.
    EXPECT_EQ(ucsToJStr_ex(nullptr, nullptr, kCaller, 22), nullptr);
    EXPECT_NE(trace.Text().find("DORU> env == NULL: caller.cpp 22"), std::string::npos);
    EXPECT_EQ(trace.Text().find("source is NULL: caller.cpp 22"), std::string::npos);

    // The UTF-8 form may take 2,047 bytes, not 2,048.
    EXPECT_NE(ucsToJStr_ex(env, std::u16string(2047, u'a').c_str(), kCaller, 1), nullptr);
    std::u16string fit = std::u16string(682, u'\u20ac') + u"a";  // 2,046 + 1 bytes
    jstring s2 = ucsToJStr_ex(env, fit.c_str(), kCaller, 1);
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(Units(s2), fit);
    EXPECT_EQ(ucsToJStr_ex(env, std::u16string(2048, u'a').c_str(), kCaller, 1), nullptr);
    // 682 times three bytes and two more make 2,048 bytes. The text has just 684 units, so a limit
    // counted in units would let it through.
    EXPECT_EQ(ucsToJStr_ex(env, (std::u16string(682, u'\u20ac') + u"ab").c_str(), kCaller, 1), nullptr);
    // A pair at the end counts as its four bytes, not as two units.
    std::u16string pairFits = std::u16string(2043, u'a') + u"\U0001F600";
    jstring s3 = ucsToJStr_ex(env, pairFits.c_str(), kCaller, 1);
    ASSERT_NE(s3, nullptr);
    EXPECT_EQ(Units(s3), pairFits);
    // One more byte in front makes 2,048, so the text is refused even though it has no more than
    // 2,046 units.
    EXPECT_EQ(ucsToJStr_ex(env, (u"b" + pairFits).c_str(), kCaller, 1), nullptr);

    // The three ways a surrogate can stand alone: a low one without a high one before it, a high
    // one followed by an ordinary unit, and a high one at the end of the text.
    for (const char16_t* bad : {u"a\xDC00", u"\xD800x", u"ab\xD800"}) {
        EXPECT_EQ(ucsToJStr_ex(env, bad, kCaller, 1), nullptr);
    }
    EXPECT_NE(trace.Text().find("Could not convert String: "), std::string::npos);
    EXPECT_EQ(ucsToJStr_ex(nullptr, u"a", kCaller, 1), nullptr);
}

// Each refusal is an error line with the converter's code; the warning for a
// null text needs level 3.
TEST_F(JavaConversions, JavaStringRefusalsAreErrorLines) {
    TraceFile trace(2);
    EXPECT_NE(ucsToJStr_ex(env, nullptr, kCaller, 61), nullptr);
    // The number in brackets is the converter's code: 2048 for a surrogate that is wrong where it
    // stands, 512 for a text that ends after a high surrogate, 32 for a form that is too long. The
    // run of q before it shows that the line carries the text up to its last unit.
    struct Case {
        std::u16string text;
        const char* line;
    } cases[] = {
        {u"a\xDC00", "to Utf8 (2048) ["},
        {u"\xD800x", "to Utf8 (2048) ["},
        {u"ab\xD800", "to Utf8 (512) ["},
        {std::u16string(2048, u'q'), "qqq to Utf8 (32) ["},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ucsToJStr_ex(env, c.text.c_str(), kCaller, 62), nullptr) << c.line;
        EXPECT_NE(trace.Text().find(c.line), std::string::npos) << c.line;
    }
    EXPECT_EQ(ucsToJStr_ex(nullptr, u"a", kCaller, 63), nullptr);
    std::string text = trace.Text();
    EXPECT_EQ(text.find("source is NULL"), std::string::npos) << text;
    EXPECT_NE(text.find("*** ERROR => Could not convert String: ab"), std::string::npos) << text;
    EXPECT_NE(text.find("*** ERROR => DORU> env == NULL: caller.cpp 63"), std::string::npos) << text;
}

// In both directions the shorter length is copied and the result is 0. The warning depends on
// which side is longer: it comes when the source has more than is copied, as with 10 into 4 or 2
// out of 8, and is left out when the destination has room to spare.
TEST_F(JavaConversions, ByteArrayCopiesTakeTheShorterLength) {
    TraceFile trace(1);
    // Native to Java: length 10 into an array of 4.
    const jbyte src[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    jbyteArray four = Bytes({0, 0, 0, 0});
    EXPECT_EQ(arrToJBarr_ex(src, 10, env, four, kCaller, 31), 0);
    EXPECT_EQ(Bytes(four), (std::vector<jbyte>{1, 2, 3, 4}));
    EXPECT_NE(trace.Text().find("DORU> Warning GetArrayLength 4 does not match with leng 10 caller.cpp 31\n"),
              std::string::npos);
    // Shorter source: only its bytes, no warning.
    jbyteArray eight = Bytes({-1, -1, -1, -1, -1, -1, -1, -1});
    EXPECT_EQ(arrToJBarr_ex(src, 3, env, eight, kCaller, 32), 0);
    EXPECT_EQ(Bytes(eight), (std::vector<jbyte>{1, 2, 3, -1, -1, -1, -1, -1}));
    EXPECT_EQ(trace.Text().find("leng 3 caller.cpp 32"), std::string::npos);

    // Java to native: 2 of 8 warns, 8 of 2 copies 2 silently.
    jbyte target[8];
    // A marker that occurs in none of the arrays. The third element is compared along with the two
    // copied ones, so a write past the given length shows.
    std::fill(std::begin(target), std::end(target), jbyte{0x55});
    EXPECT_EQ(jBarrToArr_ex(env, eight, target, 2, kCaller, 33), 0);
    EXPECT_EQ(std::vector<jbyte>(target, target + 3), (std::vector<jbyte>{1, 2, 0x55}));
    EXPECT_NE(trace.Text().find("GetArrayLength 8 does not match with leng 2 caller.cpp 33\n"),
              std::string::npos);
    jbyteArray two = Bytes({7, 8});
    // The length passed is the room in the target, not a demand: two bytes arrive, replacing 1 and
    // 2 from the copy before, and the marker after them stays.
    EXPECT_EQ(jBarrToArr_ex(env, two, target, 8, kCaller, 34), 0);
    EXPECT_EQ(std::vector<jbyte>(target, target + 3), (std::vector<jbyte>{7, 8, 0x55}));
    EXPECT_EQ(trace.Text().find("caller.cpp 34"), std::string::npos);

    // Equal lengths copy all without a warning; a length of 0 copies nothing.
    EXPECT_EQ(jBarrToArr_ex(env, two, target, 2, kCaller, 35), 0);
    EXPECT_EQ(arrToJBarr_ex(src, 2, env, two, kCaller, 36), 0);
    EXPECT_EQ(Bytes(two), (std::vector<jbyte>{1, 2}));
    // Zero counts as a length like any other: two bytes are left behind, so this direction warns,
    // while the zero-length copy into the Java array below has nothing left over and stays silent.
    EXPECT_EQ(jBarrToArr_ex(env, two, target, 0, kCaller, 37), 0);
    EXPECT_EQ(arrToJBarr_ex(src + 5, 0, env, two, kCaller, 38), 0);
    EXPECT_EQ(Bytes(two), (std::vector<jbyte>{1, 2}));
    EXPECT_EQ(std::vector<jbyte>(target, target + 3), (std::vector<jbyte>{7, 8, 0x55}));
    std::string text = trace.Text();
    EXPECT_EQ(text.find("caller.cpp 35"), std::string::npos) << text;
    EXPECT_EQ(text.find("caller.cpp 36"), std::string::npos) << text;
    EXPECT_NE(text.find("GetArrayLength 2 does not match with leng 0 caller.cpp 37\n"), std::string::npos);
    EXPECT_EQ(text.find("caller.cpp 38"), std::string::npos) << text;
    // The warning is an ordinary line, not an error line.
    EXPECT_EQ(text.find("*** ERROR => DORU> Warning"), std::string::npos) << text;
}

// A negative length is refused both ways and touches neither side: read as
// unsigned it would be larger than any array.
TEST_F(JavaConversions, NegativeLengthsAreRefused) {
    TraceFile trace(1);
    jbyteArray eight = Bytes({1, 2, 3, 4, 5, 6, 7, 8});
    // A new Java int array is all zeros, so zeros read back at the end mean that none of the
    // refused calls wrote 7 into it.
    jintArray ints = env->NewIntArray(2);
    jbyte target[2] = {0x55, 0x55};
    int itarget[1] = {42};
    const jbyte src[2] = {9, 9};
    const int isrc[1] = {7};
    // INT32_MIN is in the list because it has no positive counterpart: a check that negates the
    // length first would not catch it.
    for (int length : {-1, -8, INT32_MIN}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(jBarrToArr_ex(env, eight, target, length, kCaller, 35), 1);
        EXPECT_EQ(jIarrToArr_ex(env, ints, itarget, length, kCaller, 36), 1);
        EXPECT_EQ(arrToJBarr_ex(src, length, env, eight, kCaller, 37), 1);
        EXPECT_EQ(arrToJIarr_ex(isrc, length, env, ints, kCaller, 38), 1);
    }
    EXPECT_EQ(target[0], 0x55);
    EXPECT_EQ(target[1], 0x55);
    EXPECT_EQ(itarget[0], 42);
    EXPECT_EQ(Bytes(eight), (std::vector<jbyte>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Starts at -1 so that the zeros expected below must have come from the Java array.
    jint back[2] = {-1, -1};
    env->GetIntArrayRegion(ints, 0, 2, back);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(back[1], 0);
    EXPECT_NE(trace.Text().find("DORU> negative length -1: caller.cpp 35"), std::string::npos)
        << trace.Text();
}

TEST_F(JavaConversions, IntArrayCopies) {
    TraceFile trace(1);
    jintArray three = env->NewIntArray(3);
    const int src[5] = {-1, 2, 0x7fffffff, 4, 5};
    EXPECT_EQ(arrToJIarr_ex(src, 5, env, three, kCaller, 41), 0);
    int back[5] = {};
    // The array holds three of the five source values. Reading with room for five copies these
    // three without a warning and leaves the last two elements of back at their initial 0.
    EXPECT_EQ(jIarrToArr_ex(env, three, back, 5, kCaller, 42), 0);
    EXPECT_EQ(std::vector<int>(back, back + 5), (std::vector<int>{-1, 2, 0x7fffffff, 0, 0}));
    EXPECT_EQ(jIarrToArr_ex(env, three, back, 1, kCaller, 43), 0);
    std::string text = trace.Text();
    EXPECT_NE(text.find("GetArrayLength 3 does not match with leng 5 caller.cpp 41\n"), std::string::npos);
    EXPECT_EQ(text.find("caller.cpp 42"), std::string::npos);
    EXPECT_NE(text.find("GetArrayLength 3 does not match with leng 1 caller.cpp 43\n"), std::string::npos);
}

TEST_F(JavaConversions, NullArraysAndBuffersAreRefused) {
    TraceFile trace(1);
    jbyte buf[4] = {9, 9, 9, 9};
    jbyteArray a = Bytes({1, 2, 3, 4});
    int ints[2] = {};
    jintArray ia = env->NewIntArray(2);
    // The calls run while this array is being filled, in the order written, so the trace read once
    // afterwards holds the lines of all of them. The results are checked later, next to the line
    // each call should have left.
    struct Case {
        int rc;
        const char* line;
    } cases[] = {
        {jBarrToArr_ex(env, nullptr, buf, 4, kCaller, 51), "DORU> j_barr == NULL: caller.cpp 51"},
        {jBarrToArr_ex(env, a, nullptr, 4, kCaller, 52), "DORU> target == NULL: caller.cpp 52"},
        {arrToJBarr_ex(nullptr, 4, env, a, kCaller, 53), "DORU> src == NULL: caller.cpp 53"},
        {arrToJBarr_ex(buf, 4, env, nullptr, kCaller, 54), "DORU> j_barr == NULL: caller.cpp 54"},
        {jIarrToArr_ex(env, nullptr, ints, 2, kCaller, 55), "DORU> j_iarr == NULL: caller.cpp 55"},
        {jIarrToArr_ex(env, ia, nullptr, 2, kCaller, 56), "DORU> target == NULL: caller.cpp 56"},
        {arrToJIarr_ex(nullptr, 2, env, ia, kCaller, 57), "DORU> src == NULL: caller.cpp 57"},
        {arrToJIarr_ex(ints, 2, env, nullptr, kCaller, 58), "DORU> j_iarr == NULL: caller.cpp 58"},
        // Both missing: the first check of each order speaks.
        {jBarrToArr_ex(env, nullptr, nullptr, 4, kCaller, 59), "DORU> j_barr == NULL: caller.cpp 59"},
        {arrToJBarr_ex(nullptr, 4, env, nullptr, kCaller, 60), "DORU> src == NULL: caller.cpp 60"},
        {jIarrToArr_ex(env, nullptr, nullptr, 2, kCaller, 61), "DORU> j_iarr == NULL: caller.cpp 61"},
        {arrToJIarr_ex(nullptr, 2, env, nullptr, kCaller, 62), "DORU> src == NULL: caller.cpp 62"},
    };
    std::string text = trace.Text();
    for (const Case& c : cases) {
        EXPECT_EQ(c.rc, 1) << c.line;
        EXPECT_NE(text.find(c.line), std::string::npos) << c.line;
    }
    EXPECT_EQ(Bytes(a), (std::vector<jbyte>{1, 2, 3, 4}));
    EXPECT_EQ(buf[0], 9);
}

// Levels 0 and 1 are written from trace level 1 on, level 2 from 2, and 3 from 3. Values outside
// that range, such as 7 and -1, count as 3 and do not fall back to an error line.
TEST_F(JavaConversions, HuxTraceWritesByLevel) {
    struct Case {
        int level;
        int traceLevel;
        bool written;
    } cases[] = {
        {0, 1, true}, {0, 0, false}, {1, 1, true}, {2, 1, false},  {2, 2, true},  {3, 2, false},
        {3, 3, true}, {7, 2, false}, {7, 3, true}, {-1, 2, false}, {-1, 3, true}, {1, 0, false},
    };
    for (const Case& c : cases) {
        // Both levels in one number: level 7 at trace level 3 shows as 73.
        SCOPED_TRACE(c.level * 10 + c.traceLevel);
        TraceFile trace(c.traceLevel);
        // The percent signs must come out as they are. Were the text used as a format, %s would
        // ask for an argument that nobody passed.
        huxTrace(c.level, "java says 100% \xc3\xa9%s");
        std::string text = trace.Text();
        EXPECT_EQ(text.find("java says 100% \xc3\xa9%s\n") != std::string::npos, c.written) << text;
        // Only level 0 is an error line.
        EXPECT_EQ(text.find("*** ERROR => java says") != std::string::npos, c.written && c.level == 0)
            << text;
    }
    TraceFile trace(3);
    huxTrace(3, "cut \xe2\x82");  // ends inside a sequence: dropped
    huxTrace(0, nullptr);         // no text, no line
    EXPECT_EQ(trace.Text().find("cut"), std::string::npos);
    EXPECT_EQ(trace.Text().find("*** ERROR"), std::string::npos);
    // 6,142 units and the terminator fill the line's room; one more is dropped.
    huxTrace(3, (std::string(6141, 'f') + "F").c_str());
    // The capital marks the last unit. F followed by the newline proves that the longest text came
    // through uncut, and a missing gG that the longer one was not written whole.
    huxTrace(3, (std::string(6142, 'g') + "G").c_str());
    std::string text = trace.Text();
    EXPECT_NE(text.find(std::string(6141, 'f') + "F\n"), std::string::npos);
    EXPECT_EQ(text.find("gG"), std::string::npos);
}

// A JNI table of which only the string calls answer, as scripted: it shows
// what a healthy JVM cannot, that each UTF-8 form taken is released, also
// after a failed conversion, and that a refusal by the JVM is cleared and
// traced.
namespace scripted {
// Kept in globals because the entries of a JNI table are plain functions that cannot carry state
// of their own. The test must set them anew before each case.
const char* utf = nullptr;  // what GetStringUTFChars answers
int released = 0;
int cleared = 0;
const char* JNICALL GetUtf(JNIEnv*, jstring, jboolean*) { return utf; }
// Compares the pointer, not the text. A release of the form handed out adds 1 and one of any other
// pointer adds 100, so a count of 1 means one release, of the right form.
void JNICALL ReleaseUtf(JNIEnv*, jstring, const char* form) { released += form == utf ? 1 : 100; }
void JNICALL Clear(JNIEnv*) { ++cleared; }
// Answers as a JVM does that cannot create the string. ucsToJStr_ex must then clear the pending
// exception and return null itself.
jstring JNICALL NoString(JNIEnv*, const jchar*, jsize) { return nullptr; }
}  // namespace scripted

TEST(JavaConversionsScriptedJni, FormsAreReleasedAndRefusalsCleared) {
    // All other entries stay null, so a helper that used a further JNI function would call through
    // a null pointer. If a conversion comes to need another call, it has to be added here.
    JNINativeInterface_ table{};
    table.GetStringUTFChars = scripted::GetUtf;
    table.ReleaseStringUTFChars = scripted::ReleaseUtf;
    table.ExceptionClear = scripted::Clear;
    table.NewString = scripted::NoString;
    JNIEnv env{};
    env.functions = &table;
    // Any non-null value will do to pass the null check: the scripted functions ignore their
    // string argument, so it is not looked into.
    const auto any = reinterpret_cast<jstring>(&table);
    TraceFile trace(1);
    struct Case {
        const char* utf;
        int rc;
        std::u16string native;
        int released;
        int cleared;
    } cases[] = {
        {"abc", 0, u"abc", 1, 0},
        {"abcdefgh", 32, u"abc", 1, 0},    // cut
        {"ab\xe2\x82", 512, u"ab", 1, 0},  // ends inside a sequence
        {nullptr, 1, u"kep", 0, 1},        // the JVM gives no form
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rc);
        scripted::utf = c.utf;
        // Reset for each case, since the expected counts are those of a single call.
        scripted::released = scripted::cleared = 0;
        // Room for three characters and the terminator. "kep" survives only in the case without a
        // UTF-8 form; a conversion that fails midway leaves the part it finished, "ab" or "abc".
        VUN_UTF16 target[4] = {u'k', u'e', u'p', 0};
        EXPECT_EQ(jStrToUcs_ex(&env, any, target, 4, kCaller, 71), c.rc);
        EXPECT_EQ(std::u16string(target), c.native);
        EXPECT_EQ(scripted::released, c.released);
        EXPECT_EQ(scripted::cleared, c.cleared);
    }
    scripted::cleared = 0;
    EXPECT_EQ(ucsToJStr_ex(&env, u"abc", kCaller, 72), nullptr);
    EXPECT_EQ(scripted::cleared, 1);
    std::string text = trace.Text();
    for (const char* line :
         {"DORU> Utf8sToUcs failed (512): caller.cpp 71",
          "*** ERROR => DORU> GetStringUTFChars failed: caller.cpp 71 [",
          "DORU> NewStringUTF failed: caller.cpp 72 [",
          "      could not convert Utf8-String: abc to jstring [", "      No enough memory available?"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    // With the trace off the refusal is cleared and writes nothing.
    ct_level = 0;
    // With nothing traced, this count is the one sign that the exception was cleared, which must
    // not depend on the trace level.
    scripted::cleared = 0;
    EXPECT_EQ(ucsToJStr_ex(&env, u"xyz", kCaller, 73), nullptr);
    EXPECT_EQ(scripted::cleared, 1);
    // Compares with the whole text read before the level was lowered, so any added line would
    // show, not just one about xyz.
    EXPECT_EQ(trace.Text(), text);
}

}  // namespace
