#include "integrations/unicode_text.h"

#include <unicode/uchar.h>

namespace vantorel::integrations {

bool isLineBreak(UChar32 c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isSpaceOrBreak(UChar32 c) { return u_isUWhiteSpace(c) || isLineBreak(c); }

icu::UnicodeString trimmed(const icu::UnicodeString& text) {
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && isSpaceOrBreak(text.char32At(start))) start = text.moveIndex32(start, 1);
    while (end > start) {
        const int32_t before = text.moveIndex32(end, -1);
        if (!isSpaceOrBreak(text.char32At(before))) break;
        end = before;
    }
    return icu::UnicodeString(text, start, end - start);
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace vantorel::integrations
