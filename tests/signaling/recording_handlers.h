#pragma once
// Handlers for every routing-table entry the composition root registers, recording each call as
// "<TYPE>:<requestId or ->[:browser]"; scoped-file requests also go to a hook when one is set. The
// connection authority's peer hooks record their calls too.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/app_payloads.h"
#include "protocol/capture_payloads.h"
#include "protocol/clipboard_payloads.h"
#include "protocol/file_payloads.h"
#include "protocol/input_payloads.h"
#include "protocol/resolve_payloads.h"
#include "protocol/session_payloads.h"
#include "protocol/status_payloads.h"
#include "protocol/task_payloads.h"
#include "signaling/connection_authority.h"
#include "signaling/signaling_router.h"
#include "signaling/signaling_service.h"

namespace vantorel::testing {

class RecordingHandlers {
public:
    using Request = signaling::Request;
    using R = signaling::RequestId;

    // Registers every entry outside the signalling area's own on `router`, and the peer hooks on
    // `authority`; both hold the handlers weakly.
    static void install(const std::shared_ptr<RecordingHandlers>& self, signaling::SignalingRouter& router,
                        signaling::ConnectionAuthority& authority, const signaling::InboundDecoders& decoders) {
        using protocol::MessageType;
        using H = RecordingHandlers;
        router.offer(decoders.vmSession, self, &H::offer);
        router.request(MessageType::webrtcIceCandidate, self, &H::iceCandidate);
        router.controllerChanged(self, &H::controllerChanged);
        router.privatePeer(MessageType::humanPeerOffer, self);
        router.privatePeer(MessageType::humanPeerIce, self);
        router.fromBrowser(MessageType::launchApp, self, &H::browser<protocol::LaunchAppPayload>);
        router.fromBrowser(MessageType::focusWindow, self, &H::browser<protocol::FocusWindowPayload>);
        router.fromBrowser(MessageType::focusApp, self, &H::browser<protocol::FocusAppPayload>);
        for (const auto type : {MessageType::getInstalledApps, MessageType::startStream, MessageType::stopStream,
                                MessageType::keepAwakeStop, MessageType::lockScreen, MessageType::systemStatus,
                                MessageType::listTasks, MessageType::getCursorPosition})
            router.request(type, self, &H::plain);
        router.request(MessageType::getWindows, self, &H::inventory);
        router.request(MessageType::keepAwakeStatus, self, &H::keepAwakeStatus);
        router.request(MessageType::screenshot, self, &H::capture);
        router.request(MessageType::screenshotWA, self, &H::capture);
        router.screenshotRead(self, &H::plain);
        router.folderCatalog(decoders.folderCatalogRequestID, self, &H::plain);
        router.scopedFiles(decoders.scopedFiles, self, &H::scopedFiles);
        router.chatAction(decoders.chatAction, self, &H::chatAction);
        router.request(MessageType::userSettingsUpdated, self, &H::userSettings);
        router.request(MessageType::getAppIcons, self, &H::payload<protocol::GetAppIconsPayload>);
        router.request(MessageType::keepAwakeSet, self, &H::payload<protocol::KeepAwakeSetPayload>);
        router.request(MessageType::volumeMute, self, &H::payload<protocol::VolumeMutePayload>);
        router.request(MessageType::volumeSet, self, &H::payload<protocol::VolumeSetPayload>);
        router.request(MessageType::volumeAdjust, self, &H::payload<protocol::VolumeAdjustPayload>);
        router.request(MessageType::scheduleTask, self, &H::payload<protocol::ScheduleTaskPayload>);
        router.request(MessageType::cancelTask, self, &H::payload<protocol::CancelTaskPayload>);
        router.request(MessageType::searchFiles, self, &H::payload<protocol::SearchFilesPayload>);
        router.request(MessageType::openFile, self, &H::payload<protocol::OpenFilePayload>);
        router.request(MessageType::revealFile, self, &H::payload<protocol::RevealFilePayload>);
        router.request(MessageType::readFileChunk, self, &H::payload<protocol::ReadFileChunkPayload>);
        router.request(MessageType::readFileMetadata, self, &H::payload<protocol::FileMetadataPayload>);
        router.request(MessageType::readFileData, self, &H::payload<protocol::ReadFileDataPayload>);
        router.request(MessageType::cancelFileTransfer, self, &H::payload<protocol::CancelFileTransferPayload>);
        router.request(MessageType::getClipboard, self, &H::payload<protocol::GetClipboardPayload>);
        router.request(MessageType::setClipboardText, self, &H::payload<protocol::SetClipboardTextPayload>);
        router.request(MessageType::getClipboardHistory, self, &H::payload<protocol::GetClipboardHistoryPayload>);
        router.request(MessageType::restoreClipboardItem, self, &H::payload<protocol::RestoreClipboardItemPayload>);
        router.request(MessageType::pinClipboardItem, self, &H::payload<protocol::PinClipboardItemPayload>);
        router.request(MessageType::resolveTarget, self, &H::payload<protocol::ResolveTargetPayload>);
        router.request(MessageType::trackWorkflow, self, &H::payload<protocol::TrackWorkflowPayload>);
        router.request(MessageType::untrackWorkflow, self, &H::payload<protocol::UntrackWorkflowPayload>);
        router.request(MessageType::updateWorkflow, self, &H::payload<protocol::UpdateWorkflowPayload>);
        router.request(MessageType::openAppAndCapture, self, &H::payload<protocol::OpenAppAndCapturePayload>);
        router.request(MessageType::openFileAndCapture, self, &H::payload<protocol::OpenFileAndCapturePayload>);
        router.request(MessageType::revealFileAndCapture, self, &H::payload<protocol::RevealFileAndCapturePayload>);
        router.remoteInput(MessageType::inputClick, decoders.remoteInput, self,
                           &H::payload<protocol::InputClickPayload>);
        router.remoteInput(MessageType::inputMouseDown, decoders.remoteInput, self,
                           &H::payload<protocol::InputMouseDownPayload>);
        router.remoteInput(MessageType::inputMouseMove, decoders.remoteInput, self,
                           &H::payload<protocol::InputMouseMovePayload>);
        router.remoteInput(MessageType::inputMouseUp, decoders.remoteInput, self,
                           &H::payload<protocol::InputMouseUpPayload>);
        router.remoteInput(MessageType::inputScroll, decoders.remoteInput, self,
                           &H::payload<protocol::InputScrollPayload>);
        router.remoteInput(MessageType::inputText, decoders.remoteInput, self, &H::payload<protocol::InputTextPayload>);
        router.remoteInput(MessageType::inputKey, decoders.remoteInput, self, &H::payload<protocol::InputKeyPayload>);

        const std::weak_ptr<RecordingHandlers> weak = self;
        authority.setPeerHooks({[weak] {
                                    if (const auto held = weak.lock(); held && held->vmSession)
                                        held->calls.push_back("withdrawVmPeer");
                                },
                                [weak] {
                                    if (const auto held = weak.lock()) {
                                        held->calls.push_back("withdrawProtectedPeer");
                                        held->calls.push_back("stopCapture");
                                    }
                                }});
    }

