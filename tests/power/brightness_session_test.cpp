// The brightness session against a recording backend and a real journal: dimming and restoring,
// values changed by someone else, inherited saved values, failed and partial writes, re-claims,
// and the bindings to a cloud intent's continuation and to the local owner.
#include "power/intents/native_brightness_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "authority/capability_lease_power_continuation.h"
#include "authority/native_power_reservation.h"
#include "core/scheduler.h"
#include "core/uuid.h"
#include "operations/native_effect_fence.h"
#include "power/ownership/native_power_effect_ownership.h"
#include "support/temp_home.h"

namespace brightness_session_tests {

namespace fs = std::filesystem;
using vantorel::authority::NativePowerContinuationFence;
using vantorel::authority::NativePowerContinuationPurpose;
using vantorel::authority::NativePowerIntentError;
using vantorel::authority::NativePowerIntentFailure;
using vantorel::authority::NativePowerIntentRecord;
using vantorel::authority::NativePowerReservation;
using vantorel::authority::NativePowerResourceOwner;
using vantorel::power::NativeBrightnessBackend;
using vantorel::power::NativeBrightnessContinuation;
using vantorel::power::NativeBrightnessError;
using vantorel::power::NativeBrightnessFailure;
using vantorel::power::NativeBrightnessIntentPreparation;
using vantorel::power::NativeBrightnessJournal;
using vantorel::power::NativeBrightnessRecord;
using vantorel::power::NativeBrightnessSession;
using vantorel::power::NativeBrightnessTarget;
using vantorel::power::NativePowerEffectOwnership;
using Phase = NativeBrightnessRecord::Phase;

constexpr int64_t kNow = 1'780'000'000'000;
const std::string kDevice = "device-B";
const std::string kBoot = "6F0E3C1A-2B4D-4E5F-8A9B-0C1D2E3F4A5B";
const NativeBrightnessTarget kDisplay{NativeBrightnessTarget::Kind::display, kBoot,
                                      "0B6E6C53-3A55-4B7A-9C0D-5E1F2A3B4C5D", std::nullopt};
const NativeBrightnessTarget kKeyboard{NativeBrightnessTarget::Kind::keyboard, kBoot, "9", std::nullopt};

// The error a call ends with, as text: a brightness or intent error, or "none".
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const NativeBrightnessFailure& failure) {
        return std::string(vantorel::power::toString(failure.error()));
    } catch (const NativePowerIntentFailure& failure) {
        return "intent." + std::string(vantorel::authority::toString(failure.error()));
    }
    return "none";
}

class RecordingBackend final : public NativeBrightnessBackend {
public:
    std::vector<NativeBrightnessTarget> targets() override { return listed; }
    std::optional<float> read(const NativeBrightnessTarget& target) override {
        const auto found = values.find(target);
        return found == values.end() ? std::nullopt : std::optional<float>(found->second);
    }
    void write(const NativeBrightnessTarget& target, float value) override {
        writes.emplace_back(target, value);
        // What the hardware shows afterwards: the value, or the one a partial write leaves.
        values[target] = landsAt ? *landsAt : value;
        landsAt.reset();
        if (failNextWrite) {
            failNextWrite = false;
            throw NativeBrightnessFailure(NativeBrightnessError::effectFailed);
        }
    }

    std::vector<NativeBrightnessTarget> listed{kDisplay};
    std::map<NativeBrightnessTarget, float> values{{kDisplay, 0.6f}};
    std::vector<std::pair<NativeBrightnessTarget, float>> writes;
    std::optional<float> landsAt;
    bool failNextWrite = false;
};

class RecordingOwnership final : public NativePowerEffectOwnership {
public:
    std::optional<NativePowerResourceOwner> resourceOwner() const override { return owner; }
    bool hasPendingOwnership() const override { return owner.has_value(); }
    void withEffectScope(Reservation&, const std::function<void()>& body) override {
        calls.push_back("effect");
        body();
    }
    void withObservation(Reservation&, const std::function<void()>& body) override {
        calls.push_back("observation");
        body();
    }
    void checkInitialOwnership(Reservation&) override { calls.push_back("initial"); }
    void requireCurrent(Reservation&) override {
        calls.push_back("current");
        if (!current) throw NativePowerIntentFailure(NativePowerIntentError::stale);
    }
    void invalidate() override {}
    void releaseAfterCleanup(Reservation&) override {}

