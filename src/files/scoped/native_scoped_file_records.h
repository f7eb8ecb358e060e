#pragma once
// The scoped-files records that the chat actions and context hints share with the scoped-file
// service: the connection a ticket is bound to, the ticket registry's face, the entry a ticket is
// offered under, and the context-hint query, seed and row. The registry itself (issue, expiry,
// metadata and chunk reads) is the scoped-file service's; here is only what its users call.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/failure.h"
#include "core/record_decl.h"
#include "files/grants/native_file_reference.h"
#include "files/grants/native_folder_scope.h"
#include "files/scoped/native_scoped_file_match.h"
#include "protocol/file_payloads.h"

namespace vantorel::files {

enum class NativeScopedFilesError : std::uint8_t { invalid, reference, busy, unavailable };
// "INVALID_SCOPED_FILE_REQUEST", "FILE_REFERENCE_EXPIRED", "TRANSFER_BUSY", "FILE_ACCESS_UNAVAILABLE".
std::string_view toString(NativeScopedFilesError error);
using NativeScopedFilesFailure = core::NativeFailure<NativeScopedFilesError>;

// Binds a scoped-files request and its later answers to the connection attempt that received it.
struct NativeScopedFileTransportContext {
    std::string attempt;
    std::string ownerId;
    std::string sessionId;
    bool operator==(const NativeScopedFileTransportContext&) const = default;
};

// One chat client on one connection.
struct NativeScopedFileClientContext {
    NativeScopedFileTransportContext transport;
    std::string connectionId;
    bool operator==(const NativeScopedFileClientContext&) const = default;
};

// What a ticket names: the file, its version when issued, and the folder scope it was found in.
struct NativeScopedFileTicket {
    std::filesystem::path url;
    std::string version;
    NativeFileScope selection;
    bool operator==(const NativeScopedFileTicket&) const = default;
};

// One registry record, as its readers see it.
struct NativeScopedFileRecord {
    NativeScopedFileClientContext client;
    std::string fingerprint;
    NativeScopedFileTicket ticket;
    std::int64_t expires = 0;  // uptime milliseconds
};

// One file offered under a ticket.
struct NativeScopedFileEntry {
    std::string fileId;
    std::string name;
    std::string ext;
    std::string kind;
    std::string folderHint;
    std::string modifiedAt;
    std::int64_t sizeBytes = 0;
    double confidence = 0.0;
    bool canOpen = false;
    std::string version;
    bool operator==(const NativeScopedFileEntry&) const = default;
};
VT_RECORD(NativeScopedFileEntry);

// The registry's face for its readers (chat actions) and for context hints, which issue tickets.
class NativeScopedFileRegistry {
public:
    virtual ~NativeScopedFileRegistry() = default;
    // Drops expired tickets; fails with `reference` when the registry clock cannot be read.
    virtual core::Expected<void, NativeScopedFilesError> now() = 0;
    virtual std::optional<NativeScopedFileRecord> record(const std::string& fileId) const = 0;
    // One entry per match, in order.
    virtual core::Expected<std::vector<NativeScopedFileEntry>, NativeScopedFilesError> install(
        const std::vector<NativeScopedFileMatch>& matches, const NativeScopedFileClientContext& client,
        const NativeFileScope& selection, bool redactParentHints) = 0;
};

// ---- context hints ----

// The `hints` object of a "contextHints" request (bounds enforced by the request decoder).
struct NativeContextHintsQuery {
    std::string query;
    std::vector<std::string> sources;  // "knownAliases", "actionHistory"
    std::vector<std::string> targets;  // "desktop", "files", "clipboard"
    std::int64_t limit = 1;
    bool operator==(const NativeContextHintsQuery&) const = default;
};
VT_RECORD(NativeContextHintsQuery);

// One candidate target of a hint, before validation and delivery; not sent on the wire.
struct NativeContextHintSeed {
    std::string key;  // fresh UUID; pairs a validated seed with its prepared row
    std::string source;
    std::string targetType;
    std::string name;
    double confidence = 0.0;
    std::optional<std::string> observedAt;
    std::optional<std::string> windowId;
    std::optional<std::string> bundleId;
    std::optional<std::string> appName;
    std::optional<std::string> windowTitle;
    std::optional<std::filesystem::path> url;
    std::optional<std::string> clipboardItemId;
    bool available = true;
    std::optional<std::string> unavailableReason;
    bool operator==(const NativeContextHintSeed&) const = default;
};

// One delivered row.
struct NativeContextHint {
    std::string source;
    std::string targetType;
    std::string name;
    double confidence = 0.0;
    std::optional<std::string> observedAt;
    bool available = true;
    std::optional<std::string> unavailableReason;
    std::optional<std::string> windowId;
    std::optional<std::string> bundleId;
    std::optional<std::string> appName;
    std::optional<std::string> clipboardItemId;
    std::optional<NativeScopedFileEntry> file;
    bool operator==(const NativeContextHint&) const = default;
};
VT_RECORD(NativeContextHint);

}  // namespace vantorel::files
