// Paths, private folders, the typed defaults store and the locked journal within one process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/journal.h"
#include "core/paths.h"
#include "core/user_defaults.h"
#include "support/temp_home.h"

using namespace vantorel::core;
namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(Paths, FollowTheEnvironment) {
    vantorel::testing::TempHome home;
    EXPECT_EQ(homeFolder(), home.root() / "home");
    EXPECT_EQ(dataFolder(), home.root() / "home/.local/share/com.glenmarsh.vantorel");
    EXPECT_EQ(appCachesFolder(), home.root() / "home/.cache/com.glenmarsh.vantorel");
    EXPECT_EQ(userDefaultsFolder(), home.root() / "home/.config/com.glenmarsh.vantorel");
    setenv("XDG_DATA_HOME", "relative/path", 1);  // relative values are ignored
    EXPECT_EQ(applicationSupportFolder(), home.root() / "home/.local/share");
}

TEST(Paths, PrivateFolderIsCreatedTightenedAndLinksRefused) {
    vantorel::testing::TempDir dir;
    auto folder = dir.path() / "a/b";
    ASSERT_TRUE(ensurePrivateFolder(folder));
    EXPECT_EQ(modeOf(folder), 0700u);
    chmod(folder.c_str(), 0755);
    ASSERT_TRUE(ensurePrivateFolder(folder));
    EXPECT_EQ(modeOf(folder), 0700u);
    fs::create_directory_symlink(folder, dir.path() / "link");
    EXPECT_FALSE(ensurePrivateFolder(dir.path() / "link"));
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_FALSE(ensurePrivateFolder(dir.path() / "file"));
}

TEST(UserDefaults, KeepsKindsApartAndPersists) {
    vantorel::testing::TempHome home;
    auto& d = UserDefaults::standard();
    EXPECT_TRUE(d.set("flag", true));
    EXPECT_TRUE(d.set("count", int64_t(5)));
    EXPECT_TRUE(d.set("name", "abc"));
    EXPECT_EQ(d.boolValue("flag"), true);
    EXPECT_EQ(d.integer("flag"), std::nullopt);
    EXPECT_EQ(d.string("flag"), std::nullopt);
    EXPECT_EQ(d.integer("count"), 5);
    EXPECT_EQ(d.boolValue("count"), std::nullopt);
    EXPECT_EQ(d.string("name"), "abc");
    EXPECT_EQ(d.integer("missing"), std::nullopt);
    EXPECT_EQ(modeOf(d.file()), 0600u);
    EXPECT_EQ(modeOf(d.file().parent_path()), 0700u);

    UserDefaults other(d.file());  // a second reader sees the same kinds
    EXPECT_EQ(other.boolValue("flag"), true);
    EXPECT_TRUE(other.set("count", int64_t(9)));
    EXPECT_EQ(d.integer("count"), 9);
    EXPECT_TRUE(d.remove("name"));
    EXPECT_FALSE(other.contains("name"));
}

TEST(UserDefaults, UnreadableOrUnsafeFileReadsAsEmpty) {
    vantorel::testing::TempDir dir;
    auto file = dir.path() / "defaults.json";
    std::ofstream(file) << "{not json";
    chmod(file.c_str(), 0600);
    UserDefaults d(file);
    EXPECT_FALSE(d.contains("x"));
    EXPECT_TRUE(d.set("x", true));
    EXPECT_EQ(d.boolValue("x"), true);
    chmod(file.c_str(), 0644);
    UserDefaults loose(file);
    EXPECT_EQ(loose.boolValue("x"), std::nullopt);
}

TEST(LockedJournal, WritesPrivateFilesAtomically) {
    vantorel::testing::TempDir dir;
    auto folder = dir.path() / "journal";
    auto j = LockedJournal::open(folder, "state.json");
    ASSERT_TRUE(j);
    auto first = (*j)->read();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->has_value());
    ASSERT_TRUE((*j)->write(R"({"v":1})"));
    EXPECT_EQ((*j)->read()->value(), R"({"v":1})");
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "state.json"), 0600u);
    EXPECT_EQ(modeOf(folder / "state.json.lock"), 0600u);
    ASSERT_TRUE((*j)->remove());
    EXPECT_TRUE((*j)->remove());  // already gone
    EXPECT_FALSE((*j)->read()->has_value());
}

TEST(LockedJournal, SecondHandleIsBusyUntilTheFirstCloses) {
    vantorel::testing::TempDir dir;
    auto first = LockedJournal::open(dir.path(), "j.json");
    ASSERT_TRUE(first);
    auto second = LockedJournal::open(dir.path(), "j.json");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), JournalError::busy);
    first->reset();
    EXPECT_TRUE(LockedJournal::open(dir.path(), "j.json"));
}

TEST(LockedJournal, RefusesLinksAndLooseFiles) {
    vantorel::testing::TempDir dir;
    std::ofstream(dir.path() / "elsewhere") << "secret";
    chmod((dir.path() / "elsewhere").c_str(), 0600);
    {
        auto j = LockedJournal::open(dir.path(), "linked.json");
        ASSERT_TRUE(j);
        fs::create_symlink(dir.path() / "elsewhere", dir.path() / "linked.json");
        EXPECT_EQ((*j)->read().error(), JournalError::unsafe);
        EXPECT_EQ((*j)->write("x").error(), JournalError::unsafe);
        EXPECT_EQ(std::ifstream(dir.path() / "elsewhere").get(), 's');  // the target was not replaced
    }
    {
        auto j = LockedJournal::open(dir.path(), "loose.json");
        ASSERT_TRUE(j);
        std::ofstream(dir.path() / "loose.json") << "{}";
        chmod((dir.path() / "loose.json").c_str(), 0640);
        EXPECT_EQ((*j)->read().error(), JournalError::unsafe);
    }
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "l.json.lock");
    EXPECT_EQ(LockedJournal::open(dir.path(), "l.json").error(), JournalError::unsafe);
    std::ofstream(dir.path() / "g.json.lock") << "";
    chmod((dir.path() / "g.json.lock").c_str(), 0660);
    EXPECT_EQ(LockedJournal::open(dir.path(), "g.json").error(), JournalError::unsafe);
}

TEST(LockedJournal, EmptyLockFileFromACutOffFirstSetupDoesNotBlock) {
    vantorel::testing::TempDir dir;
    auto folder = dir.path() / "j";
    ASSERT_TRUE(ensurePrivateFolder(folder));
    {
        std::ofstream(folder / "state.json.lock");
    }
    chmod((folder / "state.json.lock").c_str(), 0600);
    std::ofstream(folder / ".state.json.tmp-99999") << "half";
    auto j = LockedJournal::open(folder, "state.json");
    ASSERT_TRUE(j);
    EXPECT_FALSE((*j)->read()->has_value());
    EXPECT_FALSE(fs::exists(folder / ".state.json.tmp-99999"));
    EXPECT_TRUE((*j)->write("{}"));
}

}  // namespace
