// The search entry points, path-search ids and result entries, open and reveal, on virtual time.
#include <gmock/gmock.h>

#include <cctype>

#include "core/iso8601.h"
#include "core/log.h"
#include "platform/file_opener.h"
#include "search_fixture.h"

namespace vantorel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using protocol::FileOpenActionResult;
using protocol::SearchFilesPayload;
using namespace std::chrono_literals;

SearchFilesPayload query(std::string text) {
    SearchFilesPayload payload;
    payload.query = std::move(text);
    return payload;
}

class SearchEntryPoints : public SearchFixture {
protected:
    protocol::FileSearchResultsPayload search(FileLauncherService& service, SearchFilesPayload payload) {
        return run(service.searchFiles(std::move(payload))).value();
    }
    fs::path docs = grant("Docs");
};

TEST_F(SearchEntryPoints, LimitsAndInvalidQueries) {
    for (int i = 0; i < 30; ++i) indexed("Docs/report " + std::to_string(i) + ".txt");
    auto service = unscoped();
    const std::vector<std::pair<std::optional<std::int64_t>, std::size_t>> limits = {
        {std::nullopt, 10}, {40, 25}, {3, 3}, {0, 0}, {-1, 0}, {std::numeric_limits<std::int64_t>::min(), 0}};
    for (const auto& [limit, count] : limits) {
        auto payload = query("report");
        payload.limit = limit;
        const auto reply = search(*service, payload);
        EXPECT_THAT(reply.results, SizeIs(count)) << limit.value_or(99);
        EXPECT_FALSE(reply.error);
        EXPECT_EQ(reply.query, "report");
    }
    const auto huge = search(*service, query(std::string(1 << 20, 'r')));
    EXPECT_EQ(huge.error, "INVALID_FILE_SEARCH");
    EXPECT_THAT(huge.results, IsEmpty());
    EXPECT_EQ(huge.durationMs, 0.0);
    EXPECT_EQ(search(*service, query(std::string("rep\0ort", 7))).error, "INVALID_FILE_SEARCH");
    EXPECT_FALSE(search(*service, query(std::string(2000, 'r'))).error);
}

TEST_F(SearchEntryPoints, IndexHitsRankByTheStateTheirConfinedWalkFound) {
    // Listed oldest first, the index's own times all alike: the files' ages on disk alone order them.
    for (const auto& [name, age] : {std::pair{"report old.txt", 24h * 90}, {"report mid.txt", 24h * 20},
                                    {"report new.txt", 24h * 2}})
        index->add(made("Docs/" + std::string(name), age).string());
    auto service = unscoped();
    EXPECT_THAT(names(search(*service, query("report")).results),
                ElementsAre("report new.txt", "report mid.txt", "report old.txt"));
}

TEST_F(SearchEntryPoints, KindsAndDatesAsTheRequestNamesThem) {
    indexed("Docs/plan.pdf");
    indexed("Docs/plan.xlsx");
    auto service = unscoped();
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> kinds = {
        {{"pdf", "spreadsheet"}, {"plan.pdf"}},
        {{"spreadsheet"}, {"plan.pdf", "plan.xlsx"}},
        {{"PDF"}, {"plan.pdf", "plan.xlsx"}},
        {{}, {"plan.pdf", "plan.xlsx"}},
    };
    for (const auto& [list, expected] : kinds) {
        auto payload = query("plan");
        payload.kinds = list;
        auto got = names(search(*service, payload).results);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << ::testing::PrintToString(list);
    }

    core::LogCapture logs;
    index->queries.clear();
    auto dated = query("plan");
    dated.modifiedAfter = "2024-05-01T10:00:00.250Z";
    dated.modifiedBefore = "2024-05-01T10:00:00Z";
    dated.createdAfter = "2024-05-01";
    search(*service, dated);
    ASSERT_FALSE(index->queries.empty());
    EXPECT_EQ(index->queries[0].modifiedAfter, 1'714'557'600'250);
    EXPECT_EQ(index->queries[0].modifiedBefore, 1'714'557'600'000);
    EXPECT_FALSE(index->queries[0].createdAfter);
    EXPECT_TRUE(logs.contains("[FileLauncher] Date filters — modifiedAfter: 2024-05-01 10:00:00 +0000, "
                              "modifiedBefore: 2024-05-01 10:00:00 +0000, createdAfter: nil, createdBefore: nil "
                              "(raw: 2024-05-01T10:00:00.250Z)"));
}

