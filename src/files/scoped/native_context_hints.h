#pragma once
// What the scoped-files service knows of context hints: the query of a "contextHints" request, the
// scored seeds it is answered from, the hints it sends, and the preparation and delivery step that
// the chat area provides (NativeContextHints), reached through this small interface.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "core/record_decl.h"
#include "files/scoped/native_scoped_file_records.h"

namespace vantorel::files {

class NativeFolderScope;
class NativeScopedFileRegistry;
struct NativeScopedFileClientContext;
struct NativeFileScope;

// The "hints" object of a "contextHints" request.
struct NativeContextHintsQuery {
    std::string query;
    std::vector<std::string> sources;  // "knownAliases", "actionHistory"
    std::vector<std::string> targets;  // "desktop", "files", "clipboard"
    std::int64_t limit = 0;
    bool operator==(const NativeContextHintsQuery&) const = default;
};
VT_RECORD(NativeContextHintsQuery);

// One scored hint before file references are attached; not sent.
struct NativeContextHintSeed {
    std::string key;  // lower-case UUID, unique among the seeds of one request
    std::string source;
    std::string targetType;
    std::string name;
    double confidence = 0.0;
    std::optional<std::string> observedAt;
    std::optional<std::string> windowId;
    std::optional<std::string> bundleId;
    std::optional<std::string> appName;
    std::optional<std::string> windowTitle;
    std::optional<std::filesystem::path> url;  // "file" and "project" seeds
    std::optional<std::string> clipboardItemId;
    bool available = true;
    std::optional<std::string> unavailableReason;
    bool operator==(const NativeContextHintSeed&) const = default;
};

// One hint of a "contextHints" answer.
struct NativeContextHint {
    std::string source;
    std::string targetType;
    std::string name;
    double confidence = 0.0;
    std::optional<std::string> observedAt;
    bool available = true;
    std::optional<std::string> unavailableReason;
    std::optional<std::string> windowId;
    std::optional<std::string> bundleId;
    std::optional<std::string> appName;
    std::optional<std::string> clipboardItemId;
    std::optional<NativeScopedFileEntry> file;
    bool operator==(const NativeContextHint&) const = default;
};
VT_RECORD(NativeContextHint);

// Prepared hints: rows in rank order, file rows holding a reference inside the scope (if any).
class NativeContextHints {
public:
    using Failure = std::string;  // a refusal code
    using Consume = std::function<void(const std::vector<NativeContextHint>&)>;

    virtual ~NativeContextHints() = default;
    // The seeds of the prepared rows, in row order.
    virtual std::vector<NativeContextHintSeed> seeds() const = 0;
    // Keeps the rows whose key is among `validated` (paired with that seed), at most `limit`, then
    // (inside the scope's withCurrent when there is a scope) issues file tickets through the
    // registry for `client` and `selection` with parent hints redacted, and hands the hints to
    // `consume`. Fails with a refusal code.
    virtual core::Expected<void, Failure> withCurrentHints(
        const std::map<std::string, NativeContextHintSeed>& validated, std::int64_t limit,
        NativeScopedFileRegistry& registry, const NativeScopedFileClientContext& client,
        const std::optional<NativeFileScope>& selection, const Consume& consume) = 0;
};

}  // namespace vantorel::files
