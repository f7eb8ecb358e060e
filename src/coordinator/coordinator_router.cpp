// Routing from the signalling service's message delegate to the handler families: each request is
// bound to the connection it arrived on here, as it arrives, and handed to its family.
#include "coordinator/agent_coordinator.h"
#include "coordinator/coordinator_clipboard.h"
#include "core/log.h"
#include "media/capture_service.h"

namespace vantorel::coordinator {

using protocol::MessageType;

// ---- clipboard ----

void AgentCoordinator::didReceiveGetClipboard(S& s, const protocol::GetClipboardPayload& p, const RequestId& id) {
    clipboard_->getClipboard(p, s.bindRequest(MessageType::getClipboard, id));
}

void AgentCoordinator::didReceiveSetClipboardText(S& s, const protocol::SetClipboardTextPayload& p,
                                                  const RequestId& id) {
    clipboard_->setClipboardText(p, s.bindRequest(MessageType::setClipboardText, id));
}

void AgentCoordinator::didReceiveGetClipboardHistory(S& s, const protocol::GetClipboardHistoryPayload& p,
                                                     const RequestId& id) {
    clipboard_->getClipboardHistory(p, s.bindRequest(MessageType::getClipboardHistory, id));
}

void AgentCoordinator::didReceiveRestoreClipboardItem(S& s, const protocol::RestoreClipboardItemPayload& p,
                                                      const RequestId& id) {
    clipboard_->restoreClipboardItem(p, s.bindRequest(MessageType::restoreClipboardItem, id));
}

void AgentCoordinator::didReceivePinClipboardItem(S& s, const protocol::PinClipboardItemPayload& p,
                                                  const RequestId& id) {
    clipboard_->pinClipboardItem(p, s.bindRequest(MessageType::pinClipboardItem, id));
}

// ---- power ----

void AgentCoordinator::didReceiveKeepAwakeSet(S& s, const protocol::KeepAwakeSetPayload& p, const RequestId& id) {
    power_->keepAwakeSet(p, s.bindRequest(MessageType::keepAwakeSet, id));
}

void AgentCoordinator::didReceiveKeepAwakeStop(S& s, const RequestId& id) {
    power_->keepAwakeStop(s.bindRequest(MessageType::keepAwakeStop, id));
}

void AgentCoordinator::didReceiveLockScreen(S& s, const RequestId& id) {
    power_->lockScreen(s.bindRequest(MessageType::lockScreen, id));
}

void AgentCoordinator::didReceiveSystemStatus(S& s, const RequestId& id) {
    power_->systemStatus(s.bindRequest(MessageType::systemStatus, id));
}

void AgentCoordinator::didReceiveVolumeMute(S& s, const protocol::VolumeMutePayload& p, const RequestId& id) {
    power_->volumeMute(p, s.bindRequest(MessageType::volumeMute, id));
}

void AgentCoordinator::didReceiveVolumeSet(S& s, const protocol::VolumeSetPayload& p, const RequestId& id) {
    power_->volumeSet(p, s.bindRequest(MessageType::volumeSet, id));
}

void AgentCoordinator::didReceiveVolumeAdjust(S& s, const protocol::VolumeAdjustPayload& p, const RequestId& id) {
    power_->volumeAdjust(p, s.bindRequest(MessageType::volumeAdjust, id));
}

protocol::KeepAwakeStatusResult AgentCoordinator::currentPowerStatus() { return power_->currentPowerStatus(); }

// ---- supervision and reminders ----

void AgentCoordinator::didReceiveScheduleTask(S& s, const protocol::ScheduleTaskPayload& p, const RequestId& id) {
    supervision_->scheduleTask(p, s.bindRequest(MessageType::scheduleTask, id));
}

void AgentCoordinator::didReceiveCancelTask(S& s, const protocol::CancelTaskPayload& p, const RequestId& id) {
    supervision_->cancelTask(p, s.bindRequest(MessageType::cancelTask, id));
}

void AgentCoordinator::didReceiveListTasks(S& s, const RequestId& id) {
    supervision_->listTasks(s.bindRequest(MessageType::listTasks, id));
}

void AgentCoordinator::didReceiveTrackWorkflow(S& s, const protocol::TrackWorkflowPayload& p, const RequestId& id) {
    core::log("Coordinator", "TRACK_WORKFLOW received — sessionId: " + p.sessionId);
    supervision_->trackWorkflow(p.sessionId, true, s.bindRequest(MessageType::trackWorkflow, id));
}

void AgentCoordinator::didReceiveUntrackWorkflow(S& s, const protocol::UntrackWorkflowPayload& p, const RequestId& id) {
    core::log("Coordinator", "UNTRACK_WORKFLOW received — sessionId: " + p.sessionId);
    supervision_->trackWorkflow(p.sessionId, false, s.bindRequest(MessageType::untrackWorkflow, id));
}

void AgentCoordinator::didReceiveUpdateWorkflow(S& s, const protocol::UpdateWorkflowPayload& p, const RequestId& id) {
    supervision_->updateWorkflow(p, s.bindRequest(MessageType::updateWorkflow, id));
}

// ---- desktop and apps ----

void AgentCoordinator::didReceiveLaunchApp(S& s, const protocol::LaunchAppPayload& p, const RequestId& id,
                                           bool fromBrowser) {
    desktop_->launchApp(p, s.bindRequest(MessageType::launchApp, id), fromBrowser);
}

void AgentCoordinator::didReceiveGetInstalledApps(S& s, const RequestId& id) {
    desktop_->installedApps(s.bindRequest(MessageType::getInstalledApps, id));
}

void AgentCoordinator::didReceiveGetAppIcons(S& s, const protocol::GetAppIconsPayload& p, const RequestId& id) {
    desktop_->appIcons(p, s.bindRequest(MessageType::getAppIcons, id));
}

void AgentCoordinator::didReceiveResolveTarget(S& s, const protocol::ResolveTargetPayload& p, const RequestId& id) {
    desktop_->resolveTarget(p, s.bindRequest(MessageType::resolveTarget, id));
}

void AgentCoordinator::didReceiveFocusWindow(S& s, const protocol::FocusWindowPayload& p, const RequestId& id,
                                             bool fromBrowser) {
    desktop_->focusWindow(p, s.bindRequest(MessageType::focusWindow, id), fromBrowser);
}

void AgentCoordinator::didReceiveFocusApp(S& s, const protocol::FocusAppPayload& p, const RequestId& id,
                                          bool fromBrowser) {
    desktop_->focusApp(p, s.bindRequest(MessageType::focusApp, id), fromBrowser);
}

// ---- capture and data channel ----

// Both are called as the request arrives. The viewer's data-channel request is answered over this
// connection too, so it is bound to the connection current when it arrived.
void AgentCoordinator::handleScreenshotCapture(const RequestId& requestId, const std::string& source) {
    capture_->screenshot(session_->signaling->bindRequest(MessageType::screenshot, requestId), source);
}

void AgentCoordinator::handleScreenshotCapture(std::optional<std::string> requestId, const std::string& source) {
    capture_->screenshot(session_->signaling->bindRequest(MessageType::screenshot, std::move(requestId)), source);
}

void AgentCoordinator::didReceiveScreenshotRead(S& s, const std::string& requestId) {
    capture_->screenshotRead(s.bindRequest(MessageType::screenshotRead, requestId));
}

void AgentCoordinator::didReceiveOpenAppAndCapture(S& s, const protocol::OpenAppAndCapturePayload& p,
                                                   const RequestId& id) {
    capture_->openAppAndCapture(p, s.bindRequest(MessageType::openAppAndCapture, id));
}

void AgentCoordinator::didReceiveOpenFileAndCapture(S& s, const protocol::OpenFileAndCapturePayload& p,
                                                    const RequestId& id) {
    capture_->openFileAndCapture(p, s.bindRequest(MessageType::openFileAndCapture, id));
}

void AgentCoordinator::didReceiveRevealFileAndCapture(S& s, const protocol::RevealFileAndCapturePayload& p,
                                                      const RequestId& id) {
    capture_->revealFileAndCapture(p, s.bindRequest(MessageType::revealFileAndCapture, id));
}

void AgentCoordinator::didReceiveReadFileData(S& s, const protocol::ReadFileDataPayload& p, const RequestId& id) {
    if (!id) return core::log("Coordinator", "READ_FILE_DATA received — fileId: " + p.fileId);
    capture_->readFileData(p, s.bindRequest(MessageType::readFileData, id));
}

void AgentCoordinator::didReceiveCancelFileTransfer(S&, const protocol::CancelFileTransferPayload& p, const RequestId&) {
    capture_->cancelFileTransfer(p);
}

// ---- scoped files and chat ----

void AgentCoordinator::didReceiveScopedFiles(S& s, const files::NativeScopedFilesRequest& request,
                                             const signaling::NativeScopedFileTransportContext& transport) {
    if (&s != session_->signaling.get()) return;
    scoped_->scopedFiles(request, transport);
}

void AgentCoordinator::didReceiveChatAction(S& s, const chat::ChatActionRequest& request) {
    if (&s != session_->signaling.get()) return;
    scoped_->chatAction(request);
}

// ---- stream and input ----

void AgentCoordinator::didReceiveOffer(S&, const protocol::WebrtcOfferPayload& offer,
                                       const std::optional<protocol::VmHumanSession>& vmSession) {
    stream_->offer(offer, vmSession);
}

void AgentCoordinator::didReceiveIceCandidate(S&, const protocol::WebrtcIceCandidatePayload& candidate) {
    stream_->iceCandidate(candidate);
}

void AgentCoordinator::didReceiveStartStream(S& s, const RequestId& id) {
    stream_->startStream(s.bindRequest(MessageType::startStream, id));
}

void AgentCoordinator::didReceiveStopStream(S& s, const RequestId& id) {
    stream_->stopStream(s.bindRequest(MessageType::stopStream, id));
}

void AgentCoordinator::didReceiveGetCursorPosition(S& s, const RequestId& id) {
    stream_->cursorPosition(s.bindRequest(MessageType::getCursorPosition, id));
}

void AgentCoordinator::didReceiveInputClick(S& s, const protocol::InputClickPayload& p, const RequestId& id) {
    stream_->inputClick(p, s.bindRequest(MessageType::inputClick, id));
}

void AgentCoordinator::didReceiveInputMouseDown(S& s, const protocol::InputMouseDownPayload& p, const RequestId& id) {
    stream_->inputMouseDown(p, s.bindRequest(MessageType::inputMouseDown, id));
}

void AgentCoordinator::didReceiveInputMouseMove(S& s, const protocol::InputMouseMovePayload& p, const RequestId& id) {
    stream_->inputMouseMove(p, s.bindRequest(MessageType::inputMouseMove, id));
}

void AgentCoordinator::didReceiveInputMouseUp(S& s, const protocol::InputMouseUpPayload& p, const RequestId& id) {
    stream_->inputMouseUp(p, s.bindRequest(MessageType::inputMouseUp, id));
}

void AgentCoordinator::didReceiveInputScroll(S& s, const protocol::InputScrollPayload& p, const RequestId& id) {
    stream_->inputScroll(p, s.bindRequest(MessageType::inputScroll, id));
}

void AgentCoordinator::didReceiveInputText(S& s, const protocol::InputTextPayload& p, const RequestId& id) {
    stream_->inputText(p, s.bindRequest(MessageType::inputText, id));
}

void AgentCoordinator::didReceiveInputKey(S& s, const protocol::InputKeyPayload& p, const RequestId& id) {
    stream_->inputKey(p, s.bindRequest(MessageType::inputKey, id));
}

void AgentCoordinator::didReceiveUserSettingsUpdated(S&, const protocol::UserSettingsUpdatedPayload& p) {
    account_->userSettingsUpdated(p);
}

// ---- the viewer's peer (WebRTC delegates) ----

void AgentCoordinator::startStreamIdleTimer() { stream_->startIdleTimer(); }

void AgentCoordinator::sendAnswer(const protocol::WebrtcAnswerPayload& payload) {
    send(MessageType::webrtcAnswer, payload);
}

void AgentCoordinator::sendIceCandidate(const protocol::WebrtcIceCandidatePayload& payload) {
    send(MessageType::webrtcIceCandidate, payload);
}

void AgentCoordinator::withdrawHumanControl() { session_->signaling->withdrawHumanControl(); }

bool AgentCoordinator::inputCleanupReady() const {
    if (protectedCaptureBusy_ && protectedCaptureBusy_()) return false;
    return deps_.capture.protectedCaptureIsQuiescent();
}

void AgentCoordinator::stopCapture() { deps_.capture.stopCapture(); }

bool AgentCoordinator::hasVmSession() const { return deps_.peer && deps_.peer->hasVmSession(); }

void AgentCoordinator::withdrawVmPeer() {
    if (deps_.peer) deps_.peer->withdrawVmPeer();
}

void AgentCoordinator::withdrawProtectedPeer() {
    if (deps_.peer) deps_.peer->withdrawProtectedPeer();
}

// ---- folder files ----

void AgentCoordinator::didReceiveAuthorizedFolders(S& s, const std::string& requestId) {
    files_->authorizedFolders(s.bindRequest(MessageType::getAuthorizedFolders, requestId));
}

void AgentCoordinator::didReceiveReadFileMetadata(S& s, const protocol::FileMetadataPayload& p, const RequestId& id) {
    if (!id) return;
    files_->readFileMetadata(p, s.bindRequest(MessageType::readFileMetadata, id));
}

void AgentCoordinator::didReceiveReadFileChunk(S& s, const protocol::ReadFileChunkPayload& p, const RequestId& id) {
    if (!id) return;
    files_->readFileChunk(p, s.bindRequest(MessageType::readFileChunk, id));
}

void AgentCoordinator::didReceiveSearchFiles(S& s, const protocol::SearchFilesPayload& p, const RequestId& id) {
    files_->searchFiles(p, s.bindRequest(MessageType::searchFiles, id));
}

void AgentCoordinator::didReceiveOpenFile(S& s, const protocol::OpenFilePayload& p, const RequestId& id) {
    files_->openFile(p, s.bindRequest(MessageType::openFile, id));
}

void AgentCoordinator::didReceiveRevealFile(S& s, const protocol::RevealFilePayload& p, const RequestId& id) {
    files_->revealFile(p, s.bindRequest(MessageType::revealFile, id));
}

}  // namespace vantorel::coordinator
