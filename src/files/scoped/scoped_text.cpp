#include "files/scoped/scoped_text.h"

#include <array>

namespace vantorel::files::scoped_text {

namespace {

constexpr std::array<std::string_view, 25> kSpaces = {
    " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

}  // namespace

std::size_t spaceAt(std::string_view text) {
    for (const auto space : kSpaces) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

std::size_t spaceBefore(std::string_view text) {
    for (const auto space : kSpaces) {
        if (text.ends_with(space)) return space.size();
    }
    return 0;
}

std::string_view trimmed(std::string_view text) {
    while (const auto n = spaceAt(text)) text.remove_prefix(n);
    while (const auto n = spaceBefore(text)) text.remove_suffix(n);
    return text;
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (const auto n = spaceAt(text.substr(i))) {
            if (i > start) out.push_back(text.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

}  // namespace vantorel::files::scoped_text
