// Inbound routing: every text frame of the current socket is recognised by a first, shallow
// reading, then goes to its entry straight (the early types and the protected families) or
// through the general path (wire policy, the entry's own gate, command checks). The entries made
// here are the ones whose handlers live in this area; the named forms keep the rules of their types.
#include "signaling/signaling_router.h"

#include <QCoroTask>
#include <stdexcept>

#include "authority/capability_lease_transport.h"
#include "core/log.h"
#include "core/memory.h"
#include "operations/native_wire_policy.h"
#include "signaling/connection_authority.h"
#include "storage/mcp_activity_store.h"

namespace vantorel::signaling {

namespace {

using protocol::MessageType;
using protocol::SourceRole;

void log(std::string_view message) { core::log("Signaling", message); }
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

bool inbound(MessageType type) {
    const auto direction = protocol::direction(type);
    return direction == protocol::Direction::in || direction == protocol::Direction::both;
}

std::string typeList(const std::vector<MessageType>& types) {
    std::string text;
    for (const auto type : types) {
        if (!text.empty()) text += ", ";
        text += protocol::wireName(type);
    }
    return text;
}

}  // namespace

SignalingRouter::SignalingRouter(SignalingService& connection, ConnectionAuthority& authority)
    : connection_(connection), authority_(authority), gate_(connection.scheduler().clock()),
      entries_(protocol::kMessageTypeCount) {
    connection_.setTextReceiver([this, alive = liveness_.token()](const core::json::ReadAheadText& text) {
        if (alive) handleText(text);
    });
    // The ids of a burst go once their minute is over, even when no command follows to expire them.
    connection_.setPingTickHook([this, alive = liveness_.token()] {
        if (alive && gate_.forgetExpired() >= kReleaseAfterForgotten) core::releaseFreedMemory();
    });
    addOwnEntries();
}

SignalingRouter::~SignalingRouter() {
    connection_.setTextReceiver(nullptr);
    connection_.setPingTickHook(nullptr);
}

// ---- routing ----

void SignalingRouter::handleText(const core::json::ReadAheadText& text) {
    if (text.empty()) return;
    auto frame = protocol::InboundFrame::read(text);
    if (!frame) return;
    const std::int64_t nowMillis = connection_.scheduler().clock().wallMillis();
    if (entries_[index(frame->message().type)].path == Path::direct) return dispatch(*frame, text, nowMillis);
    if (!acceptsArrival(*frame, nowMillis)) return;
    // The agent's own role is dropped, only the exempt types pass while no session is held, then
    // the session, freshness and replay checks.
    if (!gate_.admits(*frame, connection_.sessionId())) return;
    dispatch(*frame, text, nowMillis);
}

bool SignalingRouter::acceptsArrival(const protocol::InboundFrame& frame, std::int64_t nowMillis) {
    if (!operations::NativeWirePolicy::allowsLegacy(frame, kInboundWirePolicy, connection_.sessionId(),
                                                    connection_.protocolVersion(), nowMillis))
        return false;
    const auto& admit = entries_[index(frame.message().type)].admit;
    return !admit || admit(frame);
}

void SignalingRouter::dispatch(const protocol::InboundFrame& frame, std::string_view bytes, std::int64_t nowMillis) {
    // The types the agent does not act on when they arrive have no entry: their ids were recorded.
    const auto& run = entries_[index(frame.message().type)].run;
    if (run) run(Arrival(connection_, frame, bytes, nowMillis));
}

// ---- the table ----

SignalingRouter::Form SignalingRouter::formOf(MessageType type) {
    switch (type) {
        case MessageType::inputMouseMove:
        case MessageType::inputMouseDown:
        case MessageType::inputMouseUp:
        case MessageType::inputClick:
        case MessageType::inputScroll:
        case MessageType::inputText:
        case MessageType::inputKey:
            return Form::remoteInput;
        case MessageType::launchApp:
        case MessageType::focusWindow:
        case MessageType::focusApp:
            return Form::browser;
        case MessageType::sessionCreated:
        case MessageType::humanInputFrame:
        case MessageType::mcpActivitySnapshot:
        case MessageType::chatAction:
        case MessageType::screenshotRead:
        case MessageType::humanPeerOffer:
        case MessageType::humanPeerIce:
        case MessageType::humanInputBind:
        case MessageType::humanInputUnbind:
        case MessageType::capabilityLeaseInstall:
        case MessageType::capabilityLeaseRevoke:
        case MessageType::nativeOperationExecute:
        case MessageType::nativeOperationQuery:
        case MessageType::nativePowerWithdrawal:
        case MessageType::webrtcOffer:
        case MessageType::controllerChanged:
        case MessageType::getAuthorizedFolders:
        case MessageType::scopedFileAccess:
            return Form::named;
        default:
            return Form::plain;
    }
}

void SignalingRouter::add(MessageType type, Form form, Handler run, Path path,
                          std::function<bool(const protocol::InboundFrame&)> admit) {
    Entry& entry = entries_[index(type)];
    const std::string name(protocol::wireName(type));
    if (entry.registered) throw std::logic_error("two handlers for the inbound message type " + name);
    if (!inbound(type)) throw std::logic_error("a handler for " + name + ", which never arrives");
    if (form != formOf(type)) throw std::logic_error(name + " is registered through its own form");
    entry = {true, path, std::move(admit), std::move(run)};
}

std::vector<MessageType> SignalingRouter::missingEntries() const {
    std::vector<MessageType> missing;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const auto type = static_cast<MessageType>(i);
        if (inbound(type) && !entries_[i].registered) missing.push_back(type);
    }
    return missing;
}

