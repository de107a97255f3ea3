// Formatted input over UTF-16. The engine walks the format and reads units
// from a string or, through fgetcU16, from a UTF-8 stream, with a push-back of
// one unit. Numbers are collected as bytes and converted by the C library.
// Nothing is kept between calls.
#include "runtime/u16scanf.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/u16ctype.h"
#include "runtime/u16file.h"
#include "runtime/u16fmt_spec.h"
#include "runtime/u16trace.h"

namespace {

using namespace vun_fmt;

// Both markers are negative, so neither can be mistaken for a UTF-16 unit, and a unit is carried
// as an int for that reason.
constexpr int kEnd = -1;
constexpr int kEmptySlot = -2;

// ---------------------------------------------------------------- input

struct InputStream {
    // When set, it is the source and cursor is ignored. A null file selects the string.
    FILE* file;
    const VUN_UTF16* cursor;
    // Used for stream input alone, and just for units of 128 and above; lower ones go back with
    // ungetc.
    int pushed = kEmptySlot;
    int read = 0;  // units taken minus those pushed back
    // Sticky: once set, reads give kEnd and push-backs do nothing, so callers may unread without
    // first testing for the end.
    bool ended = false;
};

int InputStream_readSingleChar(InputStream& in) {
    if (in.ended) return kEnd;
    int c;
    if (in.file) {
        if (in.pushed != kEmptySlot) {
            c = in.pushed;
            in.pushed = kEmptySlot;
        } else {
            c = fgetcU16(in.file);
        }
    } else {
        // The terminating zero is the end of a string and is not stepped over.
        c = *in.cursor ? *in.cursor++ : kEnd;
    }
    if (c == kEnd) {
        in.ended = true;
        return kEnd;
    }
    ++in.read;
    return c;
}

// Only ever the unit just read.
void InputStream_unreadSingleChar(InputStream& in, int c) {
    if (in.ended || c == kEnd) return;
    if (in.file) {
        // A unit below 128 is a single UTF-8 byte, so ungetc restores the stream itself and a
        // later call sees it again. A higher unit takes several bytes, so it waits in the slot for
        // the next read.
        if (c < 128)
            ungetc(c, in.file);
        else
            in.pushed = c;
    } else {
        --in.cursor;
    }
    // Keeps %n exact: "%d%n" on "12 x" reads three units, returns the space and stores 2.
    --in.read;
}

// The first unit that is no white space, already taken from the input.
int skipWhiteSpace(InputStream& in) {
    int c;
    do c = InputStream_readSingleChar(in);
    while (c != kEnd && isspaceU16(c));
    return c;
}

// ---------------------------------------------------------------- specification

struct InputConversion {
    // Set by '*': the input is matched as usual, but no pointer is taken from the arguments and
    // the conversion is not counted.
    bool suppressed = false;
    // -1 means no width was given. 0 is kept apart from it because the conversions treat it
    // differently.
    int width = -1;
    int length = kLenNone;
    VUN_UTF16 letter = 0;
    // %[: the members between the brackets, and negation
    const VUN_UTF16* set = nullptr;
    // Needed because set points into the format itself and has no terminator of its own.
    size_t setLength = 0;
    bool negated = false;
    bool setClosed = false;
};

bool isValidSymbolU16scanf(VUN_UTF16 u) {
    // strchr also finds the terminator, so a zero unit passes here. The caller has to test for 0
    // itself, as InputConversion_parse does.
    return u < 128 && std::strchr("cs[diuoxXpaAeEfFgGn", static_cast<char>(u));
}

// At the unit after '%'; returns the units used or -1.
int InputConversion_parse(InputConversion& c, const VUN_UTF16* text, va_list* args) {
    // The order is fixed: suppression, width, length modifier, letter, then the set for '['. A
    // second '*', as in "%**d", is therefore a width taken from the arguments.
    int i = 0;
    if (text[i] == u'*') {
        c.suppressed = true;
        ++i;
    }
    if (text[i] == u'*' || isDigit(text[i])) i += parseFieldWidth(text + i, args, &c.width);
    if (isLengthModifierStart(text[i])) i += parseLengthModifier(text + i, &c.length);
    if (text[i] == 0 || !isValidSymbolU16scanf(text[i])) {
        u16_unknownFormatStr(text, static_cast<char>(text[i] & 0xFF), "i18n/vunu16/u16_InCon", __LINE__);
        return -1;
    }
    c.letter = text[i++];
    if (c.letter == u'[') {
        if (text[i] == u'^') {
            c.negated = true;
            ++i;
        }
        const VUN_UTF16* start = text + i;
        size_t n = 0;
        // In "[]ab]" the first ']' is stepped over, so the set is "]ab" with length 3. The same
        // holds after '^'.
        if (start[n] == u']') ++n;  // a leading ']' is a member
        while (start[n] && start[n] != u']') ++n;
        c.set = start;
        c.setLength = n;
        c.setClosed = start[n] == u']';
        // Steps over the members and the closing bracket if there is one. For "[a-z]" i is 1, n is
        // 3 and the result is 5.
        i += static_cast<int>(n) + (c.setClosed ? 1 : 0);
    }
    return i;
}

bool isMember(const InputConversion& c, int u) {
    const VUN_UTF16* s = c.set;
    const size_t n = c.setLength;
    bool member = false;
    for (size_t i = 0; i < n && !member; ++i) {
        // A '-' at either end of the set is an ordinary member; elsewhere it spans its two
        // neighbours. In "a-c-e" the second '-' covers c to e.
        if (s[i] != u'-' || i == 0 || i + 1 == n) {
            member = u == s[i];
        } else {
            // Both orders of the bounds are accepted, so "z-a" means the same as "a-z".
            int a = s[i - 1], b = s[i + 1];
            member = (u >= a && u <= b) || (u >= b && u <= a);
        }
    }
    return member != c.negated;
}

// ---------------------------------------------------------------- conversions

// A growing byte buffer for numbers; starts at 64 bytes, doubles when fewer
// than 3 would remain free.
struct NumberBuffer {
    char inlineBytes[64];
    // Points into the object itself until the first growth and then to a heap block it owns, so
    // the object must not be copied.
    char* bytes = inlineBytes;
    size_t size = sizeof inlineBytes;
    size_t used = 0;
    bool failed = false;
    ~NumberBuffer() {
        if (bytes != inlineBytes) std::free(bytes);
    }
    // Keeps the bytes zero-terminated after every addition, ready for strtoll and the like. The
    // inline 64 bytes hold 62 characters; the 63rd triggers the move to the heap.
    bool add(int c) {
        if (size - used < 3) {
            void* p = bytes;
            size_t s = size;
            // Tells the helper whether the old bytes are inline, which must be copied and never
            // freed, or a heap block it may reallocate.
            int state = bytes == inlineBytes ? 0 : 2;
            u16_enlar_nuspace(&p, &s, &state);
            if (state == 1 || state == 3) {
                failed = true;
                return false;
            }
            // Taken over only after success. On failure bytes still names the old memory, so the
            // destructor releases the right block.
            bytes = static_cast<char*>(p);
            size = s;
        }
        bytes[used++] = static_cast<char>(c);
        bytes[used] = 0;
        return true;
    }
};

int integerWidthBits(int length) {
    switch (length) {
        case kLenHH:
            return 8;
        case kLenH:
            return 16;
        case kLenNone:
            return 32;
        default:
            return 64;  // l, ll, L, j, z, t
    }
}

// Keeps the low bits with no range check: 300 read by %hhd is stored as 44. Signed values go
// through the unsigned type of the same width, which leaves their bit pattern intact. dest must
// point to an object of that width.
void storeInteger(void* dest, int bits, uint64_t v) {
    switch (bits) {
        case 8:
            *static_cast<uint8_t*>(dest) = static_cast<uint8_t>(v);
            break;
        case 16:
            *static_cast<uint16_t*>(dest) = static_cast<uint16_t>(v);
            break;
        case 32:
            *static_cast<uint32_t*>(dest) = static_cast<uint32_t>(v);
            break;
        default:
            *static_cast<uint64_t*>(dest) = v;
            break;
    }
}

inline bool isDigitOf(int c, int base) {
    if (c >= '0' && c <= '7') return true;
    if (c == '8' || c == '9') return base != 8;
    return base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

inline int lowerAscii(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Reads the rest of a case-insensitive word whose first unit is `first`;
// false at a mismatch (the mismatching unit pushed back when pushBack) or at
// the end of the input.
bool matchWord(InputStream& in, int first, const char* word, bool pushBack) {
    // word has to be lower case, since only the input side is folded. Units matched before a
    // mismatch stay consumed, because just one can be pushed back.
    if (lowerAscii(first) != word[0]) {
        if (pushBack) InputStream_unreadSingleChar(in, first);
        return false;
    }
    for (const char* w = word + 1; *w; ++w) {
        int c = InputStream_readSingleChar(in);
        if (c == kEnd) return false;
        if (lowerAscii(c) != *w) {
            if (pushBack) InputStream_unreadSingleChar(in, c);
            return false;
        }
    }
    return true;
}

// Collects the sign and digits as text, settles the base from the letter and prefix, and leaves
// the arithmetic to the C library. c is the first unit that is no white space.
bool getNumber(InputStream& in, const InputConversion& conv, int c, void* dest) {
    int base;
    switch (conv.letter) {
        case u'i':
            // 0 means undecided: a leading "0x" will make it 16, another leading zero 8, and
            // anything else 10.
            base = 0;
            break;
        case u'o':
            base = 8;
            break;
        case u'x':
        case u'X':
        case u'p':
            base = 16;
            break;
        default:
            base = 10;
            break;
    }
    NumberBuffer buf;
    // The x of a prefix is not stored, yet it has to count towards the width. "%4x" on "0x1F2"
    // stops after F with three bytes stored plus this one, and gives 31.
    int skippedX = 0;
    auto full = [&] { return conv.width >= 0 && static_cast<int>(buf.used) + skippedX >= conv.width; };
    bool done = false;
    if (conv.letter == u'p' && c == '0') {
        int next = InputStream_readSingleChar(in);
        if (next == 'x' || next == 'X')
            c = InputStream_readSingleChar(in);
        else
            InputStream_unreadSingleChar(in, next);
    }
    if (c == '-' || c == '+') {
        if (!buf.add(c)) return false;
        if (full())
            done = true;
        else
            c = InputStream_readSingleChar(in);
    }
    if (!done && (base == 0 || base == 16) && c == '0') {
        // The zero is stored before looking for an x, so it counts as a number alone: "0" gives 0,
        // and so does "0xg", with the g pushed back. For %i, "010" gives 8.
        if (!buf.add(c)) return false;
        c = InputStream_readSingleChar(in);
        if (c == 'x' || c == 'X') {
            base = 16;
            skippedX = 1;
            c = InputStream_readSingleChar(in);
        } else if (base == 0) {
            base = 8;
        }
    } else if (base == 0) {
        base = 10;
    }
    // c is the unit that ended the field unless the width did.
    bool pending = false;
    while (!done) {
        if (c == kEnd) break;
        if (!isDigitOf(c, base)) {
            pending = true;
            break;
        }
        if (!buf.add(c)) return false;
        // Tested before the next read, so the unit after a full field stays in the input and
        // nothing has to be pushed back.
        if (full()) break;
        c = InputStream_readSingleChar(in);
    }
    const bool onlySign = buf.used == 1 && (buf.bytes[0] == '-' || buf.bytes[0] == '+');
    if (buf.used == 0 || onlySign) {
        if (conv.letter != u'p') {
            // The unit that is no digit goes back, but a sign taken before it stays consumed.
            if (pending) InputStream_unreadSingleChar(in, c);
            return false;
        }
        // A width that ended the field at its sign left the next unit unread.
        if (done) c = InputStream_readSingleChar(in);
        // %p also accepts "(nil)", the text some C libraries print for a null pointer. c should be
        // its '(' here, and a zero then stands in for the digits.
        if (c == kEnd || !matchWord(in, c, "(nil)", true)) return false;
        if (!buf.add('0')) return false;
    } else if (pending) {
        InputStream_unreadSingleChar(in, c);
    }
    char* end = nullptr;
    uint64_t v;
    // The unsigned call accepts a minus sign too, so "-1" read by %u becomes 4294967295. A number
    // beyond 64 bits is clamped to the limit with errno ERANGE and still counts as converted.
    if (conv.letter == u'd' || conv.letter == u'i')
        v = static_cast<uint64_t>(std::strtoll(buf.bytes, &end, base));
    else
        v = std::strtoull(buf.bytes, &end, base);
    if (end == buf.bytes) return false;
    // %p stores 64 bits whatever the modifier. dest is null for a suppressed conversion, which has
    // consumed its input all the same.
    if (dest) storeInteger(dest, conv.letter == u'p' ? 64 : integerWidthBits(conv.length), v);
    return true;
}

enum class FloatResult { kOk, kFailed };

FloatResult getFloating(InputStream& in, const InputConversion& conv, int c, void* dest) {
    bool negative = false;
    // The sign never enters the number buffer, so it is counted separately against the width and
    // applied to the value at the end.
    int signWidth = 0;
    if (c == '-' || c == '+') {
        negative = c == '-';
        signWidth = 1;
        c = InputStream_readSingleChar(in);
        if (c == kEnd) return FloatResult::kFailed;
    }
    long double value;
    const int lc = lowerAscii(c);
    if (lc == 'n') {
        if (!matchWord(in, c, "nan", false)) return FloatResult::kFailed;
        value = NAN;
    } else if (lc == 'i') {
        if (!matchWord(in, c, "inf", false)) return FloatResult::kFailed;
        // One more unit decides between "inf" and "infinity". If it is no i it goes back, and at
        // the end of the input "inf" simply stands.
        int next = InputStream_readSingleChar(in);
        if (next == 'i' || next == 'I') {
            if (!matchWord(in, next, "inity", false)) return FloatResult::kFailed;
        } else {
            InputStream_unreadSingleChar(in, next);
        }
        value = HUGE_VALL;
        errno = ERANGE;
    } else {
        // strtod and strtold expect the decimal point of the current C locale, so the scan must
        // accept the same one. Where it is a comma, "3,5" gives 3.5 while "3.5" stops at the dot
        // and gives 3. An empty or non-ASCII point falls back to '.'.
        const unsigned char point0 = static_cast<unsigned char>(std::localeconv()->decimal_point[0]);
        const int point = point0 == 0 || point0 >= 0x80 ? '.' : point0;
        NumberBuffer buf;
        bool seenPoint = false, seenExp = false;
        while (c != kEnd) {
            // Allows one point, before the exponent, one exponent letter, and a sign directly
            // after that letter. "1.5e-3x" is collected up to the 3 and the x is pushed back.
            bool fits = (c >= '0' && c <= '9') || (c == point && !seenPoint && !seenExp) ||
                        ((c == 'e' || c == 'E') && !seenExp) ||
                        ((c == '+' || c == '-') && buf.used > 0 &&
                         (buf.bytes[buf.used - 1] == 'e' || buf.bytes[buf.used - 1] == 'E'));
            if (!fits) {
                InputStream_unreadSingleChar(in, c);
                break;
            }
            if (c == point) seenPoint = true;
            if (c == 'e' || c == 'E') seenExp = true;
            if (!buf.add(c)) return FloatResult::kFailed;
            // "%4f" on "-12.5" stops once "12." is stored, as the sign makes it four units. The
            // result is -12 and the 5 stays unread.
            if (conv.width >= 0 && static_cast<int>(buf.used) + signWidth >= conv.width) break;
            c = InputStream_readSingleChar(in);
        }
        if (buf.used == 0) return FloatResult::kFailed;
        char* end = nullptr;
        const bool isLong = conv.length == kLenLL || conv.length == kLenBigL;
        value = isLong ? std::strtold(buf.bytes, &end) : std::strtod(buf.bytes, &end);
        // Text such as "." or "e5" passes the scan but holds no number.
        if (end == buf.bytes) return FloatResult::kFailed;
    }
    if (negative) value = -value;
    if (dest) {
        // The modifier fixes the type behind dest: long double for L and ll, double for l and z,
        // float otherwise. A pointer to another type would be written with the wrong size.
        if (conv.length == kLenLL || conv.length == kLenBigL)
            *static_cast<long double*>(dest) = value;
        else if (conv.length == kLenL || conv.length == kLenZ)
            *static_cast<double*>(dest) = static_cast<double>(value);
        else
            *static_cast<float*>(dest) = static_cast<float>(static_cast<double>(value));
    }
    return FloatResult::kOk;
}

// %c and %s from the current unit c.
void getString(InputStream& in, const InputConversion& conv, int c, VUN_UTF16* dest) {
    // Width 0 acts as 1; %c without a width takes one unit, %s runs to white space.
    int width = conv.width == 0 ? 1 : conv.width;
    if (conv.letter == u'c' && width < 0) width = 1;
    int n = 0;
    for (;;) {
        // The caller has already skipped leading white space for %s, so this cannot stop the first
        // pass and at least one unit is taken.
        if (conv.letter == u's' && isspaceU16(c)) {
            InputStream_unreadSingleChar(in, c);
            break;
        }
        if (dest) dest[n] = static_cast<VUN_UTF16>(c);
        ++n;
        if (width >= 0 && n >= width) break;
        c = InputStream_readSingleChar(in);
        // Running out of input is still a success: "%3c" on "ab" stores two units.
        if (c == kEnd) break;
    }
    // %c adds no terminator, so dest needs room for the width there, and for one unit more with
    // %s.
    if (conv.letter == u's' && dest) dest[n] = 0;
}

// Members up to the width; a width of 0 takes none, so the conversion fails
// with the unit read for it pushed back.
bool getCharClass(InputStream& in, const InputConversion& conv, int c, VUN_UTF16* dest) {
    // A set with no closing bracket matches nothing.
    if (!conv.setClosed) return false;
    const int width = conv.width >= 0 ? conv.width : -1;
    int n = 0;
    if (width == 0) InputStream_unreadSingleChar(in, c);
    while (c != kEnd && width != 0) {
        // "%[0-9]" on "42a" stores "42" and leaves the a for the next directive.
        if (!isMember(conv, c)) {
            InputStream_unreadSingleChar(in, c);
            break;
        }
        if (dest) dest[n] = static_cast<VUN_UTF16>(c);
        ++n;
        if (width >= 0 && n >= width) break;
        c = InputStream_readSingleChar(in);
    }
    // An empty match is a failure, and dest has not been written to in that case.
    if (n == 0) return false;
    if (dest) dest[n] = 0;
    return true;
}

// ---------------------------------------------------------------- the walk

int FormattedInput_input(InputStream& in, const VUN_UTF16* f, va_list* args) {
    // Counts conversions that succeeded without '*'. %n is not among them.
    int count = 0;
    bool matched = false;
    // -1 is kept for input that ends before anything matched. Literal text counts as a match, so
    // "a%d" on "a" gives 0.
    auto endCall = [&] { return matched ? count : in.ended ? -1 : 0; };
    while (*f) {
        if (isspaceU16(*f)) {
            while (isspaceU16(*f)) ++f;
            // White space in the format matches a run of any length, even none. The first other
            // unit goes back for the next directive.
            InputStream_unreadSingleChar(in, skipWhiteSpace(in));
            continue;
        }
        // "%%" is handled as a literal percent sign, without skipping white space before it.
        if (*f != u'%' || f[1] == u'%') {
            const VUN_UTF16 want = *f;
            f += want == u'%' ? 2 : 1;
            if (in.ended) continue;
            int c = InputStream_readSingleChar(in);
            if (c == kEnd) return endCall();
            if (c != want) {
                InputStream_unreadSingleChar(in, c);
                return endCall();
            }
            matched = true;
            continue;
        }
        InputConversion conv;
        int used = InputConversion_parse(conv, f + 1, args);
        if (used < 0) return count;
        f += 1 + used;
        // Taken after parsing, because a '*' width comes before the pointer in the argument list.
        // With a null pointer the input is still consumed and counted, just not stored.
        void* dest = conv.suppressed ? nullptr : va_arg(*args, void*);
        if (conv.letter == u'n') {
            if (dest) storeInteger(dest, integerWidthBits(conv.length), static_cast<uint64_t>(in.read));
            continue;
        }
        // %c and %[ see white space as input; the remaining letters skip it first.
        int c =
            conv.letter == u'c' || conv.letter == u'[' ? InputStream_readSingleChar(in) : skipWhiteSpace(in);
        if (c == kEnd) return endCall();
        bool ok;
        switch (conv.letter) {
            case u'c':
            case u's':
                getString(in, conv, c, static_cast<VUN_UTF16*>(dest));
                ok = true;
                break;
            case u'[':
                ok = getCharClass(in, conv, c, static_cast<VUN_UTF16*>(dest));
                break;
            case u'd':
            case u'i':
            case u'u':
            case u'o':
            case u'x':
            case u'X':
            case u'p':
                ok = getNumber(in, conv, c, dest);
                break;
            default:
                ok = getFloating(in, conv, c, dest) == FloatResult::kOk;
                // Makes endCall return the count instead of -1, so a lone "-" read by a first %f
                // gives 0.
                if (!ok && in.ended) matched = true;
                break;
        }
        if (!ok) return endCall();
        if (!conv.suppressed) {
            ++count;
            matched = true;
        }
    }
    return count;
}

}  // namespace

// Doubles a buffer. On entry state 0 means memory that is not from malloc and 2 a heap block; on
// success it becomes 2 and the caller owns the block. Failure gives 1 or 3 respectively and leaves
// buffer and size as they were.
void u16_enlar_nuspace(void** buffer, size_t* size, int* state) {
    // A failed state is left alone, so repeating the call after a failure changes nothing.
    if (*state != 0 && *state != 2) return;
    const size_t doubled = *size * 2;
    // The doubled size wrapped around.
    if (doubled < *size) {
        *state = *state == 0 ? 1 : 3;
        return;
    }
    if (*state == 0) {
        void* p = std::malloc(doubled);
        if (!p) {
            *state = 1;
            return;
        }
        std::memcpy(p, *buffer, *size);
        *buffer = p;
        *size = doubled;
        *state = 2;
        return;
    }
    // The result goes to p first, since after a failed realloc the old block is still valid and
    // still has to be freed by its owner.
    void* p = std::realloc(*buffer, doubled);
    if (!p) {
        *state = 3;
        return;
    }
    *buffer = p;
    *size = doubled;
}

// If both sources are given, the stream is read and input is ignored.
int vvfscanf_sU16(const VUN_UTF16* input, FILE* stream, const VUN_UTF16* format, int, va_list args) {
    if (!format || (!stream && !input)) {
        errno = EINVAL;
        return -1;
    }
    InputStream in{stream, input};
    // On some platforms va_list is an array type, so a parameter of it is really a pointer and its
    // address has the wrong type for the engine. A local copy gives a proper va_list to point at.
    va_list copy;
    va_copy(copy, args);
    int rc = FormattedInput_input(in, format, &copy);
    va_end(copy);
    // A unit above 127 cannot go back to the stream; it is lost, as the
    // engine's own push-back slot ends with the call.
    return rc;
}

int vvfscanfU16(const VUN_UTF16* input, FILE* stream, const VUN_UTF16* format, va_list args) {
    return vvfscanf_sU16(input, stream, format, 0, args);
}

int vsscanfU16(const VUN_UTF16* input, const VUN_UTF16* format, va_list args) {
    return vvfscanfU16(input, nullptr, format, args);
}

int sscanfU16(const VUN_UTF16* input, const VUN_UTF16* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = vsscanfU16(input, format, args);
    va_end(args);
    return rc;
}

namespace {

// Checks the stream before the engine does, so a null FILE reports EBADF instead of the engine's
// EINVAL.
int scanStream(FILE* stream, const VUN_UTF16* format, va_list args) {
    if (!stream) {
        errno = EBADF;
        return -1;
    }
    return vvfscanfU16(nullptr, stream, format, args);
}

}  // namespace

int fscanfU16(FILE* stream, const VUN_UTF16* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = scanStream(stream, format, args);
    va_end(args);
    return rc;
}

int scanfU16(const VUN_UTF16* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = scanStream(stdin, format, args);
    va_end(args);
    return rc;
}
