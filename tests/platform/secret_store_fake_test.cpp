#include <gtest/gtest.h>

#include "platform/fake/fake_secret_store.h"
#include "secret_store_contract.h"

using namespace vantorel::platform;

namespace {

TEST(FakeSecretStore, KeepsTheStoreContract) {
    FakeSecretStore store;
    contract::expectSecretStoreContract(store, "com.example.fake");
    EXPECT_EQ(store.size(), 0u);
}

TEST(SecretStatus, FailureNeverCarriesAReservedNumber) {
    for (int32_t code : {SecretStatus::kSuccess, SecretStatus::kDuplicateItem, SecretStatus::kItemNotFound}) {
        const auto status = SecretStatus::failure(code);
        EXPECT_TRUE(status.isFailure());
        EXPECT_EQ(status.code, SecretStatus::kUnavailable);
    }
    EXPECT_EQ(SecretStatus::failure(4).code, 4);
}

}  // namespace