TEST_F(SearchEntryPoints, EveryHitGetsAFreshShortIdAndItsEntry) {
    const auto file = indexed("Docs/Q3/Report.PDF", 1h);
    opener->handlers["pdf"] = "org.vantorel.Viewer.desktop";
    auto service = unscoped();
    core::LogCapture logs;
    const auto first = search(*service, query("report"));
    const auto second = search(*service, query("report"));
    ASSERT_THAT(first.results, SizeIs(1));
    ASSERT_THAT(second.results, SizeIs(1));
    const auto& entry = first.results[0];
    EXPECT_NE(entry.fileId, second.results[0].fileId);
    ASSERT_EQ(entry.fileId.size(), 12u);
    EXPECT_EQ(entry.fileId[8], '-');
    for (const char c : entry.fileId) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f')) << entry.fileId;
    EXPECT_EQ(service->resolveFile(entry.fileId), file);
    EXPECT_EQ(entry.name, "Report.PDF");
    EXPECT_EQ(entry.ext, "pdf");
    EXPECT_EQ(entry.kind, FileKind::pdf);
    EXPECT_EQ(entry.folderHint, "Q3");
    EXPECT_EQ(entry.sizeBytes, 1);
    EXPECT_EQ(entry.modifiedAt, core::formatIso8601Seconds(clock.wallMillis() - 3'600'000));
    EXPECT_TRUE(entry.canOpen);
    EXPECT_EQ(entry.defaultAppName, "org.vantorel.Viewer");
    EXPECT_GT(entry.confidence, 1.0);  // the score itself, not clamped
    EXPECT_TRUE(logs.contains("[FileLauncher] SEARCH_FILES 'report' → 1 results in 0ms"));

    const auto missing = service->buildEntry("abc", "/x/y/Report.PDF", 0.5);
    EXPECT_EQ(missing.name, "Report.PDF");
    EXPECT_EQ(missing.ext, "pdf");
    EXPECT_EQ(missing.kind, FileKind::pdf);
    EXPECT_EQ(missing.folderHint, "y");
    EXPECT_EQ(missing.modifiedAt, "");
    EXPECT_EQ(missing.sizeBytes, 0);
    EXPECT_FALSE(missing.canOpen);
    EXPECT_FALSE(missing.defaultAppName);

    // A script has a handler but is never openable.
    opener->handlers["sh"] = "org.vantorel.Editor.desktop";
    const auto script = made("Docs/run.sh");
    EXPECT_FALSE(service->buildEntry("abc", script, 0.5).canOpen);
}

TEST_F(SearchEntryPoints, TheFolderWalkServesWhenThePassesFindNothing) {
    made("Docs/Invoice-2024.pdf");
    made("Docs/invoices.pdf");
    core::LogCapture logs;
    EXPECT_THAT(names(search(*unscoped(), query("invoice")).results), ElementsAre("Invoice-2024.pdf"));
    EXPECT_TRUE(logs.contains("[FileLauncher] All Spotlight passes returned 0 — falling back to directory scan"));

    // Without any index the walk serves the same.
    index.reset();
    EXPECT_THAT(names(search(*unscoped(), query("invoice")).results), ElementsAre("Invoice-2024.pdf"));
}

TEST_F(SearchEntryPoints, UnscopedSearchStaysInTheGrantsAndOutOfTheDenyLists) {
    // One unrelated grant; secrets in the home folder and in the grant.
    made("home/.aws/credentials");
    made("home/.ssh/id_rsa");
    indexed("Docs/keys/id_rsa");
    made("Docs/keys/id_rsa.pub");
    auto service = unscoped();
    auto hinted = query("credentials");
    hinted.folderHint = ".aws";
    EXPECT_THAT(search(*service, hinted).results, IsEmpty());
    EXPECT_THAT(names(search(*service, query("id_rsa")).results), ElementsAre("id_rsa.pub"));
}

