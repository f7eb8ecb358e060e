#include "account/native_device_signing_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "account/device_credential_protocol.h"
#include "account/device_identity.h"
#include "core/digest.h"

namespace vantorel::account {

namespace {

template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using BignumPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Freer<BN_CTX, BN_CTX_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Freer<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Freer<EC_POINT, EC_POINT_free>>;
using ParamBuildPtr = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;

constexpr size_t kScalarBytes = 32;
constexpr size_t kPointBytes = 65;

GroupPtr p256() { return GroupPtr(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

DeviceCredentialFailure cryptoFailure() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    return DeviceCredentialFailure::from(DeviceCredentialFailure::Origin::crypto, int(code & 0x7fffffff), {});
}

std::string scalarBytes(const BIGNUM* d) {
    std::string raw(kScalarBytes, '\0');
    BN_bn2binpad(d, reinterpret_cast<unsigned char*>(raw.data()), int(kScalarBytes));
    return raw;
}

}  // namespace

void NativeDeviceSigningKey::KeyDeleter::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

NativeDeviceSigningKey::~NativeDeviceSigningKey() = default;

bool NativeDeviceSigningKey::isValidProjectId(std::string_view projectId) {
    return !projectId.empty() && projectId.size() <= 256;
}

bool NativeDeviceSigningKey::isValidDeviceId(std::string_view deviceId) {
    return DeviceIdentity::isUsableDeviceId(deviceId);
}

std::string NativeDeviceSigningKey::keyAccount(std::string_view projectId, std::string_view deviceId) {
    std::string input;
    input += std::to_string(projectId.size());
    input += ':';
    input += projectId;
    input += std::to_string(deviceId.size());
    input += ':';
    input += deviceId;
    return core::sha256Base64Url(input);
}

std::optional<NativeDeviceSigningKey> NativeDeviceSigningKey::fromRawRepresentation(std::string_view raw) {
    if (raw.size() != kScalarBytes) return std::nullopt;
    auto group = p256();
    BnCtxPtr ctx(BN_CTX_new());
    BignumPtr d(BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), int(raw.size()), nullptr));
    if (!group || !ctx || !d) return std::nullopt;
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) return std::nullopt;

    PointPtr point(EC_POINT_new(group.get()));
    unsigned char pub[kPointBytes];
    if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, ctx.get()) !=
            kPointBytes)
        return std::nullopt;

    ParamBuildPtr build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub) != 1)
        return std::nullopt;
    ParamPtr params(OSSL_PARAM_BLD_to_param(build.get()));
    PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
        EVP_PKEY_fromdata(pctx.get(), &pkey, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return NativeDeviceSigningKey(pkey);
}

DeviceCredentialResult<std::string> NativeDeviceSigningKey::generateRawRepresentation() {
    PkeyPtr generated(EVP_EC_gen(SN_X9_62_prime256v1));
    if (!generated) return core::unexpected(cryptoFailure());
    BIGNUM* rawD = nullptr;
    if (EVP_PKEY_get_bn_param(generated.get(), OSSL_PKEY_PARAM_PRIV_KEY, &rawD) != 1)
        return core::unexpected(cryptoFailure());
    BignumPtr d(rawD);

    // Of the two points that share x, keep the one with the smaller y, so the key could be sent
    // as x alone; d and n - d give the two.
    unsigned char pub[kPointBytes];
    size_t length = 0;
    auto group = p256();
    BnCtxPtr ctx(BN_CTX_new());
    BignumPtr prime(BN_new());
    if (!group || !ctx || !prime ||
        EVP_PKEY_get_octet_string_param(generated.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &length) != 1 ||
        length != kPointBytes || pub[0] != 0x04 ||
        EC_GROUP_get_curve(group.get(), prime.get(), nullptr, nullptr, ctx.get()) != 1)
        return core::unexpected(cryptoFailure());
    BignumPtr y(BN_bin2bn(pub + 33, 32, nullptr));
    BignumPtr otherY(BN_new());
    if (!y || !otherY || BN_sub(otherY.get(), prime.get(), y.get()) != 1) return core::unexpected(cryptoFailure());
    if (BN_cmp(y.get(), otherY.get()) > 0) {
        BignumPtr negated(BN_new());
        if (!negated || BN_sub(negated.get(), EC_GROUP_get0_order(group.get()), d.get()) != 1)
            return core::unexpected(cryptoFailure());
        return scalarBytes(negated.get());
    }
    return scalarBytes(d.get());
}

