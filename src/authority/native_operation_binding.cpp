#include "authority/native_operation_binding.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "authority/authority_errors.h"
#include "core/canonical_json.h"
#include "core/uuid.h"

namespace vantorel::authority {

namespace {

bool byteLengthWithin(const std::string& text) { return !text.empty() && text.size() <= 256; }

[[noreturn]] void invalidBinding() { throw NativeOperationFailure(NativeOperationError::invalidBinding); }

}  // namespace

bool isDigestText(std::string_view text) {
    if (text.size() != 43) return false;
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
    return core::canonicalJson(toJson(), core::CanonicalJsonOptions{.escapeSlash = false});
}

NativeOperationBinding NativeOperationBinding::fromJson(const nlohmann::json& json) {
    if (!json.is_object()) throw RecordDecodingError("binding is not an object");
    auto field = [&](const char* key) {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_string()) {
            throw RecordDecodingError(std::string("binding member \"") + key + "\" missing or not a string");
        }
        return it->get<std::string>();
    };
    NativeOperationBinding b;
    b.operationId = field("operationId");
    b.accountId = field("accountId");
    b.deviceId = field("deviceId");
    b.actor = field("actor");
    b.holder = field("holder");
    b.action = field("action");
    b.parametersHash = field("parametersHash");
    return b;
}

nlohmann::json NativeOperationBinding::toJson() const {
    return nlohmann::json{{"operationId", operationId}, {"accountId", accountId}, {"deviceId", deviceId},
                          {"actor", actor},             {"holder", holder},       {"action", action},
                          {"parametersHash", parametersHash}};
}

}  // namespace vantorel::authority
