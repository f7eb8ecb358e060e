#include "files/scoped/native_scoped_file_read.h"

#include "core/iso8601.h"
#include "core/text.h"

namespace vantorel::files {

namespace {

core::Expected<std::unique_ptr<NativeFileReference>, NativeFileAccessError> held(
    NativeFolderScope& scope, const std::filesystem::path& url, const std::optional<std::string>& expectedVersion) {
    if (auto current = scope.withCurrent([] {}); !current) return core::unexpected(NativeFileAccessError(current.error()));
    return NativeFileReference::make(url, scope.checkedRoots(), expectedVersion);
}

}  // namespace

protocol::FileEntryResult NativeScopedFileMatch::entry(const std::string& fileId) const {
    protocol::FileEntryResult entry;
    entry.fileId = fileId;
    entry.name = reference ? reference->name() : url.filename().string();
    auto extension = url.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    entry.ext = core::asciiLowered(extension);
    entry.kind = kind;
    entry.folderHint = url.parent_path().filename().string();
    if (reference) {
        entry.modifiedAt =
            core::formatIso8601Seconds(static_cast<std::int64_t>(reference->modifiedAt() * 1000.0)).value_or("");
        entry.sizeBytes = reference->size();
        entry.canOpen = reference->canOpen();
    }
    entry.confidence = confidence;
    return entry;
}

core::Expected<std::unique_ptr<NativeScopedFileMetadata>, NativeFileAccessError> NativeScopedFileMetadata::make(
    std::shared_ptr<NativeFolderScope> scope, const std::filesystem::path& url,
    const std::optional<std::string>& expectedVersion) {
    auto reference = held(*scope, url, expectedVersion);
    if (!reference) return core::unexpected(reference.error());
    std::unique_ptr<NativeScopedFileMetadata> made(new NativeScopedFileMetadata());
    made->result_ = (*reference)->metadata();
    made->scope_ = std::move(scope);
    made->reference_ = std::move(*reference);
    return made;
}

core::Expected<std::unique_ptr<NativeScopedFileChunk>, NativeFileAccessError> NativeScopedFileChunk::make(
    std::shared_ptr<NativeFolderScope> scope, const std::filesystem::path& url, std::int64_t offset,
    std::int64_t limit, const std::optional<std::string>& expectedVersion) {
    auto reference = held(*scope, url, expectedVersion);
    if (!reference) return core::unexpected(reference.error());
    std::optional<NativeFolderGrantError> grantFailure;
    const auto roots = scope->checkedRoots();
    // The reader answers a refused root as a missing grant; the scope's own refusal is kept.
    const CheckedRoots keepingFailure(roots.paths(), [&](int fd, const std::string& path) {
        auto ok = roots.check(fd, path);
        if (!ok)
            if (const auto* grant = std::get_if<NativeFolderGrantError>(&ok.error())) grantFailure = *grant;
        return ok;
    });
    auto result = FileChunkReader::read(url, keepingFailure, offset, limit, expectedVersion);
    if (grantFailure) return core::unexpected(NativeFileAccessError(*grantFailure));
    std::unique_ptr<NativeScopedFileChunk> made(new NativeScopedFileChunk());
    made->result_ = std::move(result);
    made->scope_ = std::move(scope);
    made->reference_ = std::move(*reference);
    return made;
}

}  // namespace vantorel::files
