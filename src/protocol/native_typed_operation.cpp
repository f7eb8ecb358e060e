#include "core/text.h"
#include "protocol/native_typed_operation.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <span>

#include "core/failure.h"
#include "core/json.h"
#include "core/uuid.h"
#include "protocol/native_operation_parameters.h"

namespace vantorel::protocol {

std::string_view toString(NativeParametersError error) {
    switch (error) {
        case NativeParametersError::invalidArguments: return "invalidArguments";
        case NativeParametersError::malformedJson: return "malformedJson";
    }
    return "unknown";
}

std::string_view toString(NativeTypedOperation::Kind kind) {
    static constexpr std::array<std::string_view, 20> kNames = {
        "focus",        "openApp",       "openFile",   "revealFile",    "scopedFile",
        "setClipboard", "deleteClipboard", "restoreClipboard", "pinClipboard", "keepAwake",
        "humanPower",   "audio",         "submitJob",  "cancelJob",     "rename",
        "workflowTrack", "workflowUpdate", "workflowConfigure", "lockScreen", "clearClipboard"};
    const auto index = static_cast<std::size_t>(kind);
    return index < kNames.size() ? kNames[index] : "unknown";
}

namespace {

using Op = NativeTypedOperation;
using Refused = core::NativeFailure<NativeParametersError>;

[[noreturn]] void refuse() { throw Refused(NativeParametersError::invalidArguments); }

// ---- Patterns (ICU), compiled once; each must match the whole value ----

enum class Pattern : std::uint8_t { none, windowId, bundleId, identifier, version, itemId, count };

const icu::RegexPattern* compiled(Pattern which) {
    static const auto patterns = [] {
        constexpr std::array<const char*, std::size_t(Pattern::count)> kSources = {
            "",
            "^[1-9][0-9]{0,9}$",
            "^[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)+$",
            "^[A-Za-z0-9_-]{1,200}$",
            "^[a-f0-9]{64}$",
            "^[1-9][0-9]{0,18}$",
        };
        std::array<std::unique_ptr<icu::RegexPattern>, std::size_t(Pattern::count)> out;
        for (std::size_t i = 1; i < kSources.size(); ++i) {
            UErrorCode status = U_ZERO_ERROR;
            out[i].reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(kSources[i]), 0, status));
            if (U_FAILURE(status)) out[i].reset();
        }
        return out;
    }();
    return patterns[std::size_t(which)].get();
}

// Whole-value match: "$" alone would also accept a value that ends in one line break.
bool matchesPattern(Pattern which, std::string_view text) {
    const icu::RegexPattern* pattern = compiled(which);
    if (pattern == nullptr) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString subject =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(subject, status));
    if (U_FAILURE(status)) return false;
    const bool matched = matcher->matches(status);
    return matched && U_SUCCESS(status);
}

// ---- Value forms ----

// Length in UTF-16 code units of valid UTF-8 (the reader checked it).
std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

// White space and line breaks at either end (the Unicode White_Space property).
bool isTrimmed(std::string_view text) {
    if (text.empty()) return true;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t at = 0;
    UChar32 first = 0;
    U8_NEXT(bytes, at, length, first);
    at = length;
    UChar32 last = 0;
    U8_PREV(bytes, 0, at, last);
    return !u_isUWhiteSpace(first) && !u_isUWhiteSpace(last);
}

struct TextRule {
    std::size_t min = 0;
    std::size_t max = 0;
    Pattern pattern = Pattern::none;
    bool trimmed = false;
    bool noNul = false;
    bool noControls = false;  // nothing below U+0020, no U+007F
    std::span<const std::string_view> oneOf = {};
};

constexpr std::string_view kRestoreModes[] = {"text", "richText", "files", "original"};
constexpr std::string_view kPowerCommands[] = {"replace", "extend", "stop", "preferences"};
constexpr std::string_view kWorkflowKinds[] = {"deploy", "ai_agent", "coding", "research",
                                               "import", "build",    "render", "custom"};

constexpr TextRule kVersion{.min = 64, .max = 64, .pattern = Pattern::version};
constexpr TextRule kPlainVersion{.min = 1, .max = 64, .pattern = Pattern::version};
constexpr TextRule kIdentifier{.min = 1, .max = 200, .pattern = Pattern::identifier};
constexpr TextRule kItemId{.min = 1, .max = 19, .pattern = Pattern::itemId};
constexpr TextRule kSessionId{.min = 1, .max = 300, .noNul = true};

