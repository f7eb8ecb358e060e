#include <gtest/gtest.h>

#include "account/keychain_service.h"
#include "core/log.h"
#include "platform/fake/fake_secret_store.h"

using namespace vantorel;
using namespace vantorel::account;
using platform::FakeSecretStore;
using platform::SecretItemKey;
using platform::SecretStatus;
using Op = FakeSecretStore::Operation;

namespace {

class KeychainServiceTest : public ::testing::Test {
protected:
    static SecretItemKey current(const std::string& key) { return {KeychainService::kService, key}; }
    static SecretItemKey legacy(const std::string& key) { return {KeychainService::kLegacyService, key}; }

    std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
    KeychainService keychain{store};
    core::LogCapture logs;
};

TEST_F(KeychainServiceTest, SaveAddsOrReplacesAndLoadReadsBack) {
    EXPECT_TRUE(keychain.save("k", "first"));
    EXPECT_TRUE(logs.contains("[Keychain] ✅ Saved 5 bytes for key 'k'"));
    EXPECT_TRUE(keychain.save("k", "second!"));
    EXPECT_TRUE(logs.contains("[Keychain] ✅ Saved 7 bytes for key 'k'"));
    EXPECT_EQ(store->value(current("k")), std::optional<std::string>("second!"));
    EXPECT_EQ(store->size(), 1u);

    EXPECT_EQ(keychain.load("k"), std::optional<std::string>("second!"));
    EXPECT_TRUE(logs.contains("[Keychain] ✅ Loaded 7 bytes for key 'k'"));
}

TEST_F(KeychainServiceTest, LoadPrefersTheAgentItemAndLeavesTheLegacyOne) {
    store->put(current("k"), "new");
    store->put(legacy("k"), "old");
    EXPECT_EQ(keychain.load("k"), std::optional<std::string>("new"));
    EXPECT_EQ(store->value(legacy("k")), std::optional<std::string>("old"));
    EXPECT_EQ(store->callCount(Op::find), 1u);
}

TEST_F(KeychainServiceTest, LegacyOnlyItemMovesToTheAgentService) {
    store->put(legacy("auth_credentials"), "{\"x\":1}");
    EXPECT_EQ(keychain.load("auth_credentials"), std::optional<std::string>("{\"x\":1}"));
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "[Keychain] 🔄 Migrating key 'auth_credentials' from legacy service 'com.halvex.agent' → "
              "'com.glenmarsh.vantorel'");
    EXPECT_EQ(lines[1], "[Keychain] ✅ Saved 7 bytes for key 'auth_credentials'");
    EXPECT_EQ(store->value(current("auth_credentials")), std::optional<std::string>("{\"x\":1}"));
    EXPECT_FALSE(store->contains(legacy("auth_credentials")));

    // From now on it is read from the agent's service only.
    store->clearCalls();
    EXPECT_TRUE(keychain.load("auth_credentials"));
    EXPECT_EQ(store->callCount(Op::find), 1u);
}

TEST_F(KeychainServiceTest, MigrationWhoseSaveFailsKeepsTheLegacyItem) {
    store->put(legacy("k"), "only copy");
    store->failNext(Op::add, SecretStatus::failure(7));
    EXPECT_EQ(keychain.load("k"), std::optional<std::string>("only copy"));
    EXPECT_TRUE(logs.contains("[Keychain] ❌ Save failed for key 'k': OSStatus 7"));
    EXPECT_EQ(store->value(legacy("k")), std::optional<std::string>("only copy"));
    EXPECT_FALSE(store->contains(current("k")));
}

TEST_F(KeychainServiceTest, MissingEverywhereLogsOnce) {
    EXPECT_FALSE(keychain.load("nothing"));
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"[Keychain] ⚠️ No item found for key 'nothing' (checked both services)"});
}

