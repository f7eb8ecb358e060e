#pragma once
// CoordinatorRouter: the signalling service's message delegate and the viewer peer's delegates.
// Each request is bound to the connection it arrived on here, as it arrives, and handed to its
// handler family; what answers no family (the peer and "CONTROLLER_CHANGED", the capture's stop)
// goes to the coordinator's own services. A viewer's offer binds its peer the same way: the peer's
// answer, candidates and data-channel requests are answered through the offer. The coordinator
// owns it and hands it out under its own lifetime.

#include <QCoroTask>
#include <memory>
#include <optional>
#include <string>

#include "media/webrtc_service.h"
#include "media/webrtc_viewer_input.h"
#include "signaling/signaling_service.h"

namespace vantorel::media {
class CaptureService;
}

namespace vantorel::coordinator {

class CoordinatorAccount;
class CoordinatorCapture;
class CoordinatorClipboard;
class CoordinatorDesktop;
class CoordinatorFiles;
class CoordinatorOperations;
class CoordinatorPower;
class CoordinatorScoped;
class CoordinatorSession;
class CoordinatorStream;
class CoordinatorSupervision;
class PeerSession;

class CoordinatorRouter final : public signaling::SignalingMessageDelegate,
                                public media::WebRTCServiceDelegate,
                                public media::WebRTCInputDelegate {
public:
    struct Families {
        CoordinatorAccount& account;
        CoordinatorPower& power;
        CoordinatorFiles& files;
        CoordinatorSupervision& supervision;
        CoordinatorDesktop& desktop;
        CoordinatorCapture& capture;
        CoordinatorScoped& scoped;
        CoordinatorStream& stream;
        CoordinatorClipboard& clipboard;
        CoordinatorOperations& operations;
    };
    struct Dependencies {
        media::CaptureService& capture;
        std::shared_ptr<PeerSession> peer;
        // Where the viewer's input goes.
        media::InputService& input;
    };

    CoordinatorRouter(CoordinatorSession& session, Families families, Dependencies dependencies);
    ~CoordinatorRouter() override;
    CoordinatorRouter(const CoordinatorRouter&) = delete;
    CoordinatorRouter& operator=(const CoordinatorRouter&) = delete;

    // ---- WebRTCServiceDelegate ----
    void withdrawHumanControl() override;
    void stopCapture() override;

    // ---- WebRTCInputDelegate ----
    void startStreamIdleTimer() override;
    bool isStreamIdleTimerRunning() const override;
    media::InputService* inputService() override { return &deps_.input; }

    // ---- SignalingMessageDelegate ----
    using RequestId = signaling::RequestId;
    using Request = signaling::Request;
    using S = signaling::SignalingService;
    void didReceiveOffer(S& s, const protocol::WebrtcOfferPayload& offer,
                         const std::optional<protocol::VmHumanSession>& vmSession) override;
    void didReceiveIceCandidate(S& s, const protocol::WebrtcIceCandidatePayload& candidate) override;
    void didReceiveLaunchApp(S& s, const protocol::LaunchAppPayload& p, const RequestId& r, bool fromBrowser) override;
    void didReceiveFocusWindow(S& s, const protocol::FocusWindowPayload& p, const RequestId& r,
                               bool fromBrowser) override;
    void didReceiveFocusApp(S& s, const protocol::FocusAppPayload& p, const RequestId& r, bool fromBrowser) override;
    void didReceiveGetInstalledApps(S& s, const RequestId& r) override;
    void didReceiveStartStream(S& s, const RequestId& r) override;
    void didReceiveStopStream(S& s, const RequestId& r) override;
    void didReceiveKeepAwakeStop(S& s, const RequestId& r) override;
    void didReceiveLockScreen(S& s, const RequestId& r) override;
    void didReceiveSystemStatus(S& s, const RequestId& r) override;
    void didReceiveListTasks(S& s, const RequestId& r) override;
    void didReceiveGetCursorPosition(S& s, const RequestId& r) override;
    void didReceiveGetAppIcons(S& s, const protocol::GetAppIconsPayload& p, const RequestId& r) override;
    void didReceiveKeepAwakeSet(S& s, const protocol::KeepAwakeSetPayload& p, const RequestId& r) override;
    void didReceiveVolumeMute(S& s, const protocol::VolumeMutePayload& p, const RequestId& r) override;
    void didReceiveVolumeSet(S& s, const protocol::VolumeSetPayload& p, const RequestId& r) override;
    void didReceiveVolumeAdjust(S& s, const protocol::VolumeAdjustPayload& p, const RequestId& r) override;
    void didReceiveScheduleTask(S& s, const protocol::ScheduleTaskPayload& p, const RequestId& r) override;
    void didReceiveCancelTask(S& s, const protocol::CancelTaskPayload& p, const RequestId& r) override;
    void didReceiveSearchFiles(S& s, const protocol::SearchFilesPayload& p, const RequestId& r) override;
    void didReceiveOpenFile(S& s, const protocol::OpenFilePayload& p, const RequestId& r) override;
    void didReceiveRevealFile(S& s, const protocol::RevealFilePayload& p, const RequestId& r) override;
    void didReceiveReadFileChunk(S& s, const protocol::ReadFileChunkPayload& p, const RequestId& r) override;
    void didReceiveReadFileMetadata(S& s, const protocol::FileMetadataPayload& p, const RequestId& r) override;
    void didReceiveReadFileData(S& s, const protocol::ReadFileDataPayload& p, const RequestId& r) override;
    void didReceiveCancelFileTransfer(S& s, const protocol::CancelFileTransferPayload& p, const RequestId& r) override;
    void didReceiveGetClipboard(S& s, const protocol::GetClipboardPayload& p, const RequestId& r) override;
    void didReceiveSetClipboardText(S& s, const protocol::SetClipboardTextPayload& p, const RequestId& r) override;
    void didReceiveGetClipboardHistory(S& s, const protocol::GetClipboardHistoryPayload& p,
                                       const RequestId& r) override;
    void didReceiveRestoreClipboardItem(S& s, const protocol::RestoreClipboardItemPayload& p,
                                        const RequestId& r) override;
    void didReceivePinClipboardItem(S& s, const protocol::PinClipboardItemPayload& p, const RequestId& r) override;
    void didReceiveResolveTarget(S& s, const protocol::ResolveTargetPayload& p, const RequestId& r) override;
    void didReceiveTrackWorkflow(S& s, const protocol::TrackWorkflowPayload& p, const RequestId& r) override;
    void didReceiveUntrackWorkflow(S& s, const protocol::UntrackWorkflowPayload& p, const RequestId& r) override;
    void didReceiveUpdateWorkflow(S& s, const protocol::UpdateWorkflowPayload& p, const RequestId& r) override;
    void didReceiveOpenAppAndCapture(S& s, const protocol::OpenAppAndCapturePayload& p, const RequestId& r) override;
    void didReceiveOpenFileAndCapture(S& s, const protocol::OpenFileAndCapturePayload& p,
                                      const RequestId& r) override;
    void didReceiveRevealFileAndCapture(S& s, const protocol::RevealFileAndCapturePayload& p,
                                        const RequestId& r) override;
    void didReceiveInputClick(S& s, const protocol::InputClickPayload& p, const RequestId& r) override;
    void didReceiveInputMouseDown(S& s, const protocol::InputMouseDownPayload& p, const RequestId& r) override;
    void didReceiveInputMouseMove(S& s, const protocol::InputMouseMovePayload& p, const RequestId& r) override;
    void didReceiveInputMouseUp(S& s, const protocol::InputMouseUpPayload& p, const RequestId& r) override;
    void didReceiveInputScroll(S& s, const protocol::InputScrollPayload& p, const RequestId& r) override;
    void didReceiveInputText(S& s, const protocol::InputTextPayload& p, const RequestId& r) override;
    void didReceiveInputKey(S& s, const protocol::InputKeyPayload& p, const RequestId& r) override;
    void didReceiveScreenshotRead(S& s, const std::string& requestId) override;
    void didReceiveUserSettingsUpdated(S& s, const protocol::UserSettingsUpdatedPayload& p) override;
    void didReceiveAuthorizedFolders(S& s, const std::string& requestId) override;
    void didReceiveScopedFiles(S& s, const files::NativeScopedFilesRequest& request,
                               const signaling::NativeScopedFileTransportContext& transport) override;
    void didReceiveChatAction(S& s, const chat::ChatActionRequest& request) override;
    void didReceiveGetWindows(S& s, const RequestId& r) override;
    void didReceiveKeepAwakeStatus(S& s, const RequestId& r) override;
    void didReceiveScreenshot(S& s, const RequestId& r) override;
    void didReceiveScreenshotWA(S& s, const RequestId& r) override;

    void vmControllerChanged(const std::optional<std::string>& connectionId,
                             const std::optional<protocol::VmHumanSession>& vmSession) override;
    bool hasVmSession() const override;
    void withdrawVmPeer() override;
    void withdrawProtectedPeer() override;
    std::weak_ptr<operations::NativeOperationHost> nativeOperationHost() override;
    // Every action: renames and ticketed files in the operations family, the rest through the
    // typed handlers.
    QCoro::Task<operations::NativePreparedOperation> prepareNativeOperationAsync(
        protocol::NativeTypedOperation operation) override;

private:
    CoordinatorSession& session_;
    Families families_;
    Dependencies deps_;
};

}  // namespace vantorel::coordinator
