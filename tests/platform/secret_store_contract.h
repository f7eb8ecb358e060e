#pragma once
// What every secret store must do, checked against the fake and against the Secret Service.

#include <gtest/gtest.h>

#include <string>

#include "platform/secret_store.h"

namespace vantorel::platform::contract {

inline void expectSecretStoreContract(SecretStore& store, const std::string& service) {
    const SecretItemKey alpha{service, "alpha"};
    const SecretItemKey beta{service, "beta"};
    const SecretItemKey elsewhere{service + ".other", "alpha"};

    // Nothing there: each operation says "not found", and update adds nothing.
    EXPECT_EQ(store.find(alpha).status.code, SecretStatus::kItemNotFound);
    EXPECT_TRUE(store.remove(alpha).isNotFound());
    EXPECT_TRUE(store.update(alpha, "x").isNotFound());
    EXPECT_TRUE(store.find(alpha).status.isNotFound());

    // Add is insert-only: a second add reports a duplicate and keeps the first value.
    EXPECT_TRUE(store.add(alpha, "first").isSuccess());
    const auto duplicate = store.add(alpha, "second");
    EXPECT_TRUE(duplicate.isDuplicate());
    EXPECT_EQ(duplicate.code, SecretStatus::kDuplicateItem);
    EXPECT_EQ(store.find(alpha).value, std::optional<std::string>("first"));

    // Items are told apart by service as well as by account.
    EXPECT_TRUE(store.find(elsewhere).status.isNotFound());
    EXPECT_TRUE(store.add(elsewhere, "other").isSuccess());
    EXPECT_EQ(store.find(alpha).value, std::optional<std::string>("first"));

    EXPECT_TRUE(store.update(alpha, "second").isSuccess());
    EXPECT_EQ(store.find(alpha).value, std::optional<std::string>("second"));
    EXPECT_EQ(store.find(elsewhere).value, std::optional<std::string>("other"));

    // Values are bytes, kept exactly.
    const std::string binary("\x00\x01\xff\x80z\n", 6);
    EXPECT_TRUE(store.add(beta, binary).isSuccess());
    const auto found = store.find(beta);
    EXPECT_TRUE(found.status.isSuccess());
    EXPECT_EQ(found.value, std::optional<std::string>(binary));

    EXPECT_TRUE(store.remove(alpha).isSuccess());
    EXPECT_TRUE(store.find(alpha).status.isNotFound());
    EXPECT_TRUE(store.remove(alpha).isNotFound());
    EXPECT_EQ(store.find(elsewhere).value, std::optional<std::string>("other"));
    EXPECT_TRUE(store.remove(beta).isSuccess());
    EXPECT_TRUE(store.remove(elsewhere).isSuccess());
}

}  // namespace vantorel::platform::contract
