#include "chat/chat_action_executor.h"

#include <exception>

#include "core/scheduler.h"
#include "power/ownership/native_human_power_models.h"

namespace vantorel::chat {

namespace {

ChatActionFailure mapPowerError(power::NativeHumanPowerCommandError error) {
    switch (error) {
        case power::NativeHumanPowerCommandError::staleReview: return ChatActionFailure::changed;
        case power::NativeHumanPowerCommandError::busy: return ChatActionFailure::busy;
        default: return ChatActionFailure::unavailable;
    }
}

}  // namespace

ChatActionExecutor::ChatActionExecutor(core::Scheduler& scheduler, std::shared_ptr<ChatActionPort> port,
                                       std::shared_ptr<ChatPresenter> presenter)
    : shared_(std::make_shared<Shared>()) {
    shared_->scheduler = &scheduler;
    shared_->port = std::move(port);
    shared_->presenter = std::move(presenter);
}

void ChatActionExecutor::reject(Shared& shared, const ChatActionRequest& request,
                                const files::NativeScopedFileTransportContext& transport, ChatActionFailure failure) {
    // A failure goes only to the session the request came on.
    if (!shared.port->isConnected()) return;
    const auto session = shared.port->readSessionId();
    if (!session || *session != request.sessionId) return;
    shared.port->send(transport, request.requestId, failureReply(failure));
}

void ChatActionExecutor::receive(const ChatActionRequest& request,
                                 const files::NativeScopedFileTransportContext& transport,
                                 std::function<bool()> current) {
    const auto& clock = shared_->scheduler->clock();
    const auto stillCurrent = [&] { return clock.wallMillis() < request.deadlineMillis && current(); };
    if (!stillCurrent()) return;

    if (std::holds_alternative<ChatAction::Status>(request.action.value)) {
        std::optional<power::ChatPowerSnapshot> snapshot;
        try {
            snapshot = shared_->port->powerSnapshot();
        } catch (const std::exception&) {
            snapshot.reset();
        }
        if (snapshot && stillCurrent()) {
            shared_->port->send(transport, request.requestId, statusReply(std::move(*snapshot)));
        } else {
            reject(*shared_, request, transport, ChatActionFailure::unavailable);
        }
        return;
    }
    if (!request.operationId || !request.name) return;

    const std::int64_t now = clock.wallMillis();
    std::erase_if(shared_->recentlyAttempted, [now](const auto& entry) { return entry.second <= now; });
    // Identifiers compare as exact text: another letter case is another operation.
    if (shared_->active || shared_->recentlyAttempted.contains(*request.operationId) ||
        shared_->recentlyAttempted.size() >= kMaxRecent) {
        reject(*shared_, request, transport, ChatActionFailure::busy);
        return;
    }
    shared_->recentlyAttempted[*request.operationId] = now + kRetryAfterMillis;
    shared_->active = *request.operationId;
    auto task = run(shared_, request, transport, std::move(current));
    (void)task;
}

QCoro::Task<void> ChatActionExecutor::run(std::shared_ptr<Shared> shared, ChatActionRequest request,
                                          files::NativeScopedFileTransportContext transport,
                                          std::function<bool()> current) {
    // The task runs as queued work, never inside receive.
    co_await core::yieldToMain(*shared->scheduler);
    const core::Clock& clock = shared->scheduler->clock();
    const std::int64_t deadline = request.deadlineMillis;
    auto stillCurrent = [&clock, deadline, current] { return clock.wallMillis() < deadline && current(); };
    auto check = [stillCurrent] {
        if (!stillCurrent()) throw ChatActionError(ChatActionFailure::changed);
    };
    auto port = shared->port;
    auto deliver = [check, port, transport, requestId = request.requestId, name = *request.name,
                    operationId = *request.operationId](std::optional<ChatPreviewImage> image) {
        check();
        port->send(transport, requestId, appliedReply(name, operationId, std::move(image)));
    };

    std::optional<ChatActionFailure> failure;
    try {
        check();
        if (auto* app = std::get_if<ChatAction::PresentApp>(&request.action.value)) {
            co_await shared->presenter->app(app->target, app->open, check, deliver);
        } else if (auto* document = std::get_if<ChatAction::PresentDocument>(&request.action.value)) {
            co_await shared->presenter->document(document->target, document->open, transport, check, deliver);
        } else if (auto* power = std::get_if<ChatAction::Power>(&request.action.value)) {
            co_await port->applyPower(power->change, stillCurrent);
            // The change is made; a chat that is no longer current is told it changed.
            if (!stillCurrent()) throw ChatActionError(ChatActionFailure::changed);
            port->send(transport, request.requestId, appliedReply(*request.name, *request.operationId, std::nullopt));
        }
    } catch (const ChatActionError& error) {
        failure = error.error();
    } catch (const power::NativeHumanPowerCommandFailure& error) {
        failure = mapPowerError(error.error());
    } catch (const std::exception&) {
        failure = ChatActionFailure::unavailable;
    }
    if (failure) reject(*shared, request, transport, *failure);
    shared->active.reset();
}

}  // namespace vantorel::chat
