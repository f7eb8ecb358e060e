#pragma once
// The signalling socket's events on their way to the main thread. They queue in arrival order and
// are handed over a slice at a time (kSliceEvents, or kSliceMillis of work), each slice a task of
// its own, so that between slices the event loop reads and writes the socket (answers leave, pongs
// come in) and runs its timers, whatever the rate requests come at.
//
// The queue is bounded: a text or binary frame that finds kMaxFrames frames queued, or that would
// take the queued bytes past kMaxBytes (a frame finding the queue empty is always taken), is
// dropped without an answer, since the protocol has no busy answer; once a second one line says how
// many were dropped. Other events are never dropped. A pong skips the queue: it only tells the
// watchdog the link is alive, however much work waits.
//
// After a burst (kBurstFrames queued at once, or a drop) has drained, the allocator is asked once,
// kTrimDelay later, to give the memory it freed back to the system. Main thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "core/async.h"
#include "core/scheduler.h"
#include "signaling/signaling_socket.h"

namespace vantorel::signaling {

class InboundQueue {
public:
    static constexpr std::size_t kMaxFrames = 1024;
    static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;
    static constexpr std::size_t kSliceEvents = 64;
    static constexpr std::int64_t kSliceMillis = 8;
    static constexpr std::size_t kBurstFrames = 256;
    static constexpr std::chrono::milliseconds kDropReportInterval{1000};
    static constexpr std::chrono::milliseconds kTrimDelay{1000};

    using Deliver = std::function<void(const SignalingSocketEvent& event)>;
    using ReleaseMemory = std::function<void()>;

    // `deliver` gets each event on the main thread, never from inside push(); it may destroy the
    // queue. `releaseMemory` (default: malloc_trim) runs after a burst.
    InboundQueue(core::Scheduler& scheduler, Deliver deliver, ReleaseMemory releaseMemory = {});
    ~InboundQueue();
    InboundQueue(const InboundQueue&) = delete;
    InboundQueue& operator=(const InboundQueue&) = delete;

    void push(SignalingSocketEvent event);
    // Forgets what is queued (the socket it came from is gone); drops counted so far are still said.
    void clear();

    std::size_t queuedFrames() const { return frames_; }
    std::size_t queuedBytes() const { return bytes_; }
    // Frames dropped since the queue was made.
    std::uint64_t droppedFrames() const { return droppedTotal_; }

private:
    struct Entry {
        SignalingSocketEvent event;
        std::size_t bytes = 0;  // a frame's payload; 0 for any other event
        bool frame = false;
    };
    void schedule();
    void drain();
    void dropped();
    void reportDrops();
    void afterBurst();

    core::Scheduler& scheduler_;
    const Deliver deliver_;
    const ReleaseMemory releaseMemory_;
    std::deque<Entry> queue_;
    std::size_t frames_ = 0;
    std::size_t bytes_ = 0;
    bool drainPosted_ = false;
    bool burst_ = false;
    std::uint64_t droppedTotal_ = 0;
    std::uint64_t droppedUnreported_ = 0;
    core::TimerHandle dropReport_;
    core::TimerHandle trim_;
    core::Liveness liveness_;
};

}  // namespace vantorel::signaling
