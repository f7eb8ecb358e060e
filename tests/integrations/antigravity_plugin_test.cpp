// The Antigravity plugin package installed into, upgraded in and removed from a fixture home.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/digest.h"
#include "core/uuid.h"
#include "integration_fixture.h"
#include "integrations/antigravity_plugin.h"

namespace vantorel::integrations {
namespace {

namespace fs = std::filesystem;
using PluginFailure = AntigravityPlugin::Failure;
using PluginError = AntigravityPlugin::Error;
using testing::readText;
using testing::writeText;

fs::path sourcePackage() {
    const char* source = std::getenv("VT_SOURCE_DIR");
    return fs::path(source ? source : ".") / "resources" / AntigravityPlugin::kPackageResourceName;
}

// A package copy of the application's own, which a test may change.
class AntigravityPluginTest : public testing::FixtureHome {
protected:
    AntigravityPluginTest() {
        fs::copy(sourcePackage(), packageFolder, fs::copy_options::recursive);
        plugin.home = home.path();
        plugin.package = packageFolder;
    }

    std::string setupId() {
        const auto record = plugin.localInstallation();
        return record ? record->setupId : std::string();
    }
    std::vector<std::string> inboxNames() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(plugin.inbox())) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The package's current files with plugin.json changed: an earlier release.
    AntigravityPlugin::PackageDigests earlierRelease(const std::string& manifest) {
        AntigravityPlugin::PackageDigests digests;
        for (const auto file : AntigravityPlugin::kPackageFiles)
            digests[std::string(file)] = core::sha256Hex(readText(packageFolder / file));
        digests["plugin.json"] = core::sha256Hex(manifest);
        return digests;
    }

