#pragma once
// Small secrets of the agent, one secret-store item per key under the agent's service name.
// An item still kept under the legacy service name moves over on its first read.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_store.h"

namespace vantorel::account {

class KeychainService {
public:
    static constexpr const char* kService = "com.glenmarsh.vantorel";
    static constexpr const char* kLegacyService = "com.halvex.agent";

    explicit KeychainService(std::shared_ptr<platform::SecretStore> store);

    // True when the item now holds the bytes. A failed save leaves the previous item in place.
    bool save(const std::string& key, std::string_view data) const;
    // The item's value; none when there is none or the read failed.
    std::optional<std::string> load(const std::string& key) const;
    // True when no item is left under the agent's service name.
    bool deleteItem(const std::string& key) const;

private:
    std::shared_ptr<platform::SecretStore> store_;
};

}  // namespace vantorel::account
