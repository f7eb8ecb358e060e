#pragma once
// Opening and revealing a file that a confined reference holds, without a path ever standing for
// the file on its own: the file goes to the desktop as a file reference (the path the kernel names
// for the held file plus the device and inode it must still have, checked just before and just
// after each hand-over).
//
// - VTOpenFileReference opens such a file with its default application.
// - VTFileManagerRevealRequest asks the running file manager, addressed by the connection found when
//   the request was prepared, to show the file (one ShowItems, never twice), and brings the file
//   manager's window to the front only after it answered that it did so.
// - FileManagerReveal wraps that request into a typed operation's effect, run inside its effect
//   fence, re-checking the folder grant, the fence and the file before every step that acts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "authority/native_operation_effect_result.h"
#include "core/expected.h"
#include "files/grants/native_file_reference.h"
#include "operations/native_desktop_operation_signal.h"
#include "operations/native_effect_fence.h"
#include "platform/file_manager.h"
#include "platform/file_manager_automation.h"
#include "platform/file_opener.h"
#include "platform/running_applications.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::files {

// Opens a file reference with its default application; `completion` gets true exactly when the
// application was started on it and the file is still the referenced one. A plain path (or a file
// no longer at its path, or one no application opens) gets false at once, on the caller's thread.
void VTOpenFileReference(platform::FileOpener& opener, const platform::FileReferenceURL& url,
                         std::function<void(bool)> completion);

// What sendFileReference answers.
enum : int {
    VTFileManagerRevealNotSent = 0,       // nothing sent, or refused for lack of consent
    VTFileManagerRevealAcknowledged = 1,  // shown; the window may now be brought to the front once
    VTFileManagerRevealRefused = 2,       // the file manager answered with an error
    VTFileManagerRevealFailed = 3,        // no answer in time, or the request could not be delivered
};

class VTFileManagerRevealRequest {
public:
    static constexpr std::chrono::milliseconds kReplyTimeout{3000};

    struct Platform {
        std::shared_ptr<platform::FileManager> fileManager;
        std::shared_ptr<platform::FileManagerAutomation> automation;
        // Activation of the file manager's window, and the active window's owner.
        std::shared_ptr<platform::RunningApplications> applications;
        // How long an activation is watched for the window to become active (0: looked at once).
        std::chrono::milliseconds activationWait{1000};
        // Where the watch waits between looks; without one the window is looked at once.
        core::Scheduler* scheduler = nullptr;
    };

    // A request for the file manager running now; null off the main thread, without consent
    // (asked without prompting), with no file manager or when its process cannot be told apart.
    static std::shared_ptr<VTFileManagerRevealRequest> prepare(const Platform& platform);

    // On the main thread, the same connection still owns the file manager's name and its process
    // is the one found by prepare.
    bool isCurrent() const;
    // Sends ShowItems for the file once; see the values above.
    int sendFileReference(const platform::FileReferenceURL& url);
    // After an acknowledged send, once: asks the window manager to activate the file manager's
    // window; `seen` gets whether it was seen active. It runs at once when the answer is known at
    // once (refused, or active already), else on the main thread when the window became active or
    // after activationWait, looking every kActivationPoll on the scheduler; the thread never waits.
    static constexpr std::chrono::milliseconds kActivationPoll{20};
    void activateAfterReply(std::function<void(bool seen)> seen);

    const platform::FileManagerOwner& owner() const { return owner_; }
    std::uint64_t launched() const { return owner_.startTime; }
    std::int32_t pid() const { return owner_.pid; }
    bool sent() const { return sent_; }
    bool mayActivate() const { return mayActivate_; }

private:
    VTFileManagerRevealRequest(Platform platform, platform::FileManagerOwner owner)
        : platform_(std::move(platform)), owner_(std::move(owner)) {}

    Platform platform_;
    platform::FileManagerOwner owner_;
    bool sent_ = false;
    bool mayActivate_ = false;
};

struct FileManagerReveal {
    // Runs inside the fence, reporting a late outcome through the signal (an activation still
    // being watched answers accepted, then settles true or false); throws the fence's,
    // the grant's and the file's failures (core::NativeFailure of their enumerations).
    using Effect = std::function<authority::NativeOperationEffectResult(
        operations::NativeEffectFence& fence, const operations::NativeDesktopOperationSignalCallback& signal)>;

    // `grantRevision`: the folder-grant revision the caller authorised the file under; `roots` and
    // `revision` answer the current ones. "FINDER_AUTOMATION_PERMISSION_REQUIRED" when no reveal
    // request can be prepared.
    static core::Expected<Effect, NativeFileError> prepare(
        const VTFileManagerRevealRequest::Platform& platform, std::shared_ptr<const NativeFileReference> file,
        std::string grantRevision, std::function<CheckedRoots()> roots,
        std::function<std::string()> revision, std::function<void()> additionalCheck = {});
};

}  // namespace vantorel::files
