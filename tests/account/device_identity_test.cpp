#include <gtest/gtest.h>

#include "account/device_identity.h"
#include "account/keychain_service.h"
#include "core/log.h"
#include "core/user_defaults.h"
#include "core/uuid.h"
#include "platform/fake/fake_secret_store.h"
#include "support/temp_home.h"

using namespace vantorel;
using namespace vantorel::account;
using platform::FakeSecretStore;
using platform::SecretItemKey;
using platform::SecretStatus;

namespace {

const SecretItemKey kItem{KeychainService::kService, DeviceIdentity::kKeychainKey};

class DeviceIdentityTest : public ::testing::Test {
protected:
    DeviceIdentity make(DeviceIdentity::HostNameSource hostName = [] { return std::string("Studio"); }) {
        return DeviceIdentity(keychain, defaults, std::move(hostName));
    }

    vantorel::testing::TempDir dir;
    std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
    KeychainService keychain{store};
    core::UserDefaults defaults{dir.path() / "defaults.json"};
    core::LogCapture logs;
};

TEST_F(DeviceIdentityTest, ResolvesFromKeychainThenDefaultsThenANewIdentifier) {
    struct Case {
        const char* name;
        std::optional<std::string> item;
        std::optional<std::string> stored;
        const char* expected;  // nullptr: a new identifier
        const char* line;
    };
    const std::string tooLong(129, 'a');
    const Case cases[] = {
        {"keychain item", "ABC-1", std::nullopt, "ABC-1", "[DeviceIdentity] Loaded deviceId from Keychain: ABC-1"},
        {"keychain wins over defaults", "ABC-1", "OTHER", "ABC-1",
         "[DeviceIdentity] Loaded deviceId from Keychain: ABC-1"},
        {"defaults only", std::nullopt, "DEF_2", "DEF_2",
         "[DeviceIdentity] Migrated deviceId from UserDefaults to Keychain: DEF_2"},
        {"empty keychain item", "", "DEF_2", "DEF_2",
         "[DeviceIdentity] Migrated deviceId from UserDefaults to Keychain: DEF_2"},
        {"keychain item not UTF-8", std::string("\xff\xfe", 2), "DEF_2", "DEF_2",
         "[DeviceIdentity] Migrated deviceId from UserDefaults to Keychain: DEF_2"},
        {"keychain item with a space", "bad id", "DEF_2", "DEF_2",
         "[DeviceIdentity] Ignored a stored deviceId of unexpected form (Keychain)"},
        {"keychain item too long", tooLong, "DEF_2", "DEF_2",
         "[DeviceIdentity] Ignored a stored deviceId of unexpected form (Keychain)"},
        {"both hold path text", "../x", "a/b", nullptr,
         "[DeviceIdentity] Ignored a stored deviceId of unexpected form (UserDefaults)"},
        {"nothing stored", std::nullopt, std::nullopt, nullptr, "[DeviceIdentity] Generated new deviceId: "},
        {"empty defaults", std::nullopt, "", nullptr, "[DeviceIdentity] Generated new deviceId: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->erase(kItem);
        defaults.remove(DeviceIdentity::kUserDefaultsKey);
        if (c.item) store->put(kItem, *c.item);
        if (c.stored) defaults.set(DeviceIdentity::kUserDefaultsKey, *c.stored);
        logs.clear();

        const DeviceIdentity identity = make();
        EXPECT_TRUE(logs.contains(c.line)) << c.line;
        if (c.expected) {
            EXPECT_EQ(identity.deviceId(), c.expected);
        } else {
            EXPECT_TRUE(core::isUpperUuid(identity.deviceId())) << identity.deviceId();
            EXPECT_EQ(identity.deviceId().size(), 36u);
            EXPECT_TRUE(logs.contains("[DeviceIdentity] Generated new deviceId: " + identity.deviceId()));
        }
        // The identifier is in the keychain afterwards; defaults are written only for a new one.
        EXPECT_EQ(store->value(kItem), std::optional<std::string>(identity.deviceId()));
        if (!c.expected) {
            EXPECT_EQ(defaults.string(DeviceIdentity::kUserDefaultsKey), identity.deviceId());
        } else {
            EXPECT_EQ(defaults.string(DeviceIdentity::kUserDefaultsKey), c.stored);
        }
    }
}

TEST_F(DeviceIdentityTest, AKeychainThatNeverWorksStillKeepsTheIdentifierAcrossStarts) {
    auto broken = std::make_shared<FakeSecretStore>();
    for (int i = 0; i < 20; ++i) {
        for (auto op : {FakeSecretStore::Operation::add, FakeSecretStore::Operation::update,
                        FakeSecretStore::Operation::find, FakeSecretStore::Operation::remove})
            broken->failNext(op, SecretStatus::failure(4));
    }
    KeychainService unavailable(broken);
    const DeviceIdentity first(unavailable, defaults, [] { return std::nullopt; });
    EXPECT_TRUE(core::isUpperUuid(first.deviceId()));
    const DeviceIdentity second(unavailable, defaults, [] { return std::nullopt; });
    EXPECT_EQ(second.deviceId(), first.deviceId());
    EXPECT_EQ(broken->size(), 0u);
}

TEST_F(DeviceIdentityTest, MachineNameFallsBackToMac) {
    struct Case {
        std::optional<std::string> reported;
        const char* expected;
    };
    const Case cases[] = {{"Studio", "Studio"}, {std::nullopt, "Mac"}, {"", "Mac"}};
    for (const auto& c : cases) {
        logs.clear();
        const auto identity = make([&] { return c.reported; });
        EXPECT_EQ(identity.machineName(), c.expected);
        EXPECT_TRUE(logs.contains(std::string("[DeviceIdentity] Machine name: ") + c.expected));
    }
}

TEST(DeviceIdentityForm, UsableIdentifiers) {
    EXPECT_TRUE(DeviceIdentity::isUsableDeviceId("AB-12"));
    EXPECT_TRUE(DeviceIdentity::isUsableDeviceId(std::string(128, 'z')));
    EXPECT_TRUE(DeviceIdentity::isUsableDeviceId("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
    for (std::string bad : {std::string(), std::string(129, 'z'), std::string("a.b"), std::string("a b"),
                            std::string("a/b"), std::string("é"), std::string("a\nb")})
        EXPECT_FALSE(DeviceIdentity::isUsableDeviceId(bad)) << bad;
    EXPECT_TRUE(DeviceIdentity::localHostName().has_value());
}

}  // namespace
