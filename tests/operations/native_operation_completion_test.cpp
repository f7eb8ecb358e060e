#include "operations/native_operation_completion.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "authority/authority_errors.h"
#include "core/digest.h"
#include "core/scheduler.h"

#include "operation_fixtures.h"

namespace vantorel::operations {
namespace {

using authority::NativeOperationEvidence;
using authority::NativeOperationState;

constexpr const char* kRefR = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
constexpr const char* kRefRUpper = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
constexpr const char* kRefS = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
constexpr const char* kRefSUpper = "6FA459EA-EE8A-3CA4-894E-DB77E160355E";

authority::NativeOperationBinding completionBinding() { return fixtures::operationBinding("jobs:submit", "{}"); }

// Stores what it is asked, as the receipt journal would, and fails on request.
class CompletionFakeJournal final : public NativeOperationOutcomeJournal {
public:
    struct Call {
        NativeOperationState state;
        NativeOperationEvidence evidence;
        std::optional<std::string> reference;
        bool operator==(const Call&) const = default;
    };

    std::optional<authority::NativeOperationReceipt> finish(const authority::NativeOperationBinding& binding,
                                                            const std::string& executionId, NativeOperationState state,
                                                            NativeOperationEvidence evidence,
                                                            const std::optional<std::string>& reference) override {
        std::lock_guard guard(mutex);
        if (throwsLeft > 0) {
            --throwsLeft;
            throw authority::NativeOperationFailure(authority::NativeOperationError::storageUnavailable);
        }
        calls.push_back({state, evidence, reference});
        if (answersNone) return std::nullopt;
        authority::NativeOperationReceipt receipt;
        receipt.binding = binding;
        receipt.executionId = executionId;
        receipt.deviceEpoch = "epoch-1";
        receipt.attempt = 1;
        receipt.version = ++version;
        receipt.state = state;
        receipt.evidence = evidence;
        receipt.reference = reference;
        receipt.createdAt = 1000;
        receipt.updatedAt = 1000 + version;
        return receipt;
    }

    std::mutex mutex;
    std::vector<Call> calls;
    int throwsLeft = 0;
    bool answersNone = false;
    int64_t version = 0;
};

class NativeOperationCompletionTest : public ::testing::Test {
protected:
    std::shared_ptr<NativeOperationCompletion> makeCompletion() {
        return NativeOperationCompletion::create(scheduler, journal, completionBinding(),
                                                 "A3BB189E-8BF9-3888-9912-ACE4E6543002");
    }
    static NativeOperationEffectResult acceptedWith(std::optional<std::string> reference) {
        return {NativeOperationEffectResult::Kind::accepted, std::move(reference)};
    }
    using Call = CompletionFakeJournal::Call;
    static Call startAccepted(std::optional<std::string> reference) {
        return {NativeOperationState::accepted, NativeOperationEvidence::synchronousReturn, std::move(reference)};
    }
    static Call callbackSucceeded(std::optional<std::string> reference) {
        return {NativeOperationState::succeeded, NativeOperationEvidence::nativeCallback, std::move(reference)};
    }
    static Call effectFailed(std::optional<std::string> reference) {
        return {NativeOperationState::uncertain, NativeOperationEvidence::effectFailure, std::move(reference)};
    }

    core::ManualScheduler scheduler;
    std::shared_ptr<CompletionFakeJournal> journal = std::make_shared<CompletionFakeJournal>();
};

TEST_F(NativeOperationCompletionTest, successBeforeOpeningIsRememberedAndWrittenByTheOpening) {
    auto completion = makeCompletion();
    EXPECT_TRUE(completion->completed(kRefR));
    EXPECT_FALSE(completion->completed(kRefS));  // contradicts the remembered callback
    EXPECT_TRUE(completion->completed(std::nullopt));
    EXPECT_TRUE(journal->calls.empty());

    ASSERT_TRUE(completion->open(acceptedWith(kRefR)));
    EXPECT_EQ(journal->calls, (std::vector<Call>{startAccepted(kRefRUpper), callbackSucceeded(kRefRUpper)}));
    ASSERT_TRUE(completion->latest());
    EXPECT_EQ(completion->latest()->state, NativeOperationState::succeeded);
}

TEST_F(NativeOperationCompletionTest, afterASucceededReceiptSuccessesOnlyConfirmAndFailuresAreRefused) {
    auto completion = makeCompletion();
    ASSERT_TRUE(completion->open(acceptedWith(kRefR)));
    ASSERT_TRUE(completion->completed(kRefR));
    ASSERT_EQ(journal->calls.size(), 2u);
    EXPECT_EQ(journal->calls[1], callbackSucceeded(kRefRUpper));

    struct Case {
        std::optional<std::string> reference;
        bool accepted;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, true}, {kRefR, true}, {kRefRUpper, true}, {kRefS, false}}) {
        EXPECT_EQ(completion->completed(c.reference), c.accepted) << c.reference.value_or("none");
    }
    EXPECT_FALSE(completion->failed());
    EXPECT_EQ(journal->calls.size(), 2u);  // nothing more was written
}

TEST_F(NativeOperationCompletionTest, successContradictingTheStartSealsTheCompletion) {
    auto completion = makeCompletion();
    ASSERT_TRUE(completion->open(acceptedWith(kRefR)));
    EXPECT_FALSE(completion->completed(kRefS));
    EXPECT_TRUE(completion->isSealed());
    EXPECT_FALSE(completion->completed(kRefR));
    EXPECT_FALSE(completion->completed(std::nullopt));
    EXPECT_FALSE(completion->failed());
    EXPECT_EQ(journal->calls, (std::vector<Call>{startAccepted(kRefRUpper)}));
}

