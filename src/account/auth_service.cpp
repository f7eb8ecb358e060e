#include "account/auth_service.h"

namespace vantorel::account {

std::optional<std::string> AuthService::uid() const {
    const auto& record = credentials();
    if (!record) return std::nullopt;
    return record->uid;
}

std::optional<std::string> AuthService::email() const {
    const auto& record = credentials();
    if (!record) return std::nullopt;
    return record->email;
}

std::optional<std::string> AuthService::displayName() const {
    const auto& record = credentials();
    if (!record) return std::nullopt;
    return record->displayName;
}

}  // namespace vantorel::account
