// Seeds from fake alias and history providers, their scores, and revalidation against fixed
// application, window and clipboard lists.

#include <gtest/gtest.h>

#include "chat/native_context_hint_source.h"

namespace vantorel::chat {
namespace {

using protocol::ActionHistoryEntry;
using protocol::ResolvedCandidate;
using protocol::TargetType;
using Source = NativeContextHintSource;

ResolvedCandidate window(std::string id, std::string title = "Report") {
    ResolvedCandidate c;
    c.targetType = TargetType::window;
    c.name = title;
    c.windowId = std::move(id);
    c.bundleId = "org.example.Editor";
    c.appName = "Editor";
    c.windowTitle = std::move(title);
    return c;
}

ActionHistoryEntry entry(std::string query, ResolvedCandidate target, std::int64_t at = 1'780'000'000'000) {
    return ActionHistoryEntry{std::move(query), std::move(target), {true, "focus"}, at};
}

files::NativeContextHintsQuery query(std::string text, std::vector<std::string> sources = {"actionHistory"},
                                     std::vector<std::string> targets = {"desktop", "files", "clipboard"}) {
    return {std::move(text), std::move(sources), std::move(targets), 25};
}

std::vector<files::NativeContextHintSeed> seedsFor(const files::NativeContextHintsQuery& q,
                                                   std::vector<ActionHistoryEntry> history,
                                                   std::optional<ResolvedCandidate> alias = std::nullopt) {
    return Source::seeds(
        q, [alias](const std::string&) { return alias; }, [history] { return history; },
        [](const std::string&) { return std::optional<std::filesystem::path>(); });
}

TEST(ContextHintScore, TableOfTexts) {
    const std::vector<std::tuple<std::string, std::string, double>> table = {
        {"   ", "anything", 1.0},
        {"  Quarterly Report ", "quarterly report", 1.0},
        {"report", "Quarterly Report", 0.85},
        {"quarterly budget", "quarterly report", 0.375},
        {"a b", "x a b y", 0.85},
        {"a b", "b a", 0.0},
        {"report", " report", 0.85},  // the candidate is not trimmed
        {"ÉTÉ plan", "été", 0.375},   // case mapping beyond ASCII
    };
    for (const auto& [q, c, expected] : table) EXPECT_DOUBLE_EQ(Source::score(q, c), expected) << q << " / " << c;
}

TEST(ContextHintSeeds, ScoresHistoryAndPutsTheAliasFirst) {
    // A blank query scores every entry 1.0 → 0.85, one seed per distinct target.
    auto blank = seedsFor(query(" "), {entry("x", window("1")), entry("y", window("2")), entry("z", window("1"))});
    ASSERT_EQ(blank.size(), 2u);
    for (const auto& s : blank) EXPECT_DOUBLE_EQ(s.confidence, 0.85);
    EXPECT_EQ(blank[0].observedAt, "2026-05-28T20:26:40Z");
    EXPECT_NE(blank[0].key, blank[1].key);

    const std::vector<std::pair<std::string, double>> table = {
        {"Quarterly Report", 0.85}, {"report", 0.7225}, {"quarterly budget", 0.31875}};
    for (const auto& [text, confidence] : table) {
        auto seeds = seedsFor(query(text), {entry("quarterly report", window("9"))});
        ASSERT_EQ(seeds.size(), 1u) << text;
        EXPECT_NEAR(seeds[0].confidence, confidence, 1e-12) << text;
    }
    EXPECT_TRUE(seedsFor(query("a b"), {entry("b x a", window("9"))}).empty());

    // The alias and history naming one window: two seeds, the alias first at 1.0. Two history
    // entries for one window: one seed, the higher score, the newer on a tie.
    auto both = seedsFor(query("report", {"knownAliases", "actionHistory"}),
                         {entry("weekly", window("5")), entry("report", window("5", "Old")), entry("report", window("5"))},
                         window("5"));
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].source, "knownAliases");
    EXPECT_DOUBLE_EQ(both[0].confidence, 1.0);
    EXPECT_FALSE(both[0].observedAt);
    EXPECT_EQ(both[1].source, "actionHistory");
    EXPECT_EQ(both[1].windowTitle, "Old");

    // Only the groups asked for; alias targets never.
    ResolvedCandidate aliasTarget;
    aliasTarget.targetType = TargetType::alias;
    aliasTarget.name = "x";
    EXPECT_TRUE(seedsFor(query(" ", {"actionHistory"}, {"clipboard"}), {entry("x", window("1")), entry("x", aliasTarget)}).empty());
}

