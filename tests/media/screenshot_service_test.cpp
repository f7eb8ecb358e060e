// Screenshots against a fake capturer on virtual time: display sizes, the display chosen, window
// rules and sizes, encodings (decoded again with libwebp and Qt), and the synchronous wrapper.

#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <QCoroTask>
#include <QImage>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "media/screenshot_service.h"
#include "media/screenshot_upload_service.h"
#include "platform/fake/fake_display_capture.h"
#include "platform/fake/fake_screen_image_capture.h"
#include "support/task_runner.h"

namespace vantorel::media {
namespace {

using namespace std::chrono_literals;

bool hasChunk(const QByteArray& webp, const char* fourcc) {
    const WebPData data{reinterpret_cast<const uint8_t*>(webp.constData()), size_t(webp.size())};
    WebPDemuxer* demux = WebPDemux(&data);
    if (!demux) return false;
    WebPChunkIterator chunk;
    const bool found = WebPDemuxGetChunk(demux, fourcc, 1, &chunk) != 0;
    if (found) WebPDemuxReleaseChunkIterator(&chunk);
    WebPDemuxDelete(demux);
    return found;
}

class ScreenshotServiceTest : public ::testing::Test {
protected:
    ScreenshotServiceTest() {
        displays->displays = {{5, "main", true, 0, 0, 1512, 982}, {6, "side", false, 1512, 0, 800, 600}};
    }
    ScreenshotService make(std::chrono::milliseconds timeout = ScreenshotService::kSyncTimeout) {
        return ScreenshotService({scheduler, displays, images, [] { return std::optional<uint32_t>(5); }, timeout});
    }
    template <typename T>
    std::optional<T> run(QCoro::Task<T>&& task) {
        return testing::runTask(scheduler, std::move(task), std::chrono::milliseconds(0));
    }