    std::optional<NativePowerResourceOwner> owner;
    bool current = true;
    std::vector<std::string> calls;
};

NativePowerResourceOwner ownerOf(NativePowerResourceOwner::Kind kind, std::string deviceId = kDevice,
                                 std::optional<std::string> intentId = std::nullopt,
                                 std::string runtime = vantorel::core::uuidUpper()) {
    NativePowerResourceOwner owner;
    owner.id = vantorel::core::uuidUpper();
    owner.generation = 1;
    owner.runtime = std::move(runtime);
    owner.deviceId = std::move(deviceId);
    owner.kind = kind;
    owner.intentId = std::move(intentId);
    return owner;
}

NativePowerIntentRecord intentRecord(bool dimWhenIdle = true) {
    NativePowerIntentRecord record;
    record.id = vantorel::core::uuidUpper();
    record.runtimeInstance = vantorel::core::uuidUpper();
    record.binding.operationId = "op-1";
    record.binding.deviceId = kDevice;
    record.binding.action = "keep-awake:set";
    record.settings.enabled = true;
    record.settings.dimWhenIdle = dimWhenIdle;
    return record;
}

// Each step runs with a fresh fence of the given purpose that counts validations and beginnings.
class FakeContinuation final : public NativeBrightnessContinuation {
public:
    explicit FakeContinuation(NativePowerIntentRecord record) : record_(std::move(record)) {}
    const NativePowerIntentRecord& record() const override { return record_; }
    void withFence(NativePowerReservation&, const Body& body) override {
        ++fences;
        NativePowerContinuationFence fence(
            record_, purpose,
            [this] {
                ++validations;
                if (refuse) throw NativePowerIntentFailure(NativePowerIntentError::stale);
                return 60.0;
            },
            [this] { ++began; });
        body(fence);
    }

    NativePowerContinuationPurpose purpose = NativePowerContinuationPurpose::dimming;
    bool refuse = false;
    int fences = 0;
    int validations = 0;
    int began = 0;

private:
    NativePowerIntentRecord record_;
};

class FakePreparation final : public NativeBrightnessIntentPreparation {
public:
    explicit FakePreparation(std::shared_ptr<NativePowerReservation> reservation)
        : reservation_(std::move(reservation)) {}
    NativePowerIntentRecord admittedRecord() override {
        if (!admission) throw NativePowerIntentFailure(NativePowerIntentError::stale);
        return *admission;
    }
    void requireLiveInitial(const NativePowerIntentRecord& record) override {
        ++liveChecks;
        if (!admission || !(*admission == record) || !live)
            throw NativePowerIntentFailure(NativePowerIntentError::stale);
    }
    std::shared_ptr<NativePowerEffectOwnership> ownership() const override { return owner; }
    NativePowerReservation& reservation() override { return *reservation_; }

    std::optional<NativePowerIntentRecord> admission;
    std::shared_ptr<RecordingOwnership> owner;
    bool live = true;
    int liveChecks = 0;

private:
    std::shared_ptr<NativePowerReservation> reservation_;
};

class BrightnessSessionTest : public ::testing::Test {
public:
    void SetUp() override {
        folder_ = temp_.path() / "authority";
        auto reservation = NativePowerReservation::make(folder_, kDevice);
        journal_ = NativeBrightnessJournal::open(folder_, *reservation, kDevice);
    }

    std::unique_ptr<NativeBrightnessSession> makeSession(std::optional<std::string> intentId = std::nullopt) {
        return std::make_unique<NativeBrightnessSession>(NativeBrightnessSession::Parts{
            .runtime = runtime_,
            .deviceId = kDevice,
            .backend = backend_,
            .journal = journal_,
            .reserve = [this] { return NativePowerReservation::make(folder_, kDevice); },
            .authorize =
                [this] {
                    ++authorizations_;
                    if (refuse_) throw NativeBrightnessFailure(NativeBrightnessError::stale);
                },
            .nativeIntentId = std::move(intentId),
        });
    }
    Phase headPhase(std::size_t i = 0) { return journal_->current()->entries.at(i).phase; }
    float shown(const NativeBrightnessTarget& target = kDisplay) { return backend_->values.at(target); }

protected:
    vantorel::testing::TempDir temp_;
    fs::path folder_;
    std::shared_ptr<NativeBrightnessJournal> journal_;
    std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>();
    std::string runtime_ = vantorel::core::uuidUpper();
    int authorizations_ = 0;
    bool refuse_ = false;
};

