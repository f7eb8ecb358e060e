// Routing from the signalling service's message delegate to the handler families: each request is
// bound to the connection it arrived on here, as it arrives, and handed to its family.
#include "coordinator/coordinator_router.h"

#include "coordinator/coordinator_account.h"
#include "coordinator/coordinator_capture.h"
#include "coordinator/coordinator_clipboard.h"
#include "coordinator/coordinator_desktop.h"
#include "coordinator/coordinator_files.h"
#include "coordinator/coordinator_operations.h"
#include "coordinator/coordinator_ports.h"
#include "coordinator/coordinator_power.h"
#include "coordinator/coordinator_scoped.h"
#include "coordinator/coordinator_session.h"
#include "coordinator/coordinator_stream.h"
#include "coordinator/coordinator_supervision.h"
#include "core/log.h"
#include "media/capture_service.h"

namespace vantorel::coordinator {

using protocol::MessageType;

namespace {

// A viewer peer's owner: the "WEBRTC_OFFER" that made it, bound to the connection it came on. The
// answer, the candidates and a data-channel screenshot's WebSocket fallback go out on that
// connection only while it is current; the viewer is served while the offer's account is signed in.
class OfferOwner final : public media::PeerOwner {
public:
    OfferOwner(signaling::Request offer, std::weak_ptr<CoordinatorCapture> capture)
        : offer_(std::move(offer)), capture_(std::move(capture)) {}
    bool accountSignedIn() const override { return offer_.accountCurrent(); }
    void sendAnswer(const protocol::WebrtcAnswerPayload& payload) const override {
        offer_.answer(MessageType::webrtcAnswer, payload);
    }
    void sendIceCandidate(const protocol::WebrtcIceCandidatePayload& payload) const override {
        offer_.answer(MessageType::webrtcIceCandidate, payload);
    }
    void handleScreenshotCapture(std::optional<std::string> requestId) const override {
        const auto capture = capture_.lock();
        auto request = offer_.alongside(MessageType::screenshot, std::move(requestId));
        if (capture && request) capture->screenshot(std::move(*request), "datachannel");
    }

private:
    signaling::Request offer_;
    std::weak_ptr<CoordinatorCapture> capture_;
};

}  // namespace

CoordinatorRouter::CoordinatorRouter(CoordinatorSession& session, Families families, Dependencies dependencies)
    : session_(session), families_(families), deps_(std::move(dependencies)) {}

CoordinatorRouter::~CoordinatorRouter() = default;

// ---- clipboard ----

void CoordinatorRouter::didReceiveGetClipboard(S& s, const protocol::GetClipboardPayload& p, const RequestId& id) {
    families_.clipboard.getClipboard(p, s.bindRequest(MessageType::getClipboard, id));
}

void CoordinatorRouter::didReceiveSetClipboardText(S& s, const protocol::SetClipboardTextPayload& p,
                                                  const RequestId& id) {
    families_.clipboard.setClipboardText(p, s.bindRequest(MessageType::setClipboardText, id));
}

void CoordinatorRouter::didReceiveGetClipboardHistory(S& s, const protocol::GetClipboardHistoryPayload& p,
                                                     const RequestId& id) {
    families_.clipboard.getClipboardHistory(p, s.bindRequest(MessageType::getClipboardHistory, id));
}

void CoordinatorRouter::didReceiveRestoreClipboardItem(S& s, const protocol::RestoreClipboardItemPayload& p,
                                                      const RequestId& id) {
    families_.clipboard.restoreClipboardItem(p, s.bindRequest(MessageType::restoreClipboardItem, id));
}

void CoordinatorRouter::didReceivePinClipboardItem(S& s, const protocol::PinClipboardItemPayload& p,
                                                  const RequestId& id) {
    families_.clipboard.pinClipboardItem(p, s.bindRequest(MessageType::pinClipboardItem, id));
}

// ---- power ----

void CoordinatorRouter::didReceiveKeepAwakeSet(S& s, const protocol::KeepAwakeSetPayload& p, const RequestId& id) {
    families_.power.keepAwakeSet(p, s.bindRequest(MessageType::keepAwakeSet, id));
}

void CoordinatorRouter::didReceiveKeepAwakeStop(S& s, const RequestId& id) {
    families_.power.keepAwakeStop(s.bindRequest(MessageType::keepAwakeStop, id));
}

void CoordinatorRouter::didReceiveLockScreen(S& s, const RequestId& id) {
    families_.power.lockScreen(s.bindRequest(MessageType::lockScreen, id));
}

void CoordinatorRouter::didReceiveSystemStatus(S& s, const RequestId& id) {
    families_.power.systemStatus(s.bindRequest(MessageType::systemStatus, id));
}

void CoordinatorRouter::didReceiveVolumeMute(S& s, const protocol::VolumeMutePayload& p, const RequestId& id) {
    families_.power.volumeMute(p, s.bindRequest(MessageType::volumeMute, id));
}

void CoordinatorRouter::didReceiveVolumeSet(S& s, const protocol::VolumeSetPayload& p, const RequestId& id) {
    families_.power.volumeSet(p, s.bindRequest(MessageType::volumeSet, id));
}

void CoordinatorRouter::didReceiveVolumeAdjust(S& s, const protocol::VolumeAdjustPayload& p, const RequestId& id) {
    families_.power.volumeAdjust(p, s.bindRequest(MessageType::volumeAdjust, id));
}

void CoordinatorRouter::didReceiveKeepAwakeStatus(S& s, const RequestId& id) {
    families_.power.keepAwakeStatus(s.bindRequest(MessageType::keepAwakeStatus, id));
}

// ---- supervision and reminders ----

void CoordinatorRouter::didReceiveScheduleTask(S& s, const protocol::ScheduleTaskPayload& p, const RequestId& id) {
    families_.supervision.scheduleTask(p, s.bindRequest(MessageType::scheduleTask, id));
}

void CoordinatorRouter::didReceiveCancelTask(S& s, const protocol::CancelTaskPayload& p, const RequestId& id) {
    families_.supervision.cancelTask(p, s.bindRequest(MessageType::cancelTask, id));
}

void CoordinatorRouter::didReceiveListTasks(S& s, const RequestId& id) {
    families_.supervision.listTasks(s.bindRequest(MessageType::listTasks, id));
}

void CoordinatorRouter::didReceiveTrackWorkflow(S& s, const protocol::TrackWorkflowPayload& p, const RequestId& id) {
    core::log("Coordinator", "TRACK_WORKFLOW received — sessionId: " + p.sessionId);
    families_.supervision.trackWorkflow(p.sessionId, true, s.bindRequest(MessageType::trackWorkflow, id));
}

void CoordinatorRouter::didReceiveUntrackWorkflow(S& s, const protocol::UntrackWorkflowPayload& p, const RequestId& id) {
    core::log("Coordinator", "UNTRACK_WORKFLOW received — sessionId: " + p.sessionId);
    families_.supervision.trackWorkflow(p.sessionId, false, s.bindRequest(MessageType::untrackWorkflow, id));
}

void CoordinatorRouter::didReceiveUpdateWorkflow(S& s, const protocol::UpdateWorkflowPayload& p, const RequestId& id) {
    families_.supervision.updateWorkflow(p, s.bindRequest(MessageType::updateWorkflow, id));
}

// ---- desktop and apps ----

void CoordinatorRouter::didReceiveLaunchApp(S& s, const protocol::LaunchAppPayload& p, const RequestId& id,
                                           bool fromBrowser) {
    families_.desktop.launchApp(p, s.bindRequest(MessageType::launchApp, id), fromBrowser);
}

void CoordinatorRouter::didReceiveGetInstalledApps(S& s, const RequestId& id) {
    families_.desktop.installedApps(s.bindRequest(MessageType::getInstalledApps, id));
}

void CoordinatorRouter::didReceiveGetAppIcons(S& s, const protocol::GetAppIconsPayload& p, const RequestId& id) {
    families_.desktop.appIcons(p, s.bindRequest(MessageType::getAppIcons, id));
}

void CoordinatorRouter::didReceiveResolveTarget(S& s, const protocol::ResolveTargetPayload& p, const RequestId& id) {
    families_.desktop.resolveTarget(p, s.bindRequest(MessageType::resolveTarget, id));
}

void CoordinatorRouter::didReceiveFocusWindow(S& s, const protocol::FocusWindowPayload& p, const RequestId& id,
                                             bool fromBrowser) {
    families_.desktop.focusWindow(p, s.bindRequest(MessageType::focusWindow, id), fromBrowser);
}

void CoordinatorRouter::didReceiveFocusApp(S& s, const protocol::FocusAppPayload& p, const RequestId& id,
                                          bool fromBrowser) {
    families_.desktop.focusApp(p, s.bindRequest(MessageType::focusApp, id), fromBrowser);
}

// ---- capture and data channel ----

// Both answer as "SCREENSHOT". (The viewer's data-channel request is bound to its peer's offer.)
void CoordinatorRouter::didReceiveScreenshot(S& s, const RequestId& id) {
    families_.capture.websocketScreenshot(s.bindRequest(MessageType::screenshot, id));
}

void CoordinatorRouter::didReceiveScreenshotWA(S& s, const RequestId& id) {
    families_.capture.screenshotWA(s.bindRequest(MessageType::screenshot, id));
}

void CoordinatorRouter::didReceiveScreenshotRead(S& s, const std::string& requestId) {
    families_.capture.screenshotRead(s.bindRequest(MessageType::screenshotRead, requestId));
}

void CoordinatorRouter::didReceiveOpenAppAndCapture(S& s, const protocol::OpenAppAndCapturePayload& p,
                                                   const RequestId& id) {
    families_.capture.openAppAndCapture(p, s.bindRequest(MessageType::openAppAndCapture, id));
}

void CoordinatorRouter::didReceiveOpenFileAndCapture(S& s, const protocol::OpenFileAndCapturePayload& p,
                                                    const RequestId& id) {
    families_.capture.openFileAndCapture(p, s.bindRequest(MessageType::openFileAndCapture, id));
}

void CoordinatorRouter::didReceiveRevealFileAndCapture(S& s, const protocol::RevealFileAndCapturePayload& p,
                                                      const RequestId& id) {
    families_.capture.revealFileAndCapture(p, s.bindRequest(MessageType::revealFileAndCapture, id));
}

void CoordinatorRouter::didReceiveReadFileData(S& s, const protocol::ReadFileDataPayload& p, const RequestId& id) {
    if (!id) return core::log("Coordinator", "READ_FILE_DATA received — fileId: " + p.fileId);
    families_.capture.readFileData(p, s.bindRequest(MessageType::readFileData, id));
}

void CoordinatorRouter::didReceiveCancelFileTransfer(S&, const protocol::CancelFileTransferPayload& p, const RequestId&) {
    families_.capture.cancelFileTransfer(p);
}

// ---- scoped files and chat ----

void CoordinatorRouter::didReceiveScopedFiles(S& s, const files::NativeScopedFilesRequest& request,
                                             const signaling::NativeScopedFileTransportContext& transport) {
    if (&s != session_.signaling.get()) return;
    families_.scoped.scopedFiles(request, transport);
}

void CoordinatorRouter::didReceiveChatAction(S& s, const chat::ChatActionRequest& request) {
    if (&s != session_.signaling.get()) return;
    families_.scoped.chatAction(request);
}

// ---- stream and input ----

void CoordinatorRouter::didReceiveOffer(S& s, const protocol::WebrtcOfferPayload& offer,
                                       const std::optional<protocol::VmHumanSession>& vmSession) {
    families_.stream.offer(offer, vmSession,
                           std::make_shared<OfferOwner>(s.bindRequest(MessageType::webrtcOffer, std::nullopt),
                                                        families_.capture.weak_from_this()));
}

void CoordinatorRouter::didReceiveIceCandidate(S&, const protocol::WebrtcIceCandidatePayload& candidate) {
    families_.stream.iceCandidate(candidate);
}

void CoordinatorRouter::didReceiveStartStream(S& s, const RequestId& id) {
    families_.stream.startStream(s.bindRequest(MessageType::startStream, id));
}

void CoordinatorRouter::didReceiveStopStream(S& s, const RequestId& id) {
    families_.stream.stopStream(s.bindRequest(MessageType::stopStream, id));
}

void CoordinatorRouter::didReceiveGetCursorPosition(S& s, const RequestId& id) {
    families_.stream.cursorPosition(s.bindRequest(MessageType::getCursorPosition, id));
}

void CoordinatorRouter::didReceiveInputClick(S& s, const protocol::InputClickPayload& p, const RequestId& id) {
    families_.stream.inputClick(p, s.bindRequest(MessageType::inputClick, id));
}

void CoordinatorRouter::didReceiveInputMouseDown(S& s, const protocol::InputMouseDownPayload& p, const RequestId& id) {
    families_.stream.inputMouseDown(p, s.bindRequest(MessageType::inputMouseDown, id));
}

void CoordinatorRouter::didReceiveInputMouseMove(S& s, const protocol::InputMouseMovePayload& p, const RequestId& id) {
    families_.stream.inputMouseMove(p, s.bindRequest(MessageType::inputMouseMove, id));
}

void CoordinatorRouter::didReceiveInputMouseUp(S& s, const protocol::InputMouseUpPayload& p, const RequestId& id) {
    families_.stream.inputMouseUp(p, s.bindRequest(MessageType::inputMouseUp, id));
}

void CoordinatorRouter::didReceiveInputScroll(S& s, const protocol::InputScrollPayload& p, const RequestId& id) {
    families_.stream.inputScroll(p, s.bindRequest(MessageType::inputScroll, id));
}

void CoordinatorRouter::didReceiveInputText(S& s, const protocol::InputTextPayload& p, const RequestId& id) {
    families_.stream.inputText(p, s.bindRequest(MessageType::inputText, id));
}

void CoordinatorRouter::didReceiveInputKey(S& s, const protocol::InputKeyPayload& p, const RequestId& id) {
    families_.stream.inputKey(p, s.bindRequest(MessageType::inputKey, id));
}

void CoordinatorRouter::didReceiveUserSettingsUpdated(S&, const protocol::UserSettingsUpdatedPayload& p) {
    families_.account.userSettingsUpdated(p);
}

// ---- the viewer's peer (WebRTC delegates) ----

void CoordinatorRouter::startStreamIdleTimer() { families_.stream.startIdleTimer(); }

bool CoordinatorRouter::isStreamIdleTimerRunning() const { return families_.stream.idleTimerRunning(); }

void CoordinatorRouter::withdrawHumanControl() { session_.signaling->withdrawHumanControl(); }

void CoordinatorRouter::stopCapture() { deps_.capture.stopCapture(); }

// "CONTROLLER_CHANGED" for the current session.
void CoordinatorRouter::vmControllerChanged(const std::optional<std::string>& connectionId,
                                            const std::optional<protocol::VmHumanSession>& vmSession) {
    if (deps_.peer) deps_.peer->vmControllerChanged(connectionId, vmSession);
}

bool CoordinatorRouter::hasVmSession() const { return deps_.peer && deps_.peer->hasVmSession(); }

void CoordinatorRouter::withdrawVmPeer() {
    if (deps_.peer) deps_.peer->withdrawVmPeer();
}

void CoordinatorRouter::withdrawProtectedPeer() {
    if (deps_.peer) deps_.peer->withdrawProtectedPeer();
}

// ---- the inventory ----

void CoordinatorRouter::didReceiveGetWindows(S& s, const RequestId& id) {
    families_.desktop.getWindows(s.bindRequest(MessageType::getWindows, id));
}

// ---- typed operations ----

std::weak_ptr<operations::NativeOperationHost> CoordinatorRouter::nativeOperationHost() {
    return families_.operations.weak_from_this();
}

QCoro::Task<operations::NativePreparedOperation> CoordinatorRouter::prepareNativeOperationAsync(
    protocol::NativeTypedOperation operation) {
    return families_.operations.prepare(std::move(operation));
}

// ---- folder files ----

void CoordinatorRouter::didReceiveAuthorizedFolders(S& s, const std::string& requestId) {
    families_.files.authorizedFolders(s.bindRequest(MessageType::getAuthorizedFolders, requestId));
}

void CoordinatorRouter::didReceiveReadFileMetadata(S& s, const protocol::FileMetadataPayload& p, const RequestId& id) {
    if (!id) return;
    families_.files.readFileMetadata(p, s.bindRequest(MessageType::readFileMetadata, id));
}

void CoordinatorRouter::didReceiveReadFileChunk(S& s, const protocol::ReadFileChunkPayload& p, const RequestId& id) {
    if (!id) return;
    families_.files.readFileChunk(p, s.bindRequest(MessageType::readFileChunk, id));
}

void CoordinatorRouter::didReceiveSearchFiles(S& s, const protocol::SearchFilesPayload& p, const RequestId& id) {
    families_.files.searchFiles(p, s.bindRequest(MessageType::searchFiles, id));
}

void CoordinatorRouter::didReceiveOpenFile(S& s, const protocol::OpenFilePayload& p, const RequestId& id) {
    families_.files.openFile(p, s.bindRequest(MessageType::openFile, id));
}

void CoordinatorRouter::didReceiveRevealFile(S& s, const protocol::RevealFilePayload& p, const RequestId& id) {
    families_.files.revealFile(p, s.bindRequest(MessageType::revealFile, id));
}

}  // namespace vantorel::coordinator
