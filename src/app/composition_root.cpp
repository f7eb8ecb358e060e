#include "app/composition_root.h"

#include "core/paths.h"
#include "files/grants/bookmark_manager.h"
#include "storage/local_database.h"
#include "storage/sqlite_database.h"

namespace vantorel::app {

CompositionRoot::CompositionRoot(config::Config config) : scheduler_(clock_), config_(std::move(config)) {}

CompositionRoot::~CompositionRoot() = default;

core::Expected<std::unique_ptr<CompositionRoot>, std::string> CompositionRoot::build(ProcessInputs inputs) {
    auto configuration = config::Config::fromSources(inputs.environment, inputs.informationFile);
    std::unique_ptr<CompositionRoot> root(new CompositionRoot(std::move(configuration)));

    // Folders from the same environment snapshot as the configuration.
    const auto folders = core::FolderRules::fromEnvironment(inputs.environment);
    const auto data = folders.data();
    if (auto folder = core::ensurePrivateFolder(data); !folder) return core::unexpected("data folder: " + folder.error());
    root->environment_ = inputs.environment;
    root->facilities_ = platform::linuxFacilities({std::move(inputs.environment), data, &root->scheduler_});
    root->defaults_ = std::make_unique<core::UserDefaults>(core::UserDefaults::standardFile(folders));
    try {
        root->database_ = storage::LocalDatabase::open(data, root->clock_);
    } catch (const std::exception& e) {
        return core::unexpected("local database: " + storage::errorDescription(e));
    }
    if (!root->database_) return core::unexpected(std::string("local database: not opened"));
    root->bookmarks_ = std::make_shared<files::BookmarkManager>(
        std::make_shared<files::UserDefaultsBookmarkPreferences>(*root->defaults_));
    root->account_ = account::makeAccountServices(
        {root->scheduler_, root->config_, root->facilities_.secretStore, root->facilities_.workspace, *root->defaults_});
    return root;
}

}  // namespace vantorel::app
