// Where candidates come from: the passes over the index on virtual time, and the folder walks.
#include <gmock/gmock.h>

#include "core/log.h"
#include "search_fixture.h"

namespace vantorel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Match = platform::FileIndexQuery::Match;
using namespace std::chrono_literals;

class SearchPasses : public SearchFixture {
protected:
    std::vector<FileLauncherService::Candidate> multiPass(FileLauncherService& service, const std::string& query,
                                                          FileLauncherService::KindFilter kinds = std::nullopt) {
        return run(service.runSpotlightMultiPass(query, kinds, std::nullopt, {})).value();
    }
    fs::path docs = grant("Docs");
};

TEST_F(SearchPasses, OneTokenRunsTheExactPassThenTheOrPassNeverTheAndPass) {
    core::LogCapture logs;
    auto service = unscoped();
    EXPECT_THAT(multiPass(*service, "invoice"), IsEmpty());
    ASSERT_EQ(index->queries.size(), 2u);
    EXPECT_EQ(index->queries[0].terms, (std::vector<std::string>{"invoice"}));
    EXPECT_EQ(index->queries[0].cap, 100u);
    EXPECT_EQ(index->queries[0].timeout, 2000ms);
    EXPECT_EQ(index->queries[1].match, Match::any);
    EXPECT_EQ(index->queries[1].cap, 500u);
    EXPECT_EQ(index->queries[1].timeout, 3000ms);
    EXPECT_TRUE(logs.contains("[FileLauncher] Pass 3 (OR) → 0 candidates"));
    EXPECT_FALSE(logs.contains("Pass 2"));

    // Two tokens: the AND pass comes between.
    index->queries.clear();
    multiPass(*service, "red car");
    ASSERT_EQ(index->queries.size(), 3u);
    EXPECT_EQ(index->queries[1].match, Match::all);
    EXPECT_EQ(index->queries[1].terms, (std::vector<std::string>{"red", "car"}));
    EXPECT_EQ(index->queries[1].cap, 200u);
}

TEST_F(SearchPasses, TheFirstPassWithResultsEndsTheSearch) {
    indexed("Docs/q3 report.pdf");
    indexed("Docs/Q3_Report final.docx");
    indexed("Docs/q3 numbers.xlsx");  // only the broader passes would find it
    core::LogCapture logs;
    auto service = unscoped();
    EXPECT_THAT(names(multiPass(*service, "Q3 Report.PDF")), UnorderedElementsAre("q3 report.pdf", "Q3_Report final.docx"));
    EXPECT_EQ(index->queries.size(), 1u);
    EXPECT_THAT(index->queries[0].terms, UnorderedElementsAre("q3 report", "q3_report", "q3-report"));
    EXPECT_TRUE(logs.contains("[FileLauncher] Pass 1 (EXACT) → 2 candidates"));
}

TEST_F(SearchPasses, WithoutRootsNoQueryStarts) {
    manager->removeBookmark(docs);
    indexed("Docs/report.pdf");
    EXPECT_THAT(multiPass(*unscoped(), "report"), IsEmpty());
    EXPECT_THAT(index->queries, IsEmpty());
    // A query of stop words runs nothing at all.
    grant("Docs");
    EXPECT_THAT(multiPass(*unscoped(), "the of a"), IsEmpty());
    EXPECT_THAT(index->queries, IsEmpty());
}

TEST_F(SearchPasses, AtTheTimeOutThePassKeepsWhatArrivedUpToItsCap) {
    index->finishesAfter.reset();  // gathering never finishes
    indexed("Docs/budget early.txt");
    index->files.back().arrivesAfter = 500ms;
    indexed("Docs/budget late.txt");
    index->files.back().arrivesAfter = 2500ms;
    auto service = unscoped();
    const auto started = clock.uptimeMillis();
    auto first = run(service->runSpotlightPass({{"budget"}, Match::any, false}, std::nullopt, {}, 100, 2000ms));
    ASSERT_TRUE(first);
    EXPECT_THAT(names(*first), ElementsAre("budget early.txt"));
    EXPECT_EQ(clock.uptimeMillis() - started, 2000);
    EXPECT_EQ(index->stops, 1);

    // More hits than the cap: the most recently used ones stay, in that order.
    index->files.clear();
    for (int i = 0; i < 150; ++i) indexed("Docs/many/budget " + std::to_string(i) + ".txt", std::chrono::hours(i + 1));
    auto capped = run(service->runSpotlightPass({{"budget"}, Match::any, false}, std::nullopt, {}, 100, 2000ms));
    ASSERT_EQ(capped->size(), 100u);
    EXPECT_EQ((*capped)[0].url.filename(), "budget 0.txt");
    EXPECT_EQ((*capped)[99].url.filename(), "budget 99.txt");
}

TEST_F(SearchPasses, EveryHitPassesTheNameTestTheExclusionsAndTheKindFilter) {
    indexed("Docs/Résumé 2024.pdf");
    indexed("Docs/node_modules/resume.js");
    indexed("Docs/.ssh/resume_key");
    indexed("Docs/resume.txt");
    indexed("Other/resume.pdf");  // not granted
    index->add((docs / "resumes").string(), 1).entry.regular = false;  // a folder
    auto service = unscoped();
    EXPECT_THAT(names(multiPass(*service, "resume")), UnorderedElementsAre("Résumé 2024.pdf", "resume.txt"));
    EXPECT_THAT(names(multiPass(*service, "resume", std::set<FileKind>{FileKind::pdf})), ElementsAre("Résumé 2024.pdf"));
}

