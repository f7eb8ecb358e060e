// The application puts itself together once, from what the process brought, and hands it down.
#include "app/composition_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "account/analytics_service.h"
#include "account/http_client.h"
#include "config/agent_capabilities.h"
#include "core/paths.h"
#include "files/grants/bookmark_manager.h"
#include "storage/local_database.h"
#include "support/temp_home.h"

namespace vantorel::app {
namespace {

namespace fs = std::filesystem;

using vantorel::testing::modeOf;

TEST(CompositionRoot, BuildsEveryPartFromTheProcessInputs) {
    testing::TempDir home;
    auto root = CompositionRoot::build({{{"HOME", home.path()},
                                         {"APP_ENV", "staging"},
                                         {"FIREBASE_PROJECT_ID", "from-environment"}},
                                        R"({"FIREBASE_PROJECT_ID":"from-file",
          "CONTROL_PLANE_URL":"https://control.example"})"});
    ASSERT_TRUE(root) << root.error();
    auto& r = **root;
    // The environment wins over the information file; the file fills the rest.
    EXPECT_EQ(r.config().appEnv(), "staging");
    EXPECT_EQ(r.config().firebaseProjectId(), "from-environment");
    EXPECT_EQ(r.config().controlPlaneURL(), "https://control.example");
    EXPECT_EQ(&r.scheduler().clock(), &r.clock());

    // Every facility is there, the opener and the secret store among them; with no display named,
    // the X probes answer no.
    const auto& f = r.facilities();
    EXPECT_TRUE(f.screenCapture && f.accessibility && f.fullDiskAccess && f.displays && f.machineArchitecture);
    EXPECT_TRUE(f.workspace && f.secretStore && f.folderChooser);
    const auto capabilities = config::AgentCapabilities::resolve(f);
    EXPECT_FALSE(capabilities.hasScreenCapture);
    EXPECT_FALSE(capabilities.hasAccessibility);

    // The database is open in the private data folder of the home the environment names.
    const fs::path data = home.path() / ".local/share/com.glenmarsh.vantorel";
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(data / "vantorel.sqlite"), 0600u);

    // The accounts area is built on the same scheduler and configuration; "staging" is not local,
    // so its client refuses plain http.
    ASSERT_TRUE(r.account().http);
    EXPECT_FALSE(r.account().http->allowsLoopbackHttp());
    EXPECT_EQ(account::AnalyticsService::shared(), r.account().analytics.get());
    EXPECT_EQ(r.account().signIn.scheduler, &r.scheduler());

    // The one holder of the folder grants keeps them in the user defaults of that home.
    ASSERT_TRUE(r.bookmarks());
    fs::create_directories(home.path() / "Granted");
    r.bookmarks()->saveBookmark(home.path() / "Granted");
    EXPECT_EQ(r.bookmarks()->activeURLs().size(), 1u);
    EXPECT_EQ(r.defaults().dataArray(files::BookmarkManager::kBookmarksKey).value().size(), 1u);
}

TEST(CompositionRoot, AnUnusableDataFolderIsReportedNotFatal) {
    testing::TempDir home;
    const fs::path data = home.path() / "data/com.glenmarsh.vantorel";
    fs::create_directories(data.parent_path());
    fs::create_symlink(home.path(), data);
    auto root = CompositionRoot::build({{{"HOME", home.path()}, {"XDG_DATA_HOME", home.path() / "data"}}, std::nullopt});
    ASSERT_FALSE(root);
    EXPECT_NE(root.error().find("data folder"), std::string::npos) << root.error();
}

}  // namespace
}  // namespace vantorel::app
