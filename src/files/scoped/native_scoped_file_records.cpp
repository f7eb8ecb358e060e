#include "files/scoped/native_scoped_file_records.h"

#include "core/record.h"

namespace vantorel::files {

std::string_view toString(NativeScopedFilesError error) {
    switch (error) {
        case NativeScopedFilesError::invalid: return "INVALID_SCOPED_FILE_REQUEST";
        case NativeScopedFilesError::reference: return "FILE_REFERENCE_EXPIRED";
        case NativeScopedFilesError::busy: return "TRANSFER_BUSY";
        case NativeScopedFilesError::unavailable: return "FILE_ACCESS_UNAVAILABLE";
    }
    return "FILE_ACCESS_UNAVAILABLE";
}

VT_RECORD_TABLE(NativeScopedFileEntry, VT_FIELD(NativeScopedFileEntry, fileId), VT_FIELD(NativeScopedFileEntry, name),
                VT_FIELD(NativeScopedFileEntry, ext), VT_FIELD(NativeScopedFileEntry, kind),
                VT_FIELD(NativeScopedFileEntry, folderHint), VT_FIELD(NativeScopedFileEntry, modifiedAt),
                VT_FIELD(NativeScopedFileEntry, sizeBytes), VT_FIELD(NativeScopedFileEntry, confidence),
                VT_FIELD(NativeScopedFileEntry, canOpen), VT_FIELD(NativeScopedFileEntry, version))

VT_RECORD_TABLE(NativeContextHintsQuery, VT_FIELD(NativeContextHintsQuery, query),
                VT_FIELD(NativeContextHintsQuery, sources), VT_FIELD(NativeContextHintsQuery, targets),
                VT_FIELD(NativeContextHintsQuery, limit))

VT_RECORD_TABLE(NativeContextHint, VT_FIELD(NativeContextHint, source), VT_FIELD(NativeContextHint, targetType),
                VT_FIELD(NativeContextHint, name), VT_FIELD(NativeContextHint, confidence),
                VT_FIELD(NativeContextHint, observedAt), VT_FIELD(NativeContextHint, available),
                VT_FIELD(NativeContextHint, unavailableReason), VT_FIELD(NativeContextHint, windowId),
                VT_FIELD(NativeContextHint, bundleId), VT_FIELD(NativeContextHint, appName),
                VT_FIELD(NativeContextHint, clipboardItemId), VT_FIELD(NativeContextHint, file))

}  // namespace vantorel::files