    core::LogCapture logs;
    core::ManualScheduler scheduler;
    std::shared_ptr<platform::FakeDisplayCapture> displays = std::make_shared<platform::FakeDisplayCapture>(scheduler);
    std::shared_ptr<platform::FakeScreenImageCapture> images =
        std::make_shared<platform::FakeScreenImageCapture>(scheduler);
};

TEST(CaptureFormatTest, LabelsTruncateQualityTimesAHundred) {
    struct Case {
        CaptureFormat format;
        const char* label;
    };
    for (const auto& c : std::vector<Case>{{CaptureFormat::webp(0.8), "WebP 80%"},
                                           {CaptureFormat::jpeg(0.7), "JPEG 70%"},
                                           {CaptureFormat::jpeg(0.29), "JPEG 28%"},
                                           {CaptureFormat::webp(1.0), "WebP 100%"},
                                           {CaptureFormat::jpeg(0.0), "JPEG 0%"}}) {
        EXPECT_EQ(c.format.label(), c.label);
    }
    EXPECT_EQ(CaptureFormat::webp(0.5).mimeType(), "image/webp");
    EXPECT_EQ(CaptureFormat::jpeg(0.5).mimeType(), "image/jpeg");
}

TEST_F(ScreenshotServiceTest, DisplayImagesAreTwiceThePointsBoundedByTheLongestSideNeverEnlarged) {
    auto service = make();
    struct Case {
        std::optional<int64_t> max;
        int width;
        int height;
    };
    // WebP where it is small enough to stay quick here; the sizes are the same either way.
    for (const auto& c : std::vector<Case>{{1280, 1280, 831}, {std::nullopt, 3024, 1964}, {5000, 3024, 1964}, {1, 1, 1}}) {
        logs.clear();
        const auto format = c.width > 1280 ? CaptureFormat::jpeg(0.5) : CaptureFormat::webp(0.8);
        auto result = run(service.captureFullDisplayAsync(false, std::nullopt, format, c.max, false));
        ASSERT_TRUE(result && *result) << c.width;
        const auto& shot = **result;
        EXPECT_EQ(shot.cgImage.image.width(), c.width);
        EXPECT_EQ(shot.cgImage.image.height(), c.height);
        EXPECT_EQ(shot.mimeType, format.mimeType());
        QImage decoded;
        int w = 0, h = 0;
        if (format.kind == CaptureFormat::Kind::webp) {
            ASSERT_TRUE(WebPGetInfo(reinterpret_cast<const uint8_t*>(shot.data.constData()), size_t(shot.data.size()), &w, &h));
        } else {
            ASSERT_TRUE(decoded.loadFromData(shot.data, "JPEG"));
            w = decoded.width();
            h = decoded.height();
        }
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_TRUE(logs.contains("[ScreenshotService] [async] Capturing display 5 screenshot (cursor: no, format: " +
                                  format.label() + ")..."));
        EXPECT_TRUE(logs.contains("[ScreenshotService] Screenshot captured — " + std::to_string(c.width) + "x" +
                                  std::to_string(c.height) + " — " + std::to_string(shot.data.size()) + " bytes (" +
                                  format.label() + ") (no cursor)"));
    }
    EXPECT_FALSE(images->displayGrabs.front().includeCursor);

    // JPEG, pointer asked: the fake's colour comes back.
    auto jpeg = run(service.captureFullDisplayAsync(true, 6, CaptureFormat::jpeg(0.9), 800, false));
    ASSERT_TRUE(jpeg && *jpeg);
    EXPECT_EQ((*jpeg)->mimeType, "image/jpeg");
    QImage decoded;
    ASSERT_TRUE(decoded.loadFromData((*jpeg)->data, "JPEG"));
    EXPECT_EQ(decoded.size(), QSize(800, 600));
    const QColor centre = decoded.pixelColor(400, 300);
    EXPECT_NEAR(centre.red(), 0x33, 3);
    EXPECT_NEAR(centre.green(), 0x66, 3);
    EXPECT_NEAR(centre.blue(), 0xcc, 3);
    EXPECT_TRUE(images->displayGrabs.back().includeCursor);
    EXPECT_EQ(images->displayGrabs.back().display.displayID, 6u);
    EXPECT_TRUE(logs.contains("(JPEG 90%) (cursor included)"));
}

TEST_F(ScreenshotServiceTest, AMissingDisplayFallsBackToTheFirstUnlessAnExactOneIsRequired) {
    auto service = make();
    auto fallback = run(service.captureFullDisplayAsync(false, 7, CaptureFormat::webp(0.8), 1280, false));
    ASSERT_TRUE(fallback && *fallback);
    EXPECT_EQ(images->displayGrabs.back().display.displayID, 5u);
    EXPECT_TRUE(logs.contains("[ScreenshotService] [async] Capturing display 7 screenshot"));

    logs.clear();
    auto exact = run(service.captureFullDisplayAsync(false, 7, CaptureFormat::webp(0.8), 1280, true));
    ASSERT_TRUE(exact);
    EXPECT_FALSE(*exact);
    EXPECT_TRUE(logs.contains("[ScreenshotService] No display found for ID 7"));

    displays->displays.clear();
    logs.clear();
    auto none = run(service.captureFullDisplayAsync(false, std::nullopt, CaptureFormat::webp(0.8)));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_TRUE(logs.contains("[ScreenshotService] No display found for ID 5"));

    displays->displays = {{5, "main", true, 0, 0, 0, 0}};
    logs.clear();
    auto empty = run(service.captureFullDisplayAsync(false, std::nullopt, CaptureFormat::webp(0.8)));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
    EXPECT_FALSE(logs.contains("Screenshot captured"));

    displays->displays = {{5, "main", true, 0, 0, 1512, 982}};
    images->grabError = platform::CaptureError{"org.vantorel.capture", -3821, "read failed"};
    auto failed = run(service.captureFullDisplayAsync(false, std::nullopt, CaptureFormat::webp(0.8)));
    ASSERT_TRUE(failed);
    EXPECT_FALSE(*failed);
    EXPECT_TRUE(logs.contains("[ScreenshotService] ScreenCaptureKit capture failed: read failed"));
}

TEST_F(ScreenshotServiceTest, WebpRefusesSidesPastItsLimitAndCarriesTheScreensIccProfile) {
    auto service = make();
    displays->displays = {{5, "wide", true, 0, 0, 8200, 10}};
    auto wide = run(service.captureFullDisplayAsync(false, std::nullopt, CaptureFormat::webp(0.8)));
    ASSERT_TRUE(wide);
    EXPECT_FALSE(*wide);
    EXPECT_TRUE(logs.contains("[ScreenshotService] Failed to encode CGImage to WebP 80%"));
    // The same image as JPEG is fine.
    auto jpeg = run(service.captureFullDisplayAsync(false, std::nullopt, CaptureFormat::jpeg(0.5)));
    ASSERT_TRUE(jpeg && *jpeg);

    displays->displays = {{5, "main", true, 0, 0, 64, 48}};
    auto plain = run(service.captureFullDisplayAsync(false, std::nullopt, CaptureFormat::webp(0.8)));
    ASSERT_TRUE(plain && *plain);
    EXPECT_FALSE(hasChunk((*plain)->data, "ICCP"));
    images->iccProfile = std::string("not really a profile, but bytes all the same") + std::string(1, '\0') + "!";
    auto profiled = run(service.captureFullDisplayAsync(false, std::nullopt, CaptureFormat::webp(0.8)));
    ASSERT_TRUE(profiled && *profiled);
    ASSERT_TRUE(hasChunk((*profiled)->data, "ICCP"));
    EXPECT_EQ((*profiled)->cgImage.iccProfile.toStdString(), images->iccProfile);
    const QByteArray& file = (*profiled)->data;
    EXPECT_TRUE(file.contains(QByteArray::fromStdString(images->iccProfile)));
    // Still an image of the size captured.
    int w = 0, h = 0;
    ASSERT_TRUE(WebPGetInfo(reinterpret_cast<const uint8_t*>(file.constData()), size_t(file.size()), &w, &h));
    EXPECT_EQ(w, 128);
    EXPECT_EQ(h, 96);

    // An image with transparency is kept as RGBA.
    QImage translucent(4, 4, QImage::Format_ARGB32);
    translucent.fill(QColor(255, 0, 0, 128));
    auto encoded = ScreenshotService::encode({translucent, {}}, CaptureFormat::webp(1.0));
    ASSERT_TRUE(encoded);
    WebPBitstreamFeatures features;
    ASSERT_EQ(WebPGetFeatures(reinterpret_cast<const uint8_t*>(encoded->data.constData()), size_t(encoded->data.size()),
                              &features),
              VP8_STATUS_OK);
    EXPECT_TRUE(features.has_alpha);
    EXPECT_FALSE(ScreenshotService::encode({QImage(), {}}, CaptureFormat::jpeg(0.5)));
}

TEST_F(ScreenshotServiceTest, WindowsOfTheRightProcessAndApplicationAtMostTwelveEightyPixels) {
    auto service = make();
    const auto owned = [](uint32_t id, double w, double h, double scale) {
        return platform::ShareableWindow{id, platform::WindowOwner{42, "org.example.Editor.desktop", "Editor"},
                                         platform::WindowFrame{10, 10, w, h}, scale};
    };
    images->windows = {owned(1, 300, 200, 1), owned(2, 1000, 800, 2), owned(3, 300, 200, 2), owned(4, 0.5, 200, 1),
                       platform::ShareableWindow{5, std::nullopt, {0, 0, 300, 200}, 1}};
    struct Case {
        uint32_t window;
        int32_t pid;
        std::optional<std::string> bundle;
        std::optional<QSize> size;
    };
    const std::vector<Case> cases = {
        {1, 42, std::nullopt, QSize(300, 200)},
        {2, 42, "org.example.Editor.desktop", QSize(1280, 1024)},
        {3, 42, std::nullopt, QSize(600, 400)},
        {1, 43, std::nullopt, std::nullopt},                         // another process
        {1, 42, "org.example.editor.desktop", std::nullopt},         // another application (case matters)
        {4, 42, std::nullopt, std::nullopt},                         // narrower than a point
        {5, 42, std::nullopt, std::nullopt},                         // no owning application
        {9, 42, std::nullopt, std::nullopt},                         // not on screen
    };
    for (const auto& c : cases) {
        protocol::ShowAppWindow window;
        window.windowID = c.window;
        window.pid = c.pid;
        auto result = run(service.captureWindowImage(window, c.bundle));
        ASSERT_TRUE(result) << c.window;
        ASSERT_EQ(result->has_value(), c.size.has_value()) << c.window << " pid " << c.pid;
        if (!c.size) continue;
        EXPECT_EQ((*result)->image.image.size(), *c.size) << c.window;
        EXPECT_EQ((*result)->identity.windowId, std::to_string(c.window));
        EXPECT_EQ((*result)->identity.appBundleId, "org.example.Editor.desktop");
        EXPECT_EQ((*result)->identity.appName, "Editor");
    }
    EXPECT_FALSE(logs.contains("Exact window capture failed"));

    images->grabError = platform::CaptureError{"org.vantorel.capture", -3821, "gone"};
    protocol::ShowAppWindow window;
    window.windowID = 1;
    window.pid = 42;
    auto failed = run(service.captureWindowImage(window, std::nullopt));
    ASSERT_TRUE(failed);
    EXPECT_FALSE(*failed);
    EXPECT_TRUE(logs.contains("[ScreenshotService] Exact window capture failed: gone"));
}

TEST_F(ScreenshotServiceTest, TheSynchronousCaptureWaitsOnItsOwnThreadAndDropsALateResult) {
    auto service = make(100ms);
    // On the main thread it would only wait out the time-out.
    EXPECT_FALSE(service.captureFullDisplay(false, std::nullopt, CaptureFormat::webp(0.8)));
    EXPECT_EQ(images->displayGrabs.size(), 0u);

    std::atomic<bool> done{false};
    std::optional<DisplayCaptureResult> result;
    std::thread caller([&] {
        result = service.captureFullDisplay(true, std::nullopt, CaptureFormat::jpeg(0.7));
        done = true;
    });
    while (!done) {
        scheduler.runPending();
        std::this_thread::yield();
    }
    caller.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->cgImage.image.size(), QSize(3024, 1964));
    EXPECT_EQ(result->mimeType, "image/jpeg");
    EXPECT_TRUE(logs.contains("[ScreenshotService] Capturing display 5 screenshot (cursor: yes, format: JPEG 70%)..."));

