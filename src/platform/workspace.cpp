#include "platform/workspace.h"

#include <QUrl>

namespace vantorel::platform {

bool Workspace::isWebAddress(const std::string& address) {
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    const auto scheme = url.scheme();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool Workspace::isClientLink(const std::string& address) {
    bool known = false;
    for (const char* scheme : {"cursor://", "vscode:", "vscode-insiders:"})
        known = known || (address.starts_with(scheme) && address.size() > std::string(scheme).size());
    if (!known) return false;
    // One argument for the opener: no white space or control characters.
    for (const unsigned char c : address)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace vantorel::platform
