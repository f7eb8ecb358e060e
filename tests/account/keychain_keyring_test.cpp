// The keychain item store, the device identity and the device signing key over the real Secret
// Service (gnome-keyring on a private session bus).
#include <gtest/gtest.h>

#include "account/device_identity.h"
#include "account/keychain_service.h"
#include "account/native_device_signing_key.h"
#include "core/log.h"
#include "core/user_defaults.h"
#include "platform/linux/libsecret_store.h"
#include "support/temp_home.h"

using namespace vantorel;
using namespace vantorel::account;

namespace {

class KeyringTest : public ::testing::Test {
protected:
    std::shared_ptr<platform::LibsecretStore> secrets = std::make_shared<platform::LibsecretStore>();
    KeychainService keychain{secrets};
};

TEST_F(KeyringTest, StoresReadsReplacesAndDeletes) {
    const std::string record = R"({"provider":"google","uid":"u"})";
    EXPECT_TRUE(keychain.save("auth_credentials", record));
    EXPECT_EQ(keychain.load("auth_credentials"), std::optional<std::string>(record));
    EXPECT_TRUE(keychain.save("auth_credentials", "replaced"));
    EXPECT_EQ(keychain.load("auth_credentials"), std::optional<std::string>("replaced"));
    EXPECT_TRUE(keychain.deleteItem("auth_credentials"));
    core::LogCapture logs;
    EXPECT_FALSE(keychain.load("auth_credentials"));
    EXPECT_TRUE(logs.contains("No item found for key 'auth_credentials' (checked both services)"));
    EXPECT_TRUE(keychain.deleteItem("auth_credentials"));
}

TEST_F(KeyringTest, MovesALegacyItemOver) {
    ASSERT_TRUE(secrets->add({KeychainService::kLegacyService, "device_identity_id"}, "LEGACY-ID").isSuccess());
    core::LogCapture logs;
    EXPECT_EQ(keychain.load("device_identity_id"), std::optional<std::string>("LEGACY-ID"));
    EXPECT_TRUE(logs.contains("🔄 Migrating key 'device_identity_id'"));
    EXPECT_TRUE(secrets->find({KeychainService::kLegacyService, "device_identity_id"}).status.isNotFound());
    EXPECT_EQ(secrets->find({KeychainService::kService, "device_identity_id"}).value,
              std::optional<std::string>("LEGACY-ID"));

    // A new start finds the same identifier in the keychain.
    vantorel::testing::TempDir dir;
    core::UserDefaults defaults(dir.path() / "defaults.json");
    const DeviceIdentity identity(keychain, defaults, [] { return std::nullopt; });
    EXPECT_EQ(identity.deviceId(), "LEGACY-ID");
    EXPECT_TRUE(keychain.deleteItem("device_identity_id"));
}

TEST_F(KeyringTest, SigningKeyIsStoredOnceAndOpensAgain) {
    NativeDeviceKeychainStore store(NativeDeviceKeychainStore::kSigningService, secrets);
    auto first = NativeDeviceSigningKey::open("demo", "AB-12", store);
    ASSERT_TRUE(first) << first.error().describe();
    auto again = NativeDeviceSigningKey::open("demo", "AB-12", store);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->credentialId(), first->credentialId());
    const auto item = secrets->find({NativeDeviceKeychainStore::kSigningService,
                                     NativeDeviceSigningKey::keyAccount("demo", "AB-12")});
    ASSERT_TRUE(item.value);
    EXPECT_EQ(item.value->size(), 32u);
    // A second insert under the same account is refused and changes nothing.
    auto inserted = store.insert(NativeDeviceSigningKey::keyAccount("demo", "AB-12"), std::string(32, '\x01'));
    ASSERT_TRUE(inserted);
    EXPECT_FALSE(inserted.value());
    EXPECT_EQ(secrets->find({NativeDeviceKeychainStore::kSigningService,
                             NativeDeviceSigningKey::keyAccount("demo", "AB-12")})
                  .value,
              item.value);
}

}  // namespace
