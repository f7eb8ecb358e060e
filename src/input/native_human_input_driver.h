#pragma once
// The lease-bound input driver: records a bound viewer as the owner of synthetic input in the
// input ownership journal, and on withdrawal releases whatever the journal lists as held for that
// owner, newest first (each release posted, then struck), before clearing the owner. A release is
// posted before it is struck, so a stop between the two leaves it recorded for the next withdrawal
// or for input recovery. Main thread only.
//
// The connection never makes one while the protected path is closed: held input of an earlier run
// is released by input recovery instead.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "input/native_human_input.h"
#include "input/native_input_ownership.h"
#include "input/native_remote_input.h"

namespace vantorel::input {

struct NativeInputEffect;
class NativeInputOwnershipJournal;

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
    // Asked at the start of every withdrawal; false keeps the owner recorded (its input is still
    // released) and fails the withdrawal with unavailable.
    using PrepareWithdrawal = std::function<bool(const NativeInputOwner& owner)>;

    NativeHumanInputDriver(std::shared_ptr<NativeInputOwnershipJournal> journal, Sink sink,
                           PrepareWithdrawal prepareWithdrawal, std::string runtime = {});
    NativeHumanInputDriver(const NativeHumanInputDriver&) = delete;
    NativeHumanInputDriver& operator=(const NativeHumanInputDriver&) = delete;

    const std::string& runtime() const { return runtime_; }
    const std::optional<NativeInputOwner>& owner() const { return owner_; }
    const std::optional<NativeInputOwner>& withdrawing() const { return withdrawing_; }

    // The owner a reference stands for: this driver's runtime and the reference's identity (its
    // revision and channel token hash are not part of it).
    NativeInputOwner ownerOf(const NativeHumanInputReference& reference) const;

    // Errors are NativeInputFailure (unavailable, ownership, physicalKeyHeld, …) or whatever the
    // journal and the sink throw.
    void bind(const NativeHumanInputReference& reference);
    void withdraw(const NativeHumanInputReference& reference);
    void disconnect();
    void acknowledgeLocalRecovery();

private:
    void withdrawOwner(const NativeInputOwner& owner);

    std::shared_ptr<NativeInputOwnershipJournal> journal_;
    Sink sink_;
    std::string runtime_;
    PrepareWithdrawal prepareWithdrawal_;
    std::optional<NativeInputOwner> owner_;
    std::optional<NativeInputOwner> withdrawing_;
};

}  // namespace vantorel::input
