// Hex dumps: line layout, the character tables and the hiding of secrets.
#include "process/dphex.h"

#include <cstring>

#include "process/dptrc_internal.h"
#include "runtime/runtime.h"
#include "runtime/u16printf.h"

// EBCDIC 273 to ISO 8859-1 and back, with controls shown as blanks.
const unsigned char ct_ebcdic_to_ascii[256] = {
    0x20, 0x20, 0x20, 0x20, 0x20, 0x09, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0xA0, 0xE2, 0x7B, 0xE0, 0xE1, 0xE3, 0xE5, 0xE7, 0xF1, 0xC4, 0x2E, 0x3C, 0x28, 0x2B, 0x21,
    0x26, 0xE9, 0xEA, 0xEB, 0xE8, 0xED, 0xEE, 0xEF, 0xEC, 0x7E, 0xDC, 0x24, 0x2A, 0x29, 0x3B, 0x5E,
    0x2D, 0x2F, 0xC2, 0x5B, 0xC0, 0xC1, 0xC3, 0xC5, 0xC7, 0xD1, 0xF6, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,
    0xF8, 0xC9, 0xCA, 0xCB, 0xC8, 0xCD, 0xCE, 0xCF, 0xCC, 0x60, 0x3A, 0x23, 0xA7, 0x27, 0x3D, 0x22,
    0xD8, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0xAB, 0xBB, 0xF0, 0xFD, 0xDE, 0xB1,
    0xB0, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0xAA, 0xBA, 0xE6, 0x20, 0xC6, 0xA4,
    0xB5, 0xDF, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xA1, 0xBF, 0xD0, 0xDD, 0xFE, 0xAE,
    0xA2, 0xA3, 0xA5, 0xB7, 0xA9, 0x40, 0xB6, 0xBC, 0xBD, 0xBE, 0xAC, 0x7C, 0xAF, 0xA8, 0xB4, 0xD7,
    0xE4, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x20, 0xF4, 0xA6, 0xF2, 0xF3, 0xF5,
    0xFC, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0xB9, 0xFB, 0x7D, 0xF9, 0xFA, 0xFF,
    0xD6, 0xF7, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xB2, 0xD4, 0x5C, 0xD2, 0xD3, 0xD5,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0xB3, 0xDB, 0x5D, 0xD9, 0xDA, 0x20,
};
const unsigned char ct_ascii_to_ebcdic[256] = {
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x05, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,
    0x40, 0x4F, 0x7F, 0x7B, 0x5B, 0x6C, 0x50, 0x7D, 0x4D, 0x5D, 0x5C, 0x4E, 0x6B, 0x60, 0x4B, 0x61,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x5E, 0x4C, 0x7E, 0x6E, 0x6F,
    0xB5, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,
    0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0x63, 0xEC, 0xFC, 0x5F, 0x6D,
    0x79, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0x43, 0xBB, 0xDC, 0x59, 0x40,
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,
    0x41, 0xAA, 0xB0, 0xB1, 0x9F, 0xB2, 0xCC, 0x7C, 0xBD, 0xB4, 0x9A, 0x8A, 0xBA, 0x40, 0xAF, 0xBC,
    0x90, 0x8F, 0xEA, 0xFA, 0xBE, 0xA0, 0xB6, 0xB3, 0x40, 0xDA, 0x9B, 0x8B, 0xB7, 0xB8, 0xB9, 0xAB,
    0x64, 0x65, 0x62, 0x66, 0x4A, 0x67, 0x9E, 0x68, 0x74, 0x71, 0x72, 0x73, 0x78, 0x75, 0x76, 0x77,
    0xAC, 0x69, 0xED, 0xEE, 0xEB, 0xEF, 0xE0, 0xBF, 0x80, 0xFD, 0xFE, 0xFB, 0x5A, 0xAD, 0x8E, 0xA1,
    0x44, 0x45, 0x42, 0x46, 0xC0, 0x47, 0x9C, 0x48, 0x54, 0x51, 0x52, 0x53, 0x58, 0x55, 0x56, 0x57,
    0x8C, 0x49, 0xCD, 0xCE, 0xCB, 0xCF, 0x6A, 0xE1, 0x70, 0xDD, 0xDE, 0xDB, 0xD0, 0x8D, 0xAE, 0xDF,
};

