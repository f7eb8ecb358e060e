#pragma once
// The coordinator's view of services whose concrete classes need a network or a media library:
// the cloud documents and the viewer's peer session. The composition root binds them to the real
// services (coordinator_bindings.h); tests record through fakes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "media/webrtc_peer.h"
#include "protocol/input_payloads.h"

namespace vantorel::media {
class PeerOwner;
}

namespace vantorel::coordinator {

class CloudDocuments {
public:
    using HandoffCompletion = std::function<void(std::optional<std::string> token)>;
    using LanguageCallback = std::function<void(const std::string& language)>;
    virtual ~CloudDocuments() = default;
    virtual void registerDevice(const std::string& deviceId, const std::string& machineName,
                                const std::optional<std::string>& alias, const std::string& ownerUid) = 0;
    virtual void syncLanguage(const std::string& uid) = 0;
    virtual void startUserDocPolling(const std::string& uid, LanguageCallback onLanguageChange) = 0;
    virtual void stopUserDocPolling() = 0;
    virtual void createDeviceHandoff(const std::string& uid, const std::string& deviceId, const std::string& deviceName,
                                     HandoffCompletion completion) = 0;
    // Stores the interface language in the owner's user document; fire and forget.
    virtual void updateLanguage(const std::string& /*uid*/, const std::string& /*language*/) {}
    // The device's presence document; telemetry replaced it, so this only logs.
    virtual void updatePresence(const std::string& deviceId) = 0;
};

// The viewer's one peer connection (the WebRTC service with the capture service's video source).
class PeerSession {
public:
    virtual ~PeerSession() = default;
    // A fresh offer: a new video source from capture, then the answer through the peer's owner (the
    // connection the offer came on).
    virtual void handleOffer(const std::string& sdp, const std::optional<protocol::VmHumanSession>& vmSession,
                             std::shared_ptr<const media::PeerOwner> owner) = 0;
    // A restart offer of the viewer-machine peer; dropped when it does not continue the live one.
    virtual void restartOffer(const std::string& sdp, const protocol::VmHumanSession& vmSession) = 0;
    virtual void addIceCandidate(const std::string& candidate, const std::optional<std::string>& sdpMid,
                                 std::int32_t sdpMLineIndex) = 0;
    virtual void vmControllerChanged(const std::optional<std::string>& controllerId,
                                     const std::optional<protocol::VmHumanSession>& renewal) = 0;
    virtual bool hasVmSession() const = 0;
    // The controller of the viewer-machine session held; none without one.
    virtual std::optional<std::string> vmControllerId() const { return std::nullopt; }
    // That controller while its session is live (unexpired, peer connected); none otherwise.
    virtual std::optional<std::string> currentVMController() const { return std::nullopt; }
    virtual void withdrawVmPeer() = 0;
    virtual void withdrawProtectedPeer() = 0;
    // The account the peer belongs to is no longer signed in: the peer ends for good.
    virtual void endViewerPeer() = 0;
    // The current peer's "data-transfer" channel; none without a peer.
    virtual std::shared_ptr<media::DataChannel> dataTransferChannel() const { return nullptr; }
};

}  // namespace vantorel::coordinator
