#pragma once
// Small text helpers shared by the areas.

#include <unicode/uversion.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

U_NAMESPACE_BEGIN
class UnicodeString;
U_NAMESPACE_END

namespace vantorel::core {

// A-Z as a-z, every other byte as it is, whatever the process locale (std::tolower follows it).
constexpr char asciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string asciiLowered(std::string_view text);
// a-z as A-Z, every other byte as it is.
constexpr char asciiUpper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string asciiUppered(std::string_view text);
// No byte of 0x80 or above.
bool isAscii(std::string_view text);
// Lower case by the full Unicode mapping of the root locale (ASCII text byte by byte); text that is
// not UTF-8 has U+FFFD for what cannot be read.
std::string lowered(std::string_view text);

// `text` without the bytes of `spaces` at either end.
std::string_view trimmed(std::string_view text, std::string_view spaces = " \t\r\n");
// `text` (its units from `start` up to `end`) without Unicode white space, line breaks included,
// at either end.
icu::UnicodeString trimmedUnicode(const icu::UnicodeString& text);
icu::UnicodeString trimmedUnicode(const icu::UnicodeString& text, std::int32_t start, std::int32_t end);

// The pieces of `text` between `separator`s, empty pieces dropped ("a..b." → ["a","b"]).
std::vector<std::string> splitNonEmpty(std::string_view text, char separator);

// The whole of `text` as a decimal number of type T: digits only, a '-' first for signed types;
// none when empty, out of range or followed by anything.
template <typename T>
std::optional<T> wholeNumber(std::string_view text) {
    T value{};
    if (text.empty()) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Every byte but A-Z a-z 0-9 "-._~" and those in `keep` as "%XX" (upper-case hex): one URL path
// segment, query value or form value.
std::string percentEncode(std::string_view text, std::string_view keep = {});

// Numbers for the wire, files, databases and log lines, always with a '.' whatever the process
// locale (QApplication adopts the desktop's, where printf would write "2,3"). The printf family
// is not used for floating values: the build refuses it (cmake/check_layers.cmake).
// `decimals` digits after the point, rounded as printf rounds: fixedDecimal(2.345, 1) is "2.3".
std::string fixedDecimal(double value, int decimals);
// Up to `significant` significant digits, trailing zeros dropped, as printf's shortest form writes them
// (0.5 → "0.5", 120 → "120", 1e-05 → "1e-05").
std::string generalDecimal(double value, int significant = 6);

}  // namespace vantorel::core