TEST_F(SearchEntryPoints, LightweightSearchOnePassScoredByOverlap) {
    indexed("Docs/Q3 Budget.numbers", 2h);
    indexed("Docs/q3 budget final.xlsx", 1h);
    indexed("Docs/Budget Q3.numbers");  // the name does not hold the query
    auto service = unscoped();
    const auto hits = run(service->searchFilesLightweight("q3 budget", 5, 1.0)).value();
    ASSERT_THAT(hits, SizeIs(2));
    EXPECT_EQ(hits[0].url.filename(), "q3 budget final.xlsx");  // equal scores keep the pass's order
    EXPECT_DOUBLE_EQ(hits[0].score, 1.0);
    EXPECT_DOUBLE_EQ(hits[1].score, 1.0);
    ASSERT_THAT(index->queries, SizeIs(1));
    EXPECT_EQ(index->queries[0].cap, 10u);
    EXPECT_EQ(index->queries[0].timeout, 1000ms);
    EXPECT_EQ(index->queries[0].terms, (std::vector<std::string>{"q3 budget"}));
    EXPECT_THAT(run(service->searchFilesLightweight("q3 budget", 0, 1.0)).value(), IsEmpty());
}

TEST_F(SearchEntryPoints, AScopedInstanceOnlyServesScopedSearches) {
    indexed("Docs/report.txt");
    auto service = scoped({docs});
    const auto reply = search(*service, query("report"));
    EXPECT_EQ(reply.error, "SCOPED_FILE_SEARCH_REQUIRED");
    EXPECT_THAT(reply.results, IsEmpty());
    EXPECT_EQ(reply.durationMs, 0.0);
    EXPECT_THAT(run(service->searchFilesLightweight("report", 5, 1.0)).value(), IsEmpty());
    const auto refused = run(unscoped()->searchScopedCandidates(query("report"))).value();
    ASSERT_FALSE(refused);
    EXPECT_EQ(toString(refused.error()), "INVALID_FILE_SEARCH");
}

TEST_F(SearchEntryPoints, ScopedSearchValidatesThenConfirmsEveryMatch) {
    for (int i = 0; i < 12; ++i) indexed("Docs/report " + std::to_string(i) + ".txt");
    auto service = scoped({docs});
    const auto invalid = [&](SearchFilesPayload payload) {
        const auto result = run(service->searchScopedCandidates(std::move(payload))).value();
        return !result && toString(result.error()) == "INVALID_FILE_SEARCH";
    };
    auto zero = query("report");
    zero.limit = 0;
    auto many = query("report");
    many.limit = 26;
    EXPECT_TRUE(invalid(zero));
    EXPECT_TRUE(invalid(many));
    EXPECT_TRUE(invalid(query("")));
    EXPECT_TRUE(invalid(query(std::string(2001, 'r'))));
    EXPECT_TRUE(invalid(query(std::string("re\0port", 7))));
    EXPECT_FALSE(invalid(query(std::string(2000, 'r'))));

    const auto matches = run(service->searchScopedCandidates(query("report"))).value();
    ASSERT_TRUE(matches);
    ASSERT_THAT(*matches, SizeIs(10));
    for (const auto& match : *matches) {
        ASSERT_TRUE(match.reference);
        EXPECT_EQ(match.reference->url(), match.url);
        EXPECT_EQ(match.kind, FileKind::document);
        EXPECT_GT(match.confidence, 0.0);
    }
}

TEST_F(SearchEntryPoints, AGrantThatChangesDuringTheSearchEndsIt) {
    indexed("Docs/report.txt");
    index->finishesAfter = 100ms;
    auto service = scoped({docs});
    std::optional<core::Expected<std::vector<files::NativeScopedFileMatch>, NativeScopedSearchError>> result;
    auto runner = keepResult(service->searchScopedCandidates(query("report")), &result);
    scheduler.runPending();
    scheduler.advance(50ms);
    fs::rename(docs, tree.path() / "Docs.old");
    fs::create_directory(docs);
    for (int i = 0; i < 1000 && !result; ++i) scheduler.advance(10ms);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(toString(result->error()), "FOLDER_GRANT_EXPIRED");
}

class FileIds : public SearchFixture {};

