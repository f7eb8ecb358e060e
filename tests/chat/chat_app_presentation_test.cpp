// App presentation on the in-memory window manager and virtual time: which copy is shown or
// opened, the permission gate before anything is raised, the frontmost check around the capture,
// the preview's size bound and its retry. The entry point is chat_document_presentation_test.cpp's.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <random>

#include "../desktop/fake_desktop.h"
#include "chat/chat_app_presentation.h"

namespace vantorel::chat {
namespace {

using testing::FakeDesktop;
using testing::runTask;

QCoro::Task<int> appOutcome(QCoro::Task<void> task, std::optional<ChatActionFailure>* failure) {
    try {
        co_await std::move(task);
    } catch (const ChatActionError& error) {
        *failure = error.error();
    }
    co_return 0;
}

class AppPresentation : public ::testing::Test {
protected:
    AppPresentation() {
        services->platform = &d.platform;
        services->accessibilityTrusted = [this] { return trusted; };
        services->screenCaptureAllowed = [] { return true; };
        services->screenLocked = [this] { return locked; };
        services->presentationURL = [this](const std::string& id) -> std::optional<std::filesystem::path> {
            for (const auto& e : d.entries.list)
                if (e.id == id) return e.path;
            return std::nullopt;
        };
        services->captureWindowImage = [this](protocol::ShowAppWindow, std::string bundle) -> QCoro::Task<std::optional<QImage>> {
            captures.push_back(d.clock.uptimeMillis());
            EXPECT_EQ(bundle, "org.example.Editor.desktop");
            if (afterCapture) afterCapture();
            co_return picture;
        };
        d.entry("org.example.Editor.desktop", "Editor", "editor");
        d.entry("org.example.Viewer.desktop", "Viewer", "viewer");
    }

    // Runs the presentation; the failure, or none when an image was delivered.
    std::optional<ChatActionFailure> present(bool open, std::string bundle = "org.example.Editor.desktop") {
        std::optional<ChatActionFailure> failure;
        delivered.reset();
        ChatAppTarget target{std::move(bundle), {}, {}};
        auto done = runTask(d.scheduler,
                            appOutcome(presentApp(services, target, open, [] {},
                                               [this](std::optional<ChatPreviewImage> image) { delivered = image; }),
                                    &failure),
                            std::chrono::seconds(20));
        EXPECT_TRUE(done);
        return failure;
    }

    static QImage noise(int side) {
        QImage image(side, side, QImage::Format_RGB32);
        std::mt19937 random(7);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) image.setPixel(x, y, random());
        return image;
    }

    FakeDesktop d;
    std::shared_ptr<ChatPresentationServices> services = std::make_shared<ChatPresentationServices>();
    bool trusted = true;
    bool locked = false;
    QImage picture = QImage(320, 200, QImage::Format_RGB32);
    std::vector<std::int64_t> captures;
    std::function<void()> afterCapture;
    std::optional<std::optional<ChatPreviewImage>> delivered;
};

TEST_F(AppPresentation, ShowsTheOneRunningCopyWithAVerifiedPreview) {
    picture.fill(Qt::darkCyan);
    d.window(0x400001, 41, "editor", "Notes");
    d.windows.active = 0x400001;
    EXPECT_EQ(present(false), std::nullopt);
    ASSERT_TRUE(delivered && *delivered);
    EXPECT_EQ((*delivered)->mimeType, "image/jpeg");
    EXPECT_EQ((*delivered)->width, 320);
    EXPECT_EQ((*delivered)->height, 200);
    const auto bytes = QByteArray::fromBase64(QByteArray::fromStdString((*delivered)->data));
    EXPECT_TRUE(bytes.startsWith("\xFF\xD8"));
    EXPECT_EQ(captures.size(), 1u);
}

TEST_F(AppPresentation, ShowNeedsExactlyOneRegularCopy) {
    EXPECT_EQ(present(false), ChatActionFailure::changed);  // not running
    d.window(0x400001, 41, "editor", "Notes");
    d.window(0x500001, 52, "editor", "Notes 2");
    EXPECT_EQ(present(false), ChatActionFailure::changed);  // two copies
    EXPECT_TRUE(captures.empty());
}

TEST_F(AppPresentation, OpenNeedsTheCataloguedCopyAndTheGate) {
    EXPECT_EQ(present(true, "org.example.Unknown.desktop"), ChatActionFailure::unavailable);
    EXPECT_EQ(present(true, "org.example.editor.desktop"), ChatActionFailure::unavailable);  // exact ids only
    d.window(0x400001, 41, "editor", "Notes");
    locked = true;
    EXPECT_EQ(present(true), ChatActionFailure::unavailable);
    locked = false;
    trusted = false;
    EXPECT_EQ(present(false), ChatActionFailure::unavailable);
    // Nothing was raised or activated.
    EXPECT_TRUE(d.windows.requests.empty());
    EXPECT_TRUE(captures.empty());
}

TEST_F(AppPresentation, AnotherAppInFrontAfterTheCaptureIsNoPreview) {
    d.window(0x400001, 41, "editor", "Notes");
    d.window(0x600001, 63, "viewer", "Photo");
    d.windows.active = 0x400001;
    afterCapture = [this] {
        d.windows.active = 0x600001;
        d.windows.requests.clear();
    };
    EXPECT_EQ(present(false), ChatActionFailure::preview);
    EXPECT_FALSE(delivered);
}

TEST_F(AppPresentation, AnOversizedPreviewIsCapturedTwiceThenRefused) {
    picture = noise(1400);
    ASSERT_GT(encodePreviewJpeg(picture).size(), ChatPresentationServices::kMaxPreviewBytes);
    d.window(0x400001, 41, "editor", "Notes", {0, 0, 1400, 1400});
    d.windows.active = 0x400001;
    EXPECT_EQ(present(false), ChatActionFailure::preview);
    ASSERT_EQ(captures.size(), 2u);
    EXPECT_EQ(captures[1] - captures[0], 500);
    EXPECT_FALSE(delivered);
}

}  // namespace
}  // namespace vantorel::chat
