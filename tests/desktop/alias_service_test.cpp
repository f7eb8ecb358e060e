// Learned aliases in a temporary home: learning at the third matching resolution, counting uses in
// the file, the file's form and modes, and a file that is not an object of entries.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/scheduler.h"
#include "desktop/alias_service.h"
#include "support/fifo_guard.h"
#include "support/temp_home.h"

namespace vantorel::desktop {
namespace {

using protocol::ResolveScope;
using protocol::TargetType;

protocol::ResolvedCandidate named(const std::string& name, TargetType type = TargetType::app) {
    protocol::ResolvedCandidate c;
    c.targetType = type;
    c.name = name;
    c.confidence = 0.9;
    c.scope = ResolveScope::installedApps;
    c.suggestedAction = "launch";
    c.bundleId = "org.example." + name;
    return c;
}

class Aliases : public ::testing::Test {
protected:
    Aliases() { clock.setWall(1'780'000'000'000); }
    // The coordinator's order: the entry goes into the history first, then learning reads it.
    void resolved(AliasService& service, const std::string& query, const protocol::ResolvedCandidate& target) {
        history.insert(history.begin(), {query, target, {true, target.suggestedAction}, clock.wallMillis()});
        service.evaluateForAutoLearning(query, target, history);
        scheduler.runPending();
    }
    nlohmann::json file(const AliasService& service) { return nlohmann::json::parse(testing::readText(service.aliasesFileURL())); }

    testing::TempDir home;
    core::ManualClock clock;
    core::ManualScheduler scheduler{clock};
    std::vector<protocol::ActionHistoryEntry> history;
};

TEST_F(Aliases, TheThirdMatchingResolutionLearnsTheAlias) {
    AliasService service(scheduler, clock, home.path());
    core::LogCapture logs;
    resolved(service, "Mail", named("Mail"));
    // The same name as another type does not count.
    resolved(service, "mail", named("Mail", TargetType::window));
    resolved(service, " mail\n", named("Mail"));
    EXPECT_FALSE(service.peekAlias("mail"));
    resolved(service, "MAIL", named("Mail"));
    EXPECT_TRUE(logs.contains("[AliasService] Learned new alias: 'mail' -> Mail"));
    const auto learned = service.peekAlias("mail");
    ASSERT_TRUE(learned);
    EXPECT_DOUBLE_EQ(learned->confidence, 1.0);
    EXPECT_EQ(learned->scope, ResolveScope::knownAliases);
    EXPECT_EQ(learned->bundleId, "org.example.Mail");
    EXPECT_EQ(learned->suggestedAction, "launch");
    // A fourth resolution, even to another target, changes nothing.
    resolved(service, "mail", named("Thunderbird"));
    resolved(service, "mail", named("Thunderbird"));
    resolved(service, "mail", named("Thunderbird"));
    EXPECT_EQ(logs.count("Learned new alias"), 1u);
    EXPECT_EQ(service.peekAlias("mail")->name, "Mail");
    // Learning is queued, never run inline.
    service.addAlias("later", named("Later"));
    EXPECT_FALSE(service.peekAlias("later"));
    scheduler.runPending();
    EXPECT_TRUE(service.peekAlias("later"));
}

TEST_F(Aliases, UsesAreCountedInTheFilePeeksAreNot) {
    AliasService service(scheduler, clock, home.path());
    service.addAlias("Mail", named("Mail"));
    service.addAlias("notes", named("Notes"));
    scheduler.runPending();
    auto saved = file(service);
    ASSERT_EQ(saved.size(), 2u);
    for (const auto& [key, entry] : saved.items()) {
        EXPECT_EQ(entry.size(), 4u);
        EXPECT_EQ(entry["query"], key);
        for (const char* k : {"query", "target", "createdAt", "useCount"}) EXPECT_TRUE(entry.contains(k)) << k;
    }
    EXPECT_EQ(saved["mail"]["useCount"], 1);
    EXPECT_DOUBLE_EQ(saved["mail"]["createdAt"].get<double>(), 1'780'000'000.0 - 978'307'200.0);
    EXPECT_EQ(saved["mail"]["target"]["scope"], "knownAliases");

    const auto got = service.getAlias("MAIL");
    ASSERT_TRUE(got);
    EXPECT_DOUBLE_EQ(got->confidence, 1.0);
    EXPECT_EQ(got->scope, ResolveScope::knownAliases);
    EXPECT_EQ(file(service)["mail"]["useCount"], 2);
    EXPECT_EQ(service.peekAlias("mail")->name, "Mail");
    EXPECT_EQ(file(service)["mail"]["useCount"], 2);
    EXPECT_FALSE(service.getAlias("unknown"));

    // Private folder and file.
    EXPECT_EQ(testing::modeOf(home.path() / ".vantorel"), 0700u);
    EXPECT_EQ(testing::modeOf(home.path() / ".vantorel" / "aliases.json"), 0600u);

    // A later run reads what was learned.
    AliasService again(scheduler, clock, home.path());
    EXPECT_EQ(again.peekAlias("notes")->name, "Notes");
    EXPECT_EQ(again.aliases().at("mail").useCount, 2);
}

TEST_F(Aliases, AFileThatIsNotAnObjectOfEntriesLoadsNothingAndIsReplaced) {
    const auto folder = home.path() / ".vantorel";
    for (const std::string& bad :
         {std::string(R"([{"query":"mail"}])"), std::string("{not json"),
          std::string(R"({"mail":{"query":"mail","target":{"name":"Mail"},"createdAt":1,"useCount":1}})")}) {
        std::filesystem::remove_all(folder);
        testing::writeText(folder / "aliases.json", bad);
        core::LogCapture logs;
        AliasService service(scheduler, clock, home.path());
        EXPECT_TRUE(service.aliases().empty()) << bad;
        EXPECT_TRUE(logs.contains("[AliasService] Could not load aliases: ")) << bad;
        service.addAlias("notes", named("Notes"));
        scheduler.runPending();
        const auto saved = file(service);
        EXPECT_TRUE(saved.is_object());
        EXPECT_EQ(saved.size(), 1u);
        EXPECT_EQ(testing::modeOf(folder / "aliases.json"), 0600u);
    }
}

TEST_F(Aliases, AFifoInPlaceOfTheFileLoadsNothingWithoutWaitingForAWriter) {
    const auto folder = home.path() / ".vantorel";
    std::filesystem::create_directories(folder);
    core::LogCapture logs;
    std::optional<AliasService> service;
    EXPECT_TRUE(testing::returnsBesideFifo(folder / "aliases.json", [&] { service.emplace(scheduler, clock, home.path()); }));
    EXPECT_TRUE(service->aliases().empty());
    EXPECT_TRUE(logs.contains("[AliasService] Could not load aliases: "));
}

TEST_F(Aliases, AFailedSaveKeepsTheAliasInMemory) {
    // The folder's place is taken by a file: nothing can be saved.
    testing::writeText(home.path() / ".vantorel", "not a folder");
    core::LogCapture logs;
    AliasService service(scheduler, clock, home.path());
    service.addAlias("mail", named("Mail"));
    scheduler.runPending();
    EXPECT_TRUE(logs.contains("[AliasService] Failed to save aliases: "));
    EXPECT_TRUE(service.peekAlias("mail"));
}

}  // namespace
}  // namespace vantorel::desktop
