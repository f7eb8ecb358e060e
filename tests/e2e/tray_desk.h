#pragma once
// The desk's X server as a person's hand and eyes, for the product test and the benchmarks:
// trayer (the system tray) started on it, its docked icon, XTest clicks and the screen's pixels.

#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <cstdint>
#include <optional>
#include <string>

struct xcb_connection_t;
struct xcb_screen_t;

namespace vantorel::e2e {

class Desk {
public:
    explicit Desk(const std::string& display);
    ~Desk();
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    // trayer's panel once an icon is docked in it (wider than its empty self).
    std::optional<QRect> trayPanel();
    void click(QPoint at, int button);
    // The agent's pop-up menu while it shows (a window the window manager does not manage).
    std::optional<QRect> agentMenu();
    // Presses and lets go of the key that gives `keysym` (unshifted); false when no key gives it.
    bool type(uint32_t keysym);
    QImage screenshot();

private:
    std::optional<QRect> trayPanelUnder(uint32_t window, int depth);

    xcb_connection_t* connection_;
    xcb_screen_t* root_;
};

// trayer at the top right of the display, as wide as its icons.
void startTrayer(QProcess& trayer, const QProcessEnvironment& environment);

}  // namespace vantorel::e2e
