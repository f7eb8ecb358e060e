#include <algorithm>
#include <array>
#include <initializer_list>
#include <set>

#include "core/iso8601.h"
#include "core/record.h"
#include "core/strict_json.h"
#include "core/uuid.h"
#include "files/scoped/native_scoped_files_request.h"
#include "files/scoped/native_scoped_files_response.h"
#include "files/scoped/scoped_text.h"
#include "files/search/native_scoped_file_match.h"

namespace vantorel::files {

VT_RECORD_TABLE(NativeScopedFileEntry,
                VT_FIELD(NativeScopedFileEntry, fileId),
                VT_FIELD(NativeScopedFileEntry, name),
                VT_FIELD(NativeScopedFileEntry, ext),
                VT_FIELD(NativeScopedFileEntry, kind),
                VT_FIELD(NativeScopedFileEntry, folderHint),
                VT_FIELD(NativeScopedFileEntry, modifiedAt),
                VT_FIELD(NativeScopedFileEntry, sizeBytes),
                VT_FIELD(NativeScopedFileEntry, confidence),
                VT_FIELD(NativeScopedFileEntry, canOpen),
                VT_FIELD(NativeScopedFileEntry, version))

VT_RECORD_TABLE(NativeScopedFileCapabilities,
                VT_FIELD(NativeScopedFileCapabilities, operations),
                VT_FIELD(NativeScopedFileCapabilities, maxChunkBytes),
                VT_FIELD(NativeScopedFileCapabilities, maxFileBytes),
                VT_FIELD(NativeScopedFileCapabilities, maxResults),
                VT_FIELD(NativeScopedFileCapabilities, concurrentReads),
                VT_FIELD(NativeScopedFileCapabilities, concurrentSearches))

VT_RECORD_TABLE(NativeDesktopTargetsQuery,
                VT_FIELD(NativeDesktopTargetsQuery, query),
                VT_FIELD(NativeDesktopTargetsQuery, scopes),
                VT_FIELD(NativeDesktopTargetsQuery, intent))

VT_RECORD_TABLE(NativeDesktopTarget,
                VT_FIELD(NativeDesktopTarget, targetType),
                VT_FIELD(NativeDesktopTarget, name),
                VT_FIELD(NativeDesktopTarget, confidence),
                VT_FIELD(NativeDesktopTarget, scope),
                VT_FIELD(NativeDesktopTarget, suggestedAction),
                VT_FIELD(NativeDesktopTarget, windowId),
                VT_FIELD(NativeDesktopTarget, bundleId),
                VT_FIELD(NativeDesktopTarget, appName),
                VT_FIELD(NativeDesktopTarget, windowTitle))

VT_RECORD_TABLE(NativeDesktopTargetsResult,
                VT_FIELD(NativeDesktopTargetsResult, status),
                VT_FIELD(NativeDesktopTargetsResult, candidates),
                VT_FIELD(NativeDesktopTargetsResult, durationMs),
                VT_FIELD(NativeDesktopTargetsResult, scopesSearched))

VT_RECORD_TABLE(NativeContextHintsQuery,
                VT_FIELD(NativeContextHintsQuery, query),
                VT_FIELD(NativeContextHintsQuery, sources),
                VT_FIELD(NativeContextHintsQuery, targets),
                VT_FIELD(NativeContextHintsQuery, limit))

VT_RECORD_TABLE(NativeContextHint,
                VT_FIELD(NativeContextHint, source),
                VT_FIELD(NativeContextHint, targetType),
                VT_FIELD(NativeContextHint, name),
                VT_FIELD(NativeContextHint, confidence),
                VT_FIELD(NativeContextHint, observedAt),
                VT_FIELD(NativeContextHint, available),
                VT_FIELD(NativeContextHint, unavailableReason),
                VT_FIELD(NativeContextHint, windowId),
                VT_FIELD(NativeContextHint, bundleId),
                VT_FIELD(NativeContextHint, appName),
                VT_FIELD(NativeContextHint, clipboardItemId),
                VT_FIELD(NativeContextHint, file))

VT_RECORD_TABLE(NativeScopedFilesResponse,
                VT_FIELD(NativeScopedFilesResponse, success),
                VT_FIELD(NativeScopedFilesResponse, command),
                VT_FIELD(NativeScopedFilesResponse, fileScopePolicyVersion),
                VT_FIELD(NativeScopedFilesResponse, operation),
                VT_FIELD(NativeScopedFilesResponse, scopeFingerprint),
                VT_FIELD(NativeScopedFilesResponse, error),
                VT_FIELD(NativeScopedFilesResponse, capabilities),
                VT_FIELD(NativeScopedFilesResponse, results),
                VT_FIELD(NativeScopedFilesResponse, desktopTargets),
                VT_FIELD(NativeScopedFilesResponse, contextHints),
                VT_FIELD(NativeScopedFilesResponse, fileName),
                VT_FIELD(NativeScopedFilesResponse, kind),
                VT_FIELD(NativeScopedFilesResponse, sizeBytes),
                VT_FIELD(NativeScopedFilesResponse, version),
                VT_FIELD(NativeScopedFilesResponse, canOpen),
                VT_FIELD(NativeScopedFilesResponse, mimeType),
                VT_FIELD(NativeScopedFilesResponse, offset),
                VT_FIELD(NativeScopedFilesResponse, nextOffset),
                VT_FIELD(NativeScopedFilesResponse, totalBytes),
                VT_FIELD(NativeScopedFilesResponse, eof),
                VT_FIELD(NativeScopedFilesResponse, dataBase64))

namespace {

constexpr std::array<std::string_view, 7> kOperations = {"capabilities", "search",   "projects", "desktopTargets",
                                                         "contextHints", "metadata", "chunk"};

}  // namespace

std::string_view toString(NativeScopedFilesOperation operation) {
    return kOperations[static_cast<std::size_t>(operation)];
}

std::optional<NativeScopedFilesOperation> scopedFilesOperationFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < kOperations.size(); ++i) {
        if (kOperations[i] == raw) return static_cast<NativeScopedFilesOperation>(i);
    }
    return std::nullopt;
}

