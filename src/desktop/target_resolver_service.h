#pragma once
// TargetResolverService: turns a short name in the owner's words (English or Spanish) into at most
// eight ranked candidates: running applications and their windows, installed applications, files,
// the clipboard text, recent project folders, earlier resolutions from the action history, and
// learned aliases. Each scope scores names with one matching rule and weights the score its own
// way; the list is ordered, de-duplicated and cut, and the answer is called resolved, ambiguous or
// not found. Keeps no state between calls.
//
// Main thread: every scope runs as a coroutine there and results are collected as they finish;
// only the file search waits (bounded by its own one-second time-out).

#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/action_history.h"
#include "protocol/resolve_payloads.h"

namespace vantorel::core {
class Clock;
}

namespace vantorel::desktop {

class WindowService;
class AppLauncherService;
class FileSearchSource;
class ClipboardSource;
class RecentProjectsService;
class AliasService;

class TargetResolverService {
public:
    static constexpr std::size_t kMaxCandidates = 8;
    static constexpr int kFileSearchLimit = 5;
    static constexpr double kFileSearchTimeoutSeconds = 1.0;
    static constexpr std::size_t kClipboardNameLength = 30;

    // Each source may be missing: its scope is still searched and adds nothing.
    struct Dependencies {
        const core::Clock& clock;
        std::shared_ptr<WindowService> windowService;
        std::shared_ptr<AppLauncherService> appLauncherService;
        std::shared_ptr<FileSearchSource> fileLauncherService;
        std::shared_ptr<ClipboardSource> clipboardService;
        std::shared_ptr<RecentProjectsService> recentProjectsService;
        // The action history, newest first (the coordinator's).
        std::function<std::vector<protocol::ActionHistoryEntry>()> actionHistoryService;
        std::shared_ptr<AliasService> aliasService;
    };

    explicit TargetResolverService(Dependencies dependencies);

    QCoro::Task<protocol::ResolveResult> resolve(std::string query, std::vector<protocol::ResolveScope> scopes,
                                                 std::optional<protocol::ResolveIntent> intent);

    // How well `target` matches the normalised query, from 0 (no match) to 1.
    static double scoreMatch(std::string_view query, std::string_view target);
    // The 146 English and Spanish words a query is scored without (in canonical composed form).
    static const std::set<std::string, std::less<>>& stopWords();

private:
    std::shared_ptr<const Dependencies> deps_;
};

}  // namespace vantorel::desktop