TEST_F(NativeOperationCompletionTest, rememberedCallbackContradictingTheStartSealsAtOpening) {
    auto completion = makeCompletion();
    ASSERT_TRUE(completion->completed(kRefS));
    ASSERT_TRUE(completion->open(acceptedWith(kRefR)));
    EXPECT_TRUE(completion->isSealed());
    EXPECT_EQ(journal->calls, (std::vector<Call>{startAccepted(kRefRUpper)}));
}

TEST_F(NativeOperationCompletionTest, successWithoutReferenceWritesTheStartsReference) {
    auto completion = makeCompletion();
    ASSERT_TRUE(completion->open(acceptedWith(kRefS)));
    EXPECT_TRUE(completion->completed(std::nullopt));
    EXPECT_EQ(journal->calls.back(), callbackSucceeded(kRefSUpper));
}

TEST_F(NativeOperationCompletionTest, failureBeforeOpeningWinsOverLaterSuccesses) {
    auto completion = makeCompletion();
    EXPECT_TRUE(completion->failed());
    EXPECT_FALSE(completion->completed(kRefR));
    EXPECT_TRUE(journal->calls.empty());

    ASSERT_TRUE(completion->open(acceptedWith(kRefR)));
    EXPECT_EQ(journal->calls, (std::vector<Call>{startAccepted(kRefRUpper), effectFailed(kRefRUpper)}));
    // A failure may be written again; a success stays refused.
    EXPECT_TRUE(completion->failed());
    EXPECT_FALSE(completion->completed(std::nullopt));
    EXPECT_EQ(journal->calls.size(), 3u);
}

TEST_F(NativeOperationCompletionTest, synchronousSuccessAtTheStartRefusesLaterFailures) {
    auto completion = makeCompletion();
    ASSERT_TRUE(completion->open({NativeOperationEffectResult::Kind::succeeded, kRefR}));
    EXPECT_EQ(journal->calls, (std::vector<Call>{{NativeOperationState::succeeded,
                                                  NativeOperationEvidence::synchronousReturn, kRefRUpper}}));
    EXPECT_FALSE(completion->failed());
    EXPECT_TRUE(completion->completed(std::nullopt));
    EXPECT_TRUE(completion->completed(kRefR));
    EXPECT_EQ(journal->calls.size(), 1u);
    EXPECT_FALSE(completion->open(acceptedWith(kRefR)));  // opens once
}

TEST_F(NativeOperationCompletionTest, journalErrorsNeverEscapeAndALaterCallRetries) {
    auto completion = makeCompletion();
    journal->throwsLeft = 1;
    EXPECT_FALSE(completion->open(acceptedWith(kRefR)));  // start's result not recorded: still closed
    EXPECT_TRUE(completion->completed(kRefR));          // only remembered
    ASSERT_TRUE(completion->open(acceptedWith(kRefR)));
    ASSERT_EQ(journal->calls.size(), 2u);

    auto second = NativeOperationCompletion::create(scheduler, journal, completionBinding(), "exec-2");
    ASSERT_TRUE(second->open(acceptedWith(kRefR)));
    journal->throwsLeft = 1;
    EXPECT_FALSE(second->completed(kRefR));
    EXPECT_EQ(second->latest()->state, NativeOperationState::accepted);
    EXPECT_TRUE(second->completed(kRefR));
    EXPECT_EQ(second->latest()->state, NativeOperationState::succeeded);

    auto third = NativeOperationCompletion::create(scheduler, journal, completionBinding(), "exec-3");
    ASSERT_TRUE(third->open(acceptedWith(std::nullopt)));
    journal->answersNone = true;
    EXPECT_FALSE(third->failed());
    EXPECT_EQ(third->latest()->state, NativeOperationState::accepted);
}

TEST_F(NativeOperationCompletionTest, referenceThatIsNotAUuidIsRefused) {
    auto completion = makeCompletion();
    EXPECT_FALSE(completion->completed(std::string("job-1")));
    EXPECT_FALSE(completion->open(acceptedWith(std::string("{1b4e28ba-2fa1-11d2-883f-0016d3cca427}"))));
    ASSERT_TRUE(completion->open(acceptedWith(std::nullopt)));
    EXPECT_TRUE(completion->completed(kRefR));  // the refused text left nothing behind
}

TEST_F(NativeOperationCompletionTest, concurrentCallbacksWriteOneOutcome) {
    auto completion = makeCompletion();
    ASSERT_TRUE(completion->open(acceptedWith(kRefR)));
    std::vector<std::thread> threads;
    std::atomic<int> accepted{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            if (completion->completed(kRefR)) ++accepted;
            completion->failed();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 4);
    EXPECT_EQ(journal->calls, (std::vector<Call>{startAccepted(kRefRUpper), callbackSucceeded(kRefRUpper)}));
}

TEST_F(NativeOperationCompletionTest, lastReleaseOnAnotherThreadFinishesOnTheMainThread) {
    auto completion = makeCompletion();
    std::weak_ptr<CompletionFakeJournal> watch = journal;
    journal.reset();
    std::thread([owned = std::move(completion)]() mutable { owned.reset(); }).join();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(scheduler.runPending(), 1);
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace vantorel::operations
