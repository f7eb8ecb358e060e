#pragma once
// System memory pressure as three levels. A subscription reports changes of level on the main
// thread until it is destroyed.

#include <functional>
#include <memory>

namespace vantorel::platform {

enum class MemoryPressureEvent { normal, warning, critical };

class MemoryPressureSubscription {
public:
    virtual ~MemoryPressureSubscription() = default;
};

class MemoryPressure {
public:
    virtual ~MemoryPressure() = default;
    // The handler runs on the main thread; never after the subscription is gone. Where the system
    // gives no pressure information, nothing is ever reported.
    virtual std::unique_ptr<MemoryPressureSubscription> subscribe(std::function<void(MemoryPressureEvent)> handler) = 0;
};

}  // namespace vantorel::platform
