#pragma once
// The one registry of scoped-file tickets: short-lived lower-case UUIDs for files and folders that
// a scoped search, project search or context-hint search found. A ticket resolves only for the
// signalling connection attempt, the browser client connection and the scope fingerprint it was
// issued under, for 600 s, and only while the granted folder its file was found beneath is still
// the folder it was then; at most 500 are held, the oldest evicted first. Nothing is kept open and
// nothing persists. Main thread only.

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/expected.h"
#include "files/grants/native_folder_scope.h"
#include "files/scoped/native_scoped_file_records.h"

namespace vantorel::core {
class Clock;
}

namespace vantorel::files {

struct NativeScopedFileMatch;

// The connection a scoped-files request arrived on.
struct NativeScopedFileTransportContext {
    std::string attempt;
    std::string ownerId;
    std::string sessionId;
    bool operator==(const NativeScopedFileTransportContext&) const = default;
};

struct NativeScopedFileClientContext {
    NativeScopedFileTransportContext transport;
    std::string connectionId;
    bool operator==(const NativeScopedFileClientContext&) const = default;
};

// The granted folder a ticket's file was found beneath, as it was then.
struct NativeScopedFileTicketRoot {
    std::string path;
    FolderIdentity identity;
    bool operator==(const NativeScopedFileTicketRoot&) const = default;
};

struct NativeScopedFileTicket {
    std::filesystem::path url;
    std::string version;
    NativeFileScope selection;
    std::optional<NativeScopedFileTicketRoot> root;  // none for a match held by no reference
    bool operator==(const NativeScopedFileTicket&) const = default;
};

class NativeScopedFileRegistry {
public:
    using Error = std::variant<NativeScopedFilesError, NativeFolderGrantError>;
    // Seconds since 1970 (any other time source may stand in).
    using ClockReading = std::function<double()>;

    static constexpr std::size_t kMaxTickets = 500;
    static constexpr std::size_t kMaxMatches = 25;
    static constexpr double kLifetimeSeconds = 600.0;

    explicit NativeScopedFileRegistry(ClockReading clock);
    // Wall seconds of `clock`, which outlives the registry.
    explicit NativeScopedFileRegistry(const core::Clock& clock);

    // One entry per match, in order. `redactParentHints`: each entry's folder hint is the item's own
    // name rather than its folder's. An install on another transport first drops every ticket.
    core::Expected<std::vector<NativeScopedFileEntry>, Error> install(const std::vector<NativeScopedFileMatch>& matches,
                                                                      const NativeScopedFileClientContext& client,
                                                                      const NativeFileScope& selection,
                                                                      bool redactParentHints);
    // "FILE_REFERENCE_EXPIRED" for an id not held, expired, or issued to another client or scope;
    // "FOLDER_GRANT_EXPIRED" for one whose granted folder is no longer at its path (no link followed)
    // as the folder it was found beneath.
    core::Expected<NativeScopedFileTicket, Error> ticket(const std::string& fileId,
                                                         const NativeScopedFileClientContext& client,
                                                         const std::string& fingerprint);

    std::size_t size() const { return records_.size(); }
    // Ids in issue order, oldest first.
    const std::deque<std::string>& order() const { return order_; }

private:
    struct Record {
        NativeScopedFileClientContext client;
        std::string fingerprint;
        NativeScopedFileTicket ticket;
        double expires = 0.0;
    };

    core::Expected<double, Error> now();
    void clear();

    std::map<std::string, Record> records_;
    std::deque<std::string> order_;
    std::optional<NativeScopedFileTransportContext> transport_;
    std::optional<double> lastClock_;
    ClockReading clock_;
};

}  // namespace vantorel::files
