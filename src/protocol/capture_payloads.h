#pragma once
// Screenshot and capture records.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record_decl.h"

namespace vantorel::protocol {

// The window a picture shows.
struct CapturedWindowIdentity {
    std::string windowId;
    std::string appBundleId;
    std::string appName;
};
VT_RECORD(CapturedWindowIdentity);

// A JPEG picture: the answer to "SCREENSHOT" and "SCREENSHOT_WA", and the `jsonPayload` of the
// open-and-capture answers.
struct ScreenshotWAPayload {
    std::optional<std::string> capturedAt;
    std::optional<CapturedWindowIdentity> capturedWindow;
    std::string imageBase64;
    std::string mimeType = "image/jpeg";
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t sizeBytes = 0;
    double durationMs = 0.0;
};
VT_RECORD(ScreenshotWAPayload);

// The successful answer to "SCREENSHOT_READ".
struct ScreenshotReadPayload {
    bool success = true;
    std::string command = "SCREENSHOT_READ";
    std::string capturedAt;
    std::string imageBase64;
    std::string mimeType = "image/jpeg";
    std::int64_t width = 0;
    std::int64_t height = 0;
};
VT_RECORD(ScreenshotReadPayload);

// Request "OPEN_APP_AND_CAPTURE". `captureMode` is "app", "window" or "screen".
struct OpenAppAndCapturePayload {
    std::optional<std::string> appBundleId;
    std::optional<std::string> appName;
    std::optional<std::string> windowId;
    std::optional<std::string> expectedWindowTitle;
    std::string captureMode;
    std::optional<std::int64_t> delayAfterVisibleMs;
    std::optional<std::int64_t> timeoutMs;
};
VT_RECORD(OpenAppAndCapturePayload);

// Request "OPEN_FILE_AND_CAPTURE".
struct OpenFileAndCapturePayload {
    std::string fileId;
    std::string captureMode;
    std::optional<std::int64_t> delayAfterVisibleMs;
    std::optional<std::int64_t> timeoutMs;
};
VT_RECORD(OpenFileAndCapturePayload);

// Request "REVEAL_FILE_AND_CAPTURE".
struct RevealFileAndCapturePayload {
    std::string fileId;
    std::string captureMode;
    std::optional<std::int64_t> delayAfterVisibleMs;
    std::optional<std::int64_t> timeoutMs;
};
VT_RECORD(RevealFileAndCapturePayload);

}  // namespace vantorel::protocol
