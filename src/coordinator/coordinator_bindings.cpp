#include "coordinator/coordinator_bindings.h"

#include "account/firestore_service.h"
#include "chat/chat_action_request.h"
#include "chat/native_context_hints.h"
#include "desktop/lock_screen_service.h"
#include "files/grants/native_folder_catalog.h"
#include "files/scoped/native_scoped_files_request.h"
#include "input/native_remote_input.h"
#include "input/vm_human_session.h"
#include "media/capture_service.h"

namespace vantorel::coordinator {

namespace {

// The lock service's answer in the coordinator's terms; the service is kept until it answers.
QCoro::Task<CoordinatorPower::LockResult> lockThrough(std::shared_ptr<desktop::LockScreenService> service,
                                                      std::string source) {
    if (!service) co_return CoordinatorPower::LockResult{false, 0, 0, desktop::LockScreenService::kAllFailed, -1};
    const auto result = co_await service->lockScreen(std::move(source));
    co_return CoordinatorPower::LockResult{result.success, result.requestedAt, result.completedAt, result.error,
                                           result.exitCode};
}

class FirestoreCloud final : public CloudDocuments {
public:
    FirestoreCloud(account::AuthService& auth, std::shared_ptr<account::HttpClient> http, core::Scheduler& scheduler,
                   account::FirestoreSettings settings, account::FirestoreLanguageHooks language)
        : auth_(auth), http_(std::move(http)), scheduler_(scheduler), settings_(std::move(settings)),
          language_(std::move(language)) {
        rebuild();
    }
    void registerDevice(const std::string& deviceId, const std::string& machineName,
                        const std::optional<std::string>& alias, const std::string& ownerUid) override {
        service_->registerDevice(deviceId, machineName, alias, ownerUid);
    }
    void syncLanguage(const std::string& uid) override { service_->syncLanguage(uid); }
    void startUserDocPolling(const std::string& uid, LanguageCallback onLanguageChange) override {
        service_->startUserDocPolling(uid, std::move(onLanguageChange));
    }
    void stopUserDocPolling() override {
        if (service_->isPolling()) rebuild();
    }
    void createDeviceHandoff(const std::string& uid, const std::string& deviceId, const std::string& deviceName,
                             HandoffCompletion completion) override {
        service_->createDeviceHandoff(uid, deviceId, deviceName, std::move(completion));
    }
    void updateLanguage(const std::string& uid, const std::string& language) override {
        service_->updateLanguage(uid, language);
    }
    void updatePresence(const std::string& deviceId) override { service_->updatePresence(deviceId); }

private:
    void rebuild() {
        service_ = std::make_unique<account::FirestoreService>(auth_, http_, scheduler_, settings_, language_);
    }
    account::AuthService& auth_;
    std::shared_ptr<account::HttpClient> http_;
    core::Scheduler& scheduler_;
    account::FirestoreSettings settings_;
    account::FirestoreLanguageHooks language_;
    std::unique_ptr<account::FirestoreService> service_;
};

class WebRTCPeer final : public PeerSession {
public:
    WebRTCPeer(media::WebRTCService& webrtc, media::CaptureService& capture) : webrtc_(webrtc), capture_(capture) {}
    void handleOffer(const std::string& sdp, const std::optional<protocol::VmHumanSession>& vmSession,
                     std::shared_ptr<const media::PeerOwner> owner) override {
        auto source = capture_.prepareVideoSource([this] { return webrtc_.factory().createVideoSource(); });
        webrtc_.handleOffer(sdp, std::move(source), vmSession, std::move(owner));
    }
    void restartOffer(const std::string& sdp, const protocol::VmHumanSession& vmSession) override {
        webrtc_.restartNegotiation(sdp, vmSession);
    }
    void addIceCandidate(const std::string& candidate, const std::optional<std::string>& sdpMid,
                         std::int32_t sdpMLineIndex) override {
        webrtc_.addIceCandidate(candidate, sdpMid, sdpMLineIndex);
    }
    void vmControllerChanged(const std::optional<std::string>& controllerId,
                             const std::optional<protocol::VmHumanSession>& renewal) override {
        webrtc_.vmControllerChanged(controllerId, renewal);
    }
    bool hasVmSession() const override { return webrtc_.vmSession().has_value(); }
    std::optional<std::string> vmControllerId() const override {
        const auto& session = webrtc_.vmSession();
        return session ? std::optional(session->controllerId) : std::nullopt;
    }
    std::optional<std::string> currentVMController() const override { return webrtc_.currentVMController(); }
    void withdrawVmPeer() override { webrtc_.withdrawVmPeer(); }
    void withdrawProtectedPeer() override { webrtc_.withdrawProtectedPeer(); }
    void endViewerPeer() override { webrtc_.endViewerPeer(); }
    std::shared_ptr<media::DataChannel> dataTransferChannel() const override { return webrtc_.dataTransferChannel(); }

private:
    media::WebRTCService& webrtc_;
    media::CaptureService& capture_;
};

protocol::MouseButton button(input::NativeRemoteInput::Button b) {
    switch (b) {
        case input::NativeRemoteInput::Button::left: return protocol::MouseButton::left;
        case input::NativeRemoteInput::Button::right: return protocol::MouseButton::right;
        case input::NativeRemoteInput::Button::middle: return protocol::MouseButton::middle;
    }
    return protocol::MouseButton::left;
}

media::ViewerPoint point(const input::remote_input::Point& p) { return {p.x, p.y, p.coordinateType}; }

media::ViewerInput toViewerInput(const input::remote_input::Event& event) {
    namespace ri = input::remote_input;
    namespace vi = media::viewer_input;
    return std::visit(
        [](const auto& e) -> media::ViewerInput {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ri::Move>) return vi::Move{point(e.point)};
            else if constexpr (std::is_same_v<T, ri::Down>) return vi::Down{point(e.point), button(e.button)};
            else if constexpr (std::is_same_v<T, ri::Up>) return vi::Up{point(e.point), button(e.button)};
            else if constexpr (std::is_same_v<T, ri::Click>)
                return vi::Click{point(e.point), button(e.button), e.clickCount};
            else if constexpr (std::is_same_v<T, ri::Scroll>) {
                std::optional<media::ViewerPoint> at;
                if (e.point) at = point(*e.point);
                return vi::Scroll{e.dx, e.dy, at};
            } else if constexpr (std::is_same_v<T, ri::Text>) return vi::Text{e.text};
            else if constexpr (std::is_same_v<T, ri::Key>) return vi::Key{e.key, e.modifiers};
            else if constexpr (std::is_same_v<T, ri::Screenshot>) return vi::Screenshot{e.requestId};
            else return vi::NotActedOn{};
        },
        event);
}

}  // namespace

