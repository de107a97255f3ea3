// Formatted output over UTF-16. The engine walks the format once; each
// directive is parsed into an OutputConversion, formatted into a text of its
// own (inline for up to 1024 units) and written with sign, prefix and padding
// to the target: a UTF-16 buffer with an optional limit, or a FILE as UTF-8.
// Nothing is kept between calls.
#include "runtime/u16printf.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/u16file.h"
#include "runtime/u16fmt_spec.h"
#include "runtime/u16string.h"
#include "runtime/u16trace.h"

namespace {

using namespace vun_fmt;

// Formats printf-style directives with UTF-16 texts, and every public function here ends in
// vvfprintfU16. That function checks the arguments, copies the argument list, locks a FILE target
// and runs FormattedOutput_parse. For each directive the walk calls OutputConversion_parse,
// OutputConversion_toString and OutputConversion_output in that order; the first two draw from the
// same argument list, so a * width or precision must be read before the value. The writers share
// one OutputStream, whose written count becomes the result. A negative result means failure, and a
// buffer that was filled up returns its limit, not the length the whole text would have had.
constexpr size_t kNoLimit = SIZE_MAX;
constexpr size_t kInlineUnits = 1025;
// Enough for %f of the largest double at the default precision: 309 digits, a point and 6 decimals
// make 316 bytes.
constexpr size_t kInlineBytes = 336;
constexpr const char* kSourceCS = "i18n/vunu16/u16_OutCS";
constexpr const char* kSourceCon = "i18n/vunu16/u16_OutCon";

// The blocks come from malloc, so unique_ptr must release them with free and not with delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// ---------------------------------------------------------------- stream

struct OutputStream {
    // A non-null file selects the target; buffer and limit are then ignored by the writers.
    FILE* file;
    VUN_UTF16* buffer;
    // Counts UTF-16 units for both targets, so for a FILE it is not the number of UTF-8 bytes
    // written.
    size_t written;
    size_t limit;
};

// A limit is consulted for buffer targets only.
inline bool isLimited(const OutputStream& s) { return !s.file && s.limit != kNoLimit; }

inline int OutputStream_writeSingleChar(OutputStream& s, VUN_UTF16 unit) {
    if (s.file) {
        if (fwrite_unlockedU16(&unit, 1, 1, s.file, nullptr, 1) != 1) return -1;
        ++s.written;
        return 1;
    }
    // A full buffer is refused with -1 here, while OutputStream_writeString cuts a non-empty text
    // and returns the shorter count.
    if (s.written >= s.limit) return -1;  // also no buffer: limit 0
    s.buffer[s.written++] = unit;
    return 1;
}

int OutputStream_writeMultipleChar(OutputStream& s, VUN_UTF16 unit, long long count) {
    int n = 0;
    if (!s.file && count > 0) {
        // Same result as single writes: fill up to the room left.
        size_t room = s.limit == kNoLimit ? SIZE_MAX : s.limit - (s.written < s.limit ? s.written : s.limit);
        // With limit 10, 7 units written and count 5, the room is 3: three units are stored and 3
        // is returned. A full buffer gives 0 and not a negative value, so callers add the result
        // without a test.
        size_t k = static_cast<unsigned long long>(count) < room ? static_cast<size_t>(count) : room;
        for (size_t i = 0; i < k; ++i) s.buffer[s.written + i] = unit;
        s.written += k;
        return static_cast<int>(k);
    }
    for (; n < count; ++n)
        if (OutputStream_writeSingleChar(s, unit) < 0) break;
    return n;
}

// A one-unit text 0 (the empty %s) writes nothing and counts nothing, but a
// buffer that is already full refuses it with -1.
int OutputStream_writeString(OutputStream& s, const VUN_UTF16* text, size_t k) {
    const bool emptyText = k == 1 && text[0] == 0;
    if (s.file) {
        if (emptyText) return 0;
        if (u16_fwriteU16(text, 1, k, s.file, nullptr) != k) return -1;
        s.written += k;
        return static_cast<int>(k);
    }
    size_t n = k;
    if (s.limit != kNoLimit) {
        size_t room = s.written < s.limit ? s.limit - s.written : 0;
        if (room < n) n = room;
    }
    // For the empty %s this copies the zero unit itself; written is stepped back below, so the
    // next text overwrites it.
    if (n) std::memcpy(s.buffer + s.written, text, n * sizeof(VUN_UTF16));
    s.written += n;
    if (emptyText) {
        if (n == 0) return -1;
        --s.written;
        return 0;
    }
    return static_cast<int>(n);
}

// Terminates a buffer and leaves a FILE alone. A full buffer gives up its last unit: "abcdef" with
// limit 4 ends as "abc". The limit - 1 cannot wrap, because checkArgs has already returned for a
// buffer with limit 0.
void OutputStream_writeNullTermination(OutputStream& s) {
    if (s.file || !s.buffer) return;
    if (s.limit == kNoLimit || s.written < s.limit)
        s.buffer[s.written] = 0;
    else
        s.buffer[s.limit - 1] = 0;
}

// ---------------------------------------------------------------- directive

struct OutputConversion {
    // flags
    bool left = false, plus = false, space = false, alt = false, zero = false;
    // Here and in precision, -1 stands for "not given", which is different from an explicit 0.
    int width = -1;
    int precision = -1;
    int length = kLenNone;
    VUN_UTF16 letter = 0;
    // converted text
    const VUN_UTF16* text = nullptr;
    // Units in text without the terminator, with one exception: the empty %s has size 1 and a zero
    // unit. Size 0 comes from itoa, for a zero value with precision 0.
    size_t size = 0;
    bool negative = false;
    // Owns the converted text when it outgrows inlineText. Since text may point into this same
    // object, an OutputConversion has to stay where it was built.
    std::unique_ptr<VUN_UTF16, FreeDeleter> heap;
    VUN_UTF16 inlineText[kInlineUnits];
};

// The letters listed here are the whole set. %n is not among them, so a format cannot store
// through an argument, and a percent sign at the end of the format fails because the terminator is
// no valid letter.
bool isValidSymbolU16printf(VUN_UTF16 u) {
    switch (u) {
        case u'%':
        case u'A':
        case u'E':
        case u'F':
        case u'G':
        case u'X':
        case u'a':
        case u'c':
        case u'd':
        case u'e':
        case u'f':
        case u'g':
        case u'i':
        case u'o':
        case u'p':
        case u's':
        case u'u':
        case u'x':
            return true;
        default:
            return false;
    }
}

// Meaningful after isValidSymbolU16printf has accepted the letter, since it just excludes the four
// non-numeric ones.
bool isNumber(VUN_UTF16 u) { return u != u'%' && u != u'c' && u != u'p' && u != u's'; }

// The directive after the percent sign; returns the units consumed or -1.
int OutputConversion_parse(OutputConversion& c, const VUN_UTF16* text, va_list* args) {
    int i = 0;
    // At most five flag units; blank, #, + and 0 once each, - any number.
    for (; i < 5; ++i) {
        bool* flag;
        switch (text[i]) {
            case u'-':
                c.left = true;
                continue;
            case u'+':
                flag = &c.plus;
                break;
            case u' ':
                flag = &c.space;
                break;
            case u'#':
                flag = &c.alt;
                break;
            case u'0':
                flag = &c.zero;
                break;
            default:
                flag = nullptr;
                break;
        }
        // A repeated flag ends the flags and is left for the steps below. "%--5d" works, but
        // "%00d" fails: the second 0 cannot start a width and is no conversion letter.
        if (!flag || *flag) break;
        *flag = true;
    }
    // A width starts with 1 to 9, as a leading 0 has been taken as a flag: "%05d" sets zero and
    // width 5. The * width takes its argument first, then the * precision, then the value.
    if (text[i] == u'*' || (text[i] >= u'1' && text[i] <= u'9'))
        i += parseFieldWidth(text + i, args, &c.width);
    if (text[i] == u'.') {
        ++i;
        if (text[i] == u'*') {
            c.precision = va_arg(*args, int);
            ++i;
        } else if (isDigit(text[i])) {
            i += parseDecimal(text + i, &c.precision);
        } else if (text[i] != 0) {
            // A point without digits means precision 0, as in "%.d".
            c.precision = 0;
        }
    }
    if (isLengthModifierStart(text[i])) i += parseLengthModifier(text + i, &c.length);
    if (!isValidSymbolU16printf(text[i])) {
        u16_unknownFormatStr(text, static_cast<char>(text[i] & 0xFF), kSourceCon, 116);
        return -1;
    }
    c.letter = text[i];
    return i + 1;
}

// Room for n units and a terminator: inline, or a heap block. Null with
// errno ENOMEM when the block cannot be had.
VUN_UTF16* textRoom(OutputConversion& c, size_t n, int line) {
    // The strict comparison keeps one unit for the terminator: 1024 units stay inline, 1025 go to
    // the heap. The bound on n below keeps (n + 1) * sizeof from overflowing.
    if (n < kInlineUnits) return c.inlineText;
    void* p = n < SIZE_MAX / sizeof(VUN_UTF16) ? std::malloc((n + 1) * sizeof(VUN_UTF16)) : nullptr;
    if (!p) {
        u16_malloc_error("vvfprintfU16", kSourceCS, line);
        return nullptr;
    }
    c.heap.reset(static_cast<VUN_UTF16*>(p));
    return c.heap.get();
}

const char kLowerDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
const char kUpperDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The digits of value from the lowest; returns their number.
template <unsigned Base>
inline int digitsOf(uint64_t value, const char* table, char* digits) {
    int nd = 0;
    // The body runs at least once, so 0 yields the digit "0". The longest case, 64 bits in octal,
    // takes 22 digits and fits the caller's array of 64.
    do {
        digits[nd++] = table[value % Base];
        value /= Base;
    } while (value);
    return nd;
}

bool itoa(OutputConversion& c, uint64_t value, unsigned base, bool upper) {
    char digits[64];
    int nd = 0;
    const char* table = upper ? kUpperDigits : kLowerDigits;
    const bool octalAlt = c.letter == u'o' && c.alt;
    // Zero with precision 0 gives no digits at all, except under %#o, which keeps its single "0".
    if (value != 0 || c.precision != 0 || octalAlt) {
        // Constant divisors: a division by a run-time base costs far more.
        switch (base) {
            case 10:
                nd = digitsOf<10>(value, table, digits);
                break;
            case 16:
                nd = digitsOf<16>(value, table, digits);
                break;
            default:
                nd = digitsOf<8>(value, table, digits);
                break;
        }
    }
    size_t zeros = 0;
    if (c.letter != u'o') {
        // %.5d of 42 has 2 digits and gets 3 zeros: "00042".
        if (c.precision > nd) zeros = static_cast<size_t>(c.precision - nd);
    } else if (c.alt && c.precision - nd >= 2) {
        // %#.5o of 8 has the digits "10"; the difference of 3 gives 2 zeros here, "0010", and the
        // prefix written by OutputConversion_output completes "00010".
        zeros = static_cast<size_t>(c.precision - nd - 1);  // the # prefix adds the last one
    }
    size_t n = zeros + static_cast<size_t>(nd);
    VUN_UTF16* out = textRoom(c, n, 544);
    if (!out) return false;
    size_t k = 0;
    for (; k < zeros; ++k) out[k] = u'0';
    while (nd) out[k++] = static_cast<VUN_UTF16>(digits[--nd]);
    out[k] = 0;
    c.text = out;
    c.size = n;
    return true;
}

bool setAscii(OutputConversion& c, const char* bytes, size_t n, int line) {
    VUN_UTF16* out = textRoom(c, n, line);
    if (!out) return false;
    // Widening through unsigned char keeps a byte above 0x7F from being sign-extended into a unit
    // such as 0xFFC3.
    for (size_t k = 0; k < n; ++k) out[k] = static_cast<unsigned char>(bytes[k]);
    out[n] = 0;
    c.text = out;
    c.size = n;
    return true;
}

// The magnitude goes to the system's formatter; the sign is the engine's, taken
// from signbit so that -0.0 and -NaN are signed once.
template <class F>
bool dtoa(OutputConversion& c, F value) {
    constexpr bool isLong = sizeof(F) > sizeof(double);
    c.negative = std::signbit(value);
    F magnitude = c.negative ? -value : value;
    // A missing or negative precision becomes 6, so the system's formatter is always given one
    // through its *. Width, sign and zero padding stay out of its format, because
    // OutputConversion_output adds them: -3.14159 under %8.2f comes back as "3.14" with negative
    // set.
    int precision = c.precision < 0 ? 6 : c.precision;
    char format[8];
    int f = 0;
    format[f++] = '%';
    if (c.alt) format[f++] = '#';
    format[f++] = '.';
    format[f++] = '*';
    if (isLong) format[f++] = 'L';
    format[f++] = static_cast<char>(c.letter);
    format[f] = 0;
    const bool fixed = c.letter == u'f' || c.letter == u'F';
    // A text of more than INT_MAX bytes cannot be counted by the formatter
    // (glibc even answers 0 for a precision of INT_MAX); every value has at
    // least one character, so 0 means the same.
    if (precision > INT_MAX - 5000) {
        errno = EOVERFLOW;
        return false;
    }
    char small[kInlineBytes];
    // This call measures and formats at once. The count leaves out the terminator, so up to 335
    // bytes the text in small is complete; from 336 on it was cut, and the same call is repeated
    // on a block of n + 1 bytes.
    int need = std::snprintf(small, sizeof small, format, precision, magnitude);
    if (need <= 0) {
        if (need == 0) errno = EOVERFLOW;
        return false;
    }
    size_t n = static_cast<size_t>(need);
    if (n < sizeof small) return setAscii(c, small, n, 719);
    std::unique_ptr<char, FreeDeleter> big(static_cast<char*>(std::malloc(n + 1)));
    if (!big) {
        u16_malloc_error("vvfprintfU16", kSourceCS, fixed ? 675 : 686);
        return false;
    }
    std::snprintf(big.get(), n + 1, format, precision, magnitude);
    return setAscii(c, big.get(), n, 719);
}

const VUN_UTF16 kNullText[] = u"(null)";
const VUN_UTF16 kNilText[] = u"(nil)";
const VUN_UTF16 kEmptyText[] = u"";

// With these lengths the argument is read as 64 bits. The others read an int, since shorter types
// are promoted when passed through the variable arguments.
inline bool isWide(int length) {
    return length == kLenL || length == kLenLL || length == kLenJ || length == kLenZ || length == kLenT;
}

// Formats the argument; false when the call must fail (errno set).
bool OutputConversion_toString(OutputConversion& c, va_list* args) {
    switch (c.letter) {
        case u'd':
        case u'i': {
            int64_t v = isWide(c.length) ? va_arg(*args, int64_t) : va_arg(*args, int);
            c.negative = v < 0;
            // Negating as unsigned avoids signed overflow for the lowest value: INT64_MIN gives
            // 9223372036854775808.
            uint64_t magnitude = c.negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            return itoa(c, magnitude, 10, false);
        }
        case u'u':
        case u'o':
        case u'x':
        case u'X': {
            uint64_t v = isWide(c.length) ? va_arg(*args, uint64_t) : va_arg(*args, unsigned);
            return itoa(c, v, c.letter == u'u' ? 10 : c.letter == u'o' ? 8 : 16, c.letter == u'X');
        }
        case u'c':
            // The unit may be 0 and still counts as one character; OutputConversion_output
            // therefore writes %c by itself and not as a string.
            c.inlineText[0] = static_cast<VUN_UTF16>(va_arg(*args, int));
            c.inlineText[1] = 0;
            c.text = c.inlineText;
            c.size = 1;
            return true;
        case u's': {
            // The argument's units are written in place; nothing is copied.
            const VUN_UTF16* s = va_arg(*args, const VUN_UTF16*);
            if (!s) s = kNullText;
            // The precision caps the length, and a null argument is cut like any other text: %.2s
            // gives "(n". The text need not end at n, so the writers go by size and not by a
            // terminator.
            size_t n = c.precision >= 0 ? strnlenU16(s, static_cast<size_t>(c.precision)) : strlenU16(s);
            // Size 1 with a zero unit marks the empty text for OutputStream_writeString, also when
            // %.0s cut everything off.
            if (n == 0) {
                c.text = kEmptyText;
                c.size = 1;
            } else {
                c.text = s;
                c.size = n;
            }
            return true;
        }
        case u'p': {
            const void* p = va_arg(*args, const void*);
            if (!p) {
                c.text = kNilText;
                c.size = 5;
                return true;
            }
            // Pointers print as bare lower-case hex digits. isNumber leaves out p, so # adds no 0x
            // and + adds no sign.
            return itoa(c, reinterpret_cast<uintptr_t>(p), 16, false);
        }
        case u'%':
            // Takes no argument, but a width still applies: "%5%" gives four spaces and the sign.
            c.text = u"%";
            c.size = 1;
            return true;
        default:
            // Parsing has refused all other letters, so a floating one arrives here. The length L
            // has to match the argument, because long double and double are passed differently.
            if (c.length == kLenBigL) return dtoa(c, va_arg(*args, long double));
            return dtoa(c, va_arg(*args, double));
    }
}

// Writes the pieces in a fixed order: leading spaces, sign, prefix, zeros, text, trailing spaces.
// The walk looks just at whether the result is negative; the units themselves are counted in
// s.written.
int OutputConversion_output(OutputConversion& c, OutputStream& s) {
    VUN_UTF16 sign = 0;
    int signLength = 0;
    const bool numeric = isNumber(c.letter);
    // u, x and X ignore the + and space flags. Elsewhere a minus wins over +, and + over space.
    if (numeric && c.letter != u'u' && c.letter != u'x' && c.letter != u'X') {
        if (c.negative)
            sign = u'-';
        else if (c.plus)
            sign = u'+';
        else if (c.space)
            sign = u' ';
        if (sign) signLength = 1;
    }
    long long pad = 0;
    if (c.width != -1) {
        // The empty %s text counts as length 0; %c is always one unit.
        long long length = c.letter == u'c' ? 1 : (c.size == 1 && c.text[0] == 0 ? 0 : (long long)c.size);
        pad = static_cast<long long>(c.width) - length - signLength;
    }
    // A lone "0" and an empty text get no prefix, so %#x of 0 prints "0". For 255, %#8x leaves 8 -
    // 2 - 2 = 4 units of padding: four spaces and "0xff", or "0x0000ff" with the 0 flag.
    const bool prefix = numeric && c.alt && c.size > 0 && !(c.size == 1 && c.text[0] == u'0');
    if (prefix) {
        if (c.letter == u'x' || c.letter == u'X')
            pad -= 2;
        else if (c.letter == u'o')
            pad -= 1;
    }
    // A precision below the width turns zero padding into spaces: %08.3d of 5 gives five spaces
    // and "005".
    const bool narrow = c.precision != -1 && c.width != -1 && c.precision < c.width;
    int sum = 0;
    if (!c.left && (!c.zero || narrow) && pad > 0) sum += OutputStream_writeMultipleChar(s, u' ', pad);
    if (signLength) {
        // Written as a string, so a buffer that is already full gives 0 here and not -1.
        int r = OutputStream_writeString(s, &sign, 1);
        if (r < 0) return r;
        sum += r;
    }
    // Floating letters take # through the system's formatter; only o, x and X
    // get a prefix of the engine's.
    if (prefix && (c.letter == u'o' || c.letter == u'x' || c.letter == u'X')) {
        int r = OutputStream_writeSingleChar(s, u'0');
        if (c.letter != u'o') r += OutputStream_writeSingleChar(s, c.letter);
        // A full buffer refuses both units of 0x, which adds up to -2, so failure is tested as
        // below 0 and not as equal to -1.
        if (r < 0) return r;
        sum += r;
    }
    if (c.zero && !c.left && !narrow && pad > 0) sum += OutputStream_writeMultipleChar(s, u'0', pad);
    // A zero unit from %c has to be written and counted; OutputStream_writeString would take it
    // for the empty %s and drop it.
    int r = c.letter == u'c' ? OutputStream_writeSingleChar(s, c.text[0])
                             : OutputStream_writeString(s, c.text, c.size);
    if (r < 0) return r;
    sum += r;
    if (c.left && pad > 0) sum += OutputStream_writeMultipleChar(s, u' ', pad);
    return sum;
}

// ---------------------------------------------------------------- the walk

int FormattedOutput_parse(OutputStream& s, const VUN_UTF16* format, va_list* args) {
    const size_t length = strlenU16(format);
    size_t pos = 0;
    int last = 0;
    while (pos < length) {
        const VUN_UTF16* percent = memchrU16(format + pos, u'%', length - pos);
        if (!percent) {
            last = OutputStream_writeString(s, format + pos, length - pos);
            break;
        }
        size_t k = static_cast<size_t>(percent - (format + pos));
        if (k) {
            last = OutputStream_writeString(s, format + pos, k);
            // A short count from a limited buffer means it is full, so the walk stops before it
            // reads further arguments. A short write to a FILE has already come back as -1.
            if (last < 0 || (isLimited(s) && static_cast<size_t>(last) < k)) break;
        }
        pos += k + 1;
        // A new object for each directive resets flags, width and precision and frees the previous
        // heap text. inlineText has no initializer, so its 1025 units are not cleared each time.
        OutputConversion c;
        int used = OutputConversion_parse(c, format + pos, args);
        if (used < 0) {
            last = -1;
            break;
        }
        pos += static_cast<size_t>(used);
        if (!OutputConversion_toString(c, args)) {
            last = -1;
            break;
        }
        last = OutputConversion_output(c, s);
        if (last < 0) break;
        if (isLimited(s) && s.written >= s.limit) break;
    }
    // Reached after failures too, so a buffer is terminated even when the result is negative.
    OutputStream_writeNullTermination(s);
    return last < 0 ? last : static_cast<int>(s.written);
}

// 0: return 0 at once; -1: fail (errno set); 1: run.
int checkArgs(FILE* file, VUN_UTF16* buffer, const VUN_UTF16* format, size_t limit) {
    // Tested before the format, so a buffer with limit 0 returns 0 even with a null format, and
    // nothing is written.
    if (!file && buffer && limit == 0) return 0;
    // Without a buffer just limit 0 may go on, as the writers then store nothing. vsprintfU16 on a
    // null buffer passes kNoLimit and fails here with EBADF.
    if (!file && !buffer && limit != 0) {
        errno = EBADF;
        return -1;
    }
    if (!format) {
        errno = EINVAL;
        return -1;
    }
    return 1;
}

int runBuffer(VUN_UTF16* buffer, size_t limit, const VUN_UTF16* format, va_list args) {
    return vvfprintfU16(nullptr, buffer, &limit, format, args);
}

}  // namespace

