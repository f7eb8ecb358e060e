#include "protocol/capture_payloads.h"

#include "protocol/coding.h"

namespace vantorel::protocol {
namespace {
using coding::Json;
using coding::ObjectReader;
using coding::put;
}  // namespace

void to_json(Json& j, const CapturedWindowIdentity& v) {
    j = Json::object();
    j["windowId"] = v.windowId;
    j["appBundleId"] = v.appBundleId;
    j["appName"] = v.appName;
}
void from_json(const Json& j, CapturedWindowIdentity& v) {
    ObjectReader r(j);
    v.windowId = r.string("windowId");
    v.appBundleId = r.string("appBundleId");
    v.appName = r.string("appName");
}

void to_json(Json& j, const ScreenshotWAPayload& v) {
    j = Json::object();
    put(j, "capturedAt", v.capturedAt);
    put(j, "capturedWindow", v.capturedWindow);
    j["imageBase64"] = v.imageBase64;
    j["mimeType"] = v.mimeType;
    j["width"] = v.width;
    j["height"] = v.height;
    j["sizeBytes"] = v.sizeBytes;
    j["durationMs"] = v.durationMs;
}
void from_json(const Json& j, ScreenshotWAPayload& v) {
    ObjectReader r(j);
    v.capturedAt = r.optString("capturedAt");
    v.capturedWindow = r.optRecord<CapturedWindowIdentity>("capturedWindow");
    v.imageBase64 = r.string("imageBase64");
    v.mimeType = r.string("mimeType");
    v.width = r.int64("width");
    v.height = r.int64("height");
    v.sizeBytes = r.int64("sizeBytes");
    v.durationMs = r.number("durationMs");
}

void to_json(Json& j, const ScreenshotReadPayload& v) {
    j = Json::object();
    j["success"] = v.success;
    j["command"] = v.command;
    j["capturedAt"] = v.capturedAt;
    j["imageBase64"] = v.imageBase64;
    j["mimeType"] = v.mimeType;
    j["width"] = v.width;
    j["height"] = v.height;
}
void from_json(const Json& j, ScreenshotReadPayload& v) {
    ObjectReader r(j);
    v.success = r.boolean("success");
    v.command = r.string("command");
    v.capturedAt = r.string("capturedAt");
    v.imageBase64 = r.string("imageBase64");
    v.mimeType = r.string("mimeType");
    v.width = r.int64("width");
    v.height = r.int64("height");
}

void to_json(Json& j, const OpenAppAndCapturePayload& v) {
    j = Json::object();
    put(j, "appBundleId", v.appBundleId);
    put(j, "appName", v.appName);
    put(j, "windowId", v.windowId);
    put(j, "expectedWindowTitle", v.expectedWindowTitle);
    j["captureMode"] = v.captureMode;
    put(j, "delayAfterVisibleMs", v.delayAfterVisibleMs);
    put(j, "timeoutMs", v.timeoutMs);
}
void from_json(const Json& j, OpenAppAndCapturePayload& v) {
    ObjectReader r(j);
    v.appBundleId = r.optString("appBundleId");
    v.appName = r.optString("appName");
    v.windowId = r.optString("windowId");
    v.expectedWindowTitle = r.optString("expectedWindowTitle");
    v.captureMode = r.string("captureMode");
    v.delayAfterVisibleMs = r.optInt64("delayAfterVisibleMs");
    v.timeoutMs = r.optInt64("timeoutMs");
}

void to_json(Json& j, const OpenFileAndCapturePayload& v) {
    j = Json::object();
    j["fileId"] = v.fileId;
    j["captureMode"] = v.captureMode;
    put(j, "delayAfterVisibleMs", v.delayAfterVisibleMs);
    put(j, "timeoutMs", v.timeoutMs);
}
void from_json(const Json& j, OpenFileAndCapturePayload& v) {
    ObjectReader r(j);
    v.fileId = r.string("fileId");
    v.captureMode = r.string("captureMode");
    v.delayAfterVisibleMs = r.optInt64("delayAfterVisibleMs");
    v.timeoutMs = r.optInt64("timeoutMs");
}

void to_json(Json& j, const RevealFileAndCapturePayload& v) {
    j = Json::object();
    j["fileId"] = v.fileId;
    j["captureMode"] = v.captureMode;
    put(j, "delayAfterVisibleMs", v.delayAfterVisibleMs);
    put(j, "timeoutMs", v.timeoutMs);
}
void from_json(const Json& j, RevealFileAndCapturePayload& v) {
    ObjectReader r(j);
    v.fileId = r.string("fileId");
    v.captureMode = r.string("captureMode");
    v.delayAfterVisibleMs = r.optInt64("delayAfterVisibleMs");
    v.timeoutMs = r.optInt64("timeoutMs");
}

}  // namespace vantorel::protocol
