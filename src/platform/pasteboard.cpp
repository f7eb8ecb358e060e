#include "platform/pasteboard.h"

#include <QString>
#include <QUrl>

namespace vantorel::platform {

std::string fileURIList(const std::vector<std::filesystem::path>& files) {
    std::string out;
    for (const auto& file : files) {
        out += QUrl::fromLocalFile(QString::fromStdString(file.string())).toEncoded().toStdString();
        out += "\r\n";
    }
    return out;
}

std::vector<std::filesystem::path> localFilesOf(std::string_view uriList) {
    std::vector<std::filesystem::path> out;
    std::size_t at = 0;
    while (at < uriList.size()) {
        auto end = uriList.find('\n', at);
        if (end == std::string_view::npos) end = uriList.size();
        auto line = uriList.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        const QUrl url = QUrl::fromEncoded(QByteArray(line.data(), static_cast<qsizetype>(line.size())), QUrl::StrictMode);
        if (!url.isValid() || url.scheme() != QStringLiteral("file")) continue;
        if (!url.host().isEmpty() && url.host() != QStringLiteral("localhost")) continue;
        const QString local = url.path(QUrl::FullyDecoded);
        if (local.isEmpty() || !local.startsWith(QLatin1Char('/'))) continue;
        out.emplace_back(local.toStdString());
    }
    return out;
}

}  // namespace vantorel::platform
