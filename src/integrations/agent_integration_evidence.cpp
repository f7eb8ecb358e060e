#include "integrations/agent_integration_evidence.h"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "account/auth_service.h"
#include "account/http_client.h"
#include "core/async.h"
#include "core/iso8601.h"
#include "core/record.h"
#include "core/scheduler.h"
#include "core/text.h"
#include "integrations/mcp_service.h"
#include "integrations/unicode_text.h"

namespace vantorel::integrations {

using Evidence = AgentIntegrationEvidence;
using EntryID = Evidence::EntryID;
using Kind = Evidence::Hooks::Kind;
using Client = AgentHookConfiguration::Client;
using OwnerState = Evidence::OwnerState;
using HookStatus = Evidence::HookStatus;

VT_RECORD_TABLE(OwnerState::Device, VT_FIELD(OwnerState::Device, id))
VT_RECORD_TABLE(OwnerState::Connection, VT_FIELD(OwnerState::Connection, clientName),
                VT_FIELD(OwnerState::Connection, devices), VT_FIELD(OwnerState::Connection, scopes),
                VT_FIELD(OwnerState::Connection, revoked), VT_FIELD(OwnerState::Connection, archived))
VT_RECORD_TABLE(OwnerState, VT_FIELD(OwnerState, devices), VT_FIELD(OwnerState, connections))
VT_RECORD_TABLE(HookStatus, VT_FIELD(HookStatus, lastSignals))

namespace {

constexpr std::size_t kShownNameCharacters = 100;
constexpr std::chrono::seconds kIdleLimit{8};
constexpr std::chrono::seconds kOverallLimit{10};

// Control characters (Cc, Cf) each become one space; then the ends are trimmed.
icu::UnicodeString displayName(const std::string& clientName) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(clientName);
    icu::UnicodeString out;
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        const UChar32 c = text.char32At(i);
        const auto type = u_charType(c);
        out.append(type == U_CONTROL_CHAR || type == U_FORMAT_CHAR ? UChar32(' ') : c);
    }
    return core::trimmedUnicode(out);
}

// The first `count` user-perceived characters.
icu::UnicodeString leadingCharacters(const icu::UnicodeString& text, std::size_t count) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return text;
    characters->setText(text);
    int32_t end = characters->first();
    for (std::size_t n = 0; n < count; ++n) {
        const int32_t next = characters->next();
        if (next == icu::BreakIterator::DONE) return text;
        end = next;
    }
    return icu::UnicodeString(text, 0, end);
}

const icu::RegexPattern* compiled(const char16_t* source) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    icu::RegexPattern* pattern = icu::RegexPattern::compile(icu::UnicodeString(source), 0, where, status);
    if (U_FAILURE(status)) {
        delete pattern;
        return nullptr;
    }
    return pattern;
}

bool wholeMatch(const icu::RegexPattern* pattern, const icu::UnicodeString& text) {
    if (!pattern) return false;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status)) return false;
    const bool matched = matcher->matches(status);
    return U_SUCCESS(status) && matched;
}

bool isClaudeCodeVariant(const icu::UnicodeString& key) {
    static const std::unique_ptr<const icu::RegexPattern> pattern(compiled(uR"(claude code \([^()]*\))"));
    if (!wholeMatch(pattern.get(), key)) return false;
    const int32_t prefix = icu::UnicodeString(u"claude code (").length();
    return !core::trimmedUnicode(key, prefix, key.length() - 1).isEmpty();
}

bool isChatGPTVariant(const icu::UnicodeString& key) {
    static const std::unique_ptr<const icu::RegexPattern> pattern(
        compiled(uR"(chatgpt(?: (?:web|desktop|mobile|ios|android)| \([^()]+\)))"));
    return wholeMatch(pattern.get(), key);
}

bool accepts(const AgentIntegrationCatalog::Entry& entry, const icu::UnicodeString& key) {
    if (entry.clientNames.count(utf8(key))) return true;
    if (entry.id == EntryID::claudeCode) return isClaudeCodeVariant(key);
    if (entry.id == EntryID::chatGPT) return isChatGPTVariant(key);
    return false;
}

