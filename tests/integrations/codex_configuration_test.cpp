// Codex's "config.toml" read by the line reader, in a fixture home.
#include "integration_fixture.h"
#include "integrations/mcp_service.h"
#include "support/linear_growth.h"

namespace vantorel::integrations {
namespace {

using testing::writeText;

class CodexConfiguration : public testing::FixtureHome {
protected:
    CodexHookSettings read(const std::string& toml) {
        writeText(configuration().codexFolder() / "config.toml", toml);
        auto settings = configuration().codexHookSettings();
        EXPECT_TRUE(settings) << toml;
        return settings ? *settings : CodexHookSettings{true, true};
    }
};

const std::string kEndpoint(kMcpEndpointURL);
const std::string kInlineStop =
    "[[hooks.Stop.hooks]]\ntype = \"mcp_tool\"\ntool = \"agent_sessions_sync\"\nserver = \"vantorel\"\n";

TEST_F(CodexConfiguration, TheFeaturesSwitch) {
    const std::pair<std::string, bool> cases[] = {
        {"[features]\nhooks = false\n", true},
        {"[features]\ncodex_hooks = false\n", true},
        {"[features]\nhooks = true\ncodex_hooks = false\n", false},
        {"[features]\ncodex_hooks = false\nhooks = true\n", false},
        {"[features]\nhooks = \"false\"\n", false},
        {"features.hooks = false\n", true},
        {"features.codex_hooks = false\n[other]\n", true},
        {"[model]\nfeatures.hooks = false\n", false},
        {"[features]\nhooks = false # off for now\n", true},
        {"# [features]\nhooks = false\n", false},
        {"[features]\nhooks = false\n[features]\nhooks = true\n", false},
        {"[features]\nhooks = true\n[features]\nhooks = false\n", true},
        {"features = { hooks = false }\n", false},
        {"[ features ]\r\nhooks=false", true},
        {"[features]\u2028hooks = false", true},
        {"title = \"a # b\"\n[features]\nhooks = false\n", true},
        {"[features]\nhooks = '''\nfalse\n'''\n", false},
        {"", false},
    };
    for (const auto& [toml, disabled] : cases) EXPECT_EQ(read(toml).hooksDisabled, disabled) << toml;
}

TEST_F(CodexConfiguration, InlineHookTablesForTheProduct) {
    const auto server = [&](const std::string& alias, const std::string& url) {
        return "[mcp_servers." + alias + "]\nurl = \"" + url + "\"\n";
    };
    const std::string workStop =
        "[[hooks.Stop.hooks]]\ntype = \"mcp_tool\"\ntool = \"agent_sessions_sync\"\nserver = \"work\"\n";
    const std::pair<std::string, bool> cases[] = {
        {kInlineStop, true},
        {workStop + server("work", kEndpoint), true},
        {server("work", kEndpoint) + workStop, true},
        {workStop + server("work", "https://other.example/mcp"), false},
        {workStop, false},
        {server("vantorel", "https://other.example/mcp") + kInlineStop, false},
        {server("vantorel", kEndpoint + "/") + kInlineStop, false},
        {"[mcp_servers.\"work\"]\nurl = '" + kEndpoint + "'\n" + workStop, true},
        {server("work", kEndpoint) + server("work", "https://other.example/mcp") + workStop, false},
        {"[mcp_servers.vantorel]\ncommand = \"x\"\n" + kInlineStop, false},
        {"[[hooks.SessionEnd.hooks]]\ntype = \"mcp_tool\"\ntool = \"agent_sessions_sync\"\nserver = \"vantorel\"\n",
         false},
        {"[[hooks.Stop.hooks]]\ntype = \"command\"\ntool = \"agent_sessions_sync\"\nserver = \"vantorel\"\n", false},
        {"[[hooks.Stop.hooks]]\ntype = \"mcp_tool\"\ntool = \"agent_sessions_sync\"\n", false},
        {"[hooks.Interrupt.hooks]\ntype = 'mcp_tool'\ntool = 'agent_sessions_sync'\nserver = 'vantorel'\n", true},
    };
    for (const auto& [toml, inline_] : cases) EXPECT_EQ(read(toml).hasInlineHooks, inline_) << toml;
}

TEST_F(CodexConfiguration, MaskingKeepsStringsAndCutsCommentsAndMultiLineStrings) {
    // A "#" inside a one-line string is no comment: the rest of the line still counts.
    EXPECT_TRUE(read("[mcp_servers.work]\nurl = \"" + kEndpoint +
                     "\" # \"x\n[[hooks.Stop.hooks]]\ntype = \"mcp_tool\"\ntool = \"agent_sessions_sync\"\n"
                     "server = \"work\"\n")
                    .hasInlineHooks);
    // A multi-line string is cut whole, so the table header hidden in it is not one, and its
    // key is left with an empty value.
    EXPECT_FALSE(read("notes = \"\"\"\n[[hooks.Stop.hooks]]\n\"\"\"\ntype = \"mcp_tool\"\n"
                      "tool = \"agent_sessions_sync\"\nserver = \"vantorel\"\n")
                     .hasInlineHooks);
    EXPECT_FALSE(read("[features]\nhooks = \"\"\"false\"\"\"\n").hooksDisabled);
    // An unclosed string or a stray bracket changes nothing and fails nothing.
    EXPECT_TRUE(read("oops = \"unclosed\n[features\n]]\n[features]\nhooks = false\n").hooksDisabled);
}

TEST_F(CodexConfiguration, AVeryLongMultiLineStringIsMaskedLikeAShortOne) {
    // Each string holds 260,000 characters, mostly plain, with escapes, lone and paired quotes,
    // comments and table headers along the way, none of which closes it or counts.
    const std::string text(400, 'x');
    const std::string basicLine = text + " \\\" \"\" ' ''' # x\n[elsewhere]\n";
    const std::string literalLine = text + " \\ \" \"\"\" '' # x\n[elsewhere]\n";
    const std::pair<std::string, std::string> forms[] = {{"\"\"\"", basicLine}, {"'''", literalLine}};
    for (const auto& [quotes, line] : forms) {
        SCOPED_TRACE(quotes);
        std::string body;
        while (body.size() < 260'000) body += line;
        // The real switch after the string is seen, in the table the string stands in.
        EXPECT_TRUE(read("[features]\nnotes = " + quotes + "\n" + body + quotes + "\nhooks = false\n").hooksDisabled);
        // One inside it is not taken.
        EXPECT_FALSE(
            read("notes = " + quotes + "\n" + body + "[features]\nhooks = false\n" + quotes + "\n").hooksDisabled);
    }
}

// Strings left open are not scanned again from each quote inside them: 1 MB of each such form costs
// about ten times 100 KB of it, and what follows them is read as before.
TEST_F(CodexConfiguration, UnclosedStringsCostTimeInProportionToTheFile) {
    const std::pair<const char*, std::string> forms[] = {
        {"a one-line basic string of escaped quotes", "\"\\"},
        // Each escaped opening of a multi-line basic string is reached after a one-line one ends.
        {"multi-line basic strings opened after a backslash", "\\\"\"\"\n"},
    };
    for (const auto& [name, unit] : forms) {
        SCOPED_TRACE(name);
        bool disabled = true;
        const auto fileOf = [&](std::size_t bytes) { return "notes = " + testing::repeated(unit, bytes) + "\n[features]\nhooks = false\n"; };
        const double ratio = testing::growth([&](const std::string& toml) { disabled = disabled && read(toml).hooksDisabled; },
                                             fileOf(100'000), fileOf(1'000'000));
        EXPECT_LT(ratio, testing::kLinearGrowth);
        // A string that never closes masks nothing: the switch after it is seen.
        EXPECT_TRUE(disabled);
    }
    // A '#' inside a string left open still starts a comment, as the expression finds it: the
    // second line is no header, so the switch stays in the features table.
    EXPECT_TRUE(read("[features]\n[x] \"\\\" # ]\nhooks = false\n").hooksDisabled);
}

TEST_F(CodexConfiguration, MissingOrUnreadableFiles) {
    EXPECT_EQ(*configuration().codexHookSettings(), (CodexHookSettings{false, false}));
    writeText(configuration().codexFolder() / "config.toml", "[features]\nhooks = \xff\n");
    EXPECT_EQ(configuration().codexHookSettings().error(), Error::of(Failure::invalidSettings));
    std::filesystem::remove(configuration().codexFolder() / "config.toml");
    std::filesystem::create_directories(configuration().codexFolder() / "config.toml");
    EXPECT_EQ(configuration().codexHookSettings().error(), Error::of(Failure::invalidSettings));
    // A folder named by an absolute CODEX_HOME.
    environment["CODEX_HOME"] = (home.path() / "codex-home").string();
    writeText(home.path() / "codex-home" / "config.toml", "[features]\nhooks = false\n");
    EXPECT_TRUE(configuration().codexHookSettings()->hooksDisabled);
}

}  // namespace
}  // namespace vantorel::integrations
