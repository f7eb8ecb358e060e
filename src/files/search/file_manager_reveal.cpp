#include "files/search/file_manager_reveal.h"

#include <algorithm>

#include "core/failure.h"
#include "core/main_thread.h"
#include "core/scheduler.h"
#include "files/search/file_manager_permission.h"

namespace vantorel::files {

namespace {

using operations::NativeDesktopOperationSignal;
using EffectResult = authority::NativeOperationEffectResult;

[[noreturn]] void failReveal(const NativeFileAccessError& error) {
    if (const auto* file = std::get_if<NativeFileError>(&error)) throw core::NativeFailure<NativeFileError>(*file);
    throw core::NativeFailure<NativeFolderGrantError>(std::get<NativeFolderGrantError>(error));
}

platform::FileReferenceURL referenceURL(const NativeFileLaunchReference& launch) {
    return {launch.path, launch.device, launch.inode};
}

}  // namespace

void VTOpenFileReference(platform::FileOpener& opener, const platform::FileReferenceURL& url,
                         std::function<void(bool)> completion) {
    if (!url.isFileReference() || !url.isStillAt()) {
        completion(false);
        return;
    }
    const auto handler = opener.defaultHandler(url.path);
    if (!handler) {
        completion(false);
        return;
    }
    opener.open(url.path, *handler, [url, completion = std::move(completion)](std::optional<std::string> error) {
        completion(!error && url.isStillAt());
    });
}

std::shared_ptr<VTFileManagerRevealRequest> VTFileManagerRevealRequest::prepare(const Platform& platform) {
    if (!core::isMainThread() || !platform.fileManager || !platform.automation) return nullptr;
    if (VTFileManagerAutomationPermission(*platform.automation, false) != platform::FileManagerAutomation::kGranted)
        return nullptr;
    // A bus name has exactly one owner; its process must be known with its start.
    auto owner = platform.fileManager->owner();
    if (!owner || owner->pid <= 0 || owner->startTime == 0) return nullptr;
    std::shared_ptr<VTFileManagerRevealRequest> request(new VTFileManagerRevealRequest(platform, std::move(*owner)));
    if (!request->isCurrent()) return nullptr;
    return request;
}

bool VTFileManagerRevealRequest::isCurrent() const {
    if (!core::isMainThread() || !platform_.fileManager) return false;
    const auto name = platform_.fileManager->ownerName();
    if (!name || *name != owner_.uniqueName) return false;
    return platform_.fileManager->processStartTime(owner_.pid) == owner_.startTime;
}

int VTFileManagerRevealRequest::sendFileReference(const platform::FileReferenceURL& url) {
    if (sent_ || !url.isFileReference() || !url.isStillAt() || !isCurrent()) return VTFileManagerRevealNotSent;
    if (VTFileManagerAutomationPermission(*platform_.automation, false) != platform::FileManagerAutomation::kGranted)
        return VTFileManagerRevealNotSent;
    // Set first: a request never sends twice, even when sending fails.
    sent_ = true;
    const auto reply = platform_.fileManager->showItems(owner_.uniqueName, platform::fileUri(url.path), kReplyTimeout);
    switch (reply) {
        case platform::ShowItemsReply::shown:
            // Shown, but not the held file any more: the file manager showed something else.
            if (!url.isStillAt()) return VTFileManagerRevealRefused;
            mayActivate_ = true;
            return VTFileManagerRevealAcknowledged;
        case platform::ShowItemsReply::denied: return VTFileManagerRevealNotSent;
        case platform::ShowItemsReply::refused: return VTFileManagerRevealRefused;
        case platform::ShowItemsReply::noAnswer: return VTFileManagerRevealFailed;
    }
    return VTFileManagerRevealFailed;
}

void VTFileManagerRevealRequest::activateAfterReply(std::function<void(bool)> seen) {
    if (!mayActivate_ || !isCurrent()) return seen(false);
    mayActivate_ = false;
    const auto applications = platform_.applications;
    if (!applications || !applications->activate(owner_.pid)) return seen(false);
    // Only an activation seen to happen counts.
    const std::int32_t pid = owner_.pid;
    const auto isFront = [applications, pid] {
        const auto front = applications->frontmostApplication();
        return front && front->pid == pid;
    };
    if (isFront()) return seen(true);
    auto* scheduler = platform_.scheduler;
    if (!scheduler || platform_.activationWait <= std::chrono::milliseconds(0)) return seen(false);
    struct Watch {
        core::Scheduler* scheduler;
        std::function<bool()> isFront;
        std::function<void(bool)> seen;
        std::chrono::milliseconds left;
        static void look(std::shared_ptr<Watch> watch) {
            const auto step = std::min(kActivationPoll, watch->left);
            watch->scheduler->callAfter(step, [watch, step] {
                if (watch->isFront()) return watch->seen(true);
                watch->left -= step;
                if (watch->left <= std::chrono::milliseconds(0)) return watch->seen(false);
                look(watch);
            });
        }
    };
    Watch::look(std::make_shared<Watch>(Watch{scheduler, isFront, std::move(seen), platform_.activationWait}));
}

core::Expected<FileManagerReveal::Effect, NativeFileError> FileManagerReveal::prepare(
    const VTFileManagerRevealRequest::Platform& platform, std::shared_ptr<const NativeFileReference> file,
    std::string grantRevision, std::function<CheckedRoots()> roots,
    std::function<std::string()> revision, std::function<void()> additionalCheck) {
    auto request = VTFileManagerRevealRequest::prepare(platform);
    if (!request || !file || !roots || !revision) return core::unexpected(NativeFileError::automation);

    return Effect([request, file, grantRevision = std::move(grantRevision), roots = std::move(roots),
                   revision = std::move(revision), additionalCheck = std::move(additionalCheck)](
                      operations::NativeEffectFence& fence,
                      const operations::NativeDesktopOperationSignalCallback& signal) -> EffectResult {
        const auto grantCheck = [&] {
            if (additionalCheck) additionalCheck();
            if (revision() != grantRevision) throw core::NativeFailure<NativeFileError>(NativeFileError::permission);
            if (!request->isCurrent()) throw core::NativeFailure<NativeFileError>(NativeFileError::unsupported);
            if (auto launch = file->launchReference(roots(), false); !launch) failReveal(launch.error());
        };
        const auto report = [&](NativeDesktopOperationSignal value) {
            if (signal) signal(value);
        };

        grantCheck();
        auto launch = file->launchReference(roots(), false);
        if (!launch) failReveal(launch.error());
        const platform::FileReferenceURL url = referenceURL(*launch);
        fence.step(grantCheck, [] {});

        switch (request->sendFileReference(url)) {
            case VTFileManagerRevealNotSent:
            case VTFileManagerRevealRefused:
                report(NativeDesktopOperationSignal::settled(false));
                return EffectResult{EffectResult::Kind::accepted, std::nullopt};
            case VTFileManagerRevealAcknowledged: break;
            default:
                report(NativeDesktopOperationSignal::uncertain());
                return EffectResult{EffectResult::Kind::accepted, std::nullopt};
        }
        try {
            fence.step(grantCheck, [] {});
        } catch (...) {
            report(NativeDesktopOperationSignal::settled(false));
            throw;
        }
        // Seen at once: succeeded now. Still being watched: accepted, settled when the watch ends.
        auto answered = std::make_shared<std::optional<bool>>();
        auto late = std::make_shared<operations::NativeDesktopOperationSignalCallback>();
        request->activateAfterReply([answered, late](bool seen) {
            if (!*late) {
                *answered = seen;
                return;
            }
            (*late)(NativeDesktopOperationSignal::settled(seen));
        });
        if (!answered->has_value()) {
            *late = signal ? signal : [](NativeDesktopOperationSignal) {};
            return EffectResult{EffectResult::Kind::accepted, std::nullopt};
        }
        if (**answered) return EffectResult{EffectResult::Kind::succeeded, std::nullopt};
        report(NativeDesktopOperationSignal::settled(false));
        return EffectResult{EffectResult::Kind::accepted, std::nullopt};
    });
}

}  // namespace vantorel::files
