#include "signaling/file_request_payloads.h"

#include "core/record.h"

namespace vantorel::signaling {

VT_RECORD_TABLE(ReadFileChunkPayload,
                VT_FIELD(ReadFileChunkPayload, fileId),
                VT_FIELD(ReadFileChunkPayload, offset),
                VT_FIELD(ReadFileChunkPayload, limit),
                VT_FIELD(ReadFileChunkPayload, expectedVersion))

VT_RECORD_TABLE(FileMetadataPayload, VT_FIELD(FileMetadataPayload, fileId))

}  // namespace vantorel::signaling
