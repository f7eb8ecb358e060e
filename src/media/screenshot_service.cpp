#include "media/screenshot_service.h"

#include <QBuffer>
#include <QImageWriter>
#include <fmt/format.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "core/log.h"
#include "core/main_thread.h"
#include "media/capture_answer.h"

namespace vantorel::media {

namespace {

void logScreenshot(std::string_view message) { core::log("ScreenshotService", message); }

double boundedQuality(double quality) {
    if (!std::isfinite(quality)) return 0.0;
    return std::clamp(quality, 0.0, 1.0);
}

// Quality × 100 truncated toward zero.
int percent(double quality) { return static_cast<int>(boundedQuality(quality) * 100.0); }

// Runs `work` on a background thread and resumes on the main thread with its result.
template <typename Work>
auto inBackground(core::Scheduler& scheduler, Work work) -> CaptureAnswer<decltype(work())> {
    using R = decltype(work());
    return {[&scheduler, work = std::move(work)](std::function<void(R)> done) mutable {
                scheduler.runInBackgroundFor(std::move(work),
                                             [done = std::move(done)](R result) mutable { done(std::move(result)); });
            },
            {}};
}

struct Grab {
    std::optional<platform::ScreenImage> image;
    std::optional<platform::CaptureError> error;
};

CaptureAnswer<Grab> grabOfDisplay(platform::ScreenImageCapture& images, const platform::CaptureDisplay& display,
                                bool includeCursor) {
    return {[&images, display, includeCursor](std::function<void(Grab)> done) {
                images.captureDisplayImage(display, includeCursor,
                                           [done = std::move(done)](std::optional<platform::ScreenImage> image,
                                                                    std::optional<platform::CaptureError> error) {
                                               done({std::move(image), std::move(error)});
                                           });
            },
            {}};
}

CaptureAnswer<Grab> grabWindow(platform::ScreenImageCapture& images, const platform::ShareableWindow& window) {
    return {[&images, window](std::function<void(Grab)> done) {
                images.captureWindowImage(window, [done = std::move(done)](std::optional<platform::ScreenImage> image,
                                                                          std::optional<platform::CaptureError> error) {
                    done({std::move(image), std::move(error)});
                });
            },
            {}};
}

struct Windows {
    std::optional<std::vector<platform::ShareableWindow>> list;
    std::optional<platform::CaptureError> error;
};

CaptureAnswer<Windows> shareableWindowsOf(platform::ScreenImageCapture& images) {
    return {[&images](std::function<void(Windows)> done) {
                images.shareableWindows([done = std::move(done)](
                                            std::optional<std::vector<platform::ShareableWindow>> list,
                                            std::optional<platform::CaptureError> error) {
                    done({std::move(list), std::move(error)});
                });
            },
            {}};
}

// The grabbed pixels at the size asked, resampled only when they differ.
CapturedImage resized(const platform::ScreenImage& grabbed, int width, int height) {
    CapturedImage captured;
    captured.image = ScreenshotService::imageOf(grabbed);
    if (!captured.image.isNull() && (captured.image.width() != width || captured.image.height() != height)) {
        captured.image = captured.image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    captured.iccProfile = QByteArray::fromStdString(grabbed.iccProfile);
    return captured;
}

std::string startLine(bool async, uint32_t display, bool includeCursor, const CaptureFormat& format) {
    return fmt::format("{}Capturing display {} screenshot (cursor: {}, format: {})...", async ? "[async] " : "",
                       display, includeCursor ? "yes" : "no", format.label());
}

std::optional<EncodedImage> encodeJpeg(const QImage& image, double quality) {
    QByteArray data;
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::WriteOnly)) return std::nullopt;
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(percent(quality));
    if (!writer.write(image) || data.isEmpty()) return std::nullopt;
    return EncodedImage{std::move(data), "image/jpeg"};
}

std::optional<EncodedImage> encodeWebp(const CapturedImage& captured, double quality) {
    const QImage& image = captured.image;
    const int width = image.width();
    const int height = image.height();
    if (width < 1 || height < 1 || width > ScreenshotService::kMaxWebpSide || height > ScreenshotService::kMaxWebpSide) {
        return std::nullopt;
    }
    WebPConfig config;
    if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, static_cast<float>(boundedQuality(quality) * 100.0))) {
        return std::nullopt;
    }
    config.lossless = 0;
    config.target_size = 0;
    config.pass = 1;
    config.thread_level = 1;
    if (!WebPValidateConfig(&config)) return std::nullopt;

    WebPPicture picture;
    if (!WebPPictureInit(&picture)) return std::nullopt;
    picture.width = width;
    picture.height = height;
    // 8 bits a channel: RGB without alpha, otherwise RGBA with straight (not premultiplied) colour.
    const bool alpha = image.hasAlphaChannel();
    const QImage::Format wanted = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    const QImage pixels = image.format() == wanted ? image : image.convertToFormat(wanted);
    const int imported = alpha ? WebPPictureImportBGRA(&picture, pixels.constBits(), int(pixels.bytesPerLine()))
                               : WebPPictureImportBGRX(&picture, pixels.constBits(), int(pixels.bytesPerLine()));
    if (!imported) {
        WebPPictureFree(&picture);
        return std::nullopt;
    }
    WebPMemoryWriter memory;
    WebPMemoryWriterInit(&memory);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &memory;
    const int encoded = WebPEncode(&config, &picture);
    WebPPictureFree(&picture);
    if (!encoded) {
        WebPMemoryWriterClear(&memory);
        return std::nullopt;
    }
    QByteArray data(reinterpret_cast<const char*>(memory.mem), static_cast<qsizetype>(memory.size));
    WebPMemoryWriterClear(&memory);

    if (!captured.iccProfile.isEmpty()) {
        // With the profile in an "ICCP" chunk; when assembling fails, the plain image stands.
        WebPMux* mux = WebPMuxNew();
        const WebPData bitstream{reinterpret_cast<const uint8_t*>(data.constData()), size_t(data.size())};
        const WebPData profile{reinterpret_cast<const uint8_t*>(captured.iccProfile.constData()),
                               size_t(captured.iccProfile.size())};
        if (mux && WebPMuxSetImage(mux, &bitstream, 0) == WEBP_MUX_OK &&
            WebPMuxSetChunk(mux, "ICCP", &profile, 0) == WEBP_MUX_OK) {
            WebPData assembled;
            WebPDataInit(&assembled);
            if (WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK) {
                data = QByteArray(reinterpret_cast<const char*>(assembled.bytes), qsizetype(assembled.size));
            }
            WebPDataClear(&assembled);
        }
        if (mux) WebPMuxDelete(mux);
    }
    return EncodedImage{std::move(data), "image/webp"};
}

}  // namespace

