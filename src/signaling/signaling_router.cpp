// Inbound routing: every text frame of the current socket is recognised by a first, shallow
// reading, then goes to the early types, to the receiver of its protected family, or through the
// general path (wire policy, remote-input gate, command checks) to exactly one handler. A frame
// that cannot be used is ignored with at most one log line; the router never answers with an error.
#include <QCoroTask>

#include "authority/capability_lease_transport.h"
#include "core/log.h"
#include "core/uuid.h"
#include "operations/native_operation_dispatcher.h"
#include "operations/native_wire_policy.h"
#include "storage/mcp_activity_store.h"
#include "signaling/signaling_service.h"

namespace vantorel::signaling {

namespace {

using protocol::MessageType;
using protocol::SourceRole;

void log(std::string_view message) { core::log("Signaling", message); }
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

bool isRemoteInput(MessageType type) {
    switch (type) {
        case MessageType::inputMouseMove:
        case MessageType::inputMouseDown:
        case MessageType::inputMouseUp:
        case MessageType::inputClick:
        case MessageType::inputScroll:
        case MessageType::inputText:
        case MessageType::inputKey:
            return true;
        default:
            return false;
    }
}

// Decodes the envelope with payload P and hands payload and request id to the handler; the
// envelope's other texts are not copied, as no handler here takes them.
template <typename P, typename Call>
void dispatchPayload(const protocol::InboundFrame& frame, const std::weak_ptr<SignalingMessageDelegate>& weak,
                     Call call) {
    auto envelope = frame.decodeBorrowed<P>();
    if (!envelope) return;
    auto delegate = weak.lock();
    if (!delegate) return;
    call(*delegate, *envelope);
}

}  // namespace

std::int64_t SignalingService::nowSeconds() const { return scheduler_.clock().wallMillis() / 1000; }

void SignalingService::routeFrame(const core::json::ReadAheadText& frameText) {
    const std::string_view text = frameText;
    if (text.empty()) return;
    auto frame = protocol::InboundFrame::read(frameText);
    if (!frame) return;
    const MessageType type = frame->message().type;
    const std::int64_t nowMillis = wallMillis();

    switch (type) {
        case MessageType::humanInputFrame: {
            if (!sessionId_ || !humanPeerGate_) return;
            NativeHumanPeerContext context;
            try {
                context = humanPeerGate_->currentContext();
            } catch (const std::exception&) {
                return;  // no admitted peer: dropped without a line
            }
            std::optional<NativeHumanInputFrameAck> ack;
            try {
                const auto packet = NativeHumanInputPacket::decodeSignaling(text, *sessionId_, nowSeconds() * 1000);
                ack = consumeHumanInput(packet, context);
            } catch (const std::exception&) {
                core::log("Input", "Protected frame rejected");
                return;
            }
            if (!ack) return;
            send(MessageType::humanInputFrameAck,
                 NativeHumanInputFrameAck{"ack", "reliable", std::move(ack->reference), ack->sequence});
            return;
        }
        case MessageType::mcpActivitySnapshot: {
            if (!isConnected_ || !capabilityLeaseTransport_ || !uid_ || !deviceId_ || !sessionId_ ||
                !nativeConnectionEpoch_)
                return;
            auto snapshot =
                storage::McpActivitySnapshot::decode(text, *uid_, *deviceId_, *sessionId_, nativeConnectionEpoch_->id);
            if (!snapshot) return;
            if (auto delegate = lifecycleDelegate_.lock()) delegate->didReceiveMcpActivity(*this, *snapshot);
            return;
        }
        case MessageType::chatAction: {
            if (!capabilityLeaseTransport_ || !decoders_.chatAction) return;
            std::optional<std::string> epoch;
            if (nativeConnectionEpoch_) epoch = nativeConnectionEpoch_->id;
            std::optional<chat::ChatActionRequest> request;
            try {
                request = decoders_.chatAction(text, sessionId_, epoch, nowMillis);
            } catch (const std::exception&) {
                return;
            }
            if (!request) return;
            if (auto delegate = messageDelegate_.lock()) delegate->didReceiveChatAction(*this, *request);
            return;
        }
        case MessageType::screenshotRead: {
            if (!isConnected_ || !capabilityLeaseTransport_ || !present(uid_)) return;
            auto requestId = operations::NativeWirePolicy::screenshotReadRequestID(
                text, kInboundWirePolicy, sessionId_, protocolVersion(), nowMillis);
            if (!requestId) return;
            CommandFields fields;
            fields.requestId = *requestId;
            if (!gate_.isValidCommand(frame->message(), fields, sessionId_)) return;
            if (auto delegate = messageDelegate_.lock()) delegate->didReceiveScreenshotRead(*this, *requestId);
            return;
        }
        case MessageType::humanPeerOffer:
        case MessageType::humanPeerIce:
        case MessageType::humanInputBind:
        case MessageType::humanInputUnbind:
        case MessageType::capabilityLeaseInstall:
        case MessageType::capabilityLeaseRevoke:
        case MessageType::nativeOperationExecute:
        case MessageType::nativeOperationQuery:
        case MessageType::nativePowerWithdrawal:
            routeProtected(*frame, text);
            return;
        default:
            routeGeneral(*frame, text);
            return;
    }
}

void SignalingService::routeProtected(const protocol::InboundFrame& frame, std::string_view bytes) {
    switch (frame.message().type) {
        case MessageType::humanPeerOffer:
        case MessageType::humanPeerIce:
            if (!humanPeerGate_ || !sessionId_ || !isConnected_ || messageDelegate_.expired()) return;
            log("Private human peer envelope rejected");
            return;
        case MessageType::humanInputBind:
        case MessageType::humanInputUnbind:
        {
            if (!humanInputTransport_ || !sessionId_ || !isConnected_) return;
            auto transport = humanInputTransport_;
            NativeHumanInputTransport::Reply reply;
            try {
                reply = transport->receive(bytes, *sessionId_);
            } catch (const std::exception&) {
                log("Private human input envelope rejected");
                return;
            }
            bindRequest(frame.message().type, std::move(reply.requestId))
                .answer(MessageType::humanInputAck, std::move(reply.payload));
            return;
        }
        case MessageType::capabilityLeaseInstall:
        case MessageType::capabilityLeaseRevoke: {
            if (!capabilityLeaseTransport_ || !sessionId_) return;
            auto transport = capabilityLeaseTransport_;
            try {
                auto reply = transport->receive(bytes, *sessionId_);
                bindRequest(frame.message().type, std::move(reply.requestId))
                    .answer(MessageType::capabilityLeaseAck, std::move(reply.payload));
            } catch (const std::exception&) {
                log("Lease envelope rejected");
            }
            return;
        }
        case MessageType::nativeOperationQuery: {
            if (!capabilityLeaseTransport_ || !sessionId_) return;
            auto transport = capabilityLeaseTransport_;
            try {
                auto reply = transport->receiveOperationQuery(bytes, *sessionId_);
                bindRequest(frame.message().type, std::move(reply.requestId))
                    .answer(MessageType::nativeOperationReply, std::move(reply.payload));
            } catch (const std::exception&) {
                log("Operation query envelope rejected");
            }
            return;
        }
        case MessageType::nativePowerWithdrawal: {
            if (!capabilityLeaseTransport_ || !sessionId_) return;
            auto transport = capabilityLeaseTransport_;
            try {
                auto reply = transport->receivePowerWithdrawal(bytes, *sessionId_);
                bindRequest(frame.message().type, std::move(reply.requestId))
                    .answer(MessageType::nativePowerWithdrawalAck, std::move(reply.payload));
            } catch (const std::exception&) {
                log("Power withdrawal envelope rejected");
            }
            return;
        }
        case MessageType::nativeOperationExecute:
            if (!capabilityLeaseTransport_ || !nativeOperationDispatcher_ || !sessionId_) return;
            // A ninth while eight are in flight is dropped without a trace.
            if (nativeOperationTasks_.size() >= kMaxNativeOperationTasks) return;
            startOperationTask(std::string(bytes));
            return;
        default:
            return;
    }
}

namespace {

// One typed operation on the main thread; its reply goes out only to the connection it came from.
QCoro::Task<void> runOperationTask(SignalingService* self, core::LivenessToken alive, core::Scheduler& scheduler,
                                   std::shared_ptr<core::Cancellation> cancellation,
                                   std::function<void(const core::Cancellation&)> body) {
    co_await core::yieldToMain(scheduler);
    // A task cancelled by a withdrawal before it ran ends without a trace.
    if (!alive || cancellation->isCancelled()) co_return;
    (void)self;
    body(*cancellation);
}

}  // namespace

void SignalingService::startOperationTask(std::string bytes) {
    const ReadContext context = readContext();
    const std::string taskId = core::uuidUpper();
    auto transport = capabilityLeaseTransport_;
    auto dispatcher = nativeOperationDispatcher_;
    const std::string sessionId = *sessionId_;
    auto cancellation = std::make_shared<core::Cancellation>();
    nativeOperationTasks_.emplace(taskId, cancellation);

    auto body = [this, context, taskId, transport, dispatcher, sessionId,
                 bytes = std::move(bytes)](const core::Cancellation& task) {
        std::optional<authority::CapabilityLeaseTransport::OperationResponse> response;
        try {
            response = transport->receiveOperationExecute(
                bytes, sessionId,
                [&](const authority::NativeOperationBinding& binding) { dispatcher->dispatch(binding, &task); });
        } catch (const std::exception&) {
            log("Typed operation envelope rejected");
        }
        // Sent only while the task stands, the connection is the one it came from and the
        // transport is the very one that answered.
        if (response && !task.isCancelled() && capabilityLeaseTransport_ == transport)
            Request(*this, MessageType::nativeOperationExecute, std::move(response->requestId), context, true)
                .answer(MessageType::nativeOperationReply, std::move(response->payload));
        nativeOperationTasks_.erase(taskId);
    };
    runOperationTask(this, liveness_.token(), scheduler_, cancellation, std::move(body));
}

void SignalingService::handleSessionCreated(const std::string& sessionId) {
    sessionId_ = sessionId;
    if (!capabilityLeaseTransport_) {
        prepareLeaseAuthority();
        if (nativeConnectionEpoch_) {
            protocol::NativeAuthorityReadyPayload payload;
            payload.deviceEpoch = nativeConnectionEpoch_->id;
            payload.nativeConnectionSequence = nativeConnectionEpoch_->sequence;
            send(MessageType::nativeAuthorityReady, std::move(payload));
        }
    }
    if (auto delegate = lifecycleDelegate_.lock()) delegate->didReceiveSessionCreated(*this, sessionId);
}

void SignalingService::routeGeneral(const protocol::InboundFrame& frame, std::string_view bytes) {
    const MessageType type = frame.message().type;
    const std::int64_t nowMillis = wallMillis();
    if (!operations::NativeWirePolicy::allowsLegacy(frame, kInboundWirePolicy, sessionId_, protocolVersion(),
                                                    nowMillis))
        return;
    if (isRemoteInput(type)) {
        bool accepted = false;
        try {
            accepted = decoders_.remoteInput && decoders_.remoteInput(frame);
        } catch (const std::exception&) {
            accepted = false;
        }
        if (!accepted) {
            log("Invalid remote input rejected");
            return;
        }
    }
    // The agent's own role is dropped, only the exempt types pass while no session is held, then
    // the session, freshness and replay checks.
    if (!admitsCommand(frame)) return;

    const auto& weak = messageDelegate_;
    SignalingService& s = *this;
    using namespace protocol;
    switch (type) {
        case MessageType::sessionCreated: {
            auto envelope = frame.decode<SessionCreatedPayload>();
            if (!envelope || envelope->sourceRole != SourceRole::server) return;
            handleSessionCreated(envelope->sessionId);
            return;
        }
        case MessageType::webrtcOffer: {
            auto envelope = frame.decode<Offer>();
            if (!envelope) return;
            auto delegate = weak.lock();
            if (!delegate) return;
            if (!envelope->payload.vmSession) {
                delegate->didReceiveOffer(s, envelope->payload, std::nullopt);
                return;
            }
            if (envelope->sourceRole != SourceRole::server || !sessionId_ || *sessionId_ != envelope->sessionId) return;
            bool valid = false;
            try {
                valid = decoders_.vmSession && decoders_.vmSession(*envelope->payload.vmSession, nowMillis);
            } catch (const std::exception&) {
                valid = false;
            }
            if (!valid) return;
            auto session = envelope->payload.vmSession;
            envelope->payload.vmSession.reset();
            delegate->didReceiveOffer(s, envelope->payload, session);
            return;
        }
        case MessageType::webrtcIceCandidate:
            return dispatchPayload<WebrtcIceCandidatePayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveIceCandidate(s, e.payload); });
        case MessageType::getWindows:
            return dispatchPayload<EmptyPayload>(frame, weak,
                                                 [&](auto& d, auto& e) { d.didReceiveGetWindows(s, e.requestId); });
        case MessageType::launchApp:
        case MessageType::focusWindow:
        case MessageType::focusApp: {
            auto role = frame.root().find("sourceRole");
            const bool fromBrowser =
                role && role->type() == core::json::Type::string && role->string() == wireName(SourceRole::browser);
            if (fromBrowser && (!sessionId_ || *sessionId_ != frame.message().sessionId)) return;
            if (type == MessageType::launchApp)
                return dispatchPayload<LaunchAppPayload>(frame, weak, [&](auto& d, auto& e) {
                    d.didReceiveLaunchApp(s, e.payload, e.requestId, e.sourceRole == SourceRole::browser);
                });
            if (type == MessageType::focusWindow)
                return dispatchPayload<FocusWindowPayload>(frame, weak, [&](auto& d, auto& e) {
                    d.didReceiveFocusWindow(s, e.payload, e.requestId, e.sourceRole == SourceRole::browser);
                });
            return dispatchPayload<FocusAppPayload>(frame, weak, [&](auto& d, auto& e) {
                d.didReceiveFocusApp(s, e.payload, e.requestId, e.sourceRole == SourceRole::browser);
            });
        }
        case MessageType::getInstalledApps:
            return dispatchPayload<EmptyPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveGetInstalledApps(s, e.requestId); });
        case MessageType::getAppIcons:
            return dispatchPayload<GetAppIconsPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveGetAppIcons(s, e.payload, e.requestId); });
        case MessageType::startStream:
            return dispatchPayload<EmptyPayload>(frame, weak,
                                                 [&](auto& d, auto& e) { d.didReceiveStartStream(s, e.requestId); });
        case MessageType::controllerChanged: {
            auto envelope = frame.decode<Controller>();
            if (!envelope || envelope->sourceRole != SourceRole::server) return;
            if (!sessionId_ || *sessionId_ != envelope->sessionId) return;
            if (auto delegate = weak.lock())
                delegate->vmControllerChanged(envelope->payload.connectionId, envelope->payload.vmSession);
            return;
        }
        case MessageType::stopStream:
            return dispatchPayload<EmptyPayload>(frame, weak,
                                                 [&](auto& d, auto& e) { d.didReceiveStopStream(s, e.requestId); });
        case MessageType::inputClick:
            return dispatchPayload<InputClickPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveInputClick(s, e.payload, e.requestId); });
        case MessageType::inputMouseDown:
            return dispatchPayload<InputMouseDownPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveInputMouseDown(s, e.payload, e.requestId); });
        case MessageType::inputMouseMove:
            return dispatchPayload<InputMouseMovePayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveInputMouseMove(s, e.payload, e.requestId); });
        case MessageType::inputMouseUp:
            return dispatchPayload<InputMouseUpPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveInputMouseUp(s, e.payload, e.requestId); });
        case MessageType::inputScroll:
            return dispatchPayload<InputScrollPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveInputScroll(s, e.payload, e.requestId); });
        case MessageType::inputText:
            return dispatchPayload<InputTextPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveInputText(s, e.payload, e.requestId); });
        case MessageType::inputKey:
            return dispatchPayload<InputKeyPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveInputKey(s, e.payload, e.requestId); });
        case MessageType::keepAwakeSet:
            return dispatchPayload<KeepAwakeSetPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveKeepAwakeSet(s, e.payload, e.requestId); });
        case MessageType::keepAwakeStop:
            return dispatchPayload<EmptyPayload>(frame, weak,
                                                 [&](auto& d, auto& e) { d.didReceiveKeepAwakeStop(s, e.requestId); });
        case MessageType::keepAwakeStatus:
            return dispatchPayload<EmptyPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveKeepAwakeStatus(s, e.requestId); });
        case MessageType::lockScreen:
            return dispatchPayload<EmptyPayload>(frame, weak,
                                                 [&](auto& d, auto& e) { d.didReceiveLockScreen(s, e.requestId); });
        case MessageType::volumeMute:
            return dispatchPayload<VolumeMutePayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveVolumeMute(s, e.payload, e.requestId); });
        case MessageType::volumeSet:
            return dispatchPayload<VolumeSetPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveVolumeSet(s, e.payload, e.requestId); });
        case MessageType::volumeAdjust:
            return dispatchPayload<VolumeAdjustPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveVolumeAdjust(s, e.payload, e.requestId); });
        case MessageType::screenshot:
            return dispatchPayload<EmptyPayload>(frame, weak,
                                                 [&](auto& d, auto& e) { d.didReceiveScreenshot(s, e.requestId); });
        case MessageType::screenshotWA:
            return dispatchPayload<EmptyPayload>(frame, weak,
                                                 [&](auto& d, auto& e) { d.didReceiveScreenshotWA(s, e.requestId); });
        case MessageType::systemStatus:
            return dispatchPayload<EmptyPayload>(frame, weak,
                                                 [&](auto& d, auto& e) { d.didReceiveSystemStatus(s, e.requestId); });
        case MessageType::scheduleTask:
            return dispatchPayload<ScheduleTaskPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveScheduleTask(s, e.payload, e.requestId); });
        case MessageType::cancelTask:
            return dispatchPayload<CancelTaskPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveCancelTask(s, e.payload, e.requestId); });
        case MessageType::listTasks:
            return dispatchPayload<EmptyPayload>(frame, weak,
                                                 [&](auto& d, auto& e) { d.didReceiveListTasks(s, e.requestId); });
        case MessageType::getCursorPosition:
            return dispatchPayload<EmptyPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveGetCursorPosition(s, e.requestId); });
        case MessageType::userSettingsUpdated:
            return dispatchPayload<UserSettingsUpdatedPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveUserSettingsUpdated(s, e.payload); });
        case MessageType::searchFiles:
            return dispatchPayload<SearchFilesPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveSearchFiles(s, e.payload, e.requestId); });
        case MessageType::openFile:
            return dispatchPayload<OpenFilePayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveOpenFile(s, e.payload, e.requestId); });
        case MessageType::revealFile:
            return dispatchPayload<RevealFilePayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveRevealFile(s, e.payload, e.requestId); });
        case MessageType::readFileChunk:
            return dispatchPayload<ReadFileChunkPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveReadFileChunk(s, e.payload, e.requestId); });
        case MessageType::readFileMetadata:
            return dispatchPayload<FileMetadataPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveReadFileMetadata(s, e.payload, e.requestId); });
        case MessageType::getAuthorizedFolders: {
            if (!isConnected_ || !sessionId_ || !decoders_.folderCatalogRequestID) return;
            std::optional<std::string> requestId;
            try {
                requestId = decoders_.folderCatalogRequestID(bytes, *sessionId_, protocolVersion(), nowMillis);
            } catch (const std::exception&) {
                return;
            }
            if (!requestId) return;
            if (auto delegate = weak.lock()) delegate->didReceiveAuthorizedFolders(s, *requestId);
            return;
        }
        case MessageType::scopedFileAccess: {
            const ReadContext context = readContext();
            if (!isCurrentRead(context) || !present(context.uid) || !present(context.sessionId)) return;
            if (!decoders_.scopedFiles) return;
            std::optional<files::NativeScopedFilesRequest> request;
            try {
                request = decoders_.scopedFiles(bytes, *context.sessionId, protocolVersion(), nowMillis);
            } catch (const std::exception&) {
                return;
            }
            if (!request) return;
            if (auto delegate = weak.lock())
                delegate->didReceiveScopedFiles(s, *request, {context.attempt, *context.uid, *context.sessionId});
            return;
        }
        case MessageType::readFileData:
            return dispatchPayload<ReadFileDataPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveReadFileData(s, e.payload, e.requestId); });
        case MessageType::cancelFileTransfer:
            return dispatchPayload<CancelFileTransferPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveCancelFileTransfer(s, e.payload, e.requestId); });
        case MessageType::getClipboard:
            return dispatchPayload<GetClipboardPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveGetClipboard(s, e.payload, e.requestId); });
        case MessageType::setClipboardText:
            return dispatchPayload<SetClipboardTextPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveSetClipboardText(s, e.payload, e.requestId); });
        case MessageType::getClipboardHistory:
            return dispatchPayload<GetClipboardHistoryPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveGetClipboardHistory(s, e.payload, e.requestId); });
        case MessageType::restoreClipboardItem:
            return dispatchPayload<RestoreClipboardItemPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveRestoreClipboardItem(s, e.payload, e.requestId); });
        case MessageType::pinClipboardItem:
            return dispatchPayload<PinClipboardItemPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceivePinClipboardItem(s, e.payload, e.requestId); });
        case MessageType::resolveTarget:
            return dispatchPayload<ResolveTargetPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveResolveTarget(s, e.payload, e.requestId); });
        case MessageType::trackWorkflow:
            return dispatchPayload<TrackWorkflowPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveTrackWorkflow(s, e.payload, e.requestId); });
        case MessageType::untrackWorkflow:
            return dispatchPayload<UntrackWorkflowPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveUntrackWorkflow(s, e.payload, e.requestId); });
        case MessageType::updateWorkflow:
            return dispatchPayload<UpdateWorkflowPayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveUpdateWorkflow(s, e.payload, e.requestId); });
        case MessageType::openAppAndCapture:
            return dispatchPayload<OpenAppAndCapturePayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveOpenAppAndCapture(s, e.payload, e.requestId); });
        case MessageType::openFileAndCapture:
            return dispatchPayload<OpenFileAndCapturePayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveOpenFileAndCapture(s, e.payload, e.requestId); });
        case MessageType::revealFileAndCapture:
            return dispatchPayload<RevealFileAndCapturePayload>(
                frame, weak, [&](auto& d, auto& e) { d.didReceiveRevealFileAndCapture(s, e.payload, e.requestId); });
        default:
            // The types the agent does not act on when they arrive: their ids were recorded above.
            return;
    }
}

}  // namespace vantorel::signaling
