#pragma once
// The file search on virtual time: granted folders in a temporary tree, an index, default
// applications and a file manager in memory, and a plain walk standing in for the scoped walk.

#include <sys/stat.h>

#include <QCoroTask>
#include <algorithm>
#include <chrono>
#include <optional>

#include "core/clock.h"
#include "core/scheduler.h"
#include "files/search/file_launcher_service.h"
#include "grants_fixture.h"
#include "platform/fake/fake_file_index.h"
#include "platform/fake/fake_file_manager.h"
#include "platform/fake/fake_file_opener.h"
#include "platform/fake/fake_full_disk_access.h"
#include "support/task_runner.h"

namespace vantorel::testing {

using files::FileLauncherService;
using files::NativeScopedDirectoryScan;
using files::NativeScopedSearchError;
using protocol::FileKind;

// A walk of real folders in name order: hidden names skipped, links never followed, folders
// entered only when `shouldDescend` takes them; every call recorded.
struct PlainWalk {
    struct Call {
        std::vector<fs::path> roots;
        NativeScopedDirectoryScan::Limits limits;
    };
    std::vector<Call> calls;
    std::optional<NativeScopedSearchError> failure;

    NativeScopedDirectoryScan::ForEachFile walk() {
        return [this](files::NativeFolderScope&, const std::vector<fs::path>& roots,
                      const NativeScopedDirectoryScan::Limits& limits,
                      const NativeScopedDirectoryScan::ShouldDescend& descend,
                      const NativeScopedDirectoryScan::Visit& visit)
                   -> core::Expected<void, NativeScopedSearchError> {
            calls.push_back({roots, limits});
            for (const auto& root : roots) {
                if (auto walked = folder(root, descend, visit); !walked) return walked;
            }
            if (failure) return core::unexpected(*failure);
            return {};
        };
    }

    static core::Expected<void, NativeScopedSearchError> folder(const fs::path& path,
                                                              const NativeScopedDirectoryScan::ShouldDescend& descend,
                                                              const NativeScopedDirectoryScan::Visit& visit) {
        std::vector<fs::directory_entry> entries{fs::directory_iterator(path), fs::directory_iterator()};
        std::sort(entries.begin(), entries.end());
        for (const auto& entry : entries) {
            if (entry.path().filename().native().front() == '.' || entry.is_symlink()) continue;
            if (entry.is_directory()) {
                if (!descend(entry.path())) continue;
                if (auto walked = folder(entry.path(), descend, visit); !walked) return walked;
            } else if (entry.is_regular_file()) {
                if (auto visited = visit(entry.path()); !visited) return visited;
            }
        }
        return {};
    }
};

class SearchFixture : public GrantedFolders {
protected:
    FileLauncherService::Platform platform() {
        return {scheduler, manager, index, opener, fileManager, fullDiskAccess, home, plainWalk.walk()};
    }
    std::unique_ptr<FileLauncherService> unscoped() { return std::make_unique<FileLauncherService>(platform()); }
    std::unique_ptr<FileLauncherService> scoped(const std::vector<fs::path>& folders) {
        std::vector<files::NativeFolderGrantSelection> selections;
        for (const auto& folder : folders) selections.push_back(selectionOf(folder));
        auto scope = files::NativeFolderScope::make(context(), scopeOf(selections));
        EXPECT_TRUE(scope);
        return std::make_unique<FileLauncherService>(platform(), scope ? *scope : nullptr);
    }

    fs::path grant(const std::string& relative) {
        const auto folder = tree.folder(relative);
        manager->saveBookmark(folder);
        return folder;
    }
    // A file on disk, modified `age` before the virtual now, and listed in the index as used then.
    fs::path indexed(const std::string& relative, std::chrono::seconds age = std::chrono::hours(24 * 90),
                     const std::string& content = "x") {
        const auto path = made(relative, age, content);
        const std::int64_t used = clock.wallMillis() - std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
        index->add(path.string(), used, used, used);
        return path;
    }
    // A file on disk only, modified `age` before the virtual now.
    fs::path made(const std::string& relative, std::chrono::seconds age = std::chrono::hours(24 * 90),
                  const std::string& content = "x") {
        const auto path = tree.file(relative, content);
        setAge(path, age);
        return path;
    }
    void setAge(const fs::path& path, std::chrono::seconds age) {
        const std::int64_t when = clock.wallMillis() / 1000 - age.count();
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }

    // Runs a task on virtual time until it is done (at most `limit` of virtual time).
    template <typename T>
    std::optional<T> run(QCoro::Task<T>&& task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return testing::runTask(scheduler, std::move(task), limit, std::chrono::milliseconds(10));
    }

    static std::vector<std::string> names(const std::vector<FileLauncherService::Candidate>& candidates) {
        std::vector<std::string> out;
        for (const auto& c : candidates) out.push_back(c.url.filename().string());
        return out;
    }
    static std::vector<std::string> names(const std::vector<protocol::FileEntryResult>& results) {
        std::vector<std::string> out;
        for (const auto& r : results) out.push_back(r.name);
        return out;
    }

    core::ManualClock clock{1'780'000'000'000, 1'000'000};
    core::ManualScheduler scheduler{clock};
    std::shared_ptr<platform::FakeFileIndex> index = std::make_shared<platform::FakeFileIndex>(scheduler);
    std::shared_ptr<platform::FakeFileOpener> opener = std::make_shared<platform::FakeFileOpener>();
    std::shared_ptr<platform::FakeFileManager> fileManager = std::make_shared<platform::FakeFileManager>(scheduler);
    std::shared_ptr<platform::FakeFullDiskAccess> fullDiskAccess = std::make_shared<platform::FakeFullDiskAccess>();
    fs::path home = tree.folder("home");
    PlainWalk plainWalk;
};

}  // namespace vantorel::testing
