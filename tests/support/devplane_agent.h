#pragma once
// A local agent's parts against devplane, as the application makes them: its configuration, and a
// signalling service with the real socket and device proofs (over a keyring of its own).

#include <memory>
#include <optional>
#include <string>

#include "account/http_client.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/scheduler.h"
#include "platform/fake/fake_secret_store.h"
#include "signaling/device_proof_source.h"
#include "signaling/qt_signaling_socket.h"
#include "signaling/signaling_service.h"
#include "support/devplane_process.h"

namespace vantorel::testing {

// For the cloud project `project`: devplane's signalling, web and control-plane addresses, the
// control plane serving the cloud services too. The Origin of the signalling connection comes from
// `sessionBase` (devplane's web address when empty).
inline config::Config devplaneAgentConfig(const DevplaneProcess& devplane, const std::string& project,
                                          const std::string& sessionBase = {}) {
    const std::string control = devplane.controlURL().toStdString();
    return config::Config::fromMap({{"APP_ENV", "local"},
                                    {"SIGNALING_URL", devplane.signalingURL().toStdString()},
                                    {"SESSION_BASE_URL", sessionBase.empty() ? devplane.webURL().toStdString() : sessionBase},
                                    {"CONTROL_PLANE_URL", control},
                                    {"IDENTITY_SERVICE_URL", control},
                                    {"SECURE_TOKEN_URL", control},
                                    {"DOCUMENT_SERVICE_URL", control},
                                    {"ANALYTICS_URL", control},
                                    {"FIREBASE_PROJECT_ID", project}});
}

// The signalling service of `device` for the owner `uid`, on the host named `host`.
inline std::unique_ptr<signaling::SignalingService> devplaneSignalingService(const config::Config& configuration,
                                                                            core::Scheduler& scheduler,
                                                                            const core::Clock& clock,
                                                                            const std::string& host,
                                                                            const std::string& device,
                                                                            const std::string& uid) {
    auto proofs = std::make_shared<signaling::NativeDeviceProofSource>(
        configuration, std::make_shared<account::QtHttpClient>(scheduler, true),
        std::make_shared<platform::FakeSecretStore>(), clock);
    return std::make_unique<signaling::SignalingService>(
        signaling::SignalingService::Dependencies{configuration, scheduler, signaling::qtSignalingSocketFactory(scheduler),
                                                  std::move(proofs), [host] { return std::optional<std::string>(host); }},
        std::nullopt, device, uid);
}

}  // namespace vantorel::testing
