// The file-manager consent, its controller, and the reveal and open bridges of typed operations,
// with the desktop in memory.
#include <gmock/gmock.h>

#include "core/failure.h"
#include "files/search/file_manager_permission.h"
#include "files/search/file_manager_reveal.h"
#include "operations/native_dispatch_error.h"
#include "platform/fake/fake_desktop_entries.h"
#include "platform/fake/fake_file_manager_automation.h"
#include "platform/fake/fake_window_system.h"
#include "search_fixture.h"
#include "support/granted_roots.h"

namespace vantorel::testing {
namespace {

using files::FileManagerPermissionController;
using files::FileManagerPermissionState;
using files::FileManagerReveal;
using files::VTFileManagerRevealRequest;
using operations::NativeDesktopOperationSignal;
using Automation = platform::FileManagerAutomation;
using Kind = authority::NativeOperationEffectResult::Kind;

TEST(FileManagerConsentStandIn, ReadsTheFileAndOnlyAPromptWritesIt) {
    TempDir data;
    bool present = true;
    platform::StandInFileManagerAutomation automation(data.path(), [&] { return present; });
    const auto file = platform::StandInFileManagerAutomation::standInFile(data.path());
    EXPECT_EQ(files::VTFileManagerAutomationPermission(automation, false), Automation::kNeedsConsent);
    EXPECT_FALSE(fs::exists(file));  // asking without prompting writes nothing

    present = false;
    EXPECT_EQ(files::VTFileManagerAutomationPermission(automation, true), Automation::kNoFileManager);
    EXPECT_FALSE(fs::exists(file));
    present = true;
    EXPECT_EQ(files::VTFileManagerAutomationPermission(automation, true), Automation::kGranted);
    EXPECT_EQ(readText(file), "granted\n");
    EXPECT_EQ(modeOf(file) & 0777, 0600u);
    EXPECT_EQ(modeOf(file.parent_path()) & 0777, 0700u);

    writeText(file, "denied");
    EXPECT_EQ(files::VTFileManagerAutomationPermission(automation, false), Automation::kDenied);
    EXPECT_EQ(files::VTFileManagerAutomationPermission(automation, true), Automation::kDenied);  // no second prompt
    writeText(file, "maybe");
    EXPECT_EQ(files::VTFileManagerAutomationPermission(automation, false), Automation::kNeedsConsent);
    fs::remove(file);
    fs::create_symlink(data.path() / "elsewhere", file);
    writeText(data.path() / "elsewhere", "granted");
    EXPECT_EQ(files::VTFileManagerAutomationPermission(automation, false), Automation::kNeedsConsent);
}

class FileManagerPermissionRow : public ::testing::Test {
protected:
    FileManagerPermissionController::IO io() {
        return {[this] {
                    ++inspections;
                    return files::fileManagerPermissionState(automation.status);
                },
                [this](std::function<void()> completion) {
                    ++requests;
                    pending = std::move(completion);
                },
                [this] { ++settings; }};
    }
    platform::FakeFileManagerAutomation automation;
    int inspections = 0, requests = 0, settings = 0;
    std::function<void()> pending;
};

TEST_F(FileManagerPermissionRow, OneRequestAtATimeAndAFreshProbeAfterIt) {
    FileManagerPermissionController controller(io());
    std::vector<FileManagerPermissionController::Field> changes;
    controller.observe([&](auto field) { changes.push_back(field); });
    EXPECT_EQ(controller.state(), FileManagerPermissionState::unavailable);
    EXPECT_FALSE(controller.busy());

    controller.refresh();
    EXPECT_EQ(controller.state(), FileManagerPermissionState::needsConsent);
    controller.requestFromLocalUI();
    controller.requestFromLocalUI();  // a second quick press
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(controller.busy());
    const int probes = inspections;
    controller.refresh();  // shown again while in flight: not probed
    EXPECT_EQ(inspections, probes);

    automation.status = Automation::kGranted;
    pending();
    EXPECT_FALSE(controller.busy());
    EXPECT_EQ(controller.state(), FileManagerPermissionState::granted);
    controller.requestFromLocalUI();
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(settings, 0);
    EXPECT_EQ(changes, (std::vector<FileManagerPermissionController::Field>{
                           FileManagerPermissionController::Field::state,
                           FileManagerPermissionController::Field::busy,
                           FileManagerPermissionController::Field::busy,
                           FileManagerPermissionController::Field::state}));

    automation.status = Automation::kDenied;
    controller.requestFromLocalUI();
    EXPECT_EQ(settings, 1);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(controller.state(), FileManagerPermissionState::denied);
}

TEST_F(FileManagerPermissionRow, ACompletionAfterTheControllerIsGoneDoesNothing) {
    auto controller = std::make_unique<FileManagerPermissionController>(io());
    controller->requestFromLocalUI();
    ASSERT_TRUE(pending);
    controller.reset();
    const int probes = inspections;
    pending();
    EXPECT_EQ(inspections, probes);
}

TEST(FileManagerPermissionSystem, RequestsInTheBackgroundAndShowsTheStandInFolder) {
    TempDir data;
    core::ManualScheduler scheduler;
    auto automation = std::make_shared<platform::StandInFileManagerAutomation>(data.path(), [] { return true; });
    auto opener = std::make_shared<platform::FakeFileOpener>();
    FileManagerPermissionController controller(
        FileManagerPermissionController::IO::system(scheduler, automation, opener, data.path()));
    controller.requestFromLocalUI();
    EXPECT_TRUE(controller.busy());
    scheduler.runPending();
    EXPECT_FALSE(controller.busy());
    EXPECT_EQ(controller.state(), FileManagerPermissionState::granted);

    writeText(platform::StandInFileManagerAutomation::standInFile(data.path()), "denied");
    controller.requestFromLocalUI();
    ASSERT_EQ(opener->launches.size(), 1u);
    EXPECT_EQ(opener->launches[0].path, (data.path() / "permissions").string());
}

class FileManagerRevealTest : public SearchFixture {
protected:
    void SetUp() override {
        automation->status = Automation::kGranted;
        const auto& owner = *fileManager->currentOwner;
        platform::ClientWindow window;
        window.number = 77;
        window.pid = owner.pid;
        window.kind = platform::WindowKind::normal;
        window.viewable = true;
        windows.add(window);
        platform::ClientWindow other;
        other.number = 12;
        other.pid = 99;
        other.kind = platform::WindowKind::normal;
        other.viewable = true;
        windows.add(other);
        windows.active = 12;
    }

