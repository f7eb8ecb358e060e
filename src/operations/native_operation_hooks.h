#pragma once
// What this layer needs of types that live in higher areas (the typed operation with its decoder,
// the power intent preparation).
// Each owner implements the interface; nothing here reaches upward.

#include <string>
#include <string_view>

#include "authority/native_operation_binding.h"

namespace vantorel::operations {

// The typed operation an effect was prepared for, as the fence and the dispatcher see it.
class NativeTypedOperationView {
public:
    virtual ~NativeTypedOperationView() = default;
    // Decodes the parameters under the action with the typed decoder (its error passes through)
    // and answers whether the result equals this operation, case and payload.
    virtual bool equalsDecoded(std::string_view action, std::string_view parametersJson) const = 0;
    // Whether this is the human power case ("keep-awake:change").
    virtual bool isHumanPower() const = 0;
};

// The power intent preparation of a cloud "keep-awake:set"; opaque here.
class NativePowerIntentPreparation {
public:
    virtual ~NativePowerIntentPreparation() = default;
};

}  // namespace vantorel::operations
