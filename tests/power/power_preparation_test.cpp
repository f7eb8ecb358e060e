// The cloud intent's preparation: the admitting step, the live check before the first effect
// (main thread only, the owner's check after the intent's own) and the single assertion start.

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "authority/native_power_intent_error.h"
#include "authority/native_power_reservation.h"
#include "core/uuid.h"
#include "power/intents/native_power_intent_preparation.h"
#include "support/temp_home.h"

namespace {

using vantorel::authority::NativePowerIntentError;
using vantorel::authority::NativePowerIntentFailure;
using vantorel::authority::NativePowerIntentRecord;
using vantorel::authority::NativePowerReservation;
using vantorel::authority::NativePowerResourceOwner;
using vantorel::power::NativePowerIntentPreparation;

std::optional<NativePowerIntentError> intentErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const NativePowerIntentFailure& failure) {
        return failure.error();
    }
    return std::nullopt;
}

class CountingOwnership final : public vantorel::power::NativePowerEffectOwnership {
public:
    void withObservation(Reservation&, const std::function<void()>& body) override { body(); }
    void withEffectScope(Reservation&, const std::function<void()>& body) override { body(); }
    void requireCurrent(Reservation&) override {}
    std::optional<NativePowerResourceOwner> resourceOwner() const override { return std::nullopt; }
    bool hasPendingOwnership() const override { return false; }
    void checkInitialOwnership(Reservation&) override {
        log->push_back("owner");
        if (refuse) throw NativePowerIntentFailure(NativePowerIntentError::busy);
    }
    void invalidate() override {}
    void releaseAfterCleanup(Reservation&) override {}

    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    bool refuse = false;
};

class PreparationTest : public ::testing::Test {
public:
    void SetUp() override {
        reservation_ = NativePowerReservation::make(temp_.path() / "authority", "device-1");
        owner_ = std::make_shared<CountingOwnership>();
        preparation_ = std::make_unique<NativePowerIntentPreparation>(reservation_, runtime_, id_, owner_);
        record_.id = id_;
        record_.runtimeInstance = runtime_;
        record_.settings.enabled = true;
    }

protected:
    vantorel::testing::TempDir temp_;
    std::string id_ = vantorel::core::uuidUpper();
    std::string runtime_ = vantorel::core::uuidUpper();
    std::shared_ptr<NativePowerReservation> reservation_;
    std::shared_ptr<CountingOwnership> owner_;
    std::unique_ptr<NativePowerIntentPreparation> preparation_;
    NativePowerIntentRecord record_;
};

TEST_F(PreparationTest, NothingPassesBeforeAdmission) {
    EXPECT_EQ(intentErrorOf([&] { preparation_->admittedRecord(); }), NativePowerIntentError::stale);
    EXPECT_EQ(intentErrorOf([&] { preparation_->requireLiveInitial(record_); }), NativePowerIntentError::stale);
    EXPECT_EQ(intentErrorOf([&] { preparation_->consumeAssertionStart(record_); }), NativePowerIntentError::stale);
    EXPECT_FALSE(preparation_->admission().has_value());
}

TEST_F(PreparationTest, AdmitsOnlyThisIntentOnce) {
    auto other = record_;
    other.id = vantorel::core::uuidUpper();
    EXPECT_EQ(intentErrorOf([&] { preparation_->admit(other, [] {}); }), NativePowerIntentError::stale);
    other = record_;
    other.runtimeInstance = vantorel::core::uuidUpper();
    EXPECT_EQ(intentErrorOf([&] { preparation_->admit(other, [] {}); }), NativePowerIntentError::stale);
    EXPECT_EQ(intentErrorOf([&] { preparation_->admit(record_, {}); }), NativePowerIntentError::stale);
    preparation_->admit(record_, [] {});
    EXPECT_EQ(preparation_->admittedRecord(), record_);
    EXPECT_EQ(intentErrorOf([&] { preparation_->admit(record_, [] {}); }), NativePowerIntentError::stale);
}

TEST_F(PreparationTest, TheOperationIsAdmittedThroughTheInstalledAdmitterOnce) {
    const NativePowerIntentPreparation::AdmissionRequest request{{}, vantorel::core::uuidUpper(), 1, "{}"};
    // Nothing installed.
    EXPECT_EQ(intentErrorOf([&] { preparation_->admit(request); }), NativePowerIntentError::stale);

    // The admitter's refusal passes through and admits nothing.
    int calls = 0;
    bool refuse = true;
    preparation_->setAdmitter([&](const NativePowerIntentPreparation::AdmissionRequest& r) {
        ++calls;
        EXPECT_EQ(r.executionId, request.executionId);
        if (refuse) throw NativePowerIntentFailure(NativePowerIntentError::busy);
        return std::make_pair(record_, std::function<void()>([] {}));
    });
    EXPECT_EQ(intentErrorOf([&] { preparation_->admit(request); }), NativePowerIntentError::busy);
    EXPECT_FALSE(preparation_->admission().has_value());

    refuse = false;
    preparation_->admit(request);
    EXPECT_EQ(preparation_->admittedRecord(), record_);
    // Once admitted, the admitter is not asked again.
    EXPECT_EQ(intentErrorOf([&] { preparation_->admit(request); }), NativePowerIntentError::stale);
    EXPECT_EQ(calls, 2);

    // Off the main thread nothing is asked.
    auto fresh = std::make_unique<NativePowerIntentPreparation>(reservation_, runtime_, id_, owner_);
    fresh->setAdmitter([&](const auto&) -> std::pair<NativePowerIntentRecord, std::function<void()>> {
        ADD_FAILURE() << "asked off the main thread";
        return {record_, [] {}};
    });
    std::optional<NativePowerIntentError> elsewhere;
    std::thread([&] { elsewhere = intentErrorOf([&] { fresh->admit(request); }); }).join();
    EXPECT_EQ(elsewhere, NativePowerIntentError::stale);
}

TEST_F(PreparationTest, LiveCheckRunsTheIntentsThenTheOwnersOnTheMainThreadOnly) {
    preparation_->admit(record_, [log = owner_->log] { log->push_back("intent"); });
    preparation_->requireLiveInitial(record_);
    EXPECT_EQ(*owner_->log, (std::vector<std::string>{"intent", "owner"}));

    auto changed = record_;
    changed.settings.preventDisplaySleep = true;
    EXPECT_EQ(intentErrorOf([&] { preparation_->requireLiveInitial(changed); }), NativePowerIntentError::stale);

    std::optional<NativePowerIntentError> offMain;
    std::thread([&] { offMain = intentErrorOf([&] { preparation_->requireLiveInitial(record_); }); }).join();
    EXPECT_EQ(offMain, NativePowerIntentError::stale);
    EXPECT_EQ(owner_->log->size(), 2u);

    owner_->refuse = true;
    EXPECT_EQ(intentErrorOf([&] { preparation_->requireLiveInitial(record_); }), NativePowerIntentError::busy);
}

TEST_F(PreparationTest, TheAssertionStartIsConsumedOnce) {
    preparation_->admit(record_, [] {});
    auto changed = record_;
    changed.generation = 2;
    EXPECT_EQ(intentErrorOf([&] { preparation_->consumeAssertionStart(changed); }), NativePowerIntentError::stale);
    EXPECT_NO_THROW(preparation_->consumeAssertionStart(record_));
    EXPECT_EQ(intentErrorOf([&] { preparation_->consumeAssertionStart(record_); }), NativePowerIntentError::stale);
}

}  // namespace
