#pragma once
// Text as target resolution compares it: lower-cased without regard to locale, canonically
// equivalent forms treated as equal, and counted in characters as the user sees them (grapheme
// clusters). Built on ICU.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::desktop::text {

// Lower-cased (Unicode, no locale).
std::string lowercased(std::string_view text);

// Lower-cased, then trimmed of white space and line breaks at both ends.
std::string normalizeQuery(std::string_view text);

// The user-perceived characters of the text, each in canonical composed form: two texts are
// canonically equivalent exactly when their character lists are equal.
using Characters = std::vector<std::string>;
Characters characters(std::string_view text);

// The first `count` user-perceived characters (the whole text when it has fewer).
std::string firstCharacters(std::string_view text, std::size_t count);

// The runs of Unicode letters, marks and numbers, every other character a separator.
std::vector<std::string> alphanumericWords(std::string_view text);

bool contains(const Characters& haystack, const Characters& needle);
bool startsWith(const Characters& text, const Characters& prefix);

}  // namespace vantorel::desktop::text
