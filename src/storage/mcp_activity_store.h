#pragma once
// The last MCP activity snapshot per owner and device ("mcp_activity_snapshots").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record_decl.h"
#include "storage/sqlite_database.h"

namespace vantorel::storage {

struct McpActivitySnapshot {
    struct Metrics {
        std::optional<int64_t> changedFileCount;
        std::optional<int64_t> agentCount;
        std::optional<std::vector<std::string>> changedFiles;
        bool operator==(const Metrics&) const = default;
    };
    struct Attention {
        std::string operationId;
        std::string reason;
        std::string requestedAt;
        std::string status;
        std::optional<std::string> decidedAt;
        bool operator==(const Attention&) const = default;
    };
    struct Report {
        std::string id;
        std::string deviceId;
        std::string title;
        std::string source;
        std::string reportedState;
        std::optional<std::string> observedAt;
        std::optional<std::string> summary;
        std::optional<std::string> startedAt;
        std::optional<std::string> clientName;
        std::optional<int64_t> reportedWorkMs;
        std::optional<Metrics> metrics;
        std::optional<Attention> attention;
        bool operator==(const Report&) const = default;
    };

    std::string ownerId;
    std::string deviceId;
    std::vector<Report> reports;

    // The reports as compact JSON with sorted keys, absent optionals omitted; none when a text
    // is not UTF-8.
    static std::optional<std::string> encodeReports(const std::vector<Report>& reports);

    static constexpr std::size_t kMaxMessageBytes = 2'097'152;
    static constexpr std::size_t kMaxReports = 20;

    // The strict reading of an "MCP_ACTIVITY_SNAPSHOT" frame against the connection it arrived
    // on (account, device, session, connection epoch id): none when anything does not hold. The
    // reports come back sorted by id. Never throws, never logs.
    static std::optional<McpActivitySnapshot> decode(std::string_view message, const std::string& owner,
                                                     const std::string& device, const std::string& session,
                                                     const std::string& epoch);

    bool operator==(const McpActivitySnapshot&) const = default;
};
VT_RECORD(McpActivitySnapshot::Metrics);
VT_RECORD(McpActivitySnapshot::Attention);
VT_RECORD(McpActivitySnapshot::Report);

struct McpActivityStore {
    // Schema step: creates the table (fails when it exists already).
    static void migrate(Database& db);
    // Inside the caller's write transaction: removes this device's rows of other owners and
    // stores the snapshot. Returns the stored revision, unchanged when the reports are. Reports
    // that cannot be encoded are a DatabaseError (SQLITE_MISMATCH).
    static std::string replace(Database& db, const McpActivitySnapshot& snapshot);
};

}  // namespace vantorel::storage
