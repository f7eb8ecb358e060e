// Scoring and ordering of the candidates.

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "core/scheduler.h"
#include "files/search/file_launcher_internal.h"
#include "files/search/file_launcher_service.h"
#include "files/search/search_text.h"

namespace vantorel::files {

using namespace launcher;

namespace {

constexpr double kWeek = 604'800.0;
constexpr double kMonth = 2'592'000.0;

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::optional<double> FileLauncherService::modificationDate(const Candidate& candidate) const {
    // What the confined walk found, where one was made.
    if (candidate.snapshot) return candidate.snapshot->modifiedAt;
    if (scope_) return std::nullopt;
    struct stat st {};
    if (::stat(candidate.url.c_str(), &st) != 0) return std::nullopt;
    return confined::secondsOf(st.st_mtim);
}

std::vector<FileLauncherService::Candidate> FileLauncherService::rank(const std::vector<Candidate>& candidates,
                                                                      const std::string& query,
                                                                      const std::optional<std::string>& folderHint) const {
    const auto queryTokens = tokenize(query);
    const auto hintTokens = folderHint ? tokenize(*folderHint) : std::vector<std::string>{};
    const double now = static_cast<double>(platform_.scheduler.clock().wallMillis()) / 1000.0;
    const std::string foldedQuery = search::folded(query);

    // The folded query and the six forms with one separator replaced by another.
    std::vector<std::string> exactForms{foldedQuery};
    for (const auto& [from, to] : {std::pair{' ', '_'}, std::pair{' ', '-'}, std::pair{'_', ' '}, std::pair{'_', '-'},
                                   std::pair{'-', ' '}, std::pair{'-', '_'}}) {
        std::string form = foldedQuery;
        std::replace(form.begin(), form.end(), from, to);
        if (!contains(exactForms, form)) exactForms.push_back(std::move(form));
    }

    const std::size_t q = queryTokens.size();
    const double qPrime = q == 0 ? 1.0 : static_cast<double>(q);
    std::size_t strongQuery = 0;
    for (const auto& token : queryTokens) strongQuery += isWeakToken(token) ? 0 : 1;

    std::vector<Candidate> scored;
    scored.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        const std::string name = nameOf(candidate.url.native());
        const std::string stem = stemOf(name);
        const std::string foldedStem = search::folded(stem);
        const auto nameTokens = tokenize(stem);
        double score = 0.0;

        // 1. Name match.
        if (contains(exactForms, foldedStem)) {
            score += 0.8;
        } else if (std::any_of(exactForms.begin(), exactForms.end(), [&](const std::string& form) {
                       return !form.empty() && foldedStem.find(form) != std::string::npos;
                   })) {
            score += 0.45;
        }

        // 2. Token coverage.
        std::size_t matched = 0, strongMatched = 0;
        for (const auto& token : queryTokens) {
            if (!contains(nameTokens, token)) continue;
            ++matched;
            if (!isWeakToken(token)) ++strongMatched;
        }
        const double m = static_cast<double>(matched);
        const double strongRatio =
            strongQuery == 0 ? 1.0 : static_cast<double>(strongMatched) / static_cast<double>(strongQuery);
        const bool allMatched = m == qPrime;
        if (allMatched) {
            score += 0.4 + 0.1 * strongRatio;
        } else if (strongRatio == 1.0 && matched > 0) {
            score += 0.3;
        } else {
            const double r = m / qPrime;
            score += r >= 0.66 ? 0.2 : r >= 0.33 ? 0.1 : -0.1;
        }

        // 3. Token order, in the stem lower-cased (not folded).
        if (matched >= 2) {
            const std::string lowerStem = search::lowered(stem);
            std::size_t pairs = 0;
            for (std::size_t i = 1; i < q; ++i) {
                const auto before = lowerStem.find(queryTokens[i - 1]);
                const auto after = lowerStem.find(queryTokens[i]);
                if (before != std::string::npos && after != std::string::npos && before < after) ++pairs;
            }
            score += 0.1 * static_cast<double>(pairs) / static_cast<double>(q - 1);
        }

        // 4. Same token count.
        if (allMatched && nameTokens.size() == q) score += 0.1;

        // 5. Recency (a date in the future counts as recent).
        if (const auto modified = modificationDate(candidate)) {
            const double age = now - *modified;
            if (age < kWeek) score += 0.1;
            else if (age < kMonth) score += 0.03;
        }

        // 6. Folder hint.
        if (!hintTokens.empty()) {
            const std::string parent = parentOf(candidate.url.native());
            const auto parentTokens = tokenize(nameOf(parent));
            const std::string lowerParent = search::lowered(parent);
            if (std::any_of(hintTokens.begin(), hintTokens.end(),
                            [&](const std::string& hint) { return contains(parentTokens, hint); })) {
                score += 0.08;
            } else if (std::any_of(hintTokens.begin(), hintTokens.end(), [&](const std::string& hint) {
                           return lowerParent.find(hint) != std::string::npos;
                       })) {
                score += 0.04;
            }
        }

        Candidate ranked = candidate;
        ranked.score = std::max(score, 0.0);
        scored.push_back(std::move(ranked));
    }
    // Only candidates that scored something stay; equal scores keep the sources' order. A score
    // within rounding of zero counts as zero.
    std::erase_if(scored, [](const Candidate& c) { return c.score <= 1e-9; });
    std::stable_sort(scored.begin(), scored.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    return scored;
}

}  // namespace vantorel::files
