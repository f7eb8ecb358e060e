#include "operation_handlers/typed_operation_handlers.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "files/grants/native_file_reference.h"
#include "input/native_input_ownership_journal.h"
#include "platform/fake/fake_accessibility_trust.h"
#include "platform/fake/fake_desktop_entries.h"
#include "platform/fake/fake_file_opener.h"
#include "platform/fake/fake_pasteboard.h"
#include "platform/fake/fake_window_system.h"
#include "support/temp_home.h"

#include "operation_handlers/handler_fixtures.h"
#include "support/granted_roots.h"

namespace vantorel::operations {
namespace {

using authority::NativeOperationEffectResult;
using authority::NativeOperationEvidence;
using authority::NativeOperationState;
using fixtures::Dispatch;
using fixtures::thrownBy;
using Call = fixtures::RecordingOutcomeJournal::Call;
using fixtures::kCallbackFailed;
using fixtures::kCallbackSucceeded;
using fixtures::kStartAccepted;
using fixtures::kStartSucceeded;
using protocol::NativeTypedOperation;
using Op = NativeTypedOperation;

const std::string kVersion(64, 'a');

class OperationHandlersTest : public ::testing::Test {
protected:
    OperationHandlersTest() {
        host->controller = NativeDesktopOperationController::make(
            {[this] { return journal; }, [this](std::function<void()> work) { scheduler.post(std::move(work)); }});
    }

    NativePreparedOperation prepare(const NativeTypedOperation& operation) {
        return TypedOperationHandlers(host).prepare(operation);
    }
    // Prepares the decoded operation and runs it as the dispatcher would.
    NativeOperationEffectResult run(Dispatch& dispatch) { return dispatch.run(prepare(dispatch.operation).start); }

    bool journalHoldsOperation() { return journal->snapshot().operation.has_value(); }

    core::ManualScheduler scheduler;
    testing::TempDir dir;
    std::shared_ptr<input::NativeInputOwnershipJournal> journal =
        input::NativeInputOwnershipJournal::open(dir.path() / "input");
    std::shared_ptr<fixtures::FakeOperationHost> host = std::make_shared<fixtures::FakeOperationHost>(scheduler);
};

TEST_F(OperationHandlersTest, PreparationRunsOnTheMainThreadOnly) {
    const std::vector<std::pair<std::string, std::string>> actions = {
        {"focus", R"({"windowId":"12"})"},
        {"apps:open", R"({"bundleId":"org.example.Recorder.desktop"})"},
        {"files:open", R"({"fileId":"f","expectedVersion":")" + kVersion + "\"}"},
        {"files:reveal", R"({"fileId":"f","expectedVersion":")" + kVersion + "\"}"},
        {"screen:lock", "{}"},
        {"clipboard:clear", "{}"},
        {"clipboard:set", R"({"text":"hello"})"},
        {"clipboard:delete", R"({"itemId":"1"})"},
        {"clipboard:restore", R"({"itemId":"1","expectedVersion":")" + kVersion + R"(","mode":"text"})"},
        {"clipboard:pin", R"({"itemId":"1","expectedVersion":")" + kVersion + R"(","pinned":true})"},
        {"keep-awake:set", R"({"enabled":false})"},
        {"keep-awake:change", R"({"command":"stop","expectedVersion":")" + kVersion + "\"}"},
        {"audio:set", R"({"mute":true})"},
        {"jobs:submit", R"({"delayMinutes":5,"hint":"x"})"},
        {"jobs:cancel", R"({"taskId":"6f9619ff-8b86-4011-b42d-00c04fc964ff"})"},
        {"device:rename", R"({"name":"Office"})"},
        {"workflows:track", R"({"sessionId":"s","expectedVersion":")" + kVersion + "\"}"},
        {"workflows:untrack", R"({"sessionId":"s","expectedVersion":")" + kVersion + "\"}"},
        {"workflows:update", R"({"sessionId":"s","expectedVersion":")" + kVersion + R"(","name":"n"})"},
        {"workflows:configure", R"({"sessionId":"s","expectedVersion":")" + kVersion + R"(","tracked":true})"},
    };
    ASSERT_EQ(actions.size(), authority::NativeOperationBinding::actions.size());
    for (const auto& [action, parameters] : actions) {
        SCOPED_TRACE(action);
        const auto operation = NativeTypedOperation::decode(action, parameters);
        ASSERT_TRUE(operation.has_value());
        std::string outcome;
        std::thread([&] { outcome = thrownBy([&] { prepare(*operation); }); }).join();
        EXPECT_EQ(outcome, "invalidCommand");
    }
    EXPECT_EQ(host->powerPreparations, 0);

    // The host's own preparation serves renames and ticketed files; here they are refused.
    const std::string uuid = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
    for (const bool open : {true, false}) {
        const Op scoped{Op::ScopedFile{open, {uuid, kVersion, "c", std::string(64, 'b')}}};
        EXPECT_EQ(thrownBy([&] { prepare(scoped); }), "unsupported");
    }
    EXPECT_EQ(thrownBy([&] { prepare(Op{Op::Rename{"Office"}}); }), "unsupported");
}