void SignalingRouter::requireEveryInboundType() const {
    const auto missing = missingEntries();
    if (missing.empty()) return;
    throw std::logic_error(std::string(missing.size() == 1 ? "no handler for the inbound message type "
                                                           : "no handler for the inbound message types ") +
                           typeList(missing));
}

bool SignalingRouter::browserMayAsk(const protocol::InboundFrame& frame) const {
    const auto& role = frame.member(protocol::EnvelopeMember::sourceRole);
    const bool fromBrowser = role && role->isString() && role->string() == wireName(SourceRole::browser);
    const auto& session = connection_.sessionId();
    return !fromBrowser || (session && *session == frame.message().sessionId);
}

std::function<bool(const protocol::InboundFrame&)> SignalingRouter::remoteInputGate(
    InboundDecoders::RemoteInput decoder) {
    return [decoder = std::move(decoder)](const protocol::InboundFrame& frame) {
        bool accepted = false;
        try {
            accepted = decoder && decoder(frame);
        } catch (const std::exception&) {
            accepted = false;
        }
        if (!accepted) log("Invalid remote input rejected");
        return accepted;
    };
}

SignalingRouter::Handler SignalingRouter::offerEntry(
    InboundDecoders::VmSession check,
    std::function<void(const protocol::WebrtcOfferPayload&, const std::optional<protocol::VmHumanSession>&,
                       const Request&)>
        handler) {
    return [this, check = std::move(check), handler = std::move(handler)](const Arrival& a) {
        auto envelope = a.frame().decode<protocol::Offer>();
        if (!envelope) return;
        if (!envelope->payload.vmSession) return handler(envelope->payload, std::nullopt, a.request(std::nullopt));
        const auto& session = connection_.sessionId();
        if (envelope->sourceRole != SourceRole::server || !session || *session != envelope->sessionId) return;
        bool valid = false;
        try {
            valid = check && check(*envelope->payload.vmSession, a.nowMillis());
        } catch (const std::exception&) {
            valid = false;
        }
        if (!valid) return;
        auto vmSession = std::move(envelope->payload.vmSession);
        envelope->payload.vmSession.reset();
        handler(envelope->payload, vmSession, a.request(std::nullopt));
    };
}

SignalingRouter::Handler SignalingRouter::controllerEntry(
    std::function<void(const std::optional<std::string>&, const std::optional<protocol::VmHumanSession>&)> handler) {
    return [this, handler = std::move(handler)](const Arrival& a) {
        auto envelope = a.frame().decode<protocol::Controller>();
        if (!envelope || envelope->sourceRole != SourceRole::server) return;
        const auto& session = connection_.sessionId();
        if (!session || *session != envelope->sessionId) return;
        handler(envelope->payload.connectionId, envelope->payload.vmSession);
    };
}

