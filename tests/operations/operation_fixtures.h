#pragma once
// The binding the operation tests share: one operation, account, device and holder; the action,
// its parameters text and the actor vary.

#include <string>

#include "authority/native_operation_binding.h"
#include "core/digest.h"

namespace vantorel::operations::fixtures {

inline authority::NativeOperationBinding operationBinding(std::string action, const std::string& parameters,
                                                          std::string actor = "agent") {
    authority::NativeOperationBinding b;
    b.operationId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    b.accountId = "account-1";
    b.deviceId = "device-1";
    b.actor = std::move(actor);
    b.holder = "holder-1";
    b.action = std::move(action);
    b.parametersHash = core::sha256Base64Url(parameters);
    return b;
}

}  // namespace vantorel::operations::fixtures
