#include "signaling/inbound_queue.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "core/clock.h"
#include "core/log.h"
#include "core/memory.h"

namespace vantorel::signaling {

namespace {

// The payload size of a frame; none for every other event.
std::optional<std::size_t> frameBytes(const SignalingSocketEvent& event) {
    if (const auto* text = std::get_if<socket_event::Text>(&event)) return text->text.size();
    if (const auto* binary = std::get_if<socket_event::Binary>(&event)) return binary->bytes.size();
    return std::nullopt;
}

bool skipsQueue(const SignalingSocketEvent& event) {
    return std::holds_alternative<socket_event::Pong>(event) || std::holds_alternative<socket_event::Ping>(event);
}

}  // namespace

InboundQueue::InboundQueue(core::Scheduler& scheduler, Deliver deliver, ReleaseMemory releaseMemory)
    : scheduler_(scheduler),
      deliver_(std::move(deliver)),
      releaseMemory_(releaseMemory ? std::move(releaseMemory) : ReleaseMemory(core::releaseFreedMemory)) {}

InboundQueue::~InboundQueue() {
    dropReport_.cancel();
    trim_.cancel();
    if (droppedUnreported_ > 0) reportDrops();
}

void InboundQueue::push(SignalingSocketEvent event) {
    if (skipsQueue(event)) {
        scheduler_.post([alive = liveness_.token(), this, event = std::move(event)] {
            if (!alive) return;
            const Deliver deliver = deliver_;  // as in drain()
            deliver(event);
        });
        return;
    }
    const auto bytes = frameBytes(event);
    if (bytes && frames_ > 0 && (frames_ >= kMaxFrames || bytes_ + *bytes > kMaxBytes)) {
        dropped();
        return;
    }
    queue_.push_back({std::move(event), bytes.value_or(0), bytes.has_value()});
    if (bytes) {
        ++frames_;
        bytes_ += *bytes;
        if (frames_ >= kBurstFrames) burst_ = true;
    }
    schedule();
}

void InboundQueue::clear() {
    queue_.clear();
    frames_ = 0;
    bytes_ = 0;
}

void InboundQueue::schedule() {
    if (drainPosted_) return;
    drainPosted_ = true;
    scheduler_.post([alive = liveness_.token(), this] {
        if (alive) drain();
    });
}

void InboundQueue::drain() {
    drainPosted_ = false;
    const auto alive = liveness_.token();
    // A copy: the listener may end the queue, and this function with it, while an event is handed over.
    const Deliver deliver = deliver_;
    const core::Clock& clock = scheduler_.clock();
    const std::int64_t started = clock.uptimeMillis();
    for (std::size_t handed = 0; handed < kSliceEvents && !queue_.empty(); ++handed) {
        if (handed > 0 && clock.uptimeMillis() - started >= kSliceMillis) break;
        Entry entry = std::move(queue_.front());
        queue_.pop_front();
        if (entry.frame) {
            --frames_;
            bytes_ -= entry.bytes;
        }
        deliver(entry.event);
        if (!alive) return;  // the listener ended the socket and this queue with it
    }
    if (!queue_.empty()) {
        schedule();
    } else if (burst_) {
        afterBurst();
    }
}

void InboundQueue::dropped() {
    ++droppedTotal_;
    ++droppedUnreported_;
    burst_ = true;
    if (dropReport_.isActive()) return;
    dropReport_ = scheduler_.callAfter(kDropReportInterval, [alive = liveness_.token(), this] {
        if (alive) reportDrops();
    });
}

void InboundQueue::reportDrops() {
    core::log("Signaling", fmt::format("Inbound queue full: dropped {} frame(s) unanswered in the last second",
                                       std::exchange(droppedUnreported_, 0)));
}

void InboundQueue::afterBurst() {
    burst_ = false;
    trim_.cancel();
    trim_ = scheduler_.callAfter(kTrimDelay, [alive = liveness_.token(), this] {
        if (!alive) return;
        // Busy again: the memory goes back once this burst has drained too.
        if (frames_ > 0) {
            burst_ = true;
            return;
        }
        releaseMemory_();
    });
}

}  // namespace vantorel::signaling