TEST_F(FileIds, ThePastFiveHundredOldestAreForgotten) {
    auto service = unscoped();
    std::vector<std::string> ids;
    for (int i = 0; i < 600; ++i) ids.push_back(service->registerFile("/f/" + std::to_string(i)));
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(service->resolveFile(ids[i])) << i;
    for (int i = 100; i < 600; ++i) EXPECT_EQ(service->resolveFile(ids[i]), fs::path("/f/" + std::to_string(i)));

    const auto a = service->registerFile("/same");
    const auto b = service->registerFile("/same");
    EXPECT_NE(a, b);
    EXPECT_EQ(service->resolveFile(b), fs::path("/same"));
    EXPECT_EQ(service->getOrRegisterFileId("/same"), a);
    const auto fresh = service->getOrRegisterFileId("/other");
    EXPECT_EQ(service->getOrRegisterFileId("/other"), fresh);
}

class OpenAndReveal : public SearchFixture {
protected:
    std::vector<FileOpenActionResult> open(const std::string& id) {
        std::vector<FileOpenActionResult> events;
        service->openFile(id, "req-1", [&](const FileOpenActionResult& e) { events.push_back(e); });
        scheduler.runPending();
        return events;
    }
    FileLauncherService::RevealResult reveal(const std::string& id) { return run(service->revealFile(id)).value(); }

    fs::path docs = grant("Docs");
    // Another file takes the path (created first, so it cannot reuse the inode).
    void replace(const fs::path& file) {
        tree.file(file.filename().string() + ".next", "another");
        fs::rename(tree.path() / (file.filename().string() + ".next"), file);
    }

    std::unique_ptr<FileLauncherService> service = unscoped();
};

TEST_F(OpenAndReveal, AnUnknownIdIsOneErrorEvent) {
    const auto events = open("00000000-000");
    ASSERT_THAT(events, SizeIs(1));
    EXPECT_FALSE(events[0].success);
    EXPECT_EQ(events[0].command, "OPEN_FILE");
    EXPECT_EQ(events[0].action, "error");
    EXPECT_EQ(events[0].error, "File not found — may have expired");
    EXPECT_EQ(events[0].durationMs, 0.0);
    EXPECT_FALSE(events[0].targetFileName);
}

TEST_F(OpenAndReveal, WithAHandlerLaunchingThenOpened) {
    opener->handlers["pdf"] = "org.vantorel.Viewer.desktop";
    const auto file = made("Docs/Report.pdf");
    const auto id = service->registerFile(file);
    std::vector<FileOpenActionResult> events;
    service->openFile(id, "req-1", [&](const FileOpenActionResult& e) { events.push_back(e); });
    ASSERT_THAT(events, SizeIs(1));
    EXPECT_EQ(events[0].action, "launching");
    EXPECT_TRUE(events[0].success);
    EXPECT_EQ(events[0].targetFileName, "Report.pdf");
    EXPECT_EQ(events[0].defaultAppName, "org.vantorel.Viewer");
    EXPECT_FALSE(events[0].durationMs);
    ASSERT_THAT(opener->launches, SizeIs(1));
    EXPECT_EQ(opener->launches[0].path, file.string());
    EXPECT_EQ(opener->launches[0].handlerId, "org.vantorel.Viewer.desktop");

    clock.advance(40);
    opener->answer();
    ASSERT_THAT(events, SizeIs(2));
    EXPECT_EQ(events[1].action, "opened");
    EXPECT_TRUE(events[1].success);
    EXPECT_EQ(events[1].frontmostAppBundleId, "org.vantorel.Viewer.desktop");
    EXPECT_EQ(events[1].durationMs, 40.0);

    // The launcher's failure is the second event.
    service->openFile(id, "req-2", [&](const FileOpenActionResult& e) { events.push_back(e); });
    opener->answer(std::string("Failed to execute child process"));
    ASSERT_THAT(events, SizeIs(4));
    EXPECT_EQ(events[3].action, "error");
    EXPECT_FALSE(events[3].success);
    EXPECT_EQ(events[3].error, "Failed to execute child process");
    EXPECT_EQ(events[3].frontmostAppBundleId, "org.vantorel.Viewer.desktop");

    // Replaced after the hand-over: not reported as opened.
    service->openFile(id, "req-3", [&](const FileOpenActionResult& e) { events.push_back(e); });
    replace(file);
    opener->answer();
    ASSERT_THAT(events, SizeIs(6));
    EXPECT_EQ(events[5].action, "error");
    EXPECT_EQ(events[5].error, "FILE_CHANGED");
}

