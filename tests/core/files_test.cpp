// Paths, private folders, the typed defaults store and the locked journal within one process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/journal.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/user_defaults.h"
#include "support/temp_home.h"

using namespace vantorel::core;
namespace fs = std::filesystem;

namespace {

using vantorel::testing::modeOf;

TEST(Paths, FollowTheEnvironment) {
    std::map<std::string, std::string> env = {
        {"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}, {"XDG_CONFIG_HOME", "/k"}};
    const FolderRules rules{[&](const char* name) -> std::optional<std::string> {
                                auto it = env.find(name);
                                if (it == env.end()) return std::nullopt;
                                return it->second;
                            },
                            "/account"};
    EXPECT_EQ(rules.home(), "/h");
    EXPECT_EQ(rules.applicationSupport(), "/d");
    EXPECT_EQ(rules.caches(), "/c");
    EXPECT_EQ(rules.userDefaults(), "/k/com.glenmarsh.vantorel");

    // Relative and empty values are ignored; without $HOME the account's home folder is used.
    env = {{"HOME", ""}, {"XDG_DATA_HOME", "relative/path"}, {"XDG_CACHE_HOME", ""}};
    EXPECT_EQ(rules.home(), "/account");
    EXPECT_EQ(rules.applicationSupport(), "/account/.local/share");
    EXPECT_EQ(rules.caches(), "/account/.cache");
    EXPECT_EQ(rules.userDefaults(), "/account/.config/com.glenmarsh.vantorel");
}

TEST(Paths, ProcessFoldersFollowTheSameRulesOnTheProcessEnvironment) {
    ASSERT_NE(std::getenv("HOME"), nullptr);
    const FolderRules process{[](const char* name) -> std::optional<std::string> {
                                  const char* v = std::getenv(name);
                                  return v ? std::optional<std::string>(v) : std::nullopt;
                              },
                              "/unused"};
    EXPECT_EQ(homeFolder(), process.home());
    EXPECT_EQ(applicationSupportFolder(), process.applicationSupport());
    EXPECT_EQ(dataFolder(), process.applicationSupport() / "com.glenmarsh.vantorel");
    EXPECT_EQ(cachesFolder(), process.caches());
    EXPECT_EQ(appCachesFolder(), process.caches() / "com.glenmarsh.vantorel");
    EXPECT_EQ(userDefaultsFolder(), process.userDefaults());
    EXPECT_EQ(UserDefaults::standardFile(), process.userDefaults() / "defaults.json");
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
    vantorel::testing::TempDir dir;
    UserDefaults d(dir.path() / "config/app/defaults.json");
    EXPECT_TRUE(d.set("flag", true));
    EXPECT_TRUE(d.set("count", int64_t(5)));
    EXPECT_TRUE(d.set("name", "abc"));
    EXPECT_TRUE(d.set("ratio", 0.25));
    EXPECT_EQ(d.boolValue("flag"), true);
    EXPECT_EQ(d.integer("flag"), std::nullopt);
    EXPECT_EQ(d.string("flag"), std::nullopt);
    EXPECT_EQ(d.integer("count"), 5);
    EXPECT_EQ(d.boolValue("count"), std::nullopt);
    EXPECT_EQ(d.doubleValue("count"), std::nullopt);
    EXPECT_EQ(d.doubleValue("ratio"), 0.25);
    EXPECT_EQ(d.integer("ratio"), std::nullopt);
    EXPECT_EQ(d.string("name"), "abc");
    EXPECT_EQ(d.integer("missing"), std::nullopt);
    EXPECT_EQ(modeOf(d.file()), 0600u);
    EXPECT_EQ(modeOf(d.file().parent_path()), 0700u);

    UserDefaults other(d.file());  // a second reader sees the same kinds
    EXPECT_EQ(other.boolValue("flag"), true);
    EXPECT_EQ(other.doubleValue("ratio"), 0.25);
    EXPECT_TRUE(other.set("count", int64_t(9)));
    EXPECT_EQ(d.integer("count"), 9);
    EXPECT_TRUE(d.remove("name"));
    EXPECT_FALSE(other.contains("name"));
    EXPECT_TRUE(other.contains("flag"));
}

TEST(UserDefaults, DataArraysKeepTheirBytesAndTheirKind) {
    vantorel::testing::TempDir dir;
    UserDefaults d(dir.path() / "defaults.json");
    const std::vector<std::string> bytes{std::string("\x00\x01\xff{}", 5), "", "plain"};
    EXPECT_TRUE(d.setDataArray("list", bytes));
    EXPECT_TRUE(d.set("text", "abc"));
    EXPECT_EQ(d.dataArray("list"), bytes);
    EXPECT_EQ(d.string("list"), std::nullopt);
    EXPECT_EQ(d.dataArray("text"), std::nullopt);
    EXPECT_EQ(d.dataArray("missing"), std::nullopt);
    EXPECT_EQ(UserDefaults(d.file()).dataArray("list"), bytes);  // read back from the file
    EXPECT_TRUE(d.setDataArray("list", {}));
    EXPECT_EQ(d.dataArray("list"), std::vector<std::string>{});

    // A list holding anything but base64 texts is not a data list.
    for (const char* text : {R"({"list":{"data":["AA==",1]}})", R"({"list":{"data":["not base64!"]}})",
                             R"({"list":{"data":"AA=="}})"}) {
        vantorel::testing::writeText(d.file(), text);
        chmod(d.file().c_str(), 0600);
        UserDefaults fresh(d.file());
        EXPECT_EQ(fresh.dataArray("list"), std::nullopt) << text;
        EXPECT_TRUE(fresh.contains("list")) << text;
    }
}

TEST(UserDefaults, UnreadableOrUnsafeFileReadsAsEmpty) {
    vantorel::testing::TempDir dir;
    auto file = dir.path() / "defaults.json";
    std::ofstream(file) << "{not json";
    chmod(file.c_str(), 0600);
    LogCapture log;
    UserDefaults d(file);
    EXPECT_FALSE(d.contains("x"));
    EXPECT_TRUE(log.contains("[UserDefaults] Defaults file unreadable; starting empty"));
    EXPECT_TRUE(d.set("x", true));
    EXPECT_EQ(d.boolValue("x"), true);
    chmod(file.c_str(), 0644);
    UserDefaults loose(file);
    EXPECT_EQ(loose.boolValue("x"), std::nullopt);
    EXPECT_EQ(log.count("[UserDefaults] Refusing unsafe defaults file"), 1u);
    EXPECT_EQ(loose.boolValue("x"), std::nullopt);  // logged once per change of the file
    EXPECT_EQ(log.count("[UserDefaults] Refusing unsafe defaults file"), 1u);

    // The strict reader's refusals read as empty too: a name given twice, nesting past the limit.
    for (const std::string& text : {std::string(R"({"x":{"bool":true},"x":{"bool":false}})"),
                                   R"({"x":{"bool":true},"deep":)" + std::string(20, '[') + std::string(20, ']') + "}"}) {
        SCOPED_TRACE(text);
        fs::remove(file);
        std::ofstream(file) << text;
        chmod(file.c_str(), 0600);
        UserDefaults strict(file);
        EXPECT_FALSE(strict.contains("x"));
    }
}

// The file is written exactly as it always was: members in name order, each value wrapped in an
// object named for its kind, compact, doubles in their shortest form with ".0" on whole numbers.
TEST(UserDefaults, WritesTheSameTextAsEver) {
    struct Case {
        const char* name;
        std::function<bool(UserDefaults&)> set;
        nlohmann::json entry;  // what the earlier writer was given
    };
    const std::vector<Case> cases = {
        {"true", [](auto& d) { return d.set("k", true); }, {{"bool", true}}},
        {"false", [](auto& d) { return d.set("k", false); }, {{"bool", false}}},
        {"int", [](auto& d) { return d.set("k", int64_t(-7)); }, {{"int", -7}}},
        {"int max", [](auto& d) { return d.set("k", INT64_MAX); }, {{"int", INT64_MAX}}},
        {"int min", [](auto& d) { return d.set("k", INT64_MIN); }, {{"int", INT64_MIN}}},
        {"half", [](auto& d) { return d.set("k", 0.5); }, {{"double", 0.5}}},
        {"whole double", [](auto& d) { return d.set("k", 3.0); }, {{"double", 3.0}}},
        {"negative zero", [](auto& d) { return d.set("k", -0.0); }, {{"double", -0.0}}},
        {"tenth", [](auto& d) { return d.set("k", 0.1); }, {{"double", 0.1}}},
        {"large", [](auto& d) { return d.set("k", 1e20); }, {{"double", 1e20}}},
        {"10^15", [](auto& d) { return d.set("k", 1e15); }, {{"double", 1e15}}},
        {"below 10^15", [](auto& d) { return d.set("k", 999999999999999.0); }, {{"double", 999999999999999.0}}},
        {"small", [](auto& d) { return d.set("k", 1e-5); }, {{"double", 1e-5}}},
        {"NaN", [](auto& d) { return d.set("k", std::nan("")); }, {{"double", std::nan("")}}},
        {"text", [](auto& d) { return d.set("k", "a\"b\\c/d\n\t\x01\x7f é"); },
         {{"string", "a\"b\\c/d\n\t\x01\x7f é"}}},
        {"empty text", [](auto& d) { return d.set("k", ""); }, {{"string", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vantorel::testing::TempDir dir;
        UserDefaults d(dir.path() / "defaults.json");
        ASSERT_TRUE(c.set(d));
        std::ifstream in(d.file());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, nlohmann::json({{"k", c.entry}}).dump());
    }

    vantorel::testing::TempDir dir;
    UserDefaults d(dir.path() / "defaults.json");
    ASSERT_TRUE(d.set("zeta", "z"));
    ASSERT_TRUE(d.set("Alpha", true));
    ASSERT_TRUE(d.set("alpha", int64_t(1)));
    ASSERT_TRUE(d.set("\xc3\xa9t\xc3\xa9", 2.5));
    std::ifstream in(d.file());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, R"({"Alpha":{"bool":true},"alpha":{"int":1},"zeta":{"string":"z"},"été":{"double":2.5}})");
    EXPECT_EQ(d.doubleValue("\xc3\xa9t\xc3\xa9"), 2.5);
}

TEST(UserDefaults, ReadsEveryFormTheEarlierReaderDidAndKeepsWhatItDoesNotKnow) {
    vantorel::testing::TempDir dir;
    auto file = dir.path() / "defaults.json";
    // Written by hand or by another version: extra members, a whole number in the double slot,
    // entries that are not in a typed form at all.
    const std::string original =
        R"({"both":{"int":4,"bool":true},"wholeDouble":{"double":5},"fractionInt":{"int":5.0},)"
        R"("plain":7,"nested":{"z":[1,{"y":2.50,"b":null}],"a":"x"},"typed":{"string":"s"}})";
    std::ofstream(file) << original;
    chmod(file.c_str(), 0600);
    UserDefaults d(file);
    EXPECT_EQ(d.integer("both"), 4);
    EXPECT_EQ(d.boolValue("both"), true);
    EXPECT_EQ(d.doubleValue("wholeDouble"), 5.0);
    EXPECT_EQ(d.integer("fractionInt"), std::nullopt);
    EXPECT_EQ(d.doubleValue("fractionInt"), std::nullopt);
    EXPECT_TRUE(d.contains("plain"));
    EXPECT_EQ(d.integer("plain"), std::nullopt);
    EXPECT_EQ(d.string("typed"), "s");

    // A save keeps every entry, written as the earlier writer wrote the same document.
    ASSERT_TRUE(d.set("added", true));
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto expected = nlohmann::json::parse(original);
    expected["added"] = {{"bool", true}};
    EXPECT_EQ(text, expected.dump());
}

TEST(UserDefaults, RefusedValueLeavesTheStoreAsItWas) {
    vantorel::testing::TempDir dir;
    UserDefaults d(dir.path() / "defaults.json");
    ASSERT_TRUE(d.set("name", "kept"));
    EXPECT_FALSE(d.set("name", "\xff\xfe"));  // not UTF-8
    EXPECT_FALSE(d.set("other", "\xc0\x80"));
    EXPECT_EQ(d.string("name"), "kept");
    EXPECT_FALSE(d.contains("other"));
    EXPECT_EQ(UserDefaults(d.file()).string("name"), "kept");
    EXPECT_FALSE(d.set("bad\xff", true));  // a name that is not UTF-8 cannot be written either
    EXPECT_FALSE(d.contains("bad\xff"));
}

TEST(UserDefaults, NoticesAFileReplacedByAnotherProcess) {
    vantorel::testing::TempDir dir;
    auto file = dir.path() / "defaults.json";
    UserDefaults d(file);
    ASSERT_TRUE(d.set("x", int64_t(1)));
    EXPECT_EQ(d.integer("x"), 1);
    ASSERT_TRUE(writeFileAtomically(file, R"({"x":{"int":2},"y":{"bool":false}})"));
    EXPECT_EQ(d.integer("x"), 2);
    EXPECT_EQ(d.boolValue("y"), false);
    fs::remove(file);
    EXPECT_FALSE(d.contains("x"));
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