TEST_F(BrightnessSessionTest, DimsToZeroAndRestoresTheSavedValue) {
    backend_->listed = {kDisplay, kKeyboard};
    backend_->values[kKeyboard] = 0.4f;
    auto session = makeSession();
    EXPECT_FALSE(session->hasPendingSnapshot());

    session->dim(kNow);
    EXPECT_TRUE(session->hasPendingSnapshot());
    EXPECT_EQ(shown(), 0.0f);
    EXPECT_EQ(shown(kKeyboard), 0.0f);
    EXPECT_EQ(headPhase(0), Phase::applied);
    EXPECT_EQ(headPhase(1), Phase::applied);
    EXPECT_FLOAT_EQ(journal_->current()->entries[0].before, 0.6f);
    EXPECT_GE(authorizations_, 3) << "once for the claim, once per entry";

    // A second pass finds both entries dimmed and writes nothing.
    backend_->writes.clear();
    session->dim(kNow);
    EXPECT_TRUE(backend_->writes.empty());

    session->restore();
    EXPECT_FLOAT_EQ(shown(), 0.6f);
    EXPECT_FLOAT_EQ(shown(kKeyboard), 0.4f);
    EXPECT_EQ(headPhase(0), Phase::restored);
    EXPECT_EQ(headPhase(1), Phase::restored);
    EXPECT_FALSE(session->hasPendingSnapshot());
    // Nothing left: a second restore does nothing.
    backend_->writes.clear();
    session->restore();
    EXPECT_TRUE(backend_->writes.empty());
}

TEST_F(BrightnessSessionTest, AValueTheUserChangedIsLeftAlone) {
    auto session = makeSession();
    session->dim(kNow);
    backend_->values[kDisplay] = 0.3f;
    session->restore();
    EXPECT_FLOAT_EQ(shown(), 0.3f);
    EXPECT_EQ(headPhase(), Phase::abandoned);
    EXPECT_FALSE(session->hasPendingSnapshot());

    // Changed between the claim and the dimming pass: nothing is written, the entry is given up.
    backend_->writes.clear();
    // The claim reads 0.3; the pass then finds 0.5.
    struct ShiftingBackend final : NativeBrightnessBackend {
        std::shared_ptr<RecordingBackend> inner;
        int reads = 0;
        std::vector<NativeBrightnessTarget> targets() override { return inner->targets(); }
        std::optional<float> read(const NativeBrightnessTarget& t) override {
            if (++reads == 2) inner->values[t] = 0.5f;
            return inner->read(t);
        }
        void write(const NativeBrightnessTarget& t, float v) override { inner->write(t, v); }
    };
    auto shifting = std::make_shared<ShiftingBackend>();
    shifting->inner = backend_;
    NativeBrightnessSession moved(
        NativeBrightnessSession::Parts{.runtime = runtime_,
                                       .deviceId = kDevice,
                                       .backend = shifting,
                                       .journal = journal_,
                                       .reserve = [this] { return NativePowerReservation::make(folder_, kDevice); },
                                       .authorize = {},
                                       .nativeIntentId = std::nullopt});
    EXPECT_EQ(failureOf([&] { moved.dim(kNow); }), "changed");
    EXPECT_TRUE(backend_->writes.empty());
    EXPECT_EQ(headPhase(), Phase::abandoned);
    EXPECT_FALSE(moved.hasPendingSnapshot());
    EXPECT_FLOAT_EQ(shown(), 0.5f);
}

TEST_F(BrightnessSessionTest, AfterACrashTheEarlierSavedValueIsTheOneRestored) {
    // The previous run left the display dimmed at 0 with 0.8 to restore, and died.
    auto crashed = makeSession();
    backend_->values[kDisplay] = 0.8f;
    crashed->dim(kNow);
    crashed.reset();
    backend_->values[kDisplay] = 0.005f;

    auto session = makeSession();
    backend_->writes.clear();
    session->dim(kNow);
    EXPECT_EQ(headPhase(), Phase::applied);
    EXPECT_FLOAT_EQ(journal_->current()->entries[0].before, 0.8f);
    EXPECT_TRUE(backend_->writes.empty()) << "already dimmed: nothing written";
    session->restore();
    EXPECT_FLOAT_EQ(shown(), 0.8f);
}

