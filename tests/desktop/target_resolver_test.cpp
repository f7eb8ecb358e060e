// Target resolution on the in-memory desktop: the matching rule, each scope's weights and ids, the
// ordering, de-duplication and status, and stored targets whose windows are gone.
#include <gtest/gtest.h>

#include <fstream>

#include "core/json.h"
#include "core/log.h"
#include "desktop/alias_service.h"
#include "desktop/app_launcher_service.h"
#include "desktop/fake_desktop.h"
#include "desktop/recent_projects_service.h"
#include "desktop/target_resolver_service.h"
#include "desktop/target_sources.h"
#include "desktop/window_service.h"
#include "support/temp_home.h"

namespace vantorel::desktop {
namespace {

using protocol::ResolveIntent;
using protocol::ResolveScope;
using protocol::TargetType;

class ScriptedFiles final : public FileSearchSource {
public:
    explicit ScriptedFiles(core::Scheduler& scheduler) : scheduler_(scheduler) {}
    QCoro::Task<std::vector<FileSearchHit>> searchFilesLightweight(std::string query, int limit,
                                                                   double timeoutSeconds) override {
        asked.push_back(query + "|" + std::to_string(limit) + "|" + std::to_string(timeoutSeconds));
        co_await core::delay(scheduler_, answerAfter);
        // A copy: GCC 12 moves from a member named in co_return.
        std::vector<FileSearchHit> answer = hits;
        co_return answer;
    }
    std::string getOrRegisterFileId(const std::filesystem::path& url) override {
        auto [it, added] = ids.emplace(url.string(), "file-" + std::to_string(ids.size() + 1));
        return it->second;
    }
    std::vector<FileSearchHit> hits;
    std::chrono::milliseconds answerAfter{300};
    std::vector<std::string> asked;
    std::map<std::string, std::string> ids;

private:
    core::Scheduler& scheduler_;
};

class HeldClipboard final : public ClipboardSource {
public:
    std::optional<protocol::ClipboardSnapshot> getClipboard(bool includeText) override {
        EXPECT_TRUE(includeText);
        return snapshot;
    }
    std::optional<protocol::ClipboardSnapshot> snapshot;
};

class Resolver : public ::testing::Test {
protected:
    Resolver() { d.clock.setWall(1'780'000'000'000); }

    TargetResolverService resolver() {
        return TargetResolverService({d.clock, windows, apps, files, clipboard, projects, [this] { return history; },
                                      aliases});
    }
    protocol::ResolveResult resolve(const std::string& query, std::vector<ResolveScope> scopes,
                                    std::optional<ResolveIntent> intent = std::nullopt) {
        auto service = resolver();
        auto result = testing::runTask(d.scheduler, service.resolve(query, std::move(scopes), intent));
        EXPECT_TRUE(result.has_value());
        return result.value_or(protocol::ResolveResult{});
    }
    static protocol::ResolvedCandidate windowTarget(const std::string& id, const std::string& title,
                                                    const std::string& app) {
        protocol::ResolvedCandidate c;
        c.targetType = TargetType::window;
        c.name = title;
        c.confidence = 1.0;
        c.scope = ResolveScope::windows;
        c.suggestedAction = "focus";
        c.windowId = id;
        c.appName = app;
        c.windowTitle = title;
        return c;
    }

