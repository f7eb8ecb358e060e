#include "protocol/file_payloads.h"

#include <initializer_list>

#include "core/uuid.h"
#include "protocol/coding.h"

namespace vantorel::protocol {
namespace {
using coding::Json;
using coding::ObjectReader;
using coding::put;

constexpr std::string_view kFileKindWire[] = {"pdf", "image", "video", "audio", "document", "archive", "folder", "other"};
}  // namespace

std::string_view wireName(FileKind value) { return coding::enumWire(kFileKindWire, value); }
std::optional<FileKind> fileKindFromWire(std::string_view text) {
    return coding::enumFromWire<FileKind>(kFileKindWire, text);
}

void to_json(Json& j, const SearchFilesPayload& v) {
    j = Json::object();
    j["query"] = v.query;
    put(j, "kinds", v.kinds);
    put(j, "limit", v.limit);
    put(j, "folderHint", v.folderHint);
    put(j, "modifiedAfter", v.modifiedAfter);
    put(j, "modifiedBefore", v.modifiedBefore);
    put(j, "createdAfter", v.createdAfter);
    put(j, "createdBefore", v.createdBefore);
}
void from_json(const Json& j, SearchFilesPayload& v) {
    ObjectReader r(j);
    v.query = r.string("query");
    v.kinds = r.optStringList("kinds");
    v.limit = r.optInt64("limit");
    v.folderHint = r.optString("folderHint");
    v.modifiedAfter = r.optString("modifiedAfter");
    v.modifiedBefore = r.optString("modifiedBefore");
    v.createdAfter = r.optString("createdAfter");
    v.createdBefore = r.optString("createdBefore");
}

void to_json(Json& j, const FileEntryResult& v) {
    j = Json::object();
    j["fileId"] = v.fileId;
    j["name"] = v.name;
    j["ext"] = v.ext;
    j["kind"] = std::string(wireName(v.kind));
    j["folderHint"] = v.folderHint;
    j["modifiedAt"] = v.modifiedAt;
    j["sizeBytes"] = v.sizeBytes;
    j["confidence"] = v.confidence;
    j["canOpen"] = v.canOpen;
    put(j, "defaultAppName", v.defaultAppName);
}
void from_json(const Json& j, FileEntryResult& v) {
    ObjectReader r(j);
    v.fileId = r.string("fileId");
    v.name = r.string("name");
    v.ext = r.string("ext");
    v.kind = r.enumeration("kind", &fileKindFromWire);
    v.folderHint = r.string("folderHint");
    v.modifiedAt = r.string("modifiedAt");
    v.sizeBytes = r.int64("sizeBytes");
    v.confidence = r.number("confidence");
    v.canOpen = r.boolean("canOpen");
    v.defaultAppName = r.optString("defaultAppName");
}

void to_json(Json& j, const FileSearchResultsPayload& v) {
    j = Json::object();
    j["query"] = v.query;
    j["results"] = v.results;
    j["durationMs"] = v.durationMs;
    put(j, "error", v.error);
}
void from_json(const Json& j, FileSearchResultsPayload& v) {
    ObjectReader r(j);
    v.query = r.string("query");
    v.results = r.list<FileEntryResult>("results");
    v.durationMs = r.number("durationMs");
    v.error = r.optString("error");
}

void to_json(Json& j, const OpenFilePayload& v) {
    j = Json::object();
    j["fileId"] = v.fileId;
}
void from_json(const Json& j, OpenFilePayload& v) {
    ObjectReader r(j);
    v.fileId = r.string("fileId");
}

void to_json(Json& j, const RevealFilePayload& v) {
    j = Json::object();
    j["fileId"] = v.fileId;
}
void from_json(const Json& j, RevealFilePayload& v) {
    ObjectReader r(j);
    v.fileId = r.string("fileId");
}

void to_json(Json& j, const FileOpenActionResult& v) {
    j = Json::object();
    j["success"] = v.success;
    j["command"] = v.command;
    j["action"] = v.action;
    put(j, "targetFileName", v.targetFileName);
    put(j, "defaultAppName", v.defaultAppName);
    put(j, "frontmostAppBundleId", v.frontmostAppBundleId);
    put(j, "error", v.error);
    put(j, "durationMs", v.durationMs);
}
void from_json(const Json& j, FileOpenActionResult& v) {
    ObjectReader r(j);
    v.success = r.boolean("success");
    v.command = r.string("command");
    v.action = r.string("action");
    v.targetFileName = r.optString("targetFileName");
    v.defaultAppName = r.optString("defaultAppName");
    v.frontmostAppBundleId = r.optString("frontmostAppBundleId");
    v.error = r.optString("error");
    v.durationMs = r.optNumber("durationMs");
}

void to_json(Json& j, const ReadFileDataPayload& v) {
    j = Json::object();
    j["fileId"] = v.fileId;
    j["requestId"] = v.requestId;
}
void from_json(const Json& j, ReadFileDataPayload& v) {
    ObjectReader r(j);
    v.fileId = r.string("fileId");
    v.requestId = r.string("requestId");
}

void to_json(Json& j, const FileTransferStartPayload& v) {
    j = Json::object();
    j["requestId"] = v.requestId;
    j["fileName"] = v.fileName;
    j["mimeType"] = v.mimeType;
    j["totalBytes"] = v.totalBytes;
    j["totalChunks"] = v.totalChunks;
}
void from_json(const Json& j, FileTransferStartPayload& v) {
    ObjectReader r(j);
    v.requestId = r.string("requestId");
    v.fileName = r.string("fileName");
    v.mimeType = r.string("mimeType");
    v.totalBytes = r.int64("totalBytes");
    v.totalChunks = r.int64("totalChunks");
}

void to_json(Json& j, const FileTransferErrorPayload& v) {
    j = Json::object();
    j["requestId"] = v.requestId;
    j["code"] = v.code;
    put(j, "error", v.error);
}
void from_json(const Json& j, FileTransferErrorPayload& v) {
    ObjectReader r(j);
    v.requestId = r.string("requestId");
    v.code = r.string("code");
    v.error = r.optString("error");
}

void to_json(Json& j, const CancelFileTransferPayload& v) {
    j = Json::object();
    j["requestId"] = v.requestId;
    put(j, "reason", v.reason);
}
void from_json(const Json& j, CancelFileTransferPayload& v) {
    ObjectReader r(j);
    v.requestId = r.string("requestId");
    v.reason = r.optString("reason");
}

FileKind fileKindFor(std::string_view extension, bool isDirectory) {
    std::string ext(extension);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    struct Group {
        FileKind kind;
        std::initializer_list<std::string_view> extensions;
    };
    static const Group kGroups[] = {
        {FileKind::pdf, {"pdf"}},
        {FileKind::image, {"jpg", "jpeg", "png", "gif", "heic", "heif", "webp", "tiff", "bmp", "svg"}},
        {FileKind::video, {"mp4", "mov", "avi", "mkv", "m4v", "wmv", "flv"}},
        {FileKind::audio, {"mp3", "m4a", "aac", "wav", "flac", "ogg", "aiff"}},
        {FileKind::document,
         {"doc", "docx", "pages", "odt", "rtf", "txt", "md", "key", "ppt", "pptx", "xls", "xlsx", "numbers"}},
        {FileKind::archive, {"zip", "tar", "gz", "bz2", "7z", "rar", "dmg", "pkg"}},
    };
    for (const auto& group : kGroups) {
        for (std::string_view e : group.extensions) {
            if (e == ext) return group.kind;
        }
    }
    return isDirectory ? FileKind::folder : FileKind::other;
}

std::string newFileId() { return core::uuidLower().substr(0, 12); }

std::int64_t FileTransferStartPayload::totalChunksFor(std::int64_t totalBytes) {
    if (totalBytes <= 0) return 0;
    return totalBytes / kChunkBytes + (totalBytes % kChunkBytes != 0 ? 1 : 0);
}

namespace {
FileTransferErrorPayload transferError(std::string requestId, std::string code, std::string error) {
    return FileTransferErrorPayload{std::move(requestId), std::move(code), std::move(error)};
}
}  // namespace

FileTransferErrorPayload FileTransferErrorPayload::transferInProgress(std::string requestId) {
    return transferError(std::move(requestId), "TRANSFER_IN_PROGRESS", "Another transfer is currently in progress.");
}
FileTransferErrorPayload FileTransferErrorPayload::fileNotFound(std::string requestId) {
    return transferError(std::move(requestId), "FILE_NOT_FOUND", "File not found or permission denied.");
}
FileTransferErrorPayload FileTransferErrorPayload::attributesUnreadable(std::string requestId) {
    return transferError(std::move(requestId), "READ_ERROR", "Could not read file attributes.");
}
FileTransferErrorPayload FileTransferErrorPayload::fileTooLarge(std::string requestId, std::int64_t sizeBytes) {
    return transferError(std::move(requestId), "FILE_TOO_LARGE",
                         std::to_string(sizeBytes) + " bytes exceeds 100MB limit.");
}
FileTransferErrorPayload FileTransferErrorPayload::dataChannelNotReady(std::string requestId) {
    return transferError(std::move(requestId), "DC_NOT_READY", "DataChannel not ready.");
}
FileTransferErrorPayload FileTransferErrorPayload::openFailed(std::string requestId) {
    return transferError(std::move(requestId), "READ_ERROR", "Could not open file for reading.");
}

}  // namespace vantorel::protocol
