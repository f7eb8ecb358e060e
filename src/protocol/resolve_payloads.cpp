#include "protocol/resolve_payloads.h"

#include "core/record.h"
#include "protocol/wire_names.h"

namespace vantorel::protocol {
namespace {
constexpr std::string_view kResolveIntentWire[] = {"focus", "screenshot", "open", "sendFile", "inspect", "reveal"};
constexpr std::string_view kResolveScopeWire[] = {"openApps", "windows", "installedApps", "files", "clipboard", "recentProjects", "actionHistory", "knownAliases"};
constexpr std::string_view kTargetTypeWire[] = {"app", "window", "file", "clipboardItem", "project", "alias"};
}  // namespace

std::string_view wireName(ResolveIntent value) { return wire::name(kResolveIntentWire, value); }
std::optional<ResolveIntent> resolveIntentFromWire(std::string_view text) {
    return wire::parse<ResolveIntent>(kResolveIntentWire, text);
}

std::string_view wireName(ResolveScope value) { return wire::name(kResolveScopeWire, value); }
std::optional<ResolveScope> resolveScopeFromWire(std::string_view text) {
    return wire::parse<ResolveScope>(kResolveScopeWire, text);
}

std::string_view wireName(TargetType value) { return wire::name(kTargetTypeWire, value); }
std::optional<TargetType> targetTypeFromWire(std::string_view text) {
    return wire::parse<TargetType>(kTargetTypeWire, text);
}

VT_RECORD_TABLE(ResolveTargetPayload,
                VT_FIELD(ResolveTargetPayload, query),
                VT_FIELD(ResolveTargetPayload, scopes).wireNames(kResolveScopeWire),
                VT_FIELD(ResolveTargetPayload, intent).wireNames(kResolveIntentWire))

VT_RECORD_TABLE(ResolvedCandidate,
                VT_FIELD(ResolvedCandidate, targetType).wireNames(kTargetTypeWire),
                VT_FIELD(ResolvedCandidate, name),
                VT_FIELD(ResolvedCandidate, confidence),
                VT_FIELD(ResolvedCandidate, scope).wireNames(kResolveScopeWire),
                VT_FIELD(ResolvedCandidate, suggestedAction),
                VT_FIELD(ResolvedCandidate, windowId),
                VT_FIELD(ResolvedCandidate, bundleId),
                VT_FIELD(ResolvedCandidate, fileId),
                VT_FIELD(ResolvedCandidate, clipboardItemId),
                VT_FIELD(ResolvedCandidate, appName),
                VT_FIELD(ResolvedCandidate, windowTitle),
                VT_FIELD(ResolvedCandidate, filePath))

VT_RECORD_TABLE(ResolveResult,
                VT_FIELD(ResolveResult, status),
                VT_FIELD(ResolveResult, candidates),
                VT_FIELD(ResolveResult, durationMs),
                VT_FIELD(ResolveResult, scopesSearched))

std::string ResolveResult::statusFor(const std::vector<ResolvedCandidate>& candidates) {
    if (candidates.empty()) return "not_found";
    if (candidates.size() >= 2) {
        const double first = candidates[0].confidence;
        const double second = candidates[1].confidence;
        if (first - second < 0.1 && first < 0.8) return "ambiguous";
    }
    return "resolved";
}

}  // namespace vantorel::protocol
