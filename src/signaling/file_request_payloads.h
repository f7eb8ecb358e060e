#pragma once
// The two file-request payloads the message model does not declare yet; the router decodes them
// only as envelope payloads and hands them unread to their handlers.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record_decl.h"

namespace vantorel::signaling {

// "READ_FILE_CHUNK".
struct ReadFileChunkPayload {
    std::string fileId;
    std::int64_t offset = 0;
    std::int64_t limit = 0;
    std::optional<std::string> expectedVersion;
    bool operator==(const ReadFileChunkPayload&) const = default;
};
VT_RECORD(ReadFileChunkPayload);

// "READ_FILE_METADATA".
struct FileMetadataPayload {
    std::string fileId;
    bool operator==(const FileMetadataPayload&) const = default;
};
VT_RECORD(FileMetadataPayload);

}  // namespace vantorel::signaling
