// Values a record derives by itself, and the fixed shapes of the agent's own messages.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/record.h"
#include "protocol/records.h"

namespace vantorel::protocol {
namespace {

using nlohmann::json;

template <typename T>
json encode(const T& value) {
    const auto text = core::encodeRecord(value);
    if (!text) throw std::runtime_error("record not written");
    return json::parse(*text);
}

TEST(AgentMessagesTest, FreshRegisterCarriesTheProtocolVariantsOnly) {
    const json j = encode(RegisterPayload{});
    EXPECT_EQ(j, json::parse(R"({"humanWebRTCVersion":1,"chatActionVersion":1,"mcpActivityVersion":1})"));
    EXPECT_FALSE(j.contains("screenshotReadVersion"));
}

TEST(AgentMessagesTest, SuccessfulActionResultHasExactlySuccessAndCommand) {
    EXPECT_EQ(encode(ActionResultPayload::succeeded("LAUNCH_APP")), json::parse(R"({"success":true,"command":"LAUNCH_APP"})"));
    EXPECT_EQ(encode(ActionResultPayload::failed("CANCEL_TASK", "TASK_NOT_FOUND")),
              json::parse(R"({"success":false,"command":"CANCEL_TASK","error":"TASK_NOT_FOUND"})"));
}

TEST(AgentMessagesTest, AuthorityReadyAndPermissionRequiredConstants) {
    NativeAuthorityReadyPayload ready;
    ready.deviceEpoch = "e";
    ready.nativeConnectionSequence = 7;
    EXPECT_EQ(encode(ready), json::parse(R"({"deviceEpoch":"e","nativeConnectionSequence":7,
        "capabilityLeaseReceiverVersion":2,"capabilityLeasePolicyVersion":0})"));
    EXPECT_EQ(encode(PermissionRequiredPayload::accessibilityRequired(MessageType::inputClick)),
              json::parse(R"({"permission":"accessibility","failedCommand":"INPUT_CLICK","message":
        "Accessibility permission is required to synthesize input events. Grant access in System Settings > Privacy & Security > Accessibility."})"));
}

TEST(AgentMessagesTest, SummaryWritesItsThreeNullKeys) {
    MonitoredAppSummary s;
    s.appName = "Xcode";
    s.state = "unknown";
    s.attentionRequired = "none";
    s.sessionId = "sess";
    const json j = encode(s);
    for (const char* key : {"anchorWindowTitle", "currentWindowTitle", "windowContexts"}) {
        ASSERT_TRUE(j.contains(key)) << key;
        EXPECT_TRUE(j[key].is_null()) << key;
    }
    for (const char* key : {"bundleId", "monitorKind", "monitorLabel", "configurationVersion", "workflowName"}) {
        EXPECT_FALSE(j.contains(key)) << key;
    }
    const auto back = core::decodeRecordText<MonitoredAppSummary>(j.dump(), kFrameLimits);
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(*back, s);
}

TEST(RecordEqualityTest, FieldByField) {
    DeviceSystemInfo a;
    a.localTime = "2025-03-14T10:26:53.125+01:00";
    DeviceSystemInfo b = a;
    EXPECT_EQ(a, b);
    b.localTime = "2025-03-14T10:26:53.126+01:00";
    EXPECT_NE(a, b);

    MonitoredAppSummary s1, s2;
    s1.cpuPercent = 0.0;
    s2.cpuPercent = -0.0;
    EXPECT_EQ(s1, s2);
    s1.confidence = s2.confidence = std::nan("");
    EXPECT_NE(s1, s2);

    WindowContextInfo w1, w2;
    w2.isActive = true;
    EXPECT_NE(w1, w2);
    a.monitoredApps = std::vector<MonitoredAppSummary>{MonitoredAppSummary{}};
    b = a;
    b.monitoredApps->front().windowContexts = std::vector<WindowContextInfo>{w1};
    EXPECT_NE(a, b);
}

TEST(BatteryInfoTest, FromThePowerSource) {
    struct Case {
        const char* name;
        std::optional<PowerSourceDescription> source;
        const char* expected;
    };
    auto src = [](std::optional<std::int64_t> current, std::optional<std::int64_t> max,
                  std::optional<std::string> state = "AC Power", std::optional<bool> charging = std::nullopt,
                  std::optional<std::int64_t> empty = std::nullopt, std::optional<std::int64_t> full = std::nullopt) {
        return PowerSourceDescription{current, max, charging, std::move(state), empty, full};
    };
    const Case cases[] = {
        {"desktop", std::nullopt, R"({"hasBattery":false,"powerSource":"AC Power"})"},
        {"percent", src(80, 100), R"({"hasBattery":true,"level":80,"isPluggedIn":true,"powerSource":"AC Power"})"},
        {"capacity", src(2400, 4800), R"({"hasBattery":true,"level":50,"isPluggedIn":true,"powerSource":"AC Power"})"},
        {"exact", src(57, 100), R"({"hasBattery":true,"level":57,"isPluggedIn":true,"powerSource":"AC Power"})"},
        {"truncated", src(2, 3), R"({"hasBattery":true,"level":66,"isPluggedIn":true,"powerSource":"AC Power"})"},
        {"no max", src(42, std::nullopt), R"({"hasBattery":true,"level":42,"isPluggedIn":true,"powerSource":"AC Power"})"},
        {"zero max", src(42, 0), R"({"hasBattery":true,"level":42,"isPluggedIn":true,"powerSource":"AC Power"})"},
        {"no current", src(std::nullopt, 100), R"({"hasBattery":true,"isPluggedIn":true,"powerSource":"AC Power"})"},
        {"huge", src(std::numeric_limits<std::int64_t>::max(), 1),
         R"({"hasBattery":true,"level":9223372036854775807,"isPluggedIn":true,"powerSource":"AC Power"})"},
        {"on battery", src(50, 100, "Battery Power", true, 125, 1),
         R"({"hasBattery":true,"level":50,"isCharging":true,"isPluggedIn":false,"powerSource":"Battery",
             "timeToEmpty":125,"timeToFull":1})"},
        {"no state, estimating", src(50, 100, std::nullopt, false, -1, 0),
         R"({"hasBattery":true,"level":50,"isCharging":false,"isPluggedIn":false,"powerSource":"Battery"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode(BatteryInfo::fromPowerSource(c.source)), json::parse(c.expected)) << c.name;
    }
}

TEST(TelemetryTest, PermissionsAndNotificationKeys) {
    EXPECT_EQ(telemetryPermission(PermissionState::granted), "granted");
    for (PermissionState s : {PermissionState::missing, PermissionState::unknown, PermissionState::needsRelaunch}) {
        EXPECT_EQ(telemetryPermission(s), "missing");
    }
    const auto n = DeviceNotificationPayload::make("thermal_high", "dev-1", "user-1",
                                                   {{"deviceName", "Studio"}, {"state", "serious"}}, "critical");
    EXPECT_EQ(n.dedupeKey, "thermal_high:dev-1");
    EXPECT_EQ(encode(n), json::parse(R"({"key":"thermal_high","dedupeKey":"thermal_high:dev-1","deviceId":"dev-1",
        "uid":"user-1","data":{"deviceName":"Studio","state":"serious"},"priority":"critical"})"));
    EXPECT_EQ(DeviceEventPayload::workflowEventName(ActivityState::likelyComplete), "workflow_likely_complete");
    EXPECT_EQ(DeviceEventPayload::workflowEventName(ActivityState::idleObserved), "workflow_idle_observed");
    EXPECT_EQ(DeviceEventPayload::kDeviceShutdown, "device_shutdown");
}

TEST(WorkflowTest, KindOutsideTheSetCountsAsAbsent) {
    UpdateWorkflowPayload p;
    EXPECT_EQ(p.kindValue(), std::nullopt);
    p.kind = "ai_agent";
    EXPECT_EQ(p.kindValue(), MonitorKind::aiAgent);
    p.kind = "AI_AGENT";
    EXPECT_EQ(p.kindValue(), std::nullopt);
    p.kind = "import";
    EXPECT_EQ(p.kindValue(), MonitorKind::import);
    EXPECT_EQ(wireName(MonitorKind::aiAgent), "ai_agent");
}

TEST(ClipboardTest, CapabilitiesFollowTheContentType) {
    struct Case {
        const char* type;
        bool editable, transferable;
    };
    for (const Case& c : {Case{"text", true, false}, Case{"richDocument", true, false}, Case{"image", false, true},
                          Case{"pdf", false, true}, Case{"files", false, true}, Case{"Text", false, false}}) {
        const auto caps = ClipboardCapabilities::forContentType(c.type);
        EXPECT_EQ(caps.editable, c.editable) << c.type;
        EXPECT_EQ(caps.aiTransformable, c.editable) << c.type;
        EXPECT_EQ(caps.transferable, c.transferable) << c.type;
    }
}

TEST(ClipboardTest, MimeTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"pdf", "application/pdf"},
        {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},
        {"htm", "text/html"},
        {"mov", "video/quicktime"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"heic", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [ext, type] : cases) EXPECT_EQ(ClipboardFileEntry::mimeTypeFor(ext), type) << ext;
}

TEST(ClipboardTest, ItemIdentifiers) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"42", 42},
        {"+42", 42},
        {"-7", -7},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"abc", std::nullopt},
        {"4a", std::nullopt},
        {" 4", std::nullopt},
        {"4 ", std::nullopt},
        {"+-4", std::nullopt},
        {"٤٢", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parseClipboardItemId(text), expected) << text;
}

