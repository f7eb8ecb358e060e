#pragma once
// How a desktop effect that outlives its start reports its final outcome: settled with whether the
// action took place, or uncertain when the agent cannot know (no answer in time, an unreadable
// reply). The effect is handed a callback taking this value.

#include <cstdint>
#include <functional>

namespace vantorel::operations {

struct NativeDesktopOperationSignal {
    enum class Kind : std::uint8_t { settled, uncertain };

    Kind kind = Kind::uncertain;
    // Only for `settled`: whether the action was carried out.
    bool succeeded = false;

    static constexpr NativeDesktopOperationSignal settled(bool succeeded) { return {Kind::settled, succeeded}; }
    static constexpr NativeDesktopOperationSignal uncertain() { return {Kind::uncertain, false}; }

    bool operator==(const NativeDesktopOperationSignal&) const = default;
};

using NativeDesktopOperationSignalCallback = std::function<void(NativeDesktopOperationSignal)>;

}  // namespace vantorel::operations
