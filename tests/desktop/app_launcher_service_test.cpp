// The installed-application catalogue and launching over in-memory desktop entries whose files
// and icons are real files: the warm-up and its cache file, icons by hash, and launch decisions.

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "desktop/app_launcher_service.h"
#include "desktop/fake_desktop.h"
#include "support/fifo_guard.h"
#include "support/temp_home.h"

namespace vantorel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FakeDesktop;
using testing::runTask;

class Catalogue : public ::testing::Test {
protected:
    Catalogue() {
        add("org.example.Editor.desktop", "Editor", Qt::red);
        add("org.example.Notes.desktop", "notes", Qt::blue);
        add("org.example.Sync.desktop", "Sync", Qt::green).noDisplay = true;
    }

    platform::DesktopEntry& add(const std::string& id, const std::string& name, QColor colour) {
        const fs::path file = dir.path() / "applications" / id;
        vantorel::testing::writeText(file, "[Desktop Entry]\nName=" + name + "\n");
        const fs::path icon = dir.path() / "icons" / (id + ".png");
        fs::create_directories(icon.parent_path());
        QImage image(64, 64, QImage::Format_ARGB32);
        image.fill(colour);
        image.save(QString::fromStdString(icon.string()), "PNG");
        d.entries.icons[id] = icon;
        platform::DesktopEntry& e = d.entry(id, name, name);
        e.path = file;
        return e;
    }

    AppLauncherService service() {
        return AppLauncherService(d.platform, {dir.path() / "cache", dir.path() / "system", {}});
    }
    fs::path cacheFile() { return dir.path() / "cache" / "com.vantorel.agent" / "installed_apps.json"; }

    vantorel::testing::TempDir dir;
    FakeDesktop d;
};

TEST_F(Catalogue, WarmupListsDisplayableEntriesAndKeepsThemInAPrivateCache) {
    core::LogCapture logs;
    auto first = service();
    first.warmup();
    EXPECT_TRUE(logs.contains("[AppLauncher] No persistent cache found at " + cacheFile().string()));
    EXPECT_TRUE(logs.contains("[AppLauncher] ✅ Warmup done in 0ms — 2 apps (2 new, 0 modified, 0 unchanged, 0 removed)"));
    const auto apps = first.getInstalledApps();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].name, "Editor");
    EXPECT_EQ(apps[1].name, "notes") << "sorted ignoring case";
    for (const auto& app : apps) {
        ASSERT_TRUE(app.iconHash);
        EXPECT_EQ(app.iconHash->size(), 16u);
        EXPECT_EQ(app.iconHash->find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(app.runningState, "notRunning");
        EXPECT_FALSE(app.version);
        EXPECT_FALSE(app.isMenuBarApp);
    }
    EXPECT_NE(apps[0].iconHash, apps[1].iconHash);
    EXPECT_EQ(vantorel::testing::modeOf(cacheFile().parent_path()), 0700u);
    EXPECT_EQ(vantorel::testing::modeOf(cacheFile()), 0600u);

    logs.clear();
    auto second = service();
    second.warmup();
    EXPECT_TRUE(logs.contains("[AppLauncher] Loaded 2 entries from persistent cache"));
    EXPECT_TRUE(logs.contains("— 2 apps (0 new, 0 modified, 2 unchanged, 0 removed)"));
    EXPECT_EQ(second.getInstalledApps()[0].iconHash, apps[0].iconHash);

    // A changed entry file is scanned again; a removed one is counted.
    const auto editor = d.entries.list[0].path;
    fs::last_write_time(editor, fs::last_write_time(editor) - std::chrono::hours(1));
    d.entries.list.erase(d.entries.list.begin() + 1);
    logs.clear();
    service().warmup();
    EXPECT_TRUE(logs.contains("— 1 apps (0 new, 1 modified, 0 unchanged, 1 removed)"));
}

TEST_F(Catalogue, ACacheMissingAFieldIsUnreadableAsAWhole) {
    service().warmup();
    std::ifstream in(cacheFile());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto at = text.find(",\"isMenuBarApp\":false");
    ASSERT_NE(at, std::string::npos);
    text.erase(at, std::string(",\"isMenuBarApp\":false").size());
    {
        std::ofstream out(cacheFile(), std::ios::trunc);
        out << text;
    }
    core::LogCapture logs;
    service().warmup();
    EXPECT_TRUE(logs.contains("[AppLauncher] ⚠️ Failed to load persistent cache: "));
    EXPECT_TRUE(logs.contains("— 2 apps (2 new, 0 modified, 0 unchanged, 0 removed)"));

    {
        std::ofstream out(cacheFile(), std::ios::trunc);
        out << "[] , \"extra\": 1";
    }
    logs.clear();
    service().warmup();
    EXPECT_TRUE(logs.contains("[AppLauncher] ⚠️ Failed to load persistent cache: "));
}