std::string CaptureFormat::label() const {
    return fmt::format("{} {}%", kind == Kind::jpeg ? "JPEG" : "WebP", percent(quality));
}

std::string CaptureFormat::mimeType() const { return kind == Kind::jpeg ? "image/jpeg" : "image/webp"; }

ScreenshotService::ScreenshotService(Dependencies dependencies) : deps_(std::move(dependencies)) {}

QImage ScreenshotService::imageOf(const platform::ScreenImage& image) {
    if (!image.pixels || image.width == 0 || image.height == 0 || image.stride < image.width * 4 ||
        image.pixels->size() < size_t(image.stride) * image.height) {
        return {};
    }
    auto* keep = new std::shared_ptr<const platform::FrameBuffer>(image.pixels);
    return QImage(
        image.pixels->data(), int(image.width), int(image.height), qsizetype(image.stride),
        image.hasAlpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32,
        [](void* held) { delete static_cast<std::shared_ptr<const platform::FrameBuffer>*>(held); }, keep);
}

std::optional<EncodedImage> ScreenshotService::encode(const CapturedImage& image, CaptureFormat format) {
    if (image.image.isNull()) return std::nullopt;
    return format.kind == CaptureFormat::Kind::jpeg ? encodeJpeg(image.image, format.quality)
                                                    : encodeWebp(image, format.quality);
}

uint32_t ScreenshotService::resolveDisplay(std::optional<uint32_t> displayID) const {
    if (displayID) return *displayID;
    if (deps_.mainDisplayID) {
        if (const auto main = deps_.mainDisplayID()) return *main;
    }
    return 0;
}

// ---- display capture ----

