#include "platform/fake/fake_secret_store.h"

namespace vantorel::platform {

std::optional<SecretStatus> FakeSecretStore::begin(Operation operation, const SecretItemKey& key) {
    if (beforeOperation) beforeOperation(operation, key);
    std::lock_guard lock(mutex_);
    calls_.push_back({operation, key});
    auto& queue = scripted_[operation];
    if (queue.empty()) return std::nullopt;
    const SecretStatus status = queue.front();
    queue.pop_front();
    return status;
}

SecretStatus FakeSecretStore::add(const SecretItemKey& key, std::string_view value) {
    if (auto scripted = begin(Operation::add, key)) return *scripted;
    std::lock_guard lock(mutex_);
    if (!items_.emplace(key, std::string(value)).second) return SecretStatus::duplicateItem();
    return SecretStatus::success();
}

SecretStatus FakeSecretStore::update(const SecretItemKey& key, std::string_view value) {
    if (auto scripted = begin(Operation::update, key)) return *scripted;
    std::lock_guard lock(mutex_);
    auto it = items_.find(key);
    if (it == items_.end()) return SecretStatus::itemNotFound();
    it->second = std::string(value);
    return SecretStatus::success();
}

SecretLookup FakeSecretStore::find(const SecretItemKey& key) {
    if (auto scripted = begin(Operation::find, key)) return {*scripted, std::nullopt};
    std::lock_guard lock(mutex_);
    auto it = items_.find(key);
    if (it == items_.end()) return {SecretStatus::itemNotFound(), std::nullopt};
    if (findWithoutValue_) {
        findWithoutValue_ = false;
        return {SecretStatus::success(), std::nullopt};
    }
    return {SecretStatus::success(), it->second};
}

SecretStatus FakeSecretStore::remove(const SecretItemKey& key) {
    if (auto scripted = begin(Operation::remove, key)) return *scripted;
    std::lock_guard lock(mutex_);
    return items_.erase(key) ? SecretStatus::success() : SecretStatus::itemNotFound();
}

void FakeSecretStore::put(const SecretItemKey& key, std::string value) {
    std::lock_guard lock(mutex_);
    items_[key] = std::move(value);
}

void FakeSecretStore::erase(const SecretItemKey& key) {
    std::lock_guard lock(mutex_);
    items_.erase(key);
}

std::optional<std::string> FakeSecretStore::value(const SecretItemKey& key) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

size_t FakeSecretStore::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

void FakeSecretStore::failNext(Operation operation, SecretStatus status) {
    std::lock_guard lock(mutex_);
    scripted_[operation].push_back(status);
}

void FakeSecretStore::findWithoutValueNext() {
    std::lock_guard lock(mutex_);
    findWithoutValue_ = true;
}

std::vector<FakeSecretStore::Call> FakeSecretStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

size_t FakeSecretStore::callCount(Operation operation) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& call : calls_) n += call.operation == operation;
    return n;
}

void FakeSecretStore::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

}  // namespace vantorel::platform
