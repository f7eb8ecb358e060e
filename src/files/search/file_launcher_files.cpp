// Path-search file ids, result entries, open and reveal.

#include <sys/stat.h>

#include <cstdio>

#include "core/iso8601.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "core/text.h"
#include "files/search/file_launcher_internal.h"
#include "files/search/file_launcher_service.h"
#include "files/search/search_text.h"

namespace vantorel::files {

using namespace launcher;
using protocol::FileOpenActionResult;

namespace {

constexpr std::string_view kFilesTag = "FileLauncher";
constexpr const char* kCommand = "OPEN_FILE";
// What the viewer is told the file was shown in.
constexpr const char* kFileViewerBundleId = "com.apple.finder";

std::string applicationName(const std::string& handlerId) {
    constexpr std::string_view suffix = ".desktop";
    return handlerId.ends_with(suffix) ? handlerId.substr(0, handlerId.size() - suffix.size()) : handlerId;
}

std::string formatFileMillis(double ms) { return core::fixedDecimal(ms, 0); }

enum class Shown : std::uint8_t { shown, changed, failed };

// The file's folder in the file manager with the file selected, else that folder through the
// default opener; the file must be the held one just before and just after the hand-over.
void showInFileManager(const FileLauncherService::Platform& platform, const platform::FileReferenceURL& file,
                       std::function<void(Shown)> done) {
    if (!file.isStillAt()) {
        platform.scheduler.post([done = std::move(done)] { done(Shown::changed); });
        return;
    }
    auto fallback = [opener = platform.opener, file, done](platform::ShowItemsReply reply) {
        if (reply == platform::ShowItemsReply::shown) {
            done(file.isStillAt() ? Shown::shown : Shown::changed);
            return;
        }
        if (!opener) {
            done(Shown::failed);
            return;
        }
        opener->openFolder(parentOf(file.path), [file, done](std::optional<std::string> error) {
            if (error) done(Shown::failed);
            else done(file.isStillAt() ? Shown::shown : Shown::changed);
        });
    };
    if (!platform.fileManager) {
        platform.scheduler.post([fallback] { fallback(platform::ShowItemsReply::noAnswer); });
        return;
    }
    platform.fileManager->showItemsAsync(platform::fileUri(file.path), FileLauncherService::kShowItemsTimeout,
                                         std::move(fallback));
}

}  // namespace

// ---- ids ----

std::optional<std::filesystem::path> FileLauncherService::resolveFile(const std::string& fileId) const {
    const auto found = fileRegistry_.find(fileId);
    if (found == fileRegistry_.end()) return std::nullopt;
    return found->second;
}

std::string FileLauncherService::registerFile(const std::filesystem::path& url) {
    // Full: the oldest id makes room.
    while (fileRegistry_.size() >= kRegistryMaxSize && !registrationOrder_.empty()) {
        fileRegistry_.erase(registrationOrder_.front());
        registrationOrder_.pop_front();
    }
    std::string id;
    do {
        id = protocol::newFileId();
    } while (fileRegistry_.count(id) != 0);
    fileRegistry_.emplace(id, url);
    registrationOrder_.push_back(id);
    return id;
}

std::string FileLauncherService::getOrRegisterFileId(const std::filesystem::path& url) {
    for (const auto& id : registrationOrder_) {
        if (fileRegistry_.at(id) == url) return id;
    }
    return registerFile(url);
}

protocol::FileEntryResult FileLauncherService::buildEntry(const std::string& fileId, const std::filesystem::path& url,
                                                          double confidence) const {
    protocol::FileEntryResult entry;
    const std::string& path = url.native();
    entry.fileId = fileId;
    entry.name = nameOf(path);
    entry.ext = search::lowered(extensionOf(entry.name));
    entry.kind = inferKind(url);
    entry.folderHint = nameOf(parentOf(path));
    // Size and date of the file the confined walk from its granted folder reaches, never of what a
    // link inside the grant points to.
    const auto reference = NativeFileReference::make(
        url, platform_.bookmarks ? platform_.bookmarks->activeRoots() : GrantedRoots{});
    const auto describe = [&](double modifiedSeconds, std::int64_t size) {
        const auto millis = static_cast<std::int64_t>(modifiedSeconds * 1000.0);
        entry.modifiedAt = core::formatIso8601Seconds(millis).value_or("");
        entry.sizeBytes = size;
    };
    struct stat st {};
    if (reference) {
        describe((*reference)->modifiedAt(), (*reference)->size());
    } else if (!underGrantedRoot(url) && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // The coding agent's own folder, walked only under Full Disk Access, is under no grant.
        describe(confined::secondsOf(st.st_mtim), static_cast<std::int64_t>(st.st_size));
    }
    entry.confidence = confidence;
    // Openable only when a default application exists and the file may be opened at all: a
    // confined reference under the granted folders that is no executable.
    if (platform_.opener && platform_.bookmarks) {
        if (reference && (*reference)->canOpen()) {
            if (auto handler = platform_.opener->defaultHandler(path)) {
                entry.canOpen = true;
                entry.defaultAppName = applicationName(*handler);
            }
        }
    }
    return entry;
}

// ---- open ----

void FileLauncherService::openFile(const std::string& fileId, const std::string&, LifecycleCallback onLifecycleEvent) {
    core::Scheduler& scheduler = platform_.scheduler;
    const std::int64_t started = scheduler.clock().uptimeMillis();
    const auto elapsed = [&scheduler, started] {
        return static_cast<double>(scheduler.clock().uptimeMillis() - started);
    };
    const auto url = resolveFile(fileId);
    if (!url) {
        FileOpenActionResult notFound;
        notFound.action = "error";
        notFound.error = std::string(FileOpenActionResult::kFileNotFound);
        notFound.durationMs = 0.0;
        onLifecycleEvent(notFound);
        return;
    }
    const std::string name = nameOf(url->native());
    const auto refuse = [&](std::string_view code) {
        FileOpenActionResult refusal;
        refusal.action = "error";
        refusal.targetFileName = name;
        refusal.error = std::string(code);
        refusal.durationMs = elapsed();
        onLifecycleEvent(refusal);
    };
    // Opened only as a confined reference under the granted folders, never when executable.
    const auto roots = platform_.bookmarks ? platform_.bookmarks->activeRoots() : GrantedRoots{};
    auto reference = NativeFileReference::make(*url, roots);
    if (!reference) return refuse(toString(reference.error()));
    auto launch = (*reference)->launchReference(roots, true);
    if (!launch) return refuse(toString(launch.error()));
    if (!platform_.opener) return refuse(toString(NativeFileError::unsupported));
    const platform::FileReferenceURL file{launch->path, launch->device, launch->inode};

    const auto handler = platform_.opener->defaultHandler(file.path);
    if (!handler) {
        showInFileManager(platform_, file, [name, elapsed, onLifecycleEvent](Shown shown) {
            FileOpenActionResult event;
            event.targetFileName = name;
            event.durationMs = elapsed();
            if (shown == Shown::shown) {
                core::log(kFilesTag, "OPEN_FILE '" + name + "' — no default app, revealed in Finder");
                event.success = true;
                event.action = "revealedInFinder";
                event.frontmostAppBundleId = kFileViewerBundleId;
            } else {
                event.action = "error";
                event.error = shown == Shown::changed ? std::string(toString(NativeFileError::changed))
                                                      : std::string("The file could not be shown");
            }
            onLifecycleEvent(event);
        });
        return;
    }

    const std::string appName = applicationName(*handler);
    FileOpenActionResult launching;
    launching.success = true;
    launching.action = "launching";
    launching.targetFileName = name;
    launching.defaultAppName = appName;
    onLifecycleEvent(launching);
    core::log(kFilesTag, "OPEN_FILE '" + name + "' — opening with " + appName);

    FileOpenActionResult outcome;
    outcome.targetFileName = name;
    outcome.defaultAppName = appName;
    outcome.frontmostAppBundleId = *handler;
    // The held file must still be at its path right before the hand-over and right after it.
    if (!file.isStillAt()) {
        outcome.action = "error";
        outcome.error = std::string(toString(NativeFileError::changed));
        outcome.durationMs = elapsed();
        scheduler.post([outcome, onLifecycleEvent] { onLifecycleEvent(outcome); });
        return;
    }
    platform_.opener->open(file.path, *handler,
                           [outcome, file, name, elapsed, onLifecycleEvent](std::optional<std::string> error) mutable {
                               outcome.durationMs = elapsed();
                               if (!error && !file.isStillAt()) error = std::string(toString(NativeFileError::changed));
                               if (error) {
                                   core::log(kFilesTag, "OPEN_FILE '" + name + "' — error: " + *error);
                                   outcome.action = "error";
                                   outcome.error = std::move(error);
                               } else {
                                   core::log(kFilesTag, "OPEN_FILE '" + name + "' — opened successfully in " +
                                                       formatFileMillis(*outcome.durationMs) + "ms");
                                   outcome.success = true;
                                   outcome.action = "opened";
                               }
                               onLifecycleEvent(outcome);
                           });
}

// ---- reveal ----

QCoro::Task<FileLauncherService::RevealResult> FileLauncherService::revealFile(std::string fileId) {
    const auto url = resolveFile(fileId);
    const RevealResult notFound{false, std::string(FileOpenActionResult::kFileNotFound)};
    if (!url) co_return notFound;
    const auto roots = platform_.bookmarks ? platform_.bookmarks->activeRoots() : GrantedRoots{};
    auto reference = NativeFileReference::make(*url, roots);
    // A file that is gone is said so, whatever the file manager would do with its path; a folder
    // that is no longer the one granted says that first.
    const auto* fileError = reference ? nullptr : std::get_if<NativeFileError>(&reference.error());
    struct stat st {};
    if (!(fileError && *fileError == NativeFileError::permission) && ::lstat(url->c_str(), &st) != 0)
        co_return notFound;
    if (!reference) co_return RevealResult{false, std::string(toString(reference.error()))};
    auto launch = (*reference)->launchReference(roots, false);
    if (!launch) co_return RevealResult{false, std::string(toString(launch.error()))};
    const platform::FileReferenceURL file{launch->path, launch->device, launch->inode};

    Continuation<Shown> outcome(platform_.scheduler);
    showInFileManager(platform_, file, [outcome](Shown shown) { outcome.resume(shown); });
    const Shown shown = co_await outcome;
    if (shown == Shown::changed) co_return RevealResult{false, std::string(toString(NativeFileError::changed))};
    if (shown == Shown::failed) co_return RevealResult{false, std::string("The file could not be shown")};
    core::log(kFilesTag, "REVEAL_FILE '" + nameOf(url->native()) + "' — revealed in Finder");
    co_return RevealResult{true, std::nullopt};
}

}  // namespace vantorel::files
