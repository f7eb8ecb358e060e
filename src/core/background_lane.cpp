#include "core/background.h"

namespace vantorel::core {

BackgroundLane::BackgroundLane(Scheduler& scheduler) : queue_(std::make_shared<Queue>(Queue{&scheduler, {}})) {}

BackgroundLane::~BackgroundLane() {
    queue_->gone = true;
    queue_->pieces.clear();
}

std::size_t BackgroundLane::pending() const { return queue_->pieces.size() + (queue_->running ? 1 : 0); }

std::size_t BackgroundLane::waiting() const { return queue_->pieces.size(); }

void BackgroundLane::enqueue(std::function<void()> work, std::function<void()> done) {
    queue_->pieces.push_back({std::move(work), std::move(done)});
    if (!queue_->running) startNext(queue_);
}

void BackgroundLane::startNext(const std::shared_ptr<Queue>& queue) {
    if (queue->gone || queue->pieces.empty()) return;
    Piece piece = std::move(queue->pieces.front());
    queue->pieces.pop_front();
    queue->running = true;
    queue->scheduler->runInBackground(std::move(piece.work), [queue, done = std::move(piece.done)]() mutable {
        if (queue->gone) return;
        // Still running while `done` runs: a piece it gives waits its turn.
        done();
        queue->running = false;
        startNext(queue);
    });
}

}  // namespace vantorel::core
