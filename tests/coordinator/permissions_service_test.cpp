// PermissionsService: one report per change with its analytics, the one ready announcement, the
// poll that stops once Screen Recording and Accessibility are granted, and Full Disk Access by
// folder grants or the stand-in.
#include <gtest/gtest.h>

#include "coordinator/permissions_service.h"
#include "files/grants/bookmark_manager.h"
#include "platform/fake/fake_folder_chooser.h"
#include "support/counting_scheduler.h"
#include "support/temp_home.h"
#include "platform/fake/fake_accessibility_trust.h"
#include "platform/fake/fake_full_disk_access.h"
#include "platform/fake/fake_screen_capture_access.h"

namespace vantorel::coordinator {
namespace {

using namespace std::chrono_literals;
using protocol::PermissionState;

class RecordingPermissionsDelegate final : public PermissionsServiceDelegate {
public:
    void permissionsServiceDidUpdateStatus(PermissionsService&, const protocol::PermissionsStatusPayload& s) override {
        statuses.push_back(s);
    }
    void permissionsServiceDidBecomeReady(PermissionsService&) override { ++ready; }
    std::vector<protocol::PermissionsStatusPayload> statuses;
    int ready = 0;
};

struct PermissionsFixture : ::testing::Test {
    PermissionsService& make() {
        service = std::make_unique<PermissionsService>(PermissionsService::Dependencies{
            counting, screen, trust, fda, [this] { return folders; },
            [this](const std::string& name, const std::map<std::string, std::string>& p) {
                events.push_back(name + (p.empty() ? "" : ":" + p.at("permission")));
            }});
        service->setDelegate(delegate);
        return *service;
    }
    core::ManualClock clock;
    core::ManualScheduler scheduler{clock};
    vantorel::testing::CountingScheduler counting{scheduler};
    std::shared_ptr<platform::FakeScreenCaptureAccess> screen = std::make_shared<platform::FakeScreenCaptureAccess>();
    std::shared_ptr<platform::FakeAccessibilityTrust> trust = std::make_shared<platform::FakeAccessibilityTrust>();
    std::shared_ptr<platform::FakeFullDiskAccess> fda = std::make_shared<platform::FakeFullDiskAccess>();
    int folders = 0;
    std::vector<std::string> events;
    std::shared_ptr<RecordingPermissionsDelegate> delegate = std::make_shared<RecordingPermissionsDelegate>();
    std::unique_ptr<PermissionsService> service;
};

TEST_F(PermissionsFixture, PollsUntilBothCorePermissionsAreGranted) {
    auto& s = make();
    s.startPolling();
    s.startPolling();  // still one poll
    const int timers = counting.made;
    EXPECT_EQ(delegate->statuses.size(), 1u);
    EXPECT_EQ(delegate->ready, 1);
    EXPECT_TRUE(events.empty());  // the first check logs no events

    scheduler.advance(5s);
    EXPECT_EQ(delegate->statuses.size(), 1u);
    screen->granted = true;
    scheduler.advance(5s);
    ASSERT_EQ(delegate->statuses.size(), 2u);
    EXPECT_EQ(delegate->statuses.back().screenRecording, PermissionState::granted);
    EXPECT_EQ(events, (std::vector<std::string>{"permission_granted:screen_recording"}));
    EXPECT_TRUE(s.isPolling());

    trust->trusted = true;
    screen->granted = false;
    scheduler.advance(5s);
    EXPECT_EQ(events, (std::vector<std::string>{"permission_granted:screen_recording",
                                                "permission_denied:screen_recording",
                                                "permission_granted:accessibility"}));
    screen->granted = true;
    scheduler.advance(5s);
    EXPECT_FALSE(s.isPolling());
    EXPECT_EQ(counting.made, timers) << "every check of the poll ran on the one timer";
    EXPECT_EQ(delegate->ready, 1);
    const auto checks = screen->calls;
    scheduler.advance(60s);
    EXPECT_EQ(screen->calls, checks);
}

TEST_F(PermissionsFixture, FullDiskAccessFromFolderGrantsOrTheStandIn) {
    struct Case {
        int folders;
        bool standIn;
        PermissionState expected;
    };
    for (const auto& c : std::vector<Case>{{0, false, PermissionState::missing},
                                           {0, true, PermissionState::granted},
                                           {2, false, PermissionState::granted}}) {
        folders = c.folders;
        fda->granted = c.standIn;
        delegate = std::make_shared<RecordingPermissionsDelegate>();
        make().checkAndReport();
        ASSERT_EQ(delegate->statuses.size(), 1u);
        EXPECT_EQ(delegate->statuses[0].fullDiskAccess, c.expected);
    }
}

TEST_F(PermissionsFixture, RequestPermissionsLogsEveryTimeAndAGoneDelegateHearsNothing) {
    auto& s = make();
    s.requestPermissions();
    s.requestPermissions();
    EXPECT_EQ(events, (std::vector<std::string>{"permission_screen_viewed", "permission_screen_viewed"}));
    delegate.reset();
    s.checkAndReport();  // nothing to call; no crash
    EXPECT_TRUE(s.lastStatus().has_value());
}

// The owner's folder chooser: queued, granted folder by folder through the bookmarks, then one check.
class MemoryPreferences final : public files::NativeBookmarkPreferences {
public:
    std::optional<std::vector<std::string>> array(const std::string& key) const override {
        const auto found = values.find(key);
        return found == values.end() ? std::nullopt : std::optional(found->second);
    }
    void set(const std::string& key, const std::optional<std::vector<std::string>>& value) override {
        if (value) values[key] = *value;
        else values.erase(key);
    }
    std::map<std::string, std::vector<std::string>> values;
};

TEST_F(PermissionsFixture, ChosenFoldersBecomeGrantsAndOneCheckFollows) {
    vantorel::testing::TempDir temp;
    const auto home = std::filesystem::canonical(temp.path());
    std::filesystem::create_directories(home / "Projects");
    std::filesystem::create_directories(home / "Documents");
    auto bookmarks = std::make_shared<files::BookmarkManager>(
        std::make_shared<MemoryPreferences>(), files::NativeFolderGrantJournal::provider(home / "grants"));
    auto chooser = std::make_shared<platform::FakeFolderChooser>();
    service = std::make_unique<PermissionsService>(PermissionsService::Dependencies{
        scheduler, screen, trust, fda, [bookmarks] { return static_cast<int>(bookmarks->activeURLs().size()); }, {},
        chooser, [bookmarks](const std::filesystem::path& folder) { bookmarks->saveBookmark(folder); }, home});
    service->setDelegate(delegate);
    service->checkAndReport();
    ASSERT_EQ(delegate->statuses.size(), 1u);
    EXPECT_EQ(delegate->statuses.back().fullDiskAccess, PermissionState::missing);

    service->chooseFolders();
    EXPECT_TRUE(chooser->requests.empty());  // shown from the main queue, not inline
    scheduler.runPending();
    ASSERT_EQ(chooser->requests.size(), 1u);
    EXPECT_EQ(chooser->requests[0].title, "Select Folders for Vantorel");
    EXPECT_EQ(chooser->requests[0].prompt, "Select Folders");
    EXPECT_EQ(chooser->requests[0].startFolder, home);

    const auto checks = screen->calls;
    chooser->answer({});  // cancelled: nothing stored, nothing checked
    EXPECT_TRUE(bookmarks->activeURLs().empty());
    EXPECT_EQ(screen->calls, checks);

    service->chooseFolders();
    scheduler.runPending();
    chooser->answer({home / "Projects", home / "Documents"});
    EXPECT_EQ(bookmarks->activeURLs(), (std::vector<std::filesystem::path>{home / "Projects", home / "Documents"}));
    EXPECT_EQ(screen->calls, checks + 1);
    ASSERT_EQ(delegate->statuses.size(), 2u);
    EXPECT_EQ(delegate->statuses.back().fullDiskAccess, PermissionState::granted);

    // The chooser's answer after the service is gone still grants, and checks nothing.
    service->chooseFolders();
    scheduler.runPending();
    service.reset();
    std::filesystem::create_directories(home / "Later");
    chooser->answer({home / "Later"});
    EXPECT_EQ(bookmarks->activeURLs().size(), 3u);
}

}  // namespace
}  // namespace vantorel::coordinator
