#pragma once
// Small text helpers shared by the areas.

#include <string>
#include <string_view>
#include <vector>

namespace vantorel::core {

// The pieces of `text` between `separator`s, empty pieces dropped ("a..b." → ["a","b"]).
std::vector<std::string> splitNonEmpty(std::string_view text, char separator);

// Every byte but A-Z a-z 0-9 "-._~" and those in `keep` as "%XX" (upper-case hex): one URL path
// segment, query value or form value.
std::string percentEncode(std::string_view text, std::string_view keep = {});

}  // namespace vantorel::core
