// The routing table's entries of the coordinator: every inbound request type whose handler is a
// family's (or the viewer's peer), once, with the method that answers it. Routing decodes the
// envelope, finds the family (gone: the request is ignored) and binds the request to the
// connection from the frame itself; the entries of the signalling area's own types (the session,
// the protected families, the viewer's protected frames, MCP activity) are made by the router.
#include "coordinator/agent_coordinator.h"

namespace vantorel::coordinator {

void AgentCoordinator::registerRoutes() {
    using protocol::MessageType;
    auto& routes = *session_->router;
    const auto& decoders = deps_.inboundDecoders;

    // The viewer's stream, its peer and remote input.
    routes.offer(decoders.vmSession, stream_, &CoordinatorStream::offer);
    routes.request(MessageType::webrtcIceCandidate, stream_, &CoordinatorStream::iceCandidate);
    routes.controllerChanged(deps_.peer, &PeerSession::vmControllerChanged);
    routes.privatePeer(MessageType::humanPeerOffer, deps_.peer);
    routes.privatePeer(MessageType::humanPeerIce, deps_.peer);
    routes.request(MessageType::startStream, stream_, &CoordinatorStream::startStream);
    routes.request(MessageType::stopStream, stream_, &CoordinatorStream::stopStream);
    routes.request(MessageType::getCursorPosition, stream_, &CoordinatorStream::cursorPosition);
    routes.remoteInput(MessageType::inputClick, decoders.remoteInput, stream_, &CoordinatorStream::inputClick);
    routes.remoteInput(MessageType::inputMouseDown, decoders.remoteInput, stream_, &CoordinatorStream::inputMouseDown);
    routes.remoteInput(MessageType::inputMouseMove, decoders.remoteInput, stream_, &CoordinatorStream::inputMouseMove);
    routes.remoteInput(MessageType::inputMouseUp, decoders.remoteInput, stream_, &CoordinatorStream::inputMouseUp);
    routes.remoteInput(MessageType::inputScroll, decoders.remoteInput, stream_, &CoordinatorStream::inputScroll);
    routes.remoteInput(MessageType::inputText, decoders.remoteInput, stream_, &CoordinatorStream::inputText);
    routes.remoteInput(MessageType::inputKey, decoders.remoteInput, stream_, &CoordinatorStream::inputKey);

    // Windows and applications.
    routes.request(MessageType::getWindows, desktop_, &CoordinatorDesktop::getWindows);
    routes.fromBrowser(MessageType::launchApp, desktop_, &CoordinatorDesktop::launchApp);
    routes.fromBrowser(MessageType::focusWindow, desktop_, &CoordinatorDesktop::focusWindow);
    routes.fromBrowser(MessageType::focusApp, desktop_, &CoordinatorDesktop::focusApp);
    routes.request(MessageType::getInstalledApps, desktop_, &CoordinatorDesktop::installedApps);
    routes.request(MessageType::getAppIcons, desktop_, &CoordinatorDesktop::appIcons);
    routes.request(MessageType::resolveTarget, desktop_, &CoordinatorDesktop::resolveTarget);

    // Power, the lock and the sound.
    routes.request(MessageType::keepAwakeSet, power_, &CoordinatorPower::keepAwakeSet);
    routes.request(MessageType::keepAwakeStop, power_, &CoordinatorPower::keepAwakeStop);
    routes.request(MessageType::keepAwakeStatus, power_, &CoordinatorPower::keepAwakeStatus);
    routes.request(MessageType::lockScreen, power_, &CoordinatorPower::lockScreen);
    routes.request(MessageType::systemStatus, power_, &CoordinatorPower::systemStatus);
    routes.request(MessageType::volumeMute, power_, &CoordinatorPower::volumeMute);
    routes.request(MessageType::volumeSet, power_, &CoordinatorPower::volumeSet);
    routes.request(MessageType::volumeAdjust, power_, &CoordinatorPower::volumeAdjust);

    // Screenshots, the capture requests and file transfers.
    routes.request(MessageType::screenshot, capture_, &CoordinatorCapture::websocketScreenshot);
    routes.request(MessageType::screenshotWA, capture_, &CoordinatorCapture::screenshotWA);
    routes.screenshotRead(capture_, &CoordinatorCapture::screenshotRead);
    routes.request(MessageType::openAppAndCapture, capture_, &CoordinatorCapture::openAppAndCapture);
    routes.request(MessageType::openFileAndCapture, capture_, &CoordinatorCapture::openFileAndCapture);
    routes.request(MessageType::revealFileAndCapture, capture_, &CoordinatorCapture::revealFileAndCapture);
    routes.request(MessageType::readFileData, capture_, &CoordinatorCapture::readFileData);
    routes.request(MessageType::cancelFileTransfer, capture_, &CoordinatorCapture::cancelFileTransfer);

    // Reminders and supervised workflows.
    routes.request(MessageType::scheduleTask, supervision_, &CoordinatorSupervision::scheduleTask);
    routes.request(MessageType::cancelTask, supervision_, &CoordinatorSupervision::cancelTask);
    routes.request(MessageType::listTasks, supervision_, &CoordinatorSupervision::listTasks);
    routes.request(MessageType::trackWorkflow, supervision_, &CoordinatorSupervision::trackWorkflow);
    routes.request(MessageType::untrackWorkflow, supervision_, &CoordinatorSupervision::untrackWorkflow);
    routes.request(MessageType::updateWorkflow, supervision_, &CoordinatorSupervision::updateWorkflow);

    // Folder files, scoped files and chat.
    routes.folderCatalog(decoders.folderCatalogRequestID, files_, &CoordinatorFiles::authorizedFolders);
    routes.request(MessageType::readFileMetadata, files_, &CoordinatorFiles::readFileMetadata);
    routes.request(MessageType::readFileChunk, files_, &CoordinatorFiles::readFileChunk);
    routes.request(MessageType::searchFiles, files_, &CoordinatorFiles::searchFiles);
    routes.request(MessageType::openFile, files_, &CoordinatorFiles::openFile);
    routes.request(MessageType::revealFile, files_, &CoordinatorFiles::revealFile);
    routes.scopedFiles(decoders.scopedFiles, scoped_, &CoordinatorScoped::scopedFiles);
    routes.chatAction(decoders.chatAction, scoped_, &CoordinatorScoped::chatAction);

    // The clipboard.
    routes.request(MessageType::getClipboard, clipboard_, &CoordinatorClipboard::getClipboard);
    routes.request(MessageType::setClipboardText, clipboard_, &CoordinatorClipboard::setClipboardText);
    routes.request(MessageType::getClipboardHistory, clipboard_, &CoordinatorClipboard::getClipboardHistory);
    routes.request(MessageType::restoreClipboardItem, clipboard_, &CoordinatorClipboard::restoreClipboardItem);
    routes.request(MessageType::pinClipboardItem, clipboard_, &CoordinatorClipboard::pinClipboardItem);

    // The owner's settings.
    routes.request(MessageType::userSettingsUpdated, account_, &CoordinatorAccount::userSettingsUpdated);
}

}  // namespace vantorel::coordinator
