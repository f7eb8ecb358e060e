// The two recovery sheets' models: the power review's rows, percentages and consent rules on
// built reviews and a scripted controller; the input review over the real input recovery
// controller and a journal left by a killed run, through to "complete".
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <fstream>
#include <functional>

#include "core/log.h"
#include "core/scheduler.h"
#include "i18n/i18n.h"
#include "input/native_input_ownership_journal.h"
#include "platform/agent_copies.h"
#include "platform/child_process.h"
#include "platform/fake/fake_event_poster.h"
#include "power/intents/sleep_switch_session.h"
#include "power/recovery/native_power_recovery_system.h"
#include "state/agent_state.h"
#include "state/power_adapters.h"
#include "state/power_ports.h"
#include "support/fake_proc_tree.h"
#include "support/temp_home.h"
#include "ui/fake_shell_port.h"
#include "ui/scripted_power_recovery.h"
#include "ui/recovery_models.h"

namespace vantorel::ui {
namespace {

using power::NativeBrightnessRecord;
using power::NativeBrightnessTarget;
using power::NativePowerRecoveryReview;

NativeBrightnessTarget target(NativeBrightnessTarget::Kind kind, std::string id) {
    NativeBrightnessTarget t;
    t.kind = kind;
    t.boot = "B0000000-0000-4000-8000-000000000000";
    t.identifier = std::move(id);
    return t;
}

// A review with one observed brightness target and, when given, its journal entry.
NativePowerRecoveryReview brightnessReview(std::optional<float> value, bool obsolete,
                                           std::optional<NativeBrightnessRecord::Entry> entry,
                                           NativeBrightnessTarget::Kind kind = NativeBrightnessTarget::Kind::display) {
    NativePowerRecoveryReview review;
    review.id = "R1";
    const auto t = target(kind, "1");
    review.brightnessObserved.push_back({t, value, obsolete});
    if (entry) {
        review.brightness = NativeBrightnessRecord{};
        entry->target = t;
        review.brightness->entries.push_back(*entry);
    }
    return review;
}

NativeBrightnessRecord::Entry entry(double before, double written,
                                    NativeBrightnessRecord::Phase phase = NativeBrightnessRecord::Phase::applied) {
    NativeBrightnessRecord::Entry e;
    e.before = before;
    e.written = written;
    e.phase = phase;
    return e;
}

std::vector<std::string> rows(const QVariantList& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        const auto map = item.toMap();
        std::string line = map["label"].toString().toStdString();
        if (map["kind"] == "row") line += " = " + map["value"].toString().toStdString();
        if (map["warning"].toBool()) line += " !";
        out.push_back(line);
    }
    return out;
}

struct English : ::testing::Test {
    English() { i18n::I18n::shared().setCurrentLanguage(QStringLiteral("en")); }
};

TEST_F(English, BrightnessRowsCompareTheCurrentValueWithWhatWasWritten) {
    using P = NativeBrightnessRecord::Phase;
    struct Case {
        std::optional<float> value;
        bool obsolete;
        std::optional<NativeBrightnessRecord::Entry> entry;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {0.5f, false, entry(0.8, 0.51), {"Display brightness = Now 50% → saved 80%"}},
        {0.5f, false, entry(0.8, 0.53), {"Display brightness = Keep current 50%"}},
        {0.125f, false, entry(0.5, 0.125), {"Display brightness = Now 13% → saved 50%"}},
        {0.5f, false, entry(0.8, 0.515), {"Display brightness = Now 50% → saved 80%"}},
        {std::nullopt, false, entry(0.8, 0.5), {"Display brightness = Could not read this target !"}},
        {0.5f, true, entry(0.8, 0.5), {"Display brightness = Previous boot; no change"}},
        {0.5f, false, std::nullopt, {}},
        {0.5f, false, entry(0.8, 0.5, P::restored), {}},
        {0.5f, false, entry(0.8, 0.5, P::abandoned), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown.empty() ? "none" : c.shown.front());
        EXPECT_EQ(rows(powerReviewItems(brightnessReview(c.value, c.obsolete, c.entry))), c.shown);
    }
    EXPECT_EQ(rows(powerReviewItems(brightnessReview(0.5f, false, entry(0.8, 0.5), NativeBrightnessTarget::Kind::keyboard))),
              std::vector<std::string>{"Keyboard brightness = Now 50% → saved 80%"});
    // Only the first entry of a target counts.
    auto review = brightnessReview(0.5f, false, entry(0.8, 0.5, P::restored));
    auto later = entry(0.8, 0.5);
    later.target = review.brightness->entries.front().target;
    review.brightness->entries.push_back(later);
    EXPECT_TRUE(powerReviewItems(review).isEmpty());
    EXPECT_EQ(recoveryPercent(0.125f), 13);
    EXPECT_EQ(recoveryPercent(0.005f), 1);
    EXPECT_EQ(recoveryPercent(1.0f), 100);
}

TEST_F(English, OwnerAndSleepRows) {
    NativePowerRecoveryReview review;
    review.ownership.owner = power::NativePowerOwnerRecord{};
    review.ownership.owner->kind = power::NativePowerOwnerRecord::Kind::native;
    review.pmset = power::SleepSwitchRecord{};
    review.pmset->before = true;
    EXPECT_EQ(rows(powerReviewItems(review)), (std::vector<std::string>{"Previous session = Supervised by an AI agent",
                                                                        "Sleep disabled (saved) = Yes"}));
    // A closed record and the legacy flag: the note, and the current value only when it was read.
    review.ownership.owner.reset();
    review.pmset->phase = power::SleepSwitchRecord::Phase::restored;
    review.legacyDirty = true;
    EXPECT_EQ(rows(powerReviewItems(review)),
              std::vector<std::string>{
                  "An older sleep change has no saved original value. Recovery will leave the current setting "
                  "unchanged. !"});
    review.pmsetObserved = false;
    EXPECT_EQ(rows(powerReviewItems(review)).back(), "Sleep disabled now = No");
}

// Other copies of the agent and power assertions in force are material on their own; the sheet
// lists what to do about them, after any other row.
TEST_F(English, OtherCopiesAndAssertionsListTheCloseInstancesRow) {
    const std::string close =
        "Close any other copies of Vantorel, then retry. Recovery waits for their assertions and for any pending "
        "helper to finish. !";
    NativePowerRecoveryReview others;
    others.otherInstances = {4242};
    NativePowerRecoveryReview held;
    held.assertions = {{77, "Vantorel:human:x", "PreventSystemSleep"}};
    NativePowerRecoveryReview ownerToo = others;
    ownerToo.ownership.owner = power::NativePowerOwnerRecord{};
    ownerToo.ownership.owner->kind = power::NativePowerOwnerRecord::Kind::human;
    const struct {
        const NativePowerRecoveryReview* review;
        std::vector<std::string> rows;
    } cases[] = {
        {&others, {close}},
        {&held, {close}},
        {&ownerToo, {"Previous session = Started by you", close}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.review->hasMaterial());
        EXPECT_EQ(rows(powerReviewItems(*c.review)), c.rows);
    }
    EXPECT_TRUE(rows(powerReviewItems(NativePowerRecoveryReview{})).empty());
}

TEST(PowerRecoverySheet, ConfirmNeedsMaterialNothingBusyAndEachRequiredConsent) {
    NativePowerRecoveryReview both;
    both.legacyDirty = true;  // legacy consent
    both.pmset = power::SleepSwitchRecord{};  // prepared: uncertain consent
    ASSERT_TRUE(both.requiresLegacyConsent() && both.requiresUncertainConsent() && both.hasMaterial());
    NativePowerRecoveryReview empty;
    struct Case {
        const NativePowerRecoveryReview* review;
        bool busy, operation, legacy, uncertain, can;
    };
    const Case cases[] = {
        {&both, false, false, true, true, true},    {&both, false, false, true, false, false},
        {&both, false, false, false, true, false},  {&both, true, false, true, true, false},
        {&both, false, true, true, true, false},    {nullptr, false, false, true, true, false},
        {&empty, false, false, true, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canConfirmPowerRecovery(c.review, c.busy, c.operation, c.legacy, c.uncertain), c.can)
            << c.busy << c.operation << c.legacy << c.uncertain;
}

struct PowerSheet : ::testing::Test {
    PowerSheet() {
        recovery->review.id = "R1";
        recovery->review.legacyDirty = true;
        recovery->review.pmset = power::SleepSwitchRecord{};
        state::AgentState::PowerServices power;
        power.scheduler = &scheduler;
        power.recovery = recovery;
        state = std::make_unique<state::AgentState>(state::AgentState::Dependencies{
            config::Config::fromMap({}), "dev-1", "Host", {}, nullptr, {}, {}, false, std::move(power)});
        bridge = std::make_unique<StateBridge>(*state, port);
        services = std::make_unique<ShellServices>(
            ShellServices{*state, port, notices, scheduler, NamedImages(QString()), bridge.get()});
        i18n::I18n::shared().setCurrentLanguage(QStringLiteral("en"));
    }
    core::LogCapture logs;
    core::ManualScheduler scheduler;
    std::shared_ptr<testing::ScriptedRecovery> recovery = std::make_shared<testing::ScriptedRecovery>();
    testing::FakeShellPort port;
    ShellNotices notices;
    std::unique_ptr<state::AgentState> state;
    std::unique_ptr<StateBridge> bridge;
    std::unique_ptr<ShellServices> services;
};

TEST_F(PowerSheet, ConsentsClearWithANewReviewAndButtonsFollowThePhase) {
    PowerRecoveryModel sheet(*services);
    const int refreshes = recovery->refreshes;
    const std::string shownId = recovery->review.id;
    EXPECT_TRUE(sheet.reviewForm());
    EXPECT_FALSE(sheet.canConfirm());
    sheet.setLegacyConsent(true);
    EXPECT_FALSE(sheet.canConfirm());
    sheet.setUncertainConsent(true);
    EXPECT_TRUE(sheet.canConfirm());
    sheet.confirm();
    EXPECT_EQ(recovery->confirmed, shownId + ":11");
    // The same review announced again keeps the consents; a new one clears both.
    recovery->announce();
    EXPECT_TRUE(sheet.legacyConsent());
    sheet.refresh();
    EXPECT_EQ(recovery->refreshes, refreshes + 1);
    EXPECT_FALSE(sheet.legacyConsent());
    EXPECT_FALSE(sheet.uncertainConsent());
    EXPECT_FALSE(sheet.canConfirm());

    struct Case {
        const char* phase;
        bool operation;
        const char* leading;
        bool retry;
        const char* text;
    };
    const Case cases[] = {
        {"complete", true, "Done", false, "Review complete. No pending recovery remains."},
        {"stale", false, "Cancel", false, "The settings or session changed. Review again before continuing."},
        {"waitingForOwner", true, "Cancel", true, "A Vantorel session still needs to close before recovery."},
        {"waitingForHelper", false, "Cancel", false, "A power helper is still running. Wait for it to finish, then retry."},
        {"restoring", true, "Cancel", false, "Restoring the reviewed settings…"},
    };
    for (const auto& c : cases) {
        recovery->phase = c.phase;
        recovery->operation = c.operation;
        EXPECT_EQ(sheet.leadingText().toStdString(), c.leading) << c.phase;
        EXPECT_EQ(sheet.showsRetry(), c.retry) << c.phase;
        EXPECT_EQ(sheet.phaseText().toStdString(), c.text);
        EXPECT_FALSE(sheet.reviewForm());
    }

    // Busy: no cancel, no refresh; otherwise cancel closes the sheet.
    int closes = 0;
    QObject::connect(&sheet, &PowerRecoveryModel::closeRequested, [&] { ++closes; });
    recovery->busy = true;
    sheet.cancel();
    sheet.refresh();
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(recovery->cancels, 0);
    EXPECT_EQ(recovery->refreshes, refreshes + 1);
    recovery->busy = false;
    recovery->operation = false;
    sheet.cancel();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(recovery->cancels, 1);
}

// The saved settings stay on the sheet from the review until the restore ends, beside the phase's
// text; neither the session row nor what holds recovery up counts as one, and where none is
// listed the sheet makes no promise of settings below.
TEST_F(PowerSheet, SavedSettingsStayListedWhileTheirRestoreLiesAhead) {
    auto saved = brightnessReview(0.5f, false, entry(0.8, 0.51));
    saved.pmset = power::SleepSwitchRecord{};
    saved.pmset->phase = power::SleepSwitchRecord::Phase::applied;
    saved.ownership.owner = power::NativePowerOwnerRecord{};
    saved.otherInstances = {4242};
    recovery->review = saved;
    PowerRecoveryModel sheet(*services);
    const std::vector<std::string> settings = {"Sleep disabled (saved) = No",
                                               "Display brightness = Now 50% → saved 80%"};
    EXPECT_EQ(rows(sheet.items()).size(), 4u) << "the session and the other copy are listed too";
    const struct {
        const char* phase;
        bool listed;
    } phases[] = {{"review", true},    {"waitingForOwner", true}, {"waitingForHelper", true}, {"restoring", true},
                  {"complete", false}, {"stale", false},          {"unavailable", false},     {"idle", false}};
    for (const auto& c : phases) {
        recovery->phase = c.phase;
        recovery->announce();
        EXPECT_EQ(rows(sheet.savedSettings()), c.listed ? settings : std::vector<std::string>{}) << c.phase;
    }

    // A review held up only by another copy lists it, and no saved setting.
    NativePowerRecoveryReview others;
    others.id = "R9";
    others.otherInstances = {4242};
    recovery->review = others;
    recovery->phase = "review";
    recovery->announce();
    EXPECT_TRUE(sheet.reviewForm());
    EXPECT_EQ(sheet.items().size(), 1);
    EXPECT_TRUE(sheet.savedSettings().isEmpty());
    // With no review at all, nothing.
    recovery->hasReview = false;
    recovery->phase = "waitingForHelper";
    recovery->announce();
    EXPECT_TRUE(sheet.savedSettings().isEmpty());
}

// The sleep setting as read at capture; no guardian is ever launched here.
class ReadOnlySleepSetting final : public power::SleepSwitchBackend {
public:
    std::shared_ptr<power::SleepSwitchPending> launch(bool, authority::NativePowerReservation&,
                                                      const std::string&) override {
        return nullptr;
    }
    std::optional<bool> observe() override { return false; }
};

// The state over the live recovery controller, with a brand-new authority folder and a process
// tree of the test's own: with nothing material the panel shows no review and the sheet says so;
// another running copy of the agent alone brings the review, and the sheet lists it.
TEST(PowerRecoveryOnAFreshFolder, ShowsAReviewExactlyWhenSomethingIsMaterial) {
    namespace fs = std::filesystem;
    vantorel::testing::TempDir temp;
    const fs::path proc = temp.path() / "proc";
    vantorel::testing::writeText(proc / "sys/kernel/random/boot_id", "0e5b3c1a-2b4d-4e5f-8a9b-0c1d2e3f4a5b\n");
    core::ManualScheduler scheduler;
    power::NativePowerRecoverySystemParts parts;
    parts.contextIsCurrent = [](const std::string& device) { return device == "dev-1"; };
    parts.clock = &scheduler.clock();
    parts.pmset = std::make_shared<ReadOnlySleepSetting>();
    parts.assertionListing = [] { return power::NativePowerAssertionListing(std::in_place); };
    parts.authorityDirectory = temp.path() / "authority";
    parts.procRoot = proc;
    auto recovery = std::make_shared<power::NativePowerRecoveryController>(
        power::nativePowerRecoverySystemIO(std::move(parts)), scheduler);
    auto power = state::adaptPowerServices(scheduler, {nullptr, nullptr, nullptr, nullptr, recovery, {}, {}});
    state::AgentState state(state::AgentState::Dependencies{config::Config::fromMap({}), "dev-1", "Host", {}, nullptr,
                                                            {}, {}, false, std::move(power)});
    testing::FakeShellPort port;
    ShellNotices notices;
    StateBridge bridge(state, port);
    ShellServices services{state, port, notices, scheduler, NamedImages(QString()), &bridge};
    i18n::I18n::shared().setCurrentLanguage(QStringLiteral("en"));
    PowerRecoveryModel sheet(services);

    EXPECT_EQ(recovery->phase(), power::NativePowerRecoveryController::Phase::complete);
    EXPECT_FALSE(state.powerRecoveryRequired());
    EXPECT_FALSE(sheet.reviewForm());
    EXPECT_EQ(sheet.phaseText().toStdString(), "Review complete. No pending recovery remains.");

    const fs::path copy = proc / "4242";
    vantorel::testing::addFakeProcess(proc, "4242", "/usr/bin/vantorel", ::getuid());
    state.refreshPowerRecovery();
    EXPECT_TRUE(state.powerRecoveryRequired());
    ASSERT_TRUE(sheet.reviewForm());
    EXPECT_EQ(sheet.review()->otherInstances, std::vector<std::int32_t>{4242});
    ASSERT_EQ(sheet.items().size(), 1);
    EXPECT_EQ(sheet.items().front().toMap()["label"].toString().toStdString(),
              "Close any other copies of Vantorel, then retry. Recovery waits for their assertions and for any "
              "pending helper to finish.");

    // The copy has gone: the next review has nothing material again.
    fs::remove_all(copy);
    state.refreshPowerRecovery();
    EXPECT_FALSE(state.powerRecoveryRequired());
    EXPECT_FALSE(sheet.reviewForm());
}

// ---- input ----

TEST(InputRecoverySheet, ConfirmNeedsConsentNoOtherCopyAndNothingHeld) {
    input::NativeInputRecoveryReview review;
    struct Case {
        std::vector<std::int32_t> others;
        int held;
        bool busy, consent, can;
    };
    const Case cases[] = {
        {{}, 0, false, true, true},  {{4242}, 0, false, true, false}, {{}, 1, false, true, false},
        {{}, 0, true, true, false},  {{}, 0, false, false, false},
    };
    for (const auto& c : cases) {
        review.otherInstances = c.others;
        review.physicalHeld = c.held;
        EXPECT_EQ(canConfirmInputRecovery(&review, c.busy, c.consent), c.can);
    }
    EXPECT_FALSE(canConfirmInputRecovery(nullptr, false, true));
    input::NativeInputSnapshot snapshot;
    snapshot.operationPending = true;
    EXPECT_EQ(unconfirmedDesktopActions(snapshot), 1);
    snapshot.desktop = {"a", "b"};
    EXPECT_EQ(unconfirmedDesktopActions(snapshot), 3);
}

struct InputSheet : ::testing::Test {
    InputSheet() {
        std::filesystem::create_directories(folder.path() / "proc");
        auto journal = input::NativeInputOwnershipJournal::open(dir);
        journal->admit({"9B2B3A60-3A8F-4C4B-9E4C-8A1F2B3C4D5E", "11111111-2222-4333-8444-555555555555",
                        "66666666-7777-4888-9999-aaaaaaaaaaaa", "claim", "1:e", "holder", "dev-1"});
        auto s = journal->snapshot();
        s.pending = {input::NativeInputRelease::ofKey(4)};
        s.desktop = {"C0FFEE00-0000-4000-8000-000000000001"};
        std::ofstream(dir / "input-ownership.json", std::ios::trunc) << *input::encodeSnapshot(s);
        useProcessTable(folder.path() / "proc");
        i18n::I18n::shared().setCurrentLanguage(QStringLiteral("en"));
    }
    // The state, and the sheet's services over it, with the other copies read from `procRoot`.
    void useProcessTable(const std::filesystem::path& procRoot) {
        services.reset();
        bridge.reset();
        state::AgentState::Dependencies d{config::Config::fromMap({}), "dev-1", "Host", {}, nullptr, {}, {}, false, {}};
        d.inputRecovery = input::NativeInputRecoveryIO::SystemParts{poster, &clock, dir, procRoot};
        state = std::make_unique<state::AgentState>(std::move(d));
        state->inputRecoveryReady = [] { return true; };
        bridge = std::make_unique<StateBridge>(*state, port);
        services = std::make_unique<ShellServices>(
            ShellServices{*state, port, notices, scheduler, NamedImages(QString()), bridge.get()});
    }
    core::LogCapture logs;
    vantorel::testing::TempDir folder;
    std::filesystem::path dir = folder.path() / "authority";
    core::ManualClock clock;
    core::ManualScheduler scheduler{clock};
    std::shared_ptr<platform::FakeEventPoster> poster = std::make_shared<platform::FakeEventPoster>();
    testing::FakeShellPort port;
    ShellNotices notices;
    std::unique_ptr<state::AgentState> state;
    std::unique_ptr<StateBridge> bridge;
    std::unique_ptr<ShellServices> services;
};

TEST_F(InputSheet, FromAKilledRunsJournalToComplete) {
    InputRecoveryModel sheet(*services);
    sheet.refresh();
    ASSERT_EQ(sheet.phase(), "review");
    ASSERT_TRUE(sheet.reviewForm());
    EXPECT_EQ(sheet.keyCount(), 1);
    EXPECT_EQ(sheet.desktopCount(), 1);
    EXPECT_FALSE(sheet.showsInstances());
    EXPECT_FALSE(sheet.showsHeld());
    EXPECT_FALSE(sheet.canConfirm());
    sheet.confirm();  // without consent nothing happens
    EXPECT_EQ(sheet.phase(), "review");
    sheet.setConsent(true);
    sheet.setAcknowledgeDesktop(true);
    EXPECT_TRUE(sheet.canConfirm());
    // "Review again" replaces the review: both boxes clear.
    sheet.refresh();
    EXPECT_FALSE(sheet.consent());
    EXPECT_FALSE(sheet.acknowledgeDesktop());
    sheet.setConsent(true);
    sheet.setAcknowledgeDesktop(true);
    sheet.confirm();
    scheduler.runPending();
    EXPECT_EQ(sheet.phase(), "complete");
    EXPECT_EQ(sheet.phaseText(), "The recorded input is cleared. No session was resumed.");
    EXPECT_EQ(sheet.leadingText(), "Done");
    EXPECT_FALSE(sheet.showsRetry());
    EXPECT_FALSE(poster->events.empty()) << "the recorded key was released";
    int closes = 0;
    QObject::connect(&sheet, &InputRecoveryModel::closeRequested, [&] { ++closes; });
    sheet.cancel();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(sheet.phase(), "idle");
    EXPECT_EQ(sheet.phaseText(), "Open a new review to continue.");
}

// The notes, the running text and "Retry" as the real controller moves: another copy or a held key
// blocks the confirmation; a key pressed after the review stops the release and only then offers
// "Retry", which finishes once the key is up.
TEST_F(InputSheet, NotesWorkingTextAndRetryFollowTheController) {
    InputRecoveryModel sheet(*services);
    const auto proc = folder.path() / "proc";
    // Another copy of the agent, of this user, in the process table.
    vantorel::testing::addFakeProcess(proc, "77", "/usr/bin/vantorel", ::getuid());
    struct Case {
        const char* blocker;
        std::function<void()> block, unblock;
        bool instances, held;
    };
    const Case cases[] = {
        {"another copy", [] {}, [&] { std::filesystem::remove_all(proc / "77"); }, true, false},
        {"a held key", [&] { poster->physicalKeys.insert(4); }, [&] { poster->physicalKeys.clear(); }, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocker);
        c.block();
        sheet.refresh();
        ASSERT_EQ(sheet.phase(), "review");
        sheet.setConsent(true);
        sheet.setAcknowledgeDesktop(true);
        EXPECT_EQ(sheet.showsInstances(), c.instances);
        EXPECT_EQ(sheet.showsHeld(), c.held);
        EXPECT_FALSE(sheet.canConfirm());
        c.unblock();
    }

    sheet.refresh();
    ASSERT_FALSE(sheet.showsInstances() || sheet.showsHeld());
    EXPECT_FALSE(sheet.showsRetry()) << "no operation yet";
    sheet.setConsent(true);
    sheet.setAcknowledgeDesktop(true);
    ASSERT_TRUE(sheet.canConfirm());
    // Pressed after the review was taken: the release stops before posting and keeps its operation.
    poster->physicalKeys.insert(4);
    QString whileWorking;
    state->inputRecoveryReady = [&] {
        whileWorking = sheet.phaseText();
        return true;
    };
    sheet.confirm();
    scheduler.runPending();
    EXPECT_EQ(whileWorking, "Releasing recorded input…");
    EXPECT_EQ(sheet.phase(), "waitingForKeys");
    EXPECT_EQ(sheet.phaseText(), "Release the physical keys and mouse buttons, then retry.");
    EXPECT_TRUE(sheet.showsRetry());
    EXPECT_EQ(sheet.leadingText(), "Cancel");
    EXPECT_TRUE(poster->events.empty()) << "nothing posted over the owner's key";

    poster->physicalKeys.clear();
    sheet.retry();
    scheduler.runPending();
    EXPECT_EQ(sheet.phase(), "complete");
    EXPECT_FALSE(sheet.showsRetry());
    EXPECT_FALSE(poster->events.empty());
}

// A copy of the agent running beside this one, on the real process table, with an authority folder
// of its own (the one its account's home gives it, not this sheet's): it holds nothing this
// recovery would undo, so it neither warns nor blocks "Confirm recovery".
TEST_F(InputSheet, ACopyWithAnotherAuthorityFolderDoesNotBlockTheConfirmation) {
    useProcessTable("/proc");
    const auto executable = folder.path() / "bin" / "vantorel";
    std::filesystem::create_directories(executable.parent_path());
    std::filesystem::copy_file("/bin/sleep", executable);
    std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
    platform::SpawnSpec spec;
    spec.executable = executable.string();
    spec.arguments = {"30"};
    const auto copy = platform::spawnProcess(spec);
    ASSERT_TRUE(copy);
    struct Ends {
        pid_t pid;
        ~Ends() {
            ::kill(pid, SIGKILL);
            platform::waitForExitCode(pid);
        }
    } ends{*copy};
    // It is a copy of the agent; only its folder tells it apart.
    const auto copies = platform::otherAgentCopies("/proc", ::getpid(), ::getuid(), folder.path() / "no-folder");
    ASSERT_TRUE(copies);
    ASSERT_NE(std::find(copies->begin(), copies->end(), *copy), copies->end());

    InputRecoveryModel sheet(*services);
    sheet.refresh();
    ASSERT_EQ(sheet.phase(), "review");
    EXPECT_FALSE(sheet.showsInstances());
    EXPECT_FALSE(sheet.canConfirm()) << "not before its consent box is ticked";
    sheet.setConsent(true);
    sheet.setAcknowledgeDesktop(true);
    EXPECT_TRUE(sheet.canConfirm());
    sheet.confirm();
    scheduler.runPending();
    EXPECT_EQ(sheet.phase(), "complete");
}

}  // namespace
}  // namespace vantorel::ui
