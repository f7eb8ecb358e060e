// "CHAT_ACTION": the admission and currency test, the executor and its port to state and
// signalling; the current scoped-file transport; the context-hint providers of the scoped-file
// receiver. No chat text is logged.

#include <QCoroTask>

#include "account/auth_service.h"
#include "chat/native_context_hints.h"
#include "coordinator/agent_coordinator.h"
#include "coordinator/coordinator_bindings.h"
#include "core/log.h"
#include "desktop/window_service.h"
#include "files/scoped/native_context_hints.h"
#include "power/ownership/native_human_power_commands.h"
#include "power/ownership/native_human_power_models.h"
#include "protocol/message_type.h"
#include "state/agent_state.h"

namespace vantorel::coordinator {

namespace {

// Without a presenter, applications and documents cannot be brought forward here.
class UnavailablePresenter final : public chat::ChatPresenter {
public:
    QCoro::Task<void> app(chat::ChatAppTarget, bool, Check check, Deliver) override {
        check();
        throw chat::ChatActionError(chat::ChatActionFailure::unavailable);
        co_return;
    }
    QCoro::Task<void> document(chat::ChatDocumentTarget, bool, files::NativeScopedFileTransportContext, Check check,
                               Deliver) override {
        check();
        throw chat::ChatActionError(chat::ChatActionFailure::unavailable);
        co_return;
    }
};

}  // namespace

// State and signalling for the executor, through a weak reference: once the coordinator is gone
// nothing is sent and every action is unavailable.
class AgentCoordinator::ChatPort final : public chat::ChatActionPort {
public:
    explicit ChatPort(std::weak_ptr<AgentCoordinator> owner) : owner_(std::move(owner)) {}

