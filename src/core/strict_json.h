#pragma once
// The strict reader of untrusted JSON objects as remote input and its journals name it: at most
// 64 KiB, an object at the top, no member name twice in one object, bounded nesting.

#include <cstddef>
#include <string_view>

#include "core/expected.h"
#include "core/json.h"

namespace vantorel::core {

class NativeRemoteInput {
public:
    using Failure = json::ParseFailure;
    static constexpr std::size_t kMaxBytes = 65'536;
    static constexpr std::size_t kMaxDepth = 256;
    static constexpr json::Limits kLimits{kMaxBytes, kMaxDepth};

    static Expected<json::Document, Failure> validatedObject(std::string_view bytes) {
        return json::parseObject(bytes, kLimits);
    }
};

}  // namespace vantorel::core