std::optional<DisplayCaptureResult> ScreenshotService::finishDisplay(const Grabbed& grabbed, CaptureFormat format,
                                                                     bool includeCursor) {
    CapturedImage captured = resized(grabbed.image, grabbed.width, grabbed.height);
    auto encoded = encode(captured, format);
    if (!encoded) {
        logScreenshot("Failed to encode CGImage to " + format.label());
        return std::nullopt;
    }
    logScreenshot(fmt::format("Screenshot captured — {}x{} — {} bytes ({}){}", captured.image.width(),
                              captured.image.height(), encoded->data.size(), format.label(),
                              includeCursor ? " (cursor included)" : " (no cursor)"));
    return DisplayCaptureResult{std::move(encoded->data), std::move(encoded->mimeType), std::move(captured)};
}

QCoro::Task<std::optional<ScreenshotService::Grabbed>> ScreenshotService::grabDisplay(uint32_t displayID,
                                                                                     bool includeCursor,
                                                                                     Sizing sizing) {
    const core::LivenessToken token = liveness_.token();
    auto asking = shareableDisplaysOf(*deps_.displays);
    const ShareableDisplays displays = co_await asking;
    if (!token) co_return std::nullopt;
    if (!displays.list) {
        logScreenshot("ScreenCaptureKit capture failed: " +
                      (displays.error ? displays.error->description : std::string("Unknown")));
        co_return std::nullopt;
    }
    const platform::CaptureDisplay* chosen = nullptr;
    for (const auto& candidate : *displays.list) {
        if (candidate.displayID == displayID) {
            chosen = &candidate;
            break;
        }
    }
    if (!chosen && !(sizing.fromMaximum && sizing.requireExactDisplay) && !displays.list->empty()) {
        chosen = &displays.list->front();
    }
    if (!chosen) {
        logScreenshot(fmt::format("No display found for ID {}", displayID));
        co_return std::nullopt;
    }
    const platform::CaptureDisplay display = *chosen;

    // The display reports points; twice them, whatever its backing scale.
    const std::int64_t baseWidth = std::int64_t(display.width) * 2;
    const std::int64_t baseHeight = std::int64_t(display.height) * 2;
    std::int64_t width = baseWidth;
    std::int64_t height = baseHeight;
    if (sizing.fromMaximum) {
        if (baseWidth <= 0 || baseHeight <= 0) co_return std::nullopt;
        double scale = 1.0;
        if (sizing.maxPixelDimension) {
            scale = std::min(1.0, double(*sizing.maxPixelDimension) / double(std::max(baseWidth, baseHeight)));
        }
        width = std::max<std::int64_t>(1, std::int64_t(double(baseWidth) * scale));
        height = std::max<std::int64_t>(1, std::int64_t(double(baseHeight) * scale));
    }

    auto grabbing = grabOfDisplay(*deps_.images, display, includeCursor);
    Grab grab = co_await grabbing;
    if (!token) co_return std::nullopt;
    if (!grab.image) {
        logScreenshot("ScreenCaptureKit capture failed: " +
                      (grab.error ? grab.error->description : std::string("Unknown")));
        co_return std::nullopt;
    }
    co_return Grabbed{std::move(*grab.image), int(std::min<std::int64_t>(width, INT32_MAX)),
                      int(std::min<std::int64_t>(height, INT32_MAX))};
}

QCoro::Task<std::optional<DisplayCaptureResult>> ScreenshotService::captureFullDisplayAsync(
    bool includeCursor, std::optional<uint32_t> displayID, CaptureFormat format,
    std::optional<std::int64_t> maxPixelDimension, bool requireExactDisplay) {
    const uint32_t display = resolveDisplay(displayID);
    logScreenshot(startLine(true, display, includeCursor, format));
    auto grabbing = grabDisplay(display, includeCursor, Sizing{true, maxPixelDimension, requireExactDisplay});
    auto grabbed = co_await grabbing;
    if (!grabbed) co_return std::nullopt;
    auto encoding = inBackground(deps_.scheduler, [grabbed = std::move(*grabbed), format, includeCursor] {
        return finishDisplay(grabbed, format, includeCursor);
    });
    auto result = co_await encoding;
    co_return result;
}