int vvfprintfU16(FILE* file, VUN_UTF16* buffer, const size_t* limit, const VUN_UTF16* format, va_list args) {
    // limit is read for buffer targets alone; with a file it is not dereferenced.
    size_t lim = file ? 0 : *limit;
    int rc = checkArgs(file, buffer, format, lim);
    if (rc <= 0) return rc;
    OutputStream s{file, buffer, 0, lim};
    va_list copy;
    // The helpers advance one shared list through a pointer. A va_list parameter may have decayed
    // from an array, so its address would have the wrong type; the local copy avoids that.
    va_copy(copy, args);
    // One call's text stays together on a shared stream; the unit writer
    // expects the stream's lock to be held.
    if (file) flockfile(file);
    rc = FormattedOutput_parse(s, format, &copy);
    if (file) funlockfile(file);
    va_end(copy);
    return rc;
}

int vvfprintf_sU16(FILE* file, VUN_UTF16* buffer, const size_t* limit, const VUN_UTF16* format, int,
                   va_list args) {
    return vvfprintfU16(file, buffer, limit, format, args);
}

int vfprintfU16(FILE* file, const VUN_UTF16* format, va_list args) {
    // vvfprintfU16 would take a null file with no buffer and limit 0 for a valid buffer call, so
    // the null stream has to be caught here.
    if (!file) {
        errno = EBADF;
        return -1;
    }
    size_t none = 0;
    return vvfprintfU16(file, nullptr, &none, format, args);
}

