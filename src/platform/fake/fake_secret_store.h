#pragma once
// In-memory secret store for tests: inspectable items, scripted failures, and a hook that runs
// before each operation so a test can play another writer.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/secret_store.h"

namespace vantorel::platform {

class FakeSecretStore final : public SecretStore {
public:
    enum class Operation { add, update, find, remove };
    struct Call {
        Operation operation;
        SecretItemKey key;
    };

    SecretStatus add(const SecretItemKey& key, std::string_view value) override;
    SecretStatus update(const SecretItemKey& key, std::string_view value) override;
    SecretLookup find(const SecretItemKey& key) override;
    SecretStatus remove(const SecretItemKey& key) override;

    // Direct access, bypassing scripted failures, hooks and the call record.
    void put(const SecretItemKey& key, std::string value);
    void erase(const SecretItemKey& key);
    std::optional<std::string> value(const SecretItemKey& key) const;
    bool contains(const SecretItemKey& key) const { return value(key).has_value(); }
    size_t size() const;

    // The next call of the operation answers with this status and changes nothing.
    void failNext(Operation operation, SecretStatus status);
    // The next find that finds an item reports success without returning its value.
    void findWithoutValueNext();

    std::vector<Call> calls() const;
    size_t callCount(Operation operation) const;
    void clearCalls();

    // Runs (outside the store's lock) before each operation; may call put/erase.
    std::function<void(Operation, const SecretItemKey&)> beforeOperation;

private:
    std::optional<SecretStatus> begin(Operation operation, const SecretItemKey& key);

    mutable std::mutex mutex_;
    std::map<SecretItemKey, std::string> items_;
    std::map<Operation, std::deque<SecretStatus>> scripted_;
    bool findWithoutValue_ = false;
    std::vector<Call> calls_;
};

}  // namespace vantorel::platform
