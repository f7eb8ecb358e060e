// Supervised jobs in the authority store: the typed operations inside the durable fence, the
// listing and the owner's cancellation.
#include <gtest/gtest.h>

#include "authority/native_supervised_job_store.h"
#include "authority_store_fixture.h"
#include "storage/native_errors.h"

namespace vantorel::authority {
namespace {

using namespace fixtures;
using OE = NativeOperationError;
using DE = storage::NativeDispatchError;
using Status = NativeSupervisedJobRecord::Status;
using protocol::NativeTypedOperation;

constexpr int64_t kLatestSubmission = 9'007'199'251'140'991;

// The effect fence as the operations area would hand it over: it proves the operation against its
// parameters and can be closed.
struct ScriptedJobFence : NativeJobEffectFence {
    NativeOperationBinding binding;
    std::string parametersJson;
    bool open = true;
    int begun = 0;

    void requireOpen() const {
        if (!open) throw storage::NativeDispatchFailure(DE::invalidCommand);
    }
    JobBinding jobBinding(const NativeTypedOperation& operation) override {
        requireOpen();
        auto decoded = NativeTypedOperation::decode(binding.action, parametersJson);
        if (!decoded || !(*decoded == operation)) throw storage::NativeDispatchFailure(DE::invalidCommand);
        return {binding, parametersJson};
    }
    void verify() override { requireOpen(); }
    void begin() override {
        requireOpen();
        ++begun;
    }
};

class JobStoreTest : public AuthorityStoreTest {
public:
    CapabilityLeasePersistence::WatermarkMap mark = liveMark("jobs");

    static std::string submitText(int64_t minutes) {
        return R"({"delayMinutes":)" + std::to_string(minutes) + R"(,"hint":"Check the build"})";
    }

    // Runs the typed operation inside the durable fence, its executing receipt seeded first.
    NativeOperationEffectResult run(const NativeOperationBinding& binding, const std::string& parameters, int64_t now,
                                    ScriptedJobFence* given = nullptr) {
        const auto operation = NativeTypedOperation::decode(binding.action, parameters);
        EXPECT_TRUE(operation);
        auto start = prepareSupervisedJob(store, *operation, clock, [now] { return now; });
        ScriptedJobFence own;
        ScriptedJobFence& fence = given ? *given : own;
        fence.binding = binding;
        fence.parametersJson = parameters;
        std::optional<NativeOperationEffectResult> result;
        T::withFence(*store, mark, epoch, [&] { result = start(fence); });
        return *result;
    }

    NativeOperationBinding submit(int64_t now, int64_t minutes = 10) {
        const auto binding = makeBinding("jobs:submit", submitText(minutes));
        seed(makeReceipt(binding));
        run(binding, submitText(minutes), now);
        return binding;
    }

    std::string cancelText(const std::string& jobId) const { return R"({"taskId":")" + jobId + R"("})"; }

    NativeOperationBinding cancelBinding(const std::string& jobId) const {
        return makeBinding("jobs:cancel", cancelText(jobId));
    }

    // A stored job row, written directly.
    void insertJob(int64_t createdAt, const std::string& id = core::uuidLower()) {
        NativeSupervisedJobRecord r;
        r.id = id;
        r.binding = makeBinding("jobs:submit", submitText(5), "agent", id);
        r.parametersJson = submitText(5);
        r.delayMinutes = 5;
        r.hint = "Check the build";
        r.createdAt = createdAt;
        r.firesAt = createdAt + 5 * 60'000;
        std::string upper = id;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        db().execute(
            "INSERT INTO native_supervised_jobs (scope, id, status, created_at, fires_at, value) "
            "VALUES (?, ?, 'scheduled', ?, ?, ?)",
            {store->scope(), upper, r.createdAt, r.firesAt, *r.toJson()});
    }

