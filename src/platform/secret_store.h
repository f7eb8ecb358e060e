#pragma once
// The user's secret store: small secrets kept as items identified by (service, account), with
// insert-only add, update in place, look-up of one item's value and delete. Each operation reports
// success, duplicate item and item not found apart from every other failure.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::platform {

struct SecretItemKey {
    std::string service;
    std::string account;
    bool operator==(const SecretItemKey&) const = default;
    auto operator<=>(const SecretItemKey&) const = default;
};

enum class SecretOutcome { success, duplicateItem, itemNotFound, failure };

// An outcome with the status number written in log lines.
struct SecretStatus {
    static constexpr int32_t kSuccess = 0;
    static constexpr int32_t kDuplicateItem = -25299;
    static constexpr int32_t kItemNotFound = -25300;
    // A failure without a more specific number from the store.
    static constexpr int32_t kUnavailable = -25291;

    SecretOutcome outcome = SecretOutcome::success;
    int32_t code = kSuccess;

    static SecretStatus success() { return {SecretOutcome::success, kSuccess}; }
    static SecretStatus duplicateItem() { return {SecretOutcome::duplicateItem, kDuplicateItem}; }
    static SecretStatus itemNotFound() { return {SecretOutcome::itemNotFound, kItemNotFound}; }
    // code is the store's own error number; 0 and the two reserved numbers become kUnavailable.
    static SecretStatus failure(int32_t code = kUnavailable);

    bool isSuccess() const { return outcome == SecretOutcome::success; }
    bool isDuplicate() const { return outcome == SecretOutcome::duplicateItem; }
    bool isNotFound() const { return outcome == SecretOutcome::itemNotFound; }
    bool isFailure() const { return outcome == SecretOutcome::failure; }
};

struct SecretLookup {
    SecretStatus status;
    // Present only with success; success without a value is possible and means "no data".
    std::optional<std::string> value;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Adds a new item; duplicateItem (and no change) when one already exists. Two writers racing
    // for the same item never both succeed.
    virtual SecretStatus add(const SecretItemKey& key, std::string_view value) = 0;
    // Replaces the value of an existing item; itemNotFound when there is none.
    virtual SecretStatus update(const SecretItemKey& key, std::string_view value) = 0;
    virtual SecretLookup find(const SecretItemKey& key) = 0;
    // Deletes the item; itemNotFound when there was none.
    virtual SecretStatus remove(const SecretItemKey& key) = 0;
};

}  // namespace vantorel::platform
