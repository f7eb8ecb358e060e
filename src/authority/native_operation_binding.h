#pragma once
// The identity of a typed operation: who asked, for which device, which action, and the
// digest of its parameters. Receipts are keyed by it and carry the digest of its canonical JSON.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/decode_error.h"
#include "core/expected.h"
#include "core/record_decl.h"

namespace vantorel::core::json {
class Value;
}

namespace vantorel::authority {

struct NativeOperationBinding {
    // The typed actions, in their defined order.
    static constexpr std::array<std::string_view, 20> actions = {
        "focus",           "apps:open",         "files:open",       "files:reveal",   "screen:lock",
        "clipboard:set",   "clipboard:clear",   "clipboard:delete", "clipboard:restore", "clipboard:pin",
        "keep-awake:set",  "keep-awake:change", "audio:set",        "jobs:submit",    "jobs:cancel",
        "device:rename",   "workflows:track",   "workflows:untrack", "workflows:update", "workflows:configure"};

    std::string operationId;
    std::string accountId;
    std::string deviceId;
    std::string actor;
    std::string holder;
    std::string action;
    std::string parametersHash;

    // Throws NativeOperationFailure(invalidBinding) on the first rule that fails.
    void validate() const;
    // validate(), then the canonical JSON: members in byte order of their keys, compact,
    // "/" unescaped, non-ASCII as UTF-8. Text that is not UTF-8 has no canonical form and is
    // refused like the other rules (invalidBinding).
    std::string encoded() const;

    // Requires the seven members as strings; does not validate.
    static core::Expected<NativeOperationBinding, core::DecodeError> fromJson(const core::json::Value& value);
    // The same from text, through the strict reader with the remote-input limits.
    static core::Expected<NativeOperationBinding, core::DecodeError> fromJson(std::string_view text);
    // The seven members in byte order of their names; none when a text is not UTF-8.
    std::optional<std::string> toJson() const;

    bool operator==(const NativeOperationBinding&) const = default;
};

VT_RECORD(NativeOperationBinding);

// 43 characters of A-Z, a-z, 0-9, "-" and "_": the unpadded base64url form of a SHA-256 digest.
bool isDigestText(std::string_view text);

}  // namespace vantorel::authority