SignalingRouter::Handler SignalingRouter::folderEntry(InboundDecoders::FolderCatalog decoder,
                                                      std::function<void(const Request&)> handler) {
    return [this, decoder = std::move(decoder), handler = std::move(handler)](const Arrival& a) {
        const auto& session = connection_.sessionId();
        if (!connection_.isConnected() || !session || !decoder) return;
        std::optional<std::string> requestId;
        try {
            requestId = decoder(a.bytes(), *session, connection_.protocolVersion(), a.nowMillis());
        } catch (const std::exception&) {
            return;
        }
        if (requestId) handler(a.request(std::move(requestId)));
    };
}

SignalingRouter::Handler SignalingRouter::scopedEntry(
    InboundDecoders::ScopedFiles decoder,
    std::function<void(const files::NativeScopedFilesRequest&, const NativeScopedFileTransportContext&,
                       const Request&)>
        handler) {
    return [this, decoder = std::move(decoder), handler = std::move(handler)](const Arrival& a) {
        const auto context = connection_.readContext();
        if (!connection_.isCurrentRead(context) || !present(context.uid) || !present(context.sessionId)) return;
        if (!decoder) return;
        std::optional<files::NativeScopedFilesRequest> request;
        try {
            request = decoder(a.bytes(), *context.sessionId, connection_.protocolVersion(), a.nowMillis());
        } catch (const std::exception&) {
            return;
        }
        if (!request) return;
        handler(*request, {context.attempt, *context.uid, *context.sessionId}, a.request(request->requestId));
    };
}

SignalingRouter::Handler SignalingRouter::chatEntry(
    InboundDecoders::ChatAction decoder, std::function<void(const chat::ChatActionRequest&, const Request&)> handler) {
    return [this, decoder = std::move(decoder), handler = std::move(handler)](const Arrival& a) {
        if (!authority_.hasLeaseTransport() || !decoder) return;
        std::optional<std::string> epoch;
        if (const auto& held = authority_.nativeConnectionEpoch()) epoch = held->id;
        std::optional<chat::ChatActionRequest> request;
        try {
            request = decoder(a.bytes(), connection_.sessionId(), epoch, a.nowMillis());
        } catch (const std::exception&) {
            return;
        }
        if (request) handler(*request, a.request(request->requestId));
    };
}

SignalingRouter::Handler SignalingRouter::screenshotReadEntry(std::function<void(const Request&)> handler) {
    return [this, handler = std::move(handler)](const Arrival& a) {
        if (!connection_.isConnected() || !authority_.hasLeaseTransport() || !present(connection_.uid())) return;
        auto requestId = operations::NativeWirePolicy::screenshotReadRequestID(
            a.bytes(), kInboundWirePolicy, connection_.sessionId(), connection_.protocolVersion(), a.nowMillis());
        if (!requestId) return;
        CommandFields fields;
        fields.requestId = *requestId;
        if (!isValidCommand(a.frame().message(), fields)) return;
        handler(a.request(std::move(*requestId)));
    };
}

SignalingRouter::Handler SignalingRouter::privatePeerEntry(std::weak_ptr<const void> owner) {
    return [this, owner = std::move(owner)](const Arrival&) {
        if (!authority_.humanPeerGate() || !connection_.sessionId() || !connection_.isConnected() || owner.expired())
            return;
        log("Private human peer envelope rejected");
    };
}

// ---- the entries of this area ----

