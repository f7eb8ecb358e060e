#pragma once
// The records of the input ownership journal ("input-ownership.json"): who owns synthetic input (a
// remote human owner or a typed desktop operation), the keys and buttons held on the owner's
// behalf, its desktop commands whose outcome is unknown, and the desktop work a recovery
// acknowledged. Their rules, their JSON form (versions 1 to 4 read, version 4 written) and the
// error enumeration of the journal and the input paths that use it. Pure; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authority/native_operation_binding.h"
#include "core/failure.h"
#include "core/record_decl.h"
#include "protocol/input_payloads.h"

namespace vantorel::core::json {
class Value;
}

namespace vantorel::input {

// Ordered: the position is the case number.
enum class NativeInputError : std::uint8_t {
    invalid,          // a value handed in or stored breaks its form
    unavailable,      // synthetic input cannot be posted (the sink, the driver, the system hooks)
    busy,             // the journal's process lock or file lock is held elsewhere
    storage,          // the journal's folder, lock file or file is not as required, or its content breaks a rule
    ownership,        // the journal's state does not permit the request
    physicalKeyHeld,  // a key or button to release is held by hand (the input driver)
    desktopPending,   // desktop work is outstanding and was not acknowledged
};
std::string_view toString(NativeInputError error);
using NativeInputFailure = core::NativeFailure<NativeInputError>;
[[noreturn]] void fail(NativeInputError error);

using protocol::NativeInputOwner;

// Throws NativeInputFailure(invalid) unless the owner keeps its rules.
void validate(const NativeInputOwner& owner);

inline constexpr double kMaxInputCoordinate = 262'144.0;
inline constexpr std::int64_t kMaxAcknowledgementTime = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::size_t kMaxPending = 16;
inline constexpr std::size_t kMaxDesktop = 16;
inline constexpr std::size_t kMaxAcknowledged = 64;
inline constexpr std::int64_t kCurrentSnapshotVersion = 4;
// The typed actions that act on the desktop and so reserve input ownership.
inline constexpr std::array<std::string_view, 5> kDesktopActions = {"focus", "apps:open", "files:open", "files:reveal",
                                                                    "screen:lock"};

// Where a mouse button went down, in points of the global display space.
struct NativeInputPoint {
    double x = 0.0;
    double y = 0.0;

    // invalid unless both are finite with a magnitude of at most 262,144.
    void validate() const;
    bool operator==(const NativeInputPoint&) const = default;
};

// One key or mouse button held on the owner's behalf: what has to be posted to let it go.
struct NativeInputRelease {
    std::string kind;                      // "key" or "mouse"
    std::optional<std::uint16_t> key;      // "key": the virtual key code, 0 to 127
    std::optional<std::string> button;     // "mouse": "left", "right" or "middle"
    std::optional<NativeInputPoint> point; // "mouse": where it went down

    static NativeInputRelease ofKey(std::uint16_t key) { return {"key", key, std::nullopt, std::nullopt}; }
    static NativeInputRelease ofButton(std::string button, NativeInputPoint point) {
        return {"mouse", std::nullopt, std::move(button), point};
    }
    // "key:<code>" or "mouse:<button>": what the release names; the journal holds one per identity.
    std::string identity() const;
    // invalid unless it has the form of its kind.
    void validate() const;
    bool operator==(const NativeInputRelease&) const = default;
};

// A typed desktop operation holding input.
struct NativeDesktopOperationOwner {
    std::string id;       // UUID, drawn when the operation is reserved
    std::string runtime;  // UUID of the desktop operation controller that reserved it
    authority::NativeOperationBinding binding;

    bool operator==(const NativeDesktopOperationOwner&) const = default;
};

// Desktop work whose outcome was never confirmed and that the user acknowledged in a recovery.
struct NativeDesktopAcknowledgement {
    std::string id;       // the desktop command's identifier or the operation's id
    std::string runtime;  // the human owner's runtime or the operation's
    std::int64_t at = 0;  // ms since 1970, 1 to 2^53 - 1

    bool operator==(const NativeDesktopAcknowledgement&) const = default;
};

// The whole content of the journal. UUIDs are kept in upper case.
struct NativeInputSnapshot {
    std::int64_t version = kCurrentSnapshotVersion;
    std::optional<std::string> recovery;  // set while a recovery is under way
    std::optional<NativeInputOwner> owner;
    std::vector<NativeInputRelease> pending;  // in the order recorded; released last first
    std::vector<std::string> desktop;
    std::vector<NativeDesktopAcknowledgement> desktopAcknowledged;  // oldest first
    std::optional<NativeDesktopOperationOwner> operation;
    bool operationPending = false;

    // An input owner or a desktop operation is recorded.
    bool hasOwner() const { return owner.has_value() || operation.has_value(); }
    // Stops at the first rule broken: NativeInputFailure (storage or invalid), or the binding's
    // own NativeOperationFailure unchanged.
    void validate() const;
    bool operator==(const NativeInputSnapshot&) const = default;
};

VT_RECORD(NativeInputPoint);
VT_RECORD(NativeInputRelease);
VT_RECORD(NativeDesktopOperationOwner);
VT_RECORD(NativeDesktopAcknowledgement);

// Decodes a snapshot from its JSON object under the rules of its own version (version gates on
// "desktop", "desktopAcknowledged", "operation" and "operationPending"); does not validate. A
// missing required key or a wrong type throws core::DecodeFailure; a key its version does not know
// throws NativeInputFailure(storage).
NativeInputSnapshot decodeSnapshot(const core::json::Value& object);
// Compact JSON of version 4 with every required key, UUIDs in upper case; none when a text cannot
// be written.
std::optional<std::string> encodeSnapshot(const NativeInputSnapshot& snapshot);

}  // namespace vantorel::input
