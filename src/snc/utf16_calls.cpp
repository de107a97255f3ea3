// The UTF-16 twins of the SNC calls: texts are narrowed on the way in
// (units above U+00FF refused) and widened on the way out. They add no lock
// and no trace: the 8-bit call does both.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "process/dptrc.h"
#include "snc/host_bridge.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

namespace {

constexpr int kNameBytes = 256;
constexpr int kParamBytes = 1024;

// A name narrowed for the 8-bit call; rc is -17 when it needs 256 bytes or
// more, -18 for a unit above U+00FF, before any SNC work.
struct Narrow {
    // Sized for the larger of the two capacities, so one type serves names (256) and library
    // values (1024). A capacity handed to the constructor must not exceed this array.
    char text[kParamBytes];
    // Points into this object's own text, so the Narrow must outlive the 8-bit call that gets it,
    // and a copied Narrow would still point at the source's array. It stays null after a refused
    // conversion.
    const char* value = nullptr;
    int rc = 0;
    Narrow(const VUN_UTF16* in, int capacity) {
        // Null input is no error here: rc stays 0 and value stays null, so the 8-bit call receives
        // the null and decides what it means.
        if (in == nullptr) return;
        int cut = SncI_strmaxcpy_UC2name(text, in, capacity);
        // An invalid unit keeps its own code; every other non-zero result counts as too long.
        // SncSetParamU shares this path, so an overlong library value is also reported as
        // SNCERR_NAME_TOO_LONG.
        if (cut == SNCERR_INVALID_NAME)
            rc = SNCERR_INVALID_NAME;
        else if (cut != 0)
            rc = SNCERR_NAME_TOO_LONG;
        else
            value = text;
    }
};

// Widens into the record's UTF-16 area, beside its 8-bit text.
const VUN_UTF16* Widened(const char* printable) {
    // Steps back from the printable field to the start of its record. This holds only if the
    // pointer is the first byte of that field; with a string from elsewhere, the write below would
    // land in unrelated memory.
    auto* name =
        reinterpret_cast<SNC_XPNAME*>(const_cast<char*>(printable) - offsetof(SNC_XPNAME, printable));
    SncI_strmaxcpy_char2UC(name->printable_u16, printable, int(std::size(name->printable_u16)));
    return name->printable_u16;
}

// The pointer forms' texts all sit in a name record's printable field.
template <typename Call>
int PointerOut(Call&& call, const VUN_UTF16** out) {
    // Starts as null so that a call which returns without setting it yields a null result. The
    // caller's pointer is written on every path, so an old value never survives a failure.
    const char* text = nullptr;
    int rc = call(&text);
    *out = rc == 0 && text != nullptr ? Widened(text) : nullptr;
    return rc;
}

// Copy out: the text with its terminator must fit the capacity.
int CopyOut(int rc, const char* text, VUN_UTF16* buffer, int capacity, int too_long) {
    if (rc != 0) return rc;
    // The terminator counts: a five-character name needs capacity 6, and with 5 nothing is copied.
    // As the sum is at least 1, a capacity of zero or below ends here too, which
    // SncAclKeyToNameU_r relies on.
    if (int(std::strlen(text)) + 1 > capacity) return too_long;
    SncI_strmaxcpy_char2UC(buffer, text, capacity);
    return 0;
}

// Per-thread static buffers of the static forms.
struct StaticTexts {
    // One array for each kind of text, so fetching a description leaves an error name obtained
    // earlier intact. The next call of the same kind on the same thread overwrites it.
    VUN_UTF16 name[256];
    VUN_UTF16 description[256];
    VUN_UTF16 info[2048];
    VUN_UTF16 param[1024];
    VUN_UTF16 session_param[1024];
};
StaticTexts& Statics() {
    thread_local StaticTexts texts;
    return texts;
}

}  // namespace

