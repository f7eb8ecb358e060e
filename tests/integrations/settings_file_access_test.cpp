// The read-modify-write of the clients' settings files on real files in a fixture home.
#include <sys/stat.h>
#include <unistd.h>

#include "integration_fixture.h"
#include "support/linear_growth.h"

namespace vantorel::integrations {
namespace {

namespace fs = std::filesystem;
using core::json::Node;
using testing::readText;
using testing::writeText;

class SettingsFileAccess : public testing::FixtureHome {
protected:
    fs::path file() const { return home.path() / "client" / "settings.json"; }

    // A change that sets one key.
    static Configuration::Change setting(std::string key, Node value) {
        return [key = std::move(key), value = std::move(value)](Node& root) -> Configuration::Result<void> {
            root[key] = value;
            return {};
        };
    }
};

TEST_F(SettingsFileAccess, ANewFileIsCreatedPrivatelyWithSortedPrettyJson) {
    ASSERT_TRUE(Configuration::update(file(), setting("url", Node("https://example.test/mcp"))));
    ASSERT_TRUE(Configuration::update(file(), setting("a", Node(1))));
    EXPECT_EQ(readText(file()), "{\n  \"a\": 1,\n  \"url\": \"https://example.test/mcp\"\n}\n");
    EXPECT_EQ(testing::modeOf(file()), 0600u);
    EXPECT_EQ(testing::modeOf(file().parent_path()), 0700u);
    EXPECT_EQ(testing::leftoverTemporaries(file().parent_path()), 0);
}

TEST_F(SettingsFileAccess, AChangeThatChangesNothingLeavesTheFileAsItWas) {
    const std::string original = "{\"z\": 10.0, \"a\":[1,2],   \"s\":\"\\/\"}";
    writeText(file(), original);
    const auto before = testing::stampOf(file());
    // Setting a value equal to the one there (10 equals 10.0) is no change.
    ASSERT_TRUE(Configuration::update(file(), setting("z", Node(10))));
    ASSERT_TRUE(Configuration::update(file(), [](Node&) -> Configuration::Result<void> { return {}; }));
    EXPECT_EQ(readText(file()), original);
    EXPECT_EQ(testing::stampOf(file()), before);

    // A real change rewrites everything the change left alone, sorted, "/" unescaped.
    ASSERT_TRUE(Configuration::update(file(), setting("b", Node(true))));
    EXPECT_EQ(readText(file()), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": true,\n  \"s\": \"/\",\n  \"z\": 10.0\n}\n");
}

TEST_F(SettingsFileAccess, UnusableFilesAreInvalidSettingsAndStayUntouched) {
    const std::pair<const char*, std::string> cases[] = {
        {"zero bytes", ""},       {"null", "null"},        {"array", "[1]"},
        {"not json", "{\"a\":"}, {"name twice", R"({"a":1,"a":2})"},
        // An integer beyond 64 bits is kept where a value stands; where a member name stands the file
        // is not JSON, and writing it back would say so only afterwards.
        {"integer as a member name", "{123456789012345678901234567890: 1}"},
        {"integer as a nested member name", R"({"a": {-98765432109876543210987654321: 2}})"},
        {"integer as a later member name", R"({"a": [1, 18446744073709551616], 18446744073709551616: 1})"},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        writeText(file(), content);
        const auto update = Configuration::update(file(), setting("k", Node(1)));
        ASSERT_FALSE(update);
        EXPECT_EQ(update.error(), Error::of(Failure::invalidSettings));
        EXPECT_EQ(readText(file()), content);
        EXPECT_EQ(Configuration::settingsRoot(file()).error(), Error::of(Failure::invalidSettings));
    }
    fs::remove(file());
    fs::create_directories(file());
    EXPECT_EQ(Configuration::fileData(file()).error(), Error::of(Failure::invalidSettings));
    fs::remove(file());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    EXPECT_EQ(Configuration::fileData(file()).error(), Error::of(Failure::invalidSettings));
}

// A change to a file of many integers beyond 64 bits costs time in proportion to the file: 1 MB of
// them against 100 KB, each written back where it stood.
TEST_F(SettingsFileAccess, KeepingLargeIntegersIsLinearInTheFileSize) {
    const auto fileOf = [](std::size_t bytes) {
        std::string text = R"({"seeds": [)";
        for (int n = 0; text.size() < bytes; ++n) text += (n ? ", " : "") + std::to_string(100000 + n) + "12345678901234567890";
        return text + "]}";
    };
    const auto small = fileOf(100'000);
    const auto large = fileOf(1'000'000);
    int written = 0;
    const double ratio = testing::growth(
        [&](const std::string& text) {
            writeText(file(), text);
            if (Configuration::update(file(), setting("k", Node(1)))) ++written;
        },
        small, large);
    EXPECT_LT(ratio, testing::kLinearGrowth);
    EXPECT_GT(written, 0);
    const std::string text = readText(file());
    EXPECT_NE(text.find("\n    10000012345678901234567890,\n    10000112345678901234567890,\n"), std::string::npos);
    EXPECT_EQ(text.find("\xEF\xB7\x90"), std::string::npos);
}

TEST_F(SettingsFileAccess, ReadsAtMostSixteenMebibytes) {
    const std::size_t limit = 16'777'216;
    std::string content = "{\"k\":\"" + std::string(limit - 8, 'x') + "\"}";
    ASSERT_EQ(content.size(), limit);
    writeText(file(), content);
    const auto read = Configuration::fileData(file());
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)->size(), limit);
    EXPECT_TRUE(Configuration::settingsRoot(file()));
    writeText(file(), content + " ");
    EXPECT_EQ(Configuration::fileData(file()).error(), Error::of(Failure::invalidSettings));
    EXPECT_FALSE(Configuration::fileData(home.path() / "missing.json").value().has_value());
}

TEST_F(SettingsFileAccess, ALinkedFileIsChangedWhereItLiesAndTheLinkStays) {
    const fs::path real = home.path() / "dotfiles" / "settings.json";
    writeText(real, R"({"keep":1})");
    fs::create_directories(file().parent_path());
    fs::create_symlink(real, file());
    ASSERT_TRUE(Configuration::update(file(), setting("added", Node(2))));
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(readJson(real), (nlohmann::json{{"keep", 1}, {"added", 2}}));
    EXPECT_EQ(testing::leftoverTemporaries(real.parent_path()), 0);
}

TEST_F(SettingsFileAccess, AFileTheClientChangedOrDeletedMeanwhileIsNeverOverwritten) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file at first
        std::function<void(const fs::path&)> meanwhile;
        std::optional<std::string> after;  // none: no file afterwards
    };
    const Case cases[] = {
        {"rewritten", R"({"a":1})", [](const fs::path& f) { writeText(f, R"({"a":2})"); }, R"({"a":2})"},
        {"deleted", R"({"a":1})", [](const fs::path& f) { fs::remove(f); }, std::nullopt},
        {"created", std::nullopt, [](const fs::path& f) { writeText(f, R"({"theirs":true})"); }, R"({"theirs":true})"},
        {"made unreadable as JSON", R"({"a":1})", [](const fs::path& f) { writeText(f, "{"); }, "{"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file());
        if (c.before) writeText(file(), *c.before);
        const auto update = Configuration::update(file(), [&](Node& root) -> Configuration::Result<void> {
            root["ours"] = Node(1);
            c.meanwhile(file());
            return {};
        });
        ASSERT_FALSE(update);
        const Failure expected = std::string(c.name) == "made unreadable as JSON" ? Failure::invalidSettings
                                                                                    : Failure::configChanged;
        EXPECT_EQ(update.error(), Error::of(expected));
        if (c.after) EXPECT_EQ(readText(file()), *c.after);
        else EXPECT_FALSE(fs::exists(file()));
        EXPECT_EQ(testing::leftoverTemporaries(file().parent_path()), 0);
    }
    // The same bytes written again by the client are no conflict.
    writeText(file(), R"({"a":1})");
    EXPECT_TRUE(Configuration::update(file(), [&](Node& root) -> Configuration::Result<void> {
        root["ours"] = Node(1);
        writeText(file(), R"({"a":1})");
        return {};
    }));
    EXPECT_EQ(readJson(file()), (nlohmann::json{{"a", 1}, {"ours", 1}}));
}

