#pragma once
// The owner's consent for the agent to drive the file manager (to reveal files in it), and the
// observable controller behind its consent row. The consent is asked for only from that row, by
// the owner at the computer; every other caller, the reveal path included, asks without prompting
// and fails with "FINDER_AUTOMATION_PERMISSION_REQUIRED" when it is missing. On Linux the consent
// is the stand-in file of platform::StandInFileManagerAutomation.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/async.h"
#include "platform/file_manager_automation.h"
#include "platform/file_opener.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::files {

// The probe's status: 0 granted, -1743 denied, -1744 consent needed, anything else unavailable.
// With `mayAskUser` false it never prompts.
std::int32_t VTFileManagerAutomationPermission(platform::FileManagerAutomation& automation, bool mayAskUser);

enum class FileManagerPermissionState : std::uint8_t { granted, needsConsent, denied, unavailable };
std::string_view toString(FileManagerPermissionState state);
FileManagerPermissionState fileManagerPermissionState(std::int32_t status);

class FileManagerPermissionController {
public:
    struct IO {
        // Probes without prompting.
        std::function<FileManagerPermissionState()> inspect;
        // Asks for consent, then runs the completion on the main thread.
        std::function<void(std::function<void()> completion)> request;
        // Shows where the consent is kept.
        std::function<void()> settings;

        // The system's: the stand-in probed through `automation`, the prompting request made in
        // the background, and settings showing the stand-in's folder through `opener`.
        static IO system(core::Scheduler& scheduler, std::shared_ptr<platform::FileManagerAutomation> automation,
                         std::shared_ptr<platform::FileOpener> opener, std::filesystem::path dataFolder);
    };
    enum class Field : std::uint8_t { state, busy };
    using Observer = std::function<void(Field)>;

    explicit FileManagerPermissionController(IO io) : io_(std::move(io)) {}
    FileManagerPermissionController(const FileManagerPermissionController&) = delete;
    FileManagerPermissionController& operator=(const FileManagerPermissionController&) = delete;

    FileManagerPermissionState state() const { return state_; }
    bool busy() const { return busy_; }

    // The row was shown: probes again, unless a request is in flight. Main thread only.
    void refresh();
    // The row's button: granted → nothing; denied → settings; otherwise one consent request.
    // Main thread only; nothing while a request is in flight.
    void requestFromLocalUI();

    // Runs after `state` or `busy` changed (never for an equal value).
    void observe(Observer observer) { observers_.push_back(std::move(observer)); }

private:
    void setState(FileManagerPermissionState state);
    void setBusy(bool busy);

    const IO io_;
    FileManagerPermissionState state_ = FileManagerPermissionState::unavailable;
    bool busy_ = false;
    std::vector<Observer> observers_;
    core::Liveness liveness_;
};

}  // namespace vantorel::files