    // A capturer that never answers: none after the time-out; its late answer changes nothing.
    images->hold = true;
    logs.clear();
    done = false;
    std::optional<DisplayCaptureResult> late = DisplayCaptureResult{};
    std::thread waiting([&] {
        late = service.captureFullDisplay(false, std::nullopt, CaptureFormat::webp(0.8));
        done = true;
    });
    while (!done) {
        scheduler.runPending();
        std::this_thread::yield();
    }
    waiting.join();
    EXPECT_FALSE(late);
    EXPECT_TRUE(logs.contains("[ScreenshotService] ⚠️ Display capture timed out after 10s — releasing thread"));
    images->hold = false;
    images->release();
    scheduler.runPending();
    EXPECT_FALSE(late);
    EXPECT_FALSE(logs.contains("Screenshot captured"));
}

TEST(ScreenshotUploadServiceTest, TheBucketIsTheProjectAndTheSuffix) {
    core::LogCapture logs;
    const auto config = config::Config::fromMap({{"FIREBASE_PROJECT_ID", "vantorel-test"}});
    ScreenshotUploadService upload(nullptr, "device-7", config);
    EXPECT_EQ(upload.bucket(), "vantorel-test.appspot.com");
    EXPECT_TRUE(logs.contains("[ScreenshotUpload] Initialized — bucket: vantorel-test.appspot.com, device: device-7"));
    const auto other = config::Config::fromMap({{"SCREENSHOT_BUCKET_SUFFIX", ".storage.example"}});
    EXPECT_EQ(ScreenshotUploadService(nullptr, "d", other).bucket(), "vantorel-prod.storage.example");
}

}  // namespace
}  // namespace vantorel::media
