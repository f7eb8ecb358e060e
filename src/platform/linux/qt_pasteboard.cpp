#include "platform/linux/qt_pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <algorithm>
#include <array>

#include "core/main_thread.h"

namespace vantorel::platform {

namespace {

// Targets every owner answers that are not content.
constexpr std::array<std::string_view, 6> kMetaTargets{"TARGETS",  "MULTIPLE", "TIMESTAMP",
                                                       "SAVE_TARGETS", "DELETE", "INCR"};

bool isMeta(const QString& format) {
    const auto latin = format.toStdString();
    for (const auto meta : kMetaTargets) {
        if (latin == meta) return true;
    }
    return false;
}

QString qtString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

QtPasteboard::QtPasteboard() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (app == nullptr || QGuiApplication::platformName() != QStringLiteral("xcb")) return;
    clipboard_ = QGuiApplication::clipboard();
    if (clipboard_ == nullptr) return;
    context_ = std::make_unique<QObject>();
    QObject::connect(clipboard_, &QClipboard::changed, context_.get(), [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard) ++changeCount_;
    });
}

QtPasteboard::~QtPasteboard() = default;

std::vector<std::string> QtPasteboard::types() {
    std::vector<std::string> out;
    if (!clipboard_ || !core::isMainThread()) return out;
    const QMimeData* mime = clipboard_->mimeData(QClipboard::Clipboard);
    if (mime == nullptr) return out;
    for (const QString& format : mime->formats()) {
        if (format.isEmpty() || isMeta(format)) continue;
        auto name = format.toStdString();
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
    return out;
}

std::optional<std::string> QtPasteboard::data(std::string_view type) {
    if (!clipboard_ || !core::isMainThread()) return std::nullopt;
    const QMimeData* mime = clipboard_->mimeData(QClipboard::Clipboard);
    const QString format = qtString(type);
    if (mime == nullptr || !mime->hasFormat(format)) return std::nullopt;
    const QByteArray bytes = mime->data(format);
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::optional<std::string> QtPasteboard::text() {
    if (!clipboard_ || !core::isMainThread()) return std::nullopt;
    const QMimeData* mime = clipboard_->mimeData(QClipboard::Clipboard);
    if (mime == nullptr) return std::nullopt;
    // An owner may offer only the charset-labelled form, which Qt's text() does not look for.
    const QString labelled = qtString(kPlainText);
    if (mime->hasFormat(labelled)) {
        const QByteArray bytes = mime->data(labelled);
        return QString::fromUtf8(bytes).toStdString();
    }
    if (!mime->hasText()) return std::nullopt;
    return mime->text().toStdString();
}

std::vector<std::filesystem::path> QtPasteboard::fileURLs() {
    if (!clipboard_ || !core::isMainThread()) return {};
    const QMimeData* mime = clipboard_->mimeData(QClipboard::Clipboard);
    const QString format = qtString(kUriList);
    if (mime == nullptr || !mime->hasFormat(format)) return {};
    const QByteArray list = mime->data(format);
    return localFilesOf(std::string_view(list.constData(), static_cast<std::size_t>(list.size())));
}

bool QtPasteboard::write(const PasteboardContent& content) {
    if (!clipboard_ || !core::isMainThread()) return false;
    auto mime = std::make_unique<QMimeData>();
    for (const auto& [format, bytes] : content.formats) {
        const QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
        // Plain text also as Qt's own text form, which X clients read as UTF8_STRING and STRING.
        if (format == kPlainText) mime->setText(QString::fromUtf8(data));
        mime->setData(qtString(format), data);
    }
    clipboard_->setMimeData(mime.release(), QClipboard::Clipboard);
    return clipboard_->ownsClipboard();
}

bool QtPasteboard::clear() {
    if (!clipboard_ || !core::isMainThread()) return false;
    clipboard_->clear(QClipboard::Clipboard);
    return !clipboard_->ownsClipboard();
}

}  // namespace vantorel::platform
