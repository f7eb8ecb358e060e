#pragma once

#include "platform/pointer_location.h"

namespace vantorel::platform {

// Answers `pointer` (none: unreadable) and counts the reads.
class FakePointerLocation final : public PointerLocation {
public:
    std::optional<PointerPosition> position() override {
        ++reads;
        return pointer;
    }

    std::optional<PointerPosition> pointer = PointerPosition{};
    int reads = 0;
};

}  // namespace vantorel::platform
