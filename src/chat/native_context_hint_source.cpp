#include "chat/native_context_hint_source.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <set>

#include "core/iso8601.h"
#include "core/sensitive_content.h"
#include "core/text.h"
#include "core/uuid.h"

namespace vantorel::chat {

namespace {

using protocol::ResolvedCandidate;
using protocol::TargetType;

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
}

std::string utf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

// The text's user-perceived characters.
std::vector<icu::UnicodeString> graphemes(const icu::UnicodeString& u) {
    std::vector<icu::UnicodeString> out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return out;
    it->setText(u);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        out.emplace_back(u, start, end - start);
    return out;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    const auto u = unicode(text);
    icu::UnicodeString word;
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
        const UChar32 c = u.char32At(i);
        if (u_isUWhiteSpace(c)) {
            if (!word.isEmpty()) out.push_back(utf8(word));
            word.remove();
        } else {
            word.append(c);
        }
    }
    if (!word.isEmpty()) out.push_back(utf8(word));
    return out;
}

std::optional<std::string> groupOf(TargetType type) {
    switch (type) {
        case TargetType::app:
        case TargetType::window: return "desktop";
        case TargetType::file:
        case TargetType::project: return "files";
        case TargetType::clipboardItem: return "clipboard";
        default: return std::nullopt;
    }
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

struct Scored {
    std::string source;
    ResolvedCandidate candidate;
    double score = 0;
    std::optional<std::string> observedAt;
};

// The clipboard item's display name: its first characters, each control character one space.
std::string clipboardName(const NativeContextHintSource::Clipboard& item) {
    if (item.contentType != "text" && item.contentType != "richDocument") return "Clipboard item";
    const std::string text = item.text.value_or("Clipboard item");
    icu::UnicodeString out;
    std::size_t count = 0;
    for (const auto& g : graphemes(unicode(text))) {
        if (count++ == NativeContextHintSource::kNameCharacters) break;
        bool control = false;
        for (int32_t i = 0; i < g.length(); i = g.moveIndex32(i, 1))
            if (u_charType(g.char32At(i)) == U_CONTROL_CHAR) control = true;
        if (control)
            out.append(UChar32(' '));
        else
            out.append(g);
    }
    return utf8(out);
}

}  // namespace

double NativeContextHintSource::score(std::string_view query, std::string_view candidate) {
    const std::string q = utf8(core::trimmedUnicode(unicode(core::lowered(query))));
    const std::string c = core::lowered(candidate);
    if (q.empty() || q == c) return 1.0;
    if (c.find(q) != std::string::npos) return 0.85;
    std::size_t taking = 0, found = 0;
    for (const auto& word : words(q)) {
        if (graphemes(unicode(word)).size() < 2) continue;
        ++taking;
        if (c.find(word) != std::string::npos) ++found;
    }
    if (taking == 0) return 0.0;
    return double(found) / double(taking) * 0.75;
}

std::vector<NativeContextHintSource::Seed> NativeContextHintSource::seeds(const files::NativeContextHintsQuery& query,
                                                                        const AliasLookup& alias,
                                                                        const HistoryRead& history,
                                                                        const FileLookup& file) {
    std::vector<Scored> scored;
    if (contains(query.sources, "knownAliases") && alias) {
        if (auto candidate = alias(query.query)) scored.push_back({"knownAliases", std::move(*candidate), 1.0, {}});
    }
    if (contains(query.sources, "actionHistory") && history) {
        const auto entries = history();
        const std::size_t count = std::min(entries.size(), kMaxHistory);
        for (std::size_t i = 0; i < count; ++i) {
            const double s = score(query.query, entries[i].query);
            if (s > 0)
                scored.push_back({"actionHistory", entries[i].resolvedTarget, s * 0.85,
                                  core::formatIso8601Seconds(entries[i].timestamp)});
        }
    }
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });

    std::vector<Seed> out;
    std::set<std::string> seen;
    for (auto& item : scored) {
        const auto& c = item.candidate;
        const auto group = groupOf(c.targetType);
        if (!group || !contains(query.targets, *group)) continue;
        std::optional<std::filesystem::path> url;
        if (*group == "files") {
            if (c.fileId && file) url = file(*c.fileId);
            if (!url && c.filePath && c.filePath->starts_with('/') &&
                c.filePath->find('\0') == std::string::npos && c.filePath->size() <= 4096)
                url = std::filesystem::path(*c.filePath);
            if (!url) continue;
        }
        std::string identity = item.source + ":" + std::string(protocol::wireName(c.targetType)) + ":";
        if (c.windowId)
            identity += *c.windowId;
        else if (c.bundleId)
            identity += *c.bundleId;
        else if (url)
            identity += url->string();
        else if (c.clipboardItemId)
            identity += *c.clipboardItemId;
        else
            identity += c.name;
        if (!seen.insert(identity).second) continue;
        Seed seed;
        seed.key = core::uuidLower();
        seed.source = item.source;
        seed.targetType = std::string(protocol::wireName(c.targetType));
        seed.name = c.name;
        seed.confidence = item.score;
        seed.observedAt = item.observedAt;
        seed.windowId = c.windowId;
        seed.bundleId = c.bundleId;
        seed.appName = c.appName;
        seed.windowTitle = c.windowTitle;
        seed.url = url;
        seed.clipboardItemId = c.clipboardItemId;
        out.push_back(std::move(seed));
    }
    return out;
}

