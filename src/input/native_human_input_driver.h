#pragma once
// The lease-bound input driver. Only the record of its sink is here so far: the four steps through
// which releases are checked and posted for an input owner, as NativeCoreGraphicsInputSink::make
// fills them and input recovery uses them.

#include <functional>

#include "input/native_input_ownership.h"
#include "input/native_remote_input.h"

namespace vantorel::input {

struct NativeInputEffect;

class NativeHumanInputDriver {
public:
    struct Sink {
        // A viewer's point as a validated screen point (how held buttons are recorded); may throw.
        std::function<NativeInputPoint(const remote_input::Point&)> resolve;
        // Synthetic input can be posted now; throws NativeInputFailure(unavailable) otherwise.
        std::function<void()> check;
        // Whether the key or button a release names is held down by hand now.
        std::function<bool(const NativeInputRelease&)> physicalDown;
        // Posts one effect on behalf of an owner; may throw.
        std::function<void(const NativeInputEffect&, const NativeInputOwner&)> post;
    };
};

}  // namespace vantorel::input
