#include "storage/mcp_activity_store.h"

#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "core/digest.h"
#include "core/json.h"
#include "core/record.h"
#include "core/text.h"
#include "core/uuid.h"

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

// Length in UTF-16 code units of UTF-8 text: a four-byte sequence counts two.
std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

bool hasValidActivity(const Report& r) {
    if (r.source == "connection")
        return r.reportedState == "authorized" && !r.summary && !r.startedAt && !r.reportedWorkMs && !r.metrics &&
               !r.attention;
    static const std::set<std::string, std::less<>> states{"active", "waiting", "completed", "failed", "closed"};
    return r.observedAt && (r.source == "agent_report" || r.source == "intervention") && states.contains(r.reportedState);
}

bool validReport(const Report& r, const std::string& device) {
    if (r.deviceId != device || !core::isUuid(r.id)) return false;
    if (r.title.empty() || utf16Length(r.title) > 200) return false;
    if (!hasValidActivity(r)) return false;
    if (r.summary && utf16Length(*r.summary) > 2000) return false;
    if (r.clientName && utf16Length(*r.clientName) > 200) return false;
    if (r.metrics && r.metrics->changedFiles && r.metrics->changedFiles->size() > 50) return false;
    if (r.attention) {
        const auto& a = *r.attention;
        if (!core::isUuid(a.operationId) || utf16Length(a.reason) > 2000) return false;
        if (a.status != "pending" && a.status != "resolved" && a.status != "denied") return false;
    }
    return true;
}

std::optional<std::string_view> stringMember(const core::json::Value& object, std::string_view name) {
    auto value = object.find(name);
    if (!value || !value->isString()) return std::nullopt;
    return value->string();
}

}  // namespace

std::optional<McpActivitySnapshot> McpActivitySnapshot::decode(std::string_view message, const std::string& owner,
                                                               const std::string& device, const std::string& session,
                                                               const std::string& epoch) {
    if (owner.empty() || device.empty() || session.empty() || epoch.empty()) return std::nullopt;
    if (message.size() > kMaxMessageBytes) return std::nullopt;
    auto document = core::json::parseObject(message, core::json::Limits{kMaxMessageBytes, 64});
    if (!document) return std::nullopt;
    const auto root = document->root();
    const auto type = stringMember(root, "type");
    const auto role = stringMember(root, "sourceRole");
    const auto version = stringMember(root, "protocolVersion");
    const auto sessionId = stringMember(root, "sessionId");
    const auto payload = root.find("payload");
    if (!type || !role || !version || !sessionId || !payload || !payload->isObject()) return std::nullopt;
    const auto ownerId = stringMember(*payload, "ownerId");
    const auto deviceEpoch = stringMember(*payload, "deviceEpoch");
    const auto snapshot = payload->find("snapshot");
    if (!ownerId || !deviceEpoch || !snapshot || !snapshot->isObject()) return std::nullopt;
    const auto snapshotDevice = stringMember(*snapshot, "deviceId");
    const auto sessions = snapshot->find("sessions");
    if (!snapshotDevice || !sessions || !sessions->isArray()) return std::nullopt;
    if (*type != "MCP_ACTIVITY_SNAPSHOT" || *role != "server" || *version != "0.1.0" || *sessionId != session ||
        *ownerId != owner || *deviceEpoch != epoch || *snapshotDevice != device)
        return std::nullopt;
    if (sessions->size() > kMaxReports) return std::nullopt;

    std::vector<Report> reports;
    reports.reserve(sessions->size());
    for (const auto element : sessions->elements()) {
        auto report = core::decodeRecord<Report>(element);
        if (!report) return std::nullopt;
        reports.push_back(std::move(report).value());
    }
    std::set<std::string> ids;
    for (const auto& r : reports)
        if (!ids.insert(core::asciiLowered(r.id)).second) return std::nullopt;
    for (const auto& r : reports)
        if (!validReport(r, device)) return std::nullopt;
    std::stable_sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) { return a.id < b.id; });
    return McpActivitySnapshot{owner, device, std::move(reports)};
}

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
