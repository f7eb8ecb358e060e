// Dim when idle on virtual time: the evaluation rules, the grace period and remote input measured
// on the uptime clock, the timers, audio, and what happens to the brightness when keep-awake or
// the option goes off. Brightness goes through real sessions and journals on a recording backend.
// The audio answer alone runs on the real event loop, with a stand-in pactl.
#include "power/keepawake/dim_when_idle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authority/native_power_reservation.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "core/uuid.h"
#include "platform/activity_readings.h"
#include "power/intents/native_brightness_hardware.h"
#include "power/intents/native_brightness_journal.h"
#include "power/intents/native_brightness_session.h"
#include "support/counting_scheduler.h"
#include "support/temp_home.h"

namespace keepawake_dim_tests {

using namespace std::chrono_literals;
using vantorel::authority::NativePowerReservation;
using vantorel::power::NativeBrightnessBackend;
using vantorel::power::NativeBrightnessError;
using vantorel::power::NativeBrightnessFailure;
using vantorel::power::NativeBrightnessJournal;
using vantorel::power::NativeBrightnessProvider;
using vantorel::power::NativeBrightnessSession;
using vantorel::power::NativeBrightnessTarget;
using vantorel::power::keepawake::DimWhenIdleService;
using Status = DimWhenIdleService::Status;

const std::string kDimDevice = "device-D";
const NativeBrightnessTarget kPanel{NativeBrightnessTarget::Kind::display, "6F0E3C1A-2B4D-4E5F-8A9B-0C1D2E3F4A5B",
                                    "0B6E6C53-3A55-4B7A-9C0D-5E1F2A3B4C5D", std::nullopt};
constexpr float kUserValue = 0.6f;

class PanelBackend final : public NativeBrightnessBackend {
public:
    std::vector<NativeBrightnessTarget> targets() override { return {kPanel}; }
    std::optional<float> read(const NativeBrightnessTarget&) override {
        if (unreadable) return std::nullopt;
        return value;
    }
    void write(const NativeBrightnessTarget&, float v) override {
        ++writes;
        if (failWrites) throw NativeBrightnessFailure(NativeBrightnessError::effectFailed);
        value = v;
    }
    float value = kUserValue;
    bool unreadable = false;
    bool failWrites = false;
    int writes = 0;
};

// Real sessions on a journal in a temporary authority folder, over the recording panel.
class SessionMaker final : public NativeBrightnessProvider {
public:
    SessionMaker(std::filesystem::path folder, std::shared_ptr<PanelBackend> backend)
        : folder_(std::move(folder)), backend_(std::move(backend)) {}

    std::shared_ptr<NativeBrightnessSession> makeSession(const std::string& deviceId,
                                                         NativeBrightnessSession::Authorize authorize) override {
        ++made;
        devices.push_back(deviceId);
        lastAuthorize = authorize;
        if (refuse) throw NativeBrightnessFailure(NativeBrightnessError::storage);
        auto reservation = NativePowerReservation::make(folder_, deviceId);
        std::shared_ptr<NativeBrightnessJournal> journal = NativeBrightnessJournal::open(folder_, *reservation, deviceId);
        reservation->release();
        return std::make_shared<NativeBrightnessSession>(NativeBrightnessSession::Parts{
            .runtime = runtime_,
            .deviceId = deviceId,
            .backend = backend_,
            .journal = std::move(journal),
            .reserve = [folder = folder_, deviceId] { return NativePowerReservation::make(folder, deviceId); },
            .authorize = std::move(authorize),
            .nativeIntentId = std::nullopt,
        });
    }
    std::optional<float> currentBrightness() override { return backend_->value; }

    int made = 0;
    bool refuse = false;
    std::vector<std::string> devices;
    NativeBrightnessSession::Authorize lastAuthorize;

private:
    std::filesystem::path folder_;
    std::shared_ptr<PanelBackend> backend_;
    std::string runtime_ = vantorel::core::uuidUpper();
};

// One service over fakes and virtual time; a table row or a second scenario makes its own.
struct DimRig {
    DimRig() {
        service_.setOnStatusChange([this](Status from, Status to) { changes_.emplace_back(from, to); });
        service_.setOnAudioChange([this](bool playing) { audioChanges_.push_back(playing); });
    }

