#include "desktop/target_resolver_service.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "core/clock.h"
#include "desktop/alias_service.h"
#include "desktop/app_launcher_service.h"
#include "desktop/recent_projects_service.h"
#include "desktop/target_sources.h"
#include "desktop/target_text.h"
#include "desktop/window_service.h"

namespace vantorel::desktop {

using protocol::ResolvedCandidate;
using protocol::ResolveIntent;
using protocol::ResolveScope;
using protocol::TargetType;

namespace {

constexpr const char* kStopWords[] = {
    "muéstrame", "muestrame", "muestra", "abre", "abreme", "abrirme", "dame", "enseñame", "enséñame",
    "ensenñame", "mandame", "mándame", "enviame", "envíame", "el", "la", "los", "las", "un", "una", "unos",
    "unas", "de", "del", "en", "con", "por", "para", "al", "a", "mi", "mis", "tu", "tus", "su", "sus", "ese",
    "esa", "esos", "que", "como", "donde", "cuando", "cual", "cuál", "y", "o", "e", "u", "ni", "es", "está",
    "son", "hay", "me", "te", "se", "nos", "le", "les", "muy", "más", "mas", "ya", "no", "si", "sí", "lo",
    "esto", "esta", "proyecto", "archivo", "carpeta", "ventana", "app", "aplicación", "aplicacion", "show",
    "open", "find", "give", "send", "get", "go", "take", "the", "an", "of", "in", "on", "at", "to", "for",
    "with", "from", "by", "my", "your", "his", "her", "its", "our", "their", "this", "that", "these", "those",
    "you", "he", "she", "it", "we", "they", "is", "are", "was", "were", "be", "been", "being", "do", "does",
    "did", "has", "have", "had", "and", "or", "but", "not", "so", "if", "up", "out", "just", "also", "very",
    "file", "window", "folder", "project", "application", "please", "can", "could", "would"
};

struct ScopeResult {
    ResolveScope scope;
    std::vector<ResolvedCandidate> candidates;
};

// What the finished scopes gave, in the order they finished.
struct Collected {
    std::vector<std::string> scopesSearched;
    std::vector<ResolvedCandidate> candidates;
    void add(ScopeResult result) {
        scopesSearched.emplace_back(protocol::wireName(result.scope));
        for (auto& c : result.candidates) candidates.push_back(std::move(c));
    }
};

using Deps = TargetResolverService::Dependencies;
using Intent = std::optional<ResolveIntent>;

std::string appAction(const Intent& intent) {
    if (!intent || *intent == ResolveIntent::open) return "focus";
    return std::string(protocol::wireName(*intent));
}

std::string clipboardAction(const Intent& intent) {
    if (!intent) return "restore";
    return std::string(protocol::wireName(*intent));
}

int priority(TargetType type) {
    switch (type) {
        case TargetType::window: return 0;
        case TargetType::app: return 1;
        case TargetType::alias: return 2;
        case TargetType::project: return 3;
        case TargetType::file: return 4;
        case TargetType::clipboardItem: return 5;
    }
    return 6;
}

double capped(double value) { return std::min(1.0, value); }

// "openApps" and "windows": the running applications, their windows, and the windows of a strongly
// matched application.
ScopeResult appsAndWindows(const Deps& deps, const std::string& q, bool openApps, bool windows, const Intent& intent) {
    ScopeResult result{ResolveScope::windows, {}};
    if (!deps.windowService) return result;
    const auto inventory = deps.windowService->getEnrichedInventory();
    for (const auto& app : inventory.apps) {
        if (openApps) {
            if (const double s = TargetResolverService::scoreMatch(q, app.appName); s > 0) {
                ResolvedCandidate c;
                c.targetType = TargetType::app;
                c.name = app.appName;
                c.confidence = capped(s * 1.1);
                c.scope = ResolveScope::openApps;
                c.suggestedAction = appAction(intent);
                c.bundleId = app.bundleId;
                c.appName = app.appName;
                const double appConfidence = c.confidence;
                result.candidates.push_back(std::move(c));
                if (appConfidence >= 0.8) {
                    std::vector<const protocol::EnrichedWindowInfo*> titled;
                    for (const auto& w : app.windows)
                        if (!w.windowTitle.empty()) titled.push_back(&w);
                    if (titled.size() >= 2) {
                        for (const auto* w : titled) {
                            ResolvedCandidate wc;
                            wc.targetType = TargetType::window;
                            wc.name = w->windowTitle;
                            wc.confidence = appConfidence * 0.95;
                            wc.scope = ResolveScope::openApps;
                            wc.suggestedAction = "focus";
                            wc.windowId = w->windowId;
                            wc.bundleId = app.bundleId;
                            wc.appName = app.appName;
                            wc.windowTitle = w->windowTitle;
                            result.candidates.push_back(std::move(wc));
                        }
                    }
                }
            }
        }
        if (windows) {
            for (const auto& w : app.windows) {
                if (w.windowTitle.empty()) continue;
                const double s = TargetResolverService::scoreMatch(q, w.windowTitle);
                if (s <= 0) continue;
                ResolvedCandidate c;
                c.targetType = TargetType::window;
                c.name = w.windowTitle;
                c.confidence = capped(s * 1.2 * (intent == ResolveIntent::focus ? 1.3 : 1.0));
                c.scope = ResolveScope::windows;
                c.suggestedAction = appAction(intent);
                c.windowId = w.windowId;
                c.bundleId = app.bundleId;
                c.appName = app.appName;
                c.windowTitle = w.windowTitle;
                result.candidates.push_back(std::move(c));
            }
        }
    }
    return result;
}

ScopeResult installedApps(const Deps& deps, const std::string& q) {
    ScopeResult result{ResolveScope::installedApps, {}};
    if (!deps.appLauncherService) return result;
    for (const auto& app : deps.appLauncherService->getInstalledApps()) {
        const double s = TargetResolverService::scoreMatch(q, app.name);
        if (s <= 0) continue;
        ResolvedCandidate c;
        c.targetType = TargetType::app;
        c.name = app.name;
        c.confidence = capped(s * 0.9);
        c.scope = ResolveScope::installedApps;
        c.suggestedAction = "launch";
        c.bundleId = app.bundleId;
        c.appName = app.name;
        result.candidates.push_back(std::move(c));
    }
    return result;
}

double intentFactor(const Intent& intent) {
    if (intent == ResolveIntent::focus) return 0.8;
    if (intent == ResolveIntent::open) return 1.3;
    return 1.0;
}

// The last two components of the path joined with "/" (the last alone when there is one).
std::string shortPath(const std::filesystem::path& url) {
    const auto name = url.filename();
    const auto parent = url.parent_path().filename();
    if (parent.empty() || url.parent_path() == url.parent_path().root_path()) return name.string();
    return (parent / name).string();
}

ScopeResult clipboard(const Deps& deps, const std::string& q, const Intent& intent) {
    ScopeResult result{ResolveScope::clipboard, {}};
    if (!deps.clipboardService) return result;
    const auto snapshot = deps.clipboardService->getClipboard(true);
    // Text the sensitive-content detector flagged is never offered, nor learned from.
    if (!snapshot || snapshot->isSensitive) return result;
    const std::optional<std::string>& body = snapshot->text ? snapshot->text : snapshot->textPreview;
    if (!body) return result;
    const double s = TargetResolverService::scoreMatch(q, *body);
    if (s <= 0) return result;
    ResolvedCandidate c;
    c.targetType = TargetType::clipboardItem;
    c.name = text::firstCharacters(*body, TargetResolverService::kClipboardNameLength);
    c.confidence = capped(s * 0.7);
    c.scope = ResolveScope::clipboard;
    c.suggestedAction = clipboardAction(intent);
    c.clipboardItemId = "current";
    result.candidates.push_back(std::move(c));
    return result;
}

ScopeResult recentProjects(const Deps& deps, const std::string& q, const Intent& intent) {
    ScopeResult result{ResolveScope::recentProjects, {}};
    if (!deps.recentProjectsService) return result;
    for (const auto& folder : deps.recentProjectsService->getRecentProjects()) {
        const std::string name = folder.filename().string();
        const double s = TargetResolverService::scoreMatch(q, name);
        if (s <= 0) continue;
        ResolvedCandidate c;
        c.targetType = TargetType::project;
        c.name = name;
        c.confidence = capped(s * 1.1 * intentFactor(intent));
        c.scope = ResolveScope::recentProjects;
        c.suggestedAction = "open";
        if (deps.fileLauncherService) c.fileId = deps.fileLauncherService->getOrRegisterFileId(folder);
        c.filePath = folder.string();
        result.candidates.push_back(std::move(c));
    }
    return result;
}

// A stored window target whose window is gone is matched again: the first window, titled the same,
// of the first running application of the same name. None when there is no such window.
std::optional<ResolvedCandidate> revived(const ResolvedCandidate& stored, const protocol::AppsUpdatedPayload& inventory,
                                         const std::unordered_set<std::string>& live) {
    if (!stored.windowId || live.count(*stored.windowId) != 0) return stored;
    if (!stored.appName) return std::nullopt;
    for (const auto& app : inventory.apps) {
        if (app.appName != *stored.appName) continue;
        for (const auto& w : app.windows) {
            if (w.windowTitle.empty() || !stored.windowTitle || w.windowTitle != *stored.windowTitle) continue;
            ResolvedCandidate found = stored;
            found.windowId = w.windowId;
            return found;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::unordered_set<std::string> liveWindowIds(const protocol::AppsUpdatedPayload& inventory) {
    std::unordered_set<std::string> live;
    for (const auto& app : inventory.apps)
        for (const auto& w : app.windows) live.insert(w.windowId);
    return live;
}

protocol::AppsUpdatedPayload inventoryOf(const Deps& deps) {
    return deps.windowService ? deps.windowService->getEnrichedInventory() : protocol::AppsUpdatedPayload{};
}

ScopeResult actionHistory(const Deps& deps, const std::string& q) {
    ScopeResult result{ResolveScope::actionHistory, {}};
    const auto history = deps.actionHistoryService ? deps.actionHistoryService()
                                                   : std::vector<protocol::ActionHistoryEntry>{};
    const auto inventory = inventoryOf(deps);
    const auto live = liveWindowIds(inventory);
    for (const auto& entry : history) {
        const double s = TargetResolverService::scoreMatch(q, entry.query);
        if (s <= 0) continue;
        auto target = revived(entry.resolvedTarget, inventory, live);
        if (!target) continue;
        target->confidence = capped(s * 0.85);
        target->scope = ResolveScope::actionHistory;
        result.candidates.push_back(std::move(*target));
    }
    return result;
}

ScopeResult knownAliases(const Deps& deps, const std::string& q) {
    ScopeResult result{ResolveScope::knownAliases, {}};
    if (!deps.aliasService) return result;
    const auto stored = deps.aliasService->getAlias(q);
    if (!stored) return result;
    // A learned window that is gone is matched again like a history entry; when nothing matches,
    // the alias is forgotten rather than offered with a dead window.
    if (stored->windowId) {
        const auto inventory = inventoryOf(deps);
        auto target = revived(*stored, inventory, liveWindowIds(inventory));
        if (!target) {
            deps.aliasService->removeAlias(q);
            return result;
        }
        result.candidates.push_back(std::move(*target));
        return result;
    }
    result.candidates.push_back(*stored);
    return result;
}

QCoro::Task<ScopeResult> files(std::shared_ptr<const Deps> deps, std::string q, Intent intent) {
    ScopeResult result{ResolveScope::files, {}};
    const auto source = deps->fileLauncherService;
    if (!source) co_return result;
    const auto hits = co_await source->searchFilesLightweight(q, TargetResolverService::kFileSearchLimit,
                                                              TargetResolverService::kFileSearchTimeoutSeconds);
    const double factor = intent == ResolveIntent::focus ? 0.8 : intent == ResolveIntent::open ? 1.3 : 1.0;
    for (const auto& hit : hits) {
        ResolvedCandidate c;
        c.targetType = TargetType::file;
        c.name = hit.url.filename().string();
        c.confidence = capped(hit.score * factor);
        c.scope = ResolveScope::files;
        c.suggestedAction = "open";
        c.fileId = source->getOrRegisterFileId(hit.url);
        c.filePath = shortPath(hit.url);
        result.candidates.push_back(std::move(c));
    }
    co_return result;
}

// Runs one scope to its end and hands what it found to the collection.
QCoro::Task<> collect(QCoro::Task<ScopeResult> scope, std::shared_ptr<Collected> collected) {
    collected->add(co_await std::move(scope));
}

QCoro::Task<ScopeResult> ready(ScopeResult result) { co_return result; }

}  // namespace

const std::set<std::string, std::less<>>& TargetResolverService::stopWords() {
    static const std::set<std::string, std::less<>> words = [] {
        std::set<std::string, std::less<>> out;
        for (const char* word : kStopWords) {
            std::string composed;
            for (const auto& c : text::characters(word)) composed += c;
            out.insert(std::move(composed));
        }
        return out;
    }();
    return words;
}

double TargetResolverService::scoreMatch(std::string_view query, std::string_view target) {
    const auto q = text::characters(query);
    if (q.empty()) return 0.0;
    const std::string lowered = text::lowercased(target);
    const auto t = text::characters(lowered);
    if (t == q) return 1.0;
    if (text::contains(t, q)) return 0.85;

    // Query words: split at spaces, lower-cased; stop words and one-character words left out
    // unless nothing else remains.
    std::vector<text::Characters> all;
    {
        std::string word;
        const auto flush = [&] {
            if (!word.empty()) all.push_back(text::characters(text::lowercased(word)));
            word.clear();
        };
        for (const auto& c : q) {
            if (c == " ") flush();
            else word += c;
        }
        flush();
    }
    std::vector<const text::Characters*> words;
    for (const auto& w : all) {
        std::string joined;
        for (const auto& c : w) joined += c;
        if (w.size() > 1 && stopWords().count(joined) == 0) words.push_back(&w);
    }
    if (words.empty())
        for (const auto& w : all) words.push_back(&w);
    if (words.empty()) return 0.0;

    std::vector<text::Characters> targetWords;
    for (const auto& w : text::alphanumericWords(lowered)) targetWords.push_back(text::characters(w));

    double sum = 0.0;
    for (const auto* w : words) {
        const auto any = [&](auto test) { return std::any_of(targetWords.begin(), targetWords.end(), test); };
        if (any([&](const text::Characters& tw) { return tw == *w; })) sum += 1.0;
        else if (any([&](const text::Characters& tw) { return text::startsWith(tw, *w); })) sum += 0.7;
        else if (text::contains(t, *w)) sum += 0.6;
        else if (any([&](const text::Characters& tw) { return tw.size() > 2 && text::startsWith(*w, tw); })) sum += 0.5;
    }
    if (sum == 0.0) return 0.0;
    const double n = static_cast<double>(words.size());
    double score = sum / n;
    if (sum >= 0.6 * n) score += 0.15;
    return std::min(1.0, score);
}

TargetResolverService::TargetResolverService(Dependencies dependencies)
    : deps_(std::make_shared<const Dependencies>(std::move(dependencies))) {}

QCoro::Task<protocol::ResolveResult> TargetResolverService::resolve(std::string query,
                                                                    std::vector<ResolveScope> scopes,
                                                                    std::optional<ResolveIntent> intent) {
    const auto deps = deps_;
    const auto& clock = deps->clock;
    const std::int64_t startedAt = clock.uptimeMillis();
    const std::string q = text::normalizeQuery(query);
    const auto wants = [&](ResolveScope scope) { return std::find(scopes.begin(), scopes.end(), scope) != scopes.end(); };

    // One task per source, each at most once; the ones that never wait finish as they start.
    auto collected = std::make_shared<Collected>();
    std::vector<QCoro::Task<>> running;
    const bool openApps = wants(ResolveScope::openApps);
    const bool windows = wants(ResolveScope::windows);
    if (openApps || windows) running.push_back(collect(ready(appsAndWindows(*deps, q, openApps, windows, intent)), collected));
    if (wants(ResolveScope::installedApps)) running.push_back(collect(ready(installedApps(*deps, q)), collected));
    if (wants(ResolveScope::files)) running.push_back(collect(files(deps, q, intent), collected));
    if (wants(ResolveScope::clipboard)) running.push_back(collect(ready(clipboard(*deps, q, intent)), collected));
    if (wants(ResolveScope::recentProjects)) running.push_back(collect(ready(recentProjects(*deps, q, intent)), collected));
    if (wants(ResolveScope::actionHistory)) running.push_back(collect(ready(actionHistory(*deps, q)), collected));
    if (wants(ResolveScope::knownAliases)) running.push_back(collect(ready(knownAliases(*deps, q)), collected));
    for (auto& task : running) co_await std::move(task);

    // Higher confidence first; practically equal confidences by type; otherwise collection order.
    auto candidates = std::move(collected->candidates);
    std::stable_sort(candidates.begin(), candidates.end(), [](const ResolvedCandidate& a, const ResolvedCandidate& b) {
        if (std::abs(a.confidence - b.confidence) >= 0.001) return a.confidence > b.confidence;
        return priority(a.targetType) < priority(b.targetType);
    });
    std::vector<ResolvedCandidate> kept;
    std::unordered_set<std::string> windowIds;
    std::unordered_set<std::string> bundleIds;
    for (auto& c : candidates) {
        if (c.targetType == TargetType::window && c.windowId && !windowIds.insert(*c.windowId).second) continue;
        if (c.targetType == TargetType::app && c.bundleId && !bundleIds.insert(*c.bundleId).second) continue;
        kept.push_back(std::move(c));
        if (kept.size() == kMaxCandidates) break;
    }

    protocol::ResolveResult result;
    result.status = protocol::ResolveResult::statusFor(kept);
    result.candidates = std::move(kept);
    result.durationMs = static_cast<double>(std::max<std::int64_t>(0, clock.uptimeMillis() - startedAt));
    result.scopesSearched = std::move(collected->scopesSearched);
    co_return result;
}

}  // namespace vantorel::desktop
