// The executor on virtual time: admission, one action at a time, the 60-second identifier memory,
// the deadline and currency checks around each step, error mapping and where failures go.

#include <gtest/gtest.h>

#include "chat/chat_action_executor.h"
#include "core/scheduler.h"
#include "power/ownership/native_human_power_models.h"

namespace vantorel::chat {
namespace {

using namespace std::chrono_literals;

struct Sent {
    std::string requestId;
    std::optional<ChatAppliedReply> applied;
    std::optional<ChatStatusReply> status;
};

class FakePort final : public ChatActionPort {
public:
    explicit FakePort(core::Scheduler& scheduler) : scheduler_(scheduler) {}
    std::optional<power::ChatPowerSnapshot> powerSnapshot() override {
        if (throwSnapshot) throw std::runtime_error("snapshot");
        return snapshot;
    }
    QCoro::Task<void> applyPower(ChatPowerChange change, std::function<bool()>) override {
        changes.push_back(change);
        co_await core::delay(scheduler_, powerDelay);
        if (powerError) throw power::NativeHumanPowerCommandFailure(*powerError);
    }
    bool isConnected() const override { return connected; }
    std::optional<std::string> readSessionId() const override { return session; }
    void send(const files::NativeScopedFileTransportContext&, const std::string& id,
              const ChatAppliedReply& reply) override {
        sent.push_back({id, reply, {}});
    }
    void send(const files::NativeScopedFileTransportContext&, const std::string& id,
              const ChatStatusReply& reply) override {
        sent.push_back({id, {}, reply});
    }

    std::optional<power::ChatPowerSnapshot> snapshot = power::ChatPowerSnapshot{};
    bool throwSnapshot = false;
    std::chrono::milliseconds powerDelay = 100ms;
    std::optional<power::NativeHumanPowerCommandError> powerError;
    bool connected = true;
    std::optional<std::string> session = "session-1";
    std::vector<ChatPowerChange> changes;
    std::vector<Sent> sent;

private:
    core::Scheduler& scheduler_;
};

class FakePresenter final : public ChatPresenter {
public:
    explicit FakePresenter(core::Scheduler& scheduler) : scheduler_(scheduler) {}
    QCoro::Task<void> app(ChatAppTarget, bool, Check check, Deliver deliver) override {
        ++apps;
        check();
        co_await core::delay(scheduler_, duration);
        if (failure) throw ChatActionError(*failure);
        deliver(ChatPreviewImage{"AAAA", "image/jpeg", 2, 3});
    }
    QCoro::Task<void> document(ChatDocumentTarget, bool, files::NativeScopedFileTransportContext transport, Check,
                               Deliver deliver) override {
        lastTransport = transport;
        co_await core::delay(scheduler_, duration);
        if (throwOther) throw std::runtime_error("file moved");
        deliver(ChatPreviewImage{"BBBB", "image/jpeg", 4, 5});
    }
    std::chrono::milliseconds duration = 2s;
    std::optional<ChatActionFailure> failure;
    bool throwOther = false;
    int apps = 0;
    std::optional<files::NativeScopedFileTransportContext> lastTransport;

private:
    core::Scheduler& scheduler_;
};

class ChatActionExecutorTest : public ::testing::Test {
protected:
    ChatActionRequest request(std::optional<std::string> operationId, ChatAction action,
                              std::int64_t lead = 20'000) {
        ChatActionRequest r;
        r.requestId = "vantorel-private-chat-" + std::to_string(++counter);
        r.ownerId = "owner";
        r.deviceId = "device";
        r.sessionId = "session-1";
        r.deadlineMillis = clock.wallMillis() + lead;
        r.operationId = operationId;
        if (operationId) r.name = std::holds_alternative<ChatPowerAction>(action.value) ? "power:change" : "apps:open";
        r.action = std::move(action);
        return r;
    }
    static ChatAction app() { return ChatAction{ChatPresentApp{{"org.example.Editor", {}, {}}, true}}; }
    static ChatAction powerChange() { ChatPowerChange c;
        c.command = "stop";
        c.expectedVersion = std::string(64, 'a');
        return ChatAction{ChatPowerAction{c}}; }
    static ChatAction status() { return ChatAction{ChatStatusAction{}}; }