TEST_F(Catalogue, AFifoInPlaceOfTheCacheIsUnreadableWithoutWaitingForAWriter) {
    service().warmup();
    fs::remove(cacheFile());
    core::LogCapture logs;
    EXPECT_TRUE(vantorel::testing::returnsBesideFifo(cacheFile(), [&] { service().warmup(); }));
    EXPECT_TRUE(logs.contains("[AppLauncher] ⚠️ Failed to load persistent cache: "));
    EXPECT_TRUE(logs.contains("— 2 apps (2 new, 0 modified, 0 unchanged, 0 removed)"));
}

TEST_F(Catalogue, IconsTheViewerLacks) {
    auto catalogue = service();
    EXPECT_TRUE(catalogue.getAppIcons({}).empty()) << "no icons before the warm-up";
    // Notes has no icon file at warm-up: catalogued without a hash.
    const auto notesIcon = d.entries.icons["org.example.Notes.desktop"];
    fs::rename(notesIcon, notesIcon.string() + ".away");
    catalogue.warmup();
    fs::rename(notesIcon.string() + ".away", notesIcon);
    const auto apps = catalogue.getInstalledApps();
    ASSERT_TRUE(apps[0].iconHash);
    ASSERT_FALSE(apps[1].iconHash);

    core::LogCapture logs;
    const auto all = catalogue.getAppIcons({});
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].iconHash, *apps[0].iconHash);
    EXPECT_EQ(all[1].iconHash, "") << "an entry without a hash is sent with an empty one";
    const QImage decoded = QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(all[0].iconBase64)), "PNG");
    EXPECT_EQ(decoded.size(), QSize(48, 48));
    EXPECT_TRUE(logs.contains("[AppLauncher] 🖼️ getAppIcons — 2 icons rendered (client had 0 cached)"));

    const auto known = catalogue.getAppIcons({{"org.example.Editor.desktop", *apps[0].iconHash},
                                              {"org.example.Notes.desktop", ""}});
    ASSERT_EQ(known.size(), 1u) << "the current hash omits the entry";
    EXPECT_EQ(known[0].bundleId, "org.example.Notes.desktop");
    EXPECT_EQ(catalogue.getAppIcons({{"org.example.Editor.desktop", "0000000000000000"}}).size(), 2u);
}

// This process has no GUI application, as a headless one: a vector icon with text cannot be drawn,
// so it is left out (no abort), and the catalogue is not kept on disk, so that a later run which can
// draw it does not take the missing icon from the cache.
TEST_F(Catalogue, AVectorIconWithTextWaitsForAGuiApplication) {
    const fs::path svg = dir.path() / "icons" / "notes.svg";
    vantorel::testing::writeText(svg, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"48\" height=\"48\">"
                                      "<rect width=\"48\" height=\"48\" fill=\"#336\"/>"
                                      "<text x=\"4\" y=\"40\" font-size=\"40\">N</text></svg>");
    d.entries.icons["org.example.Notes.desktop"] = svg;
    EXPECT_TRUE(iconNeedsGuiApplication(svg));
    EXPECT_FALSE(iconNeedsGuiApplication(d.entries.icons["org.example.Editor.desktop"]));
    EXPECT_FALSE(renderIconPng(svg, 48));

    core::LogCapture logs;
    auto catalogue = service();
    catalogue.warmup();
    ASSERT_TRUE(catalogue.warmupCompleted());
    const auto apps = catalogue.getInstalledApps();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_TRUE(apps[0].iconHash) << "the bitmap icon is drawn";
    EXPECT_FALSE(apps[1].iconHash);
    EXPECT_EQ(catalogue.getAppIcons({}).size(), 1u);
    EXPECT_TRUE(logs.contains("[AppLauncher] Persistent cache not saved: some icons need a GUI application"));
    EXPECT_FALSE(fs::exists(cacheFile()));
}

TEST_F(Catalogue, AStoppedWarmupNeitherCompletesNorRunsAgain) {
    auto catalogue = service();
    catalogue.stopWarmup();
    catalogue.warmup();
    EXPECT_FALSE(catalogue.warmupCompleted());
    EXPECT_FALSE(fs::exists(cacheFile()));
}

