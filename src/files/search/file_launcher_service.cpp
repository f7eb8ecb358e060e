#include "files/search/file_launcher_service.h"

#include <algorithm>
#include <array>

#include "core/scheduler.h"
#include "files/grants/confined_io.h"
#include "files/search/file_launcher_internal.h"
#include "files/search/search_text.h"

namespace vantorel::files {

namespace launcher {

namespace {

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::string extensionOf(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return std::string(name.substr(dot + 1));
}

std::string stemOf(std::string_view name) {
    const auto extension = extensionOf(name);
    if (extension.empty()) return std::string(name);
    return std::string(name.substr(0, name.size() - extension.size() - 1));
}

std::string nameOf(std::string_view path) { return confined::lastComponent(path) == "/" ? "" : confined::lastComponent(path); }

std::string parentOf(std::string_view path) {
    std::string standard = confined::standardize(path);
    const auto slash = standard.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return standard.substr(0, slash);
}

std::vector<std::string> standardRoots(const std::vector<std::filesystem::path>& roots) {
    std::vector<std::string> out;
    out.reserve(roots.size());
    for (const auto& root : roots) {
        if (root.is_absolute()) out.push_back(confined::standardize(root.native()));
    }
    return out;
}

bool excludedUnder(std::string_view rawPath, const std::vector<std::string>& roots) {
    if (rawPath.empty() || rawPath.front() != '/' || !confined::withinPathBound(rawPath)) return true;
    if (confined::hasSensitiveName(rawPath)) return true;
    const std::string path = confined::standardize(rawPath);
    if (confined::isSystemPath(path)) return true;
    // The longest root that holds the path decides; only the components below it count.
    const std::string* chosen = nullptr;
    for (const auto& root : roots) {
        if (!platform::isAtOrBelowRoot(path, root)) continue;
        if (!chosen || root.size() > chosen->size()) chosen = &root;
    }
    if (!chosen) return true;
    std::string_view below = std::string_view(path).substr(chosen->size());
    while (!below.empty()) {
        const auto start = below.find_first_not_of('/');
        if (start == std::string_view::npos) break;
        below.remove_prefix(start);
        const auto end = below.find('/');
        if (FileLauncherService::isExcludedPathComponent(below.substr(0, end))) return true;
        if (end == std::string_view::npos) break;
        below.remove_prefix(end);
    }
    return false;
}

PreparedPredicate::PreparedPredicate(const FileLauncherService::NamePredicate& predicate)
    : all_(predicate.match == platform::FileIndexQuery::Match::all), keepDiacritics_(predicate.keepDiacritics) {
    for (const auto& term : predicate.terms) terms_.push_back(keepDiacritics_ ? search::lowered(term) : search::folded(term));
}

bool PreparedPredicate::matches(std::string_view fileName) const {
    if (terms_.empty()) return false;
    const std::string name = keepDiacritics_ ? search::lowered(fileName) : search::folded(fileName);
    const auto has = [&](const std::string& term) { return !term.empty() && name.find(term) != std::string::npos; };
    return all_ ? std::all_of(terms_.begin(), terms_.end(), has) : std::any_of(terms_.begin(), terms_.end(), has);
}

}  // namespace launcher

using namespace launcher;

FileLauncherService::FileLauncherService(Platform platform) : platform_(std::move(platform)) {}

FileLauncherService::FileLauncherService(Platform platform, std::shared_ptr<NativeFolderScope> scope)
    : platform_(std::move(platform)), scope_(std::move(scope)) {
    // The confined walk on the scheduler's clock unless another was handed in.
    if (!platform_.scopedWalk) platform_.scopedWalk = NativeScopedDirectoryScan::walk(platform_.scheduler.clock());
}

bool FileLauncherService::NamePredicate::matches(std::string_view fileName) const {
    return PreparedPredicate(*this).matches(fileName);
}

bool FileLauncherService::isStopWord(std::string_view token) {
    return isOneOf(token, {"de", "del", "el", "la", "los", "las", "un", "una", "unos", "unas", "en", "a", "y", "o", "con",
                        "por", "para", "sin", "al", "the", "of", "and", "or", "in", "at", "an", "to", "for", "by"});
}

bool FileLauncherService::isWeakToken(std::string_view token) {
    return isOneOf(token, {"file", "files", "new", "final", "copy", "old", "backup", "doc", "docs", "document",
                        "documents", "plan", "plans", "test", "temp", "tmp", "draft", "data", "info", "list",
                        "archivo", "archivos", "nuevo", "copia", "viejo", "borrador"});
}

bool FileLauncherService::isExcludedPathComponent(std::string_view component) {
    return isOneOf(component, {"node_modules", ".git", "DerivedData", ".next", "dist", "build", "Library", ".build",
                            ".yarn", "vendor", "Pods", "__pycache__", ".Trash", "Caches", "Logs",
                            "Application Support"});
}

std::vector<std::string> FileLauncherService::tokenize(std::string_view text) {
    std::string normal = search::folded(text);
    for (char& c : normal) {
        if (c == '_' || c == '-' || c == '.' || c == ',' || c == '(' || c == ')' || c == '/' || c == '\\') c = ' ';
    }
    std::vector<std::string> tokens;
    std::size_t at = 0;
    while (at < normal.size()) {
        const auto end = std::min(normal.find(' ', at), normal.size());
        if (end > at) {
            std::string piece = normal.substr(at, end - at);
            if (!isStopWord(piece) && search::characterCount(piece) > 1) tokens.push_back(std::move(piece));
        }
        at = end + 1;
    }
    return tokens;
}

std::vector<std::string> FileLauncherService::buildExactVariants(std::string_view query) {
    static constexpr std::array<std::string_view, 36> kKnownExtensions = {
        "md",  "pdf", "txt", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "pages", "numbers", "key",
        "csv", "json", "xml", "html", "py", "js", "ts", "swift", "java", "rb", "go", "rs",
        "c",   "cpp", "h",   "jpg", "jpeg", "png", "gif", "svg", "mp4", "mov", "mp3", "zip"};
    std::string n = search::folded(query);
    if (const auto dot = n.rfind('.'); dot != std::string::npos) {
        const std::string_view extension = std::string_view(n).substr(dot + 1);
        if (std::find(kKnownExtensions.begin(), kKnownExtensions.end(), extension) != kKnownExtensions.end())
            n.resize(dot);
    }
    std::vector<std::string> variants{n};
    const auto add = [&](std::string variant) {
        if (std::find(variants.begin(), variants.end(), variant) == variants.end()) variants.push_back(std::move(variant));
    };
    static constexpr std::array<char, 3> kSeparators = {' ', '_', '-'};
    for (const char s : kSeparators) {
        if (n.find(s) == std::string::npos) continue;
        for (const char r : kSeparators) {
            if (r == s) continue;
            std::string replaced = n;
            std::replace(replaced.begin(), replaced.end(), s, r);
            add(std::move(replaced));
        }
    }
    return variants;
}

protocol::FileKind FileLauncherService::inferKind(const std::filesystem::path& url) {
    const std::string& text = url.native();
    const bool directory = !text.empty() && text.back() == '/';
    return protocol::fileKindFor(extensionOf(nameOf(text)), directory);
}

double FileLauncherService::lightweightScore(std::string_view fileName, std::string_view query) {
    const auto queryTokens = tokenize(query);
    const std::string stem = stemOf(fileName);
    double score = 0.0;
    if (!queryTokens.empty()) {
        const auto nameTokens = tokenize(stem);
        std::size_t found = 0;
        for (const auto& token : queryTokens) {
            if (std::find(nameTokens.begin(), nameTokens.end(), token) != nameTokens.end()) ++found;
        }
        score = static_cast<double>(found) / static_cast<double>(queryTokens.size());
    }
    if (search::lowered(stem) == search::lowered(query)) score += 0.5;
    return std::min(score, 1.0);
}

std::vector<std::filesystem::path> FileLauncherService::currentRoots() const {
    if (scope_) return scope_->roots();
    if (!platform_.bookmarks) return {};
    return platform_.bookmarks->activeURLs();
}

bool FileLauncherService::underGrantedRoot(const std::filesystem::path& url) const {
    const std::string path = confined::standardize(url.native());
    const auto roots = standardRoots(currentRoots());
    return std::any_of(roots.begin(), roots.end(),
                       [&](const std::string& root) { return platform::isAtOrBelowRoot(path, root); });
}

bool FileLauncherService::shouldExclude(const std::filesystem::path& url) const {
    return excludedUnder(url.native(), standardRoots(currentRoots()));
}

FileLauncherService::CandidateRun FileLauncherService::candidateRun() const {
    CandidateRun run{standardRoots(currentRoots()), std::nullopt};
    if (!scope_ && platform_.bookmarks) run.granted.emplace(platform_.bookmarks->activeRoots());
    return run;
}

std::optional<FileLauncherService::Candidate> FileLauncherService::candidate(const std::filesystem::path& url,
                                                                             const KindFilter& kindFilter,
                                                                             const DateBounds& dates,
                                                                             CandidateRun& run) {
    if (excludedUnder(url.native(), run.roots)) return std::nullopt;
    if (kindFilter && kindFilter->count(inferKind(url)) == 0) return std::nullopt;
    if (!scope_) {
        // An index names paths: a hit counts only when the confined walk from its granted folder,
        // as that grant recorded it, reaches it without a link.
        if (!run.granted) return std::nullopt;
        const auto reached = NativeFileReference::reach(url, *run.granted);
        if (!reached) return std::nullopt;
        return Candidate{url, 0.0,
                         SearchSnapshot{NativeFileReference::digest(*reached), confined::secondsOf(reached->st_mtim)}};
    }

    auto reference = NativeFileReference::make(url, scope_->checkedRoots());
    if (!reference) {
        if (const auto* grant = std::get_if<NativeFolderGrantError>(&reference.error())) scopedSearchError_ = *grant;
        return std::nullopt;
    }
    const auto& file = **reference;
    if (file.isDirectory()) return std::nullopt;
    const auto inMillis = [](double seconds) { return seconds * 1000.0; };
    if (dates.modifiedAfter && inMillis(file.modifiedAt()) < static_cast<double>(*dates.modifiedAfter)) return std::nullopt;
    if (dates.modifiedBefore && inMillis(file.modifiedAt()) > static_cast<double>(*dates.modifiedBefore)) return std::nullopt;
    if (dates.createdAfter && inMillis(file.createdAt()) < static_cast<double>(*dates.createdAfter)) return std::nullopt;
    if (dates.createdBefore && inMillis(file.createdAt()) > static_cast<double>(*dates.createdBefore)) return std::nullopt;
    return Candidate{url, 0.0, SearchSnapshot{file.version(), file.modifiedAt()}};
}

}  // namespace vantorel::files
