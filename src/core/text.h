#pragma once
// Small text helpers shared by the areas.

#include <string>
#include <string_view>
#include <vector>

namespace vantorel::core {

// The pieces of `text` between `separator`s, empty pieces dropped ("a..b." → ["a","b"]).
std::vector<std::string> splitNonEmpty(std::string_view text, char separator);

}  // namespace vantorel::core