int SncInitU(int program_type, const VUN_UTF16* ini_file, unsigned char* sec_avail, void* unused) {
    char name[kNameBytes];
    const char* narrowed = nullptr;
    if (ini_file != nullptr) {
        SncI_strmaxcpy_UC2char(name, ini_file, kNameBytes);
        narrowed = name;
    }
    return SncInit(program_type, narrowed, sec_avail, unused);
}

int SncSetParamU(int type, const VUN_UTF16* value, int) {
    bool library = type == SNC_PARAM_LIBNAME || type == SNC_PARAM_LIBNAME_1 || type == SNC_PARAM_LIBNAME_2 ||
                   type == SNC_PARAM_LIBNAME_3;
    // For other types the value text is never looked at: the 8-bit call gets null and its answer
    // is returned.
    if (!library) return SncSetParam(type, nullptr);
    Narrow n(value, kParamBytes);
    if (n.rc != 0) return n.rc;
    return SncSetParam(type, n.value);
}

int SncGetParamU(int type, const VUN_UTF16** text, int* number) {
    const char* narrow = nullptr;
    int rc = SncGetParam(type, &narrow, number);
    // Only this type yields a text; for the rest the caller's text pointer is left untouched, and
    // the number comes straight from the 8-bit call. The test is on the text, not on rc.
    if (type == SNC_PARAM_LIBNAME && narrow != nullptr) {
        SncI_strmaxcpy_char2UC(Statics().param, narrow, int(std::size(Statics().param)));
        if (text != nullptr) *text = Statics().param;
    }
    return rc;
}

int SncGetSessionParamU(SNC_HDL handle, int type, const VUN_UTF16** text, int* number) {
    const char* narrow = nullptr;
    int rc = SncGetSessionParam(handle, type, &narrow, number);
    if (type == SNC_PARAM_LIBNAME && narrow != nullptr) {
        // Kept apart from the array SncGetParamU uses, so a caller can hold both values at once.
        SncI_strmaxcpy_char2UC(Statics().session_param, narrow, int(std::size(Statics().session_param)));
        if (text != nullptr) *text = Statics().session_param;
    }
    return rc;
}

int SncSetMyNameU(SNC_HDL handle, const VUN_UTF16* name) {
    Narrow n(name, kNameBytes);
    return n.rc != 0 ? n.rc : SncSetMyName(handle, n.value);
}

int SncSessionAcceptFromU(SNC_HDL handle, int size_hint, const VUN_UTF16* from_name) {
    Narrow n(from_name, kNameBytes);
    return n.rc != 0 ? n.rc : SncSessionAcceptFrom(handle, size_hint, n.value);
}

int SncSessionInitiatorU(SNC_HDL handle, int auth_type, int size_hint, const VUN_UTF16* target) {
    Narrow n(target, kNameBytes);
    return n.rc != 0 ? n.rc : SncSessionInitiator(handle, auth_type, size_hint, n.value);
}

int SncNameToAclKeyU(const VUN_UTF16* name, const unsigned char** key, int* key_len) {
    Narrow n(name, kNameBytes);
    return n.rc != 0 ? n.rc : SncNameToAclKey(n.value, key, key_len);
}

int SncNameToAclKeyU_r(const VUN_UTF16* name, unsigned char* buffer, int size, int* length) {
    Narrow n(name, kNameBytes);
    if (n.rc != 0) return n.rc;
    // Must precede the cast below: -1 converted to size_t would claim an enormous buffer. A bad
    // name is reported ahead of a bad size.
    if (size < 0) return SNCERR_FUNC_ARGS;
    // The caller's length changes only where the 8-bit call writes it.
    constexpr size_t kUnwritten = SIZE_MAX;
    size_t got = kUnwritten;
    int rc = SncNameToAclKey_r(n.value, buffer, size_t(size), length != nullptr ? &got : nullptr);
    // Tests for the marker rather than for rc, so a length written along with an error still
    // reaches the caller, and a genuine 0 is passed on as well.
    if (length != nullptr && got != kUnwritten) *length = int(got);
    return rc;
}