namespace {

// A value begins after start and ends with whichever of the two end texts comes first. Both are
// plain 8-bit text; MatchesAt compares them in the form in which start was found.
struct HideRow {
    const char* start;
    const char* end[2];
};

// Tried in order; every row matches in any case, as 8-bit, UTF-16 (both byte
// orders) and, for EBCDIC dumps, EBCDIC 273 text.
const HideRow dpHidePatterns[12] = {
    {"password", {"&", "\n"}},       {"PASSWORD", {"&", "\n"}},      {"ssolist", {"&", " "}},
    {"authorization", {"&", "\n"}},  {"Authorization", {"&", "\n"}}, {"x-auth-token", {"&", " "}},
    {"sessionid=", {";", "\n"}},     {"ssoticket=", {";", "\n"}},    {"jsessionid=", {";", "\n"}},
    {"session_token=", {";", "\n"}}, {"auth_token=", {";", "\n"}},   {"lbsession=", {";", "\n"}},
};

constexpr int kForms = 4;

// Folds A to Z alone and ignores the locale, so the same dump is hidden alike everywhere.
unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// Byte length of an 8-bit text in a form.
int FormLength(const char* text, int form) {
    // The text password has 8 characters: 8 bytes in forms 0 and 3, 16 in the two UTF-16 forms.
    int n = static_cast<int>(strlen(text));
    return form == 1 || form == 2 ? 2 * n : n;
}

// Whether the text, in the form, stands at data[k] (letters in any case).
bool MatchesAt(const unsigned char* data, int k, const char* text, int form) {
    // Reads as many bytes from data[k] as FormLength gives and checks no bound, so the caller must
    // have made sure that they lie within the dump.
    for (int i = 0; text[i] != 0; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        auto up = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        switch (form) {
            case 0:
                if (Lower(data[k + i]) != Lower(c)) return false;
                break;
            case 1:
                if (Lower(data[k + 2 * i]) != Lower(c) || data[k + 2 * i + 1] != 0) return false;
                break;
            case 2:
                if (data[k + 2 * i] != 0 || Lower(data[k + 2 * i + 1]) != Lower(c)) return false;
                break;
            default: {
                // Adding 32 does not change case in EBCDIC, so both cases of the letter are
                // translated and compared separately.
                unsigned char b = data[k + i];
                if (b != ct_ascii_to_ebcdic[Lower(c)] && b != ct_ascii_to_ebcdic[up]) return false;
            }
        }
    }
    return true;
}

// One byte's hiding step; true when the byte is hidden.
bool HideStep(DP_HIDE_INFO* h, const unsigned char* data, int k, int n, bool ebcdic) {
    // Must be called once for each byte, in ascending order, because the state moves on with every
    // call. In password=ab&c the 8 pattern bytes are shown, then =ab& is hidden, and c is shown
    // again.
    if (!h->hiding) {
        for (int row = 0; row < 12 && !h->hiding; ++row) {
            for (int form = 0; form < kForms; ++form) {
                if (form == 3 && !ebcdic) continue;
                int len = FormLength(dpHidePatterns[row].start, form);
                // At least one byte must follow the pattern, otherwise there is no value to hide.
                // Setting show to len keeps the pattern itself readable.
                if (len < n && k < n - len && MatchesAt(data, k, dpHidePatterns[row].start, form)) {
                    *h = DP_HIDE_INFO{1, k, -1, row, len, form};
                    break;
                }
            }
        }
    }
    if (!h->hiding) return false;
    // The end is one past the marker, so the marker is hidden too. If no marker turns up, end
    // stays -1 and hiding runs to the last byte of the dump.
    if (h->end == -1) {
        for (const char* marker : dpHidePatterns[h->row].end) {
            int len = FormLength(marker, h->form);
            if (k < n - len && MatchesAt(data, k, marker, h->form)) {
                h->end = k + len;
                break;
            }
        }
    }
    bool hidden = true;
    if (h->show > 0) {
        --h->show;
        hidden = false;
    }
    // Resets on the last hidden byte, which lets a new pattern start at the very next one. A
    // two-byte UTF-16 marker sets end to k + 2, so the reset waits for its second byte.
    if (h->end != -1 && k + 1 >= h->end) DpTrcInitHideInfo(h);
    return hidden;
}

const VUN_UTF16 kDphexRuler[] = u"------------------------------------------------------------------------\n";

}  // namespace

unsigned char PrEcho(unsigned char c) { return c; }
// DpTraceLine recognises an EBCDIC dump by comparing its converter with this function, so a
// wrapper around it would turn off the EBCDIC patterns.
unsigned char PrToAscii(unsigned char c) { return ct_ebcdic_to_ascii[c]; }
unsigned char PrToEbcdic(unsigned char c) { return ct_ascii_to_ebcdic[c]; }

void DpTrcInitHideInfo(DP_HIDE_INFO* state) { *state = DP_HIDE_INFO{0, 0, -1, 0, 0, 0}; }

