#pragma once
// Context-hint seeds: the candidates a "contextHints" request is answered from, drawn from the
// owner's learned alias for the text and the recent action history, scored by text similarity,
// de-duplicated per source and target; and their revalidation against the applications, windows
// and clipboard items that exist now, which marks vanished targets unavailable under a neutral
// label (no stale title, name or clipboard text is shown). Stateless; never fails.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/scoped/native_context_hints.h"
#include "protocol/action_history.h"
#include "protocol/app_payloads.h"
#include "protocol/resolve_payloads.h"

namespace vantorel::chat {

class NativeContextHintSource {
public:
    using Seed = files::NativeContextHintSeed;
    using AliasLookup = std::function<std::optional<protocol::ResolvedCandidate>(const std::string& text)>;
    using HistoryRead = std::function<std::vector<protocol::ActionHistoryEntry>()>;
    using FileLookup = std::function<std::optional<std::filesystem::path>(const std::string& fileId)>;

    static constexpr std::size_t kMaxHistory = 50;
    static constexpr std::size_t kNameCharacters = 30;

    struct Window {
        std::string id;
        std::string title;
    };
    struct App {
        std::string name;
        std::optional<std::string> bundleId;
        std::vector<Window> windows;
    };
    struct Clipboard {
        std::string id;
        std::optional<std::string> text;
        std::string contentType;
        bool sensitive = false;
    };

    static std::vector<Seed> seeds(const files::NativeContextHintsQuery& query, const AliasLookup& alias,
                                   const HistoryRead& history, const FileLookup& file);
    // Similarity of a candidate text to the query text, in [0, 1].
    static double score(std::string_view query, std::string_view candidate);
    // The applications validation looks through: every running one with its windows, then every
    // installed one that is not running, without windows.
    static std::vector<App> appsFrom(const protocol::AppsUpdatedPayload& running,
                                     const std::vector<protocol::InstalledAppEntry>& installed);
    // One seed per input seed, same order and keys.
    static std::vector<Seed> validate(std::vector<Seed> seeds, const std::vector<App>& apps,
                                      const std::vector<Clipboard>& clipboard);
};

}  // namespace vantorel::chat