TEST_F(OperationHandlersTest, FocusNeedsAnApplicationWindowAndActivatesIt) {
    auto windows = std::make_shared<platform::FakeWindowSystem>();
    auto entries = std::make_shared<platform::FakeDesktopEntries>();
    auto trust = std::make_shared<platform::FakeAccessibilityTrust>();
    trust->trusted = true;
    platform::ClientWindow editor;
    editor.number = 12;
    editor.pid = 4242;
    editor.className = "Editor";
    editor.kind = platform::WindowKind::normal;
    editor.viewable = true;
    editor.desktop = 0;
    windows->add(editor);
    platform::ClientWindow panel = editor;
    panel.number = 13;
    panel.kind = platform::WindowKind::dock;
    windows->add(panel);
    platform::ClientWindow orphan = editor;
    orphan.number = 14;
    orphan.pid.reset();
    windows->add(orphan);
    host->platform.accessibility = trust;
    host->platform.windowSystem = windows;
    host->platform.applications =
        std::make_shared<platform::WindowOwnerApplications>(*windows, *entries, [](std::int32_t) { return true; });

    for (const char* id : {"4294967296", "99", "13", "14"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(thrownBy([&] { prepare(Op{Op::Focus{id}}); }), "unsupported");
    }
    trust->trusted = false;
    EXPECT_EQ(thrownBy([&] { prepare(Op{Op::Focus{"12"}}); }), "unsupported");
    trust->trusted = true;
    EXPECT_TRUE(windows->requests.empty());

    Dispatch dispatch(scheduler, "focus", R"({"windowId":"12"})");
    EXPECT_EQ(run(dispatch).kind, NativeOperationEffectResult::Kind::succeeded);
    EXPECT_EQ(dispatch.steps, 2);
    EXPECT_EQ(windows->activeWindow(), 12u);
    scheduler.runPending();
    EXPECT_FALSE(journalHoldsOperation());
    EXPECT_EQ(dispatch.calls(), std::vector<Call>{kStartSucceeded});
}

TEST_F(OperationHandlersTest, AppsOpenTakesExactCatalogueIdsOnly) {
    auto entries = std::make_shared<platform::FakeDesktopEntries>();
    entries->list.push_back({"org.example.Recorder.desktop", "Recorder",
                             dir.path() / "applications/org.example.Recorder.desktop", false, std::nullopt, {}, {}});
    entries->list.push_back({"org.example.Tool.desktop", "Tool", dir.path() / "applications/org.example.Tool.app",
                             false, std::nullopt, {}, {}});
    entries->list.push_back({"org.example.Bare", "Bare", dir.path() / "applications/org.example.Bare", false,
                             std::nullopt, {}, {}});
    entries->onLaunch = [](const std::string&) -> core::Expected<std::optional<std::int32_t>, std::string> {
        return std::optional<std::int32_t>(777);
    };
    host->platform.desktopEntries = entries;

    for (const char* id : {"../../bin/sh", "/usr/share/applications/org.example.Recorder.desktop",
                           "ORG.example.Recorder.desktop", "org.example.recorder.desktop", "org.example.Tool.desktop",
                           "org.example.Bare", "org.example.Missing.desktop"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(thrownBy([&] { prepare(Op{Op::OpenApp{id}}); }), "unsupported");
    }
    EXPECT_TRUE(entries->launched.empty());

    Dispatch dispatch(scheduler, "apps:open", R"({"bundleId":"org.example.Recorder.desktop"})");
    EXPECT_EQ(run(dispatch).kind, NativeOperationEffectResult::Kind::accepted);
    EXPECT_EQ(entries->launched, std::vector<std::string>{"org.example.Recorder.desktop"});
    scheduler.runPending();
    EXPECT_EQ(dispatch.calls(), (std::vector<Call>{kStartAccepted, kCallbackSucceeded}));
    EXPECT_FALSE(journalHoldsOperation());
}

class FileOperationsTest : public OperationHandlersTest {
protected:
    FileOperationsTest() {
        std::filesystem::create_directories(root);
        testing::writeText(root / "notes.txt", "notes");
        testing::writeText(root / "tool.sh", "#!/bin/sh\n");
        host->roots = testing::grantedNow({root});
        host->files["notes"] = root / "notes.txt";
        host->files["tool"] = root / "tool.sh";
        opener->handlers["txt"] = "org.example.Viewer.desktop";
        opener->handlers["sh"] = "org.example.Viewer.desktop";
        host->platform.fileOpener = opener;
    }
    std::string parameters(const std::string& fileId) {
        const auto reference = files::NativeFileReference::make(host->files[fileId], testing::grantedNow({root}));
        return R"({"fileId":")" + fileId + R"(","expectedVersion":")" + (*reference)->version() + "\"}";
    }

    std::filesystem::path root = dir.path() / "granted";
    std::shared_ptr<platform::FakeFileOpener> opener = std::make_shared<platform::FakeFileOpener>();
};

TEST_F(FileOperationsTest, OpenChecksTheFileAndItsGrantBeforeAndAfter) {
    // Executable content is for the owner to open.
    EXPECT_EQ(thrownBy([&] { prepare(*NativeTypedOperation::decode("files:open", parameters("tool"))); }),
              "FILE_ACTION_REQUIRES_LOCAL_INTERVENTION");
    EXPECT_EQ(thrownBy([&] { prepare(Op{Op::OpenFile{"missing", kVersion}}); }),
              "FILE_NOT_READABLE");

    // A grant changed between preparation and effect.
    {
        Dispatch dispatch(scheduler, "files:open", parameters("notes"));
        auto prepared = prepare(dispatch.operation);
        host->revision = "revision-2";
        EXPECT_EQ(thrownBy([&] { dispatch.run(prepared.start); }), "FOLDER_PERMISSION_REQUIRED");
        EXPECT_EQ(dispatch.steps, 0);
        EXPECT_TRUE(opener->launches.empty());
        scheduler.runPending();
        EXPECT_FALSE(journalHoldsOperation());
    }
    // A grant changed before the open reported back.
    {
        Dispatch dispatch(scheduler, "files:open", parameters("notes"));
        EXPECT_EQ(run(dispatch).kind, NativeOperationEffectResult::Kind::accepted);
        host->revision = "revision-3";
        ASSERT_TRUE(opener->answer());
        scheduler.runPending();
        EXPECT_EQ(dispatch.calls(), (std::vector<Call>{kStartAccepted, kCallbackFailed}));
        EXPECT_FALSE(journalHoldsOperation());
    }
    // Opened under an unchanged grant.
    {
        Dispatch dispatch(scheduler, "files:open", parameters("notes"));
        EXPECT_EQ(run(dispatch).kind, NativeOperationEffectResult::Kind::accepted);
        ASSERT_TRUE(opener->answer());
        scheduler.runPending();
        EXPECT_EQ(dispatch.calls(), (std::vector<Call>{kStartAccepted, kCallbackSucceeded}));
    }
}

TEST_F(FileOperationsTest, AFolderPutInPlaceOfTheGrantedOneIsNeverOpened) {
    // Replaced after preparation, under the same grant revision.
    {
        Dispatch dispatch(scheduler, "files:open", parameters("notes"));
        auto prepared = prepare(dispatch.operation);
        std::filesystem::rename(root, dir.path() / "moved");
        std::filesystem::create_directories(root);
        testing::writeText(root / "notes.txt", "notes");
        EXPECT_EQ(thrownBy([&] { dispatch.run(prepared.start); }), "FOLDER_PERMISSION_REQUIRED");
        EXPECT_TRUE(opener->launches.empty());
        scheduler.runPending();
    }
    // Replaced before preparation: the same name and bytes at the granted path are not the grant.
    EXPECT_EQ(thrownBy([&] { prepare(*NativeTypedOperation::decode("files:open", parameters("notes"))); }),
              "FOLDER_PERMISSION_REQUIRED");
    // Back in its place, it is served again.
    std::filesystem::remove_all(root);
    std::filesystem::rename(dir.path() / "moved", root);
    Dispatch dispatch(scheduler, "files:open", parameters("notes"));
    EXPECT_EQ(run(dispatch).kind, NativeOperationEffectResult::Kind::accepted);
    EXPECT_EQ(opener->launches.size(), 1u);
}

TEST_F(FileOperationsTest, RevealWithoutConsentNeedsAutomation) {
    EXPECT_EQ(thrownBy([&] { prepare(*NativeTypedOperation::decode("files:reveal", parameters("notes"))); }),
              "FINDER_AUTOMATION_PERMISSION_REQUIRED");
}

class LockScreenTest : public OperationHandlersTest {
protected:
    LockScreenTest() {
        host->platform.observeLock = [this](std::function<void()> changed) -> std::shared_ptr<void> {
            const int id = ++registrations;
            observers[id] = std::move(changed);
            return std::shared_ptr<void>(nullptr, [this, id](void*) { observers.erase(id); });
        };
    }
    void lockChanged() {
        auto copy = observers;
        for (auto& [id, observer] : copy) observer();
    }

    std::shared_ptr<platform::FakeScreenLocker> locker = std::make_shared<platform::FakeScreenLocker>();
    std::map<int, std::function<void()>> observers;
    int registrations = 0;
};

TEST_F(LockScreenTest, ASeenLockSettlesAndTheLateTimerIsIgnored) {
    EXPECT_EQ(thrownBy([&] { prepare(Op{Op::LockScreen{}}); }), "unsupported");
    host->platform.screenLocker = locker;
    locker->locksOn[0] = true;
    locker->lockLater = true;

    Dispatch dispatch(scheduler, "screen:lock", "{}");
    EXPECT_EQ(run(dispatch).kind, NativeOperationEffectResult::Kind::accepted);
    EXPECT_EQ(locker->asked, std::vector<int>{0});
    lockChanged();  // not yet locked
    scheduler.runPending();
    EXPECT_EQ(dispatch.calls(), std::vector<Call>{kStartAccepted});
    locker->emitLockChange();
    lockChanged();
    scheduler.runPending();
    EXPECT_EQ(dispatch.calls(), (std::vector<Call>{kStartAccepted, kCallbackSucceeded}));
    EXPECT_TRUE(observers.empty());
    EXPECT_FALSE(journalHoldsOperation());

    scheduler.advance(TypedOperationHandlers::kLockWait);
    EXPECT_EQ(dispatch.calls(), (std::vector<Call>{kStartAccepted, kCallbackSucceeded}));
}

TEST_F(LockScreenTest, AnUnseenLockIsUncertainAfterTheWait) {
    host->platform.screenLocker = locker;  // asked, but the session never shows locked
    Dispatch dispatch(scheduler, "screen:lock", "{}");
    run(dispatch);
    scheduler.advance(TypedOperationHandlers::kLockWait - std::chrono::milliseconds(1));
    EXPECT_EQ(dispatch.calls(), std::vector<Call>{kStartAccepted});
    scheduler.advance(std::chrono::milliseconds(1));
    scheduler.runPending();
    EXPECT_EQ(dispatch.calls(), (std::vector<Call>{kStartAccepted, kCallbackFailed}));
    // Outcome unknown: the reservation stays for recovery to account for.
    EXPECT_TRUE(journalHoldsOperation());
    EXPECT_TRUE(observers.empty());
}

TEST_F(LockScreenTest, AFailedLockStartsNoTimer) {
    host->platform.screenLocker = locker;
    locker->errors[0] = "no session";
    locker->errors[1] = "no screensaver";
    Dispatch dispatch(scheduler, "screen:lock", "{}");
    EXPECT_EQ(thrownBy([&] { run(dispatch); }), "effectFailed");
    EXPECT_EQ(locker->asked, (std::vector<int>{0, 1}));
    EXPECT_TRUE(observers.empty());
    scheduler.runPending();
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST_F(OperationHandlersTest, ClipboardSetReplacesTheContentInOneWrite) {
    auto pasteboard = std::make_shared<platform::FakePasteboard>();
    pasteboard->setText("old text");
    host->platform.pasteboard = pasteboard;

    pasteboard->refuseWrites = true;
    Dispatch refused(scheduler, "clipboard:set", R"({"text":"new text"})");
    EXPECT_EQ(thrownBy([&] { run(refused); }), "effectFailed");
    EXPECT_EQ(refused.steps, 1);
    EXPECT_EQ(pasteboard->text(), "old text");

    pasteboard->refuseWrites = false;
    Dispatch written(scheduler, "clipboard:set", R"({"text":"new text"})");
    EXPECT_EQ(run(written).kind, NativeOperationEffectResult::Kind::succeeded);
    EXPECT_EQ(written.steps, 1);
    EXPECT_EQ(pasteboard->writes.size(), 1u);
    EXPECT_EQ(pasteboard->text(), "new text");

    Dispatch cleared(scheduler, "clipboard:clear", "{}");
    EXPECT_EQ(run(cleared).kind, NativeOperationEffectResult::Kind::succeeded);
    EXPECT_EQ(pasteboard->text(), std::nullopt);
}

TEST_F(OperationHandlersTest, DelegatedActionsCheckTheirContextFirst) {
    // No job store for the connection yet.
    EXPECT_EQ(thrownBy([&] { prepare(Op{Op::SubmitJob{5, "x", std::nullopt}}); }), "operation:storageUnavailable");

    // The signalling user is not the signed-in user.
    host->signedIn = "user-2";
    EXPECT_EQ(thrownBy([&] { TypedOperationHandlers::humanPowerContext(host); }), "power:contextWithdrawn");
    host->signedIn = "user-1";
    // Without a power controller.
    EXPECT_EQ(thrownBy([&] { prepare(Op{Op::HumanPower{"stop", kVersion, {}, {}, {}, {}, {}}}); }),
              "power:contextWithdrawn");
    // The context test follows the connection, the account and the device.
    struct Change {
        const char* name;
        std::function<void(fixtures::FakeOperationHost&)> apply;
    };
    const std::vector<Change> changes = {
        {"reconnected", [](auto& h) { h.context.attempt = "attempt-2"; }},
        {"disconnected", [](auto& h) { h.connected = false; }},
        {"signed out", [](auto& h) { h.signedIn.reset(); }},
        {"other device", [](auto& h) { h.device = "device-2"; }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        auto current = std::make_shared<fixtures::FakeOperationHost>(scheduler);
        const auto test = TypedOperationHandlers::humanPowerContext(current);
        EXPECT_TRUE(test());
        change.apply(*current);
        EXPECT_FALSE(test());
    }
    auto gone = std::make_shared<fixtures::FakeOperationHost>(scheduler);
    const auto test = TypedOperationHandlers::humanPowerContext(gone);
    gone->files["f"] = "/tmp/f";
    const auto io = TypedOperationHandlers::clipboardHistoryIO(gone, nullptr);
    EXPECT_EQ(io.resolve("f"), std::filesystem::path("/tmp/f"));
    gone.reset();
    EXPECT_FALSE(test());
    EXPECT_EQ(io.resolve("f"), std::nullopt);
    EXPECT_TRUE(io.roots().empty());
}

TEST_F(OperationHandlersTest, WorkflowsRequireTheSeenVersionAndChangeOnlyTheirLevel) {
    host->workflow.sessionId = "s";
    host->workflow.name = "Build";
    const std::string sessionVersion = *host->workflow.version();
    host->window = {"s", "fp", 5, "Old", "old description", "ai_agent"};
    const std::string windowVersion = *workflowVersion(host->window);

    // Stale versions fail at preparation and apply nothing.
    EXPECT_EQ(thrownBy([&] { prepare(Op{Op::WorkflowTrack{"s", kVersion, true}}); }), "invalidCommand");
    EXPECT_EQ(thrownBy([&] {
                  prepare(Op{Op::WorkflowConfigure{"s", sessionVersion, "fp", std::nullopt, "n", {}, {}}});
              }),
              "invalidCommand");
    EXPECT_EQ(host->workflowApplies, 0);

    Dispatch track(scheduler, "workflows:track", R"({"sessionId":"s","expectedVersion":")" + sessionVersion + "\"}");
    host->workflow.trackingOverride = std::nullopt;
    EXPECT_NO_THROW(prepare(track.operation));

    const std::string windowParameters = R"({"sessionId":"s","expectedVersion":")" + windowVersion +
                                         R"(","windowFingerprint":"fp","name":"New"})";
    Dispatch window(scheduler, "workflows:configure", windowParameters);
    EXPECT_EQ(run(window).kind, NativeOperationEffectResult::Kind::succeeded);
    EXPECT_EQ(host->window, (NativeWorkflowWindowConfiguration{"s", "fp", 5, "New", std::nullopt, std::nullopt}));
    EXPECT_TRUE(host->appliedChanges.empty());
}

TEST_F(OperationHandlersTest, ADesktopEffectWhoseHostIsGoneDoesNotStart) {
    bool started = false;
    auto gone = std::make_shared<fixtures::FakeOperationHost>(scheduler);
    const auto prepared = TypedOperationHandlers::desktopOperation(
        gone, Op{Op::LockScreen{}}, [&](NativeEffectFence&, const NativeDesktopOperationSignalCallback&) {
            started = true;
            return NativeOperationEffectResult{};
        });
    gone.reset();
    Dispatch dispatch(scheduler, "screen:lock", "{}");
    EXPECT_EQ(thrownBy([&] { dispatch.run(prepared.start); }), "enforcementNotReady");
    EXPECT_FALSE(started);
    EXPECT_FALSE(journalHoldsOperation());
}

}  // namespace
}  // namespace vantorel::operations