TEST_F(BrightnessSessionTest, TargetListsThatCannotMakeARecordJournalNothing) {
    const NativeBrightnessTarget second{NativeBrightnessTarget::Kind::display, kBoot,
                                        "11111111-2222-4333-8444-555555555555", std::nullopt};
    struct Case {
        const char* name;
        std::vector<NativeBrightnessTarget> listed;
        const char* failure;
    };
    const Case cases[] = {
        {"none", {}, "unsupported"},
        {"three", {kDisplay, kKeyboard, second}, "unsupported"},
        {"keyboard only", {kKeyboard}, "storage"},
        {"two displays", {kDisplay, second}, "storage"},
        {"unreadable",
         {kDisplay, NativeBrightnessTarget{NativeBrightnessTarget::Kind::keyboard, kBoot, "5", {}}},
         "unsupported"},
    };
    backend_->values = {{kDisplay, 0.6f}, {kKeyboard, 0.4f}, {second, 0.5f}};
    for (const auto& c : cases) {
        backend_->listed = c.listed;
        auto session = makeSession();
        EXPECT_EQ(failureOf([&] { session->dim(kNow); }), c.failure) << c.name;
        EXPECT_FALSE(session->hasPendingSnapshot()) << c.name;
        EXPECT_EQ(journal_->current(), std::nullopt) << c.name;
        EXPECT_TRUE(backend_->writes.empty()) << c.name;
    }
}

TEST_F(BrightnessSessionTest, AFailedOrPartialDimmingWriteIsPutBackAtOnce) {
    // A write that reads back 0.2: effectFailed, and the value this session's own write left is
    // not taken for someone else's: the saved value goes back.
    auto partial = makeSession();
    backend_->landsAt = 0.2f;
    EXPECT_EQ(failureOf([&] { partial->dim(kNow); }), "effectFailed");
    EXPECT_FLOAT_EQ(shown(), 0.6f);
    EXPECT_EQ(headPhase(), Phase::restored);
    EXPECT_FALSE(partial->hasPendingSnapshot());

    // A write that reports a failure although the target now reads 0: the failure is given and
    // the saved value goes back, the target having been attempted.
    auto failing = makeSession();
    backend_->failNextWrite = true;
    EXPECT_EQ(failureOf([&] { failing->dim(kNow); }), "effectFailed");
    EXPECT_FLOAT_EQ(shown(), 0.6f);
    EXPECT_EQ(headPhase(), Phase::restored);

    // A refused authorisation before the write: nothing written, the entry given up.
    backend_->writes.clear();
    int calls = 0;
    NativeBrightnessSession lateRefusal(
        NativeBrightnessSession::Parts{.runtime = runtime_,
                                       .deviceId = kDevice,
                                       .backend = backend_,
                                       .journal = journal_,
                                       .reserve = [this] { return NativePowerReservation::make(folder_, kDevice); },
                                       .authorize =
                                           [&] {
                                               if (++calls == 2)
                                                   throw NativeBrightnessFailure(NativeBrightnessError::stale);
                                           },
                                       .nativeIntentId = std::nullopt});
    EXPECT_EQ(failureOf([&] { lateRefusal.dim(kNow); }), "stale");
    EXPECT_TRUE(backend_->writes.empty());
    EXPECT_EQ(headPhase(), Phase::abandoned);
}

TEST_F(BrightnessSessionTest, ARestoreThatCannotFinishKeepsTheRecord) {
    auto session = makeSession();
    session->dim(kNow);
    backend_->values.erase(kDisplay);
    EXPECT_EQ(failureOf([&] { session->restore(); }), "unsupported");
    EXPECT_TRUE(session->hasPendingSnapshot());
    backend_->values[kDisplay] = 0.0f;
    backend_->landsAt = 0.3f;
    EXPECT_EQ(failureOf([&] { session->restore(); }), "effectFailed");
    EXPECT_TRUE(session->hasPendingSnapshot());
    EXPECT_EQ(headPhase(), Phase::applied);
}