constexpr double kMaxMinutes = 150'119'987'579.0;   // minutes whose milliseconds stay within 2^53 - 1
constexpr double kMaxSafeInteger = 9'007'199'254'740'991.0;

// The parameters object and the four checks of the schema.
class Params {
public:
    explicit Params(core::json::Value root) : root_(root) {}

    bool has(std::string_view key) const { return root_.find(key).has_value(); }
    std::size_t size() const { return root_.size(); }

    // Every required key present, nothing outside required and optional.
    void fields(std::initializer_list<std::string_view> required,
                std::initializer_list<std::string_view> optional = {}) const {
        for (const std::string_view key : required) {
            if (!has(key)) refuse();
        }
        for (const core::json::Member member : root_.members()) {
            const auto known = [&](std::initializer_list<std::string_view> keys) {
                return std::find(keys.begin(), keys.end(), member.name) != keys.end();
            };
            if (!known(required) && !known(optional)) refuse();
        }
    }

    std::string text(std::string_view key, const TextRule& rule) const {
        const auto value = root_.find(key);
        if (!value || !value->isString()) refuse();
        const std::string_view text = value->string();
        const std::size_t units = utf16Length(text);
        if (units < rule.min || units > rule.max) refuse();
        if (rule.pattern != Pattern::none && !matchesPattern(rule.pattern, text)) refuse();
        if (rule.trimmed && !isTrimmed(text)) refuse();
        if (rule.noNul && text.find('\0') != std::string_view::npos) refuse();
        if (rule.noControls && std::any_of(text.begin(), text.end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
            })) {
            refuse();
        }
        if (!rule.oneOf.empty() && std::find(rule.oneOf.begin(), rule.oneOf.end(), text) == rule.oneOf.end()) {
            refuse();
        }
        return std::string(text);
    }

    std::optional<std::string> optionalText(std::string_view key, const TextRule& rule) const {
        if (!has(key)) return std::nullopt;
        return text(key, rule);
    }

    // A finite whole number (5.0 is 5) within [lo, hi], compared as doubles.
    std::optional<std::int64_t> number(std::string_view key, double lo, double hi) const {
        const auto value = root_.find(key);
        if (!value) return std::nullopt;
        if (!value->isNumber()) refuse();
        const double v = value->number();
        if (!std::isfinite(v) || std::trunc(v) != v || v < lo || v > hi) refuse();
        return static_cast<std::int64_t>(v);
    }

    std::int64_t requiredNumber(std::string_view key, double lo, double hi) const {
        const auto v = number(key, lo, hi);
        if (!v) refuse();
        return *v;
    }

    std::optional<bool> boolean(std::string_view key) const {
        const auto value = root_.find(key);
        if (!value) return std::nullopt;
        if (!value->isBool()) refuse();
        return value->boolean();
    }

    bool requiredBoolean(std::string_view key) const {
        const auto v = boolean(key);
        if (!v) refuse();
        return *v;
    }

private:
    core::json::Value root_;
};

template <typename Int>
Int decimal(std::string_view digits) {
    Int out{};
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (error != std::errc() || end != digits.data() + digits.size()) refuse();
    return out;
}

std::int64_t itemId(const Params& p) {
    const std::int64_t id = decimal<std::int64_t>(p.text("itemId", kItemId));
    if (id < 1) refuse();
    return id;
}

Op focus(const Params& p) {
    p.fields({"windowId"});
    std::string windowId = p.text("windowId", {.min = 1, .max = 10, .pattern = Pattern::windowId});
    decimal<std::uint32_t>(windowId);  // must fit 32 bits
    return {Op::Focus{std::move(windowId)}};
}

