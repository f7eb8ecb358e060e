#pragma once
// FileChunkReader: one bounded chunk of one regular file inside a granted root, base64-encoded in a
// FileChunkResult. It walks from the root's descriptor itself (no held reference needed), refuses
// credential files by name and by content, and proves the file did not change while it was read.
//
// Limits: a chunk of 1 to 65,536 bytes; files up to 104,857,600 bytes; a read past byte 0 must name
// the version it continues. The content scan covers the file from byte 0 to 1,024 bytes past the
// chunk's end (at least 67,584 bytes), remembering clean extents per file version. Blocking; no
// shared state beyond that memory; callable from any thread at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/record_decl.h"
#include "files/grants/folder_bookmark.h"
#include "files/grants/native_folder_grant_error.h"

namespace vantorel::files {

struct FileChunkResult {
    static constexpr std::string_view kCommand = "READ_FILE_CHUNK";

    bool success = false;
    std::string command = std::string(kCommand);
    std::int64_t fileReadPolicyVersion = 1;
    std::optional<std::string> error;
    std::optional<std::string> fileName;
    std::optional<std::string> mimeType;
    std::optional<std::string> version;
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> nextOffset;
    std::optional<std::int64_t> totalBytes;
    std::optional<bool> eof;
    std::optional<std::string> dataBase64;

    static FileChunkResult failure(std::string_view code);
    bool operator==(const FileChunkResult&) const = default;
};
VT_RECORD(FileChunkResult);

class FileChunkReader {
public:
    static constexpr std::int64_t kMaxChunkBytes = 65'536;
    static constexpr std::int64_t kMaxFileBytes = 104'857'600;
    static constexpr std::int64_t kScanMargin = 1'024;
    static constexpr std::int64_t kScanWindowBytes = kMaxChunkBytes + 2 * kScanMargin;

    // Codes: "INVALID_FILE_REFERENCE", "INVALID_FILE_RANGE", "SENSITIVE_FILE_REQUIRES_APPROVAL",
    // "FOLDER_PERMISSION_REQUIRED", "FILE_NOT_READABLE", "REGULAR_FILE_REQUIRED", "FILE_TOO_LARGE",
    // "FILE_CHANGED". Never fails otherwise; nothing is logged. A root that fails its check is
    // "FOLDER_PERMISSION_REQUIRED".
    static FileChunkResult read(const std::filesystem::path& url, const CheckedRoots& roots, std::int64_t offset,
                                std::int64_t limit, const std::optional<std::string>& expectedVersion);

    // The MIME type of a file name's extension, "application/octet-stream" when none is known.
    static std::string mimeTypeFor(std::string_view fileName);

    // Test hook: runs right after the chunk was read, before anything is re-checked.
    static void afterChunkReadForTesting(std::function<void()> hook);
};

}  // namespace vantorel::files
