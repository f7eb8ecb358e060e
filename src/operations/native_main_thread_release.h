#pragma once
// Shared ownership whose last release finishes on the main thread: a reference dropped on another
// thread hands the deletion to the main queue.

#include <memory>

#include "core/main_thread.h"
#include "core/scheduler.h"

namespace vantorel::operations {

// The queue must outlive every reference.
template <typename T>
std::shared_ptr<T> releasedOnMainThread(core::Scheduler& mainQueue, std::unique_ptr<T> object) {
    return std::shared_ptr<T>(object.release(), [queue = &mainQueue](T* raw) {
        if (core::isMainThread()) {
            delete raw;
            return;
        }
        queue->post([raw] { delete raw; });
    });
}

}  // namespace vantorel::operations
