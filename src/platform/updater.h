#pragma once
// The software updater: started at launch, with an interactive check the owner can ask for. This
// build is installed from the distribution's packages and does not update itself: the updater
// only says so in the log.

namespace vantorel::platform {

class Updater {
public:
    virtual ~Updater() = default;
    virtual void startUpdater() = 0;
    virtual void checkForUpdates() = 0;
};

// Logs "[Updater] …" lines and changes nothing.
class LoggingUpdater final : public Updater {
public:
    void startUpdater() override;
    void checkForUpdates() override;
};

}  // namespace vantorel::platform