    VTFileManagerRevealRequest::Platform revealPlatform(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
        return {fileManager, automation, applications, wait, &scheduler};
    }
    std::shared_ptr<const files::NativeFileReference> reference(const fs::path& file) {
        auto made = files::NativeFileReference::make(file, grantedNow({docs}));
        EXPECT_TRUE(made);
        return std::shared_ptr<const files::NativeFileReference>(std::move(*made));
    }
    FileManagerReveal::Effect prepare(const fs::path& file,
                                      std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
        auto effect = FileManagerReveal::prepare(
            revealPlatform(wait), reference(file), "rev-1", [roots = grantedNow({docs})] { return roots; },
            [this] { return revision; });
        EXPECT_TRUE(effect);
        return effect ? *effect : FileManagerReveal::Effect{};
    }
    std::shared_ptr<operations::NativeEffectFence> fence() {
        return operations::NativeEffectFence::create(scheduler, [] {}, [this] { ++begun; });
    }
    // Runs the effect; the thrown code, or none.
    std::optional<std::string> apply(const FileManagerReveal::Effect& effect,
                                     std::optional<authority::NativeOperationEffectResult>* result = nullptr) {
        auto f = fence();
        try {
            auto made = effect(*f, [this](NativeDesktopOperationSignal s) { reported.push_back(s); });
            if (result) *result = made;
            return std::nullopt;
        } catch (const std::exception& failure) {
            return std::string(failure.what());
        }
    }