int SncGetPeerNameU(SNC_HDL handle, const VUN_UTF16** name) {
    // PointerOut writes through its out pointer unconditionally, so null has to be turned away
    // first; the 8-bit call supplies the return code.
    if (name == nullptr) return SncGetPeerName(handle, nullptr);
    return PointerOut([&](const char** text) { return SncGetPeerName(handle, text); }, name);
}

int SncGetMyNameU(SNC_HDL handle, const VUN_UTF16** name) {
    if (name == nullptr) return SncGetMyName(handle, nullptr);
    return PointerOut([&](const char** text) { return SncGetMyName(handle, text); }, name);
}

int SncAclKeyToNameU(const unsigned char* key, int key_len, const VUN_UTF16** name) {
    // A negative length reaches the 8-bit call as no key, which it refuses.
    const size_t length = key_len < 0 ? 0 : size_t(key_len);
    // No out pointer: the 8-bit call refuses it and traces the key it got.
    if (name == nullptr) return SncAclKeyToName(key, length, nullptr);
    return PointerOut([&](const char** text) { return SncAclKeyToName(key, length, text); }, name);
}

int SncAclKeyToNameU_r(const unsigned char* key, int key_len, VUN_UTF16* buffer, int capacity) {
    if (buffer == nullptr || key_len < 0) return SNCERR_FUNC_ARGS;
    // No room is no refusal of its own: the conversion runs, and any name it
    // gives is too long.
    if (capacity > 0) buffer[0] = 0;
    char text[kNameBytes] = {};
    // The conversion runs as an argument and so has finished before CopyOut reads the text; only
    // the array's address is passed beside it.
    return CopyOut(SncAclKeyToName_r(key, size_t(key_len), text, sizeof text), text, buffer, capacity,
                   SNCERR_BUFFER_TOO_SMALL);
}

int SncGetMyNameU_r(SNC_HDL handle, VUN_UTF16* buffer, int capacity) {
    if (buffer == nullptr || capacity <= 0) return SNCERR_FUNC_ARGS;
    // Emptied before the call, so a failure leaves the caller a terminated empty string.
    buffer[0] = 0;
    char text[kNameBytes] = {};
    return CopyOut(SncGetMyName_r(handle, text, sizeof text), text, buffer, capacity,
                   SNCERR_BUFFER_TOO_SMALL);
}

int SncGetIdentityU(SNC_HDL handle, VUN_UTF16* buffer, int capacity, int role, unsigned char check,
                    long* lifetime) {
    if (buffer == nullptr || capacity <= 0) return SNCERR_FUNC_ARGS;
    buffer[0] = 0;
    char text[kNameBytes] = {};
    // The lifetime goes directly to the 8-bit call, so it may already be set when the copy out
    // then reports the name as too long.
    return CopyOut(SncGetIdentity(handle, text, sizeof text, role, check, lifetime), text, buffer, capacity,
                   SNCERR_NAME_TOO_LONG);
}

int SncGetAdapterNameU(SNC_HDL handle, unsigned int slot, VUN_UTF16* buffer, int capacity) {
    if (buffer == nullptr || capacity <= 0) return SncGetAdapterName(handle, slot, nullptr, 0);
    buffer[0] = 0;
    char text[160] = {};
    int rc = SncGetAdapterName(handle, slot, text, sizeof text);
    // Copied whatever rc says: the zeroed local array makes this an empty string if the call wrote
    // nothing. The returned code is that of the 8-bit call alone.
    SncI_strmaxcpy_char2UC(buffer, text, capacity);
    return rc;
}

int SncGetPeerAdapterNameU(SNC_HDL handle, VUN_UTF16* buffer, int capacity) {
    if (buffer == nullptr || capacity <= 0) return SncGetPeerAdapterName(handle, nullptr, 0);
    buffer[0] = 0;
    char text[160] = {};
    int rc = SncGetPeerAdapterName(handle, text, sizeof text);
    SncI_strmaxcpy_char2UC(buffer, text, capacity);
    return rc;
}