    // Device set, keep-awake on, option on, evaluation running; the switch-on was `graceAgo` ago
    // and nobody has touched the machine for `idle` seconds.
    void armed(double idle = 45.0, std::chrono::milliseconds graceAgo = 31s) {
        service_.setDeviceId(kDimDevice);
        service_.setKeepAwakeActive(true);
        service_.setDimEnabled(true);
        idle_->value = idle;
        scheduler_.advance(graceAgo);
    }
    void dimmed() {
        armed();
        service_.tick();
        ASSERT_EQ(service_.status(), Status::active);
        ASSERT_EQ(backend_->value, 0.0f);
    }

    vantorel::testing::TempDir temp_;
    vantorel::core::ManualScheduler scheduler_;
    std::shared_ptr<PanelBackend> backend_ = std::make_shared<PanelBackend>();
    std::shared_ptr<SessionMaker> maker_ = std::make_shared<SessionMaker>(temp_.path() / "authority", backend_);
    std::shared_ptr<vantorel::platform::FakeInputIdleTime> idle_ =
        std::make_shared<vantorel::platform::FakeInputIdleTime>();
    std::shared_ptr<vantorel::platform::FakeAudioOutputState> audio_ =
        std::make_shared<vantorel::platform::FakeAudioOutputState>();
    DimWhenIdleService service_{scheduler_, maker_, idle_, audio_};
    std::vector<std::pair<Status, Status>> changes_;
    std::vector<bool> audioChanges_;
};

class DimWhenIdleTest : public ::testing::Test, protected DimRig {};

TEST(DimWhenIdleStatusTest, RawValuesRoundTripAndUnknownTextsGiveNone) {
    const std::vector<std::pair<Status, std::string>> table = {{Status::inactive, "inactive"},
                                                               {Status::waitingForIdle, "waiting_for_idle"},
                                                               {Status::active, "active"},
                                                               {Status::pausedAudio, "paused_audio"},
                                                               {Status::unavailable, "unavailable"}};
    for (const auto& [status, text] : table) {
        EXPECT_EQ(DimWhenIdleService::rawValue(status), text);
        EXPECT_EQ(DimWhenIdleService::statusFromRaw(text), status);
    }
    for (const char* text : {"", "Active", "waitingForIdle", "paused audio"}) {
        EXPECT_FALSE(DimWhenIdleService::statusFromRaw(text)) << text;
    }
}

// The seven rules of evaluate, the first that applies winning, with what each leaves on the panel.
TEST_F(DimWhenIdleTest, EvaluateRulesTable) {
    struct Row {
        const char* name;
        std::function<void(DimRig&)> setup;
        bool keepAwake, option;
        double idle;
        bool audio;
        Status expected;
        float panel;
    };
    const std::vector<Row> rows = {
        {"1: both on but blocked (no device)",
         [](DimRig& t) {
             t.service_.setKeepAwakeActive(true);
             t.service_.setDimEnabled(true);
             t.scheduler_.advance(60s);
         },
         true, true, 100, false, Status::unavailable, kUserValue},
        {"2: idle below the threshold", [](DimRig& t) { t.armed(); }, true, true, 29, false,
         Status::waitingForIdle, kUserValue},
        {"2: idle equal to the threshold dims", [](DimRig& t) { t.armed(); }, true, true, 30, false,
         Status::active, 0.0f},
        {"3: grace period after switching on", [](DimRig& t) { t.armed(45, 29s); }, true, true, 100, false,
         Status::waitingForIdle, kUserValue},
        {"4: sound playing", [](DimRig& t) { t.armed(); }, true, true, 100, true, Status::pausedAudio,
         kUserValue},
        {"5: both on and idle", [](DimRig& t) { t.armed(); }, true, true, 100, false, Status::active, 0.0f},
        {"5: the dim fails",
         [](DimRig& t) {
             t.armed();
             t.backend_->failWrites = true;
         },
         true, true, 100, false, Status::unavailable, kUserValue},
        {"6: off, with an unrestored record after a failed restore",
         [](DimRig& t) {
             t.dimmed();
             t.backend_->unreadable = true;
             t.service_.setKeepAwakeActive(false);
         },
         false, true, 100, false, Status::unavailable, 0.0f},
        {"7: keep-awake off", [](DimRig& t) { t.armed(); }, false, true, 100, false, Status::inactive,
         kUserValue},
        {"7: option off", [](DimRig& t) { t.armed(); }, true, false, 100, false, Status::inactive,
         kUserValue},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DimRig t;
        row.setup(t);
        t.service_.evaluate(row.keepAwake, row.option, row.idle, row.audio);
        EXPECT_EQ(t.service_.status(), row.expected);
        EXPECT_EQ(t.backend_->value, row.panel);
    }
}

TEST_F(DimWhenIdleTest, LeavingDimModeRestoresAndStatusLinesNameTheReadings) {
    vantorel::core::LogCapture log;
    dimmed();
    EXPECT_TRUE(log.contains(
        "[DimWhenIdle] Status: inactive → active (idle: 45s, threshold: 30s, ka: true, dim: true, audio: false)"));
    ASSERT_TRUE(service_.brightnessSession());
    EXPECT_TRUE(service_.brightnessSession()->hasPendingSnapshot());

    service_.evaluate(true, true, 3, false);
    EXPECT_EQ(service_.status(), Status::waitingForIdle);
    EXPECT_FLOAT_EQ(backend_->value, kUserValue);
    // The session is kept for the next dimming, with nothing left to restore.
    ASSERT_TRUE(service_.brightnessSession());
    EXPECT_FALSE(service_.brightnessSession()->hasPendingSnapshot());
    EXPECT_EQ(maker_->made, 1);

    service_.evaluate(true, true, 40, false);
    EXPECT_EQ(backend_->value, 0.0f);
    EXPECT_EQ(maker_->made, 1);
    const std::vector<std::pair<Status, Status>> expected = {{Status::inactive, Status::active},
                                                             {Status::active, Status::waitingForIdle},
                                                             {Status::waitingForIdle, Status::active}};
    EXPECT_EQ(changes_, expected);
}

TEST_F(DimWhenIdleTest, GraceAndRemoteInputAreMeasuredOnTheUptimeClock) {
    auto& clock = scheduler_.manualClock();
    service_.setDeviceId(kDimDevice);
    service_.setKeepAwakeActive(true);
    idle_->value = 45;
    service_.setDimEnabled(true);  // the Mac was already idle for longer than the threshold
    service_.tick();
    EXPECT_EQ(service_.status(), Status::waitingForIdle);

    // The wall clock jumping a day ahead does not end the grace period early.
    clock.setWall(clock.wallMillis() + 86'400'000);
    scheduler_.advance(29s);
    idle_->value = 74;
    service_.tick();
    EXPECT_EQ(service_.status(), Status::waitingForIdle);
    scheduler_.advance(1s);
    service_.tick();
    EXPECT_EQ(service_.status(), Status::active);
    EXPECT_EQ(backend_->value, 0.0f);

    // A step back of the wall clock while dimmed: the remote input's age and the restore still hold.
    clock.setWall(clock.wallMillis() - 2 * 86'400'000);
    service_.noteRemoteInput();
    scheduler_.advance(1s);
    idle_->value = 1;
    vantorel::core::LogCapture log;
    service_.tick();
    EXPECT_EQ(service_.status(), Status::active);
    EXPECT_TRUE(log.contains("[DimWhenIdle] tick — raw idle: 1s SUPPRESSED (tracks remote input 1.0s ago), effective: 31s"));

    // A local key press after the remote click (remote 3 s ago, local 0.1 s) brightens at once.
    scheduler_.advance(2s);
    idle_->value = 0.1;
    service_.tick();
    EXPECT_EQ(service_.status(), Status::waitingForIdle);
    EXPECT_FLOAT_EQ(backend_->value, kUserValue);
}

TEST_F(DimWhenIdleTest, RemoteInputBeforeDimmingCountsAsActivity) {
    armed(45);
    service_.evaluate(true, true, 5, false);
    ASSERT_EQ(service_.status(), Status::waitingForIdle);
    service_.noteRemoteInput();
    idle_->value = 0.5;
    vantorel::core::LogCapture log;
    service_.tick();
    EXPECT_EQ(service_.status(), Status::waitingForIdle);
    EXPECT_FALSE(log.contains("SUPPRESSED"));
    EXPECT_FLOAT_EQ(backend_->value, kUserValue);
}

TEST_F(DimWhenIdleTest, TwoStartsMakeOneTimerAndStopSilencesItsFirings) {
    int ticks = 0;
    service_.setCanOwnBrightness([&] {
        ++ticks;
        return true;
    });
    vantorel::core::LogCapture log;
    service_.start();
    service_.start();
    EXPECT_FALSE(service_.isEvaluating()) << "the timer is created from the main queue, never inline";
    scheduler_.runPending();
    EXPECT_TRUE(service_.isEvaluating());
    EXPECT_EQ(log.count("[DimWhenIdle] start() called — scheduling timer on main RunLoop"), 2u);
    EXPECT_EQ(log.count("[DimWhenIdle] Started evaluation timer (interval: 5.0s, threshold: 30.0s)"), 1u);
    scheduler_.advance(15s);
    EXPECT_EQ(ticks, 3);

    service_.stop();
    EXPECT_TRUE(log.contains("[DimWhenIdle] Stopped evaluation timer"));
    scheduler_.advance(15s);
    EXPECT_EQ(ticks, 3);

    // A start queued before a stop creates nothing; the one after it creates a single timer.
    service_.start();
    service_.stop();
    service_.start();
    scheduler_.runPending();
    scheduler_.advance(10s);
    EXPECT_EQ(ticks, 5);
    service_.setIdleThresholdSeconds(2.5);
    service_.stop();
    service_.start();
    scheduler_.runPending();
    EXPECT_TRUE(log.contains("[DimWhenIdle] Started evaluation timer (interval: 5.0s, threshold: 2.5s)"));
}

// The evaluation runs on the one timer made at its start: an idle minute costs no timer per tick.
TEST_F(DimWhenIdleTest, EvaluationTicksOnOneTimerMadeAtStart) {
    vantorel::testing::CountingScheduler counting(scheduler_);
    DimWhenIdleService service{counting, maker_, idle_, audio_};
    int ticks = 0;
    service.setCanOwnBrightness([&] {
        ++ticks;
        return true;
    });
    service.start();
    scheduler_.runPending();
    const int made = counting.made;
    scheduler_.advance(60s);
    EXPECT_EQ(ticks, 12);
    EXPECT_EQ(counting.made, made);
    service.stop();
}

TEST_F(DimWhenIdleTest, LocalInputWhileDimmedBrightensWithinAFifthOfASecond) {
    service_.start();
    scheduler_.runPending();
    armed(45, 30s);
    // The evaluation at 30 s dims and queues the fast-wake timer.
    scheduler_.runPending();
    EXPECT_EQ(service_.status(), Status::active);
    EXPECT_EQ(backend_->value, 0.0f);
    EXPECT_TRUE(service_.isFastWaking());

    idle_->value = 0.1;
    scheduler_.advance(200ms);
    EXPECT_EQ(service_.status(), Status::waitingForIdle);
    EXPECT_FLOAT_EQ(backend_->value, kUserValue);
    EXPECT_FALSE(service_.isFastWaking());
}

TEST_F(DimWhenIdleTest, SoundPausesTheDimmingAndItsEndDimsAgain) {
    dimmed();
    audio_->value = true;
    service_.tick();
    EXPECT_EQ(service_.status(), Status::pausedAudio);
    EXPECT_FLOAT_EQ(backend_->value, kUserValue);
    EXPECT_TRUE(service_.audioPlaying());

    audio_->value.reset();  // a failed query counts as silence
    service_.tick();
    EXPECT_EQ(service_.status(), Status::active);
    EXPECT_EQ(backend_->value, 0.0f);
    EXPECT_EQ(audioChanges_, (std::vector<bool>{true, false}));
}

TEST_F(DimWhenIdleTest, SwitchingOffWhileDimmedRestoresAtOnceWithoutAStatusLine) {
    dimmed();
    vantorel::core::LogCapture log;
    service_.setKeepAwakeActive(false);
    EXPECT_EQ(service_.status(), Status::inactive);
    EXPECT_FLOAT_EQ(backend_->value, kUserValue);
    EXPECT_FALSE(service_.brightnessSession());
    EXPECT_FALSE(service_.isFastWaking());
    EXPECT_FALSE(log.contains("Status:"));
    EXPECT_EQ(changes_.back(), std::make_pair(Status::active, Status::inactive));

    // A restore that fails reports unavailable and keeps the session so a later one tries again.
    DimRig other;
    other.dimmed();
    other.backend_->unreadable = true;
    other.service_.setDimEnabled(false);
    EXPECT_EQ(other.service_.status(), Status::unavailable);
    ASSERT_TRUE(other.service_.brightnessSession());
    other.backend_->unreadable = false;
    other.service_.forceRestore();
    EXPECT_EQ(other.service_.status(), Status::inactive);
    EXPECT_FLOAT_EQ(other.backend_->value, kUserValue);
}

TEST_F(DimWhenIdleTest, WithoutADeviceItIsUnavailableUntilSwitchedOffAndOnAgain) {
    service_.setKeepAwakeActive(true);
    service_.setDimEnabled(true);
    scheduler_.advance(60s);
    idle_->value = 100;
    service_.tick();
    EXPECT_EQ(service_.status(), Status::unavailable);
    service_.setDimEnabled(false);
    EXPECT_EQ(service_.status(), Status::inactive);
    service_.setDimEnabled(true);
    scheduler_.advance(60s);
    service_.tick();
    EXPECT_EQ(service_.status(), Status::unavailable);
    EXPECT_EQ(maker_->made, 0);
    EXPECT_EQ(backend_->writes, 0);

    // A session that cannot be made blocks the same way, until the next activation.
    maker_->refuse = true;
    service_.setDeviceId(kDimDevice);
    service_.setDimEnabled(false);
    service_.setDimEnabled(true);
    EXPECT_EQ(maker_->made, 1);
    scheduler_.advance(60s);
    service_.tick();
    service_.tick();
    EXPECT_EQ(service_.status(), Status::unavailable);
    EXPECT_EQ(maker_->made, 1) << "a blocked service does not retry every evaluation";
}

TEST_F(DimWhenIdleTest, NothingChangesWhileAnotherOwnerHoldsTheBrightness) {
    bool mayOwn = false;
    service_.setCanOwnBrightness([&] { return mayOwn; });
    service_.setDeviceId(kDimDevice);
    service_.setKeepAwakeActive(true);
    service_.setDimEnabled(true);
    EXPECT_EQ(maker_->made, 0);
    idle_->value = 10'000;
    audio_->value = true;
    service_.start();
    scheduler_.runPending();
    scheduler_.advance(10min);
    EXPECT_EQ(service_.status(), Status::inactive);
    EXPECT_TRUE(changes_.empty());
    EXPECT_TRUE(audioChanges_.empty());
    EXPECT_EQ(backend_->writes, 0);

    mayOwn = true;
    audio_->value = false;
    scheduler_.advance(5s);
    EXPECT_EQ(service_.status(), Status::active);
}

TEST_F(DimWhenIdleTest, TheSessionMayWriteOnlyWhileTheServiceMayAndLives) {
    armed();
    service_.tick();
    ASSERT_TRUE(maker_->lastAuthorize);
    const auto authorize = maker_->lastAuthorize;
    const auto refusal = [&] {
        try {
            authorize();
        } catch (const NativeBrightnessFailure& failure) {
            return std::string(vantorel::power::toString(failure.error()));
        }
        return std::string("allowed");
    };
    EXPECT_EQ(refusal(), "allowed");
    service_.setDimEnabled(false);
    EXPECT_EQ(refusal(), "stale");
    {
        auto gone = std::make_unique<DimWhenIdleService>(scheduler_, maker_, idle_, audio_);
        gone->setDeviceId(kDimDevice);
        gone->setKeepAwakeActive(true);
        gone->setDimEnabled(true);
        ASSERT_EQ(maker_->made, 2);
        const auto orphan = maker_->lastAuthorize;
        gone.reset();
        EXPECT_THROW(orphan(), NativeBrightnessFailure);
    }
}

TEST_F(DimWhenIdleTest, ANewDeviceIdentityRestoresWhatTheOldSessionDimmed) {
    dimmed();
    service_.setDeviceId(kDimDevice);
    EXPECT_EQ(service_.status(), Status::active) << "the same identity changes nothing";
    service_.setDeviceId("device-E");
    EXPECT_FLOAT_EQ(backend_->value, kUserValue);
    EXPECT_EQ(service_.status(), Status::inactive);
    // Blocked until the next activation, which then uses the new identity.
    service_.setDimEnabled(false);
    service_.setDimEnabled(true);
    EXPECT_EQ(maker_->devices.back(), "device-E");
}

}  // namespace keepawake_dim_tests