TEST_F(Catalogue, BeforeTheWarmupASynchronousScanWithoutHashes) {
    core::LogCapture logs;
    auto catalogue = service();
    const auto apps = catalogue.getInstalledApps();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_FALSE(apps[0].iconHash);
    EXPECT_TRUE(logs.contains("[AppLauncher] ⚠️ Warmup not complete — falling back to synchronous scan"));
    EXPECT_FALSE(fs::exists(cacheFile()));
}

TEST_F(Catalogue, OnlyCataloguedIdentifiersAreLocatedOrLaunched) {
    auto catalogue = service();
    catalogue.warmup();
    EXPECT_EQ(catalogue.applicationURL("org.example.Editor.desktop"), d.entries.list[0].path);
    const auto presented = catalogue.presentationURL("org.example.Editor.desktop");
    ASSERT_TRUE(presented);
    EXPECT_TRUE(fs::equivalent(*presented, d.entries.list[0].path));
    for (const char* id : {"org.example.Sync.desktop", "../../bin/sh", "/usr/bin/sh", "org.example..desktop", ""}) {
        EXPECT_FALSE(catalogue.applicationURL(id)) << id;
        EXPECT_FALSE(catalogue.presentationURL(id)) << id;
    }
    core::LogCapture logs;
    auto result = runTask(d.scheduler, catalogue.launchApp("../../bin/sh"));
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().description(), "App '../../bin/sh' not found in any Applications directory");
    EXPECT_TRUE(d.entries.launched.empty());
    EXPECT_TRUE(d.windows.requests.empty());
}

TEST_F(Catalogue, ABackgroundEntryIsLaunchedByItsExactIdButNeverListedOrLocated) {
    auto catalogue = service();
    catalogue.warmup();
    const fs::path sync = d.entries.list[2].path;
    EXPECT_FALSE(catalogue.applicationURL("org.example.Sync.desktop"));
    EXPECT_EQ(catalogue.launchableURL("org.example.Sync.desktop"), sync);
    EXPECT_EQ(catalogue.launchableURL("org.example.Editor.desktop"), d.entries.list[0].path);
    for (const char* id : {"../../bin/sh", "org.example.sync.desktop", "org.example.Missing.desktop", ""})
        EXPECT_FALSE(catalogue.launchableURL(id)) << id;
    auto started = runTask(d.scheduler, catalogue.launchApp("org.example.Sync.desktop"));
    ASSERT_TRUE(started && *started);
    EXPECT_EQ(d.entries.launched, std::vector<std::string>{"org.example.Sync.desktop"});
}

TEST_F(Catalogue, LaunchActivatesAUsableWindowAndOpensOtherwise) {
    auto catalogue = service();
    catalogue.warmup();
    d.window(10, 100, "Editor", "big enough", {0, 0, 100, 100});
    d.window(20, 200, "Other", "front");
    d.windows.active = 20;
    core::LogCapture logs;
    auto activated = runTask(d.scheduler, catalogue.launchApp("org.example.Editor.desktop"));
    ASSERT_TRUE(activated && *activated);
    EXPECT_TRUE(logs.contains("[AppLauncher] 🔄 App running with visible windows — activating: org.example.Editor.desktop"));
    EXPECT_TRUE(d.entries.launched.empty());
    EXPECT_EQ(d.windows.active, 10u);

    d.windows.find(10)->bounds = {0, 0, 99, 99};
    logs.clear();
    const std::int64_t start = d.clock.uptimeMillis();
    auto opened = runTask(d.scheduler, catalogue.launchApp("org.example.Editor.desktop"));
    ASSERT_TRUE(opened && *opened);
    EXPECT_TRUE(logs.contains(
        "[AppLauncher] 🚀 Opening bundle (running without usable windows): org.example.Editor.desktop"));
    EXPECT_TRUE(logs.contains("[AppLauncher] ✅ Launched: org.example.Editor.desktop"));
    EXPECT_EQ(d.entries.launched, std::vector<std::string>{"org.example.Editor.desktop"});
    EXPECT_GE(d.clock.uptimeMillis() - start, 500);

    d.entries.onLaunch = [](const std::string&) -> core::Expected<std::optional<std::int32_t>, std::string> {
        return core::unexpected(std::string("Failed to execute child process “notes” (No such file or directory)"));
    };
    logs.clear();
    auto failed = runTask(d.scheduler, catalogue.launchApp("org.example.Notes.desktop"));
    ASSERT_TRUE(failed && !*failed);
    EXPECT_TRUE(logs.contains("[AppLauncher] 🚀 Opening bundle (not running): org.example.Notes.desktop"));
    EXPECT_EQ(failed->error().description(), "Failed to launch 'org.example.Notes.desktop': Failed to execute child "
                                              "process “notes” (No such file or directory)");
}

}  // namespace
}  // namespace vantorel::desktop