TEST_F(SearchPasses, ScopedPassesConfirmEachHitAndStopAtAChangedGrant) {
    const auto other = grant("Other");
    indexed("Docs/plan a.txt");
    indexed("Other/plan b.txt");
    auto service = scoped({docs});
    const auto found = multiPass(*service, "plan");
    ASSERT_THAT(names(found), ElementsAre("plan a.txt"));
    ASSERT_TRUE(found[0].snapshot);
    EXPECT_FALSE(found[0].snapshot->version.empty());
    EXPECT_FALSE(service->scopedSearchError());

    // The granted folder replaced: the pass answers nothing and records the grant's failure.
    fs::rename(docs, tree.path() / "Docs.old");
    fs::create_directory(docs);
    EXPECT_THAT(multiPass(*service, "plan"), IsEmpty());
    ASSERT_TRUE(service->scopedSearchError());
    EXPECT_EQ(toString(*service->scopedSearchError()), "FOLDER_GRANT_EXPIRED");
    (void)other;
}

class SearchScan : public SearchFixture {
protected:
    std::vector<std::string> scan(FileLauncherService& service, const std::string& query,
                                  std::optional<std::string> hint = std::nullopt) {
        auto found = service.scanCommonDirectories(query, std::nullopt, hint, {});
        EXPECT_TRUE(found);
        return found ? names(*found) : std::vector<std::string>{};
    }
    fs::path docs = grant("Docs");
};

TEST_F(SearchScan, MatchesWholeTokensSkipsHiddenPackagesLinksAndExcludedFolders) {
    made("Docs/Invoice-2024.pdf");
    made("Docs/invoices.pdf");
    made("Docs/.hidden/invoice.txt");
    made("Docs/Deck.key/invoice.txt");  // a package folder
    made("Docs/build/invoice.txt");
    made("Docs/sub/deeper/invoice final.txt");
    fs::create_directory_symlink(tree.folder("Outside"), docs / "link");
    made("Outside/invoice.txt");
    EXPECT_THAT(scan(*unscoped(), "invoice"), UnorderedElementsAre("Invoice-2024.pdf", "invoice final.txt"));
}

TEST_F(SearchScan, TheHintOnlyReordersAndNeverBecomesAPath) {
    const auto reports = grant("Reports");
    made("Docs/report a.txt");
    made("Reports/report b.txt");
    tree.folder("home/.aws");
    made("home/.aws/credentials");
    made("home/Downloads/report c.txt");
    auto service = unscoped();
    EXPECT_THAT(scan(*service, "report", "reports"), ElementsAre("report b.txt", "report a.txt"));
    EXPECT_THAT(scan(*service, "report", "Downloads"), ElementsAre("report a.txt", "report b.txt"));
    EXPECT_THAT(scan(*service, "credentials", ".aws"), IsEmpty());
    EXPECT_THAT(scan(*service, "report", "../x"), ElementsAre("report a.txt", "report b.txt"));
    (void)reports;
}

TEST_F(SearchScan, TheCodingAgentFolderOnlyWithFullDiskAccess) {
    made("home/.gemini/antigravity/brain/.notes/task plan.md");
    made("home/.gemini/antigravity/node_modules/task.md");
    auto service = unscoped();
    EXPECT_THAT(scan(*service, "task"), IsEmpty());
    fullDiskAccess->granted = true;
    EXPECT_THAT(scan(*service, "task"), ElementsAre("task plan.md"));
}

TEST_F(SearchScan, NestedRootsAreWalkedOnceAndUnderTheirOwnRules) {
    const auto user = grant("u");
    const auto notes = grant("u/Library/Notes");
    made("u/Library/Notes/groceries list.txt");
    made("u/Library/Other/groceries.txt");
    EXPECT_THAT(scan(*unscoped(), "groceries"), ElementsAre("groceries list.txt"));
    (void)user;
    (void)notes;
}

TEST_F(SearchScan, ScopedScanWalksTheScopeWithItsBoundsAndPassesOnLimits) {
    const auto other = grant("Other");
    made("Docs/invoice.pdf");
    made("Docs/node_modules/invoice.js");
    made("Other/invoice.txt");
    auto service = scoped({docs});
    auto found = service->scanCommonDirectories("invoice", std::nullopt, std::nullopt, {});
    ASSERT_TRUE(found);
    ASSERT_THAT(names(*found), ElementsAre("invoice.pdf"));
    EXPECT_TRUE((*found)[0].snapshot);
    ASSERT_EQ(plainWalk.calls.size(), 1u);
    EXPECT_EQ(plainWalk.calls[0].roots, (std::vector<fs::path>{docs}));
    EXPECT_EQ(plainWalk.calls[0].limits.entries, 100'000);
    EXPECT_EQ(plainWalk.calls[0].limits.depth, 128);
    EXPECT_EQ(plainWalk.calls[0].limits.seconds, 3.0);

    plainWalk.failure = files::NativeFileSearchError::limit;
    auto limited = service->scanCommonDirectories("invoice", std::nullopt, std::nullopt, {});
    ASSERT_FALSE(limited);
    EXPECT_EQ(toString(limited.error()), "FILE_SEARCH_LIMIT");
    (void)other;
}

}  // namespace
}  // namespace vantorel::testing
