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

}  // namespace vantorel::core
