// Texts the C library makes for a locale, made to appear in a test: a message
// catalog of our own for the C library's domain, and a locale of our own whose
// day and month names are not ASCII. Each applies to the calling thread only
// (uselocale) and is undone at the end of its scope.
#pragma once

#include <libintl.h>
#include <locale.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/own_locale.h"
#include "support/temp_dir.h"

namespace locale_test {

// Our catalog's text for EINVAL: two- and three-byte characters and one that
// needs a surrogate pair in UTF-16.
inline constexpr char kEinvalText[] = "Ung\xc3\xbcltiges Argument (\xce\xa9, \xf0\x9f\x98\x80)";
inline constexpr char16_t kEinvalText16[] = u"Ung\u00fcltiges Argument (\u03a9, \U0001F600)";
// Its texts for EPERM and ENOENT: 255 and 256 bytes, 128 units each.
inline std::string Text255() {
    std::string t;
    for (int i = 0; i < 127; ++i) t += "\xc3\xa4";
    return t + "x";
}
inline std::string Text256() {
    std::string t;
    for (int i = 0; i < 128; ++i) t += "\xc3\xa4";
    return t;
}

// A compiled message catalog (.mo, little-endian, no hash table).
inline std::string MessageCatalog(std::vector<std::pair<std::string, std::string>> entries) {
    std::sort(entries.begin(), entries.end());
    const uint32_t n = static_cast<uint32_t>(entries.size());
    std::vector<uint32_t> words = {0x950412de, 0, n, 28, 28 + 8 * n, 0, 28 + 16 * n};
    std::string strings;
    const uint32_t base = 28 + 16 * n;
    std::vector<uint32_t> originals, translations;
    for (const auto& e : entries) {
        originals.insert(originals.end(), {static_cast<uint32_t>(e.first.size()),
                                           base + static_cast<uint32_t>(strings.size())});
        strings += e.first + '\0';
    }
    for (const auto& e : entries) {
        translations.insert(translations.end(), {static_cast<uint32_t>(e.second.size()),
                                                 base + static_cast<uint32_t>(strings.size())});
        strings += e.second + '\0';
    }
    words.insert(words.end(), originals.begin(), originals.end());
    words.insert(words.end(), translations.begin(), translations.end());
    std::string out(reinterpret_cast<const char*>(words.data()), words.size() * 4);
    return out + strings;
}

// While it lives, the calling thread runs in C.UTF-8 and the C library's
// texts come from our catalog.
class TranslatedErrorTexts {
public:
    TranslatedErrorTexts() {
        locale_ = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
        if (locale_ == nullptr) return;
        const std::string dir = dir_.path() + "/C.UTF-8/LC_MESSAGES";
        std::error_code ec;
        if (!std::filesystem::create_directories(dir, ec)) return;
        std::ofstream(dir + "/libc.mo", std::ios::binary)
            << MessageCatalog({{"", "Content-Type: text/plain; charset=UTF-8\n"},
                               {"Invalid argument", kEinvalText},
                               {"Operation not permitted", Text255()},
                               {"No such file or directory", Text256()}});
        old_dir_ = bindtextdomain("libc", nullptr);
        bindtextdomain("libc", dir_.path().c_str());
        old_locale_ = uselocale(locale_);
    }
    ~TranslatedErrorTexts() {
        if (old_locale_ != nullptr) {
            uselocale(old_locale_);
            bindtextdomain("libc", old_dir_.c_str());
        }
        if (locale_ != nullptr) freelocale(locale_);
    }
    TranslatedErrorTexts(const TranslatedErrorTexts&) = delete;
    TranslatedErrorTexts& operator=(const TranslatedErrorTexts&) = delete;
    bool ok() const { return old_locale_ != nullptr; }

private:
    vuntest::TempDir dir_{"vunmsg"};
    locale_t locale_ = nullptr;
    locale_t old_locale_ = nullptr;
    std::string old_dir_;
};

// While it lives, the calling thread's dates use a locale of our own, with
// "J\u00e4n" for January and "D\u00f6" for Thursday.
class OwnDayAndMonthNames {
public:
    bool ok() const { return locale_.ok(); }

private:
    vuntest::OwnLocale locale_{LC_TIME_MASK,
                               "LC_TIME\n"
                               "abday \"Son\";\"Mon\";\"Tue\";\"Wed\";\"D<U00F6>\";\"Fri\";\"Sat\"\n"
                               "day \"Sunday\";\"Monday\";\"Tuesday\";\"Wednesday\";\"Thursday\";"
                               "\"Friday\";\"Saturday\"\n"
                               "abmon \"J<U00E4>n\";\"Feb\";\"Mar\";\"Apr\";\"May\";\"Jun\";\"Jul\";"
                               "\"Aug\";\"Sep\";\"Oct\";\"Nov\";\"Dec\"\n"
                               "mon \"January\";\"February\";\"March\";\"April\";\"May\";\"June\";"
                               "\"July\";\"August\";\"September\";\"October\";\"November\";\"December\"\n"
                               "d_t_fmt \"%a %b %e %H:%M:%S %Y\"\nd_fmt \"%m/%d/%y\"\nt_fmt \"%H:%M:%S\"\n"
                               "am_pm \"AM\";\"PM\"\nt_fmt_ampm \"%I:%M:%S %p\"\nEND LC_TIME\n"};
};

}  // namespace locale_test
