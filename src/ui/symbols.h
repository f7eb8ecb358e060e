#pragma once
// The symbols the views name (the system symbol names of the original design), each drawn from
// one table: an Adwaita symbolic icon or an SVG of ours, tinted with the colour asked for. A name
// without a row draws nothing. QML reaches them through the image provider "symbol"
// ("image://symbol/<name>?color=<#rrggbb or #aarrggbb>").
//
// The named images of the application ("app-icon", "keep-awake", "connecting", "reconnecting",
// "connected", "disconnected") come from one folder, looked up by name.

#include <QColor>
#include <QImage>
#include <QQuickImageProvider>
#include <QString>
#include <optional>

namespace vantorel::ui {

// The file behind a symbol name; none without a row (or when its file is missing).
std::optional<QString> symbolFile(const QString& name);
// The symbol at `pixels` x `pixels`, tinted; a null image without a row.
QImage symbolImage(const QString& name, int pixels, const QColor& color);

class SymbolImageProvider final : public QQuickImageProvider {
public:
    SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

// The application's named images. The default folder is the one built into the program; tests
// give an empty folder to see the fallbacks. A name ending "-template" is a monochrome drawing:
// it takes the colour of the text around it, every other image keeps its own colours.
class NamedImages {
public:
    static constexpr const char* kBuiltIn = ":/vantorel/images";
    explicit NamedImages(QString folder = QString::fromLatin1(kBuiltIn)) : folder_(std::move(folder)) {}
    // The image's file ("<folder>/<name>.svg"), none when it does not exist.
    std::optional<QString> file(const QString& name) const;
    // The image drawn at `pixels` square; none when it does not exist.
    std::optional<QImage> image(const QString& name, int pixels) const;
    // The image at `pixels` square, a template tinted with `tint`, others as drawn.
    std::optional<QImage> image(const QString& name, int pixels, const QColor& tint) const;
    // For QML: "qrc:/…" or "file:…", "" when missing. A template is "image://asset/<name>", to
    // which the view adds "?color=<colour>".
    QString url(const QString& name) const;
    static bool isTemplate(const QString& name);

private:
    QString folder_;
};

// QML's way to the named images ("image://asset/<name>?color=<#rrggbb or #aarrggbb>").
class AssetImageProvider final : public QQuickImageProvider {
public:
    explicit AssetImageProvider(NamedImages images)
        : QQuickImageProvider(QQuickImageProvider::Image), images_(std::move(images)) {}
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

private:
    NamedImages images_;
};

}  // namespace vantorel::ui
