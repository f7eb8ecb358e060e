// Document presentation over real grants in a temporary tree, the ticket registry, a
// recording opener and reveal, and the in-memory window manager on virtual time; and the preview
// match's descriptor test on this process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QGuiApplication>

#include "../desktop/fake_desktop.h"
#include "../files/grants_fixture.h"
#include "chat/chat_document_bridges.h"
#include "chat/chat_document_presentation.h"
#include "core/main_thread.h"
#include "files/search/native_scoped_file_match.h"
#include "platform/fake/fake_file_manager.h"
#include "platform/fake/fake_file_manager_automation.h"
#include "platform/fake/fake_file_opener.h"
#include "support/granted_roots.h"
#include "support/temp_home.h"

namespace vantorel::chat {
namespace {

namespace fs = std::filesystem;
using testing::FakeDesktop;
using testing::runTask;

class FakeReveal final : public ChatRevealRequest {
public:
    explicit FakeReveal(std::function<void()> shown) : shown_(std::move(shown)) {}
    int sendFileReference(const files::NativeFileLaunchReference&) override {
        shown_();
        return 1;
    }
    void activateAfterReply(std::function<void(bool)> seen) override { seen(true); }

private:
    std::function<void()> shown_;
};

// What the executor answers for an error: its code, anything else unavailable.
QCoro::Task<int> outcome(QCoro::Task<void> task, std::optional<ChatActionFailure>* failure) {
    try {
        co_await std::move(task);
    } catch (const ChatActionError& error) {
        *failure = error.error();
    } catch (const std::exception&) {
        *failure = ChatActionFailure::unavailable;
    }
    co_return 0;
}

class DocumentPresentation : public testing::GrantedFolders {
protected:
    void SetUp() override {
        manager->saveBookmark(root);
        selection = scopeOf({selectionOf(root)});
        d.entry("org.example.Viewer.desktop", "Viewer", "viewer");
        d.entry("org.example.Files.desktop", "Files", "files");
        version = files::NativeFileReference::make(report, testing::grantedNow({root})).value()->version();
        issue();

        auto presentation = std::make_shared<ChatPresentationServices>();
        presentation->platform = &d.platform;
        presentation->accessibilityTrusted = [] { return true; };
        presentation->screenCaptureAllowed = [] { return true; };
        presentation->screenLocked = [] { return false; };
        presentation->captureWindowImage = [](protocol::ShowAppWindow, std::string) -> QCoro::Task<std::optional<QImage>> {
            QImage image(64, 48, QImage::Format_RGB32);
            image.fill(Qt::white);
            co_return image;
        };
        services->presentation = presentation;
        services->registry = registry;
        services->folderContext = [this] { return manager->folderGrantContext(); };
        services->defaultHandler = [this](const std::string&) { return handler; };
        services->openDocument = [this](const files::NativeFileLaunchReference& file, const std::string& id,
                                        std::function<void(bool)> done) {
            opened.push_back(file.path + " with " + id);
            d.scheduler.callAfter(std::chrono::milliseconds(300), [this, done] {
                done(openSucceeds);
                if (openSucceeds) showWindow(0x700001, 70, "viewer", "report.txt - Viewer");
            });
        };
        services->prepareReveal = [this]() -> std::unique_ptr<ChatRevealRequest> {
            if (!revealPermitted) return nullptr;
            return std::make_unique<FakeReveal>([this] {
                ++showItems;
                showWindow(0x800001, 80, "files", revealTitle);
            });
        };
        services->fileManagerBundle = [] { return std::optional<std::string>("org.example.Files.desktop"); };
        services->fileManagerPermitted = [this] { return revealPermitted; };
    }

    // Issues a ticket for `file` to the client on `attempt`; later targets name it.
    void issue(std::string attempt = "attempt-1") { issueFor(report, std::move(attempt)); }
    void issueFor(const fs::path& file, std::string attempt = "attempt-1") {
        std::shared_ptr<files::NativeFileReference> reference(
            files::NativeFileReference::make(file, testing::grantedNow({root})).value());
        files::NativeScopedFileMatch match{file, reference, protocol::FileKind::other, 0.9};
        const files::NativeScopedFileClientContext client{{std::move(attempt), "owner", "session"}, "conn"};
        fileId = registry->install({match}, client, selection, false).value().at(0).fileId;
    }
    void showWindow(std::uint32_t number, std::int32_t pid, const std::string& cls, const std::string& title) {
        if (!d.windows.find(number)) d.window(number, pid, cls, title);
        d.windows.active = number;
    }
    ChatDocumentTarget target() const { return {fileId, version, "conn", selection.fingerprint}; }