std::shared_ptr<CloudDocuments> firestoreCloudDocuments(account::AuthService& auth,
                                                        std::shared_ptr<account::HttpClient> http,
                                                        core::Scheduler& scheduler,
                                                        const account::FirestoreSettings& settings,
                                                        const account::FirestoreLanguageHooks& language) {
    return std::make_shared<FirestoreCloud>(auth, std::move(http), scheduler, settings, language);
}

std::shared_ptr<PeerSession> webrtcPeerSession(media::WebRTCService& webrtc, media::CaptureService& capture) {
    return std::make_shared<WebRTCPeer>(webrtc, capture);
}

CoordinatorCapture::ScreenshotCapture screenshotCapture(std::weak_ptr<media::ScreenshotService> service) {
    CoordinatorCapture::ScreenshotCapture capture;
    capture.captureFullDisplay = [service](bool includeCursor, std::optional<uint32_t> displayID,
                                           media::CaptureFormat format) -> std::optional<media::DisplayCaptureResult> {
        const auto screenshots = service.lock();
        if (!screenshots) return std::nullopt;
        return screenshots->captureFullDisplay(includeCursor, displayID, format);
    };
    capture.captureFullDisplayAsync =
        [service](bool includeCursor, std::optional<uint32_t> displayID, media::CaptureFormat format,
                  std::optional<std::int64_t> maxPixelDimension,
                  bool requireExactDisplay) -> QCoro::Task<std::optional<media::DisplayCaptureResult>> {
        const auto screenshots = service.lock();
        if (!screenshots) co_return std::nullopt;
        co_return co_await screenshots->captureFullDisplayAsync(includeCursor, displayID, format, maxPixelDimension,
                                                                requireExactDisplay);
    };
    capture.captureWindowImage =
        [service](protocol::ShowAppWindow window,
                  std::optional<std::string> expectedBundle) -> QCoro::Task<std::optional<media::WindowCaptureResult>> {
        const auto screenshots = service.lock();
        if (!screenshots) co_return std::nullopt;
        co_return co_await screenshots->captureWindowImage(window, std::move(expectedBundle));
    };
    return capture;
}