int vprintfU16(const VUN_UTF16* format, va_list args) { return vfprintfU16(stdout, format, args); }

// No limit applies, so the buffer must have room for the whole text and its terminator.
int vsprintfU16(VUN_UTF16* buffer, const VUN_UTF16* format, va_list args) {
    return runBuffer(buffer, kNoLimit, format, args);
}

// Returns the units stored, not the length needed as C's snprintf does: "abcdef" with n 4 leaves
// "abc" and returns 4. A result equal to n therefore means the terminator replaced the last unit.
int vsnprintfU16(VUN_UTF16* buffer, size_t n, const VUN_UTF16* format, va_list args) {
    return runBuffer(buffer, n, format, args);
}

int vsprintf_sU16(VUN_UTF16* buffer, size_t size, const VUN_UTF16* format, va_list args) {
    if (size == 0) return -1;
    int rc = runBuffer(buffer, size, format, args);
    // A result equal to size has lost its last unit to the terminator and counts as failure: with
    // size 4, "abc" returns 3 and "abcd" returns -1.
    return rc < 0 || static_cast<size_t>(rc) >= size ? -1 : rc;
}

int vsnprintf_sU16(VUN_UTF16* buffer, size_t size, const VUN_UTF16* format, va_list args) {
    if (size == 0) return 0;
    int rc = runBuffer(buffer, size, format, args);
    // A null format fails before anything is written, so the terminator is set here as well. The
    // buffer itself may be null, in which case rc is -1.
    if ((rc < 0 || static_cast<size_t>(rc) >= size) && buffer) buffer[size - 1] = 0;
    return rc;
}

