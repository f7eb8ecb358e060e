#include "platform/workspace.h"

#include <QUrl>

namespace vantorel::platform {

bool Workspace::isWebAddress(const std::string& address) {
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    const auto scheme = url.scheme();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

}  // namespace vantorel::platform
