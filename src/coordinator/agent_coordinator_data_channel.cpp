// The coordinator's data-channel side: full-display screenshots (the control plane's strict read,
// the shared path behind "SCREENSHOT" and the viewer's compact request, the retrying capture of the
// open-and-capture flows) and whole-file transfers to the viewer as framed chunks.
//
// Every reply made after a wait goes out only on the connection the request arrived on. Frames are
// sent from background work; the transfer's WebSocket messages are sent from the main thread, and
// "FILE_TRANSFER_START" before the first frame.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "coordinator/agent_coordinator.h"
#include "account/auth_service.h"
#include "coordinator/data_channel_frame.h"
#include "core/digest.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "files/grants/native_file_reference.h"
#include "files/grants/sensitive_content.h"
#include "files/search/file_launcher_service.h"
#include "files/grants/bookmark_manager.h"
#include "media/capture_service.h"
#include "platform/screen_capture_access.h"

namespace vantorel::coordinator {

using protocol::MessageType;

namespace {

void coordinatorLog(const std::string& message) { core::log("Coordinator", message); }
void transferLog(const std::string& message) { core::log("FileTransfer", message); }

constexpr int kMaxWebSocketWidth = 1280;
constexpr std::int64_t kMaxScreenshotReadBytes = 4'194'304;
constexpr std::int64_t kScreenshotReadMaxDimension = 1280;
constexpr std::chrono::milliseconds kScreenshotReadDeadline{10'000};
constexpr std::chrono::milliseconds kCaptureRetryPause{500};
constexpr std::chrono::seconds kCancelMarkLifetime{60};
constexpr const char* kCaptureFailed = "Screenshot capture failed — Screen Recording permission may be missing";

std::string milliseconds(double ms) { return core::fixedDecimal(ms, 0); }

std::string nowIso8601(const core::Clock& clock) {
    return core::formatIso8601Seconds(clock.wallMillis()).value_or(std::string());
}

// Wider than `maxWidth`: scaled to that width, the height in proportion (truncated, at least
// `minHeight`). An image that cannot be scaled is used as it is.
media::CapturedImage scaledToWidth(const media::CapturedImage& image, int maxWidth, int minHeight) {
    const int width = image.image.width();
    if (width <= maxWidth || width <= 0) return image;
    const int height = std::max(
        minHeight, static_cast<int>(static_cast<std::int64_t>(image.image.height()) * maxWidth / width));
    if (height <= 0) return image;
    QImage scaled = image.image.scaled(maxWidth, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (scaled.isNull()) return image;
    return media::CapturedImage{std::move(scaled), image.iccProfile};
}

protocol::ActionResultPayload failedAfter(const std::string& command, std::string error, double durationMs) {
    auto payload = protocol::ActionResultPayload::failed(command, std::move(error));
    payload.durationMs = durationMs;
    return payload;
}

// Reads exactly `size` bytes at `offset`; false on an error or an early end of file.
bool preadExactly(int fd, char* out, std::size_t size, std::int64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const auto n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// ---- the transfer slot ----

struct AgentCoordinator::FileTransfers {
    std::mutex transferLock;
    std::optional<std::string> activeTransferId;
    std::set<std::string> cancelledTransfers;

    bool isCancelled(const std::string& id) {
        std::lock_guard lock(transferLock);
        return cancelledTransfers.contains(id);
    }
    void release(const std::string& id) {
        std::lock_guard lock(transferLock);
        if (activeTransferId == id) activeTransferId.reset();
    }
};

// What the background preparation of a transfer found: an error to send, or the open file.
struct AgentCoordinator::PreparedTransfer {
    std::string requestId;
    std::optional<protocol::FileTransferErrorPayload> error;
    std::string fileName;
    std::int64_t size = 0;
    core::UniqueFd file;
    std::shared_ptr<media::DataChannel> channel;
};

AgentCoordinator::FileTransfers& AgentCoordinator::fileTransfers() {
    if (!transfers_) transfers_ = std::make_shared<FileTransfers>();
    return *transfers_;
}

bool AgentCoordinator::fileTransferActive() const {
    if (!transfers_) return false;
    std::lock_guard lock(transfers_->transferLock);
    return transfers_->activeTransferId.has_value();
}

// ---- screenshots ----

// Both are called as the request arrives. The viewer's data-channel request is answered over this
// connection too, so it is bound to the connection current when it arrived.
void AgentCoordinator::handleScreenshotCapture(const RequestId& requestId, const std::string& source) {
    captureScreenshot(session_->signaling->bindRequest(MessageType::screenshot, requestId), source);
}

void AgentCoordinator::handleScreenshotCapture(std::optional<std::string> requestId, const std::string& source) {
    captureScreenshot(session_->signaling->bindRequest(MessageType::screenshot, std::move(requestId)), source);
}

void AgentCoordinator::captureScreenshot(Request request, std::string source) {
    const auto channel = source == "datachannel" && deps_.peer ? deps_.peer->dataTransferChannel() : nullptr;
    const auto display = deps_.capture.currentDisplayID();
    const auto& clock = deps_.clock;
    const std::int64_t start = clock.uptimeMillis();
    struct Outcome {
        std::optional<protocol::ActionResultPayload> failure;
        std::optional<protocol::ScreenshotWAPayload> picture;
    };
    deps_.scheduler.runInBackgroundFor(
        [capture = screenshotCapture_.captureFullDisplay, channel, display, &clock, start, source]() -> Outcome {
            const auto elapsed = [&] { return static_cast<double>(clock.uptimeMillis() - start); };
            auto captured = capture ? capture(true, display, media::CaptureFormat::jpeg(0.8)) : std::nullopt;
            if (!captured) return {protocol::ActionResultPayload::failed("SCREENSHOT", kCaptureFailed), std::nullopt};

            const int width = captured->cgImage.image.width();
            const int height = captured->cgImage.image.height();
            const auto size = static_cast<std::int64_t>(captured->data.size());
            const auto total = DataChannelFrame::totalFor(size);
            // Index, total, width and height are 16-bit: a larger picture goes over the WebSocket.
            const bool framable = width <= 0xFFFF && height <= 0xFFFF && total <= DataChannelFrame::kMaxFrames;
            if (channel && channel->state() == media::DataChannelState::open && framable) {
                coordinatorLog("SCREENSHOT sending via DataChannel — " + std::to_string(size) + " bytes (" +
                               captured->mimeType + "), " + std::to_string(total) + " chunks, " +
                               std::to_string(width) + "x" + std::to_string(height));
                DataChannelFrame frame;
                frame.type = DataChannelFrame::Type::screenshot;
                frame.total = static_cast<std::uint16_t>(total);
                frame.tag = DataChannelFrame::screenshotTag(static_cast<std::uint16_t>(width),
                                                            static_cast<std::uint16_t>(height));
                auto sent = DataChannelFrame::Sent::sent;
                for (std::int64_t i = 0; i < total && sent == DataChannelFrame::Sent::sent; ++i) {
                    frame.index = static_cast<std::uint16_t>(i);
                    frame.last = i == total - 1;
                    const auto offset = i * static_cast<std::int64_t>(DataChannelFrame::kMaxPayloadBytes);
                    const auto length = std::min<std::int64_t>(DataChannelFrame::kMaxPayloadBytes, size - offset);
                    sent = DataChannelFrame::sendWithBackPressure(
                        *channel,
                        frame.encode(std::string_view(captured->data.constData() + offset,
                                                      static_cast<std::size_t>(length))));
                }
                if (sent == DataChannelFrame::Sent::sent) {
                    coordinatorLog("SCREENSHOT complete via DataChannel — " + milliseconds(elapsed()) +
                                   "ms (source: " + source + ")");
                    return {};
                }
                if (sent == DataChannelFrame::Sent::stalled)
                    coordinatorLog("SCREENSHOT backpressure timeout — DataChannel stalled, aborting");
                coordinatorLog("SCREENSHOT DataChannel stalled or closed — falling back to base64 via WebSocket");
            }

            coordinatorLog("SCREENSHOT DataChannel not available — sending base64 via WebSocket");
            const auto image = scaledToWidth(captured->cgImage, kMaxWebSocketWidth, 0);
            if (image.image.width() != width)
                coordinatorLog("SCREENSHOT resized: " + std::to_string(width) + "x" + std::to_string(height) +
                               " → " + std::to_string(image.image.width()) + "x" +
                               std::to_string(image.image.height()));
            const auto encoded = media::ScreenshotService::encode(image, media::CaptureFormat::jpeg(0.7));
            if (!encoded) return {failedAfter("SCREENSHOT", "JPEG compression failed", elapsed()), std::nullopt};
            protocol::ScreenshotWAPayload picture;
            picture.capturedAt = nowIso8601(clock);
            picture.imageBase64 = core::base64Encode(std::string_view(encoded->data.constData(),
                                                                      static_cast<std::size_t>(encoded->data.size())));
            picture.mimeType = encoded->mimeType;
            picture.width = image.image.width();
            picture.height = image.image.height();
            picture.sizeBytes = encoded->data.size();
            picture.durationMs = elapsed();
            coordinatorLog("SCREENSHOT complete via base64 WS — " + std::to_string(picture.width) + "x" +
                           std::to_string(picture.height) + ", " + std::to_string(picture.sizeBytes) +
                           " bytes JPEG, " + milliseconds(picture.durationMs) + "ms");
            return {std::nullopt, std::move(picture)};
        },
        [weak = weak_from_this(), request](Outcome outcome) {
            if (weak.expired()) return;
            if (outcome.failure) reply(request, std::move(*outcome.failure));
            if (outcome.picture) request.answer(MessageType::actionResult, std::move(*outcome.picture));
        });
}

void AgentCoordinator::didReceiveScreenshotRead(S& s, const std::string& requestId) {
    const Request r = s.bindRequest(MessageType::screenshotRead, requestId);
    const auto& context = r.context();
    const auto& credentials = session_->auth->credentials();
    if (!s.isConnected() || !context.uid || context.uid->empty() || !credentials || credentials->uid != *context.uid ||
        !s.hasLeaseTransport())
        return;
    const auto refuse = [&](const char* code) {
        reply(r, protocol::ActionResultPayload::failed("SCREENSHOT_READ", code));
    };
    if (screenLocked()) return refuse("SCREENSHOT_READ_LOCKED");
    const auto& access = deps_.permissions.screenCapture;
    if (!access || !access->preflight()) return refuse("SCREENSHOT_READ_PERMISSION");
    if (screenshotReadInProgress_) return refuse("SCREENSHOT_READ_BUSY");
    screenshotReadInProgress_ = true;
    screenshotReadTask(weak_from_this(), r, session_->screenEpoch,
                       deps_.clock.uptimeMillis() + kScreenshotReadDeadline.count());
}

QCoro::Task<void> AgentCoordinator::screenshotReadTask(std::weak_ptr<AgentCoordinator> weak, Request r,
                                                       std::string epoch, std::int64_t deadlineMs) {
    std::optional<media::DisplayCaptureResult> captured;
    {
        const auto self = weak.lock();
        if (!self) co_return;
        const auto capture = self->screenshotCapture_.captureFullDisplayAsync;
        if (!capture) {
            self->screenshotReadInProgress_ = false;
            co_return;
        }
        const auto display = self->deps_.capture.currentDisplayID();
        auto pending = capture(true, display, media::CaptureFormat::jpeg(0.7), kScreenshotReadMaxDimension, false);
        captured = co_await std::move(pending);
    }
    const auto self = weak.lock();
    if (!self) co_return;
    self->screenshotReadInProgress_ = false;
    const auto& credentials = self->session_->auth->credentials();
    const auto& context = r.context();
    if (!r.answerable() || !self->session_->signaling->hasLeaseTransport() || !credentials || !context.uid ||
        credentials->uid != *context.uid)
        co_return;
    if (self->deps_.clock.uptimeMillis() >= deadlineMs) co_return;
    const auto refuse = [&](const char* code) {
        reply(r, protocol::ActionResultPayload::failed("SCREENSHOT_READ", code));
    };
    if (self->session_->screenEpoch != epoch || self->screenLocked()) co_return refuse("SCREENSHOT_READ_LOCKED");
    const auto& access = self->deps_.permissions.screenCapture;
    if (!access || !access->preflight()) co_return refuse("SCREENSHOT_READ_PERMISSION");
    if (!captured || captured->data.isEmpty() || captured->data.size() > kMaxScreenshotReadBytes)
        co_return refuse("SCREENSHOT_READ_UNAVAILABLE");
    protocol::ScreenshotReadPayload payload;
    payload.capturedAt = nowIso8601(self->deps_.clock);
    payload.imageBase64 = core::base64Encode(
        std::string_view(captured->data.constData(), static_cast<std::size_t>(captured->data.size())));
    payload.mimeType = captured->mimeType;
    payload.width = captured->cgImage.image.width();
    payload.height = captured->cgImage.image.height();
    r.answer(MessageType::actionResult, std::move(payload));
}

QCoro::Task<void> AgentCoordinator::captureAndReturnScreenshot(std::int64_t startTimeMs, std::string command,
                                                               RequestId requestId) {
    const auto type = protocol::messageTypeFromWire(command).value_or(MessageType::screenshot);
    co_await captureAndReturnScreenshot(startTimeMs, std::move(command), session_->signaling->bindRequest(type, requestId));
}

QCoro::Task<void> AgentCoordinator::captureAndReturnScreenshot(std::int64_t startTimeMs, std::string command,
                                                               Request request) {
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    for (int attempt = 1; attempt <= 2; ++attempt) {
        std::optional<media::DisplayCaptureResult> captured;
        {
            const auto self = weak.lock();
            if (!self) co_return;
            const auto capture = self->screenshotCapture_.captureFullDisplayAsync;
            if (capture) {
                auto pending = capture(true, self->deps_.capture.currentDisplayID(), media::CaptureFormat::jpeg(0.8),
                                       std::nullopt, false);
                captured = co_await std::move(pending);
            }
        }
        auto self = weak.lock();
        if (!self) co_return;
        if (captured) {
            if (attempt == 2) coordinatorLog("Screenshot succeeded on retry attempt 2");
            if (!request.answerable()) co_return;
            self->sendCapturedScreenshot(captured->cgImage, std::nullopt, startTimeMs, command, request);
            co_return;
        }
        coordinatorLog("Screenshot capture attempt " + std::to_string(attempt) + "/2 failed — retrying in 500ms...");
        if (attempt == 1) {
            auto& scheduler = self->deps_.scheduler;
            self.reset();
            co_await core::delay(scheduler, kCaptureRetryPause);
        }
    }
    const auto self = weak.lock();
    if (!self) co_return;
    reply(request, failedAfter(command, "Screenshot capture failed after 2 attempts",
                            static_cast<double>(self->deps_.clock.uptimeMillis() - startTimeMs)));
}

void AgentCoordinator::sendCapturedScreenshot(const media::CapturedImage& image,
                                              const std::optional<protocol::CapturedWindowIdentity>& capturedWindow,
                                              std::int64_t startTimeMs, const std::string& command,
                                              const Request& request) {
    const auto elapsed = [&] { return static_cast<double>(deps_.clock.uptimeMillis() - startTimeMs); };
    const auto scaled = scaledToWidth(image, kMaxWebSocketWidth, 1);
    const auto encoded = media::ScreenshotService::encode(scaled, media::CaptureFormat::jpeg(0.7));
    if (!encoded) return reply(request, failedAfter(command, "JPEG compression failed", elapsed()));
    protocol::ScreenshotWAPayload picture;
    picture.capturedWindow = capturedWindow;
    picture.imageBase64 =
        core::base64Encode(std::string_view(encoded->data.constData(), static_cast<std::size_t>(encoded->data.size())));
    picture.mimeType = encoded->mimeType;
    picture.width = scaled.image.width();
    picture.height = scaled.image.height();
    picture.sizeBytes = encoded->data.size();
    picture.durationMs = elapsed();
    auto json = core::encodeRecord(picture);
    if (!json) return reply(request, failedAfter(command, "Failed to encode response payload", picture.durationMs));
    auto payload = protocol::ActionResultPayload::succeeded(command);
    payload.durationMs = picture.durationMs;
    payload.jsonPayload = std::move(*json);
    reply(request, std::move(payload));
    core::log(command, "complete — " + std::to_string(picture.width) + "x" + std::to_string(picture.height) + ", " +
                           std::to_string(picture.sizeBytes) + " bytes JPEG, " + milliseconds(picture.durationMs) +
                           "ms");
}

// ---- file transfer ----

void AgentCoordinator::didReceiveReadFileData(S& s, const protocol::ReadFileDataPayload& p, const RequestId& id) {
    using Error = protocol::FileTransferErrorPayload;
    coordinatorLog("READ_FILE_DATA received — fileId: " + p.fileId);
    if (!id) return;
    const Request r = s.bindRequest(MessageType::readFileData, id);
    auto& transfers = fileTransfers();
    {
        std::unique_lock lock(transfers.transferLock);
        if (transfers.activeTransferId) {
            lock.unlock();
            return (void)r.answer(MessageType::fileTransferError, Error::transferInProgress(p.requestId));
        }
        transfers.activeTransferId = p.requestId;
    }
    // Everything the transfer needs is taken now: a later reply must still fit this connection, and
    // the file must lie in what the owner grants at this moment.
    const auto url = session_->fileLauncher ? session_->fileLauncher->resolveFile(p.fileId) : std::nullopt;
    const auto roots = session_->bookmarks ? session_->bookmarks->activeRoots() : files::GrantedRoots{};
    auto channel = deps_.peer ? deps_.peer->dataTransferChannel() : nullptr;
    deps_.scheduler.runInBackgroundFor(
        [url, roots, channel, id = p.requestId]() -> std::shared_ptr<PreparedTransfer> {
            auto prepared = std::make_shared<PreparedTransfer>();
            prepared->requestId = id;
            const auto fail = [&](Error error) {
                prepared->error = std::move(error);
                return prepared;
            };
            if (!url) return fail(Error::fileNotFound(id));
            // Confined as chunk reads are: below a granted folder, no secret-bearing name or folder.
            auto reference = files::NativeFileReference::make(*url, roots);
            if (!reference || (*reference)->isDirectory()) return fail(Error::fileNotFound(id));
            auto file = (*reference)->openForReading();
            if (!file) return fail(Error::openFailed(id));
            struct stat st {};
            if (::fstat(file->get(), &st) != 0) return fail(Error::attributesUnreadable(id));
            if (!S_ISREG(st.st_mode)) return fail(Error::fileNotFound(id));
            const std::int64_t size = st.st_size;
            if (size > protocol::FileTransferStartPayload::kMaxTotalBytes) return fail(Error::fileTooLarge(id, size));
            if (!channel || channel->state() != media::DataChannelState::open)
                return fail(Error::dataChannelNotReady(id));
            // The whole file is scanned for key material before anything of it leaves.
            switch (files::sensitive::scanPrefix(file->get(), files::NativeFileReference::digest(st), size)) {
                case files::sensitive::Scan::sensitive: return fail(Error::fileNotFound(id));
                case files::sensitive::Scan::unreadable:
                    return fail(Error{id, "READ_ERROR", std::string("Could not read file.")});
                case files::sensitive::Scan::clean: break;
            }
            prepared->fileName = (*reference)->name();
            prepared->size = size;
            prepared->file = std::move(*file);
            prepared->channel = channel;
            return prepared;
        },
        [weak = weak_from_this(), transfers = transfers_, r](std::shared_ptr<PreparedTransfer> prepared) {
            const auto self = weak.lock();
            if (!self || !r.answerable()) return transfers->release(prepared->requestId);
            if (!prepared->error && prepared->channel->state() != media::DataChannelState::open)
                prepared->error = Error::dataChannelNotReady(prepared->requestId);
            if (prepared->error) {
                r.answer(MessageType::fileTransferError, std::move(*prepared->error));
                return transfers->release(prepared->requestId);
            }
            self->startFileTransfer(std::move(prepared), r);
        });
}

void AgentCoordinator::startFileTransfer(std::shared_ptr<PreparedTransfer> prepared, Request r) {
    const auto total = DataChannelFrame::totalFor(prepared->size);
    protocol::FileTransferStartPayload start;
    start.requestId = prepared->requestId;
    start.fileName = prepared->fileName;
    start.totalBytes = prepared->size;
    start.totalChunks = total;
    r.answer(MessageType::fileTransferStart, std::move(start));

    enum class Ended : std::uint8_t { complete, stopped, readError };
    deps_.scheduler.runInBackgroundFor(
        [prepared, transfers = transfers_, total]() -> Ended {
            const auto& id = prepared->requestId;
            DataChannelFrame frame;
            frame.type = DataChannelFrame::Type::file;
            frame.total = static_cast<std::uint16_t>(total);
            frame.tag = DataChannelFrame::transferTag(id);
            std::string message;
            // Exactly the announced frames, at most the announced bytes: a file that grew meanwhile
            // is cut at its announced size, one that shrank is a read error.
            for (std::int64_t i = 0; i < total; ++i) {
                if (transfers->isCancelled(id)) {
                    transferLog("Transfer cancelled or DC closed: " + id);
                    return Ended::stopped;
                }
                const auto offset = i * static_cast<std::int64_t>(DataChannelFrame::kMaxPayloadBytes);
                const auto length = static_cast<std::size_t>(
                    std::min<std::int64_t>(DataChannelFrame::kMaxPayloadBytes, prepared->size - offset));
                message.resize(DataChannelFrame::kHeaderBytes + length);
                if (!preadExactly(prepared->file.get(), message.data() + DataChannelFrame::kHeaderBytes, length, offset))
                    return Ended::readError;
                frame.index = static_cast<std::uint16_t>(i);
                frame.last = i == total - 1;
                frame.writeHeader(message.data());
                switch (DataChannelFrame::sendWithBackPressure(*prepared->channel, message)) {
                    case DataChannelFrame::Sent::sent: break;
                    case DataChannelFrame::Sent::stalled:
                        transferLog("Transfer stalled — DataChannel did not drain for 10 s: " + id);
                        return Ended::stopped;
                    case DataChannelFrame::Sent::closed:
                        transferLog("Transfer cancelled or DC closed: " + id);
                        return Ended::stopped;
                }
            }
            return Ended::complete;
        },
        [weak = weak_from_this(), transfers = transfers_, prepared, r](Ended ended) {
            prepared->file.reset();
            transfers->release(prepared->requestId);
            if (ended != Ended::readError || weak.expired() || !r.answerable()) return;
            transferLog("Transfer read failed: " + prepared->requestId);
            r.answer(MessageType::fileTransferError,
                     protocol::FileTransferErrorPayload{prepared->requestId, "READ_ERROR",
                                                        std::string("Could not read file.")});
        });
}

void AgentCoordinator::didReceiveCancelFileTransfer(S&, const protocol::CancelFileTransferPayload& p, const RequestId&) {
    coordinatorLog("CANCEL_FILE_TRANSFER received — reqId: " + p.requestId);
    auto& transfers = fileTransfers();
    {
        std::lock_guard lock(transfers.transferLock);
        transfers.cancelledTransfers.insert(p.requestId);
    }
    deps_.scheduler.callAfter(kCancelMarkLifetime, [weak = std::weak_ptr(transfers_), id = p.requestId] {
        const auto marks = weak.lock();
        if (!marks) return;
        std::lock_guard lock(marks->transferLock);
        marks->cancelledTransfers.erase(id);
    });
}

}  // namespace vantorel::coordinator