TEST_F(SettingsFileAccess, AReplacedFileKeepsItsModeAndOwner) {
    for (const unsigned mode : {0600u, 0640u, 0644u}) {
        SCOPED_TRACE(mode);
        writeText(file(), R"({"a":1})");
        ASSERT_EQ(::chmod(file().c_str(), mode), 0);
        ASSERT_TRUE(Configuration::update(file(), setting("b", Node(std::int64_t(mode)))));
        EXPECT_EQ(testing::modeOf(file()), mode);
        struct stat st {};
        ASSERT_EQ(::stat(file().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::getuid());
        EXPECT_EQ(readJson(file())["b"], mode);
    }
}

TEST_F(SettingsFileAccess, AChangeThatFailsWritesNothing) {
    writeText(file(), R"({"a":1})");
    const auto before = testing::stampOf(file());
    const auto update = Configuration::update(file(), [](Node& root) -> Configuration::Result<void> {
        root["b"] = Node(2);
        return core::unexpected(Error::of(Failure::serverConflict));
    });
    EXPECT_EQ(update.error(), Error::of(Failure::serverConflict));
    EXPECT_EQ(testing::stampOf(file()), before);
}

TEST_F(SettingsFileAccess, TypedSectionsHaveTheirShapeOrFail) {
    const auto groups = [](const char* text) { return Configuration::hookGroups(*Node::parse(text, {})); };
    EXPECT_TRUE(groups(R"({})")->empty());
    EXPECT_EQ(groups(R"({"hooks":{"Stop":[{"hooks":[]}],"Empty":[]}})")->size(), 2u);
    for (const char* bad : {R"({"hooks":null})", R"({"hooks":[]})", R"({"hooks":{"Stop":{}}})",
                            R"({"hooks":{"Stop":[1]}})", R"({"hooks":{"Stop":null}})"}) {
        EXPECT_EQ(groups(bad).error(), Error::of(Failure::invalidSettings)) << bad;
    }
    const auto servers = [](const char* text) { return Configuration::mcpServers(*Node::parse(text, {})); };
    EXPECT_TRUE(servers(R"({})")->empty());
    EXPECT_EQ(servers(R"({"mcpServers":{"a":1}})")->size(), 1u);
    EXPECT_EQ(servers(R"({"mcpServers":null})").error(), Error::of(Failure::invalidSettings));
    EXPECT_EQ(servers(R"({"mcpServers":[]})").error(), Error::of(Failure::invalidSettings));
}

}  // namespace
}  // namespace vantorel::integrations
