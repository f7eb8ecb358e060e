#include "platform/secret_store.h"

#include "platform/linux/libsecret_store.h"

namespace vantorel::platform {

SecretStatus SecretStatus::failure(int32_t code) {
    if (code == kSuccess || code == kDuplicateItem || code == kItemNotFound) code = kUnavailable;
    return {SecretOutcome::failure, code};
}

std::shared_ptr<SecretStore> SecretStore::system() {
    static const std::shared_ptr<SecretStore> store = std::make_shared<LibsecretStore>();
    return store;
}

}  // namespace vantorel::platform
