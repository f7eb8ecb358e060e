#pragma once
// SignalingRouter: inbound routing of the signalling connection. It owns the routing table (one
// entry per inbound request type: its gate, its decoder and its handler), the command checks
// (freshness, replay and session, CommandGate) and the order each text frame takes: a first,
// shallow reading; the early types and the protected families straight to their entries; every
// other type through the inbound wire policy, its entry's own gate (remote input's strict
// decoding), the command checks, then its entry, which decodes the envelope, finds the handler's
// owner (gone: the frame is ignored), binds the Request to the connection from the frame itself
// and calls the handler. It carries the operations `handleText` and `isValidCommand`.
//
// The entries whose handlers live in this area (SESSION_CREATED, HUMAN_INPUT_FRAME,
// MCP_ACTIVITY_SNAPSHOT and the protected families) it makes itself; the composition root
// registers the rest. A type without an entry passes the checks and is ignored; an inbound type
// without one stops the agent at start (requireEveryInboundType). A frame that cannot be used is
// ignored with at most one log line; routing never answers with an error. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_action_request.h"
#include "files/scoped/native_scoped_file_registry.h"
#include "files/scoped/native_scoped_files_request.h"
#include "protocol/envelope.h"
#include "protocol/input_payloads.h"
#include "protocol/message_type.h"
#include "protocol/session_payloads.h"
#include "signaling/command_gate.h"
#include "signaling/signaling_service.h"

namespace vantorel::signaling {

class ConnectionAuthority;

// Binds a scoped-files request and its later answers to the connection attempt that received it.
using NativeScopedFileTransportContext = files::NativeScopedFileTransportContext;

// The strict decoders of the families whose owners sit outside this area, as the composition root
// gives them to the entries it registers. An absent one refuses (fails closed).
struct InboundDecoders {
    // The strict remote-input decoding of an "INPUT_" frame as routing has read it; false refuses.
    using RemoteInput = std::function<bool(const protocol::InboundFrame& frame)>;
    // VmHumanSession validation at `nowMillis`; false refuses.
    using VmSession = std::function<bool(const protocol::VmHumanSession& session, std::int64_t nowMillis)>;
    // "CHAT_ACTION": the decoded request, none when refused.
    using ChatAction = std::function<std::optional<chat::ChatActionRequest>(
        std::string_view frame, const std::optional<std::string>& sessionId,
        const std::optional<std::string>& deviceEpoch, std::int64_t nowMillis)>;
    // "GET_AUTHORIZED_FOLDERS": the request id, none when refused.
    using FolderCatalog =
        std::function<std::optional<std::string>(std::string_view frame, const std::string& sessionId,
                                                 std::string_view protocolVersion, std::int64_t nowMillis)>;
    // "SCOPED_FILE_ACCESS": the decoded request, none when refused.
    using ScopedFiles = std::function<std::optional<files::NativeScopedFilesRequest>(
        std::string_view frame, const std::string& sessionId, std::string_view protocolVersion,
        std::int64_t nowMillis)>;

    RemoteInput remoteInput;
    VmSession vmSession;
    ChatAction chatAction;
    FolderCatalog folderCatalogRequestID;
    ScopedFiles scopedFiles;
};

// One frame at its entry: the frame as read, when it came, and its request.
class Arrival {
public:
    const protocol::InboundFrame& frame() const { return frame_; }
    std::string_view bytes() const { return bytes_; }
    std::int64_t nowMillis() const { return nowMillis_; }
    // The frame's own request (its wire type) under `id`, bound to the connection as it is now.
    Request request(RequestId id) const { return Request(connection_, frame_.message().type, std::move(id)); }

private:
    friend class SignalingRouter;
    Arrival(SignalingService& connection, const protocol::InboundFrame& frame, std::string_view bytes,
            std::int64_t nowMillis)
        : connection_(connection), frame_(frame), bytes_(bytes), nowMillis_(nowMillis) {}

    SignalingService& connection_;
    const protocol::InboundFrame& frame_;
    std::string_view bytes_;
    std::int64_t nowMillis_;
};

class SignalingRouter {
public:
    static constexpr int kInboundWirePolicy = 0;
    // Forgetting this many request ids at once frees enough to give back to the system.
    static constexpr std::size_t kReleaseAfterForgotten = 10'000;

    using MessageType = protocol::MessageType;
    using Handler = std::function<void(const Arrival& arrival)>;

    // Receives the connection's text frames and makes the entries of this area; `connection` and
    // `authority` outlive it.
    SignalingRouter(SignalingService& connection, ConnectionAuthority& authority);
    ~SignalingRouter();
    SignalingRouter(const SignalingRouter&) = delete;
    SignalingRouter& operator=(const SignalingRouter&) = delete;

