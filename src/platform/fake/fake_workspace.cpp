#include "platform/fake/fake_workspace.h"

namespace vantorel::platform {

bool FakeWorkspace::openURL(const std::string& address) {
    if (!isWebAddress(address)) return false;
    opened.push_back(address);
    return succeeds;
}

}  // namespace vantorel::platform
