#pragma once
// The session link as a QR code: libqrencode at error-correction level M, each module 10 x 10
// pixels, black on white. QML shows it through the image provider "qr" ("image://qr/<link,
// percent-encoded>"), drawn without smoothing.

#include <QImage>
#include <QQuickImageProvider>
#include <QString>
#include <optional>

namespace vantorel::ui {

inline constexpr int kQRModulePixels = 10;

// None on any failure (text that libqrencode cannot encode, an empty text, no memory).
std::optional<QImage> generateQRCode(const QString& text);

class QRImageProvider final : public QQuickImageProvider {
public:
    QRImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    // A null image when the code cannot be made (the view then shows its placeholder).
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace vantorel::ui
