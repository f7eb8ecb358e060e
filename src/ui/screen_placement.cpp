#include "ui/screen_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <algorithm>

namespace vantorel::ui {

QPoint keptInside(QPoint wanted, QSize size, const QRect& area) {
    const int x = std::max(area.left(), std::min(wanted.x(), area.right() + 1 - size.width()));
    const int y = std::max(area.top(), std::min(wanted.y(), area.bottom() + 1 - size.height()));
    return {x, y};
}

QPoint menuOrigin(QPoint pointer, QSize size, const QRect& area) {
    QPoint origin = pointer;
    if (origin.x() + size.width() > area.right() + 1) origin.rx() = pointer.x() - size.width();
    if (origin.y() + size.height() > area.bottom() + 1) origin.ry() = pointer.y() - size.height();
    return keptInside(origin, size, area);
}

QPoint fieldMenuOrigin(const QRect& field, QSize size, const QRect& area) {
    constexpr int kGap = 2;
    const int below = field.bottom() + 1 + kGap;
    const int above = field.top() - kGap - size.height();
    const int roomBelow = area.bottom() + 1 - below;
    const int roomAbove = field.top() - kGap - area.top();
    int y = below;
    if (size.height() > roomBelow) y = size.height() <= roomAbove || roomAbove > roomBelow ? above : below;
    return keptInside(QPoint(field.left(), y), size, area);
}

QPoint sheetOrigin(const QRect& presenter, QSize size, const QRect& area) {
    const QPoint centred(presenter.center().x() + 1 - size.width() / 2, presenter.center().y() + 1 - size.height() / 2);
    return keptInside(centred, size, area);
}

QRect availableAreaAt(QPoint point) {
    QScreen* screen = QGuiApplication::screenAt(point);
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(point, QSize(1, 1));
}

void placeMenu(QWindow& menu, QPoint pointer) {
    menu.setPosition(menuOrigin(pointer, menu.size(), availableAreaAt(pointer)));
}

void placeMenuAtField(QWindow& menu, const QRect& field) {
    menu.setPosition(fieldMenuOrigin(field, menu.size(), availableAreaAt(field.center())));
}

void placeSheet(QWindow& sheet, const QWindow* presenter) {
    if (!presenter || !presenter->isVisible()) {
        const QRect area = availableAreaAt(QPoint(0, 0));
        sheet.setPosition(sheetOrigin(area, sheet.size(), area));
        return;
    }
    const QRect frame = presenter->frameGeometry();
    const QRect area = availableAreaAt(frame.center());
    // The sheet's own frame counts against the area too.
    const QMargins margins = sheet.frameMargins();
    const QRect inner = area.marginsRemoved(margins);
    sheet.setPosition(sheetOrigin(frame, sheet.size(), inner.isValid() ? inner : area));
}

}  // namespace vantorel::ui
