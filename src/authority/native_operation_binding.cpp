#include "authority/native_operation_binding.h"

#include <algorithm>

#include "authority/authority_errors.h"
#include "core/record.h"
#include "core/strict_json.h"
#include "core/uuid.h"

namespace vantorel::authority {

// Fields in byte order of their names, as the canonical form writes them anyway.
VT_RECORD_TABLE(NativeOperationBinding, VT_FIELD(NativeOperationBinding, accountId),
                VT_FIELD(NativeOperationBinding, action), VT_FIELD(NativeOperationBinding, actor),
                VT_FIELD(NativeOperationBinding, deviceId), VT_FIELD(NativeOperationBinding, holder),
                VT_FIELD(NativeOperationBinding, operationId), VT_FIELD(NativeOperationBinding, parametersHash))

namespace {

constexpr size_t kMaxFieldBytes = 256;
constexpr size_t kDigestTextLength = 43;

bool byteLengthWithin(const std::string& text) { return !text.empty() && text.size() <= kMaxFieldBytes; }

[[noreturn]] void invalidBinding() { throw NativeOperationFailure(NativeOperationError::invalidBinding); }

}  // namespace

bool isDigestText(std::string_view text) {
    if (text.size() != kDigestTextLength) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

void NativeOperationBinding::validate() const {
    if (!core::isLowerUuid(operationId)) invalidBinding();
    for (const std::string* field : {&accountId, &deviceId, &holder, &action}) {
        if (!byteLengthWithin(*field)) invalidBinding();
    }
    if (actor != "human" && actor != "agent") invalidBinding();
    if (std::find(actions.begin(), actions.end(), action) == actions.end()) invalidBinding();
    if ((action == "keep-awake:change" || action == "workflows:configure") && actor != "human") invalidBinding();
    if (!isDigestText(parametersHash)) invalidBinding();
}

std::string NativeOperationBinding::encoded() const {
    validate();
    auto text = core::encodeRecord(*this, {.escapeSlash = false, .canonical = true});
    if (!text) invalidBinding();
    return std::move(*text);
}

core::Expected<NativeOperationBinding, core::DecodeError> NativeOperationBinding::fromJson(
    const core::json::Value& value) {
    return core::decodeRecord<NativeOperationBinding>(value);
}

core::Expected<NativeOperationBinding, core::DecodeError> NativeOperationBinding::fromJson(std::string_view text) {
    return core::decodeRecordText<NativeOperationBinding>(text, core::NativeRemoteInput::kLimits);
}

std::optional<std::string> NativeOperationBinding::toJson() const { return core::encodeRecord(*this); }

}  // namespace vantorel::authority
