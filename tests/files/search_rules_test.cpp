// The rules every file search shares: tokens, exact variants, kinds, the exclusion test, ranking
// and the lightweight score.
#include <gmock/gmock.h>

#include "search_fixture.h"

namespace vantorel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

TEST(SearchTokens, FoldSplitAndDropStopWords) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"El plan de Marketing_2024 (final)", {"plan", "marketing", "2024", "final"}},
        {"Résumé Q3.pdf", {"resume", "q3", "pdf"}},
        {"a y o", {}},
        {"x the of Ü", {}},  // single characters and stop words only
        {"report\tdraft", {"report\tdraft"}},  // a tab is no break
        {"plan plan", {"plan", "plan"}},
        {"ÉCOLE/Über\\naïve,x", {"ecole", "uber", "naive"}},
    };
    for (const auto& [text, tokens] : cases) EXPECT_EQ(FileLauncherService::tokenize(text), tokens) << text;
}

TEST(SearchVariants, ReplaceOneSeparatorKindAtATimeAndStripKnownExtensions) {
    EXPECT_THAT(FileLauncherService::buildExactVariants("Q3 Report.PDF"),
                UnorderedElementsAre("q3 report", "q3_report", "q3-report"));
    EXPECT_THAT(FileLauncherService::buildExactVariants("notes.backup"), ElementsAre("notes.backup"));
    EXPECT_THAT(FileLauncherService::buildExactVariants("team notes_final"),
                UnorderedElementsAre("team notes_final", "team_notes_final", "team-notes_final", "team notes final",
                                     "team notes-final"));
    EXPECT_THAT(FileLauncherService::buildExactVariants("Crème Brûlée"),
                UnorderedElementsAre("creme brulee", "creme_brulee", "creme-brulee"));
}

TEST(SearchKinds, ByLowerCasedExtensionThenFolderPath) {
    const std::vector<std::pair<std::string, FileKind>> cases = {
        {"/a/photo.JPG", FileKind::image},     {"/a/backup.tar.gz", FileKind::archive},
        {"/a/Slides.key", FileKind::document}, {"/a/README", FileKind::other},
        {"Projects/", FileKind::folder},       {"/a/clip.MKV", FileKind::video},
        {"/a/x.pdf", FileKind::pdf},           {"/a/song.flac", FileKind::audio},
    };
    for (const auto& [path, kind] : cases) EXPECT_EQ(FileLauncherService::inferKind(path), kind) << path;
}

TEST(SearchLightweight, ScoresTokenOverlapPlusExactNameCappedAtOne) {
    EXPECT_DOUBLE_EQ(FileLauncherService::lightweightScore("Budget Q3.numbers", "q3 budget"), 1.0);
    EXPECT_DOUBLE_EQ(FileLauncherService::lightweightScore("Budget.numbers", "q3 budget"), 0.5);
    EXPECT_DOUBLE_EQ(FileLauncherService::lightweightScore("Q3 Budget.key", "q3 budget"), 1.0);
    EXPECT_DOUBLE_EQ(FileLauncherService::lightweightScore("Notes.txt", "q3 budget"), 0.0);
    EXPECT_DOUBLE_EQ(FileLauncherService::lightweightScore("a.txt", "a"), 0.5);  // no tokens, exact name
}

class SearchExclusion : public SearchFixture {};

TEST_F(SearchExclusion, OnlyComponentsBelowTheLongestRootCountAndNothingOutsideTheRoots) {
    const auto docs = grant("Docs");
    const auto mobile = grant("Library/Mobile Documents");
    const auto service = unscoped();
    EXPECT_FALSE(service->shouldExclude(mobile / "plan.txt"));
    EXPECT_TRUE(service->shouldExclude(docs / "node_modules" / "a.js"));
    EXPECT_TRUE(service->shouldExclude(docs / "site" / "build" / "index.html"));
    EXPECT_FALSE(service->shouldExclude(docs / "Builds" / "index.html"));  // exact, case-sensitive names
    // "/…/Docs" does not hold "/…/Docs2/x"; outside every root is excluded.
    EXPECT_TRUE(service->shouldExclude(tree.path() / "Docs2" / "x.txt"));
    EXPECT_TRUE(service->shouldExclude(tree.path() / "elsewhere.txt"));
    // The deny lists of secret-bearing names and folders, in the roots as well.
    EXPECT_TRUE(service->shouldExclude(docs / "id_rsa"));
    EXPECT_TRUE(service->shouldExclude(docs / ".aws" / "config"));
    EXPECT_TRUE(service->shouldExclude(docs / "server.pem"));
    EXPECT_TRUE(service->shouldExclude("/proc/self/status"));
}

