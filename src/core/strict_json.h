#pragma once
// The one strict reader of untrusted JSON objects: at most 64 KiB, an object at the top,
// no member name twice in one object (after unescaping and Unicode normalisation), and a
// bounded nesting depth.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/expected.h"

namespace vantorel::core {

class NativeRemoteInput {
public:
    enum class Failure {
        invalid,    // empty, oversized, not an object, duplicate name, too deep
        malformed,  // not well-formed JSON (the reader's own parse error)
    };
    static constexpr size_t kMaxBytes = 65'536;
    static constexpr size_t kMaxDepth = 256;

    static Expected<nlohmann::json, Failure> validatedObject(std::string_view bytes);
};

}  // namespace vantorel::core
