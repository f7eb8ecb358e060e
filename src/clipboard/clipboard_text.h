#pragma once
// Text measures of the clipboard area. "Character" means a user-perceived character (an extended
// grapheme cluster); sizes are UTF-8 bytes. Text that is not UTF-8 reads its bad bytes as U+FFFD.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel::clipboard {

// The longest prefix of whole characters within maxBytes: a character that straddles the limit
// is dropped whole, so the result is never a broken character nor longer than the limit.
std::string truncateUTF8(std::string_view text, std::size_t maxBytes);
// The number of characters.
std::int64_t characterCount(std::string_view text);
// The first `count` characters (the whole text when shorter).
std::string characterPrefix(std::string_view text, std::size_t count);
// More than 20 characters, and at least two different Markdown patterns ("# ", "**", a fence, a
// task box, a table rule, ...) within the first 2000 characters (case-sensitive).
bool isMarkdown(std::string_view text);
// The text a person reads in HTML, for the sensitive-content test: tags, comments and declarations
// dropped without a gap ("pass<b>word</b>" reads "password"), character references decoded
// (numeric ones, and the named ones of the ASCII characters and the no-break space, which reads
// as a space). A reference that names nothing stays as written.
std::string readableHtmlText(std::string_view html);

}  // namespace vantorel::clipboard
