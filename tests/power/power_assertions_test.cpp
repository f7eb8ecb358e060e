// Power assertions: the backend against recording calls (name and timeout rules, read-back checks,
// identifiers reused by others, failed releases), the session's start, refresh and close, and the
// backend bound to the process's assertion registry on virtual time.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "authority/native_power_intent_error.h"
#include "authority/native_power_reservation.h"
#include "core/scheduler.h"
#include "core/uuid.h"
#include "operations/native_effect_fence.h"
#include "power/intents/native_power_assertions.h"
#include "storage/native_errors.h"
#include "support/temp_home.h"

namespace {

using vantorel::authority::NativePowerContinuationFence;
using vantorel::authority::NativePowerContinuationPurpose;
using vantorel::authority::NativePowerIntentError;
using vantorel::authority::NativePowerIntentFailure;
using vantorel::authority::NativePowerIntentRecord;
using vantorel::authority::NativePowerReservation;
using vantorel::authority::NativePowerResourceOwner;
using vantorel::operations::NativeEffectFence;
using vantorel::platform::PowerAssertionProperties;
using vantorel::power::NativeIOPowerAssertions;
using vantorel::power::NativePowerAssertionContinuation;
using vantorel::power::NativePowerAssertionHandle;
using vantorel::power::NativePowerAssertionKind;
using vantorel::power::NativePowerAssertionPreparation;
using vantorel::power::NativePowerAssertionSession;
using vantorel::storage::NativeDispatchError;
using vantorel::storage::NativeDispatchFailure;

constexpr const char* kAssertDevice = "device-1";
constexpr std::int64_t kCreatedAt = 1'800'000'000'000;
constexpr double kCreatedUptime = 1000.0;

template <typename E, typename F>
std::optional<E> errorOf(F&& f) {
    try {
        f();
    } catch (const vantorel::core::NativeFailure<E>& failure) {
        return failure.error();
    }
    return std::nullopt;
}

// Keeps what was created; a test may alter what is read back or make a call fail.
struct RecordingCalls {
    std::map<std::uint32_t, PowerAssertionProperties> live;
    std::vector<PowerAssertionProperties> created;
    std::vector<std::uint32_t> released;
    std::uint32_t next = 100;
    int failCreateAt = -1;  // index of the create that is refused
    std::int32_t releaseStatus = 0;
    std::function<void(PowerAssertionProperties&)> alterReadBack;