    std::optional<power::ChatPowerSnapshot> powerSnapshot() override {
        auto owner = owner_.lock();
        if (!owner) return std::nullopt;
        auto commands = owner->state_.humanPowerCommands();
        if (!commands) return std::nullopt;
        return commands->chatSnapshot();
    }
    QCoro::Task<void> applyPower(chat::ChatPowerChange change, std::function<bool()> stillCurrent) override {
        auto owner = owner_.lock();
        if (!owner) throw power::NativeHumanPowerCommandFailure(power::NativeHumanPowerCommandError::contextWithdrawn);
        state::AgentState& state = owner->state_;
        owner.reset();
        co_await state.applyChatPower(std::move(change), std::move(stillCurrent));
    }
    bool isConnected() const override {
        auto owner = owner_.lock();
        return owner && owner->session_->signaling->isConnected();
    }
    std::optional<std::string> readSessionId() const override {
        auto owner = owner_.lock();
        if (!owner) return std::nullopt;
        return owner->session_->signaling->readContext().sessionId;
    }
    void send(const files::NativeScopedFileTransportContext& arrivedOn, const std::string& requestId,
              const chat::ChatAppliedReply& reply) override {
        if (auto owner = owner_.lock()) owner->chatRequest(arrivedOn, requestId).answer(protocol::MessageType::actionResult, reply);
    }
    void send(const files::NativeScopedFileTransportContext& arrivedOn, const std::string& requestId,
              const chat::ChatStatusReply& reply) override {
        if (auto owner = owner_.lock()) owner->chatRequest(arrivedOn, requestId).answer(protocol::MessageType::actionResult, reply);
    }

private:
    std::weak_ptr<AgentCoordinator> owner_;
};

chat::ChatMacActions& AgentCoordinator::chatMacActions() {
    if (!chatMacActions_) {
        std::shared_ptr<chat::ChatPresenter> presenter = chatPresenter_;
        if (!presenter) presenter = std::make_shared<UnavailablePresenter>();
        chatMacActions_ = std::make_unique<chat::ChatMacActions>(
            deps_.scheduler, std::make_shared<ChatPort>(weak_from_this()), std::move(presenter));
    }
    return *chatMacActions_;
}

signaling::Request AgentCoordinator::chatRequest(const files::NativeScopedFileTransportContext& arrivedOn,
                                                const std::string& requestId) {
    return session_->signaling->requestOn({arrivedOn.attempt, arrivedOn.ownerId, arrivedOn.sessionId},
                                 protocol::MessageType::chatAction, requestId);
}

bool AgentCoordinator::chatActionCurrent(const files::NativeScopedFileTransportContext& transport,
                                         const std::string& deviceId, const std::string& screenEpoch) const {
    const auto now = currentScopedFileTransport();
    if (!now || *now != transport) return false;
    if (state_.deviceId() != deviceId) return false;
    if (session_->screenEpoch != screenEpoch) return false;
    if (hasVmSession()) return false;
    return inputCleanupReady();
}

void AgentCoordinator::didReceiveChatAction(S& s, const chat::ChatActionRequest& request) {
    if (&s != session_->signaling.get()) return;
    const std::string screenEpoch = session_->screenEpoch;
    const auto transport = currentScopedFileTransport();
    // Another owner, session or device, or no live signed-in connection: dropped without a reply.
    if (!transport || transport->ownerId != request.ownerId || transport->sessionId != request.sessionId ||
        state_.deviceId() != request.deviceId)
        return;
    std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    chatMacActions().receive(request, *transport, [weak, transport = *transport, deviceId = request.deviceId, screenEpoch] {
        auto self = weak.lock();
        return self && self->chatActionCurrent(transport, deviceId, screenEpoch);
    });
}

std::function<core::Expected<std::vector<files::NativeContextHintSeed>, std::string>(const files::NativeContextHintsQuery&)>
AgentCoordinator::contextSeeds() {
    std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    return [weak](const files::NativeContextHintsQuery& query)
               -> core::Expected<std::vector<files::NativeContextHintSeed>, std::string> {
        auto self = weak.lock();
        if (!self) return core::unexpected(std::string(files::toString(files::NativeScopedFilesError::unavailable)));
        const auto& sources = self->hintSources_;
        return chat::NativeContextHintSource::seeds(
            query,
            [&sources](const std::string& text) -> std::optional<protocol::ResolvedCandidate> {
                return sources.peekAlias ? sources.peekAlias(text) : std::nullopt;
            },
            [&self] { return self->session_->history.getHistory(); },
            [&sources](const std::string& fileId) -> std::optional<std::filesystem::path> {
                return sources.resolveFile ? sources.resolveFile(fileId) : std::nullopt;
            });
    };
}

std::function<std::vector<files::NativeContextHintSeed>(std::vector<files::NativeContextHintSeed>)>
AgentCoordinator::validateContextSeeds() {
    std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    return [weak](std::vector<files::NativeContextHintSeed> seeds) -> std::vector<files::NativeContextHintSeed> {
        auto self = weak.lock();
        if (!self) return {};
        bool needsApps = false;
        bool needsClipboard = false;
        for (const auto& seed : seeds) {
            if (seed.targetType == "app" || seed.targetType == "window") needsApps = true;
            if (seed.targetType == "clipboardItem" && seed.clipboardItemId && *seed.clipboardItemId != "current")
                needsClipboard = true;
        }
        std::vector<chat::NativeContextHintSource::App> apps;
        if (needsApps) {
            protocol::AppsUpdatedPayload running;
            if (self->windowService_) running = self->windowService_->getEnrichedInventory();
            std::vector<protocol::InstalledAppEntry> installed;
            if (self->hintSources_.installedApps) installed = self->hintSources_.installedApps();
            apps = chat::NativeContextHintSource::appsFrom(running, installed);
        }
        std::vector<chat::NativeContextHintSource::Clipboard> clipboard;
        if (needsClipboard && self->hintSources_.clipboardHistory) clipboard = self->hintSources_.clipboardHistory(100);
        return chat::NativeContextHintSource::validate(std::move(seeds), apps, clipboard);
    };
}

void plugContextHints(AgentCoordinator& coordinator, core::Scheduler& scheduler, files::NativeScopedFileReceiver::IO& io) {
    io.contextSeeds = coordinator.contextSeeds();
    io.validateContextSeeds = coordinator.validateContextSeeds();
    io.prepareHints = chat::NativeContextHints::preparer(scheduler);
}

}  // namespace vantorel::coordinator
