#pragma once
// The capture and data-channel family: "SCREENSHOT" and "SCREENSHOT_WA" (over the WebSocket, or
// the viewer's compact request on its data channel) and the control plane's strict
// "SCREENSHOT_READ", "OPEN_APP_AND_CAPTURE", the file capture flows ("OPEN_FILE_AND_CAPTURE",
// "REVEAL_FILE_AND_CAPTURE"), and whole-file transfers ("READ_FILE_DATA", "CANCEL_FILE_TRANSFER")
// as framed chunks on the data channel.

#include <QCoroTask>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async.h"
#include "desktop/show_app_target.h"
#include "media/screenshot_service.h"
#include "protocol/capture_payloads.h"
#include "protocol/file_payloads.h"
#include "protocol/show_app.h"
#include "signaling/signaling_service.h"

namespace vantorel::media {
class CaptureService;
}
namespace vantorel::platform {
class ScreenCaptureAccess;
}

namespace vantorel::coordinator {

class CoordinatorDesktop;
class CoordinatorSession;
class PeerSession;

// What "OPEN_APP_AND_CAPTURE" captured: a window with its identity, or the window's display.
struct ShowAppCapture {
    media::CapturedImage image;
    std::optional<protocol::CapturedWindowIdentity> identity;  // none for a display image
};

class CoordinatorCapture : public std::enable_shared_from_this<CoordinatorCapture> {
public:
    // The file capture flows' limits: a poll every 250 ms, at most 240 of them, pauses within a minute.
    static constexpr std::chrono::milliseconds kFilePollInterval{250};
    static constexpr std::int64_t kMaxFilePolls = 240;
    static constexpr std::int64_t kDefaultFilePolls = 40;
    static constexpr std::int64_t kMaxCapturePauseMs = 60'000;
    // "OPEN_APP_AND_CAPTURE": how long it waits for the window, and how long the window must stay still.
    static constexpr std::int64_t kOpenAppTimeoutMs = 10'000;
    static constexpr std::int64_t kOpenAppSettleMs = 750;

    // Full-display captures. The synchronous one is called from background work and holds that
    // thread; the asynchronous one is awaited on the main thread. Unset: every capture fails.
    struct ScreenshotCapture {
        std::function<std::optional<media::DisplayCaptureResult>(bool includeCursor, std::optional<uint32_t> displayID,
                                                                 media::CaptureFormat format)>
            captureFullDisplay;
        std::function<QCoro::Task<std::optional<media::DisplayCaptureResult>>(
            bool includeCursor, std::optional<uint32_t> displayID, media::CaptureFormat format,
            std::optional<std::int64_t> maxPixelDimension, bool requireExactDisplay)>
            captureFullDisplayAsync;
        // The one window, when it still belongs to its process (and to the expected application);
        // awaited on the main thread. Unset: every window capture fails.
        std::function<QCoro::Task<std::optional<media::WindowCaptureResult>>(
            protocol::ShowAppWindow window, std::optional<std::string> expectedBundle)>
            captureWindowImage = {};
    };

    struct Dependencies {
        media::CaptureService& capture;
        // The viewer's peer, whose data channel carries pictures and files; none: the WebSocket only.
        std::shared_ptr<PeerSession> peer;
        // The screen-capture consent "SCREENSHOT_READ" checks; null: missing.
        std::shared_ptr<platform::ScreenCaptureAccess> screenCaptureAccess;
        // The desktop family: its platform and catalogue find the window to capture.
        CoordinatorDesktop& desktop;
    };
    CoordinatorCapture(CoordinatorSession& session, Dependencies dependencies);
    ~CoordinatorCapture();

    void setScreenshotCapture(ScreenshotCapture capture) { screenshotCapture_ = std::move(capture); }

    // A capture of the current display with one retry 500 ms later, answered as an "ACTION_RESULT"
    // under `command`; `startTimeMs` is on the clock's uptime scale.
    QCoro::Task<void> captureAndReturnScreenshot(std::int64_t startTimeMs, std::string command,
                                                 signaling::Request request);
    // The picture at most 1,280 px wide, re-encoded, as the JSON of a successful "ACTION_RESULT".
    void sendCapturedScreenshot(const media::CapturedImage& image,
                                const std::optional<protocol::CapturedWindowIdentity>& capturedWindow,
                                std::int64_t startTimeMs, const std::string& command, const signaling::Request& request);
    bool screenshotReadInProgress() const { return screenshotReadInProgress_; }
    // Whether a file transfer holds the one slot (any thread).
    bool fileTransferActive() const;