    void offer(const protocol::WebrtcOfferPayload& offer, const std::optional<protocol::VmHumanSession>& vmSession,
               const Request&) {
        add("WEBRTC_OFFER", std::nullopt, vmSession ? ":vm" : "");
        lastSdp = offer.sdp;
    }
    void iceCandidate(const protocol::WebrtcIceCandidatePayload&) { add("WEBRTC_ICE_CANDIDATE", std::nullopt); }
    void controllerChanged(const std::optional<std::string>& connectionId,
                           const std::optional<protocol::VmHumanSession>&) {
        add("CONTROLLER_CHANGED", connectionId);
    }
    template <typename P>
    void browser(const P&, const Request& r, bool fromBrowser) {
        add(name(r), r.id(), fromBrowser ? ":browser" : "");
    }
    template <typename P>
    void payload(const P&, const Request& r) {
        add(name(r), r.id());
    }
    void plain(const Request& r) { add(name(r), r.id()); }
    void userSettings(const protocol::UserSettingsUpdatedPayload&) { add("USER_SETTINGS_UPDATED", std::nullopt); }
    void scopedFiles(const files::NativeScopedFilesRequest& request,
                     const signaling::NativeScopedFileTransportContext& t, const Request& r) {
        add("SCOPED_FILE_ACCESS", t.sessionId);
        lastTransport = t;
        if (onScopedFiles) onScopedFiles(request, t, r);
    }
    void chatAction(const chat::ChatActionRequest&, const Request&) { add("CHAT_ACTION", std::nullopt); }
    // The four thin requests record what the coordinator's families do with them.
    void inventory(const Request& r) { add("inventory", r.id()); }
    void keepAwakeStatus(const Request& r) {
        r.answer(protocol::MessageType::actionResult, protocol::KeepAwakeStatusResult{});
    }
    void capture(const Request& r) { add("capture", r.id(), ":websocket"); }

    void add(const std::string& name, const std::optional<std::string>& r, const std::string& suffix = "") {
        calls.push_back(name + ":" + r.value_or("-") + suffix);
    }
    static std::string name(const Request& r) { return std::string(protocol::wireName(r.type())); }

    std::function<void(const files::NativeScopedFilesRequest&, const signaling::NativeScopedFileTransportContext&,
                       const Request&)>
        onScopedFiles;
    std::vector<std::string> calls;
    std::string lastSdp;
    signaling::NativeScopedFileTransportContext lastTransport;
    bool vmSession = false;
};

}  // namespace vantorel::testing
