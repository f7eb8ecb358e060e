#include "storage/mcp_activity_store.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/canonical_json.h"
#include "core/digest.h"

namespace vantorel::storage {

namespace {

template <typename T>
void putOptional(nlohmann::json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

nlohmann::json reportJson(const McpActivitySnapshot::Report& r) {
    nlohmann::json o = {{"id", r.id},
                        {"deviceId", r.deviceId},
                        {"title", r.title},
                        {"source", r.source},
                        {"reportedState", r.reportedState}};
    putOptional(o, "observedAt", r.observedAt);
    putOptional(o, "summary", r.summary);
    putOptional(o, "startedAt", r.startedAt);
    putOptional(o, "clientName", r.clientName);
    putOptional(o, "reportedWorkMs", r.reportedWorkMs);
    if (r.metrics) {
        nlohmann::json m = nlohmann::json::object();
        putOptional(m, "changedFileCount", r.metrics->changedFileCount);
        putOptional(m, "agentCount", r.metrics->agentCount);
        putOptional(m, "changedFiles", r.metrics->changedFiles);
        o["metrics"] = std::move(m);
    }
    if (r.attention) {
        nlohmann::json a = {{"operationId", r.attention->operationId},
                            {"reason", r.attention->reason},
                            {"requestedAt", r.attention->requestedAt},
                            {"status", r.attention->status}};
        putOptional(a, "decidedAt", r.attention->decidedAt);
        o["attention"] = std::move(a);
    }
    return o;
}

std::string newRevision() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the activity revision");
    return core::base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

std::string McpActivitySnapshot::encodeReports(const std::vector<Report>& reports) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : reports) list.push_back(reportJson(r));
    return core::canonicalJson(list);
}

void McpActivityStore::migrate(Database& db) {
    db.executeScript(
        "CREATE TABLE mcp_activity_snapshots (owner_id TEXT NOT NULL, device_id TEXT NOT NULL, reports BLOB NOT NULL, "
        "revision TEXT NOT NULL, PRIMARY KEY (owner_id, device_id))");
}

std::string McpActivityStore::replace(Database& db, const McpActivitySnapshot& snapshot) {
    const std::string reports = McpActivitySnapshot::encodeReports(snapshot.reports);
    db.execute("DELETE FROM mcp_activity_snapshots WHERE device_id = ? AND owner_id <> ?",
               {snapshot.deviceId, snapshot.ownerId});
    const auto row = db.queryOne("SELECT reports, revision FROM mcp_activity_snapshots WHERE owner_id = ? AND device_id = ?",
                                 {snapshot.ownerId, snapshot.deviceId});
    if (row) {
        const auto* stored = std::get_if<Blob>(&(*row)[0].storage());
        const auto* revision = std::get_if<std::string>(&(*row)[1].storage());
        if (stored && revision && stored->bytes == reports) return *revision;
    }
    const std::string revision = newRevision();
    db.execute("INSERT OR REPLACE INTO mcp_activity_snapshots(owner_id, device_id, reports, revision) VALUES (?, ?, ?, ?)",
               {snapshot.ownerId, snapshot.deviceId, Blob{reports}, revision});
    return revision;
}

}  // namespace vantorel::storage