media::ViewerInputDecoder viewerInputDecoder() {
    return [](std::string_view bytes, media::ViewerLane lane) -> std::optional<media::ViewerInput> {
        const auto decoded = input::NativeRemoteInput::decodeDataChannel(
            bytes, lane == media::ViewerLane::realtime ? input::NativeRemoteInput::Lane::realtime
                                                       : input::NativeRemoteInput::Lane::reliable);
        if (!decoded) return std::nullopt;
        return toViewerInput(decoded->event);
    };
}

media::VmSessionChecks vmSessionChecks(std::string relayHost) {
    media::VmSessionChecks checks;
    checks.validate = [relayHost](const protocol::VmHumanSession& session, double nowMs) {
        return static_cast<bool>(input::validate(session, nowMs, relayHost));
    };
    checks.validateRelay = [relayHost](const protocol::NativeHumanRelayConfiguration& relay, double nowMs) {
        return static_cast<bool>(input::validate(relay, nowMs, relayHost));
    };
    checks.continues = [relayHost](const protocol::VmHumanSession& offered, const protocol::VmHumanSession& current,
                                   bool restart, double nowMs) {
        return input::continues(offered, current, restart, nowMs, relayHost);
    };
    return checks;
}

signaling::InboundDecoders inboundDecoders(std::string relayHost) {
    signaling::InboundDecoders decoders;
    decoders.remoteInput = [](const protocol::InboundFrame& frame) {
        return input::NativeRemoteInput::acceptsSignaling(frame);
    };
    decoders.vmSession = [relayHost](const protocol::VmHumanSession& session, std::int64_t nowMillis) {
        return static_cast<bool>(input::validate(session, static_cast<double>(nowMillis), relayHost));
    };
    decoders.folderCatalogRequestID = [](std::string_view frame, const std::string& sessionId,
                                         std::string_view protocolVersion,
                                         std::int64_t nowMillis) -> std::optional<std::string> {
        auto requestId = files::NativeFolderCatalogRequest::requestID(frame, sessionId, protocolVersion, nowMillis);
        if (!requestId) return std::nullopt;
        return std::move(*requestId);
    };
    decoders.chatAction = [](std::string_view frame, const std::optional<std::string>& sessionId,
                             const std::optional<std::string>& deviceEpoch,
                             std::int64_t nowMillis) -> std::optional<chat::ChatActionRequest> {
        auto request = chat::ChatActionRequest::decode(frame, sessionId, deviceEpoch, nowMillis);
        if (!request) return std::nullopt;
        return std::move(*request);
    };
    decoders.scopedFiles = [](std::string_view frame, const std::string& sessionId, std::string_view protocolVersion,
                              std::int64_t nowMillis) -> std::optional<files::NativeScopedFilesRequest> {
        auto request = files::NativeScopedFilesRequest::decode(frame, sessionId, protocolVersion, nowMillis);
        if (!request) return std::nullopt;
        return std::move(*request);
    };
    return decoders;
}

CoordinatorPower::LockScreen lockScreenHook(std::weak_ptr<desktop::LockScreenService> service) {
    return [service = std::move(service)](std::string source) { return lockThrough(service.lock(), std::move(source)); };
}

void plugContextHints(AgentCoordinator& coordinator, core::Scheduler& scheduler, files::NativeScopedFileReceiver::IO& io) {
    io.contextSeeds = coordinator.scoped().contextSeeds();
    io.validateContextSeeds = coordinator.scoped().validateContextSeeds();
    io.prepareHints = chat::NativeContextHints::preparer(scheduler);
}

}  // namespace vantorel::coordinator
