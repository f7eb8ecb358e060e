#pragma once
// The popover: a frameless window on top of the others, placed against the tray icon inside the
// screen's available area (at the pointer when the tray does not say where its icon is), with the
// surface colour behind the view. It hides when it loses focus or when a click lands outside it,
// except while a menu or sheet of its own is open (that click only closes the menu). While it
// shows it holds the pointer, so the tray never sees a click on its icon: a right click there
// hides the popover and asks for the icon's menu.

#include <QPoint>
#include <QQuickWindow>
#include <QRect>
#include <QSize>
#include <optional>

namespace vantorel::app {

// Where a popover of `size` goes: centred under the icon (above it when the icon is in the lower
// half of the area), 4 px away, moved inside `available`.
QPoint popoverOrigin(const std::optional<QRect>& icon, QSize size, const QRect& available, QPoint pointer);

class PopoverWindow final : public QQuickWindow {
    Q_OBJECT
public:
    PopoverWindow();
    ~PopoverWindow() override;

    // Takes the root view (owned by this window from now on); the window follows its size.
    void setRoot(QQuickItem* root);
    QQuickItem* root() const { return root_; }
    // Places the window against the icon and shows it, on top and focused.
    void showAt(const std::optional<QRect>& icon);
    // True while one of the view's own menus, sheets or popups is open.
    bool hasOpenPopup() const;

signals:
    // A right click on the tray icon while the popover held the pointer.
    void iconMenuRequested();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void followRoot();
    QQuickItem* root_ = nullptr;
    // The icon it was placed against.
    std::optional<QRect> icon_;
};

}  // namespace vantorel::app
