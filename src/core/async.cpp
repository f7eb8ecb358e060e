#include "core/async.h"

namespace vantorel::core {

void Cancellation::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    // One at a time, so a handler that removes a later one (its owner is gone) stops it running.
    while (!handlers_.empty()) {
        auto first = handlers_.begin();
        auto handler = std::move(first->second);
        handlers_.erase(first);
        handler();
    }
}

int Cancellation::onCancel(std::function<void()> handler) {
    if (cancelled_) {
        handler();
        return 0;
    }
    handlers_.emplace(++nextId_, std::move(handler));
    return nextId_;
}

void CancellableDelay::await_suspend(std::coroutine_handle<> handle) {
    state_ = std::make_shared<State>();
    state_->handle = handle;
    auto resume = [](const std::shared_ptr<State>& state) {
        if (state->resumed) return;
        state->resumed = true;
        state->timer.cancel();
        state->handle.resume();
    };
    if (cancellation_ && cancellation_->isCancelled()) {
        state_->cancelled = true;
        scheduler_.post([state = state_, resume] { resume(state); });
        return;
    }
    state_->timer = scheduler_.callAfter(duration_, [state = state_, resume] { resume(state); });
    if (cancellation_) {
        handler_ = cancellation_->onCancel([state = state_, resume, &scheduler = scheduler_] {
            if (state->resumed) return;
            state->cancelled = true;
            state->timer.cancel();
            scheduler.post([state, resume] { resume(state); });
        });
    }
}

bool CancellableDelay::await_resume() {
    if (cancellation_ && handler_ != 0) cancellation_->removeHandler(handler_);
    return !(state_ && state_->cancelled);
}

}  // namespace vantorel::core
