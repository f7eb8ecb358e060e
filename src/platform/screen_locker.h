#pragma once
// Locking the session's screen, and seeing that it is locked. Three ways to ask, each answered at
// once without waiting for the lock itself: the login manager's lock of this user's session, the
// session screensaver's lock, and the display forced off. Whether the screen is then locked is
// read separately, so that a caller counts a request only once the lock is seen.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::platform {

class ScreenLocker {
public:
    virtual ~ScreenLocker() = default;
    // Each answers nothing when the request was made, else why it could not be.
    virtual std::optional<std::string> lockSession() = 0;
    virtual std::optional<std::string> lockScreensaver() = 0;
    virtual std::optional<std::string> forceDisplayOff() = 0;
    // The session is locked now, as far as can be read (false when nothing can be asked).
    virtual bool isLockSeen() = 0;
    // Runs on the main thread whenever the lock may have changed; empty: nothing runs.
    virtual void setLockChangeHandler(std::function<void()> handler) = 0;
};

// In memory: each way answers its error (none: asked), and `locksOn` says which ways lock the
// screen (0 session, 1 screensaver, 2 display off); a lock becomes seen at once, or only after
// emitLockChange() when `lockLater` is set.
class FakeScreenLocker final : public ScreenLocker {
public:
    std::optional<std::string> lockSession() override { return ask(0); }
    std::optional<std::string> lockScreensaver() override { return ask(1); }
    std::optional<std::string> forceDisplayOff() override { return ask(2); }
    bool isLockSeen() override {
        ++reads;
        return locked;
    }
    void setLockChangeHandler(std::function<void()> handler) override { handler_ = std::move(handler); }

    // The pending lock takes effect, and the handler hears of it.
    void emitLockChange() {
        if (pending) locked = true;
        if (handler_) handler_();
    }

    std::optional<std::string> errors[3];
    bool locksOn[3] = {false, false, false};
    bool lockLater = false;
    bool locked = false;
    bool pending = false;
    std::vector<int> asked;
    int reads = 0;

private:
    std::optional<std::string> ask(int way) {
        asked.push_back(way);
        if (errors[way]) return errors[way];
        if (locksOn[way]) (lockLater ? pending : locked) = true;
        return std::nullopt;
    }
    std::function<void()> handler_;
};

}  // namespace vantorel::platform