TEST(ResolveTest, Status) {
    auto candidates = [](std::initializer_list<double> confidences) {
        std::vector<ResolvedCandidate> out;
        for (double c : confidences) {
            ResolvedCandidate candidate;
            candidate.confidence = c;
            out.push_back(candidate);
        }
        return out;
    };
    EXPECT_EQ(ResolveResult::statusFor({}), "not_found");
    EXPECT_EQ(ResolveResult::statusFor(candidates({0.75, 0.7})), "ambiguous");
    EXPECT_EQ(ResolveResult::statusFor(candidates({0.85, 0.8})), "resolved");
    EXPECT_EQ(ResolveResult::statusFor(candidates({0.75, 0.6})), "resolved");
    EXPECT_EQ(ResolveResult::statusFor(candidates({0.2})), "resolved");
    EXPECT_EQ(ResolveResult::statusFor(candidates({0.5, 0.5, 0.1})), "ambiguous");
}

TEST(FileTest, KindsByExtension) {
    const std::tuple<const char*, bool, FileKind> cases[] = {
        {"pdf", false, FileKind::pdf},        {"PDF", false, FileKind::pdf},
        {"heif", false, FileKind::image},     {"flv", false, FileKind::video},
        {"aiff", false, FileKind::audio},     {"md", false, FileKind::document},
        {"numbers", true, FileKind::document}, {"7z", false, FileKind::archive},
        {"pkg", true, FileKind::archive},     {"app", true, FileKind::folder},
        {"", true, FileKind::folder},         {"", false, FileKind::other},
        {"exe", false, FileKind::other},
    };
    for (const auto& [ext, dir, kind] : cases) EXPECT_EQ(fileKindFor(ext, dir), kind) << ext << " " << dir;
}

