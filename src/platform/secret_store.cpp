#include "platform/secret_store.h"

namespace vantorel::platform {

SecretStatus SecretStatus::failure(int32_t code) {
    if (code == kSuccess || code == kDuplicateItem || code == kItemNotFound) code = kUnavailable;
    return {SecretOutcome::failure, code};
}

}  // namespace vantorel::platform
