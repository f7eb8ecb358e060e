#include "app/status_item.h"

#include <QCursor>
#include <QFont>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "core/log.h"

namespace vantorel::app {

QImage characterIcon(const QString& character) {
    QImage image(18, 18, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font = painter.font();
    font.setPixelSize(15);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(image.rect(), Qt::AlignCenter, character);
    return image;
}

TrayStatusItem::TrayStatusItem() : icon_(std::make_unique<QSystemTrayIcon>()) {
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (!onClick) return;
                         // Every left click counts: the second of two quick ones comes as a double click.
                         if (reason == QSystemTrayIcon::Context) onClick(Click::right);
                         else if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                             onClick(Click::left);
                     });
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        core::log("StatusItem", "No system tray yet; the icon shows once one appears");
}

TrayStatusItem::~TrayStatusItem() = default;

void TrayStatusItem::draw(const std::optional<QImage>& image, const QString& title) {
    const QImage picture = image ? image->scaled(18, 18, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                                 : characterIcon(title);
    icon_->setIcon(QIcon(QPixmap::fromImage(picture)));
    icon_->setToolTip(QStringLiteral("Vantorel"));
    if (!icon_->isVisible()) icon_->show();
}

std::optional<QRect> TrayStatusItem::geometry() const {
    const QRect rect = icon_->geometry();
    if (!rect.isValid() || rect.isEmpty()) return std::nullopt;
    return rect;
}

void TrayStatusItem::popUpMenu(QMenu& menu) {
    const auto rect = geometry();
    menu.popup(rect ? QPoint(rect->left(), rect->bottom() + 1) : QCursor::pos());
}

}  // namespace vantorel::app