    // ---- the table: one entry per type, each holding its owner weakly ----
    // Registering a type twice, or a type that has its own form below through another, is a
    // wiring fault (std::logic_error).
    // A request whose envelope carries payload P, for `method(payload, request)`,
    // `method(request)` (an empty payload) or `method(payload)` (nothing to answer).
    template <typename Holder, typename Owner, typename P>
    void request(MessageType type, const std::shared_ptr<Holder>& owner,
                 void (Owner::*method)(const P&, const Request&)) {
        add(type, Form::plain, payloadHandler(owner, method));
    }
    template <typename Holder, typename Owner>
    void request(MessageType type, const std::shared_ptr<Holder>& owner, void (Owner::*method)(const Request&)) {
        add(type, Form::plain,
            decoded<protocol::EmptyPayload>(owner, [method](Owner& self, auto& envelope, const Arrival& a) {
                (self.*method)(a.request(std::move(envelope.requestId)));
            }));
    }
    template <typename Holder, typename Owner, typename P>
    void request(MessageType type, const std::shared_ptr<Holder>& owner, void (Owner::*method)(const P&)) {
        add(type, Form::plain, decoded<P>(owner, [method](Owner& self, auto& envelope, const Arrival&) {
                (self.*method)(envelope.payload);
            }));
    }
    // "LAUNCH_APP", "FOCUS_WINDOW", "FOCUS_APP": from the browser only for the connection's own
    // session; the handler learns whether it came from the browser.
    template <typename Holder, typename Owner, typename P>
    void fromBrowser(MessageType type, const std::shared_ptr<Holder>& owner,
                     void (Owner::*method)(const P&, const Request&, bool fromBrowser)) {
        auto run = decoded<P>(owner, [method](Owner& self, auto& envelope, const Arrival& a) {
            const bool browser = envelope.sourceRole == protocol::SourceRole::browser;
            (self.*method)(envelope.payload, a.request(std::move(envelope.requestId)), browser);
        });
        add(type, Form::browser, [this, run = std::move(run)](const Arrival& a) {
            if (browserMayAsk(a.frame())) run(a);
        });
    }
    // The seven "INPUT_" requests, remote input's fast path: the strict decoding gates the frame
    // before the command checks ("[Signaling] Invalid remote input rejected"); the handler gets
    // the envelope's own payload.
    template <typename Holder, typename Owner, typename P>
    void remoteInput(MessageType type, InboundDecoders::RemoteInput decoder, const std::shared_ptr<Holder>& owner,
                     void (Owner::*method)(const P&, const Request&)) {
        add(type, Form::remoteInput, payloadHandler(owner, method), Path::general, remoteInputGate(std::move(decoder)));
    }
    // "WEBRTC_OFFER": an offer with a viewer-machine session only from the server, for the
    // connection's session, with the session valid now. Its request carries no id.
    template <typename Holder, typename Owner>
    void offer(InboundDecoders::VmSession check, const std::shared_ptr<Holder>& owner,
               void (Owner::*method)(const protocol::WebrtcOfferPayload&,
                                     const std::optional<protocol::VmHumanSession>&, const Request&)) {
        add(MessageType::webrtcOffer, Form::named, offerEntry(std::move(check), held(owner, method)));
    }
    // "CONTROLLER_CHANGED" from the server for the connection's session.
    template <typename Holder, typename Owner>
    void controllerChanged(const std::shared_ptr<Holder>& owner,
                           void (Owner::*method)(const std::optional<std::string>& connectionId,
                                                 const std::optional<protocol::VmHumanSession>& vmSession)) {
        add(MessageType::controllerChanged, Form::named, controllerEntry(held(owner, method)));
    }
    // "GET_AUTHORIZED_FOLDERS" while connected with a session: the request under the id the folder
    // catalogue's validation returns.
    template <typename Holder, typename Owner>
    void folderCatalog(InboundDecoders::FolderCatalog decoder, const std::shared_ptr<Holder>& owner,
                       void (Owner::*method)(const Request&)) {
        add(MessageType::getAuthorizedFolders, Form::named, folderEntry(std::move(decoder), held(owner, method)));
    }
    // "SCOPED_FILE_ACCESS" on the current, signed-in connection with a session: the decoded request,
    // the transport of the attempt it came on, and its request under the decoded id.
    template <typename Holder, typename Owner>
    void scopedFiles(InboundDecoders::ScopedFiles decoder, const std::shared_ptr<Holder>& owner,
                     void (Owner::*method)(const files::NativeScopedFilesRequest&,
                                           const NativeScopedFileTransportContext&, const Request&)) {
        add(MessageType::scopedFileAccess, Form::named, scopedEntry(std::move(decoder), held(owner, method)));
    }
    // "CHAT_ACTION" while the lease transport exists, skipping the wire policy and the checks: the
    // decoded request and its request under the decoded id.
    template <typename Holder, typename Owner>
    void chatAction(InboundDecoders::ChatAction decoder, const std::shared_ptr<Holder>& owner,
                    void (Owner::*method)(const chat::ChatActionRequest&, const Request&)) {
        add(MessageType::chatAction, Form::named, chatEntry(std::move(decoder), held(owner, method)), Path::direct);
    }
    // "SCREENSHOT_READ", skipping the wire policy: the request under the id the wire policy returns,
    // after the command checks on it.
    template <typename Holder, typename Owner>
    void screenshotRead(const std::shared_ptr<Holder>& owner, void (Owner::*method)(const Request&)) {
        add(MessageType::screenshotRead, Form::named, screenshotReadEntry(held(owner, method)), Path::direct);
    }
    // "HUMAN_PEER_OFFER", "HUMAN_PEER_ICE": always refused ("[Signaling] Private human peer envelope
    // rejected") once gate, session and connection are there, while their owner lives.
    template <typename Holder>
    void privatePeer(MessageType type, const std::shared_ptr<Holder>& owner) {
        add(type, Form::named, privatePeerEntry(std::weak_ptr<const void>(owner)), Path::direct);
    }