    fs::path docs = grant("Docs");
    fs::path file = made("Docs/Report.pdf");
    std::shared_ptr<platform::FakeFileManagerAutomation> automation = std::make_shared<platform::FakeFileManagerAutomation>();
    platform::FakeWindowSystem windows;
    platform::FakeDesktopEntries entries;
    std::shared_ptr<platform::WindowOwnerApplications> applications =
        std::make_shared<platform::WindowOwnerApplications>(windows, entries, [](std::int32_t) { return true; });
    std::string revision = "rev-1";
    std::vector<NativeDesktopOperationSignal> reported;
    int begun = 0;
};

TEST_F(FileManagerRevealTest, WithoutConsentNothingIsPreparedOrWritten) {
    TempDir data;
    auto standIn = std::make_shared<platform::StandInFileManagerAutomation>(data.path(), [] { return true; });
    auto effect = FileManagerReveal::prepare({fileManager, standIn, applications, std::chrono::milliseconds(0)},
                                             reference(file), "rev-1", [roots = grantedNow({docs})] { return roots; },
                                             [this] { return revision; });
    ASSERT_FALSE(effect);
    EXPECT_EQ(toString(effect.error()), "FINDER_AUTOMATION_PERMISSION_REQUIRED");
    EXPECT_FALSE(fs::exists(platform::StandInFileManagerAutomation::standInFile(data.path())));

    fileManager->currentOwner.reset();  // no file manager at all
    automation->status = Automation::kGranted;
    EXPECT_FALSE(VTFileManagerRevealRequest::prepare(revealPlatform()));
}

TEST_F(FileManagerRevealTest, AcknowledgedAndSeenActiveSucceedsWithoutASignal) {
    std::optional<authority::NativeOperationEffectResult> result;
    EXPECT_FALSE(apply(prepare(file), &result));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, Kind::succeeded);
    EXPECT_FALSE(result->reference);
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(begun, 2);
    ASSERT_EQ(fileManager->requests.size(), 1u);
    EXPECT_EQ(fileManager->requests[0].destination, ":1.7");
    EXPECT_EQ(fileManager->requests[0].uri, platform::fileUri(file.string()));
    EXPECT_EQ(fileManager->requests[0].timeout, std::chrono::milliseconds(3000));
    EXPECT_EQ(windows.activeWindow(), 77u);
}

TEST_F(FileManagerRevealTest, RepliesMapToSignals) {
    const std::vector<std::pair<platform::ShowItemsReply, NativeDesktopOperationSignal>> cases = {
        {platform::ShowItemsReply::refused, NativeDesktopOperationSignal::settled(false)},
        {platform::ShowItemsReply::denied, NativeDesktopOperationSignal::settled(false)},
        {platform::ShowItemsReply::noAnswer, NativeDesktopOperationSignal::uncertain()},
    };
    for (const auto& [reply, signal] : cases) {
        fileManager->answer = reply;
        reported.clear();
        std::optional<authority::NativeOperationEffectResult> result;
        EXPECT_FALSE(apply(prepare(file), &result));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->kind, Kind::accepted);
        EXPECT_EQ(reported, std::vector<NativeDesktopOperationSignal>{signal});
    }
    // Shown, but the window never became active.
    fileManager->answer = platform::ShowItemsReply::shown;
    windows.follows = [](const platform::ClientWindow&) { return false; };
    reported.clear();
    std::optional<authority::NativeOperationEffectResult> result;
    EXPECT_FALSE(apply(prepare(file), &result));
    EXPECT_EQ(result->kind, Kind::accepted);
    EXPECT_EQ(reported, std::vector<NativeDesktopOperationSignal>{NativeDesktopOperationSignal::settled(false)});
}

// The activation is watched on the scheduler, never by blocking: the effect answers accepted at
// once and settles when the window is seen active, or false once the wait is over.
TEST_F(FileManagerRevealTest, AnActivationSeenLaterSettlesOnVirtualTime) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        std::optional<milliseconds> activeAfter;  // when the window manager follows; none: never
        milliseconds settledBy;
        bool seen;
    };
    const std::vector<Case> cases = {
        {"follows after 300 ms", milliseconds(300), milliseconds(300), true},
        {"follows at the last look", milliseconds(1000), milliseconds(1000), true},
        {"never follows", std::nullopt, milliseconds(1000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        windows.active = 12;
        windows.follows = [](const platform::ClientWindow&) { return false; };
        reported.clear();
        std::optional<authority::NativeOperationEffectResult> result;
        EXPECT_FALSE(apply(prepare(file, milliseconds(1000)), &result));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->kind, Kind::accepted);
        EXPECT_TRUE(reported.empty());
        if (c.activeAfter) scheduler.callAfter(*c.activeAfter - milliseconds(1), [this] { windows.active = 77; });

        scheduler.advance(c.settledBy - milliseconds(20));
        EXPECT_TRUE(reported.empty()) << "settled before " << (c.settledBy - milliseconds(20)).count() << " ms";
        scheduler.advance(milliseconds(20));
        EXPECT_EQ(reported, std::vector<NativeDesktopOperationSignal>{NativeDesktopOperationSignal::settled(c.seen)});
        scheduler.advance(milliseconds(2000));
        EXPECT_EQ(reported.size(), 1u);
        EXPECT_EQ(scheduler.pendingCount(), 0u);
    }
}

TEST_F(FileManagerRevealTest, ARestartedFileManagerIsNeverSentTo) {
    const auto effect = prepare(file);
    fileManager->restartOwner();
    EXPECT_EQ(apply(effect), "FILE_ACTION_REQUIRES_LOCAL_INTERVENTION");
    EXPECT_TRUE(fileManager->requests.empty());
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(begun, 0);
}

