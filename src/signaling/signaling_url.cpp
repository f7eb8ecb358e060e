#include "signaling/signaling_url.h"

#include <QHostAddress>
#include <QUrl>

namespace vantorel::signaling {

namespace {

std::optional<QUrl> parsedWithHost(std::string_view text) {
    QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return std::nullopt;
    return url;
}

bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

}  // namespace

SignalingURLVerdict checkSignalingURL(std::string_view text, bool allowLoopbackPlain) {
    const auto url = parsedWithHost(text);
    if (!url) return SignalingURLVerdict::invalid;
    const QString scheme = url->scheme().toLower();
    if (scheme == QLatin1String("wss")) return SignalingURLVerdict::acceptable;
    if (scheme != QLatin1String("ws")) return SignalingURLVerdict::invalid;
    return allowLoopbackPlain && isLoopbackHost(url->host()) ? SignalingURLVerdict::acceptable
                                                             : SignalingURLVerdict::insecure;
}

std::optional<std::string> originOf(std::string_view text) {
    const auto url = parsedWithHost(text);
    if (!url) return std::nullopt;
    return url->adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toString(QUrl::FullyEncoded)
        .toStdString();
}

std::string loggableURL(std::string_view text) {
    const auto url = parsedWithHost(text);
    if (!url) return "(unparsable)";
    return url->adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toString(QUrl::FullyEncoded)
        .toStdString();
}

}  // namespace vantorel::signaling