TEST_F(BrightnessSessionTest, AReclaimAfterAnotherSessionReservedIsSuperseded) {
    auto session = makeSession();
    session->dim(kNow);
    session->restore();
    // A claim after a finished restore makes a new record while the head is still its own.
    session->dim(kNow);
    EXPECT_EQ(journal_->current()->generation, 2);
    session->restore();

    auto other = makeSession();
    other->dim(kNow);
    other->restore();
    EXPECT_EQ(failureOf([&] { session->dim(kNow); }), "stale");
    EXPECT_TRUE(session->isSuperseded());
    EXPECT_EQ(failureOf([&] { session->dim(kNow); }), "stale");
    EXPECT_EQ(journal_->current()->generation, 3);

    // A restore that finds its record replaced drops it.
    auto first = makeSession();
    first->dim(kNow);
    journal_->withCurrent(*first->record(),
                          [](NativeBrightnessRecord& head) { head.entries[0].phase = Phase::restored; });
    auto second = makeSession();
    second->dim(kNow);
    EXPECT_EQ(failureOf([&] { first->restore(); }), "stale");
    EXPECT_FALSE(first->hasPendingSnapshot());
    EXPECT_TRUE(first->isSuperseded());
}

TEST_F(BrightnessSessionTest, ACloudSessionDimsOnlyThroughItsContinuation) {
    const auto intent = intentRecord();
    auto session = makeSession(intent.id);
    EXPECT_EQ(failureOf([&] { session->dim(kNow); }), "stale") << "before bindContinuation";
    EXPECT_EQ(journal_->current(), std::nullopt);

    auto reservation = NativePowerReservation::make(folder_, kDevice);
    FakePreparation preparation(reservation);
    vantorel::core::ManualScheduler scheduler;
    vantorel::operations::NativeEffectFence::Identity identity;
    identity.binding = intent.binding;
    identity.powerIntentId = intent.id;
    auto fence = vantorel::operations::NativeEffectFence::create(
        scheduler, [] {}, {}, identity);

    EXPECT_EQ(failureOf([&] { session->claimInitial(preparation, *fence, kNow); }), "intent.stale") << "no admission";
    preparation.admission = intent;
    preparation.owner = std::make_shared<RecordingOwnership>();
    preparation.owner->owner =
        ownerOf(NativePowerResourceOwner::Kind::native, kDevice, intent.id, intent.runtimeInstance);
    session->claimInitial(preparation, *fence, kNow);
    EXPECT_EQ(preparation.liveChecks, 3) << "once before the lock, then around the claim body";
    EXPECT_TRUE(session->hasPendingSnapshot());
    EXPECT_EQ(journal_->current()->physicalOwner, preparation.owner->owner);
    EXPECT_FLOAT_EQ(shown(), 0.6f) << "a claim writes nothing";
    reservation->release();

    auto wrong = std::make_shared<FakeContinuation>(intentRecord());
    EXPECT_EQ(failureOf([&] { session->bindContinuation(wrong); }), "stale") << "another intent";
    auto continuation = std::make_shared<FakeContinuation>(intent);
    session->bindContinuation(continuation);
    EXPECT_EQ(failureOf([&] { session->bindContinuation(continuation); }), "stale") << "bound twice";

    session->dim(kNow);
    EXPECT_EQ(shown(), 0.0f);
    EXPECT_EQ(continuation->began, 1);
    EXPECT_GE(continuation->validations, 3);
    session->restore();
    EXPECT_FLOAT_EQ(shown(), 0.6f);
    EXPECT_EQ(continuation->fences, 1) << "restoring needs no fence";

    // A fence for the other purpose refuses before anything is written.
    continuation->purpose = NativePowerContinuationPurpose::assertions;
    backend_->writes.clear();
    EXPECT_EQ(failureOf([&] { session->dim(kNow); }), "intent.stale");
    EXPECT_TRUE(backend_->writes.empty());
}

