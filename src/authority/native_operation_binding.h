#pragma once
// The identity of a typed operation: who asked, for which device, which action, and the
// digest of its parameters. Receipts are keyed by it and carry the digest of its canonical JSON.

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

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
    // "/" unescaped, non-ASCII as UTF-8.
    std::string encoded() const;

    // Requires the seven members as strings; does not validate. Throws RecordDecodingError.
    static NativeOperationBinding fromJson(const nlohmann::json& json);
    nlohmann::json toJson() const;

    bool operator==(const NativeOperationBinding&) const = default;
};

// 43 characters of A-Z, a-z, 0-9, "-" and "_": the unpadded base64url form of a SHA-256 digest.
bool isDigestText(std::string_view text);

}  // namespace vantorel::authority
