#pragma once
// One confined search hit before the scoped-files service issues a ticket for it.

#include <filesystem>
#include <memory>
#include <string>

#include "files/grants/native_file_reference.h"
#include "protocol/file_payloads.h"

namespace vantorel::files {

struct NativeScopedFileMatch {
    std::filesystem::path url;
    // Held open under the request's roots, at the version the search saw.
    std::shared_ptr<NativeFileReference> reference;
    protocol::FileKind kind = protocol::FileKind::other;
    double confidence = 0.0;

    // The path-search entry of the match under a ticket: its name, lower-case extension, kind, the
    // name of its folder, modification time (UTC, whole seconds), size, confidence and canOpen.
    protocol::FileEntryResult entry(const std::string& fileId) const;
};

}  // namespace vantorel::files
