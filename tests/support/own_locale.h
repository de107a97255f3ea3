// A locale of our own for a test: a definition of some categories, compiled
// here with localedef on a C.UTF-8 base, is the calling thread's locale while
// the object lives. Needs localedef and its UTF-8 character map: ok() says
// whether the locale could be made.
#pragma once

#include <locale.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "runtime/sanitizers.h"
#include "support/temp_dir.h"

#if defined(VUN_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

namespace vuntest {

class OwnLocale {
public:
    OwnLocale(int categoryMask, const std::string& definition) {
        const std::string source = dir_.file("own.def");
        std::ofstream(source) << definition;
        // A definition of some categories only: localedef warns about the rest (-c).
        std::system(
            ("localedef -c -i '" + source + "' -f UTF-8 '" + dir_.file("own.UTF-8") + "' > /dev/null 2>&1")
                .c_str());
        base_ = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
        if (base_ == nullptr) return;
        // The C library looks for the locale along LOCPATH when it loads it.
        const char* was = getenv("LOCPATH");
        const std::string saved = was != nullptr ? was : "";
        setenv("LOCPATH", dir_.path().c_str(), 1);
        {
            // The C library keeps the search path it builds from LOCPATH and
            // frees it nowhere: its bytes are not ours to report.
#if defined(VUN_ADDRESS_SANITIZER)
            __lsan::ScopedDisabler libraryKeepsThePath;
#endif
            locale_ = newlocale(categoryMask, "own.UTF-8", base_);
        }
        if (was != nullptr) {
            setenv("LOCPATH", saved.c_str(), 1);
        } else {
            unsetenv("LOCPATH");
        }
        if (locale_ == nullptr) return;
        base_ = nullptr;  // now part of locale_
        old_locale_ = uselocale(locale_);
    }
    ~OwnLocale() {
        if (old_locale_ != nullptr) uselocale(old_locale_);
        if (locale_ != nullptr) freelocale(locale_);
        if (base_ != nullptr) freelocale(base_);
    }
    OwnLocale(const OwnLocale&) = delete;
    OwnLocale& operator=(const OwnLocale&) = delete;
    bool ok() const { return old_locale_ != nullptr; }

private:
    TempDir dir_{"vunloc"};
    locale_t base_ = nullptr;
    locale_t locale_ = nullptr;
    locale_t old_locale_ = nullptr;
};

}  // namespace vuntest
