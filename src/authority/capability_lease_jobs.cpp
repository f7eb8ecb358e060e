// Supervised jobs in the authority store: the row reader and writer, the listing, the owner's
// cancellation and the typed job operations run inside the durable fence.
#include <algorithm>
#include <thread>
#include <variant>

#include "authority/authority_errors.h"
#include "authority/capability_lease_persistence.h"
#include "authority/native_supervised_job_store.h"
#include "core/clock.h"
#include "core/fail.h"
#include "core/text.h"
#include "core/uuid.h"
#include "storage/native_errors.h"

namespace vantorel::authority {

namespace {

using Record = NativeSupervisedJobRecord;
using storage::NativeDispatchError;
using storage::NativeDispatchFailure;

constexpr int64_t kMaxJobRows = 100'000;
constexpr int64_t kMaxPendingJobs = 5;
constexpr int64_t kMaxNow = 9'007'199'254'740'991;               // 2^53 - 1
constexpr int64_t kMaxOperationNow = Record::kMaxCreatedAt;      // room for a 60-minute delay
constexpr int64_t kMaxReceiptCounter = NativeOperationReceipt::kMaxCounter;

using core::fail;
[[noreturn]] void failDispatch(NativeDispatchError error) { throw NativeDispatchFailure(error); }

template <typename F>
auto storedJobValue(F&& read) {
    try {
        return read();
    } catch (const storage::RowDecodingError&) {
        fail(NativeOperationError::invalidRecord);
    }
}

void cancel(Record& record, int64_t now, std::string by) {
    record.status = Record::Status::cancelled;
    record.cancelledAt = std::max(record.createdAt, now);
    record.cancelledBy = std::move(by);
}

}  // namespace

// ---- Rows ----

void CapabilityLeasePersistence::checkedJobScope(storage::Database& db) const {
    const auto row = db.queryOne("SELECT scope FROM capability_active_device_epochs WHERE device_key = ?", {deviceKey_});
    if (!row || storedJobValue([&] { return row->text("scope"); }) != scope_) {
        throw CapabilityLeaseFailure(CapabilityLeaseError::staleGeneration);
    }
}

NativeSupervisedJobRecord CapabilityLeasePersistence::decodeJob(const storage::Row& row) const {
    const std::string value = storedJobValue([&] { return row.text("value"); });
    if (value.size() > Record::kMaxJsonBytes) fail(NativeOperationError::invalidRecord);
    auto decoded = Record::fromJson(std::string_view(value));
    if (!decoded) fail(NativeOperationError::invalidRecord);
    const bool agrees = storedJobValue([&] {
        return row.text("scope") == scope_ && row.text("id") == core::asciiUppered(decoded->id) &&
               row.text("status") == toString(decoded->status) && row.integer("created_at") == decoded->createdAt &&
               row.integer("fires_at") == decoded->firesAt;
    });
    if (!agrees) fail(NativeOperationError::invalidRecord);
    decoded->validate();
    return std::move(*decoded);
}

std::optional<NativeSupervisedJobRecord> CapabilityLeasePersistence::job(const std::string& id,
                                                                         storage::Database& db) const {
    const auto row = db.queryOne("SELECT * FROM native_supervised_jobs WHERE scope = ? AND id = ?",
                                 {scope_, core::asciiUppered(id)});
    if (!row) return std::nullopt;
    return decodeJob(*row);
}

void CapabilityLeasePersistence::saveJob(const NativeSupervisedJobRecord& record, storage::Database& db) {
    record.validate();
    const auto text = record.toJson();
    if (!text || text->size() > Record::kMaxJsonBytes) fail(NativeOperationError::invalidRecord);
    db.execute(
        "INSERT INTO native_supervised_jobs (scope, id, status, created_at, fires_at, value) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (scope, id) DO UPDATE SET status = excluded.status, "
        "value = excluded.value",
        {scope_, core::asciiUppered(record.id), std::string(toString(record.status)), record.createdAt, record.firesAt, *text});
}

// ---- Listing and the owner's cancellation ----

NativeSupervisedJobPage CapabilityLeasePersistence::supervisedJobs(int64_t now) {
    if (now < 1 || now > kMaxNow) fail(NativeOperationError::invalidRecord);
    return queue_->read([&](storage::Database& db) {
        checkedJobScope(db);
        const auto rows = db.query(
            "SELECT * FROM native_supervised_jobs WHERE scope = ? ORDER BY CASE WHEN status = 'scheduled' AND "
            "fires_at > ? THEN 0 WHEN status = 'scheduled' THEN 1 ELSE 2 END, created_at DESC, id LIMIT ?",
            {scope_, now, kMaxJobListing + 1});
        NativeSupervisedJobPage page;
        const size_t shown = std::min<size_t>(rows.size(), kMaxJobListing);
        for (size_t i = 0; i < shown; ++i) page.records.push_back(decodeJob(rows[i]));
        page.truncated = rows.size() > static_cast<size_t>(kMaxJobListing);
        return page;
    });
}

void CapabilityLeasePersistence::cancelSupervisedJobFromOwner(const std::string& jobId, const std::string& accountId,
                                                              const std::string& deviceId, int64_t now) {
    if (now < 1 || now > kMaxNow) fail(NativeOperationError::invalidRecord);
    writeAuthority([&](storage::Database& db) {
        checkedJobScope(db);
        auto found = core::isUuid(jobId) ? job(jobId, db) : std::nullopt;
        if (!found || found->binding.accountId != accountId || found->binding.deviceId != deviceId) {
            failDispatch(NativeDispatchError::unsupported);
        }
        if (found->status == Record::Status::cancelled) return;
        cancel(*found, now, "owner");
        saveJob(*found, db);
    });
}

// ---- Typed job operations ----

class NativeSupervisedJobStarter {
public:
    NativeSupervisedJobStarter(std::shared_ptr<CapabilityLeasePersistence> storage,
                               protocol::NativeTypedOperation operation, const core::Clock& clock,
                               std::function<int64_t()> now)
        : storage_(std::move(storage)), operation_(std::move(operation)), clock_(clock), now_(std::move(now)) {}

