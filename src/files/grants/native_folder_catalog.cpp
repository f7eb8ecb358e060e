#include "files/grants/native_folder_catalog.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <set>

#include "core/iso8601.h"
#include "core/record.h"
#include "core/strict_json.h"

namespace vantorel::files {

VT_RECORD_TABLE(NativeFolderCatalogItem,
                VT_FIELD(NativeFolderCatalogItem, id),
                VT_FIELD(NativeFolderCatalogItem, revision),
                VT_FIELD(NativeFolderCatalogItem, name),
                VT_FIELD(NativeFolderCatalogItem, displayPath))

VT_RECORD_TABLE(NativeFolderCatalogResult,
                VT_FIELD(NativeFolderCatalogResult, success),
                VT_FIELD(NativeFolderCatalogResult, command),
                VT_FIELD(NativeFolderCatalogResult, folderCatalogPolicyVersion),
                VT_FIELD(NativeFolderCatalogResult, folders),
                VT_FIELD(NativeFolderCatalogResult, unavailableCount),
                VT_FIELD(NativeFolderCatalogResult, error))

namespace {

using Error = NativeFolderGrantError;

// The canonically composed form: paths are ordered by the scalar values of this text (equality
// stays byte for byte).
std::string composed(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (nfc->isNormalized(source, status) && U_SUCCESS(status)) return text;
    status = U_ZERO_ERROR;
    const auto normalized = nfc->normalize(source, status);
    if (U_FAILURE(status)) return text;
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

}  // namespace

NativeFolderCatalogResult NativeFolderCatalogResult::failure(NativeFolderGrantError error) {
    NativeFolderCatalogResult result;
    result.error = std::string(toString(error));
    return result;
}

NativeFolderCatalog::NativeFolderCatalog(std::shared_ptr<NativeFolderGrantJournal> journal,
                                         std::vector<Record> records, NativeFolderCatalogResult result)
    : journal_(std::move(journal)), records_(std::move(records)), result_(std::move(result)) {}

core::Expected<std::unique_ptr<NativeFolderCatalog>, NativeFolderGrantError> NativeFolderCatalog::build(
    const NativeFolderGrantContext& context) {
    if (context.bookmarks.size() > NativeFolderGrantJournal::kMaxEntries) return core::unexpected(Error::limit);
    if (!context.journal) return core::unexpected(Error::storage);

    std::vector<Record> records;
    std::set<std::string> seen;
    std::int64_t unavailable = 0;
    for (const auto& bookmark : context.bookmarks) {
        if (!seen.insert(bookmark.data).second) continue;
        auto root = NativeFolderRoot::open(bookmark);
        core::Expected<NativeFolderGrantEntry, Error> entry = core::unexpected(Error::unavailable);
        std::string name;
        if (root) entry = context.journal->entry(bookmark.data, (*root)->identity());
        auto checked = !root    ? core::Expected<void, Error>(core::unexpected(root.error()))
                       : !entry ? core::Expected<void, Error>(core::unexpected(entry.error()))
                                : (*root)->verify();
        if (checked) {
            name = confined::lastComponent((*root)->path());
            if (name.empty() || name.size() > kMaxNameBytes) checked = core::unexpected(Error::unavailable);
        }
        if (!checked) {
            if (checked.error() == Error::expired || checked.error() == Error::unavailable) {
                ++unavailable;
                continue;
            }
            return core::unexpected(checked.error());
        }
        NativeFolderCatalogItem item{entry->id, entry->revision, std::move(name), (*root)->path()};
        records.push_back({bookmark.data, std::move(*root), std::move(*entry), std::move(item)});
    }

    std::vector<std::pair<std::string, Record>> keyed;
    keyed.reserve(records.size());
    for (auto& record : records) keyed.emplace_back(composed(record.item.displayPath), std::move(record));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return a.second.item.id < b.second.item.id;
    });
    // Another bookmark of a folder already listed is dropped, not counted.
    std::vector<Record> kept;
    std::set<std::string> paths;
    for (auto& [key, record] : keyed) {
        if (paths.insert(record.item.displayPath).second) kept.push_back(std::move(record));
    }

    NativeFolderCatalogResult result;
    result.success = true;
    result.folders.emplace();
    for (const auto& record : kept) result.folders->push_back(record.item);
    result.unavailableCount = unavailable;
    const auto encoded = core::encodeRecord(result);
    if (!encoded || encoded->size() > kMaxResultBytes) return core::unexpected(Error::limit);
    return std::unique_ptr<NativeFolderCatalog>(
        new NativeFolderCatalog(context.journal, std::move(kept), std::move(result)));
}

std::vector<NativeFolderGrantPair> NativeFolderCatalog::pairs() const {
    std::vector<NativeFolderGrantPair> out;
    out.reserve(records_.size());
    for (const auto& record : records_) out.emplace_back(record.bookmark, record.entry);
    return out;
}

std::optional<NativeFolderGrantError> NativeFolderCatalog::verifyRoots() const {
    for (const auto& record : records_) {
        if (auto ok = record.root->verify(); !ok) return ok.error();
    }
    return std::nullopt;
}

core::Expected<std::string, NativeFolderCatalogRequest::Error> NativeFolderCatalogRequest::requestID(
    std::string_view bytes, const std::optional<std::string>& sessionId, std::string_view protocolVersion,
    std::int64_t nowMillis) {
    auto document = core::NativeRemoteInput::validatedObject(bytes);
    if (!document) return core::unexpected(Error(document.error()));
    const auto invalid = core::unexpected(Error(NativeFolderGrantError::invalid));
    const auto root = document->root();
    static constexpr std::string_view kKeys[] = {"type",      "sourceRole", "sessionId", "protocolVersion",
                                                 "timestamp", "requestId",  "payload"};
    if (root.size() != std::size(kKeys)) return invalid;
    for (const auto key : kKeys) {
        if (!root.find(key)) return invalid;
    }
    const auto text = [&](std::string_view key) -> std::optional<std::string_view> {
        const auto value = root.find(key);
        if (!value || !value->isString()) return std::nullopt;
        return value->string();
    };
    if (text("type") != "GET_AUTHORIZED_FOLDERS") return invalid;
    if (text("sourceRole") != "server") return invalid;
    if (!sessionId || sessionId->empty() || text("sessionId") != std::string_view(*sessionId)) return invalid;
    if (text("protocolVersion") != protocolVersion) return invalid;
    const auto requestId = text("requestId");
    if (!requestId || requestId->empty() || requestId->size() > kMaxRequestIdBytes) return invalid;
    const auto payload = root.find("payload");
    if (!payload || !payload->isObject() || payload->size() != 0) return invalid;
    const auto timestamp = text("timestamp");
    if (!timestamp) return invalid;
    auto at = core::parseIso8601Millis(*timestamp);
    if (!at) at = core::parseIso8601Seconds(*timestamp);
    if (!at) return invalid;
    const std::int64_t skew = nowMillis > *at ? nowMillis - *at : *at - nowMillis;
    if (skew > kMaxClockSkewMillis) return invalid;
    return std::string(*requestId);
}

}  // namespace vantorel::files
