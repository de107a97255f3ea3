// The NI parameters a host program sets by profile-parameter name, and the
// initial record of traffic-control parameters.
#include "names/names.h"
#include "ni/api/api_internal.h"
#include "ni/traffic_control.h"
#include "runtime/u16string.h"

namespace {

using namespace ni_internal;

// Counted in UTF-16 units without the terminator; the longest accepted value has 255.
constexpr int kMaxValueUnits = 256;
constexpr int64_t kMaxHostTtl = 86400, kMinSockBuf = 32768, kMaxSockBuf = 10000000;
constexpr VUN_UTF16 kValidTtl[] = u"is/hostbuffer_timeout_valid_entry";
constexpr VUN_UTF16 kInvalidTtl[] = u"is/hostbuffer_timeout_invalid_entry";
constexpr VUN_UTF16 kSockBuf[] = u"is/socket_buffer_size";

enum class Param { ValidTtl, InvalidTtl, SockBuf };

// ASCII digits alone count, so a sign or a leading blank makes a value invalid.
bool isDigit(VUN_UTF16 c) { return c >= u'0' && c <= u'9'; }

// The leading decimal digits, held above every limit once they pass it.
int64_t leadingNumber(const VUN_UTF16* value) {
    // Reading stops at the first other character: "300s" gives 300.
    int64_t n = 0;
    // Once n is above 10000000 further digits are skipped, so a long value cannot overflow.
    // "99999999999" stops at 99999999, still above both upper limits, and the range checks refuse
    // it.
    for (; isDigit(*value); ++value) n = n > kMaxSockBuf ? n : n * 10 + (*value - u'0');
    return n;
}

int nullArgument(int line, const VUN_UTF16* fn, const VUN_UTF16* detail) {
    return paramInvalidText(line, detail, fn);
}

// Checks the pair; 0 with the parameter and its number, else NIEINVAL.
int checkPair(const VUN_UTF16* fn, const VUN_UTF16* name, const VUN_UTF16* value, Param* which,
              int64_t* number) {
    if (name == nullptr) return nullArgument(__LINE__, fn, u"%s: parameter invalid (name == NULL)");
    if (value == nullptr) return nullArgument(__LINE__, fn, u"%s: parameter invalid (value == NULL)");
    // The scan is bounded, so a result of 256 means that no terminator was found within the limit.
    const size_t len = strnlenU16(value, kMaxValueUnits);
    if (len >= static_cast<size_t>(kMaxValueUnits)) {
        errLine(__LINE__, u"%s: bad value (length %d >= 256)\n", fn, int(strlenU16(value)));
        return NIEINVAL;
    }
    traceLine(2, u"%s : %s=%s\n", fn, name, value);
    const bool validTtl = strcmpU16(name, kValidTtl) == 0;
    if (validTtl || strcmpU16(name, kInvalidTtl) == 0) {
        // Catches an empty value too, whose first unit is the terminator. Without this test such
        // text would be read as 0, which the range allows.
        if (!isDigit(value[0])) return NIEINVAL;
        *number = leadingNumber(value);
        if (*number > kMaxHostTtl) {
            warnLine(__LINE__, u"PRF %s  value: %s is out of range:[%d, %d]\n", name, value, 0,
                     int(kMaxHostTtl));
            return NIEINVAL;
        }
        *which = validTtl ? Param::ValidTtl : Param::InvalidTtl;
        return 0;
    }
    if (strcmpU16(name, kSockBuf) == 0) {
        if (!isDigit(value[0])) {
            warnLine(__LINE__, u"PRF %s  value: %s is invalid\n", name, value);
            return NIEINVAL;
        }
        *number = leadingNumber(value);
        // 0 is accepted apart from the range: 0 and 32768 pass, 32767 is refused.
        if ((*number > 0 && *number < kMinSockBuf) || *number > kMaxSockBuf) {
            warnLine(__LINE__, u"PRF %s  value: %s is out of range:[0; %d - %d]\n", name, value,
                     int(kMinSockBuf), int(kMaxSockBuf));
            return NIEINVAL;
        }
        *which = Param::SockBuf;
        return 0;
    }
    traceLine(2, u"%s : unknown parameter %s\n", fn, name);
    return NIEINVAL;
}

}  // namespace

// Runs the same check as NiSetPfParam and discards the parsed number, so a value can be tried
// without any setting being changed.
int NiTestPfParam(const VUN_UTF16* name, const VUN_UTF16* value) {
    Param which{};
    int64_t number = 0;
    return checkPair(u"NiTestPfParam", name, value, &which, &number);
}

int NiSetPfParam(const VUN_UTF16* name, const VUN_UTF16* value) {
    Param which{};
    int64_t number = 0;
    // which and number have meaning only after a result of 0, so nothing is applied before this
    // check.
    if (int rc = checkPair(u"NiSetPfParam", name, value, &which, &number); rc != 0) return rc;
    // The two host-buffer times have their own setters and return from here. The socket buffer
    // size leaves the switch and goes through the global parameter call below.
    switch (which) {
        case Param::ValidTtl:
            return NiSetHostBufTimeout(static_cast<int>(number));
        case Param::InvalidTtl:
            return NiSetHostBufTimeoutInvalid(static_cast<int>(number));
        case Param::SockBuf:
            break;
    }
    NI_PARAM_DATA p{};
    p.param = NIP_SOCK_BUFFER_SIZE;
    p.datatype = NI_DT_UINT;
    p.value.uint_val = static_cast<uint32_t>(number);
    return NiSetParamEx(&p);
}

// Replaces the whole record with a value-initialized one, so anything the caller had set before is
// lost; call it before filling in fields.
int NiTcInitParam(NI_TC_PARAM* param) {
    if (param == nullptr)
        return paramInvalidText(__LINE__, u"%s: parameter invalid (pParam == NULL)", u"NiTcInitParam");
    *param = NI_TC_PARAM{};
    return 0;
}
