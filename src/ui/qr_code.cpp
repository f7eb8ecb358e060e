#include "ui/qr_code.h"

#include <qrencode.h>

#include <QUrl>
#include <memory>

namespace vantorel::ui {

std::optional<QImage> generateQRCode(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    if (bytes.isEmpty()) return std::nullopt;
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code || code->width <= 0) return std::nullopt;
    const int width = code->width;
    QImage image(width * kQRModulePixels, width * kQRModulePixels, QImage::Format_Grayscale8);
    if (image.isNull()) return std::nullopt;
    for (int y = 0; y < width; ++y) {
        for (int row = 0; row < kQRModulePixels; ++row) {
            uchar* line = image.scanLine(y * kQRModulePixels + row);
            for (int x = 0; x < width; ++x) {
                const uchar value = (code->data[y * width + x] & 1) ? 0 : 255;
                std::memset(line + x * kQRModulePixels, value, kQRModulePixels);
            }
        }
    }
    return image;
}

QImage QRImageProvider::requestImage(const QString& id, QSize* size, const QSize&) {
    const auto image = generateQRCode(QUrl::fromPercentEncoding(id.toUtf8()));
    if (!image) {
        if (size) *size = QSize();
        return {};
    }
    if (size) *size = image->size();
    return *image;
}

}  // namespace vantorel::ui
