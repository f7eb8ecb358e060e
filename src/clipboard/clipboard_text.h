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
// dropped without a gap ("pass<b>word</b>" reads "password"), where HTML's tokenizer ends them
// ("<!-->" and "<!--->" are whole comments, "--!>" ends one, a '<' before anything but a letter,
// '!', '/' or '?' is text); character references decoded (numeric ones, and the named ones of the
// ASCII characters and the no-break space, which reads as a space). A reference that names nothing
// stays as written; a tag or comment that never ends is read as text. Linear in the size.
std::string readableHtmlText(std::string_view html);

// The text a person reads in RTF, for the same test: groups of fonts, colours, styles, pictures,
// document information and other destinations left out, control words dropped (paragraph and line
// breaks read as a line feed, a tab as a tab), "\'hh" read as that byte's Latin-1 character,
// "\uN" as its character with the fallback the current "\ucN" names skipped. Linear in the size.
std::string readableRtfText(std::string_view rtf);
// The same RTF with each "\uN" and its fallback written "\uN\'3f", and each "\ucN" as "\uc1":
// unrtf ignores "\ucN" and takes the whole next word for the fallback. A non-breaking hyphen
// ("\_"), which unrtf drops, is written as its character.
std::string rtfForConversion(std::string_view rtf);
// Whether every word of `reading` (a run of ASCII letters and digits, compared without case) occurs
// in `converted`: a conversion that dropped or shortened one lost text a reader would see.
bool keepsEveryWord(std::string_view reading, std::string_view converted);

}  // namespace vantorel::clipboard
