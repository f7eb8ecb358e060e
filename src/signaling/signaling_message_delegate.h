#pragma once
// The request handlers that inbound routing calls, one method per routed request. The request
// coordinator adopts it; the signalling service holds it weakly, so a message that arrives after
// the coordinator is gone is ignored. Every method runs on the main thread, returns nothing and
// sends its own reply through the service.

#include <QCoroTask>
#include <any>
#include <memory>
#include <optional>
#include <string>

#include "chat/chat_action_request.h"
#include "files/scoped/native_scoped_file_registry.h"
#include "files/scoped/native_scoped_files_request.h"
#include "operations/native_prepared_operation.h"
#include "protocol/app_payloads.h"
#include "protocol/capture_payloads.h"
#include "protocol/clipboard_payloads.h"
#include "protocol/envelope.h"
#include "protocol/file_payloads.h"
#include "protocol/input_payloads.h"
#include "protocol/native_typed_operation.h"
#include "protocol/resolve_payloads.h"
#include "protocol/session_payloads.h"
#include "protocol/status_payloads.h"
#include "protocol/task_payloads.h"

namespace vantorel::operations {
class NativeOperationHost;
}

namespace vantorel::signaling {

class SignalingService;

using RequestId = std::optional<std::string>;

// Binds a scoped-files request and its later answers to the connection attempt that received it.
using NativeScopedFileTransportContext = files::NativeScopedFileTransportContext;

class SignalingMessageDelegate {
public:
    virtual ~SignalingMessageDelegate() = default;

    virtual void didReceiveOffer(SignalingService& s, const protocol::WebrtcOfferPayload& offer,
                                 const std::optional<protocol::VmHumanSession>& vmSession) = 0;
    virtual void didReceiveIceCandidate(SignalingService& s, const protocol::WebrtcIceCandidatePayload& candidate) = 0;

    virtual void didReceiveLaunchApp(SignalingService& s, const protocol::LaunchAppPayload& p, const RequestId& requestId,
                                     bool fromBrowser) = 0;
    virtual void didReceiveFocusWindow(SignalingService& s, const protocol::FocusWindowPayload& p,
                                       const RequestId& requestId, bool fromBrowser) = 0;
    virtual void didReceiveFocusApp(SignalingService& s, const protocol::FocusAppPayload& p, const RequestId& requestId,
                                    bool fromBrowser) = 0;

    virtual void didReceiveGetInstalledApps(SignalingService& s, const RequestId& requestId) = 0;
    virtual void didReceiveStartStream(SignalingService& s, const RequestId& requestId) = 0;
    virtual void didReceiveStopStream(SignalingService& s, const RequestId& requestId) = 0;
    virtual void didReceiveKeepAwakeStop(SignalingService& s, const RequestId& requestId) = 0;
    virtual void didReceiveLockScreen(SignalingService& s, const RequestId& requestId) = 0;
    virtual void didReceiveSystemStatus(SignalingService& s, const RequestId& requestId) = 0;
    virtual void didReceiveListTasks(SignalingService& s, const RequestId& requestId) = 0;
    virtual void didReceiveGetCursorPosition(SignalingService& s, const RequestId& requestId) = 0;

    virtual void didReceiveGetAppIcons(SignalingService& s, const protocol::GetAppIconsPayload& p, const RequestId& r) = 0;
    virtual void didReceiveKeepAwakeSet(SignalingService& s, const protocol::KeepAwakeSetPayload& p, const RequestId& r) = 0;
    virtual void didReceiveVolumeMute(SignalingService& s, const protocol::VolumeMutePayload& p, const RequestId& r) = 0;
    virtual void didReceiveVolumeSet(SignalingService& s, const protocol::VolumeSetPayload& p, const RequestId& r) = 0;
    virtual void didReceiveVolumeAdjust(SignalingService& s, const protocol::VolumeAdjustPayload& p, const RequestId& r) = 0;
    virtual void didReceiveScheduleTask(SignalingService& s, const protocol::ScheduleTaskPayload& p, const RequestId& r) = 0;
    virtual void didReceiveCancelTask(SignalingService& s, const protocol::CancelTaskPayload& p, const RequestId& r) = 0;
    virtual void didReceiveSearchFiles(SignalingService& s, const protocol::SearchFilesPayload& p, const RequestId& r) = 0;
    virtual void didReceiveOpenFile(SignalingService& s, const protocol::OpenFilePayload& p, const RequestId& r) = 0;
    virtual void didReceiveRevealFile(SignalingService& s, const protocol::RevealFilePayload& p, const RequestId& r) = 0;
    virtual void didReceiveReadFileChunk(SignalingService& s, const protocol::ReadFileChunkPayload& p,
                                         const RequestId& r) = 0;
    virtual void didReceiveReadFileMetadata(SignalingService& s, const protocol::FileMetadataPayload& p,
                                            const RequestId& r) = 0;
    virtual void didReceiveReadFileData(SignalingService& s, const protocol::ReadFileDataPayload& p, const RequestId& r) = 0;
    virtual void didReceiveCancelFileTransfer(SignalingService& s, const protocol::CancelFileTransferPayload& p,
                                              const RequestId& r) = 0;
    virtual void didReceiveGetClipboard(SignalingService& s, const protocol::GetClipboardPayload& p, const RequestId& r) = 0;
    virtual void didReceiveSetClipboardText(SignalingService& s, const protocol::SetClipboardTextPayload& p,
                                            const RequestId& r) = 0;
    virtual void didReceiveGetClipboardHistory(SignalingService& s, const protocol::GetClipboardHistoryPayload& p,
                                               const RequestId& r) = 0;
    virtual void didReceiveRestoreClipboardItem(SignalingService& s, const protocol::RestoreClipboardItemPayload& p,
                                                const RequestId& r) = 0;
    virtual void didReceivePinClipboardItem(SignalingService& s, const protocol::PinClipboardItemPayload& p,
                                            const RequestId& r) = 0;
    virtual void didReceiveResolveTarget(SignalingService& s, const protocol::ResolveTargetPayload& p, const RequestId& r) = 0;
    virtual void didReceiveTrackWorkflow(SignalingService& s, const protocol::TrackWorkflowPayload& p, const RequestId& r) = 0;
    virtual void didReceiveUntrackWorkflow(SignalingService& s, const protocol::UntrackWorkflowPayload& p,
                                           const RequestId& r) = 0;
    virtual void didReceiveUpdateWorkflow(SignalingService& s, const protocol::UpdateWorkflowPayload& p,
                                          const RequestId& r) = 0;
    virtual void didReceiveOpenAppAndCapture(SignalingService& s, const protocol::OpenAppAndCapturePayload& p,
                                             const RequestId& r) = 0;
    virtual void didReceiveOpenFileAndCapture(SignalingService& s, const protocol::OpenFileAndCapturePayload& p,
                                              const RequestId& r) = 0;
    virtual void didReceiveRevealFileAndCapture(SignalingService& s, const protocol::RevealFileAndCapturePayload& p,
                                                const RequestId& r) = 0;