std::string_view toString(NativeScopedFilesError error) {
    switch (error) {
        case NativeScopedFilesError::invalid: return "INVALID_SCOPED_FILE_REQUEST";
        case NativeScopedFilesError::reference: return "FILE_REFERENCE_EXPIRED";
        case NativeScopedFilesError::busy: return "TRANSFER_BUSY";
        case NativeScopedFilesError::unavailable: return "FILE_ACCESS_UNAVAILABLE";
    }
    return "FILE_ACCESS_UNAVAILABLE";
}

NativeScopedFilesResponse NativeScopedFilesResponse::answer(NativeScopedFilesOperation operation) {
    NativeScopedFilesResponse response;
    response.success = true;
    response.operation = std::string(toString(operation));
    return response;
}

NativeScopedFilesResponse NativeScopedFilesResponse::refusal(NativeScopedFilesOperation operation,
                                                             std::string_view code,
                                                             const std::optional<std::string>& scopeFingerprint) {
    NativeScopedFilesResponse response;
    response.success = false;
    response.operation = std::string(toString(operation));
    response.error = std::string(code);
    response.scopeFingerprint = scopeFingerprint;
    return response;
}

// ---- the decoder ----

namespace {

using core::json::Type;
using core::json::Value;
using RequestError = NativeScopedFilesRequest::Error;

struct Refused {
    RequestError error;
};

[[noreturn]] void refuse() { throw Refused{NativeScopedFilesError::invalid}; }
void require(bool condition) {
    if (!condition) refuse();
}

bool hasExactlyKeys(const Value& object, std::initializer_list<std::string_view> keys) {
    if (!object.isObject() || object.size() != keys.size()) return false;
    for (const auto key : keys) {
        if (!object.find(key)) return false;
    }
    return true;
}

bool keysWithin(const Value& object, std::initializer_list<std::string_view> required,
                std::initializer_list<std::string_view> optional) {
    for (const auto key : required) {
        if (!object.find(key)) return false;
    }
    for (const auto member : object.members()) {
        if (std::find(required.begin(), required.end(), member.name) == required.end() &&
            std::find(optional.begin(), optional.end(), member.name) == optional.end())
            return false;
        if (member.value.isNull()) return false;
    }
    return true;
}

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string text(const Value& value) {
    require(value.isString());
    return std::string(value.string());
}
// Plain whole numbers only.
std::int64_t integer(const Value& value) {
    require(value.type() == Type::integer);
    return value.int64();
}
std::vector<std::string> texts(const Value& value) {
    require(value.isArray());
    std::vector<std::string> out;
    for (const auto element : value.elements()) out.push_back(text(element));
    return out;
}
std::optional<std::string> optionalText(const Value& object, std::string_view key) {
    const auto value = object.find(key);
    if (!value) return std::nullopt;
    return text(*value);
}
std::optional<std::int64_t> optionalInteger(const Value& object, std::string_view key) {
    const auto value = object.find(key);
    if (!value) return std::nullopt;
    return integer(*value);
}

std::optional<std::int64_t> dateTime(std::string_view value) {
    if (auto at = core::parseIso8601Millis(value)) return at;
    return core::parseIso8601Seconds(value);
}

// 1 to `most` entries, none twice, each in `allowed`.
bool closedList(const std::vector<std::string>& values, std::size_t most,
                std::initializer_list<std::string_view> allowed) {
    if (values.empty() || values.size() > most) return false;
    std::set<std::string> seen;
    for (const auto& value : values) {
        if (!seen.insert(value).second) return false;
        if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) return false;
    }
    return true;
}

