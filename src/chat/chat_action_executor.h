#pragma once
// The chat action executor: answers a power status query at once, runs at most one other action
// at a time, refuses an operation identifier accepted in the last 60 seconds, checks before every
// step that the request is still current (deadline on the wall clock and the coordinator's test),
// and answers each request with one "ACTION_RESULT" carrying a ChatActionReply.
// Main thread only. State and signalling sit above chat: they are reached through ChatActionPort,
// which the coordinator installs; app and document presentation through ChatPresenter.

#include <QCoroTask>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "chat/chat_action_reply.h"
#include "chat/chat_action_request.h"
#include "files/scoped/native_scoped_file_registry.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::chat {

// What the executor needs of state and signalling.
class ChatActionPort {
public:
    virtual ~ChatActionPort() = default;
    // The owner's keep-awake state as chat sees it; none when no human power commands exist.
    // May throw.
    virtual std::optional<power::ChatPowerSnapshot> powerSnapshot() = 0;
    // AgentState::applyChatPower; throws NativeHumanPowerCommandFailure or others.
    virtual QCoro::Task<void> applyPower(ChatPowerChange change, std::function<bool()> stillCurrent) = 0;
    virtual bool isConnected() const = 0;
    // The session id of the current connection's read context.
    virtual std::optional<std::string> readSessionId() const = 0;
    // "ACTION_RESULT" under the request id, to the connection the request arrived on.
    virtual void send(const files::NativeScopedFileTransportContext& arrivedOn, const std::string& requestId,
                      const ChatAppliedReply& reply) = 0;
    virtual void send(const files::NativeScopedFileTransportContext& arrivedOn, const std::string& requestId,
                      const ChatStatusReply& reply) = 0;
};

// Brings an application or a document forward and hands a verified preview to `deliver`.
class ChatPresenter {
public:
    // Throws ChatActionError(changed) unless the request is still current.
    using Check = std::function<void()>;
    // Throws like Check; otherwise sends the applied reply.
    using Deliver = std::function<void(std::optional<ChatPreviewImage>)>;

    virtual ~ChatPresenter() = default;
    virtual QCoro::Task<void> app(ChatAppTarget target, bool open, Check check, Deliver deliver) = 0;
    virtual QCoro::Task<void> document(ChatDocumentTarget target, bool open,
                                       files::NativeScopedFileTransportContext transport, Check check,
                                       Deliver deliver) = 0;
};

class ChatActionExecutor {
public:
    static constexpr std::int64_t kRetryAfterMillis = 60'000;
    static constexpr std::size_t kMaxRecent = 256;

    ChatActionExecutor(core::Scheduler& scheduler, std::shared_ptr<ChatActionPort> port,
                       std::shared_ptr<ChatPresenter> presenter);

    // Answers now or from the action task; `current` is the coordinator's currency test.
    void receive(const ChatActionRequest& request, const files::NativeScopedFileTransportContext& transport,
                 std::function<bool()> current);

    // For tests and diagnostics.
    const std::optional<std::string>& active() const { return shared_->active; }
    std::size_t recentCount() const { return shared_->recentlyAttempted.size(); }

private:
    struct Shared {
        core::Scheduler* scheduler = nullptr;
        std::shared_ptr<ChatActionPort> port;
        std::shared_ptr<ChatPresenter> presenter;
        std::optional<std::string> active;
        std::map<std::string, std::int64_t> recentlyAttempted;  // wall ms from which it may run again
    };
    static QCoro::Task<void> run(std::shared_ptr<Shared> shared, ChatActionRequest request,
                                 files::NativeScopedFileTransportContext transport, std::function<bool()> current);
    static void reject(Shared& shared, const ChatActionRequest& request,
                       const files::NativeScopedFileTransportContext& transport, ChatActionFailure failure);

    std::shared_ptr<Shared> shared_;
};

}  // namespace vantorel::chat
