#pragma once
// The tray icon as the application delegate drives it: draw an image or, without one, the
// status character; report left and right clicks; tell where it is on screen; pop a menu at it.
// TrayStatusItem is the real one (QSystemTrayIcon: StatusNotifierItem or XEmbed); tests record
// through a fake.

#include <QImage>
#include <QRect>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QMenu;
class QSystemTrayIcon;

namespace vantorel::app {

class StatusItem {
public:
    enum class Click { left, right };
    virtual ~StatusItem() = default;
    // An image (drawn at 18 x 18, its own colours), else the title character painted as the icon.
    virtual void draw(const std::optional<QImage>& image, const QString& title) = 0;
    // The icon's rectangle in global coordinates; none when the tray does not say.
    virtual std::optional<QRect> geometry() const = 0;
    // Shows the menu at the icon (at the pointer without a geometry); the menu is the caller's.
    virtual void popUpMenu(QMenu& menu) = 0;
    // Set by the delegate.
    std::function<void(Click)> onClick;
};

class TrayStatusItem final : public StatusItem {
public:
    TrayStatusItem();
    ~TrayStatusItem() override;
    void draw(const std::optional<QImage>& image, const QString& title) override;
    std::optional<QRect> geometry() const override;
    void popUpMenu(QMenu& menu) override;

private:
    std::unique_ptr<QSystemTrayIcon> icon_;
};

// The 18 x 18 icon of a status character (the tray has no title of its own).
QImage characterIcon(const QString& character);

}  // namespace vantorel::app
