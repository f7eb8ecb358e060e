#pragma once
// The one answer of a "SCOPED_FILE_ACCESS" request, sent as the payload of an "ACTION_RESULT"
// under the request's id. Each operation fills only its own keys; absent ones are left out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record_decl.h"
#include "files/scoped/native_context_hints.h"
#include "files/scoped/native_scoped_file_records.h"

namespace vantorel::files {

struct NativeScopedFilesResponse {
    static constexpr std::string_view kCommand = "SCOPED_FILE_ACCESS";

    bool success = false;
    std::string command = std::string(kCommand);
    std::int64_t fileScopePolicyVersion = 1;
    std::string operation;
    std::optional<std::string> scopeFingerprint;
    std::optional<std::string> error;
    std::optional<NativeScopedFileCapabilities> capabilities;
    std::optional<std::vector<NativeScopedFileEntry>> results;
    std::optional<NativeDesktopTargetsResult> desktopTargets;
    std::optional<std::vector<NativeContextHint>> contextHints;
    std::optional<std::string> fileName;
    std::optional<std::string> kind;
    std::optional<std::int64_t> sizeBytes;
    std::optional<std::string> version;
    std::optional<bool> canOpen;
    std::optional<std::string> mimeType;
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> nextOffset;
    std::optional<std::int64_t> totalBytes;
    std::optional<bool> eof;
    std::optional<std::string> dataBase64;

    static NativeScopedFilesResponse answer(NativeScopedFilesOperation operation);
    static NativeScopedFilesResponse refusal(NativeScopedFilesOperation operation, std::string_view code,
                                             const std::optional<std::string>& scopeFingerprint);
    bool operator==(const NativeScopedFilesResponse&) const = default;
};
VT_RECORD(NativeScopedFilesResponse);

}  // namespace vantorel::files
