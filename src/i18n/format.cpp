#include "i18n/format.h"

#include <QString>

#include <charconv>

namespace vantorel::i18n {

namespace {

template <typename Integer>
void appendDecimal(std::string& out, Integer value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void appendValue(std::string& out, const std::variant<std::string, std::int64_t, std::uint64_t>& value) {
    if (auto* text = std::get_if<std::string>(&value)) {
        out += *text;
    } else if (auto* signedValue = std::get_if<std::int64_t>(&value)) {
        appendDecimal(out, *signedValue);
    } else {
        appendDecimal(out, std::get<std::uint64_t>(value));
    }
}

}  // namespace

FormatArgument::FormatArgument(const QString& text) : value_(text.toStdString()) {}

std::string FormatArgument::asText() const {
    std::string out;
    appendValue(out, value_);
    return out;
}

std::string formatText(std::string_view format, std::span<const FormatArgument> arguments) {
    std::string out;
    out.reserve(format.size() + 16 * arguments.size());
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        const char kind = format[i + 1];
        if (kind == '%') {
            out += '%';
            ++i;
        } else if (kind == '@' || kind == 'd') {
            ++i;
            if (next >= arguments.size()) {
                out += '%';
                out += kind;
                continue;
            }
            const FormatArgument& argument = arguments[next++];
            if (kind == 'd' && argument.isText()) {
                out += "%d";
            } else {
                appendValue(out, argument.value_);
            }
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace vantorel::i18n