VUN_UTF16* SncErrorNameU_r(int code, VUN_UTF16* buffer, int capacity) {
    if (buffer == nullptr || capacity <= 0) return nullptr;
    buffer[0] = 0;
    SncI_strmaxcpy_char2UC(buffer, SncErrorName(code), capacity);
    return buffer;
}

VUN_UTF16* SncErrorDescriptionU_r(int code, VUN_UTF16* buffer, int capacity) {
    if (buffer == nullptr || capacity <= 0) return nullptr;
    buffer[0] = 0;
    SncI_strmaxcpy_char2UC(buffer, SncErrorDescription(code), capacity);
    return buffer;
}

const VUN_UTF16* SncErrorNameU(int code) {
    // The array's size is a positive constant, so the null return of the _r form cannot occur
    // here.
    return SncErrorNameU_r(code, Statics().name, int(std::size(Statics().name)));
}

const VUN_UTF16* SncErrorDescriptionU(int code) {
    return SncErrorDescriptionU_r(code, Statics().description, int(std::size(Statics().description)));
}

int SncGetErrorTextU(SNC_HDL handle, int number, VUN_UTF16* buffer, int capacity) {
    if (buffer == nullptr || capacity <= 0) return 0;
    buffer[0] = 0;
    char text[512] = {};
    // This call answers 1 for a text and 0 for none, not an SNC error code.
    if (SncGetErrorText(handle, number, text, sizeof text) != 1) return 0;
    SncI_strmaxcpy_char2UC(buffer, text, capacity);
    return 1;
}

int SncErrorInformationU(SNC_HDL handle, int rc, SNC_ERROR_INFO_U* info) {
    if (info == nullptr) return SNCERR_FUNC_ARGS;
    *info = SNC_ERROR_INFO_U{};
    SNC_ERROR_INFO narrow;
    int code = SncErrorInformation(handle, rc, &narrow);
    if (code != 0) return code;
    info->line = narrow.line;
    info->rc = narrow.rc;
    const char* texts[9] = {narrow.name,        narrow.function,   narrow.file,
                            narrow.description, narrow.message,    narrow.gss_call,
                            narrow.major_text,  narrow.minor_text, narrow.detail};
    // Paired by index with the array above: a new field must take the same position in both, and
    // the count of 9 must change in both and in the loop.
    const VUN_UTF16** slots[9] = {&info->name,        &info->function,   &info->file,
                                  &info->description, &info->message,    &info->gss_call,
                                  &info->major_text,  &info->minor_text, &info->detail};
    // All the texts are packed into this one per-thread area, so the pointers in info hold until
    // this thread's next call of this function.
    VUN_UTF16* area = Statics().info;
    size_t used = 0;
    constexpr size_t kMax = std::extent_v<decltype(StaticTexts::info)>;
    for (int i = 0; i < 9; ++i) {
        // A missing text keeps the null set by the clearing above, while an empty one gets a
        // pointer to its terminator.
        if (texts[i] == nullptr) continue;
        size_t need = std::strlen(texts[i]) + 1;
        // The last unit is never used: with 2000 of 2048 taken, a need of 47 fits and 48 is
        // refused. On refusal, the slots filled so far stay set and the rest stay null.
        if (used + need >= kMax) {
            SncPDevTraceErr("krn/snc/sncxxuc", __LINE__,
                            "%.32s: Internal buffer size exceeded: have=%lu max=%lu, need=%lu !",
                            "SncI_add_unicode_info", (unsigned long)used, (unsigned long)kMax,
                            (unsigned long)need);
            return SNCERR_NO_RESOURCE;
        }
        // Writing the terminator first completes an empty text, whose need is 1, without a copy.
        area[used] = 0;
        if (need > 1) SncI_strmaxcpy_char2UC(area + used, texts[i], int(need));
        *slots[i] = area + used;
        // The need includes the terminator, so a three-character text at 0 puts the next one at 4.
        used += need;
    }
    return 0;
}

int SncSetTraceFileU(FILE* stream) { return SncSetTraceFile(stream); }