TEST(FileTest, FreshIdentifiersHaveTwelveCharacters) {
    // Eight hexadecimal digits, a hyphen, three more.
    auto wellFormed = [](const std::string& id) {
        if (id.size() != 12 || id[8] != '-') return false;
        for (std::size_t i = 0; i < id.size(); ++i) {
            const char c = id[i];
            if (i != 8 && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        }
        return true;
    };
    const std::string a = newFileId();
    EXPECT_TRUE(wellFormed(a)) << a;
    EXPECT_NE(a, newFileId());
}

TEST(FileTest, TransferChunksAndErrors) {
    const std::pair<std::int64_t, std::int64_t> chunks[] = {
        {0, 0}, {1, 1}, {65536, 1}, {65537, 2}, {104857600, 1600}, {-5, 0}};
    for (const auto& [size, count] : chunks) EXPECT_EQ(FileTransferStartPayload::totalChunksFor(size), count) << size;

    EXPECT_EQ(encode(FileTransferErrorPayload::fileTooLarge("t1", 104857601)),
              json::parse(R"({"requestId":"t1","code":"FILE_TOO_LARGE","error":"104857601 bytes exceeds 100MB limit."})"));
    const std::tuple<FileTransferErrorPayload, const char*, const char*> errors[] = {
        {FileTransferErrorPayload::transferInProgress("t"), "TRANSFER_IN_PROGRESS",
         "Another transfer is currently in progress."},
        {FileTransferErrorPayload::fileNotFound("t"), "FILE_NOT_FOUND", "File not found or permission denied."},
        {FileTransferErrorPayload::attributesUnreadable("t"), "READ_ERROR", "Could not read file attributes."},
        {FileTransferErrorPayload::dataChannelNotReady("t"), "DC_NOT_READY", "DataChannel not ready."},
        {FileTransferErrorPayload::openFailed("t"), "READ_ERROR", "Could not open file for reading."},
    };
    for (const auto& [payload, code, text] : errors) {
        EXPECT_EQ(payload.requestId, "t");
        EXPECT_EQ(payload.code, code);
        EXPECT_EQ(payload.error, text);
    }
    EXPECT_EQ(FileTransferStartPayload{}.mimeType, "application/octet-stream");
}

}  // namespace
}  // namespace vantorel::protocol