    void receive(const ChatActionRequest& r) {
        actions.receive(r, transport, [this] { return current; });
    }
    std::optional<std::string> errorOf(std::size_t i) const {
        return port->sent.at(i).applied ? port->sent.at(i).applied->error : std::nullopt;
    }

    core::ManualClock clock;
    core::ManualScheduler scheduler{clock};
    std::shared_ptr<FakePort> port = std::make_shared<FakePort>(scheduler);
    std::shared_ptr<FakePresenter> presenter = std::make_shared<FakePresenter>(scheduler);
    ChatActionExecutor actions{scheduler, port, presenter};
    files::NativeScopedFileTransportContext transport{"attempt", "owner", "session-1"};
    bool current = true;
    int counter = 0;
};

TEST_F(ChatActionExecutorTest, AppliesOneActionAndAnswersUnderTheRequestId) {
    const auto r = request("7C9E6679-7425-40DE-944B-E07FC1F90AE7", app());
    receive(r);
    EXPECT_TRUE(port->sent.empty());  // the task runs as queued work
    EXPECT_EQ(actions.active(), r.operationId);
    scheduler.advance(2s);
    ASSERT_EQ(port->sent.size(), 1u);
    EXPECT_EQ(port->sent[0].requestId, r.requestId);
    const auto& reply = *port->sent[0].applied;
    EXPECT_TRUE(reply.success);
    EXPECT_EQ(reply.result->operationId, "7C9E6679-7425-40DE-944B-E07FC1F90AE7");
    EXPECT_EQ(reply.result->image->width, 2);
    EXPECT_FALSE(actions.active());

    // A new identifier is taken at once after any action.
    receive(request("00000000-0000-0000-0000-000000000001", app()));
    scheduler.advance(2s);
    EXPECT_EQ(port->sent.size(), 2u);
    EXPECT_TRUE(port->sent[1].applied->success);
}

TEST_F(ChatActionExecutorTest, StaleOnArrivalGetsNoReplyAtAll) {
    receive(request("a", app(), 0));
    receive(request("b", status(), -5));
    current = false;
    receive(request("c", app()));
    receive(request(std::nullopt, status()));
    auto noName = request("d", app());
    noName.name.reset();
    current = true;
    receive(noName);
    scheduler.advance(10s);
    EXPECT_TRUE(port->sent.empty());
    EXPECT_EQ(actions.recentCount(), 0u);
}

TEST_F(ChatActionExecutorTest, OneIdentifierWaitsSixtySecondsAndCaseMatters) {
    receive(request("7c9e6679-7425-40de-944b-e07fc1f90ae7", app()));
    scheduler.advance(10s);
    ASSERT_TRUE(port->sent[0].applied->success);
    receive(request("7c9e6679-7425-40de-944b-e07fc1f90ae7", app()));
    scheduler.runPending();
    EXPECT_EQ(errorOf(1), "CHAT_ACTION_BUSY");
    // Another letter case is another operation.
    receive(request("7C9E6679-7425-40DE-944B-E07FC1F90AE7", app()));
    scheduler.advance(2s);
    EXPECT_TRUE(port->sent[2].applied->success);
    scheduler.advance(49s);  // 61 s after the first
    receive(request("7c9e6679-7425-40de-944b-e07fc1f90ae7", app()));
    scheduler.advance(2s);
    EXPECT_TRUE(port->sent[3].applied->success);
}

TEST_F(ChatActionExecutorTest, BusyWhileRunningAndWith256Held) {
    receive(request("first", app()));
    scheduler.runPending();
    receive(request("second", app()));
    // A status query is answered while the action runs, and leaves it alone.
    receive(request(std::nullopt, status()));
    ASSERT_EQ(port->sent.size(), 2u);
    EXPECT_EQ(errorOf(0), "CHAT_ACTION_BUSY");
    EXPECT_EQ(port->sent[1].status->result->version, 1);
    scheduler.advance(2s);
    EXPECT_TRUE(port->sent[2].applied->success);

    presenter->duration = 0ms;
    for (int i = 1; i < 256; ++i) {
        receive(request("held-" + std::to_string(i), app()));
        scheduler.runPending();
        clock.advance(100);
    }
    EXPECT_EQ(actions.recentCount(), 256u);
    const auto before = port->sent.size();
    receive(request("one-more", app()));
    EXPECT_EQ(errorOf(before), "CHAT_ACTION_BUSY");
    EXPECT_EQ(actions.recentCount(), 256u);  // the refused request leaves no entry
    // Once the first is 60 s old it is pruned and the next is taken.
    scheduler.advance(std::chrono::milliseconds(60'000 - 255 * 100 - 2'000));
    receive(request("one-more", app()));
    scheduler.runPending();
    EXPECT_TRUE(port->sent.back().applied->success);
}

TEST_F(ChatActionExecutorTest, StatusFailuresAnswerUnavailable) {
    port->snapshot.reset();
    receive(request(std::nullopt, status()));
    port->snapshot = power::ChatPowerSnapshot{};
    port->throwSnapshot = true;
    receive(request(std::nullopt, status()));
    ASSERT_EQ(port->sent.size(), 2u);
    EXPECT_EQ(errorOf(0), "CHAT_ACTION_UNAVAILABLE");
    EXPECT_EQ(errorOf(1), "CHAT_ACTION_UNAVAILABLE");
    EXPECT_EQ(actions.recentCount(), 0u);
}

TEST_F(ChatActionExecutorTest, PowerErrorsMapToCodesAndALateSuccessIsChanged) {
    using E = power::NativeHumanPowerCommandError;
    const std::vector<std::pair<std::optional<E>, std::string>> table = {
        {E::staleReview, "CHAT_ACTION_CHANGED"},
        {E::busy, "CHAT_ACTION_BUSY"},
        {E::unsupported, "CHAT_ACTION_UNAVAILABLE"},
        {E::effectFailed, "CHAT_ACTION_UNAVAILABLE"},
    };
    int i = 0;
    for (const auto& [error, code] : table) {
        port->powerError = error;
        receive(request("power-" + std::to_string(i++), powerChange()));
        scheduler.advance(1s);
        EXPECT_EQ(errorOf(port->sent.size() - 1), code);
    }
    port->powerError.reset();
    receive(request("power-ok", powerChange()));
    scheduler.advance(1s);
    const auto& ok = *port->sent.back().applied;
    EXPECT_TRUE(ok.success);
    EXPECT_FALSE(ok.result->image);
    EXPECT_EQ(ok.result->action, "power:change");

    // Finished after the deadline: made, but the chat is told it changed.
    port->powerDelay = 5s;
    receive(request("power-late", powerChange(), 3'000));
    scheduler.advance(6s);
    EXPECT_EQ(port->changes.size(), 6u);
    EXPECT_EQ(errorOf(port->sent.size() - 1), "CHAT_ACTION_CHANGED");
}

TEST_F(ChatActionExecutorTest, PresentationErrorsAndWhereFailuresGo) {
    presenter->failure = ChatActionFailure::preview;
    receive(request("a", app()));
    scheduler.advance(2s);
    EXPECT_EQ(errorOf(0), "CHAT_ACTION_PREVIEW_UNAVAILABLE");

    presenter->throwOther = true;
    receive(request("b", ChatAction{ChatPresentDocument{{}, false}}));
    scheduler.advance(2s);
    EXPECT_EQ(errorOf(1), "CHAT_ACTION_UNAVAILABLE");
    EXPECT_EQ(presenter->lastTransport, transport);

    // The deadline passing during the action: deliver refuses, the chat hears it changed.
    presenter->failure.reset();
    receive(request("c", app(), 1'000));
    scheduler.advance(2s);
    EXPECT_EQ(errorOf(2), "CHAT_ACTION_CHANGED");

    // A new session meanwhile: the failure goes nowhere.
    presenter->failure = ChatActionFailure::preview;
    receive(request("d", app()));
    port->session = "session-2";
    scheduler.advance(2s);
    port->connected = false;
    port->session = "session-1";
    receive(request("e", app()));
    scheduler.advance(2s);
    EXPECT_EQ(port->sent.size(), 3u);
    EXPECT_FALSE(actions.active());
}

}  // namespace
}  // namespace vantorel::chat