// The Finder's order of names: by the current locale's collation, digits compared as numbers.
void sortAsNames(std::vector<std::string>& names) {
    UErrorCode status = U_ZERO_ERROR;
    // The POSIX locale ("C") means no language was chosen: the root collation, not byte order.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !collator) {
        std::sort(names.begin(), names.end());
        return;
    }
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        UErrorCode compared = U_ZERO_ERROR;
        return collator->compareUTF8(a, b, compared) == UCOL_LESS;
    });
}

std::optional<std::string_view> signalKey(const AgentIntegrationCatalog::Entry& entry) {
    if (entry.hookClient) return AgentHookConfiguration::rawValue(*entry.hookClient);
    if (entry.id == EntryID::antigravity) return std::string_view("antigravity");
    return std::nullopt;
}

Evidence::LocalState hookClientState(Client client, const std::string& deviceID,
                                     const AgentHookConfiguration& configuration) {
    using State = AgentHookConfiguration::State;
    const auto unavailable = Evidence::LocalState{Evidence::Hooks::of(Kind::unavailable), std::nullopt};
    const auto disabled = configuration.hooksDisabled(client);
    if (!disabled) return unavailable;
    if (*disabled) return {Evidence::Hooks::of(Kind::disabled), std::nullopt};
    bool inlineHooks = false;
    if (client == Client::codex) {
        const auto settings = configuration.codexHookSettings();
        if (!settings) return unavailable;
        inlineHooks = settings->hasInlineHooks;
    }
    const auto state = configuration.state(client, deviceID, inlineHooks);
    if (!state) return unavailable;
    switch (state->kind) {
        case State::Kind::installed: return {Evidence::Hooks::of(Kind::installed), state->installation->setupId};
        case State::Kind::absent: return {Evidence::Hooks::of(Kind::notConfigured), std::nullopt};
        case State::Kind::manual: return {Evidence::Hooks::of(Kind::manual), std::nullopt};
        case State::Kind::incomplete: return {Evidence::Hooks::of(Kind::incomplete), std::nullopt};
    }
    return unavailable;
}

}  // namespace

Evidence::LocalStates Evidence::localStates(const std::string& deviceID, const std::optional<std::string>& ownerID,
                                            const AgentHookConfiguration& configuration,
                                            const AntigravityPlugin& plugin) {
    LocalStates out;
    for (const auto& entry : AgentIntegrationCatalog::entries()) {
        if (entry.id == EntryID::antigravity) {
            const auto record = ownerID ? plugin.installation(*ownerID, deviceID) : std::nullopt;
            if (!record) {
                out[entry.id] = {Hooks::of(Kind::notConfigured), std::nullopt};
                continue;
            }
            const auto disabled = plugin.isDisabled();
            if (!disabled) out[entry.id] = {Hooks::of(Kind::unavailable), std::nullopt};
            else if (*disabled) out[entry.id] = {Hooks::of(Kind::disabled), std::nullopt};
            else out[entry.id] = {Hooks::of(Kind::installed), record->setupId};
        } else if (!entry.hookClient) {
            out[entry.id] = {Hooks::of(Kind::unsupported), std::nullopt};
        } else {
            out[entry.id] = hookClientState(*entry.hookClient, deviceID, configuration);
        }
    }
    return out;
}

Evidence::States Evidence::local(const std::string& deviceID, const std::optional<std::string>& ownerID,
                                 const AgentHookConfiguration& configuration, const AntigravityPlugin& plugin) {
    States out;
    for (const auto& [id, local] : localStates(deviceID, ownerID, configuration, plugin))
        out[id] = State{local.hooks, MCP::unavailable, MCPUI::clientDependent, {}};
    return out;
}

Evidence::States Evidence::local(const std::string& deviceID, const std::optional<std::string>& ownerID,
                                 const AgentHookConfiguration& configuration) {
    return local(deviceID, ownerID, configuration, AntigravityPlugin::forHome(configuration.home));
}

