#pragma once
// A message delegate that records every handler call as "<TYPE>:<requestId or ->[:browser]";
// scoped-file requests also go to a hook when one is set.

#include <functional>
#include <string>
#include <vector>

#include "signaling/signaling_message_delegate.h"
#include "signaling/signaling_service.h"

namespace vantorel::testing {

class RecordingMessageDelegate : public signaling::SignalingMessageDelegate {
public:
    using S = signaling::SignalingService;
    using R = signaling::RequestId;

    void didReceiveOffer(S&, const protocol::WebrtcOfferPayload& offer,
                         const std::optional<protocol::VmHumanSession>& vmSession) override {
        add("WEBRTC_OFFER", std::nullopt, vmSession ? ":vm" : "");
        lastSdp = offer.sdp;
    }
    void didReceiveIceCandidate(S&, const protocol::WebrtcIceCandidatePayload&) override {
        add("WEBRTC_ICE_CANDIDATE", std::nullopt);
    }
    void didReceiveLaunchApp(S&, const protocol::LaunchAppPayload&, const R& r, bool b) override {
        add("LAUNCH_APP", r, b ? ":browser" : "");
    }
    void didReceiveFocusWindow(S&, const protocol::FocusWindowPayload&, const R& r, bool b) override {
        add("FOCUS_WINDOW", r, b ? ":browser" : "");
    }
    void didReceiveFocusApp(S&, const protocol::FocusAppPayload&, const R& r, bool b) override {
        add("FOCUS_APP", r, b ? ":browser" : "");
    }
    void didReceiveGetInstalledApps(S&, const R& r) override { add("GET_INSTALLED_APPS", r); }
    void didReceiveStartStream(S&, const R& r) override { add("START_STREAM", r); }
    void didReceiveStopStream(S&, const R& r) override { add("STOP_STREAM", r); }
    void didReceiveKeepAwakeStop(S&, const R& r) override { add("KEEP_AWAKE_STOP", r); }
    void didReceiveLockScreen(S&, const R& r) override { add("LOCK_SCREEN", r); }
    void didReceiveSystemStatus(S&, const R& r) override { add("SYSTEM_STATUS", r); }
    void didReceiveListTasks(S&, const R& r) override { add("LIST_TASKS", r); }
    void didReceiveGetCursorPosition(S&, const R& r) override { add("GET_CURSOR_POSITION", r); }
    void didReceiveGetAppIcons(S&, const protocol::GetAppIconsPayload&, const R& r) override { add("GET_APP_ICONS", r); }
    void didReceiveKeepAwakeSet(S&, const protocol::KeepAwakeSetPayload&, const R& r) override { add("KEEP_AWAKE_SET", r); }
    void didReceiveVolumeMute(S&, const protocol::VolumeMutePayload&, const R& r) override { add("VOLUME_MUTE", r); }
    void didReceiveVolumeSet(S&, const protocol::VolumeSetPayload&, const R& r) override { add("VOLUME_SET", r); }
    void didReceiveVolumeAdjust(S&, const protocol::VolumeAdjustPayload&, const R& r) override { add("VOLUME_ADJUST", r); }
    void didReceiveScheduleTask(S&, const protocol::ScheduleTaskPayload&, const R& r) override { add("SCHEDULE_TASK", r); }
    void didReceiveCancelTask(S&, const protocol::CancelTaskPayload&, const R& r) override { add("CANCEL_TASK", r); }
    void didReceiveSearchFiles(S&, const protocol::SearchFilesPayload&, const R& r) override { add("SEARCH_FILES", r); }
    void didReceiveOpenFile(S&, const protocol::OpenFilePayload&, const R& r) override { add("OPEN_FILE", r); }
    void didReceiveRevealFile(S&, const protocol::RevealFilePayload&, const R& r) override { add("REVEAL_FILE", r); }
    void didReceiveReadFileChunk(S&, const protocol::ReadFileChunkPayload&, const R& r) override {
        add("READ_FILE_CHUNK", r);
    }
    void didReceiveReadFileMetadata(S&, const protocol::FileMetadataPayload&, const R& r) override {
        add("READ_FILE_METADATA", r);
    }
    void didReceiveReadFileData(S&, const protocol::ReadFileDataPayload&, const R& r) override { add("READ_FILE_DATA", r); }
    void didReceiveCancelFileTransfer(S&, const protocol::CancelFileTransferPayload&, const R& r) override {
        add("CANCEL_FILE_TRANSFER", r);
    }
    void didReceiveGetClipboard(S&, const protocol::GetClipboardPayload&, const R& r) override { add("GET_CLIPBOARD", r); }
    void didReceiveSetClipboardText(S&, const protocol::SetClipboardTextPayload&, const R& r) override {
        add("SET_CLIPBOARD_TEXT", r);
    }
    void didReceiveGetClipboardHistory(S&, const protocol::GetClipboardHistoryPayload&, const R& r) override {
        add("GET_CLIPBOARD_HISTORY", r);
    }
    void didReceiveRestoreClipboardItem(S&, const protocol::RestoreClipboardItemPayload&, const R& r) override {
        add("RESTORE_CLIPBOARD_ITEM", r);
    }
    void didReceivePinClipboardItem(S&, const protocol::PinClipboardItemPayload&, const R& r) override {
        add("PIN_CLIPBOARD_ITEM", r);
    }
    void didReceiveResolveTarget(S&, const protocol::ResolveTargetPayload&, const R& r) override { add("RESOLVE_TARGET", r); }
    void didReceiveTrackWorkflow(S&, const protocol::TrackWorkflowPayload&, const R& r) override { add("TRACK_WORKFLOW", r); }
    void didReceiveUntrackWorkflow(S&, const protocol::UntrackWorkflowPayload&, const R& r) override {
        add("UNTRACK_WORKFLOW", r);
    }
    void didReceiveUpdateWorkflow(S&, const protocol::UpdateWorkflowPayload&, const R& r) override {
        add("UPDATE_WORKFLOW", r);
    }
    void didReceiveOpenAppAndCapture(S&, const protocol::OpenAppAndCapturePayload&, const R& r) override {
        add("OPEN_APP_AND_CAPTURE", r);
    }
    void didReceiveOpenFileAndCapture(S&, const protocol::OpenFileAndCapturePayload&, const R& r) override {
        add("OPEN_FILE_AND_CAPTURE", r);
    }
    void didReceiveRevealFileAndCapture(S&, const protocol::RevealFileAndCapturePayload&, const R& r) override {
        add("REVEAL_FILE_AND_CAPTURE", r);
    }
    void didReceiveInputClick(S&, const protocol::InputClickPayload&, const R& r) override { add("INPUT_CLICK", r); }
    void didReceiveInputMouseDown(S&, const protocol::InputMouseDownPayload&, const R& r) override {
        add("INPUT_MOUSE_DOWN", r);
    }
    void didReceiveInputMouseMove(S&, const protocol::InputMouseMovePayload&, const R& r) override {
        add("INPUT_MOUSE_MOVE", r);
    }
    void didReceiveInputMouseUp(S&, const protocol::InputMouseUpPayload&, const R& r) override { add("INPUT_MOUSE_UP", r); }
    void didReceiveInputScroll(S&, const protocol::InputScrollPayload&, const R& r) override { add("INPUT_SCROLL", r); }
    void didReceiveInputText(S&, const protocol::InputTextPayload&, const R& r) override { add("INPUT_TEXT", r); }
    void didReceiveInputKey(S&, const protocol::InputKeyPayload&, const R& r) override { add("INPUT_KEY", r); }
    void didReceiveScreenshotRead(S&, const std::string& r) override { add("SCREENSHOT_READ", r); }
    void didReceiveUserSettingsUpdated(S&, const protocol::UserSettingsUpdatedPayload&) override {
        add("USER_SETTINGS_UPDATED", std::nullopt);
    }
    void didReceiveAuthorizedFolders(S&, const std::string& r) override { add("GET_AUTHORIZED_FOLDERS", r); }
    void didReceiveScopedFiles(S&, const files::NativeScopedFilesRequest& request,
                               const signaling::NativeScopedFileTransportContext& t) override {
        add("SCOPED_FILE_ACCESS", t.sessionId);
        lastTransport = t;
        if (onScopedFiles) onScopedFiles(request, t);
    }
    void didReceiveChatAction(S&, const chat::ChatActionRequest&) override { add("CHAT_ACTION", std::nullopt); }

