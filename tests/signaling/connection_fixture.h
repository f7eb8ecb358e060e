#pragma once
// A signalling connection with its authority and routing on fakes and virtual time, connected
// through a fake socket, with a lease store in a temporary folder, recording handlers in the routing
// table and a recording lifecycle delegate; helpers build inbound envelopes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "authority/capability_lease_persistence.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "fake_device_proof_source.h"
#include "fake_signaling_socket.h"
#include "input/native_input_ownership_journal.h"
#include "operation_handlers/native_desktop_operation_controller.h"
#include "recording_handlers.h"
#include "signaling/connection_authority.h"
#include "signaling/signaling_router.h"
#include "signaling/signaling_service.h"
#include "storage/mcp_activity_store.h"
#include "support/temp_home.h"

namespace vantorel::testing {

class RecordingLifecycleDelegate final : public signaling::SignalingLifecycleDelegate {
public:
    void didConnect(signaling::SignalingService&, const std::optional<std::string>&) override {
        calls.push_back("connect");
    }
    void didDisconnect(signaling::SignalingService&, const signaling::SignalingError&) override {
        calls.push_back("disconnect");
    }
    void didReceiveSessionCreated(signaling::SignalingService&, const std::string& sessionId) override {
        calls.push_back("session:" + sessionId);
    }
    void didReceiveMcpActivity(signaling::SignalingService&, const storage::McpActivitySnapshot& snapshot) override {
        calls.push_back("mcp");
        snapshots.push_back(snapshot);
    }
    std::vector<std::string> calls;
    std::vector<storage::McpActivitySnapshot> snapshots;
};

class ConnectionFixture : public ::testing::Test {
protected:
    static constexpr const char* kProofText = "pR0of_abcdefghijklmnopqrstuvwxyz0123456789-";
    static constexpr const char* kSession = "session-1";

    ConnectionFixture() {
        clock.setWall(1'780'000'000'000);
        service = std::make_unique<signaling::SignalingService>(
            signaling::SignalingService::Dependencies{
                config::Config::fromMap({{"SIGNALING_URL", "ws://127.0.0.1:3001/ws"},
                                         {"APP_ENV", "local"},
                                         {"FIREBASE_PROJECT_ID", "proj"}}),
                scheduler, sockets.factory(), proofs, [] { return std::optional<std::string>("Host"); }},
            std::nullopt, "device-1", "owner-1");
        authority = std::make_unique<signaling::ConnectionAuthority>(*service);
        router = std::make_unique<signaling::SignalingRouter>(*service, *authority);
        service->setFirebaseToken("id-token");
        service->setLifecycleDelegate(lifecycle);
        authority->setLeaseStoreOpener([this](const std::string& p, const std::string& a, const std::string& d) {
            ++storeOpens;
            if (failStore) throw std::runtime_error("no store");
            return authority::CapabilityLeasePersistence::open(folder.path(), p, a, d);
        });
        signaling::InboundDecoders decoders;
        decoders.remoteInput = [this](std::string_view) { return remoteInputValid; };
        decoders.vmSession = [](const protocol::VmHumanSession&, std::int64_t) { return true; };
        decoders.chatAction = [](std::string_view, const std::optional<std::string>&, const std::optional<std::string>&,
                                 std::int64_t) -> std::optional<chat::ChatActionRequest> {
            return chat::ChatActionRequest{};
        };
        decoders.folderCatalogRequestID = [](std::string_view, const std::string&, std::string_view,
                                             std::int64_t) -> std::optional<std::string> { return "folders-1"; };
        decoders.scopedFiles = [](std::string_view, const std::string&, std::string_view,
                                  std::int64_t) -> std::optional<files::NativeScopedFilesRequest> {
            return files::NativeScopedFilesRequest{};
        };
        RecordingHandlers::install(delegate, *router, *authority, decoders);
        authority->setDesktopOperationControllerFactory([this] {
            operations::NativeDesktopOperationController::IO io;
            io.journal = [] { return input::NativeInputOwnershipJournal::openDefault(); };
            io.enqueue = [this](std::function<void()> work) { scheduler.post(std::move(work)); };
            return operations::NativeDesktopOperationController::make(std::move(io));
        });
    }


    // connect, the proof, the socket's "connected": REGISTER is the socket's first frame.
    FakeSignalingSocket& connect() {
        service->connect(std::nullopt);
        scheduler.runPending();
        proofs->complete(proofs->requests.size() - 1, kProofText);
        FakeSignalingSocket& socket = sockets.last();
        socket.deliver(signaling::socket_event::Connected{});
        return socket;
    }
    // connect and the server's SESSION_CREATED.
    FakeSignalingSocket& connectWithSession(const std::string& session = kSession) {
        FakeSignalingSocket& socket = connect();
        deliver(envelope("SESSION_CREATED", session, "server", nlohmann::json{{"agentId", "device-1"}, {"clientId", "owner-1"}}));
        return socket;
    }

    std::string now() const { return *core::formatIso8601Seconds(clock.wallMillis()); }

    nlohmann::json envelope(const std::string& type, const std::string& session, const std::string& role,
                            nlohmann::json payload = nlohmann::json::object(),
                            std::optional<std::string> requestId = std::nullopt) const {
        nlohmann::json e{{"type", type},           {"sessionId", session},    {"timestamp", now()},
                         {"protocolVersion", "0.1.0"}, {"sourceRole", role}, {"payload", std::move(payload)}};
        if (requestId) e["requestId"] = *requestId;
        return e;
    }
    void deliver(const nlohmann::json& frame) { deliverText(frame.dump()); }
    void deliverText(const std::string& text) { sockets.last().deliver(signaling::socket_event::Text{text}); }

    // Frames sent after REGISTER, parsed.
    std::vector<nlohmann::json> sentAfterRegister() const {
        std::vector<nlohmann::json> out;
        for (const auto& socket : sockets.made)
            for (const auto& text : socket->sent) {
                auto j = nlohmann::json::parse(text);
                if (j.at("type") != "REGISTER") out.push_back(std::move(j));
            }
        return out;
    }
    size_t sentOfType(const std::string& type) const {
        size_t n = 0;
        for (const auto& j : sentAfterRegister()) n += j.at("type") == type;
        return n;
    }

    core::LogCapture logs;
    core::ManualClock clock;
    core::ManualScheduler scheduler{clock};
    TempDir folder;
    FakeSocketFactory sockets;
    std::shared_ptr<FakeDeviceProofSource> proofs = std::make_shared<FakeDeviceProofSource>();
    std::shared_ptr<RecordingLifecycleDelegate> lifecycle = std::make_shared<RecordingLifecycleDelegate>();
    std::shared_ptr<RecordingHandlers> delegate = std::make_shared<RecordingHandlers>();
    bool remoteInputValid = true;
    bool failStore = false;
    int storeOpens = 0;
    std::unique_ptr<signaling::SignalingService> service;
    std::unique_ptr<signaling::ConnectionAuthority> authority;
    std::unique_ptr<signaling::SignalingRouter> router;
};

}  // namespace vantorel::testing