    testing::TempDir home;
    testing::FakeDesktop d;
    std::shared_ptr<WindowService> windows = std::make_shared<WindowService>(d.platform, d.clock, nullptr);
    std::shared_ptr<AppLauncherService> apps = std::make_shared<AppLauncherService>(
        d.platform, AppLauncherService::Settings{home.path() / "cache", home.path() / "system", {}});
    std::shared_ptr<ScriptedFiles> files = std::make_shared<ScriptedFiles>(d.scheduler);
    std::shared_ptr<HeldClipboard> clipboard = std::make_shared<HeldClipboard>();
    std::shared_ptr<RecentProjectsService> projects = std::make_shared<RecentProjectsService>(
        RecentProjectsService::Dependencies{home.path(), d.clock, {}, [] { return true; }});
    std::vector<protocol::ActionHistoryEntry> history;
    std::shared_ptr<AliasService> aliases = std::make_shared<AliasService>(d.scheduler, d.clock, home.path());
};

TEST(ScoreMatch, TheMatchingRuleTable) {
    struct Case {
        const char* query;
        const char* target;
        double score;
    };
    const std::vector<Case> cases = {
        {"safari", "Safari", 1.0},
        {"budget", "Budget 2024.xlsx", 0.85},                 // containment
        {"budget report", "Report - Budget Q3", 1.0},         // two whole words, capped
        {"budg rep", "report budget", 0.85},                  // two prefixes: 0.7 + 0.15
        {"spreadsheets", "spread", 0.5},                      // the query word begins with a target word
        {"the budget", "mybudget.xlsx", 0.75},                // stop word dropped, containment 0.6 + 0.15
        {"open the", "Opening Theatre", 0.85},                // only stop words: all of them count
        {"report", "quarterly summary", 0.0},
        {"", "anything", 0.0},
        // Canonically equivalent forms are equal: a composed query against a decomposed title.
        {"caf\u00e9", "CAFE\u0301 menu", 0.85},
        // A character with its accent is not the bare letter.
        {"e", "e\u0301", 0.0},
        // A decomposed Spanish stop word is still a stop word.
        {"mue\u0301strame presupuesto", "Presupuesto anual.xlsx", 1.0},
        {"muestrame presupuesto", "Presupuesto anual.xlsx", 1.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(TargetResolverService::scoreMatch(c.query, c.target), c.score, 1e-9) << c.query << " / " << c.target;
    EXPECT_EQ(TargetResolverService::stopWords().size(), 146u);
}

TEST_F(Resolver, ScopesAreSearchedOnceAndTheRunningTaskReportsAsWindows) {
    auto none = resolve("anything", {});
    EXPECT_EQ(none.status, "not_found");
    EXPECT_TRUE(none.candidates.empty());
    EXPECT_TRUE(none.scopesSearched.empty());

    EXPECT_EQ(resolve("x", {ResolveScope::openApps}).scopesSearched, std::vector<std::string>{"windows"});
    EXPECT_EQ(resolve("x", {ResolveScope::openApps, ResolveScope::windows, ResolveScope::windows}).scopesSearched,
              std::vector<std::string>{"windows"});
    // Collected as they finish: the file search waits, so it comes last whatever the order asked.
    const auto order = resolve("x", {ResolveScope::files, ResolveScope::clipboard, ResolveScope::knownAliases});
    EXPECT_EQ(order.scopesSearched, (std::vector<std::string>{"clipboard", "knownAliases", "files"}));
    EXPECT_EQ(files->asked, std::vector<std::string>{"x|5|1.000000"});
}

TEST_F(Resolver, ARunningAndInstalledApplicationIsOneCandidate) {
    d.entry("com.apple.Safari.desktop", "Safari", "Safari");
    d.window(10, 100, "Safari", "");
    const auto result = resolve("  Safari\n", {ResolveScope::openApps, ResolveScope::installedApps});
    ASSERT_EQ(result.candidates.size(), 1u);
    const auto& c = result.candidates[0];
    EXPECT_EQ(c.targetType, TargetType::app);
    EXPECT_EQ(c.scope, ResolveScope::openApps);
    EXPECT_DOUBLE_EQ(c.confidence, 1.0);
    EXPECT_EQ(c.bundleId, "com.apple.Safari.desktop");
    EXPECT_EQ(c.suggestedAction, "focus");
    EXPECT_EQ(result.status, "resolved");
    EXPECT_EQ(result.scopesSearched, (std::vector<std::string>{"windows", "installedApps"}));

    // Installed only: 0.9, always "launch".
    const auto installed = resolve("safari", {ResolveScope::installedApps}, ResolveIntent::screenshot);
    ASSERT_EQ(installed.candidates.size(), 1u);
    EXPECT_DOUBLE_EQ(installed.candidates[0].confidence, 0.9);
    EXPECT_EQ(installed.candidates[0].suggestedAction, "launch");
    EXPECT_EQ(installed.candidates[0].appName, "Safari");
}

TEST_F(Resolver, AStrongApplicationBringsItsTitledWindowsAlong) {
    d.entry("org.example.Mail.desktop", "Mail", "Mail");
    d.window(10, 100, "Mail", "Inbox");
    d.window(11, 100, "Mail", "Drafts");
    d.window(12, 100, "Mail", "Sent");
    d.entry("org.example.Notes.desktop", "Notes", "Notes");
    d.window(20, 200, "Notes", "Shopping");

    auto mail = resolve("mail", {ResolveScope::openApps}, ResolveIntent::inspect);
    ASSERT_EQ(mail.candidates.size(), 4u);
    EXPECT_EQ(mail.candidates[0].targetType, TargetType::app);
    EXPECT_EQ(mail.candidates[0].suggestedAction, "inspect");
    for (std::size_t i = 1; i < 4; ++i) {
        const auto& w = mail.candidates[i];
        EXPECT_EQ(w.targetType, TargetType::window);
        EXPECT_DOUBLE_EQ(w.confidence, 0.95);
        EXPECT_EQ(w.scope, ResolveScope::openApps);
        EXPECT_EQ(w.suggestedAction, "focus");
        EXPECT_EQ(w.appName, "Mail");
        EXPECT_EQ(w.bundleId, "org.example.Mail.desktop");
        EXPECT_EQ(w.windowTitle, w.name);
    }
    // In the inventory's order, the top of the stack first.
    EXPECT_EQ(mail.candidates[1].windowId, "12");
    EXPECT_EQ(mail.candidates[3].windowId, "10");
    // One titled window only: no expansion.
    const auto notes = resolve("notes", {ResolveScope::openApps});
    ASSERT_EQ(notes.candidates.size(), 1u);

    // Found by the expansion and by the window scope: listed once, with the higher confidence.
    const auto inbox = resolve("mail", {ResolveScope::openApps, ResolveScope::windows});
    ASSERT_EQ(inbox.candidates.size(), 4u);
    // "Inbox" is not matched by "mail" as a title; make one title that is.
    d.windows.find(10)->title = "Inbox - Mail";
    const auto both = resolve("mail", {ResolveScope::openApps, ResolveScope::windows}, ResolveIntent::focus);
    std::size_t seen10 = 0;
    for (const auto& c : both.candidates)
        if (c.windowId == "10") {
            ++seen10;
            EXPECT_EQ(c.scope, ResolveScope::windows);
            EXPECT_DOUBLE_EQ(c.confidence, 1.0);
        }
    EXPECT_EQ(seen10, 1u);
    // The window first: equal confidence, and windows come before applications.
    EXPECT_EQ(both.candidates[0].windowId, "10");
}

TEST_F(Resolver, StatusFromTheTopTwoConfidences) {
    struct Case {
        std::vector<double> scores;
        const char* status;
    };
    for (const auto& c : std::vector<Case>{{{0.75, 0.7}, "ambiguous"},
                                           {{0.85, 0.8}, "resolved"},
                                           {{0.75, 0.6}, "resolved"},
                                           {{0.3}, "resolved"}}) {
        files->hits.clear();
        for (std::size_t i = 0; i < c.scores.size(); ++i)
            files->hits.push_back({home.path() / ("f" + std::to_string(i) + ".txt"), c.scores[i]});
        const auto result = resolve("f", {ResolveScope::files});
        ASSERT_EQ(result.candidates.size(), c.scores.size());
        EXPECT_EQ(result.status, c.status) << c.scores[0];
    }
}

TEST_F(Resolver, FilesCarryTheirIdAndShortPath) {
    files->hits = {{home.path() / "Documents" / "plan.pdf", 0.5}, {"/plan-at-root.pdf", 0.9}};
    const auto open = resolve("plan", {ResolveScope::files}, ResolveIntent::open);
    ASSERT_EQ(open.candidates.size(), 2u);
    EXPECT_EQ(open.candidates[0].name, "plan-at-root.pdf");
    EXPECT_DOUBLE_EQ(open.candidates[0].confidence, 1.0) << "0.9 × 1.3, capped";
    EXPECT_EQ(open.candidates[0].filePath, "plan-at-root.pdf");
    EXPECT_EQ(open.candidates[1].name, "plan.pdf");
    EXPECT_EQ(open.candidates[1].filePath, "Documents/plan.pdf");
    EXPECT_DOUBLE_EQ(open.candidates[1].confidence, 0.65);
    EXPECT_EQ(open.candidates[1].fileId, files->ids.at((home.path() / "Documents" / "plan.pdf").string()));
    EXPECT_EQ(open.candidates[1].suggestedAction, "open");
    const auto focus = resolve("plan", {ResolveScope::files}, ResolveIntent::focus);
    ASSERT_EQ(focus.candidates.size(), 2u);
    EXPECT_DOUBLE_EQ(focus.candidates[1].confidence, 0.4);
}

TEST_F(Resolver, ClipboardTextUnlessFlaggedSensitive) {
    protocol::ClipboardSnapshot snapshot;
    snapshot.contentType = "text";
    snapshot.text = "quarterly budget notes " + std::string(77, 'x');
    ASSERT_EQ(snapshot.text->size(), 100u);
    clipboard->snapshot = snapshot;
    const auto result = resolve("budget", {ResolveScope::clipboard});
    ASSERT_EQ(result.candidates.size(), 1u);
    const auto& c = result.candidates[0];
    EXPECT_EQ(c.name, snapshot.text->substr(0, 30));
    EXPECT_EQ(c.clipboardItemId, "current");
    EXPECT_EQ(c.suggestedAction, "restore");
    EXPECT_EQ(c.targetType, TargetType::clipboardItem);
    EXPECT_NEAR(c.confidence, 0.85 * 0.7, 1e-9);
    EXPECT_EQ(resolve("budget", {ResolveScope::clipboard}, ResolveIntent::open).candidates.at(0).suggestedAction,
              "open");
    // Only the preview: it is scored instead.
    clipboard->snapshot->text.reset();
    clipboard->snapshot->textPreview = "budget preview";
    EXPECT_EQ(resolve("budget", {ResolveScope::clipboard}).candidates.size(), 1u);

    // Flagged by the sensitive-content detector: never a candidate.
    clipboard->snapshot->text = "password: hunter2hunter2";
    clipboard->snapshot->textPreview.reset();
    clipboard->snapshot->isSensitive = true;
    const auto hidden = resolve("hunter2", {ResolveScope::clipboard});
    EXPECT_TRUE(hidden.candidates.empty());
    EXPECT_EQ(hidden.scopesSearched, std::vector<std::string>{"clipboard"});
}

TEST_F(Resolver, RecentProjectsAreOpenedByFileId) {
    testing::writeText(home.path() / "Developer" / "api" / ".git" / "HEAD", "ref: refs/heads/main\n");
    const auto result = resolve("api", {ResolveScope::recentProjects}, ResolveIntent::focus);
    ASSERT_EQ(result.candidates.size(), 1u);
    const auto& c = result.candidates[0];
    EXPECT_EQ(c.targetType, TargetType::project);
    EXPECT_EQ(c.name, "api");
    EXPECT_NEAR(c.confidence, 1.1 * 0.8, 1e-9);
    EXPECT_EQ(c.filePath, (home.path() / "Developer" / "api").string());
    EXPECT_EQ(c.fileId, "file-1");
    EXPECT_EQ(c.suggestedAction, "open");
}

TEST_F(Resolver, AHistoryEntryFollowsItsWindowByTitleOrIsLeftOut) {
    d.entry("org.example.Editor.desktop", "Editor", "Editor");
    d.window(30, 300, "Editor", "notes.txt");
    history.push_back({"notes", windowTarget("10", "notes.txt", "Editor"), {true, "focus"}, 1});
    history.push_back({"notes", windowTarget("11", "gone.txt", "Editor"), {true, "focus"}, 0});
    auto noApp = windowTarget("12", "notes.txt", "Editor");
    noApp.appName.reset();
    history.push_back({"notes", noApp, {true, "focus"}, 0});
    const auto result = resolve("notes", {ResolveScope::actionHistory});
    ASSERT_EQ(result.candidates.size(), 1u) << "a window gone without a match, or without its application, is left out";
    const auto& c = result.candidates[0];
    EXPECT_EQ(c.windowId, "30") << "closed and reopened with the same title: the new window";
    EXPECT_EQ(c.scope, ResolveScope::actionHistory);
    EXPECT_DOUBLE_EQ(c.confidence, 0.85);
    EXPECT_EQ(c.suggestedAction, "focus");
    EXPECT_EQ(c.name, "notes.txt");
}

TEST_F(Resolver, ALearnedWindowWhoseWindowIsGoneIsMatchedAgainOrForgotten) {
    d.entry("org.example.Mail.desktop", "Mail", "Mail");
    d.window(10, 100, "Mail", "Inbox");
    aliases->addAlias("inbox", windowTarget("10", "Inbox", "Mail"));
    d.scheduler.runPending();
    ASSERT_TRUE(aliases->peekAlias("inbox"));

    auto live = resolve("inbox", {ResolveScope::knownAliases});
    ASSERT_EQ(live.candidates.size(), 1u);
    EXPECT_EQ(live.candidates[0].windowId, "10");
    EXPECT_EQ(live.candidates[0].scope, ResolveScope::knownAliases);

    // The window replaced by another of the same title in the same application.
    d.windows.remove(10);
    d.window(20, 100, "Mail", "Inbox");
    auto replaced = resolve("inbox", {ResolveScope::knownAliases});
    ASSERT_EQ(replaced.candidates.size(), 1u);
    EXPECT_EQ(replaced.candidates[0].windowId, "20");
    EXPECT_DOUBLE_EQ(replaced.candidates[0].confidence, 1.0);

    // No such window at all: not offered, and gone from the file, so it can be learned again.
    d.windows.remove(20);
    core::LogCapture logs;
    const auto gone = resolve("inbox", {ResolveScope::knownAliases});
    EXPECT_TRUE(gone.candidates.empty());
    EXPECT_FALSE(aliases->peekAlias("inbox"));
    EXPECT_EQ(testing::readText(aliases->aliasesFileURL()).find("inbox"), std::string::npos);
    std::vector<protocol::ActionHistoryEntry> three(3, {"inbox", windowTarget("30", "Inbox", "Mail"), {true, "focus"}, 0});
    aliases->evaluateForAutoLearning("inbox", windowTarget("30", "Inbox", "Mail"), three);
    d.scheduler.runPending();
    EXPECT_EQ(aliases->peekAlias("inbox").value_or(protocol::ResolvedCandidate{}).windowId, "30");
}

TEST_F(Resolver, TheListIsCutAtEightAfterDuplicatesAreDropped) {
    d.entry("org.example.Term.desktop", "Term", "Term");
    for (std::uint32_t i = 0; i < 12; ++i) d.window(40 + i, 400, "Term", "term " + std::to_string(i));
    const auto result = resolve("term", {ResolveScope::windows, ResolveScope::openApps});
    EXPECT_EQ(result.candidates.size(), 8u);
    std::set<std::string> ids;
    for (const auto& c : result.candidates) {
        if (c.windowId) {
            EXPECT_TRUE(ids.insert(*c.windowId).second);
        }
    }
}

}  // namespace
}  // namespace vantorel::desktop
