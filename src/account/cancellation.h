#pragma once
// A cancellation signal for one asynchronous exchange, used on the main thread.

#include <functional>
#include <map>

namespace vantorel::account {

class Cancellation {
public:
    // Idempotent; runs every registered handler once.
    void cancel() {
        if (cancelled_) return;
        cancelled_ = true;
        auto handlers = std::move(handlers_);
        handlers_.clear();
        for (auto& [id, handler] : handlers) handler();
    }
    bool isCancelled() const { return cancelled_; }

    // The handler runs on cancel (at once when already cancelled). Returns an id for removeHandler.
    int onCancel(std::function<void()> handler) {
        if (cancelled_) {
            handler();
            return 0;
        }
        handlers_.emplace(++nextId_, std::move(handler));
        return nextId_;
    }
    void removeHandler(int id) { handlers_.erase(id); }

private:
    bool cancelled_ = false;
    int nextId_ = 0;
    std::map<int, std::function<void()>> handlers_;
};

}  // namespace vantorel::account