core::Expected<Evidence::Connections, Evidence::ConnectionsFailure> Evidence::connections(
    std::string_view body, const std::string& deviceID) {
    auto owner = core::decodeRecordText<OwnerState>(body, core::json::Limits{std::size_t(kOwnerStateLimit), 64});
    if (!owner) return core::unexpected(ConnectionsFailure::undecodable);
    const bool listed = std::any_of(owner->devices.begin(), owner->devices.end(),
                                    [&](const OwnerState::Device& d) { return d.id == deviceID; });
    if (!listed) return core::unexpected(ConnectionsFailure::unavailable);

    Connections out;
    std::vector<const AgentIntegrationCatalog::Entry*> candidates;
    for (const auto& entry : AgentIntegrationCatalog::entries()) {
        out.statuses[entry.id] = entry.clientNames.empty() ? MCP::unavailable : MCP::notConnected;
        if (!entry.clientNames.empty()) candidates.push_back(&entry);
    }
    std::map<std::string, std::string> unlisted;  // lower-case key to the first name as written
    for (const auto& connection : owner->connections) {
        if (connection.revoked.value_or(false) || connection.archived.value_or(false)) continue;
        if (std::find(connection.devices.begin(), connection.devices.end(), deviceID) == connection.devices.end())
            continue;
        if (connection.scopes.empty() || !connection.clientName) continue;
        const icu::UnicodeString name = displayName(*connection.clientName);
        if (name.isEmpty()) continue;
        icu::UnicodeString key = name;
        key.toLower(icu::Locale::getRoot());
        const auto match = std::find_if(candidates.begin(), candidates.end(),
                                        [&](const AgentIntegrationCatalog::Entry* e) { return accepts(*e, key); });
        if (match != candidates.end()) out.statuses[(*match)->id] = MCP::connected;
        else unlisted.emplace(utf8(key), utf8(leadingCharacters(name, kShownNameCharacters)));
    }
    std::set<std::string> distinct;
    for (const auto& [key, shown] : unlisted) distinct.insert(shown);
    out.unlisted.assign(distinct.begin(), distinct.end());
    sortAsNames(out.unlisted);
    return out;
}

std::vector<AgentIntegrationCatalog::Entry> Evidence::displayedEntries(const States& states) {
    std::vector<AgentIntegrationCatalog::Entry> kept;
    for (const auto& entry : AgentIntegrationCatalog::entries()) {
        const auto it = states.find(entry.id);
        if (it == states.end()) continue;
        const Kind hooks = it->second.hooks.kind;
        const bool plugin = entry.id == EntryID::antigravity &&
                            (hooks == Kind::verified || hooks == Kind::disabled || hooks == Kind::installed);
        if (it->second.mcp == MCP::connected || plugin) kept.push_back(entry);
    }
    if (!kept.empty()) return kept;
    if (const auto custom = states.find(EntryID::custom);
        custom != states.end() && !custom->second.unlistedClients.empty())
        return {};
    const bool read = std::any_of(states.begin(), states.end(),
                                  [](const auto& s) { return s.second.mcp == MCP::notConnected; });
    if (!read) return {};
    return {AgentIntegrationCatalog::entry(EntryID::codex), AgentIntegrationCatalog::entry(EntryID::claudeCode)};
}

QCoro::Task<core::Expected<std::string, Evidence::ReadFailure>> Evidence::read(
    const ControlPlane& controlPlane, std::string path, std::optional<QueryItems> query, std::string token,
    std::int64_t limit, std::shared_ptr<core::Cancellation> cancellation) {
    if (cancellation && cancellation->isCancelled()) co_return core::unexpected(ReadFailure::cancelled);
    // Copied before the first wait: the caller's value may be gone by then.
    const ControlPlane plane = controlPlane;
    const auto address = controlPlaneAddress(plane.config, path, query.value_or(QueryItems{}));
    if (!address || limit < 0 || !plane.http) co_return core::unexpected(ReadFailure::unavailable);

    account::HttpRequest request;
    request.url = *address;
    request.method = "GET";
    request.headers.emplace_back("Authorization", "Bearer " + token);
    request.profile.timeLimit = kIdleLimit;
    request.profile.timeLimitKind = account::HttpProfile::TimeLimit::sinceLastByte;
    request.profile.overallTimeLimit = kOverallLimit;
    request.profile.maxResponseBytes = std::size_t(limit);
    request.profile.followRedirects = false;
    request.profile.onlyStatus = 200;
    auto result = co_await plane.http->send(std::move(request), cancellation);
    if (!result) {
        switch (result.error().kind) {
            case account::HttpFailure::Kind::cancelled: co_return core::unexpected(ReadFailure::cancelled);
            case account::HttpFailure::Kind::refused:
            case account::HttpFailure::Kind::tooLarge: co_return core::unexpected(ReadFailure::unavailable);
            case account::HttpFailure::Kind::timedOut:
            case account::HttpFailure::Kind::transport: co_return core::unexpected(ReadFailure::transport);
        }
    }
    if (result->status != 200) co_return core::unexpected(ReadFailure::unavailable);
    if (result->error) co_return core::unexpected(ReadFailure::transport);
    co_return std::move(result->body);
}