// The audio answer through a stand-in pactl on the Qt event loop: its reads never hold up the
// main thread, and a sink that starts playing reaches the service whatever dimming is set to.
namespace keepawake_dim_audio_tests {

using vantorel::power::keepawake::DimWhenIdleService;

using namespace std::chrono_literals;

// Runs the event loop until done() holds or `limit` passes.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < limit.count()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

TEST(DimWhenIdleAudio, SlowPactlNeverHoldsTheMainThreadAndPlayingArrivesWithDimmingOff) {
    vantorel::testing::TempDir temp;
    const auto dir = temp.path().string();
    const auto script = temp.path() / "pactl";
    // subscribe: the events the test writes into a FIFO; list: after the delay the test sets.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "case \"$1\" in\n"
                          << "subscribe) exec /bin/cat " << dir << "/events ;;\n"
                          << "get-default-sink) /bin/cat " << dir << "/default; exit 0 ;;\n"
                          << "list) /bin/sleep $(/bin/cat " << dir << "/delay); /bin/cat " << dir << "/sinks; exit 0 ;;\n"
                          << "esac\nexit 2\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ASSERT_EQ(::mkfifo((temp.path() / "events").c_str(), 0600), 0);
    // Held open for writing so the subscription does not see its end between the test's events.
    const int events = ::open((temp.path() / "events").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(events, 0);
    auto sinks = [&](const char* state, const char* delay) {
        std::ofstream(temp.path() / "default") << "sink.A\n";
        std::ofstream(temp.path() / "delay") << delay;
        std::ofstream(temp.path() / "sinks") << "0\tsink.A\tmodule-null-sink.c\ts16le 2ch 44100Hz\t" << state << "\n";
    };
    sinks("SUSPENDED", "2");

    vantorel::core::SystemClock clock;
    vantorel::core::QtScheduler scheduler(clock);
    {
        auto audio = std::make_shared<vantorel::platform::PactlAudioOutputState>(script.string(),
                                                                                 std::vector<std::string>{}, 5s);
        DimWhenIdleService service(scheduler, nullptr, std::make_shared<vantorel::platform::FakeInputIdleTime>(),
                                   audio);
        std::vector<int64_t> firings;
        auto every = scheduler.callEvery(100ms, [&] {
            firings.push_back(clock.uptimeMillis());
            service.tick();
        });
        // The first read sleeps 2 s in pactl meanwhile.
        pumpUntil([] { return false; }, 2500ms);
        ASSERT_GE(firings.size(), 15u);
        for (std::size_t i = 1; i < firings.size(); ++i) EXPECT_LT(firings[i] - firings[i - 1], 400) << i;
        EXPECT_FALSE(service.audioPlaying());

        sinks("RUNNING", "0");
        const std::string event = "Event 'change' on sink #0\n";
        ASSERT_EQ(::write(events, event.data(), event.size()), ssize_t(event.size()));
        EXPECT_TRUE(pumpUntil([&] { return service.audioPlaying(); }, 5s));
        EXPECT_FALSE(service.dimEnabled());
        EXPECT_FALSE(service.keepAwakeActive());
        every.cancel();
    }
    ::close(events);
}

}  // namespace keepawake_dim_audio_tests
