#include "ui/symbols.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <QUrl>
#include <QUrlQuery>
#include <array>
#include <utility>

namespace vantorel::ui {

namespace {

// Adwaita's symbolic icons (the theme's own folder) or ours (":/vantorel/symbols").
constexpr const char* kAdwaita = "/usr/share/icons/Adwaita/scalable/";
constexpr std::array<std::pair<const char*, const char*>, 53> kTable{{
    {"info.circle.fill", "A:status/dialog-information-symbolic"},
    {"info.circle", "A:actions/help-about-symbolic"},
    {"folder.fill", "A:places/folder-symbolic"},
    {"xmark.circle.fill", "O:xmark-circle-fill"},
    {"xmark.circle", "A:actions/application-exit-symbolic"},
    {"checkmark.circle.fill", "A:emblems/emblem-ok-symbolic"},
    {"checkmark", "A:actions/object-select-symbolic"},
    {"link", "A:actions/insert-link-symbolic"},
    {"chevron.down", "A:ui/pan-down-symbolic"},
    {"bolt.fill", "O:bolt-fill"},
    {"bolt.slash", "O:bolt-slash"},
    {"point.3.connected.trianglepath.dotted", "O:point-3-connected"},
    {"rectangle.portrait.and.arrow.right", "A:actions/system-log-out-symbolic"},
    {"trash", "A:places/user-trash-symbolic"},
    {"camera", "A:devices/camera-photo-symbolic"},
    {"video", "A:devices/camera-video-symbolic"},
    {"display", "A:devices/video-display-symbolic"},
    {"lock", "A:status/changes-prevent-symbolic"},
    {"lock.fill", "A:status/changes-prevent-symbolic"},
    {"waveform.path.ecg", "O:waveform-path-ecg"},
    {"cursorarrow", "A:devices/input-mouse-symbolic"},
    {"macwindow", "A:ui/focus-windows-symbolic"},
    {"doc.on.clipboard", "A:actions/edit-paste-symbolic"},
    {"checkmark.shield", "A:status/security-high-symbolic"},
    {"location.fill", "A:actions/find-location-symbolic"},
    {"wifi", "A:devices/network-wireless-symbolic"},
    {"magnifyingglass", "A:actions/system-search-symbolic"},
    {"switch.2", "O:switch-2"},
    {"chevron.right", "A:ui/pan-end-symbolic"},
    {"desktopcomputer", "A:devices/computer-symbolic"},
    {"applelogo", "O:applelogo"},
    {"g.circle.fill", "O:g-circle-fill"},
    // The coding-agent clients and the integration views.
    {"terminal", "A:legacy/utilities-terminal-symbolic"},
    {"bubble.left", "A:actions/chat-message-new-symbolic"},
    {"chevron.left.forwardslash.chevron.right", "O:code-brackets"},
    {"sparkle", "A:status/starred-symbolic"},
    {"puzzlepiece.extension", "A:mimetypes/application-x-addon-symbolic"},
    {"plus", "A:actions/list-add-symbolic"},
    {"circle.fill", "O:circle-fill"},
    {"circle", "O:circle"},
    {"rectangle.on.rectangle", "A:ui/focus-windows-symbolic"},
    {"iphone", "A:devices/phone-symbolic"},
    {"laptopcomputer.and.arrow.down", "A:devices/computer-symbolic"},
    {"lock.shield", "A:status/security-medium-symbolic"},
    {"moon.fill", "A:status/weather-clear-night-symbolic"},
    {"speaker.wave.2", "A:status/audio-volume-high-symbolic"},
    {"chevron.up.chevron.down", "A:ui/pan-down-symbolic"},
    {"timer", "A:status/alarm-symbolic"},
    {"xmark", "A:ui/window-close-symbolic"},
    {"person.crop.circle.badge.clock", "A:status/appointment-soon-symbolic"},
    {"folder", "A:places/folder-symbolic"},
    {"exclamationmark.triangle", "A:status/dialog-warning-symbolic"},
    {"keyboard", "A:devices/input-keyboard-symbolic"},
}};

QImage renderSvg(const QString& file, int pixels) {
    QSvgRenderer renderer(file);
    if (!renderer.isValid() || pixels <= 0) return {};
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Keep the drawing's proportions, centred in the square.
    QSizeF size = renderer.defaultSize();
    if (size.isEmpty()) size = QSizeF(pixels, pixels);
    size.scale(pixels, pixels, Qt::KeepAspectRatio);
    renderer.render(&painter, QRectF((pixels - size.width()) / 2, (pixels - size.height()) / 2, size.width(),
                                     size.height()));
    return image;
}

// Keep the drawing's coverage, take the colour asked for.
void tint(QImage& image, const QColor& color) {
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
}

// "<name>?color=<colour>" as the name and the colour (white when none or unreadable).
std::pair<QString, QColor> splitRequest(const QString& id) {
    const auto question = id.indexOf(u'?');
    QColor color(Qt::white);
    if (question >= 0) {
        const QUrlQuery query(id.mid(question + 1));
        const QColor asked(query.queryItemValue(QStringLiteral("color"), QUrl::FullyDecoded));
        if (asked.isValid()) color = asked;
    }
    return {question < 0 ? id : id.left(question), color};
}

int requestedPixels(const QSize& requestedSize) {
    return requestedSize.isValid() && requestedSize.width() > 0 ? requestedSize.width() : 32;
}

}  // namespace

std::optional<QString> symbolFile(const QString& name) {
    for (const auto& [symbol, source] : kTable) {
        if (name != QLatin1String(symbol)) continue;
        const QString row = QString::fromLatin1(source);
        const QString file = row.startsWith(QLatin1String("A:")) ? QString::fromLatin1(kAdwaita) + row.mid(2) + QStringLiteral(".svg")
                                                   : QStringLiteral(":/vantorel/symbols/") + row.mid(2) + QStringLiteral(".svg");
        if (!QFile::exists(file)) return std::nullopt;
        return file;
    }
    return std::nullopt;
}

QImage symbolImage(const QString& name, int pixels, const QColor& color) {
    const auto file = symbolFile(name);
    if (!file) return {};
    QImage image = renderSvg(*file, pixels);
    if (image.isNull()) return image;
    tint(image, color);
    return image;
}

QImage SymbolImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    const auto [name, color] = splitRequest(id);
    QImage image = symbolImage(name, requestedPixels(requestedSize), color);
    if (size) *size = image.size();
    return image;
}

