#pragma once
// Our own filling of table texts: "%@" takes a text, "%d" an integer, "%%" is a
// percent sign. Table texts never reach printf, so a wrong argument list can at
// worst leave a placeholder visible.

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

class QString;

namespace vantorel::i18n {

class FormatArgument {
public:
    FormatArgument(std::string_view text) : value_(std::string(text)) {}
    FormatArgument(const char* text) : value_(std::string(text ? text : "")) {}
    FormatArgument(const std::string& text) : value_(text) {}
    FormatArgument(std::string&& text) : value_(std::move(text)) {}
    FormatArgument(const QString& text);

    template <std::signed_integral T>
        requires(!std::same_as<T, char> && !std::same_as<T, signed char>)
    FormatArgument(T value) : value_(static_cast<std::int64_t>(value)) {}

    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                 !std::same_as<T, char32_t> && !std::same_as<T, unsigned char>)
    FormatArgument(T value) : value_(static_cast<std::uint64_t>(value)) {}

    // A truth value or a lone character is almost surely a mistake at the call site.
    FormatArgument(bool) = delete;
    FormatArgument(char) = delete;

    bool isText() const { return std::holds_alternative<std::string>(value_); }
    // The argument as it reads in a "%@" slot (integers in decimal).
    std::string asText() const;

private:
    friend std::string formatText(std::string_view, std::span<const FormatArgument>);
    std::variant<std::string, std::int64_t, std::uint64_t> value_;
};

// Fills the placeholders of `format` with `arguments` in order. Placeholders
// without an argument stay as written, surplus arguments are ignored, "%d"
// given a text stays as written (the argument is used up), and any other "%"
// sequence is copied unchanged.
std::string formatText(std::string_view format, std::span<const FormatArgument> arguments);

}  // namespace vantorel::i18n