TEST(ContextHintSeeds, FileSeedsNeedAnAbsolutePlainPath) {
    auto file = [](std::optional<std::string> id, std::optional<std::string> path) {
        ResolvedCandidate c;
        c.targetType = TargetType::file;
        c.name = "notes.txt";
        c.fileId = std::move(id);
        c.filePath = std::move(path);
        return c;
    };
    const std::vector<ActionHistoryEntry> history = {
        entry("n", file("known", std::nullopt)),
        entry("n", file("gone", std::string("/home/o/plain.txt"))),
        entry("n", file(std::nullopt, std::string("relative/x.txt"))),
        entry("n", file(std::nullopt, std::string("/home/o/a\0b", 11))),
        entry("n", file(std::nullopt, "/" + std::string(4096, 'x'))),
    };
    std::vector<std::string> asked;
    auto seeds = Source::seeds(
        query(" "), {}, [&] { return history; },
        [&](const std::string& id) {
            asked.push_back(id);
            return id == "known" ? std::optional<std::filesystem::path>("/home/o/found.txt") : std::nullopt;
        });
    ASSERT_EQ(seeds.size(), 2u);
    EXPECT_EQ(seeds[0].url, std::filesystem::path("/home/o/found.txt"));
    EXPECT_EQ(seeds[1].url, std::filesystem::path("/home/o/plain.txt"));
    EXPECT_EQ(asked, (std::vector<std::string>{"known", "gone"}));
    // Without "files" no file is looked up.
    asked.clear();
    Source::seeds(query(" ", {"actionHistory"}, {"desktop"}), {}, [&] { return history; },
                  [&](const std::string& id) { asked.push_back(id); return std::optional<std::filesystem::path>(); });
    EXPECT_TRUE(asked.empty());
}

TEST(ContextHintValidate, MarksVanishedTargetsWithNeutralNames) {
    auto seed = [](std::string type) {
        files::NativeContextHintSeed s;
        s.key = type;
        s.targetType = std::move(type);
        return s;
    };
    auto win = seed("window");
    win.name = "Report";
    win.windowId = "5";
    win.windowTitle = "Report";
    win.appName = "Editor";
    win.bundleId = "org.example.Editor";
    auto retitled = win;
    retitled.key = "retitled";
    retitled.windowTitle = "Report (old)";
    auto app = seed("app");
    app.name = "Editor";
    auto appById = seed("app");
    appById.key = "byId";
    appById.name = "Editor";
    appById.bundleId = "org.example.Other";
    auto clip = [&](std::string id) {
        auto s = seed("clipboardItem");
        s.key = id;
        s.name = "old";
        s.clipboardItemId = id;
        return s;
    };
    auto file = seed("file");
    file.name = "kept";

    const std::vector<Source::App> apps = {{"Editor", "org.example.Editor", {{"5", "Report"}}},
                                           {"Viewer", std::nullopt, {}}};
    const std::vector<Source::Clipboard> clipboard = {
        {"long", std::string(40, 'x'), "text", false},
        {"lines", "first line\nsecond", "text", false},
        {"key", "note\n-----BEGIN OPENSSH PRIVATE KEY-----\nabc", "text", false},
        {"flagged", "my password is hunter2 ok", "text", false},
        {"marked", "plain", "text", true},
        {"image", std::nullopt, "image", false},
    };
    auto out = Source::validate({win, retitled, app, appById, clip("current"), clip("long"), clip("lines"), clip("key"),
                                 clip("flagged"), clip("marked"), clip("image"), clip("missing"), file},
                                apps, clipboard);
    ASSERT_EQ(out.size(), 13u);
    EXPECT_TRUE(out[0].available);
    EXPECT_EQ(out[0].name, "Report");
    EXPECT_EQ(out[1].name, "Saved window unavailable");
    EXPECT_EQ(out[1].unavailableReason, "STALE_WINDOW_REFERENCE");
    EXPECT_FALSE(out[1].windowId || out[1].bundleId || out[1].appName);
    EXPECT_EQ(out[1].windowTitle, "Report (old)");
    EXPECT_EQ(out[1].key, "retitled");
    EXPECT_EQ(out[2].bundleId, "org.example.Editor");  // matched by name
    EXPECT_EQ(out[3].unavailableReason, "SAVED_APP_UNAVAILABLE");  // a bundle id never matches by name
    EXPECT_FALSE(out[3].bundleId);
    EXPECT_EQ(out[4].name, "Saved clipboard unavailable");
    EXPECT_EQ(out[4].unavailableReason, "HISTORICAL_CLIPBOARD_IDENTITY_UNAVAILABLE");
    EXPECT_FALSE(out[4].clipboardItemId);
    EXPECT_EQ(out[5].name, std::string(30, 'x'));
    EXPECT_EQ(out[6].name, "first line second");
    for (int i : {7, 8, 9, 11}) EXPECT_EQ(out[i].name, "Saved clipboard unavailable") << i;
    EXPECT_EQ(out[10].name, "Clipboard item");
    EXPECT_EQ(out[12], file);
}

}  // namespace
}  // namespace vantorel::chat
