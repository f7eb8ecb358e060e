// Preparation and delivery of context hints over real granted folders in a temporary tree, with a
// ticket registry.

#include <gtest/gtest.h>

#include "../files/grants_fixture.h"
#include "chat/native_context_hints.h"
#include "core/scheduler.h"

namespace vantorel::chat {
namespace {

namespace fs = std::filesystem;
using files::NativeContextHint;
using files::NativeContextHintSeed;

class ContextHints : public testing::GrantedFolders {
protected:
    void SetUp() override {
        manager->saveBookmark(root);
        selection = scopeOf({selectionOf(root)});
        scope = files::NativeFolderScope::make(context(), selection).value();
    }

    NativeContextHintSeed seed(std::string type, std::string key, std::optional<std::filesystem::path> url = {}) {
        NativeContextHintSeed s;
        s.key = std::move(key);
        s.source = "actionHistory";
        s.targetType = std::move(type);
        s.name = "seed " + s.key;
        s.confidence = 0.5;
        s.url = std::move(url);
        return s;
    }
    auto prepare(std::vector<NativeContextHintSeed> seeds, std::shared_ptr<files::NativeFolderScope> with) {
        return NativeContextHints::prepareNow(std::move(with), std::move(seeds), [this] { return clock.uptimeMillis(); });
    }
    core::Expected<std::vector<NativeContextHint>, NativeContextHintsError> deliver(
        NativeContextHints& hints, std::vector<NativeContextHintSeed> validated, std::int64_t limit,
        std::optional<files::NativeFileScope> with) {
        std::map<std::string, NativeContextHintSeed> keyed;
        for (auto& seed : validated) keyed.emplace(seed.key, std::move(seed));
        std::vector<NativeContextHint> got;
        auto done = hints.withCurrentHints(keyed, limit, registry, client, with,
                                           [&](const std::vector<NativeContextHint>& rows) { got = rows; });
        if (!done) return core::unexpected(NativeContextHintsError{done.error()});
        return got;
    }

    fs::path root = tree.folder("Work");
    fs::path report = tree.file("Work/report.txt", "numbers");
    fs::path project = tree.folder("Work/app");
    files::NativeFileScope selection;
    std::shared_ptr<files::NativeFolderScope> scope;
    core::ManualClock clock;
    files::NativeScopedFileRegistry registry{clock};
    files::NativeScopedFileClientContext client{{"attempt", "owner", "session"}, "conn"};
};

TEST_F(ContextHints, FiltersSeedsAndTypesFileRows) {
    auto badConfidence = seed("window", "nan");
    badConfidence.confidence = std::nan("");
    auto high = seed("window", "high");
    high.confidence = 1.5;
    auto edge = seed("window", "edge");
    edge.confidence = 1.0;
    auto stranger = seed("app", "stranger");
    stranger.source = "elsewhere";
    auto longName = seed("app", "long");
    longName.name = std::string(4097, 'n');
    auto prepared = prepare({seed("file", "dir", project), seed("project", "plain", report), seed("file", "file", report),
                             seed("project", "proj", project), seed("file", "outside", "/etc/hostname"),
                             seed("file", "nourl"), badConfidence, high, edge, stranger, longName},
                            scope);
    ASSERT_TRUE(prepared) << prepared.error().code;
    std::vector<std::string> keys;
    for (const auto& s : (*prepared)->seeds()) keys.push_back(s.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"dir", "file", "proj", "edge"}));

    auto rows = deliver(**prepared, (*prepared)->seeds(), 25, selection);
    ASSERT_TRUE(rows) << rows.error().code;
    ASSERT_EQ(rows->size(), 4u);
    EXPECT_EQ((*rows)[0].targetType, "folder");
    EXPECT_EQ((*rows)[0].file->kind, "folder");
    EXPECT_EQ((*rows)[0].name, "app");
    EXPECT_EQ((*rows)[1].targetType, "file");
    EXPECT_EQ((*rows)[1].name, "report.txt");
    EXPECT_EQ((*rows)[2].targetType, "project");
    EXPECT_FALSE((*rows)[3].file);
    // Tickets are issued with the folder hint redacted to the item's own name.
    EXPECT_EQ((*rows)[1].file->folderHint, "report.txt");
    EXPECT_EQ(registry.size(), 3u);
}

TEST_F(ContextHints, LimitsPairingAndRefusals) {
    std::vector<NativeContextHintSeed> seeds;
    for (int i = 0; i < 10; ++i) seeds.push_back(seed("file", "f" + std::to_string(i), report));
    auto prepared = prepare(seeds, scope);
    ASSERT_TRUE(prepared);
    auto one = deliver(**prepared, (*prepared)->seeds(), 1, selection);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 1u);
    EXPECT_EQ(registry.size(), 1u);

    // Rows without a validated seed are dropped; an empty validation gives an empty list.
    auto validated = (*prepared)->seeds();
    validated.erase(validated.begin());
    auto paired = deliver(**prepared, validated, 2, selection);
    ASSERT_TRUE(paired && paired->size() == 2u);
    EXPECT_EQ(paired->at(0).file->fileId, registry.order().at(1));  // f1, issued after f0
    EXPECT_EQ(paired->at(0).file->name, "report.txt");
    EXPECT_TRUE(deliver(**prepared, {}, 5, selection)->empty());
    // File rows without a selection are refused; nothing is consumed.
    EXPECT_EQ(deliver(**prepared, (*prepared)->seeds(), 5, std::nullopt).error().code, "INVALID_SCOPED_FILE_REQUEST");

    // 52 seeds are refused before any file is touched.
    std::vector<NativeContextHintSeed> many(52, seed("file", "x", "/nonexistent"));
    EXPECT_EQ(prepare(many, scope).error().code, "INVALID_SCOPED_FILE_REQUEST");

    // Without a scope, desktop rows pass and file seeds are dropped.
    auto noScope = prepare({seed("window", "w"), seed("file", "f", report)}, nullptr);
    ASSERT_TRUE(noScope);
    EXPECT_EQ((*noScope)->rows().size(), 1u);
}

TEST_F(ContextHints, BudgetAndChangesBetweenPreparationAndDelivery) {
    int reads = 0;
    auto spent = NativeContextHints::prepareNow(scope, {seed("window", "a"), seed("window", "b")}, [&] {
        return std::int64_t(reads++ == 0 ? 0 : 3'000);
    });
    EXPECT_EQ(spent.error().code, "FILE_SEARCH_LIMIT");

    auto prepared = prepare({seed("file", "f", report)}, scope);
    ASSERT_TRUE(prepared);
    fs::remove(report);
    tree.file("Work/report.txt", "other numbers");
    EXPECT_EQ(deliver(**prepared, (*prepared)->seeds(), 5, selection).error().code, "FILE_CHANGED");

    auto again = prepare({seed("window", "w")}, scope);
    manager->removeBookmark(root);
    EXPECT_FALSE(deliver(**again, (*again)->seeds(), 5, selection));
}

TEST_F(ContextHints, PreparesOffTheMainThreadOnTheScheduler) {
    core::ManualScheduler scheduler(clock);
    std::optional<core::Expected<std::shared_ptr<NativeContextHints>, NativeContextHintsError>> result;
    auto task = NativeContextHints::prepare(scheduler, scope, {seed("file", "f", report)});
    auto done = task.then([&](auto value) { result = std::move(value); });
    EXPECT_FALSE(result);
    scheduler.runPending();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((**result)->rows().size(), 1u);
}

}  // namespace
}  // namespace vantorel::chat
