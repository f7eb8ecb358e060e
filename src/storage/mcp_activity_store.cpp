#include "storage/mcp_activity_store.h"

#include <openssl/rand.h>
#include <sqlite3.h>

#include <stdexcept>

#include "core/digest.h"
#include "core/json.h"
#include "core/record.h"

namespace vantorel::storage {

using Metrics = McpActivitySnapshot::Metrics;
using Attention = McpActivitySnapshot::Attention;
using Report = McpActivitySnapshot::Report;

VT_RECORD_TABLE(Metrics,
                VT_FIELD(Metrics, changedFileCount),
                VT_FIELD(Metrics, agentCount),
                VT_FIELD(Metrics, changedFiles))

VT_RECORD_TABLE(Attention,
                VT_FIELD(Attention, operationId),
                VT_FIELD(Attention, reason),
                VT_FIELD(Attention, requestedAt),
                VT_FIELD(Attention, status),
                VT_FIELD(Attention, decidedAt))

VT_RECORD_TABLE(Report,
                VT_FIELD(Report, id),
                VT_FIELD(Report, deviceId),
                VT_FIELD(Report, title),
                VT_FIELD(Report, source),
                VT_FIELD(Report, reportedState),
                VT_FIELD(Report, observedAt),
                VT_FIELD(Report, summary),
                VT_FIELD(Report, startedAt),
                VT_FIELD(Report, clientName),
                VT_FIELD(Report, reportedWorkMs),
                VT_FIELD(Report, metrics),
                VT_FIELD(Report, attention))

namespace {

std::string newRevision() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the activity revision");
    return core::base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

std::optional<std::string> McpActivitySnapshot::encodeReports(const std::vector<Report>& reports) {
    // Canonical: keys in byte order at every level, "/" unescaped.
    core::json::Writer writer({.escapeSlash = false, .canonical = true});
    writer.beginArray();
    for (const auto& report : reports) core::writeRecord(writer, report);
    writer.endArray();
    return std::move(writer).result();
}

void McpActivityStore::migrate(Database& db) {
    db.executeScript(
        "CREATE TABLE mcp_activity_snapshots (owner_id TEXT NOT NULL, device_id TEXT NOT NULL, reports BLOB NOT NULL, "
        "revision TEXT NOT NULL, PRIMARY KEY (owner_id, device_id))");
}

std::string McpActivityStore::replace(Database& db, const McpActivitySnapshot& snapshot) {
    const auto reports = McpActivitySnapshot::encodeReports(snapshot.reports);
    if (!reports) throw DatabaseError(SQLITE_MISMATCH, "activity reports hold text that is not UTF-8");
    db.execute("DELETE FROM mcp_activity_snapshots WHERE device_id = ? AND owner_id <> ?",
               {snapshot.deviceId, snapshot.ownerId});
    const auto row = db.queryOne("SELECT reports, revision FROM mcp_activity_snapshots WHERE owner_id = ? AND device_id = ?",
                                 {snapshot.ownerId, snapshot.deviceId});
    if (row) {
        const auto* stored = std::get_if<Blob>(&(*row)[0].storage());
        const auto* revision = std::get_if<std::string>(&(*row)[1].storage());
        if (stored && revision && stored->bytes == *reports) return *revision;
    }
    const std::string revision = newRevision();
    db.execute(
        "INSERT INTO mcp_activity_snapshots(owner_id, device_id, reports, revision) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(owner_id, device_id) DO UPDATE SET reports = excluded.reports, revision = excluded.revision",
        {snapshot.ownerId, snapshot.deviceId, Blob{*reports}, revision});
    return revision;
}

}  // namespace vantorel::storage
