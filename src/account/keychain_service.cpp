#include "account/keychain_service.h"

#include <fmt/format.h>

#include "core/log.h"

namespace vantorel::account {

namespace {

platform::SecretItemKey current(const std::string& key) { return {KeychainService::kService, key}; }
platform::SecretItemKey legacy(const std::string& key) { return {KeychainService::kLegacyService, key}; }

void logKeychain(const std::string& message) { core::log("Keychain", message); }

}  // namespace

KeychainService::KeychainService(std::shared_ptr<platform::SecretStore> store) : store_(std::move(store)) {}

bool KeychainService::deleteItem(const std::string& key) const {
    const auto status = store_->remove(current(key));
    store_->remove(legacy(key));
    return status.isSuccess() || status.isNotFound();
}

// The new value replaces the old one in place (or is added when there is none), so the previous
// item survives every failure; the legacy copy goes only once the new value is stored.
bool KeychainService::save(const std::string& key, std::string_view data) const {
    const auto item = current(key);
    auto status = store_->update(item, data);
    if (status.isNotFound()) {
        status = store_->add(item, data);
        if (status.isDuplicate()) {
            // Someone else added the item between our two calls.
            logKeychain("Item exists with different ACL — attempting update");
            const auto updated = store_->update(item, data);
            if (!updated.isSuccess()) {
                logKeychain(fmt::format("❌ Update also failed for key '{}': OSStatus {}", key, updated.code));
                return false;
            }
            store_->remove(legacy(key));
            logKeychain(fmt::format("✅ Updated {} bytes for key '{}'", data.size(), key));
            return true;
        }
    }
    if (!status.isSuccess()) {
        logKeychain(fmt::format("❌ Save failed for key '{}': OSStatus {}", key, status.code));
        return false;
    }
    store_->remove(legacy(key));
    logKeychain(fmt::format("✅ Saved {} bytes for key '{}'", data.size(), key));
    return true;
}

std::optional<std::string> KeychainService::load(const std::string& key) const {
    const auto found = store_->find(current(key));
    if (found.status.isSuccess()) {
        logKeychain(fmt::format("✅ Loaded {} bytes for key '{}'", found.value ? found.value->size() : 0, key));
        return found.value;
    }
    if (!found.status.isNotFound()) {
        logKeychain(fmt::format("❌ Load failed for key '{}': OSStatus {}", key, found.status.code));
        return std::nullopt;
    }
    const auto old = store_->find(legacy(key));
    if (old.status.isSuccess() && old.value) {
        logKeychain(fmt::format("🔄 Migrating key '{}' from legacy service '{}' → '{}'", key, kLegacyService, kService));
        // A successful save has already removed the legacy item; after a failed one the legacy
        // item is the only copy and stays.
        save(key, *old.value);
        return old.value;
    }
    logKeychain(fmt::format("⚠️ No item found for key '{}' (checked both services)", key));
    return std::nullopt;
}

}  // namespace vantorel::account