    // "SCREENSHOT" and "SCREENSHOT_WA" over the WebSocket: each logs its line, then the shared path
    // with source "websocket". Both are answered as "SCREENSHOT".
    void websocketScreenshot(const signaling::Request& request);
    void screenshotWA(const signaling::Request& request);
    // The shared path: the viewer's data channel when `source` is "datachannel" and its channel is
    // open, else the WebSocket.
    void screenshot(signaling::Request request, std::string source);
    void screenshotRead(const signaling::Request& r);
    void openAppAndCapture(const protocol::OpenAppAndCapturePayload& p, const signaling::Request& r);
    void openFileAndCapture(const protocol::OpenFileAndCapturePayload& p, const signaling::Request& r);
    void revealFileAndCapture(const protocol::RevealFileAndCapturePayload& p, const signaling::Request& r);
    // Without a request id only its line is written.
    void readFileData(const protocol::ReadFileDataPayload& p, const signaling::Request& r);
    void cancelFileTransfer(const protocol::CancelFileTransferPayload& p);
    // The account they were asked under is no longer signed in: screenshots and file transfers
    // under way send nothing more, on the data channel or over the WebSocket.
    void dropDataChannelAnswers();

private:
    using Weak = std::weak_ptr<CoordinatorCapture>;
    using Request = signaling::Request;
    static QCoro::Task<void> screenshotReadTask(Weak weak, Request r, std::string epoch, std::int64_t deadlineMs);
    // The one "OPEN_APP_AND_CAPTURE": what it asked for and the situation it was asked in.
    struct ShowAppRequest {
        protocol::OpenAppAndCapturePayload payload;
        Request request;
        std::string screenEpoch;
        std::int64_t startedAt = 0;  // uptime milliseconds
    };
    static QCoro::Task<void> showAppTask(Weak weak, ShowAppRequest request,
                                         std::shared_ptr<core::Cancellation> cancellation);
    // Waits for the application's window and captures it (or its display) while the request holds.
    static QCoro::Task<desktop::ShowResult<ShowAppCapture>> runShowApp(Weak weak, ShowAppRequest request,
                                                                       std::shared_ptr<core::Cancellation> cancellation);
    static QCoro::Task<void> openFileAndCaptureTask(Weak weak, protocol::OpenFileAndCapturePayload p, Request r);
    static QCoro::Task<void> revealFileAndCaptureTask(Weak weak, protocol::RevealFileAndCapturePayload p, Request r);
    // Polls for the application's window, pauses, then captures the screen and replies; nothing is
    // sent once the connection the request came on is gone.
    static QCoro::Task<void> waitAndCaptureScreen(Weak weak, std::optional<std::string> bundleId, std::string appName,
                                                  std::optional<std::int64_t> timeoutMs, std::int64_t pauseMs,
                                                  std::string timeoutLine, std::int64_t startedAt, std::string command,
                                                  Request r);
    struct FileTransfers;
    struct PreparedTransfer;
    FileTransfers& fileTransfers();
    // `asked`: the answer epoch when the transfer was asked for.
    void startFileTransfer(std::shared_ptr<PreparedTransfer> prepared, Request r, std::uint64_t asked);

    CoordinatorSession& session_;
    Dependencies deps_;
    ScreenshotCapture screenshotCapture_;
    bool screenshotReadInProgress_ = false;
    std::shared_ptr<core::Cancellation> showApp_;  // the running "OPEN_APP_AND_CAPTURE"'s; a new one cancels it
    // The transfer slot and the cancellation marks, shared with the transfer's background work.
    std::shared_ptr<FileTransfers> transfers_;
    // Raised by dropDataChannelAnswers(); work that finds it changed since it was asked for stops.
    using AnswerEpoch = std::shared_ptr<std::atomic<std::uint64_t>>;
    AnswerEpoch answerEpoch_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace vantorel::coordinator
