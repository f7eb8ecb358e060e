#pragma once
// Unicode white space as the scoped-files service trims and splits text.

#include <string_view>
#include <vector>

namespace vantorel::files::scoped_text {

// The length in bytes of the white-space character (line breaks included) at the start of
// `text`, 0 when there is none.
std::size_t spaceAt(std::string_view text);
std::size_t spaceBefore(std::string_view text);
std::string_view trimmed(std::string_view text);
// Pieces between runs of white space, empty ones dropped.
std::vector<std::string_view> words(std::string_view text);

}  // namespace vantorel::files::scoped_text