TEST_F(KeychainServiceTest, ReadFailureIsLoggedAndSkipsTheLegacyService) {
    store->put(legacy("k"), "old");
    store->failNext(Op::find, SecretStatus::failure(2));
    EXPECT_FALSE(keychain.load("k"));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"[Keychain] ❌ Load failed for key 'k': OSStatus 2"});
    EXPECT_EQ(store->callCount(Op::find), 1u);
    EXPECT_TRUE(store->contains(legacy("k")));
}

TEST_F(KeychainServiceTest, SuccessWithoutDataLoadsNothing) {
    store->put(current("k"), "value");
    store->findWithoutValueNext();
    EXPECT_FALSE(keychain.load("k"));
    EXPECT_TRUE(logs.contains("[Keychain] ✅ Loaded 0 bytes for key 'k'"));
}

TEST_F(KeychainServiceTest, SaveOfALegacyOnlyKeyRemovesTheLegacyItem) {
    store->put(legacy("k"), "old");
    EXPECT_TRUE(keychain.save("k", "new"));
    EXPECT_EQ(store->value(current("k")), std::optional<std::string>("new"));
    EXPECT_FALSE(store->contains(legacy("k")));
}

TEST_F(KeychainServiceTest, FailedSaveKeepsThePreviousItemWhereverItWas) {
    struct Case {
        const char* name;
        bool currentItem;
        Op failing;
        const char* line;
    };
    const Case cases[] = {
        {"update of the agent item fails", true, Op::update, "[Keychain] ❌ Save failed for key 'k': OSStatus 9"},
        {"add after a legacy item fails", false, Op::add, "[Keychain] ❌ Save failed for key 'k': OSStatus 9"},
    };
    for (const auto& c : cases) {
        auto fresh = std::make_shared<FakeSecretStore>();
        KeychainService service(fresh);
        fresh->put(c.currentItem ? current("k") : legacy("k"), "old");
        fresh->failNext(c.failing, SecretStatus::failure(9));
        core::LogCapture capture;
        EXPECT_FALSE(service.save("k", "new")) << c.name;
        EXPECT_TRUE(capture.contains(c.line)) << c.name;
        EXPECT_EQ(fresh->value(c.currentItem ? current("k") : legacy("k")), std::optional<std::string>("old"))
            << c.name;
        EXPECT_EQ(fresh->size(), 1u) << c.name;
    }
}

TEST_F(KeychainServiceTest, AnItemAppearingBetweenUpdateAndAddIsOverwritten) {
    // Another writer adds the item right after our update found nothing.
    store->beforeOperation = [this](Op op, const SecretItemKey& key) {
        if (op == Op::add) store->put(key, "theirs");
    };
    EXPECT_TRUE(keychain.save("k", "ours"));
    EXPECT_TRUE(logs.contains("[Keychain] Item exists with different ACL — attempting update"));
    EXPECT_TRUE(logs.contains("[Keychain] ✅ Updated 4 bytes for key 'k'"));
    EXPECT_EQ(store->value(current("k")), std::optional<std::string>("ours"));

    // The same race, and the update fails too: the other writer's item stays.
    store->failNext(Op::update, SecretStatus::itemNotFound());
    store->failNext(Op::update, SecretStatus::failure(5));
    EXPECT_FALSE(keychain.save("j", "ours"));
    EXPECT_TRUE(logs.contains("[Keychain] ❌ Update also failed for key 'j': OSStatus 5"));
    EXPECT_EQ(store->value(current("j")), std::optional<std::string>("theirs"));
}

TEST_F(KeychainServiceTest, DeleteRemovesBothNamesAndAnswersForTheAgentName) {
    store->put(current("k"), "a");
    store->put(legacy("k"), "b");
    EXPECT_TRUE(keychain.deleteItem("k"));
    EXPECT_EQ(store->size(), 0u);

    EXPECT_TRUE(keychain.deleteItem("missing"));

    store->put(legacy("k"), "b");
    store->failNext(Op::remove, SecretStatus::failure(3));
    EXPECT_FALSE(keychain.deleteItem("k"));
    EXPECT_FALSE(store->contains(legacy("k")));
    EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
