#pragma once
// The agent's local activity store "vantorel.sqlite": workflow sessions with their evidence and
// window contexts, the registry cache, the clipboard history with its original payloads and
// the last MCP activity snapshot. Used on the main thread; every access goes through the one
// serialised connection.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "storage/clipboard_history_record.h"
#include "storage/clipboard_original.h"
#include "storage/database_migrator.h"
#include "storage/mcp_activity_store.h"
#include "storage/native_errors.h"
#include "storage/record_mapping.h"
#include "storage/sqlite_database.h"
#include "storage/workflow_records.h"

namespace vantorel::storage {

class LocalDatabase {
public:
    static constexpr const char* kFileName = "vantorel.sqlite";
    // List limits from callers are kept within 0 ... kMaxRowLimit.
    static constexpr int64_t kMaxRowLimit = 100'000;
    static constexpr int64_t kClipboardByteBudget = 100'000'000;
    static constexpr int64_t kWindowContextMaxAgeMillis = 2'592'000'000;  // 30 days
    static constexpr size_t kWindowContextSoftLimit = 50;

    // Writes the prepared row inside the still-open transaction.
    using Commit = std::function<void()>;
    // Receives the commit step; decides whether and when to call it. May throw.
    using Effect = std::function<void(const Commit& commit)>;

    // Opens (creating when missing) folder/vantorel.sqlite and migrates it. Throws on failure.
    // The application's composition root opens the one store of the process and hands it down.
    static std::unique_ptr<LocalDatabase> open(const std::filesystem::path& folder, const core::Clock& clock);
    // The ten schema migrations, in order.
    static DatabaseMigrator migrator();

    Database& dbQueue() { return *dbQueue_; }

    // Installed by the clipboard area; until then every clipboard item is refused as sensitive.
    void setClipboardContentChecks(ClipboardContentChecks checks);

    // MCP activity: returns the stored revision (kept when the reports did not change).
    std::string storeMcpActivity(const McpActivitySnapshot& snapshot);

    // Workflow sessions.
    void saveSession(WorkflowSessionRecord session);
    std::optional<WorkflowSessionRecord> getSession(const std::string& id);
    std::vector<WorkflowSessionRecord> getActiveSessions();
    void endSession(const std::string& id, int64_t endedAt);

    // Evidence.
    void saveEvidence(ActivityEvidenceRecord evidence, int64_t trimLimit);
    std::vector<ActivityEvidenceRecord> getEvidenceForSession(const std::string& sessionId);

    // Window contexts.
    void saveWindowContext(WindowContextRecord context);
    std::optional<WindowContextRecord> getWindowContext(const std::string& fingerprint);
    std::vector<WindowContextRecord> getWindowContextsForSession(const std::string& sessionId);
    void deactivateAllWindows(const std::string& sessionId, const std::set<std::string>& activeFingerprints,
                              int64_t endedAt);

    // Registry cache (read only).
    std::optional<WorkflowRegistryCacheRecord> getRegistryEntry(const std::string& bundleId);

    // Configuration changes whose effect commits together with the row.
    void updateNativeWorkflowConfiguration(const std::string& sessionId, std::optional<bool> trackingOverride,
                                           std::optional<std::string> name, std::optional<std::string> description,
                                           std::optional<std::string> kind, const Effect& effect);
    NativeWorkflowWindowConfiguration nativeWorkflowWindowConfiguration(const std::string& sessionId,
                                                                        const std::string& fingerprint);
    void updateNativeWorkflowWindowConfiguration(const NativeWorkflowWindowConfiguration& expected,
                                                 std::optional<std::string> name,
                                                 std::optional<std::string> description,
                                                 std::optional<std::string> kind, const Effect& effect);

    // Empties every table but the MCP snapshots and the migration bookkeeping.
    void clearDatabase();

    // Clipboard history.
    bool saveClipboardItem(const NativeClipboardHistoryRecord& item,
                           const std::optional<NativeClipboardOriginal>& original);
    void trimClipboardHistory(int64_t keepCount);
    std::vector<NativeClipboardHistoryRecord> getClipboardHistory(int64_t limit);
    // Whether the row exists (its pin is then set); false also when the database fails.
    bool pinClipboardItem(int64_t id, bool pinned);
    std::optional<NativeClipboardHistoryRecord> getClipboardItem(int64_t id);
    bool pinClipboardItemConfirmed(int64_t id, std::string_view expectedVersion, bool pinned);
    bool deleteClipboardItemConfirmed(int64_t id);
    NativeClipboardOriginal clipboardOriginal(int64_t id, std::string_view digest);

private:
    static constexpr const char* kLogTag = "LocalDatabase";
    // One line: `prefix` and what the exception says.
    static void logError(const std::string& prefix, const std::exception& e);

    LocalDatabase(std::unique_ptr<Database> db, const core::Clock& clock);

    std::unique_ptr<Database> dbQueue_;
    const core::Clock& clock_;
    ClipboardContentChecks clipboardChecks_;
};

}  // namespace vantorel::storage