    std::optional<ChatActionFailure> present(bool open, ChatDocumentTarget t) {
        std::optional<ChatActionFailure> failure;
        delivered.reset();
        started = d.clock.uptimeMillis();
        auto done = runTask(d.scheduler,
                            outcome(presentDocument(services, t, open, {"attempt-1", "owner", "session"},
                                                    [] {}, [this](std::optional<ChatPreviewImage> image) {
                                                        delivered = image;
                                                        finished = d.clock.uptimeMillis();
                                                    }),
                                    &failure),
                            std::chrono::seconds(20));
        finished = d.clock.uptimeMillis();
        EXPECT_TRUE(done);
        return failure;
    }
    std::optional<ChatActionFailure> present(bool open) { return present(open, target()); }

    FakeDesktop d;
    fs::path root = tree.folder("Docs");
    fs::path report = tree.file("Docs/report.txt", "numbers");
    files::NativeFileScope selection;
    std::string version;
    std::shared_ptr<files::NativeScopedFileRegistry> registry = std::make_shared<files::NativeScopedFileRegistry>(d.clock);
    std::string fileId;
    std::shared_ptr<ChatDocumentServices> services = std::make_shared<ChatDocumentServices>();
    std::optional<std::string> handler = "org.example.Viewer.desktop";
    bool openSucceeds = true;
    bool revealPermitted = true;
    std::string revealTitle = "Docs - Files";
    std::vector<std::string> opened;
    int showItems = 0;
    std::optional<std::optional<ChatPreviewImage>> delivered;
    std::int64_t started = 0, finished = 0;
};

TEST_F(DocumentPresentation, OpensWithTheDefaultAppAndTheTicketWorksAgain) {
    EXPECT_EQ(present(true), std::nullopt);
    ASSERT_TRUE(delivered && *delivered);
    EXPECT_EQ((*delivered)->width, 64);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], report.string() + " with org.example.Viewer.desktop");
    EXPECT_EQ(present(true), std::nullopt);  // not consumed
    EXPECT_EQ(present(false), std::nullopt);  // revealed in the file manager
    EXPECT_EQ(showItems, 1);
}

TEST_F(DocumentPresentation, RefusesTicketsVersionsAndFilesBeforeTouchingThem) {
    auto other = target();
    other.fileId = "00000000-0000-0000-0000-000000000000";
    EXPECT_EQ(present(true, other), ChatActionFailure::unavailable);  // never issued or expired
    issue("attempt-0");
    EXPECT_EQ(present(true), ChatActionFailure::unavailable);  // an earlier connection's
    issue();
    auto stale = target();
    stale.expectedVersion = std::string(64, '0');
    EXPECT_EQ(present(true, stale), ChatActionFailure::changed);
    handler.reset();
    EXPECT_EQ(present(true), ChatActionFailure::unavailable);  // no default application
    handler = "org.example.Viewer.desktop";
    revealPermitted = false;
    EXPECT_EQ(present(false), ChatActionFailure::unavailable);
    EXPECT_EQ(showItems, 0);
    EXPECT_TRUE(opened.empty());

    // Edited on disk since the ticket: the reference no longer has the version.
    tree.file("Docs/report.txt", "other numbers, longer");
    EXPECT_EQ(present(true), ChatActionFailure::unavailable);
    EXPECT_TRUE(opened.empty());
}

TEST_F(DocumentPresentation, ExecutablesAreNeverOpened) {
    const auto script = tree.file("Docs/run.sh", "#!/bin/sh\n", 0755);
    const auto scriptVersion = files::NativeFileReference::make(script, testing::grantedNow({root})).value()->version();
    issueFor(script);
    auto t = target();
    t.expectedVersion = scriptVersion;
    EXPECT_EQ(present(true, t), ChatActionFailure::unavailable);
    EXPECT_TRUE(opened.empty());
}

