#include "platform/linux/linux_accessibility_trust.h"

#include <xcb/xtest.h>

#include "platform/linux/xcb_connection.h"

namespace vantorel::platform {

bool LinuxAccessibilityTrust::isProcessTrusted() {
    const auto x = display_->connection();
    return x && x->hasExtension(&xcb_test_id);
}

}  // namespace vantorel::platform
