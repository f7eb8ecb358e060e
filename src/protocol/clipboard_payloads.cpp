#include "protocol/clipboard_payloads.h"

#include "protocol/coding.h"

namespace vantorel::protocol {
namespace {
using coding::Json;
using coding::ObjectReader;
using coding::put;
}  // namespace

void to_json(Json& j, const GetClipboardPayload& v) {
    j = Json::object();
    j["includeText"] = v.includeText;
}
void from_json(const Json& j, GetClipboardPayload& v) {
    ObjectReader r(j);
    v.includeText = r.boolean("includeText");
}

void to_json(Json& j, const SetClipboardTextPayload& v) {
    j = Json::object();
    j["text"] = v.text;
}
void from_json(const Json& j, SetClipboardTextPayload& v) {
    ObjectReader r(j);
    v.text = r.string("text");
}

void to_json(Json& j, const GetClipboardHistoryPayload& v) {
    j = Json::object();
    put(j, "limit", v.limit);
}
void from_json(const Json& j, GetClipboardHistoryPayload& v) {
    ObjectReader r(j);
    v.limit = r.optInt64("limit");
}

void to_json(Json& j, const RestoreClipboardItemPayload& v) {
    j = Json::object();
    j["itemId"] = v.itemId;
}
void from_json(const Json& j, RestoreClipboardItemPayload& v) {
    ObjectReader r(j);
    v.itemId = r.string("itemId");
}

void to_json(Json& j, const PinClipboardItemPayload& v) {
    j = Json::object();
    j["itemId"] = v.itemId;
    j["pinned"] = v.pinned;
}
void from_json(const Json& j, PinClipboardItemPayload& v) {
    ObjectReader r(j);
    v.itemId = r.string("itemId");
    v.pinned = r.boolean("pinned");
}

void to_json(Json& j, const ClipboardCapabilities& v) {
    j = Json::object();
    j["editable"] = v.editable;
    j["transferable"] = v.transferable;
    j["aiTransformable"] = v.aiTransformable;
}
void from_json(const Json& j, ClipboardCapabilities& v) {
    ObjectReader r(j);
    v.editable = r.boolean("editable");
    v.transferable = r.boolean("transferable");
    v.aiTransformable = r.boolean("aiTransformable");
}

void to_json(Json& j, const ClipboardFileEntry& v) {
    j = Json::object();
    j["name"] = v.name;
    j["sizeBytes"] = v.sizeBytes;
    j["extension"] = v.extension;
    put(j, "mimeType", v.mimeType);
    put(j, "fileId", v.fileId);
    put(j, "thumbnailDataUrl", v.thumbnailDataUrl);
    put(j, "path", v.path);
    put(j, "modifiedAt", v.modifiedAt);
}
void from_json(const Json& j, ClipboardFileEntry& v) {
    ObjectReader r(j);
    v.name = r.string("name");
    v.sizeBytes = r.int64("sizeBytes");
    v.extension = r.string("extension");
    v.mimeType = r.optString("mimeType");
    v.fileId = r.optString("fileId");
    v.thumbnailDataUrl = r.optString("thumbnailDataUrl");
    v.path = r.optString("path");
    v.modifiedAt = r.optString("modifiedAt");
}

void to_json(Json& j, const ClipboardSnapshot& v) {
    j = Json::object();
    j["contentType"] = v.contentType;
    j["capabilities"] = v.capabilities;
    put(j, "textPreview", v.textPreview);
    put(j, "thumbnailDataUrl", v.thumbnailDataUrl);
    put(j, "text", v.text);
    put(j, "htmlText", v.htmlText);
    put(j, "characterCount", v.characterCount);
    j["changeCount"] = v.changeCount;
    j["isSensitive"] = v.isSensitive;
    put(j, "sourceApp", v.sourceApp);
    put(j, "sourceAppBundleId", v.sourceAppBundleId);
    put(j, "copiedAt", v.copiedAt);
    j["availableFormats"] = v.availableFormats;
    j["sizeBytes"] = v.sizeBytes;
    j["isTruncated"] = v.isTruncated;
    put(j, "originalByteCount", v.originalByteCount);
    put(j, "fileEntries", v.fileEntries);
}
void from_json(const Json& j, ClipboardSnapshot& v) {
    ObjectReader r(j);
    v.contentType = r.string("contentType");
    v.capabilities = r.record<ClipboardCapabilities>("capabilities");
    v.textPreview = r.optString("textPreview");
    v.thumbnailDataUrl = r.optString("thumbnailDataUrl");
    v.text = r.optString("text");
    v.htmlText = r.optString("htmlText");
    v.characterCount = r.optInt64("characterCount");
    v.changeCount = r.int64("changeCount");
    v.isSensitive = r.boolean("isSensitive");
    v.sourceApp = r.optString("sourceApp");
    v.sourceAppBundleId = r.optString("sourceAppBundleId");
    v.copiedAt = r.optString("copiedAt");
    v.availableFormats = r.stringList("availableFormats");
    v.sizeBytes = r.int64("sizeBytes");
    v.isTruncated = r.boolean("isTruncated");
    v.originalByteCount = r.optInt64("originalByteCount");
    v.fileEntries = r.optList<ClipboardFileEntry>("fileEntries");
}

void to_json(Json& j, const ClipboardHistoryItem& v) {
    j = Json::object();
    j["id"] = v.id;
    j["contentType"] = v.contentType;
    j["preview"] = v.preview;
    put(j, "text", v.text);
    put(j, "htmlText", v.htmlText);
    j["createdAt"] = v.createdAt;
    put(j, "sourceApp", v.sourceApp);
    j["hash"] = v.hash;
    put(j, "fileEntries", v.fileEntries);
    put(j, "thumbnailDataUrl", v.thumbnailDataUrl);
    j["pinned"] = v.pinned;
    j["isSensitive"] = v.isSensitive;
    put(j, "originalSaved", v.originalSaved);
    put(j, "restoreMode", v.restoreMode);
    put(j, "version", v.version);
}
void from_json(const Json& j, ClipboardHistoryItem& v) {
    ObjectReader r(j);
    v.id = r.string("id");
    v.contentType = r.string("contentType");
    v.preview = r.string("preview");
    v.text = r.optString("text");
    v.htmlText = r.optString("htmlText");
    v.createdAt = r.string("createdAt");
    v.sourceApp = r.optString("sourceApp");
    v.hash = r.string("hash");
    v.fileEntries = r.optList<ClipboardFileEntry>("fileEntries");
    v.thumbnailDataUrl = r.optString("thumbnailDataUrl");
    v.pinned = r.boolean("pinned");
    v.isSensitive = r.boolean("isSensitive");
    v.originalSaved = r.optBoolean("originalSaved");
    v.restoreMode = r.optString("restoreMode");
    v.version = r.optString("version");
}

void to_json(Json& j, const ClipboardHistoryResult& v) {
    j = Json::object();
    j["items"] = v.items;
    j["total"] = v.total;
}
void from_json(const Json& j, ClipboardHistoryResult& v) {
    ObjectReader r(j);
    v.items = r.list<ClipboardHistoryItem>("items");
    v.total = r.int64("total");
}

ClipboardCapabilities ClipboardCapabilities::forContentType(std::string_view contentType) {
    const bool textual = contentType == "text" || contentType == "richDocument";
    const bool transferable = contentType == "image" || contentType == "pdf" || contentType == "files";
    return ClipboardCapabilities{textual, transferable, textual};
}

std::string_view ClipboardFileEntry::mimeTypeFor(std::string_view extension) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"pdf", "application/pdf"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"mp4", "video/mp4"},
        {"mov", "video/quicktime"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"zip", "application/zip"},
        {"tar", "application/x-tar"},
        {"gz", "application/gzip"},
        {"json", "application/json"},
        {"xml", "application/xml"},
        {"csv", "text/csv"},
        {"txt", "text/plain"},
        {"html", "text/html"},
        {"htm", "text/html"},
        {"css", "text/css"},
        {"js", "application/javascript"},
        {"ts", "application/typescript"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    };
    for (const auto& [ext, type] : kTypes) {
        if (ext == extension) return type;
    }
    return "application/octet-stream";
}

std::optional<std::int64_t> parseClipboardItemId(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate toward the negative side, whose range is one larger.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return -value;
}

}  // namespace vantorel::protocol
