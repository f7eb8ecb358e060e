#pragma once
// The real services behind the coordinator's ports, and the strict decoders the composition root
// installs on the signalling and WebRTC services.

#include <memory>
#include <string>

#include "coordinator/agent_coordinator.h"
#include "coordinator/coordinator_ports.h"
#include "files/scoped/native_scoped_file_receiver.h"
#include "media/webrtc_service.h"
#include "signaling/signaling_service.h"

namespace vantorel::account {
class AuthService;
class FirestoreService;
class HttpClient;
struct FirestoreSettings;
struct FirestoreLanguageHooks;
}  // namespace vantorel::account
namespace vantorel::core {
class Scheduler;
}
namespace vantorel::media {
class CaptureService;
}
namespace vantorel::desktop {
class LockScreenService;
}

namespace vantorel::coordinator {

// The cloud documents over FirestoreService; stopping the user-document poll drops the service and
// builds a fresh one, since the service offers no stop of its own.
std::shared_ptr<CloudDocuments> firestoreCloudDocuments(account::AuthService& auth,
                                                        std::shared_ptr<account::HttpClient> http,
                                                        core::Scheduler& scheduler,
                                                        const account::FirestoreSettings& settings,
                                                        const account::FirestoreLanguageHooks& language);

// The screen lock of the desktop services as the coordinator's lock hook; the service is held
// weakly and a lock asked for after it is gone fails.
CoordinatorPower::LockScreen lockScreenHook(std::weak_ptr<desktop::LockScreenService> service);

// The viewer's peer: the WebRTC service with a fresh video source of the capture service per offer.
std::shared_ptr<PeerSession> webrtcPeerSession(media::WebRTCService& webrtc, media::CaptureService& capture);

// The screenshot service's full-display captures, held weakly: once it is gone every capture fails.
CoordinatorCapture::ScreenshotCapture screenshotCapture(std::weak_ptr<media::ScreenshotService> service);

// The data-channel input decoder (the remote-input area's strict compact forms).
media::ViewerInputDecoder viewerInputDecoder();
// The viewer-machine session checks against `relayHost` (empty: every session is refused).
media::VmSessionChecks vmSessionChecks(std::string relayHost);
// The strict decoders of the routing table's entries: remote input, viewer-machine sessions, the
// folder catalogue, scoped files and chat actions.
signaling::InboundDecoders inboundDecoders(std::string relayHost);

// The context-hint slots of a scoped-file receiver: seeds and their revalidation from the
// coordinator (held weakly), preparation by the chat area as background work of the coordinator's
// scheduler.
void plugContextHints(AgentCoordinator& coordinator, core::Scheduler& scheduler, files::NativeScopedFileReceiver::IO& io);

}  // namespace vantorel::coordinator
