#pragma once

#include <memory>
#include <vector>

#include "platform/memory_pressure.h"

namespace vantorel::platform {

// Reports what the test says to every live subscription, at once (the test stands for the main
// thread's queue).
class FakeMemoryPressure final : public MemoryPressure {
public:
    std::unique_ptr<MemoryPressureSubscription> subscribe(std::function<void(MemoryPressureEvent)> handler) override {
        auto entry = std::make_shared<Entry>(Entry{std::move(handler)});
        entries_.push_back(entry);
        ++subscriptions;
        return std::make_unique<Subscription>(entry);
    }

    void report(MemoryPressureEvent event) {
        auto entries = entries_;
        for (const auto& weak : entries) {
            if (auto entry = weak.lock()) entry->handler(event);
        }
    }
    int liveSubscriptions() const {
        int live = 0;
        for (const auto& weak : entries_) live += weak.expired() ? 0 : 1;
        return live;
    }

    int subscriptions = 0;

private:
    struct Entry {
        std::function<void(MemoryPressureEvent)> handler;
    };
    struct Subscription final : MemoryPressureSubscription {
        explicit Subscription(std::shared_ptr<Entry> e) : entry(std::move(e)) {}
        std::shared_ptr<Entry> entry;
    };
    std::vector<std::weak_ptr<Entry>> entries_;
};

}  // namespace vantorel::platform
