#pragma once

#include <string>
#include <string_view>

namespace vantorel::core {

// Random (version 4) UUID texts, 36 characters.
std::string uuidUpper();
std::string uuidLower();
// 8-4-4-4-12 hex digits of either case.
bool isUuid(std::string_view text);
bool isLowerUuid(std::string_view text);
bool isUpperUuid(std::string_view text);
// UUIDs read in either case are kept upper-case, the form they are stored and compared in:
// true (and the text upper-cased) for a UUID, false (text unchanged) otherwise.
bool canonicalizeUuid(std::string& text);
// Both are UUIDs naming the same identifier, whatever their letter case.
bool sameUuid(std::string_view a, std::string_view b);
// The upper-case form of a UUID; any other text unchanged (so that it still fails its check).
std::string canonicalUuidOr(std::string text);

}  // namespace vantorel::core
