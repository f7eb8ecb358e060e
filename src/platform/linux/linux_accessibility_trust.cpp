#include "platform/linux/linux_accessibility_trust.h"

#include <xcb/xtest.h>

#include "platform/linux/xcb_connection.h"

namespace vantorel::platform {

bool LinuxAccessibilityTrust::isProcessTrusted() {
    XcbConnection x;
    return x.hasExtension(&xcb_test_id);
}

}  // namespace vantorel::platform