    // The inbound types (in or both ways) without an entry, in case order.
    std::vector<MessageType> missingEntries() const;
    // Throws std::logic_error naming every inbound type without an entry.
    void requireEveryInboundType() const;

    // ---- routing ----
    // One text frame of the current socket, in arrival order, parsed where it lies.
    void handleText(const core::json::ReadAheadText& text);
    // The general path's steps before the command checks: the inbound wire policy, then the
    // entry's own gate.
    bool acceptsArrival(const protocol::InboundFrame& frame, std::int64_t nowMillis);
    // The table's dispatch of a frame that passed its path's steps; a type without an entry is
    // ignored here.
    void dispatch(const protocol::InboundFrame& frame, std::string_view bytes, std::int64_t nowMillis);
    // The command checks against the session the connection holds (see CommandGate).
    bool isValidCommand(const protocol::AnyMessage& message, const CommandFields& fields) {
        return gate_.isValidCommand(message, fields, connection_.sessionId());
    }
    CommandGate& commandGate() { return gate_; }

private:
    enum class Path : std::uint8_t { general, direct };
    // How a type is registered: most as a plain request; remote input, the browser's requests and
    // the types with rules of their own each through their form only.
    enum class Form : std::uint8_t { plain, remoteInput, browser, named };
    struct Entry {
        bool registered = false;
        Path path = Path::general;
        std::function<bool(const protocol::InboundFrame&)> admit;
        Handler run;
    };
    static constexpr std::size_t index(MessageType type) { return static_cast<std::size_t>(type); }
    static Form formOf(MessageType type);
    // Decodes the envelope with payload P, then (its owner still there) `call(owner, envelope, arrival)`.
    template <typename P, typename Owner, typename Call>
    static Handler decoded(const std::shared_ptr<Owner>& owner, Call call) {
        return [weak = std::weak_ptr<Owner>(owner), call = std::move(call)](const Arrival& a) {
            auto envelope = a.frame().template decodeBorrowed<P>();
            if (!envelope) return;
            if (const auto self = weak.lock()) call(*self, *envelope, a);
        };
    }
    template <typename Holder, typename Owner, typename P>
    static Handler payloadHandler(const std::shared_ptr<Holder>& owner,
                                  void (Owner::*method)(const P&, const Request&)) {
        return decoded<P>(std::shared_ptr<Owner>(owner), [method](Owner& self, auto& envelope, const Arrival& a) {
            (self.*method)(envelope.payload, a.request(std::move(envelope.requestId)));
        });
    }
    // The handler with its owner held weakly; a gone owner does nothing.
    template <typename Holder, typename Owner, typename... Args>
    static std::function<void(const Args&...)> held(const std::shared_ptr<Holder>& owner,
                                                   void (Owner::*method)(const Args&...)) {
        return [weak = std::weak_ptr<Owner>(owner), method](const Args&... args) {
            if (const auto self = weak.lock()) ((*self).*method)(args...);
        };
    }
    void add(MessageType type, Form form, Handler run, Path path = Path::general,
             std::function<bool(const protocol::InboundFrame&)> admit = {});
    void addOwnEntries();
    bool browserMayAsk(const protocol::InboundFrame& frame) const;
    std::function<bool(const protocol::InboundFrame&)> remoteInputGate(InboundDecoders::RemoteInput decoder);
    Handler offerEntry(InboundDecoders::VmSession check,
                       std::function<void(const protocol::WebrtcOfferPayload&,
                                          const std::optional<protocol::VmHumanSession>&, const Request&)>
                           handler);
    Handler controllerEntry(
        std::function<void(const std::optional<std::string>&, const std::optional<protocol::VmHumanSession>&)> handler);
    Handler folderEntry(InboundDecoders::FolderCatalog decoder, std::function<void(const Request&)> handler);
    Handler scopedEntry(InboundDecoders::ScopedFiles decoder,
                        std::function<void(const files::NativeScopedFilesRequest&,
                                           const NativeScopedFileTransportContext&, const Request&)>
                            handler);
    Handler chatEntry(InboundDecoders::ChatAction decoder,
                      std::function<void(const chat::ChatActionRequest&, const Request&)> handler);
    Handler screenshotReadEntry(std::function<void(const Request&)> handler);
    Handler privatePeerEntry(std::weak_ptr<const void> owner);

    SignalingService& connection_;
    ConnectionAuthority& authority_;
    CommandGate gate_;
    std::vector<Entry> entries_;
    core::Liveness liveness_;
};

}  // namespace vantorel::signaling
