#pragma once
// Text helpers on ICU strings that the client readers share.

#include <unicode/unistr.h>

#include <string>

namespace vantorel::integrations {

// A line break: LF, VT, FF, CR, NEL, LINE SEPARATOR or PARAGRAPH SEPARATOR.
bool isLineBreak(UChar32 c);
// White space (Unicode's White_Space) or a line break.
bool isSpaceOrBreak(UChar32 c);
// `text` without white space and line breaks at either end.
icu::UnicodeString trimmed(const icu::UnicodeString& text);
std::string utf8(const icu::UnicodeString& text);

}  // namespace vantorel::integrations