TEST_F(BrightnessSessionTest, AnInitialClaimNeedsMatchingSettingsAndOwner) {
    auto reservation = NativePowerReservation::make(folder_, kDevice);
    vantorel::core::ManualScheduler scheduler;
    struct Case {
        const char* name;
        std::function<void(NativePowerIntentRecord&, std::optional<NativePowerResourceOwner>&)> change;
        const char* failure;
    };
    const Case cases[] = {
        {"dimWhenIdle off", [](auto& r, auto&) { r.settings.dimWhenIdle = false; }, "stale"},
        {"not enabled", [](auto& r, auto&) { r.settings.enabled = false; }, "stale"},
        {"owner of another runtime", [](auto&, auto& o) { o->runtime = vantorel::core::uuidUpper(); }, "stale"},
        {"owner of another device", [](auto&, auto& o) { o->deviceId = "device-C"; }, "stale"},
        {"human owner",
         [](auto&, auto& o) {
             o->kind = NativePowerResourceOwner::Kind::human;
             o->intentId.reset();
         },
         "stale"},
        {"fence of another operation", [](auto& r, auto&) { r.binding.operationId = "op-2"; }, "invalidCommand"},
    };
    for (const auto& c : cases) {
        auto intent = intentRecord();
        std::optional<NativePowerResourceOwner> owner =
            ownerOf(NativePowerResourceOwner::Kind::native, kDevice, intent.id, intent.runtimeInstance);
        vantorel::operations::NativeEffectFence::Identity identity;
        identity.binding = intent.binding;
        identity.powerIntentId = intent.id;
        auto fence = vantorel::operations::NativeEffectFence::create(
            scheduler, [] {}, {}, identity);
        c.change(intent, owner);
        FakePreparation preparation(reservation);
        preparation.admission = intent;
        preparation.owner = std::make_shared<RecordingOwnership>();
        preparation.owner->owner = owner;
        auto session = makeSession(intent.id);
        std::string failure;
        try {
            session->claimInitial(preparation, *fence, kNow);
            failure = "none";
        } catch (const NativeBrightnessFailure& f) {
            failure = std::string(vantorel::power::toString(f.error()));
        } catch (const std::exception&) {
            failure = "invalidCommand";
        }
        EXPECT_EQ(failure, c.failure) << c.name;
        EXPECT_EQ(journal_->current(), std::nullopt) << c.name;
    }
}

TEST_F(BrightnessSessionTest, ALocalSessionActsInsideItsOwnersScopes) {
    auto ownership = std::make_shared<RecordingOwnership>();
    auto session = makeSession();

    ownership->owner = ownerOf(NativePowerResourceOwner::Kind::native, kDevice, vantorel::core::uuidUpper());
    EXPECT_EQ(failureOf([&] { session->bindManualOwnership(ownership); }), "stale") << "a native owner";
    ownership->owner = ownerOf(NativePowerResourceOwner::Kind::human, "device-C");
    EXPECT_EQ(failureOf([&] { session->bindManualOwnership(ownership); }), "stale") << "another device";
    ownership->owner = ownerOf(NativePowerResourceOwner::Kind::human);
    session->bindManualOwnership(ownership);
    EXPECT_EQ(failureOf([&] { session->bindManualOwnership(ownership); }), "stale") << "bound twice";

    session->dim(kNow);
    EXPECT_EQ(ownership->calls, (std::vector<std::string>{"observation", "effect", "current"}));
    EXPECT_EQ(journal_->current()->physicalOwner, ownership->owner);
    session->restore();
    EXPECT_EQ(ownership->calls.size(), 3u) << "restoring runs under the power lock alone";

    // The owner moved on: the next claim refuses and journals nothing new.
    ownership->owner = ownerOf(NativePowerResourceOwner::Kind::human);
    EXPECT_EQ(failureOf([&] { session->dim(kNow); }), "stale");
    EXPECT_EQ(journal_->current()->generation, 1);

    // A cloud session cannot take a local owner.
    auto cloud = makeSession(vantorel::core::uuidUpper());
    EXPECT_EQ(failureOf([&] { cloud->bindManualOwnership(ownership); }), "stale");
}

TEST_F(BrightnessSessionTest, EveryEntryPointRefusesOtherThreads) {
    const auto intent = intentRecord();
    auto local = makeSession();
    auto cloud = makeSession(intent.id);
    local->dim(kNow);
    std::vector<std::string> failures;
    std::thread([&] {
        failures.push_back(failureOf([&] { local->dim(kNow); }));
        failures.push_back(failureOf([&] { local->restore(); }));
        failures.push_back(failureOf([&] { cloud->bindContinuation(std::make_shared<FakeContinuation>(intent)); }));
        auto ownership = std::make_shared<RecordingOwnership>();
        ownership->owner = ownerOf(NativePowerResourceOwner::Kind::human);
        failures.push_back(failureOf([&] { makeSession()->bindManualOwnership(ownership); }));
    }).join();
    EXPECT_EQ(failures, (std::vector<std::string>{"stale", "stale", "stale", "stale"}));
    EXPECT_EQ(shown(), 0.0f) << "nothing restored off the main thread";
    EXPECT_TRUE(local->hasPendingSnapshot());
}

}  // namespace brightness_session_tests