    testing::TempDir resources;
    fs::path packageFolder = resources.path() / "VantorelAntigravityPlugin";
    AntigravityPlugin plugin;
};

TEST_F(AntigravityPluginTest, TheApplicationsPackageIsComplete) {
    EXPECT_TRUE(AntigravityPlugin::isPackageDirectory(sourcePackage()));
    for (const auto file : AntigravityPlugin::kPackageFiles)
        EXPECT_TRUE(AntigravityPlugin::packageContents(sourcePackage() / file)) << file;
    EXPECT_NE(readText(sourcePackage() / "mcp_config.json").find("https://mcp.vantorel.com/mcp"), std::string::npos);
}

TEST_F(AntigravityPluginTest, InstallCopiesThePackageAndWritesARecordOnce) {
    EXPECT_FALSE(plugin.installation("owner-1", "DEVICE-1"));
    ASSERT_TRUE(plugin.install("owner-1", "DEVICE-1"));
    EXPECT_TRUE(plugin.isCurrent());
    EXPECT_TRUE(plugin.hasOnlyBundledFiles());
    EXPECT_EQ(testing::modeOf(plugin.pluginFolder() / "scripts/report-lifecycle.sh"), 0755u);
    for (const fs::path& folder : {plugin.pluginRoot(), plugin.hooksFolder(), plugin.inbox()})
        EXPECT_EQ(testing::modeOf(folder), 0700u) << folder;
    EXPECT_EQ(testing::modeOf(plugin.installationRecord()), 0600u);
    const auto record = plugin.installation("owner-1", "DEVICE-1");
    ASSERT_TRUE(record);
    EXPECT_TRUE(core::isUpperUuid(record->setupId));
    EXPECT_FALSE(plugin.installation("owner-2", "DEVICE-1"));
    EXPECT_FALSE(plugin.installation("owner-1", "DEVICE-2"));
    // No staging folder is left behind.
    for (const auto& entry : fs::directory_iterator(plugin.pluginRoot()))
        EXPECT_EQ(entry.path().filename(), "vantorel");

    const auto stamp = testing::stampOf(plugin.installationRecord());
    ASSERT_TRUE(plugin.install("owner-1", "DEVICE-1"));
    EXPECT_EQ(setupId(), record->setupId);
    EXPECT_EQ(testing::stampOf(plugin.installationRecord()), stamp);

    // The owner deleted the folder but kept the record: copied again under a new setup.
    fs::remove_all(plugin.pluginFolder());
    EXPECT_FALSE(plugin.installation("owner-1", "DEVICE-1"));
    ASSERT_TRUE(plugin.install("owner-1", "DEVICE-1"));
    EXPECT_NE(setupId(), record->setupId);
    EXPECT_TRUE(plugin.isCurrent());
}

TEST_F(AntigravityPluginTest, AnotherOwnerGetsANewSetupAndAnEmptiedInbox) {
    ASSERT_TRUE(plugin.install("owner-1", "DEVICE-1"));
    const std::string first = setupId();
    const std::string event = core::uuidLower() + ".json";
    const std::string upperEvent = core::uuidUpper() + ".json";
    for (const std::string& name : {event, upperEvent, std::string("notes.json"), core::uuidLower() + ".txt",
                                    std::string(".") + core::uuidLower() + ".json.partial"})
        writeText(plugin.inbox() / name, "{}");
    const auto kept = [&] {
        auto names = inboxNames();
        std::erase_if(names, [&](const std::string& n) { return n == event || n == upperEvent; });
        return names;
    }();
    ASSERT_TRUE(plugin.install("owner-2", "DEVICE-1"));
    EXPECT_NE(setupId(), first);
    EXPECT_EQ(inboxNames(), kept);
    EXPECT_TRUE(plugin.installation("owner-2", "DEVICE-1"));
    EXPECT_FALSE(plugin.installation("owner-1", "DEVICE-1"));
}

TEST_F(AntigravityPluginTest, AnIncompletePackageIsMissing) {
    const std::pair<const char*, std::function<void()>> breaks[] = {
        {"empty manifest", [&] { writeText(packageFolder / "plugin.json", ""); }},
        {"16385-byte icon", [&] { writeText(packageFolder / "assets/vantorel.png", std::string(16385, 'x')); }},
        {"script not executable", [&] { ::chmod((packageFolder / "scripts/report-lifecycle.sh").c_str(), 0644); }},
        {"scripts is a link",
         [&] {
             fs::rename(packageFolder / "scripts", resources.path() / "real-scripts");
             fs::create_directory_symlink(resources.path() / "real-scripts", packageFolder / "scripts");
         }},
        {"no package", [&] { plugin.package.reset(); }},
    };
    for (const auto& [name, edit] : breaks) {
        SCOPED_TRACE(name);
        fs::remove_all(packageFolder);
        fs::remove_all(resources.path() / "real-scripts");
        fs::copy(sourcePackage(), packageFolder, fs::copy_options::recursive);
        plugin.package = packageFolder;
        edit();
        EXPECT_FALSE(plugin.hasUsablePackage());
        EXPECT_EQ(plugin.install("owner-1", "DEVICE-1").error(), PluginError::of(PluginFailure::missingBundle));
        EXPECT_FALSE(fs::exists(plugin.pluginRoot()));
    }
    // 16384 bytes is still a package file.
    fs::remove_all(packageFolder);
    fs::copy(sourcePackage(), packageFolder, fs::copy_options::recursive);
    plugin.package = packageFolder;
    writeText(packageFolder / "assets/vantorel.png", std::string(16384, 'x'));
    EXPECT_TRUE(plugin.hasUsablePackage());
    ASSERT_TRUE(plugin.install("owner-1", "DEVICE-1"));
}

TEST_F(AntigravityPluginTest, SomethingElseInThePluginsPlaceIsNeverWrittenOver) {
    writeText(plugin.pluginFolder(), "a plain file");
    EXPECT_EQ(plugin.install("owner-1", "DEVICE-1").error(), PluginError::of(PluginFailure::conflictingPlugin));
    EXPECT_EQ(readText(plugin.pluginFolder()), "a plain file");
    EXPECT_FALSE(fs::exists(plugin.hooksFolder()));
    EXPECT_EQ(plugin.uninstall("owner-1", "DEVICE-1").error(), PluginError::of(PluginFailure::conflictingPlugin));

    // A copy the owner changed.
    fs::remove(plugin.pluginFolder());
    ASSERT_TRUE(plugin.install("owner-1", "DEVICE-1"));
    writeText(plugin.pluginFolder() / "hooks.json", "{}");
    EXPECT_FALSE(plugin.installation("owner-1", "DEVICE-1"));
    EXPECT_EQ(plugin.install("owner-1", "DEVICE-1").error(), PluginError::of(PluginFailure::conflictingPlugin));
    EXPECT_EQ(plugin.uninstall("owner-1", "DEVICE-1").error(), PluginError::of(PluginFailure::conflictingPlugin));
    EXPECT_EQ(readText(plugin.pluginFolder() / "hooks.json"), "{}");
}

TEST_F(AntigravityPluginTest, UninstallRemovesOnlyAnUntouchedCopyOfThisOwner) {
    ASSERT_TRUE(plugin.uninstall("owner-1", "DEVICE-1"));  // nothing there, no record
    ASSERT_TRUE(plugin.install("owner-1", "DEVICE-1"));
    EXPECT_EQ(plugin.uninstall("owner-2", "DEVICE-1").error(), PluginError::of(PluginFailure::conflictingPlugin));
    // A stray hidden file: still installed (the five files match), but not removable.
    writeText(plugin.pluginFolder() / ".DS_Store", "x");
    EXPECT_TRUE(plugin.installation("owner-1", "DEVICE-1"));
    EXPECT_EQ(plugin.uninstall("owner-1", "DEVICE-1").error(), PluginError::of(PluginFailure::conflictingPlugin));
    fs::remove(plugin.pluginFolder() / ".DS_Store");
    ASSERT_TRUE(plugin.uninstall("owner-1", "DEVICE-1"));
    EXPECT_FALSE(fs::exists(plugin.pluginFolder()));
    // The record and the inbox stay.
    EXPECT_TRUE(fs::exists(plugin.installationRecord()));
    EXPECT_TRUE(fs::is_directory(plugin.inbox()));
}

TEST_F(AntigravityPluginTest, AnUntouchedEarlierCopyIsUpgradedForItsOwnerOnly) {
    ASSERT_TRUE(plugin.install("owner-1", "DEVICE-1"));
    const std::string setup = setupId();
    const std::string earlierManifest = R"({"name":"vantorel","version":"0.9.0"})";
    writeText(plugin.pluginFolder() / "plugin.json", earlierManifest);
    plugin.previousDigests = {earlierRelease(earlierManifest)};
    EXPECT_FALSE(plugin.isCurrent());
    EXPECT_TRUE(plugin.matchesPreviousPackage());
    // An earlier copy still counts as installed.
    EXPECT_TRUE(plugin.installation("owner-1", "DEVICE-1"));

    // Another owner's record: left alone, and installing over it is refused.
    ASSERT_TRUE(plugin.upgradeIfNeeded("owner-2", "DEVICE-1"));
    EXPECT_EQ(readText(plugin.pluginFolder() / "plugin.json"), earlierManifest);
    EXPECT_EQ(plugin.install("owner-2", "DEVICE-1").error(), PluginError::of(PluginFailure::conflictingPlugin));

    // With a stray file it is not upgraded.
    writeText(plugin.pluginFolder() / "assets" / ".hidden", "x");
    ASSERT_TRUE(plugin.upgradeIfNeeded("owner-1", "DEVICE-1"));
    EXPECT_EQ(readText(plugin.pluginFolder() / "plugin.json"), earlierManifest);
    fs::remove(plugin.pluginFolder() / "assets" / ".hidden");

    ASSERT_TRUE(plugin.upgradeIfNeeded("owner-1", "DEVICE-1"));
    EXPECT_TRUE(plugin.isCurrent());
    EXPECT_TRUE(plugin.hasOnlyBundledFiles());
    EXPECT_EQ(setupId(), setup);
    for (const auto& entry : fs::directory_iterator(plugin.pluginRoot()))
        EXPECT_EQ(entry.path().filename(), "vantorel");
}

TEST_F(AntigravityPluginTest, TheDisableSwitchInAntigravitysConfiguration) {
    EXPECT_FALSE(*plugin.isDisabled());
    const std::pair<std::string, bool> cases[] = {
        {R"({"plugins":{"vantorel":{"enabled":false}}})", true},
        {R"({"plugins":{"vantorel":{"enabled":true}}})", false},
        {R"({"plugins":{"vantorel":{"enabled":"false"}}})", false},
        {R"({"plugins":{"vantorel":{}}})", false},
        {R"({"plugins":{"vantorel":[]}})", false},
        {R"({"plugins":[]})", false},
        {R"({"theme":"dark"})", false},
    };
    for (const auto& [text, disabled] : cases) {
        writeText(plugin.configurationFile(), text);
        ASSERT_TRUE(plugin.isDisabled()) << text;
        EXPECT_EQ(*plugin.isDisabled(), disabled) << text;
    }
    for (const std::string& bad : {std::string("[]"), std::string("{"), std::string(16'777'217, ' ')}) {
        writeText(plugin.configurationFile(), bad);
        EXPECT_EQ(plugin.isDisabled().error(), PluginError::of(PluginFailure::invalidConfiguration))
            << bad.substr(0, 10);
    }
    fs::remove(plugin.configurationFile());
    fs::create_directories(plugin.configurationFile());
    EXPECT_EQ(plugin.isDisabled().error(), PluginError::of(PluginFailure::invalidConfiguration));
}

TEST_F(AntigravityPluginTest, TheRecordIsReadOnlyWhenSmallAndWellFormed) {
    ASSERT_TRUE(plugin.install("owner-1", "DEVICE-1"));
    const std::string setup = setupId();
    const auto record = [&](const std::string& id, std::size_t padTo) {
        std::string text = R"({"setupId":")" + id + R"(","ownerID":"owner-1","deviceID":"DEVICE-1"})";
        if (padTo > text.size()) text.insert(text.size() - 1, std::string(padTo - text.size(), ' '));
        writeText(plugin.installationRecord(), text);
    };
    record(core::uuidLower(), 4096);
    ASSERT_TRUE(plugin.installation("owner-1", "DEVICE-1"));
    EXPECT_TRUE(core::isUpperUuid(plugin.installation("owner-1", "DEVICE-1")->setupId));
    record(core::uuidLower(), 4097);
    EXPECT_FALSE(plugin.installation("owner-1", "DEVICE-1"));
    ASSERT_TRUE(plugin.install("owner-1", "DEVICE-1"));
    EXPECT_TRUE(plugin.installation("owner-1", "DEVICE-1"));
    record("not-a-uuid", 0);
    EXPECT_FALSE(plugin.installation("owner-1", "DEVICE-1"));
}

TEST_F(AntigravityPluginTest, FoldersMustBePlainFoldersOfTheCurrentUser) {
    fs::create_directories(plugin.hooksFolder().parent_path());
    fs::create_directory_symlink(resources.path(), plugin.hooksFolder());
    EXPECT_EQ(plugin.install("owner-1", "DEVICE-1").error(), PluginError::of(PluginFailure::invalidDirectory));
    fs::remove(plugin.hooksFolder());
    fs::create_directories(plugin.hooksFolder());
    if (::getuid() == 0) {
        ASSERT_EQ(::chown(plugin.hooksFolder().c_str(), 65534, 65534), 0);
        EXPECT_EQ(plugin.install("owner-1", "DEVICE-1").error(), PluginError::of(PluginFailure::invalidDirectory));
        ASSERT_EQ(::chown(plugin.hooksFolder().c_str(), 0, 0), 0);
    }
    // A hooks folder that exists with other bits is tightened.
    ASSERT_EQ(::chmod(plugin.hooksFolder().c_str(), 0755), 0);
    ASSERT_TRUE(plugin.install("owner-1", "DEVICE-1"));
    EXPECT_EQ(testing::modeOf(plugin.hooksFolder()), 0700u);
}

}  // namespace
}  // namespace vantorel::integrations