    NativeOperationEffectResult start(NativeJobEffectFence& fence) {
        CapabilityLeasePersistence& store = *storage_;
        const auto [binding, parametersJson] = fence.jobBinding(operation_);
        const auto* cancelling = std::get_if<protocol::NativeTypedOperation::CancelJob>(&operation_.payload);
        const std::string jobId = core::asciiUppered(cancelling ? cancelling->taskId : binding.operationId);
        fence.verify();

        const auto active = store.activeJobFence();
        if (!active || !active->database || active->thread != std::this_thread::get_id()) {
            fail(NativeOperationError::storageUnavailable);
        }
        storage::Database& db = *active->database;
        store.checkConnection(active->connection, db);
        store.checkedJobScope(db);
        const auto executing = store.receipt(binding.operationId, active->connection, db, clock_.wallMillis());
        if (!executing || !(executing->binding == binding) || executing->state != NativeOperationState::executing) {
            fail(NativeOperationError::invalidRecord);
        }
        const int64_t now = now_ ? now_() : clock_.wallMillis();
        if (now < 1 || now > kMaxOperationNow) fail(NativeOperationError::invalidRecord);

        NativeSupervisedJobRecord record;
        if (cancelling) {
            auto found = store.job(jobId, db);
            if (!found || found->binding.accountId != binding.accountId ||
                found->binding.deviceId != binding.deviceId) {
                failDispatch(NativeDispatchError::unsupported);
            }
            record = std::move(*found);
            if (record.status != NativeSupervisedJobRecord::Status::cancelled) cancel(record, now, binding.operationId);
        } else {
            const auto& submit = std::get<protocol::NativeTypedOperation::SubmitJob>(operation_.payload);
            if (store.job(jobId, db)) fail(NativeOperationError::identityConflict);
            const auto rows = db.queryOne("SELECT count(*) AS n FROM native_supervised_jobs");
            if (rows && rows->integer("n") >= kMaxJobRows) fail(NativeOperationError::capacity);
            const auto pending = db.queryOne(
                "SELECT count(*) AS n FROM native_supervised_jobs WHERE scope = ? AND status = 'scheduled' AND "
                "fires_at > ?",
                {store.scope_, now});
            if (pending && pending->integer("n") >= kMaxPendingJobs) fail(NativeOperationError::capacity);
            record.id = jobId;
            record.binding = binding;
            record.parametersJson = parametersJson;
            record.delayMinutes = submit.minutes;
            record.hint = submit.hint;
            record.appName = submit.app;
            record.createdAt = now;
            record.firesAt = now + submit.minutes * NativeSupervisedJobRecord::kMillisPerMinute;
        }
        record.validate();

        // Nothing is written before the fence is proven once more and marked begun.
        fence.begin();
        store.saveJob(record, db);
        if (executing->version > kMaxReceiptCounter - 1) fail(NativeOperationError::capacity);
        NativeOperationReceipt finished = *executing;
        finished.schemaVersion = NativeOperationReceipt::kSchemaVersion;
        finished.version = executing->version + 1;
        finished.state = NativeOperationState::succeeded;
        finished.evidence = NativeOperationEvidence::synchronousReturn;
        finished.reference = jobId;
        finished.updatedAt = std::max(clock_.wallMillis(), executing->updatedAt);
        store.saveReceipt(finished, db);
        return NativeOperationEffectResult{NativeOperationEffectResult::Kind::succeeded, jobId};
    }

private:
    std::shared_ptr<CapabilityLeasePersistence> storage_;
    protocol::NativeTypedOperation operation_;
    const core::Clock& clock_;
    std::function<int64_t()> now_;
};

NativeSupervisedJobStart prepareSupervisedJob(std::shared_ptr<CapabilityLeasePersistence> storage,
                                              const protocol::NativeTypedOperation& operation,
                                              const core::Clock& clock, std::function<int64_t()> now) {
    using Kind = protocol::NativeTypedOperation::Kind;
    if (operation.kind() != Kind::submitJob && operation.kind() != Kind::cancelJob) {
        failDispatch(NativeDispatchError::unsupported);
    }
    auto starter = std::make_shared<NativeSupervisedJobStarter>(std::move(storage), operation, clock, std::move(now));
    return [starter](NativeJobEffectFence& fence) { return starter->start(fence); };
}

}  // namespace vantorel::authority
