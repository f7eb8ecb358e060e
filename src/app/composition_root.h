#pragma once
// The one place the agent is put together: the clock, the main-thread scheduler, the
// configuration snapshot, the operating-system facilities, the user defaults, the local database
// and the accounts area, built once in dependency order and handed down. No area looks any of
// these up by itself.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "account/account_services.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/expected.h"
#include "core/scheduler.h"
#include "core/user_defaults.h"
#include "platform/facilities.h"

namespace vantorel::storage {
class LocalDatabase;
}
namespace vantorel::files {
class BookmarkManager;
}

namespace vantorel::app {

struct ProcessInputs {
    std::map<std::string, std::string> environment;
    std::optional<std::string> informationFile;
};

class CompositionRoot {
public:
    // Builds everything; a part that cannot be built (the data folder, the database) is named in
    // the error, and nothing is left half-running.
    static core::Expected<std::unique_ptr<CompositionRoot>, std::string> build(ProcessInputs inputs);
    ~CompositionRoot();
    CompositionRoot(const CompositionRoot&) = delete;
    CompositionRoot& operator=(const CompositionRoot&) = delete;

    const core::Clock& clock() const { return clock_; }
    core::Scheduler& scheduler() { return scheduler_; }
    const config::Config& config() const { return config_; }
    const platform::Facilities& facilities() const { return facilities_; }
    core::UserDefaults& defaults() { return *defaults_; }
    storage::LocalDatabase& database() { return *database_; }
    account::AccountServices& account() { return account_; }
    // The one holder of the owner's folder grants (main thread).
    const std::shared_ptr<files::BookmarkManager>& bookmarks() const { return bookmarks_; }
    // The process environment as read at start ($DISPLAY for the capturer's own X connection).
    const std::map<std::string, std::string>& environment() const { return environment_; }

private:
    explicit CompositionRoot(config::Config config);

    core::SystemClock clock_;
    core::QtScheduler scheduler_;
    const config::Config config_;
    platform::Facilities facilities_;
    std::unique_ptr<core::UserDefaults> defaults_;
    std::unique_ptr<storage::LocalDatabase> database_;
    account::AccountServices account_;
    std::shared_ptr<files::BookmarkManager> bookmarks_;
    std::map<std::string, std::string> environment_;
};

}  // namespace vantorel::app