DeviceCredentialResult<NativeDeviceSigningKey> NativeDeviceSigningKey::open(const std::string& projectId,
                                                                            const std::string& deviceId,
                                                                            NativeDeviceKeyStore& store) {
    using E = NativeDeviceCredentialError;
    if (!isValidProjectId(projectId) || !isValidDeviceId(deviceId))
        return core::unexpected(DeviceCredentialFailure::of(E::invalidIdentity));
    const std::string account = keyAccount(projectId, deviceId);

    auto loaded = store.load(account);
    if (!loaded) return core::unexpected(loaded.error());
    if (const auto& bytes = loaded.value()) {
        auto key = fromRawRepresentation(*bytes);
        if (!key) return core::unexpected(DeviceCredentialFailure::of(E::invalidKey));
        return std::move(*key);
    }

    auto raw = generateRawRepresentation();
    if (!raw) return core::unexpected(raw.error());
    // A false answer means another opener stored a key first; the read-back below takes theirs.
    auto inserted = store.insert(account, raw.value());
    if (!inserted) return core::unexpected(inserted.error());
    auto reread = store.load(account);
    if (!reread) return core::unexpected(reread.error());
    if (!reread.value()) return core::unexpected(DeviceCredentialFailure::of(E::keychainUnavailable));
    auto key = fromRawRepresentation(*reread.value());
    if (!key) return core::unexpected(DeviceCredentialFailure::of(E::keychainUnavailable));
    return std::move(*key);
}

std::string NativeDeviceSigningKey::publicKey() const {
    std::string pub(kPointBytes, '\0');
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                        reinterpret_cast<unsigned char*>(pub.data()), pub.size(), &length) != 1 ||
        length != kPointBytes) {
        ERR_clear_error();
        return {};
    }
    return pub;
}

std::string NativeDeviceSigningKey::credentialId() const { return core::sha256Base64Url(publicKey()); }

DeviceCredentialResult<std::string> NativeDeviceSigningKey::sign(std::string_view nonce) const {
    if (!device_credentials::isBase64Url43(nonce))
        return core::unexpected(DeviceCredentialFailure::of(NativeDeviceCredentialError::invalidChallenge));
    std::string message(device_credentials::kDomainLine);
    message += nonce;

    MdCtxPtr md(EVP_MD_CTX_new());
    size_t length = 0;
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        return core::unexpected(cryptoFailure());
    std::string signature(length, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        return core::unexpected(cryptoFailure());
    signature.resize(length);
    return core::base64UrlEncode(signature);
}

// ----- secret-store items

NativeDeviceKeychainStore::NativeDeviceKeychainStore(std::string service, std::shared_ptr<platform::SecretStore> secrets)
    : service(std::move(service)), secrets_(std::move(secrets)) {}

platform::SecretItemKey NativeDeviceKeychainStore::query(const std::string& account) const {
    return {service, account};
}

DeviceCredentialResult<std::optional<std::string>> NativeDeviceKeychainStore::load(const std::string& account) {
    const auto found = secrets_->find(query(account));
    if (found.status.isNotFound()) return std::optional<std::string>();
    if (found.status.isSuccess() && found.value) return std::optional<std::string>(*found.value);
    return core::unexpected(DeviceCredentialFailure::of(NativeDeviceCredentialError::keychainUnavailable));
}

DeviceCredentialResult<bool> NativeDeviceKeychainStore::insert(const std::string& account, std::string_view value) {
    const auto status = secrets_->add(query(account), value);
    if (status.isSuccess()) return true;
    if (status.isDuplicate()) return false;
    return core::unexpected(DeviceCredentialFailure::of(NativeDeviceCredentialError::keychainUnavailable));
}

}  // namespace vantorel::account
