// The signalling socket's inbound queue on virtual time: slices that leave the event loop a turn,
// the bound with its once-a-second count, pongs ahead of the queue, and memory given back after a
// burst.
#include "signaling/inbound_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/log.h"
#include "core/scheduler.h"

namespace vantorel::signaling {
namespace {

using namespace std::chrono_literals;

class InboundQueueTest : public ::testing::Test {
protected:
    InboundQueueTest() { make(); }

    void make() {
        queue = std::make_unique<InboundQueue>(
            scheduler,
            [this](const SignalingSocketEvent& event) {
                if (const auto* text = std::get_if<socket_event::Text>(&event))
                    seen.emplace_back(text->text.text());
                else if (std::holds_alternative<socket_event::Pong>(event))
                    seen.push_back("pong");
                else if (std::holds_alternative<socket_event::Disconnected>(event))
                    seen.push_back("closed");
                if (onDeliver) onDeliver();
            },
            [this] { ++releases; });
    }
    void frames(int from, int to, std::size_t bytes = 0) {
        for (int i = from; i < to; ++i) {
            std::string text = "f" + std::to_string(i);
            if (bytes > text.size()) text.resize(bytes, ' ');
            queue->push(socket_event::Text{std::move(text)});
        }
    }
    std::size_t countOf(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& s : seen) n += s.starts_with(prefix);
        return n;
    }

    core::ManualScheduler scheduler;
    std::unique_ptr<InboundQueue> queue;
    std::vector<std::string> seen;
    std::function<void()> onDeliver;
    int releases = 0;
    core::LogCapture logs;
};

// Nothing is handed over from inside push(); then the queue is handed over in arrival order, a
// slice at a time, and what the event loop queued meanwhile (a read, a write, a timer) runs
// between two slices.
TEST_F(InboundQueueTest, FramesGoInOrderASliceAtATimeWithTheEventLoopBetween) {
    frames(0, 150);
    EXPECT_TRUE(seen.empty());
    scheduler.post([this] { seen.push_back("loop"); });
    scheduler.runPending();
    ASSERT_EQ(seen.size(), 151u);
    EXPECT_EQ(seen[0], "f0");
    EXPECT_EQ(seen[InboundQueue::kSliceEvents - 1], "f" + std::to_string(InboundQueue::kSliceEvents - 1));
    EXPECT_EQ(seen[InboundQueue::kSliceEvents], "loop");
    EXPECT_EQ(seen.back(), "f149");
    EXPECT_EQ(queue->droppedFrames(), 0u);
}

// Frames past the bound are dropped, counted, and said once a second with the count; other events
// are never dropped, and a pong goes ahead of the frames waiting.
TEST_F(InboundQueueTest, FramesBeyondTheBoundAreDroppedAndCountedOnceASecond) {
    const int bound = int(InboundQueue::kMaxFrames);
    frames(0, bound + 300);
    queue->push(socket_event::Pong{});
    queue->push(socket_event::Disconnected{"bye", 1000});
    EXPECT_EQ(queue->queuedFrames(), InboundQueue::kMaxFrames);
    EXPECT_EQ(queue->droppedFrames(), 300u);
    EXPECT_FALSE(logs.contains("Inbound queue full"));

    scheduler.runPending();
    ASSERT_EQ(seen.size(), std::size_t(bound) + 2);
    // Behind the slice already on its way at most, not behind the thousand frames.
    const auto pong = std::find(seen.begin(), seen.end(), "pong") - seen.begin();
    EXPECT_LE(pong, std::ptrdiff_t(InboundQueue::kSliceEvents));
    EXPECT_EQ(seen[seen.size() - 2], "f" + std::to_string(bound - 1));
    EXPECT_EQ(seen.back(), "closed");

    scheduler.advance(999ms);
    EXPECT_FALSE(logs.contains("Inbound queue full"));
    scheduler.advance(1ms);
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"[Signaling] Inbound queue full: dropped 300 frame(s) unanswered in the last second"});

    // The next burst is said in a line of its own, a second after its first drop.
    scheduler.advance(5000ms);
    frames(0, bound + 7);
    scheduler.advance(1000ms);
    EXPECT_EQ(logs.count("Inbound queue full"), 2u);
    EXPECT_TRUE(logs.contains("dropped 7 frame(s)"));
    EXPECT_EQ(queue->droppedFrames(), 307u);
}

// The bytes are bounded too: a large frame finding the queue empty is taken, the next large one
// dropped while it waits.
TEST_F(InboundQueueTest, QueuedBytesAreBoundedButAFrameFindingTheQueueEmptyIsTaken) {
    const std::size_t large = InboundQueue::kMaxBytes / 2 + 1;
    frames(0, 1, large);
    frames(1, 2, large);
    frames(2, 3);
    EXPECT_EQ(queue->droppedFrames(), 1u);
    EXPECT_EQ(queue->queuedFrames(), 2u);
    scheduler.runPending();
    EXPECT_EQ(countOf("f0"), 1u);
    EXPECT_EQ(countOf("f1"), 0u);
    EXPECT_EQ(countOf("f2"), 1u);
    frames(3, 4, InboundQueue::kMaxBytes + 10);
    scheduler.runPending();
    EXPECT_EQ(countOf("f3"), 1u);
}

// After a burst has drained the allocator gives its freed memory back, once; ordinary traffic
// never asks for it.
TEST_F(InboundQueueTest, FreedMemoryIsGivenBackOnceABurstHasDrained) {
    frames(0, 10);
    scheduler.runPending();
    scheduler.advance(5000ms);
    EXPECT_EQ(releases, 0);

    frames(0, int(InboundQueue::kBurstFrames));
    scheduler.runPending();
    scheduler.advance(InboundQueue::kTrimDelay - 1ms);
    EXPECT_EQ(releases, 0);
    scheduler.advance(1ms);
    EXPECT_EQ(releases, 1);
    scheduler.advance(5000ms);
    EXPECT_EQ(releases, 1);

    // A drop makes a burst too.
    frames(0, int(InboundQueue::kMaxFrames) + 1);
    scheduler.runPending();
    scheduler.advance(InboundQueue::kTrimDelay);
    EXPECT_EQ(releases, 2);
}

// A listener may end the socket, and its queue, while an event is handed over: nothing more is.
TEST_F(InboundQueueTest, AListenerThatEndsTheQueueStopsTheHandingOver) {
    frames(0, 10);
    onDeliver = [this] {
        if (seen.size() == 3) queue.reset();
    };
    scheduler.runPending();
    EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace vantorel::signaling
