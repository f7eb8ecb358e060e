#pragma once
// Where the interface's own windows go on the screen: menus at a point or at the field that opens
// them, sheets over the window that presents them, all kept inside the screen's available area.
// Every menu and sheet window of the views is placed through these (`shell.placeMenu`,
// `shell.placeMenuAtField`, `shell.placeSheet`).

#include <QPoint>
#include <QRect>
#include <QSize>

class QWindow;

namespace vantorel::ui {

// `size` moved inside `area` from `wanted` (the top-left edge wins when it is larger than the area).
QPoint keptInside(QPoint wanted, QSize size, const QRect& area);
// A menu of `size` at the pointer, opening to the left or upwards where it would run off `area`.
QPoint menuOrigin(QPoint pointer, QSize size, const QRect& area);
// A field's menu of `size`: just below the field, its left edge on the field's, or just above it
// where it does not fit below; over the field only when neither side has room for it.
QPoint fieldMenuOrigin(const QRect& field, QSize size, const QRect& area);
// A sheet of `size` centred on the presenting window's frame, kept inside `area`.
QPoint sheetOrigin(const QRect& presenter, QSize size, const QRect& area);

// The available area of the screen at `point` (the primary screen's when none is there).
QRect availableAreaAt(QPoint point);
// Moves the window to a place of the two kinds above.
void placeMenu(QWindow& menu, QPoint pointer);
void placeMenuAtField(QWindow& menu, const QRect& field);
void placeSheet(QWindow& sheet, const QWindow* presenter);

}  // namespace vantorel::ui