TEST_F(OpenAndReveal, WithoutAHandlerTheFileManagerShowsIt) {
    const auto file = made("Docs/data.vtunknown");
    const auto events = open(service->registerFile(file));
    ASSERT_THAT(events, SizeIs(1));
    EXPECT_EQ(events[0].action, "revealedInFinder");
    EXPECT_TRUE(events[0].success);
    EXPECT_EQ(events[0].frontmostAppBundleId, "com.apple.finder");
    EXPECT_TRUE(events[0].durationMs);
    ASSERT_THAT(fileManager->requests, SizeIs(1));
    EXPECT_EQ(fileManager->requests[0].uri, platform::fileUri(file.string()));
    EXPECT_THAT(opener->launches, IsEmpty());
}

TEST_F(OpenAndReveal, OnlyGrantedNonExecutableFilesOpen) {
    opener->handlers["sh"] = "org.vantorel.Editor.desktop";
    opener->handlers["txt"] = "org.vantorel.Editor.desktop";
    const auto cases = std::vector<std::pair<fs::path, std::string>>{
        {made("Docs/run.sh"), "FILE_ACTION_REQUIRES_LOCAL_INTERVENTION"},
        {made("Docs/tool.txt", std::chrono::hours(1), "\x7f" "ELF rest"), "FILE_ACTION_REQUIRES_LOCAL_INTERVENTION"},
        {made("Outside/notes.txt"), "FOLDER_PERMISSION_REQUIRED"},
        {made("Docs/.env"), "SENSITIVE_FILE_REQUIRES_APPROVAL"},
    };
    for (const auto& [file, code] : cases) {
        const auto events = open(service->getOrRegisterFileId(file));
        ASSERT_THAT(events, SizeIs(1)) << file;
        EXPECT_EQ(events[0].action, "error");
        EXPECT_EQ(events[0].error, code) << file;
        EXPECT_EQ(events[0].targetFileName, file.filename().string());
    }
    EXPECT_THAT(opener->launches, IsEmpty());
    EXPECT_THAT(fileManager->requests, IsEmpty());
}

TEST_F(OpenAndReveal, RevealReadsTheFileAndTheResult) {
    const auto file = made("Docs/Report.pdf");
    const auto id = service->registerFile(file);
    core::LogCapture logs;
    EXPECT_TRUE(reveal(id).success);
    ASSERT_THAT(fileManager->requests, SizeIs(1));
    EXPECT_EQ(fileManager->requests[0].uri, platform::fileUri(file.string()));
    EXPECT_TRUE(logs.contains("[FileLauncher] REVEAL_FILE 'Report.pdf' — revealed in Finder"));

    // No file manager: the folder through the default opener.
    fileManager->currentOwner.reset();
    std::optional<FileLauncherService::RevealResult> viaFolder;
    auto runner = keepResult(service->revealFile(id), &viaFolder);
    scheduler.runPending();
    ASSERT_THAT(opener->launches, SizeIs(1));
    EXPECT_EQ(opener->launches[0].path, docs.string());
    EXPECT_EQ(opener->launches[0].handlerId, "");
    opener->answer();
    scheduler.runPending();
    ASSERT_TRUE(viaFolder);
    EXPECT_TRUE(viaFolder->success);

    // A vanished file is said so, and nothing is asked of the desktop.
    fileManager->currentOwner = platform::FileManagerOwner{":1.7", 4242, 1000};
    fs::remove(file);
    const auto gone = reveal(id);
    EXPECT_FALSE(gone.success);
    EXPECT_EQ(gone.error, "File not found — may have expired");
    EXPECT_THAT(fileManager->requests, SizeIs(2));
    EXPECT_EQ(reveal("ffffffff-fff").error, "File not found — may have expired");

    // Replaced while the file manager worked on it.
    const auto again = made("Docs/Other.pdf");
    fileManager->onRequest = [&] { replace(again); };
    const auto replaced = reveal(service->registerFile(again));
    EXPECT_FALSE(replaced.success);
    EXPECT_EQ(replaced.error, "FILE_CHANGED");
}

}  // namespace
}  // namespace vantorel::testing
