// The capture and data-channel family: full-display screenshots (the control plane's strict read,
// the shared path behind "SCREENSHOT" and the viewer's compact request, the retrying capture of the
// capture flows), "OPEN_APP_AND_CAPTURE", the file capture flows, and whole-file transfers to the
// viewer as framed chunks.
//
// Every reply made after a wait goes out only on the connection the request arrived on. Frames are
// sent from background work; the transfer's WebSocket messages are sent from the main thread, and
// "FILE_TRANSFER_START" before the first frame.
#include "coordinator/coordinator_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <set>

#include "account/auth_service.h"
#include "coordinator/coordinator_desktop.h"
#include "coordinator/coordinator_ports.h"
#include "coordinator/coordinator_session.h"
#include "coordinator/data_channel_frame.h"
#include "core/digest.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "core/private_files.h"
#include "core/record.h"
#include "core/text.h"
#include "desktop/app_launcher_service.h"
#include "desktop/window_service.h"
#include "files/grants/bookmark_manager.h"
#include "files/grants/native_file_reference.h"
#include "files/grants/sensitive_content.h"
#include "files/search/file_launcher_internal.h"
#include "files/search/file_launcher_service.h"
#include "media/capture_service.h"
#include "platform/screen_capture_access.h"

namespace vantorel::coordinator {


using protocol::MessageType;
using signaling::Request;

namespace {

void coordinatorLog(const std::string& message) { core::log("Coordinator", message); }
void transferLog(const std::string& message) { core::log("FileTransfer", message); }

void reply(const signaling::Request& r, protocol::ActionResultPayload payload) {
    CoordinatorSession::reply(r, std::move(payload));
}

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

}  // namespace

CoordinatorCapture::CoordinatorCapture(CoordinatorSession& session, Dependencies dependencies)
    : session_(session), deps_(std::move(dependencies)) {}

CoordinatorCapture::~CoordinatorCapture() = default;

// ---- the transfer slot ----

struct CoordinatorCapture::FileTransfers {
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
struct CoordinatorCapture::PreparedTransfer {
    std::string requestId;
    std::optional<protocol::FileTransferErrorPayload> error;
    std::string fileName;
    std::int64_t size = 0;
    core::UniqueFd file;
    std::shared_ptr<media::DataChannel> channel;
};

CoordinatorCapture::FileTransfers& CoordinatorCapture::fileTransfers() {
    if (!transfers_) transfers_ = std::make_shared<FileTransfers>();
    return *transfers_;
}

bool CoordinatorCapture::fileTransferActive() const {
    if (!transfers_) return false;
    std::lock_guard lock(transfers_->transferLock);
    return transfers_->activeTransferId.has_value();
}

// ---- screenshots ----

void CoordinatorCapture::websocketScreenshot(const Request& request) {
    coordinatorLog("SCREENSHOT received via WebSocket — delegating to shared handler");
    screenshot(request, "websocket");
}

void CoordinatorCapture::screenshotWA(const Request& request) {
    coordinatorLog("SCREENSHOT_WA received — delegating to shared handler");
    if (auto asScreenshot = request.alongside(MessageType::screenshot, request.id()))
        screenshot(std::move(*asScreenshot), "websocket");
}

// Both are called as the request arrives. The viewer's data-channel request is answered over this
// connection too, so it is bound to the connection current when it arrived.
void CoordinatorCapture::screenshot(Request request, std::string source) {
    const auto channel = source == "datachannel" && deps_.peer ? deps_.peer->dataTransferChannel() : nullptr;
    const auto display = deps_.capture.currentDisplayID();
    const auto& clock = session_.clock;
    const std::int64_t start = clock.uptimeMillis();
    struct Outcome {
        std::optional<protocol::ActionResultPayload> failure;
        std::optional<protocol::ScreenshotWAPayload> picture;
        bool dropped = false;  // its account went while frames were going out: nothing more is sent
    };
    const auto asked = answerEpoch_->load();
    session_.scheduler.runInBackgroundFor(
        [capture = screenshotCapture_.captureFullDisplay, channel, display, &clock, start, source,
         epoch = answerEpoch_, asked]() -> Outcome {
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
                    if (epoch->load() != asked) return {std::nullopt, std::nullopt, true};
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
            if (weak.expired() || outcome.dropped) return;
            if (outcome.failure) reply(request, std::move(*outcome.failure));
            if (outcome.picture) request.answer(MessageType::actionResult, std::move(*outcome.picture));
        });
}

void CoordinatorCapture::screenshotRead(const Request& r) {
    const auto& s = *session_.signaling;
    const auto& context = r.context();
    const auto& credentials = session_.auth()->credentials();
    if (!s.isConnected() || !context.uid || context.uid->empty() || !credentials || credentials->uid != *context.uid ||
        !session_.authority->hasLeaseTransport())
        return;
    const auto refuse = [&](const char* code) {
        reply(r, protocol::ActionResultPayload::failed("SCREENSHOT_READ", code));
    };
    if (session_.screenLocked()) return refuse("SCREENSHOT_READ_LOCKED");
    const auto& access = deps_.screenCaptureAccess;
    if (!access || !access->preflight()) return refuse("SCREENSHOT_READ_PERMISSION");
    if (screenshotReadInProgress_) return refuse("SCREENSHOT_READ_BUSY");
    screenshotReadInProgress_ = true;
    screenshotReadTask(weak_from_this(), r, session_.screenEpoch,
                       session_.clock.uptimeMillis() + kScreenshotReadDeadline.count());
}

QCoro::Task<void> CoordinatorCapture::screenshotReadTask(Weak weak, Request r,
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
    const auto& credentials = self->session_.auth()->credentials();
    const auto& context = r.context();
    if (!r.answerable() || !self->session_.authority->hasLeaseTransport() || !credentials || !context.uid ||
        credentials->uid != *context.uid)
        co_return;
    if (self->session_.clock.uptimeMillis() >= deadlineMs) co_return;
    const auto refuse = [&](const char* code) {
        reply(r, protocol::ActionResultPayload::failed("SCREENSHOT_READ", code));
    };
    if (self->session_.screenEpoch != epoch || self->session_.screenLocked()) co_return refuse("SCREENSHOT_READ_LOCKED");
    const auto& access = self->deps_.screenCaptureAccess;
    if (!access || !access->preflight()) co_return refuse("SCREENSHOT_READ_PERMISSION");
    if (!captured || captured->data.isEmpty() || captured->data.size() > kMaxScreenshotReadBytes)
        co_return refuse("SCREENSHOT_READ_UNAVAILABLE");
    protocol::ScreenshotReadPayload payload;
    payload.capturedAt = nowIso8601(self->session_.clock);
    payload.imageBase64 = core::base64Encode(
        std::string_view(captured->data.constData(), static_cast<std::size_t>(captured->data.size())));
    payload.mimeType = captured->mimeType;
    payload.width = captured->cgImage.image.width();
    payload.height = captured->cgImage.image.height();
    r.answer(MessageType::actionResult, std::move(payload));
}

QCoro::Task<void> CoordinatorCapture::captureAndReturnScreenshot(std::int64_t startTimeMs, std::string command,
                                                               Request request) {
    const Weak weak = weak_from_this();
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
            auto& scheduler = self->session_.scheduler;
            self.reset();
            co_await core::delay(scheduler, kCaptureRetryPause);
        }
    }
    const auto self = weak.lock();
    if (!self) co_return;
    reply(request, failedAfter(command, "Screenshot capture failed after 2 attempts",
                            static_cast<double>(self->session_.clock.uptimeMillis() - startTimeMs)));
}

