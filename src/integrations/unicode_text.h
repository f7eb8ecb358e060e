#pragma once
// Text helpers on ICU strings that the client readers share.

#include <unicode/unistr.h>

#include <string>

namespace vantorel::integrations {

// A line break: LF, VT, FF, CR, NEL, LINE SEPARATOR or PARAGRAPH SEPARATOR.
bool isLineBreak(UChar32 c);
std::string utf8(const icu::UnicodeString& text);

}  // namespace vantorel::integrations
