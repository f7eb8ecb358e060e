#include "app/popover_window.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QQuickItem>
#include <QScreen>
#include <algorithm>

namespace vantorel::app {

namespace {
constexpr int kGap = 4;
}

QPoint popoverOrigin(const std::optional<QRect>& icon, QSize size, const QRect& available, QPoint pointer) {
    const QRect anchor = icon ? *icon : QRect(pointer, QSize(1, 1));
    int x = anchor.center().x() - size.width() / 2;
    const bool below = anchor.center().y() <= available.center().y();
    int y = below ? anchor.bottom() + 1 + kGap : anchor.top() - kGap - size.height();
    x = std::clamp(x, available.left(), std::max(available.left(), available.right() + 1 - size.width()));
    y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() + 1 - size.height()));
    return {x, y};
}

PopoverWindow::PopoverWindow() {
    setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setColor(QColor::fromRgbF(0.075f, 0.075f, 0.075f, 1.0f));
    setTitle(QStringLiteral("Vantorel"));
    connect(this, &QWindow::activeChanged, this, [this] {
        if (!isActive() && isVisible() && !hasOpenPopup()) hide();
    });
}

PopoverWindow::~PopoverWindow() { delete root_; }

void PopoverWindow::setRoot(QQuickItem* root) {
    delete root_;
    root_ = root;
    if (!root_) return;
    root_->setParentItem(contentItem());
    connect(root_, &QQuickItem::implicitHeightChanged, this, &PopoverWindow::followRoot);
    connect(root_, &QQuickItem::implicitWidthChanged, this, &PopoverWindow::followRoot);
    followRoot();
}

void PopoverWindow::followRoot() {
    if (!root_) return;
    const QSize size(std::max(1, qRound(root_->implicitWidth())), std::max(1, qRound(root_->implicitHeight())));
    root_->setSize(size);
    resize(size);
}

void PopoverWindow::showAt(const std::optional<QRect>& icon) {
    QScreen* screen = nullptr;
    if (icon) screen = QGuiApplication::screenAt(icon->center());
    if (!screen) screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
    icon_ = icon;
    if (root_) root_->setProperty("visibleHeight", available.height());
    followRoot();
    setPosition(popoverOrigin(icon, size(), available, QCursor::pos()));
    show();
    raise();
    requestActivate();
    // Clicks outside come here while it is open.
    setMouseGrabEnabled(true);
}

bool PopoverWindow::hasOpenPopup() const {
    // The views' menus and sheets are windows of their own, transient for this one.
    for (auto* window : QGuiApplication::topLevelWindows()) {
        if (window != this && window->isVisible() && window->transientParent() == this) return true;
    }
    // Their popups live in the window's overlay item.
    for (auto* child : contentItem()->childItems()) {
        if (qstrcmp(child->metaObject()->className(), "QQuickOverlay") != 0) continue;
        for (auto* popup : child->childItems()) {
            if (popup->isVisible()) return true;
        }
    }
    return false;
}

void PopoverWindow::mousePressEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    const bool outside = !QRect(QPoint(0, 0), size()).contains(at);
    if (outside && event->button() == Qt::RightButton && icon_ &&
        icon_->contains(event->globalPosition().toPoint())) {
        event->accept();
        hide();
        emit iconMenuRequested();
        return;
    }
    if (outside && !hasOpenPopup()) {
        event->accept();
        hide();
        return;
    }
    QQuickWindow::mousePressEvent(event);
}

bool PopoverWindow::event(QEvent* event) {
    if (event->type() == QEvent::Hide) setMouseGrabEnabled(false);
    return QQuickWindow::event(event);
}

}  // namespace vantorel::app