std::optional<DisplayCaptureResult> ScreenshotService::captureFullDisplay(bool includeCursor,
                                                                          std::optional<uint32_t> displayID,
                                                                          CaptureFormat format) {
    const uint32_t display = resolveDisplay(displayID);
    logScreenshot(startLine(false, display, includeCursor, format));
    if (core::isMainThread()) {
        logScreenshot("Display capture refused on the main thread");
        return std::nullopt;
    }
    struct Holder {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::optional<Grabbed> grabbed;
    };
    auto holder = std::make_shared<Holder>();
    auto store = [holder](std::optional<Grabbed> grabbed) {
        {
            std::lock_guard lock(holder->mutex);
            holder->grabbed = std::move(grabbed);
            holder->finished = true;
        }
        holder->done.notify_all();
    };
    deps_.scheduler.post([this, token = liveness_.token(), display, includeCursor, store] {
        if (!token) {
            store(std::nullopt);
            return;
        }
        [](ScreenshotService* self, uint32_t display, bool includeCursor,
           std::function<void(std::optional<Grabbed>)> store) -> QCoro::Task<> {
            auto grabbing = self->grabDisplay(display, includeCursor, Sizing{});
            auto grabbed = co_await grabbing;
            store(std::move(grabbed));
        }(this, display, includeCursor, store);
    });
    std::optional<Grabbed> grabbed;
    {
        std::unique_lock lock(holder->mutex);
        if (!holder->done.wait_for(lock, deps_.syncTimeout, [&] { return holder->finished; })) {
            lock.unlock();
            logScreenshot("⚠️ Display capture timed out after 10s — releasing thread");
            return std::nullopt;
        }
        grabbed = std::move(holder->grabbed);
    }
    if (!grabbed) return std::nullopt;
    // Encoded here, on the waiting thread: no other thread is asked for it.
    return finishDisplay(*grabbed, format, includeCursor);
}

// ---- window capture ----

QCoro::Task<std::optional<WindowCaptureResult>> ScreenshotService::captureWindowImage(
    protocol::ShowAppWindow requested, std::optional<std::string> expectedBundle) {
    const core::LivenessToken token = liveness_.token();
    auto asking = shareableWindowsOf(*deps_.images);
    const Windows windows = co_await asking;
    if (!token) co_return std::nullopt;
    if (!windows.list) {
        logScreenshot("Exact window capture failed: " +
                      (windows.error ? windows.error->description : std::string("Unknown")));
        co_return std::nullopt;
    }
    const platform::ShareableWindow* found = nullptr;
    for (const auto& candidate : *windows.list) {
        if (candidate.windowID == requested.windowID) {
            found = &candidate;
            break;
        }
    }
    if (!found || !found->owningApplication) co_return std::nullopt;
    const platform::ShareableWindow window = *found;
    const platform::WindowOwner& owner = *window.owningApplication;
    if (owner.pid != requested.pid) co_return std::nullopt;
    if (expectedBundle && owner.bundleIdentifier != *expectedBundle) co_return std::nullopt;
    const double pointsWide = window.contentRect.width;
    const double pointsHigh = window.contentRect.height;
    if (!(pointsWide >= 1.0) || !(pointsHigh >= 1.0)) co_return std::nullopt;
    const double scale = std::min(window.pointPixelScale, double(kMaxWindowPixels) / std::max(pointsWide, pointsHigh));
    const int width = int(std::max(1L, std::lround(pointsWide * scale)));
    const int height = int(std::max(1L, std::lround(pointsHigh * scale)));

    auto grabbing = grabWindow(*deps_.images, window);
    Grab grab = co_await grabbing;
    if (!token) co_return std::nullopt;
    if (!grab.image) {
        logScreenshot("Exact window capture failed: " + (grab.error ? grab.error->description : std::string("Unknown")));
        co_return std::nullopt;
    }
    auto resizing = inBackground(deps_.scheduler, [grabbed = std::move(*grab.image), width, height] {
        return resized(grabbed, width, height);
    });
    CapturedImage image = co_await resizing;
    if (!token || image.image.isNull()) co_return std::nullopt;
    co_return WindowCaptureResult{
        std::move(image), protocol::CapturedWindowIdentity{std::to_string(window.windowID), owner.bundleIdentifier,
                                                           owner.applicationName}};
}

}  // namespace vantorel::media