Op file(const Params& p, bool open) {
    if (p.has("connectionId") || p.has("scopeFingerprint")) {
        p.fields({"fileId", "expectedVersion", "connectionId", "scopeFingerprint"});
        NativeScopedFileActionProof proof;
        proof.fileId = p.text("fileId", {.min = 36, .max = 36});
        if (!core::isLowerUuid(proof.fileId)) refuse();
        proof.expectedVersion = p.text("expectedVersion", kVersion);
        proof.connectionId = p.text("connectionId", kIdentifier);
        proof.scopeFingerprint = p.text("scopeFingerprint", kVersion);
        return {Op::ScopedFile{open, std::move(proof)}};
    }
    p.fields({"fileId", "expectedVersion"});
    std::string fileId = p.text("fileId", kIdentifier);
    std::string version = p.text("expectedVersion", kPlainVersion);
    if (open) return {Op::OpenFile{std::move(fileId), std::move(version)}};
    return {Op::RevealFile{std::move(fileId), std::move(version)}};
}

Op keepAwake(const Params& p) {
    p.fields({"enabled"}, {"durationMinutes", "clamshell", "preventDisplaySleep", "dimWhenIdle",
                           "dimIdleThresholdSeconds"});
    Op::KeepAwake k;
    k.enabled = p.requiredBoolean("enabled");
    k.minutes = p.number("durationMinutes", 1, 480);
    k.clamshell = p.boolean("clamshell");
    k.display = p.boolean("preventDisplaySleep");
    k.dim = p.boolean("dimWhenIdle");
    k.idle = p.number("dimIdleThresholdSeconds", 30, 3'600);
    // Turning off carries nothing else; turning on always says for how long.
    if (k.minutes ? !k.enabled : (k.enabled || p.size() != 1)) refuse();
    return {std::move(k)};
}

Op humanPower(const Params& p) {
    Op::HumanPower h;
    h.command = p.text("command", {.min = 1, .max = 11, .oneOf = kPowerCommands});
    h.expectedVersion = p.text("expectedVersion", kVersion);
    const bool replace = h.command == "replace";
    const bool extend = h.command == "extend";
    const bool preferences = h.command == "preferences";
    if (replace) {
        p.fields({"command", "expectedVersion", "durationMinutes", "clamshell", "preventDisplaySleep", "dimWhenIdle",
                  "dimIdleThresholdSeconds"});
    } else if (extend) {
        p.fields({"command", "expectedVersion", "durationMinutes"});
    } else if (preferences) {
        p.fields({"command", "expectedVersion", "clamshell", "preventDisplaySleep", "dimWhenIdle",
                  "dimIdleThresholdSeconds"});
    } else {
        p.fields({"command", "expectedVersion"});
    }
    h.minutes = p.number("durationMinutes", extend ? 1 : 0, kMaxMinutes);
    h.clamshell = p.boolean("clamshell");
    h.display = p.boolean("preventDisplaySleep");
    h.dim = p.boolean("dimWhenIdle");
    h.idle = p.number("dimIdleThresholdSeconds", 0, kMaxSafeInteger);
    return {std::move(h)};
}

Op audio(const Params& p) {
    p.fields({}, {"volume", "mute"});
    Op::Audio a;
    a.volume = p.number("volume", 0, 100);
    a.mute = p.boolean("mute");
    if (p.size() == 0) refuse();
    return {std::move(a)};
}

Op submitJob(const Params& p) {
    p.fields({"delayMinutes", "hint"}, {"appName"});
    Op::SubmitJob j;
    j.minutes = p.requiredNumber("delayMinutes", 5, 60);
    j.hint = p.text("hint", {.min = 1, .max = 2'000, .trimmed = true});
    j.app = p.optionalText("appName", {.min = 1, .max = 200, .trimmed = true});
    return {std::move(j)};
}

Op cancelJob(const Params& p) {
    p.fields({"taskId"});
    std::string id = p.text("taskId", {.min = 1, .max = 36});
    if (!core::isUuid(id)) refuse();
    return {Op::CancelJob{core::asciiUppered(std::move(id))}};
}

constexpr TextRule kWorkflowName{.min = 0, .max = 300, .noNul = true};
constexpr TextRule kWorkflowDescription{.min = 0, .max = 2'000, .noNul = true};
constexpr TextRule kWorkflowKind{.min = 1, .max = 20, .oneOf = kWorkflowKinds};

Op workflowTrack(const Params& p, bool tracked) {
    p.fields({"sessionId", "expectedVersion"});
    Op::WorkflowTrack t;
    t.sessionId = p.text("sessionId", kSessionId);
    t.expectedVersion = p.text("expectedVersion", kVersion);
    t.tracked = tracked;
    return {std::move(t)};
}

Op workflowUpdate(const Params& p) {
    p.fields({"sessionId", "expectedVersion"}, {"name", "description", "kind"});
    Op::WorkflowUpdate u;
    u.sessionId = p.text("sessionId", kSessionId);
    u.expectedVersion = p.text("expectedVersion", kVersion);
    u.name = p.optionalText("name", kWorkflowName);
    u.description = p.optionalText("description", kWorkflowDescription);
    u.kind = p.optionalText("kind", kWorkflowKind);
    if (!u.name && !u.description && !u.kind) refuse();
    return {std::move(u)};
}

Op workflowConfigure(const Params& p) {
    p.fields({"sessionId", "expectedVersion"}, {"name", "description", "kind", "tracked", "windowFingerprint"});
    Op::WorkflowConfigure c;
    c.sessionId = p.text("sessionId", kSessionId);
    c.expectedVersion = p.text("expectedVersion", kVersion);
    c.name = p.optionalText("name", kWorkflowName);
    c.description = p.optionalText("description", kWorkflowDescription);
    c.kind = p.optionalText("kind", kWorkflowKind);
    c.tracked = p.boolean("tracked");
    c.windowFingerprint = p.optionalText("windowFingerprint", {.min = 1, .max = 300, .noNul = true});
    const bool named = c.name || c.description || c.kind;
    if (!named && !c.tracked) refuse();
    // A window fingerprint always comes with a name, description or kind, never with tracking.
    if (c.windowFingerprint && c.tracked) refuse();
    return {std::move(c)};
}

Op decodeAction(std::string_view action, const Params& p) {
    if (action == "focus") return focus(p);
    if (action == "apps:open") {
        p.fields({"bundleId"});
        return {Op::OpenApp{p.text("bundleId", {.min = 3, .max = 256, .pattern = Pattern::bundleId})}};
    }
    if (action == "files:open") return file(p, true);
    if (action == "files:reveal") return file(p, false);
    if (action == "screen:lock" || action == "clipboard:clear") {
        if (p.size() != 0) refuse();
        if (action == "screen:lock") return {Op::LockScreen{}};
        return {Op::ClearClipboard{}};
    }
    if (action == "clipboard:set") {
        p.fields({"text"});
        return {Op::SetClipboard{p.text("text", {.min = 0, .max = 50'000})}};
    }
    if (action == "clipboard:delete") {
        p.fields({"itemId"});
        return {Op::DeleteClipboard{itemId(p)}};
    }
    if (action == "clipboard:restore") {
        p.fields({"itemId", "expectedVersion", "mode"});
        Op::RestoreClipboard r;
        r.itemId = itemId(p);
        r.expectedVersion = p.text("expectedVersion", kVersion);
        r.mode = p.text("mode", {.min = 1, .max = 8, .oneOf = kRestoreModes});
        return {std::move(r)};
    }
    if (action == "clipboard:pin") {
        p.fields({"itemId", "expectedVersion", "pinned"});
        Op::PinClipboard r;
        r.itemId = itemId(p);
        r.expectedVersion = p.text("expectedVersion", kVersion);
        r.pinned = p.requiredBoolean("pinned");
        return {std::move(r)};
    }
    if (action == "keep-awake:set") return keepAwake(p);
    if (action == "keep-awake:change") return humanPower(p);
    if (action == "audio:set") return audio(p);
    if (action == "jobs:submit") return submitJob(p);
    if (action == "jobs:cancel") return cancelJob(p);
    if (action == "device:rename") {
        p.fields({"name"});
        return {Op::Rename{p.text("name", {.min = 1, .max = 80, .trimmed = true, .noControls = true})}};
    }
    if (action == "workflows:track") return workflowTrack(p, true);
    if (action == "workflows:untrack") return workflowTrack(p, false);
    if (action == "workflows:update") return workflowUpdate(p);
    if (action == "workflows:configure") return workflowConfigure(p);
    refuse();
}

}  // namespace

core::Expected<NativeTypedOperation, NativeParametersError> NativeTypedOperation::decode(std::string_view action,
                                                                                        std::string_view json) {
    auto document = readNativeParameters(json);
    if (!document) return core::unexpected(document.error());
    try {
        return decodeAction(action, Params(document->root()));
    } catch (const Refused& failure) {
        return core::unexpected(failure.error());
    }
}

}  // namespace vantorel::protocol