int DpTraceLine(VUN_UTF16* line, const unsigned char* line_address, int offset, int, int printed_offset,
                const unsigned char* data, int length, int lines, int last_valid, PR_CONVERTER convert,
                int raw_prefix, int, DP_HIDE_INFO* hide) {
    static const char hex[] = "0123456789abcdef";
    // A failed or cut prefix is dropped by starting again at 0. With at most 63 units here, 36 for
    // the hex column, 19 for the character column and its ends, and the terminator, a line needs
    // 119 units.
    int n = snprintf_sU16(line, 64, u"%p  %6.6d  ", static_cast<const void*>(line_address), printed_offset);
    if (n < 0 || n >= 64) n = 0;
    // For 20 bytes there are 2 lines and last_valid is 3: on the second line slots 4 to 15 stay
    // blank, which keeps the character column aligned.
    bool last_line = offset / 16 == lines - 1;
    bool hidden[16] = {};
    bool hiding = hide != nullptr && vun::trc::dpTrcHidingActive.load() != 0;
    for (int slot = 0; slot < 16; ++slot) {
        int k = offset + slot;
        bool present = !(last_line && slot > last_valid) && k < length;
        // The hiding state advances in this loop alone. The character column below reuses
        // hidden[], since a second call for the same byte would upset the state.
        if (present && hiding) hidden[slot] = HideStep(hide, data, k, length, convert == PrToAscii);
        if (!present) {
            line[n++] = u' ';
            line[n++] = u' ';
        } else if (hidden[slot]) {
            line[n++] = u'x';
            line[n++] = u'x';
        } else {
            line[n++] = static_cast<VUN_UTF16>(hex[data[k] >> 4]);
            line[n++] = static_cast<VUN_UTF16>(hex[data[k] & 15]);
        }
        if (slot % 4 == 3) line[n++] = u' ';
    }
    line[n++] = u'|';
    for (int slot = 0; slot < 16; ++slot) {
        int k = offset + slot;
        bool present = !(last_line && slot > last_valid) && k < length;
        VUN_UTF16 c = u' ';
        if (present) {
            // raw_prefix is a position in the whole dump, not in the line: bytes before it are
            // shown unconverted.
            unsigned char b = k >= raw_prefix ? convert(data[k]) : data[k];
            // Whatever is not printable ASCII after conversion becomes a dot, so control
            // characters cannot break the line.
            c = hidden[slot] || b < 32 || b > 126 ? u'.' : b;
        }
        line[n++] = c;
    }
    line[n++] = u'|';
    line[n++] = u'\n';
    line[n] = 0;
    return 0;
}

void DpPrintBin(TRACE_HANDLE h, const VUN_UTF16* title, const void* data, int length, int charset, int write,
                int raw_prefix) {
    if (data == nullptr || length <= 0) return;
    PR_CONVERTER convert = charset == 0   ? PrEcho
                           : charset == 1 ? PrToAscii
                           : charset == 2 ? PrToEbcdic
                                          : nullptr;
    if (convert == nullptr) return;
    // A size hook must not switch the file between the lines of one dump.
    CTrcSetFileSwitchForbidden();
    auto* bytes = static_cast<const unsigned char*>(data);
    // Length 16 gives 1 line with last_valid 15, length 17 gives 2 lines with last_valid 0. Length
    // 0 has been turned away above.
    int lines = (length + 15) / 16;
    int last_valid = (length - 1) % 16;
    // Locks for each line and not for the whole dump, so lines of other threads may fall in
    // between. EntLev is set under the same lock because it is shared.
    auto put = [h](const VUN_UTF16* format, const VUN_UTF16* text) {
        DpLock();
        EntLev = 2;
        DpTrcNoTi(h, format, text);
        DpUnlock();
    };
    if (write) {
        put(u"Address   Offset  %s\n", title != nullptr ? title : u"");
        put(u"%s", kDphexRuler);
    }
    // One state serves the whole dump, so a value that runs over a line break stays hidden on the
    // next line.
    DP_HIDE_INFO hide;
    DpTrcInitHideInfo(&hide);
    VUN_UTF16 line[160];
    for (int i = 0; i < lines; ++i) {
        DpTraceLine(line, bytes + 16 * i, 16 * i, i, 16 * i, bytes, length, lines, last_valid, convert,
                    raw_prefix, i == 0, &hide);
        if (write) put(u"%s", line);
    }
    if (write) put(u"%s", kDphexRuler);
    // Pairs with the call above; a return added in between would leave switching forbidden.
    CTrcSetFileSwitchAllowed();
}

void PrBinAll(TRACE_HANDLE h, const VUN_UTF16* title, const void* data, int length, int charset) {
    DpPrintBin(h, title, data, length, charset, 1, 0);
}

const VUN_UTF16* PrPtrToStr(const void* p) {
    // One buffer per thread: Java threads dump concurrently.
    thread_local VUN_UTF16 buf[32];
    // The text lasts until the same thread calls again, so two calls within one argument list
    // would end up sharing one result.
    snprintf_sU16(buf, 32, u"%p", p);
    return buf;
}
