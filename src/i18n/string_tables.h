#pragma once
// The English and Spanish string tables, compiled in from resources/i18n.
// Both hold the same keys in the same order, each key once.

#include <span>
#include <string_view>

namespace vantorel::i18n {

struct StringEntry {
    std::string_view key;
    std::string_view text;  // UTF-8
};

std::span<const StringEntry> englishTable();
std::span<const StringEntry> spanishTable();

}  // namespace vantorel::i18n