    NativeIOPowerAssertions::Calls calls() {
        NativeIOPowerAssertions::Calls c;
        c.create = [this](const PowerAssertionProperties& p, std::uint32_t& id) -> std::int32_t {
            if (static_cast<int>(created.size()) == failCreateAt) {
                created.push_back(p);
                return -1;
            }
            created.push_back(p);
            id = next++;
            live[id] = p;
            return 0;
        };
        c.properties = [this](std::uint32_t id) -> std::optional<PowerAssertionProperties> {
            auto it = live.find(id);
            if (it == live.end()) return std::nullopt;
            PowerAssertionProperties p = it->second;
            if (alterReadBack) alterReadBack(p);
            return p;
        };
        c.release = [this](std::uint32_t id) -> std::int32_t {
            if (releaseStatus != 0) return releaseStatus;
            released.push_back(id);
            live.erase(id);
            return 0;
        };
        return c;
    }
};

std::string textOf(const PowerAssertionProperties& p, const char* key) { return std::get<std::string>(p.at(key)); }

TEST(PowerAssertionBackend, NamesAndTimeoutsFollowTheLimits) {
    struct Case {
        std::string name;
        double timeout;
        bool accepted;
    };
    const std::string prefix = "Vantorel:";
    const std::vector<Case> cases = {
        {prefix + std::string(160 - prefix.size(), 'a'), 60, true},
        {prefix + std::string(161 - prefix.size(), 'a'), 60, false},
        {"vantorel:lower", 60, false},
        {"Other:name", 60, false},
        {"Vantorel:t", 28'800.0, true},
        {"Vantorel:t", 28'800.5, false},
        {"Vantorel:t", 0, false},
        {"Vantorel:t", -5, false},
        {"Vantorel:t", std::numeric_limits<double>::infinity(), false},
        {"Vantorel:t", std::numeric_limits<double>::quiet_NaN(), false},
        {"Vantorel:t", 0.001, true},
    };
    for (const auto& c : cases) {
        RecordingCalls rec;
        NativeIOPowerAssertions backend(rec.calls());
        const auto error = errorOf<NativePowerIntentError>(
            [&] { backend.create(NativePowerAssertionKind::idle, c.name, c.timeout); });
        if (c.accepted) {
            EXPECT_FALSE(error) << c.name.size() << " " << c.timeout;
            EXPECT_EQ(backend.owned().size(), 1u);
        } else {
            EXPECT_EQ(error, NativePowerIntentError::invalid) << c.name.size() << " " << c.timeout;
            EXPECT_TRUE(rec.created.empty());
        }
    }
}

TEST(PowerAssertionBackend, AReadBackThatDiffersIsReleasedAndFails) {
    const std::vector<std::function<void(PowerAssertionProperties&)>> alterations = {
        [](PowerAssertionProperties& p) { p["TimeoutSeconds"] = 61.0; },
        [](PowerAssertionProperties& p) { p["AssertLevel"] = std::int64_t{254}; },
        [](PowerAssertionProperties& p) { p.erase("TimeoutAction"); },
        [](PowerAssertionProperties& p) { p["AssertType"] = std::string("PreventSystemSleep"); },
    };
    for (std::size_t i = 0; i < alterations.size(); ++i) {
        RecordingCalls rec;
        rec.alterReadBack = alterations[i];
        NativeIOPowerAssertions backend(rec.calls());
        EXPECT_EQ(errorOf<NativeDispatchError>(
                      [&] { backend.create(NativePowerAssertionKind::idle, "Vantorel:x", 60.0); }),
                  NativeDispatchError::effectFailed)
            << i;
        EXPECT_TRUE(backend.owned().empty()) << i;
        // Only a differing type makes the release itself refuse (the identifier may not be ours).
        EXPECT_EQ(rec.released.size(), i == 3 ? 0u : 1u) << i;
    }
    // A shorter timeout than asked for still matches.
    RecordingCalls rec;
    rec.alterReadBack = [](PowerAssertionProperties& p) { p["TimeoutSeconds"] = 30.0; };
    NativeIOPowerAssertions backend(rec.calls());
    const auto handle = backend.create(NativePowerAssertionKind::idle, "Vantorel:x", 60.0);
    EXPECT_TRUE(backend.verifyOwned(handle, 60.0));
}

TEST(PowerAssertionBackend, ReleaseNeverTouchesAnIdentifierReusedByOthers) {
    RecordingCalls rec;
    NativeIOPowerAssertions backend(rec.calls());
    const auto handle = backend.create(NativePowerAssertionKind::system, "Vantorel:mine", 60.0);
    rec.live[handle.id]["AssertName"] = std::string("SomeoneElse");
    EXPECT_FALSE(backend.verifyOwned(handle, 60.0));
    EXPECT_EQ(errorOf<NativePowerIntentError>([&] { backend.releaseOwned(handle); }), NativePowerIntentError::stale);
    EXPECT_TRUE(rec.released.empty());
    EXPECT_TRUE(backend.owned().empty());
    // Forgotten: a second release does nothing.
    EXPECT_NO_THROW(backend.releaseOwned(handle));
    EXPECT_TRUE(rec.released.empty());
}

TEST(PowerAssertionBackend, AFailedReleaseKeepsTheHandleAndAGoneOneIsForgotten) {
    RecordingCalls rec;
    NativeIOPowerAssertions backend(rec.calls());
    const auto handle = backend.create(NativePowerAssertionKind::display, "Vantorel:d", 60.0);
    rec.releaseStatus = 5;
    EXPECT_EQ(errorOf<NativeDispatchError>([&] { backend.releaseOwned(handle); }), NativeDispatchError::effectFailed);
    EXPECT_EQ(backend.owned().count(handle), 1u);
    rec.live.clear();  // lapsed
    EXPECT_NO_THROW(backend.releaseOwned(handle));
    EXPECT_TRUE(backend.owned().empty());

    RecordingCalls refusing;
    refusing.failCreateAt = 0;
    NativeIOPowerAssertions other(refusing.calls());
    EXPECT_EQ(errorOf<NativeDispatchError>([&] { other.create(NativePowerAssertionKind::idle, "Vantorel:r", 1.0); }),
              NativeDispatchError::effectFailed);
    EXPECT_TRUE(other.owned().empty());
}

// ---- Session ----

class FakeAssertionPreparation final : public NativePowerAssertionPreparation {
public:
    std::optional<NativePowerIntentRecord> admission() const override { return admitted; }
    std::string runtimeInstance() const override { return runtime; }
    NativePowerReservation& reservation() override { return *held; }
    void requireLiveInitial(const NativePowerIntentRecord& record) override {
        ++liveChecks;
        if (!live || !admitted || !(record == *admitted)) throw NativePowerIntentFailure(NativePowerIntentError::stale);
    }
    void consumeAssertionStart(const NativePowerIntentRecord&) override {
        if (consumed) throw NativePowerIntentFailure(NativePowerIntentError::stale);
        consumed = true;
    }
    bool hasOwnership() const override { return owner.has_value(); }
    std::optional<NativePowerResourceOwner> resourceOwner() const override { return owner ? *owner : std::nullopt; }

    std::optional<NativePowerIntentRecord> admitted;
    std::string runtime;
    std::shared_ptr<NativePowerReservation> held;
    std::optional<std::optional<NativePowerResourceOwner>> owner;
    bool live = true;
    bool consumed = false;
    int liveChecks = 0;
};

class FakeAssertionContinuation final : public NativePowerAssertionContinuation {
public:
    explicit FakeAssertionContinuation(NativePowerIntentRecord record) : record_(std::move(record)) {}
    void withFence(NativePowerReservation&, const Body& body) override {
        NativePowerContinuationFence fence(
            record_, NativePowerContinuationPurpose::assertions,
            [this] {
                if (refuse) throw NativePowerIntentFailure(NativePowerIntentError::stale);
                return remaining;
            },
            [this] { ++began; });
        body(fence);
    }
    double remaining = 120.0;
    bool refuse = false;
    int began = 0;

private:
    NativePowerIntentRecord record_;
};

class PowerAssertionSessionTest : public ::testing::Test {
public:
    void SetUp() override {
        record_.id = vantorel::core::uuidUpper();
        record_.runtimeInstance = vantorel::core::uuidUpper();
        record_.binding.operationId = "op-1";
        record_.binding.deviceId = kAssertDevice;
        record_.binding.action = "keep-awake:set";
        record_.settings.enabled = true;
        record_.settings.preventDisplaySleep = true;
        record_.createdAt = kCreatedAt;
        record_.createdUptime = kCreatedUptime;
        record_.expiresAt = kCreatedAt + 3'600'000;
        record_.deadlineUptime = kCreatedUptime + 3600.0;
        wall_ = kCreatedAt + 60'000;
        uptime_ = kCreatedUptime + 60.0;
        preparation_ = FakeAssertionPreparation{};
        calls_ = RecordingCalls{};
        preparation_.runtime = record_.runtimeInstance;
        preparation_.held = NativePowerReservation::make(temp_.path() / "authority", kAssertDevice);
        backend_ = std::make_shared<NativeIOPowerAssertions>(calls_.calls());
    }

    std::shared_ptr<NativePowerAssertionSession> start(
        const NativePowerAssertionSession::RetainPartial& retain = {}) {
        preparation_.admitted = record_;
        NativeEffectFence::Identity identity;
        identity.binding = record_.binding;
        identity.powerIntentId = record_.id;
        fence_ = NativeEffectFence::create(scheduler_, [] {}, {}, identity);
        return NativePowerAssertionSession::start(
            preparation_, *fence_, backend_, true, retain, [this] { return wall_; }, [this] { return uptime_; });
    }

public:  // the case tables below arrange the fixture through a reference
    vantorel::testing::TempDir temp_;
    vantorel::core::ManualScheduler scheduler_;
    NativePowerIntentRecord record_;
    FakeAssertionPreparation preparation_;
    RecordingCalls calls_;
    std::shared_ptr<NativeIOPowerAssertions> backend_;
    std::shared_ptr<NativeEffectFence> fence_;
    std::int64_t wall_ = kCreatedAt + 60'000;
    double uptime_ = kCreatedUptime + 60.0;
};

TEST_F(PowerAssertionSessionTest, StartCreatesIdleSystemDisplayInOrder) {
    const auto session = start();
    ASSERT_EQ(calls_.created.size(), 3u);
    const std::vector<std::string> types = {"PreventUserIdleSystemSleep", "PreventSystemSleep",
                                            "PreventUserIdleDisplaySleep"};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& p = calls_.created[i];
        EXPECT_EQ(textOf(p, "AssertType"), types[i]);
        EXPECT_EQ(std::get<std::int64_t>(p.at("AssertLevel")), 255);
        EXPECT_EQ(textOf(p, "TimeoutAction"), "TimeoutActionRelease");
        // The nearer of the two deadlines: 3540 s left on both clocks.
        EXPECT_DOUBLE_EQ(std::get<double>(p.at("TimeoutSeconds")), 3540.0);
        const std::string name = textOf(p, "AssertName");
        EXPECT_EQ(name.size(), 82u);
        EXPECT_TRUE(name.starts_with("Vantorel:" + record_.id + ":"));
    }
    EXPECT_NE(textOf(calls_.created[0], "AssertName"), textOf(calls_.created[1], "AssertName"));
    EXPECT_EQ(session->handles().size(), 3u);
    EXPECT_TRUE(preparation_.consumed);
    // A second start of the same preparation is refused.
    EXPECT_EQ(errorOf<NativePowerIntentError>([&] { start(); }), NativePowerIntentError::stale);

    session->close();
    EXPECT_EQ(calls_.released.size(), 3u);
    EXPECT_TRUE(session->handles().empty());
    EXPECT_NO_THROW(session->close());
    EXPECT_EQ(calls_.released.size(), 3u);
}

TEST_F(PowerAssertionSessionTest, DisplayOffGivesTwoAndTheOwnerNamesThem) {
    record_.settings.preventDisplaySleep = false;
    NativePowerResourceOwner owner;
    owner.id = vantorel::core::uuidUpper();
    owner.runtime = record_.runtimeInstance;
    owner.deviceId = kAssertDevice;
    owner.kind = NativePowerResourceOwner::Kind::native;
    owner.intentId = record_.id;
    preparation_.owner = owner;
    const auto session = start();
    ASSERT_EQ(calls_.created.size(), 2u);
    EXPECT_TRUE(textOf(calls_.created[1], "AssertName").starts_with("Vantorel:power:" + owner.id + ":1:"));
    EXPECT_TRUE(textOf(calls_.created[1], "AssertName").ends_with(":system"));
}

TEST_F(PowerAssertionSessionTest, StartRefusals) {
    struct Case {
        const char* what;
        std::function<void(PowerAssertionSessionTest&)> arrange;
        std::optional<NativePowerIntentError> intent;
        std::optional<NativeDispatchError> dispatch;
    };
    const std::vector<Case> cases = {
        {"disabled", [](auto& t) { t.record_.settings.enabled = false; }, {}, NativeDispatchError::unsupported},
        {"other runtime", [](auto& t) { t.preparation_.runtime = vantorel::core::uuidUpper(); }, {},
         NativeDispatchError::unsupported},
        {"no expiry", [](auto& t) { t.record_.expiresAt.reset(); }, NativePowerIntentError::invalid, {}},
        {"wall behind creation", [](auto& t) { t.wall_ = kCreatedAt - 1; }, NativePowerIntentError::stale, {}},
        {"uptime deadline passed", [](auto& t) { t.uptime_ = kCreatedUptime + 3600.0; },
         NativePowerIntentError::stale, {}},
        {"both beyond eight hours",
         [](auto& t) {
             t.record_.expiresAt = kCreatedAt + 40'000'000;
             t.record_.deadlineUptime = kCreatedUptime + 40'000.0;
         },
         NativePowerIntentError::stale, {}},
        {"owner of another intent",
         [](auto& t) {
             NativePowerResourceOwner owner;
             owner.id = vantorel::core::uuidUpper();
             owner.runtime = t.record_.runtimeInstance;
             owner.deviceId = kAssertDevice;
             owner.kind = NativePowerResourceOwner::Kind::native;
             owner.intentId = vantorel::core::uuidUpper();
             t.preparation_.owner = owner;
         },
         NativePowerIntentError::stale, {}},
        {"ownership without owner",
         [](auto& t) { t.preparation_.owner = std::optional<NativePowerResourceOwner>(); },
         NativePowerIntentError::stale, {}},
    };
    for (const auto& c : cases) {
        SetUp();
        c.arrange(*this);
        try {
            start();
            ADD_FAILURE() << c.what;
        } catch (const NativePowerIntentFailure& f) {
            EXPECT_EQ(std::optional(f.error()), c.intent) << c.what;
        } catch (const NativeDispatchFailure& f) {
            EXPECT_EQ(std::optional(f.error()), c.dispatch) << c.what;
        }
        EXPECT_TRUE(calls_.live.empty()) << c.what;
    }
    // Only one deadline beyond eight hours: the nearer one gives the timeout.
    SetUp();
    record_.expiresAt = kCreatedAt + 40'000'000;
    start();
    EXPECT_DOUBLE_EQ(std::get<double>(calls_.created.at(0).at("TimeoutSeconds")), 3540.0);
}

TEST_F(PowerAssertionSessionTest, AThirdFailingCreateReleasesTheFirstTwo) {
    calls_.failCreateAt = 2;
    std::shared_ptr<NativePowerAssertionSession> retained;
    EXPECT_EQ(errorOf<NativeDispatchError>([&] { start([&](auto s) { retained = s; }); }),
              NativeDispatchError::effectFailed);
    EXPECT_EQ(calls_.released, (std::vector<std::uint32_t>{100, 101}));
    EXPECT_TRUE(calls_.live.empty());
    EXPECT_EQ(retained, nullptr);

    // When the releases fail too, the partial session is handed over with what it still holds.
    SetUp();
    calls_.failCreateAt = 2;
    backend_ = std::make_shared<NativeIOPowerAssertions>(NativeIOPowerAssertions::Calls{
        calls_.calls().create, calls_.calls().properties, [](std::uint32_t) { return std::int32_t{7}; }});
    EXPECT_EQ(errorOf<NativeDispatchError>([&] { start([&](auto s) { retained = s; }); }),
              NativeDispatchError::effectFailed);
    ASSERT_NE(retained, nullptr);
    EXPECT_EQ(retained->handles().size(), 2u);
    EXPECT_TRUE(retained->isClosed());
}

TEST_F(PowerAssertionSessionTest, RefreshKeepsWhatIsInOrderAndReplacesWhatLapsed) {
    const auto session = start();
    FakeAssertionContinuation continuation(record_);
    session->refresh(continuation, *preparation_.held);
    EXPECT_EQ(calls_.created.size(), 3u);
    EXPECT_TRUE(calls_.released.empty());
    EXPECT_EQ(continuation.began, 0);

    // The system assertion lapsed; the display one was taken over by another program.
    const auto system = session->handles()[1];
    const auto display = session->handles()[2];
    calls_.live.erase(system.id);
    calls_.live[display.id]["AssertName"] = std::string("Other");
    session->refresh(continuation, *preparation_.held);
    ASSERT_EQ(calls_.created.size(), 5u);
    EXPECT_EQ(textOf(calls_.created[3], "AssertType"), "PreventSystemSleep");
    EXPECT_EQ(textOf(calls_.created[4], "AssertType"), "PreventUserIdleDisplaySleep");
    EXPECT_DOUBLE_EQ(std::get<double>(calls_.created[3].at("TimeoutSeconds")), 120.0);
    EXPECT_NE(textOf(calls_.created[3], "AssertName"), system.name);
    EXPECT_TRUE(calls_.released.empty());
    EXPECT_EQ(continuation.began, 2);
    EXPECT_EQ(session->handles().size(), 3u);

    // A failing refresh closes the session; a closed one refuses.
    continuation.refuse = true;
    calls_.live.clear();
    EXPECT_EQ(errorOf<NativePowerIntentError>([&] { session->refresh(continuation, *preparation_.held); }),
              NativePowerIntentError::stale);
    EXPECT_TRUE(session->isClosed());
    continuation.refuse = false;
    EXPECT_EQ(errorOf<NativePowerIntentError>([&] { session->refresh(continuation, *preparation_.held); }),
              NativePowerIntentError::stale);
    EXPECT_EQ(calls_.created.size(), 5u);
}

TEST_F(PowerAssertionSessionTest, CloseKeepsOnlyHandlesWhoseReleaseFailed) {
    const auto session = start();
    calls_.live[session->handles()[0].id]["AssertName"] = std::string("Other");
    calls_.releaseStatus = 9;
    EXPECT_EQ(errorOf<NativeDispatchError>([&] { session->close(); }), NativeDispatchError::effectFailed);
    // The reused one is dropped; the two that failed to release remain and are tried again.
    EXPECT_EQ(session->handles().size(), 2u);
    calls_.releaseStatus = 0;
    EXPECT_NO_THROW(session->close());
    EXPECT_TRUE(session->handles().empty());
    EXPECT_EQ(calls_.released.size(), 2u);
}

// ---- Bound to the registry ----

TEST(PowerAssertionRegistryBinding, HoldsInhibitorsUntilReleasedOrTimedOut) {
    vantorel::core::ManualScheduler scheduler;
    auto inhibitor = std::make_shared<vantorel::platform::FakeSleepInhibitor>();
    auto registry = std::make_shared<vantorel::platform::PowerAssertionRegistry>(scheduler, inhibitor);
    NativeIOPowerAssertions backend(NativeIOPowerAssertions::Calls::system(registry));
    const auto idle = backend.create(NativePowerAssertionKind::idle, "Vantorel:i", 10.0);
    const auto system = backend.create(NativePowerAssertionKind::system, "Vantorel:s", 10.0);
    const auto display = backend.create(NativePowerAssertionKind::display, "Vantorel:d", 2.0);
    EXPECT_EQ(inhibitor->live(), (std::multiset<std::string>{"idle:sleep|Vantorel:i", "idle:sleep|Vantorel:s",
                                                             "idle|Vantorel:d"}));
    EXPECT_TRUE(backend.verifyOwned(idle, 10.0));
    backend.releaseOwned(system);
    EXPECT_EQ(inhibitor->live().size(), 2u);
    scheduler.advance(std::chrono::milliseconds(2000));
    EXPECT_EQ(inhibitor->live(), (std::multiset<std::string>{"idle:sleep|Vantorel:i"}));
    EXPECT_FALSE(backend.verifyOwned(display, 2.0));
    EXPECT_NO_THROW(backend.releaseOwned(display));
    EXPECT_TRUE(backend.verifyOwned(idle, 10.0));
    scheduler.advance(std::chrono::milliseconds(8000));
    EXPECT_TRUE(inhibitor->live().empty());
    EXPECT_EQ(registry->liveCount(), 0u);

    // An inhibitor that refuses makes the creation fail with nothing held.
    inhibitor->refuse = true;
    EXPECT_EQ(errorOf<NativeDispatchError>([&] { backend.create(NativePowerAssertionKind::idle, "Vantorel:n", 1.0); }),
              NativeDispatchError::effectFailed);
    EXPECT_EQ(registry->liveCount(), 0u);
}

}  // namespace
