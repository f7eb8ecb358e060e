#include "platform/pasteboard.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include "core/text.h"

namespace vantorel::platform {

std::string fileURI(const std::filesystem::path& file) {
    // A URI path's own characters (RFC 3986 pchar) stay; every other byte is escaped.
    return "file://" + core::percentEncode(file.native(), "/!$&'()*+,;=:@");
}

std::string fileURIList(const std::vector<std::filesystem::path>& files) {
    std::string out;
    for (const auto& file : files) {
        out += fileURI(file);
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
        // A file name is bytes: escapes decode to the bytes they name (%E9 stays the byte E9 of a
        // Latin-1 name), and a NUL, which would end the path where the system reads it while the
        // name shown goes on ("secret.key%00.pdf"), refuses the entry.
        const QByteArray local = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
        if (local.isEmpty() || local.front() != '/' || local.contains('\0')) continue;
        out.emplace_back(std::string(local.constData(), static_cast<std::size_t>(local.size())));
    }
    return out;
}

}  // namespace vantorel::platform