void SignalingRouter::addOwnEntries() {
    add(MessageType::sessionCreated, Form::named, [this](const Arrival& a) {
        auto envelope = a.frame().decode<protocol::SessionCreatedPayload>();
        if (!envelope || envelope->sourceRole != SourceRole::server) return;
        authority_.handleSessionCreated(envelope->sessionId);
    });

    add(
        MessageType::humanInputFrame, Form::named,
        [this](const Arrival& a) {
            const auto& session = connection_.sessionId();
            const auto& gate = authority_.humanPeerGate();
            if (!session || !gate) return;
            NativeHumanPeerContext context;
            try {
                context = gate->currentContext();
            } catch (const std::exception&) {
                return;  // no admitted peer: dropped without a line
            }
            std::optional<NativeHumanInputFrameAck> ack;
            try {
                const auto packet =
                    NativeHumanInputPacket::decodeSignaling(a.bytes(), *session, a.nowMillis() / 1000 * 1000);
                ack = authority_.consumeHumanInput(packet, context);
            } catch (const std::exception&) {
                core::log("Input", "Protected frame rejected");
                return;
            }
            if (!ack) return;
            connection_.send(MessageType::humanInputFrameAck,
                             NativeHumanInputFrameAck{"ack", "reliable", std::move(ack->reference), ack->sequence});
        },
        Path::direct);

    add(
        MessageType::mcpActivitySnapshot, Form::named,
        [this](const Arrival& a) {
            const auto& uid = connection_.uid();
            const auto& deviceId = connection_.deviceId();
            const auto& session = connection_.sessionId();
            const auto& epoch = authority_.nativeConnectionEpoch();
            if (!connection_.isConnected() || !authority_.hasLeaseTransport() || !uid || !deviceId || !session ||
                !epoch)
                return;
            auto snapshot = storage::McpActivitySnapshot::decode(a.bytes(), *uid, *deviceId, *session, epoch->id);
            if (!snapshot) return;
            if (auto delegate = connection_.lifecycleDelegate())
                delegate->didReceiveMcpActivity(connection_, *snapshot);
        },
        Path::direct);

    // The protected families: the envelope goes undecoded to its receiver, whose reply is sent under
    // the request id the receiver read.
    const auto inputBinding = [this](const Arrival& a) {
        const auto transport = authority_.humanInputTransport();
        const auto& session = connection_.sessionId();
        if (!transport || !session || !connection_.isConnected()) return;
        NativeHumanInputTransport::Reply reply;
        try {
            reply = transport->receive(a.bytes(), *session);
        } catch (const std::exception&) {
            log("Private human input envelope rejected");
            return;
        }
        a.request(std::move(reply.requestId)).answer(MessageType::humanInputAck, std::move(reply.payload));
    };
    add(MessageType::humanInputBind, Form::named, inputBinding, Path::direct);
    add(MessageType::humanInputUnbind, Form::named, inputBinding, Path::direct);

    // The lease transport's receivers: `receive` answers as `answerType`, or logs `refused`.
    const auto leaseReceiver = [this](auto receive, MessageType answerType, std::string_view refused) {
        return [this, receive, answerType, refused](const Arrival& a) {
            const auto transport = authority_.leaseTransport();
            const auto& session = connection_.sessionId();
            if (!transport || !session) return;
            try {
                auto reply = ((*transport).*receive)(a.bytes(), *session);
                a.request(std::move(reply.requestId)).answer(answerType, std::move(reply.payload));
            } catch (const std::exception&) {
                log(refused);
            }
        };
    };
    using Transport = authority::CapabilityLeaseTransport;
    const auto lease = leaseReceiver(&Transport::receive, MessageType::capabilityLeaseAck, "Lease envelope rejected");
    add(MessageType::capabilityLeaseInstall, Form::named, lease, Path::direct);
    add(MessageType::capabilityLeaseRevoke, Form::named, lease, Path::direct);
    add(MessageType::nativeOperationQuery, Form::named,
        leaseReceiver(&Transport::receiveOperationQuery, MessageType::nativeOperationReply,
                      "Operation query envelope rejected"),
        Path::direct);
    add(MessageType::nativePowerWithdrawal, Form::named,
        leaseReceiver(&Transport::receivePowerWithdrawal, MessageType::nativePowerWithdrawalAck,
                      "Power withdrawal envelope rejected"),
        Path::direct);

    // A typed operation runs as its own task; its reply goes only to the connection it came on,
    // and only while that connection is up.
    add(
        MessageType::nativeOperationExecute, Form::named,
        [this](const Arrival& a) {
            if (!authority_.acceptsOperation()) return;
            authority_.startOperation(
                std::string(a.bytes()),
                [arrived = a.request(std::nullopt)](std::string requestId, authority::OperationReply payload) {
                    if (!arrived.alive()) return;
                    Request(*arrived.service_, arrived.type_, std::move(requestId), arrived.context_, true)
                        .answer(MessageType::nativeOperationReply, std::move(payload));
                });
        },
        Path::direct);
}

}  // namespace vantorel::signaling