std::vector<NativeContextHintSource::App> NativeContextHintSource::appsFrom(
    const protocol::AppsUpdatedPayload& running, const std::vector<protocol::InstalledAppEntry>& installed) {
    std::vector<App> apps;
    std::set<std::string> runningIds;
    for (const auto& app : running.apps) {
        App entry{app.appName, app.bundleId, {}};
        for (const auto& window : app.windows) entry.windows.push_back({window.windowId, window.windowTitle});
        if (app.bundleId) runningIds.insert(*app.bundleId);
        apps.push_back(std::move(entry));
    }
    for (const auto& app : installed)
        if (!runningIds.contains(app.bundleId)) apps.push_back({app.name, app.bundleId, {}});
    return apps;
}

std::vector<NativeContextHintSource::Seed> NativeContextHintSource::validate(std::vector<Seed> seeds,
                                                                           const std::vector<App>& apps,
                                                                           const std::vector<Clipboard>& clipboard) {
    for (auto& seed : seeds) {
        if (seed.targetType == "app") {
            const App* match = nullptr;
            for (const auto& app : apps) {
                if (seed.bundleId ? (app.bundleId && *app.bundleId == *seed.bundleId) : app.name == seed.name) {
                    match = &app;
                    break;
                }
            }
            if (match) {
                seed.name = match->name;
                seed.appName = match->name;
                seed.bundleId = match->bundleId;
            } else {
                seed.name = "Saved app unavailable";
                seed.available = false;
                seed.unavailableReason = "SAVED_APP_UNAVAILABLE";
                seed.bundleId.reset();
            }
        } else if (seed.targetType == "window") {
            const App* app = nullptr;
            if (seed.appName) {
                for (const auto& candidate : apps) {
                    if (candidate.bundleId == seed.bundleId && candidate.name == *seed.appName) {
                        app = &candidate;
                        break;
                    }
                }
            }
            const Window* window = nullptr;
            if (app && seed.windowId && seed.windowTitle) {
                for (const auto& w : app->windows) {
                    if (w.id == *seed.windowId && w.title == *seed.windowTitle) {
                        window = &w;
                        break;
                    }
                }
            }
            if (window) {
                seed.name = window->title;
                seed.appName = app->name;
                seed.windowId = window->id;
            } else {
                seed.name = "Saved window unavailable";
                seed.available = false;
                seed.unavailableReason = "STALE_WINDOW_REFERENCE";
                seed.windowId.reset();
                seed.bundleId.reset();
                seed.appName.reset();
            }
        } else if (seed.targetType == "clipboardItem") {
            const Clipboard* item = nullptr;
            if (seed.clipboardItemId && *seed.clipboardItemId != "current") {
                for (const auto& candidate : clipboard) {
                    if (candidate.id == *seed.clipboardItemId) {
                        item = &candidate;
                        break;
                    }
                }
            }
            // Text the shared detector flags is never shown, and no name is taken from it.
            const bool usable = item && !item->sensitive &&
                                !(item->text && (core::sensitive::containsKeyMaterial(*item->text) ||
                                                 core::sensitive::isSensitiveText(*item->text)));
            if (usable) {
                seed.name = clipboardName(*item);
            } else {
                seed.name = "Saved clipboard unavailable";
                seed.available = false;
                seed.unavailableReason = "HISTORICAL_CLIPBOARD_IDENTITY_UNAVAILABLE";
                seed.clipboardItemId.reset();
            }
        }
    }
    return seeds;
}

}  // namespace vantorel::chat