QCoro::Task<core::Expected<Evidence::States, Evidence::RefreshError>> Evidence::refresh(
    RefreshContext context, account::AuthService& auth, std::string ownerID, std::string deviceID,
    std::function<bool()> stillCurrent, std::shared_ptr<core::Cancellation> cancellation) {
    // Checked on entry and after every wait: a sign-out, another account or a newer request of
    // the caller ends the refresh with a cancellation.
    const auto accountHolds = [&] {
        if (cancellation && cancellation->isCancelled()) return false;
        if (stillCurrent && !stillCurrent()) return false;
        const auto uid = auth.uid();
        return auth.isSignedIn() && uid && *uid == ownerID;
    };
    const auto cancelled = core::unexpected(RefreshError::cancelled);
    if (!accountHolds()) co_return cancelled;
    if (!isValidDeviceID(deviceID) || !context.scheduler) co_return core::unexpected(RefreshError::unavailable);

    const AgentHookConfiguration firstConfiguration = context.configuration();
    const LocalStates first = localStates(deviceID, ownerID, firstConfiguration, context.plugin(firstConfiguration.home));

    const auto token = co_await identityToken(auth, *context.scheduler);
    if (!accountHolds()) co_return cancelled;
    if (!token) co_return core::unexpected(RefreshError::userAuthenticationRequired);

    States result;
    for (const auto& [id, local] : first) result[id] = State{local.hooks, MCP::unavailable, MCPUI::clientDependent, {}};

    const auto owner = co_await read(context.controlPlane, std::string("/owner/state"), std::nullopt, *token, kOwnerStateLimit,
                                     cancellation);
    if (!accountHolds()) co_return cancelled;
    if (owner) {
        if (const auto found = connections(*owner, deviceID)) {
            for (const auto& [id, status] : found->statuses) result[id].mcp = status;
            result[EntryID::custom].unlistedClients = found->unlisted;
        }
    }

    // One read at a time, in catalogue order.
    for (const auto& entry : AgentIntegrationCatalog::entries()) {
        const auto local = first.find(entry.id);
        if (local == first.end() || !local->second.setupId) continue;
        const auto key = signalKey(entry);
        if (!key) continue;
        // Built outside the wait (GCC 12 cannot keep array temporaries across one).
        std::string path = "/owner/devices/" + deviceID + "/hook-status";
        QueryItems query;
        query.emplace_back(std::string("setupId"), core::asciiLowered(*local->second.setupId));
        const auto body = co_await read(context.controlPlane, std::move(path), std::move(query), *token,
                                        kHookStatusLimit, cancellation);
        if (!accountHolds()) co_return cancelled;
        if (!body) continue;
        const auto status = core::decodeRecordText<HookStatus>(*body, core::json::Limits{std::size_t(kHookStatusLimit), 8});
        if (!status) continue;
        const auto signal = status->lastSignals.find(std::string(*key));
        if (signal == status->lastSignals.end()) continue;
        // Whatever its age: no freshness window applies.
        if (const auto at = core::parseIso8601Millis(signal->second)) result[entry.id].hooks = Hooks::verified(*at);
    }

    // Changes made meanwhile (a reinstall, say) win over what was verified for the old setup.
    const AgentHookConfiguration secondConfiguration = context.configuration();
    const LocalStates second =
        localStates(deviceID, ownerID, secondConfiguration, context.plugin(secondConfiguration.home));
    for (const auto& [id, now] : second) {
        const auto before = first.find(id);
        if (before == first.end() || !(before->second.hooks == now.hooks) || before->second.setupId != now.setupId)
            result[id].hooks = now.hooks;
    }
    if (!accountHolds()) co_return cancelled;
    co_return result;
}

}  // namespace vantorel::integrations