    virtual void didReceiveInputClick(SignalingService& s, const protocol::InputClickPayload& p, const RequestId& r) = 0;
    virtual void didReceiveInputMouseDown(SignalingService& s, const protocol::InputMouseDownPayload& p,
                                          const RequestId& r) = 0;
    virtual void didReceiveInputMouseMove(SignalingService& s, const protocol::InputMouseMovePayload& p,
                                          const RequestId& r) = 0;
    virtual void didReceiveInputMouseUp(SignalingService& s, const protocol::InputMouseUpPayload& p, const RequestId& r) = 0;
    virtual void didReceiveInputScroll(SignalingService& s, const protocol::InputScrollPayload& p, const RequestId& r) = 0;
    virtual void didReceiveInputText(SignalingService& s, const protocol::InputTextPayload& p, const RequestId& r) = 0;
    virtual void didReceiveInputKey(SignalingService& s, const protocol::InputKeyPayload& p, const RequestId& r) = 0;

    // The request id the wire policy returned.
    virtual void didReceiveScreenshotRead(SignalingService& s, const std::string& requestId) = 0;
    virtual void didReceiveUserSettingsUpdated(SignalingService& s, const protocol::UserSettingsUpdatedPayload& p) = 0;
    // The request id the folder catalogue's validation returned.
    virtual void didReceiveAuthorizedFolders(SignalingService& s, const std::string& requestId) = 0;
    // The decoded request of the scoped-files decoder (see InboundDecoders).
    virtual void didReceiveScopedFiles(SignalingService& s, const files::NativeScopedFilesRequest& request,
                                       const NativeScopedFileTransportContext& transport) = 0;
    // The decoded request of the chat-action decoder (see InboundDecoders).
    virtual void didReceiveChatAction(SignalingService& s, const chat::ChatActionRequest& request) = 0;

    // The window inventory ("APPS_UPDATED"), answered under the request id.
    virtual void didReceiveGetWindows(SignalingService& s, const RequestId& requestId) = 0;
    // The power status, answered at once as "ACTION_RESULT" under the request id.
    virtual void didReceiveKeepAwakeStatus(SignalingService& s, const RequestId& requestId) = 0;
    // The shared screenshot path with source "websocket".
    virtual void didReceiveScreenshot(SignalingService& s, const RequestId& requestId) = 0;
    virtual void didReceiveScreenshotWA(SignalingService& s, const RequestId& requestId) = 0;

    // The coordinator's WebRTC and capture services, as far as the connection reaches them.
    // "CONTROLLER_CHANGED" from the server for the current session.
    virtual void vmControllerChanged(const std::optional<std::string>& connectionId,
                                     const std::optional<protocol::VmHumanSession>& vmSession) = 0;
    // Whether the WebRTC service holds a viewer-machine session, and its withdrawal.
    virtual bool hasVmSession() const = 0;
    virtual void withdrawVmPeer() = 0;
    virtual void withdrawProtectedPeer() = 0;
    virtual void stopCapture() = 0;

    // The typed operations' preparation hooks. The handlers read this host (held weakly; none:
    // every preparation is unsupported), and the asynchronous preparation serves every action,
    // renames and ticketed files included (default: unsupported).
    virtual std::weak_ptr<operations::NativeOperationHost> nativeOperationHost() { return {}; }
    virtual QCoro::Task<operations::NativePreparedOperation> prepareNativeOperationAsync(
        protocol::NativeTypedOperation operation);
};

}  // namespace vantorel::signaling
