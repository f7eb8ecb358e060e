#pragma once
// What a prepared effect's start returns: beside the binding and the receipt, the third record of
// a typed operation's outcome.

#include <optional>
#include <string>

namespace vantorel::authority {

struct NativeOperationEffectResult {
    enum class Kind {
        // The effect finished during start.
        succeeded,
        // The effect was started and reports later through the operation's completion.
        accepted,
    };
    Kind kind = Kind::succeeded;
    // UUID text (either case) of what the effect created, if anything.
    std::optional<std::string> reference;

    bool operator==(const NativeOperationEffectResult&) const = default;
};

}  // namespace vantorel::authority