    // The four thin requests record what the coordinator's families do with them.
    void didReceiveGetWindows(S&, const R& r) override { add("inventory", r); }
    void didReceiveKeepAwakeStatus(S& s, const R& r) override {
        s.bindRequest(protocol::MessageType::keepAwakeStatus, r)
            .answer(protocol::MessageType::actionResult, protocol::KeepAwakeStatusResult{});
    }
    void didReceiveScreenshot(S&, const R& r) override { add("capture", r, ":websocket"); }
    void didReceiveScreenshotWA(S&, const R& r) override { add("capture", r, ":websocket"); }
    void vmControllerChanged(const std::optional<std::string>& connectionId,
                             const std::optional<protocol::VmHumanSession>&) override {
        add("CONTROLLER_CHANGED", connectionId);
    }
    bool hasVmSession() const override { return vmSession; }
    void withdrawVmPeer() override { calls.push_back("withdrawVmPeer"); }
    void withdrawProtectedPeer() override { calls.push_back("withdrawProtectedPeer"); }
    void stopCapture() override { calls.push_back("stopCapture"); }

    void add(const std::string& name, const std::optional<std::string>& r, const std::string& suffix = "") {
        calls.push_back(name + ":" + r.value_or("-") + suffix);
    }

    std::function<void(const files::NativeScopedFilesRequest&, const signaling::NativeScopedFileTransportContext&)>
        onScopedFiles;
    std::vector<std::string> calls;
    std::string lastSdp;
    signaling::NativeScopedFileTransportContext lastTransport;
    bool vmSession = false;
};

}  // namespace vantorel::testing
