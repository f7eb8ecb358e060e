#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "account/device_credential_protocol.h"
#include "account/native_device_signing_key.h"
#include "core/digest.h"
#include "p256_test_support.h"
#include "platform/fake/fake_secret_store.h"

using namespace vantorel;
using namespace vantorel::account;
using platform::FakeSecretStore;
using platform::SecretItemKey;
using platform::SecretStatus;
using Op = FakeSecretStore::Operation;
using E = NativeDeviceCredentialError;

namespace {

constexpr const char* kService = NativeDeviceKeychainStore::kSigningService;
const std::string kNonce = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA0";  // 43 characters

std::string hexBytes(const char* hex) {
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(char(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

class SigningKeyTest : public ::testing::Test {
protected:
    DeviceCredentialResult<NativeDeviceSigningKey> open(const std::string& project = "demo",
                                                        const std::string& device = "AB-12") {
        return NativeDeviceSigningKey::open(project, device, keyStore);
    }
    SecretItemKey item(const std::string& project = "demo", const std::string& device = "AB-12") const {
        return {kService, NativeDeviceSigningKey::keyAccount(project, device)};
    }

    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    NativeDeviceKeychainStore keyStore{kService, secrets};
};

TEST(KeyAccount, IsTheHashOfTheLengthPrefixedIdentifiers) {
    EXPECT_EQ(NativeDeviceSigningKey::keyAccount("demo", "AB-12"), "OIwTOU18e7dNO3e_o0RsfpdRvO589uCPEPWK07Hx6y8");
    EXPECT_EQ(NativeDeviceSigningKey::keyAccount("demo", "AB-12"), core::sha256Base64Url("4:demo5:AB-12"));
    // A two-byte character counts as 2.
    EXPECT_EQ(NativeDeviceSigningKey::keyAccount("é", "AB-12"), "9JEXbUUE07AxhLBraISLEoK40sOtKst6zP5VGgxuS7k");
}

TEST_F(SigningKeyTest, RefusesIdentifiersOutsideTheirFormWithoutTouchingTheStore) {
    struct Case {
        std::string project;
        std::string device;
        bool accepted;
    };
    const Case cases[] = {
        {std::string(256, 'p'), "AB-12", true},
        {std::string(257, 'p'), "AB-12", false},
        {std::string(254, 'p') + "é", "AB-12", true},  // 256 bytes
        {std::string(255, 'p') + "é", "AB-12", false},  // 257 bytes, 256 characters
        {"", "AB-12", false},
        {"demo", std::string(128, 'd'), true},
        {"demo", std::string(129, 'd'), false},
        {"demo", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true},
        {"demo", "a_b-C9", true},
        {"demo", "", false},
        {"demo", "AB.12", false},
        {"demo", "AB 12", false},
        {"demo", "AB/12", false},
        {"demo", "ÄB", false},
    };
    for (const auto& c : cases) {
        secrets->clearCalls();
        auto key = open(c.project, c.device);
        EXPECT_EQ(bool(key), c.accepted) << c.project.size() << " " << c.device;
        if (!c.accepted) {
            EXPECT_TRUE(key.error().is(E::invalidIdentity));
            EXPECT_TRUE(secrets->calls().empty());
        }
    }
}

TEST_F(SigningKeyTest, FirstOpenStoresTheRawScalarAndLaterOpensReturnTheSameKey) {
    auto first = open();
    ASSERT_TRUE(first);
    const auto stored = secrets->value(item());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 32u);

    auto second = open();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->credentialId(), first->credentialId());
    EXPECT_EQ(secrets->callCount(Op::add), 1u);

    auto other = open("demo", "AB-13");
    ASSERT_TRUE(other);
    EXPECT_NE(other->credentialId(), first->credentialId());
    EXPECT_EQ(secrets->size(), 2u);

    const std::string id = first->credentialId();
    EXPECT_TRUE(device_credentials::isBase64Url43(id));
    const std::string point = first->publicKey();
    ASSERT_EQ(point.size(), 65u);
    EXPECT_EQ(point[0], '\x04');
    EXPECT_EQ(id, core::sha256Base64Url(point));
}

TEST_F(SigningKeyTest, RawScalarOneGivesTheGeneratorPoint) {
    const auto key = NativeDeviceSigningKey::fromRawRepresentation(std::string(31, '\0') + '\x01');
    ASSERT_TRUE(key);
    EXPECT_EQ(key->publicKey(),
              hexBytes("046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
                       "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5"));
}

TEST_F(SigningKeyTest, AStoredItemThatIsNoKeyGivesInvalidKeyAndStays) {
    const std::string order =
        hexBytes("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");  // n
    for (const std::string& bad : {std::string(31, '\x07'), std::string(33, '\x07'), std::string(32, '\0'), order,
                                   std::string(32, '\xff'), std::string()}) {
        secrets->put(item(), bad);
        secrets->clearCalls();
        auto key = open();
        ASSERT_FALSE(key);
        EXPECT_TRUE(key.error().is(E::invalidKey)) << bad.size();
        EXPECT_EQ(secrets->value(item()), std::optional<std::string>(bad));
        EXPECT_EQ(secrets->callCount(Op::add), 0u);
    }
}

TEST_F(SigningKeyTest, OnARacingInsertTheStoredKeyWins) {
    auto theirs = NativeDeviceSigningKey::generateRawRepresentation();
    ASSERT_TRUE(theirs);
    const auto theirKey = NativeDeviceSigningKey::fromRawRepresentation(theirs.value());
    ASSERT_TRUE(theirKey);
    // Another opener stores its key between our look-up and our insert.
    secrets->beforeOperation = [&](Op op, const SecretItemKey& key) {
        if (op == Op::add) secrets->put(key, theirs.value());
    };
    auto key = open();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->credentialId(), theirKey->credentialId());
    EXPECT_EQ(secrets->value(item()), theirs.value());
}

TEST_F(SigningKeyTest, StoreFailuresGiveKeychainUnavailable) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"look-up fails", [&] { secrets->failNext(Op::find, SecretStatus::failure(2)); }},
        {"add fails", [&] { secrets->failNext(Op::add, SecretStatus::failure(2)); }},
        {"add succeeds but nothing reads back",
         [&] { secrets->failNext(Op::add, SecretStatus::success()); }},
        {"read-back without data",
         [&] {
             secrets->beforeOperation = [&](Op op, const SecretItemKey&) {
                 if (op == Op::add) secrets->findWithoutValueNext();
             };
         }},
        {"read-back fails",
         [&] {
             secrets->beforeOperation = [&](Op op, const SecretItemKey&) {
                 if (op == Op::add) secrets->failNext(Op::find, SecretStatus::failure(8));
             };
         }},
        {"read-back is not a key",
         [&] {
             secrets->beforeOperation = [&](Op op, const SecretItemKey& key) {
                 if (op == Op::add) secrets->put(key, "short");
             };
         }},
    };
    for (const auto& c : cases) {
        secrets = std::make_shared<FakeSecretStore>();
        NativeDeviceKeychainStore store(kService, secrets);
        c.arrange();
        auto key = NativeDeviceSigningKey::open("demo", "AB-12", store);
        ASSERT_FALSE(key) << c.name;
        EXPECT_TRUE(key.error().is(E::keychainUnavailable)) << c.name;
    }
}

