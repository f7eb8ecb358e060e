#pragma once
// The strict decoder of "SCOPED_FILE_ACCESS" requests. Exactly the seven envelope keys, one key
// set per operation, no JSON null, no name twice, lengths in UTF-8 bytes, closed value lists; a
// timestamp within 60 s of now, the connection's session and protocol version. Everything else is
// one refusal, and the signalling service drops the message without a reply. Pure: no file access,
// no state, nothing logged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/expected.h"
#include "core/json.h"
#include "core/record_decl.h"
#include "files/grants/native_folder_scope.h"
#include "files/scoped/native_context_hints.h"
#include "files/scoped/native_scoped_file_records.h"
#include "protocol/envelope.h"
#include "protocol/file_payloads.h"

namespace vantorel::files {

// A scoped search asks with the fields of "SEARCH_FILES" and is run as one; only its decoder
// below is stricter.
using NativeScopedFilesSearch = protocol::SearchFilesPayload;

struct NativeScopedFilesPayload {
    std::int64_t version = 1;
    NativeScopedFilesOperation operation = NativeScopedFilesOperation::capabilities;
    std::optional<std::string> connectionId;
    std::optional<NativeFileScope> fileScope;
    std::optional<NativeScopedFilesSearch> search;
    std::optional<std::string> fileId;
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> limit;
    std::optional<std::string> expectedVersion;
    std::optional<std::string> query;
    std::optional<NativeDesktopTargetsQuery> desktop;
    std::optional<NativeContextHintsQuery> hints;
    bool operator==(const NativeScopedFilesPayload&) const = default;
};

struct NativeScopedFilesRequest {
    using Error = std::variant<core::json::ParseFailure, NativeScopedFilesError, NativeFolderGrantError>;

    static constexpr std::size_t kMaxRequestIdBytes = protocol::kMaxRequestIdBytes;
    static constexpr std::int64_t kMaxClockSkewMillis = 60'000;
    static constexpr std::size_t kMaxQueryBytes = 2'000;
    static constexpr std::int64_t kMaxOffset = 104'857'600;
    static constexpr std::int64_t kMaxChunk = 65'536;

    std::string requestId;
    NativeScopedFilesPayload payload;

    static core::Expected<NativeScopedFilesRequest, Error> decode(std::string_view bytes,
                                                                  const std::optional<std::string>& sessionId,
                                                                  std::string_view protocolVersion,
                                                                  std::int64_t nowMillis);
    // A browser client connection id: 1 to 200 of A-Z a-z 0-9 _ -.
    static bool identifier(std::string_view text);

    bool operator==(const NativeScopedFilesRequest&) const = default;
};

}  // namespace vantorel::files
