#pragma once
// Target resolution records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record_decl.h"

namespace vantorel::protocol {

// What the control plane means to do with a resolved target.
enum class ResolveIntent : std::uint8_t { focus, screenshot, open, sendFile, inspect, reveal };
std::string_view wireName(ResolveIntent value);
std::optional<ResolveIntent> resolveIntentFromWire(std::string_view text);

// Where to search for a target.
enum class ResolveScope : std::uint8_t { openApps, windows, installedApps, files, clipboard, recentProjects, actionHistory, knownAliases };
std::string_view wireName(ResolveScope value);
std::optional<ResolveScope> resolveScopeFromWire(std::string_view text);

// What a candidate is.
enum class TargetType : std::uint8_t { app, window, file, clipboardItem, project, alias };
std::string_view wireName(TargetType value);
std::optional<TargetType> targetTypeFromWire(std::string_view text);

// Request "RESOLVE_TARGET".
struct ResolveTargetPayload {
    std::string query;
    std::vector<ResolveScope> scopes;
    std::optional<ResolveIntent> intent;
};
VT_RECORD(ResolveTargetPayload);

// One candidate target, also kept in the action history and the learned aliases.
struct ResolvedCandidate {
    TargetType targetType = TargetType::app;
    std::string name;
    double confidence = 0.0;
    ResolveScope scope = ResolveScope::openApps;
    std::string suggestedAction;
    std::optional<std::string> windowId;
    std::optional<std::string> bundleId;
    std::optional<std::string> fileId;
    std::optional<std::string> clipboardItemId;
    std::optional<std::string> appName;
    std::optional<std::string> windowTitle;
    std::optional<std::string> filePath;
};
VT_RECORD(ResolvedCandidate);

// The resolution, carried as JSON text in `jsonPayload` of the answer.
struct ResolveResult {
    std::string status;
    std::vector<ResolvedCandidate> candidates;
    double durationMs = 0.0;
    std::vector<std::string> scopesSearched;

    // "not_found" without candidates; "ambiguous" when the best two (best first) are less than 0.1 apart
    // and the best is below 0.8; "resolved" otherwise.
    static std::string statusFor(const std::vector<ResolvedCandidate>& candidates);
};
VT_RECORD(ResolveResult);

}  // namespace vantorel::protocol
