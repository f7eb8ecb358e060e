#pragma once
// The text forms file search compares names in: lower-cased, folded (lower-cased, case-folded and
// without diacritics: "Résumé" → "resume"), and counted in user-perceived characters. One locale
// (the root locale) serves queries and names alike. ASCII text takes a fast path.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/text.h"

namespace vantorel::files::search {

using core::isAscii;
using core::lowered;
std::string folded(std::string_view text);
std::size_t characterCount(std::string_view text);

}  // namespace vantorel::files::search
