#pragma once
// Canonical JSON for digests: keys sorted at every level, compact, one spelling per value.

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace vantorel::core {

struct CanonicalJsonOptions {
    // Write "/" as "\/" (the form some digests were defined over).
    bool escapeSlash = false;
};

// Keys are sorted by their UTF-8 bytes (the same order as by code points). Integral doubles
// within ±2^53 are written as integers; non-ASCII text stays UTF-8; control characters use
// \b \f \n \r \t or \u00XX.
std::string canonicalJson(const nlohmann::json& value, CanonicalJsonOptions options = {});

}  // namespace vantorel::core