TEST_F(SigningKeyTest, AnotherStoresOwnFailurePassesThroughUnchanged) {
    class FailingStore final : public NativeDeviceKeyStore {
    public:
        DeviceCredentialResult<std::optional<std::string>> load(const std::string&) override {
            return core::unexpected(
                DeviceCredentialFailure::from(DeviceCredentialFailure::Origin::store, 42, "disk on fire"));
        }
        DeviceCredentialResult<bool> insert(const std::string&, std::string_view) override { return true; }
    } failing;
    auto key = NativeDeviceSigningKey::open("demo", "AB-12", failing);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().origin, DeviceCredentialFailure::Origin::store);
    EXPECT_EQ(key.error().code, 42);
}

TEST_F(SigningKeyTest, GeneratedKeysUseTheSmallerY) {
    BIGNUM* p = BN_new();
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    ASSERT_EQ(EC_GROUP_get_curve(group, p, nullptr, nullptr, nullptr), 1);
    for (int i = 0; i < 8; ++i) {
        auto raw = NativeDeviceSigningKey::generateRawRepresentation();
        ASSERT_TRUE(raw);
        ASSERT_EQ(raw.value().size(), 32u);
        const auto key = NativeDeviceSigningKey::fromRawRepresentation(raw.value());
        ASSERT_TRUE(key);
        const std::string point = key->publicKey();
        BIGNUM* y = BN_bin2bn(reinterpret_cast<const unsigned char*>(point.data()) + 33, 32, nullptr);
        BIGNUM* other = BN_new();
        BN_sub(other, p, y);
        EXPECT_LE(BN_cmp(y, other), 0);
        BN_free(y);
        BN_free(other);
    }
    BN_free(p);
    EC_GROUP_free(group);
}

TEST_F(SigningKeyTest, SignsOnlyWellFormedNoncesAndTheSignatureVerifies) {
    auto key = open();
    ASSERT_TRUE(key);
    for (const std::string& bad : {kNonce.substr(0, 42), kNonce + "A", kNonce.substr(0, 42) + "+",
                                   kNonce.substr(0, 42) + "/", kNonce.substr(0, 42) + "=", std::string()}) {
        auto signature = key->sign(bad);
        ASSERT_FALSE(signature);
        EXPECT_TRUE(signature.error().is(E::invalidChallenge)) << bad;
    }

    for (const std::string& nonce : {kNonce, std::string("abcdefghijklmnopqrstuvwxyz_-0123456789ABCDE")}) {
        auto signature = key->sign(nonce);
        ASSERT_TRUE(signature);
        EXPECT_LE(signature.value().size(), 96u);
        const auto der = core::base64UrlDecode(signature.value());
        ASSERT_TRUE(der);
        EXPECT_LE(der->size(), 72u);
        EXPECT_EQ(static_cast<unsigned char>((*der)[0]), 0x30);  // an ASN.1 SEQUENCE
        const std::string message = std::string(device_credentials::kDomainLine) + nonce;
        EXPECT_EQ(message.size(), 68u);
        EXPECT_TRUE(p256test::verifyP256(key->publicKey(), message, *der));
        EXPECT_FALSE(p256test::verifyP256(key->publicKey(), nonce, *der));
    }
}

}  // namespace