using scoped_text::trimmed;

NativeFileScope fileScope(const Value& value) {
    require(value.isObject());
    auto scope = NativeFileScope::decodeObject(value);
    if (!scope) throw Refused{scope.error()};
    return *scope;
}

NativeScopedFilesRequest decodeOrThrow(std::string_view bytes, const std::optional<std::string>& sessionId,
                                       std::string_view protocolVersion, std::int64_t nowMillis) {
    auto document = core::NativeRemoteInput::validatedObject(bytes);
    if (!document) throw Refused{document.error()};
    const auto root = document->root();
    require(hasExactlyKeys(root, {"type", "sourceRole", "sessionId", "protocolVersion", "timestamp", "requestId",
                              "payload"}));
    require(optionalText(root, "type") == "SCOPED_FILE_ACCESS");
    require(optionalText(root, "sourceRole") == "server");
    require(sessionId && !sessionId->empty() && optionalText(root, "sessionId") == *sessionId);
    require(optionalText(root, "protocolVersion") == protocolVersion);
    const auto requestId = text(*root.find("requestId"));
    require(!requestId.empty() && requestId.size() <= NativeScopedFilesRequest::kMaxRequestIdBytes &&
            !hasNul(requestId));
    const auto timestamp = text(*root.find("timestamp"));
    const auto payload = *root.find("payload");
    require(payload.isObject());
    const auto operationValue = payload.find("operation");
    require(operationValue && operationValue->isString());
    const auto at = dateTime(timestamp);
    require(at.has_value());
    require((nowMillis > *at ? nowMillis - *at : *at - nowMillis) <= NativeScopedFilesRequest::kMaxClockSkewMillis);

    const auto operation = scopedFilesOperationFromRaw(operationValue->string());
    require(operation.has_value());
    using Op = NativeScopedFilesOperation;
    bool keys = false;
    switch (*operation) {
        case Op::capabilities: keys = keysWithin(payload, {"version", "operation"}, {}); break;
        case Op::desktopTargets:
            keys = keysWithin(payload, {"version", "operation", "connectionId", "desktop"}, {});
            break;
        case Op::contextHints:
            keys = keysWithin(payload, {"version", "operation", "connectionId", "hints"}, {"fileScope"});
            break;
        case Op::search:
            keys = keysWithin(payload, {"version", "operation", "connectionId", "fileScope", "search"}, {});
            break;
        case Op::projects:
            keys = keysWithin(payload, {"version", "operation", "connectionId", "fileScope", "query", "limit"}, {});
            break;
        case Op::metadata:
            keys = keysWithin(payload, {"version", "operation", "connectionId", "fileScope", "fileId"}, {});
            break;
        case Op::chunk:
            keys = keysWithin(payload, {"version", "operation", "connectionId", "fileScope", "fileId", "offset", "limit"},
                              {"expectedVersion"});
            break;
    }
    require(keys);

    NativeScopedFilesRequest request;
    request.requestId = requestId;
    auto& out = request.payload;
    out.operation = *operation;
    if (*operation != Op::capabilities) {
        out.connectionId = text(*payload.find("connectionId"));
        require(NativeScopedFilesRequest::identifier(*out.connectionId));
    }
    if (*operation == Op::desktopTargets) {
        const auto desktop = *payload.find("desktop");
        require(hasExactlyKeys(desktop, {"query", "scopes", "intent"}));
        out.desktop = NativeDesktopTargetsQuery{text(*desktop.find("query")), texts(*desktop.find("scopes")),
                                                text(*desktop.find("intent"))};
    }
    if (*operation == Op::contextHints) {
        const auto hints = *payload.find("hints");
        require(hasExactlyKeys(hints, {"query", "sources", "targets", "limit"}));
        if (const auto scope = payload.find("fileScope"); scope && scope->isObject()) out.fileScope = fileScope(*scope);
        else require(!scope);
        out.hints = NativeContextHintsQuery{text(*hints.find("query")), texts(*hints.find("sources")),
                                            texts(*hints.find("targets")), integer(*hints.find("limit"))};
    }
    if (*operation == Op::search || *operation == Op::projects || *operation == Op::metadata ||
        *operation == Op::chunk)
        out.fileScope = fileScope(*payload.find("fileScope"));
    if (*operation == Op::search) {
        const auto search = *payload.find("search");
        require(search.isObject());
        require(keysWithin(search, {"query"},
                           {"kinds", "limit", "folderHint", "modifiedAfter", "modifiedBefore", "createdAfter",
                            "createdBefore"}));
        NativeScopedFilesSearch decoded;
        decoded.query = text(*search.find("query"));
        if (const auto kinds = search.find("kinds")) decoded.kinds = texts(*kinds);
        decoded.limit = optionalInteger(search, "limit");
        decoded.folderHint = optionalText(search, "folderHint");
        decoded.modifiedAfter = optionalText(search, "modifiedAfter");
        decoded.modifiedBefore = optionalText(search, "modifiedBefore");
        decoded.createdAfter = optionalText(search, "createdAfter");
        decoded.createdBefore = optionalText(search, "createdBefore");
        out.search = std::move(decoded);
    }
    out.version = integer(*payload.find("version"));
    out.fileId = optionalText(payload, "fileId");
    out.offset = optionalInteger(payload, "offset");
    out.limit = optionalInteger(payload, "limit");
    out.expectedVersion = optionalText(payload, "expectedVersion");
    out.query = optionalText(payload, "query");

    require(out.version == 1);
    if (out.fileId) require(core::isLowerUuid(*out.fileId));
    if (out.search) {
        const auto& search = *out.search;
        require(!search.query.empty() && search.query.size() <= NativeScopedFilesRequest::kMaxQueryBytes &&
                !hasNul(search.query));
        if (search.limit) require(*search.limit >= 1 && *search.limit <= 25);
        if (search.folderHint) require(search.folderHint->size() <= 256 && !hasNul(*search.folderHint));
        if (search.kinds)
            require(closedList(*search.kinds, 8,
                               {"pdf", "image", "video", "audio", "document", "archive", "folder", "other"}));
        for (const auto* date : {&search.modifiedAfter, &search.modifiedBefore, &search.createdAfter,
                                 &search.createdBefore}) {
            if (*date) require((*date)->size() <= 40 && dateTime(**date).has_value());
        }
    }
    if (*operation == Op::desktopTargets) {
        const auto& desktop = *out.desktop;
        require(!trimmed(desktop.query).empty() && desktop.query.size() <= NativeScopedFilesRequest::kMaxQueryBytes &&
                !hasNul(desktop.query));
        require(closedList(desktop.scopes, 3, {"windows", "openApps", "installedApps"}));
        static constexpr std::string_view kIntents[] = {"focus", "screenshot", "open", "sendFile", "inspect", "reveal"};
        require(std::find(std::begin(kIntents), std::end(kIntents), desktop.intent) != std::end(kIntents));
    }
    if (*operation == Op::contextHints) {
        const auto& hints = *out.hints;
        require(hints.query.size() <= NativeScopedFilesRequest::kMaxQueryBytes && !hasNul(hints.query));
        require(closedList(hints.sources, 2, {"knownAliases", "actionHistory"}));
        if (std::find(hints.sources.begin(), hints.sources.end(), "knownAliases") != hints.sources.end())
            require(!trimmed(hints.query).empty());
        require(closedList(hints.targets, 3, {"desktop", "files", "clipboard"}));
        require(hints.limit >= 1 && hints.limit <= 25);
        const bool files = std::find(hints.targets.begin(), hints.targets.end(), "files") != hints.targets.end();
        require(files == out.fileScope.has_value());
    }
    if (*operation == Op::projects) {
        require(out.query && out.query->size() <= NativeScopedFilesRequest::kMaxQueryBytes && !hasNul(*out.query));
        require(out.limit && *out.limit >= 1 && *out.limit <= 25);
    }
    if (*operation == Op::chunk) {
        require(out.offset && *out.offset >= 0 && *out.offset <= NativeScopedFilesRequest::kMaxOffset);
        require(out.limit && *out.limit >= 1 && *out.limit <= NativeScopedFilesRequest::kMaxChunk);
        if (*out.offset > 0) require(out.expectedVersion.has_value());
        if (out.expectedVersion) {
            const auto& version = *out.expectedVersion;
            require(version.size() == 64 && std::all_of(version.begin(), version.end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                    }));
        }
    }
    return request;
}

}  // namespace

