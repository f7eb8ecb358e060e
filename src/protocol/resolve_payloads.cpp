#include "protocol/resolve_payloads.h"

#include "protocol/coding.h"

namespace vantorel::protocol {
namespace {
using coding::Json;
using coding::ObjectReader;
using coding::put;

constexpr std::string_view kResolveIntentWire[] = {"focus", "screenshot", "open", "sendFile", "inspect", "reveal"};
constexpr std::string_view kResolveScopeWire[] = {"openApps", "windows", "installedApps", "files", "clipboard", "recentProjects", "actionHistory", "knownAliases"};
constexpr std::string_view kTargetTypeWire[] = {"app", "window", "file", "clipboardItem", "project", "alias"};

template <typename E>
std::vector<std::string> wireNames(const std::vector<E>& values) {
    std::vector<std::string> out;
    out.reserve(values.size());
    for (E v : values) out.emplace_back(wireName(v));
    return out;
}

template <typename E>
std::vector<E> readEnumList(const char* key, const ObjectReader& r, std::optional<E> (*parse)(std::string_view)) {
    std::vector<E> out;
    const Json* v = &r.need(key);
    if (!v->is_array()) coding::failAt(key, "expected array");
    for (std::size_t i = 0; i < v->size(); ++i) {
        const Json& element = (*v)[i];
        std::optional<E> e = element.is_string() ? parse(element.get_ref<const std::string&>()) : std::nullopt;
        if (!e) {
            DecodeFailure f(element.is_string() ? "unknown value \"" + element.get<std::string>().substr(0, 64) + "\""
                                                : std::string("expected string"));
            f.prependIndex(i);
            f.prependKey(key);
            throw f;
        }
        out.push_back(*e);
    }
    return out;
}
}  // namespace

std::string_view wireName(ResolveIntent value) { return coding::enumWire(kResolveIntentWire, value); }
std::optional<ResolveIntent> resolveIntentFromWire(std::string_view text) {
    return coding::enumFromWire<ResolveIntent>(kResolveIntentWire, text);
}

std::string_view wireName(ResolveScope value) { return coding::enumWire(kResolveScopeWire, value); }
std::optional<ResolveScope> resolveScopeFromWire(std::string_view text) {
    return coding::enumFromWire<ResolveScope>(kResolveScopeWire, text);
}

std::string_view wireName(TargetType value) { return coding::enumWire(kTargetTypeWire, value); }
std::optional<TargetType> targetTypeFromWire(std::string_view text) {
    return coding::enumFromWire<TargetType>(kTargetTypeWire, text);
}

void to_json(Json& j, const ResolveTargetPayload& v) {
    j = Json::object();
    j["query"] = v.query;
    j["scopes"] = wireNames(v.scopes);
    if (v.intent) j["intent"] = std::string(wireName(*v.intent));
}
void from_json(const Json& j, ResolveTargetPayload& v) {
    ObjectReader r(j);
    v.query = r.string("query");
    v.scopes = readEnumList("scopes", r, &resolveScopeFromWire);
    v.intent = r.optEnumeration("intent", &resolveIntentFromWire);
}

void to_json(Json& j, const ResolvedCandidate& v) {
    j = Json::object();
    j["targetType"] = std::string(wireName(v.targetType));
    j["name"] = v.name;
    j["confidence"] = v.confidence;
    j["scope"] = std::string(wireName(v.scope));
    j["suggestedAction"] = v.suggestedAction;
    put(j, "windowId", v.windowId);
    put(j, "bundleId", v.bundleId);
    put(j, "fileId", v.fileId);
    put(j, "clipboardItemId", v.clipboardItemId);
    put(j, "appName", v.appName);
    put(j, "windowTitle", v.windowTitle);
    put(j, "filePath", v.filePath);
}
void from_json(const Json& j, ResolvedCandidate& v) {
    ObjectReader r(j);
    v.targetType = r.enumeration("targetType", &targetTypeFromWire);
    v.name = r.string("name");
    v.confidence = r.number("confidence");
    v.scope = r.enumeration("scope", &resolveScopeFromWire);
    v.suggestedAction = r.string("suggestedAction");
    v.windowId = r.optString("windowId");
    v.bundleId = r.optString("bundleId");
    v.fileId = r.optString("fileId");
    v.clipboardItemId = r.optString("clipboardItemId");
    v.appName = r.optString("appName");
    v.windowTitle = r.optString("windowTitle");
    v.filePath = r.optString("filePath");
}

void to_json(Json& j, const ResolveResult& v) {
    j = Json::object();
    j["status"] = v.status;
    j["candidates"] = v.candidates;
    j["durationMs"] = v.durationMs;
    j["scopesSearched"] = v.scopesSearched;
}
void from_json(const Json& j, ResolveResult& v) {
    ObjectReader r(j);
    v.status = r.string("status");
    v.candidates = r.list<ResolvedCandidate>("candidates");
    v.durationMs = r.number("durationMs");
    v.scopesSearched = r.stringList("scopesSearched");
}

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