void CoordinatorCapture::sendCapturedScreenshot(const media::CapturedImage& image,
                                              const std::optional<protocol::CapturedWindowIdentity>& capturedWindow,
                                              std::int64_t startTimeMs, const std::string& command,
                                              const Request& request) {
    const auto elapsed = [&] { return static_cast<double>(session_.clock.uptimeMillis() - startTimeMs); };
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

void CoordinatorCapture::readFileData(const protocol::ReadFileDataPayload& p, const Request& r) {
    using Error = protocol::FileTransferErrorPayload;
    coordinatorLog("READ_FILE_DATA received — fileId: " + p.fileId);
    if (!r.id()) return;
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
    const auto url = session_.fileLauncher ? session_.fileLauncher->resolveFile(p.fileId) : std::nullopt;
    const auto roots = session_.bookmarks ? session_.bookmarks->activeRoots() : files::GrantedRoots{};
    auto channel = deps_.peer ? deps_.peer->dataTransferChannel() : nullptr;
    const auto asked = answerEpoch_->load();
    session_.scheduler.runInBackgroundFor(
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
        [weak = weak_from_this(), transfers = transfers_, r, asked](std::shared_ptr<PreparedTransfer> prepared) {
            const auto self = weak.lock();
            if (!self || !r.answerable()) return transfers->release(prepared->requestId);
            if (!prepared->error && prepared->channel->state() != media::DataChannelState::open)
                prepared->error = Error::dataChannelNotReady(prepared->requestId);
            if (prepared->error) {
                r.answer(MessageType::fileTransferError, std::move(*prepared->error));
                return transfers->release(prepared->requestId);
            }
            self->startFileTransfer(std::move(prepared), r, asked);
        });
}

void CoordinatorCapture::startFileTransfer(std::shared_ptr<PreparedTransfer> prepared, Request r,
                                           std::uint64_t asked) {
    const auto total = DataChannelFrame::totalFor(prepared->size);
    protocol::FileTransferStartPayload start;
    start.requestId = prepared->requestId;
    start.fileName = prepared->fileName;
    start.totalBytes = prepared->size;
    start.totalChunks = total;
    r.answer(MessageType::fileTransferStart, std::move(start));

    enum class Ended : std::uint8_t { complete, stopped, readError };
    session_.scheduler.runInBackgroundFor(
        [prepared, transfers = transfers_, total, epoch = answerEpoch_, asked]() -> Ended {
            const auto& id = prepared->requestId;
            DataChannelFrame frame;
            frame.type = DataChannelFrame::Type::file;
            frame.total = static_cast<std::uint16_t>(total);
            frame.tag = DataChannelFrame::transferTag(id);
            std::string message;
            // Exactly the announced frames, at most the announced bytes: a file that grew meanwhile
            // is cut at its announced size, one that shrank is a read error.
            for (std::int64_t i = 0; i < total; ++i) {
                if (transfers->isCancelled(id) || epoch->load() != asked) {
                    transferLog("Transfer cancelled or DC closed: " + id);
                    return Ended::stopped;
                }
                const auto offset = i * static_cast<std::int64_t>(DataChannelFrame::kMaxPayloadBytes);
                const auto length = static_cast<std::size_t>(
                    std::min<std::int64_t>(DataChannelFrame::kMaxPayloadBytes, prepared->size - offset));
                message.resize(DataChannelFrame::kHeaderBytes + length);
                if (!core::readExactlyAt(prepared->file.get(), message.data() + DataChannelFrame::kHeaderBytes, length,
                                         offset))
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

void CoordinatorCapture::dropDataChannelAnswers() { answerEpoch_->fetch_add(1); }

void CoordinatorCapture::cancelFileTransfer(const protocol::CancelFileTransferPayload& p) {
    coordinatorLog("CANCEL_FILE_TRANSFER received — reqId: " + p.requestId);
    auto& transfers = fileTransfers();
    {
        std::lock_guard lock(transfers.transferLock);
        transfers.cancelledTransfers.insert(p.requestId);
    }
    session_.scheduler.callAfter(kCancelMarkLifetime, [weak = std::weak_ptr(transfers_), id = p.requestId] {
        const auto marks = weak.lock();
        if (!marks) return;
        std::lock_guard lock(marks->transferLock);
        marks->cancelledTransfers.erase(id);
    });
}


// ---- capture flows ----



namespace {


// The file manager's names on the wire and in the log.
constexpr const char* kFinderBundleId = "com.apple.finder";
constexpr const char* kFinderName = "Finder";
constexpr const char* kRevealFailed = "Failed to reveal file in Finder";

// Polls the file flows make: `timeoutMs` / 250 rounded down (none below 250), at most 240; 40
// when absent.
std::int64_t pollBudget(std::optional<std::int64_t> timeoutMs) {
    if (!timeoutMs) return CoordinatorCapture::kDefaultFilePolls;
    return std::clamp<std::int64_t>(*timeoutMs / CoordinatorCapture::kFilePollInterval.count(), 0,
                                    CoordinatorCapture::kMaxFilePolls);
}


std::int64_t capturePause(std::optional<std::int64_t> delayMs, std::int64_t fallback) {
    return std::clamp<std::int64_t>(delayMs.value_or(fallback), 0, CoordinatorCapture::kMaxCapturePauseMs);
}

}  // namespace

// ---- open and reveal with a capture ----
// The file is opened or revealed through the file launcher, so only a confined, non-executable file
// under the granted folders reaches an application; then the flow waits for a window and captures.

void CoordinatorCapture::openFileAndCapture(const protocol::OpenFileAndCapturePayload& p, const Request& r) {
    coordinatorLog("OPEN_FILE_AND_CAPTURE received — fileId: " + p.fileId);
    openFileAndCaptureTask(weak_from_this(), p, r);
}

void CoordinatorCapture::revealFileAndCapture(const protocol::RevealFileAndCapturePayload& p, const Request& r) {
    coordinatorLog("REVEAL_FILE_AND_CAPTURE received — fileId: " + p.fileId);
    revealFileAndCaptureTask(weak_from_this(), p, r);
}

QCoro::Task<void> CoordinatorCapture::openFileAndCaptureTask(Weak weak,
                                                           protocol::OpenFileAndCapturePayload p, Request r) {
    constexpr const char* kCommand = "OPEN_FILE_AND_CAPTURE";
    auto self = weak.lock();
    if (!self) co_return;
    const std::int64_t startedAt = self->session_.clock.uptimeMillis();
    const auto fail = [&](const std::shared_ptr<CoordinatorCapture>& owner, std::string error) {
        reply(r, failedAfter(kCommand, std::move(error), owner->session_.elapsedSince(startedAt)));
    };
    const auto launcher = self->session_.fileLauncher;
    if (!launcher || !launcher->resolveFile(p.fileId)) co_return fail(self, "File not found or expired");

    // The launcher answers once before any launch (a refusal, or the reveal when no application
    // handles the type), or "launching" and then the launch's outcome.
    struct Opened {
        std::optional<std::string> appName;
        protocol::FileOpenActionResult outcome;
    };
    files::launcher::Continuation<Opened> opened(self->session_.scheduler);
    auto appName = std::make_shared<std::optional<std::string>>();
    launcher->openFile(p.fileId, r.id().value_or(std::string()), [opened, appName](const protocol::FileOpenActionResult& e) {
        if (e.action == "launching") {
            *appName = e.defaultAppName.value_or("");
            return;
        }
        opened.resume(Opened{*appName, e});
    });
    self.reset();
    const Opened result = co_await opened;
    self = weak.lock();
    if (!self) co_return;

    std::optional<std::string> bundleId;
    std::string name;
    std::int64_t defaultPause = 1500;
    const auto& event = result.outcome;
    if (!result.appName) {
        // No launch was tried: the file was revealed, or refused.
        if (event.action != "revealedInFinder") co_return fail(self, event.error.value_or(kRevealFailed));
        bundleId = kFinderBundleId;
        name = kFinderName;
    } else {
        bundleId = event.frontmostAppBundleId;
        name = *result.appName;
        coordinatorLog(std::string("Opening file with default app: ") + (name.empty() ? "unknown" : name) + " (" +
                       bundleId.value_or("") + ")");
        if (event.action == "error") {
            const std::string error = event.error.value_or("");
            // A file that changed under the launch is a refusal, not a launch failure.
            if (error == files::toString(files::NativeFileError::changed)) co_return fail(self, error);
            coordinatorLog("Failed to launch handler app: " + error);
        }
    }
    waitAndCaptureScreen(weak, bundleId, name, p.timeoutMs, capturePause(p.delayAfterVisibleMs, defaultPause),
                         "Warning: Polling timed out. No visible window detected for file. Capturing screen anyway.",
                         startedAt, kCommand, r);
}

QCoro::Task<void> CoordinatorCapture::revealFileAndCaptureTask(Weak weak,
                                                             protocol::RevealFileAndCapturePayload p, Request r) {
    constexpr const char* kCommand = "REVEAL_FILE_AND_CAPTURE";
    auto self = weak.lock();
    if (!self) co_return;
    const std::int64_t startedAt = self->session_.clock.uptimeMillis();
    const auto launcher = self->session_.fileLauncher;
    std::optional<std::string> error = std::string(protocol::FileOpenActionResult::kFileNotFound);
    if (launcher) {
        self.reset();
        const auto revealed = co_await launcher->revealFile(p.fileId);
        self = weak.lock();
        if (!self) co_return;
        error = revealed.success ? std::nullopt : std::optional(revealed.error.value_or(kRevealFailed));
    }
    if (error) co_return reply(r, failedAfter(kCommand, *error, self->session_.elapsedSince(startedAt)));
    waitAndCaptureScreen(weak, std::string(kFinderBundleId), kFinderName, p.timeoutMs,
                         capturePause(p.delayAfterVisibleMs, 750),
                         "Warning: Polling timed out. No Finder window detected. Capturing screen anyway.", startedAt,
                         kCommand, r);
}

QCoro::Task<void> CoordinatorCapture::waitAndCaptureScreen(Weak weak,
                                                         std::optional<std::string> bundleId, std::string appName,
                                                         std::optional<std::int64_t> timeoutMs, std::int64_t pauseMs,
                                                         std::string timeoutLine, std::int64_t startedAt,
                                                         std::string command, Request r) {
    const std::int64_t budget = pollBudget(timeoutMs);
    bool visible = false;
    for (std::int64_t poll = 0; poll < budget && !visible; ++poll) {
        auto self = weak.lock();
        if (!self || !r.answerable()) co_return;
        visible = self->deps_.desktop.checkHasVisibleWindow(bundleId, appName, std::nullopt);
        if (visible) break;
        auto& scheduler = self->session_.scheduler;
        self.reset();
        co_await core::delay(scheduler, kFilePollInterval);
    }
    if (!visible) coordinatorLog(timeoutLine);
    {
        auto self = weak.lock();
        if (!self) co_return;
        auto& scheduler = self->session_.scheduler;
        self.reset();
        co_await core::delay(scheduler, std::chrono::milliseconds(pauseMs));
    }
    auto self = weak.lock();
    if (!self || !r.answerable()) co_return;
    co_await self->captureAndReturnScreenshot(startedAt, std::move(command), std::move(r));
}

// ---- open an application and capture it ----

namespace {

constexpr const char* kOpenAppCommand = "OPEN_APP_AND_CAPTURE";

bool capturesWindow(const std::string& mode) { return mode == "window" || mode == "app"; }

// One capture of the shown window: the window itself with its identity, or its whole display; any
// other mode captures nothing.
QCoro::Task<std::optional<ShowAppCapture>> captureShown(CoordinatorCapture::ScreenshotCapture capture, std::string mode,
                                                        std::optional<std::string> expectedBundle,
                                                        protocol::ShowAppWindow window) {
    if (capturesWindow(mode)) {
        if (!capture.captureWindowImage) co_return std::nullopt;
        auto captured = co_await capture.captureWindowImage(window, std::move(expectedBundle));
        if (!captured) co_return std::nullopt;
        co_return ShowAppCapture{std::move(captured->image), std::move(captured->identity)};
    }
    if (mode == "screen") {
        if (!capture.captureFullDisplayAsync) co_return std::nullopt;
        auto captured = co_await capture.captureFullDisplayAsync(true, window.displayID, media::CaptureFormat::jpeg(0.8),
                                                                 std::nullopt, true);
        if (!captured) co_return std::nullopt;
        co_return ShowAppCapture{std::move(captured->cgImage), std::nullopt};
    }
    co_return std::nullopt;
}

int boundedMs(std::optional<std::int64_t> value, std::int64_t fallback, int maximum) {
    return static_cast<int>(std::clamp<std::int64_t>(value.value_or(fallback), 0, maximum));
}

}  // namespace

void CoordinatorCapture::openAppAndCapture(const protocol::OpenAppAndCapturePayload& p, const Request& r) {
    coordinatorLog(std::string("OPEN_APP_AND_CAPTURE received — app: ") +
                   p.appBundleId.value_or(p.appName.value_or("")) + ", window: " + p.windowId.value_or("-") +
                   ", mode: " + p.captureMode);
    ShowAppRequest request{p, r, session_.screenEpoch,
                           session_.clock.uptimeMillis()};
    // One at a time: the newer request supersedes the running one.
    if (showApp_) showApp_->cancel();
    showApp_ = std::make_shared<core::Cancellation>();
    showAppTask(weak_from_this(), std::move(request), showApp_);
}

QCoro::Task<void> CoordinatorCapture::showAppTask(Weak weak, ShowAppRequest request,
                                                std::shared_ptr<core::Cancellation> cancellation) {
    const auto result = co_await runShowApp(weak, request, cancellation);
    const auto self = weak.lock();
    // Nothing for a connection that is gone or was replaced.
    if (!self || !request.request.answerable()) co_return;
    if (result)
        co_return self->sendCapturedScreenshot(result->image, result->identity, request.startedAt, kOpenAppCommand,
                                               request.request);
    const auto error = result.error().description();
    coordinatorLog("OPEN_APP_AND_CAPTURE failed: " + error);
    auto payload = protocol::ActionResultPayload::failed(kOpenAppCommand, error);
    payload.durationMs = self->session_.elapsedSince(request.startedAt);
    reply(request.request, std::move(payload));
}

QCoro::Task<desktop::ShowResult<ShowAppCapture>> CoordinatorCapture::runShowApp(
    Weak weak, ShowAppRequest request, std::shared_ptr<core::Cancellation> cancellation) {
    using desktop::ShowAppTarget;
    using desktop::ShowFailure;
    using Requirement = ShowAppTarget::WindowRequirement;
    // The request holds while it is not superseded, its connection is the live one, and the screen
    // stayed unlocked in the same epoch.
    const ShowAppTarget::Validate validate = [weak, bound = request.request, epoch = request.screenEpoch,
                                              cancellation]() -> desktop::ShowResult<void> {
        if (cancellation->isCancelled()) return core::unexpected(ShowFailure::cancelledTask());
        const auto self = weak.lock();
        if (!self) return core::unexpected(ShowFailure::cancelledTask());
        if (!bound.isCurrent() || self->session_.screenEpoch != epoch || self->session_.screenLocked())
            return core::unexpected(ShowFailure::of(protocol::ShowAppError::displayChanged));
        return {};
    };
    if (auto valid = validate(); !valid) co_return core::unexpected(valid.error());
    std::optional<desktop::DesktopPlatform> platform;
    std::shared_ptr<desktop::AppLauncherService> apps;
    ScreenshotCapture capture;
    {
        const auto self = weak.lock();
        if (!self) co_return core::unexpected(ShowFailure::cancelledTask());
        if (!self->deps_.desktop.focusPlatform()) co_return core::unexpected(ShowFailure::of(protocol::ShowAppError::missingApp));
        platform.emplace(*self->deps_.desktop.focusPlatform());
        apps = self->deps_.desktop.apps();
        capture = self->screenshotCapture_;
    }
    const auto& p = request.payload;
    // A name finds its desktop id only when exactly one installed application bears it.
    ShowAppTarget::LookupBundle lookup = [apps](const std::string& name) -> std::optional<std::string> {
        if (!apps) return std::nullopt;
        std::optional<std::string> found;
        for (const auto& entry : apps->getInstalledApps()) {
            if (QString::fromStdString(entry.name).compare(QString::fromStdString(name), Qt::CaseInsensitive) != 0)
                continue;
            if (found) return std::nullopt;
            found = entry.bundleId;
        }
        return found;
    };
    auto target = ShowAppTarget::begin(
        *platform, {p.appBundleId, p.appName, p.windowId, p.expectedWindowTitle, std::nullopt, true, std::move(lookup),
                    [](std::string_view title) { return desktop::WindowService::isDummyWindow(title); }});
    if (!target) co_return core::unexpected(target.error());
    const auto requirement = capturesWindow(p.captureMode) ? Requirement::capturable : Requirement::frontmost;
    const auto shown = co_await (*target)->waitForWindow(
        boundedMs(p.timeoutMs, kOpenAppTimeoutMs, ShowAppTarget::kMaxTimeoutMs),
        boundedMs(p.delayAfterVisibleMs, kOpenAppSettleMs, ShowAppTarget::kMaxSettleMs), requirement, validate,
        cancellation);
    if (!shown) co_return core::unexpected(shown.error());
    const auto shownTarget = *target;
    const ShowAppTarget::Observe observe =
        [validate, shownTarget, requirement]() -> desktop::ShowResult<std::optional<protocol::ShowAppWindow>> {
        if (auto valid = validate(); !valid) return core::unexpected(valid.error());
        return shownTarget->currentWindow(requirement);
    };
    const ShowAppTarget::Capture<ShowAppCapture> grab = [capture, mode = p.captureMode,
                                                         bundle = p.appBundleId](protocol::ShowAppWindow window) {
        return captureShown(capture, mode, bundle, window);
    };
    co_return co_await ShowAppTarget::captureVerified<ShowAppCapture>(platform->scheduler, *shown, observe, grab,
                                                                      cancellation);
}


}  // namespace vantorel::coordinator