core::Expected<NativeScopedFilesRequest, NativeScopedFilesRequest::Error> NativeScopedFilesRequest::decode(
    std::string_view bytes, const std::optional<std::string>& sessionId, std::string_view protocolVersion,
    std::int64_t nowMillis) {
    try {
        return decodeOrThrow(bytes, sessionId, protocolVersion, nowMillis);
    } catch (const Refused& refused) {
        return core::unexpected(refused.error);
    }
}

bool NativeScopedFilesRequest::identifier(std::string_view text) {
    if (text.empty() || text.size() > 200) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// ---- entries ----

NativeScopedFileEntry NativeScopedFileEntry::make(const std::string& fileId, const NativeScopedFileMatch& match,
                                                  const std::optional<std::string>& folderHint) {
    const auto base = match.entry(fileId);
    NativeScopedFileEntry entry;
    entry.fileId = fileId;
    entry.name = base.name;
    entry.ext = base.ext;
    entry.kind = std::string(protocol::wireName(match.kind));
    entry.folderHint = folderHint ? *folderHint : base.folderHint;
    entry.modifiedAt = base.modifiedAt;
    entry.sizeBytes = base.sizeBytes;
    entry.confidence = base.confidence;
    entry.canOpen = base.canOpen;
    entry.version = match.reference ? match.reference->version() : std::string();
    return entry;
}

}  // namespace vantorel::files