TEST_F(SearchExclusion, TheLongestContainingRootDecides) {
    // The home folder and a folder inside its Library are both granted: files of the inner grant
    // are judged below it, so its own "Library" does not hide them.
    const auto homeRoot = grant("u");
    const auto notes = grant("u/Library/Notes");
    const auto service = unscoped();
    EXPECT_FALSE(service->shouldExclude(notes / "groceries.txt"));
    EXPECT_TRUE(service->shouldExclude(homeRoot / "Library" / "Caches" / "x.txt"));
    EXPECT_TRUE(service->shouldExclude(notes / "Logs" / "x.txt"));
}

class SearchRanking : public SearchFixture {
protected:
    std::vector<FileLauncherService::Candidate> rank(const std::vector<fs::path>& files, const std::string& query,
                                                     std::optional<std::string> hint = std::nullopt) {
        std::vector<FileLauncherService::Candidate> candidates;
        for (const auto& f : files) candidates.push_back({f, 0.0, std::nullopt});
        return unscoped()->rank(candidates, query, hint);
    }
    static double scoreOf(const std::vector<FileLauncherService::Candidate>& ranked, const std::string& name) {
        for (const auto& c : ranked) {
            if (c.url.filename() == name) return c.score;
        }
        return 0.0;
    }
    fs::path docs = grant("Docs");
};

TEST_F(SearchRanking, NameCoverageOrderCountAndRecency) {
    const auto ranked = rank({made("Docs/Notas.txt", std::chrono::hours(24 * 2)),
                              made("Docs/Anual informe 2023.docx", std::chrono::hours(24 * 60)),
                              made("Docs/Informe Anual.pdf", std::chrono::hours(24 * 2))},
                             "informe anual");
    ASSERT_EQ(names(ranked), (std::vector<std::string>{"Informe Anual.pdf", "Anual informe 2023.docx"}));
    EXPECT_NEAR(ranked[0].score, 1.6, 1e-9);
    EXPECT_NEAR(ranked[1].score, 0.5, 1e-9);
}

TEST_F(SearchRanking, WeakTokensCountLessAndSeparatorsAreInterchangeable) {
    const auto trip = rank({made("Docs/Viaje.pdf"), made("Docs/Plan.pdf")}, "plan viaje");
    EXPECT_NEAR(scoreOf(trip, "Viaje.pdf"), 0.3, 1e-9);
    EXPECT_NEAR(scoreOf(trip, "Plan.pdf"), 0.1, 1e-9);

    // "archivo" is weak, so each file covers everything: 0.4 + 0.1 × 1 on top of the name match.
    const auto mine = rank({made("Docs/Mi_Archivo.txt"), made("Docs/mi archivo.txt"),
                            made("Docs/copia de mi-archivo.txt")},
                           "mi-archivo");
    EXPECT_NEAR(scoreOf(mine, "Mi_Archivo.txt") - scoreOf(mine, "copia de mi-archivo.txt"), 0.8 - 0.45 + 0.1, 1e-9);
    EXPECT_NEAR(scoreOf(mine, "Mi_Archivo.txt"), scoreOf(mine, "mi archivo.txt"), 1e-9);
    EXPECT_NEAR(scoreOf(mine, "Mi_Archivo.txt"), 0.8 + 0.5 + 0.1 + 0.1, 1e-9);
}

TEST_F(SearchRanking, FolderHintAndTheZeroLine) {
    const auto inHint = made("Docs/Proyectos/budget.txt", std::chrono::hours(24 * 2));
    const auto belowHint = made("Docs/Proyectos 2024/Facturas/budget 2.txt", std::chrono::hours(24 * 2));
    const auto recentOnly = made("Docs/Other/unrelated.txt", std::chrono::hours(1));
    const auto hinted = rank({inHint, belowHint, recentOnly}, "presupuesto", "proyectos");
    // No name part: −0.1 + 0.1 recency + the hint part.
    EXPECT_NEAR(scoreOf(hinted, "budget.txt"), 0.08, 1e-9);
    EXPECT_NEAR(scoreOf(hinted, "budget 2.txt"), 0.04, 1e-9);
    EXPECT_THAT(names(hinted), ElementsAre("budget.txt", "budget 2.txt"));  // recency alone reaches 0: dropped
    EXPECT_THAT(rank({inHint, belowHint}, "presupuesto"), IsEmpty());
}

TEST_F(SearchRanking, EqualScoresKeepTheSourcesOrder) {
    const auto a = made("Docs/x/report.txt");
    const auto b = made("Docs/y/report.txt");
    const auto c = made("Docs/z/report.txt");
    EXPECT_EQ(rank({c, a, b}, "report")[0].url, c);
    EXPECT_EQ(rank({b, c, a}, "report")[2].url, a);
}

}  // namespace
}  // namespace vantorel::testing