TEST_F(FileManagerRevealTest, AGrantChangedAfterTheReplyEndsItUnactivated) {
    const auto effect = prepare(file);
    fileManager->onRequest = [this] { revision = "rev-2"; };
    EXPECT_EQ(apply(effect), "FOLDER_PERMISSION_REQUIRED");
    EXPECT_EQ(reported, std::vector<NativeDesktopOperationSignal>{NativeDesktopOperationSignal::settled(false)});
    EXPECT_EQ(windows.activeWindow(), 12u);
    EXPECT_EQ(begun, 1);

    // Changed before anything was sent: no signal at all.
    reported.clear();
    fileManager->onRequest = nullptr;
    EXPECT_EQ(apply(prepare(file)), "FOLDER_PERMISSION_REQUIRED");
    EXPECT_TRUE(reported.empty());
}

TEST_F(FileManagerRevealTest, AClosedFenceOrAnotherThreadRefuses) {
    const auto effect = prepare(file);
    auto closed = fence();
    closed->close();
    try {
        effect(*closed, [](NativeDesktopOperationSignal) {});
        ADD_FAILURE() << "ran in a closed fence";
    } catch (const operations::NativeDispatchFailure& failure) {
        EXPECT_EQ(failure.error(), operations::NativeDispatchError::invalidCommand);
    }
    EXPECT_TRUE(fileManager->requests.empty());
}

TEST_F(FileManagerRevealTest, ARequestSendsOnceAndOnlyFileReferences) {
    auto request = VTFileManagerRevealRequest::prepare(revealPlatform());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->pid(), 4242);
    EXPECT_EQ(request->launched(), 1000u);
    const auto activate = [](VTFileManagerRevealRequest& made) {
        std::optional<bool> seen;
        made.activateAfterReply([&](bool answer) { seen = answer; });
        return seen;
    };
    EXPECT_EQ(activate(*request), false);  // nothing acknowledged yet
    EXPECT_EQ(request->sendFileReference({file.string(), 0, 0}), files::VTFileManagerRevealNotSent);  // a plain path
    EXPECT_FALSE(request->sent());
    struct stat st {};
    ::lstat(file.c_str(), &st);
    const platform::FileReferenceURL url{file.string(), static_cast<std::int64_t>(st.st_dev), st.st_ino};
    fileManager->answer = platform::ShowItemsReply::refused;
    EXPECT_EQ(request->sendFileReference(url), files::VTFileManagerRevealRefused);
    EXPECT_EQ(request->sendFileReference(url), files::VTFileManagerRevealNotSent);
    EXPECT_EQ(fileManager->requests.size(), 1u);

    auto second = VTFileManagerRevealRequest::prepare(revealPlatform());
    fileManager->answer = platform::ShowItemsReply::shown;
    EXPECT_EQ(second->sendFileReference(url), files::VTFileManagerRevealAcknowledged);
    EXPECT_EQ(activate(*second), true);
    EXPECT_EQ(activate(*second), false);  // consumed

    // Consent withdrawn between prepare and send.
    auto third = VTFileManagerRevealRequest::prepare(revealPlatform());
    automation->status = Automation::kDenied;
    EXPECT_EQ(third->sendFileReference(url), files::VTFileManagerRevealNotSent);
}

TEST_F(FileManagerRevealTest, TheOpenBridgeTakesOnlyHeldFiles) {
    opener->handlers["pdf"] = "org.vantorel.Viewer.desktop";
    std::vector<bool> answers;
    files::VTOpenFileReference(*opener, {file.string(), 0, 0}, [&](bool ok) { answers.push_back(ok); });
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_TRUE(opener->launches.empty());

    struct stat st {};
    ::lstat(file.c_str(), &st);
    const platform::FileReferenceURL url{file.string(), static_cast<std::int64_t>(st.st_dev), st.st_ino};
    files::VTOpenFileReference(*opener, url, [&](bool ok) { answers.push_back(ok); });
    ASSERT_EQ(opener->launches.size(), 1u);
    opener->answer();
    EXPECT_EQ(answers, (std::vector<bool>{false, true}));
    files::VTOpenFileReference(*opener, url, [&](bool ok) { answers.push_back(ok); });
    opener->answer(std::string("no such program"));
    EXPECT_EQ(answers, (std::vector<bool>{false, true, false}));
}

}  // namespace
}  // namespace vantorel::testing