QImage AssetImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    const auto [name, color] = splitRequest(id);
    QImage image = images_.image(name, requestedPixels(requestedSize), color).value_or(QImage());
    if (size) *size = image.size();
    return image;
}

bool NamedImages::isTemplate(const QString& name) { return name.endsWith(QLatin1String("-template")); }

std::optional<QString> NamedImages::file(const QString& name) const {
    if (folder_.isEmpty() || name.isEmpty() || name.contains(u'/')) return std::nullopt;
    const QString path = folder_ + u'/' + name + QStringLiteral(".svg");
    if (!QFile::exists(path)) return std::nullopt;
    return path;
}

std::optional<QImage> NamedImages::image(const QString& name, int pixels) const {
    const auto path = file(name);
    if (!path) return std::nullopt;
    QImage image = renderSvg(*path, pixels);
    if (image.isNull()) return std::nullopt;
    return image;
}

std::optional<QImage> NamedImages::image(const QString& name, int pixels, const QColor& color) const {
    auto drawn = image(name, pixels);
    if (drawn && isTemplate(name)) tint(*drawn, color);
    return drawn;
}

QString NamedImages::url(const QString& name) const {
    const auto path = file(name);
    if (!path) return {};
    if (isTemplate(name)) return QStringLiteral("image://asset/") + name;
    if (path->startsWith(QLatin1String(":/"))) return QStringLiteral("qrc") + *path;
    return QUrl::fromLocalFile(*path).toString();
}

}  // namespace vantorel::ui