    std::optional<NativeOperationReceipt> receiptOf(const NativeOperationBinding& b) {
        return T::receipt(*store, b.operationId, epoch, clock.wallMillis());
    }
};

std::string upperOf(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST_F(JobStoreTest, ASubmissionStoresTheJobAndSucceedsItsReceiptTogether) {
    const auto binding = makeBinding("jobs:submit", submitText(10));
    seed(makeReceipt(binding));
    ScriptedJobFence fence;
    const auto result = run(binding, submitText(10), 1'000'000, &fence);
    EXPECT_EQ(result.kind, NativeOperationEffectResult::Kind::succeeded);
    EXPECT_EQ(result.reference, upperOf(binding.operationId));
    EXPECT_EQ(fence.begun, 1);

    const auto page = store->supervisedJobs(1'599'999);
    ASSERT_EQ(page.records.size(), 1u);
    EXPECT_EQ(page.records[0].firesAt, 1'600'000);
    EXPECT_EQ(page.records[0].createdAt, 1'000'000);
    EXPECT_EQ(page.records[0].status, Status::scheduled);
    const auto receipt = receiptOf(binding);
    EXPECT_EQ(receipt->state, NativeOperationState::succeeded);
    EXPECT_EQ(receipt->evidence, NativeOperationEvidence::synchronousReturn);
    EXPECT_EQ(receipt->reference, upperOf(binding.operationId));
    EXPECT_EQ(receipt->version, 2);
}

TEST_F(JobStoreTest, PendingAndDueAreJudgedAtTheTimeAsked) {
    submit(1'000'000);
    const auto later = submit(1'000'001);
    // At 1,600,000 the first is due: the pending one comes first.
    const auto page = store->supervisedJobs(1'600'000);
    ASSERT_EQ(page.records.size(), 2u);
    EXPECT_EQ(page.records[0].id, upperOf(later.operationId));
    EXPECT_EQ(page.records[1].firesAt, 1'600'000);
}

TEST_F(JobStoreTest, AtMostFivePendingJobsPerScope) {
    for (int i = 0; i < 5; ++i) submit(1'000'000 + i);
    const auto sixth = makeBinding("jobs:submit", submitText(10));
    seed(makeReceipt(sixth));
    EXPECT_EQ(errorOf<OE>([&] { run(sixth, submitText(10), 1'000'010); }), OE::capacity);
    // Nothing of the refused operation stayed.
    EXPECT_EQ(receiptOf(sixth)->state, NativeOperationState::executing);
    EXPECT_EQ(store->supervisedJobs(1'000'010).records.size(), 5u);
    // Once one of them is due, there is room again.
    EXPECT_NO_THROW(run(sixth, submitText(10), 1'600'000));
}

TEST_F(JobStoreTest, TheLatestSubmissionTimeLeavesRoomForAnHour) {
    submit(kLatestSubmission, 60);
    const auto late = makeBinding("jobs:submit", submitText(5));
    seed(makeReceipt(late));
    EXPECT_EQ(errorOf<OE>([&] { run(late, submitText(5), kLatestSubmission + 1); }), OE::invalidRecord);
}

TEST_F(JobStoreTest, WhatASubmissionRefuses) {
    const auto binding = submit(1'000'000);
    // The same operation again finds its receipt no longer executing.
    EXPECT_EQ(errorOf<OE>([&] { run(binding, submitText(10), 1'000'001); }), OE::invalidRecord);
    // An executing receipt for an existing job: the identifier is taken.
    seed(makeReceipt(binding));
    EXPECT_EQ(errorOf<OE>([&] { run(binding, submitText(10), 1'000'001); }), OE::identityConflict);
    // No receipt at all.
    const auto unreceipted = makeBinding("jobs:submit", submitText(10));
    EXPECT_EQ(errorOf<OE>([&] { run(unreceipted, submitText(10), 1'000'001); }), OE::invalidRecord);
}

TEST_F(JobStoreTest, TheStartNeedsItsFence) {
    const auto binding = makeBinding("jobs:submit", submitText(10));
    seed(makeReceipt(binding));
    auto start = prepareSupervisedJob(store, *NativeTypedOperation::decode("jobs:submit", submitText(10)), clock);
    ScriptedJobFence fence;
    fence.binding = binding;
    fence.parametersJson = submitText(10);
    EXPECT_EQ(errorOf<OE>([&] { start(fence); }), OE::storageUnavailable);
    fence.open = false;
    std::optional<DE> closed;
    T::withFence(*store, mark, epoch, [&] { closed = errorOf<DE>([&] { start(fence); }); });
    EXPECT_EQ(closed, DE::invalidCommand);
    EXPECT_EQ(fence.begun, 0);
    EXPECT_EQ(errorOf<DE>([&] {
                  prepareSupervisedJob(store, *NativeTypedOperation::decode("keep-awake:set", R"({"enabled":false})"),
                                       clock);
              }),
              DE::unsupported);
}

TEST_F(JobStoreTest, ACancellationOperationNamesItselfAndKeepsAnAlreadyCancelledJob) {
    const auto job = submit(1'000'000);
    const std::string jobId = upperOf(job.operationId);
    const auto cancel = cancelBinding(jobId);
    seed(makeReceipt(cancel));
    const auto result = run(cancel, cancelText(jobId), 1'200'000);
    EXPECT_EQ(result.reference, jobId);
    auto page = store->supervisedJobs(1'200'000);
    ASSERT_EQ(page.records.size(), 1u);
    EXPECT_EQ(page.records[0].status, Status::cancelled);
    EXPECT_EQ(page.records[0].cancelledAt, 1'200'000);
    EXPECT_EQ(page.records[0].cancelledBy, cancel.operationId);

    const auto again = cancelBinding(jobId);
    seed(makeReceipt(again));
    EXPECT_EQ(run(again, cancelText(jobId), 1'300'000).reference, jobId);
    EXPECT_EQ(store->supervisedJobs(1'300'000).records[0].cancelledBy, cancel.operationId);
    EXPECT_EQ(receiptOf(again)->state, NativeOperationState::succeeded);
}

TEST_F(JobStoreTest, AJobOfAnotherAccountCannotBeCancelled) {
    const auto job = submit(1'000'000);
    const std::string jobId = upperOf(job.operationId);
    auto foreign = cancelBinding(jobId);
    foreign.accountId = "acct-2";
    seed(makeReceipt(foreign));
    // The journal keys receipts by operation; the account only changes the job's owner check.
    EXPECT_EQ(errorOf<DE>([&] { run(foreign, cancelText(jobId), 1'200'000); }), DE::unsupported);
    EXPECT_EQ(receiptOf(foreign)->state, NativeOperationState::executing);
    EXPECT_EQ(store->supervisedJobs(1'200'000).records[0].status, Status::scheduled);
    EXPECT_EQ(errorOf<DE>([&] { store->cancelSupervisedJobFromOwner(jobId, "acct-2", kDevice, 1'200'000); }),
              DE::unsupported);
    EXPECT_EQ(errorOf<DE>([&] { store->cancelSupervisedJobFromOwner(core::uuidUpper(), kAccount, kDevice, 5); }),
              DE::unsupported);
}

TEST_F(JobStoreTest, TheOwnerCancelsOnceAndNeverMovesTimeBack) {
    const auto job = submit(1'000'000);
    const std::string jobId = upperOf(job.operationId);
    store->cancelSupervisedJobFromOwner(jobId, kAccount, kDevice, 900'000);
    const auto first = store->supervisedJobs(2'000'000).records.at(0);
    EXPECT_EQ(first.cancelledBy, "owner");
    EXPECT_EQ(first.cancelledAt, 1'000'000);
    store->cancelSupervisedJobFromOwner(jobId, kAccount, kDevice, 1'500'000);
    EXPECT_EQ(store->supervisedJobs(2'000'000).records.at(0), first);
    EXPECT_EQ(errorOf<OE>([&] { store->cancelSupervisedJobFromOwner(jobId, kAccount, kDevice, 0); }),
              OE::invalidRecord);
}

TEST_F(JobStoreTest, ListingOrderAndItsLimit) {
    db().execute("BEGIN");
    for (int i = 0; i < 150; ++i) insertJob(1'000'000 + i);
    db().execute("COMMIT");
    const auto page = store->supervisedJobs(1'000'000);
    ASSERT_EQ(page.records.size(), 100u);
    EXPECT_TRUE(page.truncated);
    EXPECT_EQ(page.records.front().createdAt, 1'000'149);
    EXPECT_EQ(page.records.back().createdAt, 1'000'050);

    db().execute("DELETE FROM native_supervised_jobs");
    db().execute("BEGIN");
    for (int i = 0; i < 100; ++i) insertJob(1'000'000 + i);
    db().execute("COMMIT");
    const auto exact = store->supervisedJobs(1'000'000);
    EXPECT_EQ(exact.records.size(), 100u);
    EXPECT_FALSE(exact.truncated);
}

TEST_F(JobStoreTest, JobsOfTheSameMillisecondListByIdentifier) {
    insertJob(1'000'000, "bbbbbbbb-0000-4000-8000-000000000000");
    insertJob(1'000'000, "aaaaaaaa-0000-4000-8000-000000000000");
    const auto page = store->supervisedJobs(1'000'000);
    ASSERT_EQ(page.records.size(), 2u);
    EXPECT_EQ(page.records[0].id, "AAAAAAAA-0000-4000-8000-000000000000");
}

TEST_F(JobStoreTest, ListingRefusals) {
    submit(1'000'000);
    EXPECT_EQ(errorOf<OE>([&] { store->supervisedJobs(0); }), OE::invalidRecord);
    db().execute("UPDATE native_supervised_jobs SET fires_at = fires_at + 1");
    EXPECT_EQ(errorOf<OE>([&] { store->supervisedJobs(1'000'000); }), OE::invalidRecord);
    db().execute("UPDATE native_supervised_jobs SET fires_at = fires_at - 1");
    // Another account of the device took its current epoch.
    openStore("acct-2")->reserveConnectionEpoch();
    EXPECT_EQ(leaseError([&] { store->supervisedJobs(1'000'000); }), CapabilityLeaseError::staleGeneration);
}

}  // namespace
}  // namespace vantorel::authority