TEST_F(DocumentPresentation, NoMatchingWindowIsNoPreview) {
    openSucceeds = false;
    EXPECT_EQ(present(true), ChatActionFailure::preview);
    EXPECT_LT(finished - started, 1'000);  // seen at the next observation

    revealTitle = "Elsewhere - Files";
    EXPECT_EQ(present(false), ChatActionFailure::preview);
    EXPECT_GE(finished - started, 5'500);

    // The grant revoked while the window is awaited.
    openSucceeds = true;
    services->openDocument = [this](const files::NativeFileLaunchReference&, const std::string&,
                                    std::function<void(bool)> done) {
        d.scheduler.callAfter(std::chrono::milliseconds(300), [this, done] {
            manager->removeBookmark(root);
            done(true);
        });
    };
    EXPECT_EQ(present(true), ChatActionFailure::preview);
    EXPECT_FALSE(delivered);
}

// The services as the agent binds them: the default application and launcher, the file manager
// on its bus name, its consent, and the window manager's activation, all in memory.
class DocumentBridges : public DocumentPresentation {
protected:
    void SetUp() override {
        DocumentPresentation::SetUp();
        d.window(0x800001, 80, "files", "Home - Files");
        d.window(0x300001, 30, "other", "Other");
        rebind();
    }
    // Fresh facilities bound to the services, the file manager's window back behind another.
    void rebind() {
        opener = std::make_shared<platform::FakeFileOpener>();
        fileManager = std::make_shared<platform::FakeFileManager>(d.scheduler);
        automation = std::make_shared<platform::FakeFileManagerAutomation>();
        opener->handlers["txt"] = "org.example.Viewer.desktop";
        fileManager->currentOwner = platform::FileManagerOwner{":1.9", 80, 1000};
        automation->status = platform::FileManagerAutomation::kGranted;
        d.windows.find(0x800001)->title = "Home - Files";
        d.windows.active = 0x300001;
        // The file manager shows the folder when asked; the window manager brings it forward
        // only 200 ms after an activation.
        fileManager->onRequest = [this] { d.windows.find(0x800001)->title = "Docs - Files"; };
        d.windows.follows = [this](const platform::ClientWindow& window) {
            if (window.number == 0x800001)
                d.scheduler.callAfter(std::chrono::milliseconds(200), [this] {
                    d.windows.follows = nullptr;
                    d.windows.requestActivation(0x800001);
                });
            return false;
        };
        useDesktopDocumentBridges(*services, opener,
                                  {fileManager, automation,
                                   std::shared_ptr<platform::RunningApplications>(std::shared_ptr<void>(), &d.applications),
                                   std::chrono::milliseconds(1000), &d.scheduler});
    }
    // The launcher answers after 300 ms; a started viewer shows the file.
    void launcherAnswers(std::optional<std::string> error) {
        d.scheduler.callAfter(std::chrono::milliseconds(300), [this, error] {
            ASSERT_TRUE(opener->answer(error));
            if (!error) showWindow(0x700001, 70, "viewer", "report.txt - Viewer");
        });
    }

    std::shared_ptr<platform::FakeFileOpener> opener;
    std::shared_ptr<platform::FakeFileManager> fileManager;
    std::shared_ptr<platform::FakeFileManagerAutomation> automation;
};

TEST_F(DocumentBridges, OpensWithTheDefaultApplicationAndRevealsInTheFileManager) {
    launcherAnswers(std::nullopt);
    EXPECT_EQ(present(true), std::nullopt);
    ASSERT_TRUE(delivered && *delivered);
    ASSERT_EQ(opener->launches.size(), 1u);
    EXPECT_EQ(opener->launches[0].path, report.string());
    EXPECT_EQ(opener->launches[0].handlerId, "org.example.Viewer.desktop");

    EXPECT_EQ(present(false), std::nullopt);
    ASSERT_TRUE(delivered && *delivered);
    ASSERT_EQ(fileManager->requests.size(), 1u);
    EXPECT_EQ(fileManager->requests[0].destination, ":1.9");
    EXPECT_EQ(fileManager->requests[0].uri, platform::fileUri(report.string()));
    EXPECT_GE(finished - started, 200);  // the activation was awaited, not assumed
    EXPECT_EQ(d.windows.active, 0x800001u);
}

TEST_F(DocumentBridges, WhatTheDesktopRefusesIsUnavailableOrNoPreview) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool open;
        ChatActionFailure failure;
        std::size_t launches, showItems;
    };
    const std::vector<Case> cases = {
        {"no application opens the type", [this] { opener->handlers.clear(); }, true, ChatActionFailure::unavailable, 0, 0},
        {"the launcher fails", [this] { launcherAnswers("no such program"); }, true, ChatActionFailure::preview, 1, 0},
        {"file-manager consent withdrawn",
         [this] { automation->status = platform::FileManagerAutomation::kDenied; }, false,
         ChatActionFailure::unavailable, 0, 0},
        {"no file manager owns the name", [this] { fileManager->currentOwner.reset(); }, false,
         ChatActionFailure::unavailable, 0, 0},
        {"the owner shows no window", [this] { fileManager->currentOwner->pid = 81; }, false,
         ChatActionFailure::unavailable, 0, 0},
        {"the file manager never comes forward", [this] { d.windows.follows = [](const auto&) { return false; }; },
         false, ChatActionFailure::unavailable, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rebind();
        c.arrange();
        EXPECT_EQ(present(c.open), c.failure);
        EXPECT_EQ(opener->launches.size(), c.launches);
        EXPECT_EQ(fileManager->requests.size(), c.showItems);
    }
}

TEST(ChatDocumentPreviewMatch, ADescriptorOnTheFileCounts) {
    char path[] = "/tmp/vt-chat-doc-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_TRUE(ChatDocumentPreview::holdsFile(::getpid(), std::int64_t(st.st_dev), std::uint64_t(st.st_ino)));
    ::close(fd);
    EXPECT_FALSE(ChatDocumentPreview::holdsFile(::getpid(), std::int64_t(st.st_dev), std::uint64_t(st.st_ino)));
    ::unlink(path);

    // Only the focused window of its process matches.
    FakeDesktop d;
    d.window(0x900001, 90, "viewer", "notes.txt - Viewer");
    d.window(0x900002, 90, "viewer", "other - Viewer");
    d.windows.active = 0x900002;
    const protocol::ShowAppWindow shown{0x900001, 90, 0, {}, false};
    EXPECT_FALSE(ChatDocumentPreview::matches(d.windows, shown, "/home/o/notes.txt", false, {}));
    d.windows.active = 0x900001;
    EXPECT_TRUE(ChatDocumentPreview::matches(d.windows, shown, "/home/o/./x/../notes.txt", false, {}));
    EXPECT_FALSE(ChatDocumentPreview::matches(d.windows, shown, "/home/o/Notes.txt", false, {}));
    const protocol::ShowAppWindow otherPid{0x900001, 91, 0, {}, false};
    EXPECT_FALSE(ChatDocumentPreview::matches(d.windows, otherPid, "/home/o/notes.txt", false, {}));
}

TEST(ChatDocumentPreviewMatch, TheTitleNamesTheFileOrFolderAsAWholeName) {
    FakeDesktop d;
    d.window(0x900001, 90, "viewer", "");
    d.windows.active = 0x900001;
    const protocol::ShowAppWindow shown{0x900001, 90, 0, {}, false};
    const auto permitted = [] { return true; };
    struct Case {
        std::string title;
        bool opened;    // /nonexistent/a.txt, opened in an editor (no descriptor of it anywhere)
        bool revealed;  // /nonexistent/docs/a.txt, shown in the file manager
    };
    const std::vector<Case> cases = {
        {"a.txt", true, false},
        {"a.txt - Editor", true, false},
        {"Editor - a.txt", true, false},
        {"a.txt — Editor", true, false},
        {"Editor – a.txt", true, false},
        {"Editor • a.txt • 3 lines", true, false},
        {"a.txt: line 3", true, false},
        {"Editor | a.txt", true, false},
        {"Editor:a.txt", true, false},
        {"data.txt - Editor", false, false},
        {"a.txt.bak - Editor", false, false},
        {"a.txtx", false, false},
        {"xa.txt | Editor", false, false},
        {"a.txt-old - Editor", false, false},
        {"", false, false},
        {"docs", false, true},
        {"docs — Files", false, true},
        {"Files - docs", false, true},
        {"Home | docs", false, true},
        {"docs-private — Files", false, false},
        {"my docs — Files", false, false},
        {"docs2 - Files", false, false},
        {"private-docs", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        d.windows.find(0x900001)->title = c.title;
        EXPECT_EQ(ChatDocumentPreview::matches(d.windows, shown, "/nonexistent/a.txt", false, {}), c.opened);
        EXPECT_EQ(ChatDocumentPreview::matches(d.windows, shown, "/nonexistent/docs/a.txt", true, permitted),
                  c.revealed);
    }
    // Without the file manager consent a reveal never matches.
    d.windows.find(0x900001)->title = "docs";
    EXPECT_FALSE(ChatDocumentPreview::matches(d.windows, shown, "/nonexistent/docs/a.txt", true, {}));
}

}  // namespace
}  // namespace vantorel::chat

// The entry point of every chat unit test: a private temporary home, as the shared entry gives, and a
// GUI application on the offscreen platform for the presentations' previews.
int main(int argc, char** argv) {
    vantorel::testing::useTemporaryHome();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    vantorel::core::markMainThread();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
