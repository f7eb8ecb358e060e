#include "protocol/capture_payloads.h"

#include "core/record.h"

namespace vantorel::protocol {

VT_RECORD_TABLE(CapturedWindowIdentity,
                VT_FIELD(CapturedWindowIdentity, windowId),
                VT_FIELD(CapturedWindowIdentity, appBundleId),
                VT_FIELD(CapturedWindowIdentity, appName))

VT_RECORD_TABLE(ScreenshotWAPayload,
                VT_FIELD(ScreenshotWAPayload, capturedAt),
                VT_FIELD(ScreenshotWAPayload, capturedWindow),
                VT_FIELD(ScreenshotWAPayload, imageBase64),
                VT_FIELD(ScreenshotWAPayload, mimeType),
                VT_FIELD(ScreenshotWAPayload, width),
                VT_FIELD(ScreenshotWAPayload, height),
                VT_FIELD(ScreenshotWAPayload, sizeBytes),
                VT_FIELD(ScreenshotWAPayload, durationMs))

VT_RECORD_TABLE(ScreenshotReadPayload,
                VT_FIELD(ScreenshotReadPayload, success),
                VT_FIELD(ScreenshotReadPayload, command),
                VT_FIELD(ScreenshotReadPayload, capturedAt),
                VT_FIELD(ScreenshotReadPayload, imageBase64),
                VT_FIELD(ScreenshotReadPayload, mimeType),
                VT_FIELD(ScreenshotReadPayload, width),
                VT_FIELD(ScreenshotReadPayload, height))

VT_RECORD_TABLE(OpenAppAndCapturePayload,
                VT_FIELD(OpenAppAndCapturePayload, appBundleId),
                VT_FIELD(OpenAppAndCapturePayload, appName),
                VT_FIELD(OpenAppAndCapturePayload, windowId),
                VT_FIELD(OpenAppAndCapturePayload, expectedWindowTitle),
                VT_FIELD(OpenAppAndCapturePayload, captureMode),
                VT_FIELD(OpenAppAndCapturePayload, delayAfterVisibleMs),
                VT_FIELD(OpenAppAndCapturePayload, timeoutMs))

VT_RECORD_TABLE(OpenFileAndCapturePayload,
                VT_FIELD(OpenFileAndCapturePayload, fileId),
                VT_FIELD(OpenFileAndCapturePayload, captureMode),
                VT_FIELD(OpenFileAndCapturePayload, delayAfterVisibleMs),
                VT_FIELD(OpenFileAndCapturePayload, timeoutMs))

VT_RECORD_TABLE(RevealFileAndCapturePayload,
                VT_FIELD(RevealFileAndCapturePayload, fileId),
                VT_FIELD(RevealFileAndCapturePayload, captureMode),
                VT_FIELD(RevealFileAndCapturePayload, delayAfterVisibleMs),
                VT_FIELD(RevealFileAndCapturePayload, timeoutMs))

}  // namespace vantorel::protocol