// Declares variables and returns, so it has to be the whole body of a function whose last named
// parameter is called format. The result is held in rc so that va_end runs before the return.
#define VUN_VARIADIC(call)  \
    va_list args;           \
    va_start(args, format); \
    int rc = call;          \
    va_end(args);           \
    return rc

int fprintfU16(FILE* file, const VUN_UTF16* format, ...) { VUN_VARIADIC(vfprintfU16(file, format, args)); }
int printfU16(const VUN_UTF16* format, ...) { VUN_VARIADIC(vprintfU16(format, args)); }
int sprintfU16(VUN_UTF16* buffer, const VUN_UTF16* format, ...) {
    VUN_VARIADIC(vsprintfU16(buffer, format, args));
}
int snprintfU16(VUN_UTF16* buffer, size_t n, const VUN_UTF16* format, ...) {
    VUN_VARIADIC(vsnprintfU16(buffer, n, format, args));
}
int sprintf_sU16(VUN_UTF16* buffer, size_t size, const VUN_UTF16* format, ...) {
    VUN_VARIADIC(vsprintf_sU16(buffer, size, format, args));
}
int snprintf_sU16(VUN_UTF16* buffer, size_t size, const VUN_UTF16* format, ...) {
    VUN_VARIADIC(vsnprintf_sU16(buffer, size, format, args));
}

int vsprintfU(VUN_UTF16* buffer, const VUN_UTF16* format, va_list args) {
    return vsprintfU16(buffer, format, args);
}
int sprintfU(VUN_UTF16* buffer, const VUN_UTF16* format, ...) {
    // Variable arguments cannot be handed on to another variadic function, so these forms call the
    // va_list versions directly.
    VUN_VARIADIC(vsprintfU16(buffer, format, args));
}
int vsnprintfU(VUN_UTF16* buffer, size_t n, const VUN_UTF16* format, va_list args) {
    return vsnprintfU16(buffer, n, format, args);
}
int snprintfU(VUN_UTF16* buffer, size_t n, const VUN_UTF16* format, ...) {
    VUN_VARIADIC(vsnprintfU16(buffer, n, format, args));
}
int vfprintfU(FILE* file, const VUN_UTF16* format, va_list args) { return vfprintfU16(file, format, args); }
int fprintfU(FILE* file, const VUN_UTF16* format, ...) { VUN_VARIADIC(vfprintfU16(file, format, args)); }
int vprintfU(const VUN_UTF16* format, va_list args) { return vprintfU16(format, args); }
int printfU(const VUN_UTF16* format, ...) { VUN_VARIADIC(vprintfU16(format, args)); }
