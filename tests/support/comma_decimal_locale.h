#pragma once
// A locale whose decimal separator is a comma (German numbers), built by the test itself with
// localedef into a temporary folder, so a machine with only the C locales runs it too. While the
// object lives it is this thread's locale: printf-family calls format 2.5 as "2,5", as they do in
// an agent started from a German desktop session (QApplication takes the environment's locale).

#include <locale.h>

#include <string>

#include "support/temp_home.h"

namespace vantorel::testing {

class CommaDecimalLocale {
public:
    CommaDecimalLocale();
    ~CommaDecimalLocale();
    CommaDecimalLocale(const CommaDecimalLocale&) = delete;
    CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

    // Empty when the locale is in use; otherwise why it could not be made.
    const std::string& failure() const { return failure_; }

private:
    TempDir folder_;
    locale_t locale_ = nullptr;
    locale_t previous_ = nullptr;
    std::string failure_;
};

}  // namespace vantorel::testing
